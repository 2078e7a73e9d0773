#include "webhook/manager.h"

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "events/subscriber.h"
#include "glob/glob.h"
#include "kit/ids.h"
#include "kit/json.h"
#include "kit/text.h"

namespace qmhub::webhook {
namespace {

constexpr int64_t kDefaultSlots = 32;
constexpr int64_t kDefaultMaxPayload = 1 << 20;
constexpr std::string_view kTestEventType = "webhook.test";
// How long a save may take once the context it serves has ended (a stop
// cutting a delivery short, the bus subscription ending while an event is
// handed over), so that the row is still written.
constexpr Duration kDetachedSaveBound = 5 * kSecond;
// The bodies that deliveries waiting for a slot keep in memory; the bodies
// of those beyond it are read back from the store when they start.
constexpr int64_t kMaxQueuedBodyBytes = 64 << 20;
// Rows the intake writes in one transaction, at most.
constexpr size_t kIntakeBatchRows = 1024;
// The pause before the events whose rows could not be written go back to
// the bus, which offers them again at once: a failing store is not asked
// again in a tight loop.
constexpr Duration kIntakeRetryPause = kSecond;
// A delivery task with nothing to do for this long ends.
constexpr Duration kIdleWorker = 10 * kSecond;
constexpr Duration kDefaultCircuitWait = 24 * kHour;
constexpr Duration kDefaultRetentionInterval = 10 * kMinute;
constexpr int64_t kDefaultRetentionBatch = 500;
// Outcomes saved in one transaction at most, and how many may wait for the
// outcome writer before a delivery task waits for room.
constexpr size_t kOutcomeBatch = 1024;
constexpr size_t kMaxQueuedOutcomes = 8192;
// The pause between two deletion batches, leaving the store to the live
// deliveries in between.
constexpr Duration kRetentionPause = 20 * kMillisecond;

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

struct Manager::Core : std::enable_shared_from_this<Manager::Core> {
  struct Cached {
    // Shared with the deliveries that wait for a slot.
    std::shared_ptr<const Subscription> sub;
    std::vector<glob::Pattern> patterns;
  };
  using List = std::vector<Cached>;

  // One delivery waiting for a slot: its subscription as it was when the
  // delivery was accepted (or resumed), its row as last saved, and the body,
  // absent when it is read back from the store when the delivery starts.
  struct Job {
    std::shared_ptr<const Subscription> sub;
    DeliveryRecord rec;
    std::shared_ptr<const std::string> body;
    // The first attempt to make: 1, or the one after the last a stop or a
    // crash let finish.
    int64_t first_attempt = 1;
  };
  // The deliveries of one subscription: waiting, and holding a slot.
  struct Lane {
    std::deque<Job> queue;
    int64_t running = 0;
  };

  std::shared_ptr<SubscriptionStore> store;
  std::shared_ptr<webhook::Dispatcher> dispatcher;
  logging::Logger log;
  int64_t max_payload = kDefaultMaxPayload;
  RetryPolicy retry;
  std::function<std::string()> id_gen;
  std::function<Time()> now;
  std::function<double()> jitter;
  // Every delivery works under it; Stop ends it.
  Context run_ctx;
  CancelFunc cancel_run;

  std::shared_mutex subs_mu;
  std::shared_ptr<const List> subs = std::make_shared<List>();

  // Delivery slots, the lanes by subscription id and the count of running
  // delivery tasks.
  std::mutex run_mu;
  std::condition_variable run_cv;
  int64_t slots = kDefaultSlots;
  int64_t free_slots = kDefaultSlots;
  int64_t running = 0;
  size_t enabled = 0;
  bool stopping = false;
  std::map<std::string, Lane> lanes;
  // The lane served last, so that the next free slot goes to the one after.
  std::string last_served;
  // Bytes of the bodies held by waiting deliveries.
  int64_t queued_bytes = 0;
  // Deliveries that have their slot and wait for a delivery task; the
  // tasks there are and those of them with nothing to do.
  std::deque<Job> ready;
  int64_t workers = 0;
  int64_t idle_workers = 0;
  Duration circuit_wait = kDefaultCircuitWait;

  // The outcomes of attempts, saved by the outcome writer, many in one
  // transaction, in the order they came.
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<DeliveryRecord> outcomes;
  bool out_busy = false;
  bool out_stopping = false;
  std::thread out_thread;

