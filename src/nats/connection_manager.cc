/*
 * Keeps one client connection over all configured endpoints and turns what happens on it into
 * endpoint states and breaker outcomes. NewConnectionManager builds the states and breakers, Start
 * connects and launches the probe thread, and Shutdown ends both for good. Outcomes come from
 * three sides: the client's notices, publish results and periodic round-trip probes. Notices reach
 * Impl through a weak reference, so a late one finds nothing to act on once Impl is gone. The
 * connection, the started and stopped flags and last_active are guarded by mu; publishing and
 * probing copy the connection pointer under it and then work without it.
 */
#include "nats/connection_manager.h"

#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "kit/text.h"
#include "nats/client_text.h"
#include "nats/endpoint_state.h"

namespace qmhub::nats {

namespace {

// The URL the client is connected to; empty while it is not.
std::string connectedURL(natsConnection* nc) {
  // A URL too long for the buffer makes the library call fail, and so reads as not connected.
  char buf[1024] = {0};
  if (nc == nullptr || natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) return "";
  return buf;
}

std::string lastConnError(natsConnection* nc) {
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  if (s == NATS_OK) return "";
  if (text != nullptr && *text != '\0') return text;
  return natsStatus_GetText(s);
}

// Joins with single spaces inside brackets for error texts: two URLs give "[a b]", none gives
// "[]".
std::string urlList(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ' ';
    out += urls[i];
  }
  return out + "]";
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Hands the client the URLs of ep (one, or several joined by ",") as its
// server list.
natsStatus setServers(natsOptions* opts, const Endpoint& ep) {
  std::vector<std::string> urls;
  std::string_view rest = ep.URL;
  // Runs at least once, so a URL without a comma becomes a one-entry list. For "a,b" the first
  // pass takes "a" and leaves "b"; the second finds no comma, takes "b" and stops.
  while (true) {
    const auto comma = rest.find(',');
    urls.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The pointers borrow the strings in urls, so they are collected only after that vector has
  // stopped growing: a reallocation would leave them dangling.
  std::vector<const char*> ptrs;
  for (const auto& u : urls) ptrs.push_back(u.c_str());
  return natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
}

}  // namespace

std::string schemeFromURL(std::string_view url) {
  const auto pos = url.find("://");
  if (pos == std::string_view::npos || pos == 0) return "";
  std::string scheme;
  for (std::size_t i = 0; i < pos; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return "";
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return scheme;
}

Result<std::vector<Endpoint>> endpointsFromConfig(const config::NATSConfig& cfg) {
  std::vector<Endpoint> out;
  if (!cfg.Endpoints.empty()) {
    for (const auto& e : cfg.Endpoints) {
      // A URL without a well-formed scheme is still accepted; its empty Scheme later selects the
      // direct strategy.
      out.push_back(Endpoint{e.URL, schemeFromURL(e.URL), "", e.Priority, e.Weight, e.Tags});
    }
  } else {
    for (const auto& u : cfg.URLs) out.push_back(Endpoint{u, schemeFromURL(u), "", 0, 1, {}});
  }
  if (out.empty()) return Unexpected(Error("nats: no endpoints configured"));
  return out;
}

// The order also settles how the connection is made: connectLocked picks the strategy by the
// scheme of the first endpoint.
void sortEndpointsByPriority(std::vector<Endpoint>& eps) {
  std::stable_sort(eps.begin(), eps.end(), [](const Endpoint& a, const Endpoint& b) {
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    return a.URL < b.URL;
  });
}

// With base 2s and cap 30s, attempt 4 doubles three times to 16s; attempt 6 reaches 32s and is cut
// to 30s. Jitter is applied after the cap and can exceed it: with jitter 0.1 and u = 0.75 the
// factor is 1.05, so 30s becomes 31.5s.
Duration reconnectDelay(int attempt, Duration base, Duration cap, double jitter,
                        const std::function<double()>& uniform) {
  if (attempt < 1) return base;
  const Duration limit = cap > Duration{0} ? cap : Duration::max();
  Duration d = base;
  for (int i = 1; i < attempt && d < limit; ++i) {
    // Tested before doubling, because signed overflow is undefined; beyond half the range the
    // delay jumps straight to the limit.
    if (d.count() > std::numeric_limits<int64_t>::max() / 2) {
      d = limit;
      break;
    }
    d *= 2;
  }
  // Covers a base already above the cap, for which the loop body never runs, and a last doubling
  // that went past it.
  d = std::min(d, limit);
  if (jitter == 0) return d;
  // Without a random source, 0.5 makes the factor exactly 1, so the delay keeps its length
  // whatever the jitter.
  const double u = uniform ? uniform() : 0.5;
  const double scaled = static_cast<double>(d.count()) * (1 + (2 * u - 1) * jitter);
  // A jitter above 1 can make the factor negative, and a large one can leave the integer range.
  // Both ends are clamped before the cast, since converting an out-of-range double is undefined.
  if (scaled <= 0) return Duration{0};
  if (scaled >= static_cast<double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  return Duration{static_cast<int64_t>(scaled)};
}

Result<natsConnection*> DirectStrategy::Connect(const Endpoint& ep, natsOptions* opts) {
  natsConnection* nc = nullptr;
  natsStatus s = setServers(opts, ep);
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s != NATS_OK) {
    return Unexpected(Errorf("direct connect {}: {}", Quote(ep.URL), ClientError(s)));
  }
  return nc;
}

Result<natsConnection*> TLSStrategy::Connect(const Endpoint& ep, natsOptions* opts) {
  natsConnection* nc = nullptr;
  natsStatus s = setServers(opts, ep);
  if (s == NATS_OK) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && tls_ && !tls_->ca_file.empty()) {
    s = natsOptions_LoadCATrustedCertificates(opts, tls_->ca_file.c_str());
  }
  // The certificate file alone decides whether a client identity is loaded; a key file without one
  // is not read.
  if (s == NATS_OK && tls_ && !tls_->cert_file.empty()) {
    s = natsOptions_LoadCertificatesChain(opts, tls_->cert_file.c_str(), tls_->key_file.c_str());
  }
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s != NATS_OK) {
    return Unexpected(Errorf("tls connect {}: {}", Quote(ep.URL), ClientError(s)));
  }
  return nc;
}

// An empty or unknown scheme gets the direct strategy. The reference is to a member, so it is
// valid only as long as the selector.
ConnectionStrategy& StrategySelector::Select(std::string_view scheme) {
  if (equalFoldASCII(scheme, "tls")) return tls_;
  return direct_;
}

// ---- the connection manager ----

// What the client's notices reach; freed by the closed notice, the last one
// the client gives.
struct NoticeTarget {
  // Weak, because Impl holds the connection whose callbacks hold this target; an owning pointer
  // here would form a cycle and keep Impl alive.
  std::weak_ptr<ConnectionManager::Impl> impl;
};

// Must be owned by a shared_ptr, since connectLocked hands out weak_from_this(). The endpoint list
// and the keys of states and breakers are fixed before Start, and both maps have the same keys.
// Methods ending in Locked expect the caller to hold mu.
struct ConnectionManager::Impl : std::enable_shared_from_this<Impl> {
  config::NATSConfig cfg;
  std::vector<Endpoint> endpoints;
  StrategySelector selector;
  logging::Logger log;
  BreakerClock now;
  Duration probe_interval;
  Duration probe_timeout;
  std::function<void()> on_closed;
  std::function<void()> on_reconnected;

