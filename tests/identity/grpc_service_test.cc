// The IdentityService over a real listener, a real provider, file CA storage
// and the in-memory join-token store.

#include "identity/grpc_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "grpcserver/server.h"
#include "identity/errors.h"
#include "identity/join_token.h"
#include "identity/provider.h"
#include "quillmar/hub/v1/identity.grpc.pb.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

namespace v1 = ::quillmar::hub::v1;
using testing::ErrText;
using testing::TempDir;

// Builds a fresh context per call, because a grpc::ClientContext may serve only one RPC. The 30
// second deadline turns a server that never answers into a failed status, so the test ends instead
// of hanging.
std::unique_ptr<grpc::ClientContext> CallContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

// SetUp only builds the provider. A test then calls StartProvider and Serve itself, in the order
// it needs, so a provider that is null or not yet started can be served too. Tests call through
// stub_ over the network and compare the replies with what provider_ answers in process.
class IdentityServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto storage = NewFileCAStorage(dir_.File("ca"));
    ASSERT_TRUE(storage.has_value()) << ErrText(storage);
    EmbeddedProviderConfig cfg;
    cfg.CAConfig.TrustDomain = "example.org";
    cfg.Storage = std::shared_ptr<CAStorage>(std::move(*storage));
    cfg.JoinTokenStore = store_;
    // Reads the offset on each call, so a test can shift the provider's time after it is built.
    // The lambda holds this, so the fixture has to outlive the provider's use of its clock.
    cfg.Clock = [this] { return Time::Now() + clock_offset_.load(); };
    auto p = NewEmbeddedProvider(std::move(cfg));
    ASSERT_TRUE(p.has_value()) << ErrText(p);
    provider_ = std::move(*p);
  }
  void TearDown() override {
    // server_ is still null when no test step set it. Stopping here, before the members are
    // destroyed, ends the handlers while the provider and the clock offset still exist.
    if (server_) server_->Stop(std::chrono::seconds(5));
  }

  void StartProvider() {
    // A failed ASSERT_ returns from this helper alone; the test body carries on with the failure
    // recorded.
    auto st = provider_->Start(Context::Background());
    ASSERT_TRUE(st.has_value()) << ErrText(st);
  }

  // Serves the table of the given provider (which may be null).
  void Serve(std::shared_ptr<EmbeddedProvider> provider, IdentityServiceOptions opts = {}) {
    grpcserver::ServerOptions so;
    // Port 0 lets the system pick a free port, so parallel runs don't collide. Port() is therefore
    // read only after Start has succeeded, and the channel is made last.
    so.listen_addr = "127.0.0.1:0";
    auto server = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(server.has_value()) << ErrText(server);
    server_ = std::move(*server);
    grpcserver::APIServices services;
    services.identity = NewIdentityServiceTable(std::move(provider), std::move(opts));
    // Registration comes before Start, as gRPC collects its services before the server begins to
    // listen. The table holds a shared reference to the provider, so the test can go on using
    // provider_ directly.
    auto reg = grpcserver::RegisterAPIServices(*server_, std::move(services));
    ASSERT_TRUE(reg.has_value()) << ErrText(reg);
    ASSERT_TRUE(server_->Start().has_value());
    stub_ = v1::IdentityService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  void Serve() { Serve(provider_); }

  // Calls one RPC by member pointer.
  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (v1::IdentityService::Stub::*rpc)(grpc::ClientContext*, const Req&,
                                                                   Resp*),
                    const Req& req, Resp* resp) {
    auto ctx = CallContext();
    // The call is synchronous, so ctx outlives it, as gRPC requires of a context in use.
    return ((*stub_).*rpc)(ctx.get(), req, resp);
  }

  // Zero for ttl or max_uses asks for the default: 300 seconds and one use, as the tests below
  // check. When the RPC fails, the failure is recorded and an empty token is returned.
  v1::JoinToken Create(const std::string& agent, int64_t ttl = 0, int32_t max_uses = 0) {
    v1::CreateJoinTokenRequest req;
    req.set_agent_id(agent);
    req.set_ttl_seconds(ttl);
    req.set_max_uses(max_uses);
    v1::CreateJoinTokenResponse resp;
    auto st = Call(&v1::IdentityService::Stub::CreateJoinToken, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.token();
  }

  // Asks the provider in process rather than over the RPC, so a key id reported by the service can
  // be checked against an independent reading. Answers the first JWT authority's id, or an empty
  // string when the bundle has none.
  std::string BundleKeyID() {
    auto b = provider_->GetTrustBundle(Context::Background());
    EXPECT_TRUE(b.has_value());
    auto keys = b->JWTAuthorities();
    return keys.empty() ? std::string() : keys.begin()->first;
  }

  // Members are destroyed in reverse order: stub, server, provider, then the store, the clock
  // offset and the CA directory. Keep the provider declared below what it uses, above all
  // clock_offset_, which its clock reads.
  TempDir dir_;
  // Atomic because server threads read it through the clock while the test thread sets it.
  std::atomic<Duration> clock_offset_{Duration::zero()};
  std::shared_ptr<InMemoryJoinTokenStore> store_ = std::make_shared<InMemoryJoinTokenStore>();
  std::shared_ptr<EmbeddedProvider> provider_;
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::IdentityService::Stub> stub_;
};

