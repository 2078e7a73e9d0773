// The runbook executor: inputs, order, conditions, templates, attempts and
// back-off, the trail and the chains.

#include "runbook/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/result_testing.h"
#include "kit/text.h"

namespace qmhub::runbook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qmhub::testing::errText;

// Condition, dependencies, retries and timeout keep their defaults; tests set them afterwards on
// the runbook's copy.
Step step(std::string name, std::string type, Dynamic::Map config = {}) {
  Step s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.Config = std::move(config);
  return s;
}

// The fixed name "rb" is what the trail test expects in the execution and in the observer's
// events. Steps keep the order given here, so tests reach them by index both in Spec.Steps and in
// the execution's Steps.
Runbook book(std::vector<Step> steps, std::vector<InputSpec> inputs = {}) {
  Runbook rb;
  rb.Metadata.Name = "rb";
  rb.Spec.Steps = std::move(steps);
  rb.Spec.Inputs = std::move(inputs);
  return rb;
}

// An empty def stands for no default: an optional input built that way and not given is absent
// from the resolved inputs.
InputSpec input(std::string name, bool required = false, Dynamic def = {}) {
  InputSpec in;
  in.Name = std::move(name);
  in.Required = required;
  in.Default = std::move(def);
  return in;
}

// "boom" steps wrap this sentinel, so a test can check with Is that the original error can still
// be found under the executor's own.
inline const Sentinel kErrBoom{"boom"};

// Records every trail entry it is told of.
class RecordingObserver : public Observer {
 public:
  // Events are copied, in the order told, so a test can compare them with the trail after the run.
  void OnTransition(const Context&, const ObserverEvent& e) override { events.push_back(e); }
  std::vector<ObserverEvent> events;
};

// An executor over a registry with a few test types, a fake clock that
// ticks a second per reading, a sleep that only records, and fixed ids.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    // The test and the executor share one registry, so types added later in a test body are found
    // by the next run.
    reg_ = std::make_shared<Registry>();
    ex_.Registry = reg_;
    // Readings go 1'700'000'000, 1'700'000'001 and so on. Two readings are never equal, which lets
    // a test require StartedAt to be strictly before EndedAt.
    ex_.Clock = [this] { return Time::FromUnix(1'700'000'000 + ticks_++); };
    // The wait is recorded before the context is checked, so an interrupted back-off would show up
    // in waits_ too. No real time passes.
    ex_.Sleep = [this](const Context& ctx, Duration d) -> qmhub::Status {
      waits_.push_back(d);
      if (ctx.Done()) return Unexpected(ctx.Err());
      return Ok();
    };
    ex_.NewID = [] { return std::string("exec-1"); };
    // Echoes its config as its outputs. By then the templates are rendered, so tests read the
    // rendered values from the step's Output.
    add("ok", [](const Context&, const StepContext& sc) -> Result<StepOutput> {
      return StepOutput{sc.Config};
    });
    // The running count in the message shows which attempt an error came from: with two retries
    // the last one reads "boom 3".
    add("boom", [this](const Context&, const StepContext&) -> Result<StepOutput> {
      ++calls_;
      return Unexpected(Errorf("{} {}", kErrBoom, calls_));
    });
    // Copies the view of the other steps as it stands at this call, so later changes to their
    // status don't alter what was recorded.
    add("seen", [this](const Context&, const StepContext& sc) -> Result<StepOutput> {
      seen_.push_back(sc.Steps);
      return StepOutput{};
    });
  }

  // A void function because ASSERT_TRUE returns from the function it is in, which a constructor
  // doesn't allow. Adding a type again replaces its executor.
  void add(const std::string& type, StepFn fn) {
    ASSERT_TRUE(reg_->Register(type, std::make_shared<StepFunc>(std::move(fn))));
  }

  // Failures come back inside the Execution, in Error and Status, so a caller has to check these
  // before trusting the outputs.
  Execution run(const Runbook& rb, const Dynamic::Map& inputs = {},
                const Context& ctx = Context::Background()) {
    return ex_.Execute(ctx, rb, inputs);
  }

  std::shared_ptr<Registry> reg_;
  Executor ex_;
  int64_t ticks_ = 0;
  // Google Test builds a new fixture for each test, so the counters and recorders start empty
  // there, but they carry over between several runs within one test.
  int calls_ = 0;
  std::vector<Duration> waits_;
  std::vector<std::map<std::string, StepView, std::less<>>> seen_;
};

