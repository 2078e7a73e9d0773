// The cluster REST resource over small provider doubles: every route's
// answers, the 503 without providers, the add-member refusal, the router's
// 405, and the restore body's decoding.

#include "cluster/rest.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/errors.h"
#include "cluster/snapshot.h"
#include "http/request_testing.h"
#include "kit/encoding.h"

namespace qmhub::cluster {
namespace {

Member member(std::string id, std::string status, std::string name = "") {
  Member m;
  m.id = std::move(id);
  // Reads m.id, since the parameter id has been moved from by now.
  m.name = name.empty() ? "n-" + m.id : std::move(name);
  m.addr = "10.0.0." + std::to_string(m.id.size()) + ":7443";
  m.status = std::move(status);
  return m;
}

// One double behind all five providers. A set error makes its operation
// fail; the restore reads snapshots with the real reader, as the server's
// adapter does.
class fakeCluster final : public StatusProvider,
                          public LeaderProvider,
                          public MembersProvider,
                          public RebalanceProvider,
                          public BackupProvider {
 public:
  // The defaults describe a working cluster led from this server: "a" leads and is healthy, "bb"
  // is degraded. SuccessAnswers takes its expected counts and roles from them.
  std::string name = "qmhub-1";
  std::string leader = "a";
  bool self_leads = true;
  bool quorate = true;
  std::vector<Member> members = {member("a", "healthy"), member("bb", "degraded")};
  // Each error reaches only the operations that check it. members_err covers List and, through it,
  // Members, but not Get, so a list can fail while a single lookup works.
  std::optional<Error> members_err, transfer_err, evict_err, get_err, rebalance_err, backup_err,
      restore_err;
  int64_t moved = 3;
  // The route must hand these bytes on untouched. The hex escape ends at the brace, so the magic
  // is followed by one 0x01 byte and then the two characters {}.
  std::string backup = std::string(kSnapshotMagic) + "\x01{}";

  // transfers and evicted change only after the stall and error checks have passed, so a zero
  // count or an empty list proves that no such operation went through.
  int transfers = 0;
  std::vector<std::string> evicted;
  // Stays empty until a restore succeeds, then holds the force flag the handler passed on. This
  // keeps "never called" apart from "called with false".
  std::optional<bool> restored_force;

  // A stalled etcd: every call that would reach it waits for its context
  // and fails with the context's error.
  bool stalled = false;
  // Returns nothing when the store is not stalled, so callers go on. Otherwise it blocks until the
  // context ends, which means stalled is usable only with requests that carry a deadline or get
  // cancelled.
  std::optional<Error> stall(const Context& ctx) const {
    if (!stalled) return std::nullopt;
    (void)ctx.Wait();
    return ctx.Err();
  }

  std::string ClusterName() override { return name; }
  // The interface has no error to return here, so a stall looks the same as having no leader: both
  // give "". The handler has to look at its context to answer 503.
  std::string LeaderID(const Context& ctx) override { return stall(ctx) ? "" : leader; }
  // Goes through List, so members_err and a stall hit the status route and the members route
  // alike.
  Result<std::vector<Member>> Members(const Context& ctx) override { return List(ctx); }
  bool Quorate() override { return quorate; }

  bool IsLeader() override { return self_leads; }
  Status TransferLeadership(const Context& ctx) override {
    if (auto e = stall(ctx)) return Unexpected(*e);
    if (transfer_err) return Unexpected(*transfer_err);
    ++transfers;
    return Ok();
  }

  // The order is the same in each operation that can stall: wait first, then the configured error,
  // and only then the recorded effect.
  Status Evict(const Context& ctx, std::string_view id) override {
    if (auto e = stall(ctx)) return Unexpected(*e);
    if (evict_err) return Unexpected(*evict_err);
    evicted.emplace_back(id);
    return Ok();
  }
  // Looks the id up in the current member list. A miss puts the id and kErrMemberNotFound into the
  // error, while the 404 body in FailureAnswers holds only the fixed text, without the "get nope"
  // prefix.
  Result<Member> Get(const Context& ctx, std::string_view id) override {
    if (auto e = stall(ctx)) return Unexpected(*e);
    if (get_err) return Unexpected(*get_err);
    for (const auto& m : members) {
      if (m.id == id) return m;
    }
    return Unexpected(Errorf("get {}: {}", id, kErrMemberNotFound));
  }
  Result<std::vector<Member>> List(const Context& ctx) override {
    if (auto e = stall(ctx)) return Unexpected(*e);
    if (members_err) return Unexpected(*members_err);
    return members;
  }

  Result<int64_t> Rebalance(const Context& ctx) override {
    if (auto e = stall(ctx)) return Unexpected(*e);
    if (rebalance_err) return Unexpected(*rebalance_err);
    return moved;
  }

  Result<std::string> CreateBackup(const Context& ctx) override {
    if (auto e = stall(ctx)) return Unexpected(*e);
    if (backup_err) return Unexpected(*backup_err);
    return backup;
  }
  // Decoding comes before the stall, so a malformed snapshot is refused even when etcd does not
  // answer. Nothing is stored: the result is just the number of shards in the snapshot, which the
  // route reports as "applied".
  Result<int64_t> RestoreBackup(const Context& ctx, std::string_view data, bool force) override {
    auto snap = UnmarshalSnapshot(data);
    if (!snap) return Unexpected(Wrap(snap.error(), "unmarshal snapshot"));
    if (auto e = stall(ctx)) return Unexpected(*e);
    if (restore_err) return Unexpected(*restore_err);
    restored_force = force;
    return static_cast<int64_t>(snap->Shards.size());
  }
};

// The parts of a response that the tests compare, copied out so they outlive the response object.
struct Answer {
  int status;
  std::string body;
  std::string content_type;
  std::string allow;
};

class ClusterRESTTest : public ::testing::Test {
 protected:
  void SetUp() override { mount(all()); }

