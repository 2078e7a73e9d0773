/*
 * Tests cluster membership, from the pure rules to behaviour against a running etcd. The first
 * tests need no server: they cover the status table, the JSON form of a member and config
 * validation. The fixture tests register managers under a shared key prefix and watch joins,
 * heartbeats, status changes and leaves through observers, channels and direct reads. The last two
 * start an embedded etcd of their own and freeze its process, to check that shutdown still returns
 * and that the stored status catches up with the health monitor.
 */
#include "cluster/membership.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/etcd_testing.h"
#include "cluster/health.h"
#include "kit/files.h"
#include "kit/ids.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "kit/text.h"
#include "logging/capture_testing.h"

namespace qmhub::cluster {
namespace {

using qmhub::testing::CapturedLog;
using qmhub::testing::errText;
using qmhub::testing::Etcdctl;
using qmhub::testing::Eventually;
using qmhub::testing::TempDir;

// Setting the current status again is allowed, healthy cannot jump straight to unhealthy, and
// leaving is final: of the moves out of it listed here, only the one to itself is accepted.
TEST(MemberStatusTest, TransitionTable) {
  struct Case {
    std::string_view from, to;
    bool allowed;
  };
  const Case cases[] = {
      {kStatusHealthy, kStatusHealthy, true},    {kStatusHealthy, kStatusDegraded, true},
      {kStatusHealthy, kStatusUnhealthy, false}, {kStatusHealthy, kStatusLeaving, true},
      {kStatusDegraded, kStatusHealthy, true},   {kStatusDegraded, kStatusUnhealthy, true},
      {kStatusUnhealthy, kStatusHealthy, true},  {kStatusUnhealthy, kStatusDegraded, true},
      {kStatusUnhealthy, kStatusLeaving, true},  {kStatusLeaving, kStatusLeaving, true},
      {kStatusLeaving, kStatusHealthy, false},   {kStatusLeaving, kStatusDegraded, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransitionAllowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(StatusRank(kStatusHealthy), 0);
  EXPECT_EQ(StatusRank(kStatusDegraded), 1);
  EXPECT_EQ(StatusRank(kStatusUnhealthy), 2);
  // The other ranks climb from 0 to 2 as health worsens; -1 keeps leaving off that ladder.
  EXPECT_EQ(StatusRank(kStatusLeaving), -1);
}

TEST(MemberRecordTest, EncodesInOrderAndDecodesLeniently) {
  Member m{"id-1",
           "node <1>",
           "10.0.0.1:7443",
           "healthy",
           {},
           Time::Date(2026, 3, 1, 12, 0, 0, 500000000),
           Time::Date(2026, 3, 1, 12, 0, 5),
           -42};
  // Empty metadata is left out altogether, angle brackets are escaped, and fractional seconds lose
  // their trailing zeros, so 500000000 ns becomes ".5". A negative lease id must survive as a
  // plain number.
  EXPECT_EQ(EncodeMember(m),
            R"({"id":"id-1","name":"node \u003c1\u003e","addr":"10.0.0.1:7443","status":"healthy",)"
            R"("started_at":"2026-03-01T12:00:00.5Z","last_heartbeat":"2026-03-01T12:00:05Z",)"
            R"("lease_id":-42})");
  // Given as zone then rack, but encoded in key order, so equal metadata always gives equal text.
  m.metadata = {{"zone", "b"}, {"rack", "a"}};
  std::string with_meta = EncodeMember(m);
  EXPECT_NE(with_meta.find(R"("status":"healthy","metadata":{"rack":"a","zone":"b"},"started_at")"),
            std::string::npos)
      << with_meta;
  auto back = DecodeMember(with_meta);
  ASSERT_TRUE(back) << errText(back);
  EXPECT_EQ(*back, m);

  // Unknown fields are skipped and absent ones keep their zero value, so records with more or
  // fewer fields can still be read. A field of the wrong type, such as a lease id in quotes, is an
  // error.
  auto partial = DecodeMember(R"({"id":"x","extra":[1,2]})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->id, "x");
  EXPECT_TRUE(partial->started_at.IsZero());
  for (const char* bad : {"notjson", "[1]", "\"text\"", R"({"lease_id":"7"})"}) {
    EXPECT_FALSE(DecodeMember(bad)) << bad;
  }
}

TEST(MembershipConfigTest, ValidationTexts) {
  // Nothing has to listen at this endpoint: the test only constructs objects and calls neither
  // Start nor Register.
  auto client = EtcdClient::New(qmhub::testing::ExternalConfig("http://127.0.0.1:1", {}));
  ASSERT_TRUE(client);
  MembershipConfig good;
  // The config holds a plain pointer, so the client has to outlive the managers built from it.
  good.Etcd = client->get();
  good.MemberName = "n";
  good.MemberID = "id";
  struct Case {
    const char* name;
    MembershipConfig config;
    std::string want;  // empty: accepted
  };
  MembershipConfig no_etcd = good;
  no_etcd.Etcd = nullptr;
  MembershipConfig no_name = good;
  no_name.MemberName.clear();
  MembershipConfig no_id = good;
  no_id.MemberID.clear();
  MembershipConfig short_ttl = good;
  // Three heartbeats of 5 s need 15 s, so 10 s is refused. The case below with exactly 15 s shows
  // that the limit itself is accepted.
  short_ttl.LeaseTTL = 10 * kSecond;
  short_ttl.HeartbeatInterval = 5 * kSecond;
  MembershipConfig enough_ttl = short_ttl;
  enough_ttl.LeaseTTL = 15 * kSecond;
  const Case cases[] = {
      {"no etcd", no_etcd, "cluster: invalid etcd config: Etcd client is required"},
      {"no name", no_name, "cluster: invalid etcd config: MemberName is required"},
      {"no id", no_id, "cluster: invalid etcd config: MemberID or MemberIDFile is required"},
      {"short ttl", short_ttl,
       "cluster: invalid etcd config: LeaseTTL (10s) must be >= 3x HeartbeatInterval (5s)"},
      {"enough ttl", enough_ttl, ""},
      {"defaults", good, ""},
  };
  for (const auto& c : cases) {
    auto m = MembershipManager::New(c.config);
    if (c.want.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << errText(m);
      continue;
    }
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
    EXPECT_TRUE(Is(m.error(), kErrInvalidConfig)) << c.name;
  }
  auto d = MembershipManager::New(good);
  EXPECT_EQ((*d)->MembersPrefix(), "/qmhub/cluster/members/");
  // All trailing slashes go, not just one, so a prefix given with or without them leads to the
  // same keys.
  EXPECT_EQ(TrimKeyPrefix("/a/b//"), "/a/b");
}

// Records member events and lets a test wait for them.
class EventLog : public MembershipObserver {
 public:
  void OnMembershipChange(const MemberEvent& e) override {
    std::lock_guard g(mu_);
    events_.push_back(e);
  }
  std::vector<MemberEvent> Events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // The events about one member, as "type:status".
  std::vector<std::string> About(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.member.id == id) out.push_back(e.type + ":" + e.member.status);
    }
    return out;
  }
  size_t Count(const std::string& id, std::string_view type) const {
    size_t n = 0;
    // The condition is a bool, so it adds 1 for a match and 0 otherwise.
    for (const auto& e : Events()) n += e.member.id == id && e.type == type;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<MemberEvent> events_;
};

class MembershipTest : public qmhub::testing::EtcdFixture {
 protected:
  void TearDown() override {
    // Managers hold a plain pointer to the fixture's client, so they are destroyed before the base
    // class tears down.
    managers_.clear();
    EtcdFixture::TearDown();
  }

  MembershipConfig config(std::string id, Duration heartbeat = 5 * kSecond) {
    MembershipConfig c;
    c.Etcd = client_.get();
    // Must come before the next line, which moves id away.
    c.MemberName = "node-" + id;
    c.MemberID = std::move(id);
    c.Addr = "127.0.0.1:7443";
    // The extra slash makes these tests depend on the trimming of the prefix.
    c.KeyPrefix = prefix_ + "/";
    c.HeartbeatInterval = heartbeat;
    // Keeps the lease at three heartbeats or more, as validation demands, with a floor of 3 s: a
    // 300 ms heartbeat would give 900 ms and is raised to 3 s, while 5 s gives 15 s.
    c.LeaseTTL = std::max(3 * heartbeat, 3 * kSecond);
    c.Logger = cap_.log;
    return c;
  }
  // Creates and registers a manager that the fixture then owns. The returned reference stays valid
  // as more are added, because the vector moves the owning pointers and not the managers.
  MembershipManager& registered(MembershipConfig c) {
    auto m = MembershipManager::New(std::move(c));
    EXPECT_TRUE(m) << errText(m);
    auto st = (*m)->Register(ctx_);
    EXPECT_TRUE(st) << errText(st);
    managers_.push_back(std::move(*m));
    return *managers_.back();
  }

  std::vector<std::unique_ptr<MembershipManager>> managers_;
};

TEST_F(MembershipTest, RegisterWritesTheRecordAndKeepsTheIdFile) {
  TempDir dir;
  // The id is left empty, so it has to come from the id file, whose parent directories do not
  // exist yet and must be created.
  auto c = config("");
  c.MemberIDFile = dir.path() + "/state/cluster/member-id";
  auto& m = registered(c);
  std::string id = m.Self().id;
  EXPECT_TRUE(IsValidUUID(id));
  EXPECT_EQ(*UUIDVersion(id), 7);
  EXPECT_EQ(*ReadFile(c.MemberIDFile), id + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(c.MemberIDFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/state/cluster").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(cap_.Records("cluster member registered").size(), 1u);

  // Reads the stored value with etcdctl instead of the manager, so the test sees the raw record
  // and not what the decoder makes of it.
  std::string out = Etcdctl(endpoint_, "get --prefix " + m.MembersPrefix() + " --print-value-only");
  auto j = ParseJSON(TrimSpace(out));
  ASSERT_TRUE(j) << out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  // The fields must appear in this order, and there is no metadata key because none was set.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "addr", "status", "started_at",
                                            "last_heartbeat", "lease_id"}));
  EXPECT_EQ((*j)["id"], id);
  EXPECT_EQ((*j)["status"], "healthy");
  // Equal only until the first heartbeat rewrites the record, which is 5 s away with this config.
  EXPECT_EQ((*j)["started_at"], (*j)["last_heartbeat"]);
  EXPECT_EQ((*j)["lease_id"], m.Self().lease_id);
  m.Stop(ctx_);

  // A second run reuses the id; a file of blanks gets a new one.
  auto& again = registered(c);
  EXPECT_EQ(again.Self().id, id);
  again.Stop(ctx_);
  // Blanks count as no id at all: the manager generates a new one and overwrites the file with it.
  ASSERT_TRUE(WriteFile(c.MemberIDFile, "  \n\t\n", 0644));
  auto& fresh = registered(c);
  EXPECT_NE(fresh.Self().id, id);
  EXPECT_EQ(*ReadFile(c.MemberIDFile), fresh.Self().id + "\n");
}

TEST_F(MembershipTest, StatusChangesFollowTheTable) {
  auto m = MembershipManager::New(config("status"));
  ASSERT_TRUE(m);
  // Before Register there is no record to change, so even a step the table allows is refused.
  EXPECT_TRUE(Is((*m)->SetStatus(ctx_, kStatusDegraded), kErrNotRegistered));
  ASSERT_TRUE((*m)->Register(ctx_));
  auto refused = (*m)->SetStatus(ctx_, kStatusUnhealthy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cluster: invalid member status transition: healthy → unhealthy");
  EXPECT_TRUE(Is(refused.error(), kErrInvalidTransition));
  // The direct jump was refused above, so unhealthy is reached through degraded.
  ASSERT_TRUE((*m)->SetStatus(ctx_, kStatusDegraded));
  ASSERT_TRUE((*m)->SetStatus(ctx_, kStatusUnhealthy));
  auto stored = (*m)->GetMember(ctx_, "status");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "unhealthy");
  ASSERT_TRUE((*m)->SetStatus(ctx_, kStatusLeaving));
  EXPECT_TRUE(Is((*m)->SetStatus(ctx_, kStatusHealthy), kErrInvalidTransition));
  EXPECT_TRUE((*m)->SetStatus(ctx_, kStatusLeaving));
  (*m)->Stop(ctx_);
  (*m)->Stop(ctx_);  // a second stop does nothing
  // Two stops but one record: the second finds nothing left to deregister. Reads through the
  // manager are refused from then on.
  EXPECT_EQ(cap_.Records("cluster member deregistered").size(), 1u);
  EXPECT_TRUE(Is((*m)->LoadMembers(ctx_).error(), kErrNotRegistered));
}

TEST_F(MembershipTest, ObserversSeeJoinHeartbeatsAndLeave) {
  auto& a = registered(config("a", 300 * kMillisecond));
  auto log = std::make_shared<EventLog>();
  a.AddObserver(log);
  a.AddObserver(nullptr);
  auto& b = registered(config("b", 300 * kMillisecond));
  // Every heartbeat rewrites the member's record, and observers of other managers see each rewrite
  // as an update.
  ASSERT_TRUE(Eventually([&] { return log->Count("b", kMemberUpdated) >= 2; }));
  EXPECT_GE(log->Count("a", kMemberUpdated), 1u) << "a member's own heartbeats reach it too";
  b.Stop(ctx_);
  ASSERT_TRUE(Eventually([&] { return log->Count("b", kMemberLeft) == 1; }));
  auto about_b = log->About("b");
  EXPECT_EQ(about_b.front(), "joined:healthy");
  // The last event carries the status leaving, so observers can tell an orderly stop from a lapsed
  // lease, where the member vanishes without it.
  EXPECT_EQ(about_b.back(), "left:leaving");

  // Listing: sorted by id, malformed records skipped with a warning.
  auto& c = registered(config("0-first"));
  ASSERT_TRUE(client_->Put(ctx_, a.MembersPrefix() + "x", "notjson"));
  auto members = c.LoadMembers(ctx_);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].id, "0-first");
  EXPECT_EQ((*members)[1].id, "a");
  ASSERT_EQ(cap_.Records("skipping malformed member record").size(), 1u);
  EXPECT_EQ(cap_.Records("skipping malformed member record")[0].value("key", ""),
            a.MembersPrefix() + "x");
  // A listing skips the broken record, but asking for it by id reports the decode error, which
  // differs from the error for a missing member.
  auto bad = c.GetMember(ctx_, "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"(decode member "x": )")) << bad.error().message();
  EXPECT_TRUE(Is(c.GetMember(ctx_, "nobody").error(), kErrMemberNotFound));

  a.RemoveObserver(log);
  size_t seen = log->Events().size();
  // Longer than two of a's 300 ms heartbeats, so an observer that was still attached would have
  // received more events.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(log->Events().size(), seen);
}

TEST_F(MembershipTest, SlowWatchReaderLosesEventsOthersDoNot) {
  auto& a = registered(config("a"));
  auto all = std::make_shared<EventLog>();
  a.AddObserver(all);
  auto [wctx, cancel] = WithCancel(ctx_);
  // Nothing reads this channel until the end of the test, so its buffer fills up while the other
  // observer keeps receiving.
  auto ch = a.WatchMembers(wctx);
  ASSERT_TRUE(ch);
  constexpr int kPuts = 70;
  for (int i = 0; i < kPuts; ++i) {
    // These records are put directly, with no manager and no lease behind them, so no heartbeat
    // adds updates for them.
    Member m{"w" + std::to_string(i), "n", "", "healthy", {}, Time::Now(), Time::Now(), 0};
    ASSERT_TRUE(client_->Put(ctx_, a.MembersPrefix() + m.id, EncodeMember(m)));
  }
  ASSERT_TRUE(Eventually([&] { return all->Events().size() >= kPuts; }));
  // The watch's observer is called after the one added before it, so its
  // last drops may follow the first observer's last event.
  const std::string slow = "cluster membership watch consumer slow; event dropped";
  ASSERT_TRUE(
      Eventually([&] { return cap_.Records(slow).size() >= kPuts - kWatchMembersBuffer; }));
  EXPECT_EQ((*ch)->Size(), kWatchMembersBuffer);
  auto dropped = cap_.Records(slow);
  // The first drop is w64, so w0 to w63 fill the buffer, and 70 puts lose the last 6. New events
  // are dropped, not the ones already queued.
  ASSERT_EQ(dropped.size(), kPuts - kWatchMembersBuffer);
  EXPECT_EQ(dropped[0].value("type", ""), "joined");
  EXPECT_EQ(dropped[0].value("member", ""), "w64");

  // The channel closes once its context ends, after what it still holds.
  cancel();
  size_t drained = 0;
  for (;;) {
    auto ev = (*ch)->Receive(ctx_);
    if (!ev) {
      EXPECT_TRUE(Is(ev.error(), kErrChannelClosed));
      break;
    }
    ++drained;
  }
  EXPECT_EQ(drained, kWatchMembersBuffer);
}

TEST_F(MembershipTest, LapsedLeaseRejoinsUnderANewLease) {
  auto& a = registered(config("a", 300 * kMillisecond));
  auto log = std::make_shared<EventLog>();
  a.AddObserver(log);
  auto& b = registered(config("b", 300 * kMillisecond));
  int64_t old_lease = b.Self().lease_id;
  // Revoking the lease makes etcd delete the keys attached to it, as if the lease had expired.
  // etcdctl takes lease ids in hex, hence the conversion.
  Etcdctl(endpoint_, "lease revoke " + LeaseHex(old_lease));
  ASSERT_TRUE(Eventually([&] { return log->Count("b", kMemberJoined) == 2; }));
  auto events = log->Events();
  std::vector<std::string> order;
  int64_t rejoined_lease = 0;
  for (const auto& e : events) {
    // Updates depend on heartbeat timing, so they are left out to make the order comparable.
    if (e.member.id != "b" || e.type == kMemberUpdated) continue;
    order.push_back(e.type);
    // Overwritten on each join, so after the loop it holds the lease of the second one.
    if (e.type == kMemberJoined) rejoined_lease = e.member.lease_id;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"joined", "left", "joined"}));
  EXPECT_NE(rejoined_lease, old_lease);
  EXPECT_EQ(b.Self().lease_id, rejoined_lease);
  // One lapse counts as one failure. This counter belongs to the client, which a and b share.
  EXPECT_TRUE(Eventually([&] { return client_->KeepAliveFailures() == 1; }));
}

