// The ClusterService over doubles of its collaborators, served on a real
// gRPC listener and called through the generated client.

#include "cluster/grpc_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/shard_manager.h"
#include "cluster/snapshot.h"
#include "kit/proc_testing.h"
#include "logging/logger.h"
#include "quillmar/hub/v1/cluster.grpc.pb.h"

namespace qmhub::cluster {
namespace {

namespace v1 = ::quillmar::hub::v1;
using qmhub::testing::Eventually;

// Builds a record with fixed times that the conversion checks rely on: it started at second 5 plus
// 6 nanoseconds, and its last heartbeat is at second 10, five seconds later.
Member member(std::string id, std::string status) {
  Member m;
  m.id = id;
  m.name = "name-" + id;
  m.addr = id + ":7443";
  m.status = std::move(status);
  m.started_at = Time::Date(2026, 1, 2, 3, 4, 5, 6);
  m.last_heartbeat = Time::Date(2026, 1, 2, 3, 4, 10);
  m.metadata = {{"zone", "x"}};
  m.lease_id = 42;
  return m;
}

// Membership double whose fields choose the outcome of a read: stalled comes first, then the error
// text, then the list of members. Tests change these fields between calls, while the server is
// running.
class fakeMembers : public clusterMembers {
 public:
  Result<Member> GetMember(const Context& ctx, std::string_view id) override {
    if (stalled) return Unexpected(ctx.Wait());
    if (!get_error.empty()) return Unexpected(Error(get_error));
    for (const auto& m : members) {
      if (m.id == id) return m;
    }
    // Wraps the not-found error instead of returning a plain text, so the service can tell it from
    // other failures and answer NOT_FOUND rather than INTERNAL.
    return Unexpected(Wrap(Error(kErrMemberNotFound), "get " + std::string(id)));
  }
  Result<std::vector<Member>> LoadMembers(const Context& ctx) override {
    if (stalled) return Unexpected(ctx.Wait());
    if (!load_error.empty()) return Unexpected(Error(load_error));
    return members;
  }
  Result<std::shared_ptr<Channel<MemberEvent>>> WatchMembers(const Context&) override {
    // Each call hands out the same channel, which lets a test send events or close the watch from
    // outside.
    return events;
  }
  std::vector<Member> members;
  std::string get_error, load_error;
  // A stalled etcd: every read waits for its context and fails with its
  // error.
  bool stalled = false;
  std::shared_ptr<Channel<MemberEvent>> events =
      std::make_shared<Channel<MemberEvent>>(kWatchMembersBuffer);
};

// One object stands for both the elector and its event source. A test sets s_.Leader,
// s_.LeaderWatch or neither, depending on which RPCs it needs.
class fakeLeader : public clusterLeader, public clusterLeaderWatch {
 public:
  bool IsLeader() const override { return leading; }
  Result<std::string> LeaderID(const Context&) const override { return id; }
  Status TransferLeadership(const Context&) override {
    // Counted before the error is looked at, so the number says how often the service asked, not
    // how often a transfer worked.
    ++transfers;
    if (!transfer_error.empty()) return Unexpected(Error(transfer_error));
    return Ok();
  }
  void AddObserver(std::shared_ptr<LeadershipObserver> o) override {
    std::lock_guard g(mu);
    observers.push_back(std::move(o));
  }
  void RemoveObserver(const std::shared_ptr<LeadershipObserver>& o) override {
    std::lock_guard g(mu);
    std::erase(observers, o);
  }
  size_t Observers() {
    std::lock_guard g(mu);
    return observers.size();
  }
  // Observers are called with mu held. The mutex is not recursive, so an observer must not add or
  // remove observers from within its callback.
  void Announce(const LeadershipEvent& e) {
    std::lock_guard g(mu);
    for (const auto& o : observers) o->OnLeadershipChange(e);
  }

