/*
 * Tests the renderer, which runs the templates in a parsed state file and returns a new file with
 * rendered names, states and params. Templates see two roots: Vars, filled from the file's own
 * variables, and Facts, given by the caller. The tests build their input with the real parser,
 * then check the output, the error texts and that the input is left as it was. The remaining tests
 * cover single texts and the helper functions such as title, split and default.
 */
#include "statemgmt/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statemgmt/parser.h"

namespace qmhub::statemgmt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using List = Dynamic::List;
using Map = Dynamic::Map;

// Uses a non-fatal expectation, since GoogleTest's fatal ones work only in functions returning
// void. On a parse failure the test is marked as failed and goes on with an empty file.
StateFile parse(std::string_view yaml) {
  auto f = Parse(yaml);
  EXPECT_TRUE(f) << f.error().message();
  return f ? std::move(*f) : StateFile{};
}

// Renders one text with the standard functions over Vars and Facts.
Result<std::string> render(std::string_view text, Map vars = {}, Map facts = {}) {
  // Vars and Facts are always there, even if empty, so a missing key in these tests is one below
  // them and not the root itself.
  return NewRenderer().RenderString(text, Dynamic(Map{{"Vars", vars}, {"Facts", facts}}));
}

TEST(RenderStateFileTest, RendersNamesStatesAndParamsAndRebuildsTheID) {
  const StateFile in = parse(R"(
metadata: {name: web, version: "2"}
includes: [base]
variables:
  pkg: nginx
  port: 8080
  want: installed
package:
  "{{ .Vars.pkg }}":
    state: "{{ .Vars.want }}"
    port: "{{ .Vars.port }}"
    plain: no actions here
    empty: ""
    count: 3
    on: true
    list: ["{{ .Vars.pkg }}-a", 7]
    nested: {deep: "{{ .Facts.os }}"}
)");
  // Only the facts are passed in. The values under Vars come from the variables section of the
  // file being rendered.
  auto out = NewRenderer().RenderStateFile(in, Map{{"os", "debian"}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->Declarations.size(), 1u);
  const Declaration& d = *out->Declarations[0];
  EXPECT_EQ(d.ID, "package:nginx");
  EXPECT_EQ(d.Module, "package");
  EXPECT_EQ(d.Name, "nginx");
  EXPECT_EQ(d.State, "installed");
  EXPECT_EQ(d.Params.at("port"), Dynamic("8080"));  // a text, not a number
  EXPECT_EQ(d.Params.at("plain"), Dynamic("no actions here"));
  EXPECT_EQ(d.Params.at("empty"), Dynamic(""));
  // Values that are not texts pass through with their type, while a rendered text stays a text
  // even when it looks like a number, as port does above.
  EXPECT_EQ(d.Params.at("count"), Dynamic(3));
  EXPECT_EQ(d.Params.at("on"), Dynamic(true));
  EXPECT_EQ(d.Params.at("list"), Dynamic(List{"nginx-a", 7}));
  EXPECT_EQ(d.Params.at("nested"), Dynamic(Map{{"deep", "debian"}}));
  EXPECT_EQ(out->Metadata.Name, "web");
  EXPECT_EQ(out->Includes, std::vector<std::string>{"base"});
  EXPECT_EQ(out->Variables, in.Variables);
  // The input keeps its templates.
  EXPECT_EQ(in.Declarations[0]->ID, "package:{{ .Vars.pkg }}");
  EXPECT_EQ(in.Declarations[0]->Params.at("port"), Dynamic("{{ .Vars.port }}"));
}

// The pointer form treats a null file as a success with no value, which differs from a file
// without declarations: that one gives back a file whose list is empty.
TEST(RenderStateFileTest, NoFileAndNoDeclarations) {
  auto none = NewRenderer().RenderStateFile(nullptr, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const StateFile empty;
  auto out = NewRenderer().RenderStateFile(&empty, {});
  ASSERT_TRUE(out && out->has_value());
  EXPECT_TRUE((*out)->Declarations.empty());
}

TEST(RenderStateFileTest, FailuresNameTheDeclarationAsWrittenAndTheField) {
  struct Case {
    std::string yaml;
    std::string prefix;
  };
  // The declaration is named by its ID before rendering, so it can be found in the source even
  // when the name is what failed. In the second row default cannot help: looking up the missing
  // key fails before default is called.
  const Case cases[] = {
      {"variables: {a: 1}\npackage:\n  \"{{ .Vars.missing }}\": {state: installed}\n",
       "statemgmt: render: declaration \"package:{{ .Vars.missing }}\": Name: "
       "statemgmt: render: execute: "},
      {"variables: {a: 1}\npackage:\n  \"{{ .Vars.missing | default \\\"x\\\" }}\": {state: x}\n",
       "statemgmt: render: declaration \"package:{{ .Vars.missing | default \\\"x\\\" }}\": Name: "
       "statemgmt: render: execute: "},
      {"package:\n  nginx: {state: \"{{ .Facts.os }}\"}\n",
       "statemgmt: render: declaration \"package:nginx\": State: statemgmt: render: execute: "},
      {"package:\n  nginx: {opts: [ok, \"{{ .Vars.nope }}\"]}\n",
       "statemgmt: render: declaration \"package:nginx\": Params: statemgmt: render: execute: "},
      {"package:\n  nginx: {opts: \"{{ nosuchfunc }}\"}\n",
       "statemgmt: render: declaration \"package:nginx\": Params: statemgmt: render: parse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const StateFile in = parse(c.yaml);
    // Declarations are held by pointer, so the ID is kept and compared afterwards to show that a
    // failed render did not change the input.
    const std::string before = in.Declarations[0]->ID;
    auto out = NewRenderer().RenderStateFile(in, {});
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), StartsWith(c.prefix));
    EXPECT_EQ(in.Declarations[0]->ID, before);
  }
}

// Both declarations would fail, so naming only cmd:a shows that they are rendered in order and
// that the first error ends the work.
TEST(RenderStateFileTest, FirstFailureStopsTheFile) {
  const StateFile in = parse("cmd:\n  a: {x: \"{{ .Vars.one }}\"}\n  b: {x: \"{{ .Vars.two }}\"}\n");
  auto out = NewRenderer().RenderStateFile(in, {});
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), HasSubstr("\"cmd:a\""));
  EXPECT_THAT(out.error().message(), Not(HasSubstr("\"cmd:b\"")));
}

