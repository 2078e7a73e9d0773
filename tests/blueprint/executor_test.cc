/*
 * Exercises blueprint applies and roll-backs, checking the result, the error text and the records
 * a run leaves behind. The fixture writes a blueprint to a temporary directory, loads its manifest
 * and shares a fake state runner and an in-memory store with the executor, so a test can see which
 * declaration ids arrived and which runs were saved. Hook and secret fakes are plugged in by the
 * tests that need them, and a derived fixture uses the runbook hook runner instead. One test
 * writes through the file module, and the last shares an executor among eight threads.
 */
#include "blueprint/executor.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "blueprint_testing.h"
#include "kit/files.h"
#include "logging/capture_testing.h"
#include "runbook/executor.h"
#include "statemgmt/modules/file/file.h"
#include "statemgmt/registry.h"

namespace qmhub::blueprint {
namespace {

using testing::BlueprintDir;

// Counts what it is given and answers as told.
class FakeRunner : public StateRunner {
 public:
  // The lock is needed because ConcurrentApplies enters here from eight threads at once.
  Result<statemgmt::RunReport> Run(const Context&,
                                   const std::vector<statemgmt::DeclarationPtr>& decls) override {
    std::lock_guard lock(mu);
    ++calls;
    last.clear();
    for (const auto& d : decls) last.push_back(d->ID);
    // Comes after the bookkeeping, so a run told to fail still counts in calls and shows its ids.
    // An empty Error means no failure.
    if (!fail.empty()) return Unexpected(fail);
    statemgmt::RunReport r;
    r.Mode = "apply";
    r.Total = static_cast<int64_t>(decls.size());
    r.Failed = failed;
    return r;
  }
  std::mutex mu;
  int calls = 0;
  std::vector<std::string> last;
  Error fail;
  int64_t failed = 0;
};

class FakeHooks : public HookRunner {
 public:
  Status RunHook(const Context&, const HookContext& hook) override {
    std::lock_guard lock(mu);
    seen.push_back(hook.Phase + "/" + hook.Name);
    // The hook is logged before this test, so a failing hook is in seen too. While fail_name is
    // empty, a hook with a name succeeds.
    if (hook.Name == fail_name) return Unexpected(Error("hook broke"));
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> seen;
  std::string fail_name;
};

class FakeSecrets : public SecretResolver {
 public:
  Result<std::string> ResolveSecret(const Context&, std::string_view ref) override {
    refs.emplace_back(ref);
    return std::string("s3cret");
  }
  std::vector<std::string> refs;
};

// Reads work and find nothing; only Save breaks. An apply using it therefore gets through its run
// and fails while recording.
class FailingStore : public AppliedStore {
 public:
  Result<AppliedRun> Get(const Context&, std::string_view) override {
    return Unexpected(Error(kErrAppliedRunNotFound));
  }
  Result<std::vector<AppliedRun>> List(const Context&) override { return std::vector<AppliedRun>{}; }
  Status Save(const Context&, const AppliedRun&) override { return Unexpected(Error("disk full")); }
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("init.yaml",
               "file:\n  /etc/motd: {state: present, content: \"{{ .Params.greeting }}\"}\n"
               "pkg:\n  nginx: {state: installed, require: [{file: /etc/motd}]}\n");
    // The executor and the fixture share these objects, so what a run did can be read through
    // runner_ and store_ afterwards.
    ex_.StateRunner = runner_;
    ex_.Store = store_;
    int n = 0;
    // The counter is copied into the closure and lives there after SetUp returns, so each test
    // starts at run-1. It is not atomic: threads that share the executor need another NewID.
    ex_.NewID = [n]() mutable { return "run-" + std::to_string(++n); };
  }

  Manifest load(const std::string& more) {
    // The usual entrypoints and parameters unless more declares its own.
    std::string yaml = "metadata: {name: web, version: 1.0.0}\n" + more;
    if (more.find("entrypoints:") == std::string::npos) {
      yaml += "entrypoints: {default: init.yaml}\n";
    }
    if (more.find("parameters:") == std::string::npos) {
      yaml += "parameters: {greeting: {type: string, default: hi}}\n";
    }
    // Replaces blueprint.yaml in the shared directory, so each call changes what a later reload
    // sees. Manifests returned earlier keep their values.
    dir_.Manifest(yaml);
    auto m = Load(dir_.path());
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }

