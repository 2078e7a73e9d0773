// Production warnings: which settings produce them, in their fixed order
// and exact texts.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"

namespace qmhub::config {
namespace {

// Compares the complete list from ProductionWarnings with the expected texts, so a missing, extra,
// repeated or misplaced warning fails a case. The texts are kept once as constants and small
// builders, and the tables put them in the expected order. Cases start from production() and most
// call quiet first, which leaves one warning, so whatever a case adds stands out. Apart from the
// defaults test, the configs are not validated first, which lets cases use combinations that
// validation would reject.
const char kSQLite[] = "SQLite is not recommended for production (use postgres for HA)";
const char kCORS[] = "CORS allows all origins (*) in production";
// Compared byte for byte, including the non-ASCII dash, so this source and the one that produces
// the text must use the same encoding.
const char kEmptySecret[] =
    "security.hmacsecret is EMPTY in production — agent command-signature verification is "
    "disabled; any caller able to publish to the agent's NATS subject can execute commands. Set "
    "hmacsecret (rotate out-of-band in production) before going live.";
const char kStaticSecret[] =
    "security.hmacsecret is set to a static value (rotate via an out-of-band secret manager in "
    "production; in v1.x this graduates to KMS-backed rotation)";
const char kTLS[] = "TLS is disabled in production";
const char kEtcd[] =
    "embedded etcd is fine for ≤3 members; use external etcd for 5+ member production clusters";
const char kBootstrap[] =
    "nats.bootstrap.enabled uses static PSK material in production (graduate to identity-issued "
    "join tokens via identity.enabled: true)";

// The list is passed ready-formatted, with brackets and single spaces, as in "[argocd flux
// gitlab]".
std::string gitopsText(const char* list) {
  return std::string("gitops webhook receiver enabled with unauthenticated sources ") + list +
         " in production (set gitops.webhook.sources.<provider>.method to hmac or bearer)";
}

// The text names the backend but not its key, so key material stays out of the warning.
std::string inlineKeyText(const char* name) {
  return std::string("secrets.backends[\"") + name +
         "\"].file.master_key uses inline:hex in production (use env: or file: to keep the key "
         "out of the config file)";
}

GitOpsSourceAuthConfig source(std::string method, std::string secret = "") {
  GitOpsSourceAuthConfig s;
  s.Method = std::move(method);
  s.Secret = std::move(secret);
  return s;
}

Config production() {
  Config c = defaultConfig();
  c.Mode = "production";
  return c;
}

// Unlike a helper with a default key, this one makes each case state it, because the key's prefix
// decides whether there is a warning.
SecretsBackendConfig fileBackend(std::string name, std::string key) {
  return SecretsBackendConfig{std::move(name), "encrypted_file",
                              SecretsFileBackendConfig{"/s.enc", std::move(key)}, std::nullopt};
}

TEST(ProductionWarningsTest, DefaultsGiveThreeInOrder) {
  Config c = production();
  // Warnings are separate from errors: a config can pass validation and still produce all three.
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.ProductionWarnings(), (std::vector<std::string>{kSQLite, kCORS, kEmptySecret}));
}

TEST(ProductionWarningsTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;  // on production defaults
    std::vector<std::string> want;
  };
  // Setting a secret does not silence that check, it swaps the empty-secret warning for the static
  // one. That is why kStaticSecret stays in the list of every case that calls quiet.
  auto quiet = [](Config& c) {  // every default warning switched off but the secret one
    c.Storage.Driver = "postgres";
    c.Server.CORS.AllowedOrigins = {"https://ui.example"};
    c.Security.HMACSecret = "00ff";
  };
  const Case cases[] = {
      {"quiet", quiet, {kStaticSecret}},
      {"development",
       [](Config& c) {
         c.Mode = "development";
         c.Server.TLS.Enabled = false;
       },
       {}},
      {"capital P is not production", [](Config& c) { c.Mode = "Production"; }, {}},
      {"everything, in order",
       [](Config& c) {
         // quiet is not called, so the three default warnings mix with the new ones. github has a
         // secret and is left out of the source list; b2 reads its key through env: and is
         // skipped, while b1 and b3 get one warning each, in backend order.
         c.Server.TLS.Enabled = false;
         c.Cluster.Enabled = true;
         c.GitOps.Webhook.Enabled = true;
         c.GitOps.Webhook.Sources["github"] = source("hmac", "k");
         c.Secrets.Enabled = true;
         c.Secrets.Backends = {fileBackend("b1", "inline:00ff"), fileBackend("b2", "env:K"),
                               fileBackend("b3", "inline:11ee")};
         c.NATS.Bootstrap.Enabled = true;
       },
       {kTLS, kSQLite, kEtcd, kCORS, gitopsText("[argocd flux gitlab]"), kEmptySecret,
        inlineKeyText("b1"), inlineKeyText("b3"), kBootstrap}},
      {"two stars, one warning",
       [&](Config& c) {
         // quiet must run first, since it assigns AllowedOrigins itself and would overwrite the
         // value under test.
         quiet(c);
         c.Server.CORS.AllowedOrigins = {"*", "https://a", "*"};
       },
       {kCORS, kStaticSecret}},
      {"blank star is not a star",
       [&](Config& c) {
         quiet(c);
         c.Server.CORS.AllowedOrigins = {" *"};
       },
       {kStaticSecret}},
      {"cors disabled",
       [&](Config& c) {
         quiet(c);
         c.Server.CORS.Enabled = false;
         c.Server.CORS.AllowedOrigins = {"*"};
       },
       {kStaticSecret}},
      {"external etcd",
       [&](Config& c) {
         quiet(c);
         // Clustering has to be on for this case to mean anything: the etcd warning needs both an
         // enabled cluster and the embedded mode.
         c.Cluster.Enabled = true;
         c.Cluster.Etcd.Mode = "external";
       },
       {kStaticSecret}},
      {"clustering off with embedded etcd", quiet, {kStaticSecret}},
      {"all sources authenticated",
       [&](Config& c) {
         quiet(c);
         c.GitOps.Webhook.Enabled = true;
         // All four providers need an entry, because one left out would count as unauthenticated
         // and bring the warning back.
         for (const char* p : {"github", "gitlab"})
           c.GitOps.Webhook.Sources[p] = source("hmac", "k");
         for (const char* p : {"argocd", "flux"})
           c.GitOps.Webhook.Sources[p] = source("bearer", "t");
       },
       {kStaticSecret}},
      {"one source none, sorted",
       [&](Config& c) {
         quiet(c);
         c.GitOps.Webhook.Enabled = true;
         // github is listed for its explicit none, flux and gitlab for having no entry at all. The
         // names come out sorted, not in the order they were set.
         c.GitOps.Webhook.Sources["github"] = source("none");
         c.GitOps.Webhook.Sources["argocd"] = source("hmac", "k");
       },
       {gitopsText("[flux github gitlab]"), kStaticSecret}},
      {"receiver off",
       [&](Config& c) {
         quiet(c);
         c.GitOps.Webhook.Sources["github"] = source("none");
       },
       {kStaticSecret}},
      {"upper-case INLINE",
       [&](Config& c) {
         quiet(c);
         c.Secrets.Enabled = true;
         c.Secrets.Backends = {fileBackend("b", "INLINE:00ff")};
       },
       {kStaticSecret}},
      {"secrets disabled",
       [&](Config& c) {
         quiet(c);
         c.Secrets.Backends = {fileBackend("b", "inline:00ff")};
       },
       {kStaticSecret}},
      {"vault-typed backend with a file block is not an encrypted file",
       [&](Config& c) {
         quiet(c);
         c.Secrets.Enabled = true;
         // The backend's type decides, not the presence of a file block: the same inline key that
         // warns on an encrypted_file backend is ignored once the type is vault.
         auto b = fileBackend("b", "inline:00ff");
         b.Type = "vault";
         c.Secrets.Backends = {b};
       },
       {kStaticSecret}},
      {"bootstrap with identity on",
       [&](Config& c) {
         quiet(c);
         // Turning identity on does not silence the bootstrap warning, even though its text points
         // to that setting; only the bootstrap flag counts.
         c.Identity.Enabled = true;
         c.NATS.Bootstrap.Enabled = true;
       },
       {kStaticSecret, kBootstrap}},
  };
  for (const auto& c : cases) {
    Config cfg = production();
    c.change(cfg);
    EXPECT_EQ(cfg.ProductionWarnings(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qmhub::config
