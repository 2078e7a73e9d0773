/*
 * Translates configuration and control-plane messages into the types that the security enforcer
 * takes, and passes NATS calls on to the manager. The security section becomes a policy, and a
 * command message becomes an enforcer request whose HMAC serves as its signature. The NATS
 * adapters keep nothing but the manager pointer and return its answers unchanged.
 */
#include "app/signer.h"

#include <utility>

#include "config/nats.h"
#include "nats/manager.h"
#include "security/command.h"

namespace qmhub::app {

security::SecurityPolicy SecurityPolicyFromConfig(const config::SecurityConfig& sec) {
  security::SecurityPolicy p;
  if (!sec.HMACSecret.empty()) {
    if (auto key = sec.DecodedHMACSecret()) p.hmac_secret = std::move(*key);
  }
  p.principal_allowlist = sec.PrincipalAllowlist;
  p.command_rules.allow_globs = sec.CommandAllowGlobs;
  p.command_rules.allow_regexes = sec.CommandAllowRegexes;
  p.command_rules.deny_globs = sec.CommandDenyGlobs;
  p.command_rules.deny_regexes = sec.CommandDenyRegexes;
  p.env_var_allowlist = sec.EnvVarAllowlist;
  p.max_args_bytes = sec.MaxArgsBytes;
  // The comparison is exact, so text that differs only in case or spacing leaves the policy's
  // initial value in place.
  if (sec.DefaultPolicy == security::kPolicyDeny || sec.DefaultPolicy == security::kPolicyAllow) {
    p.default_policy = sec.DefaultPolicy;
  }
  return p;
}

// Only the fields copied here can reach the HMAC. A field added to the message stays outside the
// signature until it is copied as well.
std::string CommandSignerAdapter::SignCommand(const controlplane::CommandMessage& msg) const {
  security::CommandRequest req;
  req.message_id = msg.MessageID;
  req.principal = msg.Principal;
  req.command = msg.Command;
  req.args = msg.Args;
  req.env = msg.Env;
  req.working_dir = msg.WorkingDir;
  req.user = msg.User;
  req.timeout_seconds = msg.TimeoutSeconds;
  return enforcer_->ComputeHMAC(req);
}

Result<std::unique_ptr<nats::Subscription>> NATSSubscriberAdapter::Subscribe(
    std::string_view subject, nats::MessageHandler handler) {
  return manager_->Subscribe(subject, std::move(handler));
}

Result<std::unique_ptr<nats::Subscription>> NATSSubscriberAdapter::SubscribeRaw(
    std::string_view subject, nats::RawMessageHandler handler) {
  return manager_->SubscribeRaw(subject, std::move(handler));
}

Status NATSPublisherAdapter::PublishEnvelope(const Context& ctx, std::string_view subject,
                                             const envelope::Envelope& env) {
  return manager_->PublishEnvelope(ctx, subject, env);
}

}  // namespace qmhub::app
