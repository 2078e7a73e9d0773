/*
 * Serves secret operations by picking a backend, calling it and reporting the result. An operation
 * opens an event with begin, finds its backend by path through route or by lease ID through
 * leaseRoute, calls it, and closes the event with emit, which feeds the auditor and the access
 * counter. Each return path of an operation emits once: the routing helpers do it for their own
 * failures, the operations for the rest. Cache and lease directory are updated after that,
 * according to the outcome. NewBroker checks the configuration that the lookups later rely on;
 * Start and Stop share two flags under mu_.
 */
#include "secrets/broker.h"

#include <set>

#include "kit/text.h"

namespace qmhub::secrets {

// One operation in progress: begin creates it, the routing steps add what they learn, and emit
// completes and sends the event.
struct Broker::Op {
  SecretAccessEvent event;
};

Result<std::unique_ptr<Broker>> NewBroker(BrokerOptions o) {
  if (o.Backends.empty()) {
    return Unexpected(Errorf("{}: broker: at least one backend is required", kErrInvalidBackend));
  }
  std::unique_ptr<Broker> b(new Broker());
  // Collected rather than returned at once, so that one error lists all the repeated names, sorted
  // and each once: a, b, a, a reports only "a".
  std::set<std::string> dups;
  for (size_t i = 0; i < o.Backends.size(); ++i) {
    const auto& be = o.Backends[i];
    if (!be) return Unexpected(Errorf("{}: broker: backends[{}] is nil", kErrInvalidBackend, i));
    std::string name = be->Name();
    if (name.empty()) {
      return Unexpected(Errorf("{}: broker: backends[{}] has empty Name()", kErrInvalidBackend, i));
    }
    if (!b->backends_.emplace(name, be.get()).second) dups.insert(name);
  }
  if (!dups.empty()) {
    std::vector<std::string> quoted;
    for (const auto& d : dups) quoted.push_back(Quote(d));
    return Unexpected(Errorf("{}: broker: duplicate backend name(s): {}", kErrInvalidBackend,
                             FormatList(quoted)));
  }
  if (!o.DefaultBackend.empty() && !b->backends_.contains(o.DefaultBackend)) {
    return Unexpected(Errorf("{}: broker: default_backend {} does not name a registered backend",
                             kErrInvalidBackend, Quote(o.DefaultBackend)));
  }
  if (o.Router) b->router_ = std::move(*o.Router);
  // Together with the default backend check above, this lets resolve use the result of its map
  // lookups without testing it.
  for (const Route& r : b->router_.Routes()) {
    if (!b->backends_.contains(r.Backend)) {
      return Unexpected(Errorf("{}: broker: route {} references unknown backend {}",
                               kErrInvalidBackend, Quote(r.Prefix), Quote(r.Backend)));
    }
  }
  // order_ keeps the backends alive for the plain pointers in backends_, and gives Start and Stop
  // their order.
  b->order_ = std::move(o.Backends);
  b->default_backend_ = std::move(o.DefaultBackend);
  // Absent collaborators get working defaults, so the operations call them without null checks.
  // Metrics alone may stay null; the free RecordAccess handles that.
  b->leases_ = o.Leases ? std::move(o.Leases) : std::make_shared<InMemoryLeaseDirectory>();
  b->logger_ = o.Logger ? *o.Logger : logging::Logger();
  b->cache_ = o.Cache ? std::move(o.Cache) : std::make_shared<NoopCache>();
  b->auditor_ = o.Auditor ? std::move(o.Auditor) : std::make_shared<NoopAuditor>();
  b->extract_principal_ = o.ExtractPrincipal
                              ? std::move(o.ExtractPrincipal)
                              : PrincipalExtractor([](const Context&) { return Principal{}; });
  b->clock_ = o.Clock ? std::move(o.Clock) : std::function<Time()>([] { return Time::Now(); });
  b->metrics_ = std::move(o.Metrics);
  return b;
}

// ---- lifecycle ----

Status Broker::Start(const Context& ctx) {
  {
    // The lock covers only the flags and is released before the backends are started. Since
    // started_ is already set, a second Start meanwhile is refused.
    std::lock_guard lock(mu_);
    if (stopped_) {
      return Unexpected(Errorf("{}: broker: cannot Start after Stop", kErrInvalidBackend));
    }
    if (started_) return Unexpected(Errorf("{}: broker: already started", kErrInvalidBackend));
    started_ = true;
  }
  std::vector<SecretBackend*> up;
  for (const auto& be : order_) {
    // Backends start in list order. If the third of three fails, the first two are stopped again
    // and the third's error is returned.
    if (auto st = be->Start(ctx); !st) {
      // the failure being returned is the one to report
      for (SecretBackend* s : up) (void)s->Stop(ctx);
      return Unexpected(Errorf("{}: broker: backend {} failed to start: {}", kErrInvalidBackend,
                               Quote(be->Name()), st.error().message()));
    }
    up.push_back(be.get());
  }
  logger_.Info(ctx, "secrets.broker: started",
               logging::Int("backends", static_cast<int64_t>(backends_.size())),
               logging::Int("routes", static_cast<int64_t>(router_.Len())),
               logging::Str("default_backend", default_backend_));
  return Ok();
}

Status Broker::Stop(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Ok();
    // A Stop before any Start also sets the flag, so a later Start is refused.
    stopped_ = true;
  }
  for (const auto& be : order_) {
    // A backend that fails to stop is logged and the rest are still stopped; the caller gets Ok
    // either way.
    if (auto st = be->Stop(ctx); !st) {
      logger_.Warn(ctx, "secrets.broker: backend stop error", logging::Str("backend", be->Name()),
                   logging::Err(st.error()));
    }
  }
  return Ok();
}

