#pragma once

// How record values live in columns, and the shapes every record family
// shares: list queries, single-row reads, single-key updates. One set of
// routines serves both dialects; where SQLite and PostgreSQL differ the
// routine takes the Dialect.
//
// Column encodings:
//  - times: the text "2024-05-01T10:00:00.5Z" (UTC, fraction only when not
//    zero, trailing zeros dropped) is the argument form of both dialects;
//    SQLite keeps that text, PostgreSQL reads it into TIMESTAMPTZ. A
//    nullable column takes NULL for the zero time. Read back, SQLite's text
//    is parsed as RFC 3339, PostgreSQL's ISO text as the driver gives it;
//    NULL is the zero time;
//  - JSON documents: compact text from the one JSON writer (sorted keys,
//    "<" ">" "&" escaped); an absent list or mapping is the literal null;
//    an empty or null column reads back absent; numbers inside values of
//    any JSON type read back as 64-bit floating point ("5" stays "5",
//    12345678901234567890 becomes 12345678901234567000);
//  - optional texts: NULL for the empty text, read through COALESCE;
//  - booleans: dbutil::Value(bool) (SQLite 1/0, PostgreSQL BOOLEAN);
//  - bytes: dbutil::Value::Blob (SQLite BLOB, PostgreSQL BYTEA).
//
// A row source for scan routines is dbutil::Row: a Get's single row and
// each row of a List go through the same routine.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dbutil/db.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "state/dialect.h"
#include "state/store.h"

namespace qmhub::state {

// ---------------------------------------------------------------------------
// Times

// The written form of t (also of the zero time: "0001-01-01T00:00:00Z").
std::string tsArgRequired(Time t);
// The written form, or nullopt (NULL) for the zero time.
std::optional<std::string> tsArgNullable(Time t);
// RFC 3339 with or without fraction, "Z" or an offset; fails with
// "state: parse timestamp %q: %w".
Result<Time> tsParseRequired(std::string_view text);
// The zero time for NULL; otherwise tsParseRequired (so "" is an error).
Result<Time> tsParseNullable(const std::optional<std::string>& text);

// Arguments for time columns and time conditions, both dialects.
dbutil::Value timeArg(Time t);          // always a value
dbutil::Value nullableTimeArg(Time t);  // NULL for the zero time

// A time cell as the dialect returns it: SQLite's RFC 3339 text or
// PostgreSQL's ISO text. Failures read "state: parse timestamp %q: %w".
Result<Time> parseTime(const Dialect& d, std::string_view text);
// NULL gives the zero time.
Result<Time> parseNullableTime(const Dialect& d, const std::optional<std::string>& text);

// ---------------------------------------------------------------------------
// Texts, bytes

// NULL for the empty text.
dbutil::Value optionalText(std::string_view s);
// The bytes unchanged, as a blob (an empty one stays a value, not NULL).
dbutil::Value bytesArg(std::string_view b);

// ---------------------------------------------------------------------------
// JSON columns

// The column text of a value; failures read "state: marshal json: %w".
Result<std::string> marshalJSONColumn(const std::optional<std::vector<std::string>>& v);
Result<std::string> marshalJSONColumn(const std::optional<StringMap>& v);
// An object of JSON values of any type (JSONObject and StringMap are the
// same C++ type, so these carry their own name).
Result<std::string> marshalJSONValuesColumn(const std::optional<JSONObject>& v);

// Decodes a column text into *out. An empty text leaves *out untouched;
// "null" makes it absent. Failures read "state: unmarshal json: %w".
Status unmarshalJSONColumn(std::string_view text, std::optional<std::vector<std::string>>* out);
Status unmarshalJSONColumn(std::string_view text, std::optional<StringMap>* out);
// The text must hold an object (or null); numbers at every depth read
// back as 64-bit floating point.
Status unmarshalJSONValuesColumn(std::string_view text, std::optional<JSONObject>* out);

// JSONB parameters and results travel as text on this driver, so the same
// routines serve PostgreSQL's JSONB columns: there is no separate bytes
// form. PostgreSQL gives JSONB back with its own spacing and key order;
// the decoders do not care.

// Text mappings (metadata, tags): an absent or empty mapping is "{}";
// decoding "" or "{}" gives an absent mapping, anything else a JSON object
// of texts. Errors are the JSON reader's, for the caller to wrap.
Result<std::string> encodeMetadata(const std::optional<StringMap>& m);
Result<std::optional<StringMap>> decodeMetadata(std::string_view text);

// The same mappings in a column of the dialect. SQLite: encodeMetadata and
// decodeMetadata. PostgreSQL (JSONB) writes the mapping as it is, so an
// absent one is the JSON null and an empty one {}; reading gives an absent
// mapping for "", "{}" and null, and decodes anything else with
// unmarshalJSONColumn ("state: unmarshal json: %w"). Families that write
// an absent mapping as {} on PostgreSQL too substitute it before encoding.
Result<std::string> encodeMetadataColumn(const Dialect& d, const std::optional<StringMap>& m);
Result<std::optional<StringMap>> decodeMetadataColumn(const Dialect& d, std::string_view text);

// One JSON string, quotes included, in the column's escaping: what a
// stored key or value looks like inside its document. Filters that match
// stored JSON text build their patterns from it.
std::string jsonStringLiteral(std::string_view s);

// ---------------------------------------------------------------------------
// Lists

// Empty is accepted (the caller's default applies); otherwise the column
// must equal an entry byte for byte, else "state: sort column %q not
// allowed; allowed: [a b c]".
Status validateSortColumn(std::string_view column, std::span<const std::string_view> allowed);
Status validateSortColumn(std::string_view column, std::initializer_list<std::string_view> allowed);
// " LIMIT n", " LIMIT 2147483647 OFFSET m", " LIMIT n OFFSET m" or "".
std::string limitOffsetClause(int64_t limit, int64_t offset);
// " ORDER BY <column> ASC|DESC"; an empty column gives the default column,
// descending whatever desc says. On a SQLite time column this orders the
// texts, so inside one second a whole-second time sorts after the
// fractional ones (the column's index keeps serving the order).
std::string orderByClause(std::string_view column, bool desc, std::string_view defaultColumn);

// The conditions and arguments of one statement. Arg binds a value and
// gives its placeholder ("?", or "$n" numbered in the order of binding), so
// conditions are written as text around it:
//   ListQuery q(dialect());
//   if (!f.Status.empty()) q.Where("status = " + q.Arg(f.Status));
//   std::string sql = base + q.WhereClause() + orderByClause(...) + ...;
//   db().Query(ctx, sql, q.args());
class ListQuery {
 public:
  explicit ListQuery(const Dialect& d) : dialect_(d) {}
  std::string Arg(dbutil::Value v);
  ListQuery& Where(std::string condition);
  // " WHERE a AND b", or "" without conditions.
  std::string WhereClause() const;
  bool empty() const { return conditions_.empty(); }
  const Dialect& dialect() const { return dialect_; }
  const dbutil::Args& args() const { return args_; }
  dbutil::Args& args() { return args_; }