  // One double fills five slots, so a change to fake_ is seen by every route at once, even after
  // mounting. The last slot stays null, and members then carry no peer_check.
  ClusterProviders all() { return {fake_, fake_, fake_, fake_, fake_, nullptr}; }

  // Can be called again within a test to swap providers or deadlines. A failed assertion in here
  // returns from this helper only, not from the calling test.
  void mount(ClusterProviders p, RequestDeadlines d = {}) {
    // Starting from an empty router keeps a second mount from registering the same paths on top of
    // the first.
    router_ = http::Router();
    ASSERT_TRUE(Handler(std::move(p), d).Register(router_));
  }

  Answer serve(std::string method, std::string path, std::string body = "") {
    const http::Response res =
        http::testing::Serve(router_, std::move(method), std::move(path), std::move(body));
    return {res.status, res.body, res.headers.Get("Content-Type"), res.headers.Get("Allow")};
  }

  std::shared_ptr<fakeCluster> fake_ = std::make_shared<fakeCluster>();
  http::Router router_;
};

// Snapshots are binary, so they travel as base64, whose alphabet needs no JSON escaping. The
// single byte "A" with force set gives {"snapshot":"QQ==","force":true}.
std::string restoreBody(std::string_view snapshot_bytes, bool force) {
  return std::string(R"({"snapshot":")") + Base64Encode(snapshot_bytes) + R"(","force":)" +
         (force ? "true" : "false") + "}";
}

constexpr std::string_view kAddMember =
    "{\"error\":\"members self-register on start (no AddMember in the etcd membership "
    "model)\"}\n";

TEST_F(ClusterRESTTest, WithoutProvidersEveryRouteButAddMemberIs503) {
  // All providers are null here, which replaces the full set that SetUp mounted.
  mount({});
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/cluster/status"},        {"GET", "/api/v1/cluster/leader"},
      {"POST", "/api/v1/cluster/leader/transfer"}, {"GET", "/api/v1/cluster/members"},
      {"GET", "/api/v1/cluster/members/a"},     {"DELETE", "/api/v1/cluster/members/a"},
      {"POST", "/api/v1/cluster/rebalance"},    {"POST", "/api/v1/cluster/backup"},
      {"POST", "/api/v1/cluster/restore"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // The body is not looked at before the provider is.
    Answer a = serve(method, path, "{not json");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "{\"error\":\"cluster subsystem not enabled\"}\n");
    EXPECT_EQ(a.content_type, "application/json");
  }
  // The refusal is the same with no providers and with all of them, because adding a member is
  // unsupported by design and not merely switched off.
  for (auto p : {ClusterProviders{}, all()}) {
    mount(p);
    Answer add = serve("POST", "/api/v1/cluster/members", "{\"id\":\"x\"}");
    EXPECT_EQ(add.status, 501);
    EXPECT_EQ(add.body, kAddMember);
  }

  // One absent provider takes only its own routes down.
  ClusterProviders some = all();
  // Only the Backup slot is cleared, so status must still answer 200.
  some.Backup = nullptr;
  mount(some);
  EXPECT_EQ(serve("POST", "/api/v1/cluster/backup").status, 503);
  EXPECT_EQ(serve("GET", "/api/v1/cluster/status").status, 200);
}

TEST_F(ClusterRESTTest, OtherMethodsAreTheRoutersRefusal) {
  // Allow lists what the path does accept, in alphabetical order, and a GET route brings HEAD with
  // it. The members path has GET and POST routes, hence "GET, HEAD, POST".
  struct Case {
    std::string method, path, allow;
  } cases[] = {
      {"PUT", "/api/v1/cluster/status", "GET, HEAD"},
      {"DELETE", "/api/v1/cluster/members", "GET, HEAD, POST"},
      {"POST", "/api/v1/cluster/members/a", "DELETE, GET, HEAD"},
      {"GET", "/api/v1/cluster/backup", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = serve(c.method, c.path);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.allow, c.allow);
  }
}

TEST_F(ClusterRESTTest, SuccessAnswers) {
  // Two shards go in, so the restore case below must report "applied":2.
  ClusterSnapshot snap = BuildSnapshot("qmhub-1", "a", {}, {{"ag1", "a", 4, {}}, {"ag2", "bb", 5, {}}}, "");
  auto bytes = MarshalSnapshot(snap);
  ASSERT_TRUE(bytes) << bytes.error().message();
  const std::string dto_a =
      R"({"id":"a","name":"n-a","address":"10.0.0.1:7443","status":"healthy","role":"leader"})";
  const std::string dto_b =
      R"({"id":"bb","name":"n-bb","address":"10.0.0.2:7443","status":"degraded","role":"follower"})";
  // Bodies are compared as whole strings, so key order and the final newline count too. The status
  // numbers come from the double's defaults: of two members only "a" is healthy, giving
  // healthy_count 1 and member_count 2. Evicting "bb" only records the id and leaves the list
  // alone, so the cases do not depend on their order.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/api/v1/cluster/status", "", 200,
       R"({"cluster_id":"qmhub-1","healthy_count":1,"leader_id":"a","member_count":2,"quorum":true})"
       "\n"},
      {"GET", "/api/v1/cluster/leader", "", 200, R"({"is_self":true,"leader_id":"a"})" "\n"},
      {"POST", "/api/v1/cluster/leader/transfer", "", 200, R"({"transferred":true})" "\n"},
      {"GET", "/api/v1/cluster/members", "", 200,
       R"({"members":[)" + dto_a + "," + dto_b + R"(],"total_count":2})" "\n"},
      {"GET", "/api/v1/cluster/members/bb", "", 200, dto_b + "\n"},
      {"DELETE", "/api/v1/cluster/members/bb", "", 204, ""},
      {"POST", "/api/v1/cluster/rebalance", "", 200, R"({"reassigned_agents":3})" "\n"},
      {"POST", "/api/v1/cluster/restore", restoreBody(*bytes, true) + " trailing", 200,
       R"({"applied":2,"success":true})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The restore case carries extra text after its JSON object and must still succeed: decoding
    // ends with the first complete value.
    Answer a = serve(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want);
    // The eviction answers 204 with an empty body, so there is no content type to check.
    if (c.status == 200) {
      EXPECT_EQ(a.content_type, "application/json");
    }
  }
  // The answers alone would not show that the providers were called. These checks tie each success
  // to exactly one transfer, one eviction of "bb" and a forced restore.
  EXPECT_EQ(fake_->transfers, 1);
  EXPECT_EQ(fake_->evicted, std::vector<std::string>{"bb"});
  EXPECT_EQ(fake_->restored_force, true);

