#pragma once

// Shared pieces of the command-road tests: a real SQLite store, the real
// registry (unstarted, so lookups fall through to the store), a real
// enforcer as signer, a publisher that records what it is given and can
// answer or fail, and a terminal-hook counter.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controlplane/batch_executor.h"
#include "controlplane/connection_manager.h"
#include "controlplane/dispatcher.h"
#include "controlplane/response_router.h"
#include "dbutil/pg_test_env.h"
#include "kit/proc_testing.h"
#include "nats/subjects.h"
#include "registry_testing.h"
#include "security/enforcer.h"
#include "state/store.h"

namespace qmhub::controlplane::testing {

// Keeps every envelope; on_publish runs (without the lock) before the
// answer, which is fail when set.
class RecordingPublisher : public nats::NATSPublisher {
 public:
  std::function<Status(std::string_view subject, const envelope::Envelope& env)> on_publish;

  Status PublishEnvelope(const Context&, std::string_view subject,
                         const envelope::Envelope& env) override {
    {
      std::lock_guard lk(mu_);
      sent_.emplace_back(std::string(subject), env);
    }
    if (on_publish) return on_publish(subject, env);
    return Ok();
  }
  std::vector<std::pair<std::string, envelope::Envelope>> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, envelope::Envelope>> sent_;
};

// Counts terminal-hook runs per command.
struct HookLog {
  std::mutex mu;
  std::map<std::string, int> runs;
  std::vector<std::tuple<std::string, state::CommandRecord, state::CommandResult>> calls;

  TerminalCommandFunc Func() {
    return [this](const Context&, std::string_view principal, const state::CommandRecord& rec,
                  const state::CommandResult& res) {
      std::lock_guard lk(mu);
      ++runs[rec.ID];
      calls.emplace_back(std::string(principal), rec, res);
    };
  }
  int Runs(const std::string& id) {
    std::lock_guard lk(mu);
    return runs.contains(id) ? runs[id] : 0;
  }
  size_t Total() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& [id, c] : runs) n += c;
    return n;
  }
};

// Passes to the real store; a result write (UpdateCommandResult,
// FinishCommand) fails while fail_update says so for the result.
class FlakyCommandStore : public state::CommandStore {
 public:
  explicit FlakyCommandStore(std::shared_ptr<state::CommandStore> inner)
      : inner_(std::move(inner)) {}
  std::function<bool(const state::CommandResult&)> fail_update;
  std::atomic<int> updates{0};

  Status CreateCommand(const Context& ctx, const state::CommandRecord* rec) override {
    return inner_->CreateCommand(ctx, rec);
  }
  void CreateCommandThen(const Context& ctx, const state::CommandRecord& rec,
                         std::function<void(Status)> then) override {
    inner_->CreateCommandThen(ctx, rec, std::move(then));
  }
  Result<int64_t> DeleteCommandsBefore(const Context& ctx, Time cutoff,
                                       const std::vector<state::CommandStatus>& s) override {
    return inner_->DeleteCommandsBefore(ctx, cutoff, s);
  }
  Result<state::CommandRecord> GetCommand(const Context& ctx, std::string_view id) override {
    return inner_->GetCommand(ctx, id);
  }
  Result<std::vector<state::CommandRecord>> ListCommands(
      const Context& ctx, const state::CommandFilter& f) override {
    return inner_->ListCommands(ctx, f);
  }
  Status UpdateCommandResult(const Context& ctx, std::string_view id,
                             const state::CommandResult& r) override {
    ++updates;
    if (fail_update && fail_update(r)) return Unexpected(kErrInjected);
    return inner_->UpdateCommandResult(ctx, id, r);
  }
  Status FinishCommand(const Context& ctx, std::string_view id,
                       const state::CommandResult& r) override {
    ++updates;
    if (fail_update && fail_update(r)) return Unexpected(kErrInjected);
    return inner_->FinishCommand(ctx, id, r);
  }

 private:
  std::shared_ptr<state::CommandStore> inner_;
};

inline state::CommandResult Res(std::string status, int64_t code = 0, std::string out = "",
                                std::string err = "") {
  state::CommandResult r;
  r.Status = std::move(status);
  r.ExitCode = code;
  r.Stdout = std::move(out);
  r.Stderr = std::move(err);
  return r;
}

inline constexpr std::string_view kSecret = "s3cret-key";

