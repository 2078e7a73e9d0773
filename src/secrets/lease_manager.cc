/*
 * Runs the renewal passes over stored leases and serves the lease directory and queries from the
 * same store. A pass lists the active records, and evaluate sends each one to expiry, to renewal
 * or to neither. Changes to a record are written to the store first and announced to listeners
 * only if the write succeeded, while a transient renewal failure is announced without a write. The
 * mutex guards the renewer, the callbacks and the random generator, and is not held during store
 * calls, renewals or callbacks. A renewer must be set before a lease falls due, or that lease is
 * skipped with a warning.
 */
#include "secrets/lease_manager.h"

#include <cmath>

#include "kit/text.h"

namespace qmhub::secrets {

namespace {

// The generator's second seed word is fixed, so a nonzero Seed in the configuration alone decides
// the sequence of waits.
constexpr uint64_t kSeedWord = 0x1EA5E;

std::string strategyText(RenewStrategy s) { return std::string(String(s)); }

// Text that does not parse becomes kUnknown, whose threshold is 0. Such a lease is still marked
// expired in time but is not renewed by the loop.
RenewStrategy storedStrategy(std::string_view text) {
  auto s = ParseRenewStrategy(text);
  return s ? *s : RenewStrategy::kUnknown;
}

}  // namespace

LeaseInfo LeaseInfoFromRecord(const state::LeaseStoreRecord& r) {
  LeaseInfo info;
  info.ID = r.ID;
  info.SecretPath = r.SecretPath;
  info.Backend = r.Backend;
  info.IssuedAt = r.IssuedAt;
  info.ExpiresAt = r.ExpiresAt;
  info.Duration = r.Duration;
  info.Renewable = r.Renewable;
  info.MaxTTL = r.MaxTTL;
  // A state that cannot be parsed becomes kUnknown instead of failing the whole conversion, so one
  // odd row does not spoil a listing.
  auto st = ParseLeaseState(r.State);
  info.State = st ? *st : LeaseState::kUnknown;
  info.LastRenewedAt = r.LastRenewedAt;
  info.RenewCount = r.RenewCount;
  info.Metadata = r.Metadata;
  return info;
}

Lease LeaseFromRecord(const state::LeaseStoreRecord& r) {
  Lease l;
  l.Info = LeaseInfoFromRecord(r);
  l.IssuedFor = r.IssuedFor;
  // The store marks "not revoked" with a zero time, while Lease uses an empty optional.
  if (!r.RevokedAt.IsZero()) l.RevokedAt = r.RevokedAt;
  return l;
}

Result<std::unique_ptr<LeaseManager>> NewLeaseManager(LeaseManagerConfig cfg) {
  if (cfg.Store == nullptr) {
    return Unexpected(Errorf("{}: LeaseManager: Store is required", kErrInvalidBackend));
  }
  // Zero fields take their defaults before the range checks, so the checks see the values that
  // will really be used.
  if (cfg.DefaultStrategy == RenewStrategy::kUnknown) cfg.DefaultStrategy = RenewStrategy::kLazy;
  if (cfg.PollInterval.count() == 0) cfg.PollInterval = kDefaultLeasePollInterval;
  if (cfg.PollInterval.count() < 0) {
    return Unexpected(Errorf("{}: LeaseManager: PollInterval must be positive", kErrInvalidBackend));
  }
  if (cfg.Jitter == 0) cfg.Jitter = kDefaultLeaseJitter;
  // The condition is written as a negated range so that NaN, for which both comparisons are false,
  // is refused too.
  if (!(cfg.Jitter >= 0 && cfg.Jitter <= 0.5)) {
    return Unexpected(Errorf("{}: LeaseManager: Jitter must be in [0, 0.5]", kErrInvalidBackend));
  }
  if (cfg.RenewTimeout.count() == 0) cfg.RenewTimeout = kDefaultRenewTimeout;
  if (!cfg.Clock) cfg.Clock = [] { return Time::Now(); };
  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  return std::unique_ptr<LeaseManager>(new LeaseManager(std::move(cfg)));
}

// Members are initialised in the order the class declares them. The others read cfg_ because the
// parameter has been moved from, and clock_ must come before rng_, which may call it for a seed.
LeaseManager::LeaseManager(LeaseManagerConfig cfg)
    : cfg_(std::move(cfg)),
      store_(cfg_.Store),
      clock_(cfg_.Clock),
      logger_(cfg_.Logger ? *cfg_.Logger : logging::Logger()),
      rng_(cfg_.Seed != 0 ? cfg_.Seed : static_cast<uint64_t>(clock_().UnixNano()), kSeedWord) {}

// The loop's function captures this, so the loop is halted before any member is destroyed.
LeaseManager::~LeaseManager() { loop_.Halt(); }

// A renewal already under way keeps the copy it took; the new renewer serves the next one.
void LeaseManager::SetRenewer(LeaseRenewer renewer) {
  std::lock_guard lock(mu_);
  renewer_ = std::move(renewer);
}

void LeaseManager::OnLifecycle(LifecycleCallback callback) {
  std::lock_guard lock(mu_);
  callbacks_.push_back(std::move(callback));
}

// ---- lifecycle ----

Status LeaseManager::Start(const Context& ctx) {
  return loop_.Start(ctx, [this](const Context& loop_ctx) { loop(loop_ctx); });
}

Status LeaseManager::Stop(const Context& ctx) { return loop_.Stop(ctx); }

// Spreads the waits evenly around the poll interval. With 30 s and a jitter of 0.1, a draw of 0
// gives 27 s, 0.5 gives 30 s, and a draw near 1 gives nearly 33 s.
qmhub::Duration LeaseManager::NextWait() {
  double u = 0;
  {
    // NextWait is public and may run beside the loop, and drawing a number changes the generator,
    // so the draw needs the lock.
    std::lock_guard lock(mu_);
    u = rng_.Float64();
  }
  double wait = static_cast<double>(cfg_.PollInterval.count()) * (1 + cfg_.Jitter * (2 * u - 1));
  // Without this floor a very short interval could truncate to a zero wait: one tick times 0.9
  // would become 0, and the loop would spin.
  if (wait < 1) wait = 1;
  return qmhub::Duration(static_cast<int64_t>(wait));
}

// The wait comes before the pass, so the first pass happens one interval after the start. A true
// result from WaitFor ends the loop.
void LeaseManager::loop(const Context& ctx) {
  while (!ctx.WaitFor(NextWait())) RunPass(ctx);
}

// ---- one pass ----

void LeaseManager::RunPass(const Context& ctx) {
  state::LeaseFilter filter;
  // Only active records are listed, so a lease marked expired or revoked drops out of later
  // passes.
  filter.State = std::string(String(LeaseState::kActive));
  auto leases = store_->ListLeases(ctx, filter);
  if (!leases) {
    // A failed listing costs only this pass; the loop goes on and lists again after its next wait.
    logger_.Warn(ctx, "lease_manager: list active leases failed", logging::Err(leases.error()));
    return;
  }
  // One reading of the clock serves the whole pass, so every lease is judged against the same
  // instant even when earlier renewals were slow.
  const Time now = clock_();
  for (auto& rec : *leases) evaluate(ctx, std::move(rec), now);
}

void LeaseManager::evaluate(const Context& ctx, state::LeaseStoreRecord rec, Time now) {
  // The info and strategy are taken from rec before it is moved into one of the handlers.
  LeaseInfo info = LeaseInfoFromRecord(rec);
  RenewStrategy strategy = storedStrategy(rec.Strategy);
  if (Expired(info, now)) {
    markExpired(ctx, std::move(rec), Error("local expiry check: lease has expired"));
  } else if (ShouldRenew(info, now, strategy)) {
    renew(ctx, std::move(rec));
  }
}

// Returns a copy so that the renewer runs without the lock. The mutex is not recursive, so a
// renewer that called SetRenewer or OnLifecycle would otherwise deadlock.
LeaseRenewer LeaseManager::currentRenewer() {
  std::lock_guard lock(mu_);
  return renewer_;
}

// Shared by the loop and RecordRenewal, so both store a renewal in the same way. When got is
// absent, only the renewal time and count change, and the old term stays.
Status LeaseManager::recordRenewal(const Context& ctx, state::LeaseStoreRecord& rec,
                                   const std::optional<LeaseInfo>& got, Time now) {
  rec.LastRenewedAt = now;
  rec.RenewCount++;
  if (got) {
    // The duration is updated first because the expiry may be computed from it. An answer of 1 h
    // without an expiry, at 12:00, gives 13:00. An answer with neither extends the lease by the
    // stored duration, and if that is also zero the expiry is left alone.
    if (got->Duration.count() > 0) rec.Duration = got->Duration;
    if (!got->ExpiresAt.IsZero()) {
      rec.ExpiresAt = got->ExpiresAt;
    } else if (rec.Duration.count() > 0) {
      rec.ExpiresAt = now + rec.Duration;
    }
    rec.Renewable = got->Renewable;
  }
  return store_->UpdateLease(ctx, &rec);
}

// The backend has already granted the renewal when this is called, so both error texts say that
// the lease was renewed and only the bookkeeping failed. Listeners are told only after the write.
Result<LeaseInfo> LeaseManager::RecordRenewal(const Context& ctx, std::string_view lease_id,
                                              const LeaseInfo& renewed) {
  const Time now = clock_();
  auto rec = store_->GetLease(ctx, lease_id);
  if (!rec) {
    return Unexpected(
        Errorf("LeaseManager.RecordRenewal: renewed {} but cannot read its record: {}",
               QuoteInput(lease_id), rec.error()));
  }
  if (auto st = recordRenewal(ctx, *rec, renewed, now); !st) {
    return Unexpected(Errorf("LeaseManager.RecordRenewal: renewed {} but cannot record it: {}",
                             QuoteInput(lease_id), st.error()));
  }
  auto info = LeaseInfoFromRecord(*rec);
  notify(ctx, kLifecycleRenewed, *rec, std::make_shared<const LeaseInfo>(info), Error(), now);
  return info;
}

// Renews one lease through the renewer and sorts the outcome: success, two permanent failures that
// change the record, and other errors that leave it as it is.
void LeaseManager::renew(const Context& ctx, state::LeaseStoreRecord rec) {
  // This snapshot goes with the failure notice, where the stored record has not changed.
  auto before = std::make_shared<const LeaseInfo>(LeaseInfoFromRecord(rec));
  LeaseRenewer renewer = currentRenewer();
  if (!renewer) {
    logger_.Warn(ctx, "lease_manager: no renewer configured; skipping",
                 logging::Str("lease_id", rec.ID));
    return;
  }
  Result<std::optional<LeaseInfo>> r = [&] {
    // Each call gets its own time limit, so one slow backend cannot hold up the pass without end,
    // provided the renewer honours its context. The release frees the timeout as soon as the call
    // returns.
    auto [rctx, release] = WithTimeout(ctx, cfg_.RenewTimeout);
    auto out = renewer(rctx, RenewLeaseRequest{.LeaseID = rec.ID});
    release();
    return out;
  }();
  if (!r) {
    if (Is(r.error(), kErrLeaseExpired)) {
      markExpired(ctx, std::move(rec), r.error());
    } else if (Is(r.error(), kErrLeaseNotRenewable)) {
      markNotRenewable(ctx, std::move(rec), r.error());
    } else {
      // The record stays active and unchanged, so a lease that is still due is tried again on the
      // next pass.
      logger_.Warn(ctx, "lease_manager: renewal failed (transient)", logging::Str("lease_id", rec.ID),
                   logging::Err(r.error()));
      notify(ctx, kLifecycleRenewalFailed, rec, before, r.error(), clock_());
    }
    return;
  }
  // The clock is read again after the renewer returns, since the call may have taken a while and a
  // computed expiry counts from this moment.
  const Time now = clock_();
  if (auto st = recordRenewal(ctx, rec, *r, now); !st) {
    logger_.Warn(ctx, "lease_manager: failed to persist renewal", logging::Str("lease_id", rec.ID),
                 logging::Err(st.error()));
    return;
  }
  notify(ctx, kLifecycleRenewed, rec, std::make_shared<const LeaseInfo>(LeaseInfoFromRecord(rec)),
         Error(), now);
}

// Reached from the local expiry check and from a renewer that reports the lease as expired; cause
// tells the listeners which. If the write fails the row stays active, so a later pass meets it
// again.
void LeaseManager::markExpired(const Context& ctx, state::LeaseStoreRecord rec,
                               const Error& cause) {
  rec.State = std::string(String(LeaseState::kExpired));
  if (auto st = store_->UpdateLease(ctx, &rec); !st) {
    logger_.Warn(ctx, "lease_manager: failed to mark expired", logging::Str("lease_id", rec.ID),
                 logging::Err(st.error()));
    return;
  }
  notify(ctx, kLifecycleExpired, rec, std::make_shared<const LeaseInfo>(LeaseInfoFromRecord(rec)),
         cause, clock_());
}

void LeaseManager::markNotRenewable(const Context& ctx, state::LeaseStoreRecord rec,
                                    const Error& cause) {
  // The state stays active on purpose of the later expiry check: ShouldRenew now refuses the
  // lease, but passes still visit it and mark it expired once its time is up.
  rec.Renewable = false;
  if (auto st = store_->UpdateLease(ctx, &rec); !st) {
    logger_.Warn(ctx, "lease_manager: failed to mark not-renewable",
                 logging::Str("lease_id", rec.ID), logging::Err(st.error()));
    return;
  }
  notify(ctx, kLifecycleNotRenewable, rec,
         std::make_shared<const LeaseInfo>(LeaseInfoFromRecord(rec)), cause, clock_());
}

// Calls the listeners one after another on the calling thread, in the order they were added, so a
// slow listener delays the rest of the pass.
void LeaseManager::notify(const Context& ctx, std::string_view type,
                          const state::LeaseStoreRecord& rec, std::shared_ptr<const LeaseInfo> info,
                          Error err, Time at) {
  std::vector<LifecycleCallback> callbacks;
  {
    std::lock_guard lock(mu_);
    // Working on a copy lets a callback register another one without deadlocking. The newcomer
    // hears of the next event, not this one.
    callbacks = callbacks_;
  }
  LifecycleEvent ev{.Type = std::string(type),
                    .LeaseID = rec.ID,
                    .Backend = rec.Backend,
                    .Path = rec.SecretPath,
                    .Info = std::move(info),
                    .Err = std::move(err),
                    .At = at};
  for (const auto& cb : callbacks) {
    // Calling an empty std::function would throw, so empty entries are passed over.
    if (cb) cb(ctx, ev);
  }
}

// ---- the directory ----

Status LeaseManager::RecordWithError(const Context& ctx, std::string_view lease_id,
                                     const LeaseRecord& rec) {
  if (lease_id.empty()) {
    return Unexpected(Errorf("{}: LeaseManager.Record: leaseID is required", kErrInvalidBackend));
  }
  // An unset strategy is replaced before storing, because a stored "unknown" would keep the loop
  // from renewing the lease.
  const RenewStrategy strategy =
      rec.Strategy == RenewStrategy::kUnknown ? cfg_.DefaultStrategy : rec.Strategy;
  const Time now = clock_();
  auto existing = store_->GetLease(ctx, lease_id);
  if (existing) {
    // For a known id only the backend, path and strategy are replaced. Its term, state and renewal
    // count stay as stored, and the Duration and Renewable of rec are not used.
    existing->Backend = rec.Backend;
    existing->SecretPath = rec.Path;
    existing->Strategy = strategyText(strategy);
    if (auto st = store_->UpdateLease(ctx, &*existing); !st) {
      return Unexpected(Errorf("{}: LeaseManager.Record: update {}: {}", kErrInvalidBackend,
                               QuoteInput(lease_id), st.error()));
    }
    return Ok();
  }
  // Only a definite "not found" leads to creating a record. After any other error the lease may
  // well exist, so the call fails instead.
  if (!Is(existing.error(), state::kErrNotFound)) {
    return Unexpected(Errorf("{}: LeaseManager.Record: lookup {}: {}", kErrInvalidBackend,
                             QuoteInput(lease_id), existing.error()));
  }
  state::LeaseStoreRecord created;
  created.ID = std::string(lease_id);
  created.Backend = rec.Backend;
  created.SecretPath = rec.Path;
  created.IssuedAt = now;
  created.ExpiresAt = now;
  created.State = std::string(String(LeaseState::kActive));
  created.Strategy = strategyText(strategy);
  // An issued lease keeps its term: with a known duration it expires at the
  // end of it, not at its recording time.
  if (rec.Duration.count() > 0) {
    // A 1 h lease recorded at 12:00 expires at 13:00, and if renewable with the eager strategy it
    // is due from 12:30. Renewable is set only here because ShouldRenew needs a positive duration
    // anyway.
    created.Duration = rec.Duration;
    created.Renewable = rec.Renewable;
    created.ExpiresAt = now + rec.Duration;
  }
  if (auto st = store_->CreateLease(ctx, &created); !st) {
    return Unexpected(Errorf("{}: LeaseManager.Record: create {}: {}", kErrInvalidBackend,
                             QuoteInput(lease_id), st.error()));
  }
  return Ok();
}

void LeaseManager::Record(std::string_view lease_id, const LeaseRecord& rec) {
  Context ctx = Context::Background();
  if (auto st = RecordWithError(ctx, lease_id, rec); !st) {
    logger_.Warn("lease_manager: failed to persist lease record", logging::Str("lease_id", lease_id),
                 logging::Str("backend", rec.Backend), logging::Str("path", rec.Path),
                 logging::Err(st.error()));
  }
}

std::optional<LeaseRecord> LeaseManager::Lookup(std::string_view lease_id) {
  auto r = store_->GetLease(Context::Background(), lease_id);
  // A revoked lease keeps its row but is hidden from the directory, while GetLease still returns
  // it. A store error also reads as "not there", and is not logged here.
  if (!r || !r->RevokedAt.IsZero()) return std::nullopt;
  return LeaseRecord{.Backend = r->Backend,
                     .Path = r->SecretPath,
                     .Strategy = storedStrategy(r->Strategy),
                     .Duration = r->Duration,
                     .Renewable = r->Renewable};
}

void LeaseManager::Forget(std::string_view lease_id) {
  auto st = store_->DeleteLease(Context::Background(), lease_id);
  // A lease that is already gone is the result the caller wanted, so it is not worth a warning.
  if (!st && !Is(st.error(), state::kErrNotFound)) {
    logger_.Warn("lease_manager: failed to delete lease", logging::Str("lease_id", lease_id),
                 logging::Err(st.error()));
  }
}

// ---- queries ----

Result<Lease> LeaseManager::GetLease(const Context& ctx, std::string_view lease_id) {
  auto r = store_->GetLease(ctx, lease_id);
  if (!r) return Unexpected(r.error());
  return LeaseFromRecord(*r);
}

Result<std::vector<Lease>> LeaseManager::List(const Context& ctx,
                                              const state::LeaseFilter& filter) {
  auto rows = store_->ListLeases(ctx, filter);
  if (!rows) {
    return Unexpected(Errorf("{}: LeaseManager.List: {}", kErrInvalidBackend, rows.error()));
  }
  std::vector<Lease> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(LeaseFromRecord(r));
  return out;
}

Status LeaseManager::MarkRevoked(const Context& ctx, std::string_view lease_id) {
  auto r = store_->GetLease(ctx, lease_id);
  // The lookup error is passed on unwrapped so that callers can test for "not found"; a failed
  // write is wrapped.
  if (!r) return Unexpected(r.error());
  // Both fields are needed: the loop selects records by State, while Lookup and LeaseFromRecord go
  // by RevokedAt. Revoking again moves the time forward, and listeners are not told.
  r->State = std::string(String(LeaseState::kRevoked));
  r->RevokedAt = clock_();
  if (auto st = store_->UpdateLease(ctx, &*r); !st) {
    return Unexpected(Errorf("{}: LeaseManager.MarkRevoked: {}", kErrInvalidBackend, st.error()));
  }
  return Ok();
}

Result<int64_t> LeaseManager::ExpireCleanup(const Context& ctx, Time before) {
  auto n = store_->DeleteExpiredLeases(ctx, before);
  if (!n) {
    return Unexpected(Errorf("{}: LeaseManager.ExpireCleanup: {}", kErrInvalidBackend, n.error()));
  }
  return *n;
}

Status LeaseManager::SetStrategy(const Context& ctx, std::string_view lease_id,
                                 RenewStrategy strategy) {
  // Unlike RecordWithError, which falls back to the default, an explicit change must name a
  // strategy. Choosing kOnDemand turns the loop's renewals off for this lease.
  if (strategy == RenewStrategy::kUnknown) {
    return Unexpected(
        Errorf("{}: LeaseManager.SetStrategy: strategy is required", kErrInvalidBackend));
  }
  auto r = store_->GetLease(ctx, lease_id);
  if (!r) return Unexpected(r.error());
  // Each pass reads the strategy from the row, so the change takes effect with the next listing
  // and the loop needs no restart.
  r->Strategy = strategyText(strategy);
  if (auto st = store_->UpdateLease(ctx, &*r); !st) {
    return Unexpected(Errorf("{}: LeaseManager.SetStrategy: {}", kErrInvalidBackend, st.error()));
  }
  return Ok();
}

}  // namespace qmhub::secrets
