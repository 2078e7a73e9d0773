/*
 * Checks the etcd client from its configuration to its shutdown: the exact error texts, reads and
 * writes, leases, keepalives, transactions and watches, and the life of the etcd process it runs
 * in embedded mode. The external and operation tests talk to the shared etcd, or to a member that
 * a second client starts in embedded mode so that the test can stop it at a chosen moment. The
 * order is New, then Start, then calls, then Stop; a failed Start may be repeated, but a stopped
 * client stays stopped. Claims about server state are in places confirmed through etcdctl, so that
 * the client does not vouch for itself. Log records collected by CapturedLog serve as evidence
 * next to return values and counters.
 */
#include "cluster/etcd_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd_testing.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "logging/capture_testing.h"

// Handed to posix_spawn below, so that the owner program runs with this test's environment, PATH
// included.
extern char** environ;

namespace qmhub::cluster {
namespace {

using qmhub::testing::CapturedLog;
using qmhub::testing::errText;
using qmhub::testing::Etcdctl;
using qmhub::testing::TempDir;

// The running processes whose command line mentions needle (this test
// program aside).
std::vector<pid_t> processesWith(const std::string& needle) {
  // Walks /proc and searches each process's cmdline. The kernel separates the arguments there with
  // NUL bytes, so needle matches only when it lies within a single argument; one that spans two
  // arguments with a space is not found.
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Process directories are named by their pid; entries such as "self" or "meminfo" would make
    // std::stoi throw. The cast is needed because isdigit is undefined for a negative char.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    // A process may exit between the listing and this open. The read then gives an empty string,
    // which holds no non-empty needle, so the process is passed over without an error.
    std::ifstream f(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos && qmhub::testing::ProcessRunning(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

// Needs no etcd: New refuses a bad configuration before anything is started. The texts are
// compared whole, so rewording an error means changing the table here too.
TEST(EtcdConfigTest, ValidationTexts) {
  struct Case {
    const char* name;
    EtcdConfig config;
    std::string want;
  };
  // Gives a configuration complete but for the URLs passed in, so that each embedded case is wrong
  // in one place and the error can only be about that place.
  auto embedded = [](std::vector<std::string> client, std::vector<std::string> peer) {
    EtcdConfig c;
    c.Mode = "embedded";
    c.Name = "n";
    c.DataDir = "/tmp/x";
    c.ClientURLs = std::move(client);
    c.PeerURLs = std::move(peer);
    return c;
  };
  EtcdConfig bad_mode;
  bad_mode.Mode = "x";
  EtcdConfig external;
  external.Mode = "external";
  EtcdConfig no_name = embedded({"http://127.0.0.1:1"}, {"http://127.0.0.1:2"});
  no_name.Name.clear();
  EtcdConfig no_dir = embedded({"http://127.0.0.1:1"}, {"http://127.0.0.1:2"});
  no_dir.DataDir.clear();
  std::vector<Case> cases = {
      {"mode", bad_mode,
       R"(cluster: invalid etcd config: Mode must be "embedded" or "external", got "x")"},
      {"client url without host", embedded({"http://"}, {"http://127.0.0.1:2"}),
       R"(cluster: invalid etcd config: ClientURLs: invalid url "http://" (need scheme://host:port))"},
      {"peer url without scheme", embedded({"http://127.0.0.1:1"}, {"127.0.0.1"}),
       R"(cluster: invalid etcd config: PeerURLs: invalid url "127.0.0.1" (need scheme://host:port))"},
      {"external without endpoints", external,
       "cluster: invalid etcd config: external mode requires Endpoints"},
      {"no name", no_name, "cluster: invalid etcd config: embedded mode requires Name"},
      {"no data dir", no_dir, "cluster: invalid etcd config: embedded mode requires DataDir"},
      {"no client urls", embedded({}, {"http://127.0.0.1:2"}),
       "cluster: invalid etcd config: embedded mode requires ClientURLs"},
      {"no peer urls", embedded({"http://127.0.0.1:1"}, {}),
       "cluster: invalid etcd config: embedded mode requires PeerURLs"},
  };
  for (const auto& c : cases) {
    auto r = EtcdClient::New(c.config);
    // An ASSERT, since the next lines read r.error(), which exists only when New failed. The case
    // name tells which table row broke.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrInvalidConfig)) << c.name;
  }

  // A URL that does not parse names the parser's cause inside "parse %q: ".
  auto r = EtcdClient::New(embedded({"http://[::1"}, {"http://127.0.0.1:2"}));
  // The address lacks its closing bracket. Only the start of the message is compared, because the
  // rest is the URL parser's own wording.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      R"(cluster: invalid etcd config: ClientURLs: parse "http://[::1": )"))
      << r.error().message();

  // Defaults fill zero and negative durations.
  EtcdConfig ok = embedded({"http://127.0.0.1:1"}, {"http://127.0.0.1:2"});
  // The other durations are left as EtcdConfig declares them; only the lease TTL is made invalid,
  // and -1s has to come back as 15s.
  ok.LeaseTTL = -kSecond;
  auto d = WithDefaults(ok);
  EXPECT_EQ(d.LeaseTTL, 15 * kSecond);
  EXPECT_EQ(d.DialTimeout, 5 * kSecond);
  // This value is already the struct's own default. WithDefaults replaces a negative interval but
  // keeps an explicit zero, which turns the refresh off.
  EXPECT_EQ(d.AutoSyncInterval, 5 * kMinute);
  EXPECT_EQ(d.StartTimeout, 30 * kSecond);
}

// The server's lease text is recognised and becomes a sentinel that callers can test with Is. A
// cancellation keeps its identity, and an error without a translation keeps its message unchanged.
TEST(EtcdErrorTest, Translation) {
  EXPECT_TRUE(
      Is(TranslateError(Error("etcdserver: requested lease not found")), kErrEtcdLeaseNotFound));
  Error canceled(kErrCanceled);
  EXPECT_TRUE(Is(TranslateError(canceled), kErrCanceled));
  EXPECT_FALSE(Is(TranslateError(canceled), kErrEtcdLeaseNotFound));
  Error other("rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(TranslateError(other).message(), other.message());
}

// Holds only the log, unlike EtcdFixture: these tests make, start and stop their clients
// themselves, since starting and stopping is what they examine. As a fixture member the log
// outlives the clients, which are locals of the test bodies.
class EtcdExternalTest : public ::testing::Test {
 protected:
  CapturedLog cap_;
};

// Walks one client through its states: not started, started, stopped. Calls outside the started
// state fail with kErrNotStarted, both before Start and after Stop.
TEST_F(EtcdExternalTest, LifecycleAndNotStartedErrors) {
  QMHUB_ETCD_OR_SKIP(endpoint);
  auto c = EtcdClient::New(qmhub::testing::ExternalConfig(endpoint, cap_.log));
  ASSERT_TRUE(c) << errText(c);
  auto& client = **c;
  auto ctx = Context::Background();

  auto before = client.Get(ctx, "/k");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "cluster: etcd client not started");
  EXPECT_TRUE(Is(client.Txn(ctx).error(), kErrNotStarted));
  EXPECT_TRUE(Is(client.Watch(ctx, "/k").error(), kErrNotStarted));

  ASSERT_TRUE(client.Start(ctx)) << "start";
  ASSERT_EQ(cap_.Records("etcd client started").size(), 1u);
  EXPECT_EQ(cap_.Records("etcd client started")[0].value("mode", ""), "external");
  auto again = client.Start(ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "cluster: etcd client already started");

  ASSERT_TRUE(client.Stop(ctx));
  EXPECT_EQ(cap_.Records("etcd client stopped").size(), 1u);
  auto after = client.Get(ctx, "/k");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), kErrNotStarted));
  // Stopping is final, in contrast to a failed Start, which the next test repeats on the same
  // client.
  auto restart = client.Start(ctx);
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message(), "cluster: etcd client already stopped");
  EXPECT_TRUE(client.Stop(ctx)) << "a second stop is quiet";

  // Stop must also succeed on a client that was never started, so that an owner can call it on
  // every path.
  auto fresh = EtcdClient::New(qmhub::testing::ExternalConfig(endpoint, cap_.log));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Stop(ctx)) << "stop of a new client";
}

TEST_F(EtcdExternalTest, ClosedPortFailsStartThatMayBeTriedAgain) {
  TempDir dir;
  int port = qmhub::testing::FreePort();
  auto c = EtcdClient::New(
      qmhub::testing::ExternalConfig("http://127.0.0.1:" + std::to_string(port), cap_.log));
  // New succeeds although nothing listens on the port: the endpoint is first contacted by Start.
  ASSERT_TRUE(c);
  auto st = (*c)->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrEtcdUnavailable));
  EXPECT_TRUE(st.error().message().starts_with("cluster: etcd unavailable: status probe "))
      << st.error().message();
  // The failed Start must leave the client unstarted; otherwise the retry below would be refused
  // as "already started".
  EXPECT_FALSE((*c)->Started());

  // An etcd on that port now: the same client starts.
  auto member = EtcdClient::New(qmhub::testing::EmbeddedConfig(dir.path(), cap_.log, port));
  // The member got the same port as its client port, so its URL is exactly the endpoint the
  // waiting client was given.
  ASSERT_TRUE(member);
  ASSERT_TRUE((*member)->Start(Context::Background())) << "member";
  auto retried = (*c)->Start(Context::Background());
  EXPECT_TRUE(retried) << errText(retried);
  EXPECT_TRUE((*c)->Put(Context::Background(), "/retry", "v"));
  EXPECT_TRUE((*c)->Stop(Context::Background()));
  EXPECT_TRUE((*member)->Stop(Context::Background()));
}