TEST(RenderStringTest, TextsAndErrors) {
  struct Case {
    std::string text;
    Map vars;
    std::string want;  // the output, or the start of the error after "!"
  };
  // default replaces null and the empty text but keeps false and 0, which count as values that
  // were set. Unclosed actions fail at parse, while missing keys and wrong argument types fail at
  // execute.
  const Case cases[] = {
      {"no actions {", {}, "no actions {"},
      {"{{ .Vars.port }}", {{"port", 8080}}, "8080"},
      {"{{ .Vars.v | default \"x\" }}", {{"v", nullptr}}, "x"},
      {"{{ .Vars.v | default \"x\" }}", {{"v", ""}}, "x"},
      {"{{ .Vars.v | default \"x\" }}", {{"v", false}}, "false"},
      {"{{ .Vars.v | default \"x\" }}", {{"v", 0}}, "0"},
      {"{{ .Vars.v | default \"x\" }}", {{"v", "y"}}, "y"},
      {"{{ if eq .Vars.n 2 }}two{{ end }}", {{"n", 2}}, "two"},
      {"{{ .Vars.missing }}", {}, "!statemgmt: render: execute: statemgmt:"},
      {"{{ .Facts.anything }}", {}, "!statemgmt: render: execute: statemgmt:"},
      {"{{ .Vars.a ", {}, "!statemgmt: render: parse: statemgmt:"},
      {"{{ upper 5 }}", {}, "!statemgmt: render: execute: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = render(c.text, c.vars);
    // The "!" only marks a row as an expected error and is cut off before the comparison, which
    // looks at the start of the message.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(out) << *out;
      EXPECT_THAT(out.error().message(), StartsWith(c.want.substr(1)));
    } else {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(RenderStringTest, MissingKeyIsReachableAsTheEnginesError) {
  auto out = render("{{ .Vars.nope }}");
  ASSERT_FALSE(out);
  // The key error stays reachable through the wrapping, so callers can test for it without
  // matching message text.
  EXPECT_TRUE(Is(out.error(), tmpl::kErrMissingKey));
}

// A default-made Renderer has no helper functions: len belongs to the template engine and works,
// while upper is one of the added functions and is unknown here.
TEST(RenderStringTest, EmptyFunctionMapLeavesTheBuiltins) {
  Renderer r;
  auto out = r.RenderString("{{ len .x }}", Dynamic(Map{{"x", List{1, 2}}}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "2");
  EXPECT_FALSE(r.RenderString("{{ upper \"a\" }}", Dynamic(Map{})));
}

TEST(TemplateFuncsTest, Functions) {
  struct Case {
    std::string text;
    std::string want;
  };
  // title raises the first letter of each word, leaves the rest alone ("wORLD" gives "WORLD") and
  // does not change a leading "é". upper keeps "ß" as a single character. join prints each
  // argument after the separator, so a list counts as one piece, "[a b]". split keeps empty
  // pieces: "a,b,,c" gives 4, and an empty text gives 1. A piped value arrives as the last
  // argument, so default "x" receives "V" and returns it.
  const Case cases[] = {
      {R"({{ title "hello  wORLD" }})", "Hello  WORLD"},
      {R"({{ title "élan vital" }})", "élan Vital"},
      {"{{ title \"a\\tb\\nc\" }}", "A\tB\nC"},
      {R"({{ title "" }})", ""},
      {R"({{ upper "straße" }})", "STRAßE"},
      {R"({{ upper "élan" }})", "ÉLAN"},
      {R"({{ lower "ÀÉÎ ABC" }})", "àéî abc"},
      {"{{ trim \"\\u00a0 \\t x y \\u3000\\n\" }}", "x y"},
      {R"({{ join "-" 1 "x" true }})", "1-x-true"},
      {R"({{ join "," 1.5 }})", "1.5"},
      {R"({{ join "," }})", ""},
      {R"({{ join "/" .Vars.list "z" }})", "[a b]/z"},
      {R"({{ len (split "," "a,b,,c") }})", "4"},
      {R"({{ index (split "," "a,b,,c") 2 }}|)", "|"},
      {R"({{ index (split "," "a,b,,c") 3 }})", "c"},
      {R"({{ split "" "añb" }})", "[a ñ b]"},
      {R"({{ len (split "," "") }})", "1"},
      {R"({{ split ", " "x, y" }})", "[x y]"},
      {R"({{ default "x" "" }})", "x"},
      {R"({{ "v" | upper | default "x" }})", "V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = render(c.text, {{"list", List{"a", "b"}}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

// A wrong number or type of arguments is found only when the call runs, hence the execute prefix
// and not parse.
TEST(TemplateFuncsTest, WrongArguments) {
  for (const char* text : {R"({{ upper 1 }})", R"({{ upper "a" "b" }})", R"({{ split "," }})",
                           R"({{ split 1 "a" }})", R"({{ join 1 "a" }})", R"({{ default "x" }})",
                           R"({{ trim .Vars.list }})"}) {
    SCOPED_TRACE(text);
    auto out = render(text, {{"list", List{"a"}}});
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), StartsWith("statemgmt: render: execute: "));
  }
}

TEST(TemplateFuncsTest, CaseMappingKeepsInvalidBytes) {
  // The literals are split because "\xffb" would be read as one long hex escape. The byte 0xFF is
  // not valid UTF-8 and must come through unchanged, with the letters around it still mapped.
  EXPECT_EQ(unicodeUpper("a\xff" "b"), "A\xff" "B");
  EXPECT_EQ(unicodeLower("\xc3"), "\xc3");
  // An empty separator splits into characters, and an invalid byte forms a piece of its own.
  EXPECT_EQ(splitFunc("", "a\xff"), (List{"a", "\xff"}));
}

}  // namespace
}  // namespace qmhub::statemgmt