  std::vector<AppliedRun> runs() { return *store_->List(ctx_); }

  Context ctx_;
  BlueprintDir dir_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<MemoryAppliedStore> store_ = NewMemoryAppliedStore();
  Executor ex_;
};

TEST_F(ExecutorTest, AppliesAndRecords) {
  Manifest m = load(
      "outputs: {motd: {value: \"{{ .Params.greeting }} there\"}, empty: {description: none}}\n");
  auto out = ex_.Apply(ctx_, m, {.Inputs = {{"greeting", "hello"}}});
  ASSERT_TRUE(out.ok()) << out.Error.message();
  ASSERT_TRUE(out.Result);
  EXPECT_EQ(out.Result->Status, "succeeded");
  EXPECT_EQ(out.Result->RunID, "run-1");
  EXPECT_EQ(out.Result->Report.Total, 2);
  // An output with an empty value is left out.
  EXPECT_EQ(out.Result->Outputs, (std::map<std::string, std::string>{{"motd", "hello there"}}));
  // Ordered by requisites.
  EXPECT_EQ(runner_->last, (std::vector<std::string>{"file:/etc/motd", "pkg:nginx"}));
  auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Status, "succeeded");
  EXPECT_EQ(recorded[0].Entrypoint, "init.yaml");
  EXPECT_EQ(recorded[0].Params.at("greeting"), Dynamic("hello"));
  EXPECT_FALSE(recorded[0].EndedAt.IsZero());

