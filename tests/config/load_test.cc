// Loading: layers, environment mapping, conversion of values and the stage
// prefixes of failures.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/field_table.h"
#include "config_testing.h"

namespace qmhub::config {
namespace {

using testing::Fields;
using testing::YAMLFiles;

std::string errorOf(const Result<Config>& r) { return r ? std::string() : r.error().message(); }

TEST(DefaultsTest, EveryKeyHasItsDefaultAndTheyPassValidation) {
  const std::map<std::string, std::string> want = {
      {"mode", "development"},
      {"server.host", "0.0.0.0"},
      {"server.grpcport", "5397"},
      {"server.httpport", "8080"},
      {"server.tls.enabled", "true"},
      {"server.tls.certfile", ""},
      {"server.tls.keyfile", ""},
      {"server.cors.enabled", "true"},
      {"server.cors.allowedorigins", "[*]"},
      {"server.cors.allowedmethods", "[GET POST PUT DELETE OPTIONS]"},
      {"server.cors.allowedheaders", "[Authorization Content-Type]"},
      {"logging.level", "info"},
      {"logging.format", "json"},
      {"storage.driver", "sqlite"},
      {"storage.dsn", "./data/quillmar.db"},
      {"health.startupgraceperiod", "30s"},
      {"health.checktimeout", "2s"},
      {"nats.mode", "embedded"},
      {"nats.urls", "[]"},
      {"nats.endpoints", "[]"},
      {"nats.token", ""},
      {"nats.credential", ""},
      {"nats.maxreconnects", "60"},
      {"nats.reconnectwait", "2s"},
      {"nats.maxreconnectdelay", "30s"},
      {"nats.reconnectjitter", "0.2"},
      {"nats.clustername", "default"},
      {"nats.jetstream.enabled", "true"},
      {"nats.jetstream.storedir", "./data/jetstream"},
      {"nats.jetstream.maxstorage", "10737418240"},
      {"nats.jetstream.streammaxage", "168h0m0s"},
      {"nats.jetstream.streammaxbytes", "10737418240"},
      {"nats.jetstream.streammaxmsgs", "1000000"},
      {"nats.jetstream.streamreplicas", "1"},
      {"nats.embedded.host", "127.0.0.1"},
      {"nats.embedded.port", "4222"},
      {"nats.embedded.maxconnections", "0"},
      {"nats.embedded.maxmemory", "0"},
      {"nats.dedup.enabled", "true"},
      {"nats.dedup.windowduration", "5m0s"},
      {"nats.dedup.maxentries", "100000"},
      {"nats.dedup.cleanupinterval", "30s"},
      {"nats.dedup.persubjectoverrides", "[]"},
      {"nats.circuitbreaker.enabled", "true"},
      {"nats.circuitbreaker.failurethreshold", "5"},
      {"nats.circuitbreaker.successthreshold", "2"},
      {"nats.circuitbreaker.openduration", "30s"},
      {"nats.circuitbreaker.halfopenmaxattempts", "3"},
      {"nats.bootstrap.enabled", "false"},
      {"nats.bootstrap.psks", "[]"},
      {"nats.bootstrap.keyrole", "readonly"},
      {"agent.id", ""},
      {"agent.heartbeatinterval", "30s"},
      {"agent.metadatainterval", "1m0s"},
      {"agent.commandtimeout", "5m0s"},
      {"agent.labels", "map[]"},
      {"agent.bootstrappsk", ""},
      {"security.hmacsecret", ""},
      {"security.principalallowlist", "[]"},
      {"security.commandallowglobs", "[]"},
      {"security.commandallowregexes", "[]"},
      {"security.commanddenyglobs", "[]"},
      {"security.commanddenyregexes", "[]"},
      {"security.envvarallowlist", "[]"},
      {"security.maxargsbytes", "65536"},
      {"security.defaultpolicy", "deny"},
      {"identity.enabled", "true"},
      {"identity.trust_domain", "qmhub.local"},
      {"identity.storage_path", "./data/identity"},
      {"identity.key_type", "ecdsa-p256"},
      {"identity.join_tokens_in_memory", "false"},
      {"identity.encryption_key", ""},
      {"identity.root_ca_dir", ""},
      {"secrets.enabled", "false"},
      {"secrets.default_backend", ""},
      {"secrets.backends", "[]"},
      {"secrets.routing", "[]"},
      {"secrets.cache.enabled", "false"},
      {"secrets.cache.max_entries", "0"},
      {"secrets.cache.default_ttl", "0s"},
      {"secrets.cache.sweep_interval", "0s"},
      {"secrets.lease.poll_interval", "0s"},
      {"secrets.lease.jitter", "0"},
      {"secrets.lease.renew_timeout", "0s"},
      {"secrets.lease.default_strategy", ""},
      {"secrets.audit.buffer_size", "0"},
      {"secrets.audit.sampling_fraction", "0"},
      {"events.enabled", "true"},
      {"events.publisher.enabled", "true"},
      {"events.publisher.buffer_size", "1000"},
      {"events.publisher.flush_timeout", "100ms"},
      {"events.publisher.store_first", "true"},
      {"events.subscriber.enabled", "true"},
      {"events.subscriber.dedup_size", "1000"},
      {"events.retention.enabled", "true"},
      {"events.retention.interval", "1h0m0s"},
      {"events.retention.jitter", "0.1"},
      // max_age 168h as nanoseconds
      {"events.retention.policies", "[{type: max_age:604800000000000 max_count:1000000}]"},
      {"cluster.enabled", "false"},
      {"cluster.node.name", ""},
      {"cluster.node.advertise_addr", ""},
      {"cluster.etcd.mode", "embedded"},
      {"cluster.etcd.name", "qmhub-1"},
      {"cluster.etcd.data_dir", "./data/etcd"},
      {"cluster.etcd.client_urls", "[http://127.0.0.1:2379]"},
      {"cluster.etcd.peer_urls", "[http://127.0.0.1:2380]"},
      {"cluster.etcd.endpoints", "[]"},
      {"cluster.etcd.lease_ttl_seconds", "15"},
      {"cluster.etcd.dial_timeout", "5s"},
      {"cluster.etcd.auto_sync_interval", "5m0s"},
      {"cluster.etcd.tls.enabled", "false"},
      {"cluster.etcd.tls.certfile", ""},
      {"cluster.etcd.tls.keyfile", ""},
      {"cluster.membership.heartbeat_interval", "5s"},
      {"cluster.membership.key_prefix", "/qmhub/cluster"},
      {"cluster.election.session_ttl_seconds", "3"},
      {"cluster.election.recampaign_delay", "1s"},
      {"cluster.shard.virtual_nodes", "150"},
      {"cluster.shard.rebalance_cooldown", "5s"},
      {"cluster.health.check_interval", "5s"},
      {"cluster.health.failure_threshold", "3"},
      {"cluster.health.latency_window", "100"},
      {"cluster.failover.cooldown", "10s"},
      {"cluster.failover.agent_batch", "100"},
      {"cluster.failover.job_batch", "50"},
      {"cluster.recovery.connect_timeout", "5s"},
      {"cluster.recovery.connect_retries", "3"},
      {"cluster.fencing.mode", "read_only"},
      {"cluster.coordination.listen_addr", ""},
      {"cluster.coordination.heartbeat_interval", "5s"},
      {"cluster.coordination.heartbeat_timeout", "2s"},
      {"cluster.coordination.failure_threshold", "3"},
      {"cluster.coordination.retry_max", "4"},
      {"cluster.coordination.retry_base_delay", "100ms"},
      {"cluster.coordination.retry_max_delay", "2s"},
      {"cluster.shutdown.timeout", "30s"},
      {"gitops.webhook.enabled", "false"},
      {"gitops.webhook.addr", ":8081"},
      {"gitops.webhook.path", "/webhooks"},
      {"gitops.webhook.max_body_bytes", "1048576"},
      {"gitops.webhook.sources", "map[]"},
      {"webhook.outbound.enabled", "false"},
      {"webhook.outbound.max_retries", "3"},
      {"webhook.outbound.retry_backoff", "1s"},
      {"webhook.outbound.timeout", "10s"},
      {"webhook.outbound.max_payload_size", "1048576"},
      {"webhook.outbound.delivery_retention", "168h0m0s"},
      {"webhook.outbound.max_concurrent_deliveries", "32"},
      {"webhook.outbound.refresh_interval", "30s"},
      {"metrics.enabled", "true"},
      {"metrics.path", "/metrics"},
      {"tracing.enabled", "false"},
      {"tracing.servicename", "qmhub-server"},
      {"tracing.exporter", "stdout"},
      {"tracing.endpoint", ""},
      {"tracing.insecure", "false"},
      {"tracing.sampler", "probabilistic"},
      {"tracing.samplerate", "0.1"},
      {"tracing.ratelimitpersecond", "100"},
      {"tracing.batchsize", "512"},
      {"tracing.queuesize", "2048"},
      {"tracing.flushinterval", "5s"},
      {"profiling.enabled", "false"},
      {"profiling.host", "127.0.0.1"},
      {"profiling.port", "6060"},
      {"profiling.mutexprofilefraction", "0"},
      {"profiling.blockprofilerate", "0"},
      {"profiling.shutdowntimeout", "5s"},
      {"blueprints.catalogpath", ""},
  };
  EXPECT_EQ(Fields(defaultConfig()), want);

  // No file and no QMHUB_ variables: the defaults, valid.
  auto loaded = LoadWithEnv("", {"HOME=/root", "PATH=/bin"});
  ASSERT_TRUE(loaded) << errorOf(loaded);
  EXPECT_EQ(Fields(*loaded), want);

  auto st = loaded->Storage.ToStateConfig();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Backend, "sqlite");
  EXPECT_EQ(st->SQLite.Path, "./data/quillmar.db");

