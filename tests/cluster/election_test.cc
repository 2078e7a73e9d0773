/*
 * Tests leader election, first the config rules without a server, then whole campaigns against the
 * etcd of the fixture. An elector built by started reports its state changes to a StateLog, and
 * the tests wait with Eventually until an expected state appears, then compare the full sequence.
 * They also read the candidate keys straight from etcd, to check that what the elector says
 * matches what is stored. One member shows resign and stop, two show the hand-over, and a revoked
 * lease shows recovery.
 */
#include "cluster/election.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/etcd_testing.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "logging/capture_testing.h"

namespace qmhub::cluster {
namespace {

using qmhub::testing::CapturedLog;
using qmhub::testing::errText;
using qmhub::testing::Etcdctl;
using qmhub::testing::Eventually;

TEST(ElectionConfigTest, DefaultsAndValidation) {
  // Leases are in whole seconds and the fraction is cut off, so 2.9 s gives 2. Half a second would
  // give 0 and is raised to 1, while an unset duration takes the default of 3.
  EXPECT_EQ(SessionLeaseSeconds(500 * kMillisecond), 1);
  EXPECT_EQ(SessionLeaseSeconds(Duration::zero()), 3);
  EXPECT_EQ(SessionLeaseSeconds(2900 * kMillisecond), 2);

  // No connection is needed for these checks; the client only has to exist, and it is left
  // unstarted for the last check below.
  auto client = EtcdClient::New(qmhub::testing::ExternalConfig("http://127.0.0.1:1", {}));
  ASSERT_TRUE(client);
  // The empty TTL and the negative delay are deliberate: New accepts both and turns them into 3 s
  // and zero, as checked below.
  ElectionConfig good{client->get(), "m1", "/p/leader", {}, -kSecond, {}};
  struct Case {
    ElectionConfig config;
    std::string want;
  };
  // Each copy breaks one field of a valid config, so the message can only come from that field.
  ElectionConfig no_etcd = good, no_member = good, no_prefix = good;
  no_etcd.Etcd = nullptr;
  no_member.MemberID.clear();
  no_prefix.KeyPrefix.clear();
  const Case cases[] = {
      {no_etcd, "cluster: invalid etcd config: Etcd client is required"},
      {no_member, "cluster: invalid etcd config: MemberID is required"},
      {no_prefix, "cluster: invalid etcd config: KeyPrefix is required"},
  };
  for (const auto& c : cases) {
    auto e = LeaderElector::New(c.config);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.want);
  }
  auto e = LeaderElector::New(good);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->config().SessionTTL, 3 * kSecond);
  EXPECT_EQ((*e)->config().ReCampaignDelay, Duration::zero());
  EXPECT_EQ((*e)->State(), "unknown");
  EXPECT_FALSE((*e)->IsLeader());
  EXPECT_TRUE(Is((*e)->Resign(Context::Background()), kErrNotStarted));
  EXPECT_TRUE(Is((*e)->LeaderID(Context::Background()).error(), kErrNotStarted));
  // The etcd client must run first.
  EXPECT_TRUE(Is((*e)->Start(Context::Background()), kErrNotStarted));
}

class StateLog : public LeadershipObserver {
 public:
  // Events may arrive on another thread than the one that polls the log, so each access takes the
  // lock and readers get copies.
  void OnLeadershipChange(const LeadershipEvent& e) override {
    std::lock_guard g(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> States() const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.state);
    return out;
  }
  std::vector<LeadershipEvent> Events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // Goes through States, which takes the lock itself. Locking here too would deadlock, as
  // std::mutex is not recursive.
  size_t Count(std::string_view state) const {
    size_t n = 0;
    for (const auto& s : States()) n += s == state;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LeadershipEvent> events_;
};

class ElectionTest : public qmhub::testing::EtcdFixture {
 protected:
  void TearDown() override {
    // The electors hold a raw pointer to the fixture's client, so they have to be gone before the
    // fixture is torn down.
    electors_.clear();
    EtcdFixture::TearDown();
  }

  // Builds and starts an elector for one member under the shared prefix. The observer is added
  // before Start, as the first "campaigning" event could otherwise be missed. The returned
  // reference stays valid when the vector grows, because the vector holds pointers.
  LeaderElector& started(const std::string& member, std::shared_ptr<StateLog> log,
                         Duration recampaign = Duration::zero()) {
    ElectionConfig c{client_.get(), member, prefix_ + "/leader", {}, recampaign, cap_.log};
    auto e = LeaderElector::New(c);
    EXPECT_TRUE(e);
    (*e)->AddObserver(std::move(log));
    auto st = (*e)->Start(ctx_);
    EXPECT_TRUE(st) << errText(st);
    electors_.push_back(std::move(*e));
    return *electors_.back();
  }

  // The slash at the end limits the range to the keys below the election prefix, one for each
  // campaigning member.
  std::vector<KeyValue> candidates() {
    auto got = client_->Get(ctx_, prefix_ + "/leader/", OpOptions{.prefix = true});
    return got ? got->kvs : std::vector<KeyValue>{};
  }

