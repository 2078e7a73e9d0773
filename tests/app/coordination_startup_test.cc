// The coordination channel at start-up: its refusals, the real mutual-TLS
// listener answered through the coordination client, and the peer set kept
// in step with the membership.

#include "app/coordination_startup.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_testing.h"
#include "app/identity_startup.h"
#include "config/cluster.h"
#include "config/config.h"
#include "kit/proc_testing.h"
#include "logging/capture_testing.h"
#include "server/listeners.h"
#include "version/version.h"

namespace qmhub::app {
namespace {

namespace v1 = ::quillmar::hub::v1;
using qmhub::testing::CapturedLog;
using qmhub::testing::TempDir;

class fakeSource : public cluster::membershipSource {
 public:
  void AddObserver(std::shared_ptr<cluster::MembershipObserver> o) override {
    std::lock_guard g(mu);
    observers.push_back(std::move(o));
  }
  Result<std::vector<cluster::Member>> LoadMembers(const Context&) override {
    std::lock_guard g(mu);
    return members;
  }
  void RemoveObserver(const std::shared_ptr<cluster::MembershipObserver>& o) override {
    std::lock_guard g(mu);
    // Removes by pointer equality; an observer that was not added changes nothing.
    std::erase(observers, o);
  }
  // Delivers an event without touching members, so a test sets the two independently. The list is
  // copied under the lock and the observers are called after it is released: mu is not recursive,
  // and an observer calling back into the source would otherwise deadlock. The copied shared_ptrs
  // also keep each observer alive during its call.
  void emit(std::string type, std::string id, std::string addr) {
    cluster::MemberEvent ev{std::move(type), {}};
    ev.member.id = std::move(id);
    ev.member.addr = std::move(addr);
    std::vector<std::shared_ptr<cluster::MembershipObserver>> obs;
    {
      std::lock_guard g(mu);
      obs = observers;
    }
    for (auto& o : obs) o->OnMembershipChange(ev);
  }
  // Guards the two vectors against the channel's threads. The tests touch them without it, but
  // only before the channel starts or after it has stopped.
  std::mutex mu;
  std::vector<cluster::Member> members;
  std::vector<std::shared_ptr<cluster::MembershipObserver>> observers;
};

class fixedHealth : public cluster::coordHealth {
 public:
  std::string Quorum() const override { return "quorum"; }
  std::string Status() const override { return "healthy"; }
};

// Has no leader to name. A lookup over the channel still succeeds and carries an empty leader id,
// as ServesOverMutualTLSOnly checks.
class noLeader : public cluster::coordLeader {
 public:
  bool IsLeader() const override { return false; }
  Result<std::string> LeaderID(const Context&) const override {
    return Unexpected(Error(cluster::kErrNoLeader));
  }
};

cluster::Member member(std::string id, std::string addr) {
  cluster::Member m;
  m.id = std::move(id);
  m.addr = std::move(addr);
  m.status = "healthy";
  return m;
}

// Runs a shell command and returns stdout and stderr together, since openssl reports alerts on
// stderr. The exit status is dropped and a failed popen gives "", so callers can judge by the text
// only.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Sets up one server, "n1", that is ready to start but not started: each test calls
// startCoordination itself, often after changing cfg_ or parts_. The listen address is a free port
// chosen per test, and a test that restarts the server reuses it.
class CoordinationStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = startIdentityProvider(Context::Background(), nullptr, logging::Logger::Discard(),
                                   testing::TestIdentityConfig(dir_ / "identity"));
    ASSERT_TRUE(p) << p.error().message();
    provider_ = std::move(*p);
    config::applyClusterDefaults(cfg_);
    cfg_.Coordination.ListenAddr = "127.0.0.1:" + std::to_string(qmhub::testing::FreePort());
    src_ = std::make_shared<fakeSource>();
    parts_ = {"n1", src_, std::make_shared<fixedHealth>(), std::make_shared<noLeader>(),
              nullptr, nullptr};
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed on an assertion, and then there may be no
    // provider to stop.
    if (provider_) (void)provider_->Stop(Context::Background());
  }

  TempDir dir_;
  CapturedLog cap_;
  std::shared_ptr<identity::EmbeddedProvider> provider_;
  config::ClusterConfig cfg_;
  std::shared_ptr<fakeSource> src_;
  CoordinationParts parts_;
};

