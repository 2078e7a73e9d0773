/*
 * Bridges typed audit entries and the text-based records of the state store. SQLAuditStore checks
 * a query, turns it into a filter and converts what comes back with fromRecord; entries to be
 * written go the other way through toRecord. The adapter keeps no state beyond a borrowed store
 * pointer. IterateAll works on the AuditStore interface alone and walks a listing by feeding the
 * cursor of one page into the query for the next.
 */
#include "audit/store.h"

#include <array>
#include <utility>

#include "kit/enum_text.h"
#include "kit/store_records.h"
#include "kit/text.h"

namespace qmhub::audit {
namespace {

// Query puts this in place of a zero limit; Count and Summarize don't use it.
constexpr int64_t kDefaultPageSize = 100;

state::AuditEntryFilter filterFor(const AuditQuery& q, int64_t limit) {
  state::AuditEntryFilter f;
  f.PolicyID = q.PolicyID;
  f.User = q.User;
  f.ResourceType = q.ResourceType;
  f.Action = q.Action;
  // Records keep severity as text, which has no order of severity, so the minimum is spelled out
  // as the names it covers.
  f.Severities = NamesFrom(q.MinSeverity, kSeverityCritical);
  f.Allowed = q.Allowed;
  f.Since = q.Since;
  f.Until = q.Until;
  f.Cursor = q.Cursor;
  f.Limit = limit;
  f.Descending = q.Descending;
  return f;
}

// An entry as the state store keeps it; only the violations can fail to
// convert.
Result<state::AuditEntryStoreRecord> toRecord(const AuditEntry& e) {
  state::AuditEntryStoreRecord r;
  // Without violations the field keeps its default, and fromRecord takes empty text as no
  // violations without parsing it.
  if (!e.Violations.empty()) {
    auto text = MarshalViolations(e.Violations);
    if (!text) return Unexpected(text.error());
    r.Violations = std::move(*text);
  }
  r.ID = e.ID;
  r.Timestamp = e.Timestamp;
  r.PolicyID = e.PolicyID;
  r.PolicyName = e.PolicyName;
  r.PolicyType = e.PolicyType.String();
  r.ResourceType = e.ResourceType;
  r.Allowed = e.Allowed;
  // fromRecord rebuilds the duration from this bare count, so both sides must keep the same unit.
  r.DurationNS = e.Duration.count();
  r.EnforcementMode = e.EnforcementMode.String();
  r.Severity = e.Severity.String();
  r.User = e.User;
  r.Action = e.Action;
  r.Metadata = e.Metadata;
  return r;
}

// A stored record as an entry. Names that do not parse read as 0 or the
// empty type: a row written by another version stays readable.
Result<AuditEntry> fromRecord(state::AuditEntryStoreRecord&& r) {
  AuditEntry e;
  // Empty text and "[]" both mean no violations. Other text that does not parse fails the entry,
  // and Query then returns an error instead of a page, unlike the lenient name parsing below.
  if (!r.Violations.empty() && r.Violations != "[]") {
    auto v = UnmarshalViolations(r.Violations);
    if (!v)
      return Unexpected(Errorf("audit: unmarshal violations for entry {}: {}", r.ID, v.error()));
    e.Violations = std::move(*v);
  }
  // The id is moved out only now because the error text above still reads it.
  e.ID = std::move(r.ID);
  e.Timestamp = r.Timestamp;
  e.PolicyID = std::move(r.PolicyID);
  e.PolicyName = std::move(r.PolicyName);
  if (auto t = ParsePolicyType(r.PolicyType)) e.PolicyType = std::move(*t);
  e.ResourceType = std::move(r.ResourceType);
  e.Allowed = r.Allowed;
  e.Duration = qmhub::Duration(r.DurationNS);
  if (auto m = ParseEnforcementMode(r.EnforcementMode)) e.EnforcementMode = *m;
  if (auto s = ParseSeverity(r.Severity)) e.Severity = *s;
  e.User = std::move(r.User);
  e.Action = std::move(r.Action);
  if (r.Metadata) e.Metadata = std::move(*r.Metadata);
  return e;
}

class SQLAuditStore final : public AuditStore {
 public:
  explicit SQLAuditStore(state::AuditStore* store) : store_(store) {}

  state::PartialCount ApplyRetention(const Context& ctx, const RetentionPolicy& policy) override {
    state::AuditRetentionPolicy p;
    p.MaxAge = policy.MaxAge;
    p.MaxCount = policy.MaxCount;
    // A severity that is not valid leaves the field at its default instead of passing its text on
    // as a name.
    if (policy.MinSeverity.IsValid()) p.MinSeverity = policy.MinSeverity.String();
    return store_->ApplyAuditRetention(ctx, p);
  }

  // Leaves the state store open, since this object merely borrows it.
  Status Close() override { return Ok(); }

  Result<int64_t> Count(const Context& ctx, const AuditQuery& query) override {
    if (auto st = query.Validate(); !st) return Unexpected(st.error());
    // Passing 0 in place of query.Limit keeps the page size out of the count: limits of 10 and 50
    // give the same filter. The cursor is still passed on.
    return store_->CountAuditEntries(ctx, filterFor(query, 0));
  }

  Status Delete(const Context& ctx, std::string_view id) override {
    return store_->DeleteAuditEntry(ctx, id);
  }

