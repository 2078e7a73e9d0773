/*
 * Turns each register message into a stored agent record and a published set of credentials. Start
 * gives the subscriber a callback that runs Handle, which checks subject, payload and proof before
 * it issues, stores and replies, and ends at the first failing step; only unreadable certificate
 * metadata and a hook error are logged and passed over. The mutex guards the subscription and the
 * two lifecycle flags, while Handle takes no lock and works on the const configuration and its own
 * locals. Stopping is final: a stopped handler cannot be started again.
 */
#include "bootstrap/handler.h"

#include <string>
#include <utility>
#include <vector>

#include "bootstrap/pem.h"
#include "bootstrap/wire.h"
#include "kit/encoding.h"

namespace qmhub::bootstrap {

namespace {

constexpr std::string_view kPending = "pending";

// Splits at each dot and keeps empty pieces, so "a..b" gives "a", "", "b" and an empty string
// gives one empty piece. The pieces are views into s and must not outlive its characters.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

// Checks the three fixed words and accepts any second token: "qmhub.c1.bootstrap.a7.register"
// gives "a7". An empty fourth token passes the shape test but also returns empty, so the caller
// treats it like a malformed subject. The result points into subject, which is why Handle copies
// it.
std::string_view AgentIDFromRegisterSubject(std::string_view subject) {
  const auto parts = splitDots(subject);
  if (parts.size() != 5 || parts[0] != "qmhub" || parts[2] != "bootstrap" ||
      parts[4] != "register") {
    return {};
  }
  return parts[3];
}

Result<std::unique_ptr<BootstrapHandler>> NewBootstrapHandler(BootstrapHandlerConfig cfg) {
  if (!cfg.Subjects) return Unexpected(Error("controlplane: bootstrap: Subjects is required"));
  if (!cfg.Subscriber) return Unexpected(Error("controlplane: bootstrap: Subscriber is required"));
  if (!cfg.Publisher) return Unexpected(Error("controlplane: bootstrap: Publisher is required"));
  if (!cfg.Store) return Unexpected(Error("controlplane: bootstrap: Store is required"));
  if (!cfg.Validator) return Unexpected(Error("controlplane: bootstrap: Validator is required"));
  if (!cfg.Issuer) return Unexpected(Error("controlplane: bootstrap: Issuer is required"));
  // Filled in before the move because the handler holds its configuration const; Handle then calls
  // the clock without testing it.
  if (!cfg.Clock) cfg.Clock = [] { return Time::Now(); };
  return std::unique_ptr<BootstrapHandler>(new BootstrapHandler(std::move(cfg)));
}

BootstrapHandler::~BootstrapHandler() {
  std::unique_ptr<nats::Subscription> sub;
  {
    // The subscription is taken out under the lock and ended after its release, so Unsubscribe
    // does not run with mu_ held. After Stop the pointer is already empty and nothing is
    // unsubscribed twice.
    std::lock_guard lk(mu_);
    sub = std::move(sub_);
    stopped_ = true;
  }
  if (sub) (void)sub->Unsubscribe();  // stopping: nothing is left to do about a failure
}

Status BootstrapHandler::Start(const Context&) {
  // Held across Subscribe, so a Stop on another thread waits and then finds either a stored
  // subscription or none at all.
  std::lock_guard lk(mu_);
  if (stopped_) return Unexpected(Error("controlplane: bootstrap handler already stopped"));
  if (started_) return Ok();
  const std::string pattern = cfg_.Subjects->BootstrapRegisterPattern();
  // The callback captures a bare this, so the handler must outlive its deliveries.
  auto sub = cfg_.Subscriber->Subscribe(
      pattern, [this](const Context& ctx, std::string_view subject, const envelope::Envelope& env) {
        return Handle(ctx, subject, env);
      });
  // started_ is still false here, so Start may be called again after a failed subscribe.
  if (!sub) return Unexpected(Wrap(sub.error(), "controlplane: bootstrap subscribe"));
  sub_ = std::move(*sub);
  started_ = true;
  cfg_.Logger.Info("controlplane: bootstrap handler started", logging::Str("pattern", pattern));
  return Ok();
}

Status BootstrapHandler::Stop(const Context&) {
  std::unique_ptr<nats::Subscription> sub;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return Ok();
    // Set before Unsubscribe is tried, so an unsubscribe error is reported once: the next Stop
    // sees the flag and answers Ok.
    stopped_ = true;
    sub = std::move(sub_);
  }
  if (sub) {
    if (auto st = sub->Unsubscribe(); !st) {
      return Unexpected(Wrap(st.error(), "controlplane: bootstrap unsubscribe"));
    }
  }
  return Ok();
}

Status BootstrapHandler::Handle(const Context& ctx, std::string_view subject,
                                const envelope::Envelope& env) {
  const logging::Logger& log = cfg_.Logger;

  // 1. The agent id of the subject.
  const std::string subject_id(AgentIDFromRegisterSubject(subject));
  if (subject_id.empty()) {
    log.Warn("controlplane: bootstrap: malformed subject", logging::Str("subject", subject));
    return Ok();
  }
  // 2. The request.
  auto req = UnmarshalBootstrapRequest(env.Payload);
  if (!req) {
    log.Warn("controlplane: bootstrap: payload unmarshal", logging::Str("subject", subject),
             logging::Err(req.error()));
    return Ok();
  }
  // 3. The agent id of the payload, when given, must be the subject's.
  std::string agent_id = req->AgentID.empty() ? subject_id : req->AgentID;
  if (agent_id != subject_id) {
    log.Warn("controlplane: bootstrap: agent ID mismatch", logging::Str("subject_id", subject_id),
             logging::Str("payload_id", agent_id));
    return Ok();
  }
  // 4. The proof bytes.
  auto proof = HexDecode(req->Proof);
  if (!proof) {
    log.Warn("controlplane: bootstrap: proof not hex", logging::Str("agent_id", agent_id),
             logging::Err(proof.error()));
    return Ok();
  }
  // 5. Validation.
  if (auto st = cfg_.Validator->Validate(ctx, agent_id, *proof); !st) {
    log.Warn("controlplane: bootstrap: validation failed", logging::Str("agent_id", agent_id),
             logging::Err(st.error()));
    return Ok();
  }
  // 6. Credentials.
  auto creds = cfg_.Issuer->Issue(ctx, agent_id);
  if (!creds) {
    log.Error("controlplane: bootstrap: credential issue failed",
              logging::Str("agent_id", agent_id), logging::Err(creds.error()));
    return Unexpected(creds.error());
  }
  // 7. The record.
  state::AgentRecord rec;
  rec.ID = agent_id;
  rec.Status = std::string(kPending);
  rec.RegisteredAt = cfg_.Clock().UTC();
  if (req->Agent) {
    const AgentMetadata& m = *req->Agent;
    rec.Hostname = m.Hostname;
    rec.OS = m.OS;
    rec.Architecture = m.Architecture;
    rec.PlatformVersion = m.PlatformVersion;
    rec.AgentVersion = m.AgentVersion;
    if (!m.Labels.empty()) rec.Labels = m.Labels;
  }
  // An issuer that makes no certificates leaves the chain empty, and the record's certificate
  // fields then stay at their defaults.
  if (!creds->CertChainPEM.empty()) {
    rec.CertChainPEM = creds->CertChainPEM;
    auto leaf = ReadLeafMetadata(creds->CertChainPEM);
    // Unreadable metadata does not end the enrolment: the record keeps the chain, but fingerprint,
    // expiry and SPIFFE id stay unset.
    if (!leaf) {
      log.Warn("controlplane: bootstrap: parse issued cert metadata",
               logging::Str("agent_id", agent_id), logging::Err(leaf.error()));
    } else {
      rec.CertFingerprint = leaf->Fingerprint;
      rec.CertNotAfter = leaf->NotAfter;
      rec.SPIFFEID = leaf->SPIFFEID;
    }
  }
  // 8. Store it. An agent id that is enrolled already fails here, after its
  //    new key was stored; that key's clear text goes to nobody.
  if (auto st = cfg_.Store->CreateAgent(ctx, &rec); !st) {
    log.Error("controlplane: bootstrap: CreateAgent failed (api key leaked)",
              logging::Str("agent_id", agent_id), logging::Err(st.error()));
    return Unexpected(st.error());
  }
  // 9. The registry.
  if (cfg_.OnRegistered) {
    if (auto st = cfg_.OnRegistered(ctx, rec); !st) {
      log.Warn("controlplane: bootstrap: OnAgentRegistered hook returned error",
               logging::Str("agent_id", agent_id), logging::Err(st.error()));
    }
  }
  // 10.-11. The reply, correlated with the request.
  envelope::Envelope reply = envelope::New(MarshalCredentials(*creds), cfg_.Subjects->Prefix(),
                                           envelope::WithCorrelationID(env.MessageID));
  // The record exists by now, and a publish error is returned without removing it.
  if (auto st =
          cfg_.Publisher->PublishEnvelope(ctx, cfg_.Subjects->BootstrapResponse(agent_id), reply);
      !st) {
    log.Error("controlplane: bootstrap: response publish", logging::Str("agent_id", agent_id),
              logging::Err(st.error()));
    return Unexpected(st.error());
  }
  // 12.
  log.Info("controlplane: bootstrap registered agent", logging::Str("agent_id", agent_id));
  return Ok();
}

}  // namespace qmhub::bootstrap
