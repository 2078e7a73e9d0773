/*
 * Carries audit entries from one Emit call to several destinations. The chain built at start-up
 * counts an entry by policy and decision, then fans it out to the persistent store and to an
 * in-memory ring of recent entries. Emit returns no error, so a failed store write shows up only
 * as a warning and in a counter. The ring guards its slots, position and count with one mutex.
 */
#include "audit/auditor.h"

#include <string>

#include "dbutil/db.h"
#include "metrics/registry.h"

namespace qmhub::audit {

// All slots are allocated up front, so Emit only assigns into them and the vector never grows.
BufferedAuditor::BufferedAuditor(int64_t capacity)
    : entries_(static_cast<size_t>(capacity)), capacity_(capacity) {}

Result<std::shared_ptr<BufferedAuditor>> NewBufferedAuditor(int64_t capacity) {
  // Zero would make the ring's modulo divide by zero, and a negative value would turn into a huge
  // size in the cast.
  if (capacity <= 0) {
    return Unexpected(Errorf("{}: capacity must be > 0, got {}", kErrBufferUnusable, capacity));
  }
  return std::shared_ptr<BufferedAuditor>(new BufferedAuditor(capacity));
}

// next_ is the slot to write; once the ring is full, that slot holds the oldest entry, which is
// overwritten. count_ stops at the capacity.
void BufferedAuditor::Emit(const Context&, const AuditEntry& entry) {
  std::lock_guard lock(mu_);
  entries_[static_cast<size_t>(next_)] = entry;
  next_ = (next_ + 1) % capacity_;
  if (count_ < capacity_) ++count_;
}

std::vector<AuditEntry> BufferedAuditor::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<AuditEntry> out;
  if (count_ == 0) return out;
  out.reserve(static_cast<size_t>(count_));
  // Until the ring is full the oldest entry is in slot 0, afterwards in next_. With capacity 3 and
  // four entries emitted, next_ is 1, so slots 1, 2, 0 give the second, third and fourth entry,
  // oldest first.
  const int64_t start = count_ == capacity_ ? next_ : 0;
  for (int64_t i = 0; i < count_; ++i) {
    out.push_back(entries_[static_cast<size_t>((start + i) % capacity_)]);
  }
  return out;
}

int64_t BufferedAuditor::Len() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Runs the auditors one after another in the caller's thread, so a slow one delays those behind
// it. Null members are skipped.
void MultiAuditor::Emit(const Context& ctx, const AuditEntry& entry) {
  for (const auto& a : auditors_) {
    if (a) a->Emit(ctx, entry);
  }
}

Result<std::shared_ptr<const Metrics>> NewMetrics(metrics::Registry* registry) {
  // Without a registry the result is a null pointer rather than an error, and MeasuringAuditor
  // then skips the counting.
  if (registry == nullptr) return std::shared_ptr<const Metrics>();
  auto entries = registry->NewCounter({
      .Name = std::string(kMetricAuditEntries),
      .Help = "Audit-log entries written, by policy name and decision (allowed=true|false).",
      .Labels = {"policy", "allowed"},
  });
  if (!entries) return Unexpected(Wrap(entries.error(), "audit: register entries metric"));
  return std::make_shared<const Metrics>(std::move(*entries));
}

// An empty policy name gets a label of its own, which keeps such entries visible as a separate
// series.
void Metrics::RecordEntry(std::string_view policy_name, bool allowed) const {
  entries_
      .With({{"policy", policy_name.empty() ? std::string_view("_unspecified") : policy_name},
             {"allowed", allowed ? "true" : "false"}})
      .Inc();
}

void MeasuringAuditor::Emit(const Context& ctx, const AuditEntry& entry) {
  if (metrics_) metrics_->RecordEntry(entry.PolicyName, entry.Allowed);
  if (inner_) inner_->Emit(ctx, entry);
}

void StoreAuditor::Emit(const Context& ctx, const AuditEntry& entry) {
  if (store_ == nullptr) return;
  // The entry is committed before Emit returns, so it comes before what
  // the caller does next; its flush to disk is the store's own, shared
  // with the caller's next durable write (the log is flushed in order).
  dbutil::DeferredFlush background(dbutil::DeferredFlush::Mode::kBackground);
  auto st = store_->Store(background.Bind(ctx), entry);
  if (st) {
    // Written into a caller's commit scope: the entry is durable only with
    // the scope's commit, and lost with it.
    if (auto* scope = dbutil::CommitScope::Bound(ctx); scope != nullptr && scope->active()) {
      // The id and action are copied because the callback may run after the entry is gone. It also
      // holds this, so the auditor must outlive the scope.
      scope->OnFailure([this, id = entry.ID, action = entry.Action](const Error& err) {
        dropped(id, action, err);
      });
    }
    return;
  }
  dropped(entry.ID, entry.Action, st.error());
}

void StoreAuditor::dropped(const std::string& id, const std::string& action,
                           const Error& err) {
  // Relaxed order is enough, as the counter is a plain tally that orders no other data.
  failed_.fetch_add(1, std::memory_order_relaxed);
  logger_.Warn("audit: StoreAuditor.Emit dropped entry", logging::Str("entry_id", id),
               logging::Str("action", action), logging::Str("error", err.message()));
}

int64_t FailedStores(const StoreAuditor* auditor) {
  return auditor == nullptr ? 0 : auditor->FailedStores();
}

void auditRuntime::Stop() const {
  if (Store) (void)Store->Close();  // stopping: nothing is left to do about a failure
}

Result<std::optional<auditRuntime>> startAudit(const Context&, state::AuditStore* store,
                                               std::shared_ptr<const Metrics> metrics,
                                               const logging::Logger* logger) {
  const logging::Logger log = logger != nullptr ? *logger : logging::Logger::Discard();
  // No store is a valid setup: the empty optional tells the caller that auditing is off, as
  // distinct from an error.
  if (store == nullptr) {
    log.Info("audit: state store is nil; skipping");
    return std::optional<auditRuntime>();
  }
  auto bridge = NewSQLAuditStore(store);
  if (!bridge) return Unexpected(bridge.error());
  auditRuntime rt;
  rt.Store = std::shared_ptr<AuditStore>(std::move(*bridge));
  rt.StoreAuditor = std::make_shared<audit::StoreAuditor>(rt.Store, log);
  auto ring = NewBufferedAuditor(kAuditBufferCapacity);
  if (!ring) return Unexpected(ring.error());
  rt.Buffer = std::move(*ring);
  // The store comes before the ring, so an entry visible in the ring has already been through its
  // store attempt, whether or not that succeeded.
  auto fan = std::make_shared<MultiAuditor>(
      std::vector<std::shared_ptr<Auditor>>{rt.StoreAuditor, rt.Buffer});
  rt.FanOut = std::make_shared<MeasuringAuditor>(std::move(fan), std::move(metrics));
  return std::optional<auditRuntime>(std::move(rt));
}

}  // namespace qmhub::audit
