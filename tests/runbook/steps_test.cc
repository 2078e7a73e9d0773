// The built-in step types: their configuration readers, their collaborators
// (fakes here; the api step against a real HTTP server on loopback) and a
// run through the executor.

#include "runbook/steps/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/result_testing.h"

namespace qmhub::runbook::steps {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qmhub::testing::errText;

// Tests the built-in runbook steps with fake collaborators and a loopback HTTP server. Each fake
// records a request before it fails or answers, so a test can check both what a step passed on and
// what it made of the reply. One fixture registers the steps with the fakes and calls a single
// step with a ready configuration; other tests go through the executor to cover templates,
// retries, time limits and cancellation. The server's handlers run on other threads, so what they
// capture is shared under a mutex.
class FakeRunner : public CommandRunner {
 public:
  Result<CommandResult> Run(const Context&, const CommandRequest& req) override {
    requests.push_back(req);
    if (!fail.empty()) return Unexpected(Error(fail));
    return result;
  }
  std::vector<CommandRequest> requests;
  CommandResult result;
  std::string fail;
};

// Keeps only the source text of each request. Setting fail makes the apply call itself fail, while
// result.Failed describes an apply that ran but had declarations that failed; the state step
// reports the two differently.
class FakeState : public StateApplier {
 public:
  Result<StateResult> Apply(const Context&, const StateRequest& req) override {
    sources.push_back(req.Source);
    if (!fail.empty()) return Unexpected(Error(fail));
    return result;
  }
  std::vector<std::string> sources;
  StateResult result;
  std::string fail;
};

class FakeNotifier : public Notifier {
 public:
  // The qualified name is needed because the runbook namespace has a Status of its own, the
  // enumeration of run states.
  qmhub::Status Notify(const Context&, const Notification& n) override {
    sent.push_back(n);
    if (!fail.empty()) return Unexpected(Error(fail));
    return Ok();
  }
  std::vector<Notification> sent;
  std::string fail;
};

class FakeQuerier : public Querier {
 public:
  Result<std::vector<Dynamic::Map>> Query(const Context&, const std::string& query,
                                          const Dynamic::List& args) override {
    // Query text and arguments are kept as a pair, so a test can check that arguments travel
    // beside the text and are not written into it.
    calls.emplace_back(query, args);
    if (!fail.empty()) return Unexpected(Error(fail));
    return rows;
  }
  std::vector<std::pair<std::string, Dynamic::List>> calls;
  std::vector<Dynamic::Map> rows;
  std::string fail;
};

// Calls one registered type directly with a rendered configuration.
class StepsTest : public ::testing::Test {
 protected:
  // The fakes are declared after deps_, but all members exist by the time this body runs, so the
  // pointers copied here are set.
  StepsTest() {
    deps_.Command = runner_;
    deps_.State = state_;
    deps_.Notifier = notifier_;
    deps_.Querier = querier_;
    // Records the requested time and returns at once, so wait tests take no real time; a context
    // that is already done still gives its error.
    deps_.Sleep = [this](const Context& ctx, Duration d) -> qmhub::Status {
      slept_.push_back(d);
      // Both branches of the conditional need one type, so the error is converted to a Status
      // explicitly.
      return ctx.Done() ? qmhub::Status(Unexpected(ctx.Err())) : Ok();
    };
  }

  // Builds a fresh registry for each call and goes around the executor, so templates are not
  // rendered and neither retries nor step time limits apply.
  Result<StepOutput> call(const std::string& type, Dynamic::Map config,
                          const Context& ctx = Context::Background()) {
    Registry reg;
    EXPECT_TRUE(RegisterAll(reg, deps_));
    auto ex = reg.Lookup(type);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_NE(ex, nullptr) << type;
    Step step;
    step.Name = "s";
    step.Type = type;
    // The configuration travels in the context; step.Config stays empty, so a step that read it
    // from there would see nothing.
    return ex->Execute(ctx, StepContext{step, std::move(config), {}, {}});
  }

