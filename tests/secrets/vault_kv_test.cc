/*
 * Drives the Vault backend's secret, lease and transit operations against a fake server and checks
 * both sides of each call: the request the fake recorded and the result handed to the caller. A
 * test gets a running backend from started, cans replies where the fake's own behaviour is not
 * enough, calls an operation and then inspects last() or Requests(). The fake belongs to the
 * fixture, so its stored secrets and canned replies outlast a single backend within a test. Checks
 * that nothing was sent depend on the request log being cleared beforehand.
 */
#include <gtest/gtest.h>

#include "fake_vault.h"
#include "kit/result_testing.h"
#include "secrets/vault/backend.h"
#include "secrets/vault/ops.h"

namespace qmhub::secrets::vault {
namespace {

using qmhub::testing::errText;
using testing::FakeVault;
using testing::FJson;

// A success gives false before r.error() is read, so the helper can be used on any outcome.
template <class R>
bool isErr(const R& r, const Sentinel& s) {
  return !r && Is(r.error(), s);
}

class VaultKVTest : public ::testing::Test {
 protected:
  // Logs in with a fixed token and then clears the log, so tests see only their own requests and
  // not those made by Start. The clock captures this, so the backend must not outlive the fixture;
  // it reads now_ at the time of each call.
  std::unique_ptr<Backend> started(std::vector<MountConfig> mounts = {}) {
    Config c;
    c.Address = fake_.Address();
    c.Auth = {.Method = "token", .Token = TokenAuthConfig{"root-token"}};
    c.Mounts = std::move(mounts);
    c.Logger = logging::Logger::Discard();
    c.Clock = [this] { return now_; };
    auto b = NewBackend(c);
    EXPECT_TRUE(b) << errText(b);
    EXPECT_TRUE((*b)->Start(ctx_));
    fake_.ClearRequests();
    return std::move(*b);
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined.
  testing::Recorded last() { return fake_.Requests().back(); }

  FakeVault fake_;
  Context ctx_;
  // Fixed time, so creation and expiry stamps can be compared exactly.
  Time now_ = Time::Date(2026, 5, 1, 10, 0, 0);
};

TEST(VaultPathsTest, MountsAndVersions) {
  Config c;
  // The mount is the first path segment, so the setting for "kv/team" matches nothing here:
  // "kv/team/x" splits into "kv" and "team/x" with version 2. A trailing slash in the setting is
  // ignored, version 0 means 2, and so does a mount that is not listed. A path without a slash
  // leaves the key empty.
  c.Mounts = {{"secret/", 1}, {"kv/team", 1}, {"old", 0}};
  struct Case {
    std::string path, mount, key;
    int64_t version;
  } cases[] = {
      {"secret/app/db", "secret", "app/db", 1},
      {"kv/team/x", "kv", "team/x", 2},
      {"old/a", "old", "a", 2},
      {"other/a/b", "other", "a/b", 2},
      {"single", "single", "", 2},
  };
  for (const auto& tc : cases) {
    auto mk = splitMountAndKey(c, tc.path);
    EXPECT_EQ(mk.Mount, tc.mount) << tc.path;
    EXPECT_EQ(mk.Key, tc.key) << tc.path;
    EXPECT_EQ(mk.Version, tc.version) << tc.path;
  }
  // Slashes stay as separators while the characters within a segment are percent-encoded.
  EXPECT_EQ(*escapePath("p", "a b/c?d"), "a%20b/c%3Fd");
  // Dot segments are refused wherever they stand, at the start, middle or end, and so is a control
  // character.
  for (const char* bad : {"../sys", "a/./b", "a/..", "a/\nb"}) {
    auto r = escapePath("kv: path", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), kErrInvalidBackend));
  }
}

TEST_F(VaultKVTest, ReadPathsAndAnswers) {
  auto v2 = started();
  // The creation time must come from the reply, three seconds after the fixture's clock, and the
  // number 7 in the custom metadata must arrive as the string "7".
  fake_.Can("GET secret/data/app/db", 200,
            R"({"data":{"data":{"password":"x","n":5},"metadata":{"version":3,"created_time":"2026-05-01T10:00:03Z","custom_metadata":{"owner":"ops","n":7}}}})");
  auto s = v2->GetSecret(ctx_, {.Path = "secret/app/db"});
  ASSERT_TRUE(s) << errText(s);
  EXPECT_EQ(last().Path, "secret/data/app/db");
  EXPECT_EQ(s->Version, 3u);
  EXPECT_EQ(s->Data->at("password"), Dynamic("x"));
  EXPECT_EQ(s->Metadata, (StringMap{{"owner", "ops"}, {"n", "7"}}));
  EXPECT_EQ(s->CreatedAt, Time::Date(2026, 5, 1, 10, 0, 3));

  auto v1 = started({{"secret", 1}});
  // The mount's version is set on both sides: in the backend's config above, and here in the fake.
  fake_.v1Mounts.insert("secret");
  ASSERT_TRUE(v1->WriteSecret(ctx_, {.Path = "secret/app/db", .Data = DataMap{{"a", "b"}}}));
  s = v1->GetSecret(ctx_, {.Path = "secret/app/db"});
  ASSERT_TRUE(s) << errText(s);
  EXPECT_EQ(last().Path, "secret/app/db");
  EXPECT_EQ(s->Data, (DataMap{{"a", "b"}}));
  auto missing = v1->GetSecret(ctx_, {.Path = "secret/none"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "secrets: secret not found: \"secret/none\"");

  // A mount setting with two segments does not switch "kv" to version 1: the request still has the
  // "data" part of a version 2 path. The result is dropped because only the path matters.
  auto kv = started({{"kv/team", 1}});
  (void)kv->GetSecret(ctx_, {.Path = "kv/team/x"});
  EXPECT_EQ(last().Path, "kv/data/team/x");
}

TEST_F(VaultKVTest, VersionsDeletesAndNotFound) {
  auto b = started();
  // Creates versions 1 to 3, which the reads and deletes below count on: 2 exists, 9 does not, and
  // 3 is the latest.
  for (const char* v : {"one", "two", "three"}) {
    ASSERT_TRUE(b->WriteSecret(ctx_, {.Path = "kv/app", .Data = DataMap{{"v", v}}}));
  }
  auto s = b->GetSecret(ctx_, {.Path = "kv/app", .Version = 2});
  ASSERT_TRUE(s) << errText(s);
  EXPECT_EQ(last().Query.at("version"), "2");
  EXPECT_EQ(s->Data->at("v"), Dynamic("two"));
  EXPECT_TRUE(isErr(b->GetSecret(ctx_, {.Path = "kv/app", .Version = 9}), kErrSecretNotFound));
  EXPECT_TRUE(isErr(b->GetSecret(ctx_, {.Path = "kv/none"}), kErrSecretNotFound));

  // Version and the final flag together choose the endpoint. Without the flag, version 0 deletes
  // the latest data and version 2 goes to "delete" as a string; with it, version 1 goes to
  // "destroy" as a number and version 0 removes the whole metadata entry. The rows share one
  // secret, and the last removes it entirely, so keep their order.
  struct Case {
    DeleteSecretRequest req;
    std::string method, path;
    FJson body;
  } cases[] = {
      {{"kv/app", 0, false}, "DELETE", "kv/data/app", FJson()},
      {{"kv/app", 2, false}, "PUT", "kv/delete/app", FJson{{"versions", {"2"}}}},
      {{"kv/app", 1, true}, "PUT", "kv/destroy/app", FJson{{"versions", {1}}}},
      {{"kv/app", 0, true}, "DELETE", "kv/metadata/app", FJson()},
  };
  bool first = true;
  for (const auto& tc : cases) {
    ASSERT_TRUE(b->DeleteSecret(ctx_, tc.req)) << tc.path;
    auto r = last();
    EXPECT_EQ(r.Method, tc.method);
    EXPECT_EQ(r.Path, tc.path);
    EXPECT_EQ(r.json(), tc.body) << r.Body;
    // Checked after the first row only, while the metadata and the latest version number are still
    // there.
    if (first) {
      // a deleted latest version reads as a secret without data
      s = b->GetSecret(ctx_, {.Path = "kv/app"});
      ASSERT_TRUE(s) << errText(s);
      EXPECT_FALSE(s->Data.has_value());
      EXPECT_EQ(s->Version, 3u);
      first = false;
    }
  }
}

TEST_F(VaultKVTest, WritesCASAndMetadata) {
  auto v1 = started({{"secret", 1}});
  // Version 1 mounts refuse CAS in the backend itself; the empty request log proves that no write
  // went out.
  auto cas = v1->WriteSecret(ctx_, {.Path = "secret/a", .Data = DataMap{}, .CAS = 1});
  ASSERT_FALSE(cas);
  EXPECT_EQ(cas.error().message(),
            "secrets: invalid backend: vault: kv: CAS is not supported on KV v1 mount \"secret\" "
            "(use a KV v2 mount or omit CAS)");
  EXPECT_TRUE(fake_.Requests().empty());

  auto b = started();
  // CAS 0 means "only if it does not exist yet" and must be sent, not treated as unset. The first
  // write creates version 1, so repeating it with CAS 0 is refused.
  auto w = b->WriteSecret(ctx_, {.Path = "kv/a", .Data = DataMap{{"k", "v"}}, .CAS = 0});
  ASSERT_TRUE(w) << errText(w);
  EXPECT_EQ(last().json(), (FJson{{"data", {{"k", "v"}}}, {"options", {{"cas", 0}}}}));
  EXPECT_EQ(w->Version, 1u);
  EXPECT_TRUE(isErr(b->WriteSecret(ctx_, {.Path = "kv/a", .Data = DataMap{}, .CAS = 0}),
                 kErrInvalidBackend));

  // One write with metadata makes two requests, first the data and then the metadata, hence the
  // exact count.
  fake_.ClearRequests();
  w = b->WriteSecret(ctx_, {.Path = "kv/a", .Data = DataMap{{"k", "w"}}, .Metadata = StringMap{{"team", "ops"}}});
  ASSERT_TRUE(w) << errText(w);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Path, "kv/metadata/a");
  EXPECT_EQ(reqs[1].Body, R"({"custom_metadata":{"team":"ops"}})");
  EXPECT_EQ(w->Metadata, (StringMap{{"team", "ops"}}));
  EXPECT_EQ(b->GetSecret(ctx_, {.Path = "kv/a"})->Metadata, (StringMap{{"team", "ops"}}));

  // The data write comes first, so an error reply on the metadata path does not fail the call, and
  // the result still carries the metadata that was asked for.
  fake_.Can("PUT kv/metadata/a", 500, R"({"errors":["metadata down"]})");
  w = b->WriteSecret(ctx_, {.Path = "kv/a", .Data = DataMap{{"k", "x"}}, .Metadata = StringMap{{"t", "1"}}});
  ASSERT_TRUE(w) << errText(w);
  EXPECT_EQ(w->Metadata, (StringMap{{"t", "1"}}));
}

TEST_F(VaultKVTest, ListPaging) {
  auto b = started();
  // Written out of order so that the sorted listing is a real check.
  for (const char* k : {"c", "a", "b"}) {
    ASSERT_TRUE(b->WriteSecret(ctx_, {.Path = std::string("kv/app/") + k, .Data = DataMap{}}));
  }
  // With three keys and a limit of 2, the cursor is the path of the last entry returned, and the
  // next page starts after it.
  auto p1 = b->ListSecrets(ctx_, {.Prefix = "kv/app", .Limit = 2});
  ASSERT_TRUE(p1) << errText(p1);
  EXPECT_EQ(last().Path, "kv/metadata/app");
  EXPECT_EQ(last().Query.at("list"), "true");
  ASSERT_EQ(p1->Entries.size(), 2u);
  EXPECT_EQ(p1->Entries[0].Path, "kv/app/a");
  EXPECT_EQ(p1->Entries[1].Path, "kv/app/b");
  EXPECT_EQ(p1->NextCursor, "kv/app/b");
  auto p2 = b->ListSecrets(ctx_, {.Prefix = "kv/app", .Limit = 2, .Cursor = p1->NextCursor});
  ASSERT_TRUE(p2);
  ASSERT_EQ(p2->Entries.size(), 1u);
  EXPECT_EQ(p2->Entries[0].Path, "kv/app/c");
  EXPECT_EQ(p2->NextCursor, "");
  // Exactly two entries follow "a", so the page is full but the cursor stays empty: a full page
  // alone does not promise another. The trailing slash on the prefix makes no difference.
  auto exact = b->ListSecrets(ctx_, {.Prefix = "kv/app/", .Limit = 2, .Cursor = "kv/app/a"});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Entries.size(), 2u);
  EXPECT_EQ(exact->NextCursor, "");
  // An unknown prefix is an empty listing, not an error.
  auto none = b->ListSecrets(ctx_, {.Prefix = "kv/nothing"});
  ASSERT_TRUE(none) << errText(none);
  EXPECT_TRUE(none->Entries.empty());
}

