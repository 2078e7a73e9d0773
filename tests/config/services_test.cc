// The identity, secrets, events, webhook and gitops sections: rules and
// texts, the order in which all sections validate, and the list of
// unauthenticated GitOps sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "config/config.h"
#include "config_testing.h"

namespace qmhub::config {
namespace {

using testing::YAMLFiles;

// Checks config sections mostly through tables: each case takes a fresh defaultConfig(), switches
// the section on where the test needs it, applies a small change and compares the resulting error
// text with the expected one. An empty expected text means the config is accepted. Apart from the
// identity table, these checks go through Config::Validate, so the defaults of the other sections
// must stay valid or unrelated errors would surface here. The order test breaks many sections at
// once and repairs them one by one. The load test sends YAML and environment entries through
// LoadWithEnv, whose errors carry an added stage prefix.
GitOpsSourceAuthConfig source(std::string method, std::string secret = "") {
  GitOpsSourceAuthConfig s;
  s.Method = std::move(method);
  s.Secret = std::move(secret);
  return s;
}

// Success maps to an empty string, so one string comparison covers both outcomes: a case that
// wants "" fails with the actual message in the output if validation rejects it.
std::string errorText(const Status& st) { return st ? std::string() : st.error().message(); }

// Builds the record by position: name, type, file block, vault block. The type and the filled
// block must agree, since validation rejects a file backend that lacks its block or also carries a
// vault one. The default key lets most cases leave it out.
SecretsBackendConfig fileBackend(std::string name, std::string key = "env:QMHUB_KEY") {
  return SecretsBackendConfig{std::move(name), "encrypted_file",
                              SecretsFileBackendConfig{"/var/lib/qm/secrets.enc", std::move(key)},
                              std::nullopt};
}

// The smallest vault record that passes: an address with a scheme plus the token method and its
// token. Cases for other auth methods change AuthMethod and usually leave Token set, which does
// not disturb their expected errors.
SecretsBackendConfig vaultBackend(std::string name) {
  SecretsVaultBackendConfig v;
  v.Address = "https://vault:8200";
  v.AuthMethod = "token";
  v.Token = "hvs.token";
  return SecretsBackendConfig{std::move(name), "vault", std::nullopt, v};
}

// Calls the section's own Validate, so no other section can interfere. An empty key is accepted,
// and the scheme match is case-sensitive: "file:/etc/ca.key" passes while "FILE:/etc/ca.key"
// fails. The error text is the same for each rejected key and does not repeat the key.
TEST(IdentityValidateTest, EncryptionKeyNeedsAScheme) {
  const struct {
    const char* key;
    bool ok;
  } cases[] = {{"", true},           {"file:/etc/ca.key", true},
               {"env:CA_KEY", true}, {"inline:00ff", true},
               {"00ff00ff", false},  {"FILE:/etc/ca.key", false}};
  for (const auto& c : cases) {
    IdentityConfig id = defaultConfig().Identity;
    id.EncryptionKey = c.key;
    EXPECT_EQ(
        errorText(id.Validate()),
        c.ok ? "" : "identity: encryption_key must be scheme-prefixed (env:, file:, or inline:)")
        << c.key;
  }
}

// The edge cases of the secrets rules, on secrets enabled with one good
// file backend.
TEST(SecretsValidateTest, RulesAndTexts) {
  // One row of the table: change edits a secrets section that is already valid, and want is the
  // complete error text, or empty if the edit must still pass.
  struct Case {
    const char* name;
    std::function<void(SecretsConfig&)> change;
    std::string want;
  };
  // Swaps the file backend for a single vault one and hands back a reference into it. The explicit
  // return type matters: without it the lambda would return a copy and edits such as
  // vault(s).Address = "" would be lost. The reference is valid only until Backends is reassigned
  // or the Vault block is reset.
  auto vault = [](SecretsConfig& s) -> SecretsVaultBackendConfig& {
    s.Backends = {vaultBackend("v")};
    return *s.Backends[0].Vault;
  };
  // Messages name list entries by zero-based index, so a case that appends to the one good backend
  // expects backends[1], while a case that edits it in place expects backends[0].
  const Case cases[] = {
      {"one file backend", [](SecretsConfig&) {}, ""},
      {"no backends", [](SecretsConfig& s) { s.Backends.clear(); },
       "secrets: at least one backend is required when enabled"},
      {"name missing", [](SecretsConfig& s) { s.Backends.push_back(fileBackend("")); },
       "secrets: backends[1]: name is required"},
      {"type missing", [](SecretsConfig& s) { s.Backends[0].Type = ""; },
       "secrets: backends[0]: type is required (one of encrypted_file, vault)"},
      {"type unknown", [](SecretsConfig& s) { s.Backends[0].Type = "aws"; },
       "secrets: backends[0]: type \"aws\" is not supported (v1.0: encrypted_file, vault)"},
      {"duplicate name", [](SecretsConfig& s) { s.Backends.push_back(fileBackend("f")); },
       "secrets: backends[1]: duplicate name \"f\""},
      {"file without block", [](SecretsConfig& s) { s.Backends[0].File.reset(); },
       "secrets: backends[0]: type=encrypted_file requires `file` block"},
      {"file with vault block",
       [](SecretsConfig& s) { s.Backends[0].Vault = SecretsVaultBackendConfig{}; },
       "secrets: backends[0]: type=encrypted_file must not also set `vault`"},
      {"file path", [](SecretsConfig& s) { s.Backends[0].File->Path = ""; },
       "secrets: backends[0].file.path is required"},
      {"file master key", [](SecretsConfig& s) { s.Backends[0].File->MasterKey = ""; },
       "secrets: backends[0].file.master_key is required"},
      {"vault token backend", [&](SecretsConfig& s) { vault(s); }, ""},
      {"vault without block",
       [&](SecretsConfig& s) {
         // The call is made only for its side effect of installing the vault backend; the returned
         // reference must not be used once the block is reset on the next line.
         vault(s);
         s.Backends[0].Vault.reset();
       },
       "secrets: backends[0]: type=vault requires `vault` block"},
      {"vault with file block, before the address",
       [&](SecretsConfig& s) {
         // Two faults at once, to pin the order of the checks: the stray file block must be
         // reported ahead of the empty address. Swapping those checks in the validator would fail
         // this case.
         vault(s).Address = "";
         s.Backends[0].File = SecretsFileBackendConfig{};
       },
       "secrets: backends[0]: type=vault must not also set `file`"},
      {"vault address empty", [&](SecretsConfig& s) { vault(s).Address = ""; },
       "secrets: backends[0].vault.address is required"},
      {"vault address without scheme", [&](SecretsConfig& s) { vault(s).Address = "vault:8200"; },
       "secrets: backends[0].vault.address \"vault:8200\" must start with http:// or https://"},
      {"auth method empty", [&](SecretsConfig& s) { vault(s).AuthMethod = ""; },
       "secrets: backends[0].vault.auth_method is required (one of token, approle, kubernetes, "
       "ldap)"},
      {"token missing", [&](SecretsConfig& s) { vault(s).Token = ""; },
       "secrets: backends[0].vault.token is required for auth_method=token"},
      {"approle without block", [&](SecretsConfig& s) { vault(s).AuthMethod = "approle"; },
       "secrets: backends[0].vault.approle is required for auth_method=approle"},
      {"approle role id",
       [&](SecretsConfig& s) {
         // Keep the reference instead of calling vault(s) again for each field: every call
         // rebuilds the backend list and would throw away the edits made before it.
         auto& v = vault(s);
         v.AuthMethod = "approle";
         // Only the first value, the role id, is empty. The secret id is filled in so that the
         // expected error can come from nothing else in this block.
         v.AppRole = SecretsVaultAppRoleConfig{"", "sid", false, ""};
       },
       "secrets: backends[0].vault.approle.role_id is required"},
      {"approle secret id",
       [&](SecretsConfig& s) {
         auto& v = vault(s);
         v.AuthMethod = "approle";
         v.AppRole = SecretsVaultAppRoleConfig{"rid", "", false, ""};
       },
       "secrets: backends[0].vault.approle.secret_id is required"},
      {"approle complete",
       [&](SecretsConfig& s) {
         auto& v = vault(s);
         v.AuthMethod = "approle";
         // Clearing the token shows that it is required only for auth_method=token; a complete
         // approle block is enough without it.
         v.Token = "";
         v.AppRole = SecretsVaultAppRoleConfig{"rid", "sid", true, ""};
       },
       ""},
      {"kubernetes without block", [&](SecretsConfig& s) { vault(s).AuthMethod = "kubernetes"; },
       "secrets: backends[0].vault.kubernetes is required for auth_method=kubernetes"},
      {"kubernetes role",
       [&](SecretsConfig& s) {
         auto& v = vault(s);
         v.AuthMethod = "kubernetes";
         // An empty block still counts as present, because the optional now holds a value. That
         // moves the failure on from "kubernetes is required" to the missing role inside it.
         v.Kubernetes = SecretsVaultK8sConfig{};
       },
       "secrets: backends[0].vault.kubernetes.role is required"},
      {"ldap without block", [&](SecretsConfig& s) { vault(s).AuthMethod = "ldap"; },
       "secrets: backends[0].vault.ldap is required for auth_method=ldap"},
      {"ldap username",
       [&](SecretsConfig& s) {
         auto& v = vault(s);
         v.AuthMethod = "ldap";
         // The password is filled in and the username left empty; the next case reverses the two,
         // so each required field is tested on its own.
         v.LDAP = SecretsVaultLDAPConfig{"", "pw", ""};
       },
       "secrets: backends[0].vault.ldap.username is required"},
      {"ldap password",
       [&](SecretsConfig& s) {
         auto& v = vault(s);
         v.AuthMethod = "ldap";
         v.LDAP = SecretsVaultLDAPConfig{"ops", "", ""};
       },
       "secrets: backends[0].vault.ldap.password is required"},
      {"auth method unknown", [&](SecretsConfig& s) { vault(s).AuthMethod = "aws"; },
       "secrets: backends[0].vault.auth_method \"aws\" not supported (v1.0: token, approle, "
       "kubernetes, ldap; AWS IAM is gate-v1.0 ROADMAP)"},
      {"default backend unknown", [](SecretsConfig& s) { s.DefaultBackend = "nope"; },
       "secrets: default_backend \"nope\" does not name a registered backend"},
      {"default backend known", [](SecretsConfig& s) { s.DefaultBackend = "f"; }, ""},
      {"route prefix",
       [](SecretsConfig& s) {
         // Both routes point at the registered backend "f" and the first is complete, so the error
         // must come from the empty prefix of the second, at index 1.
         s.Routing = {{"app/", "f"}, {"", "f"}};
       },
       "secrets: routing[1]: prefix is required"},
      {"route backend empty",
       [](SecretsConfig& s) {
         // An empty backend name gets no message of its own: it is looked up like any other name,
         // is not found, and is quoted as "" in the text.
         s.Routing = {{"app/", ""}};
       },
       "secrets: routing[0]: backend \"\" does not name a registered backend"},
      {"lease jitter 0.5", [](SecretsConfig& s) { s.Lease.Jitter = 0.5; }, ""},
      {"lease jitter 0.51", [](SecretsConfig& s) { s.Lease.Jitter = 0.51; },
       "secrets: lease.jitter = 0.51, must be in [0, 0.5]"},
      {"audit buffer", [](SecretsConfig& s) { s.Audit.BufferSize = -1; },
       "secrets: audit.buffer_size = -1, must be >= 0"},
      {"sampling 1", [](SecretsConfig& s) { s.Audit.SamplingFraction = 1; }, ""},
      {"sampling 1.5", [](SecretsConfig& s) { s.Audit.SamplingFraction = 1.5; },
       "secrets: audit.sampling_fraction = 1.5, must be in [0, 1]"},
      {"strategy on_demand", [](SecretsConfig& s) { s.Lease.DefaultStrategy = "on_demand"; }, ""},
      {"strategy on-demand", [](SecretsConfig& s) { s.Lease.DefaultStrategy = "on-demand"; },
       "secrets: lease.default_strategy \"on-demand\" is not one of eager/lazy/on_demand"},
      {"strategy ondemand", [](SecretsConfig& s) { s.Lease.DefaultStrategy = "ondemand"; },
       "secrets: lease.default_strategy \"ondemand\" is not one of eager/lazy/on_demand"},
  };
  for (const auto& c : cases) {
    // A fresh config per case keeps one case's damage out of the next. The good file backend must
    // be in place before change runs, because many cases edit Backends[0] directly.
    Config cfg = defaultConfig();
    cfg.Secrets.Enabled = true;
    cfg.Secrets.Backends = {fileBackend("f")};
    c.change(cfg.Secrets);
    EXPECT_EQ(errorText(cfg.Validate()), c.want) << c.name;
  }

  // Disabled: broken backends pass.
  Config off = defaultConfig();
  // These two records have no name and no type, and the jitter of 9 is far above the 0.5 limit.
  // All of it passes, because the defaults leave secrets disabled and the section's rules are then
  // skipped.
  off.Secrets.Backends = {SecretsBackendConfig{}, SecretsBackendConfig{}};
  off.Secrets.Lease.Jitter = 9;
  EXPECT_TRUE(off.Validate());
}

// The change functions take the whole Config here, since one rule spans two sections: events need
// nats.jetstream. Events are on by default, so switching JetStream off is enough to trigger it.
TEST(EventsValidateTest, RulesAndTexts) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"jetstream off", [](Config& c) { c.NATS.JetStream.Enabled = false; },
       "events: enabled requires nats.jetstream.enabled (set events.enabled: false to opt out)"},
      {"events off, jetstream off",
       [](Config& c) {
         // The way out that the previous case's message suggests: with events off as well, the
         // missing JetStream is no longer an error.
         c.NATS.JetStream.Enabled = false;
         c.Events.Enabled = false;
       },
       ""},
      {"buffer size, publisher off",
       [](Config& c) {
         // Switching the publisher off does not skip its range checks: -1 is still rejected.
         // Retention differs, as its zero interval is accepted once retention is off.
         c.Events.Publisher.Enabled = false;
         c.Events.Publisher.BufferSize = -1;
       },
       "events.publisher.buffer_size must be non-negative, got -1"},
      {"flush timeout", [](Config& c) { c.Events.Publisher.FlushTimeout = -kMillisecond; },
       "events.publisher.flush_timeout must be non-negative, got -1ms"},
      {"dedup size", [](Config& c) { c.Events.Subscriber.DedupSize = -2; },
       "events.subscriber.dedup_size must be non-negative, got -2"},
      {"retention interval", [](Config& c) { c.Events.Retention.Interval = Duration{0}; },
       "events.retention.interval must be > 0 when enabled, got 0s"},
      {"retention off",
       [](Config& c) {
         c.Events.Retention.Enabled = false;
         c.Events.Retention.Interval = Duration{0};
       },
       ""},
      {"retention jitter 0.6", [](Config& c) { c.Events.Retention.Jitter = 0.6; },
       "events.retention.jitter must be in [0, 0.5], got 0.600000"},
      {"policy max age", [](Config& c) { c.Events.Retention.Policies[0].MaxAge = -kHour; },
       "events.retention.policies[0].max_age must be non-negative, got -1h0m0s"},
      {"policy max count", [](Config& c) { c.Events.Retention.Policies[0].MaxCount = -1; },
       "events.retention.policies[0].max_count must be non-negative, got -1"},
      {"policy without limits",
       [](Config& c) {
         // The defaults hold one policy, so the appended entry gets index 1. Zero means no limit
         // for both the age and the count, and an entry with neither limit would have no effect,
         // so it is rejected.
         c.Events.Retention.Policies.push_back({"agent.heartbeat", Duration{0}, 0});
       },
       "events.retention.policies[1] (type=\"agent.heartbeat\") has neither max_age nor "
       "max_count; remove the entry or set at least one limit"},
      {"no policies", [](Config& c) { c.Events.Retention.Policies.clear(); }, ""},
  };
  for (const auto& c : cases) {
    // No section is switched on here: the events defaults already have events and retention
    // enabled, which the cases above rely on.
    Config cfg = defaultConfig();
    c.change(cfg);
    EXPECT_EQ(errorText(cfg.Validate()), c.want) << c.name;
  }
}

