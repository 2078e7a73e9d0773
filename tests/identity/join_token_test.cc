/*
 * Checks join tokens from the bottom up: the format and hash helpers, the attestor that turns a
 * presented token into an agent identity, and the stores behind it. A test mints a token, creates
 * it in a store and presents its plain text to the attestor, which finds the row by prefix,
 * compares the salted hash and counts a use in that same store. The shared behaviour table runs
 * once per kind of store under a clock the test sets, and differences in order or wording branch
 * on inMemory(). The last tests use the fake's fault switches to reach error paths of the
 * state-backed store.
 */
#include "identity/join_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "dbutil/pg_test_env.h"
#include "fake_state_join_tokens.h"
#include "identity/attestor.h"
#include "identity/errors.h"
#include "identity/join_token_state_store.h"
#include "kit/encoding.h"
#include "kit/ids.h"
#include "state/sql_store.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;

// A constant base time keeps expiry checks independent of the real clock. Being a whole second, it
// also survives storage that keeps less than nanoseconds.
const Time kStart = Time::Date(2026, 3, 1, 12, 0, 0);

// Mints a token as the provider does: scheme prefix and 40 base62
// characters, a fresh salt, the salted hash and the look-up prefix.
JoinToken mint(std::string agent_id, int64_t max_uses = 1, Duration ttl = 10 * kMinute,
               std::map<std::string, std::string> metadata = {}, Time now = kStart) {
  JoinToken t;
  t.ID = NewUUIDv4();
  // Token and Salt have to be set before Hash and Prefix, which are derived from them. The hash
  // covers the whole token, scheme included.
  t.Token = std::string(kJoinTokenScheme) + *randomBase62(kJoinTokenBodyLength);
  t.Salt = *randomSalt();
  t.Hash = saltedHash(t.Salt, t.Token);
  // The part stored in clear for the look-up: 11 scheme characters and 9 random ones. With 62^9
  // possible values, two minted tokens practically never share it, so tests that need a clash set
  // it by hand.
  t.Prefix = t.Token.substr(0, kJoinTokenPrefixLength);
  t.AgentID = std::move(agent_id);
  t.TTL = ttl;
  t.CreatedAt = now;
  t.ExpiresAt = now + ttl;
  t.MaxUses = max_uses;
  t.Metadata = std::move(metadata);
  return t;
}

