/*
 * Converts record fields to column values and back for both databases, and supplies the query
 * building and execution helpers that store operations share. Where SQLite and PostgreSQL differ,
 * as in time texts, metadata and bulk inserts, the dialect passed in picks the branch. List
 * operations check the sort column first, then collect conditions and their arguments in a
 * ListQuery, and lastly append the order and limit clauses. Errors keep not found and duplicate
 * record apart from other failures, so callers can test for them.
 */
#include "state/columns.h"

#include <fmt/format.h>

#include "dbutil/postgres.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::state {

// ---------------------------------------------------------------------------
// Times

std::string tsArgRequired(Time t) { return FormatRFC3339Nano(t); }

// The zero time stands for "not set" and becomes no value, which the nullable parsers turn back
// into the zero time.
std::optional<std::string> tsArgNullable(Time t) {
  if (t.IsZero()) return std::nullopt;
  return FormatRFC3339Nano(t);
}

namespace {

// A stored time as read, or the error naming its text.
Result<Time> parsedTimestamp(std::string_view text, Result<Time> t) {
  if (!t) return Unexpected(Errorf("state: parse timestamp {}: {}", Quote(text), t.error()));
  return *t;
}

}  // namespace

Result<Time> tsParseRequired(std::string_view text) {
  return parsedTimestamp(text, ParseRFC3339Nano(text));
}

// Only NULL counts as absent. An empty text goes to the parser like any other.
Result<Time> tsParseNullable(const std::optional<std::string>& text) {
  if (!text) return Time{};
  return tsParseRequired(*text);
}

// A zero time is written out as a date, not as NULL, so callers with a required time check for
// zero first, as FinalizeBatchJob does.
dbutil::Value timeArg(Time t) { return dbutil::Value(tsArgRequired(t)); }

dbutil::Value nullableTimeArg(Time t) { return dbutil::Value(tsArgNullable(t)); }

// Times are bound as RFC 3339 text for both databases. SQLite hands that text back unchanged,
// while PostgreSQL renders timestamps in its own format and needs its own parser.
Result<Time> parseTime(const Dialect& d, std::string_view text) {
  if (d.is_sqlite()) return tsParseRequired(text);
  return parsedTimestamp(text, dbutil::ParsePgTimestamp(text));
}

Result<Time> parseNullableTime(const Dialect& d, const std::optional<std::string>& text) {
  if (!text) return Time{};
  return parseTime(d, *text);
}

// ---------------------------------------------------------------------------
// Texts, bytes

dbutil::Value optionalText(std::string_view s) {
  // Empty and absent are the same here: both are stored as NULL, so a reader that needs a plain
  // string has to map NULL back.
  if (s.empty()) return dbutil::Value();
  return dbutil::Value(s);
}

// Bound as a blob, so output that is not valid text can be stored. Unlike optionalText, an empty
// input is still a value and not NULL.
dbutil::Value bytesArg(std::string_view b) { return dbutil::Value::Blob(std::string(b)); }

// ---------------------------------------------------------------------------
// JSON columns

namespace {

Result<std::string> finishColumn(JsonWriter& w) {
  auto text = w.Finish();
  if (!text) return Unexpected(Errorf("state: marshal json: {}", text.error()));
  return std::move(*text);
}

Error unmarshalError(const Error& cause) { return Errorf("state: unmarshal json: {}", cause); }

Error unmarshalError(std::string_view what) {
  return Error(fmt::format("state: unmarshal json: {}", what));
}

std::string_view typeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      return "object";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::null:
      return "null";
    // Signed, unsigned and floating point numbers all end up here, so error messages call each of
    // them "number".
    default:
      return "number";
  }
}

// Numbers of values of unspecified type become 64-bit floating point, in
// place, at every depth.
void numbersToFloat(nlohmann::ordered_json& v) {
  // 3 becomes 3.0. Whole numbers beyond 2 to the power of 53 can be rounded, as 9007199254740993
  // becomes 9007199254740992.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& child : v) numbersToFloat(child);
  }
}

