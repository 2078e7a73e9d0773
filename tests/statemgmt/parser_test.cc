/*
 * Runs Parse over YAML texts and checks both sides of its result: a state file with metadata,
 * includes, variables and declarations, or an error starting with "statemgmt: parse: ". The first
 * tests fix exact error wording, then how scalars, repeated sections and aliases come through. The
 * later groups feed it documents that nest too deep, expand through aliases or are randomly
 * mutated. Parse keeps no state between calls that these tests rely on, so each case stands alone.
 */
#include "statemgmt/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qmhub::statemgmt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using List = Dynamic::List;
using Map = Dynamic::Map;

// A quoted empty scalar counts as an empty document here, while any other scalar at the top level
// is refused, as the "hello" case in the Errors test shows.
TEST(ParseTest, EmptyDocumentsGiveAnEmptyFile) {
  for (const char* in : {"", "~", "null", "''", "# nothing\n", "---\n...\n", "\n\n"}) {
    SCOPED_TRACE(in);
    auto f = Parse(in);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(f->Declarations.empty());
    EXPECT_TRUE(f->Includes.empty());
    // Variables is an optional: without a variables section it stays unset, which callers can tell
    // apart from a section holding an empty mapping.
    EXPECT_FALSE(f->Variables.has_value());
    EXPECT_EQ(f->Metadata.Name, "");
  }
}

// Whole messages are compared, so the wording and the line numbers are both fixed by this table;
// changing either in the parser means changing the row here.
TEST(ParseTest, Errors) {
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {"- a\n", "statemgmt: parse: line 1: expected a mapping at the top level, got sequence"},
      {"hello\n", "statemgmt: parse: line 1: expected a mapping at the top level, got scalar"},
      {"a: 1\n---\nb: 2\n", "statemgmt: parse: expected a single YAML document"},
      {"variables: 5\n", "statemgmt: parse: line 1: variables must be a mapping"},
      {"variables:\n", "statemgmt: parse: line 2: variables must be a mapping"},
      {"package: ~\n",
       "statemgmt: parse: line 1: module section \"package\" must be a mapping of resource "
       "declarations"},
      {"package: [a]\n",
       "statemgmt: parse: line 1: module section \"package\" must be a mapping of resource "
       "declarations"},
      {"package:\n  nginx: ~\n",
       "statemgmt: parse: line 2: module \"package\" resource \"nginx\" must be a mapping"},
      {"package:\n  nginx: [a, b]\n",
       "statemgmt: parse: line 2: module \"package\" resource \"nginx\" must be a mapping"},
      {"package:\n  nginx:\n    state: 1\n",
       "statemgmt: parse: line 3: module \"package\" resource \"nginx\": state must be a string, "
       "got int"},
      {"package:\n  nginx: {state: ~}\n",
       "statemgmt: parse: line 2: module \"package\" resource \"nginx\": state must be a string, "
       "got <nil>"},
      {"package:\n  nginx: {state: [a]}\n",
       "statemgmt: parse: line 2: module \"package\" resource \"nginx\": state must be a string, "
       "got list"},
      {"package:\n  [a]: {state: x}\n",
       "statemgmt: parse: line 2: module \"package\": resource name must be a scalar"},
      {"[a]: 1\n", "statemgmt: parse: line 1: top-level key must be a scalar"},
      {"includes: base\n", "statemgmt: parse: line 1: includes must be a sequence of strings"},
      {"includes:\n  - base\n  - [x]\n", "statemgmt: parse: line 3: includes entries must be strings"},
      {"metadata: web\n", "statemgmt: parse: line 1: metadata must be a mapping"},
      {"metadata:\n  name: [web]\n",
       "statemgmt: parse: line 2: metadata: line 2: name must be a string, got sequence"},
      {"metadata:\n  name: a\n  name: b\n",
       "statemgmt: parse: line 2: metadata: line 3: mapping key \"name\" already defined at line 2"},
      {"variables:\n  a: 1\n  b: 2\n  a: 3\n",
       "statemgmt: parse: line 2: variables: line 4: mapping key \"a\" already defined at line 2"},
      {"variables:\n  a:\n    x: 1\n    x: 2\n",
       "statemgmt: parse: line 2: variables: line 4: mapping key \"x\" already defined at line 3"},
      {"variables:\n  a:\n    - {k: 1, k: 2}\n",
       "statemgmt: parse: line 2: variables: line 3: mapping key \"k\" already defined at line 3"},
      {"variables:\n  a: {1: x, 1: y}\n",
       "statemgmt: parse: line 2: variables: line 2: mapping key 1 already defined at line 2"},
      {"variables:\n  [a]: 1\n",
       "statemgmt: parse: line 2: variables: line 2: mapping key must be a scalar, got sequence"},
      {"package:\n  nginx:\n    version: 1\n    version: 2\n",
       "statemgmt: parse: line 3: module \"package\" resource \"nginx\": line 4: mapping key "
       "\"version\" already defined at line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto f = Parse(c.in);
    // A fatal assertion, because error() is read next and there is none on a successful parse. It
    // also ends the loop, so later cases do not run after such a failure.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.err);
  }
}