  // The events handed over with their settlement, whose rows the intake
  // task writes next.
  struct Intake {
    std::vector<Job> jobs;
    std::unique_ptr<events::EventReceipt> receipt;
  };
  std::mutex intake_mu;
  std::condition_variable intake_cv;
  std::deque<Intake> intake;
  bool intake_stopping = false;
  bool intake_running = false;
  std::thread intake_thread;

  Status refresh(const Context& ctx) {
    auto all = store->ListSubscriptions(ctx);
    if (!all) return Unexpected(Wrap(all.error(), "outbound: refresh subscriptions"));
    auto next = std::make_shared<List>();
    for (auto& s : *all) {
      if (!s.Enabled) continue;
      auto patterns = compilePatterns(s.Events);
      next->push_back({std::make_shared<const Subscription>(std::move(s)), std::move(patterns)});
    }
    const size_t count = next->size();
    {
      std::unique_lock lock(subs_mu);
      subs = std::move(next);
    }
    std::vector<Job> starts;
    {
      std::lock_guard lock(run_mu);
      enabled = count;
      starts = takeStartable();
    }
    spawn(std::move(starts));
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

  // Ends a delivery that is not sent (again) with the reason.
  void endUnsent(DeliveryRecord rec, std::string why) {
    rec.Status = kDeliveryFailed;
    rec.Error = std::move(why);
    rec.DeliveredAt = now();
    saveLogged(run_ctx, rec);
  }

  // The most slots one subscription may hold: an equal part of all of them
  // among the enabled subscriptions (and any others that still have work),
  // at least one. However long one endpoint keeps its deliveries, the
  // others keep theirs.
  int64_t share() const {
    size_t n = std::max<size_t>(enabled, 1);
    size_t busy = 0;
    for (const auto& [id, lane] : lanes) {
      if (lane.running > 0 || !lane.queue.empty()) ++busy;
    }
    n = std::max(n, busy);
    return std::max<int64_t>(1, slots / static_cast<int64_t>(n));
  }

  // Under run_mu: the waiting deliveries that get a slot now, taken from the
  // lanes in turn, starting after the one served last.
  std::vector<Job> takeStartable() {
    std::vector<Job> out;
    if (stopping) return out;
    const int64_t cap = share();
    while (free_slots > 0 && !lanes.empty()) {
      auto it = lanes.upper_bound(last_served);
      bool found = false;
      for (size_t i = 0; i < lanes.size(); ++i, ++it) {
        if (it == lanes.end()) it = lanes.begin();
        Lane& lane = it->second;
        if (lane.queue.empty() || lane.running >= cap) continue;
        Job job = std::move(lane.queue.front());
        lane.queue.pop_front();
        if (job.body) queued_bytes -= static_cast<int64_t>(job.body->size());
        ++lane.running;
        --free_slots;
        ++running;
        last_served = it->first;
        out.push_back(std::move(job));
        found = true;
        break;
      }
      if (!found) break;
    }
    return out;
  }

  // Under run_mu: a delivery joins its subscription's lane. Its body stays
  // in memory only while the waiting ones hold less than a bound; beyond it
  // the body is read back from the store when the delivery starts.
  void enqueue(Job job) {
    // After Stop: the stored row waits for the next start.
    if (stopping) return;
    if (job.body) {
      const auto size = static_cast<int64_t>(job.body->size());
      if (queued_bytes + size > kMaxQueuedBodyBytes) {
        job.body.reset();
      } else {
        queued_bytes += size;
      }
    }
    lanes[job.sub->ID].queue.push_back(std::move(job));
  }

  // Hands each delivery (with its slot) to a delivery task, starting new
  // tasks up to one per slot; one that no task can take yet waits for the
  // next task that is free.
  void spawn(std::vector<Job> jobs);
  // A delivery task: takes the deliveries handed over until none comes for
  // a while or the manager stops.
  void work();

  // The delivery of one subscription ended: its slot goes to the next.
  void finished(const std::string& sub_id) {
    std::vector<Job> starts;
    {
      std::lock_guard lock(run_mu);
      auto it = lanes.find(sub_id);
      if (it != lanes.end() && --it->second.running == 0 && it->second.queue.empty()) {
        lanes.erase(it);
      }
      ++free_slots;
      --running;
      starts = takeStartable();
      run_cv.notify_all();
    }
    spawn(std::move(starts));
  }

  void run(Job job) {
    std::shared_ptr<const std::string> body = job.body;
    if (!body) {
      auto stored = store->GetDeliveryPayload(run_ctx, job.rec.ID);
      if (!stored) {
        // Left as it is: the next start tries again.
        if (run_ctx.Done()) return;
        log.Warn("outbound manager load payload", logging::Str("subscription", job.sub->ID),
                 logging::Str("delivery", job.rec.ID), logging::Err("error", stored.error()));
        return;
      }
      if (!*stored) return endUnsent(std::move(job.rec), "outbound: resume: no stored payload");
      body = std::make_shared<const std::string>(std::move(**stored));
    }
    attempts(run_ctx, *job.sub, *body, std::move(job.rec), job.first_attempt);
  }

  // The attempts of one delivery from attempt `first` on; each outcome is
  // recorded by the outcome writer, so that the slot goes to the next
  // delivery without waiting for a commit. A stop (ctx ending) leaves the
  // row as last saved, "pending" or "retrying" with the
  // attempts that finished, so that the next start goes on from there; an
  // attempt cut short by the stop does not count.
  void attempts(const Context& ctx, const Subscription& sub, const std::string& body,
                DeliveryRecord rec, int64_t first) {
    const int64_t total = sub.MaxRetries < 0 ? 1 : sub.MaxRetries + 1;
    for (int64_t n = first;; ++n) {
      if (n > total) {
        // Resumed with fewer retries than it had when it was accepted.
        rec.Status = kDeliveryFailed;
        rec.DeliveredAt = now();
        record(std::move(rec));
        return;
      }
      // An open circuit holds the attempt back (it is no attempt until the
      // circuit lets it through); only answers of the endpoint count.
      DeliverResult r = dispatcher->DeliverWhenAdmitted(ctx, sub, body, rec.ID, circuit_wait);
      if (!r.ok() && r.status == 0 && ctx.Done()) return;
      if (!r.ok() && r.status == 0 && Is(r.err, kErrCircuitOpen)) {
        // The circuit stayed open for as long as a delivery waits.
        rec.Status = kDeliveryFailed;
        rec.StatusCode = 0;
        rec.Error = fmt::format("{}: waited {} for the endpoint", r.err.message(),
                                FormatDuration(circuit_wait));
        rec.DeliveredAt = now();
        record(std::move(rec));
        return;
      }
      rec.Attempt = n;
      rec.DeliveredAt = now();
      rec.StatusCode = r.status;
      if (r.ok()) {
        rec.Status = kDeliverySuccess;
        rec.Error.clear();
        record(std::move(rec));
        return;
      }
      rec.Error = r.err.message();
      if (n >= total) {
        rec.Status = kDeliveryFailed;
        record(std::move(rec));
        return;
      }
      rec.Status = kDeliveryRetrying;
      record(rec);
      const int doublings = static_cast<int>(std::min<int64_t>(n - 1, 62));
      Duration wait =
          jitteredBackoff(retry.BaseBackoff, retry.MaxBackoff, doublings, jitter, retry.Jitter);
      if (!ctxSleep(ctx, wait)) return;
    }
  }

  // What the event makes: false when it goes no further (not encodable, or
  // oversize, whose row is written here); else the pending deliveries of the
  // matching subscriptions, not yet stored, into jobs.
  bool prepare(const Context& ctx, const events::Event& event, std::vector<Job>& jobs) {
    const std::string type = event.Type.String();
    auto encoded = events::MarshalJSON(event);
    if (!encoded) {
      log.Warn("outbound manager marshal event", logging::Str("type", type),
               logging::Err("error", encoded.error()));
      return false;
    }
    auto body = std::make_shared<const std::string>(std::move(*encoded));
    if (static_cast<int64_t>(body->size()) > max_payload) {
      DeliveryRecord rec;
      rec.ID = id_gen();
      rec.EventType = type;
      rec.EventID = event.ID;
      rec.Status = kDeliveryFailed;
      rec.Error = fmt::format("payload {} bytes > limit {}", body->size(), max_payload);
      rec.DeliveredAt = now();
      // Once per event, also when the bus hands it over again.
      auto [write_ctx, release] = WithTimeout(WithoutCancel(ctx), kDetachedSaveBound);
      if (auto st = store->CreateDelivery(write_ctx, rec, ""); !st) {
        log.Warn("outbound manager save oversize record", logging::Err("error", st.error()));
      }
      release();
      return false;
    }
    auto list = cached();
    for (const auto& entry : *list) {
      if (!anyMatches(entry.patterns, type)) continue;
      DeliveryRecord rec;
      rec.ID = id_gen();
      rec.SubscriptionID = entry.sub->ID;
      rec.EventType = type;
      rec.EventID = event.ID;
      rec.Status = kDeliveryPending;
      rec.Attempt = 1;
      rec.DeliveredAt = now();
      jobs.push_back({entry.sub, std::move(rec), body, 1});
    }
    return true;
  }

  // The stored deliveries join their lanes and those with a slot start.
  void startJobs(std::vector<Job> jobs) {
    if (jobs.empty()) return;
    std::vector<Job> starts;
    {
      std::lock_guard lock(run_mu);
      for (auto& job : jobs) enqueue(std::move(job));
      starts = takeStartable();
    }
    spawn(std::move(starts));
  }

  // Writes the rows of jobs (in one transaction on the SQLite store); the
  // jobs whose row was written (not already stored) go to out. The error of
  // a row that could not be written, if any; failed[i] tells which.
  Status writeRows(const Context& ctx, std::vector<Job>& jobs, std::vector<Job>& out,
                   std::vector<bool>* failed = nullptr) {
    std::vector<SubscriptionStore::NewDelivery> rows;
    rows.reserve(jobs.size());
    for (const auto& job : jobs) rows.push_back({job.rec, *job.body});
    auto created = store->CreateDeliveries(ctx, rows);
    if (failed) failed->assign(jobs.size(), false);
    Status result;
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Result<bool>& c = i < created.size() ? created[i]
                                                 : Result<bool>(Unexpected(Error("outbound: no outcome")));
      if (!c) {
        if (failed) (*failed)[i] = true;
        log.Warn("outbound manager save pending delivery",
                 logging::Str("subscription", jobs[i].sub->ID), logging::Err("error", c.error()));
        if (result) result = Unexpected(c.error());
        continue;
      }
      // Already delivered, or on its way: the bus handed the event over again.
      if (*c) out.push_back(std::move(jobs[i]));
    }
    return result;
  }