TEST_F(EtcdExternalTest, EndpointsRefreshFromTheMemberListAndFailOver) {
  QMHUB_ETCD_OR_SKIP(shared);
  TempDir dir;
  int port = qmhub::testing::FreePort();
  auto member = EtcdClient::New(qmhub::testing::EmbeddedConfig(dir.path(), cap_.log, port));
  ASSERT_TRUE(member);
  ASSERT_TRUE((*member)->Start(Context::Background()));
  const std::string advertised = "http://127.0.0.1:" + std::to_string(port);

  // The list is refreshed from the members' advertised client URLs.
  auto cfg = qmhub::testing::ExternalConfig("http://localhost:" + std::to_string(port), cap_.log);
  // Far below the default of 5 minutes, so that a refresh happens while Eventually is still
  // polling.
  cfg.AutoSyncInterval = 200 * kMillisecond;
  auto synced = EtcdClient::New(cfg);
  ASSERT_TRUE(synced);
  ASSERT_TRUE((*synced)->Start(Context::Background()));
  EXPECT_TRUE(qmhub::testing::Eventually(
      [&] { return (*synced)->Endpoints() == std::vector<std::string>{advertised}; }));
  EXPECT_TRUE((*synced)->Stop(Context::Background()));

  // A call that finds its endpoint gone moves on to the next one.
  auto cfg2 = qmhub::testing::ExternalConfig(advertised, cap_.log);
  // The shared etcd belongs to another cluster and does not hold the member's data; it serves here
  // only as an endpoint that still answers after the member has stopped.
  cfg2.Endpoints.push_back(shared);
  auto two = EtcdClient::New(cfg2);
  ASSERT_TRUE(two);
  ASSERT_TRUE((*two)->Start(Context::Background()));
  ASSERT_TRUE((*member)->Stop(Context::Background()));
  // The member is gone, so this put has to be served by the shared etcd. Other tests use that one
  // too, hence a key under a fresh prefix.
  auto put = (*two)->Put(Context::Background(), qmhub::testing::TestPrefix(), "v");
  EXPECT_TRUE(put) << errText(put);
  EXPECT_TRUE((*two)->Stop(Context::Background()));
}

