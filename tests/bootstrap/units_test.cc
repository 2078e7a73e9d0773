// The enrolment pieces on their own: formats, validators, issuers, PEM and
// the handler's refusals, over a real SQLite store and the real join-token
// attestor.

#include <gtest/gtest.h>

#include <functional>

#include "auth/apikey.h"
#include "bootstrap/handler.h"
#include "bootstrap/issuers.h"
#include "bootstrap/pem.h"
#include "bootstrap/validators.h"
#include "bootstrap/wire.h"
#include "bootstrap_testing.h"
#include "identity/attestor.h"
#include "identity/errors.h"
#include "identity/join_token.h"
#include "kit/encoding.h"
#include "kit/ids.h"
#include "nats/subjects.h"

namespace qmhub::bootstrap {
namespace {

using testing::CapturedLog;
using testing::FakeClock;

// ---- formats ----

TEST(WireTest, RequestRoundTripAndRefusals) {
  BootstrapRequest req;
  req.AgentID = "a1";
  req.Proof = "00ff";
  req.Agent = AgentMetadata{.Hostname = "h1",
                            .OS = "linux",
                            .Architecture = {},
                            .PlatformVersion = {},
                            .AgentVersion = "1.2",
                            .Labels = {{"env", "prod"}}};
  const std::string wire = MarshalBootstrapRequest(req);
  EXPECT_EQ(wire, R"({"agent_id":"a1","proof":"00ff","agent":{"hostname":"h1","os":"linux",)"
                  R"("agent_version":"1.2","labels":{"env":"prod"}}})");
  auto back = UnmarshalBootstrapRequest(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, req);

  struct Case {
    const char* payload;
    const char* want;  // empty: accepted
  } cases[] = {
      {R"({"proof":"ab","extra":1})", ""},
      {"null", ""},
      {R"({"agent_id":null,"proof":"ab"})", ""},
      {R"([1,2])", "bootstrap: request: want an object"},
      {R"({"proof":7})", "bootstrap: request: proof: want string"},
      {R"({"agent_id":"a","agent":"x"})", "bootstrap: request: agent: want object"},
      {R"({"agent":{"labels":{"k":1}}})", "bootstrap: request: agent.labels: want string values"},
      // A broken document is refused without quoting it: it carries the proof.
      {R"({"proof":"5ecret)", "bootstrap: request: not a JSON document"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalBootstrapRequest(c.payload);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r.has_value()) << c.payload;
    } else {
      ASSERT_FALSE(r.has_value()) << c.payload;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(WireTest, CredentialsLeaveOutEmptyPEMs) {
  AgentCredentials c{.APIKey = "k",
                     .AgentID = "a1",
                     .IssuedAt = Time::Date(2026, 3, 1, 12, 0, 0).Add(5 * kMillisecond)};
  EXPECT_EQ(MarshalCredentials(c),
            R"({"api_key":"k","agent_id":"a1","issued_at":"2026-03-01T12:00:00.005Z"})");
  c.CertChainPEM = "c";
  c.PrivateKeyPEM = "p";
  c.TrustBundlePEM = "t";
  auto back = UnmarshalCredentials(MarshalCredentials(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
}

// ---- pre-shared keys ----

TEST(PSKValidatorTest, OneUseBeforeExpiryWithTheExactKey) {
  FakeClock clock;
  const Time expiry = clock.Now().Add(kHour);
  const std::string key = "\x01\x02\x03\x04";
  PSKValidator v({{.AgentID = "a1", .Secret = key, .ExpiresAt = expiry},
                  {.AgentID = "a2", .Secret = key, .ExpiresAt = expiry},
                  {.AgentID = "a3", .Secret = key, .ExpiresAt = expiry}},
                 clock.AsClock());
  const Context ctx;

  // Mismatches consume nothing.
  struct Case {
    const char* name;
    std::string agent;
    std::string proof;
    const Sentinel* want;
  } refusals[] = {
      {"unknown agent", "zz", key, &kErrBootstrapPSKNotFound},
      {"one byte short", "a1", key.substr(0, 3), &kErrBootstrapPSKMismatch},
      {"one byte long", "a1", key + "\x05", &kErrBootstrapPSKMismatch},
      {"last byte differs", "a1", "\x01\x02\x03\x05", &kErrBootstrapPSKMismatch},
      {"empty proof", "a1", "", &kErrBootstrapPSKMismatch},
  };
  for (const auto& c : refusals) {
    auto st = v.Validate(ctx, c.agent, c.proof);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(Is(st.error(), *c.want)) << c.name << ": " << st.error().message();
  }
  ASSERT_TRUE(v.Validate(ctx, "a1", key).has_value());
  auto again = v.Validate(ctx, "a1", key);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), kErrBootstrapPSKConsumed));

  // Expired from the expiry instant on, even with the right key.
  clock.Set(expiry);
  auto at = v.Validate(ctx, "a2", key);
  ASSERT_FALSE(at.has_value());
  EXPECT_TRUE(Is(at.error(), kErrBootstrapPSKExpired));
  clock.Set(expiry.Add(Duration{-1}));
  EXPECT_TRUE(v.Validate(ctx, "a2", key).has_value());
}

TEST(PSKValidatorTest, DecodeConfigPSKs) {
  auto ok = DecodeConfigPSKs({{.AgentID = "a1", .Secret = "0aFF", .ExpiresAt = {}}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].Secret, std::string("\x0a\xff", 2));

  auto bad = DecodeConfigPSKs({{.AgentID = "a1", .Secret = "00", .ExpiresAt = {}},
                               {.AgentID = "a2", .Secret = "abc", .ExpiresAt = {}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "controlplane: PSK \"a2\": hex decode: encoding/hex: odd length hex string");
  EXPECT_TRUE(Is(bad.error(), kErrHexOddLength));
}

// ---- join tokens over the real attestor ----

class JoinTokenValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto att = identity::NewJoinTokenAttestor(store_, "example.org");
    ASSERT_TRUE(att.has_value());
    auto v = NewJoinTokenBootstrapValidator(std::move(*att), "example.org");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    validator_ = std::move(*v);
  }
  // Stores a token bound to agent and answers its plain text.
  std::string Mint(const std::string& agent, int64_t max_uses = 1) {
    auto body = identity::randomBase62(40);
    auto salt = identity::randomSalt();
    identity::JoinToken t;
    t.ID = NewUUIDv4();
    t.Token = std::string(identity::kJoinTokenScheme) + *body;
    t.Salt = *salt;
    t.Hash = identity::saltedHash(t.Salt, t.Token);
    t.Prefix = t.Token.substr(0, 20);
    t.AgentID = agent;
    t.CreatedAt = Time::Now();
    t.ExpiresAt = t.CreatedAt.Add(kHour);
    t.MaxUses = max_uses;
    EXPECT_TRUE(store_->Create(Context(), t).has_value());
    ids_[t.Token] = t.ID;
    return t.Token;
  }
  int64_t Used(const std::string& token) {
    auto t = store_->Get(Context(), ids_[token]);
    return t ? t->UsedCount : -1;
  }

  std::shared_ptr<identity::InMemoryJoinTokenStore> store_ =
      std::make_shared<identity::InMemoryJoinTokenStore>();
  std::unique_ptr<JoinTokenBootstrapValidator> validator_;
  std::map<std::string, std::string> ids_;
};

TEST_F(JoinTokenValidatorTest, TokenBoundToAnotherAgentIsRefusedAndSpent) {
  const std::string token = Mint("a");
  auto st = validator_->Validate(Context(), "b", token);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrBootstrapTokenAgentMismatch));
  EXPECT_EQ(st.error().message(),
            "controlplane: bootstrap: token agent_id mismatch: token bound to \"a\", request "
            "claimed \"b\"");
  EXPECT_EQ(Used(token), 1);
  // Spent: the rightful agent cannot use it any more either.
  auto late = validator_->Validate(Context(), "a", token);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), identity::kErrJoinTokenExhausted)) << late.error().message();
  EXPECT_TRUE(late.error().message().starts_with("controlplane: bootstrap attest: "));
}

