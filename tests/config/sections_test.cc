// The rules of the core sections, their exact texts and prefixes, and the
// conversion of the storage section for the store.

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_testing.h"

namespace qmhub::config {
namespace {

using testing::YAMLFiles;

// Each case changes the defaults and names the one error Validate must
// return ("" for none).
TEST(ValidateTest, RulesAndTexts) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"mode production", [](Config& c) { c.Mode = "production"; }, ""},
      {"mode capitalised", [](Config& c) { c.Mode = "Production"; },
       "mode: \"Production\" (must be development or production)"},
      {"mode empty", [](Config& c) { c.Mode = ""; },
       "mode: \"\" (must be development or production)"},

      {"host empty", [](Config& c) { c.Server.Host = ""; }, "server: host: must not be empty"},
      {"grpcport 0", [](Config& c) { c.Server.GRPCPort = 0; },
       "server: grpcport: 0 out of range [1,65535]"},
      {"httpport 70000", [](Config& c) { c.Server.HTTPPort = 70000; },
       "server: httpport: 70000 out of range [1,65535]"},
      {"ports equal", [](Config& c) { c.Server.HTTPPort = c.Server.GRPCPort; }, ""},
      {"tls cert only", [](Config& c) { c.Server.TLS.CertFile = "c.pem"; },
       "server: tls: certfile/keyfile: both must be set OR both empty (identity-provider mode)"},
      {"tls key only", [](Config& c) { c.Server.TLS.KeyFile = "k.pem"; },
       "server: tls: certfile/keyfile: both must be set OR both empty (identity-provider mode)"},
      {"tls disabled cert only",
       [](Config& c) {
         c.Server.TLS.Enabled = false;
         c.Server.TLS.CertFile = "c.pem";
       },
       ""},
      {"cors no origins", [](Config& c) { c.Server.CORS.AllowedOrigins.clear(); },
       "server: cors: allowedorigins: required when enabled"},
      {"cors disabled no origins",
       [](Config& c) {
         c.Server.CORS.Enabled = false;
         c.Server.CORS.AllowedOrigins.clear();
       },
       ""},

      {"level upper case", [](Config& c) { c.Logging.Level = "INFO"; },
       "logging: level: \"INFO\" (must be debug, info, warn, or error)"},
      {"format yaml", [](Config& c) { c.Logging.Format = "yaml"; },
       "logging: format: \"yaml\" (must be json, logfmt, or text)"},

      {"driver postgresql", [](Config& c) { c.Storage.Driver = "postgresql"; },
       "storage: driver: \"postgresql\" (must be sqlite or postgres)"},
      {"dsn empty", [](Config& c) { c.Storage.DSN = ""; }, "storage: dsn: must not be empty"},

      {"grace zero", [](Config& c) { c.Health.StartupGracePeriod = Duration{0}; }, ""},
      {"check zero", [](Config& c) { c.Health.CheckTimeout = Duration{0}; }, ""},
      {"grace negative", [](Config& c) { c.Health.StartupGracePeriod = -kSecond; },
       "health: startupgraceperiod: must not be negative, got -1s"},
      {"check negative", [](Config& c) { c.Health.CheckTimeout = -500 * kMillisecond; },
       "health: checktimeout: must not be negative, got -500ms"},

      {"heartbeat negative", [](Config& c) { c.Agent.HeartbeatInterval = -kSecond; },
       "agent: heartbeatinterval: must not be negative, got -1s"},
      {"metadata negative", [](Config& c) { c.Agent.MetadataInterval = -kMinute; },
       "agent: metadatainterval: must not be negative, got -1m0s"},
      {"command timeout negative", [](Config& c) { c.Agent.CommandTimeout = -kSecond; },
       "agent: commandtimeout: must not be negative, got -1s"},

      {"metrics path relative", [](Config& c) { c.Metrics.Path = "metrics"; },
       "metrics: metrics.path: must start with \"/\", got \"metrics\""},
      {"metrics path empty", [](Config& c) { c.Metrics.Path = ""; },
       "metrics: metrics.path: must not be empty when enabled"},
      {"metrics disabled path empty",
       [](Config& c) {
         c.Metrics.Enabled = false;
         c.Metrics.Path = "";
       },
       ""},