// Two kinds of lower bound are told apart. Retries, backoff and the refresh interval may be zero
// and fail only when negative, while timeout, payload size, retention and concurrency must be
// above zero once the section is enabled.
TEST(WebhookValidateTest, RulesAndTexts) {
  struct Case {
    const char* name;
    std::function<void(WebhookOutboundConfig&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"enabled defaults", [](WebhookOutboundConfig&) {}, ""},
      {"retries", [](WebhookOutboundConfig& o) { o.MaxRetries = -1; },
       "webhook.outbound.max_retries must be >= 0, got -1"},
      {"backoff", [](WebhookOutboundConfig& o) { o.RetryBackoff = -kSecond; },
       "webhook.outbound.retry_backoff must be >= 0, got -1s"},
      {"timeout 0", [](WebhookOutboundConfig& o) { o.Timeout = Duration{0}; },
       "webhook.outbound.timeout must be > 0 when enabled, got 0s"},
      {"payload", [](WebhookOutboundConfig& o) { o.MaxPayloadSize = 0; },
       "webhook.outbound.max_payload_size must be > 0 when enabled, got 0"},
      {"retention", [](WebhookOutboundConfig& o) { o.DeliveryRetention = Duration{0}; },
       "webhook.outbound.delivery_retention must be > 0 when enabled, got 0s"},
      {"concurrency", [](WebhookOutboundConfig& o) { o.MaxConcurrentDeliveries = 0; },
       "webhook.outbound.max_concurrent_deliveries must be > 0 when enabled, got 0"},
      {"refresh 0", [](WebhookOutboundConfig& o) { o.RefreshInterval = Duration{0}; }, ""},
      {"refresh negative", [](WebhookOutboundConfig& o) { o.RefreshInterval = -kSecond; },
       "webhook.outbound.refresh_interval must be >= 0, got -1s"},
      {"disabled",
       [](WebhookOutboundConfig& o) {
         // The zero timeout fails in the enabled case above; here it passes, because the rule
         // applies only while outbound delivery is on.
         o.Enabled = false;
         o.Timeout = Duration{0};
       },
       ""},
  };
  for (const auto& c : cases) {
    Config cfg = defaultConfig();
    // Enable before calling change, not after, so that the disabled case can switch the section
    // off again.
    cfg.Webhook.Outbound.Enabled = true;
    c.change(cfg.Webhook.Outbound);
    EXPECT_EQ(errorText(cfg.Validate()), c.want) << c.name;
  }
}