TEST_F(EtcdExternalTest, WatchAndKeepAliveOutliveAMemberRestart) {
  TempDir dir;
  int port = qmhub::testing::FreePort();
  // Kept for the restart. A second call of EmbeddedConfig would pick another peer port through
  // FreePort, and the member would not come back as the same one.
  auto member_cfg = qmhub::testing::EmbeddedConfig(dir.path(), cap_.log, port);
  auto member = EtcdClient::New(member_cfg);
  ASSERT_TRUE(member);
  ASSERT_TRUE((*member)->Start(Context::Background()));
  auto c = EtcdClient::New(qmhub::testing::ExternalConfig(member_cfg.ClientURLs[0], cap_.log));
  ASSERT_TRUE(c);
  auto& client = **c;
  auto ctx = Context::Background();
  ASSERT_TRUE(client.Start(ctx));
  auto lease = client.GrantLease(ctx, 6 * kSecond);
  ASSERT_TRUE(lease);
  // Both the keepalive and the watch below are opened before the member stops, so each has to
  // reconnect by itself.
  ASSERT_TRUE(client.KeepAlive(*lease));
  // Bounded, so that a missed change fails the test instead of hanging it.
  auto [wctx, wcancel] = WithTimeout(ctx, std::chrono::seconds(60));
  auto w = client.Watch(wctx, "/restart/", OpOptions{.prefix = true});
  ASSERT_TRUE(w);
  ASSERT_TRUE(client.Put(ctx, "/restart/a", "1"));
  auto first = (*w)->Next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->events.size(), 1u);

  // The same member again, on its data directory and ports.
  ASSERT_TRUE((*member)->Stop(ctx));
  // A new client object is needed to run the member again, because a stopped client refuses Start.
  auto again = EtcdClient::New(member_cfg);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Start(ctx));
  ASSERT_TRUE(
      qmhub::testing::Eventually([&] { return client.Put(ctx, "/restart/b", "2").has_value(); }));
  // The resumed watch must go on after what it already delivered: one event, for /restart/b, with
  // neither a repeat of /restart/a nor a cancellation.
  auto second = (*w)->Next();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->canceled) << second->cancel_reason;
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].kv.key, "/restart/b");

  // Leaves time for renewals after the restart, so that the check below is not satisfied merely by
  // a TTL left over from before.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto ttl = client.TimeToLive(ctx, *lease);
  ASSERT_TRUE(ttl);
  // etcd reports a TTL of -1 for a lease that has expired. The counter must stay at 0 as well: a
  // lost connection that is taken up again is no keepalive failure.
  EXPECT_GT(ttl->ttl, 0);
  EXPECT_EQ(client.KeepAliveFailures(), 0);
  EXPECT_TRUE(client.Stop(ctx));
  EXPECT_TRUE((*again)->Stop(ctx));
}

