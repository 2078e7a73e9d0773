// Join tokens, run on both dialects.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <thread>

#include "state/columns.h"
#include "state/record_fixture.h"

namespace qmhub::state {
namespace {

using testing::RecordStoreTest;

// Checks how join tokens are stored, looked up, used up, listed and removed, on both dialects.
// token() builds a valid record, create() or add() stores it, and the tests then spend it with
// MarkJoinTokenUsed or read it back by id, prefix or filter. A token has two separate limits, its
// number of uses and its expiry, and the tests show which call looks at which. Raw SQL confirms
// stored forms that a read through the store would hide, such as NULL or the text of the metadata.
class JoinTokenTest : public RecordStoreTest {
 protected:
  JoinTokenRecord token(const std::string& id, int64_t max_uses = 1) {
    JoinTokenRecord t;
    t.ID = id;
    // Hash and Salt hold zero bytes and a byte outside ASCII. The explicit lengths, 7 and 5, are
    // needed because a string built from the literal alone would stop at the first zero byte and
    // leave Hash empty.
    t.Hash = std::string("\x00\x01hash\xff", 7);
    t.Salt = std::string("salt\x00", 5);
    // Derived from the id, so tokens with different ids don't clash on the prefix, which must be
    // unique as well.
    t.Prefix = "qmjt_" + id;
    t.CreatedAt = kT0;
    t.ExpiresAt = at(3600 * 1000);
    t.MaxUses = max_uses;
    return t;
  }
  Status create(const JoinTokenRecord* t) { return store().CreateJoinToken(ctx(), t); }
  void add(const JoinTokenRecord& t) { ok(create(&t), t.ID); }
  std::vector<std::string> list(const JoinTokenFilter& f) {
    return ids(store().ListJoinTokens(ctx(), f));
  }
};

TEST_P(JoinTokenTest, CreateValidatesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(JoinTokenRecord&);
    std::string want;
  };
  // The first case clears both ID and Prefix and expects the ID message, which fixes the order of
  // those two checks. The rest break one field each, starting from a fresh valid token.
  const Case cases[] = {
      {"id and prefix", [](JoinTokenRecord& t) { t.ID = "", t.Prefix = ""; },
       "state: CreateJoinToken: ID is required"},
      {"prefix", [](JoinTokenRecord& t) { t.Prefix = ""; },
       "state: CreateJoinToken: Prefix is required"},
      {"hash", [](JoinTokenRecord& t) { t.Hash = ""; }, "state: CreateJoinToken: Hash is required"},
      {"salt", [](JoinTokenRecord& t) { t.Salt = ""; }, "state: CreateJoinToken: Salt is required"},
      {"expiry", [](JoinTokenRecord& t) { t.ExpiresAt = Time{}; },
       "state: CreateJoinToken: ExpiresAt is required"},
      {"max uses", [](JoinTokenRecord& t) { t.MaxUses = 0; },
       "state: CreateJoinToken: MaxUses must be > 0"},
  };
  for (const auto& c : cases) {
    JoinTokenRecord t = token("t1");
    c.edit(t);
    auto st = store().CreateJoinToken(ctx(), &t);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  fails(create(nullptr), "state: CreateJoinToken: nil record");
  EXPECT_EQ(cell("SELECT COUNT(*) FROM join_tokens"), dbutil::Value(0));
}

TEST_P(JoinTokenTest, DuplicateIdOrPrefixWrapsDuplicateRecord) {
  add(token("t1"));
  JoinTokenRecord same_prefix = token("t2");
  same_prefix.Prefix = "qmjt_t1";
  JoinTokenRecord same_id = token("t1");
  same_id.Prefix = "other";
  // Each record clashes with the stored token in one column alone: the first by prefix under a new
  // id, the second by id under a new prefix. Both must give the same error, so a caller can't tell
  // which column clashed.
  for (const auto* t : {&same_prefix, &same_id}) {
    failsDuplicate(create(t), "state: CreateJoinToken: state: duplicate record");
  }
}

TEST_P(JoinTokenTest, ColumnsRoundTrip) {
  JoinTokenRecord t = token("t1", 3);
  t.AgentID = "agent-1";
  t.TTL = std::chrono::minutes(5);
  t.UsedAt = at(10);
  t.UsedCount = 1;
  t.Metadata = StringMap{{"b", "2"}, {"a", "<1>"}};
  add(t);
  // The duration is stored in nanoseconds: five minutes are 300 seconds, or 300000000000 ns.
  EXPECT_EQ(cell("SELECT ttl_ns FROM join_tokens WHERE id = ?", {"t1"}),
            dbutil::Value(int64_t{300000000000}));
  if (!postgres()) {
    EXPECT_EQ(cell("SELECT metadata FROM join_tokens WHERE id = ?", {"t1"}),
              dbutil::Value(R"({"a":"\u003c1\u003e","b":"2"})"));
  }
  // Both ways to find a token must return the full record, so the same checks run on each result.
  for (auto got :
       {store().GetJoinToken(ctx(), "t1"), store().LookupJoinTokenByPrefix(ctx(), "qmjt_t1")}) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Hash, t.Hash);
    EXPECT_EQ(got->Salt, t.Salt);
    EXPECT_EQ(got->Prefix, "qmjt_t1");
    EXPECT_EQ(got->AgentID, "agent-1");
    EXPECT_EQ(got->TTL, std::chrono::minutes(5));
    EXPECT_EQ(got->CreatedAt, kT0);
    EXPECT_EQ(got->ExpiresAt, t.ExpiresAt);
    EXPECT_EQ(got->UsedAt, at(10));
    EXPECT_EQ(got->MaxUses, 3);
    EXPECT_EQ(got->UsedCount, 1);
    EXPECT_EQ(got->Metadata, t.Metadata);
  }