TEST(JoinTokenFormatTest, TokensAndHelpers) {
  JoinToken t = mint("a1");
  EXPECT_EQ(kJoinTokenScheme.size(), 11u);
  EXPECT_EQ(t.Token.size(), 51u);
  EXPECT_TRUE(t.Token.starts_with("qmhub-join-"));
  // The search starts at index 11, since the hyphens of the scheme are not base62.
  EXPECT_EQ(t.Token.find_first_not_of(
                "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 11),
            std::string::npos);
  EXPECT_EQ(t.Prefix.size(), 20u);
  EXPECT_EQ(t.Salt.size(), 16u);
  EXPECT_EQ(t.Hash.size(), 32u);
  // Two mints for the same agent must differ, as must two salts: neither may be derived from the
  // input.
  EXPECT_NE(mint("a1").Token, t.Token);
  EXPECT_NE(*randomSalt(), *randomSalt());

  // SHA-256 over the salt, then the token: "a" + "bc" hashes as "abc".
  EXPECT_EQ(HexEncode(saltedHash("a", "bc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Every character turns up over enough draws.
  auto many = randomBase62(4000);
  // With 4000 draws the chance that some character is missing is about 62 times e^-65, so a
  // failure here points to a character that can't be drawn.
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(std::set<char>(many->begin(), many->end()).size(), 62u);
  // Zero and negative lengths are errors, not an empty string that could pass for a token body.
  for (int n : {0, -3}) {
    auto bad = randomBase62(n);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              "identity: randomBase62 n must be > 0, got " + std::to_string(n));
  }

  // The selectors come in a set order: the agent, the token's prefix, then the metadata pairs.
  // Only the prefix goes in, so a selector does not reveal the rest of the token.
  JoinToken s = t;
  s.AgentID = "a1";
  s.Metadata = {{"role", "web"}};
  EXPECT_EQ(buildSelectors(s),
            (std::vector<std::string>{"agent:a1", "join_token:" + s.Prefix, "role:web"}));

  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // Inputs of different length compare as unequal, even when one begins with the other.
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

TEST(JoinTokenAttestorTest, Construction) {
  auto store = std::make_shared<InMemoryJoinTokenStore>();
  auto no_store = NewJoinTokenAttestor(nullptr, "example.org");
  ASSERT_FALSE(no_store.has_value());
  EXPECT_TRUE(Is(no_store.error(), kErrInvalidProvider));
  EXPECT_EQ(no_store.error().message(), "identity: invalid Provider: Store is required");
  // The store is valid this time, so the refusal can come only from the empty trust domain.
  auto no_td = NewJoinTokenAttestor(store, "");
  ASSERT_FALSE(no_td.has_value());
  EXPECT_EQ(no_td.error().message(), "identity: invalid Provider: TrustDomain is required");
  auto ok = NewJoinTokenAttestor(store, "example.org");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Type(), "join_token");

  auto no_state = NewStateJoinTokenStore(nullptr);
  ASSERT_FALSE(no_state.has_value());
  EXPECT_TRUE(Is(no_state.error(), kErrInvalidProvider));
  EXPECT_EQ(no_state.error().message(),
            "identity: invalid Provider: state.JoinTokenStore is required");
}

// ---- one table of behaviour over every store ----
//
// "memory": InMemoryJoinTokenStore. "state": StateJoinTokenStore over the
// in-memory stand-in of the state store's table. "sqlite", "postgresql":
// StateJoinTokenStore over the real state store (skipped while its
// join-token operations report state::kErrNotImplemented).

class JoinTokenStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds the store that the parameter names and puts one attestor in front of it. Only the
  // members for that kind are set: fake_ for "state", sql_ for the two databases, and schema_ for
  // "postgresql".
  void SetUp() override {
    const std::string& kind = GetParam();
    if (kind == "memory") {
      store_ = std::make_shared<InMemoryJoinTokenStore>();
    } else if (kind == "state") {
      fake_ = std::make_shared<testing::FakeStateJoinTokens>();
      store_ = std::shared_ptr<JoinTokenStore>(std::move(*NewStateJoinTokenStore(fake_)));
    } else {
      state::Config c;
      c.Backend = kind == "sqlite" ? state::kBackendSQLite : state::kBackendPostgreSQL;
      if (kind == "postgresql") {
        // The macro also declares dsn, which the next line uses. A scratch schema keeps the rows
        // of this test apart from others in the same database.
        QMHUB_PG_DSN_OR_SKIP(dsn);
        schema_ = std::make_unique<qmhub::testing::PgScratchSchema>(dsn);
        ASSERT_EQ(schema_->error(), "");
        c.PostgreSQL.DSN = schema_->dsn();
      } else {
        c.SQLite.Path = dir_.File("state.db");
      }
      auto s = state::NewStore(&c);
      ASSERT_TRUE(s.has_value()) << ErrText(s);
      sql_ = std::shared_ptr<state::Store>(std::move(*s));
      // An empty listing serves as the probe because it changes nothing. Only kErrNotImplemented
      // skips the test; another error is left for the tests to run into and report.
      auto probe = sql_->ListJoinTokens(ctx_, {});
      if (!probe && Is(probe.error(), state::kErrNotImplemented)) {
        GTEST_SKIP() << "the state store's join-token operations are not implemented yet";
      }
      store_ = std::shared_ptr<JoinTokenStore>(std::move(*NewStateJoinTokenStore(sql_)));
    }
    // The lambda copies the shared pointer, not the time, so an assignment to *now_ in a test
    // moves the attestor's clock at once.
    auto now = now_;
    auto att = NewJoinTokenAttestor(store_, "example.org", [now] { return *now; });
    ASSERT_TRUE(att.has_value()) << ErrText(att);
    attestor_ = std::move(*att);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, hence the null check. The store is closed here
    // because schema_, declared last, is destroyed before sql_ and must not go while the
    // connection is open.
    if (sql_) (void)sql_->Close();
  }

  // True only for InMemoryJoinTokenStore. The "state" kind keeps its rows in memory too, but lists
  // and words its errors as the databases do, so it counts as false.
  bool inMemory() const { return GetParam() == "memory"; }
  // Returns the caller's own token, which still has the plain text; what the store hands back
  // later has an empty Token.
  JoinToken create(JoinToken t) {
    auto st = store_->Create(ctx_, t);
    EXPECT_TRUE(st.has_value()) << ErrText(st);
    return t;
  }
  Result<AttestResult> attest(std::string_view token) { return attestor_->Attest(ctx_, token); }

  // Every value the store keeps, as text or bytes.
  std::vector<std::string> storedValues() {
    // Reads as close to the storage as each kind permits: raw table rows for the databases, the
    // fake's own rows, and the public listing for the in-memory store.
    std::vector<std::string> out;
    if (sql_) {
      // The cast relies on NewStore giving a state::SQLStore for both backends. It goes round the
      // store's own reading code, so a column that code drops would still be seen.
      auto& db = static_cast<state::SQLStore&>(*sql_).db();
      auto rows = db.Query(ctx_, "SELECT * FROM join_tokens", {});
      EXPECT_TRUE(rows.has_value()) << ErrText(rows);
      if (!rows) return out;
      for (const auto& row : *rows) {
        for (const auto& v : row.values()) {
          // Integers are turned into text and the rest is taken as bytes, so a single substring
          // search covers the columns.
          out.push_back(v.kind() == dbutil::Kind::kInt ? std::to_string(v.int_value()) : v.bytes());
        }
      }
      return out;
    }
    if (fake_) {
      for (const auto& r : fake_->Rows()) {
        out.insert(out.end(), {r.ID, r.Hash, r.Salt, r.Prefix, r.AgentID});
        for (const auto& [k, v] : r.Metadata.value_or(state::StringMap{})) {
          out.insert(out.end(), {k, v});
        }
      }
      return out;
    }
    auto all = store_->List(ctx_, {});
    for (const auto& t : *all) {
      out.insert(out.end(), {t.ID, t.Token, t.Hash, t.Salt, t.Prefix, t.AgentID});
    }
    return out;
  }

  Context ctx_;
  // One minute after kStart, so a token minted at kStart with the usual 10 minutes is neither
  // brand new nor expired.
  std::shared_ptr<Time> now_ = std::make_shared<Time>(kStart + kMinute);
  std::shared_ptr<JoinTokenStore> store_;
  std::unique_ptr<JoinTokenAttestor> attestor_;
  std::shared_ptr<testing::FakeStateJoinTokens> fake_;
  std::shared_ptr<state::Store> sql_;
  testing::TempDir dir_;
  std::unique_ptr<qmhub::testing::PgScratchSchema> schema_;
};

TEST_P(JoinTokenStoreTest, AttestsOnceThenRefusesAsExhausted) {
  JoinToken t = create(mint("a1", 1, 10 * kMinute, {{"role", "web"}}));
  auto r = attest(t.Token);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->ID.String(), "spiffe://example.org/agent/a1");
  EXPECT_EQ(r->Selectors,
            (std::vector<std::string>{"agent:a1", "join_token:" + t.Prefix, "role:web"}));
  auto stored = store_->Get(ctx_, t.ID);
  ASSERT_TRUE(stored.has_value()) << ErrText(stored);
  EXPECT_EQ(stored->UsedCount, 1);
  ASSERT_TRUE(stored->UsedAt.has_value());
  // The time of use comes from the attestor's clock, not from the real one.
  EXPECT_EQ(*stored->UsedAt, *now_);
  EXPECT_TRUE(stored->Token.empty());

  // The error wraps two sentinels, so a caller can test for the general refusal or for the exact
  // reason.
  auto again = attest(t.Token);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), kErrAttestationRejected));
  EXPECT_TRUE(Is(again.error(), kErrJoinTokenExhausted));
  EXPECT_EQ(again.error().message(),
            "identity: attestation rejected: identity: join token exhausted");
  // The refused attempt leaves the count at 1 instead of pushing it past MaxUses.
  EXPECT_EQ(store_->Get(ctx_, t.ID)->UsedCount, 1);

  // The store itself refuses a use beyond the limit.
  auto over = store_->MarkUsed(ctx_, t.ID, *now_);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), kErrJoinTokenExhausted));
  EXPECT_EQ(over.error().message(), "identity: join token exhausted: id=\"" + t.ID + "\"");
}

