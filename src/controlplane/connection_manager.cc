/*
 * Keeps a cache of agent records in step with the store and notices agents that fall silent. Start
 * fills the cache and launches a thread that sweeps once per interval. Registrations, heartbeats
 * and status changes go to the store first and reach the cache only after that write succeeds;
 * reads are served from the cache. status_mu_ serializes status changes across store and cache,
 * mu_ guards the map and the statuses, and each entry's beat_mu guards its heartbeat fields while
 * mu_ is held shared. The locks are taken in that order, and mu_ is not held during store calls.
 */
#include "controlplane/connection_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kit/json.h"
#include "kit/text.h"

namespace qmhub::controlplane {

namespace {

// Gives s as quoted and escaped JSON text, the form in which string values go into the event data
// below.
std::string jsonString(std::string_view s) { return JsonWriter().String(s).Take(); }

}  // namespace

// Rejects negative settings and replaces zero ones by the defaults, so zero cannot switch the
// sweep off. The manager returned is idle until Start.
Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(ConnectionManagerConfig cfg) {
  if (!cfg.Store) return Unexpected(Error("controlplane: Store is required"));
  if (cfg.HeartbeatInterval < Duration::zero()) {
    return Unexpected(Errorf("controlplane: HeartbeatInterval must be >= 0, got {}",
                             FormatDuration(cfg.HeartbeatInterval)));
  }
  if (cfg.StaleThreshold < 0) {
    return Unexpected(
        Errorf("controlplane: StaleThreshold must be >= 0, got {}", cfg.StaleThreshold));
  }
  if (cfg.HeartbeatInterval == Duration::zero()) cfg.HeartbeatInterval = kDefaultHeartbeatInterval;
  if (cfg.StaleThreshold == 0) cfg.StaleThreshold = kDefaultStaleThreshold;
  // Two clocks are kept: the wall clock for the times that are stored, the monotonic one for
  // measuring silence.
  if (!cfg.Clock) cfg.Clock = [] { return Time::Now(); };
  if (!cfg.Monotonic) cfg.Monotonic = [] { return std::chrono::steady_clock::now(); };
  return std::unique_ptr<ConnectionManager>(new ConnectionManager(std::move(cfg)));
}

// Expects the settings as NewConnectionManager leaves them, with defaults filled in. An interval
// of 10 s and a threshold of 3 make stale_after_ 30 s.
ConnectionManager::ConnectionManager(ConnectionManagerConfig cfg)
    : store_(std::move(cfg.Store)),
      log_(std::move(cfg.Logger)),
      interval_(cfg.HeartbeatInterval),
      threshold_(cfg.StaleThreshold),
      stale_after_(cfg.HeartbeatInterval * cfg.StaleThreshold),
      clock_(std::move(cfg.Clock)),
      mono_(std::move(cfg.Monotonic)),
      publisher_(std::move(cfg.Publisher)) {}

// Cancels the monitor and waits for it, because a sweep in progress still uses the members. The
// cancel function is copied under mu_ but called after its release, so nothing it triggers runs
// with the lock held.
ConnectionManager::~ConnectionManager() {
  CancelFunc cancel;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    cancel = cancel_monitor_;
  }
  if (cancel) cancel();
  joinMonitor();
}

// The joinable check makes repeated calls harmless: after a Stop that joined the thread, the
// destructor finds nothing left to join.
void ConnectionManager::joinMonitor() {
  std::lock_guard lk(lifecycle_mu_);
  if (monitor_thread_.joinable()) monitor_thread_.join();
}

// ---- lifecycle ----

