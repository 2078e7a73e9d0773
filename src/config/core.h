#pragma once

// The core sections of the server configuration: mode, server, logging,
// storage, health, metrics, tracing, profiling, agent and blueprints.
//
// Records are plain structs whose fields start at their zero value; the
// built-in defaults come from defaultConfig() (config/config.h). Each
// record's Validate returns the first broken rule, unprefixed; Config's
// Validate adds the section prefix.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"
#include "state/config.h"

namespace qmhub::config {

inline constexpr std::string_view kModeDevelopment = "development";
inline constexpr std::string_view kModeProduction = "production";

// The rule of the root key `mode`: "development" or "production", exactly.
Status ValidateMode(std::string_view mode);

// Server TLS (also the shape of cluster.etcd.tls, which has its own rule).
struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;

  Status Validate() const;
  // Enabled with both a certificate and a key file named.
  bool SourcedFromFiles() const;
};

struct CORSConfig {
  bool Enabled = false;
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedHeaders;

  Status Validate() const;
};

struct ServerConfig {
  std::string Host;
  int64_t GRPCPort = 0;
  int64_t HTTPPort = 0;
  TLSConfig TLS;
  CORSConfig CORS;

  Status Validate() const;
};

struct LoggingConfig {
  std::string Level;   // debug, info, warn, error
  std::string Format;  // json, logfmt, text

  Status Validate() const;
};

struct StorageConfig {
  std::string Driver;  // sqlite, postgres
  std::string DSN;     // SQLite file path or PostgreSQL connection string

  Status Validate() const;
  // The store's own configuration record: the backend and either the SQLite
  // path or the PostgreSQL connection string; every other setting stays
  // zero so the store's defaults apply.
  Result<state::Config> ToStateConfig() const;
};

struct HealthConfig {
  Duration StartupGracePeriod{0};
  Duration CheckTimeout{0};

  Status Validate() const;
};

struct MetricsConfig {
  bool Enabled = false;
  std::string Path;

  Status Validate() const;
};

struct TracingConfig {
  bool Enabled = false;
  std::string ServiceName;
  std::string Exporter;  // stdout, otlp_grpc, otlp_http, zipkin
  std::string Endpoint;
  bool Insecure = false;
  std::string Sampler;  // always_on, always_off, parent_based, probabilistic, rate_limiting
  double SampleRate = 0;
  int64_t RateLimitPerSecond = 0;
  int64_t BatchSize = 0;
  int64_t QueueSize = 0;
  Duration FlushInterval{0};

  Status Validate() const;
};

struct ProfilingConfig {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  int64_t MutexProfileFraction = 0;
  int64_t BlockProfileRate = 0;
  Duration ShutdownTimeout{0};

  Status Validate() const;
};

struct AgentConfig {
  std::string AgentID;  // key "id"
  Duration HeartbeatInterval{0};
  Duration MetadataInterval{0};
  Duration CommandTimeout{0};
  std::map<std::string, std::string> Labels;
  std::string BootstrapPSK;

  Status Validate() const;
};

struct BlueprintsConfig {
  std::string CatalogPath;

  Status Validate() const;  // no rule
};

}  // namespace qmhub::config