  bool leading = true;
  // A Result and not a string, so a test can put an error in place of the id.
  Result<std::string> id = std::string("b");
  std::string transfer_error;
  std::atomic<int> transfers{0};
  std::mutex mu;
  std::vector<std::shared_ptr<LeadershipObserver>> observers;
};

class fakeHealth : public coordHealth {
 public:
  std::string Quorum() const override { return quorum; }
  std::string Status() const override { return "healthy"; }
  std::string quorum = "quorum";
};

class fakeRebalancer : public clusterRebalancer {
 public:
  // Reports the prepared moves without applying them to any store.
  Result<std::vector<ShardMove>> Rebalance(const Context&) override {
    if (!error.empty()) return Unexpected(Error(error));
    return moves;
  }
  std::vector<ShardMove> moves;
  std::string error;
};

// Records in a map; AssignIf with 0 refuses an agent already present.
class fakeShards : public clusterShardStore {
 public:
  Result<ShardAssignment> Assign(const Context&, std::string_view agent,
                                 std::string_view member) override {
    std::lock_guard g(mu);
    // Overwrites whoever owned the agent before, which is the behaviour a forced restore depends
    // on.
    owners[std::string(agent)] = std::string(member);
    return ShardAssignment{std::string(agent), std::string(member), 1, Time::Now()};
  }
  Result<ShardAssignment> AssignIf(const Context& ctx, std::string_view agent,
                                   std::string_view member, int64_t) override {
    {
      // The inner block releases the lock before Assign takes the same mutex; holding it across
      // that call would deadlock. The expected version is ignored, so an agent already present is
      // refused whichever version is passed.
      std::lock_guard g(mu);
      if (owners.contains(std::string(agent))) {
        return Unexpected(Error(kErrShardVersionConflict));
      }
    }
    return Assign(ctx, agent, member);
  }
  Result<std::vector<ShardAssignment>> List(const Context&) override {
    std::lock_guard g(mu);
    std::vector<ShardAssignment> out;
    // Entries come out ordered by agent because the map is sorted, and all carry the same made-up
    // version and date.
    for (const auto& [a, m] : owners) out.push_back({a, m, 7, Time::Date(2026, 3, 1)});
    return out;
  }
  std::mutex mu;
  std::map<std::string, std::string> owners;
};

// The service over whatever the test put into s_, on a local port.
class ClusterServiceTest : public ::testing::Test {
 protected:
  // Call it after filling s_. The doubles are held by shared_ptr, so their fields can still be
  // changed while the server runs. The two budgets default to the service's own, and only the
  // stalled etcd test shortens them.
  void serve(Duration read_budget = kAPIReadDeadline, Duration write_budget = kAPIWriteDeadline) {
    grpcserver::ServerOptions o;
    // Port 0 lets the system choose a free port, so tests do not collide. The port in use is known
    // only after Start and is read back for the channel.
    o.listen_addr = "127.0.0.1:0";
    o.logger = logging::Logger::Discard();
    auto srv = grpcserver::Server::New(std::move(o));
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    ASSERT_TRUE(server_->Register(NewClusterServiceTable(s_, read_budget, write_budget)));
    ASSERT_TRUE(server_->Start());
    stub_ = v1::ClusterService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // A test that never reached serve has no server. The five seconds bound how long calls still
    // running may hold up the shutdown.
    if (server_) server_->Stop(std::chrono::seconds(5));
  }
  // Gives a new context for each call, since gRPC does not allow a ClientContext to be used twice.
  // The deadline keeps a hanging call from blocking the whole run.
  static std::unique_ptr<grpc::ClientContext> call() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  }
  // Calls fn(stub, ctx) and gives "<CODE>: <message>" or "OK".
  template <class Fn>
  std::string status(Fn fn) {
    auto c = call();
    grpc::Status st = fn(*stub_, c.get());
    // Goes through the server's own status type so that the code appears by name, and one string
    // comparison covers both code and message.
    return grpcserver::RpcStatus(static_cast<grpcserver::Code>(st.error_code()), st.error_message())
        .ToString();
  }
  // The full set of members: a healthy, b degraded and leading, c leaving.
  void members() {
    // Three members with different statuses, so a count or filter that mixes them up gives a wrong
    // number. The order matters too, since tests index into the list.
    members_->members = {member("a", "healthy"), member("b", "degraded"), member("c", "leaving")};
    s_.Members = members_;
  }