TEST_F(JoinTokenValidatorTest, RightAgentOnceAndArgumentChecks) {
  const std::string token = Mint("a");
  EXPECT_TRUE(validator_->Validate(Context(), "a", token).has_value());
  EXPECT_EQ(Used(token), 1);

  EXPECT_EQ(validator_->Validate(Context(), "", token).error().message(),
            "controlplane: bootstrap: agent_id is required");
  EXPECT_EQ(validator_->Validate(Context(), "a", "").error().message(),
            "controlplane: bootstrap: proof is required");
  auto unknown = validator_->Validate(Context(), "a", "not-a-token");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), identity::kErrAttestationRejected));

  auto no_att = NewJoinTokenBootstrapValidator(nullptr, "example.org");
  EXPECT_EQ(no_att.error().message(),
            "controlplane: NewJoinTokenBootstrapValidator: attestor is required");
  auto att = identity::NewJoinTokenAttestor(store_, "example.org");
  auto no_td = NewJoinTokenBootstrapValidator(std::move(*att), "");
  EXPECT_EQ(no_td.error().message(),
            "controlplane: NewJoinTokenBootstrapValidator: trustDomain is required");
}

// ---- API keys ----

class IssuerTest : public ::testing::Test {
 protected:
  qmhub::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_ = testing::SQLiteStore(dir_);
  FakeClock clock_;
};

