// The GitOps REST resource over a real roll-back engine (SQLite store, git
// revert executor over libgit2) and a real verification store.

#include "gitops/rest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "gitops/git_executor.h"
#include "gitops/gitexec.h"
#include "gitops/rollback_store.h"
#include "gitops_testing.h"
#include "http/request_testing.h"
#include "kit/json_value.h"

namespace qmhub::gitops::rest {
namespace {

using testutil::TempDir;

// Drives the REST routes of the GitOps resource by handing requests to a router and comparing
// status, body and content type. The fixture builds a fresh engine and verification store on
// SQLite files in a temporary directory, and mounts them as the handler's providers. A request
// goes through call, which flattens the response into this struct, and parse turns its body into
// JSON for field checks. A mount has to come before the first call, and a test that needs other
// providers mounts again. Records start through the POST route, so approval and rejection act on
// what the routes themselves stored.
struct Answer {
  int status = 0;
  std::string body;
  std::string type;
};

class GitOpsRESTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means mkdtemp failed; without this stop the databases would be created at the
    // root of the file system.
    ASSERT_FALSE(dir_.path().empty());
    auto rs = rollback::NewSQLiteStore(dir_.path() + "/rollback.db");
    ASSERT_TRUE(rs);
    std::shared_ptr<rollback::SQLiteStore> store = std::move(*rs);
    engine_ = rollback::NewEngine(store);
    // The engine refuses a request whose executor_type is not registered, so this comes before any
    // start. The client keeps its default options here, and ApprovalDrivesTheRollback depends on
    // them refusing a remote that is not https.
    ASSERT_TRUE(engine_->RegisterExecutor(
        std::make_shared<rollback::GitRevertExecutor>(std::make_shared<gitexec::Client>())));
    auto vs = verification::NewSQLiteResultStore(dir_.path() + "/verifications.db");
    ASSERT_TRUE(vs);
    verifications_ = std::move(*vs);
    mount({.Rollback = engine_, .Verifications = verifications_});
  }

  // Assigning a new router drops the routes of an earlier mount, so a test can replace the
  // providers that SetUp installed. A failed assertion in here returns from this helper only, not
  // from the test that called it.
  void mount(Providers p) {
    router_ = http::Router();
    ASSERT_TRUE(Handler(std::move(p)).Register(router_));
  }

  Answer call(std::string method, std::string path, std::string body = "") {
    const http::Response res =
        http::testing::Serve(router_, std::move(method), std::move(path), std::move(body));
    return {res.status, res.body, res.headers.Get("Content-Type")};
  }

  // Uses EXPECT because a gtest fatal assertion cannot return from a function that yields a value.
  // Malformed JSON marks the test failed and gives back a null value, on which value() throws.
  static nlohmann::ordered_json parse(const Answer& a) {
    auto j = ParseJSON(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : nlohmann::ordered_json();
  }

  // Creates a record that waits for approval, so git does not run and the answer is 202. The extra
  // text lands after the config object and before the final brace, so it has to start with a
  // comma, as in ,"reason":"r". The result is an empty string if the answer has no id.
  std::string startPending(std::string_view extra = "") {
    auto a = call("POST", "/api/v1/gitops/rollback",
                  R"({"executor_type":"git","application":"a","strategy":"previous",)"
                  R"("require_approval":true,"config":{"repo_url":"file:///srv/r.git",)"
                  R"("auth_token":"tok"})" +
                      std::string(extra) + "}");
    EXPECT_EQ(a.status, 202) << a.body;
    return parse(a).value("id", "");
  }

  // Declared first so that it is destroyed last: the members below let go of their stores before
  // the directory is removed.
  TempDir dir_{"rest"};
  std::shared_ptr<rollback::Engine> engine_;
  std::shared_ptr<verification::SQLiteResultStore> verifications_;
  http::Router router_;
};

TEST_F(GitOpsRESTTest, AbsentProvidersAnswer503) {
  mount({});
  const std::string engine = "{\"error\":\"rollback engine not configured\"}\n";
  const std::string store = "{\"error\":\"verification result store not configured\"}\n";
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/v1/gitops/rollback"},
      {"GET", "/api/v1/gitops/rollbacks"},
      {"GET", "/api/v1/gitops/rollbacks/r1"},
      {"POST", "/api/v1/gitops/rollbacks/r1/approve"},
      {"POST", "/api/v1/gitops/rollbacks/r1/reject"},
      {"GET", "/api/v1/gitops/verifications"},
      {"GET", "/api/v1/gitops/verifications/v1"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // The body is deliberately broken JSON. Getting 503 and not 400 shows that the missing
    // provider is noticed before the body is parsed.
    auto a = call(method, path, "{not read");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, path.find("verifications") != std::string::npos ? store : engine);
    EXPECT_EQ(a.type, "application/json");
  }
}