// The parsed document, or nullopt for "null" (the target becomes absent).
Result<std::optional<nlohmann::ordered_json>> parseColumn(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return Unexpected(unmarshalError(doc.error()));
  if (doc->is_null()) return std::optional<nlohmann::ordered_json>();
  return std::optional<nlohmann::ordered_json>(std::move(*doc));
}

// A JSON null inside a list or mapping reads as an empty text, so ["a", null] gives "a" and "".
// The second parameter only names the place in the error message.
Result<std::string> stringElement(const nlohmann::ordered_json& v, std::string_view where) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) {
    return Unexpected(
        unmarshalError(fmt::format("cannot decode {} into a text {}", typeName(v), where)));
  }
  return v.get<std::string>();
}

Result<StringMap> stringObject(const nlohmann::ordered_json& v) {
  if (!v.is_object()) {
    return Unexpected(
        unmarshalError(fmt::format("cannot decode {} into a mapping of texts", typeName(v))));
  }
  StringMap out;
  for (const auto& [k, val] : v.items()) {
    auto s = stringElement(val, "value");
    if (!s) return Unexpected(s.error());
    out[k] = std::move(*s);
  }
  return out;
}

// The column text of an optional value: "null" when absent, else what
// write puts down.
template <class T, class Write>
Result<std::string> marshalNullable(const std::optional<T>& v, Write write) {
  JsonWriter w;
  // An absent value gives null, while a present but empty one gives [] or {}, so the two stay
  // distinct when read back.
  if (!v) {
    w.Null();
  } else {
    write(w, *v);
  }
  return finishColumn(w);
}

// Reads a column's text into *out: empty text leaves *out as it is, "null"
// makes it absent, any other document is read by decode.
template <class T, class Decode>
Status unmarshalNullable(std::string_view text, std::optional<T>* out, Decode decode) {
  if (text.empty()) return Ok();
  auto doc = parseColumn(text);
  if (!doc) return Unexpected(doc.error());
  // The document itself was null, which is a valid absent value and clears whatever *out held; a
  // parse failure has already returned above.
  if (!*doc) {
    out->reset();
    return Ok();
  }
  // The decoder gets the parsed document by mutable reference, which lets
  // unmarshalJSONValuesColumn change numbers in place. *out is assigned only after decoding
  // succeeds, so a failure leaves its old value.
  Result<T> v = decode(**doc);
  if (!v) return Unexpected(v.error());
  *out = std::move(*v);
  return Ok();
}

}  // namespace

Result<std::string> marshalJSONColumn(const std::optional<std::vector<std::string>>& v) {
  return marshalNullable(
      v, [](JsonWriter& w, const std::vector<std::string>& list) { w.StringArray(list); });
}

Result<std::string> marshalJSONColumn(const std::optional<StringMap>& v) {
  return marshalNullable(v, [](JsonWriter& w, const StringMap& m) { w.StringMap(m); });
}

Result<std::string> marshalJSONValuesColumn(const std::optional<JSONObject>& v) {
  return marshalNullable(v, [](JsonWriter& w, const JSONObject& obj) {
    w.BeginObject();
    // Each member's value is already JSON text, so it is written as it stands; encoding it as a
    // string would quote it a second time.
    for (const auto& [k, raw] : obj) w.MemberRaw(k, raw);
    w.EndObject();
  });
}

// Anything but an array or null is refused, and so is an array holding an element that is neither
// text nor null.
Status unmarshalJSONColumn(std::string_view text, std::optional<std::vector<std::string>>* out) {
  return unmarshalNullable(
      text, out, [](const nlohmann::ordered_json& v) -> Result<std::vector<std::string>> {
        if (!v.is_array()) {
          return Unexpected(
              unmarshalError(fmt::format("cannot decode {} into a list of texts", typeName(v))));
        }
        std::vector<std::string> list;
        list.reserve(v.size());
        for (const auto& e : v) {
          auto s = stringElement(e, "element");
          if (!s) return Unexpected(s.error());
          list.push_back(std::move(*s));
        }
        return list;
      });
}