      {"tracing disabled bogus exporter", [](Config& c) { c.Tracing.Exporter = "bogus"; }, ""},
      {"tracing bogus exporter",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.Exporter = "bogus";
       },
       "tracing: tracing.exporter: \"bogus\" is not one of stdout/otlp_grpc/otlp_http/zipkin"},
      {"tracing blank endpoint",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.Exporter = "otlp_http";
         c.Tracing.Endpoint = " \t ";
       },
       "tracing: tracing.endpoint: required when exporter=\"otlp_http\""},
      {"tracing zipkin with endpoint",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.Exporter = "zipkin";
         c.Tracing.Endpoint = "http://z:9411";
       },
       ""},
      {"tracing adaptive",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.Sampler = "adaptive";
       },
       "tracing: tracing.sampler: \"adaptive\" is deferred to v2.x+; see ROADMAP entry "
       "\"Adaptive sampling tied to error metrics\""},
      {"tracing bogus sampler",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.Sampler = "sometimes";
       },
       "tracing: tracing.sampler: \"sometimes\" is not one of "
       "always_on/always_off/probabilistic/parent_based/rate_limiting"},
      {"tracing rate 5",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.Sampler = "always_on";
         c.Tracing.SampleRate = 5;
       },
       "tracing: tracing.samplerate: must be in [0,1], got 5"},
      {"tracing rate NaN",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.SampleRate = std::nan("");
       },
       "tracing: tracing.samplerate: must be in [0,1], got NaN"},
      {"tracing rate limit negative",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.RateLimitPerSecond = -1;
       },
       "tracing: tracing.ratelimitpersecond: must be >= 0, got -1"},
      {"tracing batch 0",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.BatchSize = 0;
       },
       "tracing: tracing.batchsize: must be > 0, got 0"},
      {"tracing queue equals batch",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.QueueSize = 512;
       },
       ""},
      {"tracing queue below batch",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.QueueSize = 511;
       },
       "tracing: tracing.queuesize: 511 must be >= batchsize 512"},
      {"tracing flush 0",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.FlushInterval = Duration{0};
       },
       "tracing: tracing.flushinterval: must be > 0, got 0s"},
      {"tracing no service name",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.ServiceName = "";
       },
       "tracing: tracing.servicename: must not be empty"},

      {"profiling disabled port 0", [](Config& c) { c.Profiling.Port = 0; }, ""},
      {"profiling port 0",
       [](Config& c) {
         c.Profiling.Enabled = true;
         c.Profiling.Port = 0;
       },
       "profiling: profiling.port: must be in [1,65535], got 0"},
      {"profiling host empty",
       [](Config& c) {
         c.Profiling.Enabled = true;
         c.Profiling.Host = "";
       },
       "profiling: profiling.host: must not be empty when enabled"},
      {"profiling mutex negative",
       [](Config& c) {
         c.Profiling.Enabled = true;
         c.Profiling.MutexProfileFraction = -1;
       },
       "profiling: profiling.mutexprofilefraction: must be >= 0, got -1"},
      {"profiling block negative",
       [](Config& c) {
         c.Profiling.Enabled = true;
         c.Profiling.BlockProfileRate = -2;
       },
       "profiling: profiling.blockprofilerate: must be >= 0, got -2"},
      {"profiling shutdown negative",
       [](Config& c) {
         c.Profiling.Enabled = true;
         c.Profiling.ShutdownTimeout = -1500 * kMillisecond;
       },
       "profiling: profiling.shutdowntimeout: must be >= 0, got -1.5s"},

      // Only the first failure, in section order.
      {"first of several",
       [](Config& c) {
         c.Profiling.Enabled = true;
         c.Profiling.Port = 0;
         c.Logging.Format = "xml";
         c.Server.GRPCPort = 0;
       },
       "server: grpcport: 0 out of range [1,65535]"},
      {"mode before server",
       [](Config& c) {
         c.Mode = "test";
         c.Server.Host = "";
       },
       "mode: \"test\" (must be development or production)"},
  };
  for (const auto& c : cases) {
    Config cfg = defaultConfig();
    c.change(cfg);
    auto st = cfg.Validate();
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.name;
  }
}