TEST_P(JoinTokenStoreTest, RefusedTokens) {
  JoinToken t = create(mint("a1"));
  // Keeps the 20 look-up characters and the full length of 51 but changes the other 31, so the
  // look-up finds the row and only the hash comparison can refuse it.
  std::string twin = t.Token.substr(0, 20) + std::string(31, 'x');
  const std::string r = "identity: attestation rejected: ";
  struct Case {
    const char* what;
    std::string data;
    std::string want;
    const Sentinel* also;
  };
  // Ordered by how far each token gets: nothing, scheme, length, look-up, hash. 43 characters are
  // too short, while the unknown prefix case has 11 + 33 = 44 and reaches the look-up. Its want is
  // empty because the tail of that message differs between stores.
  const std::vector<Case> cases = {
      {"empty", "", r + "empty attestation data", nullptr},
      {"foreign scheme", "other-join-" + t.Token.substr(11),
       r + "token missing scheme prefix \"qmhub-join-\"", nullptr},
      {"scheme only, shorter", "qmhub-joi", r + "token missing scheme prefix \"qmhub-join-\"",
       nullptr},
      {"43 characters", t.Token.substr(0, 43), r + "token too short", nullptr},
      {"unknown look-up prefix", "qmhub-join-" + std::string(33, 'Z'), "", &kErrJoinTokenNotFound},
      {"same prefix, other rest", twin, r + "token hash mismatch", nullptr},
  };
  for (const auto& c : cases) {
    auto res = attest(c.data);
    ASSERT_FALSE(res.has_value()) << c.what;
    EXPECT_TRUE(Is(res.error(), kErrAttestationRejected)) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(res.error().message(), c.want) << c.what;
    }
    if (c.also) {
      EXPECT_TRUE(Is(res.error(), *c.also)) << c.what << ": " << res.error().message();
      EXPECT_TRUE(res.error().message().starts_with(r + "identity: join token not found: "))
          << res.error().message();
    }
  }
  // None of them counted a use.
  EXPECT_EQ(store_->Get(ctx_, t.ID)->UsedCount, 0);
}