TEST_F(CoordinationStartupTest, RefusalsLeaveNothingRunning) {
  auto ctx = Context::Background();
  // This config has only the defaults, without a listen address. That counts as switched off:
  // success with a null runtime, even though a provider is given.
  config::ClusterConfig off;
  config::applyClusterDefaults(off);
  auto none = startCoordination(ctx, provider_, nullptr, cap_.log, off, parts_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto no_identity = startCoordination(ctx, nullptr, nullptr, cap_.log, cfg_, parts_);
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().message(),
            "cluster.coordination.listen_addr is set but identity is disabled; the server↔server "
            "channel is mTLS-only and requires identity.enabled=true");

  // Port 0 lets the system pick a port, and busy keeps holding it, so the start below is sure to
  // collide with it.
  auto busy = server::Listen("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  int port = (*busy)[0].Port();
  cfg_.Coordination.ListenAddr = "127.0.0.1:" + std::to_string(port);
  // Taken before the failing start, so the check at the end shows that the start gave back every
  // watcher it had added.
  int watchers = provider_->WatcherCount();
  auto in_use = startCoordination(ctx, provider_, nullptr, cap_.log, cfg_, parts_);
  ASSERT_FALSE(in_use);
  const std::string p = std::to_string(port);
  // The comparison stops before the operating system's own error text, which is not fixed here.
  EXPECT_TRUE(in_use.error().message().starts_with("coordination listen \"127.0.0.1:" + p +
                                                   "\": listen tcp4 127.0.0.1:" + p + ": "))
      << in_use.error().message();
  // Each bundle watcher's clean-up task ends on its own after the cancel.
  EXPECT_TRUE(qmhub::testing::Eventually([&] { return provider_->WatcherCount() == watchers; }));
}

TEST_F(CoordinationStartupTest, ServesOverMutualTLSOnly) {
  auto ctx = Context::Background();
  auto rt = startCoordination(ctx, provider_, nullptr, cap_.log, cfg_, parts_);
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_NE(*rt, nullptr);
  const std::string addr = "127.0.0.1:" + std::to_string((*rt)->Port());
  EXPECT_EQ(cap_.Records("coordination channel started").size(), 1u);

  // A path such as /usr/bin/openssl contains a slash, while a missing program prints none. Without
  // openssl the raw handshake checks are left out and the rest of the test still runs.
  if (run("command -v openssl").find('/') != std::string::npos) {
    // In TLS 1.3 a client can finish its side before the server has judged its certificate, so the
    // refusal arrives late. -ign_eof keeps s_client reading after its empty input has ended, and
    // timeout limits the wait to 20 s.
    auto no_cert = run("timeout 20 openssl s_client -connect " + addr + " -tls1_3 -ign_eof </dev/null");
    // Without a client certificate the handshake is refused: the transport
    // ends the connection (with the TLS 1.3 "certificate required" alert, or
    // by closing it right after the handshake).
    EXPECT_TRUE(no_cert.find("certificate required") != std::string::npos ||
                no_cert.find("unexpected eof") != std::string::npos)
        << no_cert;
    // The client offers TLS 1.2 alone, which the listener turns down by version before
    // certificates matter.
    auto old = run("openssl s_client -connect " + addr + " -tls1_2 </dev/null");
    EXPECT_NE(old.find("protocol version"), std::string::npos) << old;
  }

  // A peer of the same cluster, with a provider-issued certificate.
  identity::ClientTLSOptions co;
  co.Logger = logging::Logger::Discard();
  auto tls = identity::BuildClientTLSConfig(ctx, provider_, &co);
  ASSERT_TRUE(tls) << tls.error().message();
  cluster::CoordinationClientConfig cc;
  cc.SelfID = "n2";
  cc.TLS = CoordinationClientTLS(tls->Config);
  cc.HeartbeatTimeout = 10 * kSecond;
  cc.Logger = logging::Logger::Discard();
  auto client = std::move(*cluster::CoordinationClient::New(cc));
  ASSERT_TRUE(client->AddPeer("n1", addr));
  auto health = client->ClusterHealth(ctx, "n1");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->node_version(), version::Version);
  EXPECT_EQ(health->node_id(), "n1");
  EXPECT_TRUE(health->storage_healthy());
  // The call itself succeeds; the state is in the reply, here not connected with the detail
  // "unknown".
  auto nats = client->NATSStatus(ctx, "n1");
  ASSERT_TRUE(nats);
  EXPECT_FALSE(nats->connected());
  EXPECT_EQ(nats->detail(), "unknown");
  auto leader = client->LookupLeader(ctx, "n1");
  ASSERT_TRUE(leader);
  // The kErrNoLeader from noLeader does not reach the caller as an error; it becomes an empty id.
  EXPECT_EQ(leader->leader_id(), "");
  EXPECT_FALSE(leader->is_self());
  auto pushed = client->PropagateState(ctx, "n1", "shards", 3, "payload");
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->accepted());
  (void)client->Stop(ctx);
  // The client is stopped first, because it dials with this TLS config.
  tls->Cancel();

  (*rt)->stop(ctx);
  (*rt)->stop(ctx);  // a second stop does nothing
}

