/*
 * Produces the pieces of SQL text that differ between SQLite and PostgreSQL: argument markers,
 * column types and literals. There is one shared instance per database, and each method picks its
 * form from that instance's kind. Statements are written with "?" and converted by a single pass
 * that tracks quoting.
 */
#include "state/dialect.h"

#include <fmt/format.h>

namespace qmhub::state {

const Dialect& Dialect::SQLite() {
  static const Dialect d(Kind::kSQLite);
  return d;
}

// Built on first use, so DialectSQL constants at namespace scope can call it during static
// initialization, whichever file is initialized first.
const Dialect& Dialect::PostgreSQL() {
  static const Dialect d(Kind::kPostgreSQL);
  return d;
}

const Dialect* Dialect::ByName(std::string_view name) {
  if (name == "sqlite") return &SQLite();
  if (name == "postgresql") return &PostgreSQL();
  return nullptr;
}

std::string_view Dialect::name() const { return is_sqlite() ? "sqlite" : "postgresql"; }

std::string Dialect::Placeholder(int n) const {
  return is_sqlite() ? std::string("?") : fmt::format("${}", n);
}

std::string Dialect::Placeholders(int first, int count) const {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += Placeholder(first + i);
  }
  return out;
}

// For PostgreSQL, "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2".
std::string Dialect::Rebind(std::string_view sqlite_text) const {
  if (is_sqlite()) return std::string(sqlite_text);
  std::string out;
  out.reserve(sqlite_text.size() + 16);
  int n = 0;
  char quote = 0;  // the quote character of the literal or identifier we are in
  for (char c : sqlite_text) {
    if (quote != 0) {
      // A doubled quote, as in 'it''s ?', closes the literal and reopens it at the next character,
      // so the "?" still counts as quoted.
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += fmt::format("${}", ++n);
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view Dialect::ColumnType(ColumnKind kind) const {
  switch (kind) {
    case ColumnKind::kText:
      return "TEXT";
    case ColumnKind::kJSON:
      return is_sqlite() ? "TEXT" : "JSONB";
    case ColumnKind::kTime:
      return is_sqlite() ? "TEXT" : "TIMESTAMPTZ";
    case ColumnKind::kBool:
      return is_sqlite() ? "INTEGER" : "BOOLEAN";
    case ColumnKind::kInt32:
      return "INTEGER";
    case ColumnKind::kInt64:
      return is_sqlite() ? "INTEGER" : "BIGINT";
    case ColumnKind::kBytes:
      return is_sqlite() ? "BLOB" : "BYTEA";
  }
  return "TEXT";
}

std::string Dialect::BoolLiteral(bool v) const {
  if (is_sqlite()) return v ? "1" : "0";
  return v ? "TRUE" : "FALSE";
}

// The text goes between single quotes unchanged, so json must not contain one.
std::string Dialect::JSONLiteral(std::string_view json) const {
  if (is_sqlite()) return fmt::format("'{}'", json);
  return fmt::format("'{}'::jsonb", json);
}

}  // namespace qmhub::state