TEST_P(JoinTokenStoreTest, ExpiresAtItsExpiryInstant) {
  // A token is valid only while now is before ExpiresAt. Minted at 12:00 for 10 minutes, it is
  // refused at 12:10:00 exactly and accepted one nanosecond earlier. The refusal comes first, and
  // spare uses make sure that exhaustion plays no part.
  JoinToken t = create(mint("a1", 5, 10 * kMinute));
  *now_ = t.ExpiresAt;
  auto late = attest(t.Token);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), kErrJoinTokenExpired));
  EXPECT_EQ(late.error().message(), "identity: attestation rejected: identity: join token expired");
  *now_ = t.ExpiresAt - kNanosecond;
  auto just = attest(t.Token);
  EXPECT_TRUE(just.has_value()) << ErrText(just);
}

TEST_P(JoinTokenStoreTest, TokenWithoutAgentIsRefusedUncounted) {
  JoinToken t = create(mint(""));
  auto r = attest(t.Token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "identity: attestation rejected: token has no AgentID; any-agent tokens are v0.x "
            "scope");
  // The missing agent is noticed before the use is counted, so the single use is still there.
  EXPECT_EQ(store_->Get(ctx_, t.ID)->UsedCount, 0);

  // An agent id that cannot be a path segment fails after the use counted.
  JoinToken slash = create(mint("a/b", 2));
  auto bad = attest(slash.Token);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with(
      "identity: attestation rejected: build agent id: identity: invalid SPIFFE ID: "))
      << bad.error().message();
  // The use is not given back when building the agent id fails, so the count stands at 1 of 2.
  EXPECT_EQ(store_->Get(ctx_, slash.ID)->UsedCount, 1);
}