Status ConnectionManager::Start(const Context& ctx) {
  // Held to the end, so that Stop cannot run between the checks and the creation of the thread.
  std::lock_guard life(lifecycle_mu_);
  {
    std::shared_lock lk(mu_);
    if (closed_) return Unexpected(kErrClosed);
    if (started_) return Ok();
  }
  // Read without mu_, so a slow store does not block other callers. On failure started_ is still
  // false and Start can be called again.
  auto agents = store_->ListAgents(ctx, state::AgentFilter{});
  if (!agents) return Unexpected(Wrap(agents.error(), "controlplane: hydrate cache"));

  auto [monitor_ctx, cancel] = WithCancel(Context::Background());
  {
    std::unique_lock lk(mu_);
    // mu_ was released during the store read, so closed_ is checked again before anything is
    // published.
    if (closed_) {
      lk.unlock();
      cancel();
      return Unexpected(kErrClosed);
    }
    // A stored agent's silence so far can only be read off the wall clock;
    // from here on it is counted on the monotonic one.
    const Time wall = clock_();
    const auto mono = mono_();
    for (auto& rec : *agents) {
      Duration silent = wall.Sub(rec.LastHeartbeatAt);
      // With stale_after_ at 30 s, a heartbeat 10 s old keeps its 10 s. One an hour old is capped
      // at 31 s, still enough to count as stale, and one dated in the future counts as 0 s of
      // silence.
      silent = std::clamp(silent, Duration::zero(), stale_after_ + kSecond);
      // Copied first, because rec is moved from before the loop ends.
      std::string id = rec.ID;
      Cached& c = cache_[std::move(id)];
      c.rec = std::move(rec);
      c.beat_mono = mono - silent;
    }
    started_ = true;
    cancel_monitor_ = cancel;
  }
  monitor_thread_ = std::jthread([this, c = monitor_ctx] { monitor(c); });
  log_.Info("controlplane: connection manager started",
            logging::Int("agents", static_cast<int64_t>(agents->size())),
            logging::Dur("heartbeat_interval", interval_),
            logging::Int("stale_threshold", threshold_));
  return Ok();
}

// Sweeps after each full interval, so the first sweep is not immediate, and ends once ctx is
// cancelled. Setting monitor_done_ under done_mu_ lets Stop wait with a time limit, which a plain
// join cannot do.
void ConnectionManager::monitor(Context ctx) {
  while (!ctx.WaitFor(interval_)) SweepStale(ctx);
  std::lock_guard lk(done_mu_);
  monitor_done_ = true;
  done_cv_.notify_all();
}