// Two servers set up as the servers of one cluster: the second one's CA
// takes the first one's root (identity.root_ca_dir), so each reaches the
// other over mutual TLS. A third server with a root of its own is named at
// its start in a warning that says why its peer does not verify.
TEST_F(CoordinationStartupTest, ServersOfOneRootHandshakeBothWaysAStrangerIsNamed) {
  auto ctx = Context::Background();
  auto log = logging::Logger::Discard();
  auto b_identity = testing::TestIdentityConfig(dir_ / "b-identity");
  // Points at the directory of the fixture's provider, which SetUp has already started, so its
  // root exists by now. The third provider gets no such setting and has a root of its own.
  b_identity.RootCADir = dir_ / "identity";
  auto b_provider = startIdentityProvider(ctx, nullptr, log, b_identity);
  ASSERT_TRUE(b_provider) << b_provider.error().message();
  auto c_provider =
      startIdentityProvider(ctx, nullptr, log, testing::TestIdentityConfig(dir_ / "c-identity"));
  ASSERT_TRUE(c_provider) << c_provider.error().message();

  // Each node has its own captured log, so a warning can be put down to the server that logged it.
  struct Node {
    std::string id;
    config::ClusterConfig cfg;
    std::shared_ptr<fakeSource> src = std::make_shared<fakeSource>();
    CapturedLog cap;
    std::unique_ptr<coordinationRuntime> rt;
  };
  Node nodes[3];
  const char* ids[] = {"a", "b", "c"};
  // All addresses are settled in this pass, before the member lists are built, since each list
  // needs the addresses of other nodes.
  for (int i = 0; i < 3; ++i) {
    nodes[i].id = ids[i];
    nodes[i].cfg = cfg_;
    nodes[i].cfg.Coordination.ListenAddr =
        "127.0.0.1:" + std::to_string(qmhub::testing::FreePort());
  }
  // Each list includes the node itself, as a real membership would: a gets {a, b}, b gets {a, b}
  // and c gets {a, c}. Neither a nor b lists c, so only c has a reason to contact a server of the
  // other root.
  for (auto& n : nodes) {
    for (auto& peer : nodes) {
      // c knows a; a and b know each other.
      if (n.id == "c" ? peer.id != "b" : peer.id != "c") {
        n.src->members.push_back(member(peer.id, peer.cfg.Coordination.ListenAddr));
      }
    }
  }
  std::shared_ptr<identity::EmbeddedProvider> providers[] = {provider_, *b_provider, *c_provider};
  // The order matters: a is already listening when b and c start, so their check at start reaches
  // a live server. a starts while b is not up yet, and that must not be logged as a certificate or
  // handshake problem.
  for (int i = 0; i < 3; ++i) {
    CoordinationParts parts{nodes[i].id, nodes[i].src, std::make_shared<fixedHealth>(),
                            std::make_shared<noLeader>(), nullptr, nullptr};
    auto rt = startCoordination(ctx, providers[i], nullptr, nodes[i].cap.log, nodes[i].cfg, parts);
    ASSERT_TRUE(rt) << rt.error().message();
    nodes[i].rt = std::move(*rt);
  }
  auto& [a, b, c] = nodes;
  for (const char* msg : {"coordination: peer certificate does not verify",
                          "coordination: peer does not accept this server's certificate",
                          "coordination: TLS handshake with peer failed"}) {
    EXPECT_FALSE(a.cap.Has(msg)) << msg;
    EXPECT_FALSE(b.cap.Has(msg)) << msg << " (b checked a at its start)";
  }
  auto ab = a.rt->Client().ClusterHealth(ctx, "b");
  ASSERT_TRUE(ab) << ab.error().message();
  EXPECT_EQ(ab->node_id(), "b");
  auto ba = b.rt->Client().ClusterHealth(ctx, "a");
  ASSERT_TRUE(ba) << ba.error().message();
  EXPECT_EQ(ba->node_id(), "a");

  auto warned = c.cap.Records("coordination: peer certificate does not verify");
  // One warning, about a only: c also finds itself in its list, but it is no peer of its own.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["member_id"], "a");
  EXPECT_EQ(warned[0]["addr"], a.cfg.Coordination.ListenAddr);
  EXPECT_FALSE(warned[0].value("reason", "").empty());
  // The stranger is not only warned about; its calls to a fail as well.
  EXPECT_FALSE(c.rt->Client().ClusterHealth(ctx, "a"));

  // The runtimes stop before the providers whose certificates they use.
  for (auto& n : nodes) n.rt->stop(ctx);
  (void)(*b_provider)->Stop(ctx);
  (void)(*c_provider)->Stop(ctx);
}

