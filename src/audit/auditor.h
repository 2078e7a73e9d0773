#pragma once

// Auditors: the one-way sinks audit entries are emitted into. Producers call
// Emit and never see a failure. The server builds one chain at start-up with
// startAudit:
//
//   MeasuringAuditor (counts qmhub_audit_entries_total)
//     -> MultiAuditor
//          -> StoreAuditor   (writes audit_entries, synchronously)
//          -> BufferedAuditor (the last 1000 entries, in memory)
//
// Every auditor here is safe for concurrent Emit calls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "audit/store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "state/store.h"

namespace qmhub::metrics {
class Registry;
}  // namespace qmhub::metrics

namespace qmhub::audit {

inline const Sentinel kErrBufferUnusable{"audit: audit buffer is unusable"};

inline constexpr std::string_view kMetricAuditEntries = "qmhub_audit_entries_total";

class Auditor {
 public:
  virtual ~Auditor() = default;
  // Takes the entry; whatever happens to it, the caller is never told.
  virtual void Emit(const Context& ctx, const AuditEntry& entry) = 0;
};

// Drops every entry; for components that need an auditor where none exists.
class NoopAuditor final : public Auditor {
 public:
  void Emit(const Context&, const AuditEntry&) override {}
};

// A ring of the most recent entries; once full, each new entry replaces the
// oldest one.
class BufferedAuditor final : public Auditor {
 public:
  void Emit(const Context& ctx, const AuditEntry& entry) override;
  // Copies of the entries held, oldest first.
  std::vector<AuditEntry> Snapshot() const;
  int64_t Len() const;
  int64_t Capacity() const { return capacity_; }

 private:
  friend Result<std::shared_ptr<BufferedAuditor>> NewBufferedAuditor(int64_t capacity);
  explicit BufferedAuditor(int64_t capacity);

  mutable std::mutex mu_;
  std::vector<AuditEntry> entries_;
  const int64_t capacity_;
  int64_t next_ = 0;
  int64_t count_ = 0;
};

// A capacity of 0 or less fails wrapping kErrBufferUnusable.
Result<std::shared_ptr<BufferedAuditor>> NewBufferedAuditor(int64_t capacity);

// Hands each entry to every member in order, on the caller's thread.
// Absent members are skipped.
class MultiAuditor final : public Auditor {
 public:
  explicit MultiAuditor(std::vector<std::shared_ptr<Auditor>> auditors)
      : auditors_(std::move(auditors)) {}
  void Emit(const Context& ctx, const AuditEntry& entry) override;
  int64_t Len() const { return static_cast<int64_t>(auditors_.size()); }

 private:
  const std::vector<std::shared_ptr<Auditor>> auditors_;
};

// The counter of entries by policy and decision.
class Metrics {
 public:
  explicit Metrics(metrics::Counter entries) : entries_(std::move(entries)) {}
  // The policy label is "_unspecified" for an empty name.
  void RecordEntry(std::string_view policy_name, bool allowed) const;

 private:
  metrics::Counter entries_;
};

// No registry gives no metrics and no error.
Result<std::shared_ptr<const Metrics>> NewMetrics(metrics::Registry* registry);

// Counts every entry, then forwards it. Without metrics it only forwards.
class MeasuringAuditor final : public Auditor {
 public:
  MeasuringAuditor(std::shared_ptr<Auditor> inner, std::shared_ptr<const Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}
  void Emit(const Context& ctx, const AuditEntry& entry) override;

 private:
  const std::shared_ptr<Auditor> inner_;
  const std::shared_ptr<const Metrics> metrics_;
};

// Persists each entry through an audit store. A refused or failed write is
// counted, logged as a warning and dropped; it is never retried. The entry
// is committed when Emit returns; on a grouped SQLite store its flush to
// disk follows in the background (see dbutil::DeferredFlush), and the next
// durable write of the same store implies it.
class StoreAuditor final : public Auditor {
 public:
  // A null store stores nothing.
  StoreAuditor(std::shared_ptr<AuditStore> store, logging::Logger logger)
      : store_(store), logger_(std::move(logger)) {}
  void Emit(const Context& ctx, const AuditEntry& entry) override;
  int64_t FailedStores() const { return failed_.load(std::memory_order_relaxed); }

 private:
  // Counts and logs an entry whose write failed or was rolled back.
  void dropped(const std::string& id, const std::string& action, const Error& err);
  const std::shared_ptr<AuditStore> store_;
  const logging::Logger logger_;
  std::atomic<int64_t> failed_{0};
};

// 0 for an absent auditor.
int64_t FailedStores(const StoreAuditor* auditor);

inline constexpr int64_t kAuditBufferCapacity = 1000;

// The running audit trail. FanOut is what producers receive.
struct auditRuntime {
  std::shared_ptr<AuditStore> Store;
  std::shared_ptr<audit::StoreAuditor> StoreAuditor;
  std::shared_ptr<BufferedAuditor> Buffer;
  std::shared_ptr<Auditor> FanOut;

  // Closes the bridge only; the state store stays its owner's to close.
  void Stop() const;
};

// Builds the chain over the state store's audit part, which must outlive
// the runtime. Without a state store there is no runtime and no error. A
// null logger writes nowhere.
Result<std::optional<auditRuntime>> startAudit(const Context& ctx, state::AuditStore* store,
                                               std::shared_ptr<const Metrics> metrics,
                                               const logging::Logger* logger);

}  // namespace qmhub::audit
