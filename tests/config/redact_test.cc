// Secrets stay out of error texts and out of the printed configuration.

#include "config/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config_testing.h"
#include "kit/json.h"

namespace qmhub::config {
namespace {

using testing::YAMLFiles;

// Each bad input carries a secret; loading it must fail with a text that
// does not contain the secret, nor any 4-character fragment of it.
TEST(SecretsInErrorsTest, NeverInAnErrorText) {
  struct Case {
    const char* yaml;  // nullptr: env only
    const char* env;
    const char* secret;
    const char* want_prefix;
  };
  const Case cases[] = {
      {"nats:\n  bootstrap:\n    enabled: true\n    psks:\n"
       "      - {agentid: a, secret: s3cr3t-psk-value, expiresat: 2030-01-01T00:00:00Z}\n",
       nullptr, "s3cr3t-psk-value", "validate: nats: bootstrap: psks[0].secret: not hex: "},
      {"nats:\n  bootstrap:\n    enabled: true\n    psks:\n"
       "      - {agentid: a, secret: 0123456789abcdeffedcbaq, expiresat: 2030-01-01T00:00:00Z}\n",
       nullptr, "0123456789abcdeffedcbaq", "validate: nats: bootstrap: psks[0].secret: not hex: "},
      {"nats:\n  bootstrap:\n    enabled: true\n    psks:\n"
       "      - {agentid: a, secret: \"feedfacecafe1\", expiresat: 2030-01-01T00:00:00Z}\n",
       nullptr, "feedfacecafe1", "validate: nats: bootstrap: psks[0].secret: not hex: "},
      {nullptr, "QMHUB_SECURITY_HMACSECRET=Xq7vKp2mWzJ", "Xq7vKp2mWzJ",
       "validate: security: hmacsecret: not hex: "},
      {nullptr, "QMHUB_SECURITY_HMACSECRET=deadbeefcafe7", "deadbeefcafe7",
       "validate: security: hmacsecret: not hex: "},
      {"security:\n  hmacsecret: [Hl4sZx8WqRv]\n", nullptr, "Hl4sZx8WqRv",
       "unmarshal: security.hmacsecret: "},
      {"nats:\n  token: {t: Tk9mQv3LpYw}\n", nullptr, "Tk9mQv3LpYw", "unmarshal: nats.token: "},
      {nullptr, "QMHUB_NATS_MODE=external QMHUB_NATS_URLS=nats://alice:hunter2-pw@::1:4222",
       "hunter2-pw", "validate: nats: urls[0]: unbracketed IPv6 address"},
      {nullptr, "QMHUB_NATS_MODE=external QMHUB_NATS_URLS=nats://alice:hunter2-pw@bro ker:4222",
       "hunter2-pw", "validate: nats: urls[0]: not a valid URL"},
      {nullptr, "QMHUB_NATS_MODE=external QMHUB_NATS_URLS=nats://al ice:hunter2-pw@broker:4222",
       "hunter2-pw", "validate: nats: urls[0]: not a valid URL"},
      {nullptr, "QMHUB_NATS_MODE=external QMHUB_NATS_URLS=nats:Tq3nPz8Wx@x", "Tq3nPz8Wx",
       "validate: nats: urls[0]: missing host"},
      {"secrets:\n  enabled: true\n  backends:\n    - name: v\n      type: vault\n"
       "      vault: {address: \"vault://root:Vp8nXc2Zq@vault:8200\", auth_method: token, "
       "token: t}\n",
       nullptr, "Vp8nXc2Zq", "validate: secrets: backends[0].vault.address "},
      {"identity:\n  encryption_key: 00112233445566778899aabbccddeeff\n", nullptr,
       "00112233445566778899aabbccddeeff", "validate: identity: encryption_key must be"},
      {"gitops:\n  webhook:\n    enabled: true\n    sources:\n"
       "      github: {method: HMAC, secret: Gq5hRt7YkMw}\n",
       nullptr, "Gq5hRt7YkMw", "validate: gitops.webhook.sources.github: unknown method"},
  };
  YAMLFiles files;
  for (const auto& c : cases) {
    std::string path = c.yaml ? files.Write("s.yaml", c.yaml) : "";
    std::vector<std::string> env;
    if (c.env) {
      std::string all = c.env;
      // Entries are separated by " QMHUB_".
      size_t start = 0;
      for (;;) {
        size_t next = all.find(" QMHUB_", start);
        env.push_back(all.substr(start, next == std::string::npos ? next : next - start));
        if (next == std::string::npos) break;
        start = next + 1;
      }
    }
    const std::string label = c.yaml ? c.yaml : c.env;
    auto r = LoadWithEnv(path, env);
    ASSERT_FALSE(r) << label;
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg;
    const std::string secret = c.secret;
    for (size_t i = 0; i + 4 <= secret.size(); ++i) {
      EXPECT_EQ(msg.find(secret.substr(i, 4)), std::string::npos)
          << "fragment " << secret.substr(i, 4) << " of the secret in: " << msg;
    }
  }
}

// A configuration holding every kind of secret, printed.
TEST(RedactedJSONTest, NoSecretInThePrintedConfiguration) {
  YAMLFiles files;
  std::string path = files.Write("all.yaml", R"(
storage:
  driver: postgres
  dsn: "postgres://hub:pg-pass-1@db.example:5432/hub?sslmode=verify-full&password=pg-pass-2"
agent:
  bootstrappsk: agent-psk-secret
nats:
  mode: external
  urls: ["nats://natsuser:nats-url-pass@broker:4222"]
  token: nats-token-secret
  bootstrap:
    enabled: true
    psks:
      - {agentid: agent-1, secret: a1b2c3d4e5f6, expiresat: 2030-01-01T00:00:00Z}
security:
  hmacsecret: 0badc0de0badc0de
identity:
  encryption_key: inline:ab12ab12ab12ab12
secrets:
  enabled: true
  backends:
    - name: local
      type: encrypted_file
      file: {path: /var/lib/qm/s.enc, master_key: "inline:cd34cd34cd34cd34"}
    - name: by-env
      type: encrypted_file
      file: {path: /var/lib/qm/t.enc, master_key: "env:QM_MASTER_KEY"}
    - name: vault-token
      type: vault
      vault: {address: "https://vault:8200", auth_method: token, token: hvs.vault-token-secret}
    - name: vault-approle
      type: vault
      vault:
        address: "https://vault:8200"
        auth_method: approle
        approle: {role_id: role-visible, secret_id: approle-secret-id}
    - name: vault-ldap
      type: vault
      vault:
        address: "https://vault:8200"
        auth_method: ldap
        ldap: {username: ldap-user-visible, password: ldap-password-secret}
gitops:
  webhook:
    enabled: true
    sources:
      github: {method: hmac, secret: github-hook-secret}
      gitlab: {method: bearer, secret: gitlab-bearer-secret}
)");
  auto r = LoadWithEnv(path, {});
  ASSERT_TRUE(r) << r.error().message();

  const std::vector<std::string> secrets = {
      "pg-pass-1",          "pg-pass-2",           "agent-psk-secret",  "nats-url-pass",
      "nats-token-secret",  "a1b2c3d4e5f6",        "0badc0de0badc0de",  "ab12ab12ab12ab12",
      "cd34cd34cd34cd34",   "vault-token-secret",  "approle-secret-id", "ldap-password-secret",
      "github-hook-secret", "gitlab-bearer-secret"};
  const std::vector<std::string> visible = {
      "\"mode\":\"development\"",
      "postgres://hub:[REDACTED]@db.example:5432/hub?sslmode=verify-full\\u0026password=[REDACTED]",
      "nats://[REDACTED]@broker:4222",
      "\"agentid\":\"agent-1\"",
      "\"secret\":\"[REDACTED]\"",
      "\"encryption_key\":\"inline:[REDACTED]\"",
      "\"master_key\":\"env:QM_MASTER_KEY\"",
      "\"role_id\":\"role-visible\"",
      "\"username\":\"ldap-user-visible\"",
      "\"reconnectwait\":\"2s\"",
      "\"expiresat\":\"2030-01-01T00:00:00Z\"",
      "\"hmacsecret\":\"[REDACTED]\"",
      "\"token\":\"[REDACTED]\"",
      "\"bootstrappsk\":\"[REDACTED]\""};

  const std::string compact = RedactedJSON(*r);
  const std::string indented = RedactedJSON(*r, JsonOptions::Indented());
  const std::string formatted = fmt::format("{}", *r);
  EXPECT_TRUE(ValidJSON(compact));
  EXPECT_TRUE(ValidJSON(indented));
  EXPECT_EQ(formatted, compact);
  EXPECT_EQ(compact.rfind("{\"mode\":\"development\",\"server\":{", 0), 0u)
      << compact.substr(0, 80);
  for (const auto& s : secrets) {
    EXPECT_EQ(compact.find(s), std::string::npos) << s;
    EXPECT_EQ(indented.find(s), std::string::npos) << s;
  }
  for (const auto& v : visible) EXPECT_NE(compact.find(v), std::string::npos) << v;

  // Empty secrets print as empty, so an operator can tell set from unset.
  const std::string defaults = RedactedJSON(defaultConfig());
  EXPECT_NE(defaults.find("\"hmacsecret\":\"\""), std::string::npos);
  EXPECT_NE(defaults.find("\"dsn\":\"./data/quillmar.db\""), std::string::npos);
}

TEST(RedactTest, Forms) {
  using detail::Redaction;
  using detail::RedactText;
  struct Case {
    const char* in;
    Redaction how;
    const char* want;
  };
  const Case cases[] = {
      {"", Redaction::kSecret, ""},
      {"x", Redaction::kSecret, "[REDACTED]"},
      {"env:KEY", Redaction::kMasterKeySource, "env:KEY"},
      {"file:/etc/k", Redaction::kMasterKeySource, "file:/etc/k"},
      {"inline:00ff", Redaction::kMasterKeySource, "inline:[REDACTED]"},
      {"00ff", Redaction::kMasterKeySource, "[REDACTED]"},
      {"nats://broker:4222", Redaction::kURL, "nats://broker:4222"},
      {"nats://tok@broker:4222/p@q", Redaction::kURL, "nats://[REDACTED]@broker:4222/p@q"},
      {"//u:p@h", Redaction::kURL, "//[REDACTED]@h"},
      {"./data/hub.db", Redaction::kDSN, "./data/hub.db"},
      {"postgres://u@h/db", Redaction::kDSN, "postgres://u@h/db"},
      {"postgres://u:p@ss@h/db", Redaction::kDSN, "postgres://u:[REDACTED]@h/db"},
      {"host=db user=hub password=secret dbname=hub", Redaction::kDSN,
       "host=db user=hub password=[REDACTED] dbname=hub"},
      {"host=db password = 'with space' sslmode=require", Redaction::kDSN,
       "host=db password = [REDACTED] sslmode=require"},
      {"PASSWORD=x", Redaction::kDSN, "PASSWORD=[REDACTED]"},
      {"host=db mypassword=x", Redaction::kDSN, "host=db mypassword=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactText(c.in, c.how), c.want) << c.in;
}

}  // namespace
}  // namespace qmhub::config