  // Empty and absent mappings read back absent; PostgreSQL keeps the
  // absent one as the JSON null.
  JoinTokenRecord empty = token("empty");
  empty.Metadata = StringMap{};
  add(empty);
  add(token("absent"));
  // A token that was never used has NULL here, and the store reads that back as the zero time.
  EXPECT_TRUE(isNull("SELECT used_at FROM join_tokens WHERE id = ?", {"absent"}));
  if (postgres()) {
    EXPECT_EQ(cell("SELECT metadata::text FROM join_tokens WHERE id = ?", {"absent"}),
              dbutil::Value("null"));
    EXPECT_EQ(cell("SELECT metadata::text FROM join_tokens WHERE id = ?", {"empty"}),
              dbutil::Value("{}"));
  } else {
    EXPECT_EQ(cell("SELECT metadata FROM join_tokens WHERE id = ?", {"empty"}),
              dbutil::Value("{}"));
  }
  for (const char* id : {"empty", "absent"}) {
    auto got = store().GetJoinToken(ctx(), id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Metadata, std::nullopt) << id;
    EXPECT_TRUE(got->UsedAt.IsZero()) << id;
  }

  for (auto got :
       {store().GetJoinToken(ctx(), "nope"), store().LookupJoinTokenByPrefix(ctx(), "nope")}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().sentinel(), &kErrNotFound);
  }
}

TEST_P(JoinTokenTest, MarkUsedConsumesUsesUntilNone) {
  add(token("once", 1));
  ASSERT_TRUE(store().MarkJoinTokenUsed(ctx(), "once", at(5)));
  // A used-up token gives the same kErrNotFound as an id that doesn't exist, so the error alone
  // doesn't tell a caller which it was.
  auto st = store().MarkJoinTokenUsed(ctx(), "once", at(6));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sentinel(), &kErrNotFound);
  auto got = store().GetJoinToken(ctx(), "once");
  ASSERT_TRUE(got.has_value());
  // The refused second call changed nothing: the count stays at 1 and the time is still at(5), not
  // at(6).
  EXPECT_EQ(got->UsedCount, 1);
  EXPECT_EQ(got->UsedAt, at(5));

  st = store().MarkJoinTokenUsed(ctx(), "missing", at(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sentinel(), &kErrNotFound);

  // Expiry is the caller's test; the zero time leaves used_at NULL.
  JoinTokenRecord expired = token("expired", 2);
  // The token expired one second before kT0, yet marking it succeeds. A caller that skips its own
  // expiry check would let an expired token be used.
  expired.ExpiresAt = kT0 - kSecond;
  add(expired);
  ASSERT_TRUE(store().MarkJoinTokenUsed(ctx(), "expired", Time{}));
  EXPECT_TRUE(isNull("SELECT used_at FROM join_tokens WHERE id = ?", {"expired"}));
  EXPECT_EQ(cell("SELECT used_count FROM join_tokens WHERE id = ?", {"expired"}), dbutil::Value(1));
}