TEST(ValidateTest, SectionErrorsKeepTheirCauses) {
  Config cfg = defaultConfig();
  cfg.Server.TLS.CertFile = "c.pem";
  auto st = cfg.Validate();
  ASSERT_FALSE(st);
  // server: -> tls: -> the rule
  Error tls = st.error().Unwrap();
  ASSERT_FALSE(tls.empty());
  EXPECT_EQ(tls.message().rfind("tls: ", 0), 0u);
  EXPECT_EQ(tls.Unwrap().message(),
            "certfile/keyfile: both must be set OR both empty (identity-provider mode)");
}

TEST(ValidateTest, ProfilingRuleIsUnprefixedOnItsOwn) {
  ProfilingConfig p = defaultConfig().Profiling;
  p.Enabled = true;
  p.Port = 70000;
  EXPECT_EQ(p.Validate().error().message(), "profiling.port: must be in [1,65535], got 70000");
}

TEST(TLSConfigTest, SourcedFromFiles) {
  struct Case {
    bool enabled;
    const char* cert;
    const char* key;
    bool want;
  };
  const Case cases[] = {
      {true, "c.pem", "k.pem", true},  {true, "c.pem", "", false}, {false, "c.pem", "", false},
      {false, "c.pem", "k.pem", false}, {true, "", "", false},
  };
  for (const auto& c : cases) {
    TLSConfig t{c.enabled, c.cert, c.key};
    EXPECT_EQ(t.SourcedFromFiles(), c.want) << c.enabled << c.cert << c.key;
  }
}

TEST(StorageConfigTest, ToStateConfig) {
  StorageConfig sqlite{"sqlite", "/var/lib/qm/hub.db"};
  auto s = sqlite.ToStateConfig();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Backend, "sqlite");
  EXPECT_EQ(s->SQLite.Path, "/var/lib/qm/hub.db");
  EXPECT_FALSE(s->SQLite.WAL);
  EXPECT_EQ(s->SQLite.BusyTimeout.count(), 0);
  EXPECT_EQ(s->PostgreSQL.DSN, "");
  EXPECT_EQ(s->MaxOpenConns, 0);

  StorageConfig pg{"postgres", "postgres://u@db/hub?sslmode=disable"};
  auto p = pg.ToStateConfig();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Backend, "postgresql");
  EXPECT_EQ(p->PostgreSQL.DSN, "postgres://u@db/hub?sslmode=disable");
  EXPECT_EQ(p->PostgreSQL.Host, "");
  EXPECT_EQ(p->PostgreSQL.Port, 0);
  EXPECT_EQ(p->SQLite.Path, "");
  EXPECT_EQ(p->ConnMaxLife.count(), 0);

  auto bad = StorageConfig{"mysql", "x"}.ToStateConfig();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "config: storage driver \"mysql\" has no state mapping");
}

// The validation texts as Load reports them, from a file.
TEST(LoadValidateTest, FailuresReachTheCallerWithTheValidatePrefix) {
  YAMLFiles files;
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"mode: Production\n", "validate: mode: \"Production\" (must be development or production)"},
      {"logging:\n  level: INFO\n",
       "validate: logging: level: \"INFO\" (must be debug, info, warn, or error)"},
      {"server:\n  cors:\n    allowedorigins: []\n",
       "validate: server: cors: allowedorigins: required when enabled"},
      {"tracing:\n  enabled: true\n  batchsize: 512\n  queuesize: 511\n",
       "validate: tracing: tracing.queuesize: 511 must be >= batchsize 512"},
      {"agent:\n  commandtimeout: -1s\n",
       "validate: agent: commandtimeout: must not be negative, got -1s"},
  };
  for (const auto& c : cases) {
    auto r = LoadWithEnv(files.Write("v.yaml", c.yaml), {});
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qmhub::config
