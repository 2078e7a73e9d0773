#include "state/columns.h"

#include <gtest/gtest.h>

#include "dbutil/db.h"

namespace qmhub::state {
namespace {

const Time kTen = Time::Date(2024, 5, 1, 10, 0, 0);

TEST(ColumnsTest, TimeTexts) {
  struct Case {
    Time t;
    std::string text;
  };
  const Case cases[] = {
      {kTen, "2024-05-01T10:00:00Z"},
      {kTen + 120 * kMillisecond, "2024-05-01T10:00:00.12Z"},
      {kTen + kNanosecond * 123456789, "2024-05-01T10:00:00.123456789Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tsArgRequired(c.t), c.text);
    auto back = tsParseRequired(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_EQ(tsArgNullable(Time{}), std::nullopt);
  EXPECT_EQ(tsArgNullable(kTen), "2024-05-01T10:00:00Z");
  EXPECT_TRUE(nullableTimeArg(Time{}).is_null());
  EXPECT_EQ(timeArg(Time{}), dbutil::Value("0001-01-01T00:00:00Z"));

  // Another offset is read as the same instant; digits past the ninth go.
  auto offset = tsParseRequired("2024-05-01T12:00:00.5+02:00");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, kTen + 500 * kMillisecond);
  auto long_fraction = tsParseRequired("2024-05-01T10:00:00.1234567891Z");
  ASSERT_TRUE(long_fraction.has_value());
  EXPECT_EQ(*long_fraction, kTen + kNanosecond * 123456789);

  auto bad = tsParseRequired("yesterday");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("state: parse timestamp \"yesterday\": "))
      << bad.error().message();
  EXPECT_EQ(tsParseNullable(std::nullopt), Time{});
  EXPECT_FALSE(tsParseNullable(std::string()).has_value());

  // PostgreSQL's own text form.
  auto pg = parseTime(Dialect::PostgreSQL(), "2024-05-01 10:00:00.12+00");
  ASSERT_TRUE(pg.has_value()) << pg.error().message();
  EXPECT_EQ(*pg, kTen + 120 * kMillisecond);
  auto pg_bad = parseNullableTime(Dialect::PostgreSQL(), std::string("infinity"));
  ASSERT_FALSE(pg_bad.has_value());
  EXPECT_TRUE(pg_bad.error().message().starts_with("state: parse timestamp \"infinity\": "));
}

TEST(ColumnsTest, JSONColumnsWrite) {
  EXPECT_EQ(marshalJSONColumn(std::optional<std::vector<std::string>>()), "null");
  EXPECT_EQ(marshalJSONColumn(std::optional<std::vector<std::string>>(std::vector<std::string>{})),
            "[]");
  EXPECT_EQ(marshalJSONColumn(std::optional<StringMap>()), "null");
  EXPECT_EQ(marshalJSONColumn(std::optional<StringMap>(StringMap{})), "{}");
  EXPECT_EQ(marshalJSONColumn(std::optional<StringMap>(StringMap{{"b", "<&>"}, {"a", "\"\n"}})),
            R"({"a":"\"\n","b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(marshalJSONValuesColumn(std::optional<JSONObject>(
                JSONObject{{"n", "1"}, {"o", "{ \"x\" : [1, 2.50] }"}, {"e", ""}})),
            R"({"e":null,"n":1,"o":{"x":[1,2.50]}})");
  auto bad = marshalJSONValuesColumn(std::optional<JSONObject>(JSONObject{{"n", "{oops"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("state: marshal json: ")) << bad.error().message();
}

TEST(ColumnsTest, JSONColumnsRead) {
  // An empty text leaves the target as it was; null makes it absent.
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"kept"};
  ASSERT_TRUE(unmarshalJSONColumn("", &list));
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  ASSERT_TRUE(unmarshalJSONColumn("null", &list));
  EXPECT_EQ(list, std::nullopt);
  ASSERT_TRUE(unmarshalJSONColumn("[]", &list));
  EXPECT_EQ(list, std::vector<std::string>{});

  // PostgreSQL's JSONB spacing reads the same.
  std::optional<StringMap> map;
  ASSERT_TRUE(unmarshalJSONColumn(R"({"a": "1", "b": "<"})", &map));
  EXPECT_EQ(map, (StringMap{{"a", "1"}, {"b", "<"}}));

  // Numbers of values of any type come back as 64-bit floating point.
  std::optional<JSONObject> obj;
  ASSERT_TRUE(unmarshalJSONValuesColumn(
      R"({"cpu": 5, "big": 12345678901234567890, "nested": {"n": [9007199254740993]}, "s": "<"})",
      &obj));
  EXPECT_EQ(obj, (JSONObject{{"big", "12345678901234567000"},
                             {"cpu", "5"},
                             {"nested", R"({"n":[9007199254740992]})"},
                             {"s", R"("\u003c")"}}));

  for (const auto& text : {std::string("[1,2]"), std::string("{\"a\":1}"), std::string("{")}) {
    std::optional<StringMap> m;
    auto st = unmarshalJSONColumn(text, &m);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_TRUE(st.error().message().starts_with("state: unmarshal json: ")) << text;
  }
  auto arr = unmarshalJSONValuesColumn("[1]", &obj);
  ASSERT_FALSE(arr.has_value());
  EXPECT_TRUE(arr.error().message().starts_with("state: unmarshal json: "));
}

TEST(ColumnsTest, Metadata) {
  EXPECT_EQ(encodeMetadata(std::nullopt), "{}");
  EXPECT_EQ(encodeMetadata(StringMap{}), "{}");
  EXPECT_EQ(encodeMetadata(StringMap{{"z", "1"}, {"a", "&"}}), R"({"a":"\u0026","z":"1"})");
  for (const auto& text : {"", "{}"}) {
    auto m = decodeMetadata(text);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, std::nullopt) << text;
  }
  auto m = decodeMetadata(R"({"a": "b"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (StringMap{{"a", "b"}}));
  EXPECT_FALSE(decodeMetadata("[]").has_value());
  EXPECT_FALSE(decodeMetadata("{\"a\":2}").has_value());
}

TEST(ColumnsTest, ListClauses) {
  struct Case {
    int64_t limit, offset;
    std::string clause;
  };
  const Case cases[] = {
      {0, 20, " LIMIT 2147483647 OFFSET 20"},
      {10, 0, " LIMIT 10"},
      {10, 5, " LIMIT 10 OFFSET 5"},
      {-1, -1, ""},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limitOffsetClause(c.limit, c.offset), c.clause) << c.limit << " " << c.offset;
  }

  EXPECT_EQ(orderByClause("", false, "created_at"), " ORDER BY created_at DESC");
  EXPECT_EQ(orderByClause("name", false, "created_at"), " ORDER BY name ASC");
  EXPECT_EQ(orderByClause("name", true, "created_at"), " ORDER BY name DESC");

  EXPECT_TRUE(validateSortColumn("", {"id"}));
  EXPECT_TRUE(validateSortColumn("hostname", {"id", "hostname"}));
  auto upper = validateSortColumn("ID", {"id", "hostname", "status"});
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(),
            "state: sort column \"ID\" not allowed; allowed: [id hostname status]");
}

TEST(ColumnsTest, StatementsInBothDialects) {
  EXPECT_EQ(Dialect::PostgreSQL().Rebind("a = ? AND b = '?' AND \"c?\" = ? AND d = 'it''s?'"),
            "a = $1 AND b = '?' AND \"c?\" = $2 AND d = 'it''s?'");
  EXPECT_EQ(Dialect::SQLite().Rebind("a = ?"), "a = ?");
  EXPECT_EQ(Dialect::PostgreSQL().Placeholders(2, 3), "$2, $3, $4");
  EXPECT_EQ(Dialect::SQLite().Placeholders(2, 2), "?, ?");

  // Placeholders are numbered in the order the conditions bind them.
  ListQuery q(Dialect::PostgreSQL());
  EXPECT_EQ(q.WhereClause(), "");
  q.Where("status = " + q.Arg("failed"));
  q.Where(timeCondition(q, "started_at", "<=", kTen));
  EXPECT_EQ(q.WhereClause(), " WHERE status = $1 AND started_at <= $2");
  EXPECT_EQ(q.args(), (dbutil::Args{"failed", "2024-05-01T10:00:00Z"}));
}

TEST(ColumnsTest, ResultsAndDuplicates) {
  EXPECT_TRUE(affectsRow(1));
  EXPECT_TRUE(Is(affectsRow(0), kErrNotFound));
  auto failed = affectsRow(Result<int64_t>(Unexpected(Error("boom"))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "state: rows affected: boom");

  struct Case {
    Error err;
    bool dup;
  };
  const Case cases[] = {
      {Error(), false},
      {Error("UNIQUE constraint failed: apikeys.key_hash"), true},
      {Error("duplicate key value violates unique constraint \"apikeys_key_hash_key\""), true},
      {Error("Unique Constraint"), false},
      {Error("FOREIGN KEY constraint failed"), false},
      // The driver's category counts whatever the text says.
      {Error("some wording", {Error(dbutil::kErrUniqueViolation)}), true},
      {Errorf("state: CreateAPIKey: {}", Error("x", {Error(dbutil::kErrUniqueViolation)})), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDuplicateKeyError(c.err), c.dup) << c.err.message();
  }
}

}  // namespace
}  // namespace qmhub::state
