/*
 * Pins down how a Secret is masked, cloned and turned into JSON, along with three small
 * neighbours: the capability names, the cache that stores nothing and the error sentinels. Most
 * checks compare exact text or whole values, so they also fix key order, escaping and which fields
 * are left out. The tests share only the js helper and can run in any order.
 */
#include "secrets/secret.h"

#include <gtest/gtest.h>

#include "kit/dynamic.h"
#include "kit/text.h"

namespace qmhub::secrets {
namespace {

// Dereferences the result unchecked, so pass only values that can be marshalled.
std::string js(const Dynamic& v) { return *MarshalJSON(v); }

TEST(MaskTest, KeepsShapeAndHidesEveryValue) {
  // Masking goes down to the leaves: keys and list lengths survive, while numbers, booleans and
  // even null become the same three stars.
  DataMap m{{"user", "app"},
            {"port", 5432},
            {"tls", Dynamic::Map{{"on", true}, {"ca", nullptr}}},
            {"hosts", Dynamic::List{"a", "b"}}};
  EXPECT_EQ(js(Dynamic(maskMap(m))),
            R"({"hosts":["***","***"],"port":"***","tls":{"ca":"***","on":"***"},"user":"***"})");
  // Absent and empty stay distinct after masking.
  EXPECT_FALSE(maskMap(std::optional<DataMap>()).has_value());
  auto empty = maskMap(std::optional<DataMap>(DataMap{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(MaskTest, MaskForLogMasksOnlyData) {
  Secret s{.Path = "db/p", .Data = DataMap{{"pw", "hunter2"}},
           .Metadata = StringMap{{"owner", "ops"}}, .Version = 3};
  // The mask is applied to a copy; the last check reads s again to prove it.
  Secret m = s.MaskForLog();
  EXPECT_EQ(m.Data->at("pw"), Dynamic("***"));
  EXPECT_EQ(m.Metadata, s.Metadata);
  EXPECT_EQ(m.Version, 3u);
  EXPECT_EQ(s.Data->at("pw"), Dynamic("hunter2"));
}

TEST(CloneTest, CopyIsIndependent) {
  Secret s;
  s.Path = "p";
  s.Data.emplace();
  (*s.Data)["obj"] = Dynamic(Dynamic::Map{{"k", "v"}});
  Dynamic::List arr;
  arr.emplace_back(1);
  arr.emplace_back(2);
  (*s.Data)["arr"] = Dynamic(std::move(arr));
  Secret c = s.Clone();
  EXPECT_EQ(c, s);
  EXPECT_FALSE(c.Metadata.has_value());
  // Edits go into the nested map and list, because a shallow copy would pass a check on the top
  // level alone.
  c.Data->at("obj").AsMap()["k"] = "changed";
  const Dynamic three(3);
  c.Data->at("arr").AsList().push_back(three);
  EXPECT_EQ(s.Data->at("obj").AsMap().at("k"), Dynamic("v"));
  EXPECT_EQ(s.Data->at("arr").AsList().size(), 2u);
}

TEST(SecretJSONTest, OmissionRulesAndTimesAlwaysWritten) {
  EXPECT_EQ(ToJSON(Secret{}),
            R"({"path":"","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  Secret s{.Path = "a/b",
           .Data = DataMap{{"n", 5}, {"s", "<x>"}},
           .Metadata = StringMap{{"m", "1"}},
           .Version = 2,
           .LeaseID = "l1",
           .LeaseDuration = kSecond,
           .Renewable = true,
           .CreatedAt = Time::Date(2026, 1, 2, 3, 4, 5, 500),
           .UpdatedAt = Time::Date(2026, 1, 2, 3, 4, 6)};
  std::string text = ToJSON(s);
  // The lease duration is written in nanoseconds, so one second gives 1000000000. The 500 ns in
  // created_at become .0000005 with trailing zeros dropped, and a whole second has no fraction at
  // all.
  EXPECT_EQ(text,
            R"({"path":"a/b","data":{"n":5,"s":"\u003cx\u003e"},"metadata":{"m":"1"},"version":2,)"
            R"("lease_id":"l1","lease_duration":1000000000,"renewable":true,)"
            R"("created_at":"2026-01-02T03:04:05.0000005Z","updated_at":"2026-01-02T03:04:06Z"})");
  auto back = ParseSecretJSON(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Data->at("n"), Dynamic(5.0));  // numbers read back as floats
  // Puts the integer back so that the comparison below can cover the whole secret.
  back->Data->at("n") = 5;
  EXPECT_EQ(*back, s);
  // An empty payload is left out like an absent one.
  EXPECT_EQ(ToJSON(Secret{.Data = DataMap{}}).find("data"), std::string::npos);
}

TEST(CapabilityTest, Texts) {
  // Codes 0 and 7 lie just outside the named range 1 to 6.
  const std::pair<int, std::string_view> cases[] = {
      {0, "unknown"},         {1, "kv"},           {2, "list"},    {3, "dynamic"},
      {4, "lease_renew"},     {5, "lease_revoke"}, {6, "transit"}, {7, "unknown"},
  };
  for (auto [code, text] : cases) {
    EXPECT_EQ(String(static_cast<BackendCapability>(code)), text) << code;
  }
}

TEST(NoopCacheTest, RemembersNothing) {
  NoopCache c;
  c.Put("p", Secret{.Path = "p"});
  EXPECT_FALSE(c.Get("p").has_value());
  // Neither the Put nor the missed Get is counted.
  EXPECT_EQ(c.Stats(), CacheStats{});
}

TEST(SentinelTest, FoundThroughTwoWraps) {
  // Each Wrap puts its text in front, so the outermost name comes first in the message while Is
  // still reaches the sentinel inside.
  Error e = Wrap(Wrap(Errorf("{}: {}", kErrSecretNotFound, Quote("p")), "file"), "broker");
  EXPECT_TRUE(Is(e, kErrSecretNotFound));
  EXPECT_FALSE(Is(e, kErrLeaseNotFound));
  EXPECT_EQ(e.message(), "broker: file: secrets: secret not found: \"p\"");
}

}  // namespace
}  // namespace qmhub::secrets
