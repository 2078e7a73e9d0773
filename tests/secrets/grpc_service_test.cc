// The SecretsService over a real listener, with a file backend, the lease
// manager on SQLite and the fake Vault as the transit backend.

#include "secrets/grpc_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "quillmar/hub/v1/secrets.grpc.pb.h"
#include "serving_fixture.h"

namespace qmhub::secrets {
namespace {

namespace v1 = quillmar::hub::v1;
using Stub = v1::SecretsService::Stub;

// Runs the service on a local port and calls it through a generated client stub. The base fixture
// supplies the broker, transit backend, lease manager and fake Vault. A test calls serve first,
// and may call it again to go on with other parts.
class SecretsServiceTest : public testing::ServingFixture {
 protected:
  // The server goes first, because its handlers use the broker, transit backend and leases that
  // the base fixture then tears down.
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(5));
    ServingFixture::TearDown();
  }
  // Replaces any running server and points stub_ at the new one. A failed assertion returns only
  // from this helper, leaving stub_ as it was, which on the first call is null.
  void serve(SecretsGRPCServer s) {
    if (server_) server_->Stop(std::chrono::seconds(5));
    grpcserver::ServerOptions so;
    // Port 0 lets the system choose a free port, so tests can run side by side; the real number is
    // known once Start has returned and is read for the channel below.
    so.listen_addr = "127.0.0.1:0";
    auto server = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    grpcserver::APIServices services;
    services.secrets = NewSecretsServiceTable(std::move(s));
    // Services have to be registered before Start, since a gRPC server takes no new ones once it
    // is built.
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)));
    ASSERT_TRUE(server_->Start());
    stub_ = v1::SecretsService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  void serve() { serve({.Broker = broker_, .Transit = transit_, .Leases = leases_}); }

  // Takes the stub method as a member pointer, so one helper covers all the calls. Each call gets
  // its own ClientContext, because gRPC forbids reusing one, and the deadline turns a hang into a
  // failure after 20 seconds.
  template <class Req, class Resp>
  grpc::Status call(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
                    Resp* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ((*stub_).*rpc)(&ctx, req, resp);
  }
  // For tests that look only at the outcome: Resp is deduced from the method's type and the
  // response itself is thrown away.
  template <class Req, class Resp>
  std::pair<grpc::StatusCode, std::string> status(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&,
                                                                            Resp*),
                                                  const Req& req) {
    Resp resp;
    auto st = call(rpc, req, &resp);
    return {st.error_code(), st.error_message()};
  }

  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<Stub> stub_;
};