// The parts of a trail entry that tests compare. The stream operator lets Google Test print
// readable entries when a comparison fails.
struct Line {
  std::string step;
  std::string from, to, note;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "{" << l.step << " " << l.from << "->" << l.to << " " << l.note << "}";
  }
};

// Leaves out the time, so expectations don't depend on how often the executor reads the clock.
std::vector<Line> lines(const std::vector<TrailEntry>& trail) {
  std::vector<Line> out;
  for (const auto& e : trail) {
    out.push_back({e.Step, std::string(StatusText(e.From)), std::string(StatusText(e.To)), e.Note});
  }
  return out;
}

TEST_F(ExecutorTest, TrailOfARunWithASkippedStep) {
  auto obs = std::make_shared<RecordingObserver>();
  ex_.Observer = obs;
  Runbook rb = book({step("a", "ok"), step("b", "ok")});
  // The spaces and the capital check that a condition is trimmed and compared without regard to
  // case.
  rb.Spec.Steps[1].Condition = " False ";
  Execution e = run(rb);
  ASSERT_TRUE(e.Error.empty()) << e.Error.message();
  EXPECT_EQ(e.ID, "exec-1");
  EXPECT_EQ(e.Runbook, "rb");
  EXPECT_EQ(e.Status, Status::kSucceeded);
  // Entries with an empty step name belong to the execution itself. A skipped step goes straight
  // from pending to skipped and is never running.
  EXPECT_THAT(lines(e.Trail),
              ElementsAre(Line{"", "pending", "running", "execution started"},
                          Line{"a", "pending", "running", "step started"},
                          Line{"a", "running", "succeeded", "ok (attempt 1)"},
                          Line{"b", "pending", "skipped", "condition falsey"},
                          Line{"", "running", "succeeded", "all steps succeeded"}));
  // The sizes must match before the loop indexes both lists. The observer is told of each trail
  // entry once, in trail order.
  ASSERT_EQ(obs->events.size(), e.Trail.size());
  for (size_t i = 0; i < e.Trail.size(); ++i) {
    EXPECT_EQ(obs->events[i].ExecutionID, "exec-1");
    EXPECT_EQ(obs->events[i].Runbook, "rb");
    EXPECT_EQ(obs->events[i].Step, e.Trail[i].Step);
    EXPECT_EQ(obs->events[i].Note, e.Trail[i].Note);
    EXPECT_EQ(obs->events[i].At, e.Trail[i].At);
  }
  ASSERT_EQ(e.Steps.size(), 2u);
  EXPECT_EQ(e.Steps[1].Status, Status::kSkipped);
  EXPECT_EQ(e.Steps[1].Attempts, 0);
  EXPECT_LT(e.StartedAt, e.EndedAt);
}

