/*
 * Answers peer servers' coordination calls from narrow views over this node's components. Each
 * handler first passes requireMTLS and returns its refusal unchanged, so no component is touched
 * for a caller that fails the check. The adapters at the top forward to the running component at
 * call time, so replies carry current values and nothing is cached here. A view that is not set
 * either makes the call Unavailable or leaves its part of the reply at a default, depending on the
 * operation. The handlers read the server's fields without a lock, so the fields must be filled in
 * before serving starts.
 */
#include "cluster/coordination_server.h"

#include <google/protobuf/timestamp.pb.h>

#include "cluster/election.h"
#include "cluster/errors.h"
#include "cluster/health.h"
#include "cluster/membership.h"
#include "grpcserver/call.h"
#include "identity/tls_config.h"
#include "version/version.h"

namespace qmhub::cluster {

namespace v1 = ::quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;
using grpcserver::RpcStatus;

namespace {

// Holds a bare pointer, so the monitor must outlive every reply that may still read it; the
// elector and membership adapters below have the same rule.
class monitorHealth : public coordHealth {
 public:
  explicit monitorHealth(const HealthMonitor* m) : m_(m) {}
  std::string Quorum() const override { return m_->Quorum(); }
  std::string Status() const override { return m_->Status(); }

 private:
  const HealthMonitor* m_;
};

class electorLeader : public coordLeader {
 public:
  explicit electorLeader(const LeaderElector* e) : e_(e) {}
  bool IsLeader() const override { return e_->IsLeader(); }
  Result<std::string> LeaderID(const Context& ctx) const override { return e_->LeaderID(ctx); }

 private:
  const LeaderElector* e_;
};

class managerMembers : public coordMembers {
 public:
  explicit managerMembers(MembershipManager* m) : m_(m) {}
  Result<std::vector<Member>> LoadMembers(const Context& ctx) override {
    return m_->LoadMembers(ctx);
  }

 private:
  MembershipManager* m_;
};

// Unlike the pointer adapters, this one shares ownership, so the store lives at least as long as
// the view.
class storeShards : public coordShards {
 public:
  explicit storeShards(std::shared_ptr<ShardStore> s) : s_(std::move(s)) {}
  Result<std::vector<ShardAssignment>> List(const Context& ctx) override { return s_->List(ctx); }

 private:
  std::shared_ptr<ShardStore> s_;
};

// Both functions run on each query, on the calling thread. They must be non-empty, because calling
// an empty std::function throws, and whatever they capture must stay valid as long as the view.
class funcNATS : public coordNATS {
 public:
  funcNATS(std::function<bool()> c, std::function<std::string()> d)
      : c_(std::move(c)), d_(std::move(d)) {}
  bool Connected() const override { return c_(); }
  std::string Detail() const override { return d_(); }