  // Hands an outcome to the outcome writer; waits only while the writer
  // has many not yet written (after a stop: saves it at once).
  void record(DeliveryRecord rec) {
    std::unique_lock lk(out_mu);
    out_cv.wait(lk, [&] { return outcomes.size() < kMaxQueuedOutcomes || out_stopping; });
    if (out_stopping) {
      lk.unlock();
      saveLogged(run_ctx, rec);
      return;
    }
    outcomes.push_back(std::move(rec));
    out_cv.notify_all();
  }

  void outcomeLoop() {
    std::unique_lock lk(out_mu);
    for (;;) {
      out_cv.wait(lk, [&] { return !outcomes.empty() || out_stopping; });
      if (outcomes.empty()) return;
      std::vector<DeliveryRecord> batch;
      while (!outcomes.empty() && batch.size() < kOutcomeBatch) {
        batch.push_back(std::move(outcomes.front()));
        outcomes.pop_front();
      }
      out_busy = true;
      out_cv.notify_all();
      lk.unlock();
      // Written also when a stop comes meanwhile.
      auto [write_ctx, release] = WithTimeout(WithoutCancel(run_ctx), kDetachedSaveBound);
      if (auto st = store->SaveDeliveries(write_ctx, batch); !st) {
        // One by one, so that each row that can be written is.
        for (const auto& rec : batch) saveLogged(write_ctx, rec);
      }
      release();
      lk.lock();
      out_busy = false;
      out_cv.notify_all();
    }
  }