TEST_F(ExecutorTest, InputResolution) {
  Runbook rb = book({step("a", "ok", {{"v", "{{ .inputs.env }}|{{ .inputs.region }}|{{ .inputs.n }}"}})},
                    {input("env", true), input("region", true, "eu"), input("n"), input("opt")});
  // n is given as null, which counts as given: it stays in the inputs and renders as "<nil>". opt
  // is not given and has no default, so it is left out. region takes "eu" although it is required.
  Execution e = run(rb, {{"env", "prod"}, {"n", nullptr}});
  ASSERT_TRUE(e.Error.empty()) << e.Error.message();
  EXPECT_EQ(e.Inputs, (Dynamic::Map{{"env", "prod"}, {"region", "eu"}, {"n", nullptr}}));
  EXPECT_EQ(e.Steps[0].Output.at("v"), Dynamic("prod|eu|<nil>"));

  struct Case {
    const char* name;
    Dynamic::Map given;
    const Sentinel* want;
    std::string text;
  };
  // The first case supplies env, so the undeclared x is its only fault. In the second, env is the
  // one reported, since region is covered by its default.
  const std::vector<Case> cases = {
      {"undeclared", {{"env", "x"}, {"x", 1}}, &kErrUnknownInput, "runbook: unknown input: \"x\""},
      {"required missing", {}, &kErrMissingRequiredInput,
       "runbook: missing required input: \"env\""},
  };
  for (const Case& c : cases) {
    Execution bad = run(rb, c.given);
    EXPECT_EQ(bad.Status, Status::kFailed) << c.name;
    EXPECT_TRUE(Is(bad.Error, *c.want)) << c.name;
    // kErrExecutionFailed marks a failed step. Bad inputs stop the run before any step, so callers
    // can tell the two apart.
    EXPECT_FALSE(Is(bad.Error, kErrExecutionFailed)) << c.name;
    EXPECT_EQ(bad.Error.message(), c.text) << c.name;
    EXPECT_TRUE(bad.Trail.empty()) << c.name;
    EXPECT_TRUE(bad.Steps.empty()) << c.name;
    EXPECT_TRUE(bad.Inputs.empty()) << c.name;
  }
}

TEST_F(ExecutorTest, RunbookThatFailsValidationRunsNothing) {
  // Two faults at once, a repeated name and negative retries. Both steps would count a call if
  // they ran, so calls_ at zero proves that nothing started.
  Runbook rb = book({step("a", "boom"), step("a", "boom")});
  rb.Spec.Steps[0].Retries = -3;
  Execution e = run(rb);
  EXPECT_EQ(e.Status, Status::kFailed);
  EXPECT_TRUE(Is(e.Error, kErrInvalidRunbook));
  EXPECT_TRUE(e.Trail.empty());
  EXPECT_TRUE(e.Steps.empty());
  EXPECT_EQ(calls_, 0);
}

TEST_F(ExecutorTest, CycleFailsBeforeAnyStep) {
  Runbook rb = book({step("a", "ok"), step("b", "ok")});
  rb.Spec.Steps[0].DependsOn = {"b"};
  rb.Spec.Steps[1].DependsOn = {"a"};
  Execution e = run(rb);
  EXPECT_EQ(e.Status, Status::kFailed);
  EXPECT_TRUE(Is(e.Error, kErrStepDependencyCycle));
  // The path names the first step again at its end, to show where the cycle closes.
  EXPECT_EQ(e.Error.message(), "runbook: step dependency cycle: a -> b -> a");
  EXPECT_TRUE(e.Steps.empty());
  EXPECT_TRUE(e.Trail.empty());
}

TEST_F(ExecutorTest, RetriesWithBackoffUntilTheLastAttempt) {
  Runbook rb = book({step("a", "boom"), step("later", "ok")});
  // Two retries mean three attempts with two waits between them, 100ms and then 200ms. There is no
  // wait after the last attempt.
  rb.Spec.Steps[0].Retries = 2;
  Execution e = run(rb);
  EXPECT_EQ(e.Status, Status::kFailed);
  EXPECT_TRUE(Is(e.Error, kErrExecutionFailed));
  EXPECT_EQ(e.Error.message(), "runbook: execution failed: boom 3");
  EXPECT_TRUE(Is(e.Error, kErrBoom)) << "the step's error stays reachable";
  EXPECT_TRUE(Is(e.Steps[0].Error, kErrBoom));
  EXPECT_THAT(waits_, ElementsAre(100 * kMillisecond, 200 * kMillisecond));
  EXPECT_EQ(e.Steps[0].Attempts, 3);
  EXPECT_EQ(e.Steps[0].Status, Status::kFailed);
  EXPECT_EQ(e.Steps[1].Status, Status::kPending) << "steps after a failure do not run";
  // Retries leave no entries of their own: the trail has one start and one failure, which carries
  // the last attempt's error.
  EXPECT_THAT(lines(e.Trail),
              ElementsAre(Line{"", "pending", "running", "execution started"},
                          Line{"a", "pending", "running", "step started"},
                          Line{"a", "running", "failed", "boom 3"},
                          Line{"", "running", "failed", "a step failed"}));
}