TEST_F(GitOpsRESTTest, RefusedRequests) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error_prefix;
  };
  // The rows also pin the order of the checks. An approve of the unknown id x with an empty body
  // gives 400, but with {} it gives 404, so the body is decoded before the record is looked up.
  // The row with a second object after the first expects a json: error, although its first object
  // also lacks required fields.
  const Case cases[] = {
      {"POST", "/api/v1/gitops/rollback", R"({"executor_type":"git","application":"a"})", 400,
       "executor_type, application and strategy are required"},
      {"POST", "/api/v1/gitops/rollback",
       R"({"executor_type":"git","application":"a","strategy":"previous","color":"red"})", 400,
       "json: unknown field \"color\""},
      {"POST", "/api/v1/gitops/rollback",
       R"({"executor_type":"helm","application":"a","strategy":"previous"})", 400,
       "rollback: unknown executor type"},
      {"POST", "/api/v1/gitops/rollback",
       R"({"executor_type":"git","application":"a","strategy":"previous","require_approval":"yes"})",
       400, "json: cannot unmarshal"},
      {"POST", "/api/v1/gitops/rollback", "", 400, "json: "},
      {"POST", "/api/v1/gitops/rollback", "[]", 400, "json: "},
      {"POST", "/api/v1/gitops/rollback", R"({"application":"a"} {"x":1})", 400, "json: "},
      {"POST", "/api/v1/gitops/rollbacks/x/approve", "", 400, "json: "},
      {"POST", "/api/v1/gitops/rollbacks/x/approve", R"({"reason":"r"})", 400,
       "json: unknown field \"reason\""},
      {"POST", "/api/v1/gitops/rollbacks/x/approve", "{}", 404, "rollback: not found"},
      {"POST", "/api/v1/gitops/rollbacks/x/reject", "{}", 404, "rollback: not found"},
      {"GET", "/api/v1/gitops/rollbacks/x", "", 404, "rollback not found"},
      {"GET", "/api/v1/gitops/verifications/x", "", 404, "verification not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.type, "application/json");
    auto j = parse(a);
    // value() throws on anything but an object, so the loop must stop here if the body has another
    // shape.
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 1u);
    EXPECT_TRUE(j.value("error", "").starts_with(c.error_prefix)) << a.body;
  }
  // Nothing refused was stored.
  EXPECT_EQ(call("GET", "/api/v1/gitops/rollbacks").body, "[]\n");
}

TEST_F(GitOpsRESTTest, ApprovalDrivesTheRollback) {
  const std::string id = startPending();
  ASSERT_FALSE(id.empty());

  auto got = parse(call("GET", "/api/v1/gitops/rollbacks/" + id));
  EXPECT_EQ(got["state"], "pending");
  // The request carried auth_token as well; the exact dump shows that it is removed and that
  // repo_url stays.
  EXPECT_EQ(got["config"].dump(), R"({"repo_url":"file:///srv/r.git"})");

  // The git executor takes https remotes only: the driven record failed.
  auto approved =
      call("POST", "/api/v1/gitops/rollbacks/" + id + "/approve", R"({"approver":"al"})");
  // The status tells that the approval was accepted. The failure of the roll-back itself is told
  // by the state and error of the record.
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto j = parse(approved);
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["approver"], "al");
  EXPECT_NE(j.value("error", "").find("https"), std::string::npos) << approved.body;
  EXPECT_EQ(approved.body.find("tok"), std::string::npos);

  // The record is already failed, so a second approval is a conflict, not a retry.
  auto again = call("POST", "/api/v1/gitops/rollbacks/" + id + "/approve", "{}");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_TRUE(parse(again).value("error", "").starts_with("rollback: invalid state transition"));
}

TEST_F(GitOpsRESTTest, RejectionAndList) {
  const std::string with_reason = startPending();
  const std::string without = startPending();

  auto r = call("POST", "/api/v1/gitops/rollbacks/" + with_reason + "/reject",
                R"({"approver":"bob","reason":"not now"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parse(r);
  EXPECT_EQ(j["state"], "rejected");
  EXPECT_EQ(j["approver"], "bob");
  EXPECT_EQ(j["error"], "rejected: not now");

  auto bare = parse(call("POST", "/api/v1/gitops/rollbacks/" + without + "/reject", "{}"));
  EXPECT_EQ(bare["state"], "rejected");
  // Without a reason the error member is left out altogether, not sent as an empty string.
  EXPECT_FALSE(bare.contains("error"));

  auto list = call("GET", "/api/v1/gitops/rollbacks");
  ASSERT_EQ(list.status, 200);
  auto arr = parse(list);
  ASSERT_TRUE(arr.is_array());
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]["id"], with_reason);  // oldest first
  EXPECT_EQ(arr[1]["id"], without);
  EXPECT_EQ(list.body.find("auth_token"), std::string::npos);
}