  ClusterGRPCServer s_;
  std::shared_ptr<fakeMembers> members_ = std::make_shared<fakeMembers>();
  std::shared_ptr<fakeLeader> leader_ = std::make_shared<fakeLeader>();
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::ClusterService::Stub> stub_;
};

// Every collaborator absent: each RPC names what it misses, and the answers
// that need none.
TEST_F(ClusterServiceTest, AbsentCollaboratorsAndFixedAnswers) {
  s_.Rebalancer = std::make_shared<fakeRebalancer>();  // a dry run is refused even so
  serve();
  using S = v1::ClusterService::Stub;
  struct tc {
    const char* name;
    // Each case makes its own request and response and returns only the status, so unary and
    // streaming calls fit the same table.
    std::function<grpc::Status(S&, grpc::ClientContext*)> fn;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"status",
       [](S& s, grpc::ClientContext* c) {
         v1::GetClusterStatusResponse r;
         return s.GetClusterStatus(c, {}, &r);
       },
       "UNAVAILABLE: cluster: health/membership unavailable"},
      {"list",
       [](S& s, grpc::ClientContext* c) {
         v1::ListMembersResponse r;
         return s.ListMembers(c, {}, &r);
       },
       "UNAVAILABLE: cluster: membership unavailable"},
      {"get member",
       [](S& s, grpc::ClientContext* c) {
         v1::GetMemberResponse r;
         return s.GetMember(c, {}, &r);
       },
       "UNAVAILABLE: cluster: membership unavailable"},
      {"add member",
       [](S& s, grpc::ClientContext* c) {
         v1::AddMemberRequest q;
         q.set_name("n");
         v1::AddMemberResponse r;
         return s.AddMember(c, q, &r);
       },
       "UNIMPLEMENTED: cluster: members self-register on start (no AddMember in the etcd "
       "membership model)"},
      {"remove member",
       [](S& s, grpc::ClientContext* c) {
         // No Evictor is set, so removal is reported as UNIMPLEMENTED, unlike the missing
         // collaborators that give UNAVAILABLE.
         v1::RemoveMemberResponse r;
         return s.RemoveMember(c, {}, &r);
       },
       "UNIMPLEMENTED: cluster: member eviction not wired"},
      {"get leader",
       [](S& s, grpc::ClientContext* c) {
         v1::GetLeaderResponse r;
         return s.GetLeader(c, {}, &r);
       },
       "UNAVAILABLE: cluster: leader elector unavailable"},
      {"transfer",
       [](S& s, grpc::ClientContext* c) {
         v1::TransferLeaderResponse r;
         return s.TransferLeader(c, {}, &r);
       },
       "UNAVAILABLE: cluster: leader elector unavailable"},
      {"rebalance dry run",
       [](S& s, grpc::ClientContext* c) {
         v1::RebalanceRequest q;
         q.set_dry_run(true);
         v1::RebalanceResponse r;
         return s.Rebalance(c, q, &r);
       },
       "UNIMPLEMENTED: cluster: rebalance dry-run not supported in v1.0"},
      {"backup",
       [](S& s, grpc::ClientContext* c) {
         v1::CreateBackupResponse r;
         return s.CreateBackup(c, {}, &r);
       },
       "UNAVAILABLE: cluster: membership/shard store unavailable"},
      {"restore",
       [](S& s, grpc::ClientContext* c) {
         v1::RestoreBackupResponse r;
         return s.RestoreBackup(c, {}, &r);
       },
       "UNAVAILABLE: cluster: shard store unavailable"},
      {"watch membership",
       [](S& s, grpc::ClientContext* c) {
         auto rd = s.WatchMembership(c, {});
         v1::WatchMembershipResponse r;
         // A streaming call shows its status only in Finish, so the loop first reads until the
         // stream ends. Here it ends without a message.
         while (rd->Read(&r)) {
         }
         return rd->Finish();
       },
       "UNAVAILABLE: cluster: membership unavailable"},
      {"watch leadership",
       [](S& s, grpc::ClientContext* c) {
         auto rd = s.WatchLeadership(c, {});
         v1::WatchLeadershipResponse r;
         while (rd->Read(&r)) {
         }
         return rd->Finish();
       },
       "UNAVAILABLE: cluster: leader elector unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(c.fn), c.want);
  }
}

TEST_F(ClusterServiceTest, StatusAndMembersOverMembershipDoubles) {
  members();
  s_.Health = std::make_shared<fakeHealth>();
  s_.Leader = leader_;
  s_.ClusterName = "qmhub-1";
  serve();

  v1::GetClusterStatusResponse st;
  // The temporary context lives until the end of the full expression, which covers the whole
  // blocking call.
  ASSERT_TRUE(stub_->GetClusterStatus(call().get(), {}, &st).ok());
  EXPECT_EQ(st.cluster_id(), "qmhub-1");
  EXPECT_EQ(st.leader_id(), "b");
  EXPECT_EQ(st.member_count(), 3);
  EXPECT_EQ(st.healthy_count(), 1) << "degraded and leaving members are not healthy";
  EXPECT_TRUE(st.quorum());
  EXPECT_FALSE(st.has_last_election_at());

  v1::ListMembersResponse all;
  ASSERT_TRUE(stub_->ListMembers(call().get(), {}, &all).ok());
  ASSERT_EQ(all.members_size(), 3);
  EXPECT_EQ(all.total_count(), 3);
  // The second entry is b, as the service keeps the order in which the members were loaded. It is
  // both degraded and leading, so role and status are seen to be set independently.
  const v1::ClusterMember& b = all.members(1);
  EXPECT_EQ(b.id(), "b");
  EXPECT_EQ(b.name(), "name-b");
  EXPECT_EQ(b.address(), "b:7443");
  EXPECT_EQ(b.role(), v1::CLUSTER_MEMBER_ROLE_LEADER);
  EXPECT_EQ(b.status(), v1::CLUSTER_MEMBER_STATUS_DEGRADED);
  EXPECT_EQ(b.version(), "");
  EXPECT_EQ(b.joined_at().nanos(), 6);
  // Second 10 less second 5: a swap of the start and heartbeat times would give -5.
  EXPECT_EQ(b.last_seen_at().seconds() - b.joined_at().seconds(), 5);
  EXPECT_EQ(all.members(0).role(), v1::CLUSTER_MEMBER_ROLE_FOLLOWER);
  EXPECT_EQ(all.members(0).status(), v1::CLUSTER_MEMBER_STATUS_HEALTHY);

  v1::ListMembersRequest left;
  // The API's LEFT stands for the stored status leaving, so only c passes the filter.
  left.set_status(v1::CLUSTER_MEMBER_STATUS_LEFT);
  v1::ListMembersResponse leaving;
  ASSERT_TRUE(stub_->ListMembers(call().get(), left, &leaving).ok());
  ASSERT_EQ(leaving.members_size(), 1);
  EXPECT_EQ(leaving.members(0).id(), "c");
  // The total counts what passed the filter, 1 here, and not the 3 members loaded.
  EXPECT_EQ(leaving.total_count(), 1);
  EXPECT_EQ(leaving.next_page_token(), "");

  v1::GetMemberRequest q;
  q.set_member_id("a");
  v1::GetMemberResponse got;
  ASSERT_TRUE(stub_->GetMember(call().get(), q, &got).ok());
  EXPECT_EQ(got.member().name(), "name-a");

  // Status texts of the API as the conversion reads them.
  members_->members = {member("u", "unhealthy"), member("x", "rebooting")};
  ASSERT_TRUE(stub_->ListMembers(call().get(), {}, &all).ok());
  // An unhealthy member is shown as unreachable, while a status the conversion does not know
  // becomes UNSPECIFIED instead of failing the call.
  EXPECT_EQ(all.members(0).status(), v1::CLUSTER_MEMBER_STATUS_UNREACHABLE);
  EXPECT_EQ(all.members(1).status(), v1::CLUSTER_MEMBER_STATUS_UNSPECIFIED);

  q.set_member_id("nope");
  // The answer names the requested id and leaves out the wrapped text of the inner error. The
  // plain error set next is passed on as INTERNAL, with the failed step in front.
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.GetMember(c, q, &got); }),
            "NOT_FOUND: member \"nope\" not found");
  members_->get_error = "etcd: timeout";
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.GetMember(c, q, &got); }),
            "INTERNAL: get member: etcd: timeout");
  members_->load_error = "etcd: timeout";
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.ListMembers(c, {}, &all); }),
            "INTERNAL: load members: etcd: timeout");
  // The status call loads the members too, so the same failure gives the same answer as for the
  // list.
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.GetClusterStatus(c, {}, &st); }),
            "INTERNAL: load members: etcd: timeout");
}

