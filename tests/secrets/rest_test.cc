// The secrets REST resource over a file backend, the lease manager on
// SQLite and the fake Vault as the transit backend.

#include "secrets/rest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/request_testing.h"
#include "kit/encoding.h"
#include "serving_fixture.h"

namespace qmhub::secrets {
namespace {

struct Answer {
  int status;
  std::string body;
};

class SecretsRESTTest : public testing::ServingFixture {
 protected:
  // Has to run before call(), since the router has no routes until the handler registers them.
  // Without parts the handler gets three nulls, which stands for a server with these features
  // switched off.
  void mount(bool with_parts = true) {
    router_ = http::Router();
    handler_ = with_parts ? std::make_unique<RESTHandler>(broker_, transit_, leases_)
                          : std::make_unique<RESTHandler>(nullptr, nullptr, nullptr);
    ASSERT_TRUE(handler_->Register(router_));
  }
  // The path percent-decoded, as the listener hands it to the router.
  Answer call(std::string method, std::string target, std::string body = "") {
    http::Request req =
        http::testing::NewRequest(std::move(method), std::move(target), std::move(body));
    // Decoding happens once, before routing, so an encoded slash reaches the router as a real one.
    // The target keeps its original form.
    auto decoded = PathUnescape(req.path);
    EXPECT_TRUE(decoded) << req.target;
    if (decoded) req.path = std::move(*decoded);
    http::Response res;
    router_.Serve(req, res);
    return {res.status, res.body};
  }
  http::Router router_;
  std::unique_ptr<RESTHandler> handler_;
};

TEST_F(SecretsRESTTest, AbsentPartsAnswer503) {
  mount(false);
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/api/v1/secrets", R"({"error":"secrets disabled"})"},
      {"PUT", "/api/v1/secrets/a/b", R"({"error":"secrets disabled"})"},
      {"POST", "/api/v1/leases/l/renew", R"({"error":"secrets disabled"})"},
      {"GET", "/api/v1/leases", R"({"error":"lease manager disabled"})"},
      {"GET", "/api/v1/leases/l", R"({"error":"lease manager disabled"})"},
      {"POST", "/api/v1/transit/verify", R"({"error":"transit disabled"})"},
  };
  for (const auto& c : cases) {
    // The body is broken JSON on purpose: a 503 and not a 400 shows that the missing part is
    // noticed before the body is read. Renewing a lease reports secrets as disabled because it
    // depends on the broker, while reading leases depends on the lease manager.
    auto a = call(c.method, c.path, "{not read");
    EXPECT_EQ(a.status, 503) << c.path;
    EXPECT_EQ(a.body, c.body + "\n") << c.path;
  }
}

TEST_F(SecretsRESTTest, Secrets) {
  mount();
  auto empty = call("GET", "/api/v1/secrets");
  // An empty secret list is written as null, unlike the empty lease list, which is [].
  EXPECT_EQ(empty.body, "{\"entries\":null}\n");
  auto w = call("PUT", "/api/v1/secrets/app/db",
                R"({"data":{"password":"x"},"labels":{"a":"b"},"ttl_seconds":3600})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The TTL is stored as text among the labels, so the two come back together as metadata.
  EXPECT_NE(w.body.find(R"("metadata":{"a":"b","ttl_seconds":"3600"},"version":1)"), std::string::npos)
      << w.body;
  w = call("PUT", "/api/v1/secrets/app/db", R"({"data":{"p":"y"},"ttl_seconds":0})");
  // Neither the zero nor the 3600 of the previous write shows up: a zero TTL adds no entry, and
  // the new version does not inherit the old metadata.
  EXPECT_EQ(w.body.find("ttl_seconds"), std::string::npos) << w.body;
  struct Case {
    std::string method, target, body;
    int status;
    std::string prefix;
  } cases[] = {
      {"PUT", "/api/v1/secrets/app/db", R"({"data":{},"extra":1})", 400, R"({"error":"decode body: )"},
      {"GET", "/api/v1/secrets/app/nope", "", 404, R"({"error":"secrets: secret not found: \"app/nope\""})"},
      {"GET", "/api/v1/secrets/", "", 400, R"({"error":"path is required"})"},
      {"GET", "/api/v1/secrets/app/db?version=abc", "", 400, R"({"error":"invalid version \"abc\": )"},
      {"DELETE", "/api/v1/secrets/app/db?version=abc", "", 400, R"({"error":"invalid version \"abc\""})"},
      {"GET", "/api/v1/secrets/app/db?refresh=TRUE", "", 200, R"({"path":"app/db")"},
      {"GET", "/api/v1/secrets?page_size=-1", "", 400, R"({"error":"invalid page_size \"-1\""})"},
      {"DELETE", "/api/v1/secrets/app/db?destroy=1", "", 204, ""},
  };
  // The rows share one backend and run in order, so the delete comes last; the refresh read before
  // it still needs the secret.
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    // Matches the start of the body, which leaves room for the parser's own wording after the
    // prefix.
    EXPECT_EQ(a.body.rfind(c.prefix, 0), 0u) << c.target << " " << a.body;
  }
}

