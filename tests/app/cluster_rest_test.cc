// The cluster REST resource as the server mounts it, over a clustered
// runtime with an embedded etcd member of its own on free ports, and without
// clustering; and the start-up warning for addresses that embedded mode
// cannot use.

#include "app/cluster_rest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/cluster_startup.h"
#include "cluster/errors.h"
#include "cluster/snapshot.h"
#include "config/cluster.h"
#include "http/request_testing.h"
#include "kit/encoding.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

struct Answer {
  int status;
  std::string body;
  std::string content_type;
};

// Hands the request straight to the router, so a test needs no listening HTTP server.
Answer serve(const http::Router& r, std::string method, std::string path, std::string body = "") {
  const http::Response res =
      http::testing::Serve(r, std::move(method), std::move(path), std::move(body));
  return {res.status, res.body, res.headers.Get("Content-Type")};
}

// A snapshot is binary, so it travels as base64 inside the JSON string. With force false,
// restoring the same snapshot a second time applies nothing, as the hand-over test shows.
std::string restoreBody(std::string_view snapshot) {
  return R"({"snapshot":")" + Base64Encode(snapshot) + R"(","force":false})";
}

// An embedded member of its own under dir, on two free loopback ports.
config::ClusterConfig embedded(const std::string& dir) {
  // The defaults go in first and the assignments after them override single fields. Client and
  // peer traffic each get a port of their own, as etcd listens for them separately.
  config::ClusterConfig c;
  config::applyClusterDefaults(c);
  c.Enabled = true;
  c.Etcd.DataDir = dir + "/etcd";
  c.Etcd.ClientURLs = {"http://127.0.0.1:" + std::to_string(qmhub::testing::FreePort())};
  c.Etcd.PeerURLs = {"http://127.0.0.1:" + std::to_string(qmhub::testing::FreePort())};
  return c;
}

// Looked up in both directions: exactly one record when the addresses are set, none for the
// fixture's runtime, which sets neither.
constexpr std::string_view kEmbeddedAlone =
    "cluster: in embedded mode this server forms a one-member etcd cluster of its own; servers "
    "meant to share a cluster must use external mode";

TEST(ClusterRESTResourceTest, WithoutClusteringOnlyAddMemberIsNot503) {
  http::Router r;
  // A null runtime stands for clustering switched off. The routes are still registered, so callers
  // get a JSON error that explains the state instead of an unknown path.
  ASSERT_TRUE(ClusterRESTResource(nullptr)(r));
  Answer status = serve(r, "GET", "/api/v1/cluster/status");
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(status.body, "{\"error\":\"cluster subsystem not enabled\"}\n");
  Answer add = serve(r, "POST", "/api/v1/cluster/members", "{}");
  // 501 rather than 503: switching clustering on would not help, because members register
  // themselves.
  EXPECT_EQ(add.status, 501);
  EXPECT_EQ(add.body,
            "{\"error\":\"members self-register on start (no AddMember in the etcd membership "
            "model)\"}\n");
  auto p = clusterRESTProviders(nullptr);
  // The or-chain is true as soon as one provider is set, so this demands that all five are empty.
  EXPECT_FALSE(p.Status || p.Leader || p.Members || p.Rebalance || p.Backup);
}

// Setting either address in embedded mode is logged once with both values;
// a member without them is not warned about (checked below).
TEST(ClusterRESTResourceTest, EmbeddedModeWarnsAboutAddressesForOtherServers) {
  QMHUB_NEED(LookPath("etcd"), "etcd not on PATH");
  qmhub::testing::TempDir dir;
  qmhub::testing::CapturedLog cap;
  config::ClusterConfig c = embedded(dir.path());
  // The two addresses differ, so a log record that mixed up its fields would fail the checks
  // below.
  c.Node.AdvertiseAddr = "10.1.2.3:7443";
  c.Coordination.ListenAddr = "127.0.0.1:" + std::to_string(qmhub::testing::FreePort());
  // Without identity the coordination channel cannot start; the warning
  // comes before anything is built.
  auto rt = startCluster(Context::Background(), nullptr, nullptr, {}, cap.log, c);
  // The start has to fail here, and the "coordination: " prefix shows that it failed at the
  // expected step and not earlier, for instance at etcd.
  ASSERT_FALSE(rt);
  EXPECT_TRUE(rt.error().message().starts_with("coordination: ")) << rt.error().message();
  auto warned = cap.Records(kEmbeddedAlone);
  // One record for the start, not one for each address that is set.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].value("level", ""), "WARN");
  EXPECT_EQ(warned[0].value("advertise_addr", ""), "10.1.2.3:7443");
  EXPECT_EQ(warned[0].value("coordination_listen_addr", ""), c.Coordination.ListenAddr);
}

