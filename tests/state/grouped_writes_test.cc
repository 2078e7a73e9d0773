// Concurrent writers on one store: each gets its own result whatever its
// neighbours do, and a write that has returned is on disk. On SQLite the
// writers are held back until they all queue, so they share one commit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbutil/sqlite.h"
#include "store_fixture.h"

namespace qmhub::state {
namespace {

using testing::DialectStoreTest;

// The address of a record made in the same full expression as the call.
template <class T>
const T* ptr(const T& v) {
  return &v;
}

AgentRecord agent(std::string id) {
  AgentRecord a;
  a.ID = std::move(id);
  a.Status = "connected";
  a.RegisteredAt = Time::Now();
  return a;
}

CommandRecord command(std::string id, std::string agent_id) {
  CommandRecord c;
  c.ID = std::move(id);
  c.AgentID = std::move(agent_id);
  c.Command = "true";
  c.Status = "running";
  c.StartedAt = Time::Now();
  return c;
}

AuditEntryStoreRecord audit(std::string id) {
  AuditEntryStoreRecord e;
  e.ID = std::move(id);
  e.Timestamp = Time::Now();
  e.Action = "bench";
  e.Severity = "low";
  e.EnforcementMode = "enforce";
  return e;
}

class GroupedWritesTest : public DialectStoreTest {
 protected:
  dbutil::SQLiteDB* sqlite() {
    return postgres() ? nullptr : static_cast<dbutil::SQLiteDB*>(&db());
  }
  // Waits until n writers queue for the SQLite connection.
  void waitQueued(int64_t n) {
    ASSERT_TRUE(qmhub::testing::Eventually([&] { return sqlite()->GroupStats().waiting == n; }))
        << "queued: " << sqlite()->GroupStats().waiting << ", want " << n;
  }
};

TEST_P(GroupedWritesTest, EachWriterGetsItsOwnResult) {
  ASSERT_TRUE(store().CreateAgent(ctx(), ptr(agent("a0"))));
  ASSERT_TRUE(store().CreateAuditEntry(ctx(), ptr(audit("e0"))));

  auto [cancel_ctx, cancel] = WithCancel(Context::Background());
  const AuditEntryStoreRecord batch[] = {audit("b1"), audit("e0"), audit("b3")};
  struct Writer {
    const char* name;
    std::function<Status(const Context&)> write;
    bool cancelled = false;  // its context ends while it waits
    bool ok;
    const Sentinel* cause = nullptr;
    std::function<bool()> stored;  // whether its record is there afterwards
  };
  Writer writers[] = {
      {"new agent", [&](const Context& c) { return store().CreateAgent(c, ptr(agent("a1"))); },
       false, true, nullptr, [&] { return store().GetAgent(ctx(), "a1").has_value(); }},
      {"duplicate agent",
       [&](const Context& c) { return store().CreateAgent(c, ptr(agent("a0"))); }, false, false,
       &dbutil::kErrUniqueViolation, nullptr},
      {"command of a known agent",
       [&](const Context& c) { return store().CreateCommand(c, ptr(command("c1", "a0"))); },
       false, true, nullptr, [&] { return store().GetCommand(ctx(), "c1").has_value(); }},
      {"command of an unknown agent",
       [&](const Context& c) { return store().CreateCommand(c, ptr(command("c2", "ghost"))); },
       false, false, nullptr, [&] { return store().GetCommand(ctx(), "c2").has_value(); }},
      {"cancelled while waiting",
       [&](const Context&) { return store().CreateAgent(cancel_ctx, ptr(agent("a2"))); }, true,
       false, &kErrCanceled, [&] { return store().GetAgent(ctx(), "a2").has_value(); }},
      {"batch with a duplicate row",
       [&](const Context& c) {
         return store().CreateAuditEntriesBatch(c, {&batch[0], &batch[1], &batch[2]});
       },
       false, false, &kErrDuplicateRecord,
       [&] {
         return store().GetAuditEntry(ctx(), "b1").has_value() ||
                store().GetAuditEntry(ctx(), "b3").has_value();
       }},
      {"single audit entry beside the batch",
       [&](const Context& c) { return store().CreateAuditEntry(c, ptr(audit("e1"))); }, false,
       true, nullptr, [&] { return store().GetAuditEntry(ctx(), "e1").has_value(); }},
  };
  const int64_t n = std::size(writers);

  // On SQLite an open transaction holds the connection until every writer
  // queues behind it.
  std::unique_ptr<dbutil::Tx> blocker;
  int64_t commits_before = 0;
  if (sqlite() != nullptr) {
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    blocker = std::move(*tx);
    commits_before = sqlite()->GroupStats().commits;
  }
  std::vector<Status> results(n, Ok());
  {
    std::vector<std::jthread> threads;
    for (int64_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] { results[i] = writers[i].write(ctx()); });
    }
    if (blocker) {
      waitQueued(n);
      cancel();
      waitQueued(n - 1);
      ASSERT_TRUE(blocker->Commit());
    } else {
      cancel();
    }
  }
  if (sqlite() != nullptr) {
    // The writers that queued while the blocker's group was open joined
    // it: one commit for all.
    EXPECT_EQ(sqlite()->GroupStats().commits - commits_before, 1);
  }
  for (int64_t i = 0; i < n; ++i) {
    const Writer& w = writers[i];
    SCOPED_TRACE(w.name);
    if (w.cancelled && postgres()) {
      // The server may have committed the statement before the cancel
      // reached it, whether or not the client was still waiting for the
      // answer: either outcome is the cancel's or success, the row may be
      // there either way.
      if (!results[i]) {
        EXPECT_TRUE(Is(results[i].error(), kErrCanceled)) << results[i].error().message();
      }
      continue;
    }
    EXPECT_EQ(results[i].has_value(), w.ok) << (results[i] ? "" : results[i].error().message());
    if (!results[i] && w.cause != nullptr) {
      EXPECT_TRUE(Is(results[i].error(), *w.cause)) << results[i].error().message();
    }
    if (w.stored) {
      EXPECT_EQ(w.stored(), w.ok);
    }
  }
  // The pre-existing rows are untouched.
  EXPECT_TRUE(store().GetAuditEntry(ctx(), "e0").has_value());
  EXPECT_TRUE(store().GetAgent(ctx(), "a0").has_value());
}