  // Waits until every outcome handed over is written, or ctx ends; whether
  // they were.
  bool flushOutcomes(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lk(out_mu);
      out_cv.notify_all();
    });
    std::unique_lock lk(out_mu);
    out_cv.wait(lk, [&] { return (outcomes.empty() && !out_busy) || ctx.Done(); });
    return outcomes.empty() && !out_busy;
  }

  // Ends the outcome writer once it has written what it holds; join: wait
  // for that, else leave it to finish alone.
  void stopOutcomes(bool join) {
    {
      std::lock_guard lk(out_mu);
      out_stopping = true;
    }
    out_cv.notify_all();
    if (!out_thread.joinable() || out_thread.get_id() == std::this_thread::get_id()) return;
    if (join) {
      out_thread.join();
    } else {
      out_thread.detach();
    }
  }

  // Ends the intake task (once its batch in progress is written).
  void stopIntake() {
    {
      std::lock_guard lk(intake_mu);
      intake_stopping = true;
    }
    intake_cv.notify_all();
    if (intake_thread.joinable() && intake_thread.get_id() != std::this_thread::get_id()) {
      intake_thread.join();
    }
  }

  // The intake task: writes the rows of the events handed over meanwhile
  // together, then settles their receipts.
  void intakeLoop() {
    std::unique_lock lk(intake_mu);
    for (;;) {
      intake_cv.wait(lk, [&] { return !intake.empty() || intake_stopping; });
      if (intake_stopping) break;
      std::vector<Intake> batch;
      size_t rows = 0;
      while (!intake.empty() &&
             (batch.empty() || rows + intake.front().jobs.size() <= kIntakeBatchRows)) {
        rows += intake.front().jobs.size();
        batch.push_back(std::move(intake.front()));
        intake.pop_front();
      }
      intake_running = true;
      lk.unlock();
      writeBatch(batch);
      lk.lock();
      intake_running = false;
      intake_cv.notify_all();
    }
    // Not written: the bus offers them again (at the next start).
    auto left = std::move(intake);
    intake.clear();
    lk.unlock();
    for (auto& item : left) item.receipt->HandBack();
  }

