/*
 * Checks how start-up turns a catalog path into a blueprint service, and what the REST routes
 * answer while no provider is wired. The first test feeds maybeWireBlueprintService paths in a
 * temporary directory and reads its result, in most cases next to the captured log: a null service
 * is a normal outcome, and an error is kept for a path that exists but cannot serve as a catalog.
 * The second mounts the placeholder resources on a router and expects 503 from each.
 */
#include "app/blueprint_startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "blueprint/grpc_service.h"
#include "http/http.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "server/http_handler.h"

namespace qmhub::app {
namespace {

// writer must be declared before log, whose initialiser uses it. The debug level lets every line
// through, so an empty capture means nothing was logged.
struct CapturedLog {
  std::shared_ptr<logging::MemoryWriter> writer = std::make_shared<logging::MemoryWriter>();
  logging::Logger log = *logging::New("debug", "json", writer);
};

TEST(BlueprintStartupTest, TheCatalogPathDecides) {
  qmhub::testing::TempDir dir;
  {
    CapturedLog c;
    // A path of nothing but white space counts as not configured, the same as an empty one: no
    // service, no error and no log line.
    for (std::string blank : {"", "  \t"}) {
      auto svc = maybeWireBlueprintService(blank, c.log);
      ASSERT_TRUE(svc) << svc.error().message();
      EXPECT_EQ(*svc, nullptr);
    }
    EXPECT_EQ(c.writer->Contents(), "");
  }
  {
    CapturedLog c;
    // A configured path that does not exist only costs a warning; start-up goes on without the
    // service.
    auto svc = maybeWireBlueprintService(dir / "missing", c.log);
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_EQ(*svc, nullptr);
    auto lines = c.writer->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"level\":\"WARN\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("blueprints.catalogpath does not exist; skipping BlueprintService"),
              std::string::npos);
    EXPECT_NE(lines[0].find("\"path\":\"" + dir / "missing" + "\""), std::string::npos);
  }
  {
    CapturedLog c;
    const std::string file = dir / "plain";
    ASSERT_TRUE(WriteFile(file, "x", 0600));
    // Here the path exists but is a file, so the call fails instead of skipping the service.
    auto svc = maybeWireBlueprintService(file, c.log);
    ASSERT_FALSE(svc);
    EXPECT_EQ(svc.error().message(),
              "blueprint catalog \"" + file + "\": open " + file + ": not a directory");
  }
  {
    CapturedLog c;
    ASSERT_TRUE(WriteFile(dir / "web.yaml", "x", 0600));
    std::filesystem::create_directories(dir / "catalog/web");
    ASSERT_TRUE(WriteFile(dir / "catalog/web/blueprint.yaml",
                          "metadata: {name: web, version: 1.0.0}\nentrypoints: {default: a.yaml}\n",
                          0600));
    auto svc = maybeWireBlueprintService(dir / "catalog", c.log);
    ASSERT_TRUE(svc) << svc.error().message();
    ASSERT_NE(*svc, nullptr);
    ASSERT_TRUE((*svc)->Catalog && (*svc)->Applier);
    EXPECT_EQ((*svc)->Catalog->List(Context())->size(), 1u);
    EXPECT_EQ((*svc)->Table().Service(), "quillmar.hub.v1.BlueprintService");
  }
}

TEST(BlueprintStartupTest, TheRESTResourcesAreMountedWithoutProviders) {
  server::DomainResources res;
  mountUnwiredRunbookAndBlueprintResources(res);
  http::Router r;
  ASSERT_TRUE(res.runbooks(r));
  ASSERT_TRUE(res.blueprints(r));
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/executions/x", "{\"error\":\"runbook subsystem not wired\"}\n"},
      {"/api/v1/blueprints/x", "{\"error\":\"blueprint subsystem not wired\"}\n"},
  };
  for (const auto& [path, body] : cases) {
    http::Request req;
    req.method = "GET";
    // The router is called directly with no server in front, so the request's path and target are
    // filled in by hand.
    req.path = req.target = path;
    http::Response out;
    r.Serve(req, out);
    EXPECT_EQ(out.status, 503);
    EXPECT_EQ(out.body, body);
  }
}

}  // namespace
}  // namespace qmhub::app