// Gives the shared fixture a suite name of its own. Googletest builds a new fixture object for
// each test, so every test here has its own client and key prefix.
class EtcdOpsTest : public qmhub::testing::EtcdFixture {};

TEST_F(EtcdOpsTest, PutGetDeleteWithPrefixAndRevisions) {
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "/a", "1"));
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "/b", "2"));
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "/a", "3"));
  // Key /a was written twice with /b in between: its version is 2, and its mod_revision lies above
  // the create_revision set by the first put.
  auto one = client_->Get(ctx_, prefix_ + "/a");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "3");
  EXPECT_LT(one->kvs[0].create_revision, one->kvs[0].mod_revision);
  EXPECT_EQ(one->kvs[0].version, 2);

  // The trailing slash confines the range to keys below the prefix. Three puts leave two keys, and
  // etcd returns them in key order, so /b is at index 1.
  auto all = client_->Get(ctx_, prefix_ + "/", OpOptions{.prefix = true});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->kvs.size(), 2u);
  EXPECT_EQ(all->kvs[1].key, prefix_ + "/b");

  auto del = client_->Delete(ctx_, prefix_ + "/", OpOptions{.prefix = true, .prev_kv = true});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->deleted, 2);
  EXPECT_EQ(del->prev_kvs.size(), 2u);
  // A missing key is a successful read with an empty kvs, not an error; callers have to check for
  // emptiness.
  auto none = client_->Get(ctx_, prefix_ + "/a");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->kvs.empty());
}