Status unmarshalJSONColumn(std::string_view text, std::optional<StringMap>* out) {
  return unmarshalNullable(text, out, stringObject);
}

Status unmarshalJSONValuesColumn(std::string_view text, std::optional<JSONObject>* out) {
  return unmarshalNullable(text, out, [](nlohmann::ordered_json& v) -> Result<JSONObject> {
    if (!v.is_object()) {
      return Unexpected(
          unmarshalError(fmt::format("cannot decode {} into an object", typeName(v))));
    }
    JSONObject obj;
    for (auto& [k, val] : v.items()) {
      // Numbers are converted before the value is turned back into JSON text, so the stored member
      // already has the floating point form.
      numbersToFloat(val);
      obj[k] = ToJSON(val);
    }
    return obj;
  });
}

// Absent and empty mappings both become {}, and decodeMetadata reads that as absent, so the
// difference is not kept.
Result<std::string> encodeMetadata(const std::optional<StringMap>& m) {
  if (!m || m->empty()) return std::string("{}");
  JsonWriter w;
  w.StringMap(*m);
  return w.Finish();
}

Result<std::optional<StringMap>> decodeMetadata(std::string_view text) {
  if (text.empty() || text == "{}") return std::optional<StringMap>();
  auto doc = ParseJSON(text);
  if (!doc) return Unexpected(doc.error());
  // Unlike the JSON column readers above, a document of null is an error here, because it is not
  // an object.
  if (!doc->is_object()) {
    return Unexpected(
        Error(fmt::format("json: cannot decode {} into a mapping of texts", typeName(*doc))));
  }
  StringMap out;
  for (const auto& [k, val] : doc->items()) {
    if (val.is_null()) {
      out[k] = "";
    } else if (val.is_string()) {
      out[k] = val.get<std::string>();
    } else {
      return Unexpected(
          Error(fmt::format("json: cannot decode {} into a text value", typeName(val))));
    }
  }
  return std::optional<StringMap>(std::move(out));
}

// For an absent mapping SQLite gets {} and PostgreSQL gets null; decodeMetadataColumn reads either
// as absent.
Result<std::string> encodeMetadataColumn(const Dialect& d, const std::optional<StringMap>& m) {
  if (d.is_sqlite()) return encodeMetadata(m);
  return marshalJSONColumn(m);
}

Result<std::optional<StringMap>> decodeMetadataColumn(const Dialect& d, std::string_view text) {
  if (d.is_sqlite()) return decodeMetadata(text);
  std::optional<StringMap> out;
  // Returns before the general reader, which would give a present but empty mapping for {}; this
  // way both databases report it as absent.
  if (text.empty() || text == "{}") return out;
  if (auto st = unmarshalJSONColumn(text, &out); !st) return Unexpected(st.error());
  return out;
}

