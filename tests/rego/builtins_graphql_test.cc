// The graphql.* built-ins: each row a call, its arguments and the answer
// the language's documentation gives: the document as an object in the
// shape of its abstract syntax, a verdict, or undefined for a value of the
// wrong type or a document that does not read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rego/eval_testing.h"
#include "rego/rego.h"

namespace qmhub::rego {
namespace {

Dynamic json(const std::string& text) { return JSONValue(text); }

// The JSON of `v := <expr>`, "<undefined>", or "compile: ..." / "eval: ...".
// The module defines schema and query texts for the rows to use.
std::string eval(const std::string& expr, const std::string& input = "null") {
  std::string module = R"(package p
schema := `
type Query { hero(episode: Episode): Character  human(id: ID!): Human }
enum Episode { NEWHOPE EMPIRE JEDI }
interface Character { id: ID!  name: String }
type Human implements Character { id: ID!  name: String  height: Float }
`
hero := `query H($ep: Episode = JEDI) { hero(episode: $ep) { name ... on Human { height } } }`
bad_field := `{ hero { mass } }`
)";
  module += "v := " + expr + "\n";
  return EvalJSON(module, "data.p.v", json(input));
}

struct Row {
  const char* call;
  const char* want;  // JSON, or "<undefined>"
  const char* input = "null";
};

void expectRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(eval(r.call, r.input), r.want) << r.call;
}

TEST(GraphqlBuiltinsTest, ParseQuery) {
  expectRows({
      {"graphql.parse_query(`{ hero { name } }`)",
       R"({"Operations":[{"Name":"","Operation":"query","SelectionSet":[{"Alias":"hero",)"
       R"("Name":"hero","SelectionSet":[{"Alias":"name","Name":"name"}]}]}]})"},
      // Variables with types and defaults, aliases, arguments, directives,
      // fragment spreads, inline fragments and fragments.
      {"graphql.parse_query(`query Q($id: ID!, $n: [Int] = [1]) @live { "
       "me: human(id: $id) @include(if: true) { ...F ... on Human { height } } } "
       "fragment F on Character { name }`)",
       R"({"Fragments":[{"Name":"F","SelectionSet":[{"Alias":"name","Name":"name"}],)"
       R"("TypeCondition":"Character"}],)"
       R"("Operations":[{"Directives":[{"Location":"","Name":"live"}],"Name":"Q",)"
       R"("Operation":"query","SelectionSet":[{"Alias":"me","Arguments":[{"Name":"id",)"
       R"("Value":{"Kind":0,"Raw":"id"}}],"Directives":[{"Arguments":[{"Name":"if",)"
       R"("Value":{"Kind":5,"Raw":"true"}}],"Location":"","Name":"include"}],"Name":"human",)"
       R"("SelectionSet":[{"Name":"F"},{"SelectionSet":[{"Alias":"height","Name":"height"}],)"
       R"("TypeCondition":"Human"}]}],)"
       R"("VariableDefinitions":[{"Type":{"NamedType":"ID","NonNull":true},"Used":false,)"
       R"("Variable":"id"},{"DefaultValue":{"Children":[{"Name":"","Value":{"Kind":1,)"
       R"("Raw":"1"}}],"Kind":8,"Raw":""},"Type":{"Elem":{"NamedType":"Int","NonNull":false},)"
       R"("NamedType":"","NonNull":false},"Used":false,"Variable":"n"}]}]})"},
      // Every kind of value: its number, its raw text, its members.
      {"[v | some a in graphql.parse_query(`{ f(a: 1, b: 2.5, c: \"x\\ty\", d: \"\"\"\n  "
       "block\n\"\"\", e: true, f: null, g: RED, h: {k: $v}) }`).Operations[0]"
       ".SelectionSet[0].Arguments; v := [a.Name, a.Value]]",
       R"([["a",{"Kind":1,"Raw":"1"}],["b",{"Kind":2,"Raw":"2.5"}],)"
       R"(["c",{"Kind":3,"Raw":"x\ty"}],["d",{"Kind":4,"Raw":"block"}],)"
       R"(["e",{"Kind":5,"Raw":"true"}],["f",{"Kind":6,"Raw":"null"}],)"
       R"(["g",{"Kind":7,"Raw":"RED"}],["h",{"Children":[{"Name":"k","Value":{"Kind":0,)"
       R"("Raw":"v"}}],"Kind":9,"Raw":""}]])"},
      {"[o.Operation | some o in graphql.parse_query(`mutation { a } subscription S { b }`)"
       ".Operations]",
       R"(["mutation","subscription"])"},
      // Text that does not read, a schema in place of a query, a value of
      // the wrong type: undefined.
      {"graphql.parse_query(`{ hero { name }`)", "<undefined>"},
      {"graphql.parse_query(`type Query { a: Int }`)", "<undefined>"},
      {"graphql.parse_query(``)", "<undefined>"},
      {"graphql.parse_query(input)", "<undefined>", "1"},
      {"graphql.parse_query(input)", "<undefined>", R"({"Operations": []})"},
  });
}

