// The runbook REST resource over its router, with a runner over the real
// executor and the built-in step types.
#include "runbook/rest.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http/http.h"
#include "http/request_testing.h"
#include "runbook/steps/steps.h"

namespace qmhub::runbook {
namespace {

// Sends requests through a router to the runbook REST handler and compares status codes and JSON
// bodies, mostly byte for byte. This builder feeds a map-backed catalog; the runner looks a
// runbook up in that same catalog and runs it on a real executor, while the store answers with one
// fixed execution. A test must mount its providers before it serves a request. The handler shares
// the catalog object, so changes made to it after mounting show up in later answers.
Runbook twoSteps(std::string name, std::string second_type) {
  Runbook rb;
  rb.Metadata.Name = std::move(name);
  rb.Metadata.Version = "2";
  Step first;
  first.Name = "first";
  first.Type = "noop";
  Step second;
  second.Name = "second";
  second.Type = std::move(second_type);
  second.DependsOn = {"first"};
  second.Config = {{"message", "no <good> & done"}};
  rb.Spec.Steps = {first, second};
  InputSpec env;
  env.Name = "env";
  // A run without this input is refused, which the error cases of the run route rely on.
  env.Required = true;
  InputSpec n, l;
  n.Name = "n";
  l.Name = "l";
  rb.Spec.Inputs = {env, n, l};
  return rb;
}

class Docs : public RunbookCatalog {
 public:
  Docs() {
    docs["ok"] = twoSteps("ok", "noop");
    docs["bad"] = twoSteps("bad", "fail");
    Runbook empty;
    // This entry has no steps and an empty version: the listing leaves the version out but still
    // writes the steps as [].
    empty.Metadata = {"empty", "ops", "", {}, {}};
    docs["empty"] = empty;
  }
  Result<Runbook> Get(const Context&, std::string_view name) const override {
    // The map compares with std::string keys, so the view has to be copied into a string for the
    // lookup.
    auto it = docs.find(std::string(name));
    if (it == docs.end())
      return Unexpected(Error("runbook \"" + std::string(name) + "\" not found"));
    return it->second;
  }
  Result<std::vector<Runbook>> List(const Context&) const override {
    if (broken) return Unexpected(Error("list broke"));
    std::vector<Runbook> out;
    // A std::map iterates in key order, so the expected listing is bad, empty, ok whatever the
    // order of insertion.
    for (const auto& [k, v] : docs) out.push_back(v);
    return out;
  }
  std::map<std::string, Runbook> docs;
  bool broken = false;
};

class StoreOf : public ExecutionStore {
 public:
  Result<Execution> Get(const Context&, std::string_view id) const override {
    if (id != "e1") return Unexpected(Error("execution not found"));
    Execution e;
    e.ID = "e1";
    e.Runbook = "ok";
    e.Status = Status::kSucceeded;
    // Set only so that the exact body comparison would fail if inputs leaked into the answer.
    e.Inputs = {{"secret", "not shown"}};
    StepResult s;
    s.Name = "first";
    s.Type = "noop";
    s.Status = Status::kSucceeded;
    s.Attempts = 1;
    // Status and attempts stay at their defaults, which the answer shows as "pending" with no
    // attempts member.
    StepResult never;
    never.Name = "second";
    never.Type = "noop";
    e.Steps = {s, never};
    return e;
  }
};

class Runner : public RunbookRunner {
 public:
  explicit Runner(std::shared_ptr<Docs> docs) : docs_(std::move(docs)) {
    auto reg = std::make_shared<Registry>();
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. Empty collaborators are enough for noop and fail.
    EXPECT_TRUE(steps::RegisterAll(*reg, {}));
    exec_.Registry = reg;
    // A fixed id lets the tests compare whole response bodies.
    exec_.NewID = [] { return std::string("x-1"); };
  }
  RunOutcome Execute(const Context& ctx, std::string_view name,
                     const std::optional<Dynamic::Map>& inputs) const override {
    // Recorded before the lookup, so a request for an unknown runbook still replaces what the
    // previous run left here.
    seen = inputs;
    auto rb = docs_->Get(ctx, name);
    if (!rb) return {std::nullopt, rb.error()};
    Execution e = exec_.Execute(ctx, *rb, inputs.value_or(Dynamic::Map{}));
    // Copied out first: a braced list is evaluated left to right, so reading the error after the
    // move would read a moved-from execution.
    Error err = e.Error;
    return {std::move(e), err};
  }
  // Mutable because Execute is const in the interface.
  mutable std::optional<Dynamic::Map> seen;

 private:
  std::shared_ptr<Docs> docs_;
  Executor exec_;
};

class RunbookRESTTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it.
  void mount(RESTProviders p) { ASSERT_TRUE(RESTHandler(std::move(p)).Register(router_)); }
  http::Response serve(std::string method, std::string path, std::string body = "") {
    return http::testing::Serve(router_, std::move(method), std::move(path), std::move(body));
  }
  std::shared_ptr<Docs> docs_ = std::make_shared<Docs>();
  // Built from docs_, so it must stay declared after it; members are initialised in declaration
  // order.
  std::shared_ptr<Runner> runner_ = std::make_shared<Runner>(docs_);
  http::Router router_;
};

TEST_F(RunbookRESTTest, WithoutProvidersEveryRouteAnswers503) {
  mount({});
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/runbooks"},
      {"GET", "/api/v1/runbooks/x"},
      {"POST", "/api/v1/runbooks"},
      {"GET", "/api/v1/executions/x"},
  };
  for (const auto& [method, path] : routes) {
    // The body is no JSON on purpose: the POST route must answer 503 before it tries to parse.
    auto res = serve(method, path, "not json");
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "{\"error\":\"runbook subsystem not wired\"}\n");
  }
}