TEST_F(ClusterServiceTest, LeaderLookupAndTransfer) {
  members();
  s_.Leader = leader_;
  serve();
  v1::GetLeaderResponse r;

  // Having no leader is a normal answer: both the no-leader error and an empty id give OK with the
  // leader field unset.
  leader_->id = Unexpected(Error(kErrNoLeader));
  ASSERT_TRUE(stub_->GetLeader(call().get(), {}, &r).ok());
  EXPECT_FALSE(r.has_leader());
  leader_->id = std::string();
  ASSERT_TRUE(stub_->GetLeader(call().get(), {}, &r).ok());
  EXPECT_FALSE(r.has_leader());

  // A leader whose record has gone: its id and role alone.
  leader_->id = std::string("gone");
  ASSERT_TRUE(stub_->GetLeader(call().get(), {}, &r).ok());
  v1::ClusterMember bare;
  bare.set_id("gone");
  bare.set_role(v1::CLUSTER_MEMBER_ROLE_LEADER);
  // Comparing the serialized bytes shows that no field beyond id and role is set, which separate
  // field checks could miss.
  EXPECT_EQ(r.leader().SerializeAsString(), bare.SerializeAsString()) << r.DebugString();
  EXPECT_EQ(r.term(), 0);

  leader_->id = std::string("b");
  ASSERT_TRUE(stub_->GetLeader(call().get(), {}, &r).ok());
  EXPECT_EQ(r.leader().name(), "name-b");
  EXPECT_EQ(r.leader().role(), v1::CLUSTER_MEMBER_ROLE_LEADER);

  // Any error other than the no-leader one fails the call.
  leader_->id = Unexpected(Error("etcd: no route"));
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.GetLeader(c, {}, &r); }),
            "INTERNAL: get leader: etcd: no route");

  v1::TransferLeaderRequest tq;
  tq.set_target_member_id("a");  // not taken
  v1::TransferLeaderResponse tr;
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.TransferLeader(c, tq, &tr); }), "OK");
  EXPECT_FALSE(tr.has_new_leader());
  // Exact counts tell whether the elector was asked: 1 after this success, and 2 after the failed
  // transfer.
  EXPECT_EQ(leader_->transfers.load(), 1);
  leader_->transfer_error = "resign: lease gone";
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.TransferLeader(c, tq, &tr); }),
            "INTERNAL: transfer leadership: resign: lease gone");
  leader_->leading = false;
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.TransferLeader(c, tq, &tr); }),
            "FAILED_PRECONDITION: cluster: not the leader; transfer must run on the leader");
  // Still 2, because a node that is not leading is refused before the elector is asked.
  EXPECT_EQ(leader_->transfers.load(), 2);
}

