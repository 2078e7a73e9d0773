/*
 * Drives an EmbeddedProvider through construction, start, trust bundle delivery, SVID issuance,
 * attestation, join tokens and stop, and checks its results, error texts and sentinels. The
 * fixture builds a working configuration from a temporary CA directory, a hand-moved clock and a
 * join token store; a test alters what it needs and then starts the provider. The clock and the
 * store are shared between test and provider, so time and store failures can be steered while the
 * provider runs. Providers are locals of the test bodies and so are destroyed before the fixture
 * they borrow the clock from.
 */
#include "identity/provider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "identity/attestor.h"
#include "identity/errors.h"
#include "identity/join_token.h"
#include "kit/encoding.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;
using testing::TempDir;

// Upper bound on waits for a watcher. It is spent in full only when an expected bundle or close
// does not arrive, so a generous value costs a passing run nothing.
constexpr auto kWait = 30 * kSecond;

// A clock the test moves by hand.
class TestClock {
 public:
  // Called through the Clock hook in the provider's configuration, possibly from a rotator thread
  // while the test calls Advance, hence the lock.
  Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The read and the write of now_ happen under one lock, so a concurrent Now sees the time before
  // or after the step, not a torn value.
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }

 private:
  std::mutex mu_;
  // Begins at the real time and then stands still until Advance. That stillness is what allows
  // exact comparisons such as StartedAt() == clock_.Now().
  Time now_ = Time::Now();
};

// Passes everything to an in-memory store, except Create, whose failure the
// test can choose.
class ChoosableStore final : public JoinTokenStore {
 public:
  Result<int64_t> Cleanup(const Context& c, const Time& now) override {
    return inner.Cleanup(c, now);
  }
  // A chosen error returns before the inner store is touched, so a failed Create leaves no record
  // behind. The error is not consumed: later calls keep failing until the test resets
  // create_error.
  Status Create(const Context& c, const JoinToken& t) override {
    if (!create_error.empty()) return Unexpected(create_error);
    return inner.Create(c, t);
  }
  Status Delete(const Context& c, std::string_view id) override { return inner.Delete(c, id); }
  Result<JoinToken> Get(const Context& c, std::string_view id) override { return inner.Get(c, id); }
  Result<std::vector<JoinToken>> List(const Context& c, const ListJoinTokensFilter& f) override {
    return inner.List(c, f);
  }
  Result<JoinToken> Lookup(const Context& c, std::string_view p) override {
    return inner.Lookup(c, p);
  }
  Status MarkUsed(const Context& c, std::string_view id, const Time& at) override {
    return inner.MarkUsed(c, id, at);
  }

  InMemoryJoinTokenStore inner;
  // Empty means Create passes through. It has no lock, so set it only while no other thread can be
  // creating tokens.
  Error create_error;
};

// Accepts whatever it is given and returns an empty result. The construction cases need only its
// type string, which may be empty or repeated.
class FixedAttestor final : public Attestor {
 public:
  explicit FixedAttestor(AttestorType type) : type_(std::move(type)) {}
  Result<AttestResult> Attest(const Context&, std::string_view) override { return AttestResult{}; }
  AttestorType Type() const override { return type_; }

 private:
  AttestorType type_;
};