TEST(GraphqlBuiltinsTest, ParseSchema) {
  expectRows({
      {"graphql.parse_schema(`type Query { a(x: Int = 1): [String!] }`)",
       R"({"Definitions":[{"BuiltIn":false,"Description":"","Fields":[{"Arguments":[)"
       R"({"DefaultValue":{"Kind":1,"Raw":"1"},"Description":"","Name":"x",)"
       R"("Type":{"NamedType":"Int","NonNull":false}}],"Description":"","Name":"a",)"
       R"("Type":{"Elem":{"NamedType":"String","NonNull":true},"NamedType":"","NonNull":false}}],)"
       R"("Kind":"OBJECT","Name":"Query"}]})"},
      {"graphql.parse_schema(`\"\"\"the root\"\"\" schema @a { query: Q } "
       "directive @a repeatable on SCHEMA | OBJECT "
       "union U = A | B  enum E { \"one\" X Y @deprecated } "
       "extend type Q implements I { b: Int }`)",
       R"({"Definitions":[{"BuiltIn":false,"Description":"","Kind":"UNION","Name":"U",)"
       R"("Types":["A","B"]},{"BuiltIn":false,"Description":"","EnumValues":[)"
       R"({"Description":"one","Name":"X"},{"Description":"","Directives":[{"Location":"",)"
       R"("Name":"deprecated"}],"Name":"Y"}],"Kind":"ENUM","Name":"E"}],)"
       R"("Directives":[{"Description":"","IsRepeatable":true,"Locations":["SCHEMA","OBJECT"],)"
       R"("Name":"a"}],)"
       R"("Extensions":[{"BuiltIn":false,"Description":"","Fields":[{"Description":"",)"
       R"("Name":"b","Type":{"NamedType":"Int","NonNull":false}}],"Interfaces":["I"],)"
       R"("Kind":"OBJECT","Name":"Q"}],)"
       R"("Schema":[{"Description":"the root","Directives":[{"Location":"","Name":"a"}],)"
       R"("OperationTypes":[{"Operation":"query","Type":"Q"}]}]})"},
      // A schema that reads but is not valid still parses.
      {"count(graphql.parse_schema(`type Query { a: Missing }`).Definitions)", "1"},
      {"graphql.parse_schema(`type Query {`)", "<undefined>"},
      {"graphql.parse_schema(`{ a }`)", "<undefined>"},
      {"graphql.parse_schema(input)", "<undefined>", "[]"},
  });
}

TEST(GraphqlBuiltinsTest, Verdicts) {
  expectRows({
      {"graphql.is_valid(hero, schema)", "true"},
      {"graphql.is_valid(bad_field, schema)", "false"},
      {"graphql.is_valid(`{ hero { name }`, schema)", "false"},
      {"graphql.is_valid(hero, `type Query {`)", "false"},
      // A schema that reads but is not valid validates nothing.
      {"graphql.is_valid(`{ a }`, `type Query { a: Missing }`)", "false"},
      {"graphql.is_valid(input, schema)", "<undefined>", "1"},
      {"graphql.is_valid(hero, input)", "<undefined>", "true"},
      {"graphql.schema_is_valid(schema)", "true"},
      {"graphql.schema_is_valid(`type Query { a: Missing }`)", "false"},
      {"graphql.schema_is_valid(`interface I { a: Int } type Query implements I { b: Int }`)",
       "false"},
      {"graphql.schema_is_valid(`not a schema`)", "false"},
      {"graphql.schema_is_valid(input)", "<undefined>", "[1]"},
  });
}

