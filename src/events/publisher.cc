#include "events/publisher.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dbutil/db.h"
#include "kit/channel.h"
#include "metrics/registry.h"
#include "nats/jetstream_publish.h"
#include "nats/limits.h"
#include "nats/manager.h"

namespace qmhub::events {
namespace {

// The type becomes subject tokens; the source is bounded alike, so that no
// caller text on the bus grows without limit.
Status checkLimits(const Event& e) {
  Status st = nats::CheckSubjectText("type", e.Type.String());
  if (st && e.Source.size() > nats::kMaxSubjectTextBytes) {
    st = Unexpected(Errorf("source: {} bytes, at most {}", e.Source.size(),
                           nats::kMaxSubjectTextBytes));
  }
  if (!st) return Unexpected(Errorf("{}: {}", kErrInvalidEvent, st.error()));
  return Ok();
}

}  // namespace

void Metrics::RecordEmit(const EventType& type, Severity severity) const {
  if (!emitted_) return;
  emitted_->With({{"type", type.String()}, {"severity", severity.String()}}).Inc();
}

void Metrics::RecordFilterFailure() const {
  if (!filter_failures_) return;
  filter_failures_->Inc();
}

Result<Metrics> NewMetrics(metrics::Registry* registry) {
  Metrics m;
  if (registry == nullptr) return m;
  auto c = registry->NewCounter({.Name = std::string(kEmittedMetric),
                                 .Help = "Events emitted onto the bus, by type and severity.",
                                 .Labels = {"type", "severity"}});
  if (!c) return Unexpected(Wrap(c.error(), "events: register metrics"));
  m.emitted_ = *c;
  auto f = registry->NewCounter(
      {.Name = std::string(kFilterFailuresMetric),
       .Help = "Subscription filter evaluations that failed, each excluding its event."});
  if (!f) return Unexpected(Wrap(f.error(), "events: register metrics"));
  m.filter_failures_ = *f;
  return m;
}

PublisherOption WithStore(EventStore* store) {
  return [store](PublisherConfig& c) { c.store = store; };
}
PublisherOption WithBufferSize(int64_t size) {
  return [size](PublisherConfig& c) {
    if (size > 0) c.bufferSize = static_cast<std::size_t>(size);
  };
}
PublisherOption WithFlushTimeout(Duration timeout) {
  return [timeout](PublisherConfig& c) {
    if (timeout > Duration::zero()) c.flushTimeout = timeout;
  };
}
PublisherOption WithLogger(std::optional<logging::Logger> logger) {
  return [logger = std::move(logger)](PublisherConfig& c) {
    if (logger) c.logger = *logger;
  };
}
PublisherOption WithMetrics(Metrics metrics) {
  return [metrics](PublisherConfig& c) { c.metrics = metrics; };
}

// The queue and the worker task. Closing the queue is the stop signal: the
// worker then takes what is left and ends.
struct JetStreamPublisher::Worker {
  explicit Worker(std::size_t capacity) : queue(capacity) {}