TEST_P(JoinTokenStoreTest, ConcurrentAttemptsNeverExceedMaxUses) {
  JoinToken t = create(mint("a1", 3));
  std::atomic<int> ok{0}, exhausted{0}, other{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 16; ++i) {
    // The threads wait for go so that their attempts overlap as much as possible instead of
    // running one after another as they are created.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto r = attest(t.Token);
      if (r) {
        ++ok;
      } else if (Is(r.error(), kErrJoinTokenExhausted)) {
        // A loser may see the limit when it reads the row or only when it tries to count its use.
        // Both must surface as the same sentinel; a different error is a failure.
        ++exhausted;
      } else {
        ++other;
        ADD_FAILURE() << r.error().message();
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  // 16 attempts on 3 uses leave 3 successes and 13 refusals. The stored count must agree, or a use
  // was lost or counted twice.
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(exhausted.load(), 13);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(store_->Get(ctx_, t.ID)->UsedCount, 3);
}

TEST_P(JoinTokenStoreTest, NoStoredValueHoldsThePlainToken) {
  JoinToken t = create(mint("a1", 2, 10 * kMinute, {{"role", "web"}}));
  // One successful use first, so that the rows are searched after an update as well as an insert.
  ASSERT_TRUE(attest(t.Token).has_value());
  auto values = storedValues();
  ASSERT_FALSE(values.empty());
  for (const auto& v : values) {
    EXPECT_EQ(v.find(t.Token), std::string::npos) << "stored value holds the token: " << v;
    // The prefix is stored in clear on purpose, so the 31 characters after it are searched for on
    // their own; the search for the whole token would miss a stored tail.
    EXPECT_EQ(v.find(t.Token.substr(kJoinTokenPrefixLength)), std::string::npos) << v;
  }
  auto listed = store_->List(ctx_, {});
  ASSERT_TRUE(listed.has_value()) << ErrText(listed);
  for (const auto& l : *listed) EXPECT_TRUE(l.Token.empty());
  EXPECT_TRUE(store_->Lookup(ctx_, t.Prefix)->Token.empty());
}

TEST_P(JoinTokenStoreTest, CreateChecksAndUniqueness) {
  const std::string p = "identity: invalid join token: ";
  struct Case {
    const char* what;
    std::function<void(JoinToken&)> change;
    std::string want;
  };
  // Each case spoils one field of an otherwise valid token, so the message shows which check
  // refused it.
  const std::vector<Case> cases = {
      {"no id", [](auto& t) { t.ID.clear(); }, p + "ID is required"},
      {"no prefix", [](auto& t) { t.Prefix.clear(); }, p + "Prefix is required"},
      {"no hash", [](auto& t) { t.Hash.clear(); }, p + "Hash is required"},
      {"no salt", [](auto& t) { t.Salt.clear(); }, p + "Salt is required"},
      {"no expiry", [](auto& t) { t.ExpiresAt = Time(); }, p + "ExpiresAt is required"},
      {"no uses", [](auto& t) { t.MaxUses = 0; }, p + "MaxUses must be > 0"},
  };
  for (const auto& c : cases) {
    JoinToken t = mint("a1");
    c.change(t);
    auto st = store_->Create(ctx_, t);
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_TRUE(Is(st.error(), kErrInvalidJoinToken)) << c.what;
    EXPECT_EQ(st.error().message(), c.want) << c.what;
  }

  JoinToken first = create(mint("a1"));
  // Each duplicate shares exactly one key with the first token and has a fresh value for the
  // other, so both uniqueness rules are tested separately.
  JoinToken same_prefix = mint("a2");
  same_prefix.Prefix = first.Prefix;
  JoinToken same_id = mint("a3");
  same_id.ID = first.ID;
  for (const JoinToken* dup : {&same_prefix, &same_id}) {
    auto st = store_->Create(ctx_, *dup);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), kErrJoinTokenExists)) << st.error().message();
    // Only the in-memory store says which key clashed; the state store reports a duplicate without
    // naming it.
    if (inMemory()) {
      EXPECT_EQ(st.error().message(),
                dup == &same_id
                    ? "identity: join token already exists: id=\"" + first.ID + "\""
                    : "identity: join token already exists: prefix=\"" + first.Prefix + "\"");
    }
  }
}

