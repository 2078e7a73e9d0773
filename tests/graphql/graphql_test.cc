// The GraphQL reader: documents that read and those that do not, each
// validation rule of operations against a schema and of schemas themselves,
// and the bounds that keep hostile text from exhausting the process.

#include "graphql/graphql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmhub::graphql {
namespace {

// Shared by the operation tests, and also a row of its own in the schema table, so edits must keep
// it valid. Many rows lean on its details: height takes an argument so that two uses can differ,
// reviews needs a non-null episode, search returns a union, and @cached may repeat where @once may
// not.
constexpr const char* kSchema = R"(
"""The roots of the example."""
schema { query: Query mutation: Mutation subscription: Subscription }
scalar Time
enum Episode { NEWHOPE EMPIRE JEDI }
enum Unit { METER FOOT }
interface Character {
  id: ID!
  name: String!
  friends: [Character]
  appearsIn: [Episode]!
}
type Human implements Character {
  id: ID!
  name: String!
  friends: [Character]
  appearsIn: [Episode]!
  height(unit: Unit = METER): Float
  mass: Float
  nickname: String
}
type Droid implements Character {
  id: ID!
  name: String!
  friends: [Character]
  appearsIn: [Episode]!
  primaryFunction: String
}
type Starship { id: ID! length: Float }
union SearchResult = Human | Droid
input ReviewInput { stars: Int! commentary: String tags: [String!] }
type Review { stars: Int! commentary: String }
type Query {
  hero(episode: Episode): Character
  human(id: ID!): Human
  droid(id: ID!): Droid
  search(text: String!, limit: Int = 10): [SearchResult!]!
  at(t: Time): Time
  starship(id: ID!): Starship
  reviews(episode: Episode!, first: Int): [Review]
}
type Mutation { createReview(episode: Episode, review: ReviewInput!): Review }
type Subscription { reviewAdded(episode: Episode): Review  other: Int }
directive @cached(ttl: Int) repeatable on FIELD
directive @once on FIELD
)";

// Built on first use and kept for the rest of the process, so the rows don't parse the schema
// again. The lambda returns a value, which rules out ASSERT macros inside it, hence EXPECT.
const Schema& schema() {
  static const Schema s = [] {
    auto doc = ParseSchema(kSchema);
    EXPECT_TRUE(doc.has_value()) << doc.error().message();
    auto built = BuildSchema(*doc);
    EXPECT_TRUE(built.has_value()) << built.error().message();
    // *built is an lvalue, so without the move the whole schema would be copied. The parsed
    // document dies with the lambda, so the Schema has to stay usable without it.
    return std::move(*built);
  }();
  return s;
}

// "" when the query reads and validates, else the error's text.
std::string check(const std::string& query) {
  // Reading comes first and its error wins; validation runs only on a document that parsed. Both
  // kinds of failure come back as text, so one table can expect either.
  auto doc = ParseQuery(query);
  if (!doc) return doc.error().message();
  auto st = Validate(schema(), *doc);
  return st ? "" : st.error().message();
}

// One line of a table: a label for failure output, the document, and the expected outcome.
struct Row {
  const char* name;
  const char* text;
  // Matched as a substring, so most rows leave the position out. Those that start with numbers
  // such as "1:25:" also pin the line and column.
  const char* want;  // "" for valid, else a part of the error
};

// Takes a plain function pointer, so the same loop serves check, parseOnly and buildOnly. Failures
// don't stop the loop, and the row's name tells which one broke.
void expectRows(const std::vector<Row>& rows, std::string (*run)(const std::string&)) {
  for (const Row& r : rows) {
    std::string got = run(r.text);
    // The empty case needs its own comparison: find("") succeeds at position 0 in any string, so a
    // valid row would pass even when an error came back.
    if (std::string(r.want).empty()) {
      EXPECT_EQ(got, "") << r.name;
    } else {
      EXPECT_NE(got.find(r.want), std::string::npos) << r.name << ": got \"" << got << "\"";
    }
  }
}

