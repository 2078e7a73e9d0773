// Keys, defaults and rules of the core sections.

#include "config/core.h"

#include <algorithm>
#include <array>
#include <string>

#include "config/field_table.h"
#include "kit/text.h"

namespace qmhub::config {

namespace {

// Defines the core sections' accepted values, their rules and the tables that tie YAML keys to
// members and defaults. Each Validate stops at the first broken rule and returns a message naming
// the key, to which Config::Validate may add the section. Metrics, tracing and profiling skip
// their rules while disabled, so a bad value there shows up only once the section is switched on.
// Defaults in the tables go through the same rules as user values, so a changed default has to
// satisfy them too.
constexpr std::array<std::string_view, 4> kLogLevels = {"debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 3> kLogFormats = {"json", "logfmt", "text"};
constexpr std::array<std::string_view, 2> kStorageDrivers = {"sqlite", "postgres"};
constexpr std::array<std::string_view, 4> kTraceExporters = {"stdout", "otlp_grpc", "otlp_http",
                                                             "zipkin"};
constexpr std::array<std::string_view, 5> kTraceSamplers = {
    "always_on", "always_off", "probabilistic", "parent_based", "rate_limiting"};

// The match is exact and case-sensitive: "info" is a log level, "INFO" is not.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Lets messages list the accepted values from the same array that is tested, as in
// "stdout/otlp_grpc/otlp_http/zipkin".
template <size_t N>
std::string joinSlash(const std::array<std::string_view, N>& set) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += '/';
    out += set[i];
  }
  return out;
}

// Port 0 is refused, so the system cannot be asked to pick a free port. Taking int64_t means 65537
// is seen as such and not wrapped to 1.
bool validPort(int64_t p) { return p >= 1 && p <= 65535; }

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Text made only of white space has no first character to keep and gives an empty view.
  // Otherwise the view points into the caller's text: " a b " gives b=1, e=3 and so "a b".
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

// ---- rules ----

Status ValidateMode(std::string_view mode) {
  if (mode != kModeDevelopment && mode != kModeProduction) {
    return fail(Errorf("mode: {} (must be development or production)", Quote(mode)));
  }
  return Ok();
}

Status TLSConfig::Validate() const {
  // Comparing the two emptiness tests catches exactly one file being set. Both empty passes and
  // means the identity-provider mode; with TLS disabled, half a pair is accepted.
  if (Enabled && CertFile.empty() != KeyFile.empty()) {
    return fail(Error("certfile/keyfile: both must be set OR both empty (identity-provider mode)"));
  }
  return Ok();
}

bool TLSConfig::SourcedFromFiles() const {
  // False both when TLS is off and when it is on without files, so a caller that must tell these
  // apart has to read Enabled as well.
  return Enabled && !CertFile.empty() && !KeyFile.empty();
}

Status CORSConfig::Validate() const {
  if (Enabled && AllowedOrigins.empty()) {
    return fail(Error("allowedorigins: required when enabled"));
  }
  return Ok();
}

Status ServerConfig::Validate() const {
  if (Host.empty()) return fail(Error("host: must not be empty"));
  if (!validPort(GRPCPort)) return fail(Errorf("grpcport: {} out of range [1,65535]", GRPCPort));
  if (!validPort(HTTPPort)) return fail(Errorf("httpport: {} out of range [1,65535]", HTTPPort));
  // The nested sections are tested after the server's own keys, and each adds its name, giving
  // texts such as "tls: certfile/keyfile: ...".
  if (auto st = TLS.Validate(); !st) return fail(Wrap(st.error(), "tls"));
  if (auto st = CORS.Validate(); !st) return fail(Wrap(st.error(), "cors"));
  return Ok();
}

Status LoggingConfig::Validate() const {
  if (!oneOf(kLogLevels, Level)) {
    return fail(Errorf("level: {} (must be debug, info, warn, or error)", Quote(Level)));
  }
  if (!oneOf(kLogFormats, Format)) {
    return fail(Errorf("format: {} (must be json, logfmt, or text)", Quote(Format)));
  }
  return Ok();
}

Status StorageConfig::Validate() const {
  if (!oneOf(kStorageDrivers, Driver)) {
    return fail(Errorf("driver: {} (must be sqlite or postgres)", Quote(Driver)));
  }
  // Only emptiness is tested; the content is not parsed here, and the message leaves it out.
  if (DSN.empty()) return fail(Error("dsn: must not be empty"));
  return Ok();
}

// The one DSN key has two meanings: a file path for sqlite, a connection string for postgres.
// Validation is not assumed, so an unknown driver gives an error. A new driver must be added both
// here and in kStorageDrivers.
Result<state::Config> StorageConfig::ToStateConfig() const {
  state::Config out;
  if (Driver == "sqlite") {
    out.Backend = state::kBackendSQLite;
    out.SQLite.Path = DSN;
    return out;
  }
  if (Driver == "postgres") {
    out.Backend = state::kBackendPostgreSQL;
    out.PostgreSQL.DSN = DSN;
    return out;
  }
  return Unexpected(Errorf("config: storage driver {} has no state mapping", Quote(Driver)));
}

Status HealthConfig::Validate() const {
  // Zero passes in both tests; only negative durations are refused, which can come from a plain
  // negative integer in the file.
  if (StartupGracePeriod < Duration{0}) {
    return fail(Errorf("startupgraceperiod: must not be negative, got {}",
                       FormatDuration(StartupGracePeriod)));
  }
  if (CheckTimeout < Duration{0}) {
    return fail(Errorf("checktimeout: must not be negative, got {}", FormatDuration(CheckTimeout)));
  }
  return Ok();
}

Status MetricsConfig::Validate() const {
  if (!Enabled) return Ok();
  if (Path.empty()) return fail(Error("metrics.path: must not be empty when enabled"));
  // An empty path was refused above with its own message, so this one always has a value to show.
  if (!Path.starts_with('/')) {
    return fail(Errorf("metrics.path: must start with {}, got {}", Quote("/"), Quote(Path)));
  }
  return Ok();
}

Status TracingConfig::Validate() const {
  if (!Enabled) return Ok();
  if (!oneOf(kTraceExporters, Exporter)) {
    return fail(Errorf("tracing.exporter: {} is not one of {}", Quote(Exporter),
                       joinSlash(kTraceExporters)));
  }
  // Only stdout works without an endpoint. Trimming makes an endpoint of blanks count as missing.
  if (Exporter != "stdout" && trimSpace(Endpoint).empty()) {
    return fail(Errorf("tracing.endpoint: required when exporter={}", Quote(Exporter)));
  }
  // Tested before the general list, which does not contain "adaptive" either, so that this name
  // gets its own explanation instead of "is not one of".
  if (Sampler == "adaptive") {
    return fail(Errorf(
        "tracing.sampler: {} is deferred to v2.x+; see ROADMAP entry \"Adaptive sampling tied to "
        "error metrics\"",
        Quote(Sampler)));
  }
  if (!oneOf(kTraceSamplers, Sampler)) {
    return fail(Errorf("tracing.sampler: {} is not one of {}", Quote(Sampler),
                       joinSlash(kTraceSamplers)));
  }
  // Written so that NaN fails too.
  if (!(SampleRate >= 0 && SampleRate <= 1)) {
    return fail(Errorf("tracing.samplerate: must be in [0,1], got {}", FormatFloat(SampleRate)));
  }
  // This limit and samplerate are tested whichever sampler is chosen, so a samplerate of 1.5 fails
  // even with always_on. Zero is allowed here.
  if (RateLimitPerSecond < 0) {
    return fail(Errorf("tracing.ratelimitpersecond: must be >= 0, got {}", RateLimitPerSecond));
  }
  if (BatchSize <= 0) return fail(Errorf("tracing.batchsize: must be > 0, got {}", BatchSize));
  // BatchSize is known to be positive by now, so passing this also makes QueueSize positive. With
  // a batch of 512, a queue of 511 is refused and 512 accepted.
  if (QueueSize < BatchSize) {
    return fail(Errorf("tracing.queuesize: {} must be >= batchsize {}", QueueSize, BatchSize));
  }
  // Unlike the health and agent durations, zero is refused here.
  if (FlushInterval <= Duration{0}) {
    return fail(
        Errorf("tracing.flushinterval: must be > 0, got {}", FormatDuration(FlushInterval)));
  }
  if (ServiceName.empty()) return fail(Error("tracing.servicename: must not be empty"));
  return Ok();
}

Status ProfilingConfig::Validate() const {
  if (!Enabled) return Ok();
  if (Host.empty()) return fail(Error("profiling.host: must not be empty when enabled"));
  if (!validPort(Port)) return fail(Errorf("profiling.port: must be in [1,65535], got {}", Port));
  // Zero is the default for this and for the block profile rate, so only values below it are
  // errors.
  if (MutexProfileFraction < 0) {
    return fail(
        Errorf("profiling.mutexprofilefraction: must be >= 0, got {}", MutexProfileFraction));
  }
  if (BlockProfileRate < 0) {
    return fail(Errorf("profiling.blockprofilerate: must be >= 0, got {}", BlockProfileRate));
  }
  if (ShutdownTimeout < Duration{0}) {
    return fail(Errorf("profiling.shutdowntimeout: must be >= 0, got {}",
                       FormatDuration(ShutdownTimeout)));
  }
  return Ok();
}

// All three intervals follow one rule, with zero accepted, and the first negative one is reported
// with its value.
Status AgentConfig::Validate() const {
  if (HeartbeatInterval < Duration{0}) {
    return fail(Errorf("heartbeatinterval: must not be negative, got {}",
                       FormatDuration(HeartbeatInterval)));
  }
  if (MetadataInterval < Duration{0}) {
    return fail(Errorf("metadatainterval: must not be negative, got {}",
                       FormatDuration(MetadataInterval)));
  }
  if (CommandTimeout < Duration{0}) {
    return fail(
        Errorf("commandtimeout: must not be negative, got {}", FormatDuration(CommandTimeout)));
  }
  return Ok();
}

// Any catalogpath is accepted, including the empty default.
Status BlueprintsConfig::Validate() const { return Ok(); }

// ---- field tables ----

namespace detail {

// The pointer parameter is unnamed and serves only to select the overload by type. The defaults,
// enabled with no files, pass TLSConfig::Validate as identity-provider mode. The etcd connection
// in the cluster section uses the same type.
const Table<TLSConfig>& FieldsOf(const TLSConfig*) {
  static const Table<TLSConfig> t{
      Key("enabled", &TLSConfig::Enabled, true),
      Key("certfile", &TLSConfig::CertFile),
      Key("keyfile", &TLSConfig::KeyFile),
  };
  return t;
}

// The "*" origin satisfies the rule that an enabled section needs origins; a file that empties the
// list must also disable cors.
const Table<CORSConfig>& FieldsOf(const CORSConfig*) {
  static const Table<CORSConfig> t{
      Key("enabled", &CORSConfig::Enabled, true),
      Key("allowedorigins", &CORSConfig::AllowedOrigins, {"*"}),
      Key("allowedmethods", &CORSConfig::AllowedMethods,
          {"GET", "POST", "PUT", "DELETE", "OPTIONS"}),
      Key("allowedheaders", &CORSConfig::AllowedHeaders, {"Authorization", "Content-Type"}),
  };
  return t;
}

const Table<ServerConfig>& FieldsOf(const ServerConfig*) {
  static const Table<ServerConfig> t{
      Key("host", &ServerConfig::Host, "0.0.0.0"),
      Key("grpcport", &ServerConfig::GRPCPort, 5397),
      Key("httpport", &ServerConfig::HTTPPort, 8080),
      Key("tls", &ServerConfig::TLS),
      Key("cors", &ServerConfig::CORS),
  };
  return t;
}

// Both defaults have to be members of kLogLevels and kLogFormats, or a start without a file would
// fail validation.
const Table<LoggingConfig>& FieldsOf(const LoggingConfig*) {
  static const Table<LoggingConfig> t{
      Key("level", &LoggingConfig::Level, "info"),
      Key("format", &LoggingConfig::Format, "json"),
  };
  return t;
}

// Choosing postgres calls for a dsn as well, because the default is a relative file path that
// still passes the non-empty test. kDSN masks the password within the value.
const Table<StorageConfig>& FieldsOf(const StorageConfig*) {
  static const Table<StorageConfig> t{
      Key("driver", &StorageConfig::Driver, "sqlite"),
      Masked(Key("dsn", &StorageConfig::DSN, "./data/quillmar.db"), Redaction::kDSN),
  };
  return t;
}

// In a file these need a unit: a plain 2 for checktimeout decodes as 2 nanoseconds, not 2 seconds.
const Table<HealthConfig>& FieldsOf(const HealthConfig*) {
  static const Table<HealthConfig> t{
      Key("startupgraceperiod", &HealthConfig::StartupGracePeriod, 30 * kSecond),
      Key("checktimeout", &HealthConfig::CheckTimeout, 2 * kSecond),
  };
  return t;
}

const Table<MetricsConfig>& FieldsOf(const MetricsConfig*) {
  static const Table<MetricsConfig> t{
      Key("enabled", &MetricsConfig::Enabled, true),
      Key("path", &MetricsConfig::Path, "/metrics"),
  };
  return t;
}

// Setting enabled alone gives a valid section: stdout needs no endpoint, 0.1 lies in [0,1] and
// 2048 is at least 512. Raising batchsize above 2048 means raising queuesize with it.
const Table<TracingConfig>& FieldsOf(const TracingConfig*) {
  static const Table<TracingConfig> t{
      Key("enabled", &TracingConfig::Enabled, false),
      Key("servicename", &TracingConfig::ServiceName, "qmhub-server"),
      Key("exporter", &TracingConfig::Exporter, "stdout"),
      Key("endpoint", &TracingConfig::Endpoint),
      Key("insecure", &TracingConfig::Insecure, false),
      Key("sampler", &TracingConfig::Sampler, "probabilistic"),
      Key("samplerate", &TracingConfig::SampleRate, 0.1),
      Key("ratelimitpersecond", &TracingConfig::RateLimitPerSecond, 100),
      Key("batchsize", &TracingConfig::BatchSize, 512),
      Key("queuesize", &TracingConfig::QueueSize, 2048),
      Key("flushinterval", &TracingConfig::FlushInterval, 5 * kSecond),
  };
  return t;
}

// The default host is the loopback address, so enabling profiling alone does not offer it to other
// machines.
const Table<ProfilingConfig>& FieldsOf(const ProfilingConfig*) {
  static const Table<ProfilingConfig> t{
      Key("enabled", &ProfilingConfig::Enabled, false),
      Key("host", &ProfilingConfig::Host, "127.0.0.1"),
      Key("port", &ProfilingConfig::Port, 6060),
      Key("mutexprofilefraction", &ProfilingConfig::MutexProfileFraction, 0),
      Key("blockprofilerate", &ProfilingConfig::BlockProfileRate, 0),
      Key("shutdowntimeout", &ProfilingConfig::ShutdownTimeout, 5 * kSecond),
  };
  return t;
}

// The key is "id" although the member is AgentID, so its environment variable is QMHUB_AGENT_ID.
// The kSecret mark on bootstrappsk keeps it out of the printed JSON.
const Table<AgentConfig>& FieldsOf(const AgentConfig*) {
  static const Table<AgentConfig> t{
      Key("id", &AgentConfig::AgentID),
      Key("heartbeatinterval", &AgentConfig::HeartbeatInterval, 30 * kSecond),
      Key("metadatainterval", &AgentConfig::MetadataInterval, 60 * kSecond),
      Key("commandtimeout", &AgentConfig::CommandTimeout, 5 * kMinute),
      Key("labels", &AgentConfig::Labels),
      Masked(Key("bootstrappsk", &AgentConfig::BootstrapPSK), Redaction::kSecret),
  };
  return t;
}

// With no default given, catalogpath is empty until a layer sets it.
const Table<BlueprintsConfig>& FieldsOf(const BlueprintsConfig*) {
  static const Table<BlueprintsConfig> t{
      Key("catalogpath", &BlueprintsConfig::CatalogPath),
  };
  return t;
}

}  // namespace detail

}  // namespace qmhub::config