TEST_F(SecretsRESTTest, Leases) {
  mount();
  EXPECT_EQ(call("GET", "/api/v1/leases").body, "[]\n");
  addLease("l-old", Time::Date(2026, 1, 1, 1, 0, 0));
  auto got = call("GET", "/api/v1/leases/l-old");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find(R"("issued_for":"agent-1")"), std::string::npos);
  // This API writes durations as text, where the lease's own JSON form uses a count of
  // nanoseconds.
  EXPECT_NE(got.body.find(R"("duration":"1h0m0s")"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/v1/leases/none").body, "{\"error\":\"lease \\\"none\\\" not found\"}\n");
  EXPECT_EQ(call("POST", "/api/v1/leases/unknown/renew").status, 404);
  addLease("l-vault", Time::Date(2030, 1, 1, 0, 0, 0), "vault");
  fake_.Can("PUT sys/leases/renew", 400, R"({"errors":["lease expired"]})");
  // Vault's 400 with "lease expired" is not passed on as it is. It is recognised as an expired
  // lease and answered with 412.
  EXPECT_EQ(call("POST", "/api/v1/leases/l-vault/renew").status, 412);
  EXPECT_EQ(call("GET", "/api/v1/leases?page_size=x").status, 400);
}

// Vault lease ids hold slashes; every lease route takes them as the rest of
// the path, as written or percent-encoded.
TEST_F(SecretsRESTTest, VaultLeaseIDsWithSlashes) {
  mount();
  auto issued = broker_->IssueDynamicSecret(ctx_, {.Path = "database/creds/app"});
  ASSERT_TRUE(issued) << issued.error().message();
  const std::string id = issued->LeaseID;
  // Fatal, because the encoded form below is spelled out by hand for exactly this id.
  ASSERT_EQ(id, "database/creds/app/lease-1");
  const std::string encoded = "database%2Fcreds%2Fapp%2Flease-1";
  // Both forms address the same lease, so it is read and renewed twice in a row.
  for (const std::string& form : {id, encoded}) {
    SCOPED_TRACE(form);
    auto got = call("GET", "/api/v1/leases/" + form);
    ASSERT_EQ(got.status, 200) << got.body;
    // The id comes back with plain slashes whichever form the request used.
    EXPECT_EQ(got.body.rfind(R"({"id":"database/creds/app/lease-1","secret_path":"database/creds/app","backend":"vault")", 0), 0u)
        << got.body;
    auto renewed = call("POST", "/api/v1/leases/" + form + "/renew");
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_NE(renewed.body.find(R"("duration":"2m0s")"), std::string::npos) << renewed.body;
    // Vault has to receive the decoded id, or it would look for a lease of another name.
    EXPECT_EQ(fake_.Requests().back().json()["lease_id"], id);
  }
  // Revoked through the encoded form and then asked for again through the plain one, so the 404
  // shows that both reach the same lease.
  EXPECT_EQ(call("POST", "/api/v1/leases/" + encoded + "/revoke").status, 204);
  EXPECT_EQ(fake_.Requests().back().Path, "sys/leases/revoke");
  EXPECT_EQ(fake_.Requests().back().json()["lease_id"], id);
  EXPECT_EQ(call("POST", "/api/v1/leases/" + id + "/revoke").status, 404) << "revoked already";
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/leases/", 400, R"({"error":"lease id is required"})"},
      {"POST", "/api/v1/leases//renew", 400, R"({"error":"lease id is required"})"},
      {"POST", "/api/v1/leases/renew", 404, R"({"error":"404 page not found"})"},
      {"POST", "/api/v1/leases/" + id + "/extend", 404, R"({"error":"404 page not found"})"},
      {"GET", "/api/v1/leases/database/creds/app/nope", 404,
       R"({"error":"lease \"database/creds/app/nope\" not found"})"},
  };
  // An id may itself contain slashes, so the last segment decides the action. "leases//renew" has
  // an action and an empty id and gets 400, "leases/renew" leaves no room for an id and matches no
  // route, and an unknown action such as "extend" is not taken as part of the id.
  for (const auto& c : cases) {
    auto a = call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body + "\n") << c.target;
  }
}