  // Separate from mu because the reconnect delay is computed in a client callback that does not
  // hold mu.
  std::mutex rng_mu;
  std::mt19937_64 rng;

  mutable std::shared_mutex mu;
  bool started = false;
  bool stopped = false;
  std::shared_ptr<natsConnection> conn;
  std::map<std::string, std::shared_ptr<EndpointState>> states;
  std::map<std::string, std::shared_ptr<Breaker>> breakers;
  // The URL last marked connected: by the time its disconnect notice is
  // handled the client reports no URL, or already the next one.
  std::string last_active;

  // The probe task and its stop signal.
  std::mutex probe_mu;
  std::condition_variable probe_cv;
  bool probe_stop = false;
  std::jthread probe;

  Impl(config::NATSConfig c, std::vector<Endpoint> eps, logging::Logger l,
       ConnectionManagerOptions o)
      : cfg(std::move(c)),
        endpoints(std::move(eps)),
        selector(std::move(o.tls)),
        log(std::move(l)),
        now(o.clock ? std::move(o.clock) : BreakerClock(&Time::Now)),
        probe_interval(o.probe_interval),
        probe_timeout(o.probe_timeout),
        on_closed(std::move(o.on_closed)),
        on_reconnected(std::move(o.on_reconnected)),
        rng(static_cast<uint64_t>(Time::Now().UnixNano())) {}