  // A record made in memory starts at zero, not at the defaults.
  EXPECT_EQ(Config{}.Server.GRPCPort, 0);
  EXPECT_EQ(Config{}.Cluster.Etcd.LeaseTTLSeconds, 0);

  // The cluster defaults come from applyClusterDefaults.
  ClusterConfig cluster;
  cluster.Enabled = true;
  cluster.Node.Name = "leftover";
  applyClusterDefaults(cluster);
  Config got, want_cluster;
  got.Cluster = cluster;
  want_cluster.Cluster = defaultConfig().Cluster;
  EXPECT_EQ(Fields(got), Fields(want_cluster));
}

TEST(LoadTest, EmptyOrCommentOnlyFileChangesNothing) {
  YAMLFiles files;
  const auto defaults = Fields(defaultConfig());
  for (const char* body : {"", "# nothing here\n", "---\n", "~\n"}) {
    auto c = LoadWithEnv(files.Write("empty.yaml", body), {});
    ASSERT_TRUE(c) << body << ": " << errorOf(c);
    EXPECT_EQ(Fields(*c), defaults) << body;
  }
}

TEST(LoadTest, EnvironmentOverridesFileOverridesDefaults) {
  YAMLFiles files;
  std::string path = files.Write("c.yaml",
                                 "server:\n"
                                 "  grpcport: 6000\n"
                                 "  cors:\n"
                                 "    allowedorigins: [https://a.example]\n"
                                 "agent:\n"
                                 "  labels: {zone: eu, role: db}\n");
  auto file_only = LoadWithEnv(path, {});
  ASSERT_TRUE(file_only) << errorOf(file_only);
  EXPECT_EQ(file_only->Server.GRPCPort, 6000);
  EXPECT_EQ(file_only->Server.HTTPPort, 8080) << "sibling keys keep their defaults";
  EXPECT_TRUE(file_only->Server.CORS.Enabled);
  EXPECT_EQ(file_only->Server.CORS.AllowedOrigins, std::vector<std::string>{"https://a.example"})
      << "a list replaces the default, it is not appended to";

  auto both = LoadWithEnv(path, {"QMHUB_SERVER_GRPCPORT=7000", "QMHUB_AGENT_LABELS_ROLE=web"});
  ASSERT_TRUE(both) << errorOf(both);
  EXPECT_EQ(both->Server.GRPCPort, 7000);
  EXPECT_EQ(both->Agent.Labels, (std::map<std::string, std::string>{{"zone", "eu"}, {"role", "web"}}))
      << "the environment adds or replaces single mapping entries";
}

// The embedded broker sizes a storage limit left at its default to the
// streams, and speaks of it only when the user wrote the limit: the loader
// tells the two apart, whatever the value.
TEST(LoadTest, AWrittenStorageLimitIsKnownFromALeftOne) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> env;
    bool written;
  };
  const Case cases[] = {
      {"nothing", "", {}, false},
      {"sibling keys only", "nats:\n  jetstream:\n    streammaxbytes: 1024\n", {}, false},
      {"in the file", "nats:\n  jetstream:\n    maxstorage: 1024\n", {}, true},
      {"the default value, written", "nats:\n  jetstream:\n    maxstorage: 10737418240\n", {},
       true},
      {"another letter case", "NATS:\n  JetStream:\n    MaxStorage: 1024\n", {}, true},
      {"in the environment", "", {"QMHUB_NATS_JETSTREAM_MAXSTORAGE=1024"}, true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YAMLFiles files;
    auto cfg = LoadWithEnv(files.Write("c.yaml", c.yaml), c.env);
    ASSERT_TRUE(cfg) << errorOf(cfg);
    EXPECT_EQ(cfg->NATS.JetStream.MaxStorageWritten, c.written);
  }
}