  Deps deps_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeQuerier> querier_ = std::make_shared<FakeQuerier>();
  std::vector<Duration> slept_;
};

Runbook book(std::vector<Step> steps) {
  Runbook rb;
  rb.Metadata.Name = "rb";
  rb.Spec.Steps = std::move(steps);
  return rb;
}

// Leaves the dependencies empty; tests that need an order set DependsOn afterwards.
Step step(std::string name, std::string type, Dynamic::Map config = {}) {
  Step s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.Config = std::move(config);
  return s;
}

TEST(EmptyDepsTest, CollaboratorStepsFailEveryAttempt) {
  auto reg = std::make_shared<Registry>();
  // Registering without collaborators succeeds; what is lacking shows only when a step runs.
  ASSERT_TRUE(RegisterAll(*reg, Deps{}));
  Executor ex;
  ex.Registry = reg;
  // Replaces the executor's sleep so that the retries below do not slow the test.
  ex.Sleep = [](const Context&, Duration) -> qmhub::Status { return Ok(); };
  for (const char* type : {"command", "script", "state", "notification", "query"}) {
    // The step has no configuration either, yet the error is "not configured" and not a complaint
    // about a required key: the collaborator is checked first.
    Runbook rb = book({step("s", type)});
    // Retries come on top of the first attempt: 2 retries make 3 attempts.
    rb.Spec.Steps[0].Retries = 2;
    Execution e = ex.Execute(Context::Background(), rb, {});
    ASSERT_EQ(e.Steps.size(), 1u);
    EXPECT_EQ(e.Steps[0].Error.message(), std::string("steps: step type not configured: ") + type);
    EXPECT_TRUE(Is(e.Error, kErrStepTypeNotConfigured)) << type;
    EXPECT_EQ(e.Steps[0].Attempts, 3) << type;
  }
  // noop and fail need nothing.
  Runbook ok = book({step("n", "noop", {{"outputs", Dynamic::Map{{"v", "{{ upper \"x\" }}"}}}}),
                     step("f", "fail", {{"message", 5}})});
  // Makes noop run before the failing step, so its output is there although the run fails. The
  // message 5 is not text, so fail uses its default.
  ok.Spec.Steps[1].DependsOn = {"n"};
  Execution e = ex.Execute(Context::Background(), ok, {});
  EXPECT_EQ(e.Steps[0].Output, (Dynamic::Map{{"v", "X"}}));
  EXPECT_EQ(e.Steps[1].Error.message(), "runbook: fail step");
}

TEST_F(StepsTest, NoopAndFail) {
  auto out = call("noop", {{"outputs", Dynamic::Map{{"a", 1}}}});
  ASSERT_TRUE(out) << errText(out);
  EXPECT_EQ(out->Outputs, (Dynamic::Map{{"a", 1}}));
  // Outputs of the wrong kind count as absent and do not fail the step.
  out = call("noop", {{"outputs", "not a map"}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Outputs.empty());
  EXPECT_EQ(errText(call("fail", {})), "runbook: fail step");
  EXPECT_EQ(errText(call("fail", {{"message", 3.5}})), "runbook: fail step");
  EXPECT_EQ(errText(call("fail", {{"message", "stop here"}})), "stop here");
}

TEST_F(StepsTest, Wait) {
  const std::string required = "steps: invalid step config: \"duration\" is required and must be > 0";
  // Zero, negative, non-text and null durations all give the same message; only text that cannot
  // be parsed gets the parser's own reason.
  for (const Dynamic& d : {Dynamic("0"), Dynamic("-1s"), Dynamic(""), Dynamic(5), Dynamic()}) {
    auto out = call("wait", {{"duration", d}});
    EXPECT_EQ(errText(out), required) << d.Plain();
    EXPECT_TRUE(Is(out.error(), kErrInvalidStepConfig));
  }
  EXPECT_EQ(errText(call("wait", {})), required);
  EXPECT_EQ(errText(call("wait", {{"duration", "soon"}})),
            "steps: invalid step config: \"duration\" is not a valid duration: "
            "time: invalid duration \"soon\"");
  // None of the refused durations may have reached the sleep function.
  EXPECT_TRUE(slept_.empty());
  auto out = call("wait", {{"duration", "1m30s"}});
  ASSERT_TRUE(out) << errText(out);
  EXPECT_EQ(out->Outputs, (Dynamic::Map{{"waited", "1m30s"}}));
  // 1m30s is 60 + 30 = 90 seconds, asked for in a single sleep.
  EXPECT_THAT(slept_, ElementsAre(90 * kSecond));
}

TEST_F(StepsTest, CommandConfigReaders) {
  struct Case {
    const char* name;
    Dynamic::Map config;
    std::string want;
  };
  const std::string p = "steps: invalid step config: ";
  // A key that is absent is "required", but a key that is present with null is a kind error, "got
  // <nil>". Kinds are named as list, int or float64, and list and map entries are pointed at by
  // index or key.
  const std::vector<Case> cases = {
      {"no command", {}, p + "\"command\" is required"},
      {"command not text", {{"command", Dynamic::List{}}}, p + "\"command\" must be a string, got list"},
      {"null command", {{"command", nullptr}}, p + "\"command\" must be a string, got <nil>"},
      {"args not list", {{"command", "ls"}, {"args", "-l"}}, p + "\"args\" must be a list"},
      {"args element", {{"command", "ls"}, {"args", Dynamic::List{"-l", 2}}},
       p + "\"args\"[1] must be a string, got int"},
      {"env not map", {{"command", "ls"}, {"env", Dynamic::List{}}}, p + "\"env\" must be a map"},
      {"env entry", {{"command", "ls"}, {"env", Dynamic::Map{{"K", 1.5}}}},
       p + "\"env\"[\"K\"] must be a string, got float64"},
      {"timeout", {{"command", "ls"}, {"timeout", "1 hour"}}, p + "\"timeout\" is not a valid duration: "},
      // The order of the keys: args is read before env.
      {"first problem", {{"command", "ls"}, {"args", 1}, {"env", 1}}, p + "\"args\" must be a list"},
  };
  for (const Case& c : cases) {
    auto out = call("command", c.config);
    ASSERT_FALSE(out) << c.name;
    // Only the beginning is compared, because the timeout case continues with the duration
    // parser's own text.
    EXPECT_THAT(out.error().message(), StartsWith(c.want)) << c.name;
    EXPECT_TRUE(Is(out.error(), kErrInvalidStepConfig)) << c.name;
  }
  // A bad configuration must be refused before anything is handed to the runner.
  EXPECT_TRUE(runner_->requests.empty());
}

TEST_F(StepsTest, Command) {
  runner_->result = CommandResult{0, "out", "err"};
  // Passes every key the command step is shown to read; the wrong kind for working_dir is
  // deliberate, since unlike args or env it is not an error.
  auto out = call("command", {{"command", "deploy"},
                              {"args", Dynamic::List{"--now"}},
                              {"env", Dynamic::Map{{"A", "1"}}},
                              {"working_dir", 7},
                              {"timeout", "30s"}});
  ASSERT_TRUE(out) << errText(out);
  EXPECT_EQ(out->Outputs, (Dynamic::Map{{"exit_code", 0}, {"stdout", "out"}, {"stderr", "err"}}));
  ASSERT_EQ(runner_->requests.size(), 1u);
  const CommandRequest& req = runner_->requests[0];
  EXPECT_EQ(req.Command, "deploy");
  EXPECT_THAT(req.Args, ElementsAre("--now"));
  EXPECT_EQ(req.Env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(req.WorkingDir, "") << "a working_dir that is not text counts as absent";
  EXPECT_EQ(req.Stdin, "");
  EXPECT_EQ(req.Timeout, 30 * kSecond);

  // A non-zero exit turns a completed run into a step error that carries the exit code and stderr;
  // stdout is not part of the message.
  runner_->result = CommandResult{3, "partial", "boom"};
  EXPECT_EQ(errText(call("command", {{"command", "x"}})), "steps: command exited 3: boom");
  // The result still says exit 3, but an error from the runner itself wins and gets its own
  // prefix.
  runner_->fail = "no such program";
  EXPECT_EQ(errText(call("command", {{"command", "x"}})), "steps: command runner: no such program");
}

TEST_F(StepsTest, Script) {
  struct Case {
    const char* name;
    Dynamic::Map config;
    std::string command;
    std::vector<std::string> args;
  };
  // The script text is appended as the last argument after the interpreter's own. Without
  // interpreter_args that is sh -c "echo hi"; an empty list replaces the default, so "-c"
  // disappears and sh receives just "x".
  const std::vector<Case> cases = {
      {"defaults", {{"script", "echo hi"}}, "sh", {"-c", "echo hi"}},
      {"empty interpreter_args", {{"script", "x"}, {"interpreter_args", Dynamic::List{}}}, "sh", {"x"}},
      {"interpreter", {{"script", "x"}, {"interpreter", "bash"}, {"interpreter_args", Dynamic::List{"-e", "-c"}}},
       "bash", {"-e", "-c", "x"}},
      {"interpreter of another kind", {{"script", "x"}, {"interpreter", 1}}, "sh", {"-c", "x"}},
  };
  for (const Case& c : cases) {
    // All cases share one fake, so its record is emptied to keep index 0 the request of the
    // current case.
    runner_->requests.clear();
    auto out = call("script", c.config);
    ASSERT_TRUE(out) << c.name << ": " << errText(out);
    ASSERT_EQ(runner_->requests.size(), 1u);
    EXPECT_EQ(runner_->requests[0].Command, c.command) << c.name;
    EXPECT_EQ(runner_->requests[0].Args, c.args) << c.name;
    EXPECT_TRUE(runner_->requests[0].Env.empty());
  }
  EXPECT_EQ(errText(call("script", {})), "steps: invalid step config: \"script\" is required");
}

TEST_F(StepsTest, State) {
  state_->result = StateResult{2, 0, "2 changed"};
  auto out = call("state", {{"state", "package:\n  nginx: {}\n"}});
  ASSERT_TRUE(out) << errText(out);
  EXPECT_EQ(out->Outputs, (Dynamic::Map{{"changed", 2}, {"failed", 0}, {"summary", "2 changed"}}));
  EXPECT_THAT(state_->sources, ElementsAre("package:\n  nginx: {}\n"));
  // The apply call still succeeds here; the step itself turns a failed count above zero into an
  // error.
  state_->result.Failed = 2;
  EXPECT_EQ(errText(call("state", {{"state", "x"}})), "steps: state apply: 2 declaration(s) failed");
  state_->fail = "parse error";
  EXPECT_EQ(errText(call("state", {{"state", "x"}})), "steps: state apply: parse error");
}

TEST_F(StepsTest, Notification) {
  auto out = call("notification", {{"channel", "ops"}, {"message", "done"}});
  ASSERT_TRUE(out) << errText(out);
  EXPECT_EQ(out->Outputs, (Dynamic::Map{{"channel", "ops"}, {"delivered", true}}));
  ASSERT_EQ(notifier_->sent.size(), 1u);
  // Severity was not given, so this is the default.
  EXPECT_EQ(notifier_->sent[0].Severity, "info");
  EXPECT_EQ(notifier_->sent[0].Message, "done");

  ASSERT_TRUE(call("notification", {{"channel", "ops"},
                                    {"message", "m"},
                                    {"severity", "critical"},
                                    {"fields", Dynamic::Map{{"n", 1}}}}));
  EXPECT_EQ(notifier_->sent[1].Severity, "critical");
  EXPECT_EQ(notifier_->sent[1].Fields, (Dynamic::Map{{"n", 1}}));

  // Unlike the keys read by the command step, this message names the field without quotes.
  EXPECT_EQ(errText(call("notification",
                         {{"channel", "ops"}, {"message", "m"}, {"fields", Dynamic::List{1}}})),
            "steps: invalid step config: fields must be a map, got list");
  EXPECT_EQ(errText(call("notification", {{"channel", "ops"}})),
            "steps: invalid step config: \"message\" is required");
  notifier_->fail = "channel closed";
  EXPECT_EQ(errText(call("notification", {{"channel", "ops"}, {"message", "m"}})),
            "steps: notify: channel closed");
}

TEST_F(StepsTest, Query) {
  auto out = call("query", {{"query", "select 1"}});
  ASSERT_TRUE(out) << errText(out);
  // No rows gives an empty list and a count of 0, not null, so later templates can rely on both
  // keys.
  EXPECT_EQ(out->Outputs, (Dynamic::Map{{"rows", Dynamic::List{}}, {"count", 0}}));
  ASSERT_EQ(querier_->calls.size(), 1u);
  EXPECT_TRUE(querier_->calls[0].second.empty());

  querier_->rows = {Dynamic::Map{{"id", 1}}, Dynamic::Map{{"id", 2}}};
  // Arguments reach the querier with their kinds kept, null included.
  out = call("query", {{"query", "q"}, {"args", Dynamic::List{1, "a", nullptr}}});
  ASSERT_TRUE(out) << errText(out);
  EXPECT_EQ(out->Outputs.at("count"), Dynamic(2));
  EXPECT_EQ(querier_->calls[1].second, (Dynamic::List{1, "a", nullptr}));
  EXPECT_EQ(errText(call("query", {{"query", "q"}, {"args", "1"}})),
            "steps: invalid step config: args must be a list, got string");
  querier_->fail = "no database";
  EXPECT_EQ(errText(call("query", {{"query", "q"}})), "steps: query: no database");
}

TEST_F(StepsTest, RegisterAllTakesACopyOfTheDeps) {
  Registry reg;
  Deps deps;
  ASSERT_TRUE(RegisterAll(reg, deps));
  // Set after registration, so it changes only the local copy and the registered step stays
  // without a runner.
  deps.Command = runner_;
  Step s = step("s", "command", {{"command", "x"}});
  auto out = reg.Lookup("command")->Execute(Context::Background(),
                                             StepContext{s, s.Config, {}, {}});
  EXPECT_TRUE(Is(out.error(), kErrStepTypeNotConfigured));
  EXPECT_TRUE(runner_->requests.empty());
}

// A loopback HTTP server with the answers the api step is tested against.
class APITest : public StepsTest {
 protected:
  // Handlers are added before the server thread starts. The work is done here and not in a
  // constructor so that ASSERT can stop the test when binding fails.
  void SetUp() override {
    srv_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads these fields from its own.
      std::lock_guard lock(mu_);
      last_method_ = req.method;
      last_body_ = req.body;
      // Headers are appended and not cleared, so a second request to this route within one test
      // would add to the first.
      for (const auto& [k, v] : req.headers) last_headers_.emplace_back(k, v);
      res.set_content("posted", "text/plain");
    });
    // The number in the path is the size of the answer in bytes.
    srv_.Get("/size/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "text/plain");
    });
    srv_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, 'e');
        // The provider never marks the body as finished, so it is called again and again until the
        // client stops reading and the write fails.
        return sink.write(chunk.data(), chunk.size());
      });
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    srv_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fine", "text/plain");
    });
    srv_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/ok", 302);
    });
    srv_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Set under the mutex before notifying. The wait below releases the mutex, which lets
      // waitHung see the flag while this handler is still held.
      hung_ = true;
      hung_cv_.notify_all();
      // Ends on release by TearDown, or after 30 seconds at the latest, so a handler cannot block
      // shutdown for good.
      release_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // The system picks a free port, so test runs side by side do not collide. Binding happens
    // before the thread starts, so the port is known at once.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      // The hanging handler must be let go before the server is stopped and its thread joined, or
      // shutdown could wait out the rest of its 30 seconds.
      released_ = true;
    }
    release_cv_.notify_all();
    srv_.stop();
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when the thread may not have
    // been started.
    if (thread_.joinable()) thread_.join();
  }

  // Gives a usable address only after SetUp has stored the port.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Blocks until the hanging route has been reached.
  void waitHung() {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a notification sent earlier is not lost.
    hung_cv_.wait(lock, [this] { return hung_; });
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable hung_cv_, release_cv_;
  // Both flags and the captured request below are guarded by mu_.
  bool hung_ = false, released_ = false;
  std::string last_method_, last_body_;
  std::vector<std::pair<std::string, std::string>> last_headers_;
};