// Sources are keyed by provider name, and errors name the provider instead of an index. Provider
// and method must both be on fixed lists, and the method match is case-sensitive, so "HMAC" is
// unknown even with a secret.
TEST(GitOpsValidateTest, RulesAndTexts) {
  struct Case {
    const char* name;
    std::function<void(GitOpsWebhookConfig&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"enabled defaults", [](GitOpsWebhookConfig&) {}, ""},
      {"addr", [](GitOpsWebhookConfig& w) { w.Addr = ""; },
       "gitops.webhook.addr must be set when gitops.webhook.enabled (set gitops.webhook.enabled: "
       "false to opt out)"},
      {"relative path", [](GitOpsWebhookConfig& w) { w.Path = "webhooks"; },
       "gitops.webhook.path must be an absolute path beginning with '/', got \"webhooks\""},
      {"empty path", [](GitOpsWebhookConfig& w) { w.Path = ""; },
       "gitops.webhook.path must be an absolute path beginning with '/', got \"\""},
      {"body", [](GitOpsWebhookConfig& w) { w.MaxBodyBytes = 0; },
       "gitops.webhook.max_body_bytes must be > 0 when enabled, got 0"},
      {"unknown provider", [](GitOpsWebhookConfig& w) { w.Sources["bitbucket"] = source("none"); },
       "gitops.webhook.sources: unknown provider \"bitbucket\" (want github|gitlab|argocd|flux)"},
      {"method empty", [](GitOpsWebhookConfig& w) { w.Sources["flux"] = source(""); },
       "gitops.webhook.sources.flux: method is required (none|hmac|bearer)"},
      {"none ignores the rest",
       [](GitOpsWebhookConfig& w) {
         // Filled by position: method, secret, signature header, header prefix, require-scheme
         // flag. With method none, the header and the flag have no secret to go with them, and
         // that is accepted.
         w.Sources["argocd"] = {"none", "", "X-Sig", "", true};
       },
       ""},
      {"hmac without secret", [](GitOpsWebhookConfig& w) { w.Sources["github"] = source("hmac"); },
       "gitops.webhook.sources.github: hmac requires a non-empty secret"},
      {"bearer without secret",
       [](GitOpsWebhookConfig& w) { w.Sources["gitlab"] = source("bearer"); },
       "gitops.webhook.sources.gitlab: bearer requires a non-empty secret"},
      {"method upper case",
       [](GitOpsWebhookConfig& w) { w.Sources["github"] = source("HMAC", "k"); },
       "gitops.webhook.sources.github: unknown method \"HMAC\" (want none|hmac|bearer)"},
      {"hmac with secret",
       [](GitOpsWebhookConfig& w) { w.Sources["github"] = source("hmac", "k"); }, ""},
      {"disabled",
       [](GitOpsWebhookConfig& w) {
         // Three faults that would each fail on an enabled receiver: a relative path, an unknown
         // provider and an empty method. Switching the receiver off skips them all.
         w.Enabled = false;
         w.Path = "x";
         w.Sources["bitbucket"] = source("");
       },
       ""},
  };
  for (const auto& c : cases) {
    Config cfg = defaultConfig();
    cfg.GitOps.Webhook.Enabled = true;
    c.change(cfg.GitOps.Webhook);
    EXPECT_EQ(errorText(cfg.Validate()), c.want) << c.name;
  }
}