TEST_F(ExecutorTest, AttemptCountsFromStepAndRunbook) {
  struct Case {
    int64_t retries, max_retries, want;
  };
  // Attempts are one more than the retries. A step's 0 falls back to the runbook's value, so 0/4
  // gives 5 attempts. A nonzero step value wins, lower or higher: 1/4 gives 2 and 3/0 gives 4, so
  // MaxRetries is a default and not a ceiling.
  for (const Case& c : std::vector<Case>{{0, 4, 5}, {1, 4, 2}, {0, 0, 1}, {3, 0, 4}}) {
    // "boom" keeps counting across runs, so without this reset the second case would start at 5.
    calls_ = 0;
    Runbook rb = book({step("a", "boom")});
    rb.Spec.Steps[0].Retries = c.retries;
    rb.Spec.MaxRetries = c.max_retries;
    Execution e = run(rb);
    EXPECT_EQ(calls_, c.want) << c.retries << "/" << c.max_retries;
    EXPECT_EQ(e.Steps[0].Attempts, c.want);
  }
}

TEST_F(ExecutorTest, BackoffDoublesUpToTheCap) {
  ex_.BackoffBase = kSecond;
  ex_.BackoffCap = 5 * kSecond;
  std::vector<Duration> got;
  for (int i = 1; i <= 5; ++i) got.push_back(ex_.backoff(i));
  // One second doubles to 2 and 4; the next step would be 8 and is cut to the cap of 5.
  EXPECT_THAT(got, ElementsAre(kSecond, 2 * kSecond, 4 * kSecond, 5 * kSecond, 5 * kSecond));
  Executor defaults;
  EXPECT_EQ(defaults.backoff(1), 100 * kMillisecond);
  // 100ms doubled eight times is 25.6s, still under the default cap of 30s. A ninth doubling would
  // give 51.2s, so attempt 10 gets the cap. The call with a million checks that a huge attempt
  // number gives the cap too and doesn't overflow.
  EXPECT_EQ(defaults.backoff(9), 25600 * kMillisecond);
  EXPECT_EQ(defaults.backoff(10), 30 * kSecond);
  EXPECT_EQ(defaults.backoff(1'000'000), 30 * kSecond);
}

TEST_F(ExecutorTest, ContextEndedDuringBackoff) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  add("cancels", [cancel = cancel](const Context&, const StepContext&) -> Result<StepOutput> {
    // Canceling inside the first attempt means the context has already ended when the back-off
    // begins, so no second attempt is made.
    cancel();
    return Unexpected(Error("first try failed"));
  });
  ex_.Sleep = nullptr;  // the real wait, which ends at once
  Runbook rb = book({step("a", "cancels"), step("cleanup", "ok")});
  rb.Spec.Steps[0].Retries = 3;
  rb.Spec.OnFailure = {"cleanup"};
  Execution e = run(rb, {}, ctx);
  ASSERT_EQ(e.Steps[0].Status, Status::kFailed);
  // The step's own error stays in front and the interruption is only added to it, so the cause of
  // the failure isn't lost.
  EXPECT_EQ(e.Steps[0].Error.message(), "first try failed (backoff interrupted: context canceled)");
  EXPECT_EQ(e.Steps[0].Attempts, 4) << "the attempts allowed, not made";
  EXPECT_EQ(e.Steps[1].Status, Status::kSucceeded) << "on_failure still runs";
}