// A 100 KB path or lease id is quoted cut to its first 256 bytes and its
// length, so the answer stays small whatever the caller sent.
TEST_F(SecretsServiceTest, LongPathsAndIdsAreCutInTheAnswer) {
  serve();
  const std::string big(100000, 's');
  // The quotes enclose just the 256 bytes that are kept; the mark and the full length stand
  // outside them, so the reader can see that the value was cut.
  const std::string cut = "\"" + std::string(256, 's') + "\"... (100000 bytes)";
  v1::GetSecretRequest g;
  g.set_path(big);
  auto [gc, gm] = status(&Stub::GetSecret, g);
  EXPECT_EQ(gc, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(gm, "secrets: secret not found: " + cut);
  // The path is short now, so the long text can only come from the version. No secret exists at
  // app/x, yet the answer is INVALID_ARGUMENT and not NOT_FOUND: the version is parsed before the
  // lookup.
  g.set_path("app/x");
  g.set_version(big);
  auto [vc, vm] = status(&Stub::GetSecret, g);
  EXPECT_EQ(vc, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(vm, "version " + cut + " is not a valid uint");
}

TEST_F(SecretsServiceTest, Secrets) {
  serve();
  v1::GetSecretRequest g;
  g.set_path("app/db");
  // The version travels as text and must parse as an unsigned number, so a sign is refused.
  g.set_version("-1");
  EXPECT_EQ(status(&Stub::GetSecret, g),
            std::make_pair(grpc::StatusCode::INVALID_ARGUMENT, std::string("version \"-1\" is not a valid uint")));
  g.set_path("app/x");
  // An absent version asks for the current one; the -1 left from above would be refused before the
  // path was looked up.
  g.clear_version();
  EXPECT_EQ(status(&Stub::GetSecret, g),
            std::make_pair(grpc::StatusCode::NOT_FOUND, std::string("secrets: secret not found: \"app/x\"")));

  for (const char* p : {"g/a", "g/b", "g/c"}) {
    v1::WriteSecretRequest w;
    w.set_path(p);
    (*w.mutable_data())["k"] = "v";
    v1::WriteSecretResponse wr;
    ASSERT_TRUE(call(&Stub::WriteSecret, w, &wr).ok());
    EXPECT_EQ(wr.metadata().version(), "1");
  }
  // A second write to g/a, so its version becomes 2. The time to live has no field of its own in
  // the returned metadata: it appears as the label ttl_seconds beside the caller's labels.
  v1::WriteSecretRequest w;
  w.set_path("g/a");
  w.set_ttl_seconds(300);
  (*w.mutable_labels())["team"] = "ops";
  v1::WriteSecretResponse wr;
  ASSERT_TRUE(call(&Stub::WriteSecret, w, &wr).ok());
  EXPECT_EQ(wr.metadata().version(), "2");
  EXPECT_EQ(wr.metadata().labels().at("ttl_seconds"), "300");
  EXPECT_EQ(wr.metadata().labels().at("team"), "ops");

  v1::ListSecretsRequest l;
  l.set_path_prefix("g/");
  l.set_page_size(2);
  v1::ListSecretsResponse lr;
  ASSERT_TRUE(call(&Stub::ListSecrets, l, &lr).ok());
  ASSERT_EQ(lr.secrets_size(), 2);
  // The token is the last path of the page. Sending the same request again with it yields the one
  // remaining secret, and the empty token then marks the end.
  EXPECT_EQ(lr.next_page_token(), "g/b");
  l.set_page_token(lr.next_page_token());
  ASSERT_TRUE(call(&Stub::ListSecrets, l, &lr).ok());
  ASSERT_EQ(lr.secrets_size(), 1);
  EXPECT_EQ(lr.secrets(0).path(), "g/c");
  EXPECT_EQ(lr.next_page_token(), "");

  // Stored values read in their plain forms.
  ASSERT_TRUE(broker_->WriteSecret(ctx_, {.Path = "n/x",
                                          .Data = DataMap{{"five", int64_t{5}}, {"half", 3.5},
                                                          {"big", 1e6}, {"yes", true}, {"none", nullptr}}}));
  g.set_path("n/x");
  v1::GetSecretResponse gr;
  ASSERT_TRUE(call(&Stub::GetSecret, g, &gr).ok());
  // The response maps names to strings, so each stored type needs a fixed text form. Clients see
  // these forms, for example 1e+06 for a million and <nil> for null, so changing the formatting
  // changes the interface.
  EXPECT_EQ(gr.data().at("five"), "5");
  EXPECT_EQ(gr.data().at("half"), "3.5");
  EXPECT_EQ(gr.data().at("big"), "1e+06");
  EXPECT_EQ(gr.data().at("yes"), "true");
  EXPECT_EQ(gr.data().at("none"), "<nil>");
}

TEST_F(SecretsServiceTest, LeasesAndAbsentParts) {
  serve();
  v1::ListLeasesRequest ll;
  // Lease pages are addressed by a numeric offset, unlike secret pages, whose token is a path.
  ll.set_page_token("x");
  EXPECT_EQ(status(&Stub::ListLeases, ll),
            std::make_pair(grpc::StatusCode::INVALID_ARGUMENT, std::string("page_token \"x\" is not a valid offset")));
  // Added while the server is already running: the service asks the lease manager on each call.
  addLease("l-1", Time::Date(2030, 1, 1, 0, 0, 0));
  ll.set_page_token("0");
  v1::ListLeasesResponse lr;
  ASSERT_TRUE(call(&Stub::ListLeases, ll, &lr).ok());
  ASSERT_EQ(lr.leases_size(), 1);
  EXPECT_EQ(lr.leases(0).holder(), "agent-1");
  v1::GetLeaseRequest gl;
  gl.set_lease_id("nope");
  EXPECT_EQ(status(&Stub::GetLease, gl).first, grpc::StatusCode::NOT_FOUND);
  v1::RenewLeaseRequest rl;
  rl.set_lease_id("nope");
  EXPECT_EQ(status(&Stub::RenewLease, rl).first, grpc::StatusCode::NOT_FOUND);

  // A missing part does not keep the server from starting; only the calls that need it answer
  // UNAVAILABLE, naming what is absent.
  serve({.Broker = broker_, .Transit = nullptr, .Leases = nullptr});
  v1::EncryptRequest e;
  e.set_key_name("k");
  EXPECT_EQ(status(&Stub::Encrypt, e),
            std::make_pair(grpc::StatusCode::UNAVAILABLE, std::string("transit backend not configured")));
  EXPECT_EQ(status(&Stub::GetLease, gl),
            std::make_pair(grpc::StatusCode::UNAVAILABLE, std::string("lease manager not configured")));
  serve({});
  // The lease manager is absent as well, but a renewal needs the broker and reports that first.
  EXPECT_EQ(status(&Stub::RenewLease, rl),
            std::make_pair(grpc::StatusCode::UNAVAILABLE, std::string("secrets broker not configured")));
}

TEST_F(SecretsServiceTest, Transit) {
  serve();
  v1::SignRequest s;
  // An empty request is refused for its missing key name before anything is sent to Vault.
  EXPECT_EQ(status(&Stub::Sign, s),
            std::make_pair(grpc::StatusCode::INVALID_ARGUMENT, std::string("key_name is required")));
  s.set_key_name("k");
  s.set_message("hi");
  s.set_algorithm("rsa-pss-sha384");
  // The public algorithm name is split in two: the hash sha2-384 goes into the request path and
  // the padding pss into the body. Vault's numeric key version 3 is returned as the string "3".
  fake_.Can("PUT transit/sign/k/sha2-384", 200, R"({"data":{"signature":"vault:v1:s","key_version":3}})");
  v1::SignResponse sr;
  ASSERT_TRUE(call(&Stub::Sign, s, &sr).ok());
  EXPECT_EQ(sr.signature(), "vault:v1:s");
  EXPECT_EQ(sr.key_version(), "3");
  EXPECT_EQ(fake_.Requests().back().json()["signature_algorithm"], "pss");

  s.set_algorithm("ecdsa-p256");
  // A name that is not one of the RSA forms goes into the path unchanged, and the body then
  // carries no signature_algorithm at all.
  fake_.Can("PUT transit/sign/k/ecdsa-p256", 200, R"({"data":{"signature":"vault:v1:e"}})");
  ASSERT_TRUE(call(&Stub::Sign, s, &sr).ok());
  EXPECT_FALSE(fake_.Requests().back().json().contains("signature_algorithm"));

  // An error inside a verify result means that the signature did not check out. The call still
  // succeeds and answers valid = false.
  fake_.Can("PUT transit/verify/k", 200, R"({"data":{"batch_results":[{"valid":false,"error":"bad"}]}})");
  v1::VerifyRequest v;
  v.set_key_name("k");
  v.set_message("hi");
  v.set_signature("vault:v1:x");
  v1::VerifyResponse vr;
  ASSERT_TRUE(call(&Stub::Verify, v, &vr).ok());
  EXPECT_FALSE(vr.valid());

  // The same kind of entry for encrypt leaves no ciphertext to return, so here it fails the call
  // although Vault answered 200.
  fake_.Can("PUT transit/encrypt/k", 200, R"({"data":{"batch_results":[{"error":"denied"}]}})");
  v1::EncryptRequest e;
  e.set_key_name("k");
  EXPECT_EQ(status(&Stub::Encrypt, e), std::make_pair(grpc::StatusCode::INTERNAL, std::string("encrypt: denied")));
  // A 400 from Vault is blamed on the request, in contrast to the INTERNAL above.
  fake_.Can("PUT transit/decrypt/k", 400, R"({"errors":["bad ciphertext"]})");
  v1::DecryptRequest d;
  d.set_key_name("k");
  EXPECT_EQ(status(&Stub::Decrypt, d).first, grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(SecretsStatusTest, MappingAndAlgorithms) {
  // Most errors are wrapped with extra text, as the backends return them, so the mapping has to
  // recognise the kind inside and not compare messages. An unknown error falls to kInternal, and
  // the text is passed on unchanged in each case.
  struct Case {
    Error err;
    grpcserver::Code code;
  } cases[] = {
      {Errorf("{}: x", kErrSecretNotFound), grpcserver::Code::kNotFound},
      {Errorf("{}: x", kErrLeaseNotFound), grpcserver::Code::kNotFound},
      {Errorf("{}: x", kErrLeaseExpired), grpcserver::Code::kFailedPrecondition},
      {Errorf("{}: x", kErrLeaseNotRenewable), grpcserver::Code::kFailedPrecondition},
      {Error(kErrBackendNotStarted), grpcserver::Code::kUnavailable},
      {Errorf("{}: x", kErrInvalidBackend), grpcserver::Code::kInvalidArgument},
      {Error("other"), grpcserver::Code::kInternal},
  };
  for (const auto& c : cases) {
    auto st = secretsErrToStatus(c.err);
    EXPECT_EQ(st.code(), c.code) << c.err.message();
    EXPECT_EQ(st.message(), c.err.message());
  }
  // The pair is the hash for the request path, then the signature algorithm for the body; an empty
  // string means that the part is left out. So ed25519 sends neither, and a bare hash such as
  // sha2-256 sends only the first.
  EXPECT_EQ(transitAlgorithms(""), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(transitAlgorithms("ed25519"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(transitAlgorithms("rsa-pkcs1v15-sha512"), std::make_pair(std::string("sha2-512"), std::string("pkcs1v15")));
  EXPECT_EQ(transitAlgorithms("sha2-256"), std::make_pair(std::string("sha2-256"), std::string()));
}

// A renewal through the service is recorded: a later read gives the new
// expiry, and the lease keeps its issue time.
TEST_F(SecretsServiceTest, ARenewalIsReadBack) {
  serve();
  auto issued = broker_->IssueDynamicSecret(ctx_, {.Path = "database/creds/app"});
  ASSERT_TRUE(issued) << issued.error().message();
  v1::GetLeaseRequest gl;
  gl.set_lease_id(issued->LeaseID);
  v1::GetLeaseResponse before;
  ASSERT_TRUE(call(&Stub::GetLease, gl, &before).ok());
  v1::RenewLeaseRequest rl;
  rl.set_lease_id(issued->LeaseID);
  v1::RenewLeaseResponse renewed;
  auto st = call(&Stub::RenewLease, rl, &renewed);
  ASSERT_TRUE(st.ok()) << st.error_message();
  v1::GetLeaseResponse after;
  ASSERT_TRUE(call(&Stub::GetLease, gl, &after).ok());
  // Protobuf messages have no equality operator, so the timestamps are compared in serialized
  // form.
  EXPECT_EQ(after.lease().expires_at().SerializeAsString(),
            renewed.lease().expires_at().SerializeAsString());
  // Without this check, a renewal that changed nothing would pass the comparison above.
  EXPECT_NE(after.lease().expires_at().SerializeAsString(),
            before.lease().expires_at().SerializeAsString());
  // An unset timestamp would read as 0 seconds, so its presence is checked before its value.
  EXPECT_TRUE(renewed.lease().has_issued_at());
  EXPECT_EQ(renewed.lease().issued_at().seconds(), before.lease().issued_at().seconds());
}

}  // namespace
}  // namespace qmhub::secrets