TEST_F(GitOpsRESTTest, VerificationsAreServed) {
  EXPECT_EQ(call("GET", "/api/v1/gitops/verifications").body, "[]\n");
  verification::StoredVerification v;
  v.ID = "v1";
  v.Application = "web";
  v.Result.Name = "smoke";
  v.Result.Success = true;
  // Saved straight into the store, since the routes tested here only read verifications.
  ASSERT_TRUE(verifications_->Save(Context::Background(), v));

  auto one = call("GET", "/api/v1/gitops/verifications/v1");
  ASSERT_EQ(one.status, 200) << one.body;
  auto j = parse(one);
  EXPECT_EQ(j["application"], "web");
  EXPECT_EQ(j["result"]["Name"], "smoke");
  auto list = parse(call("GET", "/api/v1/gitops/verifications"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "v1");

  // A row that cannot be read makes the list a 500 with the store's text.
  ASSERT_TRUE(
      verifications_->db()->Exec(Context::Background(),
                                 "INSERT INTO gitops_verifications (id, seq, result, created_at) "
                                 "VALUES ('bad', 5, 'nope', '2026-01-01T00:00:00Z')"));
  auto failed = call("GET", "/api/v1/gitops/verifications");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(parse(failed).value("error", "").starts_with("verification: unmarshal result: "));
}

// A git remote that takes connections and never answers: a listening socket
// on loopback whose backlog holds the client's connection unread.
class SilentRemote {
 public:
  SilentRemote() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back the port it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Any failure returns with port_ still 0, which the test checks before using it. The
    // destructor still closes a socket that was opened.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentRemote() { Close(); }
  // Closing the listener resets the connections it holds: the remote "answers" at last.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor lets the destructor run after an explicit Close without closing a
    // number that may have been reused.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(GitOpsRESTTest, ARemoteThatStallsGetsTheRequestA503AndTheRollbackEndsInItsRecord) {
  auto rs = rollback::NewSQLiteStore(dir_.path() + "/stalled.db");
  ASSERT_TRUE(rs);
  std::shared_ptr<rollback::SQLiteStore> store = std::move(*rs);
  std::shared_ptr<rollback::Engine> engine = rollback::NewEngine(store);
  // Insecure transports are allowed because the stalled remote is plain http on loopback; with the
  // default client the roll-back would fail at once and nothing would wait.
  ASSERT_TRUE(engine->RegisterExecutor(std::make_shared<rollback::GitRevertExecutor>(
      std::make_shared<gitexec::Client>(gitexec::ClientOptions{.AllowInsecureTransports = true}))));
  // The budget bounds how long a request waits for git, not how long the roll-back may run: the
  // records below are still in progress after the 503.
  mount({.Rollback = engine, .GitBudget = std::chrono::milliseconds(500)});

  // Declared after the engine, so if an assertion ends the test early the listener closes before
  // the local engine pointer is released.
  SilentRemote remote;
  ASSERT_NE(remote.port(), 0);
  // A fragment without outer braces, so both requests below can join it to the common start.
  const std::string config = R"("config":{"repo_url":"http://127.0.0.1:)" +
                             std::to_string(remote.port()) + R"(/r.git","auth_token":"tok"})";
  const std::string start = R"({"executor_type":"git","application":"a","strategy":"previous",)";

  // Both routes that run git: a start without approval, and an approval.
  auto started = call("POST", "/api/v1/gitops/rollback", start + config + "}");
  EXPECT_EQ(started.status, 503) << started.body;
  EXPECT_NE(started.body.find("did not answer within 500ms"), std::string::npos) << started.body;
  EXPECT_EQ(started.body.find("tok"), std::string::npos);

  auto pending = call("POST", "/api/v1/gitops/rollback",
                      start + R"("require_approval":true,)" + config + "}");
  ASSERT_EQ(pending.status, 202) << pending.body;
  const std::string id = parse(pending).value("id", "");
  auto approved =
      call("POST", "/api/v1/gitops/rollbacks/" + id + "/approve", R"({"approver":"al"})");
  EXPECT_EQ(approved.status, 503) << approved.body;

  // The other routes of the resource answer meanwhile, and the roll-backs
  // are still running, as their records say.
  auto list = call("GET", "/api/v1/gitops/rollbacks");
  ASSERT_EQ(list.status, 200) << list.body;
  auto all = parse(list);
  ASSERT_EQ(all.size(), 2u) << list.body;
  for (const auto& r : all) EXPECT_EQ(r["state"], "in_progress") << r.dump();

  // When the remote goes, both end as failed in their records.
  remote.Close();
  // The deadline only keeps a broken build from hanging; the loop normally leaves as soon as both
  // records have failed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = parse(call("GET", "/api/v1/gitops/rollbacks"));
    // The size is compared first so that the two indexes are used only when both records are
    // there.
    ended = now.size() == 2 && now[0]["state"] == "failed" && now[1]["state"] == "failed";
  }
  EXPECT_TRUE(ended) << call("GET", "/api/v1/gitops/rollbacks").body;
}

}  // namespace
}  // namespace qmhub::gitops::rest
