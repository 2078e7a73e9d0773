#include "webhook/manager.h"

#include <algorithm>
#include <random>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "glob/glob.h"
#include "kit/ids.h"
#include "kit/json.h"
#include "kit/text.h"

namespace qmhub::webhook {
namespace {

constexpr int64_t kDefaultSlots = 32;
constexpr int64_t kDefaultMaxPayload = 1 << 20;
constexpr std::string_view kTestEventType = "webhook.test";
// How long a delivery's last save may take once its own context has ended
// (a subscription ended at shutdown), so that its row still gets its final
// status.
constexpr Duration kDetachedSaveBound = 5 * kSecond;

double uniformFraction() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::vector<glob::Pattern> compilePatterns(const std::vector<std::string>& patterns) {
  std::vector<glob::Pattern> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    auto c = glob::Pattern::Compile(p, glob::Dialect::kPath);
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

bool anyMatches(const std::vector<glob::Pattern>& patterns, std::string_view type) {
  for (const auto& p : patterns) {
    if (p.Match(type)) return true;
  }
  return false;
}

}  // namespace

struct Manager::Core {
  struct Cached {
    Subscription sub;
    std::vector<glob::Pattern> patterns;
  };
  using List = std::vector<Cached>;

  std::shared_ptr<SubscriptionStore> store;
  std::shared_ptr<webhook::Dispatcher> dispatcher;
  logging::Logger log;
  int64_t max_payload = kDefaultMaxPayload;
  RetryPolicy retry;
  std::function<std::string()> id_gen;
  std::function<Time()> now;
  std::function<double()> jitter;

  std::shared_mutex subs_mu;
  std::shared_ptr<const List> subs = std::make_shared<List>();

  // Delivery slots and the count of running delivery tasks.
  std::mutex run_mu;
  std::condition_variable run_cv;
  int64_t free_slots = kDefaultSlots;
  int64_t running = 0;

  Status refresh(const Context& ctx) {
    auto all = store->ListSubscriptions(ctx);
    if (!all) return Unexpected(Wrap(all.error(), "outbound: refresh subscriptions"));
    auto next = std::make_shared<List>();
    for (auto& s : *all) {
      if (!s.Enabled) continue;
      auto patterns = compilePatterns(s.Events);
      next->push_back({std::move(s), std::move(patterns)});
    }
    std::unique_lock lock(subs_mu);
    subs = std::move(next);
    return Ok();
  }

  std::shared_ptr<const List> cached() {
    std::shared_lock lock(subs_mu);
    return subs;
  }

  // A save under ctx, or, once ctx has ended, under a context with its values
  // but a short bound of its own instead of its cancellation.
  Status save(const Context& ctx, const DeliveryRecord& rec) {
    if (!ctx.Done()) return store->SaveDelivery(ctx, rec);
    auto [bounded, release] = WithTimeout(WithoutCancel(ctx), kDetachedSaveBound);
    auto st = store->SaveDelivery(bounded, rec);
    release();
    return st;
  }

  void saveLogged(const Context& ctx, const DeliveryRecord& rec) {
    if (auto st = save(ctx, rec); !st) {
      log.Warn("outbound manager save delivery", logging::Str("subscription", rec.SubscriptionID),
               logging::Str("delivery", rec.ID), logging::Str("status", rec.Status.value),
               logging::Err("error", st.error()));
    }
  }

  // A free slot; false when ctx ended first.
  bool acquire(const Context& ctx) {
    {
      std::lock_guard lock(run_mu);
      if (free_slots > 0) {
        --free_slots;
        ++running;
        return true;
      }
    }
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(run_mu);
      run_cv.notify_all();
    });
    std::unique_lock lock(run_mu);
    run_cv.wait(lock, [&] { return free_slots > 0 || ctx.Done(); });
    // A context that ended while this delivery waited wins over a slot
    // freed meanwhile: most likely the end that freed it (a request in
    // flight cut short), and nothing should be sent under it.
    if (ctx.Done() || free_slots <= 0) return false;
    --free_slots;
    ++running;
    return true;
  }

  void release() {
    std::lock_guard lock(run_mu);
    ++free_slots;
    --running;
    run_cv.notify_all();
  }