  void writeBatch(std::vector<Intake>& batch) {
    std::vector<Job> jobs;
    std::vector<size_t> owner;
    for (size_t i = 0; i < batch.size(); ++i) {
      for (auto& job : batch[i].jobs) {
        jobs.push_back(std::move(job));
        owner.push_back(i);
      }
    }
    // A batch begun is finished (and acknowledged) also when a stop comes
    // meanwhile.
    auto [write_ctx, release] = WithTimeout(WithoutCancel(run_ctx), kDetachedSaveBound);
    std::vector<Job> accepted;
    std::vector<bool> failed;
    auto st = writeRows(write_ctx, jobs, accepted, &failed);
    release();
    startJobs(std::move(accepted));
    if (st) {
      for (auto& item : batch) item.receipt->Done();
      return;
    }
    // The events with a row not written go back to the bus, which offers
    // them again; their rows that were written keep them from a second
    // delivery.
    std::vector<bool> back(batch.size(), false);
    for (size_t i = 0; i < failed.size(); ++i) {
      if (failed[i]) back[owner[i]] = true;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!back[i]) batch[i].receipt->Done();
    }
    (void)run_ctx.WaitFor(kIntakeRetryPause);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (back[i]) batch[i].receipt->HandBack();
    }
  }

  // Deletes the ended deliveries older than the retention, a batch at a
  // time with a pause between batches.
  void sweep(const Context& ctx, Duration retention, int64_t batch) {
    const Time before = now().Add(-retention);
    int64_t total = 0;
    for (;;) {
      auto n = store->DeleteOldDeliveries(ctx, before, batch);
      if (!n) {
        if (!ctx.Done()) {
          log.Warn("outbound manager delete old deliveries", logging::Err("error", n.error()));
        }
        break;
      }
      total += *n;
      if (*n < batch || ctx.WaitFor(kRetentionPause)) break;
    }
    if (total > 0) {
      log.Info("outbound manager deleted old deliveries", logging::Int("deliveries", total));
    }
  }

  // The rows a stop or a crash left unfinished join their lanes, oldest
  // first, with the subscription's current settings; those of a
  // subscription deleted or disabled meanwhile end "failed".
  void resume() {
    auto rows = store->ListUnfinishedDeliveries(run_ctx);
    if (!rows) {
      log.Warn("outbound manager resume deliveries", logging::Err("error", rows.error()));
      return;
    }
    // By id; null for one that is no longer stored.
    std::map<std::string, std::shared_ptr<const Subscription>> subs_by_id;
    std::vector<Job> jobs;
    for (auto& rec : *rows) {
      auto it = subs_by_id.find(rec.SubscriptionID);
      if (it == subs_by_id.end()) {
        auto got = store->GetSubscription(run_ctx, rec.SubscriptionID);
        if (!got) {
          log.Warn("outbound manager resume deliveries", logging::Str("delivery", rec.ID),
                   logging::Err("error", got.error()));
          continue;
        }
        std::shared_ptr<const Subscription> found;
        if (*got) found = std::make_shared<const Subscription>(std::move(**got));
        it = subs_by_id.emplace(rec.SubscriptionID, std::move(found)).first;
      }
      const std::shared_ptr<const Subscription>& sub = it->second;
      if (!sub) {
        endUnsent(std::move(rec), fmt::format("outbound: resume: subscription {} no longer exists",
                                              Quote(rec.SubscriptionID)));
        continue;
      }
      if (!sub->Enabled) {
        endUnsent(std::move(rec),
                  fmt::format("outbound: resume: subscription {} is disabled", Quote(sub->ID)));
        continue;
      }
      const int64_t first = rec.Status == kDeliveryPending ? 1 : rec.Attempt + 1;
      jobs.push_back({sub, std::move(rec), nullptr, first});
    }
    if (!jobs.empty()) {
      log.Info("outbound manager resumes deliveries", logging::Int("deliveries",
                                                                    static_cast<int64_t>(jobs.size())));
    }
    std::vector<Job> starts;
    {
      std::lock_guard lock(run_mu);
      for (auto& j : jobs) enqueue(std::move(j));
      starts = takeStartable();
    }
    spawn(std::move(starts));
  }
};

