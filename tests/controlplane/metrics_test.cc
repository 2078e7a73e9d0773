/*
 * Drives the control plane's metrics through their public calls and checks what a registry then
 * exposes as text. The fixture registers the metrics on its own registry, a test records agent
 * counts or command outcomes, and the helpers pick single series lines out of the exposed text.
 * Registration itself is covered too: the declared definitions, a name that is already taken, and
 * a null registry. The text is a snapshot, so it has to be fetched again after each recording
 * call.
 */
#include "controlplane/metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "kit/text.h"
#include "metrics/registry.h"

namespace qmhub::controlplane {
namespace {

// A start time left at its zero default stands for a command with no known start, which is counted
// but not timed.
state::CommandRecord command(std::string agent, std::string cmd, Time started = {}) {
  state::CommandRecord r;
  r.AgentID = std::move(agent);
  r.Command = std::move(cmd);
  r.StartedAt = started;
  return r;
}

state::CommandResult result(std::string status, Time completed = {}) {
  state::CommandResult r;
  r.Status = std::move(status);
  r.CompletedAt = completed;
  return r;
}

// The value text of the exposed series line that starts with `series`.
std::optional<std::string> valueOf(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The size check keeps the index below in range, and the space after the name rejects longer
    // names that merely share the prefix.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return line.substr(series.size() + 1);
  }
  // An absent series compares unequal to every expected string, so it fails a check instead of
  // passing as "0".
  return std::nullopt;
}

// Searching backwards from position 0 can match only at the start of a line. Callers end the
// prefix with "{", which leaves out the "# HELP" and "# TYPE" lines.
int seriesLines(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind(prefix, 0) == 0;
  return n;
}

class ControlPlaneMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewMetrics(&reg_);
    ASSERT_TRUE(made) << made.error().message();
    m_ = *made;
  }
  std::string text() const { return reg_.Gatherer().Expose(); }

  // Declared before m_, so the registry is destroyed after the handle that was registered on it.
  metrics::Registry reg_ =
      metrics::NewRegistry({.logger = logging::Logger::Discard(), .skip_collectors = true});
  Metrics m_;
};

TEST_F(ControlPlaneMetricsTest, Definitions) {
  auto defs = reg_.Definitions();
  const auto& agents = defs.at("qmhub_agents_total");
  EXPECT_EQ(agents.Help,
            "Number of agents currently tracked by the control plane, by cluster and status.");
  EXPECT_EQ(agents.Labels, (std::vector<std::string>{"cluster", "status"}));
  const auto& commands = defs.at("qmhub_commands_executed_total");
  EXPECT_EQ(commands.Help,
            "Remote-command executions observed by the control plane, by terminal status and "
            "agent.");
  // The declared order is status, then agent; the exposed text sorts labels by name, so the series
  // strings in the later tests put agent first.
  EXPECT_EQ(commands.Labels, (std::vector<std::string>{"status", "agent"}));
  const auto& duration = defs.at("qmhub_command_duration_seconds");
  EXPECT_EQ(duration.Help,
            "Wall-time of a command execution from dispatch to final response, by command type.");
  EXPECT_EQ(duration.Labels, (std::vector<std::string>{"type"}));
  // Upper bounds in seconds: an observation of 1.5 is first counted in the 2.5 bucket.
  EXPECT_EQ(duration.Buckets,
            (std::vector<double>{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300}));
  // Nothing has been recorded at this point, so the TYPE lines must come from registration alone.
  const std::string t = text();
  EXPECT_NE(t.find("# TYPE qmhub_agents_total gauge"), std::string::npos);
  EXPECT_NE(t.find("# TYPE qmhub_commands_executed_total counter"), std::string::npos);
  EXPECT_NE(t.find("# TYPE qmhub_command_duration_seconds histogram"), std::string::npos);
}

TEST(ControlPlaneMetricsRegisterTest, FirstFailureIsNamed) {
  struct Case {
    const char* taken;  // a name already declared on the registry
    const char* prefix;
  };
  const Case cases[] = {
      {"qmhub_agents_total", "controlplane: register agents_total: "},
      {"qmhub_commands_executed_total", "controlplane: register commands_executed_total: "},
      {"qmhub_command_duration_seconds", "controlplane: register command_duration_seconds: "},
  };
  for (const auto& c : cases) {
    // A new registry for each case leaves exactly one name taken; a name left over from an earlier
    // case could fail first and hide the one under test.
    auto reg =
        metrics::NewRegistry({.logger = logging::Logger::Discard(), .skip_collectors = true});
    ASSERT_TRUE(reg.NewCounter({.Name = c.taken, .Help = "taken"}));
    auto m = NewMetrics(&reg);
    ASSERT_FALSE(m) << c.taken;
    EXPECT_TRUE(m.error().message().starts_with(c.prefix)) << m.error().message();
  }
}