TEST(LoadTest, ProcessEnvironmentIsRead) {
  ::setenv("QMHUB_SERVER_HTTPPORT", "9191", 1);
  ::setenv("qmhub_server_host", "ignored.example", 1);
  auto c = Load("");
  ::unsetenv("QMHUB_SERVER_HTTPPORT");
  ::unsetenv("qmhub_server_host");
  ASSERT_TRUE(c) << errorOf(c);
  EXPECT_EQ(c->Server.HTTPPort, 9191);
  EXPECT_EQ(c->Server.Host, "0.0.0.0");
}

TEST(LoadTest, FileStageFailures) {
  YAMLFiles files;
  struct Case {
    const char* name;
    const char* body;  // nullptr: the file does not exist
    const char* cause;  // part of the cause after the stage prefix
  };
  const Case cases[] = {
      {"missing.yaml", nullptr, "no such file or directory"},
      {"dup-top.yaml", "mode: development\nmode: production\n", "\"mode\" already defined"},
      {"dup-nested.yaml", "server:\n  tls:\n    enabled: true\n    enabled: false\n",
       "\"enabled\" already defined"},
      {"syntax.yaml", "server: [1, 2\n", ""},
      {"list.yaml", "- a\n- b\n", "not a mapping"},
      {"scalar.yaml", "just text\n", "not a mapping"},
      {"cycle.yaml", "a: &x [*x]\n", "deeper"},
  };
  // Aliases that multiply a few lines into millions of nodes.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  auto big = LoadWithEnv(files.Write("laughs.yaml", laughs), {});
  ASSERT_FALSE(big);
  EXPECT_NE(errorOf(big).find("more than"), std::string::npos) << errorOf(big);

  for (const auto& c : cases) {
    std::string path = c.body ? files.Write(c.name, c.body) : files.dir() + "/" + c.name;
    auto r = LoadWithEnv(path, {});
    ASSERT_FALSE(r) << c.name;
    std::string prefix = "load yaml \"" + path + "\": ";
    EXPECT_EQ(errorOf(r).rfind(prefix, 0), 0u) << errorOf(r);
    EXPECT_NE(errorOf(r).find(c.cause), std::string::npos) << errorOf(r);
  }

  // The same key in different mappings is no repetition.
  auto ok = LoadWithEnv(files.Write("ok.yaml", "server:\n  tls: {enabled: false}\n"
                                               "  cors: {enabled: false}\n"),
                        {});
  EXPECT_TRUE(ok) << errorOf(ok);
}

