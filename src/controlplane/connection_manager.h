#pragma once

// The agent registry: the live inventory of enrolled agents, an in-memory
// copy of every agent record in front of the store's agents table. It takes
// heartbeats, marks agents that stopped beating "stale" and revives them
// when they beat again, announces host reboots (a changed boot identifier)
// as "system.rebooted" events, and lets operators disable and re-enable
// agents.
//
//   auto cm = NewConnectionManager({.Store = store, .Logger = log,
//                                   .Publisher = events});
//   (*cm)->Start(ctx);                       // loads the cache, starts the sweep
//   (*cm)->Register(ctx, &record);           // from the bootstrap handler
//   (*cm)->Heartbeat(ctx, "a1", "boot-7");   // from the heartbeat subscription
//   (*cm)->Stop(ctx);
//
// Locks: a status mutex serialises every status change across its store
// write, and a read-write lock guards the map and flags for map work only.
// The status mutex is always taken first. Neither is held while logging or
// publishing an event, and the read-write lock is never held across a store
// call. A heartbeat takes the read-write lock shared only: what it moves (the
// last-heartbeat time and the boot identifier) sits behind a small lock of
// the agent's own, so heartbeats of different agents never wait on each
// other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "controlplane/common.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "state/store.h"

namespace qmhub::controlplane {

using Clock = std::function<Time()>;
// Elapsed time, which a step of the wall clock does not move.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// An event as the registry hands it to the event bus.
struct Event {
  std::string ID;
  std::string Type;
  std::string Source;
  Time Timestamp;
  int Severity = 0;
  // Member name to its value as compact JSON text.
  state::JSONObject Data;
};

// The registry's door to the event bus; the events component provides the
// real one.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  // A new event of this type and source with its id, time and default
  // severity set; fails for a type or source the bus does not accept.
  virtual Result<Event> NewEvent(std::string_view type, std::string_view source) = 0;
  // Publishes synchronously.
  virtual Status Publish(const Context& ctx, const Event& event) = 0;
};

inline constexpr std::string_view kEventSystemRebooted = "system.rebooted";

inline constexpr Duration kDefaultHeartbeatInterval = 10 * kSecond;
inline constexpr int kDefaultStaleThreshold = 3;

struct ConnectionManagerConfig {
  std::shared_ptr<state::AgentStore> Store{};  // required
  logging::Logger Logger{};                    // default: the process default logger
  // The sweep period; 0 means 10s.
  Duration HeartbeatInterval{0};
  // Missed intervals before an agent is stale; 0 means 3.
  int StaleThreshold = 0;
  controlplane::Clock Clock{};                  // default: the system clock
  // Staleness is measured on this one; the stored times come from Clock.
  controlplane::MonotonicClock Monotonic{};     // default: std::chrono::steady_clock
  std::shared_ptr<EventPublisher> Publisher{};  // optional
};

// Agents in the cache, by status.
struct Counts {
  int64_t Total = 0;
  int64_t Pending = 0;
  int64_t Connected = 0;
  int64_t Stale = 0;
  int64_t Disabled = 0;

  friend bool operator==(const Counts&, const Counts&) = default;
};

class ConnectionManager final : public AgentLookup, public AgentController {
 public:
  ~ConnectionManager() override;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Loads every stored agent into the cache and starts the stale sweep.
  // Effective once; later calls do nothing. Fails with kErrClosed after
  // Stop, and with "controlplane: hydrate cache: ..." when the store cannot
  // list the agents (the registry then stays unstarted and Start may be
  // tried again).
  Status Start(const Context& ctx);
  // Closes the registry and waits for the sweep to end, or for ctx
  // ("controlplane: stop: ..."). Effective once.
  Status Stop(const Context& ctx);