// ---- join tokens ----

TEST_F(IdentityServiceTest, CreateJoinTokenRefusesBadInput) {
  StartProvider();
  Serve();
  struct Case {
    const char* name;
    std::string agent;
    int64_t ttl;
    std::string want;
  };
  // The maximum is 86400 seconds, so 86401 is the first value refused and prints as 24h0m1s. The
  // largest int64 count of seconds can't be held in 64-bit nanoseconds; the expected text shows it
  // clamped to 2^63-1 ns, which is 2562047h47m16.854775807s, and then refused by the same limit
  // instead of wrapping round to a small or negative TTL.
  const std::vector<Case> cases = {
      {"no agent", "", 60, "agent_id is required (any-agent mode is v0.x ROADMAP)"},
      {"ttl above the maximum", "web-01", 86401,
       "CreateJoinToken: identity: invalid Provider: TTL 24h0m1s exceeds max 24h0m0s"},
      {"ttl beyond any duration", "web-01", std::numeric_limits<int64_t>::max(),
       "CreateJoinToken: identity: invalid Provider: TTL 2562047h47m16.854775807s exceeds max "
       "24h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::CreateJoinTokenRequest req;
    req.set_agent_id(c.agent);
    req.set_ttl_seconds(c.ttl);
    v1::CreateJoinTokenResponse resp;
    auto st = Call(&v1::IdentityService::Stub::CreateJoinToken, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.want);
  }
  // A refused request must not leave a row behind.
  EXPECT_TRUE(provider_->ListJoinTokens(Context::Background(), {})->empty());
}

TEST_F(IdentityServiceTest, CreateJoinTokenDefaultsAndListingHidesThePlainToken) {
  StartProvider();
  Serve();
  v1::CreateJoinTokenRequest req;
  req.set_agent_id("web-01");
  (*req.mutable_metadata())["rack"] = "r1";
  v1::CreateJoinTokenResponse resp;
  auto st = Call(&v1::IdentityService::Stub::CreateJoinToken, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const v1::JoinToken& t = resp.token();
  // 11 scheme characters and 40 random ones make 51. The prefix of 20 is the scheme with the first
  // 9 random characters.
  EXPECT_EQ(t.token().size(), 51u);
  EXPECT_TRUE(t.token().starts_with("qmhub-join-"));
  EXPECT_EQ(t.prefix(), t.token().substr(0, 20));
  // The request set neither field, so these are the defaults.
  EXPECT_EQ(t.ttl_seconds(), 300);
  EXPECT_EQ(t.max_uses(), 1);
  EXPECT_EQ(t.used_count(), 0);
  EXPECT_FALSE(t.has_used_at());
  ASSERT_TRUE(t.has_created_at() && t.has_expires_at());
  // Equal nanos and a difference of 300 in the seconds together mean exactly 300 seconds, with no
  // rounding between the two timestamps.
  EXPECT_EQ(t.expires_at().seconds() - t.created_at().seconds(), 300);
  EXPECT_EQ(t.expires_at().nanos(), t.created_at().nanos());
  EXPECT_EQ(t.agent_id(), "web-01");
  EXPECT_EQ(t.metadata().at("rack"), "r1");
  // The create reply carries both the salt and the plain token, so the hash can be recomputed here
  // from the same inputs.
  EXPECT_EQ(t.hash(), saltedHash(t.salt(), t.token()));

  // Differs from the defaults in TTL and uses, so the filtered listing at the end can recognise
  // this token by its 5 uses.
  Create("web-02", 3600, 5);
  // A very negative TTL is the default too, not an overflow.
  EXPECT_EQ(Create("web-03", std::numeric_limits<int64_t>::min()).ttl_seconds(), 300);
  v1::ListJoinTokensRequest lreq;
  v1::ListJoinTokensResponse lresp;
  st = Call(&v1::IdentityService::Stub::ListJoinTokens, lreq, &lresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(lresp.tokens_size(), 3);
  // Unlike the create reply, a listing has no plain token, only the 32-byte SHA-256 hash and the
  // 16-byte salt.
  for (const auto& listed : lresp.tokens()) {
    EXPECT_TRUE(listed.token().empty());
    EXPECT_EQ(listed.hash().size(), 32u);
    EXPECT_EQ(listed.salt().size(), 16u);
  }
  // The in-memory store lists oldest first, so the token created first is at index 0.
  EXPECT_EQ(lresp.tokens(0).id(), t.id());

  lreq.set_agent_id("web-02");
  // Parsing a reply replaces the old content of lresp, so the filtered listing holds 1 entry and
  // not 3 + 1.
  st = Call(&v1::IdentityService::Stub::ListJoinTokens, lreq, &lresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(lresp.tokens_size(), 1);
  EXPECT_EQ(lresp.tokens(0).max_uses(), 5);
}

TEST_F(IdentityServiceTest, DeleteAndCleanupJoinTokens) {
  StartProvider();
  Serve();
  v1::DeleteJoinTokenRequest dreq;
  v1::DeleteJoinTokenResponse dresp;
  auto st = Call(&v1::IdentityService::Stub::DeleteJoinToken, dreq, &dresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "id is required");

  // A well-formed id that no token has: the request passes the check for an empty id and fails at
  // the store, so the answer is NOT_FOUND with the operation name in front.
  dreq.set_id("4b0c8d1e-0000-4000-8000-000000000000");
  st = Call(&v1::IdentityService::Stub::DeleteJoinToken, dreq, &dresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(),
            "DeleteJoinToken: identity: join token not found: "
            "id=\"4b0c8d1e-0000-4000-8000-000000000000\"");

  auto keep = Create("web-01", 3600);
  // Minted an hour ago with five minutes to live: expired now.
  clock_offset_ = -kHour;
  // With the clock one hour back and the default 300 seconds, this token expired 55 minutes before
  // the real time. The offset is reset right after, so the later calls see it as expired.
  Create("web-02");
  clock_offset_ = Duration::zero();

  v1::GetStatusResponse status;
  ASSERT_TRUE(Call(&v1::IdentityService::Stub::GetStatus, v1::GetStatusRequest(), &status).ok());
  // The counts overlap: the expired token was never used, so it is counted as unused as well. They
  // have to be read before the cleanup, which removes it.
  EXPECT_EQ(status.token_total(), 2);
  EXPECT_EQ(status.token_unused(), 2);
  EXPECT_EQ(status.token_expired(), 1);

  v1::CleanupJoinTokensResponse cresp;
  st = Call(&v1::IdentityService::Stub::CleanupJoinTokens, v1::CleanupJoinTokensRequest(), &cresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(cresp.removed(), 1);

  // Deleting by id succeeds only if the cleanup left the unexpired token in place; after it the
  // store is empty.
  dreq.set_id(keep.id());
  st = Call(&v1::IdentityService::Stub::DeleteJoinToken, dreq, &dresp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(provider_->ListJoinTokens(Context::Background(), {})->empty());
}

// ---- the CA ----

TEST_F(IdentityServiceTest, ExportCAAnswersEachWhat) {
  StartProvider();
  Serve();
  const auto bg = Context::Background();
  auto bundle = provider_->GetTrustBundle(bg);
  ASSERT_TRUE(bundle.has_value());
  // Issuing a certificate is how the test gets at the signing CA: the chain holds the leaf at
  // index 0 and its issuer at index 1, which WHAT_SIGNING is expected to export.
  auto svid = provider_->IssueX509SVID(bg, {.ID = *AgentID("example.org", "web-01")});
  ASSERT_TRUE(svid.has_value()) << ErrText(svid);

  struct Case {
    v1::ExportCARequest::What what;
    grpc::StatusCode code;
    std::string want;  // the pem field, or the status message
  };
  // The expected PEM texts come from the provider in process. The value 9 has no name in the enum,
  // but proto3 keeps unknown enum values on the wire, so the server sees the number and prints it
  // instead of a name.
  const std::vector<Case> cases = {
      {v1::ExportCARequest::WHAT_ROOT, grpc::StatusCode::OK,
       bundle->X509Authorities().front().PEM()},
      {v1::ExportCARequest::WHAT_SIGNING, grpc::StatusCode::OK, svid->Chain()[1].PEM()},
      {v1::ExportCARequest::WHAT_BUNDLE, grpc::StatusCode::OK, *bundle->Marshal()},
      {v1::ExportCARequest::WHAT_UNSPECIFIED, grpc::StatusCode::INVALID_ARGUMENT,
       "unknown ExportCA.what: WHAT_UNSPECIFIED"},
      {static_cast<v1::ExportCARequest::What>(9), grpc::StatusCode::INVALID_ARGUMENT,
       "unknown ExportCA.what: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    v1::ExportCARequest req;
    req.set_what(c.what);
    v1::ExportCAResponse resp;
    auto st = Call(&v1::IdentityService::Stub::ExportCA, req, &resp);
    // Fatal on a wrong code, since the code decides whether the next line reads the pem field or
    // the status message.
    ASSERT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.ok() ? resp.pem() : st.error_message(), c.want);
  }
  auto root = Certificate::FromPEM(cases[0].want);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->IsCA());
}

TEST_F(IdentityServiceTest, ProbeFailuresAnswerInternalOrLeaveTheFieldOut) {
  StartProvider();
  Serve(provider_,
        {.ProbeKey = [] { return Result<PrivateKey>(Unexpected(Error("no entropy"))); }});
  // The replaced ProbeKey always fails. Exporting the signing certificate depends on it, so that
  // RPC can only answer an error.
  v1::ExportCARequest req;
  req.set_what(v1::ExportCARequest::WHAT_SIGNING);
  v1::ExportCAResponse resp;
  auto st = Call(&v1::IdentityService::Stub::ExportCA, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "probe key: no entropy");

  v1::GetStatusResponse status;
  // The same failure must not spoil the whole status: the root expiry is still there and only the
  // signing expiry is left out.
  st = Call(&v1::IdentityService::Stub::GetStatus, v1::GetStatusRequest(), &status);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(status.started());
  EXPECT_TRUE(status.has_root_expires_at());
  EXPECT_FALSE(status.has_signing_expires_at());
}

TEST_F(IdentityServiceTest, RotationChangesTheJWTKeyID) {
  StartProvider();
  Serve();
  v1::GetCAInfoResponse before;
  auto st = Call(&v1::IdentityService::Stub::GetCAInfo, v1::GetCAInfoRequest(), &before);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(before.trust_domain(), "example.org");
  // The service and the provider's own bundle must name the same key before the rotation, or the
  // comparison at the end would prove little.
  EXPECT_EQ(before.jwt_kid(), BundleKeyID());
  EXPECT_TRUE(before.jwt_kid().starts_with("qx-signing-"));
  EXPECT_FALSE(before.has_signing());
  const Certificate root = provider_->Manager()->RootCertificate();
  ASSERT_TRUE(before.has_root());
  EXPECT_EQ(before.root().key_type(), "ECDSA-P-256");
  EXPECT_EQ(before.root().not_after().seconds(), root.NotAfter().Unix());
  EXPECT_FALSE(before.root().subject().empty());
  // The reported serial has no leading zeros while SerialHex may be padded, so the test compares
  // the end of the string: a padded 0a1f would match a1f.
  const std::string serial = before.root().serial();
  EXPECT_FALSE(serial.starts_with("0"));
  EXPECT_TRUE(root.SerialHex().ends_with(serial)) << serial;

  v1::RotateSigningCAResponse rotated;
  st = Call(&v1::IdentityService::Stub::RotateSigningCA, v1::RotateSigningCARequest(), &rotated);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(rotated.has_new_signing());
  EXPECT_NE(rotated.new_jwt_kid(), before.jwt_kid());

  v1::GetCAInfoResponse after;
  ASSERT_TRUE(Call(&v1::IdentityService::Stub::GetCAInfo, v1::GetCAInfoRequest(), &after).ok());
  // The rotation reply, a fresh GetCAInfo and a fresh trust bundle must agree on the new key id.
  EXPECT_EQ(after.jwt_kid(), rotated.new_jwt_kid());
  EXPECT_EQ(after.jwt_kid(), BundleKeyID());
}

// ---- a provider that is absent, not started or stopped ----

// Each RPC with an empty request; answers the status.
std::vector<std::pair<std::string, std::function<grpc::Status(v1::IdentityService::Stub&)>>>
AllRPCs() {
  // Hides the differing request and reply types behind one std::function signature. The request
  // and reply are captured by value, so each entry stands alone; mutable is needed because the
  // call writes into the captured reply.
  auto wrap = [](auto rpc, auto req, auto resp) {
    return [rpc, req, resp](v1::IdentityService::Stub& stub) mutable {
      auto ctx = CallContext();
      return (stub.*rpc)(ctx.get(), req, &resp);
    };
  };
  // These requests get the fields they require, so that an argument error can't be answered in
  // place of the provider's refusal. GetStatus is not in the list, because it still succeeds when
  // a provider exists but is not running.
  v1::DeleteJoinTokenRequest del;
  del.set_id("x");
  v1::CreateJoinTokenRequest create;
  create.set_agent_id("web-01");
  v1::ExportCARequest exp;
  exp.set_what(v1::ExportCARequest::WHAT_ROOT);
  using S = v1::IdentityService::Stub;
  return {
      {"CreateJoinToken", wrap(&S::CreateJoinToken, create, v1::CreateJoinTokenResponse())},
      {"ListJoinTokens",
       wrap(&S::ListJoinTokens, v1::ListJoinTokensRequest(), v1::ListJoinTokensResponse())},
      {"DeleteJoinToken", wrap(&S::DeleteJoinToken, del, v1::DeleteJoinTokenResponse())},
      {"CleanupJoinTokens", wrap(&S::CleanupJoinTokens, v1::CleanupJoinTokensRequest(),
                                 v1::CleanupJoinTokensResponse())},
      {"GetCAInfo", wrap(&S::GetCAInfo, v1::GetCAInfoRequest(), v1::GetCAInfoResponse())},
      {"RotateSigningCA",
       wrap(&S::RotateSigningCA, v1::RotateSigningCARequest(), v1::RotateSigningCAResponse())},
      {"ExportCA", wrap(&S::ExportCA, exp, v1::ExportCAResponse())},
  };
}

TEST_F(IdentityServiceTest, WithoutAProviderEveryRPCIsRefused) {
  Serve(nullptr);
  for (auto& [name, call] : AllRPCs()) {
    auto st = call(*stub_);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << name;
    EXPECT_EQ(st.error_message(), "identity provider not wired") << name;
  }
  // With no provider at all there is nothing to report, so GetStatus is refused here like the
  // others.
  v1::GetStatusResponse status;
  auto st = Call(&v1::IdentityService::Stub::GetStatus, v1::GetStatusRequest(), &status);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "identity provider not wired");
}

TEST_F(IdentityServiceTest, NotRunningProviderIsRefusedButReportsStatus) {
  // One server stays up through the three states of the provider: built, started and stopped. The
  // status must follow the provider, not the server.
  Serve();
  // Before Start.
  v1::GetStatusResponse status;
  auto st = Call(&v1::IdentityService::Stub::GetStatus, v1::GetStatusRequest(), &status);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(status.started());
  EXPECT_FALSE(status.has_started_at());
  // The trust domain comes from the configuration, so it is known before Start.
  EXPECT_EQ(status.trust_domain(), "example.org");
  EXPECT_EQ(status.token_total() + status.token_unused() + status.token_expired(), 0);

  StartProvider();
  // The watch stays in scope to the end of the test, so the count of 1 now, and of 0 after Stop,
  // reflects the provider and not the handle's destruction.
  auto watch = provider_->WatchTrustBundle(Context::Background());
  ASSERT_TRUE(watch.has_value());
  st = Call(&v1::IdentityService::Stub::GetStatus, v1::GetStatusRequest(), &status);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(status.started());
  EXPECT_EQ(status.watcher_count(), 1);
  ASSERT_TRUE(status.has_started_at());
  EXPECT_EQ(status.started_at().seconds(), provider_->StartedAt().Unix());
  ASSERT_TRUE(status.has_signing_expires_at());
  EXPECT_EQ(status.signing_expires_at().seconds(),
            provider_->Manager()->SigningCA().Cert.NotAfter().Unix());
  EXPECT_EQ(status.root_expires_at().seconds(),
            provider_->Manager()->RootCertificate().NotAfter().Unix());

  ASSERT_TRUE(provider_->Stop(Context::Background()).has_value());
  for (auto& [name, call] : AllRPCs()) {
    auto rst = call(*stub_);
    EXPECT_EQ(rst.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << name;
    EXPECT_EQ(rst.error_message(), "identity provider not running: identity: provider not running")
        << name;
  }
  // After Stop the start time is kept as a record, while the signing expiry and the watchers are
  // gone.
  st = Call(&v1::IdentityService::Stub::GetStatus, v1::GetStatusRequest(), &status);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(status.started());
  EXPECT_TRUE(status.has_started_at());
  EXPECT_FALSE(status.has_signing_expires_at());
  EXPECT_EQ(status.watcher_count(), 0);
}

// ---- the error mapping ----

TEST(IdentityErrorMapping, FirstMatchingSentinelWins) {
  struct Case {
    Error err;
    grpcserver::Code code;
  };
  // The order of the checks shows where two sentinels are wrapped together: kErrInvalidProvider
  // alone gives kInvalidArgument, but with kErrJoinTokenNotFound inside it the answer is
  // kNotFound. An error with no known sentinel falls through to kInternal.
  const std::vector<Case> cases = {
      {Error(kErrProviderNotRunning), grpcserver::Code::kFailedPrecondition},
      {Errorf("{}: {}", kErrInvalidProvider, kErrJoinTokenNotFound), grpcserver::Code::kNotFound},
      {Errorf("{}: x", kErrInvalidJoinToken), grpcserver::Code::kInvalidArgument},
      {Errorf("{}: {}", kErrInvalidProvider, kErrJoinTokenExists),
       grpcserver::Code::kAlreadyExists},
      {Error(kErrJoinTokenExhausted), grpcserver::Code::kResourceExhausted},
      {Error(kErrNoJoinTokenStore), grpcserver::Code::kFailedPrecondition},
      {Errorf("{}: {}", kErrInvalidProvider, Error("disk full")),
       grpcserver::Code::kInvalidArgument},
      {Error("disk full"), grpcserver::Code::kInternal},
  };
  for (const auto& c : cases) {
    auto st = MapIdentityErrorToStatus("Op", c.err);
    EXPECT_EQ(st.code(), c.code) << c.err.message();
    EXPECT_EQ(st.message(), "Op: " + c.err.message());
  }
}

}  // namespace
}  // namespace qmhub::identity
