#pragma once

// The events section (the event bus), the webhook section (outbound
// webhooks) and the gitops section (the GitOps webhook receiver). Keys
// holding "_" are set in the file only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/nats.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::config {

struct EventsPublisherConfig {
  bool Enabled = false;
  int64_t BufferSize = 0;
  Duration FlushTimeout{0};
  bool StoreFirst = false;
};

struct EventsSubscriberConfig {
  bool Enabled = false;
  int64_t DedupSize = 0;
};

// How long events of one type are kept; a zero limit is no limit.
struct EventsRetentionPolicy {
  std::string Type;
  Duration MaxAge{0};
  int64_t MaxCount = 0;
};

struct EventsRetentionConfig {
  bool Enabled = false;
  Duration Interval{0};
  double Jitter = 0;  // 0 to 0.5
  std::vector<EventsRetentionPolicy> Policies;

  Status Validate() const;
};

struct EventsConfig {
  bool Enabled = false;
  EventsPublisherConfig Publisher;
  EventsSubscriberConfig Subscriber;
  EventsRetentionConfig Retention;

  // Reads the nats section too: events need JetStream.
  Status Validate(const NATSConfig& nats) const;
};

struct WebhookOutboundConfig {
  bool Enabled = false;
  int64_t MaxRetries = 0;
  Duration RetryBackoff{0};
  Duration Timeout{0};
  int64_t MaxPayloadSize = 0;  // bytes
  Duration DeliveryRetention{0};
  int64_t MaxConcurrentDeliveries = 0;
  Duration RefreshInterval{0};
};

struct WebhookConfig {
  WebhookOutboundConfig Outbound;

  Status Validate() const;
};

// The known GitOps providers, in this order.
inline constexpr std::string_view kGitOpsProviders[] = {"github", "gitlab", "argocd", "flux"};

inline constexpr std::string_view kSourceAuthNone = "none";
inline constexpr std::string_view kSourceAuthHMAC = "hmac";
inline constexpr std::string_view kSourceAuthBearer = "bearer";

// How one provider's notifications prove where they come from.
struct GitOpsSourceAuthConfig {
  std::string Method;  // none, hmac, bearer
  std::string Secret;  // HMAC key or bearer token; never shown
  std::string SignatureHeader;
  std::string HeaderPrefix;
  bool RequireScheme = false;
};

struct GitOpsWebhookConfig {
  bool Enabled = false;
  std::string Addr;
  std::string Path;
  int64_t MaxBodyBytes = 0;
  std::map<std::string, GitOpsSourceAuthConfig> Sources;  // by provider name
};

struct GitOpsConfig {
  GitOpsWebhookConfig Webhook;

  Status Validate() const;
  // Empty while the receiver is off; otherwise each known provider whose
  // entry is missing or whose method is exactly "none", in no particular
  // order.
  std::vector<std::string> UnauthenticatedWebhookSources() const;
};

}  // namespace qmhub::config
