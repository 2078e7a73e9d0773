#pragma once

// The one configuration record of the server and its loader.
//
// Load builds it once at start from three layers: the built-in defaults,
// then the YAML file named by --config (optional), then environment
// variables beginning with QMHUB_ (QMHUB_SERVER_GRPCPORT=7000 sets
// server.grpcport). The merged layers are converted into the typed record
// and validated; the finished record is read-only and shared without locks.

#include <string>
#include <string_view>
#include <vector>

#include "config/cluster.h"
#include "config/core.h"
#include "config/events.h"
#include "config/nats.h"
#include "config/secrets.h"
#include "kit/error.h"
#include "kit/json.h"

namespace qmhub::config {

// One field per top-level key of the YAML file.
struct Config {
  std::string Mode;  // development, production
  ServerConfig Server;
  LoggingConfig Logging;
  StorageConfig Storage;
  HealthConfig Health;
  NATSConfig NATS;
  AgentConfig Agent;
  SecurityConfig Security;
  IdentityConfig Identity;
  SecretsConfig Secrets;
  EventsConfig Events;
  ClusterConfig Cluster;
  GitOpsConfig GitOps;
  WebhookConfig Webhook;
  MetricsConfig Metrics;
  TracingConfig Tracing;
  ProfilingConfig Profiling;
  BlueprintsConfig Blueprints;

  // The sections' rules in their fixed order; the first failure, with its
  // section prefix ("server: tls: ..."); the secrets, identity, events,
  // cluster, gitops and webhook texts name their keys themselves.
  Status Validate() const;

  // Valid but unwise settings of a production deployment, in a fixed order;
  // empty unless mode is exactly "production", never empty when it is.
  std::vector<std::string> ProductionWarnings() const;
};

// The record as JSON for printing and logging: every key in table order,
// durations with units, and no secret in the clear (pre-shared keys, the
// signing secret, tokens, secret ids, passwords, GitOps secrets, inline
// master keys, the password of the storage connection string and the
// userinfo of broker and Vault URLs are masked).
std::string RedactedJSON(const Config& c, const JsonOptions& options = {});

// Defaults, then the file at path (none when empty), then the QMHUB_
// variables of the process environment, then conversion and validation.
// Failures read "load yaml \"<path>\": ...", "unmarshal: ..." or
// "validate: ...".
Result<Config> Load(const std::string& path);

// The same with the environment given as "NAME=value" entries instead of
// the process environment.
Result<Config> LoadWithEnv(const std::string& path, const std::vector<std::string>& env);

// The record holding every built-in default.
Config defaultConfig();

// QMHUB_NATS_JETSTREAM_STREAMMAXAGE -> "nats.jetstream.streammaxage": the
// prefix removed, lower-cased, every "_" a path separator. Keys whose own
// name holds "_" are therefore unreachable from the environment.
std::string envKeyMapper(std::string_view name);

}  // namespace qmhub::config

// fmt::format("{}", cfg) prints the redacted JSON.
template <>
struct fmt::formatter<qmhub::config::Config> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qmhub::config::Config& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qmhub::config::RedactedJSON(c), ctx);
  }
};