// Only the prefix is compared, so the reader's own wording can change without breaking this test.
TEST(ParseTest, ReaderErrorsAreWrapped) {
  // A stray "," before the first node makes the reader repeat empty
  // documents without end: refused, not run out of memory.
  for (const char* in : {"a: [1, 2\n", "a: b: c\n", "\"unterminated\n", "a: *nope\n", ",\n",
                         ",a: x\n", "--- ,\n", "&a ,\n"}) {
    SCOPED_TRACE(in);
    auto f = Parse(in);
    ASSERT_FALSE(f);
    EXPECT_THAT(f.error().message(), StartsWith("statemgmt: parse: "));
  }
}

TEST(ParseTest, AFullFile) {
  auto f = Parse(R"(metadata:
  name: web
  version: 1.10
  owner: ops
includes: [base, users]
variables:
  port: 8080
  hosts: [a, b]
package:
  nginx:
    state: installed
    version: "1.24"
    require:
      - file: /etc/nginx/nginx.conf
    severity: high
file:
  /etc/nginx/nginx.conf:
    state: present
    content: "listen {{ .port }}"
  bare: {}
)");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Metadata.Name, "web");
  EXPECT_EQ(f->Metadata.Version, "1.10");  // as written, not the float 1.1
  EXPECT_EQ(f->Includes, (std::vector<std::string>{"base", "users"}));
  ASSERT_TRUE(f->Variables.has_value());
  // Wrapping both sides in Dynamic compares the whole tree at once, value types included: port has
  // to be the number 8080 and hosts a list of texts.
  EXPECT_EQ(Dynamic(*f->Variables), Dynamic(Map{{"port", 8080}, {"hosts", List{"a", "b"}}}));

  // Must hold before the indexing below, which does no bounds check of its own.
  ASSERT_EQ(f->Declarations.size(), 3u);
  const auto& nginx = *f->Declarations[0];
  EXPECT_EQ(nginx.ID, "package:nginx");
  EXPECT_EQ(nginx.Module, "package");
  EXPECT_EQ(nginx.Name, "nginx");
  EXPECT_EQ(nginx.State, "installed");
  // state is removed; requisites, severity and everything else pass through.
  EXPECT_EQ(nginx.Params, (Params{{"version", "1.24"},
                                  {"require", List{Map{{"file", "/etc/nginx/nginx.conf"}}}},
                                  {"severity", "high"}}));
  // The content keeps its "{{ .port }}" action untouched, since parsing does not render templates.
  const auto& conf = *f->Declarations[1];
  EXPECT_EQ(conf.ID, "file:/etc/nginx/nginx.conf");
  EXPECT_EQ(conf.Params, (Params{{"content", "listen {{ .port }}"}}));
  // An empty mapping is a valid declaration: the missing state becomes an empty string instead of
  // an error.
  const auto& bare = *f->Declarations[2];
  EXPECT_EQ(bare.State, "");
  EXPECT_TRUE(bare.Params.empty());
}

