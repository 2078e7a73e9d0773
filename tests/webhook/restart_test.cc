// A delivery accepted before the process ends is delivered after a restart:
// the manager runs in a child process that is stopped (SIGTERM, the
// shutdown's own Stop) or killed (SIGKILL) while its delivery waits between
// attempts or has an attempt in flight; a manager started afterwards on the
// same store sends the remaining attempts, with the same delivery id.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "httpclient/receiver_testing.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "webhook/manager.h"

namespace qmhub::webhook {
namespace {

using qmhub::testing::errText;
using qmhub::testing::Eventually;
using qmhub::testing::Receiver;
using qmhub::testing::TempDir;

constexpr const char* kChildEnv = "QMHUB_WEBHOOK_RESTART_CHILD_DB";
constexpr const char* kEventID = "ev-restart";

events::Event theEvent() {
  events::Event e;
  e.ID = kEventID;
  e.Type = events::EventType("agent.connect");
  e.Source = "test";
  e.Time = Time::Date(2026, 12, 16, 5, 0, 0);
  return e;
}

// The server's side: a manager over the store file, handed one event, that
// stops as the shutdown does when SIGTERM comes (or is killed).
TEST(ManagerRestartTest, Child) {
  const char* path = ::getenv(kChildEnv);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of the restart tests";
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // before any thread starts

  auto store = NewSQLiteStore(path);
  if (!store) _exit(3);
  std::shared_ptr<SQLiteStore> s = std::move(*store);
  Manager m;
  m.Store = s;
  m.Dispatcher = std::make_shared<HTTPDispatcher>();
  m.Retry.BaseBackoff = 2 * kSecond;
  if (!m.Start(Context::Background())) _exit(4);
  if (!m.Handle(Context::Background(), theEvent())) _exit(5);

  int sig = 0;
  sigwait(&term, &sig);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kSecond);
  const bool stopped = m.Stop(ctx).has_value();
  cancel();
  _exit(stopped && s->Close() ? 0 : 5);
}

TEST(ManagerRestartTest, AnUnfinishedDeliveryIsSentAfterARestart) {
  const struct {
    std::string name;
    int signal;
    // The second attempt gets no answer: the signal comes while it is in
    // flight rather than in the wait after it.
    bool in_flight;
  } cases[] = {
      {"SIGTERM between attempts", SIGTERM, false},
      {"SIGKILL between attempts", SIGKILL, false},
      {"SIGTERM during an attempt", SIGTERM, true},
      {"SIGKILL during an attempt", SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "webhooks.db";
    Receiver rx;
    auto opened = NewSQLiteStore(path);
    ASSERT_TRUE(opened) << errText(opened);
    std::shared_ptr<SQLiteStore> store = std::move(*opened);
    Subscription sub;
    sub.ID = "s";
    sub.Name = "s";
    sub.URL = rx.URL("/s");
    sub.Events = {"agent.*"};
    sub.Enabled = true;
    sub.MaxRetries = 5;
    sub.TimeoutSec = kMaxTimeoutSec;
    sub.CreatedAt = sub.UpdatedAt = Time::Now();
    ASSERT_TRUE(store->CreateSubscription(Context::Background(), sub));
    rx.Push({500, "down"});
    rx.Push(c.in_flight ? Receiver::Answer{.never = true} : Receiver::Answer{500, "down"});

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::setenv(kChildEnv, path.c_str(), 1);
      ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ManagerRestartTest.Child",
              static_cast<char*>(nullptr));
      _exit(127);
    }
    // Where the child is when the signal comes: its row after two failed
    // attempts, or after one with the second sent and unanswered.
    auto row = [&]() -> DeliveryRecord {
      auto l = store->ListDeliveries(Context::Background(), "s", 0);
      return l && l->size() == 1 ? (*l)[0] : DeliveryRecord{};
    };
    const int64_t finished_attempts = c.in_flight ? 1 : 2;
    const bool there = Eventually([&] {
      const DeliveryRecord r = row();
      return r.Status == kDeliveryRetrying && r.Attempt == finished_attempts &&
             rx.Requests().size() == 2;
    });
    ::kill(pid, c.signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(there) << "the child's row: " << row().Status.value << "/" << row().Attempt;
    if (c.signal == SIGTERM) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
    }
    // What the stop or the crash left: resumable, with the finished attempts.
    const DeliveryRecord left = row();
    EXPECT_EQ(left.Status, kDeliveryRetrying);
    EXPECT_EQ(left.Attempt, finished_attempts);

    // The restart: the receiver answers 200 now.
    Manager next;
    next.Store = store;
    next.Dispatcher = std::make_shared<HTTPDispatcher>();
    ASSERT_TRUE(next.Start(Context::Background()));
    ASSERT_TRUE(Eventually([&] { return row().Status == kDeliverySuccess; }))
        << row().Status.value;
    EXPECT_TRUE(next.Stop(Context::Background()));

    auto all = store->ListDeliveries(Context::Background(), "", 0);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    const DeliveryRecord& done = (*all)[0];
    EXPECT_EQ(done.ID, left.ID);
    EXPECT_EQ(done.EventID, kEventID);
    EXPECT_EQ(done.Attempt, finished_attempts + 1);
    EXPECT_EQ(done.StatusCode, 200);
    auto requests = rx.Requests();
    ASSERT_EQ(requests.size(), 3u);
    std::set<std::string> bodies;
    for (const auto& r : requests) {
      EXPECT_THAT(r.headers, ::testing::Contains("X-Quillmar-Delivery: " + done.ID));
      bodies.insert(r.body);
    }
    EXPECT_EQ(bodies.size(), 1u);
    auto sent = events::MarshalJSON(theEvent());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*bodies.begin(), *sent);
    ASSERT_TRUE(store->Close());
  }
}

}  // namespace
}  // namespace qmhub::webhook
