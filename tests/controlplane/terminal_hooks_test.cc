// The terminal-command hook chain and the metrics recorder hook.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controlplane/dispatcher.h"
#include "controlplane/metrics.h"
#include "metrics/registry.h"

namespace qmhub::controlplane {
namespace {

// The returned hook holds a reference to calls but its own copy of name, so calls must outlive
// every hook made here. Each run appends one entry of name, principal, command ID and status, such
// as "audit key c1 completed". Hooks that share one vector therefore record the order they ran in
// as well.
TerminalCommandFunc recorder(std::vector<std::string>& calls, std::string name) {
  return [&calls, name](const Context&, std::string_view principal,
                        const state::CommandRecord& rec, const state::CommandResult& res) {
    calls.push_back(name + " " + std::string(principal) + " " + rec.ID + " " + res.Status);
  };
}

TEST(ChainTerminalCommandFuncsTest, CallsThePresentHooksInOrder) {
  std::vector<std::string> calls;
  struct Case {
    const char* name;
    std::vector<TerminalCommandFunc> hooks;
    std::vector<std::string> want;  // empty: the chain is no hook
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"only absent", {TerminalCommandFunc{}, TerminalCommandFunc{}}, {}},
      {"one", {TerminalCommandFunc{}, recorder(calls, "metrics")}, {"metrics key c1 completed"}},
      {"two",
       {recorder(calls, "audit"), TerminalCommandFunc{}, recorder(calls, "metrics")},
       {"audit key c1 completed", "metrics key c1 completed"}},
  };
  state::CommandRecord rec;
  rec.ID = "c1";
  state::CommandResult res;
  res.Status = "completed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hooks of all cases append to the same vector. Without this, "two" would start with the
    // entry left by "one".
    calls.clear();
    auto chain = ChainTerminalCommandFuncs(c.hooks);
    // An empty want stands for a chain that tests false, as with no hooks or only absent ones; the
    // call below is then skipped and calls stays empty.
    ASSERT_EQ(static_cast<bool>(chain), !c.want.empty());
    if (chain) chain(Context{}, "key", rec, res);
    EXPECT_EQ(calls, c.want);
  }
}

TEST(MetricsTerminalCommandFuncTest, CountsEveryTerminalCommand) {
  auto reg = metrics::NewRegistry({.logger = logging::Logger::Discard(), .skip_collectors = true});
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(m) << m.error().message();
  auto hook = MetricsTerminalCommandFunc(*m);
  // AgentID stays empty here, and the count is expected under the agent label "_unassigned".
  state::CommandRecord unassigned;
  state::CommandRecord placed;
  placed.AgentID = "agent-1";
  state::CommandResult res;
  res.Status = "failed";
  hook(Context{}, "", unassigned, res);
  hook(Context{}, "", placed, res);
  // The second run for agent-1 takes its count to 2 while "_unassigned" stays at 1, which shows
  // that each agent is counted separately.
  hook(Context{}, "", placed, res);
  const std::string text = reg.Gatherer().Expose();
  EXPECT_NE(text.find(R"(qmhub_commands_executed_total{agent="_unassigned",status="failed"} 1)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(qmhub_commands_executed_total{agent="agent-1",status="failed"} 2)"),
            std::string::npos)
      << text;

  // An absent metric set counts nothing and does not fail.
  MetricsTerminalCommandFunc(Metrics{})(Context{}, "", placed, res);
}

}  // namespace
}  // namespace qmhub::controlplane