// Each test gets its own fixture object, so CA files, clock movements and stored tokens do not
// carry over from one test to the next.
class ProviderTest : public ::testing::Test {
 protected:
  // Returns a configuration that is valid as it stands. Each call opens the same "ca" directory,
  // so a test that wants a second provider with a separate CA must replace Storage. An empty
  // key_type leaves the choice to the CA's default.
  EmbeddedProviderConfig Config(std::string key_type = {}) {
    auto storage = NewFileCAStorage(dir_.File("ca"));
    EXPECT_TRUE(storage.has_value()) << ErrText(storage);
    EmbeddedProviderConfig cfg;
    cfg.CAConfig.TrustDomain = "example.org";
    cfg.CAConfig.KeyType = std::move(key_type);
    cfg.Storage = std::shared_ptr<CAStorage>(std::move(*storage));
    // Captures the fixture by pointer, so a provider built from this configuration must not
    // outlive the test object.
    cfg.Clock = [this] { return clock_.Now(); };
    cfg.JoinTokenStore = store_;
    return cfg;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Failed
  // construction yields nullptr, which callers catch with ASSERT_TRUE(p); a failed Start is
  // recorded, but the provider is still returned.
  std::unique_ptr<EmbeddedProvider> Started(EmbeddedProviderConfig cfg) {
    auto p = NewEmbeddedProvider(std::move(cfg));
    EXPECT_TRUE(p.has_value()) << ErrText(p);
    if (!p) return nullptr;
    auto st = (*p)->Start(Context::Background());
    EXPECT_TRUE(st.has_value()) << ErrText(st);
    return std::move(*p);
  }
  std::unique_ptr<EmbeddedProvider> Started() { return Started(Config()); }

  // Expects exactly one JWT authority and returns its key ID, the map key. With none it records a
  // failure and returns an empty string instead of dereferencing begin().
  static std::string KeyID(const TrustBundle& b) {
    auto keys = b.JWTAuthorities();
    EXPECT_EQ(keys.size(), 1u);
    return keys.empty() ? std::string() : keys.begin()->first;
  }

  TempDir dir_;
  TestClock clock_;
  std::shared_ptr<ChoosableStore> store_ = std::make_shared<ChoosableStore>();
};

// ---- construction ----

TEST_F(ProviderTest, ConstructionRefusesBadConfigurations) {
  // One defect applied to an otherwise valid configuration, with the complete error text it must
  // produce.
  struct Case {
    const char* name;
    std::function<void(EmbeddedProviderConfig&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no storage", [](auto& c) { c.Storage = nullptr; },
       "identity: invalid Provider: Storage is required"},
      {"no trust domain", [](auto& c) { c.CAConfig.TrustDomain.clear(); },
       "identity: invalid Provider: CAConfig.TrustDomain is required"},
      {"nil attestor",
       [](auto& c) {
         // The valid attestor in front shows that the message carries the position of the bad
         // entry: the null is at index 1, so the text says Attestors[1].
         c.Attestors = {std::make_shared<FixedAttestor>("a"), nullptr};
       },
       "identity: invalid Provider: Attestors[1] is nil"},
      {"empty type", [](auto& c) { c.Attestors = {std::make_shared<FixedAttestor>("")}; },
       "identity: invalid Provider: Attestors[0].Type() is empty"},
      {"duplicate type",
       [](auto& c) {
         // With types x, y, x the error names index 2, the later of the two equal entries, not
         // index 0.
         c.Attestors = {std::make_shared<FixedAttestor>("x"), std::make_shared<FixedAttestor>("y"),
                        std::make_shared<FixedAttestor>("x")};
       },
       "identity: invalid Provider: Attestors[2] duplicates type \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that one case's defect cannot leak into the next.
    auto cfg = Config();
    c.change(cfg);
    auto p = NewEmbeddedProvider(std::move(cfg));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.want);
    EXPECT_TRUE(Is(p.error(), kErrInvalidProvider));
  }
}

// ---- start and stop ----

TEST_F(ProviderTest, StartsOnceAndNeverAfterStop) {
  auto p = Started();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Running());
  // Holds exactly because the test clock has not moved since Start.
  EXPECT_EQ(p->StartedAt(), clock_.Now());

  auto again = p->Start(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "identity: invalid Provider: already started");
  EXPECT_TRUE(Is(again.error(), kErrInvalidProvider));

  EXPECT_TRUE(p->Stop(Context::Background()).has_value());
  // A second Stop must succeed as well, so callers may stop without tracking whether it was done
  // before.
  EXPECT_TRUE(p->Stop(Context::Background()).has_value());
  // Stopping does not make the provider startable again. The message differs from the one for a
  // running provider, which lets a caller tell the two refusals apart.
  auto after = p->Start(Context::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(),
            "identity: invalid Provider: provider already stopped (build a fresh one)");
  EXPECT_TRUE(Is(after.error(), kErrInvalidProvider));
}

