// Grouped commits on one SQLite handle: the writes queued behind the
// connection's holder are run by that holder's thread, each in its own
// savepoint, and committed once; every writer gets its own outcome, once
// the log file is flushed past its commit.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbutil/flush_testing.h"
#include "dbutil/sqlite.h"
#include "kit/proc_testing.h"

namespace qmhub::dbutil {
namespace {

using testing::Eventually;
using testing::FlushGate;
using testing::TempDir;
using testing::WaitInBackground;

class SQLiteGroupedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenSQLite((std::filesystem::path(dir_.path()) / "grouped.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL "
                                "CHECK (v >= 0))"));
    db_->EnableGroupedCommits();
  }

  Status insert(const Context& c, Querier& q, int64_t id, int64_t v) {
    auto n = q.Exec(c, "INSERT INTO t (id, v) VALUES (?, ?)", {id, v});
    if (!n) return Unexpected(n.error());
    return Ok();
  }
  // The stored rows, id to value.
  std::map<int64_t, int64_t> rows() {
    std::map<int64_t, int64_t> out;
    auto r = db_->Query(ctx_, "SELECT id, v FROM t");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return out;
    for (const auto& row : *r) out[row[0].int_value()] = row[1].int_value();
    return out;
  }
  void waitQueued(int64_t n) {
    ASSERT_TRUE(Eventually([&] { return db_->GroupStats().waiting == n; }))
        << "queued: " << db_->GroupStats().waiting << ", want " << n;
  }

  TempDir dir_;
  const Context ctx_ = Context::Background();
  std::unique_ptr<SQLiteDB> db_;
};

TEST_F(SQLiteGroupedTest, TheHolderRunsEveryQueuedWriteWithItsOwnOutcome) {
  ASSERT_TRUE(insert(ctx_, *db_, 1, 1));
  const Sentinel own_failure{"the caller's own failure"};
  auto [queued_ctx, cancel_queued] = WithCancel(ctx_);
  auto [running_ctx, cancel_running] = WithCancel(ctx_);
  std::mutex mu;
  std::set<std::thread::id> ran_on;  // threads that ran the closures
  auto on = [&] {
    std::lock_guard lock(mu);
    ran_on.insert(std::this_thread::get_id());
  };
  auto is = [](const Sentinel& cause) {
    return [&cause](const Error& e) { return Is(e, cause); };
  };
  struct Writer {
    const char* name;
    std::function<Status()> write;
    std::function<bool(const Error&)> fails_with;  // empty: succeeds
  };
  std::vector<Writer> writers = {
      {"new row", [&] { return insert(ctx_, *db_, 2, 2); }, nullptr},
      {"duplicate id", [&] { return insert(ctx_, *db_, 1, 9); }, is(kErrUniqueViolation)},
      {"invalid value", [&] { return insert(ctx_, *db_, 3, -1); },
       [](const Error& e) { return e.message().find("CHECK") != std::string::npos; }},
      {"transaction of two rows",
       [&] {
         return db_->InTx(ctx_, [&](Querier& q) -> Status {
           on();
           if (auto st = insert(ctx_, q, 4, 4); !st) return st;
           return insert(ctx_, q, 5, 5);
         });
       },
       nullptr},
      {"transaction with a duplicate row",
       [&] {
         return db_->InTx(ctx_, [&](Querier& q) -> Status {
           on();
           if (auto st = insert(ctx_, q, 6, 6); !st) return st;
           return insert(ctx_, q, 6, 7);
         });
       },
       is(kErrUniqueViolation)},
      {"transaction failing on its own",
       [&] {
         return db_->InTx(ctx_, [&](Querier& q) -> Status {
           on();
           if (auto st = insert(ctx_, q, 7, 7); !st) return st;
           return Unexpected(own_failure);
         });
       },
       is(own_failure)},
      {"context ended while it runs",
       [&, c = running_ctx, cancel = cancel_running] {
         return db_->InTx(c, [&](Querier& q) -> Status {
           on();
           auto st = insert(c, q, 8, 8);
           cancel();
           return st;
         });
       },
       is(kErrCanceled)},
      {"context ended while it waits", [&, c = queued_ctx] { return insert(c, *db_, 9, 9); },
       is(kErrCanceled)},
  };
  const int64_t n = static_cast<int64_t>(writers.size());

  // The holder of the connection: an open transaction, leading the group.
  auto blocker = db_->Begin(ctx_);
  ASSERT_TRUE(blocker.has_value()) << blocker.error().message();
  ASSERT_TRUE(insert(ctx_, **blocker, 100, 100));
  const int64_t commits_before = db_->GroupStats().commits;
  std::vector<Status> results(writers.size(), Ok());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < writers.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = writers[i].write(); });
    }
    waitQueued(n);
    cancel_queued();
    waitQueued(n - 1);
    // Its commit runs the others' writes on this thread and commits once.
    EXPECT_TRUE((*blocker)->Commit());
  }
  EXPECT_EQ(db_->GroupStats().commits - commits_before, 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  for (size_t i = 0; i < writers.size(); ++i) {
    const Writer& w = writers[i];
    SCOPED_TRACE(w.name);
    if (!w.fails_with) {
      EXPECT_TRUE(results[i]) << results[i].error().message();
    } else {
      ASSERT_FALSE(results[i]);
      EXPECT_TRUE(w.fails_with(results[i].error())) << results[i].error().message();
    }
  }
  // Nothing of the failed writes is there; the rest is, untouched.
  const std::map<int64_t, int64_t> want = {{1, 1}, {2, 2}, {4, 4}, {5, 5}, {100, 100}};
  EXPECT_EQ(rows(), want);
}