// Cases close to a rule's edge that must stay accepted. A nullable $e with the default JEDI may
// feed the non-null episode of reviews, while the rules table refuses a nullable $id with no
// default. Human and Droid can't be the same object, so both may use the response name x for
// different String fields. The limit values 2147483647 and -2147483648 are the two ends of a
// signed 32-bit integer; one step further either way is refused below.
TEST(GraphqlTest, ValidOperations) {
  expectRows(
      {
          {"shorthand", "{ hero { name } }", ""},
          {"alias and argument", "{ luke: human(id: \"1000\") { name h: height(unit: FOOT) } }", ""},
          {"named with variables",
           "query Q($ep: Episode = JEDI, $id: ID!) { hero(episode: $ep) { id } human(id: $id) { "
           "name } }",
           ""},
          {"fragments", "query { hero { ...F } } fragment F on Character { name ... on Droid { "
                        "primaryFunction } }",
           ""},
          {"inline without condition", "{ hero { ... @include(if: true) { name } } }", ""},
          {"union through fragments",
           "{ search(text: \"a\") { __typename ... on Human { mass } ... on Droid { id } } }", ""},
          {"introspection", "{ __schema { types { name } } __type(name: \"Human\") { name } }", ""},
          {"mutation with object literal",
           "mutation { createReview(episode: JEDI, review: {stars: 5, tags: [\"a\", \"b\"]}) { "
           "stars } }",
           ""},
          {"variable inside object", "mutation M($s: Int!) { createReview(review: {stars: $s}) { "
                                     "stars } }",
           ""},
          {"single value for a list", "mutation { createReview(review: {stars: 1, tags: \"x\"}) { "
                                      "stars } }",
           ""},
          {"custom scalar takes any literal", "{ at(t: {y: 2020, m: [1]}) }", ""},
          {"block string", "{ search(text: \"\"\"\n  many\n  lines\n\"\"\") { __typename } }", ""},
          {"nullable variable where a default exists",
           "query ($n: Int) { search(text: \"x\", limit: $n) { __typename } }", ""},
          {"nullable variable with a default into non-null",
           "query ($e: Episode = JEDI) { reviews(episode: $e) { stars } }", ""},
          {"float takes an int", "{ human(id: 1) { height } }", ""},
          {"repeatable directive", "{ hero @cached(ttl: 1) @cached(ttl: 2) { id } }", ""},
          {"subscription", "subscription { reviewAdded { stars } }", ""},
          {"same field twice", "{ hero { name name } }", ""},
          {"same field through a fragment and nested",
           "{ hero { friends { id } ...F } } fragment F on Character { friends { name } }", ""},
          {"variable in list", "query ($t: String!) { search(text: $t) { __typename } }", ""},
          {"two operations", "query A { hero { id } } query B { hero { name } }", ""},
          {"int bounds",
           "{ a: search(text: \"a\", limit: 2147483647) { __typename } b: search(text: \"a\", "
           "limit: -2147483648) { __typename } }",
           ""},
          {"aliases keep same-named fields apart",
           "{ human(id: 1) { a: height(unit: FOOT) b: height(unit: METER) } }", ""},
          {"same response name on exclusive objects",
           "{ hero { ... on Human { x: nickname } ... on Droid { x: primaryFunction } } }", ""},
      },
      check);
}