void Manager::Core::spawn(std::vector<Job> jobs) {
  if (jobs.empty()) return;
  std::lock_guard lock(run_mu);
  for (auto& job : jobs) ready.push_back(std::move(job));
  // A task for each delivery that no idle one takes; at most one per slot.
  int64_t wanted = static_cast<int64_t>(ready.size()) - idle_workers;
  while (wanted > 0 && workers < slots) {
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      ++workers;
      ++idle_workers;  // counted idle until it takes its first delivery
      --wanted;
    } catch (const std::system_error& e) {
      log.Warn("outbound manager start delivery task", logging::Str("error", e.what()));
      break;
    }
  }
  run_cv.notify_all();
}

void Manager::Core::work() {
  std::unique_lock lock(run_mu);
  for (;;) {
    if (ready.empty()) {
      const bool woken = run_cv.wait_for(lock, kIdleWorker, [&] { return !ready.empty() || stopping; });
      if (!woken || ready.empty()) {
        --idle_workers;
        --workers;
        run_cv.notify_all();
        return;
      }
    }
    Job job = std::move(ready.front());
    ready.pop_front();
    --idle_workers;
    lock.unlock();
    const std::string id = job.sub->ID;
    // A delivery that got its slot just before a stop keeps its row for the
    // next start.
    if (!run_ctx.Done()) run(std::move(job));
    finished(id);
    lock.lock();
    ++idle_workers;
  }
}

Manager::Manager() = default;