TEST_F(ExecutorTest, AttemptTimeLimit) {
  std::vector<std::optional<std::chrono::nanoseconds>> remaining;
  // Captures the local vector by reference, so this type may only run while the test body is
  // active.
  add("deadline", [&](const Context& ctx, const StepContext&) -> Result<StepOutput> {
    remaining.push_back(ctx.Remaining());
    return StepOutput{};
  });
  Runbook rb = book({step("own", "deadline"), step("bad", "deadline"), step("none", "deadline")});
  rb.Spec.Timeout = "1m";
  rb.Spec.Steps[0].Timeout = "2s";
  Execution e = run(rb);
  ASSERT_TRUE(e.Error.empty()) << e.Error.message();
  ASSERT_EQ(remaining.size(), 3u);
  // Order: bad, none, own.
  ASSERT_TRUE(remaining[2].has_value());
  // The limit counts down in real time, not on the fake clock, so the test checks a range and not
  // an exact value.
  EXPECT_LE(*remaining[2], 2 * kSecond);
  EXPECT_GT(*remaining[2], kSecond);
  ASSERT_TRUE(remaining[0].has_value());
  EXPECT_GT(*remaining[0], 50 * kSecond) << "unparsable step timeout: the runbook's";

  rb.Spec.Timeout = "";
  remaining.clear();
  rb.Spec.Steps.resize(1);
  // A zero step timeout means no limit at all. The runbook's timeout is cleared as well, so no
  // other limit can apply.
  rb.Spec.Steps[0].Timeout = "0";
  run(rb);
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_FALSE(remaining[0].has_value()) << "zero: no limit";
}

TEST_F(ExecutorTest, AttemptTimeLimitUsesTheExecutionContext) {
  // A step that blocks until its context ends, under a 20ms limit.
  add("block", [](const Context& ctx, const StepContext&) -> Result<StepOutput> {
    // Returns the reason the context ended. Without the attempt limit this would wait on the
    // background context and the test would hang.
    return Unexpected(ctx.Wait());
  });
  Runbook rb = book({step("a", "block")});
  rb.Spec.Steps[0].Timeout = "20ms";
  Execution e = run(rb);
  EXPECT_TRUE(Is(e.Error, kErrDeadlineExceeded)) << e.Error.message();
}

TEST_F(ExecutorTest, TemplatesOverInputsAndEarlierSteps) {
  Runbook rb = book(
      {step("first", "ok", {{"host", "{{ index .inputs.hosts 0 | upper }}"}}),
       step("second", "ok",
            {{"joined", "{{ join \",\" .inputs.hosts }}"},
             {"from_first", "{{ .steps.first.outputs.host }}-{{ .steps.first.status }}"},
             {"nested", Dynamic::Map{{"list", Dynamic::List{"{{ len .inputs.hosts }}", 7, true}}}},
             {"number", 42}})},
      {input("hosts")});
  // The dependency guarantees that first has finished and has outputs before second's config is
  // rendered.
  rb.Spec.Steps[1].DependsOn = {"first"};
  Execution e = run(rb, {{"hosts", Dynamic::List{"a", "b"}}});
  ASSERT_TRUE(e.Error.empty()) << e.Error.message();
  const Dynamic::Map& out = e.Steps[1].Output;
  EXPECT_EQ(out.at("joined"), Dynamic("a,b"));
  EXPECT_EQ(out.at("from_first"), Dynamic("A-succeeded"));
  // Rendering goes down into maps and lists but only touches strings: the len template becomes the
  // text "2", while 7 and true keep their types.
  EXPECT_EQ(out.at("nested"), Dynamic(Dynamic::Map{{"list", Dynamic::List{"2", 7, true}}}))
      << "a rendered number stays text, other kinds stay as they are";
  EXPECT_EQ(out.at("number"), Dynamic(42));
}