TEST(GraphqlBuiltinsTest, ParseAgainstSchema) {
  expectRows({
      {"graphql.parse(`{ human(id: 1) { name } }`, `type Query { human(id: ID!): H } type H { "
       "name: String }`)",
       R"([{"Operations":[{"Name":"","Operation":"query","SelectionSet":[{"Alias":"human",)"
       R"("Arguments":[{"Name":"id","Value":{"Kind":1,"Raw":"1"}}],"Name":"human",)"
       R"("SelectionSet":[{"Alias":"name","Name":"name"}]}]}]},)"
       R"({"Definitions":[{"BuiltIn":false,"Description":"","Fields":[{"Arguments":[)"
       R"({"Description":"","Name":"id","Type":{"NamedType":"ID","NonNull":true}}],)"
       R"("Description":"","Name":"human","Type":{"NamedType":"H","NonNull":false}}],)"
       R"("Kind":"OBJECT","Name":"Query"},{"BuiltIn":false,"Description":"","Fields":[)"
       R"({"Description":"","Name":"name","Type":{"NamedType":"String","NonNull":false}}],)"
       R"("Kind":"OBJECT","Name":"H"}]}])"},
      {"graphql.parse(bad_field, schema)", "<undefined>"},
      {"graphql.parse(`{ human { name } }`, schema)", "<undefined>"},
      {"graphql.parse(hero, input)", "<undefined>", "2"},
      {"graphql.parse_and_verify(hero, schema)[0]", "true"},
      {"graphql.parse_and_verify(hero, schema)[1] == graphql.parse_query(hero)", "true"},
      {"graphql.parse_and_verify(hero, schema)[2] == graphql.parse_schema(schema)", "true"},
      {"graphql.parse_and_verify(bad_field, schema)", "[false,{},{}]"},
      {"graphql.parse_and_verify(hero, `type Query {`)", "[false,{},{}]"},
      {"graphql.parse_and_verify(input, schema)", "<undefined>", "null"},
  });
}

// Where a document may be an object, the object parse_query and
// parse_schema gave reads back as the same document.
TEST(GraphqlBuiltinsTest, ObjectForms) {
  expectRows({
      {"graphql.is_valid(graphql.parse_query(hero), graphql.parse_schema(schema))", "true"},
      {"graphql.is_valid(graphql.parse_query(bad_field), graphql.parse_schema(schema))", "false"},
      {"graphql.is_valid(hero, graphql.parse_schema(schema))", "true"},
      {"graphql.schema_is_valid(graphql.parse_schema(schema))", "true"},
      {"graphql.schema_is_valid(graphql.parse_schema(`type Query { a: Missing }`))", "false"},
      {"graphql.parse(graphql.parse_query(hero), graphql.parse_schema(schema)) == "
       "[graphql.parse_query(hero), graphql.parse_schema(schema)]",
       "true"},
      // From input, as a policy receives them.
      {"graphql.is_valid(input, schema)", "true",
       R"({"Operations": [{"Operation": "query", "Name": "",
           "SelectionSet": [{"Alias": "h", "Name": "human",
             "Arguments": [{"Name": "id", "Value": {"Kind": 3, "Raw": "1000"}}],
             "SelectionSet": [{"Alias": "name", "Name": "name"}]}]}]})"},
      {"graphql.is_valid(input, schema)", "false",
       R"({"Operations": [{"Operation": "query", "Name": "",
           "SelectionSet": [{"Alias": "h", "Name": "human",
             "SelectionSet": [{"Alias": "name", "Name": "name"}]}]}]})"},
      // What no text could say is refused: raw text that is no number, a
      // name that is no name, an operation of no known kind, an empty
      // selection, a kind out of range, a member of the wrong type.
      {"graphql.is_valid(input, schema)", "false",
       R"({"Operations": [{"Operation": "query", "SelectionSet": [{"Alias": "h",
           "Name": "human", "Arguments": [{"Name": "id",
           "Value": {"Kind": 1, "Raw": "1) { __typename }"}}],
           "SelectionSet": [{"Alias": "name", "Name": "name"}]}]}]})"},
      {"graphql.is_valid(input, schema)", "false",
       R"({"Operations": [{"Operation": "query", "SelectionSet": [{"Alias": "x",
           "Name": "hero { id }"}]}]})"},
      {"graphql.is_valid(input, schema)", "false",
       R"({"Operations": [{"Operation": "delete", "SelectionSet": [{"Name": "hero",
           "Alias": "hero", "SelectionSet": [{"Alias": "id", "Name": "id"}]}]}]})"},
      {"graphql.is_valid(input, schema)", "false", R"({"Operations": [{"Operation": "query"}]})"},
      {"graphql.is_valid(input, schema)", "false",
       R"({"Operations": [{"SelectionSet": [{"Alias": "human", "Name": "human",
           "Arguments": [{"Name": "id", "Value": {"Kind": 12, "Raw": "1"}}],
           "SelectionSet": [{"Alias": "id", "Name": "id"}]}]}]})"},
      {"graphql.is_valid(input, schema)", "false",
       R"({"Operations": [{"Name": 7, "SelectionSet": [{"Alias": "hero", "Name": "hero",
           "SelectionSet": [{"Alias": "id", "Name": "id"}]}]}]})"},
      {"graphql.is_valid(input, schema)", "false", "{}"},
      {"graphql.schema_is_valid(input)", "false",
       R"({"Definitions": [{"Kind": "OBJECT", "Name": "Query", "Types": ["A"],
           "Fields": [{"Name": "a", "Type": {"NamedType": "Int"}}]}]})"},
      {"graphql.schema_is_valid(input)", "true",
       R"({"Definitions": [{"Kind": "OBJECT", "Name": "Query",
           "Fields": [{"Name": "a", "Type": {"NamedType": "Int"}}]}]})"},
      {"graphql.parse_and_verify(input, schema)", "[false,{},{}]", R"({"Operations": 1})"},
  });
}