TEST_F(ProviderTest, ConcurrentStartsLetExactlyOneThrough) {
  auto p = NewEmbeddedProvider(Config());
  ASSERT_TRUE(p.has_value()) << ErrText(p);
  // An outcome other than success or "already started" raises neither counter, so the totals of 1
  // and 3 below also rule out unexpected errors.
  std::atomic<int> ok{0}, already{0};
  {
    // The jthread destructors join at the end of this block, so the counters are final when they
    // are read after it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto st = (*p)->Start(Context::Background());
        if (st) {
          ++ok;
        } else if (st.error().message() == "identity: invalid Provider: already started") {
          ++already;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(already.load(), 3);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // Overlapping Stop calls must each report success, including those that lose the race.
      threads.emplace_back([&] { EXPECT_TRUE((*p)->Stop(Context::Background()).has_value()); });
    }
  }
  EXPECT_FALSE((*p)->Running());
}

TEST_F(ProviderTest, NegativeRotatorIntervalFailsStartAndLeavesItStarted) {
  auto cfg = Config();
  // Construction accepts the negative interval; it is refused only when Start sets up the rotator.
  cfg.RotatorInterval = -kSecond;
  auto p = NewEmbeddedProvider(std::move(cfg));
  ASSERT_TRUE(p.has_value()) << ErrText(p);
  auto st = (*p)->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("identity: invalid Provider: rotator: "))
      << st.error().message();
  EXPECT_TRUE(Is(st.error(), kErrInvalidProvider));
  // A failed Start still uses up the provider's single start. The retry reports "already started"
  // instead of repeating the rotator error, so recovery means building a new provider.
  auto again = (*p)->Start(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "identity: invalid Provider: already started");
}

// Every guarded operation answers the bare sentinel before Start and after
// Stop; the unguarded readers still answer.
TEST_F(ProviderTest, NotRunningAnswersTheBareSentinel) {
  auto fresh = NewEmbeddedProvider(Config());
  ASSERT_TRUE(fresh.has_value()) << ErrText(fresh);
  auto stopped = Started();
  ASSERT_TRUE(stopped);
  // Read before Stop, to be compared at the end with what the stopped provider still reports.
  const Time started_at = stopped->StartedAt();
  ASSERT_TRUE(stopped->Stop(Context::Background()).has_value());

  auto id = *AgentID("example.org", "web-01");
  for (EmbeddedProvider* p : {fresh->get(), stopped.get()}) {
    const auto ctx = Context::Background();
    std::vector<std::pair<const char*, Error>> errs;
    // Generic because the operations return different result types. An unexpected success is
    // recorded without ending the test, so the remaining operations are still checked.
    auto collect = [&](const char* name, const auto& r) {
      if (r.has_value()) {
        ADD_FAILURE() << name << " succeeded";
      } else {
        errs.emplace_back(name, r.error());
      }
    };
    collect("Health", p->Health(ctx));
    collect("GetTrustBundle", p->GetTrustBundle(ctx));
    collect("WatchTrustBundle", p->WatchTrustBundle(ctx));
    collect("IssueX509SVID", p->IssueX509SVID(ctx, {.ID = id}));
    collect("IssueJWTSVID", p->IssueJWTSVID(ctx, {.ID = id, .Audience = {"api"}}));
    collect("Attest", p->Attest(ctx, {.Type = "join_token", .Data = "x"}));
    collect("CreateJoinToken", p->CreateJoinToken(ctx, {.AgentID = "web-01"}));
    collect("ListJoinTokens", p->ListJoinTokens(ctx, {}));
    collect("DeleteJoinToken", p->DeleteJoinToken(ctx, "some-id"));
    collect("RotateSigningCA", p->RotateSigningCA(ctx));
    for (const auto& [name, err] : errs) {
      // Compares the sentinel's address with the global object, where tests of wrapped errors use
      // Is. The callers of these operations should receive kErrProviderNotRunning itself, with no
      // added context.
      EXPECT_EQ(err.sentinel(), &kErrProviderNotRunning) << name << ": " << err.message();
    }
    EXPECT_EQ(p->Manager(), nullptr);
    EXPECT_EQ(p->JoinTokens(), nullptr);
    EXPECT_EQ(p->WatcherCount(), 0);
    EXPECT_EQ(p->TrustDomain(), "example.org");
  }
  // The start time is zero until Start has run and, as the next check shows, survives Stop.
  EXPECT_TRUE((*fresh)->StartedAt().IsZero());
  EXPECT_EQ(stopped->StartedAt(), started_at);
}