TEST_F(SecretsRESTTest, Transit) {
  mount();
  fake_.Can("PUT transit/verify/k", 200, R"({"data":{"batch_results":[{"valid":false,"error":"bad sig"}]}})");
  auto v = call("POST", "/api/v1/transit/verify", R"({"key":"k","message":"aGk=","signature":"vault:v1:x"})");
  // An error on the batch item counts as a signature that does not verify, so the answer is 200
  // with false. The decrypt call further down turns the same kind of item error into a 500,
  // because there is no plaintext to give back.
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"valid\":false}\n");
  // Both of these requests are refused for their own content: plaintext that is not base64 fails
  // while the body is decoded, and a missing key is named in the error.
  auto bad = call("POST", "/api/v1/transit/encrypt", R"({"key":"k","plaintext":"not base64!"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind(R"({"error":"decode body: )", 0), 0u) << bad.body;
  EXPECT_EQ(call("POST", "/api/v1/transit/encrypt", R"({"plaintext":"aGk="})").body,
            "{\"error\":\"key is required\"}\n");
  fake_.Can("PUT transit/encrypt/k", 200, R"({"data":{"ciphertext":"vault:v1:c","key_version":2}})");
  auto e = call("POST", "/api/v1/transit/encrypt", R"({"key":"k","plaintext":"aGk="})");
  EXPECT_EQ(e.body, "{\"ciphertext\":\"vault:v1:c\",\"key_version\":2}\n");
  // The plaintext reaches Vault in the same base64 form, neither unwrapped nor encoded a second
  // time.
  EXPECT_EQ(fake_.Requests().back().json()["plaintext"], "aGk=");
  fake_.Can("PUT transit/decrypt/k", 200, R"({"data":{"batch_results":[{"error":"no key"}]}})");
  auto d = call("POST", "/api/v1/transit/decrypt", R"({"key":"k","ciphertext":"vault:v1:c"})");
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, "{\"error\":\"no key\"}\n");
}

// A renewal asked for through the API is recorded as an automatic one is:
// what it answers is what a later read gives back, and the lease keeps its
// issue time.
TEST_F(SecretsRESTTest, AManualRenewalIsReadBack) {
  mount();
  auto issued = broker_->IssueDynamicSecret(ctx_, {.Path = "database/creds/app"});
  ASSERT_TRUE(issued) << issued.error().message();
  const std::string target = "/api/v1/leases/database%2Fcreds%2Fapp%2Flease-1";
  // With exceptions turned off, broken JSON gives a discarded value, which the is_object() check
  // then catches.
  auto before = nlohmann::json::parse(call("GET", target).body, nullptr, false);
  ASSERT_TRUE(before.is_object());
  auto renewed = call("POST", target + "/renew");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  auto answer = nlohmann::json::parse(renewed.body, nullptr, false);
  auto after = nlohmann::json::parse(call("GET", target).body, nullptr, false);
  ASSERT_TRUE(answer.is_object() && after.is_object()) << renewed.body;
  // The answer to the renewal and a later read have to agree on each of these members. A renewal
  // that updated the answer but not the stored row would differ here.
  for (const char* member : {"issued_at", "expires_at", "duration", "renewable", "renew_count",
                             "last_renewed_at", "state"}) {
    EXPECT_EQ(after[member], answer[member]) << member << ": " << renewed.body;
  }
  EXPECT_EQ(answer["issued_at"], before["issued_at"]);
  // The expiry has to move while the issue time stays, which tells a renewal from a newly recorded
  // lease.
  EXPECT_NE(answer["expires_at"], before["expires_at"]);
  EXPECT_EQ(after["renew_count"], 1);
  EXPECT_EQ(after["duration"], "2m0s");
  // The zero time is how a lease that was never renewed would be written.
  EXPECT_NE(after["last_renewed_at"], "0001-01-01T00:00:00Z");
  // Read from the store itself, so the expiry in the answer is checked against the row and not
  // just against another API response.
  auto stored = store_->GetLease(ctx_, "database/creds/app/lease-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(FormatRFC3339Nano(stored->ExpiresAt), answer["expires_at"].get<std::string>());
}

}  // namespace
}  // namespace qmhub::secrets