TEST(ControlPlaneMetricsAbsentTest, WithoutRegistryEverythingIsANoOp) {
  auto m = NewMetrics(nullptr);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->present());
  m->SetAgentCounts("c", 1, 1, 0, 0, 0);
  auto rec = command("a", "ls");
  m->RecordCommand(&rec, result("completed"));
  // A default-constructed handle must accept a null record as well.
  Metrics().RecordCommand(nullptr, {});
}

TEST_F(ControlPlaneMetricsTest, AgentCountsOverwriteFourSeries) {
  // The total, 9, is the sum of the four status counts (1 + 5 + 2 + 1) and gets no series of its
  // own. The empty cluster name is exposed as "_unspecified".
  m_.SetAgentCounts("", 9, 1, 5, 2, 1);
  std::string t = text();
  EXPECT_EQ(seriesLines(t, "qmhub_agents_total{"), 4);
  EXPECT_EQ(valueOf(t, R"(qmhub_agents_total{cluster="_unspecified",status="pending"})"), "1");
  EXPECT_EQ(valueOf(t, R"(qmhub_agents_total{cluster="_unspecified",status="connected"})"), "5");
  EXPECT_EQ(valueOf(t, R"(qmhub_agents_total{cluster="_unspecified",status="stale"})"), "2");
  EXPECT_EQ(valueOf(t, R"(qmhub_agents_total{cluster="_unspecified",status="disabled"})"), "1");

  // Counts that drop to zero must be written as 0, or the gauges would keep showing the earlier 1
  // and 2.
  m_.SetAgentCounts("", 5, 0, 5, 0, 0);
  t = text();
  EXPECT_EQ(valueOf(t, R"(qmhub_agents_total{cluster="_unspecified",status="pending"})"), "0");
  EXPECT_EQ(valueOf(t, R"(qmhub_agents_total{cluster="_unspecified",status="stale"})"), "0");

  m_.SetAgentCounts("eu-1", 3, 0, 3, 0, 0);
  EXPECT_EQ(valueOf(text(), R"(qmhub_agents_total{cluster="eu-1",status="connected"})"), "3");
}

TEST_F(ControlPlaneMetricsTest, RecordCommandCountsAndTimes) {
  const Time start = Time::Date(2026, 3, 1, 12);
  struct Case {
    const char* name;
    state::CommandRecord rec;
    state::CommandResult res;
    std::string counter;              // labels (in name order) of the series reading 1
    std::optional<std::string> type;  // the timed type; nullopt: not timed
    double seconds;
  };
  // The cases share one registry, so each uses its own agent and status pair to make its counter
  // read exactly 1. A duration is observed only when a start is known and completion is strictly
  // later.
  const Case cases[] = {
      {"timed", command("a1", "uptime", start), result("completed", start.Add(1500 * kMillisecond)),
       R"(agent="a1",status="completed")", "uptime", 1.5},
      {"no start time", command("a2", "ls"), result("failed", start),
       R"(agent="a2",status="failed")", std::nullopt, 0},
      {"completion equal to start", command("a3", "df", start), result("timeout", start),
       R"(agent="a3",status="timeout")", std::nullopt, 0},
      {"completion before start", command("a4", "du", start),
       result("cancelled", start.Add(-kSecond)), R"(agent="a4",status="cancelled")", std::nullopt,
       0},
      {"empty agent and command", command("", "", start),
       result("weird status", start.Add(3 * kSecond + 250 * kMillisecond)),
       R"(agent="_unassigned",status="weird status")", "_unspecified", 3.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_.RecordCommand(&c.rec, c.res);
    const std::string t = text();
    const std::string series = "qmhub_commands_executed_total{" + c.counter + "}";
    EXPECT_EQ(valueOf(t, series), "1") << series;
    if (!c.type) continue;
    const std::string labels = "{type=\"" + *c.type + "\"}";
    EXPECT_EQ(valueOf(t, "qmhub_command_duration_seconds_count" + labels), "1");
    // Each timed type is observed once, so the sum equals that single duration: 3 s + 250 ms gives
    // 3.25.
    EXPECT_EQ(valueOf(t, "qmhub_command_duration_seconds_sum" + labels), FormatFloat(c.seconds));
  }
  // Only the two timed cases observed anything.
  EXPECT_EQ(seriesLines(text(), "qmhub_command_duration_seconds_count{"), 2);
  // A null record is ignored: the five cases made five series, and there are still five.
  m_.RecordCommand(nullptr, result("completed"));
  EXPECT_EQ(seriesLines(text(), "qmhub_commands_executed_total{"), 5);
}

}  // namespace
}  // namespace qmhub::controlplane
