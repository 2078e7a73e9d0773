// Keys, defaults and rules of the events, webhook and gitops sections.

#include "config/events.h"

#include <algorithm>
#include <string>

#include "config/field_table.h"
#include "kit/text.h"

namespace qmhub::config {

namespace {

// Holds the rules and the key tables of the events, webhook and gitops records. Each Validate
// returns at the first broken rule, and a section that is switched off passes without its other
// fields being looked at. EventsConfig hands over to its retention record last, while the webhook
// and gitops records check their nested record themselves. The FieldsOf tables tie each key to a
// member and a default, and the Codec templates walk them to fill in defaults, decode, encode and
// print. A new setting therefore needs a table entry here and, if its range is limited, a rule as
// well.
bool knownProvider(std::string_view name) {
  return std::find(std::begin(kGitOpsProviders), std::end(kGitOpsProviders), name) !=
         std::end(kGitOpsProviders);
}

}  // namespace

// Zero is refused for the interval but allowed for jitter. An empty policy list passes, since the
// loop then has nothing to check.
Status EventsRetentionConfig::Validate() const {
  if (!Enabled) return Ok();
  if (Interval <= Duration{0}) {
    return fail(
        Errorf("events.retention.interval must be > 0 when enabled, got {}", dur(Interval)));
  }
  // Written so that NaN fails too.
  if (!(Jitter >= 0 && Jitter <= 0.5)) {
    return fail(
        Errorf("events.retention.jitter must be in [0, 0.5], got {}", FormatFixed(Jitter, 6)));
  }
  // The index counts from zero, the same form the list decoder uses in its paths, so policies[1]
  // is the second entry in both kinds of message.
  for (size_t i = 0; i < Policies.size(); ++i) {
    const auto& p = Policies[i];
    if (p.MaxAge < Duration{0}) {
      return fail(Errorf("events.retention.policies[{}].max_age must be non-negative, got {}", i,
                         dur(p.MaxAge)));
    }
    if (p.MaxCount < 0) {
      return fail(Errorf("events.retention.policies[{}].max_count must be non-negative, got {}", i,
                         p.MaxCount));
    }
    // Negative limits are already refused above, so this catches exactly the entry with no limit
    // at all. A max_age of 24h with max_count 0 passes; 0 with 0 fails. The type is not checked,
    // because an empty one is valid and is what the default policy uses.
    if (p.MaxAge == Duration{0} && p.MaxCount == 0) {
      return fail(Errorf(
          "events.retention.policies[{}] (type={}) has neither max_age nor max_count; remove the "
          "entry or set at least one limit",
          i, Quote(p.Type)));
    }
  }
  return Ok();
}

Status EventsConfig::Validate(const NATSConfig& nats) const {
  if (!Enabled) return Ok();
  // Only the JetStream switch is read here; the other nats settings are left to that section's own
  // rules.
  if (!nats.JetStream.Enabled) {
    return fail(Error(
        "events: enabled requires nats.jetstream.enabled (set events.enabled: false to opt out)"));
  }
  // The publisher and subscriber limits are checked whatever their own enabled flags say, so a
  // buffer_size of -1 fails even with the publisher off. Zero passes.
  if (Publisher.BufferSize < 0) {
    return fail(
        Errorf("events.publisher.buffer_size must be non-negative, got {}", Publisher.BufferSize));
  }
  if (Publisher.FlushTimeout < Duration{0}) {
    return fail(Errorf("events.publisher.flush_timeout must be non-negative, got {}",
                       dur(Publisher.FlushTimeout)));
  }
  if (Subscriber.DedupSize < 0) {
    return fail(
        Errorf("events.subscriber.dedup_size must be non-negative, got {}", Subscriber.DedupSize));
  }
  // Reached only when events are on, so a bad retention interval goes unreported while
  // events.enabled is false.
  return Retention.Validate();
}

// Retries, backoff and refresh interval may be zero; timeout, payload size, delivery retention and
// concurrency must be above zero.
Status WebhookConfig::Validate() const {
  const auto& o = Outbound;
  if (!o.Enabled) return Ok();
  if (o.MaxRetries < 0) {
    return fail(Errorf("webhook.outbound.max_retries must be >= 0, got {}", o.MaxRetries));
  }
  if (o.RetryBackoff < Duration{0}) {
    return fail(Errorf("webhook.outbound.retry_backoff must be >= 0, got {}", dur(o.RetryBackoff)));
  }
  if (o.Timeout <= Duration{0}) {
    return fail(
        Errorf("webhook.outbound.timeout must be > 0 when enabled, got {}", dur(o.Timeout)));
  }
  if (o.MaxPayloadSize <= 0) {
    return fail(Errorf("webhook.outbound.max_payload_size must be > 0 when enabled, got {}",
                       o.MaxPayloadSize));
  }
  if (o.DeliveryRetention <= Duration{0}) {
    return fail(Errorf("webhook.outbound.delivery_retention must be > 0 when enabled, got {}",
                       dur(o.DeliveryRetention)));
  }
  if (o.MaxConcurrentDeliveries <= 0) {
    return fail(
        Errorf("webhook.outbound.max_concurrent_deliveries must be > 0 when enabled, got {}",
               o.MaxConcurrentDeliveries));
  }
  if (o.RefreshInterval < Duration{0}) {
    return fail(
        Errorf("webhook.outbound.refresh_interval must be >= 0, got {}", dur(o.RefreshInterval)));
  }
  return Ok();
}

Status GitOpsConfig::Validate() const {
  const auto& w = Webhook;
  if (!w.Enabled) return Ok();
  if (w.Addr.empty()) {
    return fail(Error(
        "gitops.webhook.addr must be set when gitops.webhook.enabled (set gitops.webhook.enabled: "
        "false to opt out)"));
  }
  // An empty path fails here too, as it has no leading slash.
  if (!w.Path.starts_with('/')) {
    return fail(Errorf("gitops.webhook.path must be an absolute path beginning with '/', got {}",
                       Quote(w.Path)));
  }
  if (w.MaxBodyBytes <= 0) {
    return fail(
        Errorf("gitops.webhook.max_body_bytes must be > 0 when enabled, got {}", w.MaxBodyBytes));
  }
  // The map visits providers in name order; which of several broken
  // entries is reported is not part of the contract.
  for (const auto& [provider, src] : w.Sources) {
    // The match is exact, so a key written "GitHub" is refused. The names in the message are
    // spelled out by hand and must follow kGitOpsProviders when it changes.
    if (!knownProvider(provider)) {
      return fail(
          Errorf("gitops.webhook.sources: unknown provider {} (want github|gitlab|argocd|flux)",
                 Quote(provider)));
    }
    // An entry that leaves out its method decodes to an empty string, so going without
    // authentication has to be written out as "none".
    if (src.Method.empty()) {
      return fail(
          Errorf("gitops.webhook.sources.{}: method is required (none|hmac|bearer)", provider));
    }
    // A secret given along with "none" is ignored rather than refused.
    if (src.Method == kSourceAuthNone) continue;
    if (src.Method == kSourceAuthHMAC || src.Method == kSourceAuthBearer) {
      if (src.Secret.empty()) {
        return fail(Errorf("gitops.webhook.sources.{}: {} requires a non-empty secret", provider,
                           src.Method));
      }
      continue;
    }
    return fail(Errorf("gitops.webhook.sources.{}: unknown method {} (want none|hmac|bearer)",
                       provider, Quote(src.Method)));
  }
  return Ok();
}

// Walks the known providers instead of the configured entries, so that a provider with no entry is
// reported too. With github set to hmac and gitlab to none, the result is gitlab, argocd and flux.
// An empty or unknown method is not listed; Validate refuses those.
std::vector<std::string> GitOpsConfig::UnauthenticatedWebhookSources() const {
  std::vector<std::string> out;
  if (!Webhook.Enabled) return out;
  for (std::string_view provider : kGitOpsProviders) {
    auto it = Webhook.Sources.find(std::string(provider));
    if (it == Webhook.Sources.end() || it->second.Method == kSourceAuthNone) {
      out.emplace_back(provider);
    }
  }
  return out;
}

// ---- field tables ----

namespace detail {

// The pointer argument is never read; its type alone picks the overload. The static table is built
// once, on first call, so the returned reference stays valid for later callers.
const Table<EventsPublisherConfig>& FieldsOf(const EventsPublisherConfig*) {
  static const Table<EventsPublisherConfig> t{
      Key("enabled", &EventsPublisherConfig::Enabled, true),
      Key("buffer_size", &EventsPublisherConfig::BufferSize, 1000),
      Key("flush_timeout", &EventsPublisherConfig::FlushTimeout, 100 * kMillisecond),
      Key("store_first", &EventsPublisherConfig::StoreFirst, true),
  };
  return t;
}

const Table<EventsSubscriberConfig>& FieldsOf(const EventsSubscriberConfig*) {
  static const Table<EventsSubscriberConfig> t{
      Key("enabled", &EventsSubscriberConfig::Enabled, true),
      Key("dedup_size", &EventsSubscriberConfig::DedupSize, 1000),
  };
  return t;
}

// No defaults are given, so a limit left out of an entry stays zero, meaning no limit. An entry
// with just a type then breaks the retention rule.
const Table<EventsRetentionPolicy>& FieldsOf(const EventsRetentionPolicy*) {
  static const Table<EventsRetentionPolicy> t{
      Key("type", &EventsRetentionPolicy::Type),
      Key("max_age", &EventsRetentionPolicy::MaxAge),
      Key("max_count", &EventsRetentionPolicy::MaxCount),
  };
  return t;
}

// The default policy is filled by position (type, age, count), so reordering the struct's members
// would break it. It keeps 168 hours, or 7 days, and 1,000,000 events. Decoding clears the list
// first, so configured policies are not added to a default one already in the record.
const Table<EventsRetentionConfig>& FieldsOf(const EventsRetentionConfig*) {
  static const Table<EventsRetentionConfig> t{
      Key("enabled", &EventsRetentionConfig::Enabled, true),
      Key("interval", &EventsRetentionConfig::Interval, kHour),
      Key("jitter", &EventsRetentionConfig::Jitter, 0.1),
      Key("policies", &EventsRetentionConfig::Policies,
          {EventsRetentionPolicy{"", 168 * kHour, 1000000}}),
  };
  return t;
}

const Table<EventsConfig>& FieldsOf(const EventsConfig*) {
  static const Table<EventsConfig> t{
      Key("enabled", &EventsConfig::Enabled, true),
      Key("publisher", &EventsConfig::Publisher),
      Key("subscriber", &EventsConfig::Subscriber),
      Key("retention", &EventsConfig::Retention),
  };
  return t;
}

// These defaults meet every rule of WebhookConfig::Validate, so switching enabled on is enough for
// a valid section. The payload limit 1 << 20 is 1,048,576 bytes.
const Table<WebhookOutboundConfig>& FieldsOf(const WebhookOutboundConfig*) {
  static const Table<WebhookOutboundConfig> t{
      Key("enabled", &WebhookOutboundConfig::Enabled, false),
      Key("max_retries", &WebhookOutboundConfig::MaxRetries, 3),
      Key("retry_backoff", &WebhookOutboundConfig::RetryBackoff, kSecond),
      Key("timeout", &WebhookOutboundConfig::Timeout, 10 * kSecond),
      Key("max_payload_size", &WebhookOutboundConfig::MaxPayloadSize, 1 << 20),
      Key("delivery_retention", &WebhookOutboundConfig::DeliveryRetention, 168 * kHour),
      Key("max_concurrent_deliveries", &WebhookOutboundConfig::MaxConcurrentDeliveries, 32),
      Key("refresh_interval", &WebhookOutboundConfig::RefreshInterval, 30 * kSecond),
  };
  return t;
}

const Table<WebhookConfig>& FieldsOf(const WebhookConfig*) {
  static const Table<WebhookConfig> t{
      Key("outbound", &WebhookConfig::Outbound),
  };
  return t;
}

// The mask applies to the printed JSON only; encode and walk still carry the real secret.
const Table<GitOpsSourceAuthConfig>& FieldsOf(const GitOpsSourceAuthConfig*) {
  static const Table<GitOpsSourceAuthConfig> t{
      Key("method", &GitOpsSourceAuthConfig::Method),
      Masked(Key("secret", &GitOpsSourceAuthConfig::Secret), Redaction::kSecret),
      Key("signature_header", &GitOpsSourceAuthConfig::SignatureHeader),
      Key("header_prefix", &GitOpsSourceAuthConfig::HeaderPrefix),
      Key("require_scheme", &GitOpsSourceAuthConfig::RequireScheme),
  };
  return t;
}

// The sources default to an empty map, which Validate accepts; with the receiver on,
// UnauthenticatedWebhookSources then returns all four providers.
const Table<GitOpsWebhookConfig>& FieldsOf(const GitOpsWebhookConfig*) {
  static const Table<GitOpsWebhookConfig> t{
      Key("enabled", &GitOpsWebhookConfig::Enabled, false),
      Key("addr", &GitOpsWebhookConfig::Addr, ":8081"),
      Key("path", &GitOpsWebhookConfig::Path, "/webhooks"),
      Key("max_body_bytes", &GitOpsWebhookConfig::MaxBodyBytes, 1 << 20),
      Key("sources", &GitOpsWebhookConfig::Sources),
  };
  return t;
}

const Table<GitOpsConfig>& FieldsOf(const GitOpsConfig*) {
  static const Table<GitOpsConfig> t{
      Key("webhook", &GitOpsConfig::Webhook),
  };
  return t;
}

}  // namespace detail

}  // namespace qmhub::config
