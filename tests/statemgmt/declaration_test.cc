/*
 * Pins three small contracts of the declarations. NewDeclaration builds the ID from module and
 * name, moduleView returns a declaration without the keys listed in requisiteKeys, and ToString
 * gives the text of a drift severity. The moduleView tests compare pointers as well as contents,
 * because a declaration with nothing to drop has to come back as the same object.
 */
#include "statemgmt/declaration.h"

#include <gtest/gtest.h>

#include "statemgmt/module.h"

namespace qmhub::statemgmt {
namespace {

TEST(DeclarationTest, IdentifierJoinsModuleAndNameUnescaped) {
  auto d = NewDeclaration("file", "/etc/motd", "present");
  EXPECT_EQ(d->ID, "file:/etc/motd");
  // A colon in the name stays as it is, so module "cmd:a" with name "b" would join to the same ID.
  EXPECT_EQ(NewDeclaration("cmd", "a:b", "run")->ID, "cmd:a:b");
}

TEST(ModuleViewTest, DropsRequisiteKeysIntoANewDeclaration) {
  Params p{{"require", Dynamic::List{Dynamic::Map{{"file", "/etc/x"}}}},
           {"version", "1.2"},
           {"severity", "high"}};
  auto d = NewDeclaration("package", "nginx", "installed", p);
  auto view = moduleView(d);
  ASSERT_NE(view, d);
  EXPECT_EQ(view->ID, "package:nginx");
  EXPECT_EQ(view->Module, "package");
  EXPECT_EQ(view->State, "installed");
  EXPECT_EQ(view->Name, "nginx");
  EXPECT_EQ(view->Params, (Params{{"version", "1.2"}, {"severity", "high"}}));
  // The given declaration keeps its require.
  EXPECT_EQ(d->Params, p);
}

TEST(ModuleViewTest, EveryRequisiteKeyIsDropped) {
  Params p{{"keep", 1}};
  // Walking requisiteKeys itself covers keys added later, and the empty lists show that the key
  // decides, not its value.
  for (auto k : requisiteKeys) p[std::string(k)] = Dynamic::List{};
  auto view = moduleView(NewDeclaration("m", "n", "s", p));
  EXPECT_EQ(view->Params, (Params{{"keep", 1}}));
}

TEST(ModuleViewTest, WithoutRequisitesTheDeclarationItself) {
  auto plain = NewDeclaration("m", "n", "s", Params{{"severity", "low"}, {"watched", true}});
  EXPECT_EQ(moduleView(plain), plain);
  auto empty = NewDeclaration("m", "n", "s");
  EXPECT_EQ(moduleView(empty), empty);
  EXPECT_EQ(moduleView(nullptr), nullptr);
}

TEST(DriftSeverityTest, Texts) {
  EXPECT_EQ(ToString(DriftSeverity::kNone), "none");
  EXPECT_EQ(ToString(DriftSeverity::kMedium), "medium");
  EXPECT_EQ(ToString(DriftSeverity::kCritical), "critical");
  // A value without an enumerator prints as its number.
  EXPECT_EQ(ToString(static_cast<DriftSeverity>(7)), "DriftSeverity(7)");
}

}  // namespace
}  // namespace qmhub::statemgmt