  Channel<std::shared_ptr<const Event>> queue;
  Context ctx;
  CancelFunc cancel;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

JetStreamPublisher::JetStreamPublisher(std::shared_ptr<nats::JetStreamContext> js,
                                       std::string cluster,
                                       const std::vector<PublisherOption>& options)
    : js_(std::move(js)), cluster_(std::move(cluster)) {
  for (const auto& opt : options) {
    if (opt) opt(cfg_);
  }
  worker_ = std::make_unique<Worker>(cfg_.bufferSize);
  if (cfg_.store != nullptr) {
    backlog_ = std::make_unique<PublishBacklog>(
        cfg_.store,
        [this](const Context& ctx, const Event& e) -> Status {
          auto body = MarshalJSON(e);
          if (!body) return Unexpected(Wrap(body.error(), "events: marshal"));
          // Each try waits no longer than one publish does.
          auto [one, release] = WithTimeout(ctx, nats::kJetStreamPublishWait);
          Status st = send(one, e, *body, true);
          release();
          return st;
        },
        cfg_.logger);
  }
}

JetStreamPublisher::~JetStreamPublisher() {
  (void)Stop(Context::Background());  // a destructor has nobody to tell
  if (worker_->thread.joinable()) worker_->thread.join();
  backlog_.reset();
}

std::unique_ptr<JetStreamPublisher> NewJetStreamPublisher(
    std::shared_ptr<nats::JetStreamContext> js, std::string cluster,
    const std::vector<PublisherOption>& options) {
  return std::make_unique<JetStreamPublisher>(std::move(js), std::move(cluster), options);
}

Status JetStreamPublisher::Start(const Context& /*ctx*/) {
  bool expected = false;
  if (!used_.compare_exchange_strong(expected, true)) {
    return Unexpected(Error("events: publisher already started"));
  }
  // The worker's context is its own: a caller's cancellation does not end
  // the draining.
  std::tie(worker_->ctx, worker_->cancel) = WithCancel(Context::Background());
  started_.store(true);
  worker_->thread = std::thread([this] { run(); });
  if (backlog_) backlog_->Start();
  return Ok();
}

Status JetStreamPublisher::Stop(const Context& ctx) {
  bool expected = true;
  if (!started_.compare_exchange_strong(expected, false)) return Ok();
  Worker& w = *worker_;
  w.queue.Close();
  {
    auto reg = ctx.OnDone([&w] {
      std::lock_guard lk(w.mu);
      w.cv.notify_all();
    });
    std::unique_lock lk(w.mu);
    w.cv.wait(lk, [&] { return w.finished || ctx.Done(); });
    if (!w.finished) {
      lk.unlock();
      w.cancel();
      // past the deadline: the backlog keeps what it could not send
      if (backlog_) (void)backlog_->Stop(ctx);
      return Unexpected(ctx.Err());
    }
  }
  w.cancel();
  if (w.thread.joinable()) w.thread.join();
  // The marks of what the worker published are written last.
  if (backlog_) return backlog_->Stop(ctx);
  return Ok();
}

void JetStreamPublisher::run() {
  Worker& w = *worker_;
  for (;;) {
    auto next = w.queue.Receive(Context::Background());
    if (!next) break;  // closed and empty
    const Event& e = **next;
    if (auto st = publish(w.ctx, e); !st) {
      failed_.fetch_add(1);
      cfg_.logger.Warn("events: async publish failed", logging::Str("event_id", e.ID),
                       logging::Str("event_type", e.Type.String()),
                       logging::Str("subject", e.Subject), logging::Err("error", st.error()));
    }
  }
  std::lock_guard lk(w.mu);
  w.finished = true;
  w.cv.notify_all();
}

Status JetStreamPublisher::Publish(const Context& ctx, const Event& event) {
  if (!started_.load()) return Unexpected(kErrPublisherNotStarted);
  return publish(ctx, event);
}

Status JetStreamPublisher::publish(const Context& ctx, const Event& event) {
  if (auto st = event.Validate(); !st) return st;
  if (auto st = checkLimits(event); !st) return st;
  const Event* e = &event;
  Event stamped;
  if (event.Subject.empty()) {
    stamped = event;
    if (auto s = stamped.StampSubject(cluster_); !s) return Unexpected(s.error());
    e = &stamped;
  }
  // The message is made, and checked against the broker's limit, before
  // anything is stored: an event the broker would refuse is refused here,
  // so that no caller's retry stores it a second time.
  auto body = MarshalJSON(*e);
  if (!body) return Unexpected(Wrap(body.error(), "events: marshal"));
  if (js_) {
    const int64_t max = js_->MaxPayload();
    if (max > 0 && static_cast<int64_t>(body->size()) > max) {
      return Unexpected(Errorf("{}: the message is {} bytes, the bus takes at most {}",
                               kErrEventTooLarge, body->size(), max));
    }
  }
  // The stored copy is committed, readable by everyone, before the publish
  // starts; the publish then overlaps the commit's flush to disk, and the
  // call succeeds only once both are done.
  dbutil::DeferredFlush flush;
  if (cfg_.store != nullptr) {
    if (backlog_) backlog_->Begin(e->ID);
    if (auto st = cfg_.store->StoreUnpublished(flush.Bind(ctx), *e); !st) {
      if (backlog_) backlog_->Abandon(e->ID);
      return Unexpected(Wrap(st.error(), "events: store"));
    }
  }
  Status sent = send(ctx, *e, *body, false);
  Status kept = flush.Wait();
  if (!sent) {
    if (cfg_.store == nullptr || !kept) return sent;
    // Stored: the backlog publishes it once the bus takes events again.
    return Unexpected(Error(fmt::format("{} (the event is stored as {} and is published once the "
                                        "bus takes events again)",
                                        sent.error().message(), e->ID),
                            {sent.error(), Error(kErrStoredNotPublished)}));
  }
  if (!kept) return Unexpected(Wrap(kept.error(), "events: store"));
  cfg_.metrics.RecordEmit(e->Type, e->Severity);
  return Ok();
}

Status JetStreamPublisher::send(const Context& ctx, const Event& e, std::string_view body,
                                bool retry) {
  Status sent = Ok();
  if (!js_) {
    sent = Unexpected(Error("events: jetstream publish: no JetStream context"));
  } else if (auto st = nats::PublishJetStream(ctx, *js_, e.Subject, body, e.ID); !st) {
    sent = Unexpected(Wrap(st.error(), "events: jetstream publish"));
  }
  {
    // A caller's own cancellation says nothing of the bus; nor does a retry
    // of the backlog, which may be an event no stream takes.
    std::lock_guard lk(bus_mu_);
    if (sent) {
      bus_error_ = Error();
    } else if (!ctx.Done() && !retry) {
      bus_error_ = sent.error();
    }
  }
  // The backlog's own sends are its to account for.
  if (backlog_ && !retry) {
    if (sent) {
      backlog_->Published(e.ID);
    } else {
      backlog_->Failed(e.ID);
    }
  }
  return sent;
}

Status JetStreamPublisher::BusHealth() const {
  std::lock_guard lk(bus_mu_);
  if (bus_error_.empty()) return Ok();
  return Unexpected(bus_error_);
}

Status JetStreamPublisher::PublishAsync(const Context& ctx, const Event& event) {
  if (!started_.load()) return Unexpected(kErrPublisherNotStarted);
  if (auto st = event.Validate(); !st) return st;
  if (auto st = checkLimits(event); !st) return st;
  auto e = std::make_shared<Event>(event);
  if (e->Subject.empty()) {
    if (auto s = e->StampSubject(cluster_); !s) return Unexpected(s.error());
  }
  std::shared_ptr<const Event> item = std::move(e);
  if (worker_->queue.TrySend(item)) return Ok();
  if (worker_->queue.Closed()) return Unexpected(kErrPublisherNotStarted);

  auto [wait_ctx, release] = WithTimeout(ctx, cfg_.flushTimeout);
  Status st = worker_->queue.Send(wait_ctx, std::move(item));
  release();
  if (st) return Ok();
  if (Is(st, kErrChannelClosed)) return Unexpected(kErrPublisherNotStarted);
  if (ctx.Done()) return Unexpected(ctx.Err());
  return Unexpected(kErrPublisherBufferFull);
}

}  // namespace qmhub::events