  // No outputs declared: none in the result.
  Manifest plain = load("");
  auto again = ex_.Apply(ctx_, plain, {});
  ASSERT_TRUE(again.ok()) << again.Error.message();
  EXPECT_FALSE(again.Result->Outputs.has_value());
}

TEST_F(ExecutorTest, MissingCollaborators) {
  Manifest hooked = load("hooks: {pre_apply: [a.yaml]}\n");
  Executor none;
  // The manifest has hooks and this executor has no hook runner either, yet the error names the
  // state runner: that check comes first.
  auto no_runner = none.Apply(ctx_, hooked, {});
  EXPECT_EQ(no_runner.Error.message(), "blueprint: no state runner configured");
  EXPECT_TRUE(Is(no_runner.Error, kErrNoStateRunner));
  // There is no store here as well, so the runner is also checked before the run is looked up.
  EXPECT_TRUE(Is(none.Rollback(ctx_, "x").Error, kErrNoStateRunner));

  // Hooks without a hook runner fail before any declaration runs; the same
  // executor applies a manifest without hooks.
  auto no_hooks = ex_.Apply(ctx_, hooked, {});
  EXPECT_EQ(no_hooks.Error.message(),
            "blueprint: hook runner required (manifest declares hooks) (pre_apply)");
  EXPECT_TRUE(Is(no_hooks.Error, kErrHookRunnerRequired));
  EXPECT_EQ(runner_->calls, 0);
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(ex_.Apply(ctx_, load(""), {}).ok());

  // Without a store nothing is kept and no roll-back finds anything.
  Executor forgetful{.StateRunner = runner_};
  auto applied = forgetful.Apply(ctx_, load(""), {});
  ASSERT_TRUE(applied.ok());
  auto rb = forgetful.Rollback(ctx_, applied.Result->RunID);
  EXPECT_TRUE(Is(rb.Error, kErrAppliedRunNotFound));
}

TEST_F(ExecutorTest, Secrets) {
  dir_.Write("init.yaml", "file:\n  /x: {state: present, content: \"{{ .Params.pw }}\"}\n");
  Manifest m = load("parameters: {pw: {type: string, source: secret, sensitive: true}, "
                    "plain: {type: string}}\n");
  auto refused = ex_.Apply(ctx_, m, {.Inputs = {{"pw", "secret://db/main"}}});
  EXPECT_EQ(refused.Error.message(),
            "blueprint: secret resolver required for source:secret parameter (parameter \"pw\")");
  EXPECT_TRUE(Is(refused.Error, kErrSecretResolverRequired));
  EXPECT_TRUE(runs().empty());

  // A literal needs no resolver; a reference for another parameter is used as it is.
  auto literal = ex_.Apply(ctx_, m, {.Inputs = {{"pw", "literal"}, {"plain", "secret://x"}}});
  ASSERT_TRUE(literal.ok()) << literal.Error.message();
  EXPECT_EQ(runs().back().Params.at("pw"), Dynamic("literal"));
  EXPECT_EQ(runs().back().Params.at("plain"), Dynamic("secret://x"));

  auto secrets = std::make_shared<FakeSecrets>();
  ex_.Secrets = secrets;
  auto resolved = ex_.Apply(ctx_, m, {.Inputs = {{"pw", "secret://db/main"}, {"plain", "secret://x"}}});
  ASSERT_TRUE(resolved.ok()) << resolved.Error.message();
  // One reference, with its scheme still in front: the resolver gets the text as given and is not
  // asked about plain.
  EXPECT_EQ(secrets->refs, std::vector<std::string>{"secret://db/main"});
  EXPECT_EQ(runs().back().Params.at("pw"), Dynamic("s3cret"));
}

// Breaks the apply at one stage after another and checks whether a record remains. In these cases
// a failure once the pre hooks are through is recorded, and a pre hook failure is not. The fakes
// are shared, so each change to them is undone or replaced before the next part.
TEST_F(ExecutorTest, FailuresAndRecords) {
  auto hooks = std::make_shared<FakeHooks>();
  ex_.Hooks = hooks;
  Manifest m = load("hooks: {pre_apply: [warm, warm2], post_apply: [after]}\n");

  // A bad namespace is found after the pre hooks; the record has the path.
  auto bad_ns = ex_.Apply(ctx_, m, {.As = "Web"});
  EXPECT_TRUE(Is(bad_ns.Error, kErrInvalidNamespace));
  EXPECT_EQ(hooks->seen, (std::vector<std::string>{"pre_apply/warm", "pre_apply/warm2"}));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].Status, "failed");
  EXPECT_EQ(runs()[0].Entrypoint, "init.yaml");
  EXPECT_EQ(runs()[0].Namespace, "Web");

  // A namespace renames the ids the runner sees.
  ASSERT_TRUE(ex_.Apply(ctx_, m, {.As = "web"}).ok());
  // The namespace and a slash go in after the type. The name /etc/motd has its own slash in front,
  // hence the double one in file:web//etc/motd.
  EXPECT_EQ(runner_->last, (std::vector<std::string>{"file:web//etc/motd", "pkg:web/nginx"}));

  // Failed declarations counted without an error.
  runner_->failed = 2;
  auto counted = ex_.Apply(ctx_, m, {});
  EXPECT_EQ(counted.Error.message(), "blueprint: apply failed: 2 declaration(s) failed");
  EXPECT_TRUE(Is(counted.Error, kErrApplyFailed));
  // Unlike a runner error, a failed count keeps the result beside the error, so the caller can
  // still read the report.
  ASSERT_TRUE(counted.Result);
  EXPECT_EQ(counted.Result->Status, "failed");
  EXPECT_EQ(counted.Result->Report.Failed, 2);
  EXPECT_EQ(runs().back().Status, "failed");
  runner_->failed = 0;

  // A runner error: no result, a failed record.
  runner_->fail = Error("file:/etc/motd: apply: boom");
  size_t before = runs().size();
  auto run_err = ex_.Apply(ctx_, m, {});
  EXPECT_EQ(run_err.Error.message(), "blueprint: run entrypoint \"\": file:/etc/motd: apply: boom");
  EXPECT_FALSE(run_err.Result);
  ASSERT_EQ(runs().size(), before + 1);
  EXPECT_EQ(runs().back().Status, "failed");
  // Must be cleared, or the next apply would stop at the runner and never reach its post hook.
  runner_->fail = Error();

  // A failing post hook leaves a failed record, a failing pre hook none.
  hooks->fail_name = "after";
  auto post = ex_.Apply(ctx_, m, {});
  EXPECT_EQ(post.Error.message(), "blueprint: post_apply hook \"after\": hook broke");
  // The declarations have already run when a post hook is called, so a record is kept, marked
  // failed. It is the second since before was taken, after the runner error.
  ASSERT_EQ(runs().size(), before + 2);
  EXPECT_EQ(runs().back().Status, "failed");
  hooks->fail_name = "warm";
  hooks->seen.clear();
  auto pre = ex_.Apply(ctx_, m, {});
  EXPECT_EQ(pre.Error.message(), "blueprint: pre_apply hook \"warm\": hook broke");
  // Later hooks of the list do not run.
  EXPECT_EQ(hooks->seen, std::vector<std::string>{"pre_apply/warm"});
  EXPECT_EQ(runs().size(), before + 2);
}

