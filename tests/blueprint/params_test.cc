/*
 * Checks how text inputs turn into typed blueprint parameters. A raw string is first coerced to
 * its declared type, then ResolveParams fills in defaults and checks the whole set against a
 * schema built from the manifest. The tests pin that order through the error each stage gives:
 * unknown name, coercion, encoding, then validation. Most of them decode a small YAML parameter
 * table, resolve a map of strings against it and look at the typed values or at the start of the
 * message.
 */
#include "blueprint/params.h"

#include <string>

#include <gtest/gtest.h>

#include "blueprint_testing.h"

namespace qmhub::blueprint {
namespace {

// The text is spliced in under the parameters: key, so each of its lines has to be indented.
// Validate runs here too, so a table it rejects is reported at this point and not as a puzzling
// result of the call under test.
Manifest manifest(const std::string& parameters) {
  auto m = Decode(testing::MinimalManifest("parameters:\n" + parameters), "test.yaml");
  EXPECT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->Validate()) << m->Validate().error().message();
  return *m;
}

TEST(Coerce, Table) {
  struct Case {
    const char* type;
    const char* input;
    Dynamic want;  // null: coercion fails
  };
  // The edges are the point of these rows. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, and 1e400 is beyond a double. 0x1p4 is a hexadecimal float, 1 * 2^4 =
  // 16, accepted for number although 0x10 is refused for integer. {} passes as an array because
  // coercion only parses the JSON; the kind is left to the schema, as the list cases in Failures
  // show.
  const Case cases[] = {
      {"integer", "42", 42},
      {"integer", "+42", 42},
      {"integer", "-7", -7},
      {"integer", "007", 7},
      {"integer", "4.0", nullptr},
      {"integer", "1e3", nullptr},
      {"integer", " 42", nullptr},
      {"integer", "0x10", nullptr},
      {"integer", "1_000", nullptr},
      {"integer", "9223372036854775808", nullptr},
      {"number", "1e3", 1000.0},
      {"number", "0x1p4", 16.0},
      {"number", "-2.5", -2.5},
      {"number", "1_000", nullptr},
      {"number", "1e400", nullptr},
      {"number", "abc", nullptr},
      {"boolean", "true", true},
      {"boolean", "F", false},
      {"boolean", "yes", nullptr},
      {"boolean", "on", nullptr},
      {"string", " any text ", " any text "},
      {"array", "[1, \"a\"]", Dynamic::List{1.0, "a"}},
      {"array", "{}", Dynamic::Map{}},
      {"object", "{\"a\": true}", Dynamic::Map{{"a", true}}},
      {"object", "{", nullptr},
  };
  for (const Case& c : cases) {
    auto v = coerce("n", c.type, c.input);
    // Null can stand for failure because no row expects a coercion that succeeds with null.
    if (c.want.IsNull()) {
      ASSERT_FALSE(v) << c.type << " " << c.input;
      EXPECT_TRUE(Is(v.error(), kErrParameterCoercion));
      continue;
    }
    ASSERT_TRUE(v) << c.type << " " << c.input << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.type << " " << c.input;
  }
  // Infinities and NaN are numbers to the coercion.
  for (const char* s : {"NaN", "nan", "Inf", "-Infinity", "+inf"}) EXPECT_TRUE(coerce("n", "number", s)) << s;
}

TEST(Coerce, Messages) {
  for (const char* s : {"4.0", "1e3", " 42", "0x10"}) {
    auto v = coerce("n", "integer", s);
    ASSERT_FALSE(v);
    // The input is quoted back unchanged, so for " 42" the leading space that caused the refusal
    // stays visible in the message.
    EXPECT_EQ(v.error().message(),
              std::string("blueprint: parameter coercion failed: parameter \"n\": \"") + s +
                  "\" is not an integer");
  }
  EXPECT_EQ(coerce("x", "number", "1_000").error().message(),
            "blueprint: parameter coercion failed: parameter \"x\": \"1_000\" is not a number");
  EXPECT_EQ(coerce("x", "boolean", "yes").error().message(),
            "blueprint: parameter coercion failed: parameter \"x\": \"yes\" is not a boolean");
  EXPECT_EQ(coerce("x", "array", "[").error().message(),
            "blueprint: parameter coercion failed: parameter \"x\": \"[\" is not valid JSON array");
  EXPECT_EQ(coerce("x", "", "1").error().message(),
            "blueprint: parameter coercion failed: parameter \"x\": unsupported type \"\"");
}

TEST(ResolveParams, ValuesDefaultsAndSecrets) {
  Manifest m = manifest(R"(
  port: {type: integer, default: 8080, required: true}
  ratio: {type: number}
  name: {type: string, default: web, pattern: b}
  zeta: {type: string, source: secret, sensitive: true}
  alpha: {type: string, source: secret, sensitive: true}
  token: {type: string, sensitive: true}
)");
  // Leaves out port, name and alpha: the first two have defaults to fall back on, alpha has none.
  auto rp = ResolveParams(m, {{"ratio", "1e3"}, {"zeta", "z"}, {"token", "t0k"}});
  ASSERT_TRUE(rp) << rp.error().message();
  // A required parameter with a default and no input passes.
  EXPECT_EQ(rp->Values.at("port"), Dynamic(8080));
  EXPECT_EQ(rp->Values.at("ratio"), Dynamic(1000.0));
  EXPECT_EQ(rp->Values.at("name"), Dynamic("web"));
  // A parameter with neither input nor default gets no entry at all, not a null one.
  EXPECT_FALSE(rp->Values.contains("alpha"));
  // Membership comes from source: secret alone. alpha is listed without a value, and token is not
  // listed although it is sensitive. The order is by name, not by declaration, where zeta comes
  // first.
  EXPECT_EQ(rp->Secret, (std::vector<std::string>{"alpha", "zeta"}));

  // Redacted needs the manifest to know which parameters are sensitive. It masks a copy: Values
  // still holds t0k afterwards.
  Dynamic::Map red = rp->Redacted(m);
  EXPECT_EQ(red.at("zeta"), Dynamic("***"));
  EXPECT_EQ(red.at("token"), Dynamic("***"));
  EXPECT_EQ(red.at("port"), Dynamic(8080));
  EXPECT_EQ(rp->Values.at("token"), Dynamic("t0k"));

  // A pattern is a search: b matches abc.
  EXPECT_TRUE(ResolveParams(m, {{"name", "abc"}}));
  EXPECT_FALSE(ResolveParams(m, {{"name", "xyz"}}));
}

TEST(ResolveParams, Failures) {
  // Two entries fail unless an input is given: need has no default, and the default of five is a
  // string where an integer is declared. Cases aimed at another validation or encoding error
  // therefore pass both.
  Manifest m = manifest(R"(
  n: {type: integer, min: 1, max: 10}
  x: {type: number}
  list: {type: array}
  need: {type: string, required: true}
  five: {type: integer, default: "5"}
)");
  struct Case {
    Inputs inputs;
    std::string prefix;
    const Sentinel* sentinel;
  };
  // The n = "x" row leaves out need and five yet expects the coercion error, so coercion ends the
  // call before validation starts. NaN and Inf do coerce to numbers, but JSON has no form for
  // them, so they stop at the encoding step between the two.
  const Case cases[] = {
      // An undeclared name fails before anything else, however valid the rest.
      {{{"n", "3"}, {"need", "a"}, {"five", "5"}, {"bogus", "1"}},
       "blueprint: unknown parameter: \"bogus\"",
       &kErrUnknownParameter},
      {{{"n", "x"}}, "blueprint: parameter coercion failed: ", &kErrParameterCoercion},
      {{{"x", "NaN"}, {"need", "a"}, {"five", "5"}}, "blueprint: encode params: ", nullptr},
      {{{"x", "Inf"}, {"need", "a"}, {"five", "5"}}, "blueprint: encode params: ", nullptr},
      {{{"list", "{}"}, {"need", "a"}, {"five", "5"}},
       "blueprint: parameter validation failed: ",
       &kErrParameterValidation},
      {{{"list", "null"}, {"need", "a"}, {"five", "5"}},
       "blueprint: parameter validation failed: ",
       &kErrParameterValidation},
      // min and max are inclusive.
      {{{"n", "11"}, {"need", "a"}, {"five", "5"}},
       "blueprint: parameter validation failed: ",
       &kErrParameterValidation},
      // A missing required parameter is named; a default of the wrong type
      // fails every apply that does not give the parameter.
      {{}, "blueprint: parameter validation failed: ", &kErrParameterValidation},
  };
  for (const Case& c : cases) {
    auto rp = ResolveParams(m, c.inputs);
    ASSERT_FALSE(rp) << c.prefix;
    EXPECT_TRUE(rp.error().message().starts_with(c.prefix)) << rp.error().message();
    // The encoding failures are matched by their prefix alone.
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(Is(rp.error(), *c.sentinel)) << rp.error().message();
    }
  }
  auto both = ResolveParams(m, {});
  ASSERT_FALSE(both);
  // Every violation is reported at once.
  EXPECT_NE(both.error().message().find("need"), std::string::npos) << both.error().message();
  // five is looked for as a path, since it has a value that breaks the schema; need has no value
  // and is looked for by name.
  EXPECT_NE(both.error().message().find("/five"), std::string::npos) << both.error().message();

