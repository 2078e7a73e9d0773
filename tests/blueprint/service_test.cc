// BlueprintService over a real listener and the blueprint REST resource
// over its router, both with stand-in providers.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "blueprint/catalog.h"
#include "blueprint/grpc_service.h"
#include "blueprint/rest.h"
#include "grpcserver/server.h"
#include "http/http.h"
#include "http/request_testing.h"
#include "quillmar/hub/v1/blueprint.grpc.pb.h"

namespace qmhub::blueprint {
namespace {

namespace v1 = ::quillmar::hub::v1;

// Has no description, and its parameters and named entrypoints are written out of alphabetical
// order; the listing tests depend on both.
Manifest manifest(std::string name) {
  Manifest m;
  m.Metadata.Name = std::move(name);
  m.Metadata.Version = "1.2.0";
  m.Parameters["zone"] = {};
  m.Parameters["app"] = {};
  m.Entrypoints.Default = "init.yaml";
  m.Entrypoints.Rollback = "undo.yaml";
  m.Entrypoints.Named = {{"upgrade", "u.yaml"}, {"backup", "b.yaml"}};
  return m;
}

// Knows a single blueprint, web. The broken flag affects List but not Get, so a test can make the
// listing fail on a catalog that is already in use.
class StubCatalog : public BlueprintCatalog {
 public:
  Result<Manifest> Get(const Context&, std::string_view name) const override {
    if (name == "web") return manifest("web");
    // Both front ends pass this text on unchanged, as the NOT_FOUND message and in the 404 body.
    return Unexpected(Errorf("blueprint \"{}\" not found", name));
  }
  Result<std::vector<Manifest>> List(const Context&) const override {
    if (broken) return Unexpected(Error("catalog broke"));
    Manifest bare;
    // The counterpart of web: a description but no parameters or entrypoints, which shows how
    // empty lists and absent fields are written.
    bare.Metadata = {"bare", "0.1.0", "Nothing at all", {}};
    return std::vector<Manifest>{bare, manifest("web")};
  }
  bool broken = false;
};

// Answers with whatever outcome it is given and keeps the options it saw.
class StubApplier : public BlueprintApplier {
 public:
  ApplyOutcome Apply(const Context&, std::string_view name,
                     const ApplyOptions& opts) const override {
    // Apply is const, so what it records is mutable, and in the gRPC tests it runs on a server
    // thread. The tests read the recorded values only after the call has returned.
    std::lock_guard lock(mu);
    seen_name = std::string(name);
    seen = opts;
    return outcome;
  }
  mutable std::mutex mu;
  mutable std::string seen_name;
  mutable ApplyOptions seen;
  ApplyOutcome outcome;
};

// Status and failure count are set independently, so the caller has to pass a pair that fits
// together.
ApplyResult result(std::string status, int64_t failed) {
  ApplyResult r;
  r.RunID = "run-1";
  r.Status = std::move(status);
  r.Report.Total = 3;
  r.Report.Changed = 2;
  r.Report.Failed = failed;
  r.Outputs = std::map<std::string, std::string>{{"url", "http://x/<a>&"}};
  return r;
}

// ---- gRPC ----

class ServiceTest : public ::testing::Test {
 protected:
  // The order matters: services are registered before Start, and the channel is made after it
  // because only then is the port known. svc is destroyed when this returns, so the table taken
  // from it must not refer back to it.
  void start(BlueprintGRPCServer svc) {
    grpcserver::ServerOptions so;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    so.listen_addr = "127.0.0.1:0";
    auto server = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    grpcserver::APIServices services;
    services.blueprint = svc.Table();
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)).has_value());
    ASSERT_TRUE(server_->Start().has_value());
    stub_ = v1::BlueprintService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // The pointer is still null when start gave up before a server was made.
    if (server_) server_->Stop(std::chrono::seconds(5));
  }
  // A ClientContext serves one call and cannot be reused, so each call gets a new one. The
  // deadline turns a server that never answers into a failed status instead of a hung test.
  static std::unique_ptr<grpc::ClientContext> call() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return ctx;
  }
  grpc::Status apply(const v1::ApplyBlueprintRequest& req, v1::ApplyBlueprintResponse* resp) {
    // The temporary context lives until the end of the full expression, which is long enough
    // because the call is synchronous.
    return stub_->ApplyBlueprint(call().get(), req, resp);
  }

  // Shared with the service, so a test can change a stub's behaviour while the server is running.
  std::shared_ptr<StubCatalog> catalog_ = std::make_shared<StubCatalog>();
  std::shared_ptr<StubApplier> applier_ = std::make_shared<StubApplier>();
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::BlueprintService::Stub> stub_;
};

