/*
 * Answers the cluster's REST calls by passing them to the providers in p_. Register binds each
 * route to a Handler method and puts a time budget on the request's context, which the methods
 * hand on to the providers. A missing provider gives 503. Errors go through fail, which lets an
 * expired budget take precedence over the provider's own error, and replies are built with
 * JsonWriter and sent by writeJSON.
 */
#include "cluster/rest.h"

#include <utility>

#include "cluster/errors.h"
#include "kit/encoding.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "server/http_handler.h"

namespace qmhub::cluster {
namespace {

// Every JSON answer: one document (reply keys written in sorted order, and
// <, > and & escaped by the writer) and a line feed.
void writeJSON(http::Response& res, int status, JsonWriter& w) {
  auto doc = w.Finish();
  // The intended status is used only for a document that was finished; otherwise the answer is a
  // 500 with the writer's error.
  if (!doc) return server::WriteJSONError(res, 500, doc.error().message());
  server::WriteJSON(res, status, std::move(*doc));
}

void writeError(http::Response& res, int status, std::string_view text) {
  server::WriteJSONError(res, status, text);
}

void notEnabled(http::Response& res) { writeError(res, 503, kRESTNotEnabled); }

// One member as the resource shows it; "role" is "leader" only when the
// status provider names this member as leader. "peer_check" is how this
// server's checks of the member over the coordination channel stand, for
// the other members it checks: a member every check of which fails (its
// certificate of another root, say) shows why here, on every other server.
void writeMember(JsonWriter& w, const Member& m, const std::string& leader_id,
                 PeerCheckProvider* peers) {
  // The test for an empty leader_id keeps a record with an empty id from being shown as leader
  // while no leader is known.
  w.BeginObject()
      .Member("id", m.id)
      .Member("name", m.name)
      .Member("address", m.addr)
      .Member("status", m.status)
      .Member("role", !leader_id.empty() && leader_id == m.id ? "leader" : "follower");
  // Without a provider, or without a result for this member, the key is left out altogether, which
  // is different from a failing check.
  if (auto pc = peers ? peers->PeerCheckOf(m.id) : std::nullopt) {
    w.Key("peer_check").BeginObject().Member("passing", pc->passing);
    if (!pc->passing) {
      w.Member("error", pc->error)
          .Member("failures", static_cast<int64_t>(pc->failures))
          .Member("failing_since", FormatRFC3339Nano(pc->failing_since));
    }
    // Independent of passing: a failing peer still shows when it was last seen, and one without
    // such a time omits the key.
    if (!pc->last_seen.IsZero()) w.Member("last_seen", FormatRFC3339Nano(pc->last_seen));
    w.EndObject();
  }
  w.EndObject();
}

struct restoreBody {
  std::string snapshot;
  bool force = false;
};

// {"snapshot": standard padded base64, "force": bool}; unknown members are
// ignored, absent or null ones left empty. Anything else is unreadable.
Result<restoreBody> decodeRestore(std::string_view text) {
  auto v = ParseFirstJSON(text);
  if (!v) return Unexpected(v.error());
  restoreBody b;
  // A body of just null counts as an empty request: no snapshot bytes and force off.
  if (v->is_null()) return b;
  if (!v->is_object()) return Unexpected(Error("restore body is not an object"));
  if (auto it = v->find("snapshot"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return Unexpected(Error("snapshot is not a string"));
    // Callers get the decoded bytes: "aGk=" becomes "hi".
    auto raw = Base64Decode(it->get_ref<const std::string&>(), Base64Variant::kStd);
    if (!raw) return Unexpected(raw.error());
    b.snapshot = std::move(*raw);
  }
  if (auto it = v->find("force"); it != v->end() && !it->is_null()) {
    // Neither 1 nor "true" is accepted, so force cannot be switched on by a loosely typed value.
    if (!it->is_boolean()) return Unexpected(Error("force is not a boolean"));
    b.force = it->get<bool>();
  }
  return b;
}

}  // namespace

Status Handler::Register(http::Router& r) const {
  using Method = void (Handler::*)(http::Request&, http::Response&) const;
  const std::pair<std::string_view, Method> routes[] = {
      {"GET /api/v1/cluster/status", &Handler::GetStatus},
      {"GET /api/v1/cluster/leader", &Handler::GetLeader},
      {"POST /api/v1/cluster/leader/transfer", &Handler::TransferLeader},
      {"GET /api/v1/cluster/members", &Handler::ListMembers},
      {"POST /api/v1/cluster/members", &Handler::AddMember},
      {"GET /api/v1/cluster/members/{id}", &Handler::GetMember},
      {"DELETE /api/v1/cluster/members/{id}", &Handler::RemoveMember},
      {"POST /api/v1/cluster/rebalance", &Handler::Rebalance},
      {"POST /api/v1/cluster/backup", &Handler::CreateBackup},
      {"POST /api/v1/cluster/restore", &Handler::RestoreBackup},
  };
  for (const auto& [pattern, method] : routes) {
    // The lambda holds its own copy of the Handler, so the routes do not depend on the object
    // Register was called on. The bounded context replaces the request's own, so that timedOut
    // later tests the same deadline the providers were given.
    auto st = r.Handle(pattern, [self = *this, method](http::Request& req, http::Response& res) {
      auto [bounded, release] = WithTimeout(req.context, self.budgetOf(req));
      req.context = bounded;
      (self.*method)(req, res);
      release();
    });
    // Stops at the first refused pattern; the routes added before it stay in the router.
    if (!st) return st;
  }
  return Ok();
}

// Any method but GET and HEAD gets the write budget, so DELETE counts as a write. timedOut calls
// this again to name the limit that applied.
Duration Handler::budgetOf(const http::Request& req) const {
  return req.method == "GET" || req.method == "HEAD" ? deadlines_.read : deadlines_.write;
}

// True means the answer has been written and the caller must return at once. A context that ended
// for another reason, such as cancellation, also gives 503 but with its own error text.
bool Handler::timedOut(const http::Request& req, http::Response& res) const {
  if (!req.context.Done()) return false;
  if (Is(req.context.Err(), kErrDeadlineExceeded)) {
    writeError(res, 503, EtcdTimeoutText(budgetOf(req)));
  } else {
    writeError(res, 503, req.context.Err().message());
  }
  return true;
}

void Handler::fail(const http::Request& req, http::Response& res, int status,
                   const Error& err) const {
  // A provider cut off by the deadline usually reports some error of its own; checking first
  // turns, for example, the 409 of CreateBackup into a 503.
  if (timedOut(req, res)) return;
  writeError(res, status, err.message());
}

void Handler::GetStatus(http::Request& req, http::Response& res) const {
  if (!p_.Status) return notEnabled(res);
  auto members = p_.Status->Members(req.context);
  if (!members) return fail(req, res, 500, members.error());
  int64_t healthy = 0;
  for (const auto& m : *members) {
    // Only "healthy" counts: with one member healthy, one degraded and one leaving, healthy_count
    // is 1 and member_count 3.
    if (m.status == kStatusHealthy) ++healthy;
  }
  const std::string leader = p_.Status->LeaderID(req.context);
  // LeaderID returns a plain string, with no way to report an error, so an expired budget has to
  // be caught here before an answer built on it goes out as 200.
  if (timedOut(req, res)) return;
  JsonWriter w;
  w.BeginObject()
      .Member("cluster_id", p_.Status->ClusterName())
      .Member("healthy_count", healthy)
      .Member("leader_id", leader)
      .Member("member_count", static_cast<int64_t>(members->size()))
      .Member("quorum", p_.Status->Quorate())
      .EndObject();
  writeJSON(res, 200, w);
}

void Handler::GetLeader(http::Request& req, http::Response& res) const {
  if (!p_.Leader) return notEnabled(res);
  const bool self = p_.Leader->IsLeader();
  const std::string leader = p_.Leader->LeaderID(req.context);
  if (timedOut(req, res)) return;
  JsonWriter w;
  w.BeginObject()
      .Member("is_self", self)
      .Member("leader_id", leader)
      .EndObject();
  writeJSON(res, 200, w);
}

void Handler::TransferLeader(http::Request& req, http::Response& res) const {
  if (!p_.Leader) return notEnabled(res);
  // Checked before anything is attempted: the request has to go to the server that leads now, and
  // any other answers 409.
  if (!p_.Leader->IsLeader()) return writeError(res, 409, kRESTNotLeader);
  if (auto st = p_.Leader->TransferLeadership(req.context); !st) {
    return fail(req, res, 500, st.error());
  }
  // The deadline is not checked after a success, so a transfer that did happen is reported even if
  // the budget ran out meanwhile. Rebalance and RestoreBackup do the same.
  JsonWriter w;
  w.BeginObject().Member("transferred", true).EndObject();
  writeJSON(res, 200, w);
}

void Handler::ListMembers(http::Request& req, http::Response& res) const {
  if (!p_.Members) return notEnabled(res);
  auto members = p_.Members->List(req.context);
  if (!members) return fail(req, res, 500, members.error());
  // The status provider is optional here; without it the leader stays empty and every member is
  // shown as "follower".
  const std::string leader = p_.Status ? p_.Status->LeaderID(req.context) : std::string();
  if (timedOut(req, res)) return;
  JsonWriter w;
  w.BeginObject().Key("members").BeginArray();
  for (const auto& m : *members) writeMember(w, m, leader, p_.Peers.get());
  w.EndArray().Member("total_count", static_cast<int64_t>(members->size())).EndObject();
  writeJSON(res, 200, w);
}

// Answers 501 whatever is configured, since a server becomes a member by registering itself in
// etcd.
void Handler::AddMember(http::Request&, http::Response& res) const {
  writeError(res, 501, kRESTNoAddMember);
}

void Handler::GetMember(http::Request& req, http::Response& res) const {
  if (!p_.Members) return notEnabled(res);
  auto m = p_.Members->Get(req.context, req.PathValue("id"));
  if (!m) {
    // Tested before fail, so an unknown id gives 404 even when the budget has run out.
    if (Is(m.error(), kErrMemberNotFound)) return writeError(res, 404, "member not found");
    return fail(req, res, 500, m.error());
  }
  const std::string leader = p_.Status ? p_.Status->LeaderID(req.context) : std::string();
  if (timedOut(req, res)) return;
  JsonWriter w;
  writeMember(w, *m, leader, p_.Peers.get());
  writeJSON(res, 200, w);
}

void Handler::RemoveMember(http::Request& req, http::Response& res) const {
  if (!p_.Members) return notEnabled(res);
  if (auto st = p_.Members->Evict(req.context, req.PathValue("id")); !st) {
    return fail(req, res, 500, st.error());
  }
  // Success has no body, so no JSON is written.
  res.status = 204;
}

void Handler::Rebalance(http::Request& req, http::Response& res) const {
  if (!p_.Rebalance) return notEnabled(res);
  auto moved = p_.Rebalance->Rebalance(req.context);
  if (!moved) return fail(req, res, 500, moved.error());
  JsonWriter w;
  w.BeginObject().Member("reassigned_agents", *moved).EndObject();
  writeJSON(res, 200, w);
}

void Handler::CreateBackup(http::Request& req, http::Response& res) const {
  if (!p_.Backup) return notEnabled(res);
  auto data = p_.Backup->CreateBackup(req.context);
  if (!data) return fail(req, res, 409, data.error());
  res.status = 200;
  // The backup goes out as raw bytes, whereas RestoreBackup expects them as base64 inside JSON, so
  // a client must encode them before sending them back.
  res.SetBody(std::move(*data), "application/octet-stream");
}

void Handler::RestoreBackup(http::Request& req, http::Response& res) const {
  if (!p_.Backup) return notEnabled(res);
  auto body = decodeRestore(req.body);
  // Every decoding failure gets the same text; the precise reason is not passed on.
  if (!body) return writeError(res, 400, "invalid JSON body");
  // An absent snapshot arrives here as an empty string and is left to the provider to judge.
  auto applied = p_.Backup->RestoreBackup(req.context, body->snapshot, body->force);
  if (!applied) {
    // A snapshot the provider rejects is the client's error, 400; any other failure is 500, and
    // fail still turns either into 503 after a timeout.
    int status = Is(applied.error(), kErrInvalidSnapshot) ? 400 : 500;
    return fail(req, res, status, applied.error());
  }
  JsonWriter w;
  w.BeginObject().Member("applied", *applied).Member("success", true).EndObject();
  writeJSON(res, 200, w);
}

}  // namespace qmhub::cluster