TEST_P(JoinTokenStoreTest, UnknownTokens) {
  const std::string nf = "identity: join token not found: ";
  auto get = store_->Get(ctx_, "nope");
  auto del = store_->Delete(ctx_, "nope");
  auto look = store_->Lookup(ctx_, "qmhub-join-nnnnnnnnn");
  auto mark = store_->MarkUsed(ctx_, "nope", kStart);
  // The four operations must share one sentinel, since callers test with Is and not by the text.
  for (const Error* e : {&get.error(), &del.error(), &look.error(), &mark.error()}) {
    EXPECT_TRUE(Is(*e, kErrJoinTokenNotFound)) << e->message();
  }
  // The state-backed store quotes the bare value where the in-memory one names the field. MarkUsed
  // is the exception: both say id=.
  EXPECT_EQ(get.error().message(), nf + (inMemory() ? "id=\"nope\"" : "\"nope\""));
  EXPECT_EQ(del.error().message(), nf + (inMemory() ? "id=\"nope\"" : "\"nope\""));
  EXPECT_EQ(look.error().message(),
            nf + (inMemory() ? "prefix=\"qmhub-join-nnnnnnnnn\"" : "\"qmhub-join-nnnnnnnnn\""));
  EXPECT_EQ(mark.error().message(), nf + "id=\"nope\"");

  JoinToken t = create(mint("a1"));
  ASSERT_TRUE(store_->Delete(ctx_, t.ID));
  // Deleting by id must also end the look-up by prefix, the path that attestation takes.
  EXPECT_TRUE(Is(store_->Lookup(ctx_, t.Prefix).error(), kErrJoinTokenNotFound));
}

TEST_P(JoinTokenStoreTest, CleanupRemovesOnlyExpired) {
  // The cleanup time is 13:00, exactly when the first token expires. Expiry at or before that time
  // is removed, and one step later stays.
  const Time t0 = kStart + kHour;
  JoinToken at = create(mint("a1", 1, kHour));
  // PostgreSQL keeps times to the microsecond, so the next instant it can
  // tell apart is one microsecond later.
  const Duration step = GetParam() == "postgresql" ? kMicrosecond : kNanosecond;
  JoinToken later = create(mint("a2", 1, kHour + step));
  JoinToken spent = create(mint("a3", 1, 2 * kHour));
  // Uses up the only use of a token that runs until 14:00, to show that cleanup goes by expiry
  // alone.
  ASSERT_TRUE(store_->MarkUsed(ctx_, spent.ID, kStart));
  ASSERT_EQ(at.ExpiresAt, t0);
  auto n = store_->Cleanup(ctx_, t0);
  ASSERT_TRUE(n.has_value()) << ErrText(n);
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(Is(store_->Get(ctx_, at.ID).error(), kErrJoinTokenNotFound));
  EXPECT_TRUE(store_->Get(ctx_, later.ID).has_value());
  EXPECT_TRUE(store_->Get(ctx_, spent.ID).has_value());  // spent but unexpired stays
}