TEST_F(IssuerTest, AgentKeyIsStoredByHashAndAuthenticates) {
  auto issuer = NewAPIKeyIssuer(store_, clock_.AsClock());
  ASSERT_TRUE(issuer.has_value());
  // An agent's key reads; it runs nothing unless the role is configured.
  EXPECT_EQ((*issuer)->Role(), "readonly");
  auto creds = (*issuer)->Issue(Context(), "a1");
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  EXPECT_EQ(creds->AgentID, "a1");
  EXPECT_EQ(creds->IssuedAt, clock_.Now());
  EXPECT_GE(creds->APIKey.size(), 32u);
  EXPECT_TRUE(creds->CertChainPEM.empty());

  auto keys = store_->ListAPIKeys(Context(), {});
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Name, "agent:a1");
  EXPECT_EQ((*keys)[0].Role, "readonly");
  EXPECT_TRUE((*keys)[0].ExpiresAt.IsZero());
  EXPECT_NE((*keys)[0].KeyHash, creds->APIKey);

  auth::StoreVerifier verifier(*store_);
  auto who = verifier.VerifyKey(Context(), creds->APIKey);
  ASSERT_TRUE(who.has_value()) << who.error().message();
  EXPECT_EQ(who->Role, auth::Role::kReadOnly);
  EXPECT_EQ(who->Name, "agent:a1");
}

TEST_F(IssuerTest, LifetimeRoleAndConstruction) {
  auto issuer = NewAPIKeyIssuer(store_, clock_.AsClock(), kHour, "operator");
  ASSERT_TRUE(issuer.has_value());
  ASSERT_TRUE((*issuer)->Issue(Context(), "a1").has_value());
  auto keys = store_->ListAPIKeys(Context(), {});
  EXPECT_EQ((*keys)[0].ExpiresAt, clock_.Now().Add(kHour));
  EXPECT_EQ((*keys)[0].Role, "operator");

  EXPECT_EQ(NewAPIKeyIssuer(nullptr).error().message(),
            "controlplane: APIKeyIssuer: Keys is required");
  EXPECT_EQ(NewAPIKeyIssuer(store_, {}, {}, "root").error().message(),
            "controlplane: APIKeyIssuer: auth: unknown role \"root\"");
}

// ---- PEM ----

TEST(PEMTest, EncodingAndLeafErrors) {
  EXPECT_EQ(EncodeCertificatesPEM({}).error().message(), "empty cert slice");
  EXPECT_EQ(EncodeCertificatesPEM({identity::Certificate()}).error().message(),
            "encoded chain has no CERTIFICATE blocks");
  EXPECT_EQ(EncodePrivateKeyPEM(identity::PrivateKey()).error().message(), "nil private key");
  EXPECT_EQ(ReadLeafMetadata("no pem here").error().message(), "no PEM CERTIFICATE block");

  auto key = identity::PrivateKey::Generate("ecdsa-p256");
  ASSERT_TRUE(key.has_value());
  auto pem = EncodePrivateKeyPEM(*key);
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
  // The first block is read whatever its type, then refused as a certificate.
  auto leaf = ReadLeafMetadata(*pem);
  ASSERT_FALSE(leaf.has_value());
  EXPECT_TRUE(leaf.error().message().starts_with("parse leaf: ")) << leaf.error().message();
}