TEST(LoadTest, PathIsCleanedButQuotedAsPassed) {
  YAMLFiles files;
  files.Write("c.yaml", "server: {grpcport: 6001}\n");
  auto c = LoadWithEnv(files.dir() + "//sub/..//./c.yaml", {});
  ASSERT_TRUE(c) << errorOf(c);
  EXPECT_EQ(c->Server.GRPCPort, 6001);

  std::string odd = files.dir() + "/./nope//x.yaml";
  EXPECT_EQ(errorOf(LoadWithEnv(odd, {})).rfind("load yaml \"" + odd + "\": open ", 0), 0u);
}

TEST(LoadTest, NullInFileMeansZeroNotDefault) {
  YAMLFiles files;
  auto c = detail::LoadUnvalidated(
      files.Write("n.yaml", "server:\n  httpport: null\n  cors:\n    allowedmethods: ~\n"
                            "tracing: ~\n"),
      {});
  ASSERT_TRUE(c) << errorOf(c);
  EXPECT_EQ(c->Server.HTTPPort, 0);
  EXPECT_EQ(c->Server.GRPCPort, 5397);
  EXPECT_TRUE(c->Server.CORS.AllowedMethods.empty());
  EXPECT_EQ(c->Server.CORS.AllowedOrigins, std::vector<std::string>{"*"});
  EXPECT_EQ(c->Tracing.BatchSize, 0) << "a null section clears every key in it";
  EXPECT_EQ(c->Tracing.ServiceName, "");
}

