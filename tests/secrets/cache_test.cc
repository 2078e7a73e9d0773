/*
 * Drives the secret cache through its public calls on a clock the tests move by hand, so a
 * lifetime can be checked to the nanosecond without waiting. A fixture builds caches and sample
 * secrets, and each test then mixes Put, Get, time steps and invalidation and reads the outcome
 * from Stats. Caches made in one test share the fixture's clock, so advancing it ages the entries
 * of them all. The last test runs eight threads against one cache and checks bounds that hold
 * under any interleaving.
 */
#include "secrets/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/result_testing.h"
#include "secrets/fake_clock.h"

namespace qmhub::secrets {
namespace {

using qmhub::testing::errText;

class CacheTest : public ::testing::Test {
 protected:
  // A failed construction is reported here and yields nullptr, so a caller that goes on would
  // dereference null. A ttl of zero is passed through and selects the cache's own default.
  std::unique_ptr<SecretCache> make(int64_t max_entries = 0, Duration ttl = kMinute) {
    auto c = NewSecretCache({.DefaultTTL = ttl,
                             .MaxEntries = max_entries,
                             .Clock = clock_.AsClock(),
                             .Logger = logging::Logger::Discard()});
    EXPECT_TRUE(c) << errText(c);
    return c ? std::move(*c) : nullptr;
  }
  static Secret secret(const std::string& path, DataMap data = {{"pw", "hunter2"}}) {
    return Secret{.Path = path, .Data = std::move(data), .Version = 1};
  }
  testing::FakeClock clock_{Time::Date(2026, 7, 1)};
};

TEST_F(CacheTest, ConstructionChecksAndDefaults) {
  EXPECT_EQ(errText(NewSecretCache({.MaxEntries = -1})),
            "secrets: invalid backend: SecretCache: MaxEntries must be non-negative");
  // Both options are invalid here; the expected text pins DefaultTTL as the one reported first.
  EXPECT_EQ(errText(NewSecretCache({.DefaultTTL = -kSecond, .MaxEntries = -1})),
            "secrets: invalid backend: SecretCache: DefaultTTL must be non-negative");
  EXPECT_EQ(errText(NewSecretCache({.SweepInterval = -kSecond})),
            "secrets: invalid backend: SecretCache: SweepInterval must be non-negative");
  // Default TTL of five minutes.
  auto c = make(0, Duration(0));
  c->Put("p", secret("p"));
  // An entry is still served at exactly five minutes and gone one nanosecond later.
  clock_.Advance(5 * kMinute);
  EXPECT_TRUE(c->Get("p"));
  clock_.Advance(kNanosecond);
  EXPECT_FALSE(c->Get("p"));
}

TEST_F(CacheTest, LRUAndEvictions) {
  auto c = make(2);
  c->Put("a", secret("a"));
  c->Put("b", secret("b"));
  // This Get makes "a" the more recently used of the two, so the Put of "c" has to push out "b".
  EXPECT_TRUE(c->Get("a"));
  c->Put("c", secret("c"));
  EXPECT_FALSE(c->Get("b"));
  EXPECT_TRUE(c->Get("a"));
  EXPECT_TRUE(c->Get("c"));
  EXPECT_EQ(c->Stats().Evictions, 1u);
  EXPECT_EQ(c->Stats().Entries, 2);

  auto one = make(1);
  one->Put("p", secret("p"));
  clock_.Advance(30 * kSecond);
  // Replacing a path in a full cache must neither evict nor keep the old expiry. The second Put
  // comes at 30 s and lasts until 90 s, so the Get at 75 s hits although the first would have
  // ended at 60 s.
  one->Put("p", secret("p", {{"pw", "newer"}}));
  EXPECT_EQ(one->Stats().Evictions, 0u);
  clock_.Advance(45 * kSecond);  // past the first put's expiry, not the second's
  auto got = one->Get("p");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data->at("pw"), Dynamic("newer"));
  one->Put("q", secret("q"));
  EXPECT_EQ(one->Stats().Evictions, 1u);
  EXPECT_FALSE(one->Get("p"));