// Plain words and numbers follow the YAML 1.2 core schema, not the older 1.1 habits. So yes and on
// stay texts, a date stays a text, and 0755 is the decimal number 755, not octal 493, while 0x1F
// is still read as hexadecimal 31.
TEST(ParseTest, ScalarsByTheCoreSchema) {
  auto f = Parse(R"(variables:
  int: 1500
  float: 1500.0
  quoted: "1500"
  single: '1500'
  yes: yes
  on: on
  bool: True
  nothing: ~
  empty:
  inf: -.inf
  hex: 0x1F
  octal: 0755
  str: !!str 42
  block: |
    1500
  date: 2024-01-01
)");
  ASSERT_TRUE(f) << f.error().message();
  const auto& v = *f->Variables;
  struct Case {
    const char* key;
    Dynamic want;
    // Checked next to the value so that 1500 and 1500.0 are told apart by kind: the first has to
    // be an int and the second a float64.
    std::string_view type;
  };
  const Case cases[] = {
      {"int", 1500, "int"},
      {"float", 1500.0, "float64"},
      {"quoted", "1500", "string"},
      {"single", "1500", "string"},
      {"yes", "yes", "string"},
      {"on", "on", "string"},
      {"bool", true, "bool"},
      {"nothing", Dynamic(), "<nil>"},
      {"empty", Dynamic(), "<nil>"},
      {"inf", -INFINITY, "float64"},
      {"hex", 31, "int"},
      {"octal", 755, "int"},
      {"str", "42", "string"},
      {"block", "1500\n", "string"},
      {"date", "2024-01-01", "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto it = v.find(c.key);
    ASSERT_NE(it, v.end());
    EXPECT_EQ(it->second, c.want);
    EXPECT_EQ(it->second.TypeName(), c.type);
  }
  // NaN is unequal to itself, so it cannot go through the equality check in the table and is
  // tested with isnan instead.
  auto nan = Parse("variables: {x: .nan}\n");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->Variables->at("x").AsFloat()));
}

// Keys that are not texts keep their own type, which gives the value the type name "mapping". That
// is why 1 and "1" can stand side by side in the last check, whereas two keys of 1 are refused as
// duplicates in the Errors test.
TEST(ParseTest, NestedMappingsWithOtherKeysAreMappings) {
  auto f = Parse("variables:\n  ports: {80: http, 443: https}\n  flags: {true: on}\n");
  ASSERT_TRUE(f) << f.error().message();
  const auto& ports = f->Variables->at("ports");
  EXPECT_EQ(ports.TypeName(), "mapping");
  EXPECT_EQ(ports, Dynamic::FromMapping({{80, "http"}, {443, "https"}}));
  EXPECT_EQ(f->Variables->at("flags").Plain(), "map[true:on]");
  // Int and text keys of one text differ.
  EXPECT_TRUE(Parse("variables:\n  m: {1: a, \"1\": b}\n"));
}

TEST(ParseTest, SectionsInDocumentOrderAndRepeats) {
  auto f = Parse(R"(package:
  nginx: {state: installed}
file:
  /etc/motd: {state: present}
package:
  curl: {state: installed}
  curl: {state: removed}
Metadata:
  thing: {}
metadata: {name: first}
metadata: {name: second}
includes: [a]
includes: [b]
variables: {x: 1}
variables: {y: 2}
)");
  ASSERT_TRUE(f) << f.error().message();
  std::vector<std::string> ids;
  // Joining ID and state lets one comparison check the order of declarations and also which of the
  // two curl entries came first. An entry without a state ends in "=", as Metadata:thing does.
  for (const auto& d : f->Declarations) ids.push_back(d->ID + "=" + d->State);
  // A repeated section adds its declarations again; repeated resource names
  // give equal identifiers (the validator refuses them); keys are
  // case-sensitive, so Metadata is a module.
  EXPECT_EQ(ids, (std::vector<std::string>{"package:nginx=installed", "file:/etc/motd=present",
                                           "package:curl=installed", "package:curl=removed",
                                           "Metadata:thing="}));
  // A repeated metadata, includes or variables keeps the last one.
  EXPECT_EQ(f->Metadata.Name, "second");
  EXPECT_EQ(f->Includes, (std::vector<std::string>{"b"}));
  // The last variables section replaces the earlier one and is not merged with it: x is gone and
  // only y remains.
  EXPECT_EQ(Dynamic(*f->Variables), Dynamic(Map{{"y", 2}}));
}

// An anchor set under variables can be used inside a module section too, because anchors belong to
// the whole document.
TEST(ParseTest, AliasesAreCopied) {
  auto f = Parse(R"(variables:
  base: &b {user: app, groups: [web]}
  copy: *b
package:
  nginx: *b
)");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Variables->at("copy"), f->Variables->at("base"));
  // The aliased mapping has no state key, so nothing is taken out of it and the params equal the
  // base mapping in full.
  EXPECT_EQ(f->Declarations[0]->Params, f->Variables->at("base").AsMap());
}