TEST_F(EtcdOpsTest, LeasesGrantRevokeAndTranslation) {
  // A zero TTL stands for the configured LeaseTTL, which is 15 seconds by default.
  auto def = client_->GrantLease(ctx_, Duration::zero());
  ASSERT_TRUE(def) << errText(def);
  auto ttl = client_->TimeToLive(ctx_, *def);
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->granted_ttl, 15);
  // etcdctl takes lease ids in hexadecimal, hence LeaseHex.
  EXPECT_NE(Etcdctl(endpoint_, "lease timetolive " + LeaseHex(*def)).find("TTL(15s)"),
            std::string::npos);

  // etcd counts lease TTLs in whole seconds. The fraction is dropped, not rounded: 2.9s is granted
  // as 2s, not 3s.
  auto cut = client_->GrantLease(ctx_, 2900 * kMillisecond);
  ASSERT_TRUE(cut);
  EXPECT_NE(Etcdctl(endpoint_, "lease timetolive " + LeaseHex(*cut)).find("TTL(2s)"),
            std::string::npos);

  ASSERT_TRUE(client_->RevokeLease(ctx_, *cut));
  EXPECT_TRUE(client_->RevokeLease(ctx_, *cut)) << "an unknown lease counts as revoked";
  // The lease was just revoked, so the server refuses the put. The caller sees the client's own
  // text and sentinel instead of the server's wording.
  auto put = client_->Put(ctx_, prefix_ + "/leased", "v", OpOptions{.lease = *cut});
  ASSERT_FALSE(put);
  EXPECT_TRUE(Is(put.error(), kErrEtcdLeaseNotFound)) << put.error().message();
  EXPECT_EQ(put.error().message(), "cluster: lease not found");
  ASSERT_TRUE(client_->RevokeLease(ctx_, *def));

  // A cancelled call gives the cancellation itself.
  auto [cctx, cancel] = WithCancel(ctx_);
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto got = client_->Get(cctx, prefix_ + "/x");
  ASSERT_FALSE(got);
  // Compares the sentinel itself, which is stricter than Is: the cancellation must not come back
  // under another error of the cluster package.
  EXPECT_EQ(got.error().sentinel(), &kErrCanceled);
  EXPECT_EQ(got.error().message(), "context canceled");
}

TEST_F(EtcdOpsTest, KeepAliveFailureCounter) {
  // A lease revoked behind the client's back ends its stream: one failure.
  auto lease = client_->GrantLease(ctx_, 3 * kSecond);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(client_->KeepAlive(*lease));
  ASSERT_EQ(client_->KeepAliveFailures(), 0);
  // Revoked through etcdctl, so the client can learn of it only from its keepalive stream.
  Etcdctl(endpoint_, "lease revoke " + LeaseHex(*lease));
  ASSERT_TRUE(qmhub::testing::Eventually(
      [&] { return !cap_.Records("etcd lease keepalive channel closed").empty(); }));
  // Read as soon as the log record is visible, so the client has to raise the counter before it
  // writes the record.
  EXPECT_EQ(client_->KeepAliveFailures(), 1);
  auto rec = cap_.Records("etcd lease keepalive channel closed")[0];
  EXPECT_EQ(rec.value("lease_id", int64_t{0}), *lease);

  // A kept-alive lease outlives its TTL.
  auto kept = client_->GrantLease(ctx_, 2 * kSecond);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(client_->KeepAlive(*kept));
  // The lease has a TTL of 2s and the wait is 3.5s: without renewals it would have run out well
  // before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  auto left = client_->TimeToLive(ctx_, *kept);
  ASSERT_TRUE(left);
  EXPECT_GT(left->ttl, 0);

  // Stopping the client ends ten streams without counting any.
  std::vector<int64_t> leases;
  for (int i = 0; i < 10; ++i) {
    auto l = client_->GrantLease(ctx_, 5 * kSecond);
    ASSERT_TRUE(l);
    ASSERT_TRUE(client_->KeepAlive(*l));
    leases.push_back(*l);
  }
  int64_t before = client_->KeepAliveFailures();
  ASSERT_TRUE(client_->Stop(ctx_));
  EXPECT_EQ(client_->KeepAliveFailures(), before);
  // The single record is the one from the revoked lease at the top; Stop must add none.
  EXPECT_EQ(cap_.Records("etcd lease keepalive channel closed").size(), 1u);
  // TearDown skips its cleanup when client_ is null. The client is already stopped, and this test
  // wrote no keys that would need deleting.
  client_.reset();
}

