#pragma once

// The common ground of the control-plane benchmarks: a SQLite store in a
// temporary directory holding n connected agents, an agent registry over it
// (no stale sweep during a run) and an embedded broker on a free port.
// Construction aborts on any failure; destruction stops both and removes the
// directory. Benchmarks build their own parts on top and stop those first.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "controlplane/connection_manager.h"
#include "kit/proc_testing.h"
#include "nats/manager.h"
#include "state/store.h"

namespace qmhub::bench {

[[noreturn]] inline void Die(const std::string& bench, const std::string& what) {
  std::fprintf(stderr, "%s bench: %s\n", bench.c_str(), what.c_str());
  std::abort();
}

struct Fleet {
  std::string dir;
  std::shared_ptr<state::Store> store;
  std::shared_ptr<controlplane::ConnectionManager> registry;
  std::shared_ptr<nats::Manager> bus;
  std::vector<std::string> agent_ids;  // "bench-agent-<i>"

  // decorate may add to each agent record before it is stored.
  Fleet(const std::string& name, int agents, const std::string& cluster = "default",
        const std::function<void(int, state::AgentRecord&)>& decorate = {}) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("qmhub-" + name + "-bench-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) Die(name, "mkdtemp failed");
    dir = tmpl;
    state::Config sc;
    sc.Backend = state::kBackendSQLite;
    sc.SQLite.Path = dir + "/state.db";
    auto s = state::NewStore(&sc);
    if (!s) Die(name, s.error().message());
    store = std::move(*s);
    const Time now = Time::Now();
    for (int i = 0; i < agents; ++i) {
      state::AgentRecord r;
      r.ID = "bench-agent-" + std::to_string(i);
      r.Hostname = r.ID + ".bench";
      r.Status = "connected";
      r.RegisteredAt = now;
      r.LastHeartbeatAt = now;
      if (decorate) decorate(i, r);
      if (auto st = store->CreateAgent(Context::Background(), &r); !st) {
        Die(name, st.error().message());
      }
      agent_ids.push_back(r.ID);
    }

    auto cm = controlplane::NewConnectionManager({.Store = store,
                                                  .Logger = logging::Logger::Discard(),
                                                  .HeartbeatInterval = kHour});
    if (!cm) Die(name, cm.error().message());
    registry = std::move(*cm);
    if (auto st = registry->Start(Context::Background()); !st) Die(name, st.error().message());

    auto cfg = config::defaultConfig().NATS;
    cfg.Mode = "embedded";
    cfg.ClusterName = cluster;
    cfg.Embedded.Port = testing::FreePort();
    cfg.JetStream.StoreDir = dir + "/js";
    auto m = nats::Manager::New(logging::Logger::Discard(), cfg);
    if (!m) Die(name, m.error().message());
    bus = std::move(*m);
    if (auto st = bus->Start(Context::Background()); !st) Die(name, st.error().message());
  }

  ~Fleet() {
    if (registry) (void)registry->Stop(Context::Background());
    if (bus) (void)bus->Shutdown(Context::Background());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;
};

}  // namespace qmhub::bench
