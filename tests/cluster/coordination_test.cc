/*
 * Tests both ends of the coordination service. The server half calls CoordinationGRPCServer
 * directly with contexts that carry a made-up peer, then once over a real plaintext listener to
 * show that the refusal reaches the wire. The client half runs a CoordinationClient from ClientRig
 * against scripted servers on loopback ports. Heartbeat rounds there are driven by hand through
 * pass and retry delays are recorded instead of slept, so failure counts and delays are exact. Log
 * records are captured and checked as part of the behaviour.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/coordination_client.h"
#include "cluster/coordination_server.h"
#include "cluster/errors.h"
#include "grpcserver/call.h"
#include "grpcserver/server.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "logging/capture_testing.h"
#include "version/version.h"

namespace qmhub::cluster {
namespace {

namespace v1 = ::quillmar::hub::v1;
using grpcserver::Code;
using qmhub::testing::CapturedLog;
using qmhub::testing::errText;

// A self-signed certificate naming uri, in PEM, made with the openssl tool.
std::string certWithURI(const std::string& dir, const std::string& uri) {
  // The file name comes from a hash of the URI, so that several certificates can share one
  // directory without overwriting each other.
  std::string base = dir + "/c" + std::to_string(std::hash<std::string>{}(uri));
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-days 1 -subj /CN=t -keyout " + base + ".key -out " + base +
                    ".pem -addext subjectAltName=URI:" + uri + " >/dev/null 2>&1";
  // An empty string stands for failure, for instance when the openssl tool is absent; the tests
  // assert on it before they use the certificate.
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream f(base + ".pem");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Builds the peer that a TLS handshake would have left in the context, without any handshake. The
// same text fills both PEM fields, so it has to be copied into the first before it is moved into
// the second.
Context withPeer(bool tls, bool verified, std::string chain) {
  grpcserver::Peer p;
  p.tls = tls;
  p.cert_verified = verified;
  p.cert_pem = chain;
  p.cert_chain_pem = std::move(chain);
  return grpcserver::WithPeer(Context::Background(), p);
}

// The two words are arbitrary markers: the test looks for them unchanged in the health response.
class fixedHealth : public coordHealth {
 public:
  std::string Quorum() const override { return "quorum"; }
  std::string Status() const override { return "degraded"; }
};

// Holds a whole Result, so one class can play an elector that knows the leader, one that has none
// and one whose lookup fails.
class fixedLeader : public coordLeader {
 public:
  explicit fixedLeader(Result<std::string> id) : id_(std::move(id)) {}
  bool IsLeader() const override { return false; }
  Result<std::string> LeaderID(const Context&) const override { return id_; }

 private:
  Result<std::string> id_;
};

// Loading members always fails here, which lets the test show that the answers are still given,
// with no members in them.
class failingMembers : public coordMembers {
 public:
  Result<std::vector<Member>> LoadMembers(const Context&) override {
    return Unexpected(Error("etcd gone"));
  }
};

TEST(CoordinationServerTest, RequireMTLS) {
  qmhub::testing::TempDir dir;
  // The agent and foreign names each differ from the accepted one in a single part, the role or
  // the trust domain, so a refusal can be put down to that part.
  std::string server = certWithURI(dir.path(), "spiffe://example.org/server/n2");
  std::string agent = certWithURI(dir.path(), "spiffe://example.org/agent/a1");
  std::string foreign = certWithURI(dir.path(), "spiffe://other.org/server/n2");
  ASSERT_FALSE(server.empty()) << "openssl could not make a certificate";
  CoordinationGRPCServer s;
  s.TrustDomain = "example.org";
  grpcserver::Peer insecure;
  struct Case {
    std::string name;
    Context ctx;
    std::string want;  // empty: admitted
  };
  // Without TLS the answer is the missing peer authentication; with TLS, every other fault gives
  // the same client certificate message. A right name does not help while cert_verified is false.
  // The admitted chain has the server certificate first and the agent's after it, so an agent
  // further down the chain does not spoil it.
  const Case cases[] = {
      {"no peer", Context::Background(), std::string(kCoordNoPeerAuth)},
      {"plain", withPeer(false, false, ""), std::string(kCoordNoPeerAuth)},
      {"no certificate", withPeer(true, false, ""), std::string(kCoordClientCertRequired)},
      {"unverified server", withPeer(true, false, server), std::string(kCoordClientCertRequired)},
      {"agent", withPeer(true, true, agent), std::string(kCoordClientCertRequired)},
      {"other trust domain", withPeer(true, true, foreign), std::string(kCoordClientCertRequired)},
      {"garbage chain", withPeer(true, true, "not pem"), std::string(kCoordClientCertRequired)},
      {"server of this domain", withPeer(true, true, server + agent), ""},
  };
  for (const auto& c : cases) {
    auto st = s.requireMTLS(c.ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      continue;
    }
    EXPECT_EQ(st.code(), Code::kUnauthenticated) << c.name;
    EXPECT_EQ(st.message(), c.want) << c.name;
    // A public operation must run the same check and pass its message on unchanged, so each
    // refused context is also tried through NATSStatus.
    auto r = s.NATSStatus(c.ctx, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(CoordinationServerTest, Answers) {
  qmhub::testing::TempDir dir;
  std::string server = certWithURI(dir.path(), "spiffe://example.org/server/n2");
  ASSERT_FALSE(server.empty());
  auto ctx = withPeer(true, true, server);
  CoordinationGRPCServer s;
  s.TrustDomain = "example.org";
  s.SelfID = "n1";

  // Health and Leader are still unset at this point. A missing collaborator is reported as
  // unavailable, with its own message, instead of being dereferenced.
  auto unavailable = s.ClusterHealth(ctx, {});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code(), Code::kUnavailable);
  EXPECT_EQ(unavailable.error().message(), "coordination: health monitor unavailable");
  EXPECT_EQ(s.LookupLeader(ctx, {}).error().message(), "coordination: leader elector unavailable");

  // From here on the collaborators exist but two of them return errors, which separates errors
  // that an answer absorbs from those that it passes on.
  s.Health = std::make_shared<fixedHealth>();
  s.Members = std::make_shared<failingMembers>();
  s.Leader = std::make_shared<fixedLeader>(Unexpected(Error(kErrNoLeader)));
  auto health = s.ClusterHealth(ctx, {});
  // The member load fails, yet the call succeeds and reports a count of 0. NATS is still unset and
  // counts as not healthy.
  ASSERT_TRUE(health);
  EXPECT_EQ(health->node_id(), "n1");
  EXPECT_EQ(health->node_version(), version::Version);
  EXPECT_TRUE(health->storage_healthy());
  EXPECT_FALSE(health->nats_healthy());
  EXPECT_EQ(health->member_count(), 0);
  EXPECT_EQ(health->member_status(), "degraded");
  EXPECT_EQ(health->quorum(), "quorum");
  EXPECT_GT(health->at().seconds(), 0);

  // Having no leader is a normal state during an election, so kErrNoLeader becomes a successful
  // answer with an empty id. Any other error, as in the next case, turns into kInternal with
  // "lookup leader: " in front of its text.
  auto leader = s.LookupLeader(ctx, {});
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->leader_id(), "");
  EXPECT_FALSE(leader->is_self());
  s.Leader = std::make_shared<fixedLeader>(Unexpected(Error("etcd gone")));
  auto broken = s.LookupLeader(ctx, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), Code::kInternal);
  EXPECT_EQ(broken.error().message(), "lookup leader: etcd gone");

  // An unset NATS is not an error here, unlike an unset Health or Leader: the answer says not
  // connected, with the detail "unknown".
  auto nats = s.NATSStatus(ctx, {});
  ASSERT_TRUE(nats);
  EXPECT_FALSE(nats->connected());
  EXPECT_EQ(nats->detail(), "unknown");
  // The first function tells whether there is a connection, the second supplies the detail text,
  // which is passed through as it is.
  s.NATS = NewCoordNATS([] { return true; }, [] { return "connected (embedded, nats://x)"; });
  EXPECT_EQ(s.NATSStatus(ctx, {})->detail(), "connected (embedded, nats://x)");

  // The snapshot text and the sender id below are arbitrary, and both calls still succeed. The
  // heartbeat answers with the server's own id, not the caller's.
  v1::PropagateStateRequest push;
  push.set_snapshot("anything");
  EXPECT_TRUE(s.PropagateState(ctx, push)->accepted());
  v1::NodeHeartbeatRequest hb;
  hb.set_from_node_id("whoever");
  EXPECT_EQ(s.NodeHeartbeat(ctx, hb)->member_id(), "n1");
  // Recovery is acknowledged although the member load fails; the list is just empty.
  auto rec = s.RecoveryCoordinate(ctx, {});
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->acknowledged());
  EXPECT_EQ(rec->members_size(), 0);
}

// Over a plain in-process listener every operation is refused.
TEST(CoordinationServerTest, InsecureChannelIsRefused) {
  auto impl = std::make_shared<CoordinationGRPCServer>();
  impl->TrustDomain = "example.org";
  grpcserver::ServerOptions so;
  // Port 0 lets the system choose a free port, which is known only after Start; the channel is
  // therefore made after that.
  so.listen_addr = "127.0.0.1:0";
  so.logger = logging::Logger::Discard();
  auto server = std::move(*grpcserver::Server::New(std::move(so)));
  ASSERT_TRUE(grpcserver::RegisterCoordinationServiceServer(*server, impl));
  ASSERT_TRUE(server->Start());
  auto conn = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()),
                                  grpc::InsecureChannelCredentials());
  auto c = grpcserver::NewCoordinationServiceClient(conn);
  // The deadline covers all six calls together, so a server that hangs fails the test instead of
  // blocking it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  std::vector<grpcserver::RpcStatus> got;
  // Generic because each operation has its own response type. A call that succeeds is stored as an
  // OK status, so the loop below fails on it too.
  auto keep = [&](const auto& r) { got.push_back(r ? grpcserver::RpcStatus() : r.error()); };
  keep(c->ClusterHealth(ctx, {}));
  keep(c->LookupLeader(ctx, {}));
  keep(c->NATSStatus(ctx, {}));
  keep(c->RecoveryCoordinate(ctx, {}));
  keep(c->NodeHeartbeat(ctx, {}));
  keep(c->PropagateState(ctx, {}));
  cancel();
  for (const auto& st : got) {
    EXPECT_EQ(st.code(), Code::kUnauthenticated);
    EXPECT_EQ(st.message(), kCoordNoPeerAuth);
  }
  server->Stop(std::chrono::seconds(5));
}

// ---- the client, over plain in-process peers ----

// Answers heartbeats unless told otherwise; counts the calls.
class scriptedPeer final : public grpcserver::UnimplementedCoordinationServiceServer {
 public:
  // Calls are counted before the flags are looked at, so refused attempts count as well, and down
  // wins over deny when both are set. The other operations keep the base class answer,
  // kUnimplemented, which the retry test relies on.
  grpcserver::RpcResult<v1::NodeHeartbeatResponse> NodeHeartbeat(
      const Context&, const v1::NodeHeartbeatRequest& req) override {
    ++calls;
    from = req.from_node_id();
    if (down) return grpcserver::RpcError(Code::kUnavailable, "down");
    if (deny) return grpcserver::RpcError(Code::kUnauthenticated, "no");
    v1::NodeHeartbeatResponse r;
    r.set_member_id("peer");
    return r;
  }
  // Atomic because the test thread changes and reads these while the server's threads handle
  // calls.
  std::atomic<bool> down{false};
  std::atomic<bool> deny{false};
  std::atomic<int> calls{0};
  std::string from;
};

// A source whose certificate the test replaces.
class swappableTLS : public grpcserver::ClientTLSSource {
 public:
  // Only the certificate ever changes; the key text is fixed, so a redial after Renew can be put
  // down to the certificate alone.
  Identity Current() const override {
    std::lock_guard g(mu);
    return {cert, "key"};
  }
  Status VerifyPeer(std::string_view) const override { return Ok(); }
  void Renew(std::string c) {
    std::lock_guard g(mu);
    cert = std::move(c);
  }
  // Mutable because Current is const but still has to take the lock.
  mutable std::mutex mu;
  std::string cert = "first";
};

// A running server with a scripted service behind it. The constructor picks a free loopback port
// and starts the server, so addr is usable as soon as the object exists. Members are destroyed in
// reverse order, so the server goes before its own pointer to the service.
struct Peer {
  std::shared_ptr<scriptedPeer> impl = std::make_shared<scriptedPeer>();
  std::unique_ptr<grpcserver::Server> server;
  Peer() {
    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    so.logger = logging::Logger::Discard();
    server = std::move(*grpcserver::Server::New(std::move(so)));
    // A constructor can't use ASSERT, which returns a value-less result from the function, so
    // failures are only recorded here.
    EXPECT_TRUE(grpcserver::RegisterCoordinationServiceServer(*server, impl));
    EXPECT_TRUE(server->Start());
  }
  // Stopping in the destructor also covers a test that leaves early through a failed ASSERT.
  ~Peer() { server->Stop(std::chrono::seconds(5)); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server->Port()); }
};

// The client is declared last and so destroyed first, while the log capture and the waits vector
// that its callbacks use still exist. Apart from the lifecycle test, tests do not call Start, so
// no background heartbeats disturb the counts.
struct ClientRig {
  CapturedLog cap;
  std::shared_ptr<swappableTLS> tls = std::make_shared<swappableTLS>();
  std::vector<Duration> waits;
  std::unique_ptr<CoordinationClient> client;
  ClientRig() {
    CoordinationClientConfig c;
    c.SelfID = "self";
    c.TLS = tls;
    c.HeartbeatTimeout = 2 * kSecond;
    c.Logger = cap.log;
    // The TLS source is ignored and the channel is plaintext, since the scripted peers have no
    // certificates. The source still matters to the client, which watches it to decide when to
    // dial again.
    c.Dial = [](const std::string& target, std::shared_ptr<const grpcserver::ClientTLSSource>)
        -> Result<std::shared_ptr<grpc::ChannelInterface>> {
      return std::shared_ptr<grpc::ChannelInterface>(
          grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    };
    // Records the delay and returns true at once, which lets the retry go on without sleeping. It
    // captures this, so the rig has to stay where it was built.
    c.RetryWait = [this](const Context&, Duration d) {
      waits.push_back(d);
      return true;
    };
    auto made = CoordinationClient::New(c);
    EXPECT_TRUE(made) << errText(made);
    client = std::move(*made);
  }
  // Runs one heartbeat round over the peers and returns when the results are recorded, so a test
  // can read the liveness directly afterwards.
  void pass() { client->heartbeatAll(Context::Background()); }
};

TEST(CoordinationClientTest, ConfigAndLifecycle) {
  CoordinationClientConfig c;
  // Problems are reported one at a time: with an empty config the SelfID is named first, and only
  // once it is set does the missing transport security show.
  EXPECT_EQ(CoordinationClient::New(c).error().message(),
            "controlplane: invalid coordination client config: SelfID is required");
  c.SelfID = "n1";
  auto none = CoordinationClient::New(c);
  EXPECT_EQ(none.error().message(),
            "controlplane: invalid coordination client config: DialOptions (transport "
            "credentials) required");
  EXPECT_TRUE(Is(none.error(), kErrInvalidCoordClientConfig));

  ClientRig r;
  // The rig leaves these three fields unset, so the values are the defaults; the later tests count
  // on the threshold of 3 and the 4 attempts.
  const auto& cfg = r.client->config();
  EXPECT_EQ(cfg.HeartbeatInterval, 5 * kSecond);
  EXPECT_EQ(cfg.FailureThreshold, 3);
  EXPECT_EQ(cfg.RetryMax, 4);
  ASSERT_TRUE(r.client->Start(Context::Background()));
  // A client runs once. A second Start is refused, and after Stop a new Start is refused with
  // another message, while a repeated Stop succeeds.
  EXPECT_EQ(r.client->Start(Context::Background()).error().message(),
            "coordination client already started");
  EXPECT_EQ(r.cap.Records("coordination client started").at(0).value("interval", ""), "5s");
  ASSERT_TRUE(r.client->Stop(Context::Background()));
  EXPECT_EQ(r.client->Start(Context::Background()).error().message(),
            "coordination client already stopped");
  EXPECT_TRUE(r.client->Stop(Context::Background()));
}

TEST(CoordinationClientTest, ReachabilityFollowsTheThreshold) {
  Peer peer;
  ClientRig r;
  ASSERT_TRUE(r.client->AddPeer("p1", peer.addr()));
  // A new peer counts as reachable before its first check, and the zero last_seen shows that it
  // has not answered yet. An unknown name gives known = false instead of an error.
  auto live = r.client->PeerLiveness("p1");
  EXPECT_TRUE(live.known && live.reachable && live.last_seen.IsZero());
  EXPECT_FALSE(r.client->PeerLiveness("nobody").known);

  peer.impl->down = true;
  r.pass();
  r.pass();
  EXPECT_TRUE(r.client->PeerLiveness("p1").reachable) << "two failures are not enough";
  // The third failure in a row meets the default threshold and flips the state, which logs one
  // record.
  r.pass();
  EXPECT_FALSE(r.client->PeerLiveness("p1").reachable);
  auto recs = r.cap.Records("coordination peer reachability changed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("peer", ""), "p1");
  EXPECT_EQ(recs[0].value("reachable", true), false);
  EXPECT_EQ(peer.impl->from, "self");

  // A single success is enough to come back, and the return is logged as well: one record for the
  // loss and one for the return make 2.
  peer.impl->down = false;
  r.pass();
  live = r.client->PeerLiveness("p1");
  EXPECT_TRUE(live.reachable);
  EXPECT_FALSE(live.last_seen.IsZero());
  EXPECT_EQ(r.cap.Records("coordination peer reachability changed").size(), 2u);

  // The same address keeps the record; a new one starts afresh.
  peer.impl->down = true;
  r.pass();
  r.pass();
  r.pass();
  ASSERT_FALSE(r.client->PeerLiveness("p1").reachable);
  // Adding the peer again under its address changes nothing: it stays unreachable and is not
  // dialled again.
  ASSERT_TRUE(r.client->AddPeer("p1", peer.addr()));
  EXPECT_FALSE(r.client->PeerLiveness("p1").reachable);
  EXPECT_EQ(r.client->PeerDials("p1"), 1);
  // The same server under another spelling. Addresses are compared as text, so localhost counts as
  // new, and the record restarts as reachable with no last_seen.
  ASSERT_TRUE(r.client->AddPeer("p1", "localhost:" + std::to_string(peer.server->Port())));
  EXPECT_TRUE(r.client->PeerLiveness("p1").reachable);
  EXPECT_TRUE(r.client->PeerLiveness("p1").last_seen.IsZero());
}

// A peer whose checks fail (its certificate of another root, in the field)
// is warned of with the reason, once until the reason changes or a check
// passes; the reason stays in its liveness record, and the loss of
// reachability is a warning that carries it.
TEST(CoordinationClientTest, AFailedPeerCheckIsWarnedWithItsReasonOncePerReason) {
  Peer peer;
  ClientRig r;
  ASSERT_TRUE(r.client->AddPeer("p1", peer.addr()));
  auto warned = [&] { return r.cap.Records("coordination: peer check failed"); };

  peer.impl->deny = true;
  // One round more than the threshold of 3: the peer is lost on the third failure, and the fourth
  // must add neither a warning nor a second change record.
  for (int i = 0; i < 4; ++i) r.pass();
  auto w = warned();
  ASSERT_EQ(w.size(), 1u) << "one warning for four failures of one reason";
  EXPECT_EQ(w[0].value("level", ""), "WARN");
  EXPECT_EQ(w[0].value("peer", ""), "p1");
  EXPECT_EQ(w[0].value("addr", ""), peer.addr());
  // The reason is the status code's name followed by the message that the peer sent.
  EXPECT_EQ(w[0].value("reason", ""), "UNAUTHENTICATED: no");
  auto live = r.client->PeerLiveness("p1");
  EXPECT_FALSE(live.reachable);
  EXPECT_EQ(live.error, "UNAUTHENTICATED: no");
  EXPECT_EQ(live.failures, 4);
  EXPECT_FALSE(live.failing_since.IsZero());
  EXPECT_EQ(r.client->Peers().at("p1").error, "UNAUTHENTICATED: no");
  auto lost = r.cap.Records("coordination peer reachability changed");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].value("level", ""), "WARN");
  EXPECT_EQ(lost[0].value("reason", ""), "UNAUTHENTICATED: no");

  // Another reason is told once more.
  peer.impl->deny = false;
  // The failure count runs on over a change of reason, 4 + 2 = 6, while the new reason brings
  // exactly one further warning for the two rounds.
  peer.impl->down = true;
  r.pass();
  r.pass();
  ASSERT_EQ(warned().size(), 2u);
  EXPECT_EQ(warned()[1].value("reason", ""), "UNAVAILABLE: down");
  EXPECT_EQ(r.client->PeerLiveness("p1").failures, 6);

  // A pass clears the record and is told at info; the same failure later
  // is warned of again.
  peer.impl->down = false;
  r.pass();
  live = r.client->PeerLiveness("p1");
  EXPECT_TRUE(live.reachable);
  EXPECT_EQ(live.error, "");
  EXPECT_EQ(live.failures, 0);
  EXPECT_TRUE(live.failing_since.IsZero());
  auto back = r.cap.Records("coordination: peer check passed again");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].value("level", ""), "INFO");
  // The record carries the length of the streak that just ended, though the liveness itself
  // already reads 0.
  EXPECT_EQ(back[0].value("failures", 0), 6);
  peer.impl->down = true;
  // The text equals the last warned reason, but the pass in between cleared it, so a third warning
  // is due.
  r.pass();
  EXPECT_EQ(warned().size(), 3u);
}

TEST(CoordinationClientTest, ReachablePeersAndPeerSet) {
  Peer a, b, c;
  ClientRig r;
  // The names are given out of order to show that ReachablePeers returns them sorted.
  ASSERT_TRUE(r.client->SetPeers({{"b", b.addr()}, {"a", a.addr()}, {"c", c.addr()}}));
  c.impl->down = true;
  for (int i = 0; i < 3; ++i) r.pass();
  EXPECT_EQ(r.client->ReachablePeers(), (std::vector<std::string>{"a", "b"}));
  // SetPeers replaces the whole set: b and c are dropped, and c is then unknown, not merely
  // unreachable.
  ASSERT_TRUE(r.client->SetPeers({{"a", a.addr()}}));
  EXPECT_EQ(r.client->ReachablePeers(), std::vector<std::string>{"a"});
  EXPECT_FALSE(r.client->PeerLiveness("c").known);
  // Removing the last peer first makes SetPeers work from an empty set to an empty set, which has
  // to succeed too.
  r.client->RemovePeer("a");
  ASSERT_TRUE(r.client->SetPeers({}));
  EXPECT_TRUE(r.client->ReachablePeers().empty());
}

TEST(CoordinationClientTest, WrappersRetryOnlyTransientFailures) {
  Peer peer;
  ClientRig r;
  ASSERT_TRUE(r.client->AddPeer("p1", peer.addr()));
  auto ctx = Context::Background();

  auto ok = r.client->NodeHeartbeat(ctx, "p1", 7);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->member_id(), "peer");

  // The successful heartbeat above has been counted already, so the counter restarts before each
  // scenario.
  peer.impl->calls = 0;
  peer.impl->deny = true;
  auto denied = r.client->NodeHeartbeat(ctx, "p1", 0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), Code::kUnauthenticated);
  // A refused identity would be refused again, so there is one attempt and no wait.
  EXPECT_EQ(peer.impl->calls, 1);
  EXPECT_TRUE(r.waits.empty());

  peer.impl->deny = false;
  peer.impl->down = true;
  peer.impl->calls = 0;
  auto down = r.client->NodeHeartbeat(ctx, "p1", 0);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code(), Code::kUnavailable);
  // The limit of 4 counts attempts, not repeats, which leaves three waits between them, each
  // double the one before: 100, 200 and 400 ms.
  EXPECT_EQ(peer.impl->calls, 4);
  EXPECT_EQ(r.waits,
            (std::vector<Duration>{100 * kMillisecond, 200 * kMillisecond, 400 * kMillisecond}));

  // An unknown name fails with kNotFound, and the message quotes the name.
  auto unknown = r.client->ClusterHealth(ctx, "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), Code::kNotFound);
  EXPECT_EQ(unknown.error().message(), "coordination: unknown peer \"x\"");

  // Unimplemented on this peer: passed on after one attempt.
  r.waits.clear();
  auto unimpl = r.client->LookupLeader(ctx, "p1");
  ASSERT_FALSE(unimpl);
  EXPECT_EQ(unimpl.error().code(), Code::kUnimplemented);
  EXPECT_TRUE(r.waits.empty());
}

TEST(CoordinationClientTest, RenewedCertificateRedialsKeepingLiveness) {
  Peer peer;
  ClientRig r;
  ASSERT_TRUE(r.client->AddPeer("p1", peer.addr()));
  r.pass();
  r.pass();
  EXPECT_EQ(r.client->PeerDials("p1"), 1) << "same certificate: same connection";
  auto seen = r.client->PeerLiveness("p1").last_seen;
  ASSERT_FALSE(seen.IsZero());
  // The peer goes down together with the renewal, so no success over the new connection can
  // refresh last_seen. An equal value then proves that the record was kept. One failure is below
  // the threshold, so the peer also stays reachable.
  r.tls->Renew("second");
  peer.impl->down = true;
  r.pass();
  EXPECT_EQ(r.client->PeerDials("p1"), 2);
  auto live = r.client->PeerLiveness("p1");
  EXPECT_TRUE(live.reachable);
  EXPECT_EQ(live.last_seen, seen) << "the liveness record is kept over the redial";
  EXPECT_EQ(r.client->PeerAddr("p1"), peer.addr());
}

}  // namespace
}  // namespace qmhub::cluster
