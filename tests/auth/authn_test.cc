// Principal, roles and API-key authentication: the key's hash, role and
// method names, credential extraction from "authorization", expiry, and the
// verifier over a real SQLite store.

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "auth/apikey.h"
#include "auth/auth.h"
#include "auth_testing.h"

namespace qmhub::auth {
namespace {

using testing::BearerContext;
using testing::FakeClock;
using testing::RequestContext;
using testing::SQLiteStore;

// Pins the path from an "authorization" value to a Principal: APIKeyAuthenticator picks the
// credential out of the request context, asks a KeyVerifier about it and weighs the returned
// expiry against its own clock. Extraction runs against an in-memory verifier that records what it
// was asked, so a refusal before the look-up can be told from one after it. StoreVerifier then
// runs over SQLite, where AddKey has written the hash and the role text that the look-up reads
// back. Failures are checked by exact text and by the sentinel they match with Is(), so both the
// wording and the class of an error are fixed here.
TEST(HashAPIKey, IsLowerHexSHA256) {
  EXPECT_EQ(HashAPIKey("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(HashAPIKey(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

TEST(Roles, ParseNamesAndOrder) {
  struct Case {
    std::string text;
    std::optional<Role> want;  // nullopt: fails
  };
  // Matching is exact: a capital letter or a leading blank is enough to fail. Parsing does not
  // undo RoleName either: the empty text gives kNone, while the name "none" is refused.
  const Case cases[] = {
      {"", Role::kNone},        {"readonly", Role::kReadOnly}, {"operator", Role::kOperator},
      {"admin", Role::kAdmin},  {"none", std::nullopt},        {"Admin", std::nullopt},
      {" admin", std::nullopt}, {"root", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<Role> r = ParseRole(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), "auth: unknown role \"" + c.text + "\"");
    }
  }
  EXPECT_EQ(RoleName(Role::kNone), "none");
  EXPECT_EQ(RoleName(Role::kReadOnly), "readonly");
  EXPECT_EQ(RoleName(Role::kOperator), "operator");
  EXPECT_EQ(RoleName(Role::kAdmin), "admin");
  // A value outside the enum must still yield a printable name; both name functions fall back to
  // "none".
  EXPECT_EQ(RoleName(static_cast<Role>(9)), "none");
  EXPECT_EQ(AuthMethodName(AuthMethod::kAPIKey), "api-key");
  EXPECT_EQ(AuthMethodName(AuthMethod::kJWT), "jwt");
  EXPECT_EQ(AuthMethodName(AuthMethod::kMTLS), "mtls");
  EXPECT_EQ(AuthMethodName(static_cast<AuthMethod>(7)), "none");

  Principal op;
  // Roles are ordered, and a principal has its own role and those below it: operator passes for
  // readonly but not for admin. A null principal passes only for kNone, so callers may ask without
  // checking for null first.
  op.Role = Role::kOperator;
  EXPECT_TRUE(op.HasRole(Role::kReadOnly));
  EXPECT_TRUE(op.HasRole(Role::kOperator));
  EXPECT_FALSE(op.HasRole(Role::kAdmin));
  EXPECT_TRUE(HasRole(nullptr, Role::kNone));
  EXPECT_FALSE(HasRole(nullptr, Role::kReadOnly));
}

TEST(PrincipalContext, TravelsWithTheContextAndItsChildren) {
  Context bare = Context::Background();
  EXPECT_EQ(PrincipalFromContext(bare), nullptr);
  Principal p;
  p.ID = "k1";
  p.Role = Role::kAdmin;
  Context with = WithPrincipal(bare, p);
  auto [child, cancel] = WithCancel(with);
  const Principal* got = PrincipalFromContext(child);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ID, "k1");
  EXPECT_EQ(got->Role, Role::kAdmin);
  // WithPrincipal returns a new context and leaves its parent alone, so one request's principal
  // cannot show up in the context it was derived from.
  EXPECT_EQ(PrincipalFromContext(bare), nullptr);
  cancel();
}

// Answers one key and counts every question.
class OneKeyVerifier final : public KeyVerifier {
 public:
  OneKeyVerifier(std::string key, VerifiedKey answer)
      : key_(std::move(key)), answer_(std::move(answer)) {}
  // Records the question before judging it, so a refused key is visible to the test as well as an
  // accepted one.
  Result<VerifiedKey> VerifyKey(const Context&, std::string_view key) override {
    ++calls;
    last_key = std::string(key);
    if (key != key_) return Unexpected(kErrInvalidCredentials);
    return answer_;
  }
  // Still 0 after Authenticate means that the credential was turned down before any look-up.
  std::atomic<int> calls{0};
  // The key exactly as the authenticator passed it on, after any prefix and blanks were removed;
  // an owned copy, since the view is only good during the call.
  std::string last_key;

 private:
  std::string key_;
  VerifiedKey answer_;
};

TEST(APIKeyAuthenticator, CredentialExtraction) {
  const std::string key = "k3yMaterialK3yMaterialK3yMaterial0123456789";
  struct Case {
    std::string name;
    Context ctx;
    bool want_ok;
    const Sentinel* want_err;
    // Whether the verifier must be asked at all, which separates "nothing usable was sent" from "a
    // key was sent and is wrong".
    bool asks_store;
  };
  // The rules behind the cases: only the first value counts; "Bearer " is stripped only in that
  // spelling; blanks around the rest are dropped, and nothing left means no credentials. Exactly
  // two dots is taken for a token, not a key, so "aaa.bbb.ccc" is reported as not found without a
  // look-up, while "aaa.bbb" and "a.b.c.d" go to the verifier as keys.
  std::vector<Case> cases = {
      {"bearer", BearerContext(key), true, nullptr, true},
      {"bare key", RequestContext({key}), true, nullptr, true},
      {"blanks around", RequestContext({"Bearer   " + key + " \t"}), true, nullptr, true},
      {"bare with blanks", RequestContext({"  " + key + "  "}), true, nullptr, true},
      {"first value only", RequestContext({"Bearer " + key, "Bearer nope"}), true, nullptr, true},
      {"second value ignored", RequestContext({"Bearer nope", "Bearer " + key}), false,
       &kErrInvalidCredentials, true},
      {"no metadata", Context::Background(), false, &kErrCredentialsNotFound, false},
      {"no authorization", RequestContext({}), false, &kErrCredentialsNotFound, false},
      {"empty value", RequestContext({""}), false, &kErrCredentialsNotFound, false},
      {"Bearer and blanks only", RequestContext({"Bearer      "}), false, &kErrCredentialsNotFound,
       false},
      {"lower-case scheme is part of the key", RequestContext({"bearer " + key}), false,
       &kErrInvalidCredentials, true},
      {"token shape: two dots", RequestContext({"Bearer aaa.bbb.ccc"}), false,
       &kErrCredentialsNotFound, false},
      {"one dot is a key", RequestContext({"Bearer aaa.bbb"}), false, &kErrInvalidCredentials,
       true},
      {"three dots is a key", RequestContext({"Bearer a.b.c.d"}), false, &kErrInvalidCredentials,
       true},
  };
  FakeClock clock;
  for (auto& c : cases) {
    // A fresh verifier for each case, so its call count starts at 0 and one case cannot answer for
    // another.
    auto verifier =
        std::make_shared<OneKeyVerifier>(key, VerifiedKey{"id-1", "ops", Role::kOperator, Time()});
    APIKeyAuthenticator authn(verifier, clock.AsClock());
    Result<Principal> p = authn.Authenticate(c.ctx);
    EXPECT_EQ(p.has_value(), c.want_ok) << c.name;
    if (!p && c.want_err) {
      EXPECT_TRUE(Is(p.error(), *c.want_err)) << c.name << ": " << p.error().message();
    }
    EXPECT_EQ(verifier->calls.load() > 0, c.asks_store) << c.name;
    // The unmatched scheme word is not dropped: the verifier gets the whole value, blank included,
    // and refuses it.
    if (c.name == "lower-case scheme is part of the key") {
      EXPECT_EQ(verifier->last_key, "bearer " + key);
    }
    if (p) {
      EXPECT_EQ(p->ID, "id-1");
      EXPECT_EQ(p->Name, "ops");
      EXPECT_EQ(p->Role, Role::kOperator);
      EXPECT_EQ(p->AuthMethod, AuthMethod::kAPIKey);
      EXPECT_TRUE(p->Metadata.empty());
      // Equality holds because the fake clock stands still; the time must come from the injected
      // clock, not the system's.
      EXPECT_EQ(p->AuthenticatedAt, clock.Now());
    }
  }
}

TEST(APIKeyAuthenticator, BearerWithBlanksOnlyNeverReachesTheStore) {
  SQLiteStore store;
  auto verifier = std::make_shared<StoreVerifier>(*store);
  APIKeyAuthenticator authn(verifier);
  // With the store closed, any look-up would fail with the store's error.
  ASSERT_TRUE(store->Close().has_value());
  // Once the prefix and blanks are gone nothing is left, which counts as no credential rather than
  // a wrong one.
  Result<Principal> p = authn.Authenticate(RequestContext({"Bearer    "}));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "auth: credentials not found");
}

TEST(APIKeyAuthenticator, ExpiresJustAfterItsInstant) {
  SQLiteStore store;
  // The sub-second part matters: if the store cut the expiry to whole seconds, the clock would
  // already be past it and the first check below would fail.
  const Time expiry = Time::Date(2024, 6, 1, 12, 0, 0, 500);
  store.AddKey("expiring-key", "admin", expiry);
  FakeClock clock(expiry);
  APIKeyAuthenticator authn(std::make_shared<StoreVerifier>(*store), clock.AsClock());

  Result<Principal> at = authn.Authenticate(BearerContext("expiring-key"));
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ(at->Role, Role::kAdmin);

  // One nanosecond is the smallest step past the expiry: a key is good while now is at or before
  // that instant, and refused from the next one on.
  clock.Advance(std::chrono::nanoseconds(1));
  Result<Principal> after = authn.Authenticate(BearerContext("expiring-key"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "auth: invalid credentials: api key expired");
  EXPECT_TRUE(Is(after.error(), kErrInvalidCredentials));
}

TEST(StoreVerifier, OverSQLite) {
  SQLiteStore store;
  const std::string ro_id = store.AddKey("readonly-key", "readonly");
  // The store accepts role text that means nothing to ParseRole, so a bad role comes to light only
  // when the key is verified.
  store.AddKey("none-key", "none");
  store.AddKey("empty-role-key", "");
  store.AddKey("odd-role-key", "superuser");
  StoreVerifier v(*store);
  const Context ctx = Context::Background();

  Result<VerifiedKey> ok = v.VerifyKey(ctx, "readonly-key");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->ID, ro_id);
  EXPECT_EQ(ok->Name, "name-of-" + ro_id);
  EXPECT_EQ(ok->Role, Role::kReadOnly);
  // AddKey's default expiry is the zero Time and must come back as zero, which stands for a key
  // without an expiry.
  EXPECT_TRUE(ok->ExpiresAt.IsZero());

  struct Case {
    std::string key;
    std::string want;
    const Sentinel* is;
  };
  // A stored role must name a real one. ParseRole accepts the empty text as kNone, so an empty
  // stored role needs its own refusal, with its own text; "none" and "superuser" fail as invalid.
  // The empty key is refused as missing, although it has a well-defined hash.
  const Case cases[] = {
      {"", "auth: credentials not found", &kErrCredentialsNotFound},
      {"unknown-key", "auth: invalid credentials", &kErrInvalidCredentials},
      {"none-key", "auth: invalid credentials: stored role \"none\" invalid",
       &kErrInvalidCredentials},
      {"empty-role-key", "auth: invalid credentials: stored role is empty",
       &kErrInvalidCredentials},
      {"odd-role-key", "auth: invalid credentials: stored role \"superuser\" invalid",
       &kErrInvalidCredentials},
  };
  for (const auto& c : cases) {
    Result<VerifiedKey> r = v.VerifyKey(ctx, c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(Is(r.error(), *c.is)) << c.key;
  }

  // A failing store is not a wrong key: its error comes through unchanged
  // and is not counted as invalid credentials.
  ASSERT_TRUE(store->Close().has_value());
  Result<VerifiedKey> closed = v.VerifyKey(ctx, "readonly-key");
  ASSERT_FALSE(closed.has_value());
  // The chain tells callers "unavailable" for a store failure and "unauthenticated" for these two
  // sentinels, so the store's error must match neither.
  EXPECT_FALSE(Is(closed.error(), kErrInvalidCredentials)) << closed.error().message();
  EXPECT_FALSE(Is(closed.error(), kErrCredentialsNotFound)) << closed.error().message();
}

}  // namespace
}  // namespace qmhub::auth