TEST_F(ExecutorTest, StepFailuresBeforeTheRun) {
  struct Case {
    std::string entry;       // content of init.yaml
    std::string selector;
    std::string prefix;
    bool recorded;
  };
  // The rows stop at rendering the template, parsing the YAML, resolving the requisites, where a
  // requires b and b requires a, and choosing the entrypoint. The last one fails on its selector,
  // so the empty file is not the cause.
  const Case cases[] = {
      {"file: {{ .Params.nope }}", "", "blueprint: render state: statemgmt: render: execute: ", true},
      {"file: [unclosed", "", "blueprint: parse entrypoint \"\": statemgmt: parse: ", true},
      {"file:\n  a: {require: [{file: b}]}\n  b: {require: [{file: a}]}\n", "",
       "blueprint: resolve entrypoint \"\": statemgmt: resolve: cycle: ", true},
      {"", "missing", "blueprint: entrypoint not defined: \"missing\"", true},
  };
  for (const Case& c : cases) {
    dir_.Write("init.yaml", c.entry);
    Manifest m = load("");
    size_t before = runs().size();
    auto out = ex_.Apply(ctx_, m, {.Entrypoint = c.selector});
    EXPECT_TRUE(out.Error.message().starts_with(c.prefix)) << out.Error.message();
    EXPECT_FALSE(out.Result);
    ASSERT_EQ(runs().size(), before + (c.recorded ? 1 : 0));
    EXPECT_EQ(runs().back().Status, "failed");
  }
  // An entrypoint that could not be chosen leaves the path empty.
  EXPECT_EQ(runs().back().Entrypoint, "");
  EXPECT_EQ(runner_->calls, 0);

  // Outputs that fail to render leave no record.
  dir_.Write("init.yaml", "");
  Manifest m = load("outputs: {x: {value: \"{{ .Params.nope }}\"}}\n");
  size_t before = runs().size();
  auto out = ex_.Apply(ctx_, m, {});
  EXPECT_TRUE(out.Error.message().starts_with("blueprint: render output \"x\": blueprint: render state: "))
      << out.Error.message();
  EXPECT_EQ(runs().size(), before);

  // A failing final save gives no result.
  ex_.Store = std::make_shared<FailingStore>();
  // The manifest is loaded again without the broken output, so that the apply reaches the save.
  auto unsaved = ex_.Apply(ctx_, load(""), {});
  EXPECT_EQ(unsaved.Error.message(), "blueprint: record applied run: disk full");
  EXPECT_FALSE(unsaved.Result);
}

TEST_F(ExecutorTest, Rollback) {
  dir_.Write("undo.yaml", "file:\n  /etc/motd: {state: absent}\n");
  auto hooks = std::make_shared<FakeHooks>();
  ex_.Hooks = hooks;
  Manifest m = load("hooks: {pre_rollback: [before]}\n");
  auto applied = ex_.Apply(ctx_, m, {.Inputs = {{"greeting", "yo"}}, .As = "web"});
  ASSERT_TRUE(applied.ok()) << applied.Error.message();

  // Without a rollback entrypoint: a failed record naming its parent.
  auto missing = ex_.Rollback(ctx_, applied.Result->RunID);
  EXPECT_TRUE(Is(missing.Error, kErrEntrypointNotDefined));
  EXPECT_EQ(missing.Error.message(), "blueprint: entrypoint not defined: \"rollback\"");
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1].Status, "failed");
  EXPECT_EQ(runs()[1].ParentID, applied.Result->RunID);

  // The manifest as it is now, with the stored values and namespace.
  load("hooks: {pre_rollback: [before]}\nentrypoints: {default: init.yaml, rollback: undo.yaml}\n");
  hooks->seen.clear();
  // Only the run id is passed. The rewritten manifest is found because the roll-back loads it
  // again from the blueprint's directory, which is why the value load returned above can be
  // ignored.
  auto rolled = ex_.Rollback(ctx_, applied.Result->RunID);
  ASSERT_TRUE(rolled.ok()) << rolled.Error.message();
  EXPECT_EQ(rolled.Result->Status, "succeeded");
  EXPECT_FALSE(rolled.Result->Outputs.has_value());
  EXPECT_EQ(hooks->seen, std::vector<std::string>{"pre_rollback/before"});
  // undo.yaml has one declaration, and its web/ prefix can only come from the stored run, as the
  // call names no namespace. The greeting yo below is carried over likewise; the default would
  // have given hi.
  EXPECT_EQ(runner_->last, std::vector<std::string>{"file:web//etc/motd"});
  EXPECT_EQ(runs().back().Params.at("greeting"), Dynamic("yo"));
  EXPECT_EQ(runs().back().Entrypoint, "undo.yaml");

  auto unknown = ex_.Rollback(ctx_, "never");
  EXPECT_EQ(unknown.Error.message(), "blueprint: applied run not found");

  // A manifest that no longer loads.
  std::filesystem::remove(dir_.path() + "/blueprint.yaml");
  auto gone = ex_.Rollback(ctx_, applied.Result->RunID);
  EXPECT_TRUE(gone.Error.message().starts_with("blueprint: rollback run-1: reload manifest: "
                                               "blueprint: manifest not found: "))
      << gone.Error.message();
}

