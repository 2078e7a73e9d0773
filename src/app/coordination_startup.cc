/*
 * Sets up, feeds and tears down this node's mutual-TLS channel to the other cluster members.
 * startCoordination builds in dependency order: TLS configurations, listening sockets, gRPC
 * server, heartbeat client, and finally the runtime object that owns the running pieces. The
 * client's peer set is filled from two sides, a one-time read of the member list and an observer
 * that applies later membership events to the same client. stop goes the other way, cutting off
 * events first and cancelling the TLS watchers last.
 */
#include "app/coordination_startup.h"

#include <charconv>
#include <thread>

#include "app/identity_startup.h"
#include "app/peer_probe.h"
#include "config/cluster.h"
#include "grpcserver/coordination.h"
#include "grpcserver/server.h"
#include "kit/text.h"
#include "nats/manager.h"
#include "server/listeners.h"

namespace qmhub::app {

namespace {

// "host:port" → the listeners of server::Listen.
Result<std::vector<server::Listener>> listenOn(const std::string& addr) {
  // The last colon separates the port, so the colons of an IPv6 host stay in the host part:
  // "[::1]:7443" gives host "[::1]", brackets included, and port 7443.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Unexpected(Error("missing port in address"));
  std::string_view port_text = std::string_view(addr).substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text after the colon must be one number in range: an empty port fails in from_chars,
  // "7443x" leaves text behind the number, "-1" parses but is below 0, and 70000 is above 65535.
  // Port 0 passes.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return Unexpected(Errorf("invalid port {}", Quote(port_text)));
  }
  return server::Listen(std::string_view(addr).substr(0, colon), port);
}

}  // namespace

// Events about this node are dropped, otherwise it would become its own peer. Peers are keyed by
// member id, so a leaving member is removed whatever its address was.
void coordPeerReconciler::OnMembershipChange(const cluster::MemberEvent& event) {
  const auto& m = event.member;
  if (m.id == self_id_) return;
  if (event.type == cluster::kMemberLeft) {
    client_->RemovePeer(m.id);
    return;
  }
  if ((event.type == cluster::kMemberJoined || event.type == cluster::kMemberUpdated) &&
      !m.addr.empty()) {
    // The observer interface returns nothing, so a refused peer can only be logged.
    if (auto st = client_->AddPeer(m.id, m.addr); !st) {
      log_.Warn("coordination: add peer failed", logging::Str("member_id", m.id),
                logging::Str("addr", m.addr), logging::Err(st.error()));
    }
  }
}

// Covers a runtime dropped without an explicit stop; after one, the once flag makes this call do
// nothing.
coordinationRuntime::~coordinationRuntime() { stop(Context::Background()); }

int coordinationRuntime::Port() const { return port_; }

// Replaces the peer set with the member list as read now. On node n1, with n2 having an address
// and n3 having none, the map holds n2 alone.
Status coordinationRuntime::seedPeers(const Context& ctx) {
  auto members = membership_->LoadMembers(ctx);
  if (!members) return Unexpected(members.error());
  std::map<std::string, std::string> peers;
  for (const auto& m : *members) {
    if (m.id != self_id_ && !m.addr.empty()) peers[m.id] = m.addr;
  }
  if (auto st = client_->SetPeers(peers); !st) return st;
  // Probing comes after the peers are set and only produces warnings, so a peer with a bad
  // certificate still stays in the set. The probes run one after another, each given
  // probe_timeout_, which adds to the start-up time of a large cluster.
  if (tls_) {
    for (const auto& m : *members) {
      if (peers.contains(m.id)) checkPeer(m);
    }
  }
  return Ok();
}