TEST_F(ExecutorTest, JoinTakesAListOrOneValue) {
  Runbook rb = book({step("a", "ok",
                          {{"list", "{{ join \"-\" .inputs.l }}"},
                           {"one", "{{ join \"-\" .inputs.s }}"},
                           {"empty", "{{ join \"-\" .inputs.e }}"}})},
                    {input("l"), input("s"), input("e")});
  Execution e = run(rb, {{"l", Dynamic::List{1, "x", 2.5}}, {"s", "solo"}, {"e", Dynamic::List{}}});
  ASSERT_TRUE(e.Error.empty()) << e.Error.message();
  // Elements that aren't strings are turned into text before joining. A single value comes back
  // without a separator, and an empty list gives empty text.
  EXPECT_EQ(e.Steps[0].Output.at("list"), Dynamic("1-x-2.5"));
  EXPECT_EQ(e.Steps[0].Output.at("one"), Dynamic("solo"));
  EXPECT_EQ(e.Steps[0].Output.at("empty"), Dynamic(""));
}

TEST_F(ExecutorTest, StepFailuresBeforeTheFirstAttempt) {
  struct Case {
    const char* name;
    Step s;
    std::string want_prefix;
    const Sentinel* want = nullptr;
  };
  // Step a has no config and so no token output. A missing key is an error and does not render as
  // a placeholder in the header.
  Step missing_output = step("b", "ok", {{"headers", Dynamic::Map{{"Authorization", "{{ .steps.a.outputs.token }}"}}}});
  missing_output.DependsOn = {"a"};
  Step bad_cond = step("b", "ok");
  bad_cond.Condition = "{{ .inputs.nothing }}";
  // An unknown function fails when the template is parsed, whereas the missing keys above fail
  // when it is executed; the expected prefixes differ accordingly.
  Step bad_list = step("b", "ok", {{"args", Dynamic::List{"x", "{{ nope }}"}}});
  const std::vector<Case> cases = {
      {"missing output", missing_output,
       "config.headers: config.Authorization: runbook: render: statemgmt: render: execute: "},
      {"condition", bad_cond, "runbook: render: statemgmt: render: execute: "},
      {"list element", bad_list, "config.args: [1]: runbook: render: statemgmt: render: parse: "},
      {"unknown type", step("b", "t"), "runbook: unknown step type: \"t\"", &kErrUnknownStepType},
  };
  // Only the start of each message is compared: the path to the bad value, one part per level of
  // nesting, and the stage that failed. The rest is left to the template engine.
  for (const Case& c : cases) {
    Runbook rb = book({step("a", "ok"), c.s});
    // Retries are allowed here, so zero attempts and no waits show that these failures skip the
    // retry loop altogether.
    rb.Spec.Steps[1].Retries = 2;
    Execution e = run(rb);
    ASSERT_EQ(e.Steps[1].Status, Status::kFailed) << c.name;
    EXPECT_THAT(e.Steps[1].Error.message(), StartsWith(c.want_prefix)) << c.name;
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(e.Error, *c.want)) << c.name;
    }
    EXPECT_EQ(e.Steps[1].Attempts, 0) << c.name;
    EXPECT_TRUE(waits_.empty()) << c.name << ": not retried";
    // Entries 0 to 2 are the execution's start and step a's start and success. Entry 3 is
    // therefore b's first: it fails from running with no "step started" entry before it.
    EXPECT_EQ(lines(e.Trail)[3], (Line{"b", "running", "failed", e.Steps[1].Error.message()}))
        << c.name;
  }
}

TEST_F(ExecutorTest, SkippedStepIsVisibleToLaterSteps) {
  Runbook rb = book({step("a", "ok", {{"x", "1"}}), step("b", "seen")});
  rb.Spec.Steps[0].Condition = "off";
  // A skipped dependency doesn't hold back the steps that depend on it.
  rb.Spec.Steps[1].DependsOn = {"a"};
  Execution e = run(rb);
  ASSERT_TRUE(e.Error.empty()) << e.Error.message();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].at("a").Status, "skipped");
  // The skipped step's config would have been echoed as outputs had it run, so an empty map shows
  // that its executor was not called.
  EXPECT_TRUE(seen_[0].at("a").Outputs.empty());
}