TEST_F(EtcdOpsTest, KeepAliveSessionSignalsItsEndWithoutCounting) {
  auto lease = client_->GrantLease(ctx_, 3 * kSecond);
  ASSERT_TRUE(lease);
  // Atomic because the test thread polls it while the callback may run on another thread.
  std::atomic<int> ended{0};
  auto h = client_->KeepAliveSession(*lease, [&] { ended++; });
  ASSERT_TRUE(h);
  ASSERT_TRUE(client_->RevokeLease(ctx_, *lease));
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return ended.load() == 1; }));
  // Checked right after the callback was seen, so the handle has to be done before its end is
  // signalled.
  EXPECT_TRUE((*h)->Done());
  EXPECT_EQ(client_->KeepAliveFailures(), 0);

  // An end asked for through the handle is not signalled.
  auto other = client_->GrantLease(ctx_, 3 * kSecond);
  ASSERT_TRUE(other);
  std::atomic<int> other_ended{0};
  auto h2 = client_->KeepAliveSession(*other, [&] { other_ended++; });
  ASSERT_TRUE(h2);
  (*h2)->Stop();
  // Stop need not have finished the session when it returns, so Done is polled; only then does an
  // unchanged counter show that no signal came.
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return (*h2)->Done(); }));
  EXPECT_EQ(other_ended.load(), 0);
}

TEST_F(EtcdOpsTest, TxnOnModRevision) {
  std::string key = prefix_ + "/txn";
  ASSERT_TRUE(client_->Put(ctx_, key, "v1"));
  auto read = client_->Get(ctx_, key);
  ASSERT_TRUE(read);
  int64_t rev = read->kvs.at(0).mod_revision;
  // Both calls compare against the same rev, read after "v1". The first matches and writes "v2",
  // which moves the key's mod_revision on; the second then fails its compare and takes the Else
  // branch.
  auto commit = [&](std::string value) {
    auto txn = client_->Txn(ctx_);
    EXPECT_TRUE(txn);
    return txn->If({Compare::ModRevision(key, Compare::Result::kEqual, rev)})
        .Then({Op::Put(key, std::move(value))})
        .Else({Op::Get(key)})
        .Commit();
  };
  auto first = commit("v2");
  ASSERT_TRUE(first) << errText(first);
  EXPECT_TRUE(first->succeeded);
  auto second = commit("v3");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->succeeded);
  // One response for the single Get in Else. It shows "v2", so "v3" was not written.
  ASSERT_EQ(second->responses.size(), 1u);
  EXPECT_EQ(second->responses[0].get.kvs.at(0).value, "v2");

  // Create revision 0: "absent", the compare of a create-if-absent.
  auto create = [&] {
    auto txn = client_->Txn(ctx_);
    return txn->If({Compare::CreateRevision(prefix_ + "/new", Compare::Result::kEqual, 0)})
        .Then({Op::Put(prefix_ + "/new", "x")})
        .Commit();
  };
  // The first call finds no key and writes it. By the second the key has a nonzero create
  // revision, so the compare fails and, with no Else given, nothing is done.
  EXPECT_TRUE(create()->succeeded);
  EXPECT_FALSE(create()->succeeded);
}