  // 1 and 10 are the two ends of the range for n. An empty string satisfies required, which asks
  // for presence and not for content.
  EXPECT_TRUE(ResolveParams(m, {{"n", "1"}, {"need", ""}, {"five", "5"}}));
  EXPECT_TRUE(ResolveParams(m, {{"n", "10"}, {"need", ""}, {"five", "5"}, {"list", "[]"}}));
}

TEST(ParamSchema, ExactNumbers) {
  Manifest m = manifest(R"(
  i: {type: integer, default: 3.0}
  e: {type: number, enum: [1, 2.5]}
)");
  // 3.0 is an integer to the schema; enum matches 1 against 1.0.
  auto rp = ResolveParams(m, {{"e", "1.0"}});
  ASSERT_TRUE(rp) << rp.error().message();
  EXPECT_FALSE(ResolveParams(m, {{"e", "2"}}));

  // b is declared before a, but a is expected first in required, so the list is ordered by name.
  auto doc = paramSchemaDocument(manifest("  b: {type: boolean, required: true}\n  a: {type: string, required: true}\n"));
  ASSERT_TRUE(doc);
  const jsonschema::Value* req = doc->Find("required");
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(req->items().size(), 2u);
  EXPECT_EQ(req->items()[0].string(), "a");
  EXPECT_EQ(doc->Find("additionalProperties")->kind(), jsonschema::Value::Kind::kBool);
  // With nothing required the keyword is left out instead of being written as an empty list.
  EXPECT_EQ(paramSchemaDocument(manifest("  a: {type: string}\n"))->Find("required"), nullptr);
}

}  // namespace
}  // namespace qmhub::blueprint