// What the text reader accepts at its deepest reads back from its object.
TEST(GraphqlBuiltinsTest, DeepestTextReadsBack) {
  // 125 selection sets and a value three deep (list, list, number): the
  // limit of 128.
  std::string q;
  for (int i = 0; i < 124; ++i) q += "{ n ";
  q += "{ v(x: [[1]]) }" + std::string(124, '}');
  std::string input = R"({"q": ")" + q + R"(", "s": "type Query { n: Query v(x: [[Int]]): Int }"})";
  EXPECT_EQ(eval("graphql.is_valid(input.q, input.s)", input), "true");
  EXPECT_EQ(eval("graphql.is_valid(graphql.parse_query(input.q), input.s)", input), "true");
  // One level more does not read as text.
  EXPECT_EQ(eval("graphql.parse_query(concat(\"\", [\"{ n \", input.q, \"}\"]))", input),
            "<undefined>");
}

// Every kind of node leaves as an object and reads back as the same.
TEST(GraphqlBuiltinsTest, EveryNodeReadsBack) {
  std::string input = R"({"s": "\"\"\"roots\"\"\" schema @tag(n: \"s\") { query: Q mutation: M }\n)"
                      R"(\"a tag\" directive @tag(n: String = \"x\" @deprecated) repeatable on )"
                      R"(SCHEMA | OBJECT | FIELD | QUERY | FRAGMENT_SPREAD | INLINE_FRAGMENT | )"
                      R"(FRAGMENT_DEFINITION | VARIABLE_DEFINITION | ENUM_VALUE | SCALAR\n)"
                      R"(scalar Any @tag\n interface Node { id: ID! }\n)"
                      R"(type Q implements Node @tag { id: ID! any(v: Any, e: E = B, i: In): Any )"
                      R"(u: U \"d\" list: [[Int!]]! }\n type M { set(i: In!): Q }\n)"
                      R"(union U = Q | M\n enum E { A \"b\" B @tag }\n)"
                      R"(input In { a: Int = 1 b: [String!] c: E }\n extend type Q { more: Int }",
      "q": "query Op($v: Any = {k: [1, 2.5, \"s\", \"\"\"b\"\"\", true, null, A]}, )"
                      R"($i: In @tag) @tag { x: any(v: $v, e: A, i: $i) @tag(n: \"f\") )"
                      R"(...F @tag u { ... on Q @tag { id } ... { __typename } } } )"
                      R"(fragment F on Q @tag { list more }"})";
  EXPECT_EQ(eval("graphql.is_valid(input.q, input.s)", input), "true");
  EXPECT_EQ(eval("graphql.parse(graphql.parse_query(input.q), graphql.parse_schema(input.s)) == "
                 "[graphql.parse_query(input.q), graphql.parse_schema(input.s)]",
                 input),
            "true");
}

TEST(GraphqlBuiltinsTest, DeepObjectsAreRefused) {
  // A selection nested deeper than a text may nest, built as an object.
  std::string deep = R"({"Alias": "name", "Name": "name"})";
  for (int i = 0; i < 300; ++i) {
    deep = R"({"Alias": "hero", "Name": "hero", "SelectionSet": [)" + deep + "]}";
  }
  std::string input = R"({"Operations": [{"Operation": "query", "SelectionSet": [)" + deep + "]}]}";
  EXPECT_EQ(eval("graphql.is_valid(input, schema)", input), "false");
}

TEST(GraphqlBuiltinsTest, LiteralsOfTheWrongTypeDoNotCompile) {
  struct Bad {
    const char* call;
    const char* message;
  };
  for (const Bad& b : std::vector<Bad>{
           {"graphql.parse_query(1)",
            "graphql.parse_query: invalid argument(s): have (number), want (string)"},
           {"graphql.parse_schema({\"a\": 1})", "graphql.parse_schema: invalid argument(s)"},
           {"graphql.is_valid(1, schema)", "graphql.is_valid: invalid argument(s)"},
           {"graphql.parse(hero, [])", "graphql.parse: invalid argument(s)"},
           {"graphql.parse_and_verify(true, schema)", "graphql.parse_and_verify: invalid argument(s)"},
           {"graphql.schema_is_valid(null)", "graphql.schema_is_valid: invalid argument(s)"},
       }) {
    std::string got = eval(b.call);
    EXPECT_TRUE(got.starts_with("compile: rego: compile: ")) << b.call << ": " << got;
    EXPECT_NE(got.find(b.message), std::string::npos) << b.call << ": " << got;
  }
}

}  // namespace
}  // namespace qmhub::rego