TEST_F(CoordinationStartupTest, PeersFollowTheMembership) {
  // The three kinds of record a start can find: the node itself, a peer with an address, and a
  // member without one. Only n2 becomes a peer.
  src_->members = {member("n1", "10.0.0.1:7444"), member("n2", "127.0.0.1:1"),
                   member("n3", "")};
  auto ctx = Context::Background();
  auto rt = std::move(*startCoordination(ctx, provider_, nullptr, cap_.log, cfg_, parts_));
  ASSERT_NE(rt, nullptr);
  auto& client = rt->Client();
  EXPECT_EQ(client.PeerAddr("n2"), "127.0.0.1:1");
  EXPECT_FALSE(client.PeerLiveness("n1").known) << "this node is no peer of its own";
  EXPECT_FALSE(client.PeerLiveness("n3").known) << "no address, no peer";

  // A member without an address is not added when it joins; the later update that brings an
  // address adds it. So "updated" has to be able to create a peer, not just change one.
  src_->emit("joined", "n4", "");
  EXPECT_FALSE(client.PeerLiveness("n4").known);
  src_->emit("updated", "n4", "127.0.0.1:2");
  EXPECT_EQ(client.PeerAddr("n4"), "127.0.0.1:2");
  // The node's own id is left out of events too, even when they carry an address that could be
  // dialled.
  src_->emit("updated", "n1", "127.0.0.1:3");
  EXPECT_FALSE(client.PeerLiveness("n1").known);
  src_->emit("left", "n2", "");
  EXPECT_FALSE(client.PeerLiveness("n2").known);
  src_->emit("left", "n9", "");  // not a peer: nothing changes

  rt->stop(ctx);
  // The runtime must take its observer out of the source when it stops, or later events would call
  // into a stopped channel.
  EXPECT_TRUE(src_->observers.empty());
}

}  // namespace
}  // namespace qmhub::app

namespace qmhub::app {
namespace {

// A peer that restarts after this side's client certificate was renewed
// (and the old one has expired) is reachable again at the next heartbeat.
TEST_F(CoordinationStartupTest, RestartedPeerIsReachedWithTheRenewedCertificate) {
  auto ctx = Context::Background();
  auto a = std::move(*startCoordination(ctx, provider_, nullptr, cap_.log, cfg_, parts_));
  ASSERT_NE(a, nullptr);
  const std::string addr = cfg_.Coordination.ListenAddr;

  identity::ClientTLSOptions co;
  // Short enough for the certificate to be renewed and the first one to expire within the test.
  co.SVIDLifetime = 8 * kSecond;
  co.Logger = logging::Logger::Discard();
  auto tls = identity::BuildClientTLSConfig(ctx, provider_, &co);
  ASSERT_TRUE(tls) << tls.error().message();
  cluster::CoordinationClientConfig cc;
  cc.SelfID = "n2";
  cc.TLS = CoordinationClientTLS(tls->Config);
  // One failed heartbeat is enough to mark the peer unreachable, so a single heartbeatAll call
  // decides each check below.
  cc.FailureThreshold = 1;
  cc.Logger = cap_.log;
  auto b = std::move(*cluster::CoordinationClient::New(cc));
  ASSERT_TRUE(b->AddPeer("n1", addr));
  b->heartbeatAll(ctx);
  ASSERT_TRUE(b->PeerLiveness("n1").reachable);

  // The first certificate is kept for comparison. Stopping the server next means that the
  // connection made with it cannot be carried past the renewal.
  auto first = tls->Config->GetCertificate();
  a->stop(ctx);
  a.reset();
  ASSERT_TRUE(qmhub::testing::Eventually(
      [&] {
        // Both conditions are needed: a new certificate must be in place and the old one past its
        // end. While the old one was still valid, a client that kept using it would pass
        // unnoticed.
        return !tls->Config->GetCertificate()->Leaf.Equal(first->Leaf) &&
               Time::Now().After(first->Leaf.NotAfter());
      },
      std::chrono::seconds(60)));
  b->heartbeatAll(ctx);
  EXPECT_FALSE(b->PeerLiveness("n1").reachable);

  // Started from the same config, so it listens on the address b already has for n1; b is told
  // nothing about the restart.
  a = std::move(*startCoordination(ctx, provider_, nullptr, cap_.log, cfg_, parts_));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(qmhub::testing::Eventually([&] {
    b->heartbeatAll(ctx);
    return b->PeerLiveness("n1").reachable;
  }));
  // At least two dials, one before the stop and one after the restart: the peer was reached over a
  // new connection, whose handshake presents the current certificate.
  EXPECT_GE(b->PeerDials("n1"), 2);
  (void)b->Stop(ctx);
  tls->Cancel();
  a->stop(ctx);
}

}  // namespace
}  // namespace qmhub::app

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "cluster/etcd_testing.h"
#include "cluster/membership.h"