std::string jsonStringLiteral(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// Lists

Status validateSortColumn(std::string_view column, std::span<const std::string_view> allowed) {
  // An empty name is allowed because orderByClause then falls back to its default column.
  if (column.empty()) return Ok();
  for (auto a : allowed) {
    if (a == column) return Ok();
  }
  std::vector<std::string> names(allowed.begin(), allowed.end());
  return Unexpected(Error(fmt::format("state: sort column {} not allowed; allowed: {}",
                                      Quote(column), FormatList(names))));
}

Status validateSortColumn(std::string_view column,
                          std::initializer_list<std::string_view> allowed) {
  return validateSortColumn(column,
                            std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

// Both numbers are formatted straight into the SQL, which is harmless to its syntax as they are
// integers. Zero or negative means not set: a limit of 10 alone gives " LIMIT 10".
std::string limitOffsetClause(int64_t limit, int64_t offset) {
  std::string out;
  if (limit > 0) {
    out = fmt::format(" LIMIT {}", limit);
  } else if (offset > 0) {
    // SQLite accepts OFFSET only after a LIMIT, so the largest 32-bit number serves as "no limit".
    // An offset of 20 alone gives " LIMIT 2147483647 OFFSET 20".
    out = " LIMIT 2147483647";
  }
  if (offset > 0) out += fmt::format(" OFFSET {}", offset);
  return out;
}

std::string orderByClause(std::string_view column, bool desc, std::string_view defaultColumn) {
  // Without a chosen column the direction is always descending and the desc flag is ignored.
  if (column.empty()) return fmt::format(" ORDER BY {} DESC", defaultColumn);
  return fmt::format(" ORDER BY {} {}", column, desc ? "DESC" : "ASC");
}

// The value is stored before the placeholder is numbered, so the first one is number 1.
// Placeholders must appear in the SQL in the order of these calls, since a dialect with plain
// question marks binds by position.
std::string ListQuery::Arg(dbutil::Value v) {
  args_.push_back(std::move(v));
  return dialect_.Placeholder(static_cast<int>(args_.size()));
}

// Conditions are joined with AND and not bracketed, so one that contains OR must bring its own
// brackets.
ListQuery& ListQuery::Where(std::string condition) {
  conditions_.push_back(std::move(condition));
  return *this;
}

std::string ListQuery::WhereClause() const {
  if (conditions_.empty()) return {};
  std::string out = " WHERE ";
  for (size_t i = 0; i < conditions_.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conditions_[i];
  }
  return out;
}

// Binds one placeholder per value. The list must not be empty, or the result would be "IN ()";
// ListBatchJobs checks this before calling.
std::string inCondition(ListQuery& q, std::string_view column,
                        const std::vector<std::string>& values) {
  std::string list;
  for (const auto& v : values) list += (list.empty() ? "" : ", ") + q.Arg(v);
  return fmt::format("{} IN ({})", column, list);
}

std::string timeCondition(ListQuery& q, std::string_view column, std::string_view op, Time t) {
  // PostgreSQL compares real timestamps, so a plain comparison is enough; the rest of the function
  // is for times stored as text.
  if (!q.dialect().is_sqlite()) return fmt::format("{} {} {}", column, op, q.Arg(timeArg(t)));
  // The written form is "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction
  // without trailing zeros; without the "Z", a shorter fraction that is the
  // start of a longer one is the smaller number, as is no fraction at all.
  std::string text = tsArgRequired(t);
  // The first 19 characters run up to the whole second. The key keeps the fraction and drops only
  // the "Z", which sorts after "." and would otherwise place 05Z behind 05.5Z.
  std::string second = text.substr(0, 19);
  std::string key = text.substr(0, text.size() - 1);
  bool lower = op.starts_with('>');
  // Every text of an earlier second is below "<second>"; every text of
  // that second or an earlier one is below "<second>~".
  std::string bound = lower ? fmt::format("{} >= {}", column, q.Arg(second))
                            : fmt::format("{} < {}", column, q.Arg(second + "~"));
  // The second condition decides the result; the bound follows from it but compares the bare
  // column, which an index can serve. For times from 12:00:05.5 on, the bound asks for texts from
  // "...12:00:05" and the trimmed comparison for "...12:00:05.5" or later. The bound's argument
  // was added first, matching its place in the text.
  return fmt::format("({} AND rtrim({}, 'Z') {} {})", bound, column, op, q.Arg(std::move(key)));
}

// ---------------------------------------------------------------------------
// Results

Status affectsRow(int64_t affected) {
  if (affected == 0) return Unexpected(Error(kErrNotFound));
  return Ok();
}

Status affectsRow(const Result<int64_t>& affected) {
  if (!affected) return Unexpected(Errorf("state: rows affected: {}", affected.error()));
  return affectsRow(*affected);
}

// Tests the driver's own error kind first, then falls back to the message, where SQLite writes
// "UNIQUE constraint" and PostgreSQL "unique constraint".
bool isDuplicateKeyError(const Error& err) {
  if (err.empty()) return false;
  if (Is(err, dbutil::kErrUniqueViolation)) return true;
  const std::string& m = err.message();
  return m.find("UNIQUE constraint") != std::string::npos ||
         m.find("unique constraint") != std::string::npos;
}

// Runs a statement meant to hit an existing row. No affected row gives not found without the
// operation's name, while a failed statement is reported with it.
Status execOne(const Context& ctx, dbutil::Querier& db, std::string_view op, std::string_view sql,
               const dbutil::Args& args) {
  auto n = db.Exec(ctx, sql, args);
  if (!n) return Unexpected(Errorf("state: {}: {}", op, n.error()));
  return affectsRow(*n);
}

// Inserts all rows or none. The head must end just before the list of values, since both branches
// append the bracketed placeholders to it, and encode must return exactly the given number of
// columns for each row.
Status insertRows(const Context& ctx, dbutil::DB& db, const Dialect& d, std::string_view op,
                  std::string_view head, int columns, size_t count,
                  const std::function<Result<dbutil::Args>(size_t)>& encode) {
  if (count == 0) return Ok();
  auto cause = [](const Error& err) {
    return isDuplicateKeyError(err) ? Error(kErrDuplicateRecord) : err;
  };
  // One statement carries every row here, so it succeeds or fails as a whole without an explicit
  // transaction.
  if (d.is_postgres()) {
    std::string sql(head);
    dbutil::Args args;
    args.reserve(count * static_cast<size_t>(columns));
    for (size_t i = 0; i < count; ++i) {
      auto row = encode(i);
      if (!row) return Unexpected(row.error());
      if (i > 0) sql += ", ";
      // Numbering continues from the arguments gathered so far, so this must come before the row's
      // values are added. With three columns the second row starts at 4 and uses 4, 5 and 6.
      sql += "(" + d.Placeholders(static_cast<int>(args.size()) + 1, columns) + ")";
      for (auto& v : *row) args.push_back(std::move(v));
    }
    auto n = db.Exec(ctx, sql, args);
    if (!n) return Unexpected(Errorf("state: {}: {}", op, cause(n.error())));
    return Ok();
  }
  // The rows are encoded first, so the transaction only runs statements.
  std::vector<dbutil::Args> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto row = encode(i);
    if (!row) return Unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  // One transaction for every row: any failure stores none of them.
  bool ran = false;
  Status failed = Ok();
  const std::string sql = std::string(head) + "(" + d.Placeholders(1, columns) + ")";
  Status st = db.InTx(ctx, [&](dbutil::Querier& q) -> Status {
    // Tells a transaction that never began from one whose commit failed, as both leave no error in
    // the body.
    ran = true;
    auto stmt = q.Prepare(ctx, sql);
    if (!stmt) {
      failed = Unexpected(Errorf("state: {} prepare: {}", op, stmt.error()));
      return failed;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      auto n = (*stmt)->Exec(ctx, rows[i]);
      if (!n) {
        failed = Unexpected(Errorf("state: {} [{}]: {}", op, i, cause(n.error())));
        // Leaves the loop instead of returning, so the prepared statement is still closed before
        // the transaction ends.
        break;
      }
    }
    (void)(*stmt)->Close();  // its failures are in `failed`; a lost link fails the commit
    return failed;
  });
  if (st) return Ok();
  // An error recorded in the body already names the operation and the row, so it is returned in
  // place of the transaction's own. If none was recorded, the failure came from beginning or
  // committing.
  if (!failed) return failed;
  return Unexpected(Errorf("state: {} {}: {}", op, ran ? "commit" : "begin", st.error()));
}

}  // namespace qmhub::state