TEST_F(SQLiteGroupedTest, ConcurrentWritersAllLandAndEachReadSeesItsOwn) {
  constexpr int kThreads = 16, kEach = 20;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const int64_t id = t * 1000 + i;
          // Every other write is a closure transaction, the rest plain.
          Status st = (i % 2 == 0) ? insert(ctx_, *db_, id, i)
                                   : db_->InTx(ctx_, [&](Querier& q) { return insert(ctx_, q, id, i); });
          if (!st) {
            ++failed;
            continue;
          }
          auto back = db_->QueryRow(ctx_, "SELECT v FROM t WHERE id = ?", {id});
          if (!back || (*back)[0].int_value() != i) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(rows().size(), static_cast<size_t>(kThreads * kEach));
  const auto stats = db_->GroupStats();
  EXPECT_EQ(stats.waiting, 0);
  EXPECT_EQ(stats.writes, kThreads * kEach);
}

TEST_F(SQLiteGroupedTest, CloseFailsTheQueuedAndKeepsTheRunning) {
  auto blocker = db_->Begin(ctx_);
  ASSERT_TRUE(blocker.has_value());
  Status queued = Ok();
  std::jthread writer([&] { queued = insert(ctx_, *db_, 2, 2); });
  waitQueued(1);
  // The closed handle refuses the waiting writer; the open transaction
  // still commits its own row.
  EXPECT_TRUE(db_->Close());
  writer.join();
  ASSERT_FALSE(queued);
  EXPECT_TRUE(Is(queued.error(), kErrClosed)) << queued.error().message();
  ASSERT_TRUE(insert(ctx_, **blocker, 3, 3));
  EXPECT_TRUE((*blocker)->Commit());
  blocker->reset();
  auto again = OpenSQLite((std::filesystem::path(dir_.path()) / "grouped.db").string());
  ASSERT_TRUE(again.has_value());
  auto row = (*again)->QueryRow(ctx_, "SELECT COUNT(*) FROM t WHERE id = 3");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)[0], Value(int64_t{1}));
}

TEST_F(SQLiteGroupedTest, AWriterReturnsOnceAFlushCoversItsCommit) {
  FlushGate gate(*db_);
  std::atomic<int> returned{0};
  Status first = Ok(), second = Ok();
  std::jthread a([&] {
    first = insert(ctx_, *db_, 1, 1);
    ++returned;
  });
  ASSERT_TRUE(gate.WaitCalls(1));
  // Committed and readable while its flush runs; its writer still waits.
  EXPECT_EQ(rows().count(1), 1u);
  // A write committed during that flush is not covered by it.
  std::jthread b([&] {
    second = insert(ctx_, *db_, 2, 2);
    ++returned;
  });
  ASSERT_TRUE(Eventually([&] { return rows().count(2) == 1; }));
  // Its own flush starts beside the first instead of after it.
  ASSERT_TRUE(gate.WaitCalls(2));
  EXPECT_EQ(returned.load(), 0);
  gate.Open();
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().message();
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_EQ(gate.Calls(), 2);
}

