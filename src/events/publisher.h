#pragma once

// Puts events onto the bus: validated, given their subject, written to the
// event store first (when there is one), then published as JSON on the
// JetStream events stream and counted. Publish waits for all of it;
// PublishAsync hands the event to a bounded queue that one worker drains.
//
//   auto pub = NewJetStreamPublisher(manager.JetStream().value(), "default",
//                                    {WithStore(store.get()), WithMetrics(m)});
//   pub->Start(ctx);
//   pub->Publish(ctx, *NewEvent("agent.connect", "agents"));
//   pub->Stop(ctx);  // publishes what is still queued

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "events/backlog.h"
#include "events/event.h"
#include "events/store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "metrics/metrics.h"

namespace qmhub::metrics {
class Registry;
}
namespace qmhub::nats {
class JetStreamContext;
}

namespace qmhub::events {

inline constexpr std::string_view kEmittedMetric = "qmhub_events_emitted_total";

// The bus's own counter. A default-built Metrics is absent and counts
// nothing.
// Failed evaluations of subscription filters (each excluded its event).
inline constexpr std::string_view kFilterFailuresMetric = "qmhub_events_filter_failures_total";

class Metrics {
 public:
  Metrics() = default;
  // Adds 1 to the series of this type and severity name.
  void RecordEmit(const EventType& type, Severity severity) const;
  // Adds 1 to the failed filter evaluations.
  void RecordFilterFailure() const;
  bool absent() const { return !emitted_.has_value(); }

 private:
  friend Result<Metrics> NewMetrics(metrics::Registry* registry);
  std::optional<metrics::Counter> emitted_;
  std::optional<metrics::Counter> filter_failures_;
};

// Registers the counters; an absent registry gives absent metrics.
Result<Metrics> NewMetrics(metrics::Registry* registry);

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual Status Publish(const Context& ctx, const Event& event) = 0;
  virtual Status PublishAsync(const Context& ctx, const Event& event) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
};

struct PublisherConfig {
  EventStore* store = nullptr;  // must outlive the publisher's Stop; none: publish only
  std::size_t bufferSize = 1000;
  Duration flushTimeout = 100 * kMillisecond;
  logging::Logger logger{};
  Metrics metrics{};
};

using PublisherOption = std::function<void(PublisherConfig&)>;

PublisherOption WithStore(EventStore* store);
// Applied only when greater than 0.
PublisherOption WithBufferSize(int64_t size);
// Applied only when greater than 0.
PublisherOption WithFlushTimeout(Duration timeout);
// Applied only when a logger is given.
PublisherOption WithLogger(std::optional<logging::Logger> logger);
PublisherOption WithMetrics(Metrics metrics);

class JetStreamPublisher final : public EventPublisher {
 public:
  JetStreamPublisher(std::shared_ptr<nats::JetStreamContext> js, std::string cluster,
                     const std::vector<PublisherOption>& options);
  // Stops what still runs, without a deadline.
  ~JetStreamPublisher() override;
  JetStreamPublisher(const JetStreamPublisher&) = delete;
  JetStreamPublisher& operator=(const JetStreamPublisher&) = delete;

  // The whole sequence on the caller's context.
  Status Publish(const Context& ctx, const Event& event) override;
  // Validates, stamps and queues; waits for room at most the flush time-out.
  Status PublishAsync(const Context& ctx, const Event& event) override;
  // Once only: a second call, also after Stop, fails.
  Status Start(const Context& ctx) override;
  // Publishes what is queued, bounded by ctx; the worker's own context is
  // cancelled when ctx ends first, and ctx's error returned.
  Status Stop(const Context& ctx) override;

  // Queued events whose publish failed.
  uint64_t FailedPublishes() const { return failed_.load(); }

  // The bus as the last publish found it: the error of the last publish
  // when it failed (the stream did not take the event), else success. A
  // publish ended by its caller's context tells nothing and is passed over.
  Status BusHealth() const;

 private:
  struct Worker;
  Status publish(const Context& ctx, const Event& event);
  // The JetStream step, with the event id as the message id; records the
  // outcome for BusHealth (a failed retry of the backlog only clears
  // nothing) and tells the backlog.
  Status send(const Context& ctx, const Event& e, std::string_view body, bool retry);
  void run();

  std::shared_ptr<nats::JetStreamContext> js_;
  std::string cluster_;
  PublisherConfig cfg_;
  std::unique_ptr<Worker> worker_;
  // With a store: the marks of published events and the events stored but
  // not taken by the stream.
  std::unique_ptr<PublishBacklog> backlog_;
  mutable std::mutex bus_mu_;
  Error bus_error_;
  std::atomic<bool> started_{false};
  std::atomic<bool> used_{false};
  std::atomic<uint64_t> failed_{0};
};

// Not started; cannot fail.
std::unique_ptr<JetStreamPublisher> NewJetStreamPublisher(
    std::shared_ptr<nats::JetStreamContext> js, std::string cluster,
    const std::vector<PublisherOption>& options = {});

}  // namespace qmhub::events