TEST_F(ClusterServiceTest, RebalanceAndEviction) {
  auto rb = std::make_shared<fakeRebalancer>();
  // The second move has no previous owner and still counts as a reassignment, hence the 2 below.
  rb->moves = {{"ag-1", "a", "b"}, {"ag-2", "", "a"}};
  s_.Rebalancer = rb;
  std::vector<std::string> evicted;
  s_.Evictor = [&](const Context&, std::string_view id) -> Status {
    // The id is recorded before the outcome is decided, so the final list also holds the eviction
    // that failed.
    evicted.emplace_back(id);
    if (id == "stuck") return Unexpected(Error("etcd: timeout"));
    return Ok();
  };
  serve();

  v1::RebalanceResponse r;
  ASSERT_TRUE(stub_->Rebalance(call().get(), {}, &r).ok());
  EXPECT_EQ(r.reassigned_agents(), 2);
  EXPECT_EQ(r.detail(), "2 agents reassigned");
  rb->error = "cluster: no eligible members";
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.Rebalance(c, {}, &r); }),
            "INTERNAL: rebalance: cluster: no eligible members");

  v1::RemoveMemberRequest q;
  q.set_member_id("a");
  // The force flag has no way to reach the Evictor, whose signature takes only a context and an
  // id.
  q.set_force(true);
  v1::RemoveMemberResponse rr;
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.RemoveMember(c, q, &rr); }), "OK");
  q.set_member_id("stuck");
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.RemoveMember(c, q, &rr); }),
            "INTERNAL: evict member \"stuck\": etcd: timeout");
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "stuck"}));
}

