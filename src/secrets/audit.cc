/*
 * Turns secret access events into JSON, log records and counter increments, and provides auditors
 * that can be stacked. The event's JSON writer calls the principal's, while the log path converts
 * nested payload data recursively into groups and lists. MultiAuditor and SamplingAuditor pass
 * events on to other auditors; BufferedAuditor stores copies. The buffer and the sampling
 * generator are each guarded by their own mutex. The factories of these two refuse bad arguments,
 * so the methods do not check them again.
 */
#include "secrets/audit.h"

#include "kit/text.h"
#include "metrics/registry.h"

namespace qmhub::secrets {

// ---- JSON ----

void WriteJSON(JsonWriter& w, const Principal& p) {
  w.BeginObject();
  if (!p.AgentID.empty()) w.Member("agent_id", p.AgentID);
  if (!p.SPIFFEID.empty()) w.Member("spiffe_id", p.SPIFFEID);
  if (!p.User.empty()) w.Member("user", p.User);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const SecretAccessEvent& e) {
  w.BeginObject()
      .Member("timestamp", FormatRFC3339Nano(e.Timestamp))
      .Member("action", e.Action);
  if (!e.Path.empty()) w.Member("path", e.Path);
  if (!e.LeaseID.empty()) w.Member("lease_id", e.LeaseID);
  if (!e.Backend.empty()) w.Member("backend", e.Backend);
  // The principal object is written even when all its fields are empty, as {}.
  w.Key("principal");
  WriteJSON(w, e.Principal);
  w.Member("allowed", e.Allowed);
  if (!e.ErrorReason.empty()) w.Member("error_reason", e.ErrorReason);
  w.Member("duration", e.Duration.count());
  // A payload that is present but empty is left out just like an absent one.
  if (e.MaskedPayload && !e.MaskedPayload->empty()) {
    w.Key("masked_payload");
    qmhub::WriteJSON(w, Dynamic(*e.MaskedPayload));
  }
  w.EndObject();
}

std::string ToJSON(const SecretAccessEvent& e) {
  JsonWriter w;
  WriteJSON(w, e);
  return w.Take();
}

// ---- auditors ----

namespace {

// Declared ahead because logGroup and logValue call each other.
logging::Value logValue(const Value& v);

std::vector<logging::Attr> logGroup(const DataMap& m) {
  std::vector<logging::Attr> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(logging::Attr{k, logValue(v)});
  return out;
}

// A list of plain values stays a list, but a list holding a map or another list becomes a group
// keyed by index: [1, {"b": 2}] gives member "0" with the text of 1 and member "1" with a group
// holding b. Single values end up as strings.
logging::Value logValue(const Value& v) {
  if (const auto* m = v.IfMap()) return logging::Value::Group(logGroup(*m));
  if (const auto* l = v.IfList()) {
    // An empty list keeps flat true and is logged as an empty list.
    bool flat = true;
    for (const auto& e : *l) flat = flat && !e.IsMap() && !e.IsList();
    if (flat) {
      std::vector<std::string> items;
      items.reserve(l->size());
      for (const auto& e : *l) items.push_back(e.IsString() ? e.AsString() : e.Plain());
      return logging::Value::List(std::move(items));
    }
    std::vector<logging::Attr> members;
    for (size_t i = 0; i < l->size(); ++i) {
      members.push_back(logging::Attr{std::to_string(i), logValue((*l)[i])});
    }
    return logging::Value::Group(std::move(members));
  }
  if (const auto* s = v.IfString()) return logging::Value::String(*s);
  return logging::Value::String(v.Plain());
}

}  // namespace

void LogAuditor::Emit(const Context& ctx, const SecretAccessEvent& e) {
  std::vector<logging::Attr> attrs;
  // Eight attributes are added for each event and up to four more when set, hence 12.
  attrs.reserve(12);
  attrs.push_back(logging::Time("ts", e.Timestamp));
  attrs.push_back(logging::Str("action", e.Action));
  attrs.push_back(logging::Str("backend", e.Backend));
  attrs.push_back(logging::Bool("allowed", e.Allowed));
  attrs.push_back(logging::Dur("duration", e.Duration));
  attrs.push_back(logging::Str("agent_id", e.Principal.AgentID));
  attrs.push_back(logging::Str("spiffe_id", e.Principal.SPIFFEID));
  attrs.push_back(logging::Str("user", e.Principal.User));
  if (!e.Path.empty()) attrs.push_back(logging::Str("path", e.Path));
  if (!e.LeaseID.empty()) attrs.push_back(logging::Str("lease_id", e.LeaseID));
  if (!e.ErrorReason.empty()) attrs.push_back(logging::Str("error", e.ErrorReason));
  if (e.MaskedPayload) {
    attrs.push_back(logging::Attr{"masked_payload", logging::Value::Group(logGroup(*e.MaskedPayload))});
  }
  // An access the server failed (its storage, its backend) is an error for
  // the operator to see, not an ordinary access.
  Logger.LogAttrs(&ctx, e.ServerFault ? logging::Level::kError : logging::Level::kInfo,
                  "secret.access", attrs);
}

void MultiAuditor::Emit(const Context& ctx, const SecretAccessEvent& event) {
  for (const auto& a : auditors_) {
    // Null entries are skipped here, though Len counts them.
    if (a) a->Emit(ctx, event);
  }
}

Result<std::unique_ptr<BufferedAuditor>> NewBufferedAuditor(int64_t capacity) {
  if (capacity <= 0) {
    return Unexpected(Errorf("{}: BufferedAuditor: capacity must be > 0", kErrInvalidBackend));
  }
  return std::unique_ptr<BufferedAuditor>(new BufferedAuditor(static_cast<size_t>(capacity)));
}

void BufferedAuditor::Emit(const Context&, const SecretAccessEvent& event) {
  std::lock_guard lock(mu_);
  // Dropping the oldest first keeps the size within capacity_: with capacity 2, events a, b, c
  // leave b, c. The factory's check that capacity is positive means the deque is not empty when
  // pop_front runs.
  if (events_.size() >= capacity_) events_.pop_front();
  events_.push_back(event);
}

std::vector<SecretAccessEvent> BufferedAuditor::Snapshot() const {
  std::lock_guard lock(mu_);
  return {events_.begin(), events_.end()};
}

size_t BufferedAuditor::Len() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

SamplingAuditor::SamplingAuditor(std::shared_ptr<Auditor> inner, double fraction)
    : inner_(std::move(inner)),
      fraction_(fraction),
      rng_(static_cast<uint64_t>(Time::Now().UnixNano()), 0x5A11) {}

Result<std::unique_ptr<SamplingAuditor>> NewSamplingAuditor(std::shared_ptr<Auditor> inner,
                                                            double fraction) {
  if (!inner) {
    return Unexpected(Errorf("{}: SamplingAuditor: inner is required", kErrInvalidBackend));
  }
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(fraction >= 0 && fraction <= 1)) {
    return Unexpected(Errorf("{}: SamplingAuditor: fraction {} out of [0, 1]", kErrInvalidBackend,
                             FormatFloat(fraction)));
  }
  return std::unique_ptr<SamplingAuditor>(new SamplingAuditor(std::move(inner), fraction));
}