  one->Put("", secret("x"));
  EXPECT_EQ(one->Stats().Entries, 1);
}

TEST_F(CacheTest, ExpiryAndSweep) {
  auto c = make(0, kMinute);
  c->Put("p", secret("p"));
  clock_.Advance(kMinute);
  EXPECT_TRUE(c->Get("p"));  // exactly at the expiry: still a hit
  clock_.Advance(kNanosecond);
  EXPECT_FALSE(c->Get("p"));
  // The late Get counts as both a miss and an expiry, and it drops the entry, which is why the
  // entry count and memory are back at zero without a Sweep.
  CacheStats s = c->Stats();
  EXPECT_EQ(s.Hits, 1u);
  EXPECT_EQ(s.Misses, 1u);
  EXPECT_EQ(s.Expired, 1u);
  EXPECT_EQ(s.Entries, 0);
  EXPECT_EQ(s.MemoryBytes, 0);

  c->Put("x", secret("x"));
  c->Put("y", secret("y"));
  clock_.Advance(30 * kSecond);
  c->Put("z", secret("z"));
  // Now x and y are 61 s old and z is 31 s, so Sweep removes two. With the one expired above,
  // Expired reaches 3.
  clock_.Advance(31 * kSecond);
  c->Sweep();
  EXPECT_EQ(c->Stats().Entries, 1);
  EXPECT_EQ(c->Stats().Expired, 3u);
  EXPECT_TRUE(c->Get("z"));
}

TEST_F(CacheTest, InvalidationClearAndAccounting) {
  auto c = make();
  for (const char* p : {"app/x", "app/y/z", "apps", "b"}) c->Put(p, secret(p));
  // The expected charge is the path's 5 bytes, the length of the secret's JSON and 12 + 16 + 96 =
  // 124 fixed bytes. A change to what the cache counts per entry must be matched here.
  const int64_t one = static_cast<int64_t>(std::string("app/x").size()) + 12 +
                      static_cast<int64_t>(ToJSON(secret("app/x")).size()) + 16 + 96;
  c->InvalidatePath("b");
  c->InvalidatePath("missing");
  // An empty prefix removes nothing rather than everything, so three of the four entries remain
  // after "b" is gone.
  c->InvalidatePrefix("");
  EXPECT_EQ(c->Stats().Entries, 3);
  // Matching is by plain leading text: "app/" takes app/x and app/y/z but leaves "apps". Neither
  // counter below moves, since invalidation is not an eviction or an expiry.
  c->InvalidatePrefix("app/");
  EXPECT_EQ(c->Stats().Entries, 1);
  EXPECT_TRUE(c->Get("apps"));
  EXPECT_FALSE(c->Get("app/x"));
  EXPECT_EQ(c->Stats().Evictions, 0u);
  EXPECT_EQ(c->Stats().Expired, 0u);

  auto fresh = make();
  fresh->Put("app/x", secret("app/x"));
  EXPECT_EQ(fresh->Stats().MemoryBytes, one);

  // Clear resets the counters as well as the entries; the hit and the miss above would otherwise
  // show.
  c->Clear();
  EXPECT_EQ(c->Stats(), CacheStats{});
}

TEST_F(CacheTest, SealedAtRestAndCopiesOut) {
  auto c = make();
  c->Put("db", secret("db", {{"n", 5}, {"pw", "hunter2-very-secret"}, {"user", "svc-account"}}));
  auto sealed = c->SealedEntry("db");
  ASSERT_TRUE(sealed);
  // Field names must be hidden along with the values, so quoted JSON keys are searched for too.
  for (const char* clear : {"hunter2-very-secret", "svc-account", "\"pw\"", "\"path\""}) {
    EXPECT_EQ(sealed->find(clear), std::string::npos) << clear;
  }
  auto got = c->Get("db");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data->at("n"), Dynamic(5.0));
  // Changing the returned secret must not reach the cached one, which the next Get proves.
  got->Data->at("pw") = "changed";
  EXPECT_EQ(c->Get("db")->Data->at("pw"), Dynamic("hunter2-very-secret"));
  // Storing the same secret again seals it under a fresh nonce.
  c->Put("db", secret("db", {{"n", 5}, {"pw", "hunter2-very-secret"}, {"user", "svc-account"}}));
  EXPECT_NE(c->SealedEntry("db")->substr(0, 12), sealed->substr(0, 12));
}

TEST_F(CacheTest, Lifecycle) {
  auto never = make();
  // Stop succeeds on a cache that was not started, and still rules out a later Start.
  EXPECT_TRUE(never->Stop(Context{}));
  EXPECT_EQ(errText(never->Start(Context{})),
            "secrets: invalid backend: SecretCache: cannot Start after Stop");
  auto c = make();
  ASSERT_TRUE(c->Start(Context{}));
  EXPECT_EQ(errText(c->Start(Context{})), "secrets: invalid backend: SecretCache: already started");
  EXPECT_TRUE(c->Stop(Context{}));
  EXPECT_TRUE(c->Stop(Context{}));
  c->Put("p", secret("p"));  // entries stay usable after Stop
  EXPECT_TRUE(c->Get("p"));
}

TEST_F(CacheTest, ConcurrentUseKeepsTheBounds) {
  constexpr int64_t kMax = 50;
  auto c = make(kMax, 20 * kMillisecond);
  std::atomic<bool> bad{false};
  std::atomic<uint64_t> gets{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Since 7 and 120 share no factor, each thread walks through all 120 paths, more than the
        // 50 the cache may hold. As 5 divides 120, a thread's own Puts and Gets never meet on a
        // path: thread 0 puts indexes with remainder 0 or 2 by 5 and gets the others. Its hits
        // come from other threads' Puts.
        std::string path = "app/" + std::to_string((i * 7 + t) % 120);
        switch (i % 5) {
          case 0:
          case 1:
            c->Put(path, secret(path));
            break;
          case 2:
            (void)c->Get(path);
            gets.fetch_add(1);
            break;
          case 3:
            if (t == 0) {
              c->InvalidatePrefix("app/1");
            } else {
              (void)c->Get(path);
              gets.fetch_add(1);
            }
            break;
          default:
            if (t == 1) {
              // Only thread 1 moves time, 1 ms on each of its 400 turns, so entries with a 20 ms
              // lifetime expire during the run.
              clock_.Advance(kMillisecond);
              c->Sweep();
            } else {
              (void)c->Get(path);
              gets.fetch_add(1);
            }
        }
        CacheStats s = c->Stats();
        if (s.Entries > kMax || s.MemoryBytes < 0) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
  CacheStats s = c->Stats();
  // Each Get must count as exactly one hit or one miss, whatever evictions and sweeps ran beside
  // it.
  EXPECT_EQ(s.Hits + s.Misses, gets.load());
  if (s.Entries == 0) {
    EXPECT_EQ(s.MemoryBytes, 0);
  }
}

}  // namespace
}  // namespace qmhub::secrets
