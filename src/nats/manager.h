#pragma once

// The server's one door to the NATS bus. In mode "embedded" it runs the
// broker as a supervised child and connects to it over loopback; in mode
// "external" it joins outside brokers through its ConnectionManager. Once up it
// ensures the JetStream streams, publishes envelopes with de-duplication,
// subscribes handlers and reports its health.
//
//   auto m = Manager::New(log, cfg.NATS);          // validates, no I/O
//   if (auto st = (*m)->Start(ctx); !st) ...       // "nats start: %w" upstream
//   (*m)->PublishEnvelope(ctx, (*m)->Subjects().AgentCommand(id), env);
//   (*m)->Shutdown(ctx);
//
// Start and Shutdown are each effective once and hold the manager's mutex
// throughout; every other operation holds it only to read the state.
//
// A connection that ends without Shutdown asking for it (the broker closed
// it, the client gave up reconnecting) is made again, and an embedded broker
// that exits is started again, with the reconnect back-off (nats.reconnectwait
// doubled per attempt up to nats.maxreconnectdelay, with jitter), for as long
// as the manager runs; every subscription is then made again on the new
// connection. Closes and reconnections are logged at warning.
//
// Subscriptions share the client's delivery threads (a small fixed pool), so a
// handler that blocks holds up the others on its thread: handlers hand work on.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/nats.h"
#include "envelope/envelope.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "nats/dedup.h"
#include "nats/endpoint_snapshot.h"
#include "nats/streams.h"
#include "nats/subjects.h"
#include "nats/transport.h"

struct __jsCtx;  // the client library's JetStream context

namespace qmhub::nats {

// A JetStream context on the manager's connection. The manager replaces a
// connection the broker closed: native() always answers the context of the
// current one, and every context it answered stays valid while the handle
// is held.
class JetStreamContext {
 public:
  virtual ~JetStreamContext() = default;
  virtual __jsCtx* native() const = 0;
  // Calls fn, on a thread of the manager's, each time the broker may have
  // lost what its push consumers were (a new connection, or the client's
  // own reconnection): consumers are to be made again. Stops once the
  // returned token is released. The default tells nothing (null token).
  virtual std::shared_ptr<void> OnRenewed(std::function<void()> fn) const;
  // The largest message body the broker takes, as the current connection
  // reports it; 0 when unknown (no connection). The default knows none.
  virtual int64_t MaxPayload() const;
};

class Manager final : public Subscriber, public NATSPublisher {
 public:
  // Validates cfg ("nats: invalid config: %w"), builds the subject builder
  // (its error unchanged) and, when enabled, the de-duplication window.
  static Result<std::unique_ptr<Manager>> New(logging::Logger log, const config::NATSConfig& cfg);
  // Shuts down what still runs.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const SubjectBuilder& Subjects() const;

  Status Start(const Context& ctx);
  Status Shutdown(const Context& ctx);

  Status PublishEnvelope(const Context& ctx, std::string_view subject,
                         const envelope::Envelope& env) override;
  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject,
                                                  MessageHandler handler) override;
  // The bytes as the client received them, on its delivery thread.
  Result<std::unique_ptr<Subscription>> SubscribeRaw(std::string_view subject,
                                                     RawMessageHandler handler) override;

  // Made anew with the client's defaults on every call.
  Result<std::shared_ptr<JetStreamContext>> JetStream() const;

  Status Health(const Context& ctx) const;
  // What the broker's JetStream answers now, asked within ctx (at most
  // kJetStreamProbeWait): its account and each of the server's streams.
  // Errors: "jetstream: broker does not answer within <wait>", "jetstream:
  // not enabled on the broker", "jetstream: stream %q is missing",
  // "jetstream: <client error>". Without a connection, Health's error.
  Status JetStreamHealth(const Context& ctx) const;
  bool Connected() const;
  // The Health error's text, or "connected (<embedded|external>, <url>)".
  std::string Detail() const;
  std::string ClientURL() const;
  // Empty outside external mode.
  std::vector<EndpointSnapshot> EndpointSnapshots() const;

  // The de-duplication window; null when disabled.
  Dedup* dedup() const;

 private:
  struct Impl;
  explicit Manager(std::unique_ptr<Impl> impl);
  // Subscribes with one of the two handlers.
  Result<std::unique_ptr<Subscription>> subscribe(std::string_view subject, MessageHandler handler,
                                                  RawMessageHandler raw);
  std::unique_ptr<Impl> impl_;
};

// In embedded mode with JetStream, the broker's JetStream is asked every
// kJetStreamWatchInterval; a broker that does not answer, or whose streams
// are missing and cannot be made again, kJetStreamWatchFailures times in a
// row is stopped (SIGTERM, SIGKILL after kJetStreamRestartGrace) and started
// again. A broker whose file store met a full disk stops answering for good
// and comes back with its stored messages once started again with room.
inline constexpr Duration kJetStreamWatchInterval = 2 * kSecond;
inline constexpr Duration kJetStreamProbeWait = 3 * kSecond;
inline constexpr int kJetStreamWatchFailures = 2;
inline constexpr Duration kJetStreamRestartGrace = 2 * kSecond;

// Stream limits from the nats.jetstream settings.
StreamLimits StreamLimitsFromConfig(const config::JetStreamConfig& js);
// De-duplication settings from the nats.dedup settings.
DedupSettings DedupSettingsFromConfig(const config::DedupConfig& d);

}  // namespace qmhub::nats