TEST_F(VaultKVTest, DynamicAndLeases) {
  auto b = started();
  // Without parameters the credentials are fetched by GET; any TTL or parameter turns the call
  // into a PUT with a body.
  auto s = b->IssueDynamicSecret(ctx_, {.Path = "database/creds/app"});
  ASSERT_TRUE(s) << errText(s);
  EXPECT_EQ(last().Method, "GET");
  EXPECT_EQ(s->LeaseID, "database/creds/app/lease-1");
  EXPECT_EQ(s->LeaseDuration, std::chrono::seconds(60));
  EXPECT_TRUE(s->Renewable);
  EXPECT_EQ(s->CreatedAt, now_);

  // The typed TTL replaces the "ttl" given in Params, while "k" passes through. Durations are cut
  // to whole seconds, so 1500 ms is sent as "1s".
  ASSERT_TRUE(b->IssueDynamicSecret(
      ctx_, {.Path = "database/creds/app", .TTL = std::chrono::seconds(90),
             .MaxTTL = std::chrono::milliseconds(1500), .Params = DataMap{{"ttl", "x"}, {"k", 1}}}));
  EXPECT_EQ(last().Method, "PUT");
  EXPECT_EQ(last().json(), (FJson{{"k", 1}, {"max_ttl", "1s"}, {"ttl", "90s"}}));

  auto empty = b->IssueDynamicSecret(ctx_, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "secrets: invalid backend: vault: dynamic: Path is required (e.g. \"database/creds/app\")");

  // Half a second is cut to an increment of 0. The new duration is the server's 120 seconds, not
  // the requested one, and the expiry is the fixture's clock plus that.
  auto l = b->RenewLease(ctx_, {.LeaseID = s->LeaseID, .Increment = std::chrono::milliseconds(500)});
  ASSERT_TRUE(l) << errText(l);
  EXPECT_EQ(last().json(), (FJson{{"lease_id", s->LeaseID}, {"increment", 0}}));
  EXPECT_EQ(l->State, LeaseState::kActive);
  EXPECT_EQ(l->Duration, std::chrono::seconds(120));
  EXPECT_EQ(l->ExpiresAt, now_ + std::chrono::seconds(120));
  EXPECT_EQ(l->LastRenewedAt, now_);
  EXPECT_EQ(l->Backend, "vault");
  EXPECT_TRUE(isErr(b->RenewLease(ctx_, {.LeaseID = "nope"}), kErrLeaseNotFound));

  // Force is sent as "sync".
  ASSERT_TRUE(b->RevokeLease(ctx_, {.LeaseID = s->LeaseID, .Force = true}));
  EXPECT_EQ(last().json(), (FJson{{"lease_id", s->LeaseID}, {"sync", true}}));
  EXPECT_TRUE(b->RevokeLease(ctx_, {.LeaseID = s->LeaseID}));  // already gone
  // Cleared so that the empty log below shows the missing ID was caught before any request.
  fake_.ClearRequests();
  auto noID = b->RevokeLease(ctx_, {});
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().message(), "secrets: invalid backend: vault: revoke: LeaseID is required");
  EXPECT_TRUE(fake_.Requests().empty());
  // Unlike a lease that is already gone, a refusal by the server is reported as a failure.
  fake_.Can("PUT sys/leases/revoke", 403, R"({"errors":["permission denied"]})");
  EXPECT_FALSE(b->RevokeLease(ctx_, {.LeaseID = "x"}));
}