extern char** environ;

namespace qmhub::app {
namespace {

// Server A's half of the two-server case: run by the parent test as a child
// process of this binary (QMHUB_COORD_CHILD_DIR and _ADDR set), it serves the
// coordination channel with an identity provider over the parent's CA
// directory, prints "ready" and serves until its standard input closes.
TEST(CoordinationChild, ServeA) {
  const char* dir = std::getenv("QMHUB_COORD_CHILD_DIR");
  const char* addr = std::getenv("QMHUB_COORD_CHILD_ADDR");
  // In an ordinary run of the binary the variables are unset and the test skips itself.
  if (dir == nullptr || addr == nullptr) GTEST_SKIP() << "run by TwoServersOnOneEtcd only";
  auto ctx = Context::Background();
  // The parent passes the directory its own provider uses, so both processes issue certificates
  // under the same root.
  auto provider =
      startIdentityProvider(ctx, nullptr, logging::Logger::Discard(),
                            testing::TestIdentityConfig(std::filesystem::path(dir) / "identity"));
  ASSERT_TRUE(provider) << provider.error().message();
  config::ClusterConfig cfg;
  config::applyClusterDefaults(cfg);
  cfg.Coordination.ListenAddr = addr;
  CoordinationParts parts{"a", std::make_shared<fakeSource>(), std::make_shared<fixedHealth>(),
                          std::make_shared<noLeader>(), nullptr, nullptr};
  auto rt = startCoordination(ctx, *provider, nullptr, logging::Logger::Discard(), cfg, parts);
  ASSERT_TRUE(rt) << rt.error().message();
  std::fputs("ready\n", stdout);
  // stdout is a pipe here and therefore fully buffered; without the flush the parent would wait
  // for "ready" while it sat in the buffer.
  std::fflush(stdout);
  char c;
  // read returns 0 once the write end of the pipe is closed, so the server also ends when the
  // parent dies.
  while (::read(0, &c, 1) > 0) {
  }
  (*rt)->stop(ctx);
  (void)(*provider)->Stop(ctx);
}

// The fallback is the opposite of the value looked for, so a record without the field does not
// match: when looking for true, a missing field reads as false.
bool reachabilityLogged(const CapturedLog& cap, bool reachable) {
  for (const auto& r : cap.Records("coordination peer reachability changed")) {
    if (r.value("peer", "") == "a" && r.value("reachable", !reachable) == reachable) return true;
  }
  return false;
}

// B dials A at the address of A's member record; with A's process paused the
// record stays but nothing answers, so B turns A unreachable after three
// failed heartbeats and reachable again once A runs on.
TEST_F(CoordinationStartupTest, TwoServersOnOneEtcd) {
  QMHUB_ETCD_OR_SKIP(endpoint);
  auto ctx = Context::Background();
  const std::string a_addr = "127.0.0.1:" + std::to_string(qmhub::testing::FreePort());

  // in carries the parent's side to the child's stdin, out the child's stdout to the parent; index
  // 0 is the read end and 1 the write end.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the write end of its own stdin: read would then never see the end of
  // input, and the child would not exit.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_s = {"QMHUB_COORD_CHILD_DIR=" + dir_.path(),
                                    "QMHUB_COORD_CHILD_ADDR=" + a_addr};
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  // The pointers are taken only after env_s is complete. Adding another string could move the
  // vector's contents and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=CoordinationChild.ServeA";
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  // The parent then closes its copies of the child's ends. If it kept out[1], fgets below would
  // not see the end of output when the child exits before printing "ready".
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // Ends the child however the test returns, including on a failed assertion. The order counts:
  // SIGCONT first, because a paused process cannot notice that its input has closed, then the
  // close that ends its read loop, and then waitpid, which would hang without the two before it.
  struct childGuard {
    pid_t pid;
    int in;
    ~childGuard() {
      ::kill(pid, SIGCONT);
      ::close(in);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } guard{pid, in[1]};
  FILE* child_out = ::fdopen(out[0], "r");
  std::string seen;
  std::array<char, 256> line{};
  // gtest prints its own lines before the test body runs, so these are skipped. If the child exits
  // early the loop ends, and the assertion fails on the last line seen.
  while (std::fgets(line.data(), line.size(), child_out) != nullptr) {
    seen = line.data();
    if (seen.starts_with("ready")) break;
  }
  ASSERT_TRUE(seen.starts_with("ready")) << "server A did not start";