  Answer backup = serve("POST", "/api/v1/cluster/backup");
  EXPECT_EQ(backup.status, 200);
  EXPECT_EQ(backup.content_type, "application/octet-stream");
  // The backup is sent raw, without JSON around it and without the newline that ends the JSON
  // answers.
  EXPECT_EQ(backup.body, fake_->backup);

  // The keys of a restore body are all optional; unknown ones are ignored.
  Answer unforced = serve("POST", "/api/v1/cluster/restore",
                          R"({"extra":[1],"snapshot":")" + Base64Encode(*bytes) + R"(","force":null})");
  EXPECT_EQ(unforced.status, 200);
  // The earlier restore left this at true, so false shows both that the second one reached the
  // provider and that a null force counts as not forced.
  EXPECT_EQ(fake_->restored_force, false);
}

TEST_F(ClusterRESTTest, MemberTextsAreEscapedAndRolesFollowTheStatusProvider) {
  fake_->members = {member("a", "healthy", "<a&b>")};
  EXPECT_EQ(serve("GET", "/api/v1/cluster/members/a").body,
            R"({"id":"a","name":"\u003ca\u0026b\u003e","address":"10.0.0.1:7443","status":"healthy","role":"leader"})"
            "\n");
  // No leader, or no status provider to name one: everyone follows.
  fake_->leader = "";
  // An empty leader id matches no member. Only one member is left in the list, so finding the
  // follower role once is enough.
  EXPECT_NE(serve("GET", "/api/v1/cluster/members").body.find(R"("role":"follower")"), std::string::npos);
  fake_->leader = "a";
  ClusterProviders p = all();
  // Without a status provider the member routes still answer; they only lose the means to mark a
  // leader.
  p.Status = nullptr;
  mount(p);
  EXPECT_NE(serve("GET", "/api/v1/cluster/members/a").body.find(R"("role":"follower")"), std::string::npos);
}

// This server's view of the others over the coordination channel: a
// member whose checks fail shows why, one that passes when it was last
// seen, and this server itself (no record) nothing.
class fakePeers final : public PeerCheckProvider {
 public:
  // Covers three cases by id: failing, passing, and no record at all. For the last, the peer_check
  // key must be left out of the JSON instead of appearing as null.
  std::optional<PeerCheck> PeerCheckOf(std::string_view id) override {
    if (id == "bb") {
      // Each field is set, so all five keys must appear. last_seen lies five seconds before
      // failing_since.
      return PeerCheck{.passing = false,
                       .error = "UNAVAILABLE: Ssl handshake failed: CERTIFICATE_VERIFY_FAILED",
                       .failures = 7,
                       .failing_since = Time::Date(2026, 12, 16, 19, 0, 0),
                       .last_seen = Time::Date(2026, 12, 16, 18, 59, 55)};
    }
    if (id == "c") {
      // The empty error, the zero failure count and the zero time are dropped from the JSON,
      // leaving only passing and last_seen.
      return PeerCheck{.passing = true,
                       .error = "",
                       .failures = 0,
                       .failing_since = Time(),
                       .last_seen = Time::Date(2026, 12, 16, 19, 0, 5)};
    }
    return std::nullopt;
  }
};

TEST_F(ClusterRESTTest, MembersShowHowThisServersPeerChecksStand) {
  // "c" is added because the default members cover just the first two cases: "a" has no record and
  // "bb" fails.
  fake_->members.push_back(member("c", "healthy"));
  ClusterProviders p = all();
  p.Peers = std::make_shared<fakePeers>();
  mount(p);
  const std::string dto_a =
      R"({"id":"a","name":"n-a","address":"10.0.0.1:7443","status":"healthy","role":"leader"})";
  const std::string dto_bb =
      R"({"id":"bb","name":"n-bb","address":"10.0.0.2:7443","status":"degraded","role":"follower",)"
      R"("peer_check":{"passing":false,"error":"UNAVAILABLE: Ssl handshake failed: )"
      R"(CERTIFICATE_VERIFY_FAILED","failures":7,"failing_since":"2026-12-16T19:00:00Z",)"
      R"("last_seen":"2026-12-16T18:59:55Z"}})";
  const std::string dto_c =
      R"({"id":"c","name":"n-c","address":"10.0.0.1:7443","status":"healthy","role":"follower",)"
      R"("peer_check":{"passing":true,"last_seen":"2026-12-16T19:00:05Z"}})";
  EXPECT_EQ(serve("GET", "/api/v1/cluster/members").body,
            R"({"members":[)" + dto_a + "," + dto_bb + "," + dto_c + R"(],"total_count":3})" "\n");
  // The single-member route must render the same object as the list does, peer_check included.
  EXPECT_EQ(serve("GET", "/api/v1/cluster/members/bb").body, dto_bb + "\n");
}