Manager::~Manager() {
  if (cancel_refresh_) cancel_refresh_();
  if (refresher_.joinable()) refresher_.join();
  if (retention_.joinable()) retention_.join();
  if (core_) core_->stopIntake();
  if (core_ && core_->cancel_run) core_->cancel_run();
  // What is recorded is still written, by the writer on its own.
  if (core_) core_->stopOutcomes(/*join=*/false);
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
  core->slots = MaxConcurrentDeliveries > 0 ? MaxConcurrentDeliveries : kDefaultSlots;
  core->free_slots = core->slots;
  core->max_payload = MaxPayloadBytes > 0 ? MaxPayloadBytes : kDefaultMaxPayload;
  core->retry = Retry;
  // Time-ordered ids: a new row's key goes at the end of the id index, so
  // that writing it touches the same few pages as the rows just before it.
  core->id_gen = IDGen ? IDGen : [] { return NewUUIDv7(); };
  core->now = Now ? Now : [] { return Time::Now(); };
  core->jitter = Jitterer ? Jitterer : uniformFraction;
  core->circuit_wait = CircuitWait > Duration{0} ? CircuitWait : kDefaultCircuitWait;
  std::tie(core->run_ctx, core->cancel_run) = WithCancel(Context::Background());
  core_ = core;

  if (auto st = core->refresh(ctx); !st) {
    start_result_ = st;
    return start_result_;
  }
  core->out_thread = std::thread([core] { core->outcomeLoop(); });
  core->resume();
  core->intake_thread = std::thread([core] { core->intakeLoop(); });
  auto [rctx, cancel] = WithCancel(Context::Background());
  cancel_refresh_ = cancel;
  if (DeliveryRetention > Duration{0}) {
    const Duration every =
        RetentionInterval > Duration{0} ? RetentionInterval : kDefaultRetentionInterval;
    const int64_t batch = RetentionBatch > 0 ? RetentionBatch : kDefaultRetentionBatch;
    retention_ = std::thread([core, rctx, every, batch, keep = DeliveryRetention] {
      do {
        core->sweep(rctx, keep, batch);
      } while (!rctx.WaitFor(every));
    });
  }
  if (RefreshInterval > Duration{0}) {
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
    if (retention_.joinable()) retention_.join();
    core = core_;
  }
  if (!core) return Ok();
  // The rows of a batch begun are written and its events acknowledged; the
  // events not yet written go back to the bus.
  core->stopIntake();
  {
    // Deliveries still waiting for a slot keep their stored rows, which the
    // next start resumes.
    std::lock_guard lock(core->run_mu);
    core->stopping = true;
    for (auto it = core->lanes.begin(); it != core->lanes.end();) {
      it->second.queue.clear();
      it = it->second.running == 0 ? core->lanes.erase(it) : std::next(it);
    }
    core->queued_bytes = 0;
  }
  core->cancel_run();
  auto wake = ctx.OnDone([&core] {
    std::lock_guard lock(core->run_mu);
    core->run_cv.notify_all();
  });
  {
    std::unique_lock lock(core->run_mu);
    core->run_cv.wait(lock, [&] { return core->running == 0 || ctx.Done(); });
    if (core->running != 0) {
      core->stopOutcomes(/*join=*/false);
      return Unexpected(ctx.Err());
    }
  }
  // The outcomes of the deliveries that ran are written before Stop returns.
  const bool written = core->flushOutcomes(ctx);
  core->stopOutcomes(/*join=*/written);
  if (!written) return Unexpected(ctx.Err());
  return Ok();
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

Status Manager::Handle(const Context& ctx, const events::Event& event) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(mu_);
    core = core_;
  }
  if (!core) return Ok();
  std::vector<Core::Job> jobs;
  if (!core->prepare(ctx, event, jobs) || jobs.empty()) return Ok();

  // The rows (with the body) are stored before this returns, so that an
  // event the bus counts as handed over survives a crash; the attempts run
  // on tasks of their own, and nothing here waits for a slot. The writes
  // are not cut short by the bus subscription ending meanwhile.
  auto [write_ctx, release] = WithTimeout(WithoutCancel(ctx), kDetachedSaveBound);
  std::vector<Core::Job> accepted;
  Status result = core->writeRows(write_ctx, jobs, accepted);
  if (!result) {
    result = Unexpected(Errorf("outbound: accept event {}: {}", Quote(event.ID), result.error()));
  }
  release();
  core->startJobs(std::move(accepted));
  return result;
}

Status Manager::HandleHeld(const Context& ctx, const std::shared_ptr<const events::Event>& event,
                           std::unique_ptr<events::EventReceipt>& receipt) {
  if (!receipt) return Handle(ctx, *event);
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(mu_);
    core = core_;
  }
  if (!core) return Ok();
  std::vector<Core::Job> jobs;
  // Nothing to write: the handler's result settles the event at once.
  if (!core->prepare(ctx, *event, jobs) || jobs.empty()) return Ok();
  {
    std::lock_guard lock(core->intake_mu);
    if (core->intake_stopping) {
      return Unexpected(Errorf("outbound: accept event {}: the manager has stopped",
                               Quote(event->ID)));
    }
    core->intake.push_back({std::move(jobs), std::move(receipt)});
  }
  core->intake_cv.notify_one();
  return Ok();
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
  if (!*found) return Unexpected(Errorf("outbound: subscription {} not found", QuoteInput(id)));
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