TEST_F(EtcdOpsTest, WatchPrefixWithPreviousValuesAndCancel) {
  auto [wctx, cancel] = WithCancel(ctx_);
  auto w = client_->Watch(wctx, prefix_ + "/", OpOptions{.prefix = true, .prev_kv = true});
  ASSERT_TRUE(w);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)client_->Put(ctx_, prefix_ + "/w", "1");
    (void)client_->Put(ctx_, prefix_ + "/w", "2");
    (void)client_->Delete(ctx_, prefix_ + "/w");
  });
  std::vector<WatchEvent> events;
  // The server may deliver the three changes in one response or in several, so events are
  // collected by number and not by response.
  while (events.size() < 3) {
    auto r = (*w)->Next();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->canceled);
    for (auto& e : r->events) events.push_back(e);
  }
  writer.join();
  EXPECT_EQ(events[0].type, WatchEvent::Type::kPut);
  // The first put of a key creates it, so both revisions are the same.
  EXPECT_EQ(events[0].kv.create_revision, events[0].kv.mod_revision);
  EXPECT_EQ(events[1].kv.value, "2");
  ASSERT_TRUE(events[1].prev_kv);
  EXPECT_EQ(events[1].prev_kv->value, "1");
  EXPECT_EQ(events[2].type, WatchEvent::Type::kDelete);
  ASSERT_TRUE(events[2].prev_kv);
  EXPECT_EQ(events[2].prev_kv->value, "2");

  // From a start revision the past comes again.
  auto replay =
      client_->Watch(ctx_, prefix_ + "/w", OpOptions{.revision = events[0].kv.mod_revision});
  ASSERT_TRUE(replay);
  // The watch starts at the revision of the first put, so that put is delivered although the key
  // has since been deleted.
  auto first = (*replay)->Next();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->events.empty());
  EXPECT_EQ(first->events[0].kv.value, "1");
  (*replay)->Cancel();
  // A cancelled stream ends with an empty result from Next, not with another response.
  EXPECT_FALSE((*replay)->Next());

  // The context's end ends the stream.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // Next is most likely already waiting when the other thread cancels, so the cancellation has to
  // wake a blocked call.
  EXPECT_FALSE((*w)->Next());
  ender.join();
}

TEST_F(EtcdOpsTest, AWatchFromNowSeesAChangeMadeRightAfterItReturns) {
  // Watch returns once the server has created the watch; before, a put
  // issued at once could be applied first and never reach the stream.
  for (int i = 0; i < 100; ++i) {
    // If the put were lost, Next would wait without end; the timeout turns that into a failure
    // that names the round.
    auto [wctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(10));
    std::string key = prefix_ + "/now/" + std::to_string(i);
    auto w = client_->Watch(wctx, key);
    ASSERT_TRUE(w);
    ASSERT_TRUE(client_->Put(ctx_, key, "v"));
    auto r = (*w)->Next();
    ASSERT_TRUE(r) << "round " << i << ": the put never came";
    ASSERT_EQ(r->events.size(), 1u);
    EXPECT_EQ(r->events[0].kv.key, key);
    cancel();
  }
}

// ---- embedded member ----