// One row per rule of the language's validation section.
TEST(GraphqlTest, ValidationRules) {
  // Positions are line and column, both from 1: in the first row the second "query A" starts at
  // column 25, and that is where the error points. Exclusive parents relax merging only so far:
  // under Human and Droid, x may name different fields, but not height (Float) beside id (ID!),
  // because the response shapes would differ. The same holds one level down, where n is a String!
  // in one friends list and an ID! in the other. Only one message comes back per document, so a
  // new row should break a single rule, or the expected text may lose to another error.
  expectRows(
      {
          {"operation name uniqueness", "query A { hero { id } } query A { hero { name } }",
           "1:25: there can be only one operation named \"A\""},
          {"lone anonymous operation", "{ hero { id } } query B { hero { id } }",
           "anonymous operation must be the only"},
          {"single root field of a subscription",
           "subscription { reviewAdded { stars } other }", "only one top level field"},
          {"subscription root introspection", "subscription { __typename }",
           "introspection field"},
          {"field on correct type", "{ hero { height } }",
           "1:10: cannot query field \"height\" on type \"Character\""},
          {"field on a union", "{ search(text: \"a\") { name } }",
           "cannot query field \"name\" on type \"SearchResult\""},
          {"field selection merging: different fields", "{ hero { x: name x: id } }",
           "fields \"x\" conflict"},
          {"field selection merging: through a fragment",
           "{ hero { name ...F } } fragment F on Character { name: id }", "fields \"name\" conflict"},
          {"field selection merging: in sub-selections",
           "{ hero { friends { name } friends { name: id } } }", "fields \"name\" conflict"},
          {"field selection merging: sub-selections of exclusive parents",
           "{ hero { ... on Human { friends { n: name } } ... on Droid { friends { n: id } } } }",
           "conflict: they return"},
          {"field selection merging: different arguments",
           "{ human(id: 1) { height(unit: FOOT) height(unit: METER) } }", "different arguments"},
          {"leaf field without selection", "{ hero }", "must have a selection of subfields"},
          {"leaf field with selection", "{ hero { name { x } } }", "must not have a selection"},
          {"argument names", "{ hero(season: 3) { id } }",
           "unknown argument \"season\" on field \"Query.hero\""},
          {"argument uniqueness", "{ human(id: 1, id: 2) { id } }",
           "only one argument named \"id\""},
          {"required arguments", "{ human { id } }", "argument \"id\" of type \"ID!\" is required"},
          {"required argument given null", "{ human(id: null) { id } }",
           "expected a value of type \"ID!\", found null"},
          {"fragment name uniqueness",
           "{ hero { ...F } } fragment F on Human { id } fragment F on Droid { id }",
           "only one fragment named \"F\""},
          {"fragment spread type existence", "{ hero { ...F } } fragment F on Wookiee { id }",
           "unknown type \"Wookiee\""},
          {"inline fragment type existence", "{ hero { ... on Wookiee { id } } }",
           "unknown type \"Wookiee\""},
          {"fragments on composite types", "{ hero { ...F } } fragment F on Episode { id }",
           "a fragment cannot be on type \"Episode\""},
          {"fragments must be used", "{ hero { id } } fragment F on Human { id }",
           "fragment \"F\" is never used"},
          {"fragment spread target defined", "{ hero { ...Missing } }",
           "unknown fragment \"Missing\""},
          {"fragment cycles",
           "{ hero { ...A } } fragment A on Character { ...B } fragment B on Character { ...A }",
           "spreads itself"},
          {"fragment spread is possible", "{ human(id: 1) { ... on Droid { id } } }",
           "a fragment on \"Droid\" can never apply within \"Human\""},
          {"values of correct type: int", "{ search(text: \"a\", limit: \"ten\") { __typename } }",
           "expected a value of type \"Int\", found the string \"ten\""},
          {"values of correct type: int below range",
           "{ search(text: \"a\", limit: -2147483649) { __typename } }",
           "expected a value of type \"Int\""},
          {"field selection merging: shapes differ on exclusive objects",
           "{ hero { ... on Human { x: height } ... on Droid { x: id } } }",
           "conflict: they return"},
          {"values of correct type: int range",
           "{ search(text: \"a\", limit: 2147483648) { __typename } }",
           "expected a value of type \"Int\""},
          {"values of correct type: enum", "{ hero(episode: PHANTOM) { id } }",
           "expected a value of type \"Episode\", found PHANTOM"},
          {"values of correct type: string for enum", "{ hero(episode: \"JEDI\") { id } }",
           "expected a value of type \"Episode\""},
          {"values of correct type: list element",
           "mutation { createReview(review: {stars: 1, tags: [1]}) { stars } }",
           "expected a value of type \"String!\", found 1"},
          {"input object field names",
           "mutation { createReview(review: {stars: 1, rating: 2}) { stars } }",
           "field \"rating\" is not defined by input type \"ReviewInput\""},
          {"input object field uniqueness",
           "mutation { createReview(review: {stars: 1, stars: 2}) { stars } }",
           "only one input field named \"stars\""},
          {"input object required fields", "mutation { createReview(review: {}) { stars } }",
           "field \"ReviewInput.stars\" of type \"Int!\" is required"},
          {"directives are defined", "{ hero @unknown { id } }", "unknown directive \"@unknown\""},
          {"directives in valid locations", "query @skip(if: true) { hero { id } }",
           "directive \"@skip\" may not be used on QUERY"},
          {"directives unique per location", "{ hero @once @once { id } }",
           "\"@once\" may be used only once"},
          {"directive required argument", "{ hero @skip { id } }",
           "argument \"if\" of type \"Boolean!\" is required on directive \"@skip\""},
          {"variable uniqueness", "query ($a: Int, $a: Int) { hero { id } }",
           "only one variable named \"$a\""},
          {"variables are input types", "query ($h: Human) { hero { id } }",
           "variable \"$h\" cannot have type \"Human\""},
          {"variable of unknown type", "query ($h: Wookiee) { hero { id } }",
           "unknown type \"Wookiee\""},
          {"all variable uses defined", "query Q { hero(episode: $ep) { id } }",
           "variable \"$ep\" is not defined by operation \"Q\""},
          {"variable use in a fragment defined",
           "query Q { hero { ...F } } fragment F on Character { friends { ... on Human { "
           "height(unit: $u) } } }",
           "variable \"$u\" is not defined by operation \"Q\""},
          {"all variables used", "query ($ep: Episode) { hero { id } }",
           "variable \"$ep\" is never used in the anonymous operation"},
          {"variable usage allowed: nullable into non-null",
           "query ($id: ID) { human(id: $id) { id } }",
           "variable \"$id\" of type \"ID\" cannot be used where \"ID!\" is expected"},
          {"variable usage allowed: wrong type", "query ($id: Int!) { hero(episode: $id) { id } }",
           "of type \"Int!\" cannot be used where \"Episode\""},
          {"variable usage allowed: list", "query ($t: [String]) { search(text: $t) { __typename } }",
           "cannot be used where \"String!\""},
          {"variable default of correct type", "query ($n: Int = \"x\") { search(text: \"a\", limit: "
                                               "$n) { __typename } }",
           "expected a value of type \"Int\""},
          {"operation type supported", "subscription { x }", "cannot query field \"x\""},
      },
      check);
}

// Needs a schema of its own, because the shared one defines all three roots. With no schema block,
// the type called Query still serves as the query root.
TEST(GraphqlTest, OperationTypeMissingFromSchema) {
  auto doc = ParseSchema("type Query { a: Int }");
  ASSERT_TRUE(doc.has_value());
  auto s = BuildSchema(*doc);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The parser knows nothing of the schema, so a mutation reads without error here and is refused
  // only by Validate.
  auto q = ParseQuery("mutation { a }");
  ASSERT_TRUE(q.has_value());
  auto st = Validate(*s, *q);
  ASSERT_FALSE(st.has_value());
  // Compared in full, prefix and position included, unlike the substring checks in the tables.
  EXPECT_EQ(st.error().message(), "graphql: 1:1: the schema has no mutation root type");
}

// Stops after reading, so rows can use fields and types that no schema defines.
std::string parseOnly(const std::string& text) {
  auto doc = ParseQuery(text);
  return doc ? "" : doc.error().message();
}