  double uniform() {
    std::lock_guard lk(rng_mu);
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The
    // largest result is 1 - 2^-53, so 1 is never returned.
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
  }

  void setAllStatusLocked(std::string_view status) {
    const Time t = now();
    for (auto& [url, st] : states) st->SetStatus(status, t);
  }

  // Ends the connecting phase: the endpoint in use becomes connected and counts a success, and the
  // others still connecting fall back to disconnected. Other statuses, such as failed, stay as
  // they were.
  void markActiveLocked(const std::string& url) {
    const Time t = now();
    for (auto& [u, st] : states) {
      if (u == url) {
        st->SetStatus(kEndpointConnected, t);
        st->RecordSuccess();
        breakers[u]->OnSuccess();
      } else if (st->Status() == kEndpointConnecting) {
        st->SetStatus(kEndpointDisconnected, t);
      }
    }
    // A URL that is not a configured endpoint leaves last_active unchanged, since no state could
    // be charged for losing it.
    if (states.count(url) != 0) last_active = url;
  }

  // Returns shared copies so that callers can update the state and breaker after mu is released.
  // The pair is null for an unknown URL, such as a cluster member the client discovered by itself.
  std::pair<std::shared_ptr<EndpointState>, std::shared_ptr<Breaker>> lookup(
      const std::string& url) const {
    std::shared_lock lk(mu);
    auto s = states.find(url);
    if (s == states.end()) return {nullptr, nullptr};
    return {s->second, breakers.at(url)};
  }

  void recordSuccess(const std::string& url) {
    auto [st, br] = lookup(url);
    if (!st) return;
    st->RecordSuccess();
    br->OnSuccess();
  }

  void recordFailure(const std::string& url, std::string_view err) {
    auto [st, br] = lookup(url);
    if (!st) return;
    st->RecordFailure(err);
    br->OnFailure();
  }

  bool allBreakersOpenLocked() const {
    // Without this, an empty map would pass the loop and count as all open.
    if (breakers.empty()) return false;
    for (const auto& [url, br] : breakers) {
      // An open breaker whose open time is over turns half-open here, so a
      // recovered endpoint is not held open by a breaker nobody asks.
      if (br->Status() == kCircuitOpen) br->Allow();
      if (br->Status() != kCircuitOpen) return false;
    }
    return true;
  }

  void onDisconnect(natsConnection* nc);
  void onReconnect(natsConnection* nc);
  void onClosed(natsConnection* nc);
  // One client connection over every endpoint, with the notices; the
  // endpoint statuses on failure. Called with mu held for writing.
  Result<natsConnection*> connectLocked(const std::vector<std::string>& urls);

  // Makes a new connection to one of urls the current one (the old goes
  // with its last holder) and marks its endpoint active; its URL.
  Result<std::string> connectAndInstallLocked(const std::vector<std::string>& urls) {
    auto nc = connectLocked(urls);
    // conn is left as it was when connecting fails, so the caller can simply try again later.
    if (!nc) return Unexpected(nc.error());
    conn = std::shared_ptr<natsConnection>(*nc,
                                           [](natsConnection* c) { natsConnection_Destroy(c); });
    std::string active = connectedURL(*nc);
    markActiveLocked(active);
    return active;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& ep : endpoints) out.push_back(ep.URL);
    return out;
  }
  int64_t onReconnectDelay(int attempt);
  void probeOnce();
  void runProbe();
  void stopProbe();
};