// ---- the handler on its own ----

class RecordingPublisher : public nats::NATSPublisher {
 public:
  Status PublishEnvelope(const Context&, std::string_view subject,
                         const envelope::Envelope& env) override {
    std::lock_guard lk(mu_);
    sent_.emplace_back(std::string(subject), env);
    return Ok();
  }
  std::vector<std::pair<std::string, envelope::Envelope>> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, envelope::Envelope>> sent_;
};

class NoSubscriber : public nats::Subscriber {
 public:
  Result<std::unique_ptr<nats::Subscription>> Subscribe(std::string_view,
                                                        nats::MessageHandler) override {
    return Unexpected(Error("not used"));
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto issuer = NewAPIKeyIssuer(store_, clock_.AsClock());
    auto h = NewBootstrapHandler(Config(std::shared_ptr<CredentialIssuer>(std::move(*issuer))));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    handler_ = std::move(*h);
  }
  BootstrapHandlerConfig Config(std::shared_ptr<CredentialIssuer> issuer) {
    return {.Subjects = subjects_,
            .Subscriber = std::make_shared<NoSubscriber>(),
            .Publisher = publisher_,
            .Store = store_,
            .Validator = std::make_shared<PSKValidator>(
                std::vector<PSKEntry>{
                    {.AgentID = "a1", .Secret = "k1", .ExpiresAt = clock_.Now().Add(kHour)},
                    {.AgentID = "a2", .Secret = "k2", .ExpiresAt = clock_.Now().Add(kHour)}},
                clock_.AsClock()),
            .Issuer = std::move(issuer),
            .Logger = log_.log,
            .Clock = clock_.AsClock(),
            .OnRegistered = {}};
  }
  Status Send(const std::string& subject, const std::string& payload) {
    env_ = envelope::New(payload, subjects_->Prefix());
    return handler_->Handle(Context(), subject, env_);
  }
  size_t Count(bool keys) {
    if (keys) return store_->ListAPIKeys(Context(), {})->size();
    return store_->ListAgents(Context(), {})->size();
  }

  qmhub::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_ = testing::SQLiteStore(dir_);
  std::shared_ptr<nats::SubjectBuilder> subjects_ =
      std::make_shared<nats::SubjectBuilder>(*nats::NewSubjectBuilder("test"));
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  FakeClock clock_;
  CapturedLog log_;
  std::unique_ptr<BootstrapHandler> handler_;
  envelope::Envelope env_;
};

TEST_F(HandlerTest, RequiredCollaboratorsInOrder) {
  struct Case {
    std::function<void(BootstrapHandlerConfig&)> drop;
    const char* want;
  } cases[] = {
      {[](auto& c) { c.Subjects = nullptr; }, "controlplane: bootstrap: Subjects is required"},
      {[](auto& c) { c.Subscriber = nullptr; }, "controlplane: bootstrap: Subscriber is required"},
      {[](auto& c) { c.Publisher = nullptr; }, "controlplane: bootstrap: Publisher is required"},
      {[](auto& c) { c.Store = nullptr; }, "controlplane: bootstrap: Store is required"},
      {[](auto& c) { c.Validator = nullptr; }, "controlplane: bootstrap: Validator is required"},
      {[](auto& c) { c.Issuer = nullptr; }, "controlplane: bootstrap: Issuer is required"},
  };
  for (const auto& c : cases) {
    auto cfg = Config(std::shared_ptr<CredentialIssuer>(std::move(*NewAPIKeyIssuer(store_))));
    c.drop(cfg);
    auto h = NewBootstrapHandler(std::move(cfg));
    ASSERT_FALSE(h.has_value()) << c.want;
    EXPECT_EQ(h.error().message(), c.want);
  }
}

