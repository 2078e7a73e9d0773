/*
 * Tests the id makers and the UUID reader by their results alone: shape, uniqueness, order and
 * exact error text. New ids are checked against others made in the same thread, in four parallel
 * threads or across a fork. Fixed texts pin down what a fresh id cannot, such as the time held in
 * a v7 id and the messages for malformed input.
 */
#include "kit/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace qmhub {
namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Canonical lower-case form with the given version digit and the RFC variant.
void expectCanonical(const std::string& id, char version) {
  // Checked first because the code below indexes up to 35. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ASSERT_EQ(id[i], '-') << id;
    } else {
      ASSERT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  // Index 14 opens the third group and 19 the fourth. The variant fixes the top two bits of that
  // digit to 10, which leaves 8, 9, a or b: in 017f22e2-79b0-7cc3-98c4-dc0c0c07398f they are 7 and
  // 9.
  EXPECT_EQ(id[14], version) << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << "variant: " << id;
}

TEST(IdsTest, V4IsCanonicalRandomAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewUUIDv4();
    expectCanonical(id, '4');
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
  auto version = UUIDVersion(*seen.begin());
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, 4);
  EXPECT_FALSE(UUIDv7Timestamp(*seen.begin()).has_value()) << "v4 has no timestamp";
}

// Ids draw their random bytes a block at a time per thread: a forked child
// must not hand out the bytes its parent hands out next.
TEST(IdsTest, AForkedChildMakesOtherIdsThanItsParent) {
  (void)NewUUIDv4();  // the thread's block is drawn, and mostly unused
  (void)NewCorrelationID();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves by _exit, so neither the remaining checks nor the exit handlers it inherited
  // run a second time. Its exit code tells the parent whether all the bytes were written.
  if (pid == 0) {
    const std::string ids = NewUUIDv4() + NewCorrelationID();
    const bool ok = ::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string mine = NewUUIDv4() + NewCorrelationID();
  std::string theirs(mine.size(), '\0');
  size_t got = 0;
  // A read may return less than asked for. With the parent's write end closed above, a child that
  // dies early yields end of file (n == 0) here instead of a read that blocks for good.
  while (got < theirs.size()) {
    const ssize_t n = ::read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, mine.size());
  // The UUID takes the first 36 characters, the correlation id the rest. Compared as one string, a
  // repeat of either would be hidden by a difference in the other.
  EXPECT_NE(theirs.substr(0, 36), mine.substr(0, 36));
  EXPECT_NE(theirs.substr(36), mine.substr(36));
}

TEST(IdsTest, V7StrictlyIncreasingInATightLoop) {
  const int64_t before = nowMillis();
  std::string prev = NewUUIDv7();
  expectCanonical(prev, '7');
  for (int i = 0; i < 100000; ++i) {
    std::string id = NewUUIDv7();
    // Text order equals byte order here: the width is fixed, the digits are lower-case hex and the
    // hyphens stand at the same places.
    ASSERT_LT(prev, id) << "at " << i;
    prev = std::move(id);
  }
  expectCanonical(prev, '7');
  // The embedded time never lies behind the clock, and runs ahead of it only
  // by the milliseconds borrowed when a counter was exhausted (at least 2048
  // ids each), far less than the bound here.
  auto ts = UUIDv7Timestamp(prev);
  ASSERT_TRUE(ts.has_value()) << ts.error().message();
  EXPECT_GE(*ts, before);
  // 100001 ids at 2048 or more per borrowed millisecond borrow fewer than 50 ms, well inside the
  // 1000 allowed.
  EXPECT_LE(*ts, nowMillis() + 1000);
}

TEST(IdsTest, V7FromFourThreadsIsUniqueAndOrderedPerThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25000;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // Each thread fills its own inner vector and the outer one is not resized meanwhile, so no
    // lock is needed. The jthreads join at the end of this block, before got is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        got[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) got[t].push_back(NewUUIDv7());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : got) {
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  // The set drops duplicates, so one id made twice, in whichever threads, leaves it short of
  // 100000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(IdsTest, ParseAndTimestampOfKnownV7) {
  // Example value with time 2022-02-22T19:22:22Z (upper-case input accepted).
  auto bytes = ParseUUID("017F22E2-79B0-7CC3-98C4-DC0C0C07398F");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ((*bytes)[0], 0x01);
  EXPECT_EQ((*bytes)[15], 0x8F);
  EXPECT_EQ(FormatUUID(*bytes), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  auto version = UUIDVersion("017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, 7);
  auto ts = UUIDv7Timestamp("017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  ASSERT_TRUE(ts.has_value());
  // The first 48 bits, 017f22e279b0, are the milliseconds since the Unix epoch.
  EXPECT_EQ(*ts, 1645557742000);
}

TEST(IdsTest, ParseRejectsNonCanonicalText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A wrong length is reported ahead of a wrong character. The texts with the "invalid UUID
  // format" error are all 36 long, so they get past that check.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398", "invalid UUID length: 35"},
      {"017f22e279b07cc398c4dc0c0c07398f", "invalid UUID length: 32"},
      {"{017f22e2-79b0-7cc3-98c4-dc0c0c07398f}", "invalid UUID length: 38"},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398g", "invalid UUID format"},
      {"017f22e2_79b0-7cc3-98c4-dc0c0c07398f", "invalid UUID format"},
      {"017f22e-279b0-7cc3-98c4-dc0c0c07398f", "invalid UUID format"},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c0739 f", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto r = ParseUUID(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
    EXPECT_FALSE(IsValidUUID(c.text)) << c.text;
  }
  EXPECT_TRUE(IsValidUUID(NewUUIDv4()));
  EXPECT_TRUE(IsValidUUID(NewUUIDv7()));
}

TEST(IdsTest, CorrelationIDsAndRandomBytes) {
  std::string a = NewCorrelationID(), b = NewCorrelationID();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);

  auto empty = RandomBytes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto r1 = RandomBytes(64), r2 = RandomBytes(64);
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(r1->size(), 64u);
  EXPECT_NE(*r1, *r2);
}

}  // namespace
}  // namespace qmhub