TEST(MemoryAppliedStore, SavesCopiesInOrder) {
  Context ctx;
  MemoryAppliedStore s;
  EXPECT_EQ(s.Save(ctx, AppliedRun{}).error().message(), "blueprint: applied run has no ID");
  AppliedRun a{.ID = "a", .Status = "failed"};
  // No Status is set here, and the last check reads it back as failed: a run counts as failed
  // until it is marked otherwise.
  AppliedRun b{.ID = "b"};
  ASSERT_TRUE(s.Save(ctx, a));
  ASSERT_TRUE(s.Save(ctx, b));
  a.Status = "succeeded";
  // The same ID replaces the earlier entry and keeps its place: List still gives two runs with a
  // in front.
  ASSERT_TRUE(s.Save(ctx, a));
  auto all = *s.List(ctx);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "a");
  EXPECT_EQ(all[0].Status, "succeeded");
  EXPECT_EQ(all[1].ID, "b");
  EXPECT_TRUE(Is(s.Get(ctx, "c").error(), kErrAppliedRunNotFound));
  auto got = s.Get(ctx, "b");
  ASSERT_TRUE(got);
  // Changes the caller's copy. The next Get must not see it, so runs handed out do not expose the
  // stored ones.
  got->Status = "changed outside";
  EXPECT_EQ(s.Get(ctx, "b")->Status, "failed");
}

// The callback gives neither a report nor an error. That counts as a run of nothing in apply mode,
// not as a failure.
TEST(StateRunnerFunc, NoReportIsAnEmptyRun) {
  auto r = StateRunnerFunc([](const Context&, const std::vector<statemgmt::DeclarationPtr>&) {
    return std::pair<std::optional<statemgmt::RunReport>, Error>{};
  });
  auto report = r->Run(Context(), {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Total, 0);
  EXPECT_EQ(report->Mode, "apply");
}

// ---- the runbook hook runner ----

class RunbookHooksTest : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    auto reg = std::make_shared<runbook::Registry>();
    ASSERT_TRUE(reg->Register(
        "capture", std::make_shared<runbook::StepFunc>(
                       [this](const Context&, const runbook::StepContext& step)
                           -> Result<runbook::StepOutput> {
                         std::lock_guard lock(mu_);
                         inputs_ = step.Inputs;
                         return runbook::StepOutput{};
                       })));
    auto exec = std::make_shared<runbook::Executor>();
    exec->Registry = reg;
    ex_.Hooks = NewRunbookHookRunner(exec);
  }
  std::mutex mu_;
  Dynamic::Map inputs_;
};

