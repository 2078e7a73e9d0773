// The enrolment exchange end to end: the embedded broker (a real
// nats-server child), a SQLite store, the started agent registry with its
// heartbeat subscription, the bootstrap service as the server starts it,
// and the qmhub-agent-sim test agent as a separate process.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <cctype>

#include "auth/apikey.h"
#include "bootstrap/service.h"
#include "bootstrap/wire.h"
#include "bootstrap_testing.h"
#include "config/config.h"
#include "controlplane/connection_manager.h"
#include "controlplane/heartbeat.h"
#include "grpcserver/call.h"
#include "kit/encoding.h"
#include "nats/manager.h"

namespace qmhub::bootstrap {
namespace {

using qmhub::testing::Eventually;
using testing::CapturedLog;
using testing::SimAgent;
using testing::Slurp;

constexpr std::string_view kSecretA1 = "00112233445566778899aabbccddeeff";
constexpr std::string_view kSecretA2 = "ffeeddccbbaa99887766554433221100";

config::BootstrapPSK psk(std::string id, std::string_view secret) {
  return {
      .AgentID = std::move(id), .Secret = std::string(secret), .ExpiresAt = Time::Now().Add(kHour)};
}

// One received reply.
struct Reply {
  std::string subject;
  envelope::Envelope env;
};

class EnrolmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_);
    config::NATSConfig c = config::defaultConfig().NATS;
    c.Mode = "embedded";
    c.ClusterName = "test";
    c.Embedded.Port = qmhub::testing::FreePort();
    c.JetStream.StoreDir = dir_.path() + "/js";
    auto m = nats::Manager::New(logging::Logger::Discard(), c);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager_ = std::shared_ptr<nats::Manager>(std::move(*m));
    ASSERT_TRUE(manager_->Start(Context()).has_value());
    subjects_ = std::make_shared<nats::SubjectBuilder>(manager_->Subjects());

    auto cm = controlplane::NewConnectionManager({.Store = store_, .Logger = log_.log});
    ASSERT_TRUE(cm.has_value());
    registry_ = std::shared_ptr<controlplane::ConnectionManager>(std::move(*cm));
    ASSERT_TRUE(registry_->Start(Context()).has_value());
    auto hb = controlplane::SubscribeHeartbeats(*manager_, subjects_->AgentHeartbeat(), *registry_,
                                                log_.log);
    ASSERT_TRUE(hb.has_value());
    heartbeats_ = std::move(*hb);