namespace {

// A non-null result also keeps Impl alive until the callback using it returns.
std::shared_ptr<ConnectionManager::Impl> targetOf(void* closure) {
  return static_cast<NoticeTarget*>(closure)->impl.lock();
}

void disconnectedCB(natsConnection* nc, void* closure) {
  if (auto m = targetOf(closure)) m->onDisconnect(nc);
}

void reconnectedCB(natsConnection* nc, void* closure) {
  if (auto m = targetOf(closure)) m->onReconnect(nc);
}

// The target is freed even when Impl is already gone, and only after onClosed has returned, as all
// the callbacks share this one pointer.
void closedCB(natsConnection* nc, void* closure) {
  auto* target = static_cast<NoticeTarget*>(closure);
  if (auto m = target->impl.lock()) m->onClosed(nc);
  delete target;
}

int64_t reconnectDelayCB(natsConnection*, int attempts, void* closure) {
  if (auto m = targetOf(closure)) return m->onReconnectDelay(attempts);
  return 0;
}

// Only logs; endpoint states and breakers are not charged here. The connection's own error is
// preferred, with the text of the passed status as fallback.
void asyncErrorCB(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
  auto m = targetOf(closure);
  if (!m) return;
  std::string text = lastConnError(nc);
  if (text.empty()) text = natsStatus_GetText(err);
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_RECONNECTING) {
    m->log.Warn("nats reconnect attempt failed", logging::Str("err", text));
  } else {
    m->log.Warn("nats async error", logging::Str("err", text));
  }
}

}  // namespace

void ConnectionManager::Impl::onDisconnect(natsConnection* nc) {
  const std::string err = lastConnError(nc);
  // A close of our own is not an endpoint failure; the closed notice that
  // follows marks every endpoint.
  const bool closing = natsConnection_IsClosed(nc);
  std::string url;
  {
    std::unique_lock lk(mu);
    // Notices are handed over on a thread of their own, so the client may
    // already be connected elsewhere when this one is handled: the endpoint
    // that was lost is the one last marked connected.
    url = last_active.empty() ? connectedURL(nc) : last_active;
    auto s = states.find(url);
    if (s != states.end() && !closing) {
      s->second->SetStatus(kEndpointDisconnected, now());
      s->second->RecordFailure(err);
      breakers[url]->OnFailure();
    }
    // The lost endpoint is forgotten until markActiveLocked names the next one.
    last_active.clear();
  }
  log.Warn(Context::Background(), "nats endpoint disconnected", logging::Str("active", url),
           logging::Str("err", err));
}

void ConnectionManager::Impl::onReconnect(natsConnection* nc) {
  const std::string url = connectedURL(nc);
  {
    std::unique_lock lk(mu);
    markActiveLocked(url);
  }
  log.Info(Context::Background(), "nats endpoint reconnected", logging::Str("active", url));
  // Called after mu is released, so the callback may use methods that lock it, such as Health or
  // Connection.
  if (on_reconnected) on_reconnected();
}

void ConnectionManager::Impl::onClosed(natsConnection* nc) {
  bool unasked = false;
  {
    std::unique_lock lk(mu);
    // A connection already replaced has nothing more to say.
    if (conn && conn.get() != nc) return;
    setAllStatusLocked(kEndpointDisconnected);
    last_active.clear();
    // Shutdown sets stopped before it closes the connection, so a requested close neither warns
    // nor calls on_closed.
    unasked = started && !stopped;
  }
  if (unasked) {
    log.Warn(Context::Background(), "nats connection closed", logging::Str("err", lastConnError(nc)));
    if (on_closed) on_closed();
  }
}

int64_t ConnectionManager::Impl::onReconnectDelay(int attempt) {
  const Duration d = reconnectDelay(attempt, cfg.ReconnectWait, cfg.MaxReconnectDelay,
                                    cfg.ReconnectJitter, [this] { return uniform(); });
  // Truncates to whole milliseconds: 1.9ms becomes 1, and anything below 1ms becomes 0.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  log.Info(Context::Background(), "nats reconnect attempt", logging::Int("attempt", attempt),
           logging::Int("delay_ms", ms), logging::Int("max_reconnects", cfg.MaxReconnects));
  return ms;
}

