#include "statemgmt/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "statemgmt/standin_module.h"

namespace qmhub::statemgmt {
namespace {

using testing::StandinFactory;
using testing::StandinModule;

TEST(RegistryTest, RegisterRefusals) {
  Registry reg;
  auto empty = reg.Register("", StandinFactory("x"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().sentinel(), &kErrInvalidModuleName);

  // The refused name must leave no trace, which the Has and List checks below confirm.
  auto nil = reg.Register("x", nullptr);
  ASSERT_FALSE(nil);
  EXPECT_TRUE(Is(nil.error(), kErrNilModuleFactory));
  EXPECT_EQ(nil.error().message(), "statemgmt: nil module factory: \"x\"");
  EXPECT_FALSE(reg.Has("x"));
  EXPECT_TRUE(reg.List().empty());
}

TEST(RegistryTest, SecondRegistrationFailsAndTheFirstStays) {
  Registry reg;
  // The marker lives only in the host given to the first factory. If the second registration had
  // replaced it, the Check below would look at a different host and not match.
  auto first_host = std::make_shared<testing::StandinHost>();
  first_host->values["marker"] = "first";
  ASSERT_TRUE(reg.Register("file", StandinFactory("file", first_host)));
  auto again = reg.Register("file", StandinFactory("file"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrModuleAlreadyRegistered));
  EXPECT_EQ(again.error().message(), "statemgmt: module already registered: \"file\"");

  // Get still builds the first factory's module: it sees the first host.
  auto m = reg.Get("file");
  ASSERT_TRUE(m);
  auto decl = NewDeclaration("file", "marker", "present", Params{{"value", "first"}});
  auto c = (*m)->Check(Context::Background(), *decl);
  // Two layers are tested: the call has to succeed, and its optional result has to be present,
  // before Matches can be read.
  ASSERT_TRUE(c && c->has_value());
  EXPECT_TRUE((*c)->Matches);
}

TEST(RegistryTest, GetBuildsAFreshInstanceEachTime) {
  Registry reg;
  ASSERT_TRUE(reg.Register("file", StandinFactory("file")));
  auto a = reg.Get("file");
  auto b = reg.Get("file");
  ASSERT_TRUE(a && b);
  // Both modules are still alive here, so different addresses do prove two instances.
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->Name(), "file");

  auto missing = reg.Get("y");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrModuleNotFound));
  EXPECT_EQ(missing.error().message(), "statemgmt: module not found: \"y\"");
  EXPECT_TRUE(reg.Has("file"));
  EXPECT_FALSE(reg.Has("y"));
  EXPECT_FALSE(reg.Has("File"));
}

TEST(RegistryTest, FactoryWithoutModuleIsAnErrorNotACrash) {
  Registry reg;
  // Registering succeeds because the factory is not run yet; the missing module is noticed only
  // when Get calls it.
  ASSERT_TRUE(reg.Register("broken", [] { return std::unique_ptr<Module>(); }));
  auto m = reg.Get("broken");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "statemgmt: module factory returned no module: \"broken\"");
}

TEST(RegistryTest, ListIsSortedByBytes) {
  Registry reg;
  for (const char* n : {"user", "Zeta", "archive", "x509", "_b", "a"}) {
    ASSERT_TRUE(reg.Register(n, StandinFactory(n)));
  }
  // Byte order puts upper case first: "Z" is 0x5A, "_" is 0x5F and "a" is 0x61. A name that is a
  // prefix of another comes before it, as "a" does before "archive".
  EXPECT_EQ(reg.List(), (std::vector<std::string>{"Zeta", "_b", "a", "archive", "user", "x509"}));
}

// The factory runs outside the lock: a factory that itself uses the registry
// (as a slow probe holding a lookup would block) does not deadlock.
TEST(RegistryTest, FactoryRunsWithoutTheLock) {
  Registry reg;
  // The body runs during Get, so inner appears only after the lookup below. A second Get of outer
  // would fail the first expectation, since inner would already be registered.
  ASSERT_TRUE(reg.Register("outer", [&reg] {
    EXPECT_TRUE(reg.Register("inner", StandinFactory("inner")));
    EXPECT_TRUE(reg.Has("inner"));
    return StandinFactory("outer")();
  }));
  ASSERT_TRUE(reg.Get("outer"));
  EXPECT_EQ(reg.List(), (std::vector<std::string>{"inner", "outer"}));
}

TEST(RegistryTest, ConcurrentLookupsAndRegistrations) {
  Registry reg;
  ASSERT_TRUE(reg.Register("base", StandinFactory("base")));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the names depend
    // on it to be unique.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (!reg.Get("base")) ++failures;
        (void)reg.Register("m" + std::to_string(t) + "_" + std::to_string(i),
                           StandinFactory("m"));
        (void)reg.List();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads adding 200 distinct names each, plus base, make 801. A smaller number would mean
  // that a registration was lost.
  EXPECT_EQ(reg.List().size(), 801u);
}

TEST(RegistryTest, DefaultRegistryIsOneRegistry) {
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
  EXPECT_NE(NewRegistry().get(), &DefaultRegistry());
  EXPECT_TRUE(NewRegistry()->List().empty());
}

}  // namespace
}  // namespace qmhub::statemgmt
