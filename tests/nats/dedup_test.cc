/*
 * Checks the duplicate filter by recording subject and message id pairs, moving time, and asking
 * which pairs still count as duplicates. Expiry tests inject a hand-moved clock, so they can land
 * on exact nanoseconds without sleeping. The cleanup test also runs a background task, whose
 * passes are awaited by polling in real time.
 */
#include "nats/dedup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/encoding.h"

namespace qmhub::nats {
namespace {

// A clock the test moves by hand; safe to read from the cleanup task.
class FakeClock {
 public:
  FakeClock() : now_(Time::Date(2026, 1, 2, 3, 4, 5).UnixNano()) {}
  // The returned function holds a pointer to this object, so the clock must outlive the Dedup
  // using it. The tests declare the clock first, which makes it the last destroyed.
  Dedup::Clock fn() {
    return [this] { return Time::FromUnixNano(now_.load()); };
  }
  void Advance(Duration d) { now_ += d.count(); }
  Time Now() const { return Time::FromUnixNano(now_.load()); }

 private:
  std::atomic<int64_t> now_;
};

std::string hexKey(std::string_view subject, std::string_view id) {
  auto k = DedupKey(subject, id);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// Polls on the real steady clock, since FakeClock stands still while a test waits. The long limit
// costs time only on failure.
template <class Cond>
bool eventually(Cond cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(DedupKeyTest, LengthPrefixedSha256) {
  // SHA-256 of 00 00 00 01 61 00 00 00 01 62.
  EXPECT_EQ(hexKey("a", "b"), "16275ef0f5d0eb9dd9e0a53277549fda5c886358a6872df23c797b13e11455bc");
  // Without the lengths both pairs would hash the same bytes, "abc".
  EXPECT_NE(hexKey("ab", "c"), hexKey("a", "bc"));
  EXPECT_NE(hexKey("s1", "m"), hexKey("s2", "m"));
}

TEST(DedupTest, WindowPicksLongestMatchingPrefix) {
  DedupSettings s;
  s.WindowDuration = 5 * kMinute;
  // A shorter prefix is listed before a longer one on purpose: taking the first match would give
  // the agent subject 10 minutes instead of 1.
  s.PerSubjectOverrides = {
      {"qmhub.default.", 10 * kMinute},
      {"qmhub.default.agent.", 1 * kMinute},
      {"qmhub.other.x", 2 * kMinute},
      {"qmhub.other.y", 3 * kMinute},  // same length as the one above
      {"qmhub.other.", 4 * kMinute},
  };
  Dedup d(s);
  struct Case {
    const char* subject;
    Duration want;
  } cases[] = {
      {"qmhub.default.agent.a1.command", 1 * kMinute},
      {"qmhub.default.bootstrap.a1.response", 10 * kMinute},
      {"qmhub.default.agentx", 10 * kMinute},  // "qmhub.default.agent." needs the point
      {"qmhub.default", 5 * kMinute},
      {"qmhub.other.xy", 2 * kMinute},
      {"qmhub.other.yx", 3 * kMinute},
      {"qmhub.other.z", 4 * kMinute},
      {"elsewhere", 5 * kMinute},
  };
  for (const auto& c : cases) EXPECT_EQ(d.WindowFor(c.subject), c.want) << c.subject;

  // Equal-length matches: the first listed wins.
  DedupSettings tie;
  tie.PerSubjectOverrides = {{"qmhub.a", 7 * kMinute}, {"qmhub.a", 8 * kMinute}};
  EXPECT_EQ(Dedup(tie).WindowFor("qmhub.a.b"), 7 * kMinute);
}

TEST(DedupTest, PairIsNoDuplicateAtTheInstantItsWindowEnds) {
  FakeClock clock;
  DedupSettings s;
  s.WindowDuration = 5 * kMinute;
  s.PerSubjectOverrides = {{"qmhub.default.agent.", kMinute}};
  Dedup d(s, {}, clock.fn());
  d.Record("qmhub.default.agent.a1.command", "m1");
  d.Record("qmhub.default.bootstrap.a1.response", "m1");
  EXPECT_FALSE(d.IsDuplicate("qmhub.default.agent.a2.command", "m1"));

  // At 59.999999999 s the pair is still a duplicate; one nanosecond later, at exactly 60 s, it is
  // not.
  clock.Advance(kMinute - kNanosecond);
  EXPECT_TRUE(d.IsDuplicate("qmhub.default.agent.a1.command", "m1"));
  clock.Advance(kNanosecond);
  EXPECT_FALSE(d.IsDuplicate("qmhub.default.agent.a1.command", "m1"));
  EXPECT_EQ(d.Size(), 1u) << "the expired entry met by the lookup is removed";
  EXPECT_TRUE(d.IsDuplicate("qmhub.default.bootstrap.a1.response", "m1"));
}

TEST(DedupTest, RecordAgainRefreshesExpiryAndRecency) {
  FakeClock clock;
  DedupSettings s;
  s.WindowDuration = kMinute;
  s.MaxEntries = 2;
  Dedup d(s, {}, clock.fn());
  d.Record("s", "p1");
  d.Record("s", "p2");
  clock.Advance(30 * kSecond);
  d.Record("s", "p1");  // p1 is now the most recent, expiring 60 s from here
  EXPECT_EQ(d.Size(), 2u);
  d.Record("s", "p3");  // evicts p2, the least recently recorded
  EXPECT_EQ(d.Size(), 2u);
  // Only 30 s of p2's 60 s window have passed, so its absence comes from eviction, not expiry.
  EXPECT_FALSE(d.IsDuplicate("s", "p2"));
  EXPECT_TRUE(d.IsDuplicate("s", "p3"));
  clock.Advance(45 * kSecond);  // 75 s after p1's first record
  EXPECT_TRUE(d.IsDuplicate("s", "p1"));
}

TEST(DedupTest, CapEvictsEvenUnexpiredEntries) {
  DedupSettings s;
  s.MaxEntries = 3;
  Dedup d(s);
  for (int i = 0; i < 10; ++i) d.Record("s", "m" + std::to_string(i));
  EXPECT_EQ(d.Size(), 3u);
  // Ten records with a cap of 3 leave m7, m8 and m9; m6 is the newest one evicted.
  EXPECT_FALSE(d.IsDuplicate("s", "m6"));
  for (int i = 7; i < 10; ++i) EXPECT_TRUE(d.IsDuplicate("s", "m" + std::to_string(i)));
}

TEST(DedupTest, CleanupTaskRemovesEntriesAtTheirExpiry) {
  FakeClock clock;
  DedupSettings s;
  s.WindowDuration = kMinute;
  s.CleanupInterval = 5 * kMillisecond;
  s.PerSubjectOverrides = {{"long.", kHour}};
  Dedup d(s, {}, clock.fn());
  d.Record("short.a", "m");
  d.Record("long.a", "m");
  clock.Advance(kMinute);  // exactly the short entry's expiry
  EXPECT_EQ(d.Size(), 2u) << "untouched expired entries stay until a pass";

  d.Stop();  // without Start: returns at once
  d.Start();
  d.Start();  // already running: nothing more
  // Waits on Size because IsDuplicate would itself remove the expired entry and hide whether the
  // task did.
  ASSERT_TRUE(eventually([&] { return d.Size() == 1; }));
  EXPECT_TRUE(d.IsDuplicate("long.a", "m"));

  // Start again after Stop: a new task runs.
  d.Stop();
  d.Record("short.b", "m");
  // The fake time is now two minutes in: short.b has just expired, while long.a has 58 minutes
  // left, so the size must fall from 2 to 1.
  clock.Advance(kMinute);
  d.Start();
  EXPECT_TRUE(eventually([&] { return d.Size() == 1; }));
  d.Stop();
}

// The free functions accept a null Dedup: recording does nothing, no pair is a duplicate, and the
// size is zero.
TEST(DedupTest, AbsentDedupLetsEverythingThrough) {
  Dedup* none = nullptr;
  Record(none, "s", "m");
  EXPECT_FALSE(IsDuplicate(none, "s", "m"));
  EXPECT_EQ(Size(none), 0u);
}

}  // namespace
}  // namespace qmhub::nats