    auto replies = manager_->Subscribe(
        "qmhub.test.bootstrap.*.response",
        [this](const Context&, std::string_view subject, const envelope::Envelope& env) {
          std::lock_guard lk(mu_);
          replies_.push_back({std::string(subject), env});
          return Status();
        });
    ASSERT_TRUE(replies.has_value());
    reply_sub_ = std::move(*replies);
  }

  void TearDown() override {
    if (handler_) (void)handler_->Stop(Context());
    if (reply_sub_) (void)reply_sub_->Unsubscribe();
    if (heartbeats_) (void)heartbeats_->Unsubscribe();
    if (registry_) (void)registry_->Stop(Context());
    if (provider_) (void)provider_->Stop(Context());
    if (raw_ != nullptr) natsConnection_Destroy(raw_);
    if (manager_) (void)manager_->Shutdown(Context());
  }

  void StartBootstrap(std::vector<config::BootstrapPSK> psks, bool with_identity = false) {
    if (with_identity) provider_ = testing::StartedProvider(dir_, store_);
    // As the server sets it up: the credentials of the mode, then the
    // handler over them.
    Options o;
    o.Config.Enabled = true;
    o.Config.PSKs = std::move(psks);
    o.Store = store_;
    o.Identity = provider_;
    o.TrustDomain = with_identity ? "example.org" : "";
    o.Logger = log_.log;
    auto creds = BuildCredentials(o);
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    ASSERT_EQ(creds->Mode, with_identity ? kModeJoinToken : kModePSK);
    auto h = NewBootstrapHandler({.Subjects = subjects_,
                                  .Subscriber = manager_,
                                  .Publisher = manager_,
                                  .Store = store_,
                                  .Validator = creds->Validator,
                                  .Issuer = creds->Issuer,
                                  .Logger = log_.log,
                                  .OnRegistered = RegisterWith(registry_)});
    ASSERT_TRUE(h.has_value()) << h.error().message();
    handler_ = std::move(*h);
    auto st = handler_->Start(Context());
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::vector<std::string> SimArgs(const std::string& agent, std::vector<std::string> extra) {
    std::vector<std::string> a = {"--url", manager_->ClientURL(), "--cluster",
                                  "test",  "--agent-id",          agent};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::vector<Reply> Replies() {
    std::lock_guard lk(mu_);
    return replies_;
  }
  bool WaitReplies(size_t n) {
    return Eventually([&] { return Replies().size() >= n; });
  }
  size_t Keys() { return store_->ListAPIKeys(Context(), {})->size(); }
  std::vector<std::string> AgentIDs() {
    std::vector<std::string> ids;
    auto all = store_->ListAgents(Context(), {});
    for (const auto& a : *all) ids.push_back(a.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // A plain client connection for sending exact bytes (replays).
  natsConnection* Raw() {
    if (raw_ == nullptr) {
      EXPECT_EQ(natsConnection_ConnectTo(&raw_, manager_->ClientURL().c_str()), NATS_OK);
    }
    return raw_;
  }
  void PublishRaw(const std::string& subject, const std::string& wire) {
    ASSERT_EQ(
        natsConnection_Publish(Raw(), subject.c_str(), wire.data(), static_cast<int>(wire.size())),
        NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(Raw(), 10000), NATS_OK);
  }
  std::string RequestWire(const std::string& agent, const std::string& proof_hex,
                          envelope::Envelope* env_out = nullptr) {
    BootstrapRequest req{.AgentID = agent, .Proof = proof_hex, .Agent = {}};
    envelope::Envelope env = envelope::New(MarshalBootstrapRequest(req), subjects_->Prefix());
    if (env_out != nullptr) *env_out = env;
    return *env.Marshal();
  }

  std::string MintToken(const std::string& agent, int64_t max_uses) {
    auto t = provider_->CreateJoinToken(
        Context(), {.TTL = 10 * kMinute, .AgentID = agent, .MaxUses = max_uses, .Metadata = {}});
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t ? t->Token : std::string();
  }

  // Runs openssl with args; its standard output, or a failure.
  ::testing::AssertionResult OpenSSL(std::vector<std::string> args, std::string* out = nullptr) {
    RunOptions o;
    o.program = "openssl";
    o.args = std::move(args);
    o.timeout = 60 * kSecond;
    auto r = qmhub::Run(Context(), o);
    if (!r) return ::testing::AssertionFailure() << r.error().message();
    if (!r->Success()) {
      return ::testing::AssertionFailure() << r->ExitText() << ": " << r->stderr_data;
    }
    if (out != nullptr) *out = r->stdout_data;
    return ::testing::AssertionSuccess();
  }

  qmhub::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_ = testing::SQLiteStore(dir_);
  CapturedLog log_;
  std::shared_ptr<nats::Manager> manager_;
  std::shared_ptr<nats::SubjectBuilder> subjects_;
  std::shared_ptr<controlplane::ConnectionManager> registry_;
  std::unique_ptr<nats::Subscription> heartbeats_;
  std::unique_ptr<nats::Subscription> reply_sub_;
  std::shared_ptr<identity::EmbeddedProvider> provider_;
  std::unique_ptr<BootstrapHandler> handler_;
  natsConnection* raw_ = nullptr;
  std::mutex mu_;
  std::vector<Reply> replies_;
};

TEST_F(EnrolmentTest, PreSharedKeyAgentEnrolsAuthenticatesAndBeats) {
  StartBootstrap({psk("a1", kSecretA1)});
  std::string upper(kSecretA1);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);  // either case
  const std::string creds_file = dir_ / "a1.json";
  SimAgent sim(SimArgs("a1", {"--enrol-psk", upper, "--credentials-out", creds_file, "--heartbeat",
                              "200ms", "--run-for", "90s"}));

  // Registered as connected, and heartbeats after the enrolment are taken.
  ASSERT_TRUE(Eventually(
      [&] {
        auto rec = store_->GetAgent(Context(), "a1");
        return rec && rec->Status == "connected" && rec->LastHeartbeatAt.After(rec->RegisteredAt);
      },
      std::chrono::seconds(60)))
      << log_.writer->Contents();
  state::AgentFilter only_connected;
  only_connected.Status = "connected";
  auto connected = store_->ListAgents(Context(), only_connected);
  ASSERT_EQ(connected->size(), 1u);
  EXPECT_EQ((*connected)[0].ID, "a1");
  EXPECT_EQ((*connected)[0].Hostname, "sim-a1");
  EXPECT_EQ((*connected)[0].OS, "linux");
  // The registry's cache is filled after the store write: wait for it too.
  ASSERT_TRUE(Eventually([&] { return registry_->List({}).size() == 1u; }));
  auto cached = registry_->List({});
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].Status, "connected");
  EXPECT_EQ(registry_->Counts().Connected, 1);

  // The reply: the key alone, and the key authenticates, as a readonly key.
  ASSERT_TRUE(Eventually([&] { return !Slurp(creds_file).empty(); }));
  const std::string payload = Slurp(creds_file);
  auto doc = ParseJSON(payload);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> members;
  for (auto it = doc->begin(); it != doc->end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"api_key", "agent_id", "issued_at"}));
  auto creds = UnmarshalCredentials(payload);
  ASSERT_TRUE(creds.has_value());
  auth::APIKeyAuthenticator authn(std::make_shared<auth::StoreVerifier>(*store_));
  Context with_key = grpcserver::WithIncomingMetadata(
      Context(), grpcserver::Metadata{{"authorization", "Bearer " + creds->APIKey}});
  auto who = authn.Authenticate(with_key);
  ASSERT_TRUE(who.has_value()) << who.error().message();
  EXPECT_EQ(who->Role, auth::Role::kReadOnly);
  auto keys = store_->ListAPIKeys(Context(), {});
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Name, "agent:a1");

  // The reply answered the agent's request; neither the key nor the
  // pre-shared secret was logged.
  ASSERT_TRUE(WaitReplies(1));
  auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].subject, "qmhub.test.bootstrap.a1.response");
  EXPECT_FALSE(replies[0].env.CorrelationID.empty());
  const std::string logged = log_.writer->Contents();
  EXPECT_EQ(logged.find(creds->APIKey), std::string::npos);
  EXPECT_EQ(logged.find(kSecretA1), std::string::npos);
  // Logged once the reply is out, so it may follow the reply by a moment.
  EXPECT_TRUE(Eventually(
      [&] { return log_.Records("controlplane: bootstrap registered agent").size() == 1u; }));
  sim.Kill();
}