bool Broker::isStarted() const {
  std::lock_guard lock(mu_);
  return started_ && !stopped_;
}

Status Broker::Health(const Context& ctx) {
  if (!isStarted()) return Unexpected(Error(kErrBackendNotStarted));
  for (const auto& [name, be] : backends_) {
    if (auto st = be->Health(ctx); !st) {
      return Unexpected(Errorf("backend {} unhealthy: {}", Quote(name), st.error()));
    }
  }
  return Ok();
}

// ---- the steps ----

Result<Broker::Resolved> Broker::resolve(std::string_view path) const {
  // A matching route wins over the default backend, which serves only paths no route matches.
  if (auto m = router_.Lookup(path)) {
    auto it = backends_.find(m->Backend);
    return Resolved{it->second, m->Prefix, it->first};
  }
  if (!default_backend_.empty()) {
    auto it = backends_.find(default_backend_);
    return Resolved{it->second, {}, it->first};
  }
  return Unexpected(Errorf("{}: no route matched path {} and no default_backend configured",
                           kErrInvalidBackend, QuoteInput(path)));
}

std::string Broker::BackendFor(std::string_view path) const {
  auto r = resolve(path);
  return r ? r->name : std::string();
}

Status Broker::requireCapability(SecretBackend& backend, BackendCapability c) {
  if (HasCapability(backend.Capabilities(), c)) return Ok();
  return Unexpected(Errorf("{}: backend {} does not support capability {}", kErrInvalidBackend,
                           Quote(backend.Name()), String(c)));
}

// Resolves the path and checks the capability. A failure is emitted here, so the caller must
// return it without emitting again.
Result<SecretBackend*> Broker::route(const Context& ctx, Op& op, std::string_view path,
                                     BackendCapability c) {
  auto r = resolve(path);
  if (!r) {
    emit(ctx, op, &r.error());
    return Unexpected(r.error());
  }
  // Set before the capability check, so that a refusal is recorded under the backend's name; a
  // path with no backend is counted as unresolved.
  op.event.Backend = r->name;
  if (auto st = requireCapability(*r->backend, c); !st) {
    emit(ctx, op, &st.error());
    return Unexpected(st.error());
  }
  return r->backend;
}

