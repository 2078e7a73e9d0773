// The ClusterService over running clusters on the test etcd, behind the API
// host's real interceptor chain (keys in SQLite, the role table, the
// cluster's fencer).

#include "app/cluster_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/cluster_startup.h"
#include "auth/auth.h"
#include "auth/chain.h"
#include "cluster/etcd_testing.h"
#include "cluster/snapshot.h"
#include "config/cluster.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "logging/capture_testing.h"
#include "quillmar/hub/v1/cluster.grpc.pb.h"
#include "server/interceptors.h"
#include "state/store.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

namespace v1 = ::quillmar::hub::v1;
using qmhub::testing::Eventually;
using qmhub::testing::TempDir;

// The plain keys that clients send; the records in the store carry their hashes. One key belongs
// to the admin role, the other to readonly.
constexpr const char* kAdmin = "clusterAdminKey0123456789abcdefghijklmnopqr";
constexpr const char* kReader = "clusterReaderKey0123456789abcdefghijklmnopq";

// Keys of each role in a SQLite store.
std::unique_ptr<state::Store> keyStore(const std::string& dir) {
  state::Config cfg;
  cfg.Backend = state::kBackendSQLite;
  cfg.SQLite.Path = dir + "/keys.db";
  auto s = state::NewStore(&cfg);
  EXPECT_TRUE(s) << s.error().message();
  // EXPECT_TRUE does not leave the function, so a failed open has to return before the store is
  // used.
  if (!s) return nullptr;
  for (auto [id, key, role] :
       {std::tuple{"admin-1", kAdmin, "admin"}, std::tuple{"reader-1", kReader, "readonly"}}) {
    state::APIKeyRecord rec;
    rec.ID = id;
    rec.Name = id;
    rec.KeyHash = auth::HashAPIKey(key);
    rec.Role = role;
    rec.CreatedAt = Time::Date(2024, 1, 1);
    auto st = (*s)->CreateAPIKey(Context::Background(), &rec);
    EXPECT_TRUE(st) << st.error().message();
  }
  return std::move(*s);
}

// One clustered node on the test etcd with its ClusterService served behind
// the API host's chain.
struct Node {
  std::shared_ptr<clusterRuntime> rt;
  std::unique_ptr<grpcserver::Server> server;
  std::unique_ptr<v1::ClusterService::Stub> stub;

  // The server goes first, with up to five seconds to finish, because its service and its fencer
  // work on the runtime. Both pointers are cleared, so a second call does nothing, and a node
  // whose start failed can be stopped as well.
  void stop() {
    if (server) server->Stop(std::chrono::seconds(5));
    server.reset();
    if (rt) rt->stop(Context::Background());
    rt.reset();
  }
};