TEST_F(ClusterServiceTest, BackupAndRestore) {
  members_->members = {member("a", "healthy")};
  s_.Members = members_;
  s_.Leader = leader_;
  leader_->id = std::string("a");
  auto shards = std::make_shared<fakeShards>();
  s_.ShardStore = shards;
  s_.ClusterName = "qmhub-1";
  s_.ConfigJSON = R"({"Enabled":true})";
  serve();

  v1::CreateBackupResponse b;
  ASSERT_TRUE(stub_->CreateBackup(call().get(), {}, &b).ok());
  EXPECT_EQ(b.backup_id().size(), 36u);
  // In the text form of a UUID the version digit follows 8 digits, a dash, 4 digits and another
  // dash, which puts it at index 14.
  EXPECT_EQ(b.backup_id()[14], '4') << "a version 4 UUID: " << b.backup_id();
  EXPECT_EQ(b.location(), "");
  // The snapshot travels inside the response, so its size must match the bytes sent and the
  // location stays empty.
  EXPECT_EQ(b.size_bytes(), static_cast<int64_t>(b.snapshot().size()));
  auto snap = UnmarshalSnapshot(b.snapshot());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Meta.ClusterName, "qmhub-1");
  EXPECT_EQ(snap->Meta.LeaderID, "a");
  EXPECT_EQ(snap->Members, members_->members);
  EXPECT_TRUE(snap->Shards.empty());
  EXPECT_EQ(snap->ConfigJSON, R"({"Enabled":true})");
  EXPECT_EQ(b.created_at().seconds(), snap->Meta.TakenAt.Unix());
  // Compared down to the nanosecond: the response has to reuse the snapshot's own time and not
  // read the clock again.
  EXPECT_EQ(b.created_at().nanos(), snap->Meta.TakenAt.Nanosecond());

  // A follower refuses the backup and still restores.
  leader_->leading = false;
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.CreateBackup(c, {}, &b); }),
            "FAILED_PRECONDITION: cluster: backup must run on the leader");

  v1::RestoreBackupRequest q;
  // b still holds the snapshot from the first call, since the refused one left the response as it
  // was.
  q.set_snapshot(b.snapshot());
  q.set_dry_run(true);
  v1::RestoreBackupResponse r;
  ASSERT_TRUE(stub_->RestoreBackup(call().get(), q, &r).ok());
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.detail(), "valid snapshot: 1 members, 0 shard assignments");

  // Two assignments and no members. Only ag-1 gets an owner in the store beforehand, so a restore
  // meets one conflict and one free agent.
  auto two = BuildSnapshot("qmhub-1", "a", {}, {{"ag-1", "a", 3, {}}, {"ag-2", "b", 4, {}}}, "");
  auto bytes = MarshalSnapshot(two);
  ASSERT_TRUE(bytes);
  shards->owners["ag-1"] = "z";
  q.set_snapshot(*bytes);
  ASSERT_TRUE(stub_->RestoreBackup(call().get(), q, &r).ok());
  // A dry run counts what the snapshot contains, so it says 2 although ag-1 would be refused
  // without force.
  EXPECT_EQ(r.detail(), "valid snapshot: 0 members, 2 shard assignments");
  EXPECT_EQ(shards->owners.size(), 1u) << "a dry run writes nothing";
  q.set_dry_run(false);
  ASSERT_TRUE(stub_->RestoreBackup(call().get(), q, &r).ok());
  // ag-1 already belongs to z and is skipped without failing the call; ag-2 is new, which makes
  // one restored.
  EXPECT_EQ(r.detail(), "restored 1 shard assignments (force=false)");
  EXPECT_EQ(shards->owners["ag-1"], "z");
  q.set_force(true);
  ASSERT_TRUE(stub_->RestoreBackup(call().get(), q, &r).ok());
  // With force both are written again, including ag-2 from the previous restore, so the count is 2
  // and ag-1 moves from z to a.
  EXPECT_EQ(r.detail(), "restored 2 shard assignments (force=true)");
  EXPECT_EQ(shards->owners["ag-1"], "a");

  // Damages a copy, so the bytes marshalled above stay intact. The change hits the leading magic,
  // and the snapshot is refused before anything is written to the store.
  std::string bad = *bytes;
  bad[13] = ' ';
  q.set_snapshot(bad);
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.RestoreBackup(c, q, &r); }),
            "INVALID_ARGUMENT: invalid snapshot: cluster: invalid backup snapshot: bad magic");
  q.set_snapshot("");
  // The length is checked before the magic, so empty input is reported as too short.
  EXPECT_EQ(status([&](auto& s, auto* c) { return s.RestoreBackup(c, q, &r); }),
            "INVALID_ARGUMENT: invalid snapshot: cluster: invalid backup snapshot: too short");
}