// The backend of a lease comes from the directory's record, not from the routes. Failures are
// emitted here as in route, and rec is filled for the caller once the record is found.
Result<SecretBackend*> Broker::leaseRoute(const Context& ctx, Op& op, std::string_view lease_id,
                                          BackendCapability c, LeaseRecord& rec) {
  auto found = leases_->Lookup(lease_id);
  auto fail = [&](Error e) -> Result<SecretBackend*> {
    emit(ctx, op, &e);
    return Unexpected(std::move(e));
  };
  if (!found) return fail(Errorf("{}: lease {}", kErrLeaseNotFound, QuoteInput(lease_id)));
  rec = std::move(*found);
  op.event.Backend = rec.Backend;
  op.event.Path = rec.Path;
  auto it = backends_.find(rec.Backend);
  // Unlike routes, records are not checked by NewBroker, so the backend named may not be
  // registered.
  if (it == backends_.end()) {
    return fail(Errorf("{}: lease {} references unknown backend {}", kErrInvalidBackend,
                       QuoteInput(lease_id), QuoteInput(rec.Backend)));
  }
  if (auto st = requireCapability(*it->second, c); !st) return fail(st.error());
  return it->second;
}

Broker::Op Broker::begin(const Context& ctx, std::string_view action) {
  Op op;
  op.event.Principal = extract_principal_(ctx);
  op.event.Timestamp = clock_();
  op.event.Action = std::string(action);
  return op;
}

void Broker::emit(const Context& ctx, Op& op, const Error* err) {
  SecretAccessEvent& e = op.event;
  e.Duration = clock_().Sub(e.Timestamp);
  e.Allowed = err == nullptr;
  if (err != nullptr) {
    e.ErrorReason = err->message();
    // Only these two kinds count as the server's fault; an unknown lease, say, leaves the flag
    // false.
    e.ServerFault = Is(*err, kErrBackendUnavailable) || Is(*err, kErrBackendNotStarted);
  }
  auditor_->Emit(ctx, e);
  RecordAccess(metrics_.get(), e.Backend, e.Action, e.Allowed);
}

// ---- the operations ----

Result<Secret> Broker::GetSecret(const Context& ctx, const GetSecretRequest& req) {
  Op op = begin(ctx, kActionGetSecret);
  op.event.Path = req.Path;
  // Only a read of the current version goes through the cache: a cached
  // secret carries whatever version was read, so a versioned read must
  // neither be served from it nor fill it.
  const bool cacheable = req.Version == 0;
  // Refresh skips the cached copy, but the fresh read is still put in the cache below.
  if (cacheable && !req.Refresh) {
    if (auto hit = cache_->Get(req.Path)) {
      op.event.Backend = "cache";
      emit(ctx, op, nullptr);
      return std::move(*hit);
    }
  }
  auto backend = route(ctx, op, req.Path, BackendCapability::kKV);
  if (!backend) return Unexpected(backend.error());
  auto s = (*backend)->GetSecret(ctx, req);
  emit(ctx, op, s ? nullptr : &s.error());
  if (s && cacheable) cache_->Put(req.Path, *s);
  return s;
}

Result<Secret> Broker::WriteSecret(const Context& ctx, const WriteSecretRequest& req) {
  Op op = begin(ctx, kActionWriteSecret);
  op.event.Path = req.Path;
  auto backend = route(ctx, op, req.Path, BackendCapability::kKV);
  if (!backend) return Unexpected(backend.error());
  auto s = (*backend)->WriteSecret(ctx, req);
  // The payload is masked before it enters the event, and a failed write records it too.
  if (req.Data) op.event.MaskedPayload = maskMap(*req.Data);
  emit(ctx, op, s ? nullptr : &s.error());
  // Drops the cached copy only once the write has succeeded; without this a read could still
  // return the old value.
  if (s) cache_->InvalidatePath(req.Path);
  return s;
}