// ---- the bundle, rotation and watchers ----

TEST_F(ProviderTest, BundleCarriesRootAndCurrentSigningKey) {
  auto p = Started();
  ASSERT_TRUE(p);
  auto b = p->GetTrustBundle(Context::Background());
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  auto manager = p->Manager();
  ASSERT_TRUE(manager);
  auto roots = b->X509Authorities();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_TRUE(roots[0].Equal(manager->RootCertificate()));

  CAPair signing = manager->SigningCA();
  std::string kid = KeyID(*b);
  EXPECT_EQ(kid, SigningKeyID(signing.Cert));
  // The serial's leading eight bytes: its hex text, padded to whole bytes.
  std::string hex = signing.Cert.SerialHex();
  // For example, "abc" becomes "0abc", and "0001f" becomes "00001f" and then, once zero bytes are
  // stripped, "1f". Padding must come first, or the two-digit steps would cut across byte
  // boundaries. The sixteen digits taken below are eight bytes; a shorter serial is used whole.
  if (hex.size() % 2 == 1) hex.insert(0, "0");
  while (hex.starts_with("00")) hex.erase(0, 2);
  EXPECT_EQ(kid, "qx-signing-" + hex.substr(0, 16));
  EXPECT_TRUE(b->FindJWTAuthority(kid)->Equal(signing.Cert.PublicKey()));

  // The copy is the caller's.
  b->RemoveJWTAuthority(kid);
  // The key was removed from the first copy only, so a fresh request must still contain it.
  EXPECT_EQ(KeyID(*p->GetTrustBundle(Context::Background())), kid);
}

TEST_F(ProviderTest, RotationReplacesTheJWTAuthorityAndReachesWatchers) {
  auto p = Started();
  ASSERT_TRUE(p);
  const auto bg = Context::Background();
  const std::string old_kid = KeyID(*p->GetTrustBundle(bg));

  auto reader = p->WatchTrustBundle(bg);
  // Left unread through both rotations, to show that a watcher nobody drains neither holds up
  // RotateSigningCA nor loses its first bundle.
  auto idle = p->WatchTrustBundle(bg);
  ASSERT_TRUE(reader.has_value() && idle.has_value());
  EXPECT_EQ(p->WatcherCount(), 2);
  // A new watcher is handed the current bundle without waiting for a rotation, so a receive with
  // no deadline is expected to return here.
  auto primed = (*reader)->Receive(bg);
  ASSERT_TRUE(primed.has_value());
  EXPECT_EQ(KeyID(*primed), old_kid);

  // Collects the key IDs seen so far. The second pass therefore checks the new key against both
  // the original and the first rotated one, so a retired key cannot reappear unnoticed.
  std::vector<std::string> kids{old_kid};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(p->RotateSigningCA(bg).has_value());
    auto b = p->GetTrustBundle(bg);
    ASSERT_TRUE(b.has_value());
    const std::string kid = KeyID(*b);
    for (const auto& earlier : kids) {
      EXPECT_NE(kid, earlier);
      EXPECT_FALSE(b->HasJWTAuthority(earlier));
    }
    EXPECT_EQ(kid, SigningKeyID(p->Manager()->SigningCA().Cert));
    kids.push_back(kid);

    // The deadline turns a missing publication into a test failure instead of a hang. The reader
    // is drained in each pass, so the next rotation finds it empty.
    auto [ctx, cancel] = WithTimeout(bg, kWait);
    auto seen = (*reader)->Receive(ctx);
    cancel();
    ASSERT_TRUE(seen.has_value()) << ErrText(seen);
    EXPECT_EQ(KeyID(*seen), kid);
  }

  // The watcher that never read keeps the bundle it was primed with.
  auto kept = (*idle)->Receive(bg);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(KeyID(*kept), old_kid);
}