// Closes the manager, cancels the monitor and waits for it until ctx ends. Only the first call
// does this work; a later one returns Ok at once, even while the first is still waiting.
Status ConnectionManager::Stop(const Context& ctx) {
  bool had_started = false;
  {
    // Released before the wait below, since joinMonitor takes the same mutex.
    std::lock_guard life(lifecycle_mu_);
    if (stop_ran_) return Ok();
    stop_ran_ = true;
    CancelFunc cancel;
    {
      std::unique_lock lk(mu_);
      closed_ = true;
      had_started = started_;
      cancel = cancel_monitor_;
    }
    if (cancel) cancel();
  }
  if (!had_started) return Ok();

  // Registered before done_mu_ is taken: the callback runs at once, on this
  // thread, when ctx is already done, and takes done_mu_ itself.
  auto wake = ctx.OnDone([this] {
    std::lock_guard g(done_mu_);
    done_cv_.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lk(done_mu_);
    done_cv_.wait(lk, [&] { return monitor_done_ || ctx.Done(); });
    // If the monitor has ended and ctx is done as well, the stop counts as finished.
    finished = monitor_done_;
  }
  wake = Context::Registration();
  // The thread is not joined on this path; that is left to the destructor.
  if (!finished) return Unexpected(Wrap(ctx.Err(), "controlplane: stop"));
  joinMonitor();
  return Ok();
}

// Closed is tested first, so a manager stopped before it was ever started reports kErrClosed. The
// answer holds only for the moment of the check, as no lock is kept.
Status ConnectionManager::gate() const {
  std::shared_lock lk(mu_);
  if (closed_) return Unexpected(kErrClosed);
  if (!started_) return Unexpected(kErrNotStarted);
  return Ok();
}

// ---- operations ----

Status ConnectionManager::Register(const Context& ctx, const state::AgentRecord* agent) {
  if (agent == nullptr || agent->ID.empty()) {
    return Unexpected(Error("controlplane: Register requires a non-nil agent with ID"));
  }
  if (auto st = gate(); !st) return st;

  const Time now = clock_();
  const auto mono = mono_();
  // Changes go into a copy; the caller's record stays as it was.
  state::AgentRecord rec = *agent;
  if (rec.RegisteredAt.IsZero()) rec.RegisteredAt = now;
  rec.LastHeartbeatAt = now;
  rec.Status = std::string(kAgentStatusConnected);

  // Spans lookup, write and cache update, so two registrations of one new id cannot both take the
  // create path.
  std::lock_guard status(status_mu_);
  auto stored = store_->GetAgent(ctx, rec.ID);
  if (!stored) {
    // Only not found means a new agent. Any other failure ends the call, so a store error is not
    // mistaken for one.
    if (!Is(stored.error(), state::kErrNotFound)) {
      return Unexpected(Errorf("controlplane: lookup agent {}: {}", Quote(rec.ID), stored.error()));
    }
    if (auto st = store_->CreateAgent(ctx, &rec); !st) {
      return Unexpected(Errorf("controlplane: create agent {}: {}", Quote(rec.ID), st.error()));
    }
  } else {
    // Registering again keeps the first registration time, whatever the caller passed.
    rec.RegisteredAt = stored->RegisteredAt;
    if (auto st = store_->UpdateAgent(ctx, &rec); !st) {
      return Unexpected(Errorf("controlplane: update agent {}: {}", Quote(rec.ID), st.error()));
    }
  }
  std::unique_lock lk(mu_);
  std::string id = rec.ID;
  // An existing entry is reused and its boot_id left alone, so the next heartbeat can still reveal
  // a reboot. With mu_ held exclusively, beat_mu is not needed here.
  Cached& c = cache_[std::move(id)];
  c.rec = std::move(rec);
  c.beat_mono = mono;
  return Ok();
}

// Decides from the cache alone, so a refused heartbeat costs no store write. Stale agents are
// admitted, because their heartbeat is what revives them.
Status ConnectionManager::admitHeartbeat(std::string_view agent_id) const {
  if (agent_id.empty()) return Unexpected(Error("controlplane: Heartbeat requires an agent ID"));
  std::shared_lock lk(mu_);
  if (closed_) return Unexpected(kErrClosed);
  if (!started_) return Unexpected(kErrNotStarted);
  auto it = cache_.find(agent_id);
  if (it == cache_.end()) return Unexpected(kErrAgentNotRegistered);
  if (it->second.rec.Status == kAgentStatusDisabled) return Unexpected(kErrAgentDisabled);
  return Ok();
}

Status ConnectionManager::Heartbeat(const Context& ctx, std::string_view agent_id,
                                    std::string_view boot_id) {
  if (auto st = admitHeartbeat(agent_id); !st) return st;
  // Both clocks are read before the write, so time spent in the store does not make the heartbeat
  // look newer.
  const Time now = clock_();
  const auto mono = mono_();
  if (auto st = store_->UpdateAgentHeartbeat(ctx, agent_id, now); !st) {
    return Unexpected(
        Errorf("controlplane: update heartbeat for {}: {}", QuoteInput(agent_id), st.error()));
  }
  return afterHeartbeatWrite(ctx, agent_id, boot_id, now, mono);
}

// Handles many heartbeats with one store call and returns one status per input, in input order. A
// refused or failed heartbeat does not affect the others.
std::vector<Status> ConnectionManager::Heartbeats(const Context& ctx,
                                                  const std::vector<HeartbeatInput>& beats) {
  std::vector<Status> out(beats.size(), Ok());
  std::vector<size_t> admitted;
  admitted.reserve(beats.size());
  for (size_t i = 0; i < beats.size(); ++i) {
    out[i] = admitHeartbeat(beats[i].AgentID);
    // Keeps input positions. If the second of three inputs is refused, admitted is 0, 2, and
    // written[1] then belongs to out[2].
    if (out[i]) admitted.push_back(i);
  }
  if (admitted.empty()) return out;
  const Time now = clock_();
  const auto mono = mono_();
  std::vector<state::AgentStore::HeartbeatWrite> writes;
  writes.reserve(admitted.size());
  for (size_t i : admitted) writes.push_back({beats[i].AgentID, now});
  std::vector<Status> written = store_->UpdateAgentHeartbeats(ctx, writes);
  for (size_t k = 0; k < admitted.size(); ++k) {
    const HeartbeatInput& b = beats[admitted[k]];
    Status& st = out[admitted[k]];
    // An index beyond the end of written is treated as stored.
    if (k < written.size() && !written[k]) {
      st = Unexpected(Errorf("controlplane: update heartbeat for {}: {}", QuoteInput(b.AgentID),
                             written[k].error()));
      continue;
    }
    st = afterHeartbeatWrite(ctx, b.AgentID, b.BootID, now, mono);
  }
  return out;
}

// Brings the cache up to date after a stored heartbeat, revives a stale agent and reports a
// changed boot id. An agent that has left the cache meanwhile is passed over and the call still
// returns Ok.
Status ConnectionManager::afterHeartbeatWrite(const Context& ctx, std::string_view agent_id,
                                              std::string_view boot_id, Time now,
                                              std::chrono::steady_clock::time_point mono) {
  bool rebooted = false;
  std::string previous;
  // Moves the cached time and boot id; called with mu_ held shared.
  auto beat = [&](Cached& c) {
    // A shared mu_ lets two heartbeats of one agent run at once; beat_mu keeps their updates
    // apart.
    std::lock_guard b(c.beat_mu);
    c.rec.LastHeartbeatAt = now;
    c.beat_mono = mono;
    // A heartbeat without a boot id moves the times but keeps the id already known.
    if (boot_id.empty()) return;
    // The first id seen is only remembered. Going from none to A is no reboot; going from A to B
    // is one, with A as the previous id.
    if (!c.boot_id.empty() && c.boot_id != boot_id) {
      rebooted = true;
      previous = c.boot_id;
    }
    c.boot_id = std::string(boot_id);
  };

  // The usual case, a beating agent, takes the lock once, shared.
  bool stale = false;
  {
    std::shared_lock lk(mu_);
    if (auto it = cache_.find(agent_id); it != cache_.end()) {
      // A stale agent's beat is put off until after the revival, which needs status_mu_ and so
      // cannot be done while mu_ is held.
      stale = it->second.rec.Status == kAgentStatusStale;
      if (!stale) beat(it->second);
    }
  }

  bool was_stale = false;
  if (stale) {
    {
      std::lock_guard status(status_mu_);
      // Decided again under the status mutex: a Disable or an Enable that
      // came first wins.
      bool still_stale;
      {
        std::shared_lock lk(mu_);
        auto it = cache_.find(agent_id);
        still_stale = it != cache_.end() && it->second.rec.Status == kAgentStatusStale;
      }
      if (still_stale) {
        // If this write fails, the cached status stays stale and the next heartbeat tries the
        // revival again.
        if (auto st = store_->UpdateAgentStatus(ctx, agent_id, kAgentStatusConnected); !st) {
          return Unexpected(
              Errorf("controlplane: revive agent {}: {}", QuoteInput(agent_id), st.error()));
        }
        std::unique_lock lk(mu_);
        // Looked up again, because mu_ was released during the store call.
        if (auto it = cache_.find(agent_id); it != cache_.end()) {
          it->second.rec.Status = std::string(kAgentStatusConnected);
        }
        // Set only by the call that did the revival, so concurrent heartbeats log one recovery
        // between them.
        was_stale = true;
      }
    }
    std::shared_lock lk(mu_);
    if (auto it = cache_.find(agent_id); it != cache_.end()) beat(it->second);
  }

  const std::string id(agent_id);
  if (was_stale) {
    log_.Info("controlplane: agent recovered from stale", logging::Str("agent_id", id));
  }
  // Runs with no lock held, so a slow publisher does not block other users of the cache.
  if (rebooted) announceReboot(ctx, id, previous, std::string(boot_id), was_stale);
  return Ok();
}

// Logs the reboot and, when there is a publisher, sends an event. Failures are only logged, as the
// heartbeat itself is already stored.
void ConnectionManager::announceReboot(const Context& ctx, const std::string& agent_id,
                                       const std::string& old_id, const std::string& new_id,
                                       bool was_stale) {
  log_.Info("controlplane: agent rebooted", logging::Str("agent_id", agent_id),
            logging::Str("old_boot_id", old_id), logging::Str("new_boot_id", new_id),
            logging::Bool("was_stale", was_stale));
  if (!publisher_) return;
  auto ev = publisher_->NewEvent(kEventSystemRebooted, agent_id);
  if (!ev) {
    log_.Error("controlplane: build system.rebooted event", logging::Str("agent_id", agent_id),
               logging::Err(ev.error()));
    return;
  }
  // The values are raw JSON text: strings pass through jsonString, while the boolean is written
  // bare.
  ev->Data = state::JSONObject{
      {"agent_id", jsonString(agent_id)},
      {"old_boot_id", jsonString(old_id)},
      {"new_boot_id", jsonString(new_id)},
      {"was_stale", was_stale ? "true" : "false"},
  };
  if (auto st = publisher_->Publish(ctx, *ev); !st) {
    log_.Error("controlplane: publish system.rebooted", logging::Str("agent_id", agent_id),
               logging::Err(st.error()));
  }
}

// While an agent is disabled, admitHeartbeat refuses its heartbeats and SweepStale passes over it.
Status ConnectionManager::Disable(const Context& ctx, std::string_view agent_id) {
  return setStatus(ctx, agent_id, kAgentStatusDisabled);
}

// Leaves the last heartbeat time as it was, so an agent silent for too long can be marked stale by
// the next sweep.
Status ConnectionManager::Enable(const Context& ctx, std::string_view agent_id) {
  return setStatus(ctx, agent_id, kAgentStatusConnected);
}

Status ConnectionManager::setStatus(const Context& ctx, std::string_view agent_id,
                                    std::string_view status) {
  if (agent_id.empty()) return Unexpected(Error("controlplane: agent ID is required"));
  if (auto st = gate(); !st) return st;

  // Held from the check to the cache update, so a revival or a sweep cannot write its own status
  // in between.
  std::lock_guard guard(status_mu_);
  {
    std::shared_lock lk(mu_);
    // Only cached agents qualify; a row that exists in the store alone is refused.
    if (!cache_.contains(agent_id)) return Unexpected(kErrAgentNotRegistered);
  }
  if (auto st = store_->UpdateAgentStatus(ctx, agent_id, status); !st) {
    return Unexpected(Errorf("controlplane: set agent {} status {}: {}", QuoteInput(agent_id),
                             Quote(status), st.error()));
  }
  std::unique_lock lk(mu_);
  if (auto it = cache_.find(agent_id); it != cache_.end()) {
    it->second.rec.Status = std::string(status);
  }
  return Ok();
}

Status ConnectionManager::Delete(const Context& ctx, std::string_view agent_id) {
  if (agent_id.empty()) return Unexpected(Error("controlplane: Delete requires an agent ID"));
  if (auto st = gate(); !st) return st;

  // Held so that a Register racing the delete cannot leave a cached agent
  // without a stored row.
  std::lock_guard guard(status_mu_);
  // The stored row goes first; if that fails, the cached agent stays.
  if (auto st = store_->DeleteAgent(ctx, agent_id); !st) {
    return Unexpected(Errorf("controlplane: delete agent {}: {}", QuoteInput(agent_id), st.error()));
  }
  std::unique_lock lk(mu_);
  if (auto it = cache_.find(agent_id); it != cache_.end()) cache_.erase(it);
  return Ok();
}

// Does not call gate, so it also answers before Start and after Stop. A cache miss goes to the
// store, whose result or error is passed on unchanged.
Result<state::AgentRecord> ConnectionManager::Get(const Context& ctx, std::string_view agent_id) {
  {
    std::shared_lock lk(mu_);
    if (auto it = cache_.find(agent_id); it != cache_.end()) return snapshot(it->second);
  }
  return store_->GetAgent(ctx, agent_id);
}

// The caller holds mu_. beat_mu keeps a heartbeat from changing the time in the middle of the
// copy.
state::AgentRecord ConnectionManager::snapshot(const Cached& c) {
  std::lock_guard b(c.beat_mu);
  return c.rec;
}

// The comparison is strict, so a heartbeat exactly at t is not before it. The caller holds mu_.
bool ConnectionManager::beatBefore(const Cached& c, std::chrono::steady_clock::time_point t) {
  std::lock_guard b(c.beat_mu);
  return c.beat_mono < t;
}

std::vector<state::AgentRecord> ConnectionManager::List(const state::AgentFilter& filter) const {
  std::vector<state::AgentRecord> out;
  int64_t skip = filter.Offset > 0 ? filter.Offset : 0;
  std::shared_lock lk(mu_);
  for (const auto& [id, c] : cache_) {
    // Status and labels can be read without beat_mu, since under a shared mu_ heartbeats change
    // only the heartbeat time and the boot id.
    const state::AgentRecord& rec = c.rec;
    if (!filter.Status.empty() && rec.Status != filter.Status) continue;
    if (!filter.LabelKey.empty()) {
      if (!rec.Labels) continue;
      auto l = rec.Labels->find(filter.LabelKey);
      if (l == rec.Labels->end()) continue;
      // An empty LabelValue accepts any value of the key.
      if (!filter.LabelValue.empty() && l->second != filter.LabelValue) continue;
    }
    // Only matching records use up the offset. With matches A, B, C, D, an offset of 1 and a limit
    // of 2 give B and C.
    if (skip > 0) {
      --skip;
      continue;
    }
    // A limit of zero or less means no limit.
    if (filter.Limit > 0 && static_cast<int64_t>(out.size()) >= filter.Limit) break;
    out.push_back(snapshot(c));
  }
  return out;
}

Counts ConnectionManager::Counts() const {
  // Qualified, because inside the class the plain name means this method.
  controlplane::Counts c;
  std::shared_lock lk(mu_);
  // Counts every cached agent, so Total exceeds the sum of the others if a record has a status not
  // listed below.
  c.Total = static_cast<int64_t>(cache_.size());
  for (const auto& [id, entry] : cache_) {
    const std::string& status = entry.rec.Status;
    if (status == kAgentStatusPending) {
      ++c.Pending;
    } else if (status == kAgentStatusConnected) {
      ++c.Connected;
    } else if (status == kAgentStatusStale) {
      ++c.Stale;
    } else if (status == kAgentStatusDisabled) {
      ++c.Disabled;
    }
  }
  return c;
}

// ---- stale sweep ----

// Silence is elapsed time, so it is measured on the monotonic clock: a step
// of the wall clock neither makes a beating agent stale nor hides a silent
// one.
void ConnectionManager::SweepStale(const Context& ctx) {
  // Fixed once for the whole sweep. With 100 s on the clock and stale_after_ at 30 s the cutoff is
  // 70 s: a last beat at 69 s is stale, one at 70 s is not.
  const auto cutoff = mono_() - stale_after_;
  std::vector<std::string> candidates;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, entry] : cache_) {
      if (entry.rec.Status == kAgentStatusConnected && beatBefore(entry, cutoff)) {
        candidates.push_back(id);
      }
    }
  }
  // Candidates are only a first pick; the store calls follow after mu_ is released.
  for (const auto& id : candidates) {
    bool marked = false;
    Error failure;
    {
      // Taken anew for each agent, so other status changes can go ahead between two agents.
      std::lock_guard guard(status_mu_);
      {
        std::shared_lock lk(mu_);
        auto it = cache_.find(id);
        // A revival, Disable, Enable or a fresh heartbeat came first.
        if (it == cache_.end() || it->second.rec.Status != kAgentStatusConnected ||
            !beatBefore(it->second, cutoff)) {
          continue;
        }
      }
      // After a failure the cached status stays connected, so the next sweep tries again if the
      // agent is still silent.
      if (auto st = store_->UpdateAgentStatus(ctx, id, kAgentStatusStale); !st) {
        failure = st.error();
      } else {
        std::unique_lock lk(mu_);
        if (auto it = cache_.find(id); it != cache_.end()) {
          it->second.rec.Status = std::string(kAgentStatusStale);
        }
        marked = true;
      }
    }
    // Logged after status_mu_ is released. Agents skipped by the continue above are not logged.
    if (marked) {
      log_.Info("controlplane: agent marked stale", logging::Str("agent_id", id));
    } else {
      log_.Warn("controlplane: mark stale failed", logging::Str("agent_id", id),
                logging::Err(failure));
    }
  }
}

}  // namespace qmhub::controlplane
