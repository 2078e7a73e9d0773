/*
 * Tests shard ownership records against a real etcd, along with the manager that spreads agents
 * over members by a hash ring. The store tests write through ShardStore and use Etcdctl to read or
 * plant raw values behind its back. The manager tests feed a fake membership source, whose events
 * reach the manager as an observer and lead to a rebalance pass that writes to the same store.
 * Passes run apart from the test's own thread, so results are polled with Eventually before they
 * are asserted. Started managers are kept by the fixture and stopped before the etcd client goes
 * away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/etcd_testing.h"
#include "cluster/shard_manager.h"
#include "cluster/shard_store.h"
#include "cluster/snapshot.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "logging/capture_testing.h"

namespace qmhub::cluster {
namespace {

using qmhub::testing::CapturedLog;
using qmhub::testing::errText;
using qmhub::testing::Etcdctl;
using qmhub::testing::Eventually;

class ShardEtcdTest : public qmhub::testing::EtcdFixture {
 protected:
  void SetUp() override {
    EtcdFixture::SetUp();
    // Leaves store_ null when the fixture is not ready, as there is nothing to build it on.
    if (!Ready()) return;
    // The added slash is trimmed again by the store, so keys still read prefix_ + "/shards/...".
    // The store gets a raw pointer; the fixture keeps ownership of the client.
    store_ = *ShardStore::New(client_.get(), prefix_ + "/", cap_.log);
  }
  void TearDown() override {
    // Managers go first, because their passes use the store and its client. The result is ignored,
    // since a test may have stopped its manager already.
    for (auto& m : managers_) (void)m->Stop(ctx_);
    EtcdFixture::TearDown();
  }
  // Etcd reports its current revision with any read, even of a missing key, and raises it with
  // each write that changes data. Equal values before and after a step therefore mean that nothing
  // was written in between.
  int64_t revision() {
    auto r = client_->Get(ctx_, "/qmhub-test/none");
    return r ? r->revision : -1;
  }

  std::shared_ptr<ShardStore> store_;
  std::vector<std::shared_ptr<ShardManager>> managers_;
};

TEST(ShardStoreConfigTest, Validation) {
  // The client is never started, so no server is needed and the address is not dialled.
  auto client = EtcdClient::New(qmhub::testing::ExternalConfig("http://127.0.0.1:1", {}));
  EXPECT_EQ(ShardStore::New(nullptr, "/p").error().message(),
            "cluster: invalid etcd config: Etcd client is required");
  EXPECT_EQ(ShardStore::New(client->get(), "").error().message(),
            "cluster: invalid etcd config: KeyPrefix is required");
  // All trailing slashes are dropped, so "/p//" and "/p" lead to the same keys.
  auto s = *ShardStore::New(client->get(), "/p//");
  EXPECT_EQ(s->ShardsPrefix(), "/p/shards/");
  EXPECT_EQ(s->agentFromKey("/p/shards/a1"), "a1");
  // A key outside the shards prefix comes back whole and is not cut at a wrong place.
  EXPECT_EQ(s->agentFromKey("/other/a1"), "/other/a1");
  EXPECT_TRUE(Is(s->Get(Context::Background(), "a1").error(), kErrNotStarted));

  // Unknown keys are ignored and a missing updated_at reads as the zero time. A time that is
  // present but unreadable is an error, as the last check shows.
  auto rec = unmarshalShard(R"({"member_id":"m1","extra":1})");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->updated_at.IsZero());
  EXPECT_FALSE(unmarshalShard("[1]"));
  EXPECT_FALSE(unmarshalShard(R"({"updated_at":"yesterday"})"));
}

TEST_F(ShardEtcdTest, AssignGetAndCompareAndSet) {
  auto a = store_->Assign(ctx_, "a1", "m1");
  ASSERT_TRUE(a) << errText(a);
  std::string value =
      Etcdctl(endpoint_, "get " + prefix_ + "/shards/a1 --print-value-only");
  // Reads the stored text itself, because other programs may depend on it: member_id comes first
  // and the time is in UTC, ending in Z. The newline is added by etcdctl.
  EXPECT_TRUE(value.starts_with(R"({"member_id":"m1","updated_at":")")) << value;
  EXPECT_TRUE(value.ends_with("Z\"}\n")) << value;
  auto got = store_->Get(ctx_, "a1");
  ASSERT_TRUE(got);
  // Assign returns the version that a later Get sees, so a caller can go straight on to AssignIf
  // without reading again.
  EXPECT_EQ(got->Version, a->Version);
  EXPECT_EQ(got->MemberID, "m1");
  EXPECT_EQ(got->UpdatedAt, a->UpdatedAt);

  // Version 0 means "only if there is no record yet", so it must fail on a1 and leave m1 in place.
  auto create = store_->AssignIf(ctx_, "a1", "m2", 0);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message(),
            "cluster: shard version conflict: agent \"a1\" expected version 0");
  // Both calls use the version read above. The first one changes the record and with it the
  // version, so the second must be refused: only one of two writers with the same view can win.
  auto once = store_->AssignIf(ctx_, "a1", "m2", got->Version);
  ASSERT_TRUE(once) << errText(once);
  auto twice = store_->AssignIf(ctx_, "a1", "m3", got->Version);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), kErrShardVersionConflict));
  ASSERT_TRUE(store_->AssignIf(ctx_, "a9", "m1", 0)) << "version 0 creates a missing record";

  // The refused delete names both the expected and the current version, here the one that the
  // successful AssignIf produced.
  auto stale = store_->DeleteIf(ctx_, "a1", got->Version);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().message().ends_with(
      "agent \"a1\" expected version " + std::to_string(got->Version) + ", have " +
      std::to_string(once->Version)))
      << stale.error().message();
  EXPECT_TRUE(store_->DeleteIf(ctx_, "a1", once->Version));
  EXPECT_TRUE(store_->DeleteIf(ctx_, "a1", once->Version)) << "a missing record is gone already";
  EXPECT_TRUE(Is(store_->Get(ctx_, "a1").error(), kErrShardNotFound));
  // The unconditional delete treats a missing record as success too, so it can be repeated.
  EXPECT_TRUE(store_->Delete(ctx_, "a1"));
}

TEST_F(ShardEtcdTest, ListSortsAndSkipsMalformed) {
  // Written out of order, so a sorted result cannot come from the order of insertion.
  for (const char* a : {"c", "a", "b"}) ASSERT_TRUE(store_->Assign(ctx_, a, "m1"));
  // Planted past the store, which would not write such a value itself.
  Etcdctl(endpoint_, "put " + prefix_ + "/shards/bad not-json");
  auto list = store_->List(ctx_);
  ASSERT_TRUE(list) << errText(list);
  std::vector<std::string> agents;
  for (const auto& s : *list) agents.push_back(s.AgentID);
  EXPECT_EQ(agents, (std::vector<std::string>{"a", "b", "c"}));
  auto skipped = cap_.Records("skipping malformed shard record");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].value("key", ""), prefix_ + "/shards/bad");
  // List passes over the bad record with one log line, so that a single broken value does not hide
  // the others. Get was asked for exactly this record and must report it.
  auto dec = store_->Get(ctx_, "bad");
  ASSERT_FALSE(dec);
  EXPECT_TRUE(dec.error().message().starts_with("decode shard \"bad\": "));
}

TEST_F(ShardEtcdTest, WatchReportsSetsAndDeletions) {
  auto [wctx, cancel] = WithCancel(ctx_);
  // Opened before the first write, so that neither the set nor the deletion can be missed.
  auto ch = store_->Watch(wctx);
  ASSERT_TRUE(ch) << errText(ch);
  auto a = *store_->Assign(ctx_, "a1", "m7");
  Etcdctl(endpoint_, "put " + prefix_ + "/shards/junk nope");  // no event
  ASSERT_TRUE(store_->Delete(ctx_, "a1"));
  auto set = (*ch)->Receive(ctx_);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Type, "set");
  EXPECT_EQ(set->AgentID, "a1");
  EXPECT_EQ(set->Version, a.Version);
  // The unreadable record was written between the two, so receiving the deletion next shows that
  // it produced no event.
  auto del = (*ch)->Receive(ctx_);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Type, "deleted");
  // An etcd delete event has no value of its own, so the last owner has to be taken from the
  // record as it was before.
  EXPECT_EQ(del->MemberID, "m7");
  EXPECT_GT(del->Version, a.Version);
  cancel();
  // Closing follows the cancel with some delay, hence the polling.
  EXPECT_TRUE(Eventually([&] { return (*ch)->Closed(); }));
}

// ---- the manager ----

class fakeMembers : public membershipSource {
 public:
  void AddObserver(std::shared_ptr<MembershipObserver> o) override {
    std::lock_guard g(mu);
    observers.push_back(std::move(o));
  }
  Result<std::vector<Member>> LoadMembers(const Context&) override {
    std::lock_guard g(mu);
    return members;
  }
  void RemoveObserver(const std::shared_ptr<MembershipObserver>& o) override {
    std::lock_guard g(mu);
    std::erase(observers, o);
  }
  // Calls the observers from a copy, outside the lock, so that an observer may add or remove
  // itself without a deadlock. The members list is not changed, so LoadMembers keeps returning
  // what the test put there.
  void emit(const std::string& type, const std::string& id, const std::string& status) {
    std::vector<std::shared_ptr<MembershipObserver>> obs;
    {
      std::lock_guard g(mu);
      obs = observers;
    }
    MemberEvent ev{type, Member{}};
    ev.member.id = id;
    ev.member.status = status;
    for (auto& o : obs) o->OnMembershipChange(ev);
  }
  // Guards both lists, since a manager may call in from a thread other than the test's.
  std::mutex mu;
  std::vector<Member> members;
  std::vector<std::shared_ptr<MembershipObserver>> observers;
};

std::vector<Member> healthy(std::initializer_list<const char*> ids) {
  std::vector<Member> out;
  for (const char* id : ids) {
    Member m;
    m.id = id;
    m.status = "healthy";
    out.push_back(m);
  }
  return out;
}

class moveLog : public RebalanceObserver {
 public:
  // May run on a manager's thread while the test polls Moves, so both take the lock and Moves
  // returns a copy.
  void OnRebalance(const std::vector<ShardMove>& moves) override {
    std::lock_guard g(mu);
    all.insert(all.end(), moves.begin(), moves.end());
  }
  std::vector<ShardMove> Moves() {
    std::lock_guard g(mu);
    return all;
  }
  std::mutex mu;
  std::vector<ShardMove> all;
};

class ShardManagerTest : public ShardEtcdTest {
 protected:
  // Starts a manager on the given source. Without a store it uses the fixture's, and the zero
  // cooldown lets passes follow events without a wait.
  std::shared_ptr<ShardManager> started(std::shared_ptr<fakeMembers> src,
                                        std::shared_ptr<shardAccess> store = nullptr,
                                        Duration cooldown = Duration::zero()) {
    ShardManagerConfig c;
    c.Membership = src;
    c.Store = store ? store : store_;
    c.RebalanceCooldown = cooldown;
    // Read at each check and shared by all managers of the test, so changing leader_ also affects
    // those already running. It is atomic because passes read it from other threads.
    c.LeaderCheck = [this] { return leader_.load(); };
    c.Logger = cap_.log;
    auto m = ShardManager::New(c);
    EXPECT_TRUE(m) << errText(m);
    EXPECT_TRUE((*m)->Start(ctx_));
    managers_.push_back(*m);
    return *m;
  }
  std::map<std::string, std::string> owners() {
    std::map<std::string, std::string> out;
    auto list = store_->List(ctx_);
    if (list) {
      for (const auto& s : *list) out[s.AgentID] = s.MemberID;
    }
    return out;
  }
  std::atomic<bool> leader_{true};
};

TEST(ShardManagerConfigTest, Validation) {
  // Membership is checked before the store: the empty config lacks both, and only the first is
  // named.
  EXPECT_EQ(ShardManager::New({}).error().message(),
            "cluster: invalid etcd config: Membership source is required");
  ShardManagerConfig c;
  c.Membership = std::make_shared<fakeMembers>();
  EXPECT_EQ(ShardManager::New(c).error().message(),
            "cluster: invalid etcd config: Store is required");
}

TEST_F(ShardManagerTest, MovesFollowTheRingOnTheLeader) {
  auto src = std::make_shared<fakeMembers>();
  src->members = healthy({"m1", "m2", "m3"});
  // Loaded along with the rest but unhealthy, so m4 must stay out of the ring.
  Member down;
  down.id = "m4";
  down.status = "unhealthy";
  src->members.push_back(down);
  auto mgr = started(src);
  auto moves = std::make_shared<moveLog>();
  mgr->AddObserver(moves);
  EXPECT_EQ(mgr->Members(), (std::vector<std::string>{"m1", "m2", "m3"}));

  std::vector<std::string> agents;
  // Forty random ids make it very unlikely that m2 gets none: with an even split the chance is
  // (2/3)^40, about one in ten million.
  for (int i = 0; i < 40; ++i) agents.push_back(NewUUIDv4());
  for (const auto& a : agents) ASSERT_TRUE(mgr->AssignAgent(ctx_, a));
  // A second ring with the same members works out the expected owners independently of the
  // manager. This holds because placement depends only on the member names.
  HashRing full;
  for (const char* m : {"m1", "m2", "m3"}) full.Add(m);
  std::set<std::string> of_m2;
  for (const auto& a : agents) {
    if (full.Get(a).first == "m2") of_m2.insert(a);
  }
  ASSERT_FALSE(of_m2.empty());

  src->emit("updated", "m2", "unhealthy");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [a, m] : owners()) {
      if (m == "m2") return false;
    }
    return true;
  }));
  // Observers hear of the moves after their writes, so they may trail them.
  EXPECT_TRUE(Eventually([&] { return moves->Moves().size() >= of_m2.size(); }));
  std::set<std::string> moved_away;
  // Taking a member off a consistent hash ring moves only the agents it owned. A move from m1 or
  // m3 would mean that agents were shuffled without need.
  for (const auto& mv : moves->Moves()) {
    EXPECT_EQ(mv.From, "m2");
    EXPECT_NE(mv.To, "m2");
    moved_away.insert(mv.AgentID);
  }
  EXPECT_EQ(moved_away, of_m2);

  // With m2 back the ring is the same as at the start, so exactly the same agents must return to
  // it, no more and no fewer.
  src->emit("updated", "m2", "healthy");
  ASSERT_TRUE(Eventually([&] {
    std::set<std::string> back;
    for (const auto& [a, m] : owners()) {
      if (m == "m2") back.insert(a);
    }
    return back == of_m2;
  }));
  // The pass logs once its writes are done, so the record may trail them.
  EXPECT_TRUE(Eventually([&] { return cap_.Records("rebalanced").size() >= 2; }));
}

TEST_F(ShardManagerTest, FollowerWritesNothing) {
  auto src = std::make_shared<fakeMembers>();
  src->members = healthy({"m1"});
  leader_ = false;
  auto mgr = started(src);
  // The owner "gone" is no member, so a leader's pass would move this record to m1. That way the
  // empty result below shows restraint, not a lack of work.
  ASSERT_TRUE(store_->Assign(ctx_, "a1", "gone"));
  // A follower still answers from its ring, but leaves no record behind.
  auto owner = mgr->AssignAgent(ctx_, "a2");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, "m1");
  EXPECT_TRUE(Is(store_->Get(ctx_, "a2").error(), kErrShardNotFound));
  // Comparing revisions also catches a write that would put back the same value.
  int64_t before = revision();
  auto moves = mgr->Rebalance(ctx_);
  ASSERT_TRUE(moves);
  EXPECT_TRUE(moves->empty());
  EXPECT_EQ(revision(), before);
}

TEST_F(ShardManagerTest, OwnerStoresNothingAndAssignAgentRaces) {
  auto src = std::make_shared<fakeMembers>();
  src->members = healthy({"m1"});
  auto mgr = started(src);
  // Owner only computes the answer, while AssignAgent also creates the record; the two checks
  // after each call show the difference.
  EXPECT_EQ(*mgr->Owner(ctx_, "a1"), "m1");
  EXPECT_TRUE(Is(store_->Get(ctx_, "a1").error(), kErrShardNotFound));
  EXPECT_EQ(*mgr->AssignAgent(ctx_, "a1"), "m1");
  EXPECT_EQ(store_->Get(ctx_, "a1")->MemberID, "m1");

  // Two managers whose rings disagree race for a new agent: both answer
  // what the winner stored.
  auto other_src = std::make_shared<fakeMembers>();
  other_src->members = healthy({"m2"});
  auto other = started(other_src);
  // Its first pass moves every record to m2; let it finish first.
  ASSERT_TRUE(Eventually([&] { return other->Passes() >= 1; }));
  for (int round = 0; round < 10; ++round) {
    std::string agent = "race-" + std::to_string(round);
    // Each thread fills its own result, and both are read only after the joins, so no lock is
    // needed.
    Result<std::string> r1, r2;
    std::thread t1([&] { r1 = mgr->AssignAgent(ctx_, agent); });
    std::thread t2([&] { r2 = other->AssignAgent(ctx_, agent); });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1 && r2);
    // The rings say m1 and m2, so equal answers mean that the loser read back the winner's record
    // instead of trusting its own ring.
    EXPECT_EQ(*r1, *r2);
    EXPECT_EQ(store_->Get(ctx_, agent)->MemberID, *r1);
  }

  auto empty_src = std::make_shared<fakeMembers>();
  auto lonely = started(empty_src);
  EXPECT_TRUE(Is(lonely->Owner(ctx_, "new").error(), kErrNoEligibleMembers));
  EXPECT_TRUE(Is(lonely->AssignAgent(ctx_, "new").error(), kErrNoEligibleMembers));
  // Stopping is final: later calls fail with kErrNotStarted, even for a1, which has a stored
  // record, and the manager cannot be started again.
  ASSERT_TRUE(lonely->Stop(ctx_));
  EXPECT_TRUE(Is(lonely->Owner(ctx_, "a1").error(), kErrNotStarted));
  EXPECT_TRUE(Is(lonely->Rebalance(ctx_).error(), kErrNotStarted));
  EXPECT_TRUE(Is(lonely->Start(ctx_), kErrAlreadyStopped));
}

// Changes every listed record behind the manager's back, between its list
// and its writes.
class racingStore : public shardAccess {
 public:
  explicit racingStore(std::shared_ptr<ShardStore> s) : s_(std::move(s)) {}
  Result<ShardAssignment> AssignIf(const Context& ctx, std::string_view a, std::string_view m,
                                   int64_t v) override {
    return s_->AssignIf(ctx, a, m, v);
  }
  Result<ShardAssignment> Get(const Context& ctx, std::string_view a) override {
    return s_->Get(ctx, a);
  }
  Result<std::vector<ShardAssignment>> List(const Context& ctx) override {
    auto list = s_->List(ctx);
    // Writes each record again with the same member, which changes only its version. The list
    // returned was read before that, so a conditional write based on it must conflict.
    if (list && race) {
      for (const auto& r : *list) (void)s_->Assign(ctx, r.AgentID, r.MemberID);
    }
    return list;
  }
  std::atomic<bool> race{false};

 private:
  std::shared_ptr<ShardStore> s_;
};

TEST_F(ShardManagerTest, ChangedRecordIsSkippedUntilTheNextPass) {
  auto src = std::make_shared<fakeMembers>();
  src->members = healthy({"m1"});
  auto racing = std::make_shared<racingStore>(store_);
  auto mgr = started(src, racing);
  // Waits out the pass made at start, so that it cannot move the record planted next.
  ASSERT_TRUE(Eventually([&] { return mgr->Passes() >= 1; }));
  ASSERT_TRUE(store_->Assign(ctx_, "a1", "elsewhere"));
  racing->race = true;
  // The conflict is logged and skipped, and the pass as a whole still succeeds with no moves.
  auto moves = mgr->Rebalance(ctx_);
  ASSERT_TRUE(moves);
  EXPECT_TRUE(moves->empty());
  auto skips = cap_.Records("rebalance skip (version conflict; next cycle)");
  ASSERT_FALSE(skips.empty());
  EXPECT_EQ(skips[0].value("agent", ""), "a1");
  racing->race = false;
  // With the race off, a fresh list carries the current version and the same move goes through.
  moves = mgr->Rebalance(ctx_);
  ASSERT_TRUE(moves);
  EXPECT_EQ(*moves, (std::vector<ShardMove>{{"a1", "elsewhere", "m1"}}));
}

TEST_F(ShardManagerTest, BurstOfEventsCostsAtMostTwoPasses) {
  auto src = std::make_shared<fakeMembers>();
  src->members = healthy({"m1"});
  const Duration cooldown = 300 * kMillisecond;
  auto mgr = started(src, nullptr, cooldown);
  ASSERT_TRUE(Eventually([&] { return mgr->Passes() == 1; }));
  // The ids repeat as n0 to n3, so twenty events add four members, which with m1 makes five.
  for (int i = 0; i < 20; ++i) src->emit("joined", "n" + std::to_string(i % 4), "healthy");
  ASSERT_TRUE(Eventually([&] { return mgr->Passes() >= 2; }));
  // Leaves time for three more cooldowns, so that surplus passes would show up in the count.
  std::this_thread::sleep_for(3 * cooldown);
  // One pass at start and at most two for the burst.
  EXPECT_LE(mgr->Passes(), 3);
  EXPECT_EQ(mgr->Members().size(), 5u);
}

// ---- restore into the store ----

TEST_F(ShardEtcdTest, RestoreWithAndWithoutForce) {
  // a1 already has an owner, so without force only a2 and a3 are written, giving 2. Repeating it
  // writes 0, as all three now exist, and force writes all 3 and gives a1 back to "old".
  ASSERT_TRUE(store_->Assign(ctx_, "a1", "now"));
  auto snap = BuildSnapshot("c", "", {},
                            {{"a1", "old", 1, {}}, {"a2", "old", 2, {}}, {"a3", "old", 3, {}}},
                            "");
  auto first = RestoreShards(ctx_, *store_, snap, false);
  ASSERT_TRUE(first.status) << errText(first.status);
  EXPECT_EQ(first.written, 2);
  EXPECT_EQ(store_->Get(ctx_, "a1")->MemberID, "now");
  auto again = RestoreShards(ctx_, *store_, snap, false);
  EXPECT_TRUE(again.status);
  EXPECT_EQ(again.written, 0);
  auto forced = RestoreShards(ctx_, *store_, snap, true);
  EXPECT_TRUE(forced.status);
  EXPECT_EQ(forced.written, 3);
  EXPECT_EQ(store_->Get(ctx_, "a1")->MemberID, "old");

  auto none = RestoreShards(ctx_, *store_, BuildSnapshot("c", "", {}, {}, ""), true);
  EXPECT_TRUE(none.status);
  EXPECT_EQ(none.written, 0);

  // With the client stopped the first write fails. The restore ends there, names the shard it was
  // at and reports how many were written before it, here none.
  ASSERT_TRUE(client_->Stop(ctx_));
  auto failed = RestoreShards(ctx_, *store_, snap, true);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.written, 0);
  EXPECT_TRUE(failed.status.error().message().starts_with("restore \"a1\": "));
  client_.reset();
}

}  // namespace
}  // namespace qmhub::cluster