  // Creates or refreshes the agent's stored record as "connected" (keeping a
  // stored registration time) and caches it.
  Status Register(const Context& ctx, const state::AgentRecord* agent);
  // One heartbeat: moves the last-heartbeat time, revives a stale agent and
  // detects a changed boot identifier (empty: not reported). Refuses an
  // uncached agent (kErrAgentNotRegistered) and a disabled one
  // (kErrAgentDisabled) without writing anything.
  Status Heartbeat(const Context& ctx, std::string_view agent_id, std::string_view boot_id);
  // Several heartbeats of distinct agents at once, their times written in
  // one store transaction: one outcome per heartbeat, in order, each as
  // Heartbeat would give it.
  struct HeartbeatInput {
    std::string_view AgentID;
    std::string_view BootID;
  };
  std::vector<Status> Heartbeats(const Context& ctx, const std::vector<HeartbeatInput>& beats);
  Status Disable(const Context& ctx, std::string_view agent_id) override;
  Status Enable(const Context& ctx, std::string_view agent_id) override;
  Status Delete(const Context& ctx, std::string_view agent_id);

  // A copy of the cached record, else the store's answer unchanged. Works in
  // every state, as do List and Counts.
  Result<state::AgentRecord> Get(const Context& ctx, std::string_view agent_id) override;
  // Cached agents matching the filter's status and label, then its offset
  // and limit; sort fields are ignored. The order is by agent ID.
  std::vector<state::AgentRecord> List(const state::AgentFilter& filter) const;
  controlplane::Counts Counts() const;

  // One pass of the stale sweep, as the monitor runs it every interval.
  void SweepStale(const Context& ctx);

  Duration HeartbeatInterval() const { return interval_; }
  int StaleThreshold() const { return threshold_; }
  Duration StaleAfter() const { return stale_after_; }

 private:
  friend Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(
      ConnectionManagerConfig cfg);
  explicit ConnectionManager(ConnectionManagerConfig cfg);

  Status gate() const;
  Status setStatus(const Context& ctx, std::string_view agent_id, std::string_view status);
  void announceReboot(const Context& ctx, const std::string& agent_id, const std::string& old_id,
                      const std::string& new_id, bool was_stale);
  void monitor(Context ctx);
  void joinMonitor();

  const std::shared_ptr<state::AgentStore> store_;
  const logging::Logger log_;
  const Duration interval_;
  const int threshold_;
  const Duration stale_after_;
  const controlplane::Clock clock_;
  const controlplane::MonotonicClock mono_;
  const std::shared_ptr<EventPublisher> publisher_;

  // The checks before a heartbeat's write: the agent ID, the gate, the
  // cache and the disabled status.
  Status admitHeartbeat(std::string_view agent_id) const;
  // A heartbeat whose time the store took at now: the cache, a stale
  // agent's revival and the reboot announcement.
  Status afterHeartbeatWrite(const Context& ctx, std::string_view agent_id,
                             std::string_view boot_id, Time now,
                             std::chrono::steady_clock::time_point mono);

  // Serialises status changes; taken before mu_.
  std::mutex status_mu_;

  // One cached agent. rec.LastHeartbeatAt and boot_id change under mu_
  // shared plus beat_mu (a heartbeat), or under mu_ exclusive; the other
  // fields under mu_ exclusive only.
  struct Cached {
    state::AgentRecord rec;
    mutable std::mutex beat_mu;
    std::string boot_id;  // the last one reported; empty: none yet
    // The last heartbeat (or registration) on the monotonic clock.
    std::chrono::steady_clock::time_point beat_mono{};
  };
  // A copy of c's record. Called with mu_ held (shared is enough).
  static state::AgentRecord snapshot(const Cached& c);
  // Whether c's last heartbeat is before t. Called with mu_ held shared.
  static bool beatBefore(const Cached& c, std::chrono::steady_clock::time_point t);

  mutable std::shared_mutex mu_;
  std::map<std::string, Cached, std::less<>> cache_;
  bool started_ = false;
  bool closed_ = false;
  CancelFunc cancel_monitor_;

  // Serialises Start and Stop.
  std::mutex lifecycle_mu_;
  bool stop_ran_ = false;
  std::jthread monitor_thread_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool monitor_done_ = false;
};

// Validates cfg and fills its defaults: "controlplane: Store is required",
// "controlplane: HeartbeatInterval must be >= 0, got <d>",
// "controlplane: StaleThreshold must be >= 0, got <n>".
Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(ConnectionManagerConfig cfg);

}  // namespace qmhub::controlplane