TEST_F(ProviderTest, WatcherWhoseContextEndsIsDroppedAndStopClosesTheRest) {
  auto p = Started();
  ASSERT_TRUE(p);
  const auto bg = Context::Background();
  // Only the first watcher is tied to this cancellable context; the second uses the background
  // context and ends with Stop.
  auto [wctx, cancel] = WithCancel(bg);
  auto dropped = p->WatchTrustBundle(wctx);
  auto stays = p->WatchTrustBundle(bg);
  ASSERT_TRUE(dropped.has_value() && stays.has_value());
  EXPECT_EQ(p->WatcherCount(), 2);

  cancel();
  // The primed bundle is still handed out, then the channel reports closed.
  auto [ctx, done] = WithTimeout(bg, kWait);
  EXPECT_TRUE((*dropped)->Receive(ctx).has_value());
  // Waits until the provider has reacted to the cancellation, which gives the count check below a
  // definite point to follow.
  auto end = (*dropped)->Receive(ctx);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), kErrChannelClosed)) << end.error().message();
  // Read straight after the close was seen, so the provider has to take the watcher out of its
  // count before the close becomes visible to the receiver.
  EXPECT_EQ(p->WatcherCount(), 1);

  // Rotations go on without the dropped watcher.
  ASSERT_TRUE(p->RotateSigningCA(bg).has_value());
  EXPECT_EQ(p->WatcherCount(), 1);

  ASSERT_TRUE(p->Stop(bg).has_value());
  // Checked with no wait, so Stop must have released the remaining watcher by the time it returns.
  EXPECT_EQ(p->WatcherCount(), 0);
  EXPECT_TRUE((*stays)->Receive(ctx).has_value());  // the primed bundle
  auto closed = (*stays)->Receive(ctx);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(Is(closed.error(), kErrChannelClosed)) << closed.error().message();
  done();
}

// The rotator's own rotations republish the bundle too.
TEST_F(ProviderTest, RotatorRotationsReachWatchers) {
  auto cfg = Config();
  // The signing CA becomes due once the clock moves 90 minutes on.
  cfg.CAConfig.SigningCATTL = 2 * kHour;
  // A two-hour lifetime with rotation one hour before expiry puts the due point at one hour.
  // Advancing 90 minutes passes it and leaves 30 minutes of the CA's life, so the certificate is
  // due but not yet expired.
  cfg.CAConfig.RotateBefore = kHour;
  cfg.CAConfig.MaxSVIDTTL = kHour;
  // The test clock does not tick by itself, so the rotator's passes have to follow real time. A
  // short interval gives it many chances to notice the advanced clock within kWait.
  cfg.RotatorInterval = 20 * std::chrono::milliseconds(1);
  auto p = Started(std::move(cfg));
  ASSERT_TRUE(p);
  const auto bg = Context::Background();
  auto watch = p->WatchTrustBundle(bg);
  ASSERT_TRUE(watch.has_value());
  auto [ctx, cancel] = WithTimeout(bg, kWait);
  // The primed bundle must be taken before the clock moves. An unread watcher keeps its first
  // bundle, so the rotated one might otherwise not be delivered.
  auto primed = (*watch)->Receive(ctx);
  ASSERT_TRUE(primed.has_value());
  clock_.Advance(90 * kMinute);
  auto next = (*watch)->Receive(ctx);
  cancel();
  ASSERT_TRUE(next.has_value()) << ErrText(next);
  EXPECT_NE(KeyID(*next), KeyID(*primed));
  EXPECT_TRUE(p->Stop(bg).has_value());
}