TEST_F(ClusterServiceTest, WatchMembershipSendsTheWatchedMembersChanges) {
  s_.Members = members_;
  serve();
  auto c = call();
  v1::WatchMembershipRequest q;
  q.add_member_ids("a");
  auto rd = stub_->WatchMembership(c.get(), q);
  const auto& ch = members_->events;
  // The channel is buffered, so events sent before the server has begun to read it are kept. Five
  // are sent, two of them for b, which leaves three for the watched member a.
  ch->TrySend({"updated", member("b", "healthy")});
  ch->TrySend({"updated", member("a", "degraded")});
  ch->TrySend({"joined", member("b", "healthy")});
  ch->TrySend({"joined", member("a", "healthy")});
  ch->TrySend({"left", member("a", "leaving")});
  std::vector<std::pair<std::string, v1::ClusterMembershipChangeKind>> got;
  v1::WatchMembershipResponse msg;
  const int64_t before = Time::Now().Unix();
  // Bounded by the three expected events, as a fourth Read would block while the channel is open.
  // A stream that ends early shows up as a short list.
  for (int i = 0; i < 3 && rd->Read(&msg); ++i) {
    got.emplace_back(msg.member().id(), msg.kind());
    // No leader source is set, so the watched member is reported as a follower.
    EXPECT_EQ(msg.member().role(), v1::CLUSTER_MEMBER_ROLE_FOLLOWER);
    // The time is that of the change and not one of the member's fixed dates. The second of slack
    // is needed because an event may be handled before the clock is read here.
    EXPECT_GE(msg.at().seconds(), before - 1);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, v1::ClusterMembershipChangeKind>>{
                     {"a", v1::CLUSTER_MEMBERSHIP_CHANGE_KIND_STATUS_CHANGED},
                     {"a", v1::CLUSTER_MEMBERSHIP_CHANGE_KIND_JOINED},
                     {"a", v1::CLUSTER_MEMBERSHIP_CHANGE_KIND_LEFT}}));
  // The watch closing ends the stream without an error.
  ch->Close();
  EXPECT_FALSE(rd->Read(&msg));
  EXPECT_TRUE(rd->Finish().ok());
}

TEST_F(ClusterServiceTest, WatchLeadershipAndItsObserver) {
  s_.LeaderWatch = leader_;
  serve();
  v1::WatchLeadershipResponse msg;
  {
    auto c = call();
    auto rd = stub_->WatchLeadership(c.get(), {});
    // Announce reaches only the observers present at that moment, so an event sent before the
    // server has registered its own would be lost.
    ASSERT_TRUE(Eventually([&] { return leader_->Observers() == 1; }));
    leader_->Announce({"transferred", "", false});
    leader_->Announce({"leader", "me", true});
    ASSERT_TRUE(rd->Read(&msg));
    EXPECT_TRUE(msg.has_leader()) << "no leader is an empty member, not an absent one";
    // A size of zero means that no field is set, not even a role.
    EXPECT_EQ(msg.leader().ByteSizeLong(), 0u);
    EXPECT_TRUE(msg.has_at());
    ASSERT_TRUE(rd->Read(&msg));
    EXPECT_EQ(msg.leader().id(), "me");
    EXPECT_EQ(msg.leader().role(), v1::CLUSTER_MEMBER_ROLE_LEADER);
    EXPECT_EQ(msg.term(), 0);
    // The caller cancels: the observer goes.
    c->TryCancel();
    EXPECT_FALSE(rd->Read(&msg));
    EXPECT_EQ(rd->Finish().error_code(), grpc::StatusCode::CANCELLED);
    // The server removes the observer on its own thread after it notices the cancel, so the check
    // has to wait.
    EXPECT_TRUE(Eventually([&] { return leader_->Observers() == 0; }));
  }
  // The server stops: the stream ends and its observer goes too.
  auto c = call();
  auto rd = stub_->WatchLeadership(c.get(), {});
  ASSERT_TRUE(Eventually([&] { return leader_->Observers() == 1; }));
  // Stop runs on another thread because it waits for open calls, while this thread has to read the
  // stream to its end.
  std::thread stop([&] { server_->Stop(std::chrono::seconds(5)); });
  EXPECT_FALSE(rd->Read(&msg));
  (void)rd->Finish();
  stop.join();
  // No waiting is needed here: Stop has returned, and by then the stream's handler must have
  // removed its observer.
  EXPECT_EQ(leader_->Observers(), 0u);
}