TEST_F(HandlerTest, RefusalsAreLoggedAndAnswerNothing) {
  const std::string reg = subjects_->BootstrapRegister("a1");
  struct Case {
    std::string subject;
    std::string payload;
    const char* log;
  } cases[] = {
      {"qmhub.test.bootstrap.a1.x.register", R"({"proof":"6b31"})",
       "controlplane: bootstrap: malformed subject"},
      {"qmhub.test.bootstrap..register", R"({"proof":"6b31"})",
       "controlplane: bootstrap: malformed subject"},
      {"qmhub.test.enrol.a1.register", R"({"proof":"6b31"})",
       "controlplane: bootstrap: malformed subject"},
      {reg, R"({"proof":6})", "controlplane: bootstrap: payload unmarshal"},
      {reg, R"({"agent_id":"b","proof":"6b31"})", "controlplane: bootstrap: agent ID mismatch"},
      {reg, R"({"proof":"6b3"})", "controlplane: bootstrap: proof not hex"},
      {reg, R"({"proof":"6b32"})", "controlplane: bootstrap: validation failed"},
  };
  for (const auto& c : cases) {
    log_.writer->Clear();
    auto st = Send(c.subject, c.payload);
    EXPECT_TRUE(st.has_value()) << c.subject;
    EXPECT_EQ(log_.Records(c.log).size(), 1u) << c.subject << " " << c.payload;
  }
  EXPECT_TRUE(publisher_->Sent().empty());
  EXPECT_EQ(Count(false), 0u);
  EXPECT_EQ(Count(true), 0u);
  // None of the refusals used up a1's key.
  ASSERT_TRUE(Send(reg, R"({"proof":"6B31"})").has_value());
  EXPECT_EQ(publisher_->Sent().size(), 1u);
}

TEST_F(HandlerTest, OmittedAgentIDEnrolsTheSubjectsAgentOnce) {
  ASSERT_TRUE(Send(subjects_->BootstrapRegister("a1"),
                   R"({"proof":"6b31","agent":{"hostname":"h1","labels":{"env":"prod"}}})"));
  const std::string request_id = env_.MessageID;
  auto sent = publisher_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "qmhub.test.bootstrap.a1.response");
  EXPECT_EQ(sent[0].second.CorrelationID, request_id);
  EXPECT_NE(sent[0].second.MessageID, request_id);
  EXPECT_EQ(sent[0].second.ClusterPrefix, "qmhub.test");
  EXPECT_EQ(sent[0].second.Priority, envelope::kPriorityNormal);
  EXPECT_EQ(sent[0].second.TTLMillis, 0);
  auto reply = ParseJSON(sent[0].second.Payload);
  std::vector<std::string> members;
  for (auto it = reply->begin(); it != reply->end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"api_key", "agent_id", "issued_at"}));

  auto rec = store_->GetAgent(Context(), "a1");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Status, "pending");  // no registry hook here
  EXPECT_EQ(rec->Hostname, "h1");
  EXPECT_EQ(rec->Labels, (state::StringMap{{"env", "prod"}}));
  EXPECT_EQ(rec->RegisteredAt, clock_.Now());
  EXPECT_TRUE(rec->CertChainPEM.empty());
  // The reply's key never reaches the log.
  EXPECT_EQ(log_.writer->Contents().find((*reply)["api_key"].get<std::string>()),
            std::string::npos);
}

TEST_F(HandlerTest, AlreadyEnrolledAgentStoresAKeyAndGetsNoReply) {
  state::AgentRecord existing;
  existing.ID = "a2";
  existing.Status = "connected";
  existing.RegisteredAt = clock_.Now();
  ASSERT_TRUE(store_->CreateAgent(Context(), &existing));
  auto st = Send(subjects_->BootstrapRegister("a2"), R"({"proof":"6b32"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("state: CreateAgent: ")) << st.error().message();
  EXPECT_EQ(log_.Records("controlplane: bootstrap: CreateAgent failed (api key leaked)").size(),
            1u);
  EXPECT_TRUE(publisher_->Sent().empty());
  EXPECT_EQ(Count(true), 1u);
  EXPECT_EQ(store_->GetAgent(Context(), "a2")->Status, "connected");
}

TEST_F(HandlerTest, StartAfterStopFails) {
  ASSERT_TRUE(handler_->Stop(Context()).has_value());
  ASSERT_TRUE(handler_->Stop(Context()).has_value());
  EXPECT_EQ(handler_->Start(Context()).error().message(),
            "controlplane: bootstrap handler already stopped");
}

}  // namespace
}  // namespace qmhub::bootstrap
