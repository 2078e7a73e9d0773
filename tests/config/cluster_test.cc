// The cluster section: its thirty rules in order, with their texts.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "config_testing.h"

namespace qmhub::config {
namespace {

using testing::YAMLFiles;

// Each case starts from the defaults, makes its change and compares the single error that Validate
// returns. The texts are compared whole, so rewording a message or changing a default that appears
// in one means updating this table.
TEST(ClusterValidateTest, RulesAndTexts) {
  struct Case {
    const char* name;
    std::function<void(ClusterConfig&)> change;  // on the defaults with clustering on
    // The full error text, or empty when the configuration must pass.
    std::string want;
  };
  // The two address rules differ. The advertised address needs both a host and a port, so ":2380"
  // is refused, while the listen address may leave the host out and ":7443" passes. Both separate
  // a missing port, as in "node1", from an empty one, as in "node1:", and give each its own
  // message. Counts such as lease_ttl_seconds have a lower bound of 1. Among the durations, some
  // must be above zero and others only non-negative, and the wording of the message tells which.
  const Case cases[] = {
      {"defaults", [](ClusterConfig&) {}, ""},
      {"etcd mode bogus", [](ClusterConfig& c) { c.Etcd.Mode = "bogus"; },
       "cluster.etcd.mode must be \"embedded\" or \"external\", got \"bogus\""},
      {"etcd name", [](ClusterConfig& c) { c.Etcd.Name = ""; },
       "cluster.etcd.name is required in embedded mode"},
      {"etcd data dir", [](ClusterConfig& c) { c.Etcd.DataDir = ""; },
       "cluster.etcd.data_dir is required in embedded mode"},
      {"etcd client urls", [](ClusterConfig& c) { c.Etcd.ClientURLs.clear(); },
       "cluster.etcd.client_urls is required in embedded mode"},
      {"etcd peer urls", [](ClusterConfig& c) { c.Etcd.PeerURLs.clear(); },
       "cluster.etcd.peer_urls is required in embedded mode"},
      {"external without endpoints", [](ClusterConfig& c) { c.Etcd.Mode = "external"; },
       "cluster.etcd.endpoints is required in external mode"},
      {"external with endpoint needs no embedded keys",
       [](ClusterConfig& c) {
         // External mode with one endpoint is enough. The four keys emptied below are each
         // required in embedded mode, as the cases above show, so this proves that those rules
         // depend on the mode.
         c.Etcd.Mode = "external";
         c.Etcd.Endpoints = {"https://etcd-1:2379"};
         c.Etcd.Name = c.Etcd.DataDir = "";
         c.Etcd.ClientURLs.clear();
         c.Etcd.PeerURLs.clear();
       },
       ""},
      {"advertise no port", [](ClusterConfig& c) { c.Node.AdvertiseAddr = "node1"; },
       "cluster.node.advertise_addr must be host:port, got \"node1\": missing port in address"},
      {"advertise no host", [](ClusterConfig& c) { c.Node.AdvertiseAddr = ":2380"; },
       "cluster.node.advertise_addr must include both host and port, got \":2380\""},
      {"advertise empty port", [](ClusterConfig& c) { c.Node.AdvertiseAddr = "node1:"; },
       "cluster.node.advertise_addr must include both host and port, got \"node1:\""},
      {"advertise ipv6", [](ClusterConfig& c) { c.Node.AdvertiseAddr = "[::1]:2380"; }, ""},
      {"lease ttl 0", [](ClusterConfig& c) { c.Etcd.LeaseTTLSeconds = 0; },
       "cluster.etcd.lease_ttl_seconds must be >= 1, got 0"},
      {"dial timeout", [](ClusterConfig& c) { c.Etcd.DialTimeout = -kSecond; },
       "cluster.etcd.dial_timeout must be non-negative, got -1s"},
      {"auto sync", [](ClusterConfig& c) { c.Etcd.AutoSyncInterval = -kMinute; },
       "cluster.etcd.auto_sync_interval must be non-negative, got -1m0s"},
      {"tls cert only",
       [](ClusterConfig& c) {
         // With TLS enabled, a certificate without its key is refused. The next case sets the same
         // certificate with TLS left off and passes, so the pair is checked only when Enabled is
         // set.
         c.Etcd.TLS.Enabled = true;
         c.Etcd.TLS.CertFile = "c.pem";
       },
       "cluster.etcd.tls requires certfile and keyfile when enabled"},
      {"tls off cert only", [](ClusterConfig& c) { c.Etcd.TLS.CertFile = "c.pem"; }, ""},
      {"membership heartbeat",
       [](ClusterConfig& c) { c.Membership.HeartbeatInterval = Duration{0}; },
       "cluster.membership.heartbeat_interval must be > 0, got 0s"},
      {"key prefix", [](ClusterConfig& c) { c.Membership.KeyPrefix = ""; },
       "cluster.membership.key_prefix is required"},
      {"session ttl", [](ClusterConfig& c) { c.Election.SessionTTLSeconds = 0; },
       "cluster.election.session_ttl_seconds must be >= 1, got 0"},
      {"recampaign", [](ClusterConfig& c) { c.Election.ReCampaignDelay = -kMillisecond; },
       "cluster.election.recampaign_delay must be non-negative, got -1ms"},
      {"virtual nodes", [](ClusterConfig& c) { c.Shard.VirtualNodes = 0; },
       "cluster.shard.virtual_nodes must be >= 1, got 0"},
      {"rebalance", [](ClusterConfig& c) { c.Shard.RebalanceCooldown = -kSecond; },
       "cluster.shard.rebalance_cooldown must be non-negative, got -1s"},
      {"health interval", [](ClusterConfig& c) { c.Health.CheckInterval = Duration{0}; },
       "cluster.health.check_interval must be > 0, got 0s"},
      {"health threshold", [](ClusterConfig& c) { c.Health.FailureThreshold = 0; },
       "cluster.health.failure_threshold must be >= 1, got 0"},
      {"latency window", [](ClusterConfig& c) { c.Health.LatencyWindow = -1; },
       "cluster.health.latency_window must be >= 1, got -1"},
      {"failover cooldown", [](ClusterConfig& c) { c.Failover.Cooldown = -kSecond; },
       "cluster.failover.cooldown must be non-negative, got -1s"},
      {"agent batch", [](ClusterConfig& c) { c.Failover.AgentBatch = 0; },
       "cluster.failover.agent_batch must be >= 1, got 0"},
      {"job batch", [](ClusterConfig& c) { c.Failover.JobBatch = 0; },
       "cluster.failover.job_batch must be >= 1, got 0"},
      {"connect timeout", [](ClusterConfig& c) { c.Recovery.ConnectTimeout = Duration{0}; },
       "cluster.recovery.connect_timeout must be > 0, got 0s"},
      {"connect retries", [](ClusterConfig& c) { c.Recovery.ConnectRetries = 0; },
       "cluster.recovery.connect_retries must be >= 1, got 0"},
      {"fencing upper case", [](ClusterConfig& c) { c.Fencing.Mode = "READ_ONLY"; },
       "cluster.fencing.mode must be \"strict\", \"read_only\" or \"graceful\", got \"READ_ONLY\""},
      {"fencing strict", [](ClusterConfig& c) { c.Fencing.Mode = "strict"; }, ""},
      {"listen any address", [](ClusterConfig& c) { c.Coordination.ListenAddr = ":7443"; }, ""},
      {"listen no port", [](ClusterConfig& c) { c.Coordination.ListenAddr = "0.0.0.0"; },
       "cluster.coordination.listen_addr must be host:port, got \"0.0.0.0\": missing port in "
       "address"},
      {"listen empty port", [](ClusterConfig& c) { c.Coordination.ListenAddr = "host:"; },
       "cluster.coordination.listen_addr must include a port, got \"host:\""},
      {"coord heartbeat", [](ClusterConfig& c) { c.Coordination.HeartbeatInterval = Duration{0}; },
       "cluster.coordination.heartbeat_interval must be > 0, got 0s"},
      {"coord timeout", [](ClusterConfig& c) { c.Coordination.HeartbeatTimeout = Duration{0}; },
       "cluster.coordination.heartbeat_timeout must be > 0, got 0s"},
      {"coord timeout above interval passes",
       [](ClusterConfig& c) { c.Coordination.HeartbeatTimeout = kMinute; }, ""},
      {"coord threshold", [](ClusterConfig& c) { c.Coordination.FailureThreshold = 0; },
       "cluster.coordination.failure_threshold must be >= 1, got 0"},
      {"retry max", [](ClusterConfig& c) { c.Coordination.RetryMax = 0; },
       "cluster.coordination.retry_max must be >= 1, got 0"},
      {"retry delay negative", [](ClusterConfig& c) { c.Coordination.RetryMaxDelay = -kSecond; },
       "cluster.coordination retry delays must be non-negative"},
      {"retry base above max",
       [](ClusterConfig& c) { c.Coordination.RetryBaseDelay = 3 * kSecond; },
       "cluster.coordination.retry_base_delay (3s) must be <= retry_max_delay (2s)"},
      {"retry delays both zero",
       [](ClusterConfig& c) {
         // Zero is allowed for both delays, and equal values satisfy the rule that the base must
         // not exceed the maximum. The case above breaks that rule by raising only the base to 3s
         // against the default maximum of 2s.
         c.Coordination.RetryBaseDelay = Duration{0};
         c.Coordination.RetryMaxDelay = Duration{0};
       },
       ""},
      {"shutdown", [](ClusterConfig& c) { c.Shutdown.Timeout = Duration{0}; },
       "cluster.shutdown.timeout must be > 0, got 0s"},
      {"heartbeat 6s lease 15",
       [](ClusterConfig& c) { c.Membership.HeartbeatInterval = 6 * kSecond; },
       "cluster.etcd.lease_ttl_seconds (15) must be >= 3x cluster.membership.heartbeat_interval "
       "(6s ≈ 6s) to avoid leader flapping"},
      {"heartbeat 5.5s rounds up",
       [](ClusterConfig& c) { c.Membership.HeartbeatInterval = 5500 * kMillisecond; },
       "cluster.etcd.lease_ttl_seconds (15) must be >= 3x cluster.membership.heartbeat_interval "
       "(5.5s ≈ 6s) to avoid leader flapping"},
      {"heartbeat 500ms counts as 1s",
       [](ClusterConfig& c) {
         // This case proves the rounding. Half a second counts as 1s, so the lease must be at
         // least 3 and 2 is refused; unrounded, three times 500ms is 1.5s and a lease of 2 would
         // pass. The 5.5s case above cannot show this through its outcome, because 16.5 and 18
         // both exceed the default lease of 15; there only the "≈ 6s" in the text does.
         c.Membership.HeartbeatInterval = 500 * kMillisecond;
         c.Etcd.LeaseTTLSeconds = 2;
       },
       "cluster.etcd.lease_ttl_seconds (2) must be >= 3x cluster.membership.heartbeat_interval "
       "(500ms ≈ 1s) to avoid leader flapping"},
      {"heartbeat 4s lease 12",
       [](ClusterConfig& c) {
         // The limit itself passes: three times 4s is 12, exactly the lease.
         c.Membership.HeartbeatInterval = 4 * kSecond;
         c.Etcd.LeaseTTLSeconds = 12;
       },
       ""},
      // The rules run in order.
      {"order",
       [](ClusterConfig& c) {
         // Three rules are broken at once, and the one broken last is reported. Validation
         // therefore stops at the first failing rule in its own order, whatever order the fields
         // were set in.
         c.Shutdown.Timeout = Duration{0};
         c.Fencing.Mode = "x";
         c.Shard.VirtualNodes = 0;
       },
       "cluster.shard.virtual_nodes must be >= 1, got 0"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case, so that a change made by one cannot leak into the next.
    Config cfg = defaultConfig();
    // Needed before the change is applied: with clustering off the section is not checked, and the
    // cases that expect an error would fail.
    cfg.Cluster.Enabled = true;
    c.change(cfg.Cluster);
    auto st = cfg.Validate();
    // Success is turned into an empty string, so one comparison covers both passing and failing
    // cases. It does not stop the loop, and the case name shows which row went wrong.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.name;
  }
}

// Enabled is left at its default, which must be off for this to pass. The etcd mode and the
// shutdown timeout set here would be refused with clustering on, as the table above shows.
TEST(ClusterValidateTest, NothingIsTestedWhenDisabled) {
  Config cfg = defaultConfig();
  cfg.Cluster.Etcd.Mode = "bogus";
  cfg.Cluster.Fencing.Mode = "";
  cfg.Cluster.Shutdown.Timeout = -kSecond;
  cfg.Cluster.Node.AdvertiseAddr = "::::";
  EXPECT_TRUE(cfg.Validate());
}

// Covers the way from a file or from environment entries to the cluster section. The first two
// loads are validated and must fail; the last one only inspects the values that arrived.
TEST(ClusterLoadTest, FileOnlyKeysAndEnvironmentKeys) {
  YAMLFiles files;
  // The file sets the heartbeat but not the lease, so the rule compares a value from the file with
  // a default: three times 6s is 18, more than the default lease of 15.
  std::string path = files.Write("c.yaml",
                                 "cluster:\n"
                                 "  enabled: true\n"
                                 "  membership:\n"
                                 "    heartbeat_interval: 6s\n");
  auto r = LoadWithEnv(path, {});
  ASSERT_FALSE(r);
  // Loading puts "validate: " in front of the text that Validate returns; the table above compares
  // the text without it.
  EXPECT_EQ(r.error().message(),
            "validate: cluster.etcd.lease_ttl_seconds (15) must be >= 3x "
            "cluster.membership.heartbeat_interval (6s ≈ 6s) to avoid leader flapping");

  // An empty path loads without a file, leaving the defaults and the given entries. The first
  // entry is needed for the second to be checked at all. The value keeps its upper case on the way
  // in and is refused for it.
  r = LoadWithEnv("", {"QMHUB_CLUSTER_ENABLED=true", "QMHUB_CLUSTER_FENCING_MODE=READ_ONLY"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "validate: cluster.fencing.mode must be \"strict\", \"read_only\" or \"graceful\", got "
            "\"READ_ONLY\"");

  // Keys holding "_" cannot be named from the environment.
  auto d = detail::LoadUnvalidated(
      "", {"QMHUB_CLUSTER_ETCD_LEASE_TTL_SECONDS=1", "QMHUB_CLUSTER_ETCD_ENDPOINTS=http://e:2379",
           "QMHUB_CLUSTER_SHUTDOWN_TIMEOUT=1m"});
  ASSERT_TRUE(d) << d.error().message();
  // The entry asking for 1 has no effect and raises no error, so the default stays. Such a key has
  // to be set in the file, as heartbeat_interval is above.
  EXPECT_EQ(d->Cluster.Etcd.LeaseTTLSeconds, 15);
  // The last part of this name has no underscore, so the entry is found, and its single text value
  // becomes a list of one endpoint.
  EXPECT_EQ(d->Cluster.Etcd.Endpoints, std::vector<std::string>{"http://e:2379"});
  // The text "1m" is read as a duration, in the same way as "6s" in the file above.
  EXPECT_EQ(d->Cluster.Shutdown.Timeout, kMinute);
}

}  // namespace
}  // namespace qmhub::config
