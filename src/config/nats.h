#pragma once

// The nats section (the message bus: embedded broker or external brokers,
// reconnection, JetStream limits, publish de-duplication, the endpoint
// circuit breaker and agent bootstrap with pre-shared keys) and the security
// section (the command-signing secret and the command allow and deny
// lists).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::config {

inline constexpr std::string_view kNATSModeEmbedded = "embedded";
inline constexpr std::string_view kNATSModeExternal = "external";

// One weighted broker endpoint (external mode).
struct EndpointConfig {
  std::string URL;
  int64_t Priority = 0;
  int64_t Weight = 0;
  std::vector<std::string> Tags;

  Status Validate() const;
};

struct JetStreamConfig {
  bool Enabled = false;
  std::string StoreDir;
  int64_t MaxStorage = 0;  // bytes
  Duration StreamMaxAge{0};
  int64_t StreamMaxBytes = 0;
  int64_t StreamMaxMsgs = 0;
  int64_t StreamReplicas = 0;
  // Not a key: whether maxstorage was written (in the file or the
  // environment) rather than left at its default. The embedded broker raises
  // a default limit to hold the streams silently, and says so for a written
  // one.
  bool MaxStorageWritten = false;

  Status Validate() const;
};

// The broker run inside the process (mode "embedded" only).
struct EmbeddedNATSConfig {
  std::string Host;
  int64_t Port = 0;
  int64_t MaxConnections = 0;
  int64_t MaxMemory = 0;  // bytes

  Status Validate() const;
};

// The de-duplication window of subjects beginning with Prefix.
struct SubjectOverride {
  std::string Prefix;
  Duration WindowDuration{0};
};

struct DedupConfig {
  bool Enabled = false;
  Duration WindowDuration{0};
  int64_t MaxEntries = 0;
  Duration CleanupInterval{0};
  std::vector<SubjectOverride> PerSubjectOverrides;

  Status Validate() const;
};

struct CircuitBreakerConfig {
  bool Enabled = false;
  int64_t FailureThreshold = 0;
  int64_t SuccessThreshold = 0;
  Duration OpenDuration{0};
  int64_t HalfOpenMaxAttempts = 0;

  Status Validate() const;
};

// One pre-shared key an agent may bootstrap with.
struct BootstrapPSK {
  std::string AgentID;
  std::string Secret;  // hexadecimal; never shown in messages
  Time ExpiresAt;
};

// The role enrolment keys get when none is configured: an agent reads its
// own records and needs no more.
inline constexpr std::string_view kDefaultAgentKeyRole = "readonly";

struct BootstrapConfig {
  bool Enabled = false;
  std::vector<BootstrapPSK> PSKs;
  // The role of the API key an enrolled agent gets: "readonly", "operator"
  // or "admin"; empty is the default. Keys issued before keep the role they
  // were issued with.
  std::string KeyRole;

  Status Validate() const;
};

struct NATSConfig {
  std::string Mode;  // embedded, external
  std::vector<std::string> URLs;
  std::vector<EndpointConfig> Endpoints;
  std::string Token;          // broker authentication token; never shown
  std::string Credential;     // path of a user-credentials file
  int64_t MaxReconnects = 0;  // -1: without limit
  Duration ReconnectWait{0};
  Duration MaxReconnectDelay{0};
  double ReconnectJitter = 0;
  std::string ClusterName;
  JetStreamConfig JetStream;
  EmbeddedNATSConfig Embedded;
  DedupConfig Dedup;
  CircuitBreakerConfig CircuitBreaker;
  BootstrapConfig Bootstrap;

  // The first broken rule, unprefixed ("urls[0]: missing host: ...").
  Status Validate() const;
};

// The rule for one external broker URL: no unbracketed IPv6 host, a valid
// URL, and an authority. The scheme is neither required nor restricted.
Status validateExternalURL(std::string_view url);

inline constexpr std::string_view kPolicyAllow = "allow";
inline constexpr std::string_view kPolicyDeny = "deny";

struct SecurityConfig {
  std::string HMACSecret;  // hexadecimal; never shown in messages
  std::vector<std::string> PrincipalAllowlist;
  std::vector<std::string> CommandAllowGlobs;
  std::vector<std::string> CommandAllowRegexes;
  std::vector<std::string> CommandDenyGlobs;
  std::vector<std::string> CommandDenyRegexes;
  std::vector<std::string> EnvVarAllowlist;
  int64_t MaxArgsBytes = 0;
  std::string DefaultPolicy;  // allow, deny or empty

  Status Validate() const;
  // The signing key: absent when hmacsecret is empty, else the bytes it
  // spells. Only for a validated record: a value that is not hexadecimal
  // stops the process with "config: SecurityConfig.HMACSecret not hex: ...".
  std::optional<std::string> DecodedHMACSecret() const;
};

}  // namespace qmhub::config
