#pragma once

// Joins one or more external NATS brokers (mode "external"). The configured
// endpoints are ordered by priority and handed to the client as one URL
// list; the client's disconnect, reconnect and close notices keep a live
// state per endpoint, a circuit breaker per endpoint receives the outcome
// of every publish and round-trip probe, and the manager asks here for
// health, snapshots and the connection.
//
//   auto cm = NewConnectionManager(log, cfg.NATS);   // no I/O
//   if (auto st = (*cm)->Start(ctx); !st) ...          // "nats: connect [...]: ..."
//   (*cm)->publishBytes(ctx, subject, bytes);
//   (*cm)->Shutdown(ctx);
//
// Lock order: the manager's mutex, then this one's lock, then an endpoint
// state's lock or a breaker's mutex. Publishing, recording and probing let
// go of this lock before they touch a state or a breaker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/nats.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "nats/breaker.h"
#include "nats/endpoint_snapshot.h"

struct __natsConnection;  // the client library's connection
struct __natsOptions;     // the client library's connection options

namespace qmhub::nats {

struct Endpoint {
  std::string URL;
  std::string Scheme;  // lower case; empty when the URL does not parse
  std::string Auth;
  int64_t Priority = 0;
  int64_t Weight = 0;
  std::vector<std::string> Tags;
};

// The URL's scheme in lower case; empty without a well-formed "scheme://".
std::string schemeFromURL(std::string_view url);
// nats.endpoints when it has entries, else nats.urls (priority 0, weight 1,
// no tags), unsorted. Neither: "nats: no endpoints configured".
Result<std::vector<Endpoint>> endpointsFromConfig(const config::NATSConfig& cfg);
// Stable: higher priority first, equal priorities by URL in byte order.
void sortEndpointsByPriority(std::vector<Endpoint>& eps);

// The wait before reconnect attempt `attempt`: base doubled (attempt - 1)
// times up to cap, then scaled by 1 + (2u - 1) * jitter with u from
// uniform() in [0, 1). An attempt below 1 gives base without jitter. A cap
// of 0 means no cap (the doubling saturates instead of overflowing), so
// that a zero setting can never make the client spin.
Duration reconnectDelay(int attempt, Duration base, Duration cap, double jitter,
                        const std::function<double()>& uniform);

// Trust and identity for TLS connections. Empty fields keep the client's
// defaults (the system's trusted roots, no client certificate).
struct TLSSettings {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

class ConnectionStrategy {
 public:
  virtual ~ConnectionStrategy() = default;
  // Connects with opts (the list of URLs is ep.URL); the caller owns the
  // connection it returns.
  virtual Result<__natsConnection*> Connect(const Endpoint& ep, __natsOptions* opts) = 0;
  virtual std::string Scheme() const = 0;
};

class DirectStrategy final : public ConnectionStrategy {
 public:
  Result<__natsConnection*> Connect(const Endpoint& ep, __natsOptions* opts) override;
  std::string Scheme() const override { return "nats"; }
};

class TLSStrategy final : public ConnectionStrategy {
 public:
  explicit TLSStrategy(std::optional<TLSSettings> tls = std::nullopt) : tls_(std::move(tls)) {}
  Result<__natsConnection*> Connect(const Endpoint& ep, __natsOptions* opts) override;
  std::string Scheme() const override { return "tls"; }

 private:
  std::optional<TLSSettings> tls_;
};

class StrategySelector {
 public:
  explicit StrategySelector(std::optional<TLSSettings> tls = std::nullopt) : tls_(std::move(tls)) {}
  // The TLS strategy for "tls" in any letter case, else the direct one.
  ConnectionStrategy& Select(std::string_view scheme);

 private:
  DirectStrategy direct_;
  TLSStrategy tls_;
};

// What the server leaves at its defaults and tests adjust.
struct ConnectionManagerOptions {
  // Stamps statuses and times the breakers; null: the system clock.
  BreakerClock clock;
  Duration probe_interval{5 * kSecond};
  Duration probe_timeout{1 * kSecond};
  // Handed to the TLS strategy; absent: the client's defaults.
  std::optional<TLSSettings> tls;
  // Told, on a thread of the client's, when the connection ended without
  // Shutdown asking for it (Reconnect makes a new one), and when the client
  // reconnected by itself.
  std::function<void()> on_closed;
  std::function<void()> on_reconnected;
};

class ConnectionManager {
 public:
  ~ConnectionManager();  // shuts down what still runs
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  Status Start(const Context& ctx);
  Status Shutdown(const Context& ctx);  // always succeeds
  // After the connection has ended on its own: one new connection over the
  // same endpoints (Start's failure texts). Nothing to do while the current
  // one is still open.
  Status Reconnect(const Context& ctx);
  Status Health(const Context& ctx) const;
  Status publishBytes(const Context& ctx, std::string_view subject, std::string_view data);

  // The URL the client reports while connected.
  std::optional<std::string> ActiveEndpoint() const;
  std::vector<Endpoint> Endpoints() const;
  // One per endpoint, in priority order.
  std::vector<EndpointSnapshot> Snapshot() const;
  // The current connection (kept alive while held); null before Start and
  // after Shutdown.
  std::shared_ptr<__natsConnection> Connection() const;

  // One round-trip probe of the active endpoint, as the probe task runs it.
  void ProbeOnce();

  struct Impl;

 private:
  friend Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(logging::Logger,
                                                                         const config::NATSConfig&,
                                                                         ConnectionManagerOptions);
  explicit ConnectionManager(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Fails for a mode other than "external" ("nats: ConnectionManager requires
// mode=external, got %q") and without endpoints.
Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(logging::Logger log,
                                                                const config::NATSConfig& cfg,
                                                                ConnectionManagerOptions opts = {});

}  // namespace qmhub::nats