TEST_F(SQLiteGroupedTest, UnderADeferredFlushAWriteReturnsAtItsCommit) {
  FlushGate gate(*db_);
  DeferredFlush flush;
  EXPECT_TRUE(flush.Wait());  // nothing written: nothing to wait for
  ASSERT_TRUE(insert(flush.Bind(ctx_), *db_, 1, 1));
  EXPECT_EQ(rows().count(1), 1u);
  // The flusher thread flushes for it meanwhile.
  ASSERT_TRUE(gate.WaitCalls(1));
  EXPECT_FALSE(gate.Threads().contains(std::this_thread::get_id()));
  WaitInBackground waiter([&] { return flush.Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waiter.Returned());
  gate.Open();
  Status kept = waiter.Join();
  EXPECT_TRUE(kept) << kept.error().message();
  // A handle without a flush after its commits records nothing.
  auto mem = OpenSQLite(":memory:");
  ASSERT_TRUE(mem.has_value());
  ASSERT_TRUE((*mem)->Exec(ctx_, "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  (*mem)->EnableGroupedCommits();
  DeferredFlush none;
  ASSERT_TRUE((*mem)->Exec(none.Bind(ctx_), "INSERT INTO t (id) VALUES (1)"));
  EXPECT_TRUE(none.Wait());
}

// A write whose writer is in no hurry (kLate, kBackground) leaves its flush
// for a few milliseconds: a flush that comes meanwhile for another write
// covers it, and only otherwise does the flusher thread start one.
TEST_F(SQLiteGroupedTest, ALateFlushIsCoveredByTheNextOrStartsAfterItsDelay) {
  FlushGate gate(*db_);
  gate.Open();
  ASSERT_TRUE(insert(ctx_, *db_, 1, 1));  // the first group sets the log up
  {
    SCOPED_TRACE("covered by the flush of a later write");
    db_->SetLateFlushDelayForTesting(std::chrono::hours(1));
    const int before = gate.Calls();
    DeferredFlush late(DeferredFlush::Mode::kLate);
    ASSERT_TRUE(insert(late.Bind(ctx_), *db_, 2, 2));
    WaitInBackground waiter([&] { return late.Wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waiter.Returned());
    EXPECT_EQ(gate.Calls(), before);  // nobody flushed for it
    ASSERT_TRUE(insert(ctx_, *db_, 3, 3));
    Status kept = waiter.Join();
    EXPECT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(gate.Calls(), before + 1);  // one flush for both
  }
  {
    SCOPED_TRACE("alone: the flusher thread flushes it after the delay");
    db_->SetLateFlushDelayForTesting(std::chrono::milliseconds(20));
    const int before = gate.Calls();
    std::thread::id writer;
    Status written = Ok(), kept = Ok();
    std::jthread([&] {
      writer = std::this_thread::get_id();
      DeferredFlush late(DeferredFlush::Mode::kLate);
      written = insert(late.Bind(ctx_), *db_, 4, 4);
      kept = late.Wait();
    }).join();
    EXPECT_TRUE(written && kept);
    EXPECT_EQ(gate.Calls(), before + 1);
    EXPECT_FALSE(gate.Threads().contains(writer));
  }
  {
    SCOPED_TRACE("in the background: flushed with nobody waiting");
    const int before = gate.Calls();
    DeferredFlush background(DeferredFlush::Mode::kBackground);
    ASSERT_TRUE(insert(background.Bind(ctx_), *db_, 5, 5));
    EXPECT_TRUE(background.Wait());  // records nothing
    EXPECT_TRUE(Eventually([&] { return gate.Calls() == before + 1; }));
  }
  {
    SCOPED_TRACE("the handle closes while a writer waits for its late flush");
    db_->SetLateFlushDelayForTesting(std::chrono::hours(1));
    DeferredFlush late(DeferredFlush::Mode::kLate);
    ASSERT_TRUE(insert(late.Bind(ctx_), *db_, 6, 6));
    Status kept = Unexpected(Error("not waited"));
    std::jthread waiter([&] { kept = late.Wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(db_->Close());
    waiter.join();
    EXPECT_TRUE(kept) << kept.error().message();
    auto reopened = OpenSQLite((std::filesystem::path(dir_.path()) / "grouped.db").string());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    auto n = (*reopened)->QueryRow(ctx_, "SELECT count(*) FROM t");
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ((*n)[0], Value(int64_t{6}));
  }
}

// The writes of a WriteTogether (made through WriterFor with the context it
// gives) are one write of a group: they commit with the writes queued
// beside them, and a failure among them undoes all of them only.
TEST_F(SQLiteGroupedTest, WritesMadeTogetherAreOneWriteOfAGroup) {
  struct Case {
    const char* name;
    int64_t second;  // the value of the second row; negative fails its CHECK
    bool kept;
  };
  int64_t id = 0;
  for (const Case c : {Case{"both kept", 2, true}, Case{"the second fails", -1, false}}) {
    SCOPED_TRACE(c.name);
    const int64_t first_id = ++id, second_id = ++id, beside_id = ++id;
    const auto before = db_->GroupStats();
    Status together = Ok(), beside = Ok();
    {
      // The connection is held while a beside write and the pair queue.
      auto lease = db_->Acquire(ctx_);
      ASSERT_TRUE(lease.has_value());
      std::jthread pair([&] {
        together = WriteTogether(*db_, ctx_, [&](const Context& in) -> Status {
          if (auto st = insert(in, WriterFor(in, *db_), first_id, 1); !st) return st;
          return insert(in, WriterFor(in, *db_), second_id, c.second);
        });
      });
      waitQueued(1);
      std::jthread other([&] { beside = insert(ctx_, *db_, beside_id, 3); });
      waitQueued(2);
      lease->Release();
    }
    EXPECT_EQ(together.has_value(), c.kept);
    EXPECT_TRUE(beside) << beside.error().message();
    const auto got = rows();
    EXPECT_EQ(got.count(first_id), c.kept ? 1u : 0u);
    EXPECT_EQ(got.count(second_id), c.kept ? 1u : 0u);
    EXPECT_EQ(got.count(beside_id), 1u);
    EXPECT_EQ(db_->GroupStats().commits - before.commits, 1);
  }
}

// A write queued behind a transaction joins the group ahead of it instead
// of waiting for that transaction to end.
TEST_F(SQLiteGroupedTest, AWriteQueuedBehindATransactionJoinsTheGroupAhead) {
  std::atomic<bool> second_back{false}, tx_open{false};
  std::mutex mu;
  std::condition_variable cv;
  bool end_tx = false;
  Status first = Ok(), second = Ok(), tx_commit = Ok();
  std::jthread w1, tx, w2;
  {
    auto lease = db_->Acquire(ctx_);
    ASSERT_TRUE(lease.has_value());
    w1 = std::jthread([&] { first = insert(ctx_, *db_, 1, 1); });
    waitQueued(1);
    tx = std::jthread([&] {
      auto t = db_->Begin(ctx_);
      ASSERT_TRUE(t.has_value()) << t.error().message();
      ASSERT_TRUE(insert(ctx_, **t, 2, 2));
      tx_open = true;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return end_tx; });
      tx_commit = (*t)->Commit();
    });
    waitQueued(2);
    w2 = std::jthread([&] {
      second = insert(ctx_, *db_, 3, 3);
      second_back = true;
    });
    waitQueued(3);
  }
  ASSERT_TRUE(Eventually([&] { return tx_open.load(); }));
  EXPECT_TRUE(Eventually([&] { return second_back.load(); }));  // while the transaction is open
  {
    std::lock_guard lk(mu);
    end_tx = true;
  }
  cv.notify_all();
  w1.join();
  tx.join();
  w2.join();
  EXPECT_TRUE(first && second && tx_commit);
  const std::map<int64_t, int64_t> want = {{1, 1}, {2, 2}, {3, 3}};
  EXPECT_EQ(rows(), want);
}

TEST_F(SQLiteGroupedTest, AFailedFlushFailsItsWritersAndEveryLaterOne) {
  FlushGate gate(*db_);
  gate.Open(EIO);
  auto is_flush_failure = [](const Status& st) {
    return !st && st.error().message().find("flush the write-ahead log") != std::string::npos;
  };
  Status plain = insert(ctx_, *db_, 1, 1);
  EXPECT_TRUE(is_flush_failure(plain)) << (plain ? "succeeded" : plain.error().message());
  DeferredFlush flush;
  Status deferred = insert(flush.Bind(ctx_), *db_, 2, 2);
  Status waited = flush.Wait();
  // Either the write or its wait tells of the failure, never neither.
  EXPECT_TRUE(is_flush_failure(deferred) || is_flush_failure(waited));
  gate.Open();  // the disk works again: what came before is still unknown
  EXPECT_TRUE(is_flush_failure(insert(ctx_, *db_, 3, 3)));
}

TEST_F(SQLiteGroupedTest, WritesThroughALeaseFlushAtTheirOwnCommit) {
  FlushGate gate(*db_);
  gate.Open();
  ASSERT_TRUE(insert(ctx_, *db_, 1, 1));  // the first group sets the log up
  const int grouped_flushes = gate.Calls();
  EXPECT_EQ(grouped_flushes, 1);
  {
    auto lease = db_->Acquire(ctx_);
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    auto mode = lease->Query(ctx_, "PRAGMA synchronous");
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ((*mode)[0][0], Value(int64_t{2}));  // FULL: SQLite flushes its commits
    ASSERT_TRUE(lease->Exec(ctx_, "INSERT INTO t (id, v) VALUES (2, 2)"));
  }
  EXPECT_EQ(gate.Calls(), grouped_flushes);
  ASSERT_TRUE(insert(ctx_, *db_, 3, 3));
  EXPECT_EQ(gate.Calls(), grouped_flushes + 1);
  const std::map<int64_t, int64_t> want = {{1, 1}, {2, 2}, {3, 3}};
  EXPECT_EQ(rows(), want);
}

// Writes whose callers go on (ExecThen): each outcome as it reached its
// then, and the thread it ran on.
struct Settled {
  std::mutex mu;
  std::map<int64_t, Result<int64_t>> outcome;  // by row id
  std::map<int64_t, std::thread::id> on;
  std::function<void(Result<int64_t>)> For(int64_t id) {
    return [this, id](Result<int64_t> r) {
      std::lock_guard lk(mu);
      outcome.emplace(id, std::move(r));
      on.emplace(id, std::this_thread::get_id());
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return outcome.size();
  }
};

TEST_F(SQLiteGroupedTest, AnExecThenWriteWaitsInLineWhileItsCallerGoesOn) {
  ASSERT_TRUE(insert(ctx_, *db_, 1, 1));
  const std::string sql = "INSERT INTO t (id, v) VALUES (?, ?)";
  struct Case {
    const char* holder;  // what holds the connection meanwhile
    bool commit;         // the transaction commits (else it rolls back)
    int64_t base;        // the ids this case writes from
  };
  for (const Case& c : {Case{"transaction", true, 10}, Case{"transaction", false, 20},
                        Case{"lease", true, 40}}) {
    SCOPED_TRACE(std::string(c.holder) + (c.commit ? "" : ", rolled back"));
    const int64_t base = c.base;
    Settled settled;
    std::thread::id holder_thread;
    std::jthread holder;
    std::atomic<bool> end{false};
    std::atomic<bool> holding{false};
    holder = std::jthread([&] {
      holder_thread = std::this_thread::get_id();
      if (std::string(c.holder) == "lease") {
        auto lease = db_->Acquire(ctx_);
        ASSERT_TRUE(lease.has_value());
        holding = true;
        while (!end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;  // the lease goes back here, to the first write in line
      }
      auto tx = db_->Begin(ctx_);
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE(insert(ctx_, **tx, base, base));
      holding = true;
      while (!end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (c.commit) {
        EXPECT_TRUE((*tx)->Commit());
      } else {
        EXPECT_TRUE((*tx)->Rollback());
      }
    });
    ASSERT_TRUE(Eventually([&] { return holding.load(); }));
    // Each call returns while the connection is held; none has its outcome.
    db_->ExecThen(ctx_, sql, {base + 1, int64_t{1}}, settled.For(base + 1));
    db_->ExecThen(ctx_, sql, {int64_t{1}, int64_t{9}}, settled.For(1));      // duplicate id
    db_->ExecThen(ctx_, sql, {base + 2, int64_t{-1}}, settled.For(base + 2));  // refused value
    waitQueued(3);
    EXPECT_EQ(settled.Count(), 0u);
    end = true;
    holder.join();
    // The holder ran them as it let go, each with its own outcome.
    ASSERT_EQ(settled.Count(), 3u);
    EXPECT_TRUE(settled.outcome.at(base + 1).has_value()) << settled.outcome.at(base + 1).error().message();
    ASSERT_FALSE(settled.outcome.at(1).has_value());
    EXPECT_TRUE(Is(settled.outcome.at(1).error(), kErrUniqueViolation));
    ASSERT_FALSE(settled.outcome.at(base + 2).has_value());
    EXPECT_NE(settled.outcome.at(base + 2).error().message().find("CHECK"), std::string::npos);
    for (const auto& [id, thread] : settled.on) EXPECT_EQ(thread, holder_thread) << id;
    auto got = rows();
    EXPECT_EQ(got.count(base), c.commit && std::string(c.holder) == "transaction" ? 1u : 0u);
    EXPECT_EQ(got.count(base + 1), 1u);
    EXPECT_EQ(got.count(base + 2), 0u);
    EXPECT_EQ(got.at(1), 1);
  }
  // With the connection free the write is made at once, before the call returns.
  Settled now;
  db_->ExecThen(ctx_, sql, {int64_t{30}, int64_t{30}}, now.For(30));
  ASSERT_EQ(now.Count(), 1u);
  EXPECT_TRUE(now.outcome.at(30).has_value());
  EXPECT_EQ(now.on.at(30), std::this_thread::get_id());
}

TEST_F(SQLiteGroupedTest, AThenMayWriteThroughTheSameHandleAndCloseFailsTheWritesInLine) {
  const std::string sql = "INSERT INTO t (id, v) VALUES (?, ?)";
  Settled settled;
  Status nested = Unexpected(Error("not run"));
  {
    auto lease = db_->Acquire(ctx_);
    ASSERT_TRUE(lease.has_value());
    // Its then writes again, waiting for its own turn: no lease is held
    // by the thread that runs it then.
    db_->ExecThen(ctx_, sql, {int64_t{1}, int64_t{1}}, [&](Result<int64_t> r) {
      settled.For(1)(std::move(r));
      nested = insert(ctx_, *db_, 2, 2);
    });
    db_->ExecThen(ctx_, sql, {int64_t{3}, int64_t{3}}, settled.For(3));
    waitQueued(2);
  }
  ASSERT_EQ(settled.Count(), 2u);
  EXPECT_TRUE(nested) << nested.error().message();
  const std::map<int64_t, int64_t> want = {{1, 1}, {2, 2}, {3, 3}};
  EXPECT_EQ(rows(), want);

  auto blocker = db_->Begin(ctx_);
  ASSERT_TRUE(blocker.has_value());
  db_->ExecThen(ctx_, sql, {int64_t{4}, int64_t{4}}, settled.For(4));
  waitQueued(1);
  EXPECT_TRUE(db_->Close());
  ASSERT_EQ(settled.Count(), 3u);
  ASSERT_FALSE(settled.outcome.at(4).has_value());
  EXPECT_TRUE(Is(settled.outcome.at(4).error(), kErrClosed));
  EXPECT_TRUE((*blocker)->Commit());
}

}  // namespace
}  // namespace qmhub::dbutil