// Nodes started by one test share the etcd prefix, the key store and the log, and so form one
// cluster; they differ in member id, data directory and port. That is why a key or a shard record
// written once is seen by every node.
class ClusterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = qmhub::testing::EtcdEndpoint();
    // Without an endpoint neither the key store nor the prefix is set up; the check at the top of
    // each test then keeps its body from using them.
    if (!endpoint_) return;
    keys_ = keyStore(dir_.path());
    prefix_ = qmhub::testing::TestPrefix();
  }
  void TearDown() override {
    // Nodes stop before the prefix is deleted, as a running member goes on writing heartbeats
    // under it. The result of the deletion is ignored, so a failed cleanup does not fail the test.
    for (auto& n : nodes_) n->stop();
    if (endpoint_) (void)qmhub::testing::Etcdctl(*endpoint_, "del --prefix " + prefix_);
  }

  // A node whose member id is id.
  Node& start(const std::string& id) {
    config::ClusterConfig c;
    config::applyClusterDefaults(c);
    c.Enabled = true;
    c.Etcd.Mode = "external";
    c.Etcd.Endpoints = {*endpoint_};
    c.Etcd.DataDir = dir_.path() + "/" + id;
    c.Membership.KeyPrefix = prefix_;
    // Short intervals keep the streams quick: four heartbeats take roughly 0.8 seconds, and a node
    // that resigned campaigns again after 0.1 seconds.
    c.Membership.HeartbeatInterval = 200 * kMillisecond;
    c.Election.ReCampaignDelay = 100 * kMillisecond;
    EXPECT_TRUE(MakeDirs(c.Etcd.DataDir, 0700));
    // The member id is read from this file, so it must be written before startCluster. It gives
    // the tests fixed ids to compare with, such as leader id "a".
    EXPECT_TRUE(WriteFile(c.Etcd.DataDir + "/member-id", id + "\n", 0600));
    auto node = std::make_unique<Node>();
    auto rt = startCluster(Context::Background(), nullptr, nullptr, {}, cap_.log, c);
    EXPECT_TRUE(rt) << rt.error().message();
    // A node that failed to start is stored as well, so the returned reference stays valid.
    // Callers must check rt before using it, as server and stub are null then.
    if (!rt) return *nodes_.emplace_back(std::move(node));
    node->rt = std::move(*rt);

    server::GRPCChainOptions o;
    o.auth = auth::NewServerInterceptorConfig(*keys_);
    // The fencer comes from this node's own runtime, so the runtime has to be running before the
    // chain is built.
    o.fencer = node->rt->fencer();
    auto chain = server::BuildGRPCInterceptors(std::move(o));
    EXPECT_TRUE(chain) << chain.error().message();
    grpcserver::ServerOptions so;
    // Port 0 lets the system choose a free port. The real number is asked for below, after Start,
    // when the stub is made.
    so.listen_addr = "127.0.0.1:0";
    so.interceptors = std::move(*chain);
    so.logger = logging::Logger::Discard();
    auto srv = grpcserver::Server::New(std::move(so));
    EXPECT_TRUE(srv) << srv.error().message();
    node->server = std::move(*srv);
    // The service is registered before Start, so the first call already finds it.
    EXPECT_TRUE(node->server->Register(ClusterServiceTable(node->rt)));
    EXPECT_TRUE(node->server->Start());
    node->stub = v1::ClusterService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(node->server->Port()), grpc::InsecureChannelCredentials()));
    return *nodes_.emplace_back(std::move(node));
  }

  // Makes a new context for each call, because gRPC does not allow one to be used twice. A
  // temporary from as() lives until the end of its statement, which is enough for a unary call; a
  // stream needs it kept in a variable for as long as the stream is read. The 30-second deadline
  // also ends a stream that has gone silent.
  static std::unique_ptr<grpc::ClientContext> as(const char* key) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    c->AddMetadata("authorization", std::string("Bearer ") + key);
    return c;
  }
  // Joins code name and message into one string, as in "FAILED_PRECONDITION: ...", so one
  // comparison checks both.
  static std::string text(const grpc::Status& st) {
    return grpcserver::RpcStatus(static_cast<grpcserver::Code>(st.error_code()), st.error_message())
        .ToString();
  }

  TempDir dir_;
  qmhub::testing::CapturedLog cap_;
  std::optional<std::string> endpoint_;
  std::unique_ptr<state::Store> keys_;
  std::string prefix_;
  // Held by pointer so that a Node& from an earlier start stays valid when the vector grows.
  // Declared last and so destroyed first, before the key store that the nodes' interceptors use.
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Must come first in a test body: start() dereferences endpoint_ and keys_, which are both unset
// without a test etcd.
#define ETCD_OR_SKIP() \
  QMHUB_NEED(endpoint_, "QMHUB_TEST_ETCD_ENDPOINTS is not set: etcd cases not run")