TEST_F(EnrolmentTest, RefusedRequestsGetNoReplyAndCreateNothing) {
  StartBootstrap({psk("a1", kSecretA1)});
  // The test agent with a wrong secret waits in vain and gives up.
  {
    SimAgent wrong(SimArgs("a1", {"--enrol-psk", std::string(kSecretA2), "--enrol-wait", "3s"}));
    RunResult r = wrong.Wait();
    EXPECT_EQ(r.exit_code, 1) << r.stderr_data;
    EXPECT_NE(r.stderr_data.find("enrolment got no reply"), std::string::npos) << r.stderr_data;
  }
  // An agent id without a key, and malformed requests, straight on the bus.
  struct Case {
    std::string agent;
    std::string payload;
    const char* log;
    const char* err;
  } cases[] = {
      {"zz", R"({"proof":"00112233445566778899aabbccddeeff"})",
       "controlplane: bootstrap: validation failed", "bootstrap PSK not found for agent"},
      {"a1", R"([1,2])", "controlplane: bootstrap: payload unmarshal", "want an object"},
      {"a1", R"({"proof":{"hex":"00"}})", "controlplane: bootstrap: payload unmarshal",
       "proof: want string"},
      {"a1", R"({"agent_id":"b1","proof":"00112233445566778899aabbccddeeff"})",
       "controlplane: bootstrap: agent ID mismatch", ""},
      {"a1", R"({"proof":"0011223"})", "controlplane: bootstrap: proof not hex", "odd length"},
  };
  for (const auto& c : cases) {
    envelope::Envelope env = envelope::New(c.payload, subjects_->Prefix());
    PublishRaw(subjects_->BootstrapRegister(c.agent), *env.Marshal());
  }
  // Requests are taken in arrival order: once a good one is answered, every
  // earlier one has been dealt with.
  PublishRaw(subjects_->BootstrapRegister("a1"), RequestWire("a1", std::string(kSecretA1)));
  ASSERT_TRUE(WaitReplies(1));

  EXPECT_TRUE(
      log_.Has("controlplane: bootstrap: validation failed", "bootstrap PSK does not match"));
  for (const auto& c : cases) EXPECT_TRUE(log_.Has(c.log, c.err)) << c.payload;
  auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].subject, "qmhub.test.bootstrap.a1.response");
  EXPECT_EQ(AgentIDs(), std::vector<std::string>{"a1"});
  EXPECT_EQ(Keys(), 1u);
}