TEST_F(ServiceTest, ListsAndShowsSummaries) {
  start({.Catalog = catalog_, .Applier = applier_});
  v1::ListBlueprintsResponse list;
  ASSERT_TRUE(stub_->ListBlueprints(call().get(), {}, &list).ok());
  EXPECT_EQ(list.total_count(), 2);
  ASSERT_EQ(list.blueprints_size(), 2);
  EXPECT_EQ(list.blueprints(0).name(), "bare");
  EXPECT_EQ(list.blueprints(0).description(), "Nothing at all");
  // Entrypoints that are not set are left out, so a manifest without any gives an empty list.
  EXPECT_EQ(list.blueprints(0).entrypoints_size(), 0);
  const auto& web = list.blueprints(1);
  EXPECT_EQ(std::vector<std::string>(web.parameters().begin(), web.parameters().end()),
            (std::vector<std::string>{"app", "zone"}));
  // The two fixed entrypoints come first, default before rollback, and the named ones follow in
  // alphabetical order.
  EXPECT_EQ(std::vector<std::string>(web.entrypoints().begin(), web.entrypoints().end()),
            (std::vector<std::string>{"default", "rollback", "backup", "upgrade"}));

  v1::GetBlueprintRequest get;
  v1::GetBlueprintResponse got;
  get.set_name("web");
  ASSERT_TRUE(stub_->GetBlueprint(call().get(), get, &got).ok());
  EXPECT_EQ(got.blueprint().version(), "1.2.0");

  struct Case {
    std::string name;
    grpc::StatusCode code;
    std::string message;
  };
  // An empty name is refused with a message of its own and does not reach the client as a failed
  // lookup.
  const Case cases[] = {
      {"", grpc::StatusCode::INVALID_ARGUMENT, "name is required"},
      {"nope", grpc::StatusCode::NOT_FOUND, "blueprint \"nope\" not found"},
  };
  for (const auto& c : cases) {
    get.set_name(c.name);
    auto st = stub_->GetBlueprint(call().get(), get, &got);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message);
  }
  // An error from List becomes INTERNAL with its text kept, unlike the failed Get above, which
  // becomes NOT_FOUND.
  catalog_->broken = true;
  auto st = stub_->ListBlueprints(call().get(), {}, &list);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "catalog broke");
}

TEST_F(ServiceTest, WithoutProvidersAnswersUnavailable) {
  start({});
  v1::ListBlueprintsResponse list;
  auto st = stub_->ListBlueprints(call().get(), {}, &list);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "blueprint: catalog not wired");
  v1::GetBlueprintResponse got;
  // The missing catalog is told before the missing name.
  st = stub_->GetBlueprint(call().get(), {}, &got);
  EXPECT_EQ(st.error_message(), "blueprint: catalog not wired");
  v1::ApplyBlueprintResponse resp;
  // The request has no name either, so here too the missing provider is reported first.
  st = apply({}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "blueprint: applier not wired");
}