// A lone node: its leadership stream over a transfer, roles at the host.
TEST_F(ClusterServiceTest, ALeaderHandsOverAndWinsAgain) {
  ETCD_OR_SKIP();
  Node& a = start("a");
  ASSERT_TRUE(a.rt);
  ASSERT_TRUE(Eventually([&] { return a.rt->Elector().IsLeader(); }));

  // A reader may look, not steer.
  v1::GetClusterStatusResponse st;
  ASSERT_TRUE(a.stub->GetClusterStatus(as(kReader).get(), {}, &st).ok());
  EXPECT_EQ(st.cluster_id(), "qmhub-1");
  EXPECT_EQ(st.leader_id(), "a");
  EXPECT_EQ(st.member_count(), 1);
  EXPECT_EQ(st.healthy_count(), 1);
  EXPECT_TRUE(st.quorum());
  v1::TransferLeaderResponse tr;
  // The key itself is valid, so the answer is PERMISSION_DENIED: the role is what gets refused.
  EXPECT_EQ(a.stub->TransferLeader(as(kReader).get(), {}, &tr).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);

  // The stream registers its observer once its handler runs, which the
  // caller cannot see: transfers are repeated until the stream has shown an
  // empty leader and then this node winning again.
  auto watch = as(kReader);
  auto rd = a.stub->WatchLeadership(watch.get(), {});
  // Shared by both threads: the reader sets it to end the transfer loop.
  std::atomic<bool> seen{false};
  std::thread transfers([&] {
    while (!seen) {
      v1::TransferLeaderResponse r;
      (void)a.stub->TransferLeader(as(kAdmin).get(), {}, &r);
      // Longer than the 100 ms re-campaign delay, which leaves the node time to win again between
      // two transfers. A transfer that comes while it is not leading is simply refused, and its
      // result is ignored.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  v1::WatchLeadershipResponse msg;
  bool empty = false;
  // Also ends when Read fails, for example when the deadline passes.
  while (!seen && rd->Read(&msg)) {
    EXPECT_TRUE(msg.has_leader());
    EXPECT_TRUE(msg.has_at());
    // A vacancy arrives as a leader field that is present but has no content, so has_leader()
    // cannot tell the two cases apart. Messages that name a leader before the first vacancy are
    // passed over.
    if (msg.leader().ByteSizeLong() == 0) {
      empty = true;
    } else if (empty) {
      EXPECT_EQ(msg.leader().id(), "a");
      EXPECT_EQ(msg.leader().role(), v1::CLUSTER_MEMBER_ROLE_LEADER);
      seen = true;
    }
  }
  // Needed when the stream ended without the expected messages: the transfer thread would
  // otherwise loop on and join would never return.
  seen = true;
  transfers.join();
  EXPECT_TRUE(empty);
  // The stream has no end of its own, so it is cancelled before Finish waits for its status.
  watch->TryCancel();
  (void)rd->Finish();
  // The last transfer may have left the cluster without a leader, and the backup below needs one.
  ASSERT_TRUE(Eventually([&] { return a.rt->Elector().IsLeader(); }));

  // A one-member backup, checked by a dry run.
  v1::CreateBackupResponse b;
  ASSERT_TRUE(a.stub->CreateBackup(as(kAdmin).get(), {}, &b).ok());
  EXPECT_EQ(b.snapshot().substr(0, 13), "QMHUB-CLUSTER");
  v1::RestoreBackupRequest q;
  q.set_snapshot(b.snapshot());
  // The dry run only reports on the snapshot: this node is the one member, and no agent was
  // assigned in this test.
  q.set_dry_run(true);
  v1::RestoreBackupResponse r;
  ASSERT_TRUE(a.stub->RestoreBackup(as(kAdmin).get(), q, &r).ok());
  EXPECT_EQ(r.detail(), "valid snapshot: 1 members, 0 shard assignments");
  v1::GetLeaderResponse lr;
  ASSERT_TRUE(a.stub->GetLeader(as(kReader).get(), {}, &lr).ok());
  EXPECT_EQ(lr.leader().name(), "qmhub-1");
}

// A leader and a follower: leader-only work, a restore on the follower, the
// membership stream's filter, eviction.
TEST_F(ClusterServiceTest, LeaderAndFollower) {
  ETCD_OR_SKIP();
  Node& a = start("a");
  ASSERT_TRUE(a.rt);
  // "a" has to lead before "b" starts, otherwise "b" could win the election and the checks on both
  // roles would be reversed.
  ASSERT_TRUE(Eventually([&] { return a.rt->Elector().IsLeader(); }));
  Node& b = start("b");
  ASSERT_TRUE(b.rt);

  v1::ListMembersResponse list;
  // "b" is asked until its view holds both members, as registration takes a moment to become
  // visible.
  ASSERT_TRUE(Eventually([&] {
    return b.stub->ListMembers(as(kReader).get(), {}, &list).ok() && list.members_size() == 2;
  }));
  int leaders = 0;
  // Each comparison adds 0 or 1, so the sum is the number of leaders.
  for (const auto& m : list.members()) leaders += m.role() == v1::CLUSTER_MEMBER_ROLE_LEADER;
  EXPECT_EQ(leaders, 1);
  // The leader is expected at the front of the list, ahead of the follower.
  EXPECT_EQ(list.members(0).role(), v1::CLUSTER_MEMBER_ROLE_LEADER) << list.DebugString();

  // One shard record, backed up on the leader, lost, restored on the follower.
  ASSERT_TRUE(a.rt->ShardStore()->Assign(Context::Background(), "agent-1", "a"));
  v1::CreateBackupResponse backup;
  // The admin key passes the role check, so this refusal comes from the member's own state, not
  // from permissions.
  EXPECT_EQ(text(b.stub->CreateBackup(as(kAdmin).get(), {}, &backup)),
            "FAILED_PRECONDITION: cluster: backup must run on the leader");
  ASSERT_TRUE(a.stub->CreateBackup(as(kAdmin).get(), {}, &backup).ok());
  ASSERT_TRUE(a.rt->ShardStore()->Delete(Context::Background(), "agent-1"));
  v1::RestoreBackupRequest q;
  q.set_snapshot(backup.snapshot());
  v1::RestoreBackupResponse r;
  ASSERT_TRUE(b.stub->RestoreBackup(as(kAdmin).get(), q, &r).ok());
  EXPECT_EQ(r.detail(), "restored 1 shard assignments (force=false)");
  // Read through "a" although "b" did the restore: both work on the same records in etcd.
  auto got = a.rt->ShardStore()->Get(Context::Background(), "agent-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->MemberID, "a");

  v1::TransferLeaderResponse tr;
  EXPECT_EQ(text(b.stub->TransferLeader(as(kAdmin).get(), {}, &tr)),
            "FAILED_PRECONDITION: cluster: not the leader; transfer must run on the leader");

  // Heartbeats of "a" only, each a status change.
  {
    auto watch = as(kReader);
    v1::WatchMembershipRequest wq;
    // "b" sends heartbeats as well; without this filter its changes would be mixed into the four
    // messages read below.
    wq.add_member_ids("a");
    auto rd = b.stub->WatchMembership(watch.get(), wq);
    v1::WatchMembershipResponse msg;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(rd->Read(&msg));
      EXPECT_EQ(msg.member().id(), "a");
      EXPECT_EQ(msg.kind(), v1::CLUSTER_MEMBERSHIP_CHANGE_KIND_STATUS_CHANGED);
      // These change messages give FOLLOWER even for the member that leads. ListMembers and
      // WatchLeadership are where the tests find the real leader.
      EXPECT_EQ(msg.member().role(), v1::CLUSTER_MEMBER_ROLE_FOLLOWER);
    }
    watch->TryCancel();
    (void)rd->Finish();
  }

  // Evicting an unknown member is no error.
  v1::RemoveMemberRequest rm;
  rm.set_member_id("nope");
  v1::RemoveMemberResponse rmr;
  EXPECT_TRUE(b.stub->RemoveMember(as(kAdmin).get(), rm, &rmr).ok());
  // The same request with the reader key is refused, so the success above depends on the role and
  // not on the member being unknown.
  EXPECT_EQ(b.stub->RemoveMember(as(kReader).get(), rm, &rmr).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
}

}  // namespace
}  // namespace qmhub::app
