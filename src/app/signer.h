#pragma once

// The small adapters that join the control plane to the security enforcer and
// the NATS manager: the command signer, the subscriber and the publisher, and
// the mapping from the security section to the enforcer's policy.

#include <memory>
#include <string>
#include <string_view>

#include "controlplane/dispatcher.h"
#include "kit/context.h"
#include "kit/error.h"
#include "nats/transport.h"
#include "security/enforcer.h"

namespace qmhub::config {
struct SecurityConfig;
}  // namespace qmhub::config
namespace qmhub::nats {
class Manager;
}  // namespace qmhub::nats

namespace qmhub::app {

// The enforcer's policy from the security section: the signing key as the
// bytes its hex text spells (none when empty), the lists as given, the
// argument limit as given (0 lets the enforcer apply its default), and the
// default decision "allow" or "deny" when the text is exactly one of them,
// else empty (the enforcer then denies).
security::SecurityPolicy SecurityPolicyFromConfig(const config::SecurityConfig& sec);

// The command dispatcher's Signer: the enforcer's HMAC over the message
// without its signature. Cannot fail; the enforcer must outlive it.
class CommandSignerAdapter final : public controlplane::Signer {
 public:
  explicit CommandSignerAdapter(std::shared_ptr<const security::SecurityEnforcer> enforcer)
      : enforcer_(std::move(enforcer)) {}
  std::string SignCommand(const controlplane::CommandMessage& msg) const override;

 private:
  std::shared_ptr<const security::SecurityEnforcer> enforcer_;
};

// Subscribes through the manager; the manager's subscription or its error
// unchanged. The manager must outlive the adapter.
class NATSSubscriberAdapter final : public nats::Subscriber {
 public:
  explicit NATSSubscriberAdapter(nats::Manager& manager) : manager_(&manager) {}
  Result<std::unique_ptr<nats::Subscription>> Subscribe(std::string_view subject,
                                                        nats::MessageHandler handler) override;
  Result<std::unique_ptr<nats::Subscription>> SubscribeRaw(
      std::string_view subject, nats::RawMessageHandler handler) override;

 private:
  nats::Manager* manager_;
};

// Publishes through the manager, answering whatever the manager answers.
class NATSPublisherAdapter final : public nats::NATSPublisher {
 public:
  explicit NATSPublisherAdapter(nats::Manager& manager) : manager_(&manager) {}
  Status PublishEnvelope(const Context& ctx, std::string_view subject,
                         const envelope::Envelope& env) override;

 private:
  nats::Manager* manager_;
};

}  // namespace qmhub::app