TEST_P(JoinTokenTest, ConcurrentMarksNeverExceedMaxUses) {
  // Fifty threads compete for ten uses, so exactly ten must succeed and forty must get
  // kErrNotFound. If checking and counting were separate steps, two threads could both take the
  // last use.
  add(token("shared", 10));
  std::atomic<int> ok{0}, not_found{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      auto st = store().MarkJoinTokenUsed(ctx(), "shared", at(i));
      if (st) {
        ++ok;
      } else if (st.error().sentinel() == &kErrNotFound) {
        ++not_found;
      } else {
        ++other;
        ADD_FAILURE() << st.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(not_found.load(), 40);
  EXPECT_EQ(other.load(), 0);
  // The stored count has to agree with the number of calls that reported success.
  EXPECT_EQ(cell("SELECT used_count FROM join_tokens WHERE id = ?", {"shared"}), dbutil::Value(10));
}

TEST_P(JoinTokenTest, ListFiltersAndExpiry) {
  const Time t_exp = at(60'000);
  // a and b get one use each below. That leaves a with two of its three and b with none, so the
  // unused filter keeps a and drops b.
  JoinTokenRecord a = token("a", 3);  // used once of three: still unused
  a.AgentID = "ag1";
  a.CreatedAt = at(1);
  JoinTokenRecord b = token("b", 1);  // used once of one
  b.AgentID = "ag1";
  b.CreatedAt = at(2);
  JoinTokenRecord c = token("c", 1);  // expires exactly at t_exp
  c.CreatedAt = at(3);
  c.ExpiresAt = t_exp;
  JoinTokenRecord d = token("d", 1);  // expires inside t_exp's second, before it
  d.CreatedAt = at(4);
  // Half a second before t_exp, so the time has a fraction within a second. Compared as text, such
  // times could sort on the wrong side of a whole second.
  d.ExpiresAt = t_exp - 500 * kMillisecond;
  for (const auto& t : {a, b, c, d}) add(t);
  ASSERT_TRUE(store().MarkJoinTokenUsed(ctx(), "a", at(10)));
  ASSERT_TRUE(store().MarkJoinTokenUsed(ctx(), "b", at(10)));

  struct Case {
    const char* name;
    JoinTokenFilter filter;
    std::vector<std::string> want;
  };
  // A token counts as expired at the exact moment of its expiry: at t_exp both c and d are out,
  // and one millisecond earlier c is back while d is not. Expiry and use are independent, so
  // used-up b still passes the unexpired filter. The paged case sorts a, b, c, d, skips one and
  // takes two.
  const Case cases[] = {
      {"all, newest first", {}, {"d", "c", "b", "a"}},
      {"agent", {.AgentID = "ag1"}, {"b", "a"}},
      {"unused", {.Unused = true}, {"d", "c", "a"}},
      {"unexpired at exact expiry", {.UnexpiredAt = t_exp}, {"b", "a"}},
      {"unexpired just before", {.UnexpiredAt = t_exp - kMillisecond}, {"c", "b", "a"}},
      {"agent, unused, unexpired", {.AgentID = "ag1", .Unused = true, .UnexpiredAt = t_exp}, {"a"}},
      {"sorted by prefix ascending", {.SortColumn = "prefix"}, {"a", "b", "c", "d"}},
      {"paged", {.Limit = 2, .Offset = 1, .SortColumn = "id"}, {"b", "c"}},
      {"no match", {.AgentID = "nobody"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.filter), c.want) << c.name;

  // Sorting works just for a fixed list of columns. Any other name gives an error that lists the
  // allowed ones, rather than falling back to the default order.
  auto bad = store().ListJoinTokens(ctx(), {.SortColumn = "hash"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "state: sort column \"hash\" not allowed; allowed: [id prefix agent_id created_at "
            "expires_at used_at]");

  // Removal at t_exp takes c (exactly at) and d (earlier), not the used-up b.
  auto n = store().DeleteExpiredJoinTokens(ctx(), t_exp);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(list({.SortColumn = "id"}), (std::vector<std::string>{"a", "b"}));
  // Finding nothing to remove is a success with a count of 0, unlike DeleteJoinToken below, which
  // reports kErrNotFound for a token already gone.
  n = store().DeleteExpiredJoinTokens(ctx(), t_exp);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);

  ASSERT_TRUE(store().DeleteJoinToken(ctx(), "a"));
  auto st = store().DeleteJoinToken(ctx(), "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sentinel(), &kErrNotFound);
}

QMHUB_STORE_DIALECTS(JoinTokenTest);

}  // namespace
}  // namespace qmhub::state