TEST_F(ServiceTest, ApplyPassesTheOptionsAndMapsTheOutcome) {
  start({.Catalog = catalog_, .Applier = applier_});
  // Sets each option to a value of its own, so that two swapped fields would show up in the checks
  // on the applier's copy.
  v1::ApplyBlueprintRequest req;
  req.set_name("web");
  (*req.mutable_params())["zone"] = "eu";
  req.add_enable("tls");
  req.add_disable("debug");
  req.set_as("blue");
  req.set_entrypoint("upgrade");
  // An outcome is a pair of an optional result and an error; here the result is set and the error
  // is empty.
  applier_->outcome = {result("succeeded", 0), {}};
  v1::ApplyBlueprintResponse resp;
  ASSERT_TRUE(apply(req, &resp).ok());
  EXPECT_EQ(applier_->seen_name, "web");
  EXPECT_EQ(applier_->seen.Inputs, (Inputs{{"zone", "eu"}}));
  EXPECT_EQ(applier_->seen.Enable, std::vector<std::string>{"tls"});
  EXPECT_EQ(applier_->seen.Disable, std::vector<std::string>{"debug"});
  EXPECT_EQ(applier_->seen.As, "blue");
  EXPECT_EQ(applier_->seen.Entrypoint, "upgrade");
  EXPECT_EQ(resp.run_id(), "run-1");
  EXPECT_EQ(resp.status(), "succeeded");
  EXPECT_EQ(resp.outputs().at("url"), "http://x/<a>&");
  EXPECT_EQ(resp.report().total(), 3);
  EXPECT_EQ(resp.report().changed(), 2);

  // An error that comes with a result is not reported.
  applier_->outcome = {result("failed", 1),
                       Error("blueprint: apply failed: 1 declaration(s) failed")};
  // The call itself succeeds, so a client has to read status and the failed count to learn that
  // the apply went wrong.
  ASSERT_TRUE(apply(req, &resp).ok());
  EXPECT_EQ(resp.status(), "failed");
  EXPECT_EQ(resp.report().failed(), 1);

  struct Case {
    ApplyOutcome outcome;
    std::string name;
    grpc::StatusCode code;
    std::string message;
  };
  // The first two rows have no result: with an error its text is passed on, without one the
  // service supplies its own. The last row also has an empty outcome, yet the answer is about the
  // name, so the name is checked before the outcome counts.
  const Case cases[] = {
      {{std::nullopt, Error("blueprint: parameter validation failed")},
       "web",
       grpc::StatusCode::INTERNAL,
       "blueprint: parameter validation failed"},
      {{}, "web", grpc::StatusCode::INTERNAL, "blueprint: apply returned no result"},
      {{}, "", grpc::StatusCode::INVALID_ARGUMENT, "name is required"},
  };
  for (const auto& c : cases) {
    applier_->outcome = c.outcome;
    req.set_name(c.name);
    auto st = apply(req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
  }
}

// ---- REST ----

class RESTTest : public ::testing::Test {
 protected:
  void mount(RESTProviders p) { ASSERT_TRUE(RESTHandler(std::move(p)).Register(router_)); }
  // Calls the router directly, without a socket. The headers are set by hand because the handler
  // tells a body of declared length from a chunked one; with no body, neither header is set.
  http::Response serve(std::string method, std::string path, std::optional<std::string> body = {},
                       bool chunked = false) {
    http::Request req = http::testing::NewRequest(std::move(method), std::move(path));
    if (body) {
      req.body = *body;
      if (chunked) {
        req.headers.Set("Transfer-Encoding", "chunked");
      } else {
        req.headers.Set("Content-Length", std::to_string(body->size()));
      }
    }
    http::Response res;
    router_.Serve(req, res);
    return res;
  }
  std::shared_ptr<StubCatalog> catalog_ = std::make_shared<StubCatalog>();
  std::shared_ptr<StubApplier> applier_ = std::make_shared<StubApplier>();
  http::Router router_;
};

TEST_F(RESTTest, WithoutProvidersEveryRouteAnswers503) {
  mount({});
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/blueprints"},
      {"GET", "/api/v1/blueprints/x"},
      {"POST", "/api/v1/blueprints/x/apply"},
  };
  for (const auto& [method, path] : routes) {
    // The body is not valid JSON, but the apply route still answers 503, so the provider check
    // comes before decoding.
    auto res = serve(method, path, "not json");
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "{\"error\":\"blueprint subsystem not wired\"}\n");
  }
}

TEST_F(RESTTest, ListsAndShowsManifests) {
  // No applier is mounted, which the last check of this test relies on.
  mount({.Catalog = catalog_});
  auto list = serve("GET", "/api/v1/blueprints");
  EXPECT_EQ(list.status, 200);
  // The whole text is compared, so key order and the final newline count. web has no description
  // and the key is left out, while empty lists are written as [].
  EXPECT_EQ(list.body,
            "{\"blueprints\":[{\"name\":\"bare\",\"version\":\"0.1.0\",\"description\":\"Nothing "
            "at all\",\"parameters\":[],\"features\":[],\"entrypoints\":[]},"
            "{\"name\":\"web\",\"version\":\"1.2.0\",\"parameters\":[\"app\",\"zone\"],"
            "\"features\":[],\"entrypoints\":[\"default\",\"rollback\",\"backup\",\"upgrade\"]}],"
            "\"total_count\":2}\n");
  auto nf = serve("GET", "/api/v1/blueprints/nope");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"error\":\"blueprint \\\"nope\\\" not found\"}\n");
  catalog_->broken = true;
  // The failing List gives 500 here, matching INTERNAL over gRPC.
  EXPECT_EQ(serve("GET", "/api/v1/blueprints").status, 500);
  // The apply route has no applier.
  EXPECT_EQ(serve("POST", "/api/v1/blueprints/web/apply").status, 503);
}

