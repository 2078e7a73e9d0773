/*
 * Drives FencingManager, the guard that admits or refuses operations by quorum and epoch, first
 * over in-memory doubles and then against a running etcd. FakeRig joins the doubles to one
 * manager; tests then feed it health and leadership events and read back Guard, Fenced,
 * CurrentEpoch and the observer's record. The etcd tests let managers raise a shared epoch key and
 * write higher values beside them to see who gets fenced. A manager is used in one order here:
 * New, AddObserver, Start, events and guards, Stop. The last test freezes an etcd process to bring
 * on a loss of quorum.
 */
#include "cluster/fencing.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/etcd_testing.h"
#include "cluster/membership.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "logging/capture_testing.h"
#include "kit/service_testing.h"

namespace qmhub::cluster {
namespace {

using qmhub::testing::CapturedLog;
using qmhub::testing::errText;
using qmhub::testing::Etcdctl;
using qmhub::testing::Eventually;

// Quorum source set by hand. Changing the quorum field tells nobody; a test has to call
// OnHealthChange on a stored observer, or on the manager itself, to deliver a change.
class fakeQuorum : public fencingQuorum {
 public:
  void AddObserver(std::shared_ptr<HealthObserver> o) override {
    std::lock_guard g(mu);
    observers.push_back(std::move(o));
  }
  std::string Quorum() const override {
    std::lock_guard g(mu);
    return quorum;
  }
  void RemoveObserver(const std::shared_ptr<HealthObserver>& o) override {
    std::lock_guard g(mu);
    // Matches by shared_ptr identity, so the manager has to pass the same pointer it added, or the
    // emptiness checks after Stop fail.
    std::erase(observers, o);
  }
  mutable std::mutex mu;
  std::string quorum{"quorum"};
  std::vector<std::shared_ptr<HealthObserver>> observers;
};

class fakeLeadership : public fencingLeadership {
 public:
  void AddObserver(std::shared_ptr<LeadershipObserver> o) override {
    std::lock_guard g(mu);
    observers.push_back(std::move(o));
  }
  void RemoveObserver(const std::shared_ptr<LeadershipObserver>& o) override {
    std::lock_guard g(mu);
    std::erase(observers, o);
  }
  std::mutex mu;
  std::vector<std::shared_ptr<LeadershipObserver>> observers;
};

// A watch that never delivers and ends with its context.
class idleWatch : public WatchStream {
 public:
  explicit idleWatch(Context ctx) : ctx_(std::move(ctx)) {}
  std::optional<WatchResponse> Next() override {
    (void)ctx_.Wait();
    return std::nullopt;
  }
  void Cancel() override {}