// Follows one config through three states: receiver off, receiver on with only github configured,
// and all four providers configured. The list is empty while the receiver is off, however the
// sources are set.
TEST(GitOpsTest, UnauthenticatedWebhookSources) {
  GitOpsConfig g = defaultConfig().GitOps;
  g.Webhook.Sources["github"] = source("hmac", "k");
  EXPECT_TRUE(g.UnauthenticatedWebhookSources().empty()) << "receiver off";

  g.Webhook.Enabled = true;
  // Providers with no entry count as unauthenticated. Only github has one, with hmac, so the other
  // three are reported. Sorting first keeps this check independent of the order in which they are
  // returned.
  auto open = g.UnauthenticatedWebhookSources();
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<std::string>{"argocd", "flux", "gitlab"}));

  g.Webhook.Sources["flux"] = source("none");
  g.Webhook.Sources["gitlab"] = source("bearer", "t");
  // The comparison with "none" is exact, so "NONE" does not put argocd on the list. Validation
  // rejects such a method separately. With github on hmac and gitlab on bearer, flux alone
  // remains.
  g.Webhook.Sources["argocd"] = source("NONE", "t");  // not exactly "none"
  EXPECT_EQ(g.UnauthenticatedWebhookSources(), std::vector<std::string>{"flux"});
}