TEST(EtcdEmbeddedTest, StartsServesAndStopsItsMember) {
  TempDir dir;
  CapturedLog cap;
  auto cfg = qmhub::testing::EmbeddedConfig(dir.path(), cap.log);
  auto c = EtcdClient::New(cfg);
  ASSERT_TRUE(c);
  auto& client = **c;
  auto st = client.Start(Context::Background());
  ASSERT_TRUE(st) << errText(st);
  ASSERT_EQ(cap.Records("etcd client started").size(), 1u);
  EXPECT_EQ(cap.Records("etcd client started")[0].value("mode", ""), "embedded");
  // Taken while the member runs, so that its process can still be looked for after Stop.
  pid_t pid = client.MemberPid();
  ASSERT_GT(pid, 0);

  // Etcdctl leaves rc untouched when it cannot start a shell; beginning at -1 keeps that from
  // passing as success.
  int rc = -1;
  std::string health = Etcdctl(cfg.ClientURLs[0], "endpoint health", &rc);
  EXPECT_EQ(rc, 0) << health;
  EXPECT_NE(health.find("is healthy"), std::string::npos) << health;
  ASSERT_TRUE(client.Put(Context::Background(), "/embedded", "yes"));
  EXPECT_NE(Etcdctl(cfg.ClientURLs[0], "get /embedded --print-value-only").find("yes"),
            std::string::npos);

  ASSERT_TRUE(client.Stop(Context::Background()));
  EXPECT_EQ(cap.Records("etcd client stopped").size(), 1u);
  EXPECT_TRUE(qmhub::testing::WaitGone(pid));
  EXPECT_FALSE(qmhub::testing::ProcessRunning(pid));
}

TEST(EtcdEmbeddedTest, HeldClientPortFailsStartAndLeavesNoMember) {
  TempDir dir;
  CapturedLog cap;
  int port = qmhub::testing::FreePort();
  // Close-on-exec keeps the spawned member from inheriting the socket that is meant to block it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  auto cfg = qmhub::testing::EmbeddedConfig(dir.path(), cap.log, port);
  auto c = EtcdClient::New(cfg);
  ASSERT_TRUE(c);
  // The port stays held until Start has returned; closing the socket earlier could let the member
  // bind it after all.
  auto st = (*c)->Start(Context::Background());
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrEtcdUnavailable));
  EXPECT_TRUE(st.error().message().starts_with("cluster: etcd unavailable: embedded server error:"))
      << st.error().message();
  EXPECT_FALSE((*c)->Started());
  // The data directory lies in this test's own temporary directory, so searching for its path does
  // not pick up an etcd of another test.
  EXPECT_TRUE(processesWith(cfg.DataDir).empty());
}

TEST(EtcdEmbeddedTest, KilledOwnerLeavesNoMember) {
  TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The owner's standard output becomes the pipe, through which it reports its member's pid.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string data = dir.path() + "/etcd";
  std::string client = "http://127.0.0.1:" + std::to_string(qmhub::testing::FreePort());
  std::string peer = "http://127.0.0.1:" + std::to_string(qmhub::testing::FreePort());
  std::string prog = QMHUB_CLUSTER_ETCD_OWNER;
  // The order is the one the owner program expects: data directory, client URL, peer URL. The
  // pointers refer into the strings above, which must stay alive and unchanged until posix_spawn
  // has returned.
  std::vector<char*> argv = {prog.data(), data.data(), client.data(), peer.data(), nullptr};
  pid_t owner = 0;
  ASSERT_EQ(::posix_spawn(&owner, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // This process has closed its own write end just before; while it stayed open, the read below
  // could never meet end of file if the owner exited without printing.
  FILE* f = ::fdopen(out[0], "r");
  int member = 0;
  // Blocks until the owner prints, which it does only after Start succeeded, so the member is up
  // from here on.
  ASSERT_EQ(std::fscanf(f, "%d", &member), 1) << "the owner did not start its member";
  ASSERT_TRUE(qmhub::testing::ProcessRunning(member));

  ::kill(owner, SIGKILL);
  // SIGKILL cannot be caught, so no code of the owner gets to stop the member. Waiting for the
  // owner reaps it and makes sure it is dead before the member is checked.
  int status = 0;
  ::waitpid(owner, &status, 0);
  std::fclose(f);
  EXPECT_TRUE(qmhub::testing::WaitGone(member));
}

}  // namespace
}  // namespace qmhub::cluster