TEST_F(ClusterRESTTest, FailureAnswers) {
  // The angle brackets check that error texts are escaped the same way as member names.
  fake_->members_err = Error("etcd: <down>");
  fake_->rebalance_err = Error("rebalance: no eligible members");
  fake_->backup_err = Error("leader id: cluster: no leader");
  fake_->evict_err = Error("etcd: delete refused");
  // members_err shows up on two routes, since status counts members from the same list. The
  // backup's missing leader answers 409, a conflict with the cluster's present state, while the
  // other failures here answer 500.
  struct Case {
    std::string method, path;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/api/v1/cluster/status", 500, R"({"error":"etcd: \u003cdown\u003e"})"},
      {"GET", "/api/v1/cluster/members", 500, R"({"error":"etcd: \u003cdown\u003e"})"},
      {"DELETE", "/api/v1/cluster/members/a", 500, R"({"error":"etcd: delete refused"})"},
      {"POST", "/api/v1/cluster/rebalance", 500, R"({"error":"rebalance: no eligible members"})"},
      {"POST", "/api/v1/cluster/backup", 409, R"({"error":"leader id: cluster: no leader"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = serve(c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want + "\n");
    EXPECT_EQ(a.content_type, "application/json");
  }

  fake_->members_err.reset();
  // No error is set for Get, so this takes the lookup's own miss and must answer 404.
  Answer unknown = serve("GET", "/api/v1/cluster/members/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"member not found\"}\n");
  // Member "a" exists, but the set error wins over the lookup: a failed read is a 500 and must not
  // pass for an unknown member.
  fake_->get_err = Error("etcd: timeout");
  Answer broken = serve("GET", "/api/v1/cluster/members/a");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "{\"error\":\"etcd: timeout\"}\n");

  // transfer_err is still unset at this point, so a call to TransferLeadership would succeed and
  // be counted. The zero count at the end shows that leadership is checked before the transfer is
  // tried.
  fake_->self_leads = false;
  Answer follower = serve("POST", "/api/v1/cluster/leader/transfer");
  EXPECT_EQ(follower.status, 409);
  EXPECT_EQ(follower.body, "{\"error\":\"not the leader; transfer must run on the leader\"}\n");
  fake_->self_leads = true;
  fake_->transfer_err = Error("cluster: etcd client not started");
  Answer failed = serve("POST", "/api/v1/cluster/leader/transfer");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"cluster: etcd client not started\"}\n");
  EXPECT_EQ(fake_->transfers, 0);
}