// ---- SVIDs ----

TEST_F(ProviderTest, X509SVIDUsesTheCAKeyTypeAndChainsToTheSigningCA) {
  // The request below names no key type, so the 384-bit subject key can only come from the CA's
  // setting.
  auto p = Started(Config(std::string(kKeyTypeECDSAP384)));
  ASSERT_TRUE(p);
  auto id = *AgentID("example.org", "web-01");
  auto svid = p->IssueX509SVID(Context::Background(), {.ID = id, .Hint = "enrol"});
  ASSERT_TRUE(svid.has_value()) << ErrText(svid);
  EXPECT_EQ(svid->SPIFFEID(), id);
  EXPECT_EQ(svid->Hint(), "enrol");
  EXPECT_EQ(EVP_PKEY_get_bits(svid->PrivateKey().native()), 384);
  auto chain = svid->Chain();
  // Two certificates: the SVID's own first, then the signing CA that issued it.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_TRUE(chain[1].Equal(p->Manager()->SigningCA().Cert));
  // The CA's default lifetime of one hour.
  EXPECT_EQ(svid->Lifetime(), kHour);

  // A key type in the request takes precedence over the CA's P-384.
  auto p256 = p->IssueX509SVID(Context::Background(), {.ID = id, .KeyType = "ecdsa-p256"});
  ASSERT_TRUE(p256.has_value()) << ErrText(p256);
  EXPECT_EQ(EVP_PKEY_get_bits(p256->PrivateKey().native()), 256);
}