  void attempts(const Context& ctx, const Subscription& sub, const std::string& body,
                DeliveryRecord rec) {
    const int64_t total = sub.MaxRetries < 0 ? 1 : sub.MaxRetries + 1;
    for (int64_t n = 1;; ++n) {
      rec.Attempt = n;
      rec.DeliveredAt = now();
      DeliverResult r = dispatcher->Deliver(ctx, sub, body, rec.ID);
      rec.StatusCode = r.status;
      if (r.ok()) {
        rec.Status = kDeliverySuccess;
        rec.Error.clear();
        saveLogged(ctx, rec);
        return;
      }
      rec.Error = r.err.message();
      if (n >= total) {
        rec.Status = kDeliveryFailed;
        saveLogged(ctx, rec);
        return;
      }
      rec.Status = kDeliveryRetrying;
      saveLogged(ctx, rec);
      const int doublings = static_cast<int>(std::min<int64_t>(n - 1, 62));
      Duration wait =
          jitteredBackoff(retry.BaseBackoff, retry.MaxBackoff, doublings, jitter, retry.Jitter);
      if (auto st = ctxSleep(ctx, wait); !st) {
        rec.Status = kDeliveryFailed;
        rec.Error = st.error().message();
        saveLogged(ctx, rec);
        return;
      }
    }
  }
};

Manager::Manager() = default;

Manager::~Manager() {
  if (cancel_refresh_) cancel_refresh_();
  if (refresher_.joinable()) refresher_.join();
}

bool Manager::Matches(const std::vector<std::string>& patterns, std::string_view event_type) {
  return anyMatches(compilePatterns(patterns), event_type);
}

Status Manager::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return start_result_;
  started_ = true;
  if (!Store) {
    start_result_ = Unexpected(Error("outbound: manager: Store is required"));
    return start_result_;
  }
  if (!Dispatcher) {
    start_result_ = Unexpected(Error("outbound: manager: Dispatcher is required"));
    return start_result_;
  }
  auto core = std::make_shared<Core>();
  core->store = Store;
  core->dispatcher = Dispatcher;
  core->log = Logger;
  core->free_slots = MaxConcurrentDeliveries > 0 ? MaxConcurrentDeliveries : kDefaultSlots;
  core->max_payload = MaxPayloadBytes > 0 ? MaxPayloadBytes : kDefaultMaxPayload;
  core->retry = Retry;
  core->id_gen = IDGen ? IDGen : [] { return NewUUIDv4(); };
  core->now = Now ? Now : [] { return Time::Now(); };
  core->jitter = Jitterer ? Jitterer : uniformFraction;
  core_ = core;

  if (auto st = core->refresh(ctx); !st) {
    start_result_ = st;
    return start_result_;
  }
  if (RefreshInterval > Duration{0}) {
    auto [rctx, cancel] = WithCancel(Context::Background());
    cancel_refresh_ = cancel;
    refresher_ = std::thread([core, rctx, every = RefreshInterval] {
      while (!rctx.WaitFor(every)) {
        if (auto st = core->refresh(rctx); !st) {
          core->log.Warn("outbound manager refresh failed", logging::Err("error", st.error()));
        }
      }
    });
  }
  start_result_ = Ok();
  return start_result_;
}

Status Manager::Stop(const Context& ctx) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Ok();
    stopped_ = true;
    if (cancel_refresh_) cancel_refresh_();
    if (refresher_.joinable()) refresher_.join();
    core = core_;
  }
  if (!core) return Ok();
  auto wake = ctx.OnDone([&core] {
    std::lock_guard lock(core->run_mu);
    core->run_cv.notify_all();
  });
  std::unique_lock lock(core->run_mu);
  core->run_cv.wait(lock, [&] { return core->running == 0 || ctx.Done(); });
  if (core->running == 0) return Ok();
  return Unexpected(ctx.Err());
}

Status Manager::Refresh(const Context& ctx) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(mu_);
    core = core_;
  }
  if (!core) return Unexpected(Error("outbound: manager not started"));
  return core->refresh(ctx);
}