TEST_P(JoinTokenStoreTest, ListOrderAndFilters) {
  // The two tokens differ in each filtered property: the older runs from 12:00 to 13:00 and is
  // spent below, the newer runs from 12:01 to 12:11 with 2 uses left.
  JoinToken older = create(mint("a1", 1, kHour, {}, kStart));
  JoinToken newer = create(mint("a2", 2, 10 * kMinute, {{"k", "v"}}, kStart + kMinute));
  ASSERT_TRUE(store_->MarkUsed(ctx_, older.ID, kStart + kMinute));

  auto all = store_->List(ctx_, {});
  ASSERT_TRUE(all.has_value()) << ErrText(all);
  ASSERT_EQ(all->size(), 2u);
  // Oldest first in memory; newest first from the state store.
  EXPECT_EQ((*all)[0].ID, inMemory() ? older.ID : newer.ID);
  // Picks the newer token whichever order the store uses, then checks that its fields came back
  // unchanged.
  const JoinToken& n = (*all)[inMemory() ? 1 : 0];
  EXPECT_EQ(n.Hash, newer.Hash);
  EXPECT_EQ(n.Salt, newer.Salt);
  EXPECT_EQ(n.TTL, 10 * kMinute);
  EXPECT_EQ(n.CreatedAt, newer.CreatedAt);
  EXPECT_EQ(n.ExpiresAt, newer.ExpiresAt);
  EXPECT_FALSE(n.UsedAt.has_value());
  EXPECT_EQ(n.MaxUses, 2);
  EXPECT_EQ(n.Metadata, newer.Metadata);

  struct Case {
    const char* what;
    ListJoinTokensFilter filter;
    std::vector<std::string> ids;
  };
  auto filter = [](std::string agent, bool unused, Time unexpired_at) {
    ListJoinTokensFilter f;
    f.AgentID = std::move(agent);
    f.Unused = unused;
    f.UnexpiredAt = unexpired_at;
    return f;
  };
  // At 12:30 only the older token is still unexpired. At 13:00, its own expiry, none is left,
  // because a row must expire strictly after the given time to be listed.
  const std::vector<Case> cases = {
      {"agent", filter("a1", false, Time()), {older.ID}},
      {"unused", filter("", true, Time()), {newer.ID}},
      {"unexpired", filter("", false, kStart + 30 * kMinute), {older.ID}},
      {"unexpired at the expiry", filter("", false, older.ExpiresAt), {}},
  };
  for (const auto& c : cases) {
    auto got = store_->List(ctx_, c.filter);
    ASSERT_TRUE(got.has_value()) << c.what;
    std::vector<std::string> ids;
    for (const auto& t : *got) ids.push_back(t.ID);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

// The parameter doubles as the test name suffix, so a new kind must be made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, JoinTokenStoreTest,
                         ::testing::Values("memory", "state", "sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// ---- what only the state-backed store does ----

class StateJoinTokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewStateJoinTokenStore(fake_);
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }
  Context ctx_;
  // Kept beside the store that wraps it, so a test can read the raw rows and set faults while the
  // store is in use.
  std::shared_ptr<testing::FakeStateJoinTokens> fake_ =
      std::make_shared<testing::FakeStateJoinTokens>();
  std::unique_ptr<StateJoinTokenStore> store_;
};

TEST_F(StateJoinTokenStoreTest, DuplicatesKeepTheStoreMessage) {
  JoinToken t = mint("a1");
  ASSERT_TRUE(store_->Create(ctx_, t));
  auto st = store_->Create(ctx_, t);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrJoinTokenExists));
  EXPECT_FALSE(Is(st.error(), state::kErrDuplicateRecord));  // kept as text only
  EXPECT_EQ(st.error().message(),
            "identity: join token already exists: state: CreateJoinToken: state: duplicate "
            "record");
  // The second Create left the first row alone. A token never used is stored with a zero UsedAt,
  // which stands for the empty optional of JoinToken.
  auto row = fake_->Rows().at(0);
  EXPECT_EQ(row.UsedAt, Time());
  EXPECT_EQ(row.TTL, t.TTL);
}

TEST_F(StateJoinTokenStoreTest, MarkUsedTellsWhyNothingChanged) {
  // Two uses and none spent, so exhaustion can't explain an update that changes nothing.
  JoinToken t = mint("a1", 2);
  ASSERT_TRUE(store_->Create(ctx_, t));

  // Nothing changed although uses are left.
  fake_->mark_used_override = [] { return Status(Unexpected(Error(state::kErrNotFound))); };
  // When the update reports kErrNotFound, MarkUsed reads the row again to tell a missing token
  // from an exhausted one. Here the row exists with uses left, so neither reason fits and a
  // separate error is given.
  auto odd = store_->MarkUsed(ctx_, t.ID, kStart);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(),
            "state-backed mark used: UPDATE returned 0 rows but record not exhausted");

  // The second read fails.
  fake_->get_fails = true;
  // With the reason unreadable, the read's error is reported under its own label rather than
  // guessed to be not found or exhausted.
  auto get_failed = store_->MarkUsed(ctx_, t.ID, kStart);
  ASSERT_FALSE(get_failed.has_value());
  EXPECT_EQ(get_failed.error().message(),
            "state-backed mark used (post-fail get): state: GetJoinToken: connection lost");
  // Cleared so that the next case sees only the failure of the update.
  fake_->get_fails = false;

  // Another failure of the update passes through wrapped.
  fake_->mark_used_override = [] { return Status(Unexpected(Error("state: busy"))); };
  auto busy = store_->MarkUsed(ctx_, t.ID, kStart);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "state-backed mark used: state: busy");

  fake_->get_fails = true;
  // A failed read is wrapped with its text and not turned into a not-found answer, which would
  // make a lost connection look like a missing token.
  auto read = store_->Get(ctx_, t.ID);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "state-backed: state: GetJoinToken: connection lost");
}

}  // namespace
}  // namespace qmhub::identity
