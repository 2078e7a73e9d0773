/*
 * Exercises the JSON reader, the schema compiler and the validator as one chain: text goes through
 * ParseJSON to a Value, a Value or text is compiled into a Schema, and the Schema lists the
 * violations of an instance. The tests follow that order, starting with exact decimals and
 * malformed text, then validation results, refused schemas and nesting limits. The last test runs
 * groups of the installed draft-7 suite, with a table naming the groups that must fail to compile.
 * The small helpers at the top record a failure against the current test and hand back a plain
 * value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jsonschema/schema.h"
#include "jsonschema/value.h"
#include "kit/service_testing.h"

namespace qmhub::jsonschema {
namespace {

// The failure text is streamed only when the check fails, so error() is not read on success. A
// fatal assertion cannot be used in a function that returns a value, hence the empty Value as a
// fallback that lets the test go on.
Value parse(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v ? std::move(*v) : Value();
}

Decimal dec(std::string_view text) {
  Decimal d;
  EXPECT_TRUE(Decimal::FromText(text, d)) << text;
  return d;
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Builds balanced nesting: nested('[', ']', 3) gives "[[[]]]", with inner placed at the centre.
std::string nested(char open, char close, int depth, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(JsonReader, KeepsNumbersExact) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of Compare(a, b)
  };
  // Several pairs are equal or indistinguishable once rounded to double: 18446744073709551616 and
  // 18446744073709551615 both become 2^64, and 1e-400 underflows to zero. They pass only if the
  // decimal digits and exponent are kept.
  const Case cases[] = {
      {"1", "1.0", 0},
      {"3.0", "3", 0},
      {"0", "-0.0", 0},
      {"1e2", "100", 0},
      {"0.1e1", "1", 0},
      {"-2", "-2.0001", 1},
      {"0.5", "0.25", 1},
      {"18446744073709551616", "18446744073709551615", 1},
      {"-18446744073709551616", "-18446744073709551615", -1},
      {"98249283749234923498293171823948729348710298301928331",
       "98249283749234923498293171823948729348710298301928331.0", 0},
      {"1e-400", "0", 1},
      {"-1e-400", "0", -1},
      {"12", "123", -1},
      {"0.000001", "1e-6", 0},
  };
  for (const Case& c : cases) {
    int got = Compare(dec(c.a), dec(c.b));
    // Reduces the result to -1, 0 or 1, so the test relies only on the sign of Compare: a result
    // of 5 gives 1 - 0 = 1.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
  }
  struct Kind {
    const char* text;
    bool integer;
    const char* canonical;
  };
  // Being an integer depends on the value and not the spelling, so 3.0 and 1e3 both qualify. The
  // canonical text drops a zero fraction, writes 1e3 out as 1000 and keeps the exponent form for
  // 1e+40.
  const Kind kinds[] = {{"3.0", true, "3"},        {"3.5", false, "3.5"},
                        {"1e3", true, "1000"},     {"1.5e-30", false, "1.5e-30"},
                        {"-0.25", false, "-0.25"}, {"1E+40", true, "1e+40"},
                        {"0.0", true, "0"}};
  for (const Kind& k : kinds) {
    Decimal d = dec(k.text);
    EXPECT_EQ(d.IsInteger(), k.integer) << k.text;
    EXPECT_EQ(d.String(), k.canonical) << k.text;
  }
}

TEST(JsonReader, ReadsStringsAndStructures) {
  // The raw literal passes the backslash escapes to the reader undecoded. The two surrogates must
  // join into one code point, U+1F600, which is the four bytes f0 9f 98 80 in the string checked
  // below.
  Value v = parse(R"( {"a": [1, true, null, "x\u00e9\ud83d\ude00\n"], "b": {}, "c\u0000": -0.5} )");
  ASSERT_EQ(v.kind(), Value::Kind::kObject);
  ASSERT_EQ(v.members().size(), 3u);
  const Value* a = v.Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items().size(), 4u);
  EXPECT_EQ(a->items()[3].string(), "x\xc3\xa9\xf0\x9f\x98\x80\n");
  // The length is given because the member name contains a NUL; built from the bare literal, the
  // view would stop at "c" and look up another name.
  EXPECT_NE(v.Find(std::string_view("c\0", 2)), nullptr);
  // Members compare by name, not by order; numbers by value.
  EXPECT_TRUE(Equal(parse(R"({"x": 1, "y": [1.0]})"), parse(R"({"y": [1], "x": 1.00})")));
  // Equality never crosses kinds: false is not 0 and true is not 1.
  EXPECT_FALSE(Equal(parse("[false]"), parse("[0]")));
  EXPECT_FALSE(Equal(parse("1"), parse("true")));
}

TEST(JsonReader, RefusesMalformedDocuments) {
  // Beyond broken punctuation and number forms, the list holds lone surrogates, a raw tab inside a
  // string, a byte that is not UTF-8 and an overlong encoding (c0 af). A repeated member name and
  // a huge exponent fit the JSON grammar, yet the reader must refuse them with the same syntax
  // error.
  const char* cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "0x10",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"a\tb\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "{\"a\" 1}",
      "{1: 2}",
      "{\"a\": 1, \"a\": 2}",
      "[] []",
      "1e9999999999",
      "'a'",
  };
  for (const char* text : cases) {
    auto v = ParseJSON(text);
    EXPECT_FALSE(v.has_value()) << text;
    if (!v) {
      EXPECT_TRUE(Is(v.error(), kErrSyntax)) << text;
    }
  }
}

TEST(JsonReader, BoundsNestingAndSurvivesRandomInput) {
  // The limit is inclusive: kMaxDepth open brackets are accepted and one more is refused.
  EXPECT_TRUE(ParseJSON(nested('[', ']', kMaxDepth)).has_value());
  // Apart from their depth these documents are well formed, so depth is the only ground for
  // refusal. The 100000 levels would put a heavy load on the call stack of a recursive reader that
  // did not stop at its limit.
  for (std::string text : {nested('[', ']', kMaxDepth + 1), nested('[', ']', 100000), [] {
                             std::string s;
                             for (int i = 0; i < 100000; ++i) s += "{\"a\":";
                             return s + "1" + std::string(100000, '}');
                           }()}) {
    auto v = ParseJSON(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(contains(v.error().message(), "nesting too deep")) << v.error().message();
  }
  // Mutations of a valid document: whatever the reader says, it must not
  // crash, and what it accepts it must accept again.
  const std::string seed = R"({"a":[1,-2.5e3,"x\"y\u00e9",true,false,null],"b":{"c":{}}})";
  // Mixes JSON punctuation, digits and a few letters with 0x80 and 0xff, neither of which is valid
  // UTF-8 by itself. Picking with sizeof - 1 leaves out the terminating NUL.
  const char alphabet[] = "{}[]\",:\\-+.eE0123456789tfnu \x80\xff";
  // The fixed seed makes each run try the same mutations, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int round = 0; round < 5000; ++round) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which insert accepts as an append but which names no
      // character to erase or replace; hence the checks in the other two cases. Adding 1 also
      // keeps the modulus above zero should the string become empty.
      size_t at = rng() % (s.size() + 1);
      char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      switch (rng() % 3) {
        case 0:
          s.insert(at, 1, c);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = c;
          break;
      }
    }
    auto v = ParseJSON(s);
    if (v) {
      auto again = ParseJSON(s);
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE(Equal(*v, *again));
    }
  }
}

// Aborts the whole test program on a bad schema, since there is no Schema to return and the caller
// could not go on. Use it only for schemas that are meant to compile.
Schema compileOrDie(std::string_view text) {
  auto s = CompileText(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  if (!s) std::abort();
  return std::move(*s);
}

// The shape the blueprint parameters produce.
constexpr std::string_view kParamSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "count": {"type": "integer"},
    "one": {"enum": [1]},
    "level": {"type": "number", "minimum": 1, "maximum": 5},
    "free": {"minimum": 1},
    "name": {"type": "string", "pattern": "b"},
    "tags": {"type": "array"},
    "x": false
  },
  "additionalProperties": false,
  "required": ["name"]
})";

TEST(JsonSchemaValidate, ParameterShape) {
  Schema schema = compileOrDie(kParamSchema);
  struct Case {
    const char* instance;
    const char* keyword;  // nullptr: valid
    const char* location;
  };
  // Each invalid instance breaks one rule, and the keyword shows which schema member is blamed: a
  // property whose schema is false is reported under "properties", not "additionalProperties".
  // 5.000000000000000000001 would round to 5 as a double and slip past the maximum. "free" has no
  // type, so its minimum ignores the string "0". Locations are JSON Pointers, in which "~" becomes
  // "~0" and "/" becomes "~1", so "a/b~" is reported as "/a~1b~0".
  const Case cases[] = {
      {R"({"name": "abc"})", nullptr, ""},
      {R"({"name": "abc", "count": 3})", nullptr, ""},
      {R"({"name": "abc", "count": 3.0})", nullptr, ""},
      {R"({"name": "abc", "count": 3.5})", "type", "/count"},
      {R"({"name": "abc", "count": "3"})", "type", "/count"},
      {R"({"name": "abc", "count": 123456789012345678901234567890})", nullptr, ""},
      {R"({"name": "abc", "one": 1.0})", nullptr, ""},
      {R"({"name": "abc", "one": true})", "enum", "/one"},
      {R"({"name": "abc", "level": 1})", nullptr, ""},
      {R"({"name": "abc", "level": 5})", nullptr, ""},
      {R"({"name": "abc", "level": 0})", "minimum", "/level"},
      {R"({"name": "abc", "level": 6})", "maximum", "/level"},
      {R"({"name": "abc", "level": 5.000000000000000000001})", "maximum", "/level"},
      {R"({"name": "abc", "free": "0"})", nullptr, ""},
      {R"({"name": "xyz"})", "pattern", "/name"},
      {R"({"name": "abc", "x": null})", "properties", "/x"},
      {R"({"name": "abc", "x": true})", "properties", "/x"},
      {R"({"name": "abc", "tags": {}})", "type", "/tags"},
      {R"({"name": "abc", "tags": null})", "type", "/tags"},
      {R"({"name": "abc", "a/b~": 1})", "additionalProperties", "/a~1b~0"},
      {R"({})", "required", ""},
      {R"([])", "type", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    auto v = schema.Violations(parse(c.instance));
    // Violations and Validate must agree on a valid instance: an empty list from one, success from
    // the other.
    if (c.keyword == nullptr) {
      EXPECT_TRUE(v.empty()) << Describe(v);
      EXPECT_TRUE(schema.Validate(parse(c.instance)).has_value());
      continue;
    }
    // Exactly one violation also shows that unrelated keywords stay quiet: for [] the type fails,
    // while "required" and "properties" say nothing about a value that is not an object.
    ASSERT_EQ(v.size(), 1u) << Describe(v);
    EXPECT_EQ(v[0].keyword, c.keyword);
    EXPECT_EQ(v[0].instance_location, c.location);
  }
}

TEST(JsonSchemaValidate, ReportsEveryViolationInOneError) {
  Schema schema = compileOrDie(kParamSchema);
  // Breaks three rules at once: "name" is missing, "extra" is not declared and "count" has the
  // wrong type. The checks look for each part separately, so the order of the violations in the
  // message is left open.
  auto st = schema.Validate(parse(R"({"extra": 1, "count": "3"})"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrInvalid));
  const std::string& msg = st.error().message();
  EXPECT_TRUE(contains(msg, R"(at "" (required): missing property "name")")) << msg;
  EXPECT_TRUE(
      contains(msg, R"(at "/extra" (additionalProperties): property "extra" is not allowed)"))
      << msg;
  EXPECT_TRUE(contains(msg, R"(at "/count" (type): got string, want integer)")) << msg;
}

TEST(JsonSchemaValidate, BooleanSchemasAndNestedObjects) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // An empty enum admits nothing, and enum members compare by value, so [1] matches [1.0]. With
  // the maximum -1e-400, zero is too large, although that limit would itself become zero as a
  // double. The \p{L} case needs matching by code point, since each accented letter takes two
  // bytes.
  const Case cases[] = {
      {"true", R"({"anything": [1]})", true},
      {"false", "null", false},
      {"{}", "\"x\"", true},
      {R"({"additionalProperties": {"type": "string"}})", R"({"a": "x"})", true},
      {R"({"additionalProperties": {"type": "string"}})", R"({"a": 1})", false},
      {R"({"properties": {"a": {"properties": {"b": {"type": "null"}}}}})", R"({"a": {"b": 0}})",
       false},
      {R"({"type": ["integer", "null"]})", "null", true},
      {R"({"type": ["integer", "null"]})", "1.5", false},
      {R"({"enum": [{"a": [1]}, "x"]})", R"({"a": [1.0]})", true},
      {R"({"enum": []})", "1", false},
      {R"({"pattern": "^\\p{L}+$"})", "\"\xc3\xa9t\xc3\xa9\"", true},
      {R"({"maximum": -1e-400})", "0", false},
  };
  for (const Case& c : cases) {
    Schema s = compileOrDie(c.schema);
    EXPECT_EQ(s.Violations(parse(c.instance)).empty(), c.valid) << c.schema << " / " << c.instance;
  }
  Schema inner = compileOrDie(R"({"properties": {"a": {"properties": {"b": {"type": "null"}}}}})");
  // The location grows by one segment for each object entered, so the failure at b inside a is
  // reported as "/a/b".
  auto v = inner.Violations(parse(R"({"a": {"b": 0}})"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].instance_location, "/a/b");
}

TEST(JsonSchemaCompile, RefusesWhatIsOutsideTheSubset) {
  struct Case {
    const char* schema;
    std::vector<const char*> named;
  };
  // The expected fragments quote the offending value as the message prints it. The JSON text
  // (a)\\1 decodes to (a)\1, a back-reference, and the message escapes the backslash again. The
  // patternProperties case lists three fragments because one compile must report all three
  // problems, not stop at the first.
  const Case cases[] = {
      {R"({"pattern": "("})", {"pattern \"(\"", "\"/pattern\""}},
      {R"({"pattern": "(a)\\1"})", {"pattern \"(a)\\\\1\""}},
      {R"({"type": "float"})", {"type \"float\""}},
      {R"({"type": ["string", "float"]})", {"type \"float\"", "\"/type/1\""}},
      {R"({"minLength": 1})", {"unsupported keyword \"minLength\""}},
      {R"({"properties": {"a": {"format": "email"}}})",
       {"\"/properties/a/format\"", "unsupported keyword \"format\""}},
      {R"({"patternProperties": {}, "minItems": 1, "type": 3})",
       {"\"patternProperties\"", "\"minItems\"", "a type name must be a string"}},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#"})", {"$schema must be"}},
      {R"({"minimum": "1"})", {"minimum must be a number"}},
      {R"({"maximum": null})", {"maximum must be a number"}},
      {R"({"required": ["a", "a"]})", {"listed twice"}},
      {R"({"required": "a"})", {"required must be an array"}},
      {R"({"enum": {}})", {"enum must be an array"}},
      {R"({"properties": []})", {"properties must be an object"}},
      {R"({"additionalProperties": 1})", {"must be an object or a boolean"}},
      {"[]", {"must be an object or a boolean"}},
      {"{", {"invalid JSON"}},
  };
  for (const Case& c : cases) {
    auto s = CompileText(c.schema);
    ASSERT_FALSE(s.has_value()) << c.schema;
    // Text that is not JSON at all, such as "{", also ends as kErrCompile, so callers of
    // CompileText have one error kind to test for.
    EXPECT_TRUE(Is(s.error(), kErrCompile)) << c.schema;
    EXPECT_TRUE(contains(s.error().message(), kResourceName)) << s.error().message();
    for (const char* part : c.named) {
      EXPECT_TRUE(contains(s.error().message(), part)) << c.schema << ": " << s.error().message();
    }
  }
  EXPECT_TRUE(CompileText(R"({"$schema": "https://json-schema.org/draft/2020-12/schema"})"));
}

TEST(JsonSchemaCompile, BoundsNesting) {
  // Too deep for the reader.
  std::string deep;
  // Without its limit the reader would accept this text, since "true" at the centre and the
  // matching braces make it well formed.
  for (int i = 0; i < 100000; ++i) deep += R"({"additionalProperties":)";
  deep += "true" + std::string(100000, '}');
  auto s = CompileText(deep);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(contains(s.error().message(), "nesting too deep")) << s.error().message();

  // A document built in code is bounded by the compiler itself.
  Value v = Value::Bool(true);
  // Each round moves the previous value into a new object and stores that object back in v, so the
  // nesting grows by one level. No text is parsed here, so the reader's limit cannot step in.
  for (int i = 0; i < kMaxDepth + 5; ++i) {
    std::vector<Value::Member> m;
    m.emplace_back("additionalProperties", std::move(v));
    v = Value::Object(std::move(m));
  }
  auto c = Compile(v);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(contains(c.error().message(), "schema nested too deep")) << c.error().message();

  // And the validator over an instance built as deep.
  Schema any = compileOrDie(R"({"additionalProperties": {"additionalProperties": {}}})");
  Value inst = Value::Null();
  for (int i = 0; i < kMaxDepth + 5; ++i) {
    std::vector<Value::Member> m;
    m.emplace_back("a", std::move(inst));
    inst = Value::Object(std::move(m));
  }
  // The schema descends two levels and then meets {}, which accepts whatever lies below, so the
  // deep instance has no violations.
  EXPECT_TRUE(any.Violations(inst).empty());
  // Here the enum compares the deep object with null; they differ in kind, so a violation must
  // come back.
  Schema e = compileOrDie(R"({"enum": [null]})");
  EXPECT_FALSE(e.Violations(inst).empty());
}

// The published draft-7 conformance suite: the keywords of the subset mean
// the same there as in 2020-12.
constexpr const char* kSuiteDir = "/usr/share/json-schema-test-suite/tests/draft7";

// Describes a suite group whose schema must be refused. The file, relative to kSuiteDir, and the
// description together identify the group, as one file holds many; the keywords are those the
// compile error has to name.
struct OutsideGroup {
  const char* file;
  const char* description;
  std::vector<const char*> keywords;
};

// The table is a function-local static, so the pointers handed out by outside() stay valid until
// the program ends.
const std::vector<OutsideGroup>& outsideGroups() {
  static const std::vector<OutsideGroup> groups = {
      {"properties.json",
       "properties, patternProperties, additionalProperties interaction",
       // minItems sits inside patternProperties, which is not descended into.
       {"patternProperties", "maxItems"}},
      {"additionalProperties.json",
       "additionalProperties being false does not allow other properties",
       {"patternProperties"}},
      {"additionalProperties.json",
       "non-ASCII pattern with additionalProperties",
       {"patternProperties"}},
      {"optional/bignum.json", "float comparison with high precision", {"exclusiveMaximum"}},
      {"optional/bignum.json",
       "float comparison with high precision on negative numbers",
       {"exclusiveMinimum"}},
  };
  return groups;
}

// Both strings must match exactly. A null result means that the group is expected to compile and
// that its tests are to be run.
const OutsideGroup* outside(const std::string& file, const std::string& description) {
  for (const OutsideGroup& g : outsideGroups()) {
    if (file == g.file && description == g.description) return &g;
  }
  return nullptr;
}

TEST(JsonSchemaConformance, Draft7SuiteGroups) {
  // The suite is installed separately from this code, so its directory is looked for before any
  // file is opened.
  QMHUB_NEED(std::filesystem::is_directory(kSuiteDir),
             kSuiteDir << " is missing (package json-schema-test-suite): suite not run");
  const char* files[] = {"type.json",
                         "enum.json",
                         "minimum.json",
                         "maximum.json",
                         "pattern.json",
                         "properties.json",
                         "additionalProperties.json",
                         "required.json",
                         "optional/zeroTerminatedFloats.json",
                         "optional/bignum.json"};
  for (const char* file : files) {
    std::ifstream in(std::string(kSuiteDir) + "/" + file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::stringstream buf;
    buf << in.rdbuf();
    auto doc = ParseJSON(buf.str());
    ASSERT_TRUE(doc.has_value()) << file << ": " << doc.error().message();
    ASSERT_EQ(doc->kind(), Value::Kind::kArray) << file;
    for (const Value& group : doc->items()) {
      const std::string description = group.Find("description")->string();
      SCOPED_TRACE(std::string(file) + ": " + description);
      auto schema = Compile(*group.Find("schema"));
      // A listed group must fail to compile. If the compiler gains one of these keywords, this
      // check fails and the entry has to leave the table, after which the group's tests are run.
      if (const OutsideGroup* g = outside(file, description)) {
        ASSERT_FALSE(schema.has_value());
        for (const char* keyword : g->keywords) {
          // The quotes are part of the search, so a keyword is not found inside a longer name.
          EXPECT_TRUE(contains(schema.error().message(), fmt::format("\"{}\"", keyword)))
              << schema.error().message();
        }
        // No schema was produced, so there is nothing to run the group's tests against.
        continue;
      }
      ASSERT_TRUE(schema.has_value()) << schema.error().message();
      for (const Value& test : group.Find("tests")->items()) {
        bool want = test.Find("valid")->boolean();
        auto v = schema->Violations(*test.Find("data"));
        EXPECT_EQ(v.empty(), want) << test.Find("description")->string() << ": " << Describe(v);
      }
    }
  }
}

}  // namespace
}  // namespace qmhub::jsonschema