// The sections validate in their fixed order: a record broken in every
// section reports the earliest, and fixing it reveals the next.
TEST(ValidateOrderTest, SectionsInTheirFixedOrder) {
  // Every break below needs a matching step in the table further down. Where a section's checks
  // depend on an Enabled flag, the flag is set too, or the bad value would go unnoticed.
  Config cfg = defaultConfig();
  cfg.Mode = "x";
  cfg.Server.Host = "";
  cfg.Logging.Level = "x";
  cfg.Storage.DSN = "";
  cfg.Health.CheckTimeout = -kSecond;
  cfg.NATS.ClusterName = "";
  cfg.Agent.HeartbeatInterval = -kSecond;
  cfg.Security.DefaultPolicy = "x";
  // Enabling secrets is itself the break here: the defaults are expected to fail once the section
  // is on. The matching step therefore repairs it by switching the section off again.
  cfg.Secrets.Enabled = true;
  cfg.Identity.EncryptionKey = "x";
  cfg.Events.Publisher.BufferSize = -1;
  cfg.Cluster.Enabled = true;
  cfg.Cluster.Shutdown.Timeout = Duration{0};
  cfg.GitOps.Webhook.Enabled = true;
  cfg.GitOps.Webhook.Addr = "";
  cfg.Webhook.Outbound.Enabled = true;
  cfg.Webhook.Outbound.Timeout = Duration{0};
  cfg.Metrics.Path = "";
  cfg.Tracing.Enabled = true;
  cfg.Tracing.BatchSize = 0;
  cfg.Profiling.Enabled = true;
  cfg.Profiling.Port = 0;

  // Each entry pairs the prefix of the error expected next with the repair for it, so the order of
  // the entries is the order under test. Prefixes follow the real texts, which is why some end in
  // a colon and others in a dot. A new section needs a break above and an entry at its place here.
  const std::vector<std::pair<std::string, std::function<void(Config&)>>> steps = {
      {"mode: ", [](Config& c) { c.Mode = "production"; }},
      {"server: ", [](Config& c) { c.Server.Host = "h"; }},
      {"logging: ", [](Config& c) { c.Logging.Level = "info"; }},
      {"storage: ", [](Config& c) { c.Storage.DSN = "x.db"; }},
      {"health: ", [](Config& c) { c.Health.CheckTimeout = kSecond; }},
      {"nats: ", [](Config& c) { c.NATS.ClusterName = "c"; }},
      {"agent: ", [](Config& c) { c.Agent.HeartbeatInterval = kSecond; }},
      {"security: ", [](Config& c) { c.Security.DefaultPolicy = "deny"; }},
      {"secrets: ", [](Config& c) { c.Secrets.Enabled = false; }},
      {"identity: ", [](Config& c) { c.Identity.EncryptionKey = ""; }},
      {"events.", [](Config& c) { c.Events.Publisher.BufferSize = 0; }},
      {"cluster.", [](Config& c) { c.Cluster.Shutdown.Timeout = kSecond; }},
      {"gitops.webhook", [](Config& c) { c.GitOps.Webhook.Addr = ":1"; }},
      {"webhook.outbound.", [](Config& c) { c.Webhook.Outbound.Timeout = kSecond; }},
      {"metrics: ", [](Config& c) { c.Metrics.Path = "/m"; }},
      {"tracing: ", [](Config& c) { c.Tracing.BatchSize = 1; }},
      {"profiling: ", [](Config& c) { c.Profiling.Port = 1; }},
  };
  for (const auto& [prefix, fix] : steps) {
    auto st = cfg.Validate();
    // Stop at once if validation passes too early: the next line reads the error, which exists
    // only on failure.
    ASSERT_FALSE(st) << "expected a " << prefix << " failure";
    // rfind with position 0 can match only at the start, so this is a starts-with test: 0 if the
    // message begins with the prefix, npos if it does not. A prefix found later in the text does
    // not count.
    EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
    fix(cfg);
  }
  // After the last repair nothing may be left broken. A break added above without its own step
  // would show up here or as a wrong prefix in the loop.
  EXPECT_TRUE(cfg.Validate()) << errorText(cfg.Validate());
}

