// The nats and security sections: rules and texts in order, the external
// broker URL rule with its URL parser, and the signing secret.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "config/url.h"
#include "config_testing.h"

namespace qmhub::config {
namespace {

using testing::YAMLFiles;

std::string errorText(const Status& st) { return st ? std::string() : st.error().message(); }

Time someTime() { return *ParseRFC3339("2030-01-01T00:00:00Z"); }

BootstrapPSK psk(std::string id, std::string secret) {
  return BootstrapPSK{std::move(id), std::move(secret), someTime()};
}

// Each case changes the defaults; want is what Config::Validate returns.
TEST(NATSValidateTest, RulesAndTexts) {
  struct Case {
    const char* name;
    std::function<void(NATSConfig&)> change;
    std::string want;
  };
  auto external = [](NATSConfig& n) { n.Mode = "external"; };
  const Case cases[] = {
      {"defaults", [](NATSConfig&) {}, ""},
      {"mode upper case", [](NATSConfig& n) { n.Mode = "EMBEDDED"; },
       "nats: mode: \"EMBEDDED\" (must be embedded or external)"},
      {"embedded with url", [](NATSConfig& n) { n.URLs = {"nats://a:4222"}; },
       "nats: urls: must be empty when mode=embedded"},
      {"embedded with endpoint",
       [](NATSConfig& n) {
         n.Endpoints = {{"nats://a:4222", 0, 1, {}}};
       },
       "nats: endpoints: must be empty when mode=embedded"},
      {"external with neither", external,
       "nats: urls/endpoints: at least one must be set when mode=external"},
      {"external with both",
       [&](NATSConfig& n) {
         external(n);
         n.URLs = {"nats://a:4222"};
         n.Endpoints = {{"nats://b:4222", 0, 1, {}}};
       },
       "nats: urls/endpoints: mutually exclusive; pick one form"},
      {"second url empty",
       [&](NATSConfig& n) {
         external(n);
         n.URLs = {"nats://a:4222", ""};
       },
       "nats: urls[1]: must not be empty"},
      {"unbracketed ipv6",
       [&](NATSConfig& n) {
         external(n);
         n.URLs = {"nats://::1:4222"};
       },
       "nats: urls[0]: unbracketed IPv6 address \"nats://::1:4222\" (use nats://[::1]:port — see "
       "PROJECT-DETAILS §4.2)"},
      {"no authority",
       [&](NATSConfig& n) {
         external(n);
         n.URLs = {"broker:4222"};
       },
       "nats: urls[0]: missing host: \"broker:4222\""},
      {"external ignores embedded port",
       [&](NATSConfig& n) {
         external(n);
         n.URLs = {"nats://[::1]:4222"};
         n.Embedded.Port = 0;
       },
       ""},
      {"endpoint url empty",
       [&](NATSConfig& n) {
         external(n);
         n.Endpoints = {{"nats://a:4222", 0, 1, {}}, {"", 0, 1, {}}};
       },
       "nats: endpoints[1]: url: must not be empty"},
      {"endpoint url bad",
       [&](NATSConfig& n) {
         external(n);
         n.Endpoints = {{"a:4222", 0, 1, {}}};
       },
       "nats: endpoints[0]: url: missing host: \"a:4222\""},
      {"endpoint weight negative",
       [&](NATSConfig& n) {
         external(n);
         n.Endpoints = {{"nats://a:4222", -3, -1, {"x"}}};
       },
       "nats: endpoints[0]: weight: must not be negative, got -1"},
      {"clustername empty", [](NATSConfig& n) { n.ClusterName = ""; },
       "nats: clustername: must not be empty"},
      {"maxreconnects -1", [](NATSConfig& n) { n.MaxReconnects = -1; }, ""},
      {"maxreconnects -2", [](NATSConfig& n) { n.MaxReconnects = -2; },
       "nats: maxreconnects: -2 (must be >= -1; -1 = infinite)"},
      {"reconnectwait negative", [](NATSConfig& n) { n.ReconnectWait = -kSecond; },
       "nats: reconnectwait: must not be negative, got -1s"},
      {"maxreconnectdelay negative", [](NATSConfig& n) { n.MaxReconnectDelay = -kSecond; },
       "nats: maxreconnectdelay: must not be negative, got -1s"},
      {"delay 0 passes", [](NATSConfig& n) { n.MaxReconnectDelay = Duration{0}; }, ""},
      {"delay below wait", [](NATSConfig& n) { n.MaxReconnectDelay = kSecond; },
       "nats: maxreconnectdelay (1s) must be >= reconnectwait (2s); cap can't be lower than base"},
      {"jitter above 1", [](NATSConfig& n) { n.ReconnectJitter = 1.5; },
       "nats: reconnectjitter: 1.5 (must be in [0, 1])"},
      {"jitter 1 passes", [](NATSConfig& n) { n.ReconnectJitter = 1; }, ""},
      {"js maxstorage negative while off",
       [](NATSConfig& n) {
         n.JetStream.Enabled = false;
         n.JetStream.MaxStorage = -1;
       },
       "nats: jetstream: maxstorage: must not be negative, got -1"},
      {"js replicas 7 while off",
       [](NATSConfig& n) {
         n.JetStream.Enabled = false;
         n.JetStream.StreamReplicas = 7;
       },
       ""},
      {"js replicas 6", [](NATSConfig& n) { n.JetStream.StreamReplicas = 6; },
       "nats: jetstream: streamreplicas: must be in [1,5], got 6"},
      {"js storedir", [](NATSConfig& n) { n.JetStream.StoreDir = ""; },
       "nats: jetstream: storedir: must not be empty when enabled=true"},
      {"js maxage", [](NATSConfig& n) { n.JetStream.StreamMaxAge = Duration{0}; },
       "nats: jetstream: streammaxage: must be positive when enabled, got 0s"},
      {"js maxbytes", [](NATSConfig& n) { n.JetStream.StreamMaxBytes = 0; },
       "nats: jetstream: streammaxbytes: must be positive when enabled, got 0"},
      {"js maxmsgs", [](NATSConfig& n) { n.JetStream.StreamMaxMsgs = -5; },
       "nats: jetstream: streammaxmsgs: must be positive when enabled, got -5"},
      {"dedup off zero window",
       [](NATSConfig& n) {
         n.Dedup.Enabled = false;
         n.Dedup.WindowDuration = Duration{0};
       },
       ""},
      {"dedup window", [](NATSConfig& n) { n.Dedup.WindowDuration = Duration{0}; },
       "nats: dedup: windowduration: must be positive when enabled, got 0s"},
      {"dedup entries", [](NATSConfig& n) { n.Dedup.MaxEntries = 0; },
       "nats: dedup: maxentries: must be positive when enabled, got 0"},
      {"dedup cleanup", [](NATSConfig& n) { n.Dedup.CleanupInterval = -kMinute; },
       "nats: dedup: cleanupinterval: must be positive when enabled, got -1m0s"},
      {"dedup override prefix",
       [](NATSConfig& n) {
         n.Dedup.PerSubjectOverrides = {{"a.", kSecond}, {"", kSecond}};
       },
       "nats: dedup: persubjectoverrides[1].prefix: must not be empty"},
      {"dedup override window",
       [](NATSConfig& n) {
         n.Dedup.PerSubjectOverrides = {{"a.", Duration{0}}};
       },
       "nats: dedup: persubjectoverrides[0].windowduration: must be positive, got 0s"},
      {"breaker failures", [](NATSConfig& n) { n.CircuitBreaker.FailureThreshold = 0; },
       "nats: circuitbreaker: failurethreshold: must be positive when enabled, got 0"},
      {"breaker successes", [](NATSConfig& n) { n.CircuitBreaker.SuccessThreshold = 0; },
       "nats: circuitbreaker: successthreshold: must be positive when enabled, got 0"},
      {"breaker open", [](NATSConfig& n) { n.CircuitBreaker.OpenDuration = Duration{0}; },
       "nats: circuitbreaker: openduration: must be positive when enabled, got 0s"},
      {"breaker attempts 0", [](NATSConfig& n) { n.CircuitBreaker.HalfOpenMaxAttempts = 0; },
       "nats: circuitbreaker: halfopenmaxattempts: must be positive when enabled, got 0"},
      {"breaker cannot close", [](NATSConfig& n) { n.CircuitBreaker.HalfOpenMaxAttempts = 1; },
       "nats: circuitbreaker: halfopenmaxattempts (1) must be >= successthreshold (2) so the "
       "breaker can close"},
      {"breaker off",
       [](NATSConfig& n) {
         n.CircuitBreaker.Enabled = false;
         n.CircuitBreaker.HalfOpenMaxAttempts = 0;
       },
       ""},
      {"bootstrap off ignores entries", [](NATSConfig& n) { n.Bootstrap.PSKs = {psk("", "zz")}; },
       ""},
      {"bootstrap on without entries", [](NATSConfig& n) { n.Bootstrap.Enabled = true; }, ""},
      {"enrolment key role operator", [](NATSConfig& n) { n.Bootstrap.KeyRole = "operator"; },
       ""},
      {"enrolment key role admin", [](NATSConfig& n) { n.Bootstrap.KeyRole = "admin"; }, ""},
      {"enrolment key role none", [](NATSConfig& n) { n.Bootstrap.KeyRole = "none"; },
       "nats: bootstrap: keyrole: \"none\" (must be readonly, operator or admin)"},
      {"enrolment key role checked with bootstrap off",
       [](NATSConfig& n) { n.Bootstrap.KeyRole = "Operator"; },
       "nats: bootstrap: keyrole: \"Operator\" (must be readonly, operator or admin)"},
      {"psk agent id empty",
       [](NATSConfig& n) {
         n.Bootstrap.Enabled = true;
         n.Bootstrap.PSKs = {psk("", "00ff")};
       },
       "nats: bootstrap: psks[0].agentid: must not be empty"},
      {"psk duplicate before empty secret",
       [](NATSConfig& n) {
         n.Bootstrap.Enabled = true;
         n.Bootstrap.PSKs = {psk("agent-1", "00ff"), psk("agent-1", "")};
       },
       "nats: bootstrap: psks[1].agentid: duplicate \"agent-1\""},
      {"psk secret empty",
       [](NATSConfig& n) {
         n.Bootstrap.Enabled = true;
         n.Bootstrap.PSKs = {psk("a", "00ff"), psk("b", "")};
       },
       "nats: bootstrap: psks[1].secret: must not be empty"},
      {"psk secret odd length",
       [](NATSConfig& n) {
         n.Bootstrap.Enabled = true;
         n.Bootstrap.PSKs = {psk("a", "abc")};
       },
       "nats: bootstrap: psks[0].secret: not hex: encoding/hex: odd length hex string"},
      {"psk secret bad digit",
       [](NATSConfig& n) {
         n.Bootstrap.Enabled = true;
         n.Bootstrap.PSKs = {psk("a", "00fg")};
       },
       "nats: bootstrap: psks[0].secret: not hex: encoding/hex: invalid byte at offset 3"},
      {"psk no expiry",
       [](NATSConfig& n) {
         n.Bootstrap.Enabled = true;
         n.Bootstrap.PSKs = {BootstrapPSK{"a", "00FF", Time{}}};
       },
       "nats: bootstrap: psks[0].expiresat: must not be zero"},
      {"psk expired passes",
       [](NATSConfig& n) {
         n.Bootstrap.Enabled = true;
         n.Bootstrap.PSKs = {BootstrapPSK{"a", "00ff", *ParseRFC3339("2001-01-01T00:00:00Z")}};
       },
       ""},
      {"embedded host", [](NATSConfig& n) { n.Embedded.Host = ""; },
       "nats: embedded: host: must not be empty"},
      {"embedded port", [](NATSConfig& n) { n.Embedded.Port = 0; },
       "nats: embedded: port: 0 out of range [1,65535]"},
      {"embedded connections", [](NATSConfig& n) { n.Embedded.MaxConnections = -1; },
       "nats: embedded: maxconnections: must not be negative, got -1"},
      {"embedded memory", [](NATSConfig& n) { n.Embedded.MaxMemory = -1; },
       "nats: embedded: maxmemory: must not be negative, got -1"},
      // The rules run in order: the breaker before the embedded broker.
      {"order",
       [](NATSConfig& n) {
         n.Embedded.Port = 0;
         n.CircuitBreaker.HalfOpenMaxAttempts = 1;
         n.Dedup.MaxEntries = 0;
       },
       "nats: dedup: maxentries: must be positive when enabled, got 0"},
  };
  for (const auto& c : cases) {
    NATSConfig n = defaultConfig().NATS;
    c.change(n);
    // Unprefixed on its own (the NATS manager calls it so); Config adds "nats: ".
    auto st = n.Validate();
    EXPECT_EQ(st ? "" : "nats: " + st.error().message(), c.want) << c.name;
  }
}

TEST(ExternalURLTest, Rule) {
  struct Case {
    const char* url;
    std::string want;  // "" passes; otherwise the exact text, or a prefix ending in "…"
  };
  const Case cases[] = {
      {"nats://broker:4222", ""},
      {"nats://[::1]:4222", ""},
      {"tls://[fe80::1%25eth0]:4222", ""},
      {"nats://host:4222/a:b:c", ""},  // the path is cut off before colons are counted
      {"nats://host:4222?x=a:b:c#f:g", ""},
      {"//broker:4222", ""},
      {"whatever+x://broker", ""},  // the scheme is not restricted
      {"nats://user:pass@broker:4222", ""},
      {"nats://token@broker:4222", ""},
      {"nats://broker:", ""},
      {"nats://::1:4222",
       "unbracketed IPv6 address \"nats://::1:4222\" (use nats://[::1]:port — see PROJECT-DETAILS "
       "§4.2)"},
      {"::1",
       "unbracketed IPv6 address \"::1\" (use nats://[::1]:port — see PROJECT-DETAILS §4.2)"},
      {"broker:4222", "missing host: \"broker:4222\""},
      {"nats:/broker", "missing host: \"nats:/broker\""},
      {"nats://", "missing host: \"nats://\""},
      {"broker", "missing host: \"broker\""},
      {"nats://broker:42x2",
       "not a valid URL \"nats://broker:42x2\": invalid port \":42x2\" after host"},
      {"nats://bro ker:4222",
       "not a valid URL \"nats://bro ker:4222\": invalid character \" \" in host"},
      {"nats://[::1:4222",
       "not a valid URL \"nats://[::1:4222\": missing \"]\" in host \"[::1:4222\""},
      {"nats://[zz::1]:4222",
       "not a valid URL \"nats://[zz::1]:4222\": invalid IP literal \"[zz::1]\""},
      {"nats://[::1]x:4222",
       "not a valid URL \"nats://[::1]x:4222\": unexpected \"x:4222\" after IP literal"},
      {"://broker:4222", "not a valid URL \"://broker:4222\": missing scheme before \":\""},
      {"127.0.0.1:4222",
       "not a valid URL \"127.0.0.1:4222\": first path segment of a relative reference cannot "
       "contain \":\""},
      {"nats://broker:4222/%zz",
       "not a valid URL \"nats://broker:4222/%zz\": invalid percent-escape \"%zz\" in path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(validateExternalURL(c.url)), c.want) << c.url;
  }
}

TEST(URLParserTest, Parts) {
  auto u = detail::ParseURL("nats://u:p@[2001:db8::1]:4222/p/a:b?q=1#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "nats");
  EXPECT_TRUE(u->has_authority);
  EXPECT_EQ(u->userinfo, "u:p");
  EXPECT_EQ(u->host, "[2001:db8::1]");
  EXPECT_EQ(u->port, "4222");
  EXPECT_EQ(u->path, "/p/a:b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag");

  auto opaque = detail::ParseURL("mailto:ops@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_authority);
  EXPECT_EQ(opaque->path, "ops@example.com");

  // A bad userinfo is reported without repeating it.
  auto bad = detail::ParseURL("nats://us er:s3cr3t-pw@host:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid character in userinfo");
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // nullptr when the split succeeds
  };
  const Case cases[] = {
      {"node1:2380", "node1", "2380", nullptr},
      {":7443", "", "7443", nullptr},
      {"host:", "host", "", nullptr},
      {"[::1]:2380", "::1", "2380", nullptr},
      {"[::1]:", "::1", "", nullptr},
      {"node1", nullptr, nullptr, "missing port in address"},
      {"0.0.0.0", nullptr, nullptr, "missing port in address"},
      {"::1:2380", nullptr, nullptr, "too many colons in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1]2380:", nullptr, nullptr, "missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "too many colons in address"},
      {"[::1:2380", nullptr, nullptr, "missing \"]\" in address"},
      {"a[b]:80", nullptr, nullptr, "unexpected \"[\" in address"},
      {"ab]:80", nullptr, nullptr, "unexpected \"]\" in address"},
  };
  for (const auto& c : cases) {
    auto hp = detail::SplitHostPort(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(SecurityValidateTest, RulesAndTexts) {
  struct Case {
    const char* name;
    std::function<void(SecurityConfig&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"defaults", [](SecurityConfig&) {}, ""},
      {"hex mixed case", [](SecurityConfig& s) { s.HMACSecret = "00fF"; }, ""},
      {"not hex", [](SecurityConfig& s) { s.HMACSecret = "zz"; },
       "security: hmacsecret: not hex: encoding/hex: invalid byte at offset 0"},
      {"odd", [](SecurityConfig& s) { s.HMACSecret = "abc"; },
       "security: hmacsecret: not hex: encoding/hex: odd length hex string"},
      {"policy empty", [](SecurityConfig& s) { s.DefaultPolicy = ""; }, ""},
      {"policy allow", [](SecurityConfig& s) { s.DefaultPolicy = "allow"; }, ""},
      {"policy capitalised", [](SecurityConfig& s) { s.DefaultPolicy = "Deny"; },
       "security: defaultpolicy: \"Deny\" (must be allow or deny)"},
      {"max args negative", [](SecurityConfig& s) { s.MaxArgsBytes = -1; },
       "security: maxargsbytes: must not be negative, got -1"},
      {"patterns have no rule here", [](SecurityConfig& s) { s.CommandAllowRegexes = {"(("}; }, ""},
  };
  for (const auto& c : cases) {
    Config cfg = defaultConfig();
    c.change(cfg.Security);
    EXPECT_EQ(errorText(cfg.Validate()), c.want) << c.name;
  }
}

TEST(SecurityTest, DecodedHMACSecret) {
  SecurityConfig s;
  EXPECT_FALSE(s.DecodedHMACSecret().has_value());
  s.HMACSecret = "00ff";
  EXPECT_EQ(s.DecodedHMACSecret(), std::string("\x00\xff", 2));
  s.HMACSecret = "DEADbeef";
  EXPECT_EQ(s.DecodedHMACSecret(), std::string("\xde\xad\xbe\xef", 4));
}

TEST(SecurityDeathTest, UnvalidatedSecretStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SecurityConfig s;
  s.HMACSecret = "zz";
  EXPECT_DEATH(s.DecodedHMACSecret(),
               "config: SecurityConfig.HMACSecret not hex: encoding/hex: invalid byte at offset 0");
}

// Through Load, from the file and the environment.
TEST(NATSLoadTest, FromFileAndEnvironment) {
  YAMLFiles files;
  std::string path = files.Write("n.yaml",
                                 "nats:\n"
                                 "  mode: external\n"
                                 "  urls: [nats://::1:4222]\n");
  auto r = LoadWithEnv(path, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "validate: nats: urls[0]: unbracketed IPv6 address \"nats://::1:4222\" (use "
            "nats://[::1]:port — see PROJECT-DETAILS §4.2)");

  r = LoadWithEnv(path, {"QMHUB_NATS_URLS=broker:4222"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "validate: nats: urls[0]: missing host: \"broker:4222\"");

  r = LoadWithEnv("", {"QMHUB_NATS_CIRCUITBREAKER_HALFOPENMAXATTEMPTS=1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "validate: nats: circuitbreaker: halfopenmaxattempts (1) must be >= successthreshold "
            "(2) so the breaker can close");

  r = LoadWithEnv("", {"QMHUB_SECURITY_HMACSECRET=zz"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("validate: security: hmacsecret: not hex: ", 0), 0u);

  r = LoadWithEnv("", {"QMHUB_SECURITY_HMACSECRET=00ff"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Security.DecodedHMACSecret(), std::string("\x00\xff", 2));

  // Lists of records come from the file.
  path = files.Write("psk.yaml",
                     "nats:\n"
                     "  bootstrap:\n"
                     "    enabled: true\n"
                     "    psks:\n"
                     "      - {agentid: a1, secret: 0a0b, expiresat: 2030-01-02T03:04:05Z}\n"
                     "      - {agentid: a1, secret: 0c0d, expiresat: 2030-01-02T03:04:05Z}\n"
                     "  dedup:\n"
                     "    persubjectoverrides:\n"
                     "      - {prefix: qm.cmd., windowduration: 10m}\n");
  auto d = detail::LoadUnvalidated(path, {});
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->NATS.Bootstrap.PSKs.size(), 2u);
  EXPECT_EQ(FormatRFC3339Nano(d->NATS.Bootstrap.PSKs[1].ExpiresAt), "2030-01-02T03:04:05Z");
  ASSERT_EQ(d->NATS.Dedup.PerSubjectOverrides.size(), 1u);
  EXPECT_EQ(d->NATS.Dedup.PerSubjectOverrides[0].WindowDuration, 10 * kMinute);
  r = LoadWithEnv(path, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "validate: nats: bootstrap: psks[1].agentid: duplicate \"a1\"");
}

}  // namespace
}  // namespace qmhub::config