// Hostile documents end in an error, never a crash or unbounded memory.
TEST(ParseBoundsTest, DeepAndExpandingDocumentsFail) {
  std::string deep_flow(100'000, '[');
  deep_flow += std::string(100'000, ']');
  std::string deep_map;
  for (int i = 0; i < 100'000; ++i) deep_map += "{a: ";
  deep_map += "1" + std::string(100'000, '}');

  // Each level lists the one below it ten times: l0 holds 10 scalars, l1 stands for 100, and l9
  // for 10^10, all from a text of under a thousand bytes. A bound on input size would not catch
  // this; the expanded size has to be counted.
  std::string bomb = "variables:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // Writes the separator before every alias but the first, so level 1 reads "[*l0, *l0, ...]".
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  // 450 levels is just past the 400 named in the message checked below, and far fewer than the
  // 100,000 used above, so that this case reaches the decoder's own limit.
  std::string deep_in_vars = "variables:\n  x: " + std::string(450, '[') + std::string(450, ']');

  struct Case {
    // Used for the trace in place of the input, which can run to hundreds of thousands of
    // characters.
    const char* name;
    std::string in;
  };
  const Case cases[] = {
      {"deep flow sequence", deep_flow},
      {"deep flow mapping", "variables: " + deep_map},
      {"self-referring alias", "a: &x [*x]\n"},
      {"self-referring alias in variables", "variables:\n  a: &x [*x]\n"},
      {"self-referring alias in params", "pkg:\n  r: &x {k: *x}\n"},
      {"alias bomb", bomb},
      {"nesting past the decoder's bound", deep_in_vars},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Parse(c.in);
    ASSERT_FALSE(f);
    EXPECT_THAT(f.error().message(), StartsWith("statemgmt: parse: "));
  }
  // The loop accepts any error with the right prefix. These two are parsed again to make sure they
  // are refused for the intended reason, expansion and nesting, and not by some unrelated syntax
  // error.
  auto bombed = Parse(bomb);
  EXPECT_THAT(bombed.error().message(), HasSubstr("document expands to more than"));
  auto deep = Parse(deep_in_vars);
  EXPECT_THAT(deep.error().message(), HasSubstr("document nests deeper than 400 levels"));
}

TEST(ParseBoundsTest, LargeRealFilesPass) {
  // Many declarations and a moderate use of aliases stay well inside the
  // bounds.
  std::string big = "variables:\n  common: &c {owner: root, mode: \"0644\", tags: [a, b, c]}\n";
  big += "file:\n";
  // Every declaration aliases the same small mapping, so the expanded size grows in step with the
  // file, unlike the tenfold growth per level in the test above.
  for (int i = 0; i < 20'000; ++i) {
    big += "  /srv/f" + std::to_string(i) + ": {state: present, meta: *c}\n";
  }
  auto f = Parse(big);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Declarations.size(), 20'000u);
}

// A bounded random corpus: mutations of real files must parse or fail,
// never crash.
TEST(ParseFuzzTest, MutatedFilesNeverCrash) {
  // The seeds start the mutations close to the harder paths: an anchor with an alias, nested
  // requisites, a sequence used as a key, and a self-referring alias followed by a second
  // document.
  const std::string seeds[] = {
      "metadata: {name: a, version: 1}\nincludes: [x]\nvariables: {a: &a [1, 2], b: *a}\n",
      "package:\n  nginx:\n    state: installed\n    require:\n      - file: /etc/x\n",
      "file:\n  /etc/motd: {state: present, content: \"{{ .x }}\"}\n  ? [k]\n  : v\n",
      "a: &x {b: *x}\n---\nc: d\n",
  };
  // Mostly characters with a meaning in YAML, plus white space and a few ordinary ones, so a
  // single edit often changes the structure and not just a text.
  const std::string alphabet = "{}[]:,-&*!|>'\"#?~ \n\tax1.%@`";
  // The fixed seed gives the same 3000 documents on each run. Values are reduced with % because
  // the standard fixes the output of mt19937 but not that of its distributions, which may differ
  // between libraries.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 3000; ++round) {
    std::string doc = seeds[round % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 8);
    // The check for an empty text matters: erasing can use up the document, and rng() % doc.size()
    // would then divide by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const size_t pos = rng() % doc.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          doc[pos] = c;
          break;
        case 1:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(pos), c);
          break;
        default:
          doc.erase(pos, 1);
      }
    }
    // Either outcome is fine. A failure must still carry the package prefix, and the document is
    // printed so that the case can be reproduced.
    auto f = Parse(doc);
    if (!f) {
      EXPECT_THAT(f.error().message(), StartsWith("statemgmt: parse: ")) << doc;
    }
  }
}

}  // namespace
}  // namespace qmhub::statemgmt