TEST(LoadTest, UnknownKeysAreIgnored) {
  YAMLFiles files;
  auto c = LoadWithEnv(files.Write("u.yaml", "nosuchsection: {a: 1}\nserver: {nosuchkey: x}\n"),
                       {"QMHUB_NOSUCH_KEY=1", "QMHUB_SERVER_NOSUCH=2", "QMHUB_=x"});
  EXPECT_TRUE(c) << errorOf(c);
}

// The environment's corner cases: names, lists, durations.
TEST(EnvironmentTest, EdgeCases) {
  struct Case {
    const char* env;
    const char* path;  // field to look at ("" when the load must fail)
    const char* want;  // its value, or the start of the error
  };
  const Case cases[] = {
      // A list takes the whole value as its one element.
      {"QMHUB_SERVER_CORS_ALLOWEDORIGINS=a,b", "server.cors.allowedorigins", "[a,b]"},
      {"QMHUB_SERVER_CORS_ALLOWEDMETHODS=GET POST", "server.cors.allowedmethods", "[GET POST]"},
      // Letter case: the prefix must be upper case, the rest may be anything.
      {"QMHUB_Server_Host=x.example", "server.host", "x.example"},
      {"qmhub_server_host=x.example", "server.host", "0.0.0.0"},
      {"Qmhub_SERVER_HOST=x.example", "server.host", "0.0.0.0"},
      // Every "_" separates keys, so a key holding "_" cannot be named.
      {"QMHUB_IDENTITY_TRUST_DOMAIN=x", "mode", "development"},
      {"QMHUB_AGENT_ID=agent-7", "agent.id", "agent-7"},
      // Durations need a unit, except a bare 0.
      {"QMHUB_HEALTH_CHECKTIMEOUT=5", "", "unmarshal: health.checktimeout: cannot parse \"5\""},
      {"QMHUB_HEALTH_CHECKTIMEOUT=", "", "unmarshal: health.checktimeout: cannot parse \"\""},
      {"QMHUB_HEALTH_CHECKTIMEOUT=0", "health.checktimeout", "0s"},
      {"QMHUB_HEALTH_CHECKTIMEOUT=1.5h", "health.checktimeout", "1h30m0s"},
      {"QMHUB_SERVER_GRPCPORT=abc", "", "unmarshal: server.grpcport: cannot parse \"abc\""},
      // A text in the place of a whole section is refused.
      {"QMHUB_SERVER=x", "", "unmarshal: server: expected a mapping"},
  };
  for (const auto& c : cases) {
    auto r = detail::LoadUnvalidated("", {c.env});
    if (std::string(c.path).empty()) {
      ASSERT_FALSE(r) << c.env;
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.env << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.env << ": " << r.error().message();
    EXPECT_EQ(Fields(*r)[c.path], c.want) << c.env;
  }
}

TEST(EnvironmentTest, KeyMapper) {
  EXPECT_EQ(envKeyMapper("QMHUB_NATS_JETSTREAM_STREAMMAXAGE"), "nats.jetstream.streammaxage");
  EXPECT_EQ(envKeyMapper("QMHUB_Server_Host"), "server.host");
  EXPECT_EQ(envKeyMapper("QMHUB_IDENTITY_TRUST_DOMAIN"), "identity.trust.domain");
  EXPECT_EQ(envKeyMapper("QMHUB_"), "");
}

// Every scalar key whose path holds no "_" can be set from the environment,
// and no key whose path holds one can; driven by the field tables, so each
// section added to the record is covered too.
TEST(EnvironmentTest, EveryScalarKeyReachableExactlyWhenItsNameHasNoUnderscore) {
  using detail::FieldKind;
  const auto leaves = detail::Walk(defaultConfig());
  const auto defaults = Fields(defaultConfig());
  std::vector<std::string> env;
  std::map<std::string, std::string> want;
  for (const auto& leaf : leaves) {
    std::string sample, shown;
    switch (leaf.kind) {
      case FieldKind::kText: sample = shown = "sample-text"; break;
      case FieldKind::kInteger: sample = shown = "4242"; break;
      case FieldKind::kDecimal: sample = shown = "0.25"; break;
      case FieldKind::kBoolean:
        sample = shown = defaults.at(leaf.path) == "true" ? "false" : "true";
        break;
      case FieldKind::kDuration: sample = "90s", shown = "1m30s"; break;
      case FieldKind::kTime: sample = shown = "2030-01-02T03:04:05Z"; break;
      default: continue;  // lists, mappings and records have their own tests
    }
    std::string name = "QMHUB_" + leaf.path;
    for (char& ch : name) ch = ch == '.' ? '_' : static_cast<char>(std::toupper(ch));
    env.push_back(name + "=" + sample);
    want[leaf.path] = leaf.path.find('_') == std::string::npos ? shown : defaults.at(leaf.path);
  }
  ASSERT_FALSE(want.empty());
  auto c = detail::LoadUnvalidated("", env);
  ASSERT_TRUE(c) << c.error().message();
  auto got = Fields(*c);
  for (const auto& [path, value] : want) EXPECT_EQ(got[path], value) << path;
}

// Value conversion from the file (typed YAML scalars) and the environment
// (always text), with the refusals of numbers that do not fit.
TEST(ConversionTest, ValuesByType) {
  YAMLFiles files;
  struct Case {
    const char* yaml;  // a file body, or nullptr to use env
    const char* env;
    const char* path;
    const char* want;  // the field's value, or (for a failure) "!" and part of the error
  };
  const Case cases[] = {
      // text from other scalars
      {"agent: {id: true}", nullptr, "agent.id", "1"},
      {"agent: {id: false}", nullptr, "agent.id", "0"},
      {"agent: {id: 0x10}", nullptr, "agent.id", "16"},
      {"agent: {id: 1.50}", nullptr, "agent.id", "1.5"},
      {"agent: {id: \"0x10\"}", nullptr, "agent.id", "0x10"},
      {"agent: {id: [a]}", nullptr, "agent.id", "!agent.id: expected text, got a sequence"},
      // integers
      {nullptr, "QMHUB_SERVER_GRPCPORT=0x1F", "server.grpcport", "31"},
      {nullptr, "QMHUB_SERVER_GRPCPORT=0o17", "server.grpcport", "15"},
      {nullptr, "QMHUB_SERVER_GRPCPORT=017", "server.grpcport", "15"},
      {nullptr, "QMHUB_SERVER_GRPCPORT=0b101", "server.grpcport", "5"},
      {nullptr, "QMHUB_SERVER_GRPCPORT=1_000", "server.grpcport", "1000"},
      {nullptr, "QMHUB_SERVER_GRPCPORT=", "server.grpcport", "0"},
      {nullptr, "QMHUB_SERVER_GRPCPORT=99999999999999999999", "",
       "!server.grpcport: cannot parse \"99999999999999999999\" as integer"},
      {"server: {grpcport: \"6002\"}", nullptr, "server.grpcport", "6002"},
      {"server: {grpcport: true}", nullptr, "server.grpcport", "1"},
      {"server: {grpcport: 6000.9}", nullptr, "server.grpcport", "6000"},
      {"server: {grpcport: -6000.9}", nullptr, "server.grpcport", "-6000"},
      {"server: {grpcport: 1e30}", nullptr, "", "!server.grpcport: cannot use 1e30 as integer"},
      {"server: {grpcport: 9223372036854775808}", nullptr, "", "!value out of range"},
      {"server: {grpcport: .inf}", nullptr, "", "!not a finite number"},
      {"server: {grpcport: .nan}", nullptr, "", "!not a finite number"},
      // decimals
      {nullptr, "QMHUB_TRACING_SAMPLERATE=0.25", "tracing.samplerate", "0.25"},
      {nullptr, "QMHUB_TRACING_SAMPLERATE=", "tracing.samplerate", "0"},
      {"tracing: {samplerate: 1}", nullptr, "tracing.samplerate", "1"},
      {nullptr, "QMHUB_TRACING_SAMPLERATE=NaN", "", "!tracing.samplerate: cannot use \"NaN\""},
      {nullptr, "QMHUB_TRACING_SAMPLERATE=-Inf", "", "!not a finite number"},
      {nullptr, "QMHUB_TRACING_SAMPLERATE=1e400", "", "!tracing.samplerate"},
      {"tracing: {samplerate: .nan}", nullptr, "", "!not a finite number"},
      {"tracing: {samplerate: -.inf}", nullptr, "", "!not a finite number"},
      {"tracing: {samplerate: 1e400}", nullptr, "", "!not a finite number"},
      // booleans
      {nullptr, "QMHUB_TRACING_ENABLED=t", "tracing.enabled", "true"},
      {nullptr, "QMHUB_TRACING_ENABLED=True", "tracing.enabled", "true"},
      {nullptr, "QMHUB_METRICS_ENABLED=0", "metrics.enabled", "false"},
      {nullptr, "QMHUB_METRICS_ENABLED=", "metrics.enabled", "false"},
      {nullptr, "QMHUB_TRACING_ENABLED=yes", "", "!tracing.enabled: cannot parse \"yes\""},
      {"tracing: {enabled: 2}", nullptr, "tracing.enabled", "true"},
      {"metrics: {enabled: 0}", nullptr, "metrics.enabled", "false"},
      // durations
      {"health: {checktimeout: 5}", nullptr, "health.checktimeout", "5ns"},
      {"health: {checktimeout: 5s}", nullptr, "health.checktimeout", "5s"},
      {"health: {checktimeout: 2h45m}", nullptr, "health.checktimeout", "2h45m0s"},
      {"health: {checktimeout: \"5\"}", nullptr, "", "!health.checktimeout: cannot parse \"5\""},
      {"health: {checktimeout: 1e19}", nullptr, "", "!health.checktimeout: cannot use 1e19"},
      {"health: {checktimeout: .nan}", nullptr, "", "!not a finite number"},
      {nullptr, "QMHUB_HEALTH_CHECKTIMEOUT=9999999999h", "", "!health.checktimeout"},
      // lists and mappings
      {"server: {cors: {allowedorigins: https://one.example}}", nullptr,
       "server.cors.allowedorigins", "[https://one.example]"},
      {"server: {cors: {allowedorigins: []}}", nullptr, "server.cors.allowedorigins", "[]"},
      {"server: {cors: {allowedorigins: [1, true]}}", nullptr, "server.cors.allowedorigins",
       "[1 1]"},
      {"agent: {labels: role}", nullptr, "", "!agent.labels: expected a mapping, got text \"role\""},
      {"server: [1]", nullptr, "", "!server: expected a mapping, got a sequence"},
  };
  for (const auto& c : cases) {
    std::string path = c.yaml ? files.Write("v.yaml", std::string(c.yaml) + "\n") : "";
    std::vector<std::string> env;
    if (c.env) env.push_back(c.env);
    const std::string label = c.yaml ? c.yaml : c.env;
    auto r = detail::LoadUnvalidated(path, env);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << label;
      const std::string& msg = r.error().message();
      EXPECT_EQ(msg.rfind("unmarshal: ", 0), 0u) << label << ": " << msg;
      EXPECT_NE(msg.find(c.want + 1), std::string::npos) << label << ": " << msg;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().message();
    EXPECT_EQ(Fields(*r)[c.path], c.want) << label;
  }
}

TEST(ConversionTest, TimesAreRFC3339) {
  using detail::Value;
  Time t;
  ASSERT_TRUE(detail::Codec<Time>::Decode(Value::Text("2030-01-02T03:04:05.5+01:00"), "x", t));
  EXPECT_EQ(FormatRFC3339Nano(t), "2030-01-02T02:04:05.5Z");
  auto date_only = detail::Codec<Time>::Decode(Value::Text("2030-01-02"), "p.expiresat", t);
  ASSERT_FALSE(date_only);
  EXPECT_EQ(date_only.error().message().rfind("p.expiresat: cannot parse \"2030-01-02\" as time", 0),
            0u);
  ASSERT_TRUE(detail::Codec<Time>::Decode(Value::Null(), "x", t));
  EXPECT_TRUE(t.IsZero());
}

TEST(ConversionTest, KeysMatchExactlyElseWithoutRegardToLetterCase) {
  using detail::Value;
  Value m = Value::Map();
  m.Set("Enabled", Value::Bool(true));
  m.Set("CERTFILE", Value::Text("folded.pem"));
  m.Set("KeyFile", Value::Text("folded.key"));
  m.Set("keyfile", Value::Text("exact.key"));
  TLSConfig tls;
  ASSERT_TRUE(detail::Codec<TLSConfig>::Decode(m, "tls", tls));
  EXPECT_TRUE(tls.Enabled);
  EXPECT_EQ(tls.CertFile, "folded.pem");
  EXPECT_EQ(tls.KeyFile, "exact.key");

  // Through Load the defaults always hold the exact key, so a file key in
  // another letter case is shadowed by it.
  YAMLFiles files;
  auto c = detail::LoadUnvalidated(files.Write("a.yaml", "server: {GRPCPort: 6000}\n"), {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Server.GRPCPort, 5397);
}

}  // namespace
}  // namespace qmhub::config