TEST_F(ProviderTest, X509SVIDRefusals) {
  auto p = Started();
  ASSERT_TRUE(p);
  // The empty request is refused by the ID check, before key type or lifetime come into play.
  auto empty = p->IssueX509SVID(Context::Background(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "identity: invalid Provider: ID is required");

  auto bad = p->IssueX509SVID(Context::Background(),
                              {.ID = *AgentID("example.org", "a"), .KeyType = "dsa-512"});
  ASSERT_FALSE(bad.has_value());
  // Only the provider's own prefix is pinned; the rest is the reason given for rejecting
  // "dsa-512".
  EXPECT_TRUE(bad.error().message().starts_with("identity: invalid Provider: subject key: "))
      << bad.error().message();
  EXPECT_TRUE(Is(bad.error(), kErrInvalidProvider));
}

TEST_F(ProviderTest, JWTSVIDIsSignedUnderTheBundleKeyIDWithCappedLifetime) {
  auto cfg = Config();
  // Raised above the one-hour default so that the default and the cap give different lifetimes in
  // the cases below.
  cfg.CAConfig.MaxSVIDTTL = 2 * kHour;
  auto p = Started(std::move(cfg));
  ASSERT_TRUE(p);
  auto id = *AgentID("example.org", "web-01");
  const std::string kid = KeyID(*p->GetTrustBundle(Context::Background()));

  // The lifetime requested and the lifetime the issued token must have.
  struct Case {
    Duration ask;
    Duration want;
  };
  // Zero takes the one-hour default, 10 minutes is kept, and 5 hours is cut to the 2-hour maximum.
  // An overlong request is shortened without an error, unlike a join token's TTL, which is
  // refused.
  for (const Case& c :
       {Case{0 * kSecond, kHour}, Case{10 * kMinute, 10 * kMinute}, Case{5 * kHour, 2 * kHour}}) {
    auto svid =
        p->IssueJWTSVID(Context::Background(), {.ID = id, .Audience = {"api"}, .TTL = c.ask});
    ASSERT_TRUE(svid.has_value()) << ErrText(svid);
    EXPECT_EQ(svid->Lifetime(), c.want);
    EXPECT_EQ(svid->IssuedAt(), clock_.Now());
    // The header is the part of the compact token before the first dot, in unpadded base64url.
    auto header =
        Base64Decode(svid->Token().substr(0, svid->Token().find('.')), Base64Variant::kRawURL);
    ASSERT_TRUE(header.has_value());
    // A plain text search, so it depends on the header's JSON having no space after the colon. The
    // key ID has to match the bundle's for a verifier to find the right public key.
    EXPECT_NE(header->find("\"kid\":\"" + kid + "\""), std::string::npos) << *header;
  }
}

// ---- attestation ----

TEST_F(ProviderTest, AttestDispatchesByType) {
  {
    // With no attestors configured at all the answer is kErrNoAttestors, distinct from the error
    // further down for a type that none of the configured attestors handles.
    auto p = Started();
    ASSERT_TRUE(p);
    auto r = p->Attest(Context::Background(), {.Type = "join_token", .Data = "x"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().sentinel(), &kErrNoAttestors);
  }
  // Given the same store and clock as the provider, so a token minted through the provider can be
  // found here and its expiry is judged by the same time.
  auto attestor = NewJoinTokenAttestor(store_, "example.org", [this] { return clock_.Now(); });
  ASSERT_TRUE(attestor.has_value()) << ErrText(attestor);
  auto cfg = Config();
  cfg.Attestors = {std::shared_ptr<Attestor>(std::move(*attestor))};
  // The first provider already wrote its CA under dir_, so the second gets a directory of its own.
  // It is declared before that provider and is therefore removed after it.
  TempDir other;
  auto storage = NewFileCAStorage(other.File("ca"));
  cfg.Storage = std::shared_ptr<CAStorage>(std::move(*storage));
  auto p = Started(std::move(cfg));
  ASSERT_TRUE(p);

  auto unknown = p->Attest(Context::Background(), {.Type = "tpm", .Data = "x"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "identity: no attestor configured for type: type=\"tpm\"");
  EXPECT_TRUE(Is(unknown.error(), kErrNoAttestorForType));

  auto token = p->CreateJoinToken(Context::Background(), {.AgentID = "web-01"});
  ASSERT_TRUE(token.has_value()) << ErrText(token);
  // The plain token is available from the CreateJoinToken result only; listed records leave it
  // empty.
  auto r = p->Attest(Context::Background(), {.Type = "join_token", .Data = token->Token});
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->ID.String(), "spiffe://example.org/agent/web-01");
}

// ---- join tokens ----

TEST_F(ProviderTest, JoinTokenMintingAppliesDefaultsAndLimits) {
  auto p = Started();
  ASSERT_TRUE(p);
  const auto bg = Context::Background();
  struct Case {
    const char* name;
    Duration ttl;
    int64_t max_uses;
    Duration want_ttl;
    int64_t want_uses;
  };
  // Zero and negative values both fall back to 5 minutes and one use. The 24-hour maximum is
  // inclusive.
  const std::vector<Case> accepted = {
      {"defaults", 0 * kSecond, 0, 5 * kMinute, 1},
      {"negative", -kHour, -3, 5 * kMinute, 1},
      {"exactly the maximum", 24 * kHour, 7, 24 * kHour, 7},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    auto t = p->CreateJoinToken(
        bg,
        {.TTL = c.ttl, .AgentID = "web-01", .MaxUses = c.max_uses, .Metadata = {{"rack", "r1"}}});
    ASSERT_TRUE(t.has_value()) << ErrText(t);
    EXPECT_EQ(t->TTL, c.want_ttl);
    EXPECT_EQ(t->CreatedAt, clock_.Now());
    EXPECT_EQ(t->ExpiresAt, t->CreatedAt + c.want_ttl);
    EXPECT_EQ(t->MaxUses, c.want_uses);
    EXPECT_EQ(t->UsedCount, 0);
    EXPECT_FALSE(t->UsedAt.has_value());
    // The prefix "qmhub-join-" is 11 characters, followed by 40 more.
    EXPECT_EQ(t->Token.size(), 51u);
    EXPECT_TRUE(t->Token.starts_with("qmhub-join-"));
    // Twenty characters cover the fixed 11 and the first 9 that vary, which is what allows the
    // prefix to tell tokens apart in a lookup.
    EXPECT_EQ(t->Prefix, t->Token.substr(0, 20));
    EXPECT_EQ(t->Salt.size(), 16u);
    // Recomputed from the returned salt and the whole token, prefix included, so it fails if the
    // hash covers only part of the text.
    EXPECT_EQ(t->Hash, saltedHash(t->Salt, t->Token));
    EXPECT_EQ(t->ID.size(), 36u);
    // In the 36-character UUID text, index 14 follows 8 digits, a dash, 4 digits and another dash.
    // That is the version digit, 4 for a random UUID.
    EXPECT_EQ(t->ID[14], '4');
    EXPECT_EQ(t->Metadata.at("rack"), "r1");
  }

  // One nanosecond over the maximum is refused, not rounded or cut down to it.
  auto over = p->CreateJoinToken(bg, {.TTL = 24 * kHour + kNanosecond, .AgentID = "web-01"});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "identity: invalid Provider: TTL 24h0m0.000000001s exceeds max 24h0m0s");

  // Listed records never carry the plain token.
  auto list = p->ListJoinTokens(bg, {});
  ASSERT_TRUE(list.has_value()) << ErrText(list);
  // The count equals the accepted cases, so the refused request above left no record.
  ASSERT_EQ(list->size(), accepted.size());
  for (const auto& t : *list) {
    EXPECT_TRUE(t.Token.empty());
    EXPECT_EQ(t.Hash.size(), 32u);
  }
}

TEST_F(ProviderTest, JoinTokenStoreFailures) {
  auto p = Started();
  ASSERT_TRUE(p);
  const auto bg = Context::Background();

  // A duplicate keeps both the provider's and the store's sentinel.
  store_->create_error = Errorf("{}: id=\"x\"", kErrJoinTokenExists);
  auto dup = p->CreateJoinToken(bg, {.AgentID = "web-01"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(),
            "identity: invalid Provider: identity: join token already exists: id=\"x\"");
  EXPECT_TRUE(Is(dup.error(), kErrInvalidProvider));
  EXPECT_TRUE(Is(dup.error(), kErrJoinTokenExists));
  // Without this reset the CreateJoinToken call further down would fail with the same duplicate
  // error.
  store_->create_error = Error();

  // An unknown ID is the store's own answer, not wrapped.
  auto missing = p->DeleteJoinToken(bg, "no-such-id");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrJoinTokenNotFound));
  EXPECT_FALSE(Is(missing.error(), kErrInvalidProvider));

  auto t = p->CreateJoinToken(bg, {.AgentID = "web-01"});
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(p->DeleteJoinToken(bg, t->ID).has_value());
  // An empty list shows both that the deletion took effect and that the earlier failed creation
  // stored nothing.
  EXPECT_TRUE(p->ListJoinTokens(bg, {})->empty());
}

TEST_F(ProviderTest, WithoutAStoreJoinTokenOperationsAnswerTheBareSentinel) {
  auto cfg = Config();
  // The store is optional: construction and Start still succeed, and only the join token
  // operations are refused.
  cfg.JoinTokenStore = nullptr;
  auto p = Started(std::move(cfg));
  ASSERT_TRUE(p);
  const auto bg = Context::Background();
  auto c = p->CreateJoinToken(bg, {.AgentID = "web-01"});
  auto l = p->ListJoinTokens(bg, {});
  auto d = p->DeleteJoinToken(bg, "x");
  ASSERT_FALSE(c.has_value() || l.has_value() || d.has_value());
  EXPECT_EQ(c.error().sentinel(), &kErrNoJoinTokenStore);
  EXPECT_EQ(l.error().sentinel(), &kErrNoJoinTokenStore);
  EXPECT_EQ(d.error().sentinel(), &kErrNoJoinTokenStore);
  // The provider is running here, so a null result means that no store was configured, not that
  // the provider is stopped.
  EXPECT_EQ(p->JoinTokens(), nullptr);
}

}  // namespace
}  // namespace qmhub::identity