  Result<AuditEntry> Get(const Context& ctx, std::string_view id) override {
    auto r = store_->GetAuditEntry(ctx, id);
    if (!r) return Unexpected(r.error());
    return fromRecord(std::move(*r));
  }

  Result<AuditPage> Query(const Context& ctx, const AuditQuery& query) override {
    if (auto st = query.Validate(); !st) return Unexpected(st.error());
    // The default is settled before the filter is built because NextCursor below needs the same
    // number to tell whether the page is full.
    const int64_t limit = query.Limit == 0 ? kDefaultPageSize : query.Limit;
    auto records = store_->ListAuditEntries(ctx, filterFor(query, limit));
    if (!records) return Unexpected(records.error());
    auto entries = FromRecords<AuditEntry>(std::move(*records), fromRecord);
    if (!entries) return Unexpected(Wrap(entries.error(), "audit: Query"));
    AuditPage page;
    page.Entries = std::move(*entries);
    // A full page yields a cursor even when nothing follows. With 200 matches and a limit of 100,
    // the second page is full too, and only a third, empty page has no cursor.
    page.NextCursor = NextCursor(page.Entries, limit);
    return page;
  }

  Status Store(const Context& ctx, const AuditEntry& entry) override {
    if (auto st = entry.Validate(); !st) return st;
    auto r = toRecord(entry);
    if (!r) return Unexpected(Wrap(r.error(), "audit: marshal violations"));
    return store_->CreateAuditEntry(ctx, &*r);
  }

  Status StoreBatch(const Context& ctx, const std::vector<AuditEntry>& entries) override {
    if (entries.empty()) return Ok();
    auto records =
        BatchRecords<state::AuditEntryStoreRecord>("audit: StoreBatch", entries, toRecord);
    // The whole batch is converted by this point, so an entry that fails ends the call before
    // anything reaches the store.
    if (!records) return Unexpected(records.error());
    return store_->CreateAuditEntriesBatch(ctx, Pointers(*records));
  }

  Result<AuditSummary> Summarize(const Context& ctx, const AuditQuery& query) override {
    if (auto st = query.Validate(); !st) return Unexpected(st.error());
    auto s = store_->SummarizeAuditEntries(ctx, filterFor(query, 0));
    if (!s) return Unexpected(s.error());
    AuditSummary out;
    out.TotalEvaluations = s->TotalEvaluations;
    out.AllowedCount = s->AllowedCount;
    out.DeniedCount = s->DeniedCount;
    out.ViolationsByPolicy = std::move(s->ViolationsByPolicy);
    out.Range = TimeRange{s->RangeStart, s->RangeEnd};
    if (s->ViolationsBySeverity) {
      // The map is created before the loop, so a result that is present but empty stays distinct
      // from an absent one.
      auto& by_severity = out.ViolationsBySeverity.emplace();
      for (const auto& [name, n] : *s->ViolationsBySeverity) {
        auto sev = ParseSeverity(name);
        // Stricter than fromRecord, which tolerates unknown names: skipping a group here would
        // silently make the counts too low.
        if (!sev) {
          return Unexpected(Errorf("audit: Summarize: unknown severity {} in result: {}",
                                   Quote(name), sev.error()));
        }
        // Adding to a new key starts from 0, and two names that parse to one severity are merged:
        // 3 and 2 give 5.
        by_severity[*sev] += n;
      }
    }
    return out;
  }

 private:
  // Never null when built through NewSQLAuditStore, which refuses null; the methods rely on that
  // and do not check again.
  state::AuditStore* store_;
};

}  // namespace

Status AuditQuery::Validate() const {
  // Covers only the limit and the time bounds; the cursor and the other filters go to the store
  // unchecked.
  return ValidatePageBounds(kErrInvalidAuditEntry, Limit, Since, Until);
}

Result<std::unique_ptr<AuditStore>> NewSQLAuditStore(state::AuditStore* store) {
  if (store == nullptr)
    return Unexpected(Error("audit: NewSQLAuditStore: state store is required"));
  return std::make_unique<SQLAuditStore>(store);
}

Status IterateAll(const Context& ctx, AuditStore* store, AuditQuery query, const AuditVisitor& fn,
                  IterateOptions options) {
  if (store == nullptr) return Unexpected(Error("audit: IterateAll: store is required"));
  if (!fn) return Unexpected(Error("audit: IterateAll: fn is required"));
  const int max_pages = options.MaxPages > 0 ? options.MaxPages : IterateOptions{}.MaxPages;
  for (int page = 0; page < max_pages; ++page) {
    // Checked once per page, so a context that ends while a page is being visited does not stop fn
    // from seeing the rest of that page.
    if (Error err = ctx.Err(); !err.empty()) return Unexpected(err);
    auto got = store->Query(ctx, query);
    if (!got) return Unexpected(Errorf("audit: IterateAll page {}: {}", page, got.error()));
    for (const auto& e : got->Entries) {
      if (auto st = fn(e); !st) return st;
    }
    if (got->NextCursor.empty()) return Ok();
    // Only the cursor changes between pages. The filters and the direction must stay the same, or
    // the id would no longer mark the same place in the listing.
    query.Cursor = std::move(got->NextCursor);
  }
  // The bound has to leave room for a closing empty page: 200 matches at 100 a page with MaxPages
  // 2 end here, although fn has seen all 200.
  return Unexpected(Error(kErrIterateMaxPages));
}

}  // namespace qmhub::audit