TEST_F(EnrolmentTest, JoinTokenAgainstTheRealProvider) {
  StartBootstrap({}, /*with_identity=*/true);
  const std::string token = MintToken("j1", 1);
  const std::string creds_file = dir_ / "j1.json";
  SimAgent sim(
      SimArgs("j1", {"--enrol-token", token, "--credentials-out", creds_file, "--run-for", "1s"}));
  RunResult r = sim.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data << log_.writer->Contents();
  EXPECT_NE(r.stderr_data.find("agent-sim: enrolled agent=j1 certificate=yes"), std::string::npos);

  const std::string payload = Slurp(creds_file);
  auto doc = ParseJSON(payload);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> members;
  for (auto it = doc->begin(); it != doc->end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"api_key", "agent_id", "issued_at", "cert_chain_pem",
                                               "private_key_pem", "trust_bundle_pem"}));
  auto creds = UnmarshalCredentials(payload);
  ASSERT_TRUE(creds.has_value());
  ASSERT_TRUE(WriteFile(dir_ / "chain.pem", creds->CertChainPEM, 0600));
  ASSERT_TRUE(WriteFile(dir_ / "key.pem", creds->PrivateKeyPEM, 0600));
  ASSERT_TRUE(WriteFile(dir_ / "bundle.pem", creds->TrustBundlePEM, 0600));

  // The chain: leaf then signing CA, verifying up to the bundle's root.
  size_t blocks = 0;
  for (size_t at = 0;
       (at = creds->CertChainPEM.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
       ++at) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 2u);
  std::string san;
  ASSERT_TRUE(
      OpenSSL({"x509", "-in", dir_ / "chain.pem", "-noout", "-ext", "subjectAltName"}, &san));
  EXPECT_NE(san.find("URI:spiffe://example.org/agent/j1"), std::string::npos) << san;
  std::string verified;
  ASSERT_TRUE(OpenSSL({"verify", "-CAfile", dir_ / "bundle.pem", "-untrusted", dir_ / "chain.pem",
                       dir_ / "chain.pem"},
                      &verified));
  EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;

  // The key: PKCS#8, readable, and the leaf's own.
  EXPECT_TRUE(creds->PrivateKeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  std::string key_pub, leaf_pub;
  ASSERT_TRUE(OpenSSL({"pkey", "-in", dir_ / "key.pem", "-pubout"}, &key_pub));
  ASSERT_TRUE(OpenSSL({"x509", "-in", dir_ / "chain.pem", "-noout", "-pubkey"}, &leaf_pub));
  EXPECT_EQ(key_pub, leaf_pub);

  // The record carries the chain and the leaf's metadata, and is registered.
  std::string fp;
  ASSERT_TRUE(
      OpenSSL({"x509", "-in", dir_ / "chain.pem", "-noout", "-fingerprint", "-sha256"}, &fp));
  fp = fp.substr(fp.find('=') + 1);
  std::string want_fp;
  for (char ch : fp) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) {
      want_fp += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
  }
  auto rec = store_->GetAgent(Context(), "j1");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Status, "connected");
  EXPECT_EQ(rec->CertChainPEM, creds->CertChainPEM);
  EXPECT_EQ(rec->CertFingerprint, want_fp);
  EXPECT_EQ(rec->SPIFFEID, "spiffe://example.org/agent/j1");
  EXPECT_FALSE(rec->CertNotAfter.IsZero());

  // The API key authenticates; the token, the key and the private key were
  // not logged.
  auth::StoreVerifier verifier(*store_);
  auto who = verifier.VerifyKey(Context(), creds->APIKey);
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->Role, auth::Role::kReadOnly);
  const std::string logged = log_.writer->Contents();
  EXPECT_EQ(logged.find(token), std::string::npos);
  EXPECT_EQ(logged.find(creds->APIKey), std::string::npos);
  EXPECT_EQ(logged.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(EnrolmentTest, JoinTokenOfAnotherAgentIsRefused) {
  StartBootstrap({}, true);
  const std::string token = MintToken("j1", 1);
  PublishRaw(subjects_->BootstrapRegister("j2"), RequestWire("j2", HexEncode(token)));
  ASSERT_TRUE(Eventually([&] {
    return log_.Has("controlplane: bootstrap: validation failed",
                    "token bound to \"j1\", request claimed \"j2\"");
  })) << log_.writer->Contents();
  EXPECT_TRUE(Replies().empty());
  EXPECT_TRUE(AgentIDs().empty());
  EXPECT_EQ(Keys(), 0u);
  auto tokens = provider_->ListJoinTokens(Context(), {});
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].UsedCount, 1);  // spent all the same
}

// The very same request bytes sent twice.
struct ReplayCase {
  const char* name;
  bool identity;
  int64_t max_uses;
  const char* second_log;
  const char* second_err;
  size_t keys;
};