TEST_F(VaultKVTest, CallerInputStaysInItsSegment) {
  auto b = started();
  // Paths, transit keys, list prefixes and hash names all become part of the URL, so each is
  // checked for dot segments before anything is sent.
  auto bad = b->GetSecret(ctx_, {.Path = "secret/../../sys/health"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrInvalidBackend));
  EXPECT_FALSE(b->Encrypt(ctx_, {.Key = "..", .Items = {{.Plaintext = "x"}}}));
  EXPECT_FALSE(b->ListSecrets(ctx_, {.Prefix = "kv/../sys"}));
  EXPECT_FALSE(b->Sign(ctx_, {.Key = "k", .HashAlgorithm = "../x", .Items = {{.Input = "x"}}}));
  EXPECT_TRUE(fake_.Requests().empty());
  // A question mark is allowed in a key but must be encoded: the fake sees it in the path, and the
  // empty query shows that it did not start a query string.
  fake_.Can("PUT transit/encrypt/a?b", 200, R"({"data":{"ciphertext":"vault:v1:zz"}})");
  auto e = b->Encrypt(ctx_, {.Key = "a?b", .Items = {{.Plaintext = "x"}}});
  ASSERT_TRUE(e) << errText(e);
  EXPECT_EQ(last().Path, "transit/encrypt/a?b");
  EXPECT_TRUE(last().Query.empty());
}