 private:
  Context ctx_;
};

// An etcd of one absent key whose compare-and-set never holds.
class fakeEtcd : public fencingEtcd {
 public:
  Result<GetResult> Get(const Context&, std::string_view, const OpOptions&) override {
    return GetResult{};
  }
  Result<TxnResult> Txn(const Context&, std::vector<Compare>, std::vector<Op>) override {
    // Counts each attempt, while the default result reports that the compare did not hold, so a
    // bump retries until its own limit.
    ++txns;
    return TxnResult{};
  }
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, std::string_view,
                                             const OpOptions&) override {
    return std::unique_ptr<WatchStream>(new idleWatch(ctx));
  }
  std::atomic<int> txns{0};
};

class fenceLog : public FenceObserver {
 public:
  void OnFence(bool f) override {
    std::lock_guard g(mu);
    seen.push_back(f);
  }
  // Returns a copy taken under the lock, so a test can compare it while the manager may still
  // report further changes.
  std::vector<bool> Seen() {
    std::lock_guard g(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<bool> seen;
};

struct FakeRig {
  std::shared_ptr<fakeQuorum> quorum = std::make_shared<fakeQuorum>();
  std::shared_ptr<fakeLeadership> leadership = std::make_shared<fakeLeadership>();
  std::shared_ptr<fakeEtcd> etcd = std::make_shared<fakeEtcd>();
  std::shared_ptr<fenceLog> fences = std::make_shared<fenceLog>();
  CapturedLog cap;

  // Adds the fence observer before the caller can run Start, so the record covers the start too.
  // An empty mode is passed on as it is, and New turns it into read_only.
  std::shared_ptr<FencingManager> make(std::string mode = "") {
    auto m = FencingManager::New({quorum, leadership, etcd, "/p/", std::move(mode), cap.log});
    EXPECT_TRUE(m) << errText(m);
    (*m)->AddObserver(fences);
    return *m;
  }
};

TEST(FencingConfigTest, ModesAndValidation) {
  EXPECT_EQ(*ParseFenceMode("graceful"), "graceful");
  // Mode names are matched with their case: read_only is accepted elsewhere in these tests,
  // READ_ONLY is not.
  auto bad = ParseFenceMode("READ_ONLY");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cluster: invalid etcd config: unknown fence mode \"READ_ONLY\"");
  EXPECT_TRUE(Is(bad.error(), kErrInvalidConfig));

  FakeRig r;
  // The two trailing slashes and the empty mode are deliberate: the end of the test expects the
  // key /p/fence/epoch and the mode read_only.
  FencingManagerConfig good{r.quorum, r.leadership, r.etcd, "/p//", "", {}};
  struct Case {
    FencingManagerConfig c;
    std::string want;
  };
  // Each copy breaks exactly one field of a config that is otherwise accepted, so the message can
  // only come from that field.
  auto no_quorum = good, no_lead = good, no_etcd = good, no_prefix = good, bad_mode = good;
  no_quorum.Quorum = nullptr;
  no_lead.Leadership = nullptr;
  no_etcd.Etcd = nullptr;
  no_prefix.KeyPrefix.clear();
  bad_mode.Mode = "lax";
  for (const auto& c : std::vector<Case>{
           {no_quorum, "cluster: invalid etcd config: Quorum is required"},
           {no_lead, "cluster: invalid etcd config: Leadership is required"},
           {no_etcd, "cluster: invalid etcd config: Etcd is required"},
           {no_prefix, "cluster: invalid etcd config: KeyPrefix is required"},
           {bad_mode, "cluster: invalid etcd config: unknown fence mode \"lax\""},
       }) {
    auto m = FencingManager::New(c.c);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.want);
  }
  auto m = FencingManager::New(good);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Mode(), "read_only");
  EXPECT_EQ((*m)->EpochKey(), "/p/fence/epoch");
}

TEST(FencingGuardTest, DecisionTable) {
  struct Case {
    std::string mode;
    bool fenced;
    bool read_ok;
    bool write_ok;
  };
  const Case cases[] = {
      {"read_only", false, true, true}, {"strict", false, true, true},
      {"read_only", true, true, false}, {"strict", true, false, false},
      {"graceful", true, false, false},
  };
  // A new rig and manager for each row, because a stopped manager refuses to start again, as the
  // last check of the loop shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.fenced ? " fenced" : " unfenced"));
    FakeRig r;
    auto m = r.make(c.mode);
    // Before Start even a hand-over is refused, so admission in every mode holds only while the
    // manager runs.
    for (auto op : {OpType::kRead, OpType::kWrite, OpType::kHandOver}) {
      auto g = m->Guard(op);
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), "cluster: etcd client not started");
    }
    ASSERT_TRUE(m->Start(Context::Background()));
    // The event goes straight to the manager and not through the fake quorum. Its second field,
    // minority, is what fences.
    if (c.fenced) m->OnHealthChange({"unhealthy", "minority", {}});
    EXPECT_EQ(m->Fenced(), c.fenced);
    auto read = m->Guard(OpType::kRead);
    auto write = m->Guard(OpType::kWrite);
    // A leadership hand-over is admitted in every mode, fenced or not.
    auto hand_over = m->Guard(OpType::kHandOver);
    EXPECT_EQ(read.has_value(), c.read_ok);
    EXPECT_EQ(write.has_value(), c.write_ok);
    ASSERT_TRUE(hand_over.has_value());
    (*hand_over)();
    // Iterates over pointers so that the results themselves are used and not copied. An admitted
    // guard holds a release function, which is called here; a refused one has to carry the
    // split-brain text.
    for (auto* g : {&read, &write}) {
      if (*g) {
        (**g)();
      } else {
        EXPECT_EQ(g->error().message(), "cluster: operation fenced (split-brain protection)");
      }
    }
    ASSERT_TRUE(m->Stop(Context::Background()));
    // Stop has to take the manager off both sources; otherwise they would go on holding it and
    // calling it.
    EXPECT_TRUE(r.quorum->observers.empty());
    EXPECT_TRUE(r.leadership->observers.empty());
    EXPECT_TRUE(Is(m->Guard(OpType::kRead).error(), kErrNotStarted));
    EXPECT_TRUE(Is(m->Guard(OpType::kHandOver).error(), kErrNotStarted));
    EXPECT_TRUE(Is(m->Start(Context::Background()), kErrAlreadyStopped));
  }
}