void Manager::Handle(const Context& ctx, const events::Event& event) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(mu_);
    core = core_;
  }
  if (!core) return;
  const std::string type = event.Type.String();

  auto encoded = events::MarshalJSON(event);
  if (!encoded) {
    core->log.Warn("outbound manager marshal event", logging::Str("type", type),
                   logging::Err("error", encoded.error()));
    return;
  }
  auto body = std::make_shared<const std::string>(std::move(*encoded));
  if (static_cast<int64_t>(body->size()) > core->max_payload) {
    DeliveryRecord rec;
    rec.ID = core->id_gen();
    rec.EventType = type;
    rec.EventID = event.ID;
    rec.Status = kDeliveryFailed;
    rec.Error = fmt::format("payload {} bytes > limit {}", body->size(), core->max_payload);
    rec.DeliveredAt = core->now();
    if (auto st = core->save(ctx, rec); !st) {
      core->log.Warn("outbound manager save oversize record", logging::Err("error", st.error()));
    }
    return;
  }

  auto list = core->cached();
  for (const auto& entry : *list) {
    if (!anyMatches(entry.patterns, type)) continue;
    DeliveryRecord rec;
    rec.ID = core->id_gen();
    rec.SubscriptionID = entry.sub.ID;
    rec.EventType = type;
    rec.EventID = event.ID;
    rec.Status = kDeliveryPending;
    rec.Attempt = 1;
    rec.DeliveredAt = core->now();
    if (auto st = core->store->SaveDelivery(ctx, rec); !st) {
      core->log.Warn("outbound manager save pending delivery",
                     logging::Str("subscription", entry.sub.ID), logging::Err("error", st.error()));
      continue;
    }
    if (!core->acquire(ctx)) {
      // The subscription ended while every slot was busy: nothing is sent,
      // and the row says why.
      rec.Status = kDeliveryFailed;
      rec.Error = ctx.Err().message();
      rec.DeliveredAt = core->now();
      core->saveLogged(ctx, rec);
      continue;
    }
    std::thread([core, ctx, sub = entry.sub, body, rec = std::move(rec)]() mutable {
      core->attempts(ctx, sub, *body, std::move(rec));
      core->release();
    }).detach();
  }
}

Result<DeliveryRecord> Manager::TestSubscription(const Context& ctx, std::string_view id) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(mu_);
    core = core_;
  }
  if (!core) return Unexpected(Error("outbound: manager not started"));
  auto found = core->store->GetSubscription(ctx, id);
  if (!found) return Unexpected(found.error());
  if (!*found) return Unexpected(Errorf("outbound: subscription {} not found", Quote(id)));
  const Subscription& sub = **found;

  JsonWriter w;
  w.BeginObject()
      .Member("emitted_at", FormatRFC3339Nano(core->now()))
      .Member("event", kTestEventType)
      .Member("subscription", sub.ID)
      .EndObject();
  auto payload = w.Finish();
  if (!payload) return Unexpected(Wrap(payload.error(), "outbound: build test payload"));

  DeliveryRecord rec;
  rec.ID = core->id_gen();
  rec.SubscriptionID = sub.ID;
  rec.EventType = std::string(kTestEventType);
  rec.EventID = "test-" + sub.ID;
  rec.Status = kDeliveryPending;
  rec.Attempt = 1;
  rec.DeliveredAt = core->now();
  if (auto st = core->store->SaveDelivery(ctx, rec); !st) {
    return Unexpected(Wrap(st.error(), "outbound: save test delivery"));
  }

  DeliverResult r = core->dispatcher->Deliver(ctx, sub, *payload, rec.ID);
  rec.StatusCode = r.status;
  rec.DeliveredAt = core->now();
  if (r.ok()) {
    rec.Status = kDeliverySuccess;
    rec.Error.clear();
  } else {
    rec.Status = kDeliveryFailed;
    rec.Error = r.err.message();
  }
  if (auto st = core->save(ctx, rec); !st) {
    core->log.Warn("outbound manager save test delivery final",
                   logging::Str("subscription", sub.ID), logging::Str("delivery", rec.ID),
                   logging::Err("error", st.error()));
  }
  return rec;
}

}  // namespace qmhub::webhook