  std::vector<std::unique_ptr<LeaderElector>> electors_;
};

TEST_F(ElectionTest, SingleMemberLeadsAndResignsToLeadAgain) {
  auto log = std::make_shared<StateLog>();
  auto& e = started("m1", log);
  ASSERT_TRUE(Eventually([&] { return e.IsLeader(); }));
  EXPECT_EQ(log->States(), (std::vector<std::string>{"campaigning", "leader"}));
  auto leader_event = log->Events().back();
  EXPECT_TRUE(leader_event.self);
  EXPECT_EQ(leader_event.leader_id, "m1");
  EXPECT_EQ(e.State(), "leader");
  auto id = e.LeaderID(ctx_);
  ASSERT_TRUE(id) << errText(id);
  EXPECT_EQ(*id, "m1");

  // One key, named by the session lease in lower-case hex, holding the id.
  auto keys = candidates();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, prefix_ + "/leader/" + LeaseHex(keys[0].lease));
  EXPECT_EQ(keys[0].value, "m1");
  // Reads the key a second time with the command-line tool, so the naming is confirmed without
  // this client's own code.
  std::string out = Etcdctl(endpoint_, "get --prefix " + prefix_ + "/leader/");
  EXPECT_NE(out.find(LeaseHex(keys[0].lease)), std::string::npos) << out;
  auto ttl = client_->TimeToLive(ctx_, keys[0].lease);
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->granted_ttl, 3) << "SessionTTL 0 asks for 3 s";

  // With nobody else in the queue and no delay, the member that resigns campaigns and wins again,
  // which adds three events to the first two.
  ASSERT_TRUE(e.Resign(ctx_));
  ASSERT_TRUE(Eventually([&] { return log->Count("leader") == 2; }));
  EXPECT_EQ(log->States(), (std::vector<std::string>{"campaigning", "leader", "resigned",
                                                     "campaigning", "leader"}));

  ASSERT_TRUE(e.Stop(ctx_));
  EXPECT_EQ(e.State(), "unknown");
  EXPECT_FALSE(e.IsLeader());
  EXPECT_TRUE(candidates().empty()) << "stop resigns and closes the session";
  EXPECT_EQ(log->Events().size(), 5u) << "no event announces the stop";
  EXPECT_TRUE(Is(e.Resign(ctx_), kErrNotStarted));
  EXPECT_EQ(cap_.Records("leader elector stopped").size(), 1u);
}

TEST_F(ElectionTest, TwoMembersTransferAndHandOverOnStop) {
  auto log1 = std::make_shared<StateLog>();
  auto log2 = std::make_shared<StateLog>();
  // The one-second delay holds m1 back after the transfer, so that m2 takes over before m1 queues
  // again.
  auto& first = started("m1", log1, kSecond);
  ASSERT_TRUE(Eventually([&] { return first.IsLeader(); }));
  auto& second = started("m2", log2);
  // Two keys mean that m2 is already queued behind the leader; a transfer before that would have
  // no successor waiting.
  ASSERT_TRUE(Eventually([&] { return candidates().size() == 2; }));
  EXPECT_EQ(second.State(), "campaigning");

  // A command to the member that does not lead: no error, no event.
  size_t before = log2->Events().size();
  EXPECT_TRUE(second.TransferLeadership(ctx_));
  EXPECT_TRUE(second.Resign(ctx_));
  EXPECT_EQ(log2->Events().size(), before);

  ASSERT_TRUE(first.TransferLeadership(ctx_));
  ASSERT_TRUE(Eventually([&] { return second.IsLeader(); }));
  ASSERT_TRUE(Eventually([&] { return log1->Count("campaigning") == 2; }));
  // A transfer is logged as "transferred", where Resign gives "resigned"; after both, the member
  // campaigns again.
  EXPECT_EQ(log1->States(),
            (std::vector<std::string>{"campaigning", "leader", "transferred", "campaigning"}));
  EXPECT_EQ(*first.LeaderID(ctx_), "m2");
  EXPECT_EQ(*second.LeaderID(ctx_), "m2");
  EXPECT_FALSE(first.IsLeader());

  // The leader's stop deletes its key at once; the other leads.
  ASSERT_TRUE(second.Stop(ctx_));
  // Read directly after Stop, without polling: the key must be gone when the call returns, not
  // when its lease runs out.
  auto left = candidates();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].value, "m1");
  ASSERT_TRUE(Eventually([&] { return first.IsLeader(); }));
  EXPECT_EQ(*first.LeaderID(ctx_), "m1");
}

TEST_F(ElectionTest, LostSessionCampaignsAgain) {
  auto log = std::make_shared<StateLog>();
  auto& e = started("m1", log);
  ASSERT_TRUE(Eventually([&] { return e.IsLeader(); }));
  auto keys = candidates();
  ASSERT_EQ(keys.size(), 1u);
  // Revoking a lease makes etcd delete the keys attached to it, which ends the session under a
  // running leader.
  ASSERT_TRUE(client_->RevokeLease(ctx_, keys[0].lease));
  ASSERT_TRUE(Eventually([&] { return log->Count("leader") == 2; }));
  auto states = log->States();
  // Entries 0 and 1 are the first campaign and win, so the loss comes at 2 and the new campaign at
  // 3.
  EXPECT_EQ(states[2], "lost");
  EXPECT_EQ(states[3], "campaigning");
  auto now = candidates();
  ASSERT_EQ(now.size(), 1u);
  // The old lease can't be used again, so the new key has to hang on a new one.
  EXPECT_NE(now[0].lease, keys[0].lease);
  EXPECT_EQ(client_->KeepAliveFailures(), 0) << "a session's end is not a member lease failure";
}

}  // namespace
}  // namespace qmhub::cluster