// Where an error points depends on its kind. An unterminated string is reported at its opening
// quote (1:8), but a bad UTF-8 byte at the byte itself: in "ab\xC3" the quote is at 8, so the byte
// is at 11. Columns restart on a new line, which gives 3:7 for the brace after "y: ". When adding
// rows, note that a C++ \x escape swallows any hex digits that follow it, so the next character
// must not be one.
TEST(GraphqlTest, ExecutableSyntax) {
  expectRows(
      {
          {"empty", "", "1:1: expected an operation or a fragment, found <EOF>"},
          {"only comments", "# nothing\n", "found <EOF>"},
          {"commas and comments are ignored", "{ a, b # c\n , d }", ""},
          {"byte order mark", "\xEF\xBB\xBF{ a }", ""},
          {"unclosed selection", "{ a { b }", "1:10: expected Name, found <EOF>"},
          {"empty selection", "{ }", "1:3: expected Name, found \"}\""},
          {"empty arguments", "{ a() }", "1:5: expected Name, found \")\""},
          {"position on a later line", "query {\n  a(x: 1\n   y: }\n}", "3:7: expected a value"},
          {"type definition in an executable document", "type A { b: Int }",
           "an executable document holds only operations and fragments"},
          {"fragment named on", "fragment on on A { b }", "may not be named \"on\""},
          {"fragment without type condition", "fragment F { b }", "expected \"on\""},
          {"leading zero", "{ a(x: 01) }", "unexpected digit after 0"},
          {"number followed by a name", "{ a(x: 1x) }", "invalid number"},
          {"float without fraction digits", "{ a(x: 1.) }", "expected a digit after"},
          {"exponent without digits", "{ a(x: 1e) }", "in the exponent"},
          {"negative float", "{ a(x: -1.5e-3) }", ""},
          {"unterminated string", "{ a(x: \"abc) }", "1:8: unterminated string"},
          {"line end inside a string", "{ a(x: \"a\nb\") }", "unterminated string"},
          {"bad escape", "{ a(x: \"\\q\") }", "invalid escape \"\\q\""},
          {"bad unicode escape", "{ a(x: \"\\u12G4\") }", "invalid unicode escape"},
          {"lone surrogate", "{ a(x: \"\\uD800\") }", "invalid unicode escape"},
          {"surrogate pair", "{ a(x: \"\\uD83D\\uDE00\") }", ""},
          {"braced escape", "{ a(x: \"\\u{1F600}\") }", ""},
          {"unterminated block string", "{ a(x: \"\"\"abc) }", "unterminated block string"},
          {"variable in a default value", "query ($a: Int = $b) { a }",
           "unexpected variable in a constant value"},
          {"single dot", "{ a . b }", "unexpected \".\""},
          {"stray character", "{ a ? }", "unexpected character \"?\""},
          {"control character", "{ a \x01 }", "invalid character U+0001"},
          {"UTF-8 inside a string", "{ a(x: \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\") }", ""},
          {"invalid UTF-8 in a string", "{ a(x: \"ab\xC3\") }", "1:11: invalid UTF-8 in string"},
          {"overlong form in a string", "{ a(x: \"\xC0\xAF\") }", "invalid UTF-8 in string"},
          {"invalid UTF-8 in a block string", "{ a(x: \"\"\"\xFF\"\"\") }",
           "invalid UTF-8 in block string"},
          {"non-ASCII outside a string", "{ \xC3\xA9 }", "unexpected character U+00E9"},
          {"all value kinds",
           "{ a(i: 1, f: 1.5, s: \"x\", b: true, n: null, e: RED, l: [1, [2]], o: {k: {j: 1}}) }",
           ""},
          {"variable directives", "query ($a: Int @d) { a }", ""},
          {"list and non-null variable type", "query ($a: [[Int!]]!) { a }", ""},
      },
      parseOnly);
}

