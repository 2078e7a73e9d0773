#pragma once

// Shared pieces of the enrolment tests: a captured JSON log, a settable
// clock, a SQLite store in a temporary directory, an identity provider over
// that store, and the qmhub-agent-sim test agent run as a child.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "identity/ca_storage.h"
#include "identity/join_token_state_store.h"
#include "identity/provider.h"
#include "kit/clock_testing.h"
#include "kit/context.h"
#include "kit/files.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "logging/logger.h"
#include "state/store.h"

#ifndef QMHUB_AGENT_SIM
#error "QMHUB_AGENT_SIM must name the qmhub-agent-sim program"
#endif

namespace qmhub::bootstrap::testing {

using qmhub::testing::CapturedLog;

class FakeClock : public qmhub::testing::SettableClock {
 public:
  explicit FakeClock(Time start = Time::Date(2026, 3, 1, 12, 0, 0)) : SettableClock(start) {}
};

inline std::shared_ptr<state::Store> SQLiteStore(const qmhub::testing::TempDir& dir) {
  state::Config c;
  c.Backend = std::string(state::kBackendSQLite);
  c.SQLite.Path = dir.path() + "/state.db";
  auto s = state::NewStore(&c);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::shared_ptr<state::Store>(std::move(*s)) : nullptr;
}

// A started provider for "example.org" whose join tokens live in store.
inline std::shared_ptr<identity::EmbeddedProvider> StartedProvider(
    const qmhub::testing::TempDir& dir, std::shared_ptr<state::Store> store) {
  auto storage = identity::NewFileCAStorage(dir.path() + "/ca");
  EXPECT_TRUE(storage.has_value());
  auto tokens = identity::NewStateJoinTokenStore(store);
  EXPECT_TRUE(tokens.has_value());
  identity::EmbeddedProviderConfig cfg;
  cfg.CAConfig.TrustDomain = "example.org";
  cfg.Storage = std::shared_ptr<identity::CAStorage>(std::move(*storage));
  cfg.JoinTokenStore = std::shared_ptr<identity::JoinTokenStore>(std::move(*tokens));
  cfg.Logger = logging::Logger::Discard();
  auto p = identity::NewEmbeddedProvider(std::move(cfg));
  EXPECT_TRUE(p.has_value()) << p.error().message();
  std::shared_ptr<identity::EmbeddedProvider> out(std::move(*p));
  auto st = out->Start(Context::Background());
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

// The test agent as a child process, run on a thread of its own until it
// ends or Kill; its run is bounded by its own --run-for as well.
class SimAgent {
 public:
  explicit SimAgent(std::vector<std::string> args) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, args = std::move(args)] {
      RunOptions o;
      o.program = QMHUB_AGENT_SIM;
      o.args = args;
      o.timeout = 120 * kSecond;
      o.kill_on_parent_death = true;
      auto r = qmhub::Run(ctx, o);
      std::lock_guard lk(mu_);
      result_ = r ? *r : RunResult{};
      if (!r) result_->stderr_data = r.error().message();
    });
  }
  ~SimAgent() {
    Kill();
    Wait();
  }
  void Kill() { cancel_(); }
  // Waits for the child to end.
  RunResult Wait() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    return result_.value_or(RunResult{});
  }

 private:
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<RunResult> result_;
};

inline std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string();
}

}  // namespace qmhub::bootstrap::testing