TEST(MembershipBoundTest, StopReturnsBehindAPausedEtcd) {
  TempDir dir;
  CapturedLog cap;
  auto member = EtcdClient::New(qmhub::testing::EmbeddedConfig(dir.path(), cap.log));
  ASSERT_TRUE(member);
  ASSERT_TRUE((*member)->Start(Context::Background()));
  MembershipConfig c;
  c.Etcd = member->get();
  c.MemberName = "paused";
  c.MemberID = "paused";
  c.HeartbeatInterval = kSecond;
  c.LeaseTTL = 3 * kSecond;
  c.Logger = cap.log;
  auto m = MembershipManager::New(c);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Register(Context::Background()));
  pid_t pid = (*member)->MemberPid();
  // A stopped process keeps its connections open but answers nothing, so requests hang instead of
  // failing quickly.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a heartbeat hangs meanwhile
  // This deadline is what lets Stop give up on a server that cannot answer.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2 * kSecond);
  (*m)->Stop(ctx);
  cancel();
  // The record is logged even though etcd was frozen and could not confirm anything.
  EXPECT_FALSE(cap.Records("cluster member deregistered").empty());
  ::kill(pid, SIGCONT);
  // The process has to be resumed first, since a stopped one cannot act on a shutdown request.
  EXPECT_TRUE((*member)->Stop(Context::Background()));
}