TEST_F(ClusterRESTTest, RestoreBodies) {
  // A valid snapshot without shards, so a successful restore applies 0.
  auto good = MarshalSnapshot(BuildSnapshot("qmhub-1", "a", {}, {}, ""));
  ASSERT_TRUE(good);
  const std::string invalid = "{\"error\":\"invalid JSON body\"}\n";
  // The refusals come in two kinds. Bodies that cannot be decoded get the fixed "invalid JSON
  // body", and that includes wrong types and base64 lacking its padding ("QQ" instead of "QQ==").
  // Bodies that decode but hold a bad snapshot get the reader's own text. A missing snapshot key
  // acts like an empty one, and the bad magic sample has 19 bytes, enough to pass the length check
  // and fail on its content.
  struct Case {
    std::string name, body;
    int status;
    std::string want;
  } cases[] = {
      {"empty", "", 400, invalid},
      {"not JSON", "snapshot=abc", 400, invalid},
      {"not an object", "[1]", 400, invalid},
      {"not base64", R"({"snapshot":"%%%"})", 400, invalid},
      {"base64 without padding", R"({"snapshot":"QQ"})", 400, invalid},
      {"snapshot not text", R"({"snapshot":17})", 400, invalid},
      {"force not a flag", R"({"snapshot":"","force":"yes"})", 400, invalid},
      {"empty snapshot", R"({"snapshot":""})", 400,
       "{\"error\":\"unmarshal snapshot: cluster: invalid backup snapshot: too short\"}\n"},
      {"no snapshot", "{}", 400,
       "{\"error\":\"unmarshal snapshot: cluster: invalid backup snapshot: too short\"}\n"},
      {"bad magic", restoreBody("QMHUB-CLUSTER   \x01{}", false), 400,
       "{\"error\":\"unmarshal snapshot: cluster: invalid backup snapshot: bad magic\"}\n"},
      {"good", restoreBody(*good, false), 200, "{\"applied\":0,\"success\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve("POST", "/api/v1/cluster/restore", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want);
  }

  // A restore that stops at a store failure is a server error.
  fake_->restore_err = Error("restore \"ag1\": cluster: etcd unavailable");
  // The snapshot is the one that just succeeded, so only the store error can turn the answer into
  // a 500. The quotes around ag1 come back escaped within the JSON string.
  Answer a = serve("POST", "/api/v1/cluster/restore", restoreBody(*good, false));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"error\":\"restore \\\"ag1\\\": cluster: etcd unavailable\"}\n");
}