TEST_F(RESTTest, ApplyBodies) {
  mount({.Catalog = catalog_, .Applier = applier_});
  applier_->outcome = {result("succeeded", 0), {}};
  // Decoding stops after the first JSON value, so the trailing text does no harm, and the unknown
  // key other is ignored.
  auto ok = serve("POST", "/api/v1/blueprints/web/apply",
                  R"({"params":{"zone":"eu"},"enable":["tls"],"disable":["debug"],"as":"blue",)"
                  R"("entrypoint":"upgrade","other":1} trailing text)");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body,
            "{\"run_id\":\"run-1\",\"status\":\"succeeded\",\"outputs\":{\"url\":"
            "\"http://x/\\u003ca\\u003e\\u0026\"},\"report\":{\"total\":3,\"changed\":2,"
            "\"failed\":0}}\n");
  EXPECT_EQ(applier_->seen.Inputs, (Inputs{{"zone", "eu"}}));
  EXPECT_EQ(applier_->seen.Enable, std::vector<std::string>{"tls"});
  EXPECT_EQ(applier_->seen.Disable, std::vector<std::string>{"debug"});
  EXPECT_EQ(applier_->seen.As, "blue");
  EXPECT_EQ(applier_->seen.Entrypoint, "upgrade");

  // No body, or a declared length of zero: empty options.
  for (auto body : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto res = serve("POST", "/api/v1/blueprints/web/apply", body);
    EXPECT_EQ(res.status, 200) << res.body;
    // The request before this one filled these fields, so finding them empty shows that the
    // options start afresh for each request.
    EXPECT_TRUE(applier_->seen.Inputs.empty());
    EXPECT_TRUE(applier_->seen.Entrypoint.empty());
  }

  // Parameter values must be JSON strings, so the number 3 is refused and not converted; enable
  // must be a list even for one feature. The last row has the same empty body that passed above,
  // but chunked, so no length of zero tells the handler to skip decoding.
  const std::pair<std::string, bool> bad[] = {
      {R"({"params":{"replicas":3}})", false},
      {R"({"enable":"tls"})", false},
      {"{", false},
      {"", true},  // an empty body without a declared length is decoded
  };
  for (const auto& [body, chunked] : bad) {
    auto res = serve("POST", "/api/v1/blueprints/web/apply", body, chunked);
    EXPECT_EQ(res.status, 400) << body;
    // Only the start is compared, since the rest depends on which decoding error occurred.
    EXPECT_TRUE(res.body.starts_with("{\"error\":\"invalid JSON body: ")) << res.body;
  }
}

TEST_F(RESTTest, ApplyOutcomes) {
  mount({.Catalog = catalog_, .Applier = applier_});
  struct Case {
    ApplyOutcome outcome;
    int status;
    std::string body;
  };
  // A result that comes with an error is sent in full with status 409, where gRPC answers OK.
  // Without a result the error text goes out with 500. An outcome with neither gives 200 with
  // empty run_id and status and no outputs or report, while gRPC treats the same outcome as
  // INTERNAL.
  const Case cases[] = {
      {{result("failed", 1), Error("blueprint: apply failed: 1 declaration(s) failed")},
       409,
       "{\"run_id\":\"run-1\",\"status\":\"failed\",\"outputs\":{\"url\":"
       "\"http://x/\\u003ca\\u003e\\u0026\"},\"report\":{\"total\":3,\"changed\":2,"
       "\"failed\":1}}\n"},
      {{std::nullopt, Error("blueprint: run entrypoint \"\": boom")},
       500,
       "{\"error\":\"blueprint: run entrypoint \\\"\\\": boom\"}\n"},
      {{}, 200, "{\"run_id\":\"\",\"status\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    applier_->outcome = c.outcome;
    // Posted without a body, which is valid and means empty options, so the status depends on the
    // outcome alone.
    auto res = serve("POST", "/api/v1/blueprints/web/apply");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

}  // namespace
}  // namespace qmhub::blueprint