TEST_F(VaultKVTest, Transit) {
  auto b = started();
  // A single item is sent flat, without "batch_input", yet its answer still comes back as a list
  // of one. Plaintext travels as base64, "hi" as "aGk=".
  fake_.Can("PUT transit/encrypt/k", 200, R"({"data":{"ciphertext":"vault:v1:a","key_version":1}})");
  auto e = b->Encrypt(ctx_, {.Key = "k", .Items = {{.Plaintext = "hi"}}});
  ASSERT_TRUE(e) << errText(e);
  EXPECT_EQ(last().json(), (FJson{{"plaintext", "aGk="}}));
  ASSERT_EQ(e->Results.size(), 1u);
  EXPECT_EQ(e->Results[0].Ciphertext, "vault:v1:a");
  EXPECT_EQ(e->Results[0].KeyVersion, 1);

  fake_.ClearRequests();
  // Drops the earlier reply, so that it cannot answer the next call to the same path.
  fake_.canned.clear();
  fake_.Can("PUT transit/encrypt/k", 200,
            R"({"data":{"batch_results":[{"ciphertext":"c1"},{"ciphertext":"c2","error":"e"}]}})");
  e = b->Encrypt(ctx_, {.Key = "k", .Items = {{.Plaintext = ""}, {.Plaintext = "x", .Context = "c", .KeyVersion = 2}}});
  ASSERT_TRUE(e);
  // Two items switch to the batch form. Context is base64 too, and unset options are left out, but
  // an empty plaintext is still sent.
  EXPECT_EQ(last().json(),
            (FJson{{"batch_input", {{{"plaintext", ""}}, {{"plaintext", "eA=="}, {"context", "Yw=="}, {"key_version", 2}}}}}));
  ASSERT_EQ(e->Results.size(), 2u);
  EXPECT_EQ(e->Results[1].Err, "e");

  // The 7 is not an object and is skipped, so three inputs give two results and "s2" lands at
  // index 1.
  fake_.Can("PUT transit/sign/k/sha2-256", 200,
            R"({"data":{"batch_results":[{"signature":"s1"},7,{"signature":"s2"}]}})");
  auto s = b->Sign(ctx_, {.Key = "k", .HashAlgorithm = "sha2-256", .SignatureAlgorithm = "pss",
                          .Items = {{.Input = "a"}, {.Input = "b", .Prehashed = true}, {.Input = "c"}}});
  ASSERT_TRUE(s) << errText(s);
  EXPECT_EQ(last().json()["signature_algorithm"], "pss");
  EXPECT_EQ(last().json()["batch_input"][1]["prehashed"], true);
  ASSERT_EQ(s->Results.size(), 2u);
  EXPECT_EQ(s->Results[1].Signature, "s2");

  // HMAC checks share the "verify" endpoint with signatures; the "hmac" field tells them apart.
  fake_.Can("PUT transit/verify/k", 200, R"({"data":{"valid":true}})");
  auto v = b->VerifyHMAC(ctx_, {.Key = "k", .Items = {{.Input = "a", .HMAC = "vault:v1:h"}}});
  ASSERT_TRUE(v) << errText(v);
  EXPECT_EQ(last().json(), (FJson{{"input", "YQ=="}, {"hmac", "vault:v1:h"}}));
  EXPECT_TRUE(v->Results.at(0).Valid);

  // Bad base64 spoils only its own item and the call still succeeds. Where the server already gave
  // an error, as for the third item, that text is kept instead of the decoding error.
  fake_.Can("PUT transit/decrypt/k", 200,
            R"({"data":{"batch_results":[{"plaintext":"aGk="},{"plaintext":"!!"},{"plaintext":"!!","error":"own"}]}})");
  auto d = b->Decrypt(ctx_, {.Key = "k", .Items = {{.Ciphertext = "a"}, {.Ciphertext = "b"}, {.Ciphertext = "c"}}});
  ASSERT_TRUE(d) << errText(d);
  ASSERT_EQ(d->Results.size(), 3u);
  EXPECT_EQ(d->Results[0].Plaintext, "hi");
  EXPECT_EQ(d->Results[0].Err, "");
  EXPECT_EQ(d->Results[1].Err.rfind("base64 decode plaintext: ", 0), 0u);
  EXPECT_EQ(d->Results[2].Err, "own");

  // With no Mode given, the request goes to the "plaintext" variant.
  fake_.Can("PUT transit/datakey/plaintext/k", 200,
            R"({"data":{"plaintext":"aGk=","ciphertext":"vault:v1:dk","key_version":4}})");
  auto dk = b->GenerateDataKey(ctx_, {.Key = "k", .Bits = 256});
  ASSERT_TRUE(dk) << errText(dk);
  EXPECT_EQ(last().json(), (FJson{{"bits", 256}}));
  EXPECT_EQ(dk->Plaintext, "hi");
  EXPECT_EQ(dk->KeyVersion, 4);

  // A reply without data fails the whole call.
  fake_.Can("PUT transit/hmac/k", 200, R"({})");
  auto h = b->HMAC(ctx_, {.Key = "k", .Items = {{.Input = "a"}}});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "secrets: invalid backend: vault: transit hmac: empty response");

  fake_.ClearRequests();
  // The calls run while this table is being built, so the log has to be cleared before it. An
  // empty request lacks both Key and Items, and Key is reported first.
  struct Case {
    Error err;
    std::string want;
  } checks[] = {
      {b->Encrypt(ctx_, {}).error(), "Encrypt: Key is required"},
      {b->Decrypt(ctx_, {.Key = "k"}).error(), "Decrypt: Items must be non-empty"},
      {b->GenerateDataKey(ctx_, {.Key = "k", .Mode = "raw"}).error(),
       "GenerateDataKey: invalid Mode \"raw\" (expected plaintext or wrapped)"},
      {b->GenerateDataKey(ctx_, {}).error(), "GenerateDataKey: Key is required"},
      {b->VerifyHMAC(ctx_, {.Key = "k"}).error(), "VerifyHMAC: Items must be non-empty"},
  };
  for (const auto& tc : checks) {
    EXPECT_EQ(tc.err.message(), "secrets: invalid backend: vault: " + tc.want);
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace qmhub::secrets::vault