// Gives each test a running one-member cluster with its own etcd and a router whose cluster routes
// work on that runtime. Tests must call waitLeading before anything that needs a leader, since
// SetUp does not wait for the election.
class ClusterRESTOverARuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMHUB_NEED(LookPath("etcd"), "etcd not on PATH");
    config::ClusterConfig c = embedded(dir_.path());
    // After a hand-over nobody campaigns again during the test.
    c.Election.ReCampaignDelay = std::chrono::hours(1);
    auto rt = startCluster(Context::Background(), nullptr, nullptr, {}, cap_.log, c);
    ASSERT_TRUE(rt) << rt.error().message();
    // A successful result still only holds a pointer, so success and non-null are checked
    // separately.
    ASSERT_NE(*rt, nullptr);
    // Shared because the routes use the runtime too, and a test can build further providers from
    // it. It must exist before the routes are registered: a null one would give the 503 answers of
    // the test above.
    rt_ = std::shared_ptr<clusterRuntime>(std::move(*rt));
    ASSERT_TRUE(ClusterRESTResource(rt_)(router_));
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped early, so there may be no runtime. Stopping it
    // here comes before the fixture's members, the directory among them, are destroyed.
    if (rt_) rt_->stop(Context::Background());
  }

  // Polls at most 600 times at 50 ms, about 30 seconds, then reads the state once more for the
  // result.
  bool waitLeading() {
    for (int i = 0; i < 600 && !rt_->Elector().IsLeader(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return rt_->Elector().IsLeader();
  }

  // Members are destroyed in reverse order, so the router and runtime go before the log and the
  // directory that they were given.
  qmhub::testing::TempDir dir_;
  qmhub::testing::CapturedLog cap_;
  std::shared_ptr<clusterRuntime> rt_;
  http::Router router_;
};

// The order of the steps matters: the hand-over comes last, because with the one-hour re-campaign
// delay nobody leads afterwards and a backup would be refused.
TEST_F(ClusterRESTOverARuntimeTest, ServesTheClusterAndItsHandOver) {
  ASSERT_TRUE(waitLeading());
  EXPECT_TRUE(cap_.Records(kEmbeddedAlone).empty());
  const std::string id = rt_->MemberID();

  Answer status = serve(router_, "GET", "/api/v1/cluster/status");
  EXPECT_EQ(status.status, 200);
  // Bodies are compared as whole strings, so key order and the closing newline are part of what is
  // fixed here.
  EXPECT_EQ(status.body, R"({"cluster_id":"qmhub-1","healthy_count":1,"leader_id":")" + id +
                             R"(","member_count":1,"quorum":true})" "\n");
  Answer leader = serve(router_, "GET", "/api/v1/cluster/leader");
  EXPECT_EQ(leader.body, R"({"is_self":true,"leader_id":")" + id + "\"}\n");
  // The same text is expected inside the list and as the answer for the single member, so both
  // routes must render a member alike.
  const std::string dto = R"({"id":")" + id +
                          R"(","name":"qmhub-1","address":"","status":"healthy","role":"leader"})";
  Answer members = serve(router_, "GET", "/api/v1/cluster/members");
  EXPECT_EQ(members.status, 200);
  EXPECT_EQ(members.body, R"({"members":[)" + dto + R"(],"total_count":1})" "\n");
  EXPECT_EQ(serve(router_, "GET", "/api/v1/cluster/members/" + id).body, dto + "\n");
  Answer nope = serve(router_, "GET", "/api/v1/cluster/members/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, "{\"error\":\"member not found\"}\n");
  // Evicting a member that has no record succeeds.
  Answer evict = serve(router_, "DELETE", "/api/v1/cluster/members/nope");
  // The same unknown id gave 404 on GET; DELETE does not reveal whether a record existed.
  EXPECT_EQ(evict.status, 204);
  EXPECT_EQ(evict.body, "");

  // An agent on a member that is gone moves to this one.
  auto ctx = Context::Background();
  // Written directly to the store, because it has to name a member that does not exist.
  ASSERT_TRUE(rt_->ShardStore()->Assign(ctx, "ag1", "gone"));
  Answer rebalance = serve(router_, "POST", "/api/v1/cluster/rebalance");
  EXPECT_EQ(rebalance.status, 200);
  // The count is left open; what matters is the owner, which is read from the store below.
  EXPECT_TRUE(rebalance.body.starts_with(R"({"reassigned_agents":)")) << rebalance.body;
  auto owner = rt_->ShardStore()->Get(ctx, "ag1");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->MemberID, id);

  // The download restores the agents that lost their record, and only those.
  Answer backup = serve(router_, "POST", "/api/v1/cluster/backup");
  // Fatal on failure, because the restores below send this body back.
  ASSERT_EQ(backup.status, 200) << backup.body;
  EXPECT_EQ(backup.content_type, "application/octet-stream");
  EXPECT_EQ(backup.body.substr(0, 13), "QMHUB-CLUSTER");
  // Removing the record gives the first restore one entry to apply. The second finds it present
  // again and reports 0.
  ASSERT_TRUE(rt_->ShardStore()->Delete(ctx, "ag1"));
  Answer first = serve(router_, "POST", "/api/v1/cluster/restore", restoreBody(backup.body));
  EXPECT_EQ(first.body, "{\"applied\":1,\"success\":true}\n");
  Answer again = serve(router_, "POST", "/api/v1/cluster/restore", restoreBody(backup.body));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"applied\":0,\"success\":true}\n");
  Answer empty = serve(router_, "POST", "/api/v1/cluster/restore", R"({"snapshot":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body,
            "{\"error\":\"unmarshal snapshot: cluster: invalid backup snapshot: too short\"}\n");
  // An entry without an agent id refuses the whole restore.
  auto nameless = cluster::MarshalSnapshot(cluster::BuildSnapshot(
      "qmhub-1", id, {}, {{"ag-named", id, 0, Time::Now()}, {"", id, 0, Time::Now()}}, ""));
  // Marshalling accepts the empty agent id; the refusal comes only when the restore reads the
  // snapshot back.
  ASSERT_TRUE(nameless);
  // Empties the store, so anything the refused restore had written would show up in the list
  // below.
  ASSERT_TRUE(rt_->ShardStore()->Delete(ctx, "ag1"));
  Answer unnamed = serve(router_, "POST", "/api/v1/cluster/restore", restoreBody(*nameless));
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(unnamed.body,
            "{\"error\":\"unmarshal snapshot: cluster: invalid backup snapshot: shards[1]: "
            "AgentID is empty\"}\n");
  auto shards = rt_->ShardStore()->List(ctx);
  ASSERT_TRUE(shards);
  // The bad entry is shards[1], counted from zero. The valid "ag-named" entry before it must not
  // have been written either.
  EXPECT_TRUE(shards->empty()) << shards->size();

  // The hand-over: this member resigns and, within the re-campaign delay,
  // nobody leads.
  Answer transfer = serve(router_, "POST", "/api/v1/cluster/leader/transfer");
  EXPECT_EQ(transfer.status, 200);
  EXPECT_EQ(transfer.body, "{\"transferred\":true}\n");
  // The same request again, now from a member that no longer leads, gives 409 instead of a second
  // hand-over.
  Answer follower = serve(router_, "POST", "/api/v1/cluster/leader/transfer");
  EXPECT_EQ(follower.status, 409);
  EXPECT_EQ(follower.body, "{\"error\":\"not the leader; transfer must run on the leader\"}\n");
  // Called without HTTP because the response body carries only text. Here the test can also check
  // that kErrNoLeader is still found beneath the "leader id: " prefix.
  auto none = clusterRESTProviders(rt_).Backup->CreateBackup(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "leader id: cluster: no leader");
  EXPECT_TRUE(Is(none.error(), cluster::kErrNoLeader));
  Answer refused = serve(router_, "POST", "/api/v1/cluster/backup");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"leader id: cluster: no leader\"}\n");
  // Reads go on working without a leader: the leader id is empty and the member that led before is
  // listed as a follower.
  EXPECT_NE(serve(router_, "GET", "/api/v1/cluster/status").body.find(R"("leader_id":"")"),
            std::string::npos);
  EXPECT_NE(serve(router_, "GET", "/api/v1/cluster/members").body.find(R"("role":"follower")"),
            std::string::npos);
}

}  // namespace
}  // namespace qmhub::app