// A stalled etcd: every route that reaches it answers 503 once the request's
// budget has passed (reads and writes each their own), and the routes that
// need no etcd call answer as before.
TEST_F(ClusterRESTTest, AStalledEtcdAnswers503AtTheRequestsDeadline) {
  using namespace std::chrono_literals;
  // The two budgets differ so that the message shows which one applied: 50ms for the GET routes,
  // 80ms for those that change something or take a backup.
  mount(all(), {.read = 50 * kMillisecond, .write = 80 * kMillisecond});
  fake_->stalled = true;
  // The snapshot has to be valid, because the double decodes it before it stalls; a bad one would
  // answer 400 and never wait.
  auto good = MarshalSnapshot(BuildSnapshot("qmhub-1", "a", {}, {}, "{}"));
  ASSERT_TRUE(good);
  const std::string read = "{\"error\":\"cluster: etcd did not answer within 50ms\"}\n";
  const std::string write = "{\"error\":\"cluster: etcd did not answer within 80ms\"}\n";
  // The last two cases never wait on etcd: the empty restore fails in decoding and adding a member
  // is refused outright. The leader case matters because LeaderID returns only "" on a stall, yet
  // the answer must not be a 200 with no leader.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/api/v1/cluster/status", "", 503, read},
      {"GET", "/api/v1/cluster/leader", "", 503, read},
      {"GET", "/api/v1/cluster/members", "", 503, read},
      {"GET", "/api/v1/cluster/members/a", "", 503, read},
      {"POST", "/api/v1/cluster/leader/transfer", "", 503, write},
      {"DELETE", "/api/v1/cluster/members/a", "", 503, write},
      {"POST", "/api/v1/cluster/rebalance", "", 503, write},
      {"POST", "/api/v1/cluster/backup", "", 503, write},
      {"POST", "/api/v1/cluster/restore", restoreBody(*good, false), 503, write},
      {"POST", "/api/v1/cluster/restore", "{}", 400,
       "{\"error\":\"unmarshal snapshot: cluster: invalid backup snapshot: too short\"}\n"},
      {"POST", "/api/v1/cluster/members", "", 501,
       "{\"error\":\"members self-register on start (no AddMember in the etcd membership "
       "model)\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto began = std::chrono::steady_clock::now();
    Answer a = serve(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want);
    // The bound is far above either budget, so a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // only a hang fails
  }
  // A 503 must also mean that nothing took effect once the wait was over.
  EXPECT_EQ(fake_->transfers, 0);
  EXPECT_TRUE(fake_->evicted.empty());
}

}  // namespace
}  // namespace qmhub::cluster