TEST(FencingGuardTest, ReleaseOnceAndDrain) {
  FakeRig r;
  auto m = r.make();
  ASSERT_TRUE(m->Start(Context::Background()));
  // Nothing is admitted yet, so Drain returns at once even though this context has no deadline.
  EXPECT_TRUE(m->Drain(Context::Background()));

  auto a = m->Guard(OpType::kWrite);
  auto b = m->Guard(OpType::kRead);
  // Two operations are now in flight. Releasing a twice must leave one: if the second call
  // counted, the total would fall to zero and the Drain below would succeed.
  ASSERT_TRUE(a && b);
  (*a)();
  (*a)();  // the second call must not count b as released
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kMillisecond);
  auto st = m->Drain(ctx);
  cancel();
  ASSERT_FALSE(st);
  // The deadline is the cause, not the cancel, because cancel runs only after Drain has returned.
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
  (*b)();
  EXPECT_TRUE(m->Drain(Context::Background()));
  ASSERT_TRUE(m->Stop(Context::Background()));
}

TEST(FencingInputsTest, QuorumAtStartAndLeadershipLoss) {
  FakeRig r;
  // Set before Start, which reads the current quorum once and so begins fenced without any event.
  r.quorum->quorum = "minority";
  auto m = r.make();
  ASSERT_TRUE(m->Start(Context::Background()));
  EXPECT_TRUE(m->Fenced());
  EXPECT_TRUE(r.fences->Seen().empty());  // the first value is told to nobody
  ASSERT_EQ(r.quorum->observers.size(), 1u);
  ASSERT_EQ(r.leadership->observers.size(), 1u);

  // Only the quorum of a health event counts, never its status.
  r.quorum->observers[0]->OnHealthChange({"unhealthy", "quorum", {"etcd"}});
  EXPECT_FALSE(m->Fenced());
  r.quorum->observers[0]->OnHealthChange({"unhealthy", "minority", {}});
  // Two changes are recorded: the event with quorum lifted the fence, the one with minority set it
  // again. The fenced state at Start is not among them.
  EXPECT_EQ(r.fences->Seen(), (std::vector<bool>{false, true}));
  ASSERT_TRUE(m->Stop(Context::Background()));
}

TEST(FencingInputsTest, BumpGivesUpAfterFiveConflicts) {
  FakeRig r;
  auto m = r.make();
  ASSERT_TRUE(m->Start(Context::Background()));
  // The bump runs inside this call, which is why the transaction count can be read on the next
  // line without waiting.
  m->OnLeadershipChange({"leader", "m1", true});
  EXPECT_EQ(r.etcd->txns, 5);
  EXPECT_TRUE(r.cap.Has("fence epoch bump failed", "epoch bump: too many CAS conflicts"));
  EXPECT_EQ(m->CurrentEpoch(), 0);
  ASSERT_TRUE(m->Stop(Context::Background()));
}

// ---- against etcd ----