  auto etcd = std::move(*cluster::EtcdClient::New(qmhub::testing::ExternalConfig(endpoint, logging::Logger::Discard())));
  ASSERT_TRUE(etcd->Start(ctx));
  const std::string prefix = qmhub::testing::TestPrefix() + "/";
  auto membership = [&](std::string id, std::string addr) {
    cluster::MembershipConfig c;
    c.Etcd = etcd.get();
    // Built before id is moved into MemberID on the next line; swapped, the name could lose its
    // id.
    c.MemberName = "node-" + id;
    c.MemberID = std::move(id);
    c.Addr = std::move(addr);
    c.KeyPrefix = prefix;
    // Renewal each second against a lease of 5 s leaves room for some late heartbeats before a
    // record would lapse.
    c.HeartbeatInterval = kSecond;
    c.LeaseTTL = 5 * kSecond;
    c.Logger = logging::Logger::Discard();
    auto m = std::move(*cluster::MembershipManager::New(std::move(c)));
    EXPECT_TRUE(m->Register(ctx));
    return m;
  };
  // A's record is registered and kept alive by this process, not by the child. Pausing the child
  // therefore stops its answers but leaves its record in place, which is the situation under test.
  auto a_member = membership("a", a_addr);
  auto b_member = membership("b", "");

  // Short values keep the test quick: a heartbeat to the paused server is given up after 500 ms,
  // so three failures in a row do not take long.
  cfg_.Coordination.HeartbeatInterval = 200 * kMillisecond;
  cfg_.Coordination.HeartbeatTimeout = 500 * kMillisecond;
  // The fixture's parts describe n1 with a fake source; here the id and the source are replaced,
  // so that peers come from the records in etcd.
  parts_.MemberID = "b";
  parts_.Membership = cluster::NewMembershipSource(b_member.get());
  auto b = std::move(*startCoordination(ctx, provider_, nullptr, cap_.log, cfg_, parts_));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Client().PeerAddr("a"), a_addr);
  ASSERT_TRUE(qmhub::testing::Eventually([&] {
    auto hc = b->Client().ClusterHealth(ctx, "a");
    return hc && hc->node_id() == "a";
  }));

  // SIGSTOP leaves the child's sockets open in the kernel, so heartbeats run into their timeout
  // and are not refused at once as they would be with a dead process.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  EXPECT_TRUE(qmhub::testing::Eventually([&] { return reachabilityLogged(cap_, false); }));
  EXPECT_FALSE(b->Client().PeerLiveness("a").reachable);
  EXPECT_TRUE(a_member->Self().addr == a_addr);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_TRUE(qmhub::testing::Eventually([&] { return reachabilityLogged(cap_, true); }));
  EXPECT_TRUE(b->Client().PeerLiveness("a").reachable);

  // The order follows who uses whom: b reads its peers through b_member, and both memberships hold
  // the etcd client by raw pointer, so the client stops last.
  b->stop(ctx);
  b->stop(ctx);
  b_member->Stop(ctx);
  a_member->Stop(ctx);
  (void)etcd->Delete(ctx, prefix, cluster::OpOptions{.prefix = true});
  (void)etcd->Stop(ctx);
  std::fclose(child_out);
}

}  // namespace
}  // namespace qmhub::app
