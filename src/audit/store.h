#pragma once

// The storage contract of the audit trail in terms of AuditEntry, its one
// implementation over the state store's audit part, and IterateAll, which
// walks every matching entry page by page.
//
// audit::AuditStore and state::AuditStore share a name: the first speaks
// entries, the second stored records. Always qualify.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "state/store.h"

namespace qmhub::audit {

inline const Sentinel kErrIterateMaxPages{"audit: IterateAll exceeded MaxPages"};

struct AuditQuery {
  // Exact matches; empty matches any.
  std::string PolicyID;
  std::string User;
  std::string ResourceType;
  std::string Action;
  // 0 matches any; otherwise this severity and above. A value above
  // critical places no condition.
  audit::Severity MinSeverity;
  std::optional<bool> Allowed;
  // On the timestamp, Since inclusive and Until exclusive; zero is open.
  Time Since;
  Time Until;
  // The id after which the listing continues (before which, descending).
  std::string Cursor;
  // 0 means the default page of 100.
  int64_t Limit = 0;
  bool Descending = false;

  // A negative limit, or Since not strictly before Until when both are set,
  // fails wrapping kErrInvalidAuditEntry.
  Status Validate() const;
};

struct AuditPage {
  std::vector<AuditEntry> Entries;
  // The id of the page's last entry when the page is full; empty otherwise.
  std::string NextCursor;
};

struct TimeRange {
  Time Start;
  Time End;
};

struct AuditSummary {
  int64_t TotalEvaluations = 0;
  int64_t AllowedCount = 0;
  int64_t DeniedCount = 0;
  // Both count the denied entries; absent when nothing was denied.
  std::optional<std::map<std::string, int64_t>> ViolationsByPolicy;
  std::optional<std::map<audit::Severity, int64_t>> ViolationsBySeverity;
  TimeRange Range;  // the earliest and latest timestamp; zero when none
};

struct RetentionPolicy {
  qmhub::Duration MaxAge{0};
  int64_t MaxCount = 0;
  // Entries of this severity and above are spared; 0 spares none.
  audit::Severity MinSeverity;
  // How often a caller applies the policy; the store ignores it.
  qmhub::Duration RetentionInterval{0};
};

class AuditStore {
 public:
  virtual ~AuditStore() = default;
  // The entries removed, also when a later step failed, and the error.
  virtual state::PartialCount ApplyRetention(const Context& ctx, const RetentionPolicy& policy) = 0;
  virtual Status Close() = 0;
  virtual Result<int64_t> Count(const Context& ctx, const AuditQuery& query) = 0;
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  virtual Result<AuditEntry> Get(const Context& ctx, std::string_view id) = 0;
  virtual Result<AuditPage> Query(const Context& ctx, const AuditQuery& query) = 0;
  virtual Status Store(const Context& ctx, const AuditEntry& entry) = 0;
  // All are validated first; then all or none are stored.
  virtual Status StoreBatch(const Context& ctx, const std::vector<AuditEntry>& entries) = 0;
  virtual Result<AuditSummary> Summarize(const Context& ctx, const AuditQuery& query) = 0;
};

// The bridge over the state store's audit part, which must outlive it and
// stays its owner's to close.
Result<std::unique_ptr<AuditStore>> NewSQLAuditStore(state::AuditStore* store);

struct IterateOptions {
  // The most pages read; 0 or less keeps the default.
  int MaxPages = 10000;
};

using AuditVisitor = std::function<Status(const AuditEntry&)>;

// Calls fn for every entry matching query, in the query's order, one page of
// query.Limit entries (100 when 0) at a time. The first error of fn is
// returned unchanged; the context's error is returned before a page once it
// has ended; a page bound reached with pages still pending gives
// kErrIterateMaxPages.
Status IterateAll(const Context& ctx, AuditStore* store, AuditQuery query, const AuditVisitor& fn,
                  IterateOptions options = {});

}  // namespace qmhub::audit
