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
    std::erase(observers, o);
  }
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
  std::mutex mu;
  std::vector<cluster::Member> members;
  std::vector<std::shared_ptr<cluster::MembershipObserver>> observers;
};

class fixedHealth : public cluster::coordHealth {
 public:
  std::string Quorum() const override { return "quorum"; }
  std::string Status() const override { return "healthy"; }
};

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

class CoordinationStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::IdentityConfig ic;
    ic.Enabled = true;
    ic.TrustDomain = "example.org";
    ic.StoragePath = dir_ / "identity";
    ic.KeyType = "ecdsa-p256";
    ic.JoinTokensInMemory = true;
    auto p = startIdentityProvider(Context::Background(), nullptr, logging::Logger::Discard(), ic);
    ASSERT_TRUE(p) << p.error().message();
    provider_ = std::move(*p);
    config::applyClusterDefaults(cfg_);
    cfg_.Coordination.ListenAddr = "127.0.0.1:" + std::to_string(qmhub::testing::FreePort());
    src_ = std::make_shared<fakeSource>();
    parts_ = {"n1", src_, std::make_shared<fixedHealth>(), std::make_shared<noLeader>(),
              nullptr, nullptr};
  }
  void TearDown() override {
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

  auto busy = server::Listen("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  int port = (*busy)[0].Port();
  cfg_.Coordination.ListenAddr = "127.0.0.1:" + std::to_string(port);
  int watchers = provider_->WatcherCount();
  auto in_use = startCoordination(ctx, provider_, nullptr, cap_.log, cfg_, parts_);
  ASSERT_FALSE(in_use);
  const std::string p = std::to_string(port);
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

  if (run("command -v openssl").find('/') != std::string::npos) {
    auto no_cert = run("timeout 20 openssl s_client -connect " + addr + " -tls1_3 -ign_eof </dev/null");
    // Without a client certificate the handshake is refused: the transport
    // ends the connection (with the TLS 1.3 "certificate required" alert, or
    // by closing it right after the handshake).
    EXPECT_TRUE(no_cert.find("certificate required") != std::string::npos ||
                no_cert.find("unexpected eof") != std::string::npos)
        << no_cert;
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
  auto nats = client->NATSStatus(ctx, "n1");
  ASSERT_TRUE(nats);
  EXPECT_FALSE(nats->connected());
  EXPECT_EQ(nats->detail(), "unknown");
  auto leader = client->LookupLeader(ctx, "n1");
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->leader_id(), "");
  EXPECT_FALSE(leader->is_self());
  auto pushed = client->PropagateState(ctx, "n1", "shards", 3, "payload");
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->accepted());
  (void)client->Stop(ctx);
  tls->Cancel();

  (*rt)->stop(ctx);
  (*rt)->stop(ctx);  // a second stop does nothing
}

TEST_F(CoordinationStartupTest, PeersFollowTheMembership) {
  src_->members = {member("n1", "10.0.0.1:7444"), member("n2", "127.0.0.1:1"),
                   member("n3", "")};
  auto ctx = Context::Background();
  auto rt = std::move(*startCoordination(ctx, provider_, nullptr, cap_.log, cfg_, parts_));
  ASSERT_NE(rt, nullptr);
  auto& client = rt->Client();
  EXPECT_EQ(client.PeerAddr("n2"), "127.0.0.1:1");
  EXPECT_FALSE(client.PeerLiveness("n1").known) << "this node is no peer of its own";
  EXPECT_FALSE(client.PeerLiveness("n3").known) << "no address, no peer";

  src_->emit("joined", "n4", "");
  EXPECT_FALSE(client.PeerLiveness("n4").known);
  src_->emit("updated", "n4", "127.0.0.1:2");
  EXPECT_EQ(client.PeerAddr("n4"), "127.0.0.1:2");
  src_->emit("updated", "n1", "127.0.0.1:3");
  EXPECT_FALSE(client.PeerLiveness("n1").known);
  src_->emit("left", "n2", "");
  EXPECT_FALSE(client.PeerLiveness("n2").known);
  src_->emit("left", "n9", "");  // not a peer: nothing changes

  rt->stop(ctx);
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
  co.SVIDLifetime = 8 * kSecond;
  co.Logger = logging::Logger::Discard();
  auto tls = identity::BuildClientTLSConfig(ctx, provider_, &co);
  ASSERT_TRUE(tls) << tls.error().message();
  cluster::CoordinationClientConfig cc;
  cc.SelfID = "n2";
  cc.TLS = CoordinationClientTLS(tls->Config);
  cc.FailureThreshold = 1;
  cc.Logger = cap_.log;
  auto b = std::move(*cluster::CoordinationClient::New(cc));
  ASSERT_TRUE(b->AddPeer("n1", addr));
  b->heartbeatAll(ctx);
  ASSERT_TRUE(b->PeerLiveness("n1").reachable);

  auto first = tls->Config->GetCertificate();
  a->stop(ctx);
  a.reset();
  ASSERT_TRUE(qmhub::testing::Eventually(
      [&] {
        return !tls->Config->GetCertificate()->Leaf.Equal(first->Leaf) &&
               Time::Now().After(first->Leaf.NotAfter());
      },
      std::chrono::seconds(60)));
  b->heartbeatAll(ctx);
  EXPECT_FALSE(b->PeerLiveness("n1").reachable);

  a = std::move(*startCoordination(ctx, provider_, nullptr, cap_.log, cfg_, parts_));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(qmhub::testing::Eventually([&] {
    b->heartbeatAll(ctx);
    return b->PeerLiveness("n1").reachable;
  }));
  EXPECT_GE(b->PeerDials("n1"), 2);
  (void)b->Stop(ctx);
  tls->Cancel();
  a->stop(ctx);
}

}  // namespace
}  // namespace qmhub::app