// Checks the tree the parser builds rather than just success. Sizes are asserted before elements
// are indexed, so a wrong count ends the test instead of reading past the end.
TEST(GraphqlTest, QueryShape) {
  auto doc = ParseQuery(R"(
query Hero($ep: Episode = JEDI) @q {
  h: hero(episode: $ep) { name ...F ... on Droid @include(if: true) { id } }
}
fragment F on Character { id }
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_EQ(doc->operations.size(), 1u);
  const Operation& op = doc->operations[0];
  EXPECT_EQ(op.operation, "query");
  EXPECT_EQ(op.name, "Hero");
  EXPECT_EQ(op.pos.line, 2);
  ASSERT_EQ(op.variables.size(), 1u);
  // Stored without the '$', which is also how the use of the variable is stored further down, so
  // the two names compare directly.
  EXPECT_EQ(op.variables[0].name, "ep");
  EXPECT_EQ(op.variables[0].type.String(), "Episode");
  ASSERT_TRUE(op.variables[0].default_value.has_value());
  // A bare name such as JEDI is read as an enum value from its spelling alone; whether Episode has
  // that member is left to validation.
  EXPECT_EQ(op.variables[0].default_value->kind, ValueKind::kEnum);
  ASSERT_EQ(op.selections.size(), 1u);
  const Selection& h = op.selections[0];
  // With an alias written, alias and name differ: "h" is the key in the response, "hero" the field
  // in the schema.
  EXPECT_EQ(h.alias, "h");
  EXPECT_EQ(h.name, "hero");
  EXPECT_EQ(h.pos.line, 3);
  // The position is that of the alias, the first token of the selection, after two spaces of
  // indentation.
  EXPECT_EQ(h.pos.column, 3);
  ASSERT_EQ(h.arguments.size(), 1u);
  EXPECT_EQ(h.arguments[0].value.kind, ValueKind::kVariable);
  EXPECT_EQ(h.arguments[0].value.raw, "ep");
  ASSERT_EQ(h.selections.size(), 3u);
  // No alias was written here, so alias repeats the field name. Code that needs the response key
  // can read alias without checking whether one was given.
  EXPECT_EQ(h.selections[0].alias, "name");
  // Fields, spreads and inline fragments share one list in source order, told apart by kind. A
  // spread stays a reference and is not expanded into the fragment's fields.
  EXPECT_EQ(h.selections[1].kind, Selection::Kind::kFragmentSpread);
  EXPECT_EQ(h.selections[2].kind, Selection::Kind::kInlineFragment);
  EXPECT_EQ(h.selections[2].type_condition, "Droid");
  // Fragments are kept in a list apart from operations, which is why the operation count above is
  // 1.
  ASSERT_EQ(doc->fragments.size(), 1u);
  EXPECT_EQ(doc->fragments[0].type_condition, "Character");
}

// Compares the decoded value, not the text between the quotes.
TEST(GraphqlTest, StringValues) {
  // literal is GraphQL source with its quotes; value is the UTF-8 text expected after decoding.
  struct Case {
    const char* literal;
    const char* value;
  };
  // The R"(...)" rows keep their backslashes, so the escapes reach the GraphQL lexer and not the
  // C++ one. In the "Hello," row the common indentation is 4: "World!" has 6 and keeps 2, and the
  // last line, only two spaces, is blank and does not lower it. The first line of a block string
  // is left out of that count, so "  first line" keeps its spaces while "second" loses 4. CRLF
  // ends up as LF, and \""" is the one escape that block strings know.
  for (const Case& c : std::vector<Case>{
           {R"("a\"b\\c\/d\n\t")", "a\"b\\c/d\n\t"},
           {R"("\u00e9")", "\xC3\xA9"},
           {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
           {R"("\u{1F600}")", "\xF0\x9F\x98\x80"},
           // Block strings: common indentation and blank edge lines go.
           {"\"\"\"\n    Hello,\n      World!\n\n    Yours\n  \"\"\"", "Hello,\n  World!\n\nYours"},
           {"\"\"\"  first line\n    second\"\"\"", "  first line\nsecond"},
           {"\"\"\"a \\\"\"\" b\"\"\"", "a \"\"\" b"},
           {"\"\"\"\r\n  x\r\n  y\r\n\"\"\"", "x\ny"},
           {"\"\"\"no \\n escape\"\"\"", "no \\n escape"},
       }) {
    auto doc = ParseQuery(std::string("{ a(s: ") + c.literal + ") }");
    // A literal that fails to read ends the test, since there would be no document to look into on
    // the next line.
    ASSERT_TRUE(doc.has_value()) << c.literal << ": " << doc.error().message();
    // For strings, raw holds the decoded text with quotes and escapes already resolved.
    EXPECT_EQ(doc->operations[0].selections[0].arguments[0].value.raw, c.value) << c.literal;
  }
}

// The counterpart of check for schema text: syntax errors come from ParseSchema, broken rules
// between definitions from BuildSchema, and the first one found is returned.
std::string buildOnly(const std::string& text) {
  auto doc = ParseSchema(text);
  if (!doc) return doc.error().message();
  auto s = BuildSchema(*doc);
  return s ? "" : s.error().message();
}

// Definitions may come in any order: the row on merged extensions uses @d before defining it and
// puts the schema block last. A type implementing an interface may narrow a field's type (f: Query
// where the interface says C) but not loosen it (Int where it says Int!), and may add arguments
// only if they are optional. An input object that needs itself through i: I! could never be given
// a finite value; through [I!]! it can, because the list may be empty.
TEST(GraphqlTest, SchemaSyntaxAndValidity) {
  // The shared schema comes first, so if an edit breaks it, this row shows the reason by itself.
  expectRows(
      {
          {"the example", kSchema, ""},
          {"descriptions everywhere",
           "\"d\" type Query { \"f\" a(\"x\" x: Int = 1 @deprecated): Int @deprecated(reason: "
           "\"r\") }",
           ""},
          {"implements with a leading &", "interface A { a: Int } type Query implements & A { a: Int }",
           ""},
          {"union with a leading |", "type A { a: Int } union U = | A type Query { u: U }", ""},
          {"extensions merge", "type Query { a: Int } extend type Query { b: Int } "
                               "extend schema @d directive @d on SCHEMA "
                               "schema { query: Query }",
           ""},
          {"schema extension without schema", "type Query { a: Int } extend schema @d "
                                              "directive @d on SCHEMA",
           "cannot extend the schema: it is not defined"},
          {"built-in scalar restated", "scalar String type Query { a: String }", ""},
          {"interfaces implementing interfaces",
           "interface N { id: ID! } interface R implements N { id: ID! u: String } "
           "type Query implements R & N { id: ID! u: String }",
           ""},
          {"covariant field", "interface C { f: C } type Query implements C { f: Query }", ""},
          {"extra optional argument", "interface C { f: Int } type Query implements C { f(a: Int): "
                                      "Int }",
           ""},
          {"an operation in a schema", "query { a }", "a schema document holds no operations"},
          {"empty schema text", "", "expected a definition, found <EOF>"},
          {"type defined twice", "type Query { a: Int } type Query { b: Int }",
           "1:23: type \"Query\" is defined more than once"},
          {"directive defined twice", "directive @a on FIELD directive @a on FIELD type Query { a: "
                                      "Int }",
           "directive \"@a\" is defined more than once"},
          {"built-in directive redefined", "directive @skip on FIELD type Query { a: Int }",
           "\"@skip\" is defined more than once"},
          {"reserved name", "type __Q { a: Int } type Query { a: Int }",
           "names beginning with \"__\" are reserved"},
          {"undefined field type", "type Query { a: Missing }", "type \"Missing\" is not defined"},
          {"input type as output", "input I { a: Int } type Query { a: I }",
           "must have an output type"},
          {"output type as argument", "type O { a: Int } type Query { a(o: O): Int }",
           "must have an input type"},
          {"output type in an input object", "type O { a: Int } input I { o: O } type Query { a(i: "
                                             "I): Int }",
           "must have an input type"},
          {"object without fields", "type Query", "must define one or more fields"},
          {"field defined twice", "type Query { a: Int a: String }",
           "field \"Query.a\" is defined more than once"},
          {"argument defined twice", "type Query { a(x: Int, x: Int): Int }",
           "\"x\" is defined more than once"},
          {"unknown interface", "type Query implements I { a: Int }", "interface \"I\""},
          {"implements a non-interface", "type A { a: Int } type Query implements A { a: Int }",
           "it is not an interface"},
          {"missing interface field", "interface I { a: Int b: Int } type Query implements I { a: "
                                      "Int }",
           "lacks field \"b\" of interface \"I\""},
          {"wrong interface field type", "interface I { a: Int } type Query implements I { a: "
                                         "String }",
           "does not fit \"Int\""},
          {"nullable where interface is non-null", "interface I { a: Int! } type Query implements "
                                                   "I { a: Int }",
           "does not fit \"Int!\""},
          {"missing interface argument", "interface I { a(x: Int): Int } type Query implements I "
                                         "{ a: Int }",
           "lacks argument \"x\""},
          {"interface argument of another type", "interface I { a(x: Int): Int } type Query "
                                                 "implements I { a(x: String): Int }",
           "has type \"String\""},
          {"extra required argument", "interface I { a: Int } type Query implements I { a(x: "
                                      "Int!): Int }",
           "must not be required"},
          {"transitive interface missing",
           "interface N { id: ID } interface R implements N { id: ID } type Query implements R { "
           "id: ID }",
           "must also implement \"N\""},
          {"union of a scalar", "union U = Int type Query { u: U }", "must be an object type"},
          {"union member undefined", "union U = X type Query { u: U }",
           "member \"X\" is not defined"},
          {"union member twice", "type A { a: Int } union U = A | A type Query { u: U }",
           "more than once"},
          {"empty union", "union U type Query { a: Int }", "one or more member types"},
          {"empty enum", "enum E type Query { a: Int }", "one or more values"},
          {"enum value twice", "enum E { A A } type Query { a: Int }",
           "enum value \"E.A\" is defined more than once"},
          {"enum value true", "enum E { true } type Query { a: Int }",
           "may not be named \"true\""},
          {"empty input object", "input I type Query { a: Int }", "one or more fields"},
          {"input object cycle", "input I { i: I! } type Query { a(i: I): Int }",
           "references itself through non-null fields"},
          {"input object cycle through a list is fine", "input I { i: [I!]! } type Query { a(i: "
                                                        "I): Int }",
           ""},
          {"default of the wrong type", "type Query { a(x: Int = \"s\"): Int }",
           "expected a value of type \"Int\""},
          {"no query root", "type Other { a: Int }", "the schema has no query root type"},
          {"root type undefined", "schema { query: Q }", "the query root type \"Q\" is not defined"},
          {"root type not an object", "schema { query: Q } scalar Q",
           "must be an object type"},
          {"root named twice", "schema { query: Query query: Query } type Query { a: Int }",
           "named more than once"},
          {"one type for two roots", "schema { query: Query mutation: Query } type Query { a: Int }",
           "type \"Query\" is the root of more than one operation type"},
          {"directive on its own argument",
           "directive @d(a: Int @d) on ARGUMENT_DEFINITION | FIELD type Query { a: Int }",
           "may not be used on its own arguments"},
          {"schema twice", "schema { query: Query } schema { query: Query } type Query { a: Int }",
           "the schema is defined more than once"},
          {"unknown operation type", "schema { search: Query } type Query { a: Int }",
           "unknown operation type \"search\""},
          {"extension of an undefined type", "extend type Nope { a: Int } type Query { a: Int }",
           "cannot extend type \"Nope\""},
          {"extension of another kind", "scalar S extend type S { a: Int } type Query { a: Int }",
           "cannot extend type \"S\" (SCALAR) as OBJECT"},
          {"empty extension", "type Query { a: Int } extend type Query", "must add something"},
          {"unknown directive in a schema", "type Query @nope { a: Int }",
           "unknown directive \"@nope\""},
          {"directive at the wrong place", "type Query { a: Int @specifiedBy(url: \"x\") }",
           "may not be used on FIELD_DEFINITION"},
          {"unknown directive location", "directive @d on PLACE type Query { a: Int }",
           "unknown directive location \"PLACE\""},
          {"extended field clashes", "type Query { a: Int } extend type Query { a: Int }",
           "field \"Query.a\" is defined more than once"},
      },
      buildOnly);
}

// Only parses. Node, Named and U are not defined in this text, which is fine because names are not
// looked up until a schema is built.
TEST(GraphqlTest, SchemaShape) {
  auto doc = ParseSchema(R"(
"""
  Things.
"""
type Thing implements Node & Named @key(f: "id") {
  "the id" id: ID!
  tags(first: Int = 10): [String!]!
}
enum Color { RED "green" GREEN }
directive @key(f: String!) repeatable on OBJECT | INTERFACE
extend union U = Thing
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Thing and Color. The directive and the extension go to lists of their own, so four top-level
  // items leave two definitions.
  ASSERT_EQ(doc->definitions.size(), 2u);
  const Definition& t = doc->definitions[0];
  // The keyword "type" is recorded as OBJECT, and "union" below as UNION.
  EXPECT_EQ(t.kind, "OBJECT");
  // Descriptions in triple quotes get the same treatment as block string values: the blank edge
  // lines and the indentation are gone.
  EXPECT_EQ(t.description, "Things.");
  EXPECT_EQ(t.interfaces, (std::vector<std::string>{"Node", "Named"}));
  ASSERT_EQ(t.fields.size(), 2u);
  EXPECT_EQ(t.fields[0].description, "the id");
  // String() writes the nested list and non-null wrappers back in GraphQL notation.
  EXPECT_EQ(t.fields[1].type.String(), "[String!]!");
  ASSERT_EQ(t.fields[1].arguments.size(), 1u);
  // Numbers stay as source text in raw; the parser does not convert them.
  EXPECT_EQ(t.fields[1].arguments[0].default_value->raw, "10");
  // A description belongs to the value after it, so "green" goes with GREEN, at index 1, and not
  // with RED.
  EXPECT_EQ(doc->definitions[1].enum_values[1].description, "green");
  ASSERT_EQ(doc->directives.size(), 1u);
  EXPECT_TRUE(doc->directives[0].repeatable);
  // Kept in the order written.
  EXPECT_EQ(doc->directives[0].locations, (std::vector<std::string>{"OBJECT", "INTERFACE"}));
  ASSERT_EQ(doc->extensions.size(), 1u);
  // An extension is stored as its own entry even though its target U is absent. Merging, and the
  // error for an undefined target, belong to BuildSchema.
  EXPECT_EQ(doc->extensions[0].kind, "UNION");
  EXPECT_EQ(doc->extensions[0].types, (std::vector<std::string>{"Thing"}));
}

// Hostile text: deep nesting and long documents end in errors, not in a
// crash or an exhausted heap.
TEST(GraphqlTest, Bounds) {
  // Far past the depth limit of 128, and enough for a parser without a limit to recurse 100,000
  // levels.
  const size_t n = 100'000;
  std::string deep_selection, deep_list, deep_type;
  // The closing braces are added afterwards, so the text is balanced and nothing but its depth is
  // wrong. The list and type strings are built the same way.
  for (size_t i = 0; i < n; ++i) deep_selection += "{ a ";
  deep_selection += std::string(n, '}');
  deep_list = "{ a(x: " + std::string(n, '[') + std::string(n, ']') + ") }";
  deep_type = "query ($v: " + std::string(n, '[') + "Int" + std::string(n, ']') + ") { a }";
  // Selection sets, list values and type references nest independently, so the limit has to hold
  // on all three routes.
  for (const auto* text : {&deep_selection, &deep_list, &deep_type}) {
    auto doc = ParseQuery(*text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error().message().find("nesting deeper than the limit of 128"), std::string::npos)
        << doc.error().message();
  }
  // Schema text enters through another function, so the limit on nested types is tried there as
  // well.
  auto deep_schema = ParseSchema("type Q { a: " + std::string(n, '[') + "Int" + std::string(n, ']') + " }");
  ASSERT_FALSE(deep_schema.has_value());

  // Within the limits nesting reads.
  std::string ok;
  // 100 levels stay under the limit of 128 and must still read.
  for (int i = 0; i < 100; ++i) ok += "{ a ";
  ok += std::string(100, '}');
  EXPECT_TRUE(ParseQuery(ok).has_value());

  // Small enough for short inputs to pass a bound. Fields left out keep their defaults.
  Limits small{.max_bytes = 64, .max_tokens = 20, .max_depth = 4};
  // The 65 spaces alone exceed 64 bytes. They are not tokens, so the byte limit is the one that
  // trips.
  auto longer = ParseQuery(std::string(65, ' ') + "{ a }", small);
  ASSERT_FALSE(longer.has_value());
  EXPECT_NE(longer.error().message().find("longer than the limit of 64"), std::string::npos);
  // 22 names and two braces make 24 tokens in 47 bytes at depth 1, so only the token limit of 20
  // is passed.
  auto many = ParseQuery("{ a b c d e f g h i j k l m n o p q r s t u v }", small);
  ASSERT_FALSE(many.has_value());
  EXPECT_NE(many.error().message().find("more than 20 tokens"), std::string::npos);
}

// Many fragments in a chain and a wide fan of spreads validate without
// deep recursion or repeated work.
TEST(GraphqlTest, LongFragmentChains) {
  // The operation spreads F0 alone; the other fragments are reached one through the next.
  std::string q = "{ hero { ...F0 } }";
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    q += " fragment F" + std::to_string(i) + " on Character { id";
    // The last fragment spreads nothing, which ends the chain. Without this test it would name a
    // fragment that does not exist, and the document would be invalid.
    if (i + 1 < n) q += " ...F" + std::to_string(i + 1);
    q += " }";
  }
  // 5000 links is far beyond the nesting limit of 128, but none of them nests in the text: a
  // fragment is one level deep, so the parser's limit plays no part.
  EXPECT_EQ(check(q), "");
  // And a cycle at its end is found.
  q += " fragment G on Character { ...F0 ...G }";
  // G spreads itself and no operation reaches it, so looking for cycles only from the operations
  // would miss it. G is also unused; the test expects the cycle to be what gets reported.
  EXPECT_NE(check(q).find("spreads itself"), std::string::npos);
}

// Two chains of fragments that nest fields at every link are compared
// link by link; past a bound of nesting the document is refused rather
// than the stack exhausted.
TEST(GraphqlTest, FieldsNestedThroughFragmentsAreBounded) {
  // Builds two parallel chains, F and G, of n fragments. Both start under hero, so their friends
  // fields share a response name and have to merge. Comparing the friends of F0 and G0 brings in
  // F1 and G1, whose friends must be compared in turn, so n links mean n levels of comparison.
  auto chains = [](int n) {
    std::string q = "{ hero { ...F0 ...G0 } }";
    for (const char* c : {"F", "G"}) {
      for (int i = 0; i < n; ++i) {
        // A fragment nests just two selection sets in the text, so the parser's depth limit is not
        // reached whatever n is. The depth appears only once spreads are followed.
        q += std::string(" fragment ") + c + std::to_string(i) + " on Character { friends { id";
        if (i + 1 < n) q += std::string(" ...") + c + std::to_string(i + 1);
        q += " } }";
      }
    }
    return q;
  };
  // 200 levels are within the bound of 1000, and since both chains select the same fields, nothing
  // conflicts.
  EXPECT_EQ(check(chains(200)), "");
  // 1500 levels pass the bound. The document has no conflict either, so the refusal comes from the
  // depth alone.
  EXPECT_NE(check(chains(1500)).find("fields nest more than 1000 deep through fragments"),
            std::string::npos);
}

// Operations that each reach a long chain of fragments cost their product;
// past the step bound the document is refused, with a clear error.
TEST(GraphqlTest, ValidationWorkIsBounded) {
  // Fifty operations that each reach fifty fragments make 2500 visits when fragments are followed
  // per operation, although the text holds only a hundred definitions.
  std::string q;
  const int ops = 50, chain = 50;
  for (int i = 0; i < ops; ++i) q += "query Q" + std::to_string(i) + " { hero { ...F0 } } ";
  for (int i = 0; i < chain; ++i) {
    q += "fragment F" + std::to_string(i) + " on Character { id";
    // As in the long chain above, the last fragment spreads nothing.
    if (i + 1 < chain) q += " ...F" + std::to_string(i + 1);
    q += " } ";
  }
  auto doc = ParseQuery(q);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Passes under the default limits, which shows that the document breaks no rule and that the
  // failure below is due to the step bound.
  EXPECT_TRUE(Validate(schema(), *doc).has_value());
  // The bound is handed to Validate, not to ParseQuery, so the same parsed document serves both
  // runs.
  Limits tight{.max_validation_steps = 1000};
  auto st = Validate(schema(), *doc, tight);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("too complex to validate (more than 1000 steps)"),
            std::string::npos)
      << st.error().message();
}