TEST_F(ExecutorTest, Chains) {
  // on_failure: the chain step ran in the main pass too and runs again;
  // its second result replaces the first. A name listed twice runs twice.
  Runbook rb = book({step("a", "seen"), step("b", "boom")});
  rb.Spec.Steps[1].DependsOn = {"a"};
  rb.Spec.OnFailure = {"a", "a"};
  rb.Spec.OnSuccess = {"b"};
  Execution e = run(rb);
  EXPECT_EQ(e.Status, Status::kFailed);
  // One run in the main pass and two from the chain. The second record is the first chain run,
  // which already sees b as failed.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[1].at("b").Status, "failed");
  EXPECT_EQ(calls_, 1) << "on_success did not run";

  // A failing on_success step leaves the execution succeeded.
  Runbook good = book({step("a", "ok"), step("b", "boom")});
  good.Spec.Steps[1].Condition = "no";
  good.Spec.OnSuccess = {"b"};
  calls_ = 0;
  Execution g = run(good);
  EXPECT_EQ(g.Status, Status::kSucceeded);
  EXPECT_TRUE(g.Error.empty());
  // The falsey condition is checked again when the chain reaches b, so it is skipped there as
  // well.
  EXPECT_EQ(g.Steps[1].Status, Status::kSkipped) << "chain steps keep their conditions";

  // A step that succeeds in the main pass and fails in the chain.
  int flaky = 0;
  add("flaky", [&](const Context&, const StepContext&) -> Result<StepOutput> {
    // The first call, in the main pass, succeeds; the second, from the chain, fails.
    if (++flaky > 1) return Unexpected(Error("second run failed"));
    return StepOutput{};
  });
  Runbook chained = book({step("a", "flaky")});
  chained.Spec.OnSuccess = {"a"};
  Execution c = run(chained);
  // The outcome is settled by the main pass. A caller that cares about chain failures has to look
  // at the steps, as Status and Error don't show them.
  EXPECT_EQ(c.Status, Status::kSucceeded);
  EXPECT_TRUE(c.Error.empty());
  EXPECT_EQ(c.Steps[0].Status, Status::kFailed) << "the chain's result replaces the main one";
  EXPECT_EQ(c.Steps[0].Error.message(), "second run failed");
}

TEST(RegistryTest, RegisterAndLookup) {
  Registry reg;
  // Two separate objects, so that comparing pointers can tell which registration won.
  auto first = std::make_shared<StepFunc>(
      [](const Context&, const StepContext&) -> Result<StepOutput> { return StepOutput{}; });
  auto second = std::make_shared<StepFunc>(
      [](const Context&, const StepContext&) -> Result<StepOutput> { return StepOutput{}; });
  EXPECT_EQ(errText(reg.Register("", first)), "runbook: empty step type");
  EXPECT_EQ(errText(reg.Register("t", nullptr)), "runbook: nil executor for step type \"t\"");
  // The refused nil executor must leave no entry behind, and looking up an unknown type gives
  // null.
  EXPECT_EQ(reg.Lookup("t"), nullptr);
  ASSERT_TRUE(reg.Register("t", first));
  ASSERT_TRUE(reg.Register("t", second));
  EXPECT_EQ(reg.Lookup("t"), second);
}

TEST(TruthyTest, Table) {
  // Falsey values are matched as whole words after trimming and ignoring case: empty text, 0,
  // false, no and off.
  for (const char* f : {"", "  ", "0", "false", " False ", "NO", "off", "Off\n"}) {
    EXPECT_FALSE(truthy(f)) << Quote(f);
  }
  // Anything else is truthy, even "n" and "-". "offline" guards against matching "off" as a mere
  // prefix.
  for (const char* t : {"1", "yes", "n", "true", "2", "offline", "-"}) {
    EXPECT_TRUE(truthy(t)) << Quote(t);
  }
}

}  // namespace
}  // namespace qmhub::runbook
