// API keys: the generator, the REST resource behind real authentication
// over a SQLite store, and the development key.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "apikeys/apikeys.h"
#include "auth/auth.h"
#include "auth/chain.h"
#include "auth/http_middleware.h"
#include "kit/ids.h"
#include "logging/logger.h"
#include "server/server_testing.h"

namespace qmhub::apikeys {
namespace {

using server::testing::Bearer;
using server::testing::KeyStore;
using server::testing::Serve;
using server::testing::TempDir;

// FormatKey pads to at least 32 digits, and a 32-byte number needs at most 43 in base 62, since
// 62^43 is just above 2^256; the pattern spans both ends.
const std::regex kKeyShape("^[0-9a-zA-Z]{32,43}$");

// Hashes with the external sha256sum tool, so the expected digest does not come from the code
// under test. The key is pasted between single quotes in a shell command, so it must not contain
// one; base-62 keys never do. printf %s adds no newline, which would change the digest.
std::string sha256sum(const std::string& key) {
  FILE* p = ::popen(("printf %s '" + key + "' | sha256sum").c_str(), "r");
  if (p == nullptr) return "";
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof(buf), p) ? buf : "";
  ::pclose(p);
  // The tool prints the digest, then spaces and a file name, so the text before the first space is
  // the digest; empty output stays empty.
  return out.substr(0, out.find(' '));
}

// Needs ordered_json, which keeps members in document order; plain json would sort them, and the
// order checks would then prove nothing.
std::vector<std::string> memberNames(const nlohmann::ordered_json& doc) {
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// The 32 bytes are read as one number with the most significant byte first, so setting byte 31 to
// 1 gives the value 1.
TEST(FormatKeyTest, Base62BigEndianPaddedTo32) {
  EXPECT_EQ(FormatKey(std::string(32, '\0')), std::string(32, '0'));
  std::string one(32, '\0');
  one[31] = 1;
  EXPECT_EQ(FormatKey(one), std::string(31, '0') + "1");
  // 62 is 1*62 + 0, so the digits are "10" behind 30 zeros.
  std::string d62(32, '\0');
  d62[31] = 62;
  EXPECT_EQ(FormatKey(d62), std::string(30, '0') + "10");
  // The largest input, 2^256 - 1, fills all 43 digits, so nothing is padded.
  EXPECT_EQ(FormatKey(std::string(32, '\xff')), "YHJSKWDa6oz1al1yMhwzwM8llg7hJNUca2J5RoW8xP1");
  std::string top(32, '\0');
  // A 1 in byte 0 is worth 2^248, which takes 42 digits. Read from the other end it would be just
  // 1.
  top[0] = 1;
  EXPECT_EQ(FormatKey(top), "eHwUmZFs7mpUXaU520mU4xWcUYzFALrEJ3z8GtLZa8");
}

TEST(GenerateTest, RefusalsInOrder) {
  struct Case {
    std::string name, role, want;
  };
  // The name is checked before the role, so an empty name hides the bad role "bogus". Role names
  // are case-sensitive, and an empty role gets its own message instead of "unknown role".
  const Case cases[] = {
      {"", "bogus", "apikeys: Name is required"},
      {"", "", "apikeys: Name is required"},
      {"ci", "none", "apikeys: auth: unknown role \"none\""},
      {"ci", "Admin", "apikeys: auth: unknown role \"Admin\""},
      {"ci", "", "apikeys: Role is required"},
  };
  for (const auto& c : cases) {
    auto k = generateAt(c.name, c.role, Time(), {});
    ASSERT_FALSE(k.has_value()) << c.name << "/" << c.role;
    EXPECT_EQ(k.error().message(), c.want);
  }
}

TEST(GenerateTest, MakesARecordToStore) {
  Time now = Time::Date(2025, 3, 4, 5, 6, 7, 890000000);
  Time past = Time::Date(2020, 1, 1);
  // The clock is passed in, so CreatedAt can be compared exactly, down to the 890 ms.
  auto k = generateAt("ci", "operator", past, [&] { return now; });
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_TRUE(std::regex_match(k->Cleartext, kKeyShape)) << k->Cleartext;
  EXPECT_EQ(UUIDVersion(k->ID).value_or(0), 4);
  EXPECT_EQ(k->Role, "operator");
  EXPECT_EQ(k->KeyHash, auth::HashAPIKey(k->Cleartext));
  EXPECT_EQ(k->CreatedAt, now);
  EXPECT_EQ(k->ExpiresAt, past) << "a past expiry is kept";
  state::APIKeyRecord rec = k->Record();
  EXPECT_EQ(rec.KeyHash, k->KeyHash);
  EXPECT_TRUE(rec.LastUsed.IsZero());
  // An empty clock function is accepted too. Name and role repeat the first call, so the differing
  // cleartext and ID cannot come from the arguments.
  auto other = generateAt("ci", "operator", Time(), {});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->Cleartext, k->Cleartext);
  EXPECT_NE(other->ID, k->ID);
}

// The resource as the server mounts it: behind authentication.
class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes are registered first, then the whole router is wrapped in the middleware. Handler
    // and middleware share one store, which is why a key created or deleted over REST counts for
    // the next request's authentication.
    ASSERT_TRUE(Handler(*keys_).Register(api_).has_value());
    auto mw = auth::NewHTTPMiddleware(auth::NewServerInterceptorConfig(*keys_));
    ASSERT_TRUE(mw.has_value());
    h_ = http::Chain(api_.AsHandler(), {*mw});
  }
  http::Response as(const std::string& key, std::string method, std::string path,
                    std::string body = "") {
    return Serve(h_, std::move(method), std::move(path), Bearer(key), std::move(body));
  }
  http::Response admin(std::string method, std::string path, std::string body = "") {
    return as(server::testing::kAdminKey, std::move(method), std::move(path), std::move(body));
  }

  // Declared first so that it is destroyed last, after the router and the handler chain that were
  // built on it.
  KeyStore keys_;
  http::Router api_;
  http::Handler h_;
};