// The parts of one dispatcher over a given command store.
class Road {
 public:
  explicit Road(std::shared_ptr<state::Store> store) : store_(std::move(store)) {
    auto sb = nats::NewSubjectBuilder("test");
    subjects = std::make_shared<nats::SubjectBuilder>(*sb);
    auto cm = NewConnectionManager({.Store = store_, .Logger = logging::Logger::Discard()});
    registry = std::shared_ptr<ConnectionManager>(std::move(*cm));
    security::SecurityPolicy p;
    p.hmac_secret = std::string(kSecret);
    p.default_policy = "allow";
    enforcer = std::shared_ptr<security::SecurityEnforcer>(
        std::move(*security::NewSecurityEnforcer(p, logging::Logger::Discard())));
    commands = std::make_shared<FlakyCommandStore>(store_);
  }

  DispatcherConfig Config() {
    DispatcherConfig c;
    c.Store = commands;
    c.Agents = registry;
    c.Publisher = publisher;
    c.Subjects = subjects;
    c.Signer = NewEnforcerSigner(enforcer);
    c.Logger = log.log;
    c.Clock = clock.AsClock();
    c.OnTerminal = hooks.Func();
    return c;
  }
  // A started dispatcher (and router over a null subscriber is not needed).
  std::shared_ptr<CommandDispatcher> Start(DispatcherConfig c) {
    auto d = NewDispatcher(std::move(c));
    EXPECT_TRUE(d.has_value()) << d.error().message();
    std::shared_ptr<CommandDispatcher> out(std::move(*d));
    EXPECT_TRUE(out->Start(Context()).has_value());
    return out;
  }
  std::shared_ptr<CommandDispatcher> Start() { return Start(Config()); }

  void AddAgent(const std::string& id, std::string status = "connected") {
    state::AgentRecord a;
    a.ID = id;
    a.Hostname = "h-" + id;
    a.Status = std::move(status);
    a.RegisteredAt = clock.Now();
    auto st = store_->CreateAgent(Context(), &a);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  state::CommandRecord Get(const std::string& id) {
    auto r = store_->GetCommand(Context(), id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : state::CommandRecord{};
  }
  size_t CommandCount() {
    auto l = store_->ListCommands(Context(), {});
    return l ? l->size() : 0;
  }

  std::shared_ptr<state::Store> store_;
  std::shared_ptr<nats::SubjectBuilder> subjects;
  std::shared_ptr<ConnectionManager> registry;
  std::shared_ptr<security::SecurityEnforcer> enforcer;
  std::shared_ptr<FlakyCommandStore> commands;
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  FakeClock clock;
  CapturedLog log;
  HookLog hooks;
};

// A SQLite store in a temporary directory.
inline std::shared_ptr<state::Store> SQLiteStore(const qmhub::testing::TempDir& dir) {
  state::Config c;
  c.Backend = std::string(state::kBackendSQLite);
  c.SQLite.Path = dir.path() + "/state.db";
  auto s = state::NewStore(&c);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::shared_ptr<state::Store>(std::move(*s));
}

// The envelope an agent would send on agent's response subject.
inline envelope::Envelope ReplyEnvelope(const nats::SubjectBuilder& sb, const std::string& cmd_id,
                                        const AgentResponsePayload& p, bool correlation = true) {
  envelope::Envelope e = envelope::New(MarshalAgentResponse(p), sb.Prefix());
  if (correlation) e.CorrelationID = cmd_id;
  return e;
}

#ifdef QMHUB_AGENT_SIM
// The test agent (qmhub-agent-sim) as a child; the constructor returns once
// it has subscribed (or failed). Its run is bounded by its own options; the
// destructor waits for it.
class AgentSim {
 public:
  explicit AgentSim(const std::string& args) {
    const std::string cmd = std::string(QMHUB_AGENT_SIM) + " " + args;
    pipe_ = ::popen(cmd.c_str(), "r");
    char line[512];
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) ready_ = line;
  }
  ~AgentSim() { Finish(); }
  AgentSim(const AgentSim&) = delete;
  AgentSim& operator=(const AgentSim&) = delete;

  bool Ready() const { return ready_.starts_with("agent-sim: ready"); }
  // Waits for the agent to end and returns what it printed after its ready
  // line (its summary).
  std::string Finish() {
    if (pipe_ == nullptr) return summary_;
    char line[512];
    while (std::fgets(line, sizeof line, pipe_) != nullptr) summary_ += line;
    ::pclose(pipe_);
    pipe_ = nullptr;
    return summary_;
  }

 private:
  FILE* pipe_ = nullptr;
  std::string ready_, summary_;
};
#endif

}  // namespace qmhub::controlplane::testing