// Dereferences tls_, so the caller must have checked that it is set, as seedPeers does.
void coordinationRuntime::checkPeer(const cluster::Member& peer) const {
  PeerProbeResult r = ProbePeerTLS(peer.addr, *tls_, probe_timeout_);
  auto warn = [&](std::string_view msg) {
    log_.Warn(msg, logging::Str("member_id", peer.id), logging::Str("name", peer.name),
              logging::Str("addr", peer.addr), logging::Str("reason", r.reason));
  };
  switch (r.outcome) {
    case PeerProbeOutcome::kVerified:
    case PeerProbeOutcome::kUnreachable:  // not started yet; the heartbeats tell
      return;
    case PeerProbeOutcome::kPeerRejected:
      return warn("coordination: peer certificate does not verify");
    case PeerProbeOutcome::kSelfRejected:
      return warn("coordination: peer does not accept this server's certificate");
    case PeerProbeOutcome::kHandshake:
      return warn("coordination: TLS handshake with peer failed");
  }
}

void coordinationRuntime::stop(const Context& ctx) {
  std::call_once(stop_once_, [&] {
    // The observer holds a bare pointer to the client, so it is unsubscribed before the client is
    // stopped.
    if (membership_ && observer_) membership_->RemoveObserver(observer_);
    if (client_) {
      if (auto st = client_->Stop(ctx); !st) {
        log_.Warn("coordination client stop", logging::Err(st.error()));
      }
    }
    if (grpc_server_) {
      // Graceful while ctx allows, then the running calls are cancelled.
      auto remaining = ctx.Remaining().value_or(std::chrono::seconds(30));
      // A context already past its deadline leaves a negative remainder; it becomes zero, meaning
      // no grace period.
      if (remaining < std::chrono::nanoseconds::zero()) remaining = std::chrono::nanoseconds::zero();
      grpc_server_->Stop(remaining);
    }
    // Last, because the client and the server use the TLS configurations until they have stopped.
    tls_cancel_();
  });
}