void ConnectionManager::Impl::probeOnce() {
  std::shared_ptr<natsConnection> c;
  {
    std::shared_lock lk(mu);
    c = conn;
  }
  // Only a connected client is probed, so an outage does not add a failure on every probe
  // interval.
  if (!c || natsConnection_Status(c.get()) != NATS_CONN_STATUS_CONNECTED) return;
  const std::string url = connectedURL(c.get());
  if (url.empty()) return;
  if (auto [st, br] = lookup(url); br) {
    // Lets an open breaker whose time is over move to half-open; the probe
    // itself is the trial that closes it again.
    br->Allow();
  }

  // Shared by this call and the thread below, because after a timeout the thread still writes its
  // result when this frame is gone.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int64_t> rtt;  // nanoseconds; negative on error
  };
  auto slot = std::make_shared<Slot>();
  // The round-trip call takes no timeout, so it runs on a detached thread and only the wait is
  // bounded. The captured c keeps the connection from being destroyed while the call is still
  // running.
  std::thread([c, slot] {
    int64_t rtt = 0;
    const int64_t v = natsConnection_GetRTT(c.get(), &rtt) == NATS_OK ? rtt : -1;
    std::lock_guard lk(slot->mu);
    slot->rtt = v;
    slot->cv.notify_all();
  }).detach();

  std::optional<int64_t> got;
  {
    std::unique_lock lk(slot->mu);
    // The predicate covers both a spurious wakeup and a result stored before the wait began.
    slot->cv.wait_for(lk, probe_timeout, [&] { return slot->rtt.has_value(); });
    got = slot->rtt;
  }
  if (!got) {
    recordFailure(url, "rtt probe timeout");
  } else if (*got < 0) {
    recordFailure(url, "rtt probe failed");
  } else if (auto [st, br] = lookup(url); st) {
    st->RecordRTT(Duration{*got});
    st->RecordSuccess();
    br->OnSuccess();
  }
}

// Waits a full interval before the first probe. probe_mu is released during a probe so that
// stopProbe can set the flag meanwhile; the loop condition then sees it.
void ConnectionManager::Impl::runProbe() {
  std::unique_lock lk(probe_mu);
  while (!probe_stop) {
    if (probe_cv.wait_for(lk, probe_interval, [&] { return probe_stop; })) break;
    lk.unlock();
    probeOnce();
    lk.lock();
  }
}

// Must be called without mu: probeOnce locks mu, so joining while holding it could deadlock. The
// flag is set under probe_mu so that the wakeup cannot slip in between the thread's check and its
// wait.
void ConnectionManager::Impl::stopProbe() {
  {
    std::lock_guard lk(probe_mu);
    probe_stop = true;
  }
  probe_cv.notify_all();
  if (probe.joinable()) probe.join();
}

ConnectionManager::ConnectionManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectionManager::~ConnectionManager() {
  if (impl_) {
    [[maybe_unused]] auto st = Shutdown(Context::Background());
  }
}

Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(logging::Logger log,
                                                                const config::NATSConfig& cfg,
                                                                ConnectionManagerOptions opts) {
  if (cfg.Mode != config::kNATSModeExternal) {
    return Unexpected(
        Errorf("nats: ConnectionManager requires mode=external, got {}", Quote(cfg.Mode)));
  }
  auto eps = endpointsFromConfig(cfg);
  if (!eps) return Unexpected(eps.error());
  sortEndpointsByPriority(*eps);
  auto impl = std::make_shared<ConnectionManager::Impl>(cfg, std::move(*eps), std::move(log),
                                                        std::move(opts));
  for (const auto& ep : impl->endpoints) {
    // Endpoints with the same URL share one state and one breaker, though each keeps its own entry
    // in the endpoint list.
    if (impl->states.count(ep.URL) != 0) continue;
    impl->states[ep.URL] = std::make_shared<EndpointState>(ep.URL);
    impl->breakers[ep.URL] = NewBreaker(cfg.CircuitBreaker, impl->now);
  }
  // The constructor is private and open only to this friend function, which rules out
  // std::make_unique.
  return std::unique_ptr<ConnectionManager>(new ConnectionManager(std::move(impl)));
}