// The whole schema loads from one file.
TEST(ServicesLoadTest, WholeSchemaFromAFile) {
  YAMLFiles files;
  // Two things are set up for the checks below: the lease jitter is 0.25 here and gets overridden,
  // and of the four GitOps providers only github and gitlab are listed. The text is a raw string,
  // so its indentation is part of the YAML.
  std::string path = files.Write("all.yaml", R"(
identity:
  trust_domain: fleet.example.local
  encryption_key: file:/etc/qm/ca.key
secrets:
  enabled: true
  default_backend: vault-main
  backends:
    - name: local
      type: encrypted_file
      file: {path: /var/lib/qm/s.enc, master_key: env:QM_KEY}
    - name: vault-main
      type: vault
      vault:
        address: https://vault.example:8200
        auth_method: approle
        approle: {role_id: r-1, secret_id: s-1, secret_id_is_wrapping_token: true}
        tls: {ca_cert: /etc/ca.pem, insecure: false}
        timeout: 5s
        mounts: [{path: kv, kv_version: 2}]
  routing:
    - {prefix: app/, backend: local}
  cache: {enabled: true, max_entries: 500, default_ttl: 1m, sweep_interval: 10s}
  lease: {poll_interval: 30s, jitter: 0.25, renew_timeout: 5s, default_strategy: lazy}
  audit: {buffer_size: 64, sampling_fraction: 0.5}
events:
  retention:
    policies:
      - {type: agent.heartbeat, max_age: 24h}
      - {type: "", max_count: 10}
gitops:
  webhook:
    enabled: true
    sources:
      github: {method: hmac, secret: gh-key, signature_header: X-Hub-Signature-256, header_prefix: "sha256=", require_scheme: true}
      gitlab: {method: bearer, secret: gl-token}
webhook:
  outbound: {enabled: true, max_retries: 0}
)");
  // Environment entries win over the file: the jitter goes from 0.25 to 0.5. They can also add a
  // map entry the file lacks, as the flux method does.
  auto r = LoadWithEnv(
      path, {"QMHUB_GITOPS_WEBHOOK_SOURCES_FLUX_METHOD=none", "QMHUB_SECRETS_LEASE_JITTER=0.5"});
  ASSERT_TRUE(r) << r.error().message();
  const Config& c = *r;
  EXPECT_EQ(c.Identity.TrustDomain, "fleet.example.local");
  ASSERT_EQ(c.Secrets.Backends.size(), 2u);
  // A block left out of the YAML must stay an empty optional, not become a default record.
  // Otherwise this file backend would break the rule against also setting `vault`.
  EXPECT_FALSE(c.Secrets.Backends[0].Vault.has_value());
  ASSERT_TRUE(c.Secrets.Backends[1].Vault.has_value());
  const auto& v = *c.Secrets.Backends[1].Vault;
  ASSERT_TRUE(v.AppRole.has_value());
  EXPECT_TRUE(v.AppRole->SecretIDIsWrappingToken);
  EXPECT_FALSE(v.LDAP.has_value());
  EXPECT_EQ(v.TLS.CACert, "/etc/ca.pem");
  EXPECT_EQ(v.Timeout, 5 * kSecond);
  ASSERT_EQ(v.Mounts.size(), 1u);
  EXPECT_EQ(v.Mounts[0].KVVersion, 2);
  EXPECT_EQ(c.Secrets.Cache.DefaultTTL, kMinute);
  // An exact comparison is fine, as 0.5 has an exact binary form. It is also the highest jitter
  // that validation allows.
  EXPECT_EQ(c.Secrets.Lease.Jitter, 0.5);
  EXPECT_EQ(c.Secrets.Lease.DefaultStrategy, "lazy");
  EXPECT_EQ(c.Secrets.Audit.SamplingFraction, 0.5);
  ASSERT_EQ(c.Events.Retention.Policies.size(), 2u) << "the list replaces the default";
  EXPECT_EQ(c.Events.Retention.Policies[0].MaxAge, 24 * kHour);
  // This policy has an empty type and no max_age, and still loads: one limit is enough to satisfy
  // validation.
  EXPECT_EQ(c.Events.Retention.Policies[1].MaxCount, 10);
  // The file enables the webhook but gives no address, so this value comes from the defaults: a
  // partly filled section keeps them for its other fields.
  EXPECT_EQ(c.GitOps.Webhook.Addr, ":8081");
  // Two sources from the file plus flux from the environment. The fourth provider, argocd, gets no
  // entry, yet it is still reported as unauthenticated below.
  ASSERT_EQ(c.GitOps.Webhook.Sources.size(), 3u);
  EXPECT_EQ(c.GitOps.Webhook.Sources.at("github").HeaderPrefix, "sha256=");
  EXPECT_TRUE(c.GitOps.Webhook.Sources.at("github").RequireScheme);
  EXPECT_EQ(c.GitOps.Webhook.Sources.at("flux").Method, "none");
  EXPECT_EQ(c.GitOps.UnauthenticatedWebhookSources(), (std::vector<std::string>{"argocd", "flux"}));
  EXPECT_TRUE(c.Webhook.Outbound.Enabled);
  // A zero written in the file is kept as a real value, while the timeout, which the file omits,
  // keeps its default of ten seconds.
  EXPECT_EQ(c.Webhook.Outbound.MaxRetries, 0);
  EXPECT_EQ(c.Webhook.Outbound.Timeout, 10 * kSecond);

  // A text where an optional record belongs fails the conversion.
  auto bad = LoadWithEnv(
      files.Write("b.yaml", "secrets:\n  backends:\n    - {name: x, type: vault, vault: on}\n"),
      {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unmarshal: secrets.backends[0].vault: expected a mapping, got text \"on\"");

  // Through Load, with the validate prefix.
  auto ev = LoadWithEnv("", {"QMHUB_NATS_JETSTREAM_ENABLED=false"});
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(),
            "validate: events: enabled requires nats.jetstream.enabled (set events.enabled: false "
            "to opt out)");
  ev = LoadWithEnv("", {"QMHUB_EVENTS_RETENTION_JITTER=0.6"});
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(),
            "validate: events.retention.jitter must be in [0, 0.5], got 0.600000");
}

}  // namespace
}  // namespace qmhub::config