void SamplingAuditor::Seed(uint64_t seed1, uint64_t seed2) {
  std::lock_guard lock(mu_);
  rng_.Seed(seed1, seed2);
}

void SamplingAuditor::Emit(const Context& ctx, const SecretAccessEvent& event) {
  bool pass = !event.Allowed;
  if (!pass) {
    // At 1 or 0 the outcome is fixed, so neither the lock nor the generator is used. In between,
    // with fraction 0.25 a draw of 0.1 passes and 0.3 does not.
    if (fraction_ >= 1) {
      pass = true;
    } else if (fraction_ > 0) {
      std::lock_guard lock(mu_);
      pass = rng_.Float64() < fraction_;
    }
  }
  // Runs after the lock is released, so a slow inner auditor does not hold up other threads'
  // draws.
  if (pass) inner_->Emit(ctx, event);
}

// ---- the access counter ----

Result<std::shared_ptr<Metrics>> NewMetrics(metrics::Registry* registry) {
  // Success with a null pointer, which the free RecordAccess accepts.
  if (registry == nullptr) return std::shared_ptr<Metrics>();
  auto c = registry->NewCounter({.Name = std::string(kAccessMetric),
                                 .Help = "Secrets-broker access operations, by backend, op, and result.",
                                 .Labels = {"backend", "op", "result"}});
  if (!c) return Unexpected(Errorf("secrets: register access metric: {}", c.error()));
  return std::shared_ptr<Metrics>(new Metrics(*c));
}

void Metrics::RecordAccess(std::string_view backend, std::string_view op, bool allowed) const {
  access_
      .With({{"backend", backend.empty() ? kUnresolvedBackend : backend},
             {"op", op},
             {"result", allowed ? std::string_view("success") : std::string_view("error")}})
      .Inc();
}

}  // namespace qmhub::secrets