// A slow stream loses events instead of holding up the elector.
TEST(LeaderStreamObserverTest, DropsWhatDoesNotFit) {
  auto ch = std::make_shared<Channel<LeadershipEvent>>(kLeaderStreamBuffer);
  leaderStreamObserver o(ch);
  // Nothing reads the channel meanwhile, so an observer that waited for room would hang in this
  // loop. The buffer takes 32 of the 40 events, 0 to 31, and the last 8 are dropped.
  for (int i = 0; i < 40; ++i) o.OnLeadershipChange({"leader", std::to_string(i), true});
  std::vector<std::string> kept;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // With the context already cancelled, Receive still hands out what is buffered and then ends
  // instead of waiting for more.
  cancel();
  for (auto e = ch->Receive(ctx); e; e = ch->Receive(ctx)) kept.push_back(e->leader_id);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), "0");
  EXPECT_EQ(kept.back(), "31");
}

// A stalled etcd: each call answers Unavailable at its budget (reads and
// writes each their own) instead of holding its thread.
TEST_F(ClusterServiceTest, AStalledEtcdAnswersUnavailableAtTheBudget) {
  members();
  members_->stalled = true;
  s_.Health = std::make_shared<fakeHealth>();
  // Waits like the stalled members do, so the eviction too can end only through its context.
  s_.Evictor = [](const Context& ctx, std::string_view) -> Status { return Unexpected(ctx.Wait()); };
  // Two different budgets, so the number in each message tells which of them was applied: 50 ms
  // for reads, 80 ms for the removal.
  serve(50 * kMillisecond, 80 * kMillisecond);
  using S = v1::ClusterService::Stub;
  struct tc {
    const char* name;
    std::function<grpc::Status(S&, grpc::ClientContext*)> fn;
    std::string want;
  };
  const std::string read = "UNAVAILABLE: cluster: etcd did not answer within 50ms";
  const std::vector<tc> cases = {
      {"status",
       [](S& s, grpc::ClientContext* c) {
         v1::GetClusterStatusResponse r;
         return s.GetClusterStatus(c, {}, &r);
       },
       read},
      {"list",
       [](S& s, grpc::ClientContext* c) {
         v1::ListMembersResponse r;
         return s.ListMembers(c, {}, &r);
       },
       read},
      {"get member",
       [](S& s, grpc::ClientContext* c) {
         v1::GetMemberRequest q;
         q.set_member_id("a");
         v1::GetMemberResponse r;
         return s.GetMember(c, q, &r);
       },
       read},
      {"remove member",
       [](S& s, grpc::ClientContext* c) {
         v1::RemoveMemberRequest q;
         q.set_member_id("a");
         v1::RemoveMemberResponse r;
         return s.RemoveMember(c, q, &r);
       },
       "UNAVAILABLE: cluster: etcd did not answer within 80ms"},
  };
  for (const auto& c : cases) {
    // The client's own deadline is 30 seconds, far beyond both budgets, so an UNAVAILABLE here
    // comes from the service and not from the client giving up.
    EXPECT_EQ(status(c.fn), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qmhub::cluster