TEST_P(GroupedWritesTest, AReadSeesEveryReturnedWrite) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::jthread> threads;
  std::atomic<int> missing{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!store().CreateAuditEntry(ctx(), ptr(audit(id)))) {
          ++missing;
          continue;
        }
        if (!store().GetAuditEntry(ctx(), id).has_value()) ++missing;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(cell("SELECT COUNT(*) FROM audit_entries"), dbutil::Value(int64_t{kThreads * kEach}));
}

QMHUB_STORE_DIALECTS(GroupedWritesTest);

// The writing process is killed right after writes return; every write it
// reported is there when the file is opened again.
constexpr const char* kChildEnv = "QMHUB_GROUPED_WRITES_CHILD";

TEST(GroupedWritesKillTest, Child) {
  const char* path = ::getenv(kChildEnv);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of ReturnedWritesSurviveSIGKILL";
  Config c;
  c.Backend = kBackendSQLite;
  c.SQLite.Path = path;
  auto s = NewStore(&c);
  if (!s) _exit(3);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        std::string id = "k" + std::to_string(t) + "-" + std::to_string(i);
        if (!(*s)->CreateAuditEntry(Context::Background(), ptr(audit(id)))) _exit(4);
        id += "\n";
        if (::write(1, id.data(), id.size()) != static_cast<ssize_t>(id.size())) _exit(5);
      }
    });
  }
  threads.clear();  // never: the parent kills this process
}

TEST(GroupedWritesKillTest, ReturnedWritesSurviveSIGKILL) {
  qmhub::testing::TempDir dir;
  const std::string path = dir.path() + "/state.db";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv(kChildEnv, path.c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=GroupedWritesKillTest.Child",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::set<std::string> reported;
  std::string buf;
  char chunk[4096];
  while (reported.size() < 400) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      if (buf.compare(0, 1, "k") == 0) reported.insert(buf.substr(0, nl));
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  ASSERT_GE(reported.size(), 400u);

  Config c;
  c.Backend = kBackendSQLite;
  c.SQLite.Path = path;
  auto s = NewStore(&c);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  for (const auto& id : reported) {
    EXPECT_TRUE((*s)->GetAuditEntry(Context::Background(), id).has_value()) << id;
  }
}

}  // namespace
}  // namespace qmhub::state