// A runbook is given an input only when it declares it and the hook runner has something of that
// name. Nothing is passed for other, which meets just the first condition, or for features, which
// meets just the second.
TEST_F(RunbookHooksTest, OffersDeclaredInputsOnly) {
  dir_.Write("hooks/warm.yaml",
             "metadata: {name: warm}\nspec:\n  inputs: [{name: params}, {name: other}]\n"
             "  steps: [{name: s, type: capture}]\n");
  Manifest m = load("features: {tls: {default: true}}\nhooks: {pre_apply: [hooks/warm.yaml]}\n");
  auto out = ex_.Apply(ctx_, m, {.Inputs = {{"greeting", "hey"}}});
  ASSERT_TRUE(out.ok()) << out.Error.message();
  ASSERT_TRUE(inputs_.contains("params"));
  EXPECT_EQ(inputs_.at("params"), Dynamic(Dynamic::Map{{"greeting", "hey"}}));
  EXPECT_FALSE(inputs_.contains("features"));
  EXPECT_FALSE(inputs_.contains("other"));

  dir_.Write("hooks/warm.yaml",
             "metadata: {name: warm}\nspec:\n  inputs: [{name: features}]\n"
             "  steps: [{name: s, type: capture}]\n");
  // The same manifest object is used again and yet the new inputs show up, so the runbook file is
  // read during the apply and not with the manifest.
  ASSERT_TRUE(ex_.Apply(ctx_, m, {}).ok());
  EXPECT_EQ(inputs_.at("features"), Dynamic(Dynamic::Map{{"tls", true}}));
  EXPECT_FALSE(inputs_.contains("params"));
}

TEST_F(RunbookHooksTest, Failures) {
  // The hook name is used as a path inside the blueprint directory, so a file called warm needs no
  // extension.
  dir_.Write("warm", "metadata: {name: warm}\nspec:\n  steps: [{name: s, type: unregistered}]\n");
  Manifest m = load("hooks: {pre_apply: [warm]}\n");
  auto out = ex_.Apply(ctx_, m, {});
  EXPECT_TRUE(out.Error.message().starts_with(
      "blueprint: pre_apply hook \"warm\": blueprint: hook pre_apply/\"warm\": runbook: execution failed: "))
      << out.Error.message();
  EXPECT_TRUE(Is(out.Error, runbook::kErrExecutionFailed));
  EXPECT_TRUE(runs().empty());

  // Loading succeeds even though nope.yaml does not exist: a hook's file is looked for only when
  // the hook runs.
  Manifest missing = load("hooks: {pre_apply: [nope.yaml]}\n");
  auto nf = ex_.Apply(ctx_, missing, {});
  EXPECT_TRUE(nf.Error.message().starts_with(
      "blueprint: pre_apply hook \"nope.yaml\": blueprint: hook pre_apply/\"nope.yaml\": "
      "runbook: file not found: "))
      << nf.Error.message();

  // With a null executor RunHook returns the error an apply gives when no hook runner is set,
  // without the phase that the apply adds.
  RunbookHookRunner bare(nullptr);
  HookContext hook{&m, "pre_apply", "warm", {}, {}, ""};
  EXPECT_EQ(bare.RunHook(ctx_, hook).error().message(),
            "blueprint: hook runner required (manifest declares hooks)");
}

// A feature's `states` are compared with the rendered ids as written: an id
// holding a template, or one of a declaration the file does not have,
// switches nothing, and the apply says so in a warning naming the id; an id
// that is there is dropped with its feature off and logs nothing.
TEST_F(ExecutorTest, FeatureStatesNamingNoDeclarationAreLogged) {
  struct Row {
    std::string states;
    std::vector<std::string> run;
    std::vector<std::string> warned;
  };
  // In the second row the template would render to file:/etc/motd, since the greeting is motd, but
  // the text is compared unrendered: nothing is dropped and both declarations run. The third row
  // shows that one unknown id does not stop pkg:nginx from being dropped.
  const std::vector<Row> rows = {
      {R"(["pkg:nginx"])", {"file:/etc/motd"}, {}},
      {R"(["file:/etc/{{ .Params.greeting }}"])", {"file:/etc/motd", "pkg:nginx"},
       {"file:/etc/{{ .Params.greeting }}"}},
      {R"(["pkg:apache", "pkg:nginx"])", {"file:/etc/motd"}, {"pkg:apache"}},
  };
  for (const auto& row : rows) {
    qmhub::testing::CapturedLog cap;
    ex_.Log = cap.log;
    Manifest m = load("features: {extra: {default: true, states: " + row.states + "}}\n");
    auto out = ex_.Apply(ctx_, m, {.Inputs = {{"greeting", "motd"}}, .Disable = {"extra"}});
    ASSERT_TRUE(out.ok()) << row.states << ": " << out.Error.message();
    EXPECT_EQ(runner_->last, row.run) << row.states;
    std::vector<std::string> warned;
    for (const auto& r : cap.Records("blueprint: feature state matches no declaration")) {
      EXPECT_EQ(r.value("level", ""), "WARN") << row.states;
      EXPECT_EQ(r.value("feature", ""), "extra") << row.states;
      EXPECT_EQ(r.value("blueprint", ""), "web") << row.states;
      warned.push_back(r.value("state", ""));
    }
    EXPECT_EQ(warned, row.warned) << row.states;
  }
}