 private:
  const Dialect& dialect_;
  std::vector<std::string> conditions_;
  dbutil::Args args_;
};

// A condition comparing a time column with t in time order; op is one of
// ">=", ">", "<=", "<". PostgreSQL compares instants: "<column> <op> $n".
// SQLite holds texts whose fraction has no fixed width, so plain text order
// puts a whole second after the fractions of that second; there the
// condition first bounds the column's text by t's second (which an index on
// the column serves) and then compares the texts without their "Z", which
// orders the store's own written forms as the instants they name.
std::string timeCondition(ListQuery& q, std::string_view column, std::string_view op, Time t);
// "<column> IN (<one argument per value>)"; values must not be empty.
std::string inCondition(ListQuery& q, std::string_view column,
                        const std::vector<std::string>& values);

// ---------------------------------------------------------------------------
// Results

// 0 rows gives kErrNotFound; any other count is fine.
Status affectsRow(int64_t affected);
// The count of an Exec, or "state: rows affected: %w" where the count
// itself could not be had.
Status affectsRow(const Result<int64_t>& affected);

// Whether err reports a broken unique or primary key: the driver's category
// (SQLite extended code, SQLSTATE 23505), or the wording of either database
// ("UNIQUE constraint", "unique constraint"). An empty error gives false.
bool isDuplicateKeyError(const Error& err);

// Runs one single-key update or delete: a failing statement gives
// "state: <op>: %w", no row changed kErrNotFound (unwrapped).
Status execOne(const Context& ctx, dbutil::Querier& db, std::string_view op, std::string_view sql,
               const dbutil::Args& args);

// Stores count rows of one table all or none. head is the insert up to and
// including "VALUES " ("INSERT INTO t (a, b) VALUES "), columns the number
// of values per row, and encode(i) gives row i's values or an error that is
// returned as it is (the caller's own text, with the position). SQLite runs
// one prepared single-row insert per row inside a transaction:
// "state: <op> begin: %w", "state: <op> prepare: %w", "state: <op> [i]: %w"
// for a failing row, "state: <op> commit: %w". PostgreSQL sends one
// multi-row statement, "state: <op>: %w" when it fails (no position); at
// most 65535 values fit. A broken unique key is reported as
// kErrDuplicateRecord in place of the database's error. count 0 does
// nothing.
Status insertRows(const Context& ctx, dbutil::DB& db, const Dialect& d, std::string_view op,
                  std::string_view head, int columns, size_t count,
                  const std::function<Result<dbutil::Args>(size_t)>& encode);

// The single-row read: no row gives kErrNotFound, every other failure (the
// query, the row, a column conversion) comes back unchanged.
template <class Scan>
auto queryOne(const Context& ctx, dbutil::Querier& db, std::string_view sql,
              const dbutil::Args& args, Scan&& scan)
    -> std::invoke_result_t<Scan&, const dbutil::Row&> {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return Unexpected(Error(kErrNotFound));
  return scan((*rows)[0]);
}

// The list read: "state: <op>: %w" for the query, "state: <op> scan: %w"
// for a row that does not decode (nothing is returned then). The rows come
// in query order; none give an empty list.
template <class Scan>
auto queryList(const Context& ctx, dbutil::Querier& db, std::string_view op, std::string_view sql,
               const dbutil::Args& args, Scan&& scan)
    -> Result<std::vector<typename std::invoke_result_t<Scan&, const dbutil::Row&>::value_type>> {
  using T = typename std::invoke_result_t<Scan&, const dbutil::Row&>::value_type;
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return Unexpected(Errorf("state: {}: {}", op, rows.error()));
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto rec = scan(row);
    if (!rec) return Unexpected(Errorf("state: {} scan: {}", op, rec.error()));
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace qmhub::state
