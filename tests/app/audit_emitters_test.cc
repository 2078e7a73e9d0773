// The command and authorisation-decision emitters, through the server's
// audit chain over a real SQLite state store.

#include "app/audit_emitters.h"

#include <gtest/gtest.h>

#include "kit/proc_testing.h"
#include "state/store.h"

namespace qmhub::app {
namespace {

// A fixed start, so that timestamps and durations can be compared exactly.
const Time kStarted = Time::Date(2026, 1, 2, 3, 4, 5);

// Runs the emitters against a real audit chain: SetUp opens a SQLite store and starts the audit
// runtime on it, the tests hand rt_.FanOut to an emitter, and stored() reads back what arrived.
class AuditEmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::Config c;
    c.Backend = state::kBackendSQLite;
    c.SQLite.Path = dir_ / "state.db";
    auto s = state::NewStore(&c);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // The runtime gets a plain pointer; store_ keeps ownership and must outlive it.
    auto rt = audit::startAudit(ctx_, store_.get(), nullptr, nullptr);
    // Two checks: the outer one is for an error, the inner one for a null runtime.
    ASSERT_TRUE(rt && *rt);
    rt_ = std::move(**rt);
  }

  // The entries written so far, read back from the store, oldest first.
  std::vector<audit::AuditEntry> stored() {
    // A write that failed inside the chain would otherwise show up only as a missing entry, so the
    // failure counter is checked first.
    EXPECT_EQ(rt_.StoreAuditor->FailedStores(), 0);
    auto page = rt_.Store->Query(ctx_, {});
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->Entries : std::vector<audit::AuditEntry>{};
  }

  Context ctx_;

 private:
  // The order of these members matters. They are destroyed last to first, so the runtime goes
  // before the store it writes to, and the store before the directory holding its database.
  qmhub::testing::TempDir dir_;
  std::unique_ptr<state::Store> store_;

 protected:
  audit::auditRuntime rt_;
};

// User is always "deploy", so a test can tell whether an entry took its user from the principal or
// fell back to the command's own user.
state::CommandRecord record(std::string principal, Time started) {
  state::CommandRecord r;
  r.ID = "cmd-1";
  r.AgentID = "agent-1";
  r.Command = "uptime";
  r.User = "deploy";
  r.Principal = principal;
  r.StartedAt = started;
  return r;
}

state::CommandResult outcome(std::string status, int64_t exit_code, std::string stderr_text,
                             Time completed) {
  state::CommandResult r;
  r.Status = std::move(status);
  r.ExitCode = exit_code;
  r.Stderr = std::move(stderr_text);
  r.CompletedAt = completed;
  return r;
}

audit::Violation violation(std::string rule, std::string message, audit::Severity severity) {
  audit::Violation v;
  v.Rule = std::move(rule);
  v.Message = std::move(message);
  v.Severity = severity;
  return v;
}

TEST_F(AuditEmitterTest, EveryTerminalCommandBecomesOneEntry) {
  struct Case {
    const char* name;
    std::string principal;
    Time started;
    state::CommandResult result;
    bool allowed;
    audit::Severity severity;
    std::vector<audit::Violation> violations;
    std::string user;
    Duration duration;
  };
  const Time done = kStarted + 1500 * kMillisecond;
  // Only "completed" with exit code 0 counts as allowed: exit 2 is a violation, and so is "failed"
  // with exit code 0. The violation's message is stderr, or "command failed" when that is empty.
  // Without a principal the entry names the command's user. Completion one second before the start
  // gives a duration of 0, not -1 s.
  const Case cases[] = {
      {"exit 0", "key-1", kStarted, outcome("completed", 0, "", done), true, audit::kSeverityLow,
       {}, "key-1", 1500 * kMillisecond},
      {"exit 2", "key-1", kStarted, outcome("completed", 2, "boom", done), false,
       audit::kSeverityHigh, {violation("command.exec", "boom", audit::kSeverityHigh)}, "key-1",
       1500 * kMillisecond},
      {"failed, no stderr", "key-1", kStarted, outcome("failed", 0, "", done), false,
       audit::kSeverityHigh,
       {violation("command.exec", "command failed", audit::kSeverityHigh)}, "key-1",
       1500 * kMillisecond},
      {"no principal", "", kStarted, outcome("completed", 0, "", done), true, audit::kSeverityLow,
       {}, "deploy", 1500 * kMillisecond},
      {"completion before start", "key-1", kStarted,
       outcome("timeout", -1, "", kStarted - kSecond), false, audit::kSeverityHigh,
       {violation("command.exec", "command failed", audit::kSeverityHigh)}, "key-1", Duration{0}},
  };
  auto hook = newCommandTerminalEmitter(rt_.FanOut);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each compares with the count before it and looks at the last
    // entry, the newest.
    const auto before = stored().size();
    hook(ctx_, c.principal, record(c.principal, c.started), c.result);
    auto all = stored();
    ASSERT_EQ(all.size(), before + 1);
    const audit::AuditEntry& e = all.back();
    EXPECT_EQ(e.ResourceType, "command");
    EXPECT_EQ(e.Action, "command.exec");
    EXPECT_EQ(e.Allowed, c.allowed);
    EXPECT_EQ(e.Severity, c.severity);
    // The mode is audit even for failed commands, because the entry records a command that has
    // already run.
    EXPECT_EQ(e.EnforcementMode, audit::kEnforcementModeAudit);
    EXPECT_EQ(e.Violations, c.violations);
    EXPECT_EQ(e.User, c.user);
    EXPECT_EQ(e.Duration, c.duration);
    // The entry carries the time the command started, not when it ended or was audited.
    EXPECT_EQ(e.Timestamp, c.started);
    // Metadata values are strings, so an exit code of -1 is kept as "-1".
    EXPECT_EQ(e.Metadata, (audit::Metadata{{"command_id", "cmd-1"},
                                           {"agent_id", "agent-1"},
                                           {"command", "uptime"},
                                           {"status", c.result.Status},
                                           {"exit_code", std::to_string(c.result.ExitCode)}}));
  }
}