 private:
  std::function<bool()> c_;
  std::function<std::string()> d_;
};

// Seconds and nanoseconds come from one clock reading. With two readings, 10.999999999 followed by
// 11.000000000 could be sent as 10.000000000, almost a second early.
void setNow(google::protobuf::Timestamp* ts) {
  Time now = Time::Now();
  ts->set_seconds(now.Unix());
  ts->set_nanos(now.Nanosecond());
}

}  // namespace

std::shared_ptr<coordHealth> NewCoordHealth(const HealthMonitor* m) {
  return std::make_shared<monitorHealth>(m);
}
std::shared_ptr<coordLeader> NewCoordLeader(const LeaderElector* e) {
  return std::make_shared<electorLeader>(e);
}
std::shared_ptr<coordMembers> NewCoordMembers(MembershipManager* m) {
  return std::make_shared<managerMembers>(m);
}
std::shared_ptr<coordShards> NewCoordShards(std::shared_ptr<ShardStore> s) {
  return std::make_shared<storeShards>(std::move(s));
}
std::shared_ptr<coordNATS> NewCoordNATS(std::function<bool()> connected,
                                        std::function<std::string()> detail) {
  return std::make_shared<funcNATS>(std::move(connected), std::move(detail));
}

CoordinationGRPCServer::CoordinationGRPCServer() : SelfVersion(version::Version) {}

// Two refusal texts separate the cases: a missing peer or a connection without TLS gets
// kCoordNoPeerAuth, while every later failure gets the same certificate text, so the caller does
// not learn which check failed.
RpcStatus CoordinationGRPCServer::requireMTLS(const Context& ctx) const {
  const grpcserver::Peer* peer = grpcserver::PeerFromContext(ctx);
  if (peer == nullptr || !peer->tls) return RpcStatus(Code::kUnauthenticated, std::string(kCoordNoPeerAuth));
  const RpcStatus refused(Code::kUnauthenticated, std::string(kCoordClientCertRequired));
  if (!peer->cert_verified) return refused;
  // The leaf: the transport's chain property need not begin with it.
  std::string_view chain = peer->cert_pem.empty() ? peer->cert_chain_pem : peer->cert_pem;
  // An empty view here means that both the leaf and the chain property were empty.
  if (chain.empty()) return refused;
  auto certs = identity::ParseCertificateChainPEM(chain);
  // The emptiness test must come before front() below, which is undefined on an empty list.
  if (!certs || certs->empty()) return refused;
  // Only the first certificate is matched against TrustDomain; any others in the chain play no
  // part in the identity.
  if (!identity::verifyServerSPIFFEID(certs->front(), TrustDomain)) return refused;
  return RpcStatus();
}

// Folds a missing elector, a lookup error and an absent leader into an empty string, for replies
// where the leader is only extra information. LookupLeader does not use it because it has to
// report real errors.
std::string CoordinationGRPCServer::leaderID(const Context& ctx) const {
  if (!Leader) return "";
  auto id = Leader->LeaderID(ctx);
  return id ? *id : "";
}

RpcResult<v1::ClusterHealthResponse> CoordinationGRPCServer::ClusterHealth(
    const Context& ctx, const v1::ClusterHealthRequest&) {
  if (auto st = requireMTLS(ctx); !st.ok()) return std::unexpected(st);
  // Health is the one view this call cannot do without; a missing leader, NATS or members view
  // still gives a reply.
  if (!Health) return RpcError(Code::kUnavailable, "coordination: health monitor unavailable");
  v1::ClusterHealthResponse resp;
  resp.set_node_id(SelfID);
  resp.set_node_version(SelfVersion);
  setNow(resp.mutable_at());
  resp.set_member_status(Health->Status());
  resp.set_quorum(Health->Quorum());
  resp.set_leader_id(leaderID(ctx));
  resp.set_nats_healthy(NATS ? NATS->Connected() : false);
  resp.set_storage_healthy(true);
  // Stays 0 when the member list is absent or fails to load, so 0 does not prove an empty cluster.
  int32_t count = 0;
  if (Members) {
    if (auto m = Members->LoadMembers(ctx)) count = static_cast<int32_t>(m->size());
  }
  resp.set_member_count(count);
  return resp;
}

RpcResult<v1::LookupLeaderResponse> CoordinationGRPCServer::LookupLeader(
    const Context& ctx, const v1::LookupLeaderRequest&) {
  if (auto st = requireMTLS(ctx); !st.ok()) return std::unexpected(st);
  if (!Leader) return RpcError(Code::kUnavailable, "coordination: leader elector unavailable");
  v1::LookupLeaderResponse resp;
  auto id = Leader->LeaderID(ctx);
  // Having no leader is a normal answer, sent as OK with leader_id left empty; any other error
  // becomes Internal. The test of id must come first, since error() is valid only on a failed
  // result.
  if (!id && !Is(id.error(), kErrNoLeader)) {
    return RpcError(Code::kInternal, "lookup leader: " + id.error().message());
  }
  if (id) resp.set_leader_id(*id);
  resp.set_is_self(Leader->IsLeader());
  return resp;
}

RpcResult<v1::NATSStatusResponse> CoordinationGRPCServer::NATSStatus(const Context& ctx,
                                                                     const v1::NATSStatusRequest&) {
  if (auto st = requireMTLS(ctx); !st.ok()) return std::unexpected(st);
  v1::NATSStatusResponse resp;
  if (NATS) {
    resp.set_connected(NATS->Connected());
    resp.set_detail(NATS->Detail());
  } else {
    resp.set_connected(false);
    resp.set_detail("unknown");
  }
  return resp;
}

RpcResult<v1::RecoveryCoordinateResponse> CoordinationGRPCServer::RecoveryCoordinate(
    const Context& ctx, const v1::RecoveryCoordinateRequest&) {
  if (auto st = requireMTLS(ctx); !st.ok()) return std::unexpected(st);
  v1::RecoveryCoordinateResponse resp;
  resp.set_acknowledged(true);
  resp.set_leader_id(leaderID(ctx));
  if (Members) {
    // A failed load leaves the list empty and the call still succeeds; the shard list below
    // behaves alike, so one can be filled while the other is empty.
    if (auto members = Members->LoadMembers(ctx)) {
      for (const auto& m : *members) {
        auto* info = resp.add_members();
        info->set_id(m.id);
        info->set_name(m.name);
        info->set_addr(m.addr);
        info->set_status(m.status);
      }
    }
  }
  if (Shards) {
    if (auto shards = Shards->List(ctx)) {
      for (const auto& s : *shards) {
        auto* info = resp.add_shard_assignments();
        info->set_agent_id(s.AgentID);
        info->set_member_id(s.MemberID);
        info->set_version(s.Version);
      }
    }
  }
  return resp;
}

RpcResult<v1::NodeHeartbeatResponse> CoordinationGRPCServer::NodeHeartbeat(
    const Context& ctx, const v1::NodeHeartbeatRequest&) {
  if (auto st = requireMTLS(ctx); !st.ok()) return std::unexpected(st);
  v1::NodeHeartbeatResponse resp;
  setNow(resp.mutable_server_time());
  resp.set_member_id(SelfID);
  // Without a health view the heartbeat still succeeds with an empty status, whereas ClusterHealth
  // refuses in that case.
  if (Health) resp.set_status(Health->Status());
  return resp;
}

RpcResult<v1::PropagateStateResponse> CoordinationGRPCServer::PropagateState(
    const Context& ctx, const v1::PropagateStateRequest& req) {
  if (auto st = requireMTLS(ctx); !st.ok()) return std::unexpected(st);
  if (Propagate) {
    // The hook runs to completion before the reply is built, so its error reaches the caller as
    // Internal and never alongside accepted.
    if (auto st = Propagate(ctx, req.kind(), req.snapshot()); !st) {
      return RpcError(Code::kInternal, "propagate state: " + st.error().message());
    }
  }
  v1::PropagateStateResponse resp;
  resp.set_accepted(true);
  return resp;
}

}  // namespace qmhub::cluster