Result<natsConnection*> ConnectionManager::Impl::connectLocked(
    const std::vector<std::string>& urls) {
  setAllStatusLocked(kEndpointConnecting);
  // One strategy serves the whole list: if the first endpoint's scheme is "tls", all the URLs are
  // connected through the TLS strategy.
  ConnectionStrategy& strategy = selector.Select(endpoints.front().Scheme);
  // A raw pointer because the C callbacks take void*. After a successful connect the closed notice
  // owns it; on failure it is deleted below.
  auto* target = new NoticeTarget{weak_from_this()};
  natsOptions* o = nullptr;
  natsStatus s = natsOptions_Create(&o);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, disconnectedCB, target);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, reconnectedCB, target);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, closedCB, target);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(o, reconnectDelayCB, target);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, asyncErrorCB, target);
  if (s == NATS_OK) s = natsOptions_SetName(o, "qmhub");
  // Publishes that a peer waits on (commands, enrolment replies) leave at
  // once rather than with the client library's next flush.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(o, true);
  // Subscriptions share the library's pool of delivery threads.
  if (s == NATS_OK) s = UseSharedDelivery(o);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, static_cast<int>(cfg.MaxReconnects));
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectWait(
        o, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ReconnectWait).count());
  }
  if (s == NATS_OK && !cfg.Token.empty()) s = natsOptions_SetToken(o, cfg.Token.c_str());
  if (s == NATS_OK && !cfg.Credential.empty()) {
    // With a null seed file the library reads both the user JWT and the seed from the one
    // credentials file.
    s = natsOptions_SetUserCredentialsFromFiles(o, cfg.Credential.c_str(), nullptr);
  }
  // Only a starting value; both branches below replace it.
  Result<natsConnection*> nc = Unexpected(Error(""));
  if (s != NATS_OK) {
    nc = Unexpected(ClientError(s));
  } else {
    // The comma-joined list is what setServers splits again, which lets a strategy take several
    // URLs through one Endpoint.
    std::string joined;
    for (const auto& u : urls) joined += (joined.empty() ? "" : ",") + u;
    Endpoint all{joined, endpoints.front().Scheme, "", 0, 0, {}};
    nc = strategy.Connect(all, o);
  }
  // The options are released on both paths; a connection works on its own copy of them.
  if (o != nullptr) natsOptions_Destroy(o);

  if (!nc) {
    // No connection was made, so the client gives no notices.
    delete target;
    // The client gives one error for the whole list, so every endpoint is marked failed with the
    // same text. The breakers are not told.
    const Time t = now();
    for (auto& [url, st] : states) {
      st->SetStatus(kEndpointFailed, t);
      st->RecordFailure(nc.error().message());
    }
    return Unexpected(Errorf("nats: connect {}: {}", urlList(urls), nc.error()));
  }
  return nc;
}

Status ConnectionManager::Start(const Context&) {
  Impl& m = *impl_;
  // Held for writing through the whole connect, so health checks, publishes and notices wait until
  // the outcome is installed.
  std::unique_lock lk(m.mu);
  if (m.stopped) return Unexpected(Error("nats: connection manager already shut down"));
  if (m.started) return Ok();
  const std::vector<std::string> urls = m.urls();
  if (urls.empty()) return Unexpected(Error("nats: no endpoints to connect"));
  auto active = m.connectAndInstallLocked(urls);
  if (!active) return Unexpected(active.error());
  // Set only after a successful connect, so a failed Start can be called again; a further call
  // after success returns Ok at once.
  m.started = true;
  // The thread holds a plain pointer to Impl, which is sound because Shutdown, also run by the
  // destructor, joins it before impl_ is released.
  m.probe = std::jthread([impl = impl_.get()] { impl->runProbe(); });
  m.log.Info("nats connection manager started", logging::Strs("endpoints", urls),
             logging::Str("active", *active));
  return Ok();
}

Status ConnectionManager::Reconnect(const Context&) {
  Impl& m = *impl_;
  std::unique_lock lk(m.mu);
  if (m.stopped) return Unexpected(Error("nats: connection manager shut down"));
  if (!m.started) return Unexpected(Error("nats: connection manager not started"));
  // A client that is still reconnecting by itself is not closed, so it is left to finish.
  if (m.conn && !natsConnection_IsClosed(m.conn.get())) return Ok();
  auto active = m.connectAndInstallLocked(m.urls());
  if (!active) return Unexpected(active.error());
  m.log.Warn("nats connection manager reconnected", logging::Str("active", *active));
  return Ok();
}

