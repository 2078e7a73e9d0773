/*
 * Pins down how the ring places keys on members: the exact hash, lookups with no member or one,
 * and where keys go when the set of members changes. Each test builds its own rings, and the
 * wrap-around test derives its points from hashKey, whose values the first test fixes.
 */
#include "cluster/hash_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmhub::cluster {
namespace {

TEST(HashRingTest, HashIsFnv1a64) {
  // With no input bytes to fold in, FNV-1a returns its 64-bit offset basis unchanged.
  EXPECT_EQ(hashKey(""), 14695981039346656037ull);
  EXPECT_EQ(hashKey("a"), 0xaf63dc4c8601ec8cull);
}

TEST(HashRingTest, EmptyAndSingleMember) {
  // Zero selects the default of 150 points per member, so a single member yields 150 points.
  HashRing ring(0);
  EXPECT_EQ(ring.VNodes(), 150);
  EXPECT_EQ(ring.Get("agent-1"), std::make_pair(std::string(), false));
  ring.Add("m1");
  EXPECT_EQ(ring.Points(), 150u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(ring.Get("agent-" + std::to_string(i)), std::make_pair(std::string("m1"), true));
  }
  EXPECT_TRUE(ring.Has("m1"));
  EXPECT_FALSE(ring.Has("m2"));
  ring.Remove("m1");
  EXPECT_EQ(ring.Len(), 0u);
  EXPECT_FALSE(ring.Get("x").second);
}

TEST(HashRingTest, OrderOfChangesDoesNotMatter) {
  HashRing a, b;
  for (const char* m : {"m1", "m2", "m3", "m4"}) a.Add(m);
  // m9 comes and goes here, so removing it must take out its own points and leave the rest.
  for (const char* m : {"m4", "m9", "m2", "m1", "m3"}) b.Add(m);
  b.Remove("m9");
  b.Add("m2");     // present: nothing changes
  b.Remove("m7");  // absent: nothing changes
  EXPECT_EQ(a.Points(), b.Points());
  EXPECT_EQ(a.Members(), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  for (int i = 0; i < 100000; ++i) {
    std::string key = "agent-" + std::to_string(i);
    ASSERT_EQ(a.Get(key), b.Get(key)) << key;
  }
}

TEST(HashRingTest, AddingAMemberMovesKeysOnlyToIt) {
  HashRing ring;
  for (const char* m : {"m1", "m2", "m3"}) ring.Add(m);
  std::vector<std::string> before;
  for (int i = 0; i < 20000; ++i) before.push_back(ring.Get("a" + std::to_string(i)).first);
  ring.Add("m4");
  int moved = 0;
  for (int i = 0; i < 20000; ++i) {
    auto now = ring.Get("a" + std::to_string(i)).first;
    if (now != before[i]) {
      // The new points can only take keys from their old owners; no key may move between m1, m2
      // and m3.
      EXPECT_EQ(now, "m4");
      ++moved;
    }
  }
  EXPECT_GT(moved, 0);
}

TEST(HashRingTest, PointsAndWrapAround) {
  HashRing ring(1);
  ring.Add("a");
  ring.Add("b");
  uint64_t pa = hashKey("a#0"), pb = hashKey("b#0");
  // A key hashing exactly onto a point belongs to that point's owner.
  EXPECT_EQ(ring.Get("a#0").first, "a");
  EXPECT_EQ(ring.Get("b#0").first, "b");
  const std::string lowest = pa < pb ? "a" : "b";
  uint64_t highest = std::max(pa, pb);
  std::string key;
  // No point lies at or above such a key, so its lookup has to wrap to the lowest point.
  for (int i = 0; key.empty(); ++i) {
    std::string k = "k" + std::to_string(i);
    if (hashKey(k) > highest) key = k;
  }
  EXPECT_EQ(ring.Get(key).first, lowest);
}

}  // namespace
}  // namespace qmhub::cluster
