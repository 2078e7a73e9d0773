// The git revert executor against real repositories made with the git
// program: a bare remote of three commits and two tags, cloned over file
// paths (admitted by the client's test option).
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "gitops/git_executor.h"
#include "gitops/gitexec.h"
#include "gitops/rollback_store.h"
#include "gitops_testing.h"
#include "kit/encoding.h"

namespace qmhub::gitops::rollback {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; its standard output with the last line feed cut.
std::string sh(const std::string& cmd) {
  // A null pipe yields an empty string, with no failure recorded at this point.
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero exit status records a test failure but doesn't stop the test, and the caller still
  // gets whatever was printed.
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  // Only one line feed goes. The output of git log with %B ends in two, the message's own and the
  // one log adds, so callers still see one, as in "Revert: again\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The temporary root and the environment are shared by the whole suite, while each test works in a
// directory of its own below that root. Tests build a remote, run the executor against it and then
// ask the git program what the remote really holds.
class GitExecutorTest : public ::testing::Test {
 protected:
  // The environment is process-wide, so it is set once before any test. It keeps the machine's own
  // git configuration from changing results, and TMPDIR sends temporary directories to a place
  // TearDown can inspect.
  static void SetUpTestSuite() {
    root_ = new testutil::TempDir("git");
    ::setenv("HOME", root_->path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    tmp_ = root_->path() + "/tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("TMPDIR");
    delete root_;
  }

  void SetUp() override {
    // Test names are unique within a suite, so no test sees another's repositories.
    dir_ = root_->path() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    work_ = dir_ + "/work";
    remote_ = dir_ + "/remote.git";
  }
  void TearDown() override {
    // No clone outlives its operation, whatever the outcome.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      // Only names with this prefix count, so other temporary files under tmp_ don't fail the
      // test.
      if (e.path().filename().string().starts_with("qmhub-gitexec-")) left.push_back(e.path());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " clones left behind";
  }

  // The identity is given on each call because no user configuration is read. The arguments reach
  // the shell unquoted, so a caller must quote anything the shell would interpret.
  std::string git(const std::string& args, const std::string& in) {
    return sh("cd '" + in + "' && git -c user.name=t -c user.email=t@example " + args);
  }
  // The content serves as file body, commit message and printf format, so it must hold no percent
  // sign, backslash or single quote. Author and committer dates are both fixed, which makes any
  // choice by time repeatable.
  void commit(const std::string& content, const std::string& date) {
    sh("cd '" + work_ + "' && printf '" + content +
       "' > a.txt && git add a.txt && "
       "GIT_AUTHOR_DATE='" +
       date + "' GIT_COMMITTER_DATE='" + date +
       "' git -c user.name=t -c user.email=t@example commit -q -m '" + content + "'");
  }
  // c1, c2, c3 on main; the tag "newer" (lightweight, made first) on c2,
  // whose committer time is later than c1's; the annotated tag v1 on c1,
  // made afterwards.
  void makeRemote(bool tags = true, int commits = 3) {
    // Hashes are appended to c_ oldest first, so c_[0] is c1. Tags need at least two commits,
    // since c_[1] is read, and the date table allows at most three.
    sh("git init -q -b main '" + work_ + "'");
    // The second commit bears the latest date, after the third. Order by time and order by
    // ancestry therefore differ.
    const char* dates[] = {"2026-01-01T10:00:00Z", "2026-01-03T10:00:00Z", "2026-01-02T10:00:00Z"};
    for (int i = 0; i < commits; ++i) {
      commit("v" + std::to_string(i + 1), dates[i]);
      c_.push_back(git("rev-parse HEAD", work_));
    }
    // The tag object of v1 is dated after every commit. Choosing by tag date would give c1 and
    // choosing by commit date gives c2, so a test can tell the two apart.
    if (tags) {
      git("tag newer " + c_[1], work_);
      sh("cd '" + work_ +
         "' && GIT_COMMITTER_DATE='2026-02-01T00:00:00Z' git -c user.name=t -c "
         "user.email=t@example tag -a v1 -m release " +
         c_[0]);
    }
    // The bare clone comes last because it copies the branch and tags as they stand; later work in
    // work_ doesn't reach it.
    sh("git clone -q --bare '" + work_ + "' '" + remote_ + "'");
  }
  // Read from the bare repository itself, so it shows what a push changed and not what the
  // executor reports.
  std::string remoteHead() { return git("rev-parse main", remote_); }

  Config cfg() { return Config{{"repo_url", remote_}}; }
  // The options are taken by value and only the transport switch is forced on, so a caller's other
  // settings, such as BeforePush, are kept.
  std::shared_ptr<gitexec::Client> client(gitexec::ClientOptions o = {}) {
    o.AllowInsecureTransports = true;
    return std::make_shared<gitexec::Client>(o);
  }

  static inline testutil::TempDir* root_ = nullptr;
  static inline std::string tmp_;
  std::string dir_, work_, remote_;
  std::vector<std::string> c_;
};

TEST_F(GitExecutorTest, PreviousWritesOneRestoringCommit) {
  makeRemote();
  // Must be read before Execute, which moves main.
  std::string old = remoteHead();
  GitRevertExecutor ex(client());
  Result res = ex.Execute(Context::Background(), cfg(), Request{"web", "previous", "", ""});
  ASSERT_TRUE(res.Success) << res.Message;
  std::string head = remoteHead();
  // Exactly one commit lies between the old head and the new one.
  EXPECT_EQ(git("rev-list --count " + old + ".." + head, remote_), "1");
  // Equal tree ids mean identical files throughout. The parent of the old head c3 is c2, so the
  // new commit must carry c2's tree.
  EXPECT_EQ(git("rev-parse main^{tree}", remote_), git("rev-parse " + old + "~1^{tree}", remote_));
  // The old head is the parent, so history is extended and not rewritten.
  EXPECT_EQ(git("rev-parse main^", remote_), old);
  EXPECT_EQ(git("log -1 --format=%an%x20%ae%x20%cn%x20%ce main", remote_),
            "quillmar-hub quillmar-hub@localhost quillmar-hub quillmar-hub@localhost");
  // A raw commit has its headers first, then a blank line, then the message; adding 2 steps over
  // both line feeds. With an empty reason the message names the target's hash.
  EXPECT_EQ(git("cat-file commit main", remote_)
                .substr(git("cat-file commit main", remote_).find("\n\n") + 2),
            "Revert: rollback to " + c_[1]);
  // The helper above strips a final line feed, so the commit's last byte is checked on its own. od
  // prints it as a backslash and an n, hence the doubled backslash.
  EXPECT_EQ(
      sh("cd '" + remote_ + "' && git cat-file commit main | tail -c 1 | od -An -c | tr -d ' '"),
      "\\n");
  EXPECT_EQ(res.Message, "git: reverted main to " + c_[1]);
  EXPECT_EQ(res.FromRevision, old);
  EXPECT_EQ(res.ToRevision, c_[1]);
  EXPECT_EQ(res.Data->at("new_commit"), Dynamic(head));
  EXPECT_EQ(res.Data->at("branch"), Dynamic("main"));
}

TEST_F(GitExecutorTest, TargetsByStrategy) {
  makeRemote();
  GitRevertExecutor ex(client());
  // v1 is an annotated tag with an object id of its own, yet ToRevision must be the commit it
  // points to. The commit message keeps the name as it was asked for.
  Result spec = ex.Execute(Context::Background(), cfg(), Request{"web", "specific", "v1", ""});
  ASSERT_TRUE(spec.Success) << spec.Message;
  EXPECT_EQ(spec.ToRevision, c_[0]);
  EXPECT_EQ(git("log -1 --format=%B main", remote_), "Revert: rollback to v1\n");
  EXPECT_EQ(git("rev-parse main^{tree}", remote_), git("rev-parse " + c_[0] + "^{tree}", remote_));

  auto lkg = ex.GetLastKnownGood(Context::Background(), cfg(), {});
  ASSERT_TRUE(lkg) << lkg.error().message();
  EXPECT_EQ(*lkg, c_[1]);  // the newer committer time, although v1 was tagged later

  // Rolling back to the head itself still writes a commit, changing no file.
  std::string head = remoteHead();
  // The fourth request field is the reason, which replaces the default "rollback to" text in the
  // commit message.
  Result same = ex.Execute(Context::Background(), cfg(), Request{"web", "specific", head, "again"});
  ASSERT_TRUE(same.Success) << same.Message;
  EXPECT_EQ(git("rev-parse main^", remote_), head);
  EXPECT_EQ(git("diff --name-only main^ main", remote_), "");
  EXPECT_EQ(git("log -1 --format=%B main", remote_), "Revert: again\n");
}

TEST_F(GitExecutorTest, WithoutTagsOrParents) {
  makeRemote(/*tags=*/false);
  GitRevertExecutor ex(client());
  // Without tags the expected answer is c2, the commit just before main's head.
  EXPECT_EQ(*ex.GetLastKnownGood(Context::Background(), cfg(), {}), c_[1]);

  // makeRemote appends to c_, so without this c_[0] would still be a commit of the first
  // repository. cfg() reads remote_ at each call and so follows the new path.
  c_.clear();
  remote_ = dir_ + "/single.git";
  work_ = dir_ + "/single";
  makeRemote(false, 1);
  // The sole commit has no parent, so resolving the target fails and the remote's head must stay
  // where it was.
  Result res = ex.Execute(Context::Background(), cfg(), Request{"web", "previous", "", ""});
  EXPECT_FALSE(res.Success);
  EXPECT_EQ(res.Message, "git: resolve target: branch \"main\" has no previous commit");
  EXPECT_EQ(remoteHead(), c_[0]);
}

TEST_F(GitExecutorTest, PushRefusedWhenTheRemoteMoved) {
  makeRemote();
  std::string moved;
  gitexec::ClientOptions o;
  // Another clone pushes a commit after the executor has cloned and before it pushes. The
  // executor's commit then no longer descends from the remote's head. The lambda holds references
  // to locals, which must outlive the client's use of it.
  o.BeforePush = [&] {
    std::string other = dir_ + "/other";
    sh("git clone -q '" + remote_ + "' '" + other + "'");
    sh("cd '" + other +
       "' && echo x > b.txt && git add b.txt && git -c user.name=o -c "
       "user.email=o@example commit -q -m other && git push -q origin main");
    moved = git("rev-parse HEAD", other);
  };
  GitRevertExecutor ex(client(o));
  Result res = ex.Execute(Context::Background(), cfg(), Request{"web", "specific", "v1", ""});
  EXPECT_FALSE(res.Success);
  EXPECT_TRUE(res.Error.message().starts_with("push: ")) << res.Error.message();
  EXPECT_TRUE(res.Message.starts_with("git: revert failed: push: ")) << res.Message;
  // The other clone's commit must survive, which a forced push would have dropped.
  EXPECT_EQ(remoteHead(), moved);
}

TEST_F(GitExecutorTest, ConfigReading) {
  makeRemote();
  GitRevertExecutor ex(client());
  Result none = ex.Execute(Context::Background(), Config{}, Request{"web", "previous", "", ""});
  EXPECT_FALSE(none.Success);
  EXPECT_EQ(none.Message, "git: rollback: invalid executor config: \"repo_url\" is required");
  EXPECT_TRUE(Is(none.Error, kErrInvalidExecutorConfig));

  // A branch of the wrong type and an empty one both fall back to main, and a numeric token reads
  // as no token. None of these is an error.
  for (Dynamic branch : {Dynamic(5), Dynamic("")}) {
    Config c = cfg();
    c["branch"] = branch;
    c["auth_token"] = 7;
    auto r = gitCfg(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Branch, "main");
    EXPECT_EQ(r->Token, "");
    // On the second pass main already has v1's files. The run still succeeds, because a rollback
    // that changes no file writes a commit all the same.
    Result res = ex.Execute(Context::Background(), c, Request{"web", "specific", "v1", ""});
    EXPECT_TRUE(res.Success) << res.Message;
    EXPECT_EQ(res.Data->at("branch"), Dynamic("main"));
  }

  // A null client is accepted at construction and reported by Execute, here even though the
  // request is empty.
  GitRevertExecutor no_client(nullptr);
  Result nc = no_client.Execute(Context::Background(), cfg(), {});
  EXPECT_EQ(nc.Message, "git: no client configured");
  EXPECT_TRUE(Is(nc.Error, kErrExecutorClientNotConfigured));
}

TEST_F(GitExecutorTest, OnlyHTTPSWithoutTheTestOption) {
  auto strict = std::make_shared<gitexec::Client>();
  GitRevertExecutor ex(strict);
  // None of these has to exist: the error is the configuration one, without the "clone " prefix
  // that a failed clone carries.
  for (std::string url :
       {"file:///srv/r.git", "/srv/r.git", "ssh://h/r", "http://h/r", "git://h/r"}) {
    Result res = ex.Execute(Context::Background(), Config{{"repo_url", url}},
                            Request{"web", "specific", "v1", ""});
    EXPECT_FALSE(res.Success) << url;
    EXPECT_TRUE(Is(res.Error, kErrInvalidExecutorConfig)) << url << ": " << res.Error.message();
    EXPECT_EQ(res.Error.message(),
              "rollback: invalid executor config: repo_url must be an https:// URL");
  }
}

TEST_F(GitExecutorTest, CancelledContextFailsTheClone) {
  makeRemote();
  std::string before = remoteHead();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Execute starts, so the very first git step, the clone, is the one that must
  // fail.
  cancel();
  GitRevertExecutor ex(client());
  Result res = ex.Execute(ctx, cfg(), Request{"web", "specific", "v1", ""});
  EXPECT_FALSE(res.Success);
  EXPECT_TRUE(res.Error.message().starts_with("clone ")) << res.Error.message();
  EXPECT_EQ(remoteHead(), before);
}

TEST_F(GitExecutorTest, ThroughTheEngine) {
  makeRemote();
  testutil::TempDir db("gitengine");
  // The store is shared between the engine and the test, which later reads the record back through
  // its own pointer.
  auto store = std::shared_ptr<SQLiteStore>(std::move(*NewSQLiteStore(db.path() + "/r.db")));
  auto engine = NewEngine(store, {WithLogger(logging::Logger::Discard())});
  ASSERT_TRUE(engine->RegisterExecutor(std::make_shared<GitRevertExecutor>(client())));

  RollbackSpec spec;
  spec.ExecutorType = "git";
  spec.Config = cfg();
  spec.Request = Request{"web", "previous", "", ""};
  spec.RequireApproval = true;
  auto p = engine->Execute(Context::Background(), spec);
  ASSERT_TRUE(p.ok());
  // Read after Execute and before the approval. FromRevision matching it below shows that nothing
  // was pushed until the rollback was approved.
  std::string old = remoteHead();
  auto done = engine->ApproveRollback(Context::Background(), p.Record->ID, "alice");
  ASSERT_TRUE(done.ok()) << done.Err.message();
  EXPECT_EQ(done.Record->State, "completed") << done.Record->Error;
  EXPECT_EQ(done.Record->FromRevision, old);
  EXPECT_EQ(done.Record->ToRevision, c_[1]);
  // Fetched from the store again, to show that the result was saved and not merely returned.
  auto stored = *store->Get(Context::Background(), p.Record->ID);
  EXPECT_EQ(stored->Result->Data->at("new_commit"), Dynamic(remoteHead()));

  // A failed clone still yields a record, in state "failed" with the executor's error. The "#main"
  // in that error is the default branch, as none is configured.
  spec.Config = Config{{"repo_url", dir_ + "/missing.git"}};
  spec.RequireApproval = false;
  auto failed = engine->Execute(Context::Background(), spec);
  EXPECT_EQ(failed.Record->State, "failed");
  EXPECT_TRUE(failed.Record->Error.starts_with("clone " + dir_ + "/missing.git#main: "))
      << failed.Record->Error;
}

// ---- basic authentication over smart HTTP ----

namespace http_remote {

// git http-backend behind a small HTTP server that demands basic
// credentials and remembers the ones it was given.
class SmartHTTP {
 public:
  SmartHTTP(std::string root, std::string password)
      : root_(std::move(root)), password_(std::move(password)) {
    // Smart HTTP fetches the list of refs with GET and exchanges packs with POST, so both methods
    // go to the same handler.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    srv_.Get(R"(/.*)", handler);
    srv_.Post(R"(/.*)", handler);
    // Binding comes before the thread starts, so the port is known early. The constructor then
    // waits until the server runs, and a test may connect at once.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SmartHTTP() {
    // Stopping makes the listen call return, without which the join would never end. The thread
    // must be joined before its object is destroyed.
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string seen() {
    // The server's threads write seen_ while the test reads it, so both sides take the lock.
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::string creds;
    if (auth.starts_with("Basic ")) {
      // Skips the six characters of "Basic ". A missing or undecodable header leaves creds empty,
      // which ends in the 401 below.
      auto d = Base64Decode(auth.substr(6), Base64Variant::kStd);
      if (d) creds = *d;
    }
    {
      std::lock_guard lk(mu_);
      // A request without credentials doesn't erase those seen earlier, since a client may first
      // ask without any.
      if (!creds.empty()) seen_ = creds;
    }
    if (creds != "quillmar:" + password_) {
      res.status = 401;
      // The challenge tells the client which scheme to answer with; it can then repeat the request
      // with credentials.
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      return;
    }
    std::string in = root_ + "/cgi-in", out = root_ + "/cgi-out";
    {
      // The inner scope closes the stream, so the whole body is on disk before the shell command
      // reads it.
      std::ofstream f(in, std::ios::binary);
      f << req.body;
    }
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    // The CGI variables carry the request to the backend. The root joined with the path finds the
    // repository, so "/remote.git/info/refs" lands in remote.git under root_. EXPORT_ALL serves it
    // without a marker file, and a set REMOTE_USER is what lets the backend accept pushes by
    // default.
    std::string cmd = "env GIT_PROJECT_ROOT='" + root_ +
                      "' GIT_HTTP_EXPORT_ALL=1 REMOTE_USER=quillmar "
                      "REQUEST_METHOD=" +
                      req.method + " PATH_INFO='" + req.path + "' QUERY_STRING='" + query +
                      "' CONTENT_TYPE='" + req.get_header_value("Content-Type") +
                      "' HTTP_CONTENT_ENCODING='" + req.get_header_value("Content-Encoding") +
                      "' CONTENT_LENGTH=" + std::to_string(req.body.size()) +
                      " git http-backend < '" + in + "' > '" + out + "'";
    if (std::system(cmd.c_str()) != 0) {
      res.status = 500;
      return;
    }
    std::ifstream f(out, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // CGI headers end at a blank line, written with either CRLF or bare LF; skip is the length of
    // the separator found.
    size_t sep = raw.find("\r\n\r\n");
    size_t skip = 4;
    if (sep == std::string::npos) {
      sep = raw.find("\n\n");
      skip = 2;
    }
    std::string head = raw.substr(0, sep);
    std::string type = "application/octet-stream";
    // A CGI program may leave out the Status header, which means success.
    res.status = 200;
    size_t pos = 0;
    while (pos < head.size()) {
      size_t end = head.find('\n', pos);
      std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos = end == std::string::npos ? head.size() : end + 1;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon), v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (k == "Status") {
        // The conversion stops at the first non-digit, so "404 Not Found" gives 404.
        res.status = std::stoi(v);
      } else if (k == "Content-Type") {
        // Held back because set_content writes this header itself.
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    res.set_content(raw.substr(sep + skip), type);
  }

  std::string root_, password_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string seen_;
};

}  // namespace http_remote

TEST_F(GitExecutorTest, BasicAuthenticationOverSmartHTTP) {
  makeRemote();
  // The server's root is the test's directory, so the path /remote.git is the bare repository
  // remote_.
  http_remote::SmartHTTP server(dir_, "s3cret");
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/remote.git";
  GitRevertExecutor ex(client());
  Config c{{"repo_url", url}, {"auth_token", "s3cret"}};
  std::string before = remoteHead();
  Result ok = ex.Execute(Context::Background(), c, Request{"web", "specific", "v1", ""});
  ASSERT_TRUE(ok.Success) << ok.Message;
  // The token travels as the password, with a fixed user name.
  EXPECT_EQ(server.seen(), "quillmar:s3cret");
  EXPECT_EQ(git("rev-parse main^", remote_), before);

  // The server still expects the first password, so the run fails as early as the clone. The
  // credentials seen show that the new token was really sent.
  c["auth_token"] = "wrong";
  Result bad = ex.Execute(Context::Background(), c, Request{"web", "specific", "v1", ""});
  EXPECT_FALSE(bad.Success);
  EXPECT_TRUE(bad.Message.starts_with("git: revert failed: clone " + url + "#main: "))
      << bad.Message;
  EXPECT_EQ(server.seen(), "quillmar:wrong");
}

TEST_F(GitExecutorTest, RefusedRefOverSmartHTTPIsAPushError) {
  makeRemote();
  // The remote's own hook turns the update down; the push as a whole may
  // still succeed at the protocol level.
  sh("printf '#!/bin/sh\\necho no rollbacks today >&2\\nexit 1\\n' > '" + remote_ +
     "/hooks/pre-receive' && chmod +x '" + remote_ + "/hooks/pre-receive'");
  http_remote::SmartHTTP server(dir_, "s3cret");
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/remote.git";
  GitRevertExecutor ex(client());
  std::string before = remoteHead();
  Result res =
      ex.Execute(Context::Background(), Config{{"repo_url", url}, {"auth_token", "s3cret"}},
                 Request{"web", "specific", "v1", ""});
  EXPECT_FALSE(res.Success);
  EXPECT_TRUE(res.Error.message().starts_with("push: ")) << res.Error.message();
  // libgit2 reports this push as done; the per-ref status tells otherwise.
  EXPECT_EQ(res.Error.message(), "push: remote refused refs/heads/main: pre-receive hook declined");
  // The unchanged head confirms that the hook stopped the update.
  EXPECT_EQ(remoteHead(), before);
}

}  // namespace
}  // namespace qmhub::gitops::rollback