TEST_F(APITest, SendsMethodBodyAndCanonicalHeaders) {
  // The method is given in lower case and the header names in mixed case; the server must see
  // POST, X-Trace-Id and Content-Type.
  auto out = call("api", {{"url", url("/echo")},
                          {"method", "post"},
                          {"body", "{\"a\":1}"},
                          {"headers", Dynamic::Map{{"x-trace-id", "t1"}, {"content-TYPE", "application/json"}}},
                          {"expect_status", 200}});
  ASSERT_TRUE(out) << errText(out);
  EXPECT_EQ(out->Outputs, (Dynamic::Map{{"status", 200}, {"body", "posted"}, {"body_truncated", false}}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(last_method_, "POST");
  EXPECT_EQ(last_body_, "{\"a\":1}");
  // Compares names case-sensitively over the plain list. A lookup in the library's own header map
  // ignores case and would not notice a name left as it was written.
  auto has = [&](const std::string& name, const std::string& value) {
    for (const auto& [k, v] : last_headers_) {
      if (k == name && v == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("X-Trace-Id", "t1"));
  EXPECT_TRUE(has("Content-Type", "application/json"));
}

TEST_F(APITest, BodyIsCutAtOneMebibyte) {
  struct Case {
    size_t size;
    bool truncated;
  };
  // The edges of the limit: 1048576 bytes pass whole and are not marked, 1048577 lose one byte and
  // are marked, and an empty body is not marked.
  for (const Case& c : std::vector<Case>{{2 << 20, true}, {1 << 20, false}, {(1 << 20) + 1, true}, {0, false}}) {
    auto out = call("api", {{"url", url("/size/" + std::to_string(c.size))}});
    ASSERT_TRUE(out) << c.size << ": " << errText(out);
    EXPECT_EQ(out->Outputs.at("body").AsString().size(), std::min<size_t>(c.size, kMaxAPIBody)) << c.size;
    EXPECT_EQ(out->Outputs.at("body_truncated"), Dynamic(c.truncated)) << c.size;
    EXPECT_EQ(out->Outputs.at("status"), Dynamic(200));
  }
}

TEST_F(APITest, LongBodyIsNotReadPastTheCut) {
  // A 200 answer that never ends: the step stops reading at the cut and
  // succeeds, long before the time limit would end it.
  Step s = step("s", "api", {{"url", url("/endless")}});
  Registry reg;
  // The api step has no collaborator to supply, so empty dependencies are enough.
  ASSERT_TRUE(RegisterAll(reg, Deps{}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
  auto out = reg.Lookup("api")->Execute(ctx, StepContext{s, s.Config, {}, {}});
  cancel();
  ASSERT_TRUE(out) << errText(out);
  EXPECT_EQ(out->Outputs.at("body").AsString().size(), kMaxAPIBody);
  EXPECT_EQ(out->Outputs.at("body_truncated"), Dynamic(true));
}

TEST_F(APITest, ExpectStatus) {
  EXPECT_EQ(errText(call("api", {{"url", url("/missing")}, {"expect_status", 200}})),
            "steps: api: status 404, expected 200");
  // The fraction is dropped, not rounded: 200.9 counts as 200, while rounding would expect 201 and
  // fail the step.
  auto out = call("api", {{"url", url("/ok")}, {"expect_status", 200.9}});
  EXPECT_TRUE(out) << errText(out);
  // Text is not converted, even when it spells a number.
  auto text = call("api", {{"url", url("/ok")}, {"expect_status", "200"}});
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message(),
              StartsWith("steps: invalid step config: expect_status must be an integer, got "));
  EXPECT_TRUE(Is(text.error(), kErrInvalidStepConfig));
  out = call("api", {{"url", url("/missing")}});
  ASSERT_TRUE(out) << "without expect_status every status succeeds";
  EXPECT_EQ(out->Outputs.at("status"), Dynamic(404));
}

TEST_F(APITest, RedirectIsNotFollowed) {
  // The target route answers 200, so a status of 302 shows that the first answer was returned as
  // it came.
  auto out = call("api", {{"url", url("/moved")}});
  ASSERT_TRUE(out) << errText(out);
  EXPECT_EQ(out->Outputs.at("status"), Dynamic(302));
}

TEST_F(APITest, RequestFailures) {
  struct Case {
    const char* name;
    Dynamic::Map config;
    std::string prefix;
  };
  // Schemes other than HTTP and refused connections fail as requests. A method with a space in it
  // is reported as a configuration error, because the request cannot even be built.
  const std::vector<Case> cases = {
      {"file scheme", {{"url", "file:///etc/hostname"}}, "steps: api request: "},
      {"ftp scheme", {{"url", "ftp://127.0.0.1/x"}}, "steps: api request: "},
      {"nobody listening", {{"url", "http://127.0.0.1:1/"}}, "steps: api request: "},
      {"bad method", {{"url", url("/ok")}, {"method", "GE T"}},
       "steps: invalid step config: build request: "},
      {"no url", {}, "steps: invalid step config: \"url\" is required"},
      {"headers not a map", {{"url", url("/ok")}, {"headers", "x"}},
       "steps: invalid step config: \"headers\" must be a map"},
  };
  for (const Case& c : cases) {
    auto out = call("api", c.config);
    ASSERT_FALSE(out) << c.name;
    EXPECT_THAT(out.error().message(), StartsWith(c.prefix)) << c.name;
  }
}

TEST_F(APITest, TimeLimitEndsAServerThatNeverAnswers) {
  Executor ex;
  ex.Registry = std::make_shared<Registry>();
  ASSERT_TRUE(RegisterAll(*ex.Registry, Deps{}));
  Runbook rb = book({step("call", "api", {{"url", url("/hang")}})});
  // The server holds its answer for up to 30 seconds, so only this limit can end the call early.
  rb.Spec.Steps[0].Timeout = "200ms";
  Execution e = ex.Execute(Context::Background(), rb, {});
  ASSERT_EQ(e.Steps[0].Status, Status::kFailed);
  EXPECT_THAT(e.Steps[0].Error.message(), StartsWith("steps: api request: "));
  // The deadline must still be recognisable through the layers that the step and the executor wrap
  // around it.
  EXPECT_TRUE(Is(e.Error, kErrDeadlineExceeded)) << e.Error.message();
  EXPECT_TRUE(e.Steps[0].Output.empty());
}

TEST_F(APITest, ThroughTheExecutor) {
  Executor ex;
  ex.Registry = std::make_shared<Registry>();
  Deps deps;
  std::vector<Duration> waited;
  // The wait step takes its sleep from the dependencies given at registration, so the 2 seconds
  // are recorded and not spent.
  deps.Sleep = [&](const Context&, Duration d) -> qmhub::Status {
    waited.push_back(d);
    return Ok();
  };
  ASSERT_TRUE(RegisterAll(*ex.Registry, deps));
  // One value travels through the run: the input "2s" sets the wait, the wait's output becomes the
  // body "waited 2s", and the server's reply "posted" ends up in the outputs of the last step.
  Runbook rb = book({step("pause", "wait", {{"duration", "{{ .inputs.pause }}"}}),
                     step("post", "api",
                          {{"url", url("/echo")},
                           {"method", "POST"},
                           {"body", "waited {{ .steps.pause.outputs.waited }}"},
                           {"expect_status", 200}}),
                     step("check", "noop",
                          {{"outputs", Dynamic::Map{{"got", "{{ .steps.post.outputs.body }}"}}}})});
  rb.Spec.Inputs.emplace_back().Name = "pause";
  // Set by hand so that each template finds the outputs of a step that has already run.
  rb.Spec.Steps[1].DependsOn = {"pause"};
  rb.Spec.Steps[2].DependsOn = {"post"};
  Execution e = ex.Execute(Context::Background(), rb, {{"pause", "2s"}});
  ASSERT_TRUE(e.Error.empty()) << e.Error.message();
  EXPECT_THAT(waited, ElementsAre(2 * kSecond));
  EXPECT_EQ(e.Steps[2].Output.at("got"), Dynamic("posted"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(last_body_, "waited 2s");
}

TEST_F(APITest, CancelEndsARunningCallAndAWait) {
  Executor ex;
  ex.Registry = std::make_shared<Registry>();
  // With no sleep supplied, the wait step really waits, so its case tests that cancelling
  // interrupts it.
  ASSERT_TRUE(RegisterAll(*ex.Registry, Deps{}));
  struct Case {
    const char* name;
    Step s;
    // Tells the cancelling thread whether it can wait for the server to be reached or has to fall
    // back on a short pause.
    bool hangs_server;
  };
  const std::vector<Case> cases = {
      {"api", step("call", "api", {{"url", url("/hang")}}), true},
      {"wait", step("pause", "wait", {{"duration", "1h"}}), false},
  };
  for (const Case& c : cases) {
    // Each case needs a context of its own, because a cancelled one stays cancelled.
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The init capture gives the thread its own copy of the cancel function, which comes from a
    // structured binding.
    std::thread canceller([&, cancel = cancel] {
      if (c.hangs_server) {
        // Cancelling only once the handler has been reached makes sure that a call in flight is
        // interrupted, not one that has yet to start.
        waitHung();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      cancel();
    });
    Execution e = ex.Execute(ctx, book({c.s}), {});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    canceller.join();
    ASSERT_EQ(e.Steps[0].Status, Status::kFailed) << c.name;
    EXPECT_TRUE(Is(e.Error, kErrCanceled)) << c.name << ": " << e.Error.message();
  }
}

}  // namespace
}  // namespace qmhub::runbook::steps
