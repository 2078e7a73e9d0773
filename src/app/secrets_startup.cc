/*
 * Builds the secrets broker and its helper parts from the secrets configuration, starts them in
 * order and hands them back in one shared runtime. Control runs from startSecretsWithBridges,
 * which picks the audit bridges, through startSecrets, which builds the parts, to
 * startSecretsParts, which starts them. At run time an access event from the broker passes through
 * the auditor chain made by buildAuditor, where the bridges turn it into a bus event and an audit
 * trail entry. The HTTP helpers take the same runtime, and accept a null one when secrets are
 * disabled. Nothing is started until everything has been built, and stop ends the parts later.
 */
#include "app/secrets_startup.h"

#include <filesystem>

#include "app/events_startup.h"
#include "auth/auth.h"
#include "config/secrets.h"
#include "kit/text.h"
#include "secrets/file/backend.h"
#include "secrets/rest.h"
#include "secrets/router.h"
#include "secrets/vault/backend.h"
#include "state/store.h"

namespace qmhub::app {

namespace {

using logging::Bool;
using logging::Int;
using logging::Str;

constexpr std::string_view kBridgeSource = "secrets-broker";
// Both bridges use this resource type, so one access carries the same type on the bus and in the
// audit trail.
constexpr std::string_view kResourceSecret = "secret";

// The fraction goes in just before the last character, so the formatted text must end in the
// single letter "Z"; an offset such as "+02:00" would be split. The caller therefore converts to
// UTC first. With 42 nanoseconds, "10:00:05Z" becomes "10:00:05.000000042Z"; the zero padding
// keeps the width fixed at nine digits.
std::string rfc3339Nine(const Time& t) {
  std::string s = FormatRFC3339(t);  // "...:05Z"
  s.insert(s.size() - 1, fmt::format(".{:09d}", t.Nanosecond()));
  return s;
}

// The file behind an encrypted_file entry, for telling two entries apart.
std::string cleanPath(const std::string& p) {
  // The comparison is by text alone and never touches the disk, so the file need not exist yet:
  // "data/./a/../s.enc" becomes "data/s.enc". Symbolic links are not followed, and a relative and
  // an absolute spelling of one file stay different.
  return std::filesystem::path(p).lexically_normal().string();
}

}  // namespace

// ---- principal and bridges ----

secrets::Principal extractSecretsPrincipal(const Context& ctx) {
  // The broker gets this function as its ExtractPrincipal. A missing metadata key leaves its field
  // empty, and secretsActor depends on that to fall through to the next identity.
  const auth::Principal* p = auth::PrincipalFromContext(ctx);
  if (p == nullptr) return {};
  secrets::Principal out;
  out.User = p->ID;
  if (auto it = p->Metadata.find("agent_id"); it != p->Metadata.end()) out.AgentID = it->second;
  if (auto it = p->Metadata.find("spiffe_id"); it != p->Metadata.end()) out.SPIFFEID = it->second;
  return out;
}

// Both bridges take the actor from here, so the two records of one access name the same caller.
// With no SPIFFE id, agent "a7" and user "u1", the actor is "a7"; an empty principal gives an
// empty actor.
std::string secretsActor(const secrets::Principal& p) {
  if (!p.SPIFFEID.empty()) return p.SPIFFEID;
  if (!p.AgentID.empty()) return p.AgentID;
  return p.User;
}

events::Data bridgeData(const secrets::SecretAccessEvent& e) {
  events::Data d;
  d["duration_ns"] = static_cast<int64_t>(e.Duration.count());
  // A default-constructed Time means the event has no time, and the key is then left out. The
  // conversion to UTC is what rfc3339Nine needs.
  if (e.Timestamp != Time()) d["secret_op_timestamp"] = rfc3339Nine(e.Timestamp.UTC());
  if (e.MaskedPayload) d["masked_payload"] = Dynamic(*e.MaskedPayload);
  return d;
}

std::optional<audit::Metadata> secretsAuditMetadata(const secrets::SecretAccessEvent& e) {
  audit::Metadata m;
  if (!e.Backend.empty()) m["backend"] = e.Backend;
  if (!e.Path.empty()) m["path"] = e.Path;
  if (!e.LeaseID.empty()) m["lease_id"] = e.LeaseID;
  // Metadata values here are text, so the duration becomes a decimal string: 1500 ns is stored as
  // "1500". On the bus, bridgeData keeps it as an integer instead.
  if (e.Duration > Duration::zero()) m["duration_ns"] = std::to_string(e.Duration.count());
  if (m.empty()) return std::nullopt;
  return m;
}

// The emitter is wrapped in a function, so Emit has one path whichever constructor was used. The
// lambda holds the shared pointer and keeps the emitter alive as long as the bridge.
secretsAuditEventBridge::secretsAuditEventBridge(std::shared_ptr<events::AuditEmitter> emitter,
                                                 std::optional<logging::Logger> logger)
    : emit_([emitter = std::move(emitter)](const Context& ctx, const events::AuditEventInput& in) {
        return emitter->Emit(ctx, in);
      }),
      logger_(logger ? *logger : logging::Logger::Default()) {}

secretsAuditEventBridge::secretsAuditEventBridge(EmitFunc emit, std::optional<logging::Logger> logger)
    : emit_(std::move(emit)), logger_(logger ? *logger : logging::Logger::Default()) {}

void secretsAuditEventBridge::Emit(const Context& ctx, const secrets::SecretAccessEvent& e) {
  events::AuditEventInput in;
  in.Source = std::string(kBridgeSource);
  in.Actor = secretsActor(e.Principal);
  in.Action = e.Action;
  in.ResourceType = std::string(kResourceSecret);
  // An operation on a lease may carry no path, and the lease id then stands as the resource.
  in.Resource = e.Path.empty() ? e.LeaseID : e.Path;
  in.Outcome = e.Allowed ? events::kAuditAllowed : events::kAuditDenied;
  in.Reason = e.ErrorReason;
  if (!e.Backend.empty()) in.ExtraTags["backend"] = e.Backend;
  // The lease id becomes a tag only when the path has taken the resource field. With path "db/pw"
  // and lease "L1", the resource is "db/pw" and the tag is "L1"; without the path, "L1" is the
  // resource and the tag would only repeat it.
  if (!e.LeaseID.empty() && !e.Path.empty()) in.ExtraTags["lease_id"] = e.LeaseID;
  in.Data = bridgeData(e);
  // Emit returns nothing, so the log is the one place where a failed publish shows. The warning
  // carries the action, path, lease id and outcome, enough to tell which access is missing from
  // the bus.
  if (auto st = emit_(ctx, in); !st) {
    logger_.Warn("events: secrets audit bridge publish failed (compliance gap)",
                 Str("audit_action", e.Action), Str("audit_path", e.Path),
                 Str("audit_lease_id", e.LeaseID), Bool("audit_allowed", e.Allowed),
                 logging::Err("error", st.error()));
  }
}

void secretsAuditStoreBridge::Emit(const Context& ctx, const secrets::SecretAccessEvent& e) {
  std::vector<audit::Violation> violations;
  // A violation needs a reason to state. A denial without one still gives an entry that is not
  // allowed and has high severity, but its violation list is empty.
  if (!e.Allowed && !e.ErrorReason.empty()) {
    audit::Violation v;
    v.Rule = "secret.denied";
    v.Message = e.ErrorReason;
    v.Severity = audit::kSeverityHigh;
    violations.push_back(std::move(v));
  }
  auto entry = audit::NewAuditEntry(
      "", "", audit::PolicyType{}, std::string(kResourceSecret), e.Allowed, e.Duration,
      std::move(violations), audit::kEnforcementModeAudit,
      e.Allowed ? audit::kSeverityLow : audit::kSeverityHigh, secretsActor(e.Principal), e.Action,
      secretsAuditMetadata(e).value_or(audit::Metadata{}));
  if (!entry) return;
  // The entry takes the time of the access itself when the event has one; otherwise it keeps the
  // time it was created with.
  if (e.Timestamp != Time()) entry->Timestamp = e.Timestamp.UTC();
  auditor_->Emit(ctx, *entry);
}

// ---- building ----

Result<std::unique_ptr<secrets::vault::Backend>> buildVaultBackend(
    const config::SecretsBackendConfig& entry, const logging::Logger& log) {
  namespace v = secrets::vault;
  // An entry without a vault section is read as an empty one, so the copying below needs no
  // presence checks at this level.
  const config::SecretsVaultBackendConfig vc = entry.Vault.value_or(config::SecretsVaultBackendConfig{});
  v::Config c;
  c.Address = vc.Address;
  c.Namespace = vc.Namespace;
  c.Name = entry.Name;
  c.TLS = v::TLSConfig{.CACert = vc.TLS.CACert,
                       .ClientCert = vc.TLS.ClientCert,
                       .ClientKey = vc.TLS.ClientKey,
                       .ServerName = vc.TLS.ServerName,
                       .Insecure = vc.TLS.Insecure};
  // The method name is copied whatever it is, but credentials are filled in only for the method
  // chosen, and only when its section is present. Settings left over for another method therefore
  // never reach the backend: with "approle" selected, a configured token is ignored.
  c.Auth.Method = vc.AuthMethod;
  if (vc.AuthMethod == "token") {
    c.Auth.Token = v::TokenAuthConfig{vc.Token};
  } else if (vc.AuthMethod == "approle" && vc.AppRole) {
    c.Auth.AppRole = v::AppRoleAuthConfig{vc.AppRole->RoleID, vc.AppRole->SecretID,
                                          vc.AppRole->SecretIDIsWrappingToken, vc.AppRole->Mount};
  } else if (vc.AuthMethod == "kubernetes" && vc.Kubernetes) {
    c.Auth.Kubernetes =
        v::KubernetesAuthConfig{vc.Kubernetes->Role, vc.Kubernetes->TokenPath, vc.Kubernetes->Mount};
  } else if (vc.AuthMethod == "ldap" && vc.LDAP) {
    c.Auth.LDAP = v::LDAPAuthConfig{vc.LDAP->Username, vc.LDAP->Password, vc.LDAP->Mount};
  }
  c.Timeout = vc.Timeout;
  c.Logger = log;
  for (const auto& m : vc.Mounts) c.Mounts.push_back({m.Path, m.KVVersion});
  return v::NewBackend(std::move(c));
}

Result<builtAuditor> buildAuditor(int64_t buffer_size, std::shared_ptr<secrets::Auditor> event_bridge,
                                  std::shared_ptr<secrets::Auditor> store_bridge,
                                  const logging::Logger* log, double sampling_fraction) {
  std::shared_ptr<secrets::Auditor> logAuditor =
      std::make_shared<secrets::LogAuditor>(log != nullptr ? *log : logging::Logger::Default());
  // The bounds are exclusive, so 0 does not silence the log: 0, 1 and values outside the range all
  // leave it unsampled. At 0.25 the log auditor is wrapped in a sampler, which then takes its
  // place in the chain.
  if (sampling_fraction > 0 && sampling_fraction < 1) {
    auto s = secrets::NewSamplingAuditor(logAuditor, sampling_fraction);
    if (!s) return Unexpected(Wrap(s.error(), "sampling"));
    logAuditor = std::move(*s);
  }
  builtAuditor out;
  // A size of zero or less means no ring, and Ring stays null.
  if (buffer_size > 0) {
    auto ring = secrets::NewBufferedAuditor(buffer_size);
    if (!ring) return Unexpected(Wrap(ring.error(), "buffer"));
    out.Ring = std::move(*ring);
  }
  // With nothing to fan out to, the log auditor is returned directly, without a MultiAuditor
  // around it.
  if (!out.Ring && !event_bridge && !store_bridge) {
    out.Auditor = logAuditor;
    return out;
  }
  // The ring and the bridges stand beside the sampler, not behind it, so they receive events that
  // the sampled log leaves out. Absent parts are skipped here, so no null pointer enters the
  // chain.
  std::vector<std::shared_ptr<secrets::Auditor>> chain{logAuditor};
  if (out.Ring) chain.push_back(out.Ring);
  if (event_bridge) chain.push_back(event_bridge);
  if (store_bridge) chain.push_back(store_bridge);
  out.Auditor = std::make_shared<secrets::MultiAuditor>(std::move(chain));
  return out;
}

// ---- start and stop ----

Result<std::shared_ptr<secretsRuntime>> startSecrets(
    const Context& ctx, state::Store* store, std::shared_ptr<secrets::Auditor> event_bridge,
    std::shared_ptr<secrets::Auditor> store_bridge, std::shared_ptr<secrets::Metrics> metrics,
    const config::SecretsConfig& cfg, const logging::Logger& log) {
  // Disabled secrets count as success with a null pointer, so callers must test the pointer as
  // well as the result.
  if (!cfg.Enabled) {
    log.Info("secrets: disabled in config; skipping");
    return std::shared_ptr<secretsRuntime>();
  }
  // From here to startSecretsParts the parts are only built, not started. An early return can
  // therefore simply drop the runtime, with no stop calls.
  auto rt = std::make_shared<secretsRuntime>();

  // 2. Backends, in configuration order.
  std::vector<std::pair<std::string, size_t>> filePaths;  // cleaned path, entry
  // The index goes into the error texts and counts from zero, so "backends[1]" is the second
  // entry.
  for (size_t i = 0; i < cfg.Backends.size(); ++i) {
    const auto& b = cfg.Backends[i];
    if (b.Type == config::kBackendVault) {
      auto vb = buildVaultBackend(b, log);
      if (!vb) return Unexpected(Errorf("secrets: backends[{}] {}: {}", i, Quote(b.Name), vb.error()));
      std::shared_ptr<secrets::vault::Backend> shared = std::move(*vb);
      // Transit and the backend list share one object, so the broker's start and stop of its
      // backends cover Transit too. Later Vault entries join the list but do not replace it.
      if (!rt->Transit) rt->Transit = shared;
      rt->Backends.push_back(shared);
    } else if (b.Type == config::kBackendEncryptedFile) {
      const auto fc = b.File.value_or(config::SecretsFileBackendConfig{});
      // Two entries on one file would overwrite each other's secrets.
      std::string clean = cleanPath(fc.Path);
      // The cleaned paths are compared, while the message quotes the path as configured. With
      // "data/s.enc" as entry 0 and "data/./s.enc" as entry 2, the error names backends[2] first
      // and backends[0] as the owner of the file.
      for (const auto& [other, j] : filePaths) {
        if (other == clean) {
          return Unexpected(Errorf(
              "secrets: backends[{}] {}: file.path {} is the file of backends[{}] {}", i,
              Quote(b.Name), Quote(fc.Path), j, Quote(cfg.Backends[j].Name)));
        }
      }
      filePaths.emplace_back(clean, i);
      auto fb = secrets::file::NewBackend({.Path = fc.Path,
                                           .MasterKeySource = fc.MasterKey,
                                           .Name = b.Name,
                                           .Logger = log,
                                           .EnsureParentDir = true});
      if (!fb) return Unexpected(Errorf("secrets: backends[{}] {}: {}", i, Quote(b.Name), fb.error()));
      rt->Backends.push_back(std::shared_ptr<secrets::SecretBackend>(std::move(*fb)));
    } else {
      return Unexpected(Errorf("secrets: backends[{}] {}: unknown type {}", i, Quote(b.Name),
                               Quote(b.Type)));
    }
  }

  // 3. Router.
  std::vector<secrets::Route> routes;
  for (const auto& r : cfg.Routing) routes.push_back({r.Prefix, r.Backend});
  auto router = secrets::NewRouter(std::move(routes));
  if (!router) return Unexpected(Wrap(router.error(), "secrets: router"));

  // 4. Lease manager.
  secrets::LeaseManagerConfig lm;
  lm.Store = store;
  lm.PollInterval = cfg.Lease.PollInterval;
  lm.Jitter = cfg.Lease.Jitter;
  lm.RenewTimeout = cfg.Lease.RenewTimeout;
  lm.Logger = log;
  // An empty name leaves the strategy that LeaseManagerConfig starts with; a name that does not
  // parse fails the start-up.
  if (!cfg.Lease.DefaultStrategy.empty()) {
    auto s = secrets::ParseRenewStrategy(cfg.Lease.DefaultStrategy);
    if (!s) return Unexpected(Wrap(s.error(), "secrets: lease.default_strategy"));
    lm.DefaultStrategy = *s;
  }
  auto leases = secrets::NewLeaseManager(std::move(lm));
  if (!leases) return Unexpected(Wrap(leases.error(), "secrets: lease manager"));
  rt->LeaseMgr = std::move(*leases);

  // 5. Cache.
  if (cfg.Cache.Enabled) {
    auto cache = secrets::NewSecretCache({.DefaultTTL = cfg.Cache.DefaultTTL,
                                          .MaxEntries = cfg.Cache.MaxEntries,
                                          .SweepInterval = cfg.Cache.SweepInterval,
                                          .Logger = log});
    if (!cache) return Unexpected(Wrap(cache.error(), "secrets: cache"));
    rt->Cache = std::move(*cache);
  }

  // 6. Auditor chain.
  auto chain = buildAuditor(cfg.Audit.BufferSize, std::move(event_bridge), std::move(store_bridge),
                            &log, cfg.Audit.SamplingFraction);
  if (!chain) return Unexpected(Wrap(chain.error(), "secrets: audit"));
  // The ring is kept on the runtime as well as in the chain, so its owner can reach the buffered
  // events without going through the auditor.
  rt->AuditBuffer = chain->Ring;

  // 7. Broker.
  auto broker = secrets::NewBroker({.Router = std::move(*router),
                                    .Backends = rt->Backends,
                                    .DefaultBackend = cfg.DefaultBackend,
                                    .Cache = rt->Cache,
                                    .Auditor = chain->Auditor,
                                    .Leases = rt->LeaseMgr,
                                    .ExtractPrincipal = extractSecretsPrincipal,
                                    .Logger = log,
                                    .Metrics = std::move(metrics)});
  if (!broker) return Unexpected(Wrap(broker.error(), "secrets: broker"));
  rt->Broker = std::move(*broker);

  // 8. Automatic renewals go through the broker like requested ones.
  rt->LeaseMgr->SetRenewer(
      [weak = std::weak_ptr<secrets::Broker>(rt->Broker)](const Context& c,
                                                          const secrets::RenewLeaseRequest& req)
          -> Result<std::optional<secrets::LeaseInfo>> {
        // The broker was given the lease manager, so a strong pointer back to the broker could
        // form a cycle that keeps both alive. The weak pointer is locked for the length of one
        // renewal; if the broker is already gone, the renewal fails with kErrBackendNotStarted.
        auto b = weak.lock();
        if (!b) return Unexpected(Error(secrets::kErrBackendNotStarted));
        auto r = b->RenewLease(c, req);
        if (!r) return Unexpected(r.error());
        return std::optional<secrets::LeaseInfo>(std::move(*r));
      });

  // 9.-11. Start in order; a failure stops what started before it.
  if (auto st = startSecretsParts(ctx, *rt); !st) return Unexpected(st.error());

  log.Info("secrets: enabled", Int("backends", static_cast<int64_t>(rt->Backends.size())),
           Int("routes", static_cast<int64_t>(cfg.Routing.size())),
           Str("default_backend", cfg.DefaultBackend), Bool("cache_enabled", rt->Cache != nullptr),
           Bool("transit_enabled", rt->Transit != nullptr));
  return rt;
}

// Broker and LeaseMgr must be set; only Cache may be null. The lease manager comes last because
// its automatic renewals call the broker, which must be running by then.
Status startSecretsParts(const Context& ctx, const secretsRuntime& rt) {
  if (auto st = rt.Broker->Start(ctx); !st) return Unexpected(Wrap(st.error(), "secrets: broker start"));
  if (rt.Cache) {
    if (auto st = rt.Cache->Start(ctx); !st) {
      (void)rt.Broker->Stop(ctx);  // the failure being returned is the one to report
      return Unexpected(Wrap(st.error(), "secrets: cache start"));
    }
  }
  if (auto st = rt.LeaseMgr->Start(ctx); !st) {
    // The undo runs in reverse order of the start: the cache first, then the broker.
    if (rt.Cache) (void)rt.Cache->Stop(ctx);  // the failure being returned is the one to report
    (void)rt.Broker->Stop(ctx);  // the failure being returned is the one to report
    return Unexpected(Wrap(st.error(), "secrets: lease manager start"));
  }
  return Ok();
}

Result<std::shared_ptr<secretsRuntime>> startSecretsWithBridges(
    const Context& ctx, state::Store* store, const std::shared_ptr<eventsRuntime>& events,
    std::shared_ptr<audit::Auditor> audit_trail, std::shared_ptr<secrets::Metrics> metrics,
    const config::SecretsConfig& cfg, const logging::Logger& log) {
  std::shared_ptr<secrets::Auditor> event_bridge;
  // The bus can run without an audit emitter, so both are checked. A bridge left null here is
  // simply skipped by buildAuditor.
  if (events && events->AuditEmitter) {
    event_bridge = std::make_shared<secretsAuditEventBridge>(events->AuditEmitter, log);
  }
  std::shared_ptr<secrets::Auditor> store_bridge;
  if (audit_trail) store_bridge = std::make_shared<secretsAuditStoreBridge>(std::move(audit_trail));
  return startSecrets(ctx, store, std::move(event_bridge), std::move(store_bridge),
                      std::move(metrics), cfg, log);
}

server::RouteRegistrar SecretsRESTResource(const std::shared_ptr<secretsRuntime>& rt) {
  // The handler is created even without a runtime, with null parts, so the routes exist either
  // way. The returned function holds the handler, and through it the parts it was given.
  auto h = rt ? std::make_shared<secrets::RESTHandler>(rt->Broker, rt->Transit, rt->LeaseMgr)
              : std::make_shared<secrets::RESTHandler>(nullptr, nullptr, nullptr);
  return [h](http::Router& r) { return h->Register(r); };
}

std::function<std::string(const http::Request&)> SecretsResourceOf(
    const std::shared_ptr<secretsRuntime>& rt) {
  auto base = http::ResourceUnder("/api/v1");
  if (!rt || !rt->Broker) return base;
  // The function holds its own reference to the broker, so it stays usable after the caller drops
  // the runtime.
  return [base, broker = rt->Broker](const http::Request& req) -> std::string {
    std::string resource = base(req);
    constexpr std::string_view kSecrets = "/api/v1/secrets";
    // Only the secrets segment is split by backend; other resources return unchanged.
    if (resource != kSecrets) return resource;
    // "/api/v1/secrets/<path>" names its path; the list names its prefix.
    std::string path = req.path.size() > kSecrets.size()
                           ? req.path.substr(kSecrets.size() + 1)
                           : req.Query("prefix");
    // The prefix is 15 characters long and one more skips the slash, so "/api/v1/secrets/db/pw"
    // asks the broker about "db/pw". The bare "/api/v1/secrets" with prefix=db asks about "db".
    // With a trailing slash and nothing after it, the path is empty.
    std::string backend = broker->BackendFor(path);
    // When no backend is found for the path, the request counts against the plain
    // "/api/v1/secrets" share.
    if (backend.empty()) return resource;
    return resource + " (backend " + backend + ")";
  };
}

// The parts share one context, so time spent stopping the broker comes out of what is left for the
// others. The null checks allow a runtime that is only partly filled, and failures are logged
// because nothing is returned.
void secretsRuntime::stop(const Context& ctx, const logging::Logger& log) const {
  if (Broker) {
    if (auto st = Broker->Stop(ctx); !st) log.Warn("secrets: broker stop", logging::Err(st.error()));
  }
  if (LeaseMgr) {
    if (auto st = LeaseMgr->Stop(ctx); !st) {
      log.Warn("secrets: lease manager stop", logging::Err(st.error()));
    }
  }
  if (Cache) {
    if (auto st = Cache->Stop(ctx); !st) log.Warn("secrets: cache stop", logging::Err(st.error()));
  }
}

}  // namespace qmhub::app
