#pragma once

// For the link modules' tests inside the network namespace of
// in_namespaces.sh (never the machine's own links): the real `ip`, and a
// fixture that makes a veth pair v0/v1 for each test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statemgmt/host_testing.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::testing {

// Runs `ip` with the arguments; its output, or the failure text.
inline std::string Ip(std::vector<std::string> args, bool* ok = nullptr) {
  auto out = host::RunCommand(Context::Background(), *host::SystemHost(), "ip", std::move(args));
  if (ok != nullptr) *ok = out.has_value();
  return out ? *out : out.error().message();
}

// Each test gets a veth pair v0/v1 (deleted after it); a kernel without veth
// skips with the reason. Modules run on root_'s host.
class VethPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool ok = false;
    std::string why = Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}, &ok);
    if (!ok) GTEST_SKIP() << "this kernel cannot make a veth pair: " << why;
  }
  void TearDown() override { Ip({"link", "del", "v0"}); }

  DeclarationPtr decl(const std::string& module, Params p, const std::string& state = "present") {
    return NewDeclaration(module, "d", state, std::move(p));
  }
  ModuleCheckResult check(Module& m, const Declaration& d) {
    auto c = m.Check(Context::Background(), d);
    EXPECT_TRUE(c) << c.error().message();
    if (!c || !c->has_value()) return {};
    return **c;
  }
  StateResult apply(Module& m, const Declaration& d) {
    ApplyReply r = m.Apply(Context::Background(), d);
    EXPECT_TRUE(r.ok()) << r.Err.message();
    return r.Result.value_or(StateResult{});
  }

  TempRoot root_;
};

}  // namespace qmhub::statemgmt::testing
