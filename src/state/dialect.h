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
  std::string_view ColumnType(ColumnKind kind) const;
  // Literals for column defaults: 0 / FALSE, and '{}' / '{}'::jsonb.
  std::string BoolLiteral(bool v) const;
  std::string JSONLiteral(std::string_view json) const;

 private:
  explicit constexpr Dialect(Kind kind) : kind_(kind) {}
  Kind kind_;
};

}  // namespace qmhub::state