Status ConnectionManager::Shutdown(const Context&) {
  Impl& m = *impl_;
  std::shared_ptr<natsConnection> c;
  {
    std::unique_lock lk(m.mu);
    // Shutting down before Start still sets stopped, so a later Start is refused.
    if (!m.started || m.stopped) {
      m.stopped = true;
      return Ok();
    }
    m.stopped = true;
    c = std::move(m.conn);
    m.conn.reset();
  }
  // Done after mu is released, because the probe thread and the closing notice both need that
  // lock.
  m.stopProbe();
  // Closing ends the connection for everyone, while the handle itself is destroyed only when the
  // last shared copy goes.
  if (c) natsConnection_Close(c.get());
  return Ok();
}

Status ConnectionManager::Health(const Context&) const {
  const Impl& m = *impl_;
  std::shared_lock lk(m.mu);
  if (m.stopped) return Unexpected(Error("nats: connection manager shut down"));
  if (!m.started || !m.conn) return Unexpected(Error("nats: connection manager not started"));
  const natsConnStatus st = natsConnection_Status(m.conn.get());
  if (st != NATS_CONN_STATUS_CONNECTED) {
    return Unexpected(Errorf("nats: not connected (status={})", ConnStatusName(st)));
  }
  // A shared lock is enough, although this can move a breaker to half-open: each breaker guards
  // its state with its own mutex.
  if (m.allBreakersOpenLocked()) {
    return Unexpected(Error("nats: all endpoint circuit breakers are open"));
  }
  return Ok();
}

Status ConnectionManager::publishBytes(const Context&, std::string_view subject,
                                       std::string_view data) {
  Impl& m = *impl_;
  std::shared_ptr<natsConnection> c;
  {
    std::shared_lock lk(m.mu);
    if (m.stopped) return Unexpected(Error("nats: connection manager shut down"));
    if (!m.started || !m.conn) return Unexpected(Error("nats: connection manager not started"));
    // The copy keeps the handle valid if Shutdown or Reconnect drops the manager's reference
    // during the publish.
    c = m.conn;
  }
  // The library needs a terminated subject, which a string_view does not promise; the data goes
  // with its length and may contain zero bytes.
  const std::string subj(subject);
  natsStatus s =
      natsConnection_Publish(c.get(), subj.c_str(), data.data(), static_cast<int>(data.size()));
  const std::string url = connectedURL(c.get());
  if (s != NATS_OK) {
    Error err = ClientError(s);
    if (!url.empty()) m.recordFailure(url, err.message());
    return Unexpected(Errorf("nats: publish {}: {}", Quote(subj), err));
  }
  // Success means the client took the message, not that a broker received it. While reconnecting,
  // the client can buffer a publish; it then reports no URL, and no endpoint is credited.
  if (!url.empty()) m.recordSuccess(url);
  return Ok();
}

std::optional<std::string> ConnectionManager::ActiveEndpoint() const {
  std::shared_ptr<natsConnection> c = Connection();
  if (!c || natsConnection_Status(c.get()) != NATS_CONN_STATUS_CONNECTED) return std::nullopt;
  std::string url = connectedURL(c.get());
  // The connection can drop between the status check and the URL query, so an empty URL is handled
  // too.
  if (url.empty()) return std::nullopt;
  return url;
}

// Needs no lock, as the list does not change after construction.
std::vector<Endpoint> ConnectionManager::Endpoints() const { return impl_->endpoints; }

std::vector<EndpointSnapshot> ConnectionManager::Snapshot() const {
  const Impl& m = *impl_;
  std::shared_lock lk(m.mu);
  std::vector<EndpointSnapshot> out;
  for (const auto& ep : m.endpoints) {
    EndpointSnapshot s = m.states.at(ep.URL)->Snapshot();
    // Only reads the breaker: one whose open time has passed still shows as open until a probe or
    // Health calls Allow.
    s.Circuit = m.breakers.at(ep.URL)->Status();
    out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<natsConnection> ConnectionManager::Connection() const {
  std::shared_lock lk(impl_->mu);
  return impl_->conn;
}

// Runs on the caller's thread and waits up to probe_timeout for the reply.
void ConnectionManager::ProbeOnce() { impl_->probeOnce(); }

}  // namespace qmhub::nats
