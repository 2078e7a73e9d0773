// Keys, defaults and rules of the nats and security sections.

#include "config/nats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "config/field_table.h"
#include "config/redact.h"
#include "config/url.h"
#include "kit/text.h"

namespace qmhub::config {

namespace {

Status within(Status st, std::string_view prefix) {
  if (st) return st;
  return fail(Wrap(st.error(), prefix));
}

}  // namespace

Status validateExternalURL(std::string_view url) {
  // Messages show the URL with any userinfo (a user and password, or a
  // token) masked.
  const std::string shown = Quote(detail::RedactURL(url));

  std::string_view host = url;
  if (size_t sep = host.find("://"); sep != std::string_view::npos) host.remove_prefix(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // The colons of "user:password@" are not the host's.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() != '[' && std::count(host.begin(), host.end(), ':') > 1) {
    return fail(Errorf(
        "unbracketed IPv6 address {} (use nats://[::1]:port — see PROJECT-DETAILS §4.2)", shown));
  }

  auto parsed = detail::ParseURL(url);
  if (!parsed) return fail(Errorf("not a valid URL {}: {}", shown, parsed.error()));
  if (!parsed->has_authority || (parsed->host.empty() && parsed->port.empty())) {
    return fail(Errorf("missing host: {}", shown));
  }
  return Ok();
}

Status EndpointConfig::Validate() const {
  if (URL.empty()) return fail(Error("url: must not be empty"));
  if (auto st = validateExternalURL(URL); !st) return fail(Wrap(st.error(), "url"));
  if (Weight < 0) return fail(Errorf("weight: must not be negative, got {}", Weight));
  return Ok();
}

Status JetStreamConfig::Validate() const {
  if (MaxStorage < 0) return fail(Errorf("maxstorage: must not be negative, got {}", MaxStorage));
  if (!Enabled) return Ok();
  if (StoreDir.empty()) return fail(Error("storedir: must not be empty when enabled=true"));
  if (StreamMaxAge <= Duration{0}) {
    return fail(Errorf("streammaxage: must be positive when enabled, got {}",
                       FormatDuration(StreamMaxAge)));
  }
  if (StreamMaxBytes <= 0) {
    return fail(Errorf("streammaxbytes: must be positive when enabled, got {}", StreamMaxBytes));
  }
  if (StreamMaxMsgs <= 0) {
    return fail(Errorf("streammaxmsgs: must be positive when enabled, got {}", StreamMaxMsgs));
  }
  if (StreamReplicas < 1 || StreamReplicas > 5) {
    return fail(Errorf("streamreplicas: must be in [1,5], got {}", StreamReplicas));
  }
  return Ok();
}

Status EmbeddedNATSConfig::Validate() const {
  if (Host.empty()) return fail(Error("host: must not be empty"));
  if (Port < 1 || Port > 65535) return fail(Errorf("port: {} out of range [1,65535]", Port));
  if (MaxConnections < 0) {
    return fail(Errorf("maxconnections: must not be negative, got {}", MaxConnections));
  }
  if (MaxMemory < 0) return fail(Errorf("maxmemory: must not be negative, got {}", MaxMemory));
  return Ok();
}

Status DedupConfig::Validate() const {
  if (!Enabled) return Ok();
  if (WindowDuration <= Duration{0}) {
    return fail(Errorf("windowduration: must be positive when enabled, got {}",
                       FormatDuration(WindowDuration)));
  }
  if (MaxEntries <= 0) {
    return fail(Errorf("maxentries: must be positive when enabled, got {}", MaxEntries));
  }
  if (CleanupInterval <= Duration{0}) {
    return fail(Errorf("cleanupinterval: must be positive when enabled, got {}",
                       FormatDuration(CleanupInterval)));
  }
  for (size_t i = 0; i < PerSubjectOverrides.size(); ++i) {
    const auto& o = PerSubjectOverrides[i];
    if (o.Prefix.empty()) {
      return fail(Errorf("persubjectoverrides[{}].prefix: must not be empty", i));
    }
    if (o.WindowDuration <= Duration{0}) {
      return fail(Errorf("persubjectoverrides[{}].windowduration: must be positive, got {}", i,
                         FormatDuration(o.WindowDuration)));
    }
  }
  return Ok();
}

Status CircuitBreakerConfig::Validate() const {
  if (!Enabled) return Ok();
  if (FailureThreshold <= 0) {
    return fail(
        Errorf("failurethreshold: must be positive when enabled, got {}", FailureThreshold));
  }
  if (SuccessThreshold <= 0) {
    return fail(
        Errorf("successthreshold: must be positive when enabled, got {}", SuccessThreshold));
  }
  if (OpenDuration <= Duration{0}) {
    return fail(Errorf("openduration: must be positive when enabled, got {}",
                       FormatDuration(OpenDuration)));
  }
  if (HalfOpenMaxAttempts <= 0) {
    return fail(
        Errorf("halfopenmaxattempts: must be positive when enabled, got {}", HalfOpenMaxAttempts));
  }
  if (HalfOpenMaxAttempts < SuccessThreshold) {
    return fail(
        Errorf("halfopenmaxattempts ({}) must be >= successthreshold ({}) so the breaker can close",
               HalfOpenMaxAttempts, SuccessThreshold));
  }
  return Ok();
}

Status BootstrapConfig::Validate() const {
  if (!KeyRole.empty() && KeyRole != "readonly" && KeyRole != "operator" && KeyRole != "admin") {
    return fail(Errorf("keyrole: {} (must be readonly, operator or admin)", Quote(KeyRole)));
  }
  if (!Enabled) return Ok();
  std::set<std::string> seen;
  for (size_t i = 0; i < PSKs.size(); ++i) {
    const auto& p = PSKs[i];
    if (p.AgentID.empty()) return fail(Errorf("psks[{}].agentid: must not be empty", i));
    if (!seen.insert(p.AgentID).second) {
      return fail(Errorf("psks[{}].agentid: duplicate {}", i, Quote(p.AgentID)));
    }
    if (p.Secret.empty()) return fail(Errorf("psks[{}].secret: must not be empty", i));
    if (auto bytes = detail::DecodeHexSecret(p.Secret); !bytes) {
      return fail(Errorf("psks[{}].secret: not hex: {}", i, bytes.error()));
    }
    if (p.ExpiresAt.IsZero()) return fail(Errorf("psks[{}].expiresat: must not be zero", i));
  }
  return Ok();
}

Status NATSConfig::Validate() const {
  if (Mode == kNATSModeEmbedded) {
    if (!URLs.empty()) return fail(Error("urls: must be empty when mode=embedded"));
    if (!Endpoints.empty()) return fail(Error("endpoints: must be empty when mode=embedded"));
  } else if (Mode == kNATSModeExternal) {
    if (URLs.empty() && Endpoints.empty()) {
      return fail(Error("urls/endpoints: at least one must be set when mode=external"));
    }
    if (!URLs.empty() && !Endpoints.empty()) {
      return fail(Error("urls/endpoints: mutually exclusive; pick one form"));
    }
    for (size_t i = 0; i < URLs.size(); ++i) {
      if (URLs[i].empty()) return fail(Errorf("urls[{}]: must not be empty", i));
      if (auto st = validateExternalURL(URLs[i]); !st) {
        return fail(Errorf("urls[{}]: {}", i, st.error()));
      }
    }
    for (size_t i = 0; i < Endpoints.size(); ++i) {
      if (auto st = Endpoints[i].Validate(); !st) {
        return fail(Errorf("endpoints[{}]: {}", i, st.error()));
      }
    }
  } else {
    return fail(Errorf("mode: {} (must be embedded or external)", Quote(Mode)));
  }
  if (ClusterName.empty()) return fail(Error("clustername: must not be empty"));
  if (MaxReconnects < -1) {
    return fail(Errorf("maxreconnects: {} (must be >= -1; -1 = infinite)", MaxReconnects));
  }
  if (ReconnectWait < Duration{0}) {
    return fail(
        Errorf("reconnectwait: must not be negative, got {}", FormatDuration(ReconnectWait)));
  }
  if (MaxReconnectDelay < Duration{0}) {
    return fail(Errorf("maxreconnectdelay: must not be negative, got {}",
                       FormatDuration(MaxReconnectDelay)));
  }
  if (MaxReconnectDelay > Duration{0} && MaxReconnectDelay < ReconnectWait) {
    return fail(
        Errorf("maxreconnectdelay ({}) must be >= reconnectwait ({}); cap can't be lower than base",
               FormatDuration(MaxReconnectDelay), FormatDuration(ReconnectWait)));
  }
  // Written so that NaN fails too.
  if (!(ReconnectJitter >= 0 && ReconnectJitter <= 1)) {
    return fail(Errorf("reconnectjitter: {} (must be in [0, 1])", FormatFloat(ReconnectJitter)));
  }
  if (auto st = within(JetStream.Validate(), "jetstream"); !st) return st;
  if (auto st = within(Dedup.Validate(), "dedup"); !st) return st;
  if (auto st = within(CircuitBreaker.Validate(), "circuitbreaker"); !st) return st;
  if (auto st = within(Bootstrap.Validate(), "bootstrap"); !st) return st;
  if (Mode == kNATSModeEmbedded) {
    if (auto st = within(Embedded.Validate(), "embedded"); !st) return st;
  }
  return Ok();
}

Status SecurityConfig::Validate() const {
  if (!HMACSecret.empty()) {
    if (auto bytes = detail::DecodeHexSecret(HMACSecret); !bytes) {
      return fail(Errorf("hmacsecret: not hex: {}", bytes.error()));
    }
  }
  if (!DefaultPolicy.empty() && DefaultPolicy != kPolicyAllow && DefaultPolicy != kPolicyDeny) {
    return fail(Errorf("defaultpolicy: {} (must be allow or deny)", Quote(DefaultPolicy)));
  }
  if (MaxArgsBytes < 0) {
    return fail(Errorf("maxargsbytes: must not be negative, got {}", MaxArgsBytes));
  }
  return Ok();
}

std::optional<std::string> SecurityConfig::DecodedHMACSecret() const {
  if (HMACSecret.empty()) return std::nullopt;
  auto bytes = detail::DecodeHexSecret(HMACSecret);
  if (!bytes) {
    // A broken precondition: the record was not validated.
    std::fprintf(stderr, "config: SecurityConfig.HMACSecret not hex: %s\n",
                 bytes.error().message().c_str());
    std::abort();
  }
  return std::move(*bytes);
}

// ---- field tables ----

namespace detail {

const Table<EndpointConfig>& FieldsOf(const EndpointConfig*) {
  static const Table<EndpointConfig> t{
      Masked(Key("url", &EndpointConfig::URL), Redaction::kURL),
      Key("priority", &EndpointConfig::Priority),
      Key("weight", &EndpointConfig::Weight),
      Key("tags", &EndpointConfig::Tags),
  };
  return t;
}

const Table<JetStreamConfig>& FieldsOf(const JetStreamConfig*) {
  static const Table<JetStreamConfig> t{
      Key("enabled", &JetStreamConfig::Enabled, true),
      Key("storedir", &JetStreamConfig::StoreDir, "./data/jetstream"),
      Key("maxstorage", &JetStreamConfig::MaxStorage, int64_t{10} << 30),
      Key("streammaxage", &JetStreamConfig::StreamMaxAge, 168 * kHour),
      Key("streammaxbytes", &JetStreamConfig::StreamMaxBytes, int64_t{10} << 30),
      Key("streammaxmsgs", &JetStreamConfig::StreamMaxMsgs, 1000000),
      Key("streamreplicas", &JetStreamConfig::StreamReplicas, 1),
  };
  return t;
}

const Table<EmbeddedNATSConfig>& FieldsOf(const EmbeddedNATSConfig*) {
  static const Table<EmbeddedNATSConfig> t{
      Key("host", &EmbeddedNATSConfig::Host, "127.0.0.1"),
      Key("port", &EmbeddedNATSConfig::Port, 4222),
      Key("maxconnections", &EmbeddedNATSConfig::MaxConnections, 0),
      Key("maxmemory", &EmbeddedNATSConfig::MaxMemory, 0),
  };
  return t;
}

const Table<SubjectOverride>& FieldsOf(const SubjectOverride*) {
  static const Table<SubjectOverride> t{
      Key("prefix", &SubjectOverride::Prefix),
      Key("windowduration", &SubjectOverride::WindowDuration),
  };
  return t;
}

const Table<DedupConfig>& FieldsOf(const DedupConfig*) {
  static const Table<DedupConfig> t{
      Key("enabled", &DedupConfig::Enabled, true),
      Key("windowduration", &DedupConfig::WindowDuration, 5 * kMinute),
      Key("maxentries", &DedupConfig::MaxEntries, 100000),
      Key("cleanupinterval", &DedupConfig::CleanupInterval, 30 * kSecond),
      Key("persubjectoverrides", &DedupConfig::PerSubjectOverrides),
  };
  return t;
}

const Table<CircuitBreakerConfig>& FieldsOf(const CircuitBreakerConfig*) {
  static const Table<CircuitBreakerConfig> t{
      Key("enabled", &CircuitBreakerConfig::Enabled, true),
      Key("failurethreshold", &CircuitBreakerConfig::FailureThreshold, 5),
      Key("successthreshold", &CircuitBreakerConfig::SuccessThreshold, 2),
      Key("openduration", &CircuitBreakerConfig::OpenDuration, 30 * kSecond),
      Key("halfopenmaxattempts", &CircuitBreakerConfig::HalfOpenMaxAttempts, 3),
  };
  return t;
}

const Table<BootstrapPSK>& FieldsOf(const BootstrapPSK*) {
  static const Table<BootstrapPSK> t{
      Key("agentid", &BootstrapPSK::AgentID),
      Masked(Key("secret", &BootstrapPSK::Secret), Redaction::kSecret),
      Key("expiresat", &BootstrapPSK::ExpiresAt),
  };
  return t;
}

const Table<BootstrapConfig>& FieldsOf(const BootstrapConfig*) {
  static const Table<BootstrapConfig> t{
      Key("enabled", &BootstrapConfig::Enabled, false),
      Key("psks", &BootstrapConfig::PSKs),
      Key("keyrole", &BootstrapConfig::KeyRole, std::string(kDefaultAgentKeyRole)),
  };
  return t;
}

const Table<NATSConfig>& FieldsOf(const NATSConfig*) {
  static const Table<NATSConfig> t{
      Key("mode", &NATSConfig::Mode, std::string(kNATSModeEmbedded)),
      Masked(Key("urls", &NATSConfig::URLs), Redaction::kURL),
      Key("endpoints", &NATSConfig::Endpoints),
      Masked(Key("token", &NATSConfig::Token), Redaction::kSecret),
      Key("credential", &NATSConfig::Credential),
      Key("maxreconnects", &NATSConfig::MaxReconnects, 60),
      Key("reconnectwait", &NATSConfig::ReconnectWait, 2 * kSecond),
      Key("maxreconnectdelay", &NATSConfig::MaxReconnectDelay, 30 * kSecond),
      Key("reconnectjitter", &NATSConfig::ReconnectJitter, 0.2),
      Key("clustername", &NATSConfig::ClusterName, "default"),
      Key("jetstream", &NATSConfig::JetStream),
      Key("embedded", &NATSConfig::Embedded),
      Key("dedup", &NATSConfig::Dedup),
      Key("circuitbreaker", &NATSConfig::CircuitBreaker),
      Key("bootstrap", &NATSConfig::Bootstrap),
  };
  return t;
}

const Table<SecurityConfig>& FieldsOf(const SecurityConfig*) {
  static const Table<SecurityConfig> t{
      Masked(Key("hmacsecret", &SecurityConfig::HMACSecret), Redaction::kSecret),
      Key("principalallowlist", &SecurityConfig::PrincipalAllowlist),
      Key("commandallowglobs", &SecurityConfig::CommandAllowGlobs),
      Key("commandallowregexes", &SecurityConfig::CommandAllowRegexes),
      Key("commanddenyglobs", &SecurityConfig::CommandDenyGlobs),
      Key("commanddenyregexes", &SecurityConfig::CommandDenyRegexes),
      Key("envvarallowlist", &SecurityConfig::EnvVarAllowlist),
      Key("maxargsbytes", &SecurityConfig::MaxArgsBytes, 65536),
      Key("defaultpolicy", &SecurityConfig::DefaultPolicy, std::string(kPolicyDeny)),
  };
  return t;
}

}  // namespace detail

}  // namespace qmhub::config