class FencingEtcdTest : public qmhub::testing::EtcdFixture {
 protected:
  void TearDown() override {
    // Managers stop before the electors go, since a manager may watch an elector through a plain
    // pointer, and the fixture's client goes last. Results are ignored because a test may already
    // have stopped a manager or never started it.
    for (auto& m : managers_) (void)m->Stop(ctx_);
    electors_.clear();
    EtcdFixture::TearDown();
  }

  std::shared_ptr<FencingManager> manager(std::shared_ptr<fencingLeadership> lead,
                                          std::shared_ptr<fencingQuorum> quorum = nullptr) {
    // The default fake reports quorum, so in these tests only the epoch can fence a manager.
    if (!quorum) quorum = std::make_shared<fakeQuorum>();
    auto m = FencingManager::New({quorum, lead, NewFencingEtcd(client_.get()), prefix_,
                                  "read_only", cap_.log});
    EXPECT_TRUE(m) << errText(m);
    managers_.push_back(*m);
    return *m;
  }
  // Reads the key with etcdctl rather than from a manager, so a check on it sees what was stored
  // and not a cached value. An absent key gives an empty string.
  std::string epochInEtcd() {
    auto out = Etcdctl(endpoint_, "get " + prefix_ + "/fence/epoch --print-value-only");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::vector<std::shared_ptr<FencingManager>> managers_;
  std::vector<std::unique_ptr<LeaderElector>> electors_;
};

TEST_F(FencingEtcdTest, EachElectedLeaderRaisesTheEpoch) {
  for (const std::string id : {"m1", "m2"}) {
    auto e = LeaderElector::New({client_.get(), id, prefix_ + "/leader", {}, {}, cap_.log});
    ASSERT_TRUE(e);
    auto m = manager(NewFencingLeadership(e->get()));
    // The manager starts before its elector, so it is already observing when the election is won.
    ASSERT_TRUE(m->Start(ctx_));
    ASSERT_TRUE((*e)->Start(ctx_));
    // The first leader finds no key and writes 1; the second reads 1 and writes 2.
    const std::string want = id == "m1" ? "1" : "2";
    ASSERT_TRUE(Eventually([&] { return m->CurrentEpoch() == std::stoi(want); }));
    EXPECT_EQ(epochInEtcd(), want);
    EXPECT_FALSE(m->Fenced());
    // Gives up leadership so that the next candidate can win it in the following round.
    ASSERT_TRUE((*e)->Stop(ctx_));
    electors_.push_back(std::move(*e));
  }
}

TEST_F(FencingEtcdTest, ConcurrentBumpsWriteDistinctConsecutiveEpochs) {
  auto lead = std::make_shared<fakeLeadership>();
  std::vector<std::shared_ptr<FencingManager>> ms;
  for (int i = 0; i < 8; ++i) ms.push_back(manager(lead));
  std::vector<int64_t> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot of got, so no lock is needed.
    threads.emplace_back([&, i] {
      // Eight racers can outlast the five attempts of one bump; such a bump
      // fails cleanly, writes nothing, and is simply tried again here.
      for (;;) {
        auto r = ms[i]->bumpEpoch(ctx_);
        if (r) {
          got[i] = *r;
          return;
        }
        if (r.error().message() != "epoch bump: too many CAS conflicts") {
          // Any other error ends the thread with -1, which breaks the set comparison below instead
          // of retrying forever.
          got[i] = -1;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so eight entries from 1 to 8 prove that no two bumps returned the
  // same epoch and none was skipped.
  std::set<int64_t> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(epochInEtcd(), "8");
}

TEST_F(FencingEtcdTest, MalformedEpochFailsStartAndLeavesItNew) {
  Etcdctl(endpoint_, "put " + prefix_ + "/fence/epoch x");
  auto m = manager(std::make_shared<fakeLeadership>());
  auto st = m->Start(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("cluster: etcd unavailable: read epoch:"))
      << errText(st);
  EXPECT_TRUE(Is(st.error(), kErrEtcdUnavailable));
  // The failed Start leaves the manager as if it had never been started, which is what lets the
  // second Start succeed.
  EXPECT_TRUE(Is(m->Guard(OpType::kRead).error(), kErrNotStarted));
  Etcdctl(endpoint_, "put " + prefix_ + "/fence/epoch 4");
  ASSERT_TRUE(m->Start(ctx_)) << "a failed start may be retried";
  EXPECT_EQ(m->CurrentEpoch(), 4);
  // A bump over a malformed value fails and is only logged.
  Etcdctl(endpoint_, "put " + prefix_ + "/fence/epoch y");
  auto b = m->bumpEpoch(ctx_);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("parse epoch: ")) << b.error().message();
}

TEST_F(FencingEtcdTest, HigherEpochFencesTheLeaderUntilItLosesLeadership) {
  auto lead = std::make_shared<fakeLeadership>();
  auto m = manager(lead);
  auto fences = std::make_shared<fenceLog>();
  m->AddObserver(fences);
  ASSERT_TRUE(m->Start(ctx_));
  m->OnLeadershipChange({"leader", "m1", true});
  ASSERT_EQ(m->CurrentEpoch(), 1);
  EXPECT_EQ(epochInEtcd(), "1");
  // Our own write may have reached the watch after the bump: not fenced.
  ASSERT_TRUE(Eventually([&] { return !m->Fenced(); }));

  Etcdctl(endpoint_, "put " + prefix_ + "/fence/epoch 99");
  ASSERT_TRUE(Eventually([&] { return m->Fenced(); }));
  // The epoch follows etcd even while it fences this leader, which itself wrote only 1.
  EXPECT_EQ(m->CurrentEpoch(), 99);
  EXPECT_FALSE(m->Guard(OpType::kWrite));
  EXPECT_TRUE(m->Guard(OpType::kRead).has_value());
  EXPECT_EQ(fences->Seen().back(), true);
  bool logged = false;
  // Looks for one record with both flags true. A record without a flag counts as false, so the
  // fence has to be logged as caused by the epoch.
  for (const auto& rec : cap_.Records("fence state changed")) {
    logged = logged || (rec.value("fenced", false) && rec.value("epoch", false));
  }
  EXPECT_TRUE(logged);

  m->OnLeadershipChange({"lost", "", false});
  EXPECT_FALSE(m->Fenced());
  Etcdctl(endpoint_, "put " + prefix_ + "/fence/epoch 100");
  // Waiting for 100 proves that the watch has delivered the write, so the check after it does not
  // pass merely by running too early.
  ASSERT_TRUE(Eventually([&] { return m->CurrentEpoch() == 100; }));
  EXPECT_FALSE(m->Fenced()) << "a follower never carries the epoch fence";
}

// A leader fenced by a higher epoch (another node's write) can still hand
// leadership over: the hand-over is admitted, the node that gave leadership
// up is unfenced, and the new leader raises the epoch and is not fenced.
TEST_F(FencingEtcdTest, FencedLeaderHandsOverToAnUnfencedLeader) {
  // Plain pointers for use in the test; electors_ owns the objects until TearDown.
  std::vector<LeaderElector*> e;
  std::vector<std::shared_ptr<FencingManager>> m;
  for (const std::string id : {"m1", "m2"}) {
    auto el = LeaderElector::New({client_.get(), id, prefix_ + "/leader", {}, {}, cap_.log});
    ASSERT_TRUE(el);
    e.push_back(el->get());
    electors_.push_back(std::move(*el));
    m.push_back(manager(NewFencingLeadership(e.back())));
    ASSERT_TRUE(m.back()->Start(ctx_));
    ASSERT_TRUE(e.back()->Start(ctx_));
    // m1 has to be leading with epoch 1 before m2 joins, or either of them could win the election.
    if (id == "m1") {
      ASSERT_TRUE(Eventually([&] { return m[0]->CurrentEpoch() == 1; }));
    }
  }
  ASSERT_TRUE(e[0]->IsLeader());
  Etcdctl(endpoint_, "put " + prefix_ + "/fence/epoch 7");
  ASSERT_TRUE(Eventually([&] { return m[0]->Fenced(); }));
  EXPECT_FALSE(m[1]->Fenced()) << "a follower never carries the epoch fence";
  EXPECT_FALSE(m[0]->Guard(OpType::kWrite));

  // The admission is held across the transfer and released after it, as a caller would do.
  auto admitted = m[0]->Guard(OpType::kHandOver);
  ASSERT_TRUE(admitted) << errText(admitted);
  ASSERT_TRUE(e[0]->TransferLeadership(ctx_));
  (*admitted)();
  // The new leader reads the foreign 7 and writes 8, so its own epoch is the highest and it is not
  // fenced.
  ASSERT_TRUE(Eventually([&] { return e[1]->IsLeader() && m[1]->CurrentEpoch() == 8; }));
  EXPECT_EQ(epochInEtcd(), "8");
  EXPECT_FALSE(m[1]->Fenced());
  EXPECT_TRUE(m[1]->Guard(OpType::kWrite).has_value());
  EXPECT_FALSE(e[0]->IsLeader());
  EXPECT_FALSE(m[0]->Fenced());
  for (auto* el : e) ASSERT_TRUE(el->Stop(ctx_));
}

// The monitor and the manager over an etcd member of their own: a member
// that stops answering (SIGSTOP, as a partition would look) fences the node,
// and fencing clears when it answers again.
TEST(FencingPartitionTest, UnansweringEtcdFencesAndRecovers) {
  QMHUB_NEED(::system("command -v etcd >/dev/null 2>&1") == 0, "etcd not installed");
  qmhub::testing::TempDir dir;
  CapturedLog cap;
  auto ctx = Context::Background();
  auto client = std::move(*EtcdClient::New(qmhub::testing::EmbeddedConfig(dir.path(), cap.log)));
  ASSERT_TRUE(client->Start(ctx));
  const std::string prefix = "/qmhub/cluster";

  MembershipConfig mc;
  mc.Etcd = client.get();
  mc.MemberName = "n1";
  mc.MemberID = "n1";
  mc.KeyPrefix = prefix;
  mc.HeartbeatInterval = 300 * kMillisecond;
  mc.Logger = cap.log;
  auto membership = std::move(*MembershipManager::New(mc));
  ASSERT_TRUE(membership->Register(ctx));

  HealthMonitorConfig hc;
  hc.Membership = NewMembershipSink(membership.get());
  hc.Checkers = {NewEtcdChecker(client.get()), NewHeartbeatChecker(client.get())};
  hc.Interval = 200 * kMillisecond;
  hc.Logger = cap.log;
  auto monitor = std::move(*HealthMonitor::New(hc));
  auto fencing = std::move(*FencingManager::New({NewFencingQuorum(monitor.get()),
                                                 std::make_shared<fakeLeadership>(),
                                                 NewFencingEtcd(client.get()), prefix, "",
                                                 cap.log}));
  // Fencing subscribes before the monitor runs, so it misses none of the monitor's quorum changes.
  ASSERT_TRUE(fencing->Start(ctx));
  ASSERT_TRUE(monitor->Start(ctx));
  EXPECT_FALSE(fencing->Fenced());

  const int pid = client->MemberPid();
  // Checked before the kill, since a pid of 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The result is kept and asserted only after SIGCONT, so a failure cannot leave the etcd member
  // frozen.
  bool fenced = Eventually([&] { return monitor->Quorum() == "minority" && fencing->Fenced(); });
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(fenced);
  EXPECT_FALSE(fencing->Guard(OpType::kWrite));
  EXPECT_TRUE(Eventually([&] { return monitor->Quorum() == "quorum" && !fencing->Fenced(); }));
  EXPECT_TRUE(fencing->Guard(OpType::kWrite).has_value());

  // Stops in the reverse order of the starts, so each part still has what it depends on while it
  // shuts down.
  ASSERT_TRUE(monitor->Stop(ctx));
  ASSERT_TRUE(fencing->Stop(ctx));
  membership->Stop(ctx);
  (void)client->Stop(ctx);
}

}  // namespace
}  // namespace qmhub::cluster
