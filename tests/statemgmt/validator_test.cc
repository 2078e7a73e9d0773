#include "statemgmt/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin_module.h"
#include "statemgmt/parser.h"

namespace qmhub::statemgmt {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using List = Dynamic::List;
using Map = Dynamic::Map;

class ValidatorTest : public ::testing::Test {
 protected:
  ValidatorTest() {
    EXPECT_TRUE(registry_.Register("package", testing::StandinFactory("package")));
    EXPECT_TRUE(registry_.Register("cmd", testing::StandinFactory("cmd")));
  }

  // The issues of a file written in YAML; empty when it validates.
  std::vector<ValidationIssue> issues(std::string_view yaml) {
    auto f = Parse(yaml);
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return {};
    auto err = Validator(&registry_).Check(&*f);
    return err ? err->Issues : std::vector<ValidationIssue>{};
  }

  Registry registry_;
};

TEST_F(ValidatorTest, ValidFilesPass) {
  Validator v(&registry_);
  EXPECT_TRUE(v.Validate(nullptr));
  EXPECT_TRUE(v.Validate(StateFile{}));
  auto f = Parse(R"(
package:
  nginx: {state: present, value: "1.2", require: [{cmd: x}], watch: ~}
cmd:
  x: {state: absent, require_in: [{package: nginx}]}
  self: {state: present, require: [{cmd: self}]}
)");
  ASSERT_TRUE(f);
  auto st = v.Validate(*f);
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(ValidatorTest, DeclarationChecks) {
  struct Case {
    std::string yaml;
    std::vector<ValidationIssue> want;
  };
  const Case cases[] = {
      {"service:\n  nginx: {}\n",
       {{"service:nginx", "Module", "module \"service\" not registered"},
        {"service:nginx", "State", "cannot be empty"}}},
      {"Metadata:\n  x: {state: present}\n",
       {{"Metadata:x", "Module", "module \"Metadata\" not registered"}}},
      {"package:\n  nginx: {state: Present}\n",
       {{"package:nginx", "State", "\"Present\" not valid for module \"package\" (valid: present, absent)"}}},
      {"package:\n  nginx: {state: present, colour: red}\n",
       {{"package:nginx", "Params", "unknown param \"colour\" (allowed: value, severity)"}}},
      // The module's own check sees no requisite keys, and runs whatever
      // else was found.
      {"package:\n  nginx: {state: present, require: {cmd: x}, value: 1}\n",
       {{"package:nginx", "Params", "value: expected string, got int"},
        {"package:nginx", "Params.require", "expected a list of single-key maps, got map"}}},
      {"package:\n  nginx: {state: present, require: [{cmd: x, package: y}]}\n",
       {{"package:nginx", "Params.require", "entry 0: expected exactly one key, got 2"}}},
      {"package:\n  nginx: {state: present, require: [{}]}\n",
       {{"package:nginx", "Params.require", "entry 0: expected exactly one key, got 0"}}},
      {"package:\n  nginx: {state: present, onchanges: [cmd:x, {cmd: 5}, {cmd: \"\"}, {cmd: [a]}]}\n",
       {{"package:nginx", "Params.onchanges", "entry 0: expected a single-key map, got string"},
        {"package:nginx", "Params.onchanges", "entry 1: value for key \"cmd\" must be a string, got int"},
        {"package:nginx", "Params.onchanges", "entry 2: module and name must be non-empty"},
        {"package:nginx", "Params.onchanges", "entry 3: value for key \"cmd\" must be a string, got list"}}},
      {"package:\n  nginx: {state: present, watch_in: [{cmd: x}], prereq: [{package: nginx}]}\n",
       {{"package:nginx", "Params.watch_in", "reference \"cmd:x\" not found in state file"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_THAT(issues(c.yaml), ElementsAreArray(c.want));
  }
}

TEST_F(ValidatorTest, DeclarationsBuiltInCode) {
  // Declarations that no parse produces: empty parts and an identifier that
  // does not match its module and name; a null entry is passed over.
  StateFile f;
  f.Declarations.push_back(nullptr);
  f.Declarations.push_back(std::make_shared<Declaration>(Declaration{"x", "", "", "", {}}));
  f.Declarations.push_back(
      std::make_shared<Declaration>(Declaration{"cmd:y", "cmd", "present", "z", {}}));
  auto err = Validator(&registry_).Check(&f);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Issues, ElementsAre(ValidationIssue{"cmd:y", "ID", "\"cmd:y\" does not match \"cmd:z\" (Module:Name)"},
                                       ValidationIssue{"x", "Module", "cannot be empty"},
                                       ValidationIssue{"x", "Name", "cannot be empty"},
                                       ValidationIssue{"x", "State", "cannot be empty"}));
}

TEST_F(ValidatorTest, DuplicateIdentifiersReportEachDeclaration) {
  StateFile f;
  for (int i = 0; i < 2; ++i) {
    f.Declarations.push_back(NewDeclaration("package", "nginx", "running", Map{}));
  }
  f.Declarations.push_back(NewDeclaration("cmd", "x", "present", Map{}));
  auto err = Validator(&registry_).Check(&f);
  ASSERT_TRUE(err);
  const std::string bad = "\"running\" not valid for module \"package\" (valid: present, absent)";
  EXPECT_THAT(err->Issues,
              ElementsAre(ValidationIssue{"package:nginx", "ID", "declaration appears 2 times; IDs must be unique"},
                          ValidationIssue{"package:nginx", "State", bad},
                          ValidationIssue{"package:nginx", "State", bad}));
}

TEST_F(ValidatorTest, ErrorTexts) {
  auto f = Parse("service:\n  a: {}\ncmd:\n  b: {state: on}\n");
  ASSERT_TRUE(f);
  auto st = Validator(&registry_).Validate(*f);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st, kErrValidationFailed));
  EXPECT_EQ(st.error().message(),
            "statemgmt: validation failed (3 issues):"
            "\n  \u2022 cmd:b (State): \"on\" not valid for module \"cmd\" (valid: present, absent)"
            "\n  \u2022 service:a (Module): module \"service\" not registered"
            "\n  \u2022 service:a (State): cannot be empty");

  EXPECT_EQ((ValidationError{{{"a", "ID", "m"}}}).Text(), "statemgmt: validation failed (1 issue):\n  \u2022 a (ID): m");
  EXPECT_EQ(ValidationError{}.Text(), "statemgmt: validation failed");
  EXPECT_EQ((ValidationIssue{"a", "", "m"}).Text(), "a: m");
  EXPECT_EQ((ValidationIssue{"", "Params", "m"}).Text(), "Params: m");
}

TEST_F(ValidatorTest, DefaultRegistryWhenNoneIsGiven) {
  auto f = Parse("nosuchmodule_in_default:\n  a: {state: x}\n");
  ASSERT_TRUE(f);
  auto err = Validator().Check(&*f);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Issues, ElementsAre(ValidationIssue{"nosuchmodule_in_default:a", "Module",
                                                       "module \"nosuchmodule_in_default\" not registered"}));
}

TEST(ParseRequisiteListTest, Values) {
  struct Case {
    Dynamic value;
    std::vector<std::string> ids;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {nullptr, {}, {}},
      {List{}, {}, {}},
      {"cmd:x", {}, {"expected a list of single-key maps, got string"}},
      {List{Map{{"package", "nginx"}}, 3, Map{{"cmd", "x"}}},
       {"package:nginx", "cmd:x"},
       {"entry 1: expected a single-key map, got int"}},
      {List{Map{{"", "x"}}}, {}, {"entry 0: module and name must be non-empty"}},
      {List{Dynamic::FromMapping({{1, "x"}})}, {}, {"entry 0: expected a single-key map, got mapping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.Plain());
    RequisiteList got = parseRequisiteList(&c.value);
    EXPECT_EQ(got.IDs, c.ids);
    EXPECT_EQ(got.Problems, c.problems);
  }
  EXPECT_TRUE(parseRequisiteList(nullptr).IDs.empty());
}

}  // namespace
}  // namespace qmhub::statemgmt