// A status write that fails while etcd does not answer leaves the member's
// status as the health monitor has it: once etcd answers again the stored
// record shows the monitor's status by the next heartbeat, instead of the
// refused step for ever.
TEST(MembershipBoundTest, StatusFollowsTheMonitorAfterAPausedEtcd) {
  TempDir dir;
  CapturedLog cap;
  auto ctx = Context::Background();
  auto member = EtcdClient::New(qmhub::testing::EmbeddedConfig(dir.path(), cap.log));
  ASSERT_TRUE(member);
  ASSERT_TRUE((*member)->Start(ctx));
  MembershipConfig mc;
  mc.Etcd = member->get();
  mc.MemberName = "n1";
  mc.MemberID = "n1";
  mc.HeartbeatInterval = kSecond;
  mc.Logger = cap.log;
  auto m = std::move(*MembershipManager::New(mc));
  ASSERT_TRUE(m->Register(ctx));
  HealthMonitorConfig hc;
  // Status steps of the monitor now pass through this sink to the manager, which writes them to
  // etcd.
  hc.Membership = NewMembershipSink(m.get());
  hc.Checkers = {NewEtcdChecker(member->get()), NewHeartbeatChecker(member->get())};
  hc.Interval = 300 * kMillisecond;  // also the deadline of each status write
  hc.Logger = cap.log;
  auto monitor = std::move(*HealthMonitor::New(hc));
  ASSERT_TRUE(monitor->Start(ctx));

  const pid_t pid = (*member)->MemberPid();
  // Zero or a negative pid would make kill signal a whole group of processes, possibly including
  // the test itself.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The result is kept and asserted only after SIGCONT, so a timeout here does not leave etcd
  // frozen.
  bool failed = Eventually([&] { return cap.Has("health status transition failed"); });
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(cap.Records("health status transition failed")[0]["from"], "healthy");

  ASSERT_TRUE(Eventually([&] { return monitor->Quorum() == "quorum"; }));
  EXPECT_EQ(monitor->Status(), "healthy");
  EXPECT_EQ(m->Self().status, "healthy") << "a refused write changed the status in memory";
  // Whatever reached etcd meanwhile, the next heartbeat writes "healthy".
  EXPECT_TRUE(Eventually(
      [&] {
        // A read may fail, so the result is checked before its status is used, and a failed
        // attempt is simply tried again.
        auto stored = m->GetMember(ctx, "n1");
        return stored && stored->status == "healthy";
      },
      std::chrono::seconds(3)));

  // Stop in reverse order of use: the monitor writes through the manager, and the manager needs
  // etcd to remove its record.
  ASSERT_TRUE(monitor->Stop(ctx));
  m->Stop(ctx);
  EXPECT_TRUE((*member)->Stop(ctx));
}

}  // namespace
}  // namespace qmhub::cluster