// ---- end to end on the state engine ----

TEST(ExecutorEndToEnd, FileModule) {
  BlueprintDir dir;
  qmhub::testing::TempDir target;
  dir.Write("init.yaml",
            "file:\n  {{ .Params.dir }}/motd:\n    state: present\n"
            "    content: \"{{ .Params.greeting }}\"\n");
  dir.Manifest(
      "metadata: {name: motd, version: 1.0.0}\nentrypoints: {default: init.yaml}\n"
      "parameters:\n  dir: {type: string, required: true}\n  greeting: {type: string, default: hi}\n"
      "outputs: {path: {value: \"{{ .Params.dir }}/motd\"}}\n");
  auto m = Load(dir.path());
  ASSERT_TRUE(m) << m.error().message();

  auto registry = statemgmt::NewRegistry();
  ASSERT_TRUE(registry->Register("file", [] { return statemgmt::file::New(); }));
  // The engine gets a bare pointer to the registry, which is declared before the executor and so
  // outlives it. No NewID is set: the store refuses a run without an ID, so a successful apply
  // shows that the executor made one up.
  Executor ex{.StateRunner = NewEngineStateRunner(statemgmt::NewRunner(registry.get())),
              .Store = NewMemoryAppliedStore()};
  ApplyOptions opts{.Inputs = {{"dir", target.path()}, {"greeting", "hello"}}};
  auto first = ex.Apply(Context(), *m, opts);
  ASSERT_TRUE(first.ok()) << first.Error.message();
  EXPECT_EQ(first.Result->Status, "succeeded");
  EXPECT_EQ(first.Result->Report.Total, 1);
  EXPECT_EQ(first.Result->Report.Changed, 1);
  EXPECT_EQ(first.Result->Report.Failed, 0);
  EXPECT_EQ(first.Result->Outputs->at("path"), target.path() + "/motd");
  EXPECT_EQ(*ReadFile(target.path() + "/motd"), "hello");

  auto second = ex.Apply(Context(), *m, opts);
  ASSERT_TRUE(second.ok()) << second.Error.message();
  // Same options, same content: the declaration still counts in Total but has nothing to change.
  EXPECT_EQ(second.Result->Report.Changed, 0);
  EXPECT_EQ(second.Result->Report.Total, 1);

  // A failing declaration surfaces as the run's error.
  auto bad = ex.Apply(Context(), *m, {.Inputs = {{"dir", target.path() + "/no/such/dir"}}});
  // The engine's runner reports this as an error, not as a count in the report, so no result comes
  // back.
  EXPECT_TRUE(bad.Error.message().starts_with("blueprint: run entrypoint \"\": ")) << bad.Error.message();
  EXPECT_FALSE(bad.Result);
}

TEST_F(ExecutorTest, ConcurrentApplies) {
  Manifest m = load("");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::atomic<int> id{0};
  // Replaces the fixture's plain counter, which eight threads would race on. id is held by
  // reference, which works because the threads are joined before it goes out of scope.
  ex_.NewID = [&id] { return "c-" + std::to_string(id.fetch_add(1)); };
  for (int i = 0; i < 8; ++i) {
    // i is copied, as the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      auto out = ex_.Apply(ctx_, m, {.Inputs = {{"greeting", "t" + std::to_string(i)}}});
      if (out.ok()) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  auto all = runs();
  ASSERT_EQ(all.size(), 8u);
  std::set<std::string> greetings;
  for (const auto& r : all) greetings.insert(r.Params.at("greeting").AsString());
  // Eight different greetings, t0 to t7, show that no record overwrote another and no apply picked
  // up another's input.
  EXPECT_EQ(greetings.size(), 8u);
}

}  // namespace
}  // namespace qmhub::blueprint