Result<std::unique_ptr<coordinationRuntime>> startCoordination(
    const Context& ctx, std::shared_ptr<identity::EmbeddedProvider> provider,
    nats::Manager* nats, const logging::Logger& log, const config::ClusterConfig& cfg,
    CoordinationParts parts) {
  const auto& cc = cfg.Coordination;
  if (cc.ListenAddr.empty()) return std::unique_ptr<coordinationRuntime>();
  if (!provider) {
    return Unexpected(Error(
        "cluster.coordination.listen_addr is set but identity is disabled; the server↔server "
        "channel is mTLS-only and requires identity.enabled=true"));
  }

  identity::ServerTLSOptions so;
  so.ClientAuth = identity::ClientAuthType::kRequireAndVerifyClientCert;
  so.Logger = log;
  auto server_tls =
      identity::BuildServerTLSConfig(ctx, provider, identity::ServerTLSRole::kControlPlane, &so);
  if (!server_tls) return Unexpected(Errorf("coordination server tls: {}", server_tls.error()));
  identity::ClientTLSOptions co;
  co.Logger = log;
  auto client_tls = identity::BuildClientTLSConfig(ctx, provider, &co);
  if (!client_tls) {
    // The combined cancel below does not exist yet, so the server side's watcher is ended by hand.
    server_tls->Cancel();
    return Unexpected(Errorf("coordination client tls: {}", client_tls.error()));
  }
  // Holds copies of both cancel functions, so it can serve the error paths here and later be kept
  // by the runtime.
  identity::TLSCancelFunc cancel = [s = server_tls->Cancel, c = client_tls->Cancel] {
    s();
    c();
  };

  auto listeners = listenOn(cc.ListenAddr);
  if (!listeners) {
    cancel();
    return Unexpected(Errorf("coordination listen {}: {}", Quote(cc.ListenAddr), listeners.error()));
  }
  // Asked of the socket and not taken from the configured text, and read before the loop below
  // releases the listeners.
  int port = listeners->empty() ? 0 : (*listeners)[0].Port();
  grpcserver::ServerOptions gso;
  gso.listen_addr = cc.ListenAddr;
  for (auto& l : *listeners) gso.listener_fds.push_back(l.Release());
  gso.tls = GRPCTLSOptions(server_tls->Config);
  gso.logger = log;
  auto grpc_server = grpcserver::Server::New(std::move(gso));
  if (!grpc_server) {
    cancel();
    return Unexpected(Errorf("coordination server: {}", grpc_server.error()));
  }

  auto impl = std::make_shared<cluster::CoordinationGRPCServer>();
  impl->Health = parts.Health;
  impl->Leader = parts.Leader;
  impl->Members = parts.Members;
  impl->Shards = parts.Shards;
  // The two callbacks keep the bare manager pointer, so the manager must outlive the gRPC server.
  // Without a manager the NATS field stays unset.
  if (nats != nullptr) {
    impl->NATS = cluster::NewCoordNATS([nats] { return nats->Connected(); },
                                       [nats] { return nats->Detail(); });
  }
  impl->SelfID = parts.MemberID;
  impl->TrustDomain = provider->TrustDomain();
  // For failures once the gRPC server exists: stops it without a grace period, then cancels the
  // TLS watchers. Earlier failures call cancel directly.
  auto fail = [&](std::string_view what, const Error& err) {
    (*grpc_server)->Stop(std::chrono::nanoseconds::zero());
    cancel();
    return Unexpected(Errorf("{}: {}", what, err));
  };
  // The service has to be registered before Start, since gRPC takes no new services once a server
  // is running.
  if (auto st = grpcserver::RegisterCoordinationServiceServer(**grpc_server, impl); !st) {
    return fail("coordination server", st.error());
  }
  if (auto st = (*grpc_server)->Start(); !st) return fail("coordination server", st.error());

  std::shared_ptr<const grpcserver::ClientTLSSource> tls_source =
      CoordinationClientTLS(client_tls->Config);
  cluster::CoordinationClientConfig ccfg;
  ccfg.SelfID = parts.MemberID;
  ccfg.TLS = tls_source;
  ccfg.HeartbeatInterval = cc.HeartbeatInterval;
  ccfg.HeartbeatTimeout = cc.HeartbeatTimeout;
  ccfg.FailureThreshold = static_cast<int>(cc.FailureThreshold);
  ccfg.RetryMax = static_cast<int>(cc.RetryMax);
  ccfg.RetryBaseDelay = cc.RetryBaseDelay;
  ccfg.RetryMaxDelay = cc.RetryMaxDelay;
  ccfg.Logger = log;
  auto client = cluster::CoordinationClient::New(std::move(ccfg));
  if (!client) return fail("coordination client", client.error());
  if (auto st = (*client)->Start(ctx); !st) return fail("coordination client start", st.error());

  // The constructor is private and open to this friend function, which std::make_unique is not. No
  // step after this returns an error, so from here on clean-up belongs to the runtime's
  // destructor.
  std::unique_ptr<coordinationRuntime> rt(new coordinationRuntime());
  rt->log_ = log;
  rt->grpc_server_ = std::move(*grpc_server);
  rt->port_ = port;
  rt->client_ = std::move(*client);
  rt->membership_ = parts.Membership;
  rt->self_id_ = parts.MemberID;
  rt->tls_cancel_ = cancel;
  rt->tls_ = tls_source;
  // A heartbeat time-out of 5 s also limits each probe to 5 s; zero or a negative value falls back
  // to 2 s.
  rt->probe_timeout_ = cc.HeartbeatTimeout > Duration::zero() ? cc.HeartbeatTimeout : 2 * kSecond;
  rt->observer_ = std::make_shared<coordPeerReconciler>(rt->client_.get(), parts.MemberID, log);
  // Subscribed before the seed reads, so no change in between is lost.
  if (rt->membership_) {
    rt->membership_->AddObserver(rt->observer_);
    if (auto st = rt->seedPeers(ctx); !st) {
      log.Warn("coordination: initial peer seed failed; pool will converge via membership events",
               logging::Err(st.error()));
    }
  }
  log.Info("coordination channel started", logging::Str("listen_addr", cc.ListenAddr),
           logging::Str("member_id", parts.MemberID));
  return rt;
}

}  // namespace qmhub::app