TEST_F(RunbookRESTTest, ListsShowsAndLooksUp) {
  mount({.Catalog = docs_, .Store = std::make_shared<StoreOf>()});
  auto list = serve("GET", "/api/v1/runbooks");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            "{\"runbooks\":[{\"name\":\"bad\",\"version\":\"2\",\"steps\":[\"first\",\"second\"]},"
            "{\"name\":\"empty\",\"namespace\":\"ops\",\"steps\":[]},"
            "{\"name\":\"ok\",\"version\":\"2\",\"steps\":[\"first\",\"second\"]}],"
            "\"total_count\":3}\n");
  EXPECT_EQ(serve("GET", "/api/v1/runbooks/empty").body,
            "{\"name\":\"empty\",\"namespace\":\"ops\",\"steps\":[]}\n");
  auto nf = serve("GET", "/api/v1/runbooks/x");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"error\":\"runbook \\\"x\\\" not found\"}\n");

  // Inputs are not shown; a step that never ran has no attempts.
  auto e = serve("GET", "/api/v1/executions/e1");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body,
            "{\"id\":\"e1\",\"runbook\":\"ok\",\"status\":\"succeeded\",\"steps\":["
            "{\"name\":\"first\",\"type\":\"noop\",\"status\":\"succeeded\",\"attempts\":1},"
            "{\"name\":\"second\",\"type\":\"noop\",\"status\":\"pending\"}]}\n");
  EXPECT_EQ(serve("GET", "/api/v1/executions/e2").status, 404);

  // The handler sees the cleared map through the shared pointer; an empty catalog lists as [] with
  // a count of 0.
  docs_->docs.clear();
  EXPECT_EQ(serve("GET", "/api/v1/runbooks").body, "{\"runbooks\":[],\"total_count\":0}\n");
  docs_->broken = true;
  auto broken = serve("GET", "/api/v1/runbooks");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "{\"error\":\"list broke\"}\n");
  // The run route has no runner.
  EXPECT_EQ(serve("POST", "/api/v1/runbooks", "{}").status, 503);
}

TEST_F(RunbookRESTTest, Runs) {
  mount({.Runner = runner_});
  // The text after the closing brace is ignored: only the first JSON value of the body is read.
  auto ok = serve("POST", "/api/v1/runbooks",
                  R"({"runbook":"ok","inputs":{"env":"prod","n":3,"l":[1,{"x":2}]}} more)");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            "{\"id\":\"x-1\",\"runbook\":\"ok\",\"status\":\"succeeded\",\"steps\":["
            "{\"name\":\"first\",\"type\":\"noop\",\"status\":\"succeeded\",\"attempts\":1},"
            "{\"name\":\"second\",\"type\":\"noop\",\"status\":\"succeeded\",\"attempts\":1}]}\n");
  ASSERT_TRUE(runner_->seen);
  // JSON numbers reach the runner as floating point, at the top level and inside nested lists and
  // maps: 3 arrives as 3.0.
  EXPECT_EQ(runner_->seen->at("n"), Dynamic(3.0));
  EXPECT_EQ(runner_->seen->at("l"), Dynamic(Dynamic::List{1.0, Dynamic::Map{{"x", 2.0}}}));

  // A failed step is no HTTP failure.
  auto failed = serve("POST", "/api/v1/runbooks", R"({"runbook":"bad","inputs":{"env":"x"}})");
  EXPECT_EQ(failed.status, 200) << failed.body;
  EXPECT_NE(failed.body.find("\"status\":\"failed\""), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find(",\"error\":\"runbook: execution failed"), std::string::npos)
      << failed.body;

  struct Case {
    std::string body;
    int status;
    std::string prefix;
  };
  const Case cases[] = {
      {"{}", 400, "{\"error\":\"field \\\"runbook\\\" is required\"}\n"},
      {"", 400, "{\"error\":\"invalid JSON body: "},
      {R"({"runbook":7})", 400, "{\"error\":\"invalid JSON body: "},
      // Refused before any step: the record that comes back is not shown.
      {R"({"runbook":"ok"})", 500, "{\"error\":\"runbook: missing required input"},
      {R"({"runbook":"nope"})", 500, "{\"error\":\"runbook \\\"nope\\\" not found\"}\n"},
  };
  // Messages that end in parser or executor detail are matched by their beginning only; the others
  // are given in full up to the newline.
  for (const auto& c : cases) {
    auto res = serve("POST", "/api/v1/runbooks", c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    EXPECT_TRUE(res.body.starts_with(c.prefix)) << c.body << " -> " << res.body;
  }
  // No inputs member: none are passed.
  serve("POST", "/api/v1/runbooks", R"({"runbook":"nope"})");
  // The optional itself is empty, which is not the same as holding an empty map.
  EXPECT_FALSE(runner_->seen);
}

}  // namespace
}  // namespace qmhub::runbook