// A wide schema and a wide query: every lookup is by name, and the checks
// still find the one wrong member among many.
TEST(GraphqlTest, WideDocuments) {
  // Large enough for repeated linear searches to show: finding 10,000 enum values in a list of
  // 10,000 by scanning takes tens of millions of comparisons.
  const int n = 10000;
  std::string sdl = "type Query {";
  std::string query = "{";
  for (int i = 0; i < n; ++i) {
    // The argument a is nullable and never given, so leaving it out is valid. The fields return
    // Int and therefore take no sub-selections.
    sdl += " f" + std::to_string(i) + "(a: Int, b: E): Int";
    // Field i passes the enum value Vi, so both the field and the value looked up change at every
    // step and no single entry answers them all.
    query += " f" + std::to_string(i) + "(b: V" + std::to_string(i) + ")";
  }
  sdl += " } enum E {";
  for (int i = 0; i < n; ++i) sdl += " V" + std::to_string(i);
  sdl += " }";
  // Parsed with the default limits, so those must leave room for a schema of more than 100,000
  // tokens.
  auto sdoc = ParseSchema(sdl);
  ASSERT_TRUE(sdoc.has_value()) << sdoc.error().message();
  auto s = BuildSchema(*sdoc);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The query was left without its closing brace so that the valid and the faulty document can
  // both be finished from the same text.
  auto ok = ParseQuery(query + " }");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(Validate(*s, *ok).has_value());
  // W is not among V0 to V9999. f7 also appears earlier with b: V7, so the two uses would conflict
  // as well; the test expects the wrong value to be reported.
  auto bad = ParseQuery(query + " f7(b: W) }");
  ASSERT_TRUE(bad.has_value());
  auto st = Validate(*s, *bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("expected a value of type \"E\", found W"),
            std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace qmhub::graphql