// With a zero start there is nothing to measure from: the duration must be 0 rather than the span
// since the zero time, and the timestamp falls back to the current time.
TEST_F(AuditEmitterTest, ACommandWithoutAStartTimeIsStampedWhenAudited) {
  auto hook = newCommandTerminalEmitter(rt_.FanOut);
  // Taken before the hook runs, as the lower bound for the timestamp it chooses.
  const Time before = Time::Now();
  hook(ctx_, "key-1", record("key-1", Time{}), outcome("completed", 0, "", Time::Now()));
  auto all = stored();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Duration, Duration{0});
  EXPECT_FALSE(all[0].Timestamp.Before(before));
}

TEST_F(AuditEmitterTest, EveryAuthorisationDecisionBecomesOneEntry) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> principal;  // its id
    bool allowed;
    Error err;
    audit::Severity severity;
    std::vector<audit::Violation> violations;
  };
  // A refusal is one medium violation whose message is the error's text, or "auth: denied" when
  // the error is empty. An allowed call is low and has no violation, with or without a principal.
  const Case cases[] = {
      {"refused with a reason", "/quillmar.hub.v1.StateService/GetStateHistory", std::nullopt,
       false, Error("auth: unauthorized: no key"), audit::kSeverityMedium,
       {violation("auth.authorize", "auth: unauthorized: no key", audit::kSeverityMedium)}},
      {"refused without a reason", "/HTTP GET /api/v1/apikeys", "key-9", false, Error(),
       audit::kSeverityMedium,
       {violation("auth.authorize", "auth: denied", audit::kSeverityMedium)}},
      {"allowed", "/HTTP GET /api/v1/apikeys", "key-9", true, Error(), audit::kSeverityLow, {}},
      {"allowed, no principal", "/grpc.health.v1.Health/Check", std::nullopt, true, Error(),
       audit::kSeverityLow, {}},
  };
  auto hook = newAuthDecisionEmitter(rt_.FanOut);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = stored().size();
    auth::Principal p;
    if (c.principal) p.ID = *c.principal;
    // A missing principal is passed as null, not as an empty Principal, and the entry's user is
    // then empty.
    hook(ctx_, c.method, c.principal ? &p : nullptr, c.allowed, c.err);
    auto all = stored();
    ASSERT_EQ(all.size(), before + 1);
    const audit::AuditEntry& e = all.back();
    EXPECT_EQ(e.ResourceType, "rpc");
    // The method string is kept whole, including its leading slash and, for REST calls, the "HTTP
    // GET" part.
    EXPECT_EQ(e.Action, c.method);
    EXPECT_EQ(e.Allowed, c.allowed);
    EXPECT_EQ(e.Severity, c.severity);
    EXPECT_EQ(e.Violations, c.violations);
    EXPECT_EQ(e.User, c.principal.value_or(""));
    EXPECT_EQ(e.Duration, Duration{0});
    EXPECT_TRUE(e.Metadata.empty());
  }
}

// A null fan-out must still yield hooks that can be called. There is nothing to read back, so the
// test passes when both calls return.
TEST(AuditEmitterAbsentTest, WithoutAnAuditorTheHooksDoNothing) {
  newCommandTerminalEmitter(nullptr)(Context{}, "", state::CommandRecord{},
                                     state::CommandResult{});
  newAuthDecisionEmitter(nullptr)(Context{}, "/m", nullptr, false, Error());
}

}  // namespace
}  // namespace qmhub::app
