/*
 * Checks that the built-in module table agrees with its factories, then copies tables into
 * registries through RegisterAll. Most tests use a registry of their own, for a full copy, a
 * repeated one and one that hits a taken name. The last passes a null registry and so writes to
 * the default one that the process shares.
 */
#include "statemgmt/modules/stdlib.h"

#include <gtest/gtest.h>

#include "statemgmt/standin_module.h"

namespace qmhub::statemgmt::stdlib {
namespace {

using statemgmt::testing::StandinFactory;

TEST(StdlibTest, EveryTableModuleIsNamedByItsKey) {
  for (const auto& [name, factory] : BuiltinModules()) {
    auto m = factory();
    // Stops here on a null module, since the next line dereferences it.
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->Name(), name);
  }
}

TEST(StdlibTest, RegisterAllFillsTheRegistryWithTheTable) {
  auto reg = NewRegistry();
  ASSERT_TRUE(RegisterAll(reg.get()));
  std::vector<std::string> want;
  for (const auto& [name, f] : BuiltinModules()) want.push_back(name);
  // The comparison is by position, so List must give the names in the order in which the table
  // iterates.
  EXPECT_EQ(reg->List(), want);
}

TEST(StdlibTest, RegisterAllTwiceFailsOnATakenName) {
  const ModuleTable table{{"cmd", StandinFactory("cmd")}, {"file", StandinFactory("file")}};
  auto reg = NewRegistry();
  ASSERT_TRUE(RegisterAll(reg.get(), table));
  EXPECT_EQ(reg->List(), (std::vector<std::string>{"cmd", "file"}));

  auto again = RegisterAll(reg.get(), table);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrModuleAlreadyRegistered));
  // Which name comes first is not fixed; the text names one of the table.
  const std::string& msg = again.error().message();
  EXPECT_TRUE(msg == "stdlib: register cmd: statemgmt: module already registered: \"cmd\"" ||
              msg == "stdlib: register file: statemgmt: module already registered: \"file\"")
      << msg;
}

TEST(StdlibTest, EntriesBeforeAFailureStay) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register("m", StandinFactory("m")));
  const ModuleTable table{{"a", StandinFactory("a")}, {"m", StandinFactory("m")}};
  // Only "m" collides. The failed call does not undo "a", so a registry can be left partly filled
  // after an error.
  ASSERT_FALSE(RegisterAll(reg.get(), table));
  EXPECT_TRUE(reg->Has("a"));
}

TEST(StdlibTest, NoRegistryMeansTheDefaultOne) {
  const ModuleTable table{{"stdlib_default_probe", StandinFactory("stdlib_default_probe")}};
  ASSERT_TRUE(RegisterAll(nullptr, table));
  EXPECT_TRUE(DefaultRegistry().Has("stdlib_default_probe"));
  // The process start-up tolerates the repeat by identity.
  auto again = RegisterAll(nullptr, table);
  EXPECT_TRUE(Is(again, kErrModuleAlreadyRegistered));
}

}  // namespace
}  // namespace qmhub::statemgmt::stdlib
