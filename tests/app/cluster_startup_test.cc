// Clustering at start-up: the configuration JSON, the refusals before
// anything starts, and the runtime over the test etcd.

#include "app/cluster_startup.h"

#include <gtest/gtest.h>

#include "cluster/etcd_testing.h"
#include "config/cluster.h"
#include "logging/capture_testing.h"

namespace qmhub::app {
namespace {

// Calls clusterConfigJSON and startCluster directly and checks what they return and what lands in
// a captured log. The cases go from the cheapest to the fullest: the JSON of a defaulted config, a
// switched-off cluster and refused settings, a table of advertise addresses, and a complete run
// against etcd. The refusals need no etcd, because they either end before a connection or point at
// addresses where the start must fail. Only the last test needs a live endpoint, and it takes the
// runtime from start through shutdown before reusing the same config for a failing start.
TEST(ClusterStartupTest, ConfigJSONKeepsTheFieldOrder) {
  config::ClusterConfig c;
  config::applyClusterDefaults(c);
  auto j = clusterConfigJSON(c);
  ASSERT_TRUE(j) << j.error().message();
  // Only the start, one middle section and the end are compared, so fields between them can change
  // without failing here. Whatever is compared is compared as text: reordering two fields breaks
  // the test even though the JSON would mean the same. An unset endpoint list is written as null,
  // not as [].
  EXPECT_TRUE(j->starts_with(R"({"Enabled":false,"Node":{"Name":"","AdvertiseAddr":""},"Etcd":{"Mode":"embedded","Name":"qmhub-1","DataDir":"./data/etcd","ClientURLs":["http://127.0.0.1:2379"],"PeerURLs":["http://127.0.0.1:2380"],"Endpoints":null,"LeaseTTLSeconds":15,)"))
      << *j;
  EXPECT_NE(j->find(R"("Membership":{"HeartbeatInterval":5000000000,"KeyPrefix":"/qmhub/cluster"},"Election":{)"),
            std::string::npos)
      << *j;
  EXPECT_TRUE(j->ends_with(R"("Shutdown":{"Timeout":30000000000}})")) << *j;
}

TEST(ClusterStartupTest, RefusalsAndTheSwitchedOffCase) {
  qmhub::testing::CapturedLog cap;
  auto ctx = Context::Background();
  config::ClusterConfig c;
  config::applyClusterDefaults(c);
  // Switched off is a success that holds a null runtime, so a caller has to check the result first
  // and then the pointer. The two helpers below take that null: the leader check then answers
  // true, and there is no fencer.
  auto off = startCluster(ctx, nullptr, nullptr, {}, cap.log, c);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  EXPECT_TRUE(clusterLeaderCheck(nullptr)());
  EXPECT_EQ(clusterFencer(nullptr), nullptr);

  // The same config is carried on from here, so each refusal adds to the settings before it. TLS
  // has to be turned off again further down, or it would hide the dial failure.
  c.Enabled = true;
  c.Etcd.TLS.Enabled = true;
  auto tls = startCluster(ctx, nullptr, nullptr, {}, cap.log, c);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message(), "cluster.etcd.tls is not yet supported at boot");

  // etcd goes unencrypted and unauthenticated: a reachable address is named.
  c.Etcd.TLS.Enabled = false;
  c.Etcd.Mode = "external";
  c.Etcd.Endpoints = {"http://127.0.0.1:1", "http://192.0.2.1:1"};
  c.Etcd.DialTimeout = 200 * kMillisecond;
  auto down = startCluster(ctx, nullptr, nullptr, {}, cap.log, c);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("etcd start: ")) << down.error().message();
  // Without this flag the test would pass when no warning was logged at all, since the loop body
  // would not run.
  bool named = false;
  for (const auto& r : cap.Records(
           "cluster: etcd is reached in plaintext without credentials on a non-loopback address; "
           "whoever reaches it can rewrite members, shards and the fence epoch")) {
    EXPECT_EQ(r.value("url", ""), "http://192.0.2.1:1");
    named = true;
  }
  EXPECT_TRUE(named);
}

// A member whose record carries no address other members can dial is told
// so at start, before etcd is reached.
TEST(ClusterStartupTest, WarnsWhenPeersCannotDialTheMember) {
  const std::string warning =
      "cluster: cluster.node.advertise_addr is empty or a wildcard address, so other members "
      "cannot dial this server; set it to the host:port they reach "
      "cluster.coordination.listen_addr on";
  struct Case {
    std::string advertise;
    bool warned;
  };
  // The warning depends on the host part alone: an empty value and the wildcards of IPv4 and IPv6
  // give it, while a concrete address, a loopback one or a host name does not.
  const Case cases[] = {
      {"", true},
      {"0.0.0.0:7443", true},
      {"[::]:7443", true},
      {"10.1.2.3:7443", false},
      {"[::1]:7443", false},
      {"node-1.example:7443", false},
  };
  for (const auto& c : cases) {
    // Each case gets a log of its own, so the expected count is 1 or 0 and not a running total.
    qmhub::testing::CapturedLog cap;
    config::ClusterConfig cfg;
    config::applyClusterDefaults(cfg);
    cfg.Enabled = true;
    cfg.Etcd.Mode = "external";
    cfg.Etcd.Endpoints = {"http://127.0.0.1:1"};
    cfg.Etcd.DialTimeout = 200 * kMillisecond;
    cfg.Node.AdvertiseAddr = c.advertise;
    auto rt = startCluster(Context::Background(), nullptr, nullptr, {}, cap.log, cfg);
    ASSERT_FALSE(rt) << c.advertise;
    auto records = cap.Records(warning);
    ASSERT_EQ(records.size(), c.warned ? 1u : 0u) << c.advertise;
    if (c.warned) {
      // The fallback "?" tells a missing field from an empty one; with "" as fallback the first
      // case would pass without the field.
      EXPECT_EQ(records[0].value("advertise_addr", "?"), c.advertise);
    }
  }
}

// External mode on the test etcd: the member record, the leader check,
// evict of an unknown id, a failed coordination start stopping everything.
TEST(ClusterStartupTest, RunsOverExternalEtcd) {
  QMHUB_ETCD_OR_SKIP(endpoint);
  qmhub::testing::TempDir dir;
  qmhub::testing::CapturedLog cap;
  auto ctx = Context::Background();
  config::ClusterConfig c;
  config::applyClusterDefaults(c);
  c.Enabled = true;
  c.Etcd.Mode = "external";
  c.Etcd.Endpoints = {endpoint};
  c.Etcd.DataDir = dir.path();
  // The same prefix is used below to look for leftover member keys and to delete what remains at
  // the end.
  c.Membership.KeyPrefix = qmhub::testing::TestPrefix();
  c.Node.AdvertiseAddr = "10.1.2.3:7443";
  auto rt = startCluster(ctx, nullptr, nullptr, {}, cap.log, c);
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_NE(*rt, nullptr);
  auto records = cap.Records("clustering started");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("member_name", ""), "qmhub-1");
  EXPECT_EQ(records[0].value("etcd_mode", ""), "external");
  // The fallback is the opposite of the expected value, so a record without the field fails.
  EXPECT_EQ(records[0].value("coordination", true), false);
  // Evicting an id that is not a member counts as success.
  EXPECT_TRUE((*rt)->evict(ctx, "no-such-member"));
  EXPECT_NE((*rt)->fencer(), nullptr);
  auto members = (*rt)->Membership().LoadMembers(ctx);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].addr, "10.1.2.3:7443");
  EXPECT_TRUE((*rt)->gracefulShutdown(ctx, 5 * kSecond));
  EXPECT_EQ(cap.Records("graceful shutdown completed").size(), 1u);
  (*rt)->stop(ctx);
  // After the stop nothing may remain under the members key; etcdctl prints nothing for an empty
  // range.
  std::string left = qmhub::testing::Etcdctl(endpoint, "get --prefix " + c.Membership.KeyPrefix + "/members/");
  EXPECT_EQ(left, "") << left;

  // Coordination asked for without identity: every part is stopped again.
  c.Coordination.ListenAddr = "127.0.0.1:" + std::to_string(qmhub::testing::FreePort());
  // The identity provider is still null here, so setting a listen address is enough to make the
  // start fail, with "coordination: " put before the cause.
  auto coord = startCluster(ctx, nullptr, nullptr, {}, cap.log, c);
  ASSERT_FALSE(coord);
  EXPECT_TRUE(coord.error().message().starts_with(
      "coordination: cluster.coordination.listen_addr is set but identity is disabled"))
      << coord.error().message();
  (void)qmhub::testing::Etcdctl(endpoint, "del --prefix " + c.Membership.KeyPrefix);
}

}  // namespace
}  // namespace qmhub::app
