#pragma once

// The SQL dialect of a store implementation: what differs in statement
// text between SQLite and PostgreSQL. Code that builds statements asks the
// dialect instead of branching on the backend, so one implementation of an
// operation serves both databases.

#include <string>
#include <string_view>

namespace qmhub::state {

// Kinds of column values; each dialect maps them to its own types.
enum class ColumnKind {
  kText,   // TEXT / TEXT
  kJSON,   // TEXT / JSONB
  kTime,   // TEXT / TIMESTAMPTZ
  kBool,   // INTEGER (1 or 0) / BOOLEAN
  kInt32,  // INTEGER / INTEGER
  kInt64,  // INTEGER / BIGINT
  kBytes,  // BLOB / BYTEA
};

class Dialect {
 public:
  enum class Kind { kSQLite, kPostgreSQL };

  static const Dialect& SQLite();
  static const Dialect& PostgreSQL();
  // "sqlite" or "postgresql"; null for any other name.
  static const Dialect* ByName(std::string_view name);

  Kind kind() const { return kind_; }
  bool is_sqlite() const { return kind_ == Kind::kSQLite; }
  bool is_postgres() const { return kind_ == Kind::kPostgreSQL; }
  // "sqlite" or "postgresql".
  std::string_view name() const;

  // The marker of the n-th argument of a statement (n from 1): "?" in
  // SQLite, "$n" in PostgreSQL.
  std::string Placeholder(int n) const;
  // count markers from the first-th on, separated by ", ": "?, ?" or
  // "$3, $4".
  std::string Placeholders(int first, int count) const;
  // A statement written with "?" markers in this dialect's form: unchanged
  // for SQLite, the markers numbered "$1", "$2", ... for PostgreSQL. A "?"
  // inside a quoted literal or identifier is left alone.
  std::string Rebind(std::string_view sqlite_text) const;
  std::string_view ColumnType(ColumnKind kind) const;
  // Literals for column defaults: 0 / FALSE, and '{}' / '{}'::jsonb.
  std::string BoolLiteral(bool v) const;
  std::string JSONLiteral(std::string_view json) const;

 private:
  explicit constexpr Dialect(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// One statement in both dialects' forms, made once: written with "?"
// markers and rebound for PostgreSQL.
//   static const DialectSQL kGet("SELECT ... FROM agents WHERE id = ?");
//   db().Query(ctx, kGet.For(dialect()), {id});
class DialectSQL {
 public:
  explicit DialectSQL(std::string_view sqlite_text)
      : sqlite_(sqlite_text), postgres_(Dialect::PostgreSQL().Rebind(sqlite_text)) {}
  const std::string& For(const Dialect& d) const { return d.is_sqlite() ? sqlite_ : postgres_; }

 private:
  std::string sqlite_;
  std::string postgres_;
};

}  // namespace qmhub::state