Result<ListSecretsResponse> Broker::ListSecrets(const Context& ctx, const ListSecretsRequest& req) {
  Op op = begin(ctx, kActionListSecrets);
  op.event.Path = req.Prefix;
  auto backend = route(ctx, op, req.Prefix, BackendCapability::kList);
  if (!backend) return Unexpected(backend.error());
  auto l = (*backend)->ListSecrets(ctx, req);
  emit(ctx, op, l ? nullptr : &l.error());
  return l;
}

Status Broker::DeleteSecret(const Context& ctx, const DeleteSecretRequest& req) {
  Op op = begin(ctx, kActionDeleteSecret);
  op.event.Path = req.Path;
  auto backend = route(ctx, op, req.Path, BackendCapability::kKV);
  if (!backend) return Unexpected(backend.error());
  auto st = (*backend)->DeleteSecret(ctx, req);
  emit(ctx, op, st ? nullptr : &st.error());
  if (st) cache_->InvalidatePath(req.Path);
  return st;
}

Result<Secret> Broker::IssueDynamicSecret(const Context& ctx,
                                          const IssueDynamicSecretRequest& req) {
  Op op = begin(ctx, kActionIssueDynamicSecret);
  op.event.Path = req.Path;
  auto backend = route(ctx, op, req.Path, BackendCapability::kDynamic);
  if (!backend) return Unexpected(backend.error());
  auto s = (*backend)->IssueDynamicSecret(ctx, req);
  if (s) {
    op.event.LeaseID = s->LeaseID;
    if (s->Data) op.event.MaskedPayload = maskMap(*s->Data);
  }
  emit(ctx, op, s ? nullptr : &s.error());
  // A secret without a lease ID has nothing to renew or revoke, so no record is made.
  if (s && !s->LeaseID.empty()) {
    // The issued term goes with the record, so that a durable directory can
    // give the lease its real expiry.
    leases_->Record(s->LeaseID, LeaseRecord{.Backend = op.event.Backend,
                                            .Path = req.Path,
                                            .Duration = s->LeaseDuration,
                                            .Renewable = s->Renewable});
  }
  return s;
}

Result<LeaseInfo> Broker::RenewLease(const Context& ctx, const RenewLeaseRequest& req) {
  Op op = begin(ctx, kActionRenewLease);
  op.event.LeaseID = req.LeaseID;
  LeaseRecord rec;
  auto backend = leaseRoute(ctx, op, req.LeaseID, BackendCapability::kLeaseRenew, rec);
  if (!backend) return Unexpected(backend.error());
  auto info = (*backend)->RenewLease(ctx, req);
  emit(ctx, op, info ? nullptr : &info.error());
  // An expired lease cannot be renewed later, so its record goes. Other errors keep it, and the
  // caller can try again.
  if (!info && Is(info.error(), kErrLeaseExpired)) leases_->Forget(req.LeaseID);
  return info;
}

Status Broker::RevokeLease(const Context& ctx, const RevokeLeaseRequest& req) {
  Op op = begin(ctx, kActionRevokeLease);
  op.event.LeaseID = req.LeaseID;
  LeaseRecord rec;
  auto backend = leaseRoute(ctx, op, req.LeaseID, BackendCapability::kLeaseRevoke, rec);
  if (!backend) return Unexpected(backend.error());
  auto st = (*backend)->RevokeLease(ctx, req);
  emit(ctx, op, st ? nullptr : &st.error());
  // A failed revocation returns here with the record kept, since leaseRoute needs it to find the
  // backend on another try.
  if (!st) return st;
  leases_->Forget(req.LeaseID);
  // The request is known here only by its lease ID, so the path whose cached value must go comes
  // from the record.
  if (!rec.Path.empty()) cache_->InvalidatePath(rec.Path);
  return Ok();
}

}  // namespace qmhub::secrets