class ReplayTest : public EnrolmentTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ReplayTest, SameRequestTwiceIsAnsweredOnce) {
  const ReplayCase& c = GetParam();
  std::string proof;
  if (c.identity) {
    StartBootstrap({}, true);
    proof = HexEncode(MintToken("a1", c.max_uses));
  } else {
    StartBootstrap({psk("a1", kSecretA1)});
    proof = std::string(kSecretA1);
  }
  envelope::Envelope first;
  const std::string wire = RequestWire("a1", proof, &first);
  PublishRaw(subjects_->BootstrapRegister("a1"), wire);
  PublishRaw(subjects_->BootstrapRegister("a1"), wire);
  ASSERT_TRUE(Eventually([&] { return log_.Has(c.second_log, c.second_err); }))
      << log_.writer->Contents();
  // The first answer may still be on its way when the second is refused.
  ASSERT_TRUE(WaitReplies(1)) << log_.writer->Contents();

  auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].env.CorrelationID, first.MessageID);
  EXPECT_EQ(AgentIDs(), std::vector<std::string>{"a1"});
  EXPECT_EQ(Keys(), c.keys);
  EXPECT_EQ(store_->GetAgent(Context(), "a1")->Status, "connected");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReplayTest,
    ::testing::Values(ReplayCase{"psk", false, 0, "controlplane: bootstrap: validation failed",
                                 "bootstrap PSK already consumed", 1},
                      ReplayCase{"single_use_token", true, 1,
                                 "controlplane: bootstrap: validation failed",
                                 "join token exhausted", 1},
                      // A token with a use left passes again, mints a key and then finds
                      // the agent enrolled: that key stays stored and nobody receives it.
                      ReplayCase{"two_use_token", true, 2,
                                 "controlplane: bootstrap: CreateAgent failed (api key leaked)",
                                 "state: CreateAgent", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnrolmentTest, TwoAgentsEnrolAtOnce) {
  StartBootstrap({psk("a1", kSecretA1), psk("a2", kSecretA2)});
  const std::string f1 = dir_ / "a1.json", f2 = dir_ / "a2.json";
  SimAgent s1(SimArgs(
      "a1", {"--enrol-psk", std::string(kSecretA1), "--credentials-out", f1, "--run-for", "1s"}));
  SimAgent s2(SimArgs(
      "a2", {"--enrol-psk", std::string(kSecretA2), "--credentials-out", f2, "--run-for", "1s"}));
  RunResult r1 = s1.Wait(), r2 = s2.Wait();
  ASSERT_EQ(r1.exit_code, 0) << r1.stderr_data;
  ASSERT_EQ(r2.exit_code, 0) << r2.stderr_data;
  auto c1 = UnmarshalCredentials(Slurp(f1));
  auto c2 = UnmarshalCredentials(Slurp(f2));
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->AgentID, "a1");
  EXPECT_EQ(c2->AgentID, "a2");
  EXPECT_NE(c1->APIKey, c2->APIKey);
  auth::StoreVerifier verifier(*store_);
  EXPECT_EQ(verifier.VerifyKey(Context(), c1->APIKey)->Name, "agent:a1");
  EXPECT_EQ(verifier.VerifyKey(Context(), c2->APIKey)->Name, "agent:a2");
  EXPECT_EQ(AgentIDs(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(registry_->Counts().Connected, 2);
}

TEST_F(EnrolmentTest, TwoRequestsWithOneKeyAtOnceEnrolOnce) {
  StartBootstrap({psk("a1", kSecretA1)});
  envelope::Envelope e1, e2;
  const std::string w1 = RequestWire("a1", std::string(kSecretA1), &e1);
  const std::string w2 = RequestWire("a1", std::string(kSecretA1), &e2);
  const std::string subject = subjects_->BootstrapRegister("a1");
  ASSERT_EQ(natsConnection_Publish(Raw(), subject.c_str(), w1.data(), static_cast<int>(w1.size())),
            NATS_OK);
  ASSERT_EQ(natsConnection_Publish(Raw(), subject.c_str(), w2.data(), static_cast<int>(w2.size())),
            NATS_OK);
  ASSERT_EQ(natsConnection_FlushTimeout(Raw(), 10000), NATS_OK);
  ASSERT_TRUE(Eventually([&] {
    return log_.Has("controlplane: bootstrap: validation failed", "already consumed");
  })) << log_.writer->Contents();
  ASSERT_TRUE(WaitReplies(1)) << log_.writer->Contents();
  auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].env.CorrelationID == e1.MessageID ||
              replies[0].env.CorrelationID == e2.MessageID);
  EXPECT_EQ(Keys(), 1u);
  EXPECT_EQ(AgentIDs(), std::vector<std::string>{"a1"});
}

}  // namespace
}  // namespace qmhub::bootstrap
