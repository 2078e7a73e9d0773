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

// A JetStream context on the manager's connection; keeps that connection
// alive while held.
class JetStreamContext {
 public:
  virtual ~JetStreamContext() = default;
  virtual __jsCtx* native() const = 0;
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

// Stream limits from the nats.jetstream settings.
StreamLimits StreamLimitsFromConfig(const config::JetStreamConfig& js);
// De-duplication settings from the nats.dedup settings.
DedupSettings DedupSettingsFromConfig(const config::DedupConfig& d);

}  // namespace qmhub::nats
