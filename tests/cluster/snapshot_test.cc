/*
 * Pins the snapshot's byte format: a 17-byte header followed by compact JSON. The header is
 * thirteen letters, three zero bytes and a version in byte 16. One sample snapshot feeds the
 * tests, which check the written text, the round trip back to an equal value, and the errors for
 * damaged input. Most of the damaged inputs are made by editing or cutting good output at fixed
 * offsets, so a change to the header layout must be carried into those offsets too.
 */
#include "cluster/snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/json_value.h"
#include "kit/result_testing.h"

namespace qmhub::cluster {
namespace {

using qmhub::testing::errText;

// The values are picked for their effect on the output: "<", ">" and "&" need escaping, the
// metadata is given out of key order, and the times carry nanoseconds that lower precision would
// lose.
ClusterSnapshot sample() {
  Member m{"m1", "node <one>", "10.0.0.1:7443", "healthy", {{"zone", "b&c"}, {"az", "1"}},
           Time::FromUnix(1760000000, 123456789), Time::FromUnix(1760000005, 5), 0x1f};
  std::vector<ShardAssignment> shards{{"a1", "m1", 42, Time::FromUnix(1760000001, 100)},
                                      {"a2", "m1", 43, Time::FromUnix(1760000002)}};
  return BuildSnapshot("prod", "m1", {m}, shards, R"({"shard":{"virtual_nodes":150}})");
}

TEST(SnapshotTest, ByteFormat) {
  auto snap = sample();
  EXPECT_EQ(snap.Meta.TakenAt.Nanosecond() >= 0, true);
  auto bytes = MarshalSnapshot(snap);
  ASSERT_TRUE(bytes) << errText(bytes);
  // The length is passed explicitly because the literal holds zero bytes; without it the string
  // would end after the thirteen letters.
  EXPECT_EQ(bytes->substr(0, 17), std::string("QMHUB-CLUSTER\0\0\0\x01", 17));
  std::string json = bytes->substr(17);
  EXPECT_TRUE(json.starts_with(R"({"meta":{"cluster_name":"prod","taken_at":")")) << json;
  auto j = ParseJSON(json);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"meta", "members", "shards", "config_json"}));
  // ConfigJSON is a string in the struct, yet it is embedded as a JSON object and not as quoted
  // text.
  EXPECT_TRUE((*j)["config_json"].is_object());
  EXPECT_TRUE((*j)["meta"]["taken_at"].get<std::string>().ends_with("Z"));
  // Searches the raw text, since parsing would turn the escapes back into plain characters.
  EXPECT_NE(json.find(R"("name":"node \u003cone\u003e")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("metadata":{"az":"1","zone":"b\u0026c"})"), std::string::npos);
  // 100 nanoseconds would be .000000100 in full; the trailing zeros are dropped, giving .0000001.
  EXPECT_NE(json.find(R"({"AgentID":"a1","MemberID":"m1","Version":42,)"
                      R"("UpdatedAt":"2025-10-09T08:53:21.0000001Z"})"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find('\n'), std::string::npos);

  // Empty fields are treated differently: an empty config leaves its key out, while an empty shard
  // list is still written as [].
  snap.ConfigJSON.clear();
  snap.Shards.clear();
  auto bare = MarshalSnapshot(snap);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->find("config_json"), std::string::npos);
  EXPECT_TRUE(bare->ends_with(R"("shards":[]})")) << *bare;

  snap.ConfigJSON = "{not json";
  auto bad = MarshalSnapshot(snap);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("marshal snapshot: ")) << bad.error().message();
}

TEST(SnapshotTest, RoundTripIsExact) {
  auto snap = sample();
  auto back = UnmarshalSnapshot(*MarshalSnapshot(snap));
  ASSERT_TRUE(back) << errText(back);
  EXPECT_EQ(*back, snap);
  EXPECT_EQ(back->Meta.TakenAt, snap.Meta.TakenAt);

  // Null sections and the unknown key "x" are accepted on reading and leave the fields empty.
  auto empty = UnmarshalSnapshot(std::string("QMHUB-CLUSTER\0\0\0\x01", 17) +
                                 R"({"meta":null,"members":null,"shards":null,"x":1})");
  ASSERT_TRUE(empty) << errText(empty);
  EXPECT_TRUE(empty->Shards.empty());
  EXPECT_TRUE(empty->ConfigJSON.empty());
}

TEST(SnapshotTest, Refusals) {
  std::string good = *MarshalSnapshot(sample());
  std::string blanks = good;
  // Overwrites the zero bytes 13 to 15 and keeps the letters, so the padding counts as part of the
  // magic.
  blanks.replace(13, 3, "   ");
  std::string v2 = good;
  v2[16] = 2;
  ClusterSnapshot nameless = sample();
  // The sample has shards 0 and 1, so this one is reported as shards[2]. Writing it succeeds; the
  // refusal comes on reading.
  nameless.Shards.push_back({"", "m1", 44, Time::FromUnix(1760000003)});
  std::string unnamed = *MarshalSnapshot(nameless);
  struct Case {
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {good.substr(0, 16), "cluster: invalid backup snapshot: too short"},
      {blanks, "cluster: invalid backup snapshot: bad magic"},
      {v2, "cluster: invalid backup snapshot: unknown format version 2"},
      // It would name the directory of every shard record, not an agent.
      {unnamed, "cluster: invalid backup snapshot: shards[2]: AgentID is empty"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalSnapshot(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(Is(r.error(), kErrInvalidSnapshot));
  }
  // A complete header with no JSON behind it. It must give the same error kind, but the detail
  // after the prefix is left open.
  auto header_only = UnmarshalSnapshot(good.substr(0, 17));
  ASSERT_FALSE(header_only);
  EXPECT_TRUE(Is(header_only.error(), kErrInvalidSnapshot));
  EXPECT_TRUE(header_only.error().message().starts_with("cluster: invalid backup snapshot: "));
}

}  // namespace
}  // namespace qmhub::cluster