TEST_F(RestTest, CreateShowsTheKeyOnceAndItWorksAtOnce) {
  // The unknown member "x" is ignored rather than refused.
  http::Response res = admin("POST", "/api/v1/apikeys", R"({"name":"ci","role":"operator","x":1})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(res.body.ends_with("}\n"));
  auto doc = nlohmann::ordered_json::parse(res.body);
  // Compares names and order together; "key" comes last, and the list answer checked in
  // ListAndGetNeverShowSecrets has the same members without it.
  EXPECT_EQ(memberNames(doc), (std::vector<std::string>{"id", "name", "role", "created_at",
                                                        "expires_at", "last_used", "key"}));
  EXPECT_EQ(doc["name"], "ci");
  EXPECT_EQ(doc["role"], "operator");
  // A time that is not set is written as the zero time of year 1, not left out or null.
  EXPECT_EQ(doc["expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(doc["last_used"], "0001-01-01T00:00:00Z");
  std::string key = doc["key"];
  EXPECT_TRUE(std::regex_match(key, kKeyShape));

  auto stored = (*keys_).GetAPIKey(Context::Background(), doc["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  // The store holds the hex SHA-256 of the cleartext.
  EXPECT_EQ(stored->KeyHash, sha256sum(key));
  EXPECT_EQ(stored->Role, "operator");

  // Authenticated at once: an operator key is refused by the role table
  // (403), not by the authenticator (401).
  EXPECT_EQ(as(key, "GET", "/api/v1/apikeys").status, 403);
  EXPECT_EQ(as("not-" + key, "GET", "/api/v1/apikeys").status, 401);

  // A second key of the same name is a different key.
  http::Response again = admin("POST", "/api/v1/apikeys", R"({"name":"ci","role":"operator"})");
  ASSERT_EQ(again.status, 201);
  auto doc2 = nlohmann::json::parse(again.body);
  EXPECT_NE(doc2["id"], doc["id"]);
  EXPECT_NE(doc2["key"], doc["key"]);
}

TEST_F(RestTest, CreateRefusals) {
  struct Case {
    std::string body;
    std::string error_prefix;
    bool exact;
  };
  // Messages of the resource's own checks are compared whole; for malformed JSON only the prefix
  // is fixed, because the decoder supplies the rest. A missing name counts as an empty one, so the
  // third case reports the name and not the bogus role. A wrong type or an unreadable time fails
  // as invalid JSON, before those checks.
  const Case cases[] = {
      {R"({"name":"ci","role":"none"})", "apikeys: auth: unknown role \"none\"", true},
      {R"({"name":"","role":"admin"})", "apikeys: Name is required", true},
      {R"({"role":"bogus"})", "apikeys: Name is required", true},
      {R"({"name":"ci"})", "apikeys: Role is required", true},
      {"name=ci", "invalid JSON: ", false},
      {"", "invalid JSON: ", false},
      {R"({"name":7,"role":"admin"})", "invalid JSON: ", false},
      {R"({"name":"ci","role":"admin","expires_at":"tomorrow"})", "invalid JSON: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response res = admin("POST", "/api/v1/apikeys", c.body);
    EXPECT_EQ(res.status, 400);
    std::string err = nlohmann::json::parse(res.body)["error"];
    if (c.exact) {
      EXPECT_EQ(err, c.error_prefix);
    } else {
      EXPECT_TRUE(err.starts_with(c.error_prefix)) << err;
      EXPECT_GT(err.size(), c.error_prefix.size()) << "the decoder's text follows";
    }
  }
  // KeyStore starts with two keys, so a count of 2 means that none of the refused requests left a
  // record.
  auto all = (*keys_).ListAPIKeys(Context::Background(), {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u) << "nothing was stored";
}

TEST_F(RestTest, ListAndGetNeverShowSecrets) {
  http::Response made = admin("POST", "/api/v1/apikeys",
                              R"({"name":"exp","role":"readonly","expires_at":"2030-01-02T03:04:05.5Z"})");
  ASSERT_EQ(made.status, 201);
  auto doc = nlohmann::json::parse(made.body);
  EXPECT_EQ(doc["expires_at"], "2030-01-02T03:04:05.5Z");
  std::string key = doc["key"];

  http::Response list = admin("GET", "/api/v1/apikeys");
  ASSERT_EQ(list.status, 200);
  // Searches the raw body, so a secret would be found under whatever member name it appeared. The
  // hash must stay out as well as the cleartext.
  EXPECT_EQ(list.body.find(key), std::string::npos);
  EXPECT_EQ(list.body.find(auth::HashAPIKey(key)), std::string::npos);
  EXPECT_EQ(list.body.find(auth::HashAPIKey(server::testing::kAdminKey)), std::string::npos);
  EXPECT_EQ(list.body.find("key_hash"), std::string::npos);
  auto ldoc = nlohmann::ordered_json::parse(list.body);
  // The two keys KeyStore starts with, plus "exp".
  ASSERT_EQ(ldoc["apikeys"].size(), 3u);
  EXPECT_EQ(ldoc["apikeys"][0]["name"], "exp") << "newest first";
  EXPECT_EQ(memberNames(ldoc["apikeys"][0]),
            (std::vector<std::string>{"id", "name", "role", "created_at", "expires_at",
                                      "last_used"}));
  EXPECT_EQ(ldoc["apikeys"][2]["expires_at"], "0001-01-01T00:00:00Z");

  http::Response one = admin("GET", "/api/v1/apikeys/" + doc["id"].get<std::string>());
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body.find(key), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(one.body)["last_used"], "0001-01-01T00:00:00Z");

  http::Response missing = admin("GET", "/api/v1/apikeys/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"apikey \\\"nope\\\" not found\"}\n");
}

TEST_F(RestTest, Delete) {
  http::Response gone = admin("DELETE", "/api/v1/apikeys/readonly-1");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(admin("GET", "/api/v1/apikeys/readonly-1").status, 404);
  // Deleting is not idempotent in its answer: the second call reports 404, as for an id that never
  // existed.
  http::Response again = admin("DELETE", "/api/v1/apikeys/readonly-1");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(nlohmann::json::parse(again.body)["error"], "apikey \"readonly-1\" not found");
  // 401 and not 403: the cleartext of the deleted record no longer authenticates at all.
  EXPECT_EQ(as(server::testing::kReadOnlyKey, "GET", "/api/v1/apikeys").status, 401);
}

// Uses a bare store because KeyStore already holds keys, and serves the router without the
// middleware because there is no key to authenticate with. The list must be [] and not null.
TEST(RestEmptyTest, EmptyListIsAnEmptyArray) {
  TempDir dir;
  state::Config cfg;
  cfg.Backend = state::kBackendSQLite;
  cfg.SQLite.Path = dir.path() + "/empty.db";
  auto store = state::NewStore(&cfg);
  ASSERT_TRUE(store.has_value());
  http::Router r;
  ASSERT_TRUE(Handler(**store).Register(r).has_value());
  http::Response res = Serve(r.AsHandler(), "GET", "/api/v1/apikeys");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"apikeys\":[]}\n");
  (void)(*store)->Close();
}

TEST(DevKeyTest, CreatedOnceShownOnceNeverLogged) {
  KeyStore keys;
  auto mem = std::make_shared<logging::MemoryWriter>();
  auto log = logging::New("debug", "json", mem);
  ASSERT_TRUE(log.has_value());
  TempDir dir;
  std::string out_path = dir.path() + "/stderr.txt";
  FILE* out = std::fopen(out_path.c_str(), "w+");
  ASSERT_NE(out, nullptr);

  auto first = BootstrapDevKey(Context::Background(), *keys, *log, out);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(std::regex_match(first->cleartext, kKeyShape));
  // The second call finds the existing key, so it creates nothing and has no cleartext to return.
  auto second = BootstrapDevKey(Context::Background(), *keys, *log, out);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->cleartext, "");
  // Closing flushes the stream's buffer; read earlier, the file could still lack the text.
  std::fclose(out);

  std::string shown;
  {
    std::ifstream in(out_path);
    shown.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t at = shown.find(first->cleartext);
  ASSERT_NE(at, std::string::npos);
  // Searching again from one past the first match proves that two bootstrap calls printed the key
  // a single time.
  EXPECT_EQ(shown.find(first->cleartext, at + 1), std::string::npos) << "shown once";

  auto lines = mem->Lines();
  // One line for both calls: creating the key is logged, finding it again is not.
  ASSERT_EQ(lines.size(), 1u) << mem->Contents();
  EXPECT_EQ(mem->Contents().find(first->cleartext), std::string::npos);
  auto rec = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(rec["name"], "pfn-ouvynnj");
  EXPECT_EQ(rec["role"], "admin");

  // The stored record is an admin key named pfn-ouvynnj that works.
  auto all = (*keys).ListAPIKeys(Context::Background(), {});
  ASSERT_TRUE(all.has_value());
  std::string dev_id;
  for (const auto& k : *all) {
    if (k.Name == "pfn-ouvynnj") {
      EXPECT_EQ(k.Role, "admin");
      EXPECT_EQ(k.KeyHash, auth::HashAPIKey(first->cleartext));
      dev_id = k.ID;
    }
  }
  ASSERT_FALSE(dev_id.empty());

  // Deleted, it is made anew with a new id and value.
  ASSERT_TRUE((*keys).DeleteAPIKey(Context::Background(), dev_id).has_value());
  // Calls EnsureDevKey directly, which needs neither logger nor output stream. The check goes by
  // what the store holds now, so deleting the record is enough to get a fresh key.
  auto third = EnsureDevKey(Context::Background(), *keys);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->created);
  EXPECT_NE(third->cleartext, first->cleartext);
}

TEST(DevKeyTest, StoreFailuresAreWrapped) {
  KeyStore keys;
  // A closed store makes the listing fail, which is the first step of the check; the prefix names
  // that step and the store's own text follows.
  ASSERT_TRUE((*keys).Close().has_value());
  auto r = EnsureDevKey(Context::Background(), *keys);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("apikeys: list for dev-key check: "))
      << r.error().message();
}

}  // namespace
}  // namespace qmhub::apikeys
