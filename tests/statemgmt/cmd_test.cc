/*
 * Runs shell commands through the cmd module and checks what comes back: exit codes, captured
 * output, time-outs, environment, working directory and the guards that decide whether a command
 * is needed. Parameter texts are checked through Validate alone, while the fixture tests call
 * Apply, Check and Test directly with real processes in a temporary directory. The last fixture
 * puts the same module behind a registry and a runner, so the outcome also depends on the check
 * made after the command. Files that commands touch serve as evidence that something ran or was
 * skipped.
 */
#include "statemgmt/modules/cmd/cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kit/result_testing.h"
#include "kit/text.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/registry.h"
#include "statemgmt/runner.h"

namespace qmhub::statemgmt::testing {
namespace {

using qmhub::testing::errText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The state is fixed to "run", and the command travels as a parameter, so the declaration name is
// just a label here.
DeclarationPtr cmdDecl(Params params, std::string name = "job") {
  return NewDeclaration("cmd", std::move(name), "run", std::move(params));
}

struct CmdTraits {
  using Type = cmd::CmdModule;
  static constexpr std::string_view kName = "cmd";
  static std::unique_ptr<Module> New() { return cmd::New(); }
  // A guard is needed even in the plainest valid declaration, because state=run without one is
  // refused.
  static DeclarationPtr Valid() { return cmdDecl({{"command", "true"}, {"onlyif", "/bin/true"}}); }
  // The root can be ignored because the declarations from OnRoot already carry full paths below
  // it.
  static std::unique_ptr<Module> NewOnRoot(const TempRoot&) { return cmd::New(); }
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    WriteAll(root.path("/marker"), "x");
    std::vector<DeclarationPtr> out;
    // The marker exists, so creates reports the work as done and the touch is not needed.
    out.push_back(
        cmdDecl({{"command", "touch " + root.path("/made")}, {"creates", root.path("/marker")}}));
    // All three guards ask for a run: /missing is absent, the onlyif test finds the marker, and
    // the unless test fails as long as /made is absent. A check that ran the command by mistake
    // would leave /made behind.
    out.push_back(cmdDecl({{"command", "touch " + root.path("/made")},
                           {"creates", root.path("/missing")},
                           {"onlyif", "test -f " + root.path("/marker")},
                           {"unless", "test -f " + root.path("/made")}}));
    return out;
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Cmd, ModuleConformanceTest, ::testing::Types<CmdTraits>);

TEST(CmdParamsTest, ParseAndValidate) {
  const std::string no_guard =
      "state=run requires at least one guard (unless / onlyif / creates) for idempotency; use "
      "`onlyif: /bin/true` to opt into always-run";
  struct Case {
    Params params;
    std::string want;  // empty: accepted
  };
  // The limits 0 and 3600 are accepted, and -1 and 3601 are refused. A double passes when it is
  // whole, so 30.0 is taken and 30.5 is not. The cwd and runas rows have no guard either, yet they
  // expect their own message, so type errors and unknown names must be reported before the guard
  // rule.
  const std::vector<Case> cases = {
      {{{"command", "true"}}, no_guard},
      {{{"command", "true"}, {"onlyif", "/bin/true"}}, ""},
      {{{"command", "true"}, {"creates", "/x"}, {"timeout_seconds", 30.0}}, ""},
      {{{"command", "true"}, {"creates", "/x"}, {"timeout_seconds", 0}}, ""},
      {{{"command", "true"}, {"creates", "/x"}, {"timeout_seconds", 3600}}, ""},
      {{{"command", "true"}, {"creates", "/x"}, {"timeout_seconds", 30.5}},
       "timeout_seconds: expected integer, got 30.5"},
      {{{"command", "true"}, {"creates", "/x"}, {"timeout_seconds", "30"}},
       "timeout_seconds: expected integer, got string"},
      {{{"command", "true"}, {"creates", "/x"}, {"timeout_seconds", -1}},
       "timeout_seconds out of range [0, 3600]: -1"},
      {{{"command", "true"}, {"creates", "/x"}, {"timeout_seconds", 3601}},
       "timeout_seconds out of range [0, 3600]: 3601"},
      {{{"command", "true"}, {"creates", "/x"}, {"shell", "/bin/bash"}},
       "shell \"/bin/bash\" not supported in v1.0; only \"/bin/sh\" (alternate shells are v1.x)"},
      {{{"command", "true"}, {"creates", "x"}}, "creates must be an absolute path; got \"x\""},
      {{{"onlyif", "true"}}, "command is required"},
      {{{"command", 5}}, "command: expected string, got int"},
      {{{"command", "true"}, {"cwd", true}}, "cwd: expected string, got bool"},
      {{{"command", "true"}, {"unless", Dynamic()}}, "unless: expected string, got <nil>"},
      {{{"command", "true"}, {"creates", "/x"}, {"env", "A=1"}}, "env: expected map, got string"},
      {{{"command", "true"}, {"creates", "/x"}, {"env", Dynamic::Map{{"A", 1}}}},
       "env[A]: expected string value, got int"},
      {{{"command", "true"}, {"creates", "/x"}, {"env", Dynamic::Map{}}}, ""},
      {{{"command", "true"}, {"runas", "root"}},
       "unknown param \"runas\" (allowed: command, cwd, env, timeout_seconds, unless, onlyif, "
       "creates, shell, severity)"},
  };
  auto m = cmd::New();
  for (const auto& c : cases) {
    auto st = AsValidatable(*m)->Validate(*cmdDecl(c.params));
    // An accepted declaration reads as "ok" from errText, so the empty want is mapped to that. The
    // printed parameters tell which row failed.
    EXPECT_EQ(errText(st), c.want.empty() ? "ok" : c.want) << Dynamic(c.params).Plain();
  }
}

class CmdModuleTest : public ::testing::Test {
 protected:
  // Goes straight to Apply without Validate, so a test has to pass parameters that are already
  // valid.
  ApplyReply apply(Params p) { return m_->Apply(Context::Background(), *cmdDecl(std::move(p))); }
  Result<std::optional<ModuleCheckResult>> check(Params p) {
    return m_->Check(Context::Background(), *cmdDecl(std::move(p)));
  }
  std::string p(const std::string& rel) const { return tmp_ / rel; }

  TempDir tmp_;
  std::unique_ptr<Module> m_ = cmd::New();
};

TEST_F(CmdModuleTest, ApplyOutcomes) {
  // The two streams are captured apart, and the line feed that echo adds is trimmed before
  // quoting.
  auto ok = apply({{"command", "echo out; echo err >&2"}, {"onlyif", "true"}});
  ASSERT_TRUE(ok.ok()) << ok.Err.message();
  EXPECT_TRUE(ok.Result->Success);
  EXPECT_TRUE(ok.Result->Changed);
  EXPECT_EQ(ok.Result->Comment, "exit=0 stdout=\"out\" stderr=\"err\"");
  EXPECT_EQ(ok.Result->Diff, ok.Result->Comment);

  // A failing command fills both halves of the reply: Err for the caller and a Result that still
  // holds the output. The empty stderr is left out of the comment.
  auto three = apply({{"command", "echo nope; exit 3"}, {"onlyif", "true"}});
  EXPECT_EQ(three.Err.message(), "command exited 3");
  ASSERT_TRUE(three.Result);
  EXPECT_FALSE(three.Result->Success);
  EXPECT_FALSE(three.Result->Changed);
  EXPECT_EQ(three.Result->Comment, "exit=3 stdout=\"nope\"");

  // $$ is the shell's own process id, so the shell dies by a signal and has no exit code. That
  // reads as -1, not as the 137 another shell would report.
  auto killed = apply({{"command", "kill -9 $$"}, {"onlyif", "true"}});
  EXPECT_EQ(killed.Err.message(), "command exited -1");
  EXPECT_EQ(killed.Result->Comment, "exit=-1");

  // A time-out also gives exit -1, so the "(timed out)" mark is what tells it from a death by
  // signal.
  auto slow = apply({{"command", "sleep 5"}, {"onlyif", "true"}, {"timeout_seconds", 1}});
  EXPECT_EQ(slow.Err.message(), "command timed out after 1s");
  EXPECT_EQ(slow.Result->Comment, "exit=-1 (timed out)");
  EXPECT_FALSE(slow.Result->Success);

  // A background child that keeps the output open holds the run neither
  // past the time-out nor past the shell's own end.
  auto held =
      apply({{"command", "sleep 60 & sleep 60"}, {"onlyif", "true"}, {"timeout_seconds", 1}});
  EXPECT_EQ(held.Err.message(), "command timed out after 1s");
  // The shell ends right after echo while the sleeping child still holds the write end of stdout.
  // Waiting for end of file would take a minute, so Apply has to go by the shell's exit.
  auto left = apply({{"command", "sleep 60 & echo started"}, {"onlyif", "true"}});
  EXPECT_TRUE(left.ok()) << left.Err.message();
  EXPECT_EQ(left.Result->Comment, "exit=0 stdout=\"started\"");
}

TEST_F(CmdModuleTest, EnvironmentDirectoryAndInput) {
  std::filesystem::create_directory(p("work"));
  // The closing cat shows that the command's input is already at its end: it prints nothing and
  // returns at once. On an input left open it would wait until the time-out.
  auto r = apply({{"command", "pwd; echo \"$GREETING\"; test -n \"$PATH\" && echo path; cat"},
                  {"cwd", p("work")},
                  {"env", Dynamic::Map{{"GREETING", "hi there"}}},
                  {"onlyif", "true"}});
  ASSERT_TRUE(r.ok()) << r.Err.message();
  // The temporary directory may be reached through a link, so the expected path is resolved first.
  // Quote escapes the line feeds, which keeps the comment on one line.
  EXPECT_EQ(r.Result->Comment,
            "exit=0 stdout=" +
                Quote(std::filesystem::canonical(p("work")).string() + "\nhi there\npath"));
}

// The server's own settings and secrets never reach a command; a variable
// the declaration sets does.
TEST_F(CmdModuleTest, TheServersSettingsStayOutOfTheCommand) {
  ::setenv("QMHUB_CMD_TEST_SECRET", "server secret", 1);
  // With no match, grep -c prints 0 but exits 1. The echo after it sets the status of the whole
  // command, so the run still ends with exit 0.
  auto r = apply({{"command", "env | grep -c '^QMHUB_' ; echo \"$MINE\""},
                  {"env", Dynamic::Map{{"MINE", "set"}}},
                  {"onlyif", "true"}});
  ::unsetenv("QMHUB_CMD_TEST_SECRET");
  // Asserted after the variable is removed, because a failed ASSERT leaves the test at once and
  // would keep it set for later tests in this process.
  ASSERT_TRUE(r.Result);
  EXPECT_EQ(r.Result->Comment, "exit=0 stdout=\"0\\nset\"");
}

TEST_F(CmdModuleTest, OutputIsCapped) {
  // Produces 102400 letters. The comment shows 197 of them and three dots, 200 characters in all.
  auto r = apply({{"command", "head -c 102400 /dev/zero | tr '\\0' a"}, {"onlyif", "true"}});
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Comment, "exit=0 stdout=\"" + std::string(197, 'a') + "...\"");
  // The outcome is built by hand to reach the edge: exactly 200 characters are shown whole, and a
  // stderr of nothing but white space is dropped.
  cmd::commandOutcome o;
  o.ExitCode = 0;
  o.Stdout = std::string(200, 'b');
  o.Stderr = "  \n";
  EXPECT_EQ(o.String(), "exit=0 stdout=\"" + std::string(200, 'b') + "\"");
  // The same object is used again, so the blank stderr still applies. The tab comes out as an
  // escape inside the quotes.
  o.TimedOut = true;
  o.ExitCode = -1;
  o.Stdout = "tab\there";
  EXPECT_EQ(o.String(), "exit=-1 (timed out) stdout=\"tab\\there\"");
}

TEST_F(CmdModuleTest, AMissingDirectoryIsASetupFailure) {
  const std::string gone = p("gone");
  auto r = apply({{"command", "true"}, {"cwd", gone}, {"onlyif", "true"}});
  // The run fails before the shell starts, so the prefix differs from "command exited" and the
  // text names the directory.
  EXPECT_THAT(r.Err.message(), StartsWith("exec setup: "));
  EXPECT_THAT(r.Err.message(), HasSubstr(gone));
  ASSERT_TRUE(r.Result);
  EXPECT_EQ(r.Result->Comment, "exit=-1");
  // Guards run in the same cwd. Failing to start one is an error carrying the guard's name, not a
  // verdict, since nothing was learned about the host.
  for (const char* guard : {"onlyif", "unless"}) {
    auto c = check({{"command", "true"}, {"cwd", gone}, {guard, "true"}});
    ASSERT_FALSE(c) << guard;
    EXPECT_THAT(c.error().message(), StartsWith(std::string(guard) + ": exec setup: "));
  }
}

TEST_F(CmdModuleTest, Guards) {
  // Touched by guards that must be skipped, so its absence at the end proves that evaluation
  // stopped early.
  const std::string ran = p("guard-ran");
  // The link's target does not exist, so a test that followed links would call it missing.
  std::filesystem::create_symlink(p("nowhere"), p("dangling"));
  struct Case {
    Params params;
    bool matches;
    std::string diff;
  };
  // The order is creates, then onlyif, then unless, and the first guard that finds no need to run
  // ends the evaluation. Until then the findings are joined with "; ", as in "onlyif passed;
  // unless failed (exit=1)".
  const std::vector<Case> cases = {
      // A dangling link exists; the other guards are not run.
      {{{"creates", p("dangling")}, {"onlyif", "touch " + ran}, {"unless", "touch " + ran}},
       true,
       "creates " + Quote(p("dangling")) + " exists"},
      {{{"creates", p("absent")}, {"onlyif", "true"}},
       false,
       "creates " + Quote(p("absent")) + " missing; onlyif passed"},
      {{{"onlyif", "exit 2"}}, true, "onlyif failed (exit=2)"},
      {{{"unless", "exit 2"}}, false, "unless failed (exit=2)"},
      {{{"unless", "true"}}, true, "unless succeeded (already converged)"},
      {{{"onlyif", "true"}, {"unless", "exit 1"}}, false, "onlyif passed; unless failed (exit=1)"},
      {{{"onlyif", "exit 1"}, {"unless", "touch " + ran}}, true, "onlyif failed (exit=1)"},
      // A guard that times out reads as a non-zero exit.
      {{{"onlyif", "sleep 5"}, {"timeout_seconds", 1}}, true, "onlyif failed (exit=-1)"},
      {{{"unless", "sleep 5"}, {"timeout_seconds", 1}}, false, "unless failed (exit=-1)"},
  };
  for (const auto& c : cases) {
    Params params = c.params;
    // Added to each row so that a Check that ran the command itself would leave a file.
    params["command"] = "touch " + p("never");
    auto r = check(params);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Matches, c.matches) << (*r)->Diff;
    EXPECT_EQ((*r)->Diff, c.diff);
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_FALSE(std::filesystem::exists(p("never")));
}

// The guard is asked before and after Apply: the marker is missing at first, the command creates
// it, and the same declaration then tests as converged.
TEST_F(CmdModuleTest, TestAsksTheGuardsAgain) {
  const std::string marker = p("done");
  auto d = cmdDecl({{"command", "touch " + marker}, {"creates", marker}});
  auto before = m_->Test(Context::Background(), *d);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  ASSERT_TRUE(m_->Apply(Context::Background(), *d).ok());
  auto after = m_->Test(Context::Background(), *d);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

// The module in a run, as the state service runs it.
class CmdRunTest : public CmdModuleTest {
 protected:
  // The registry holds a factory, so the runner obtains its module by the name "cmd" that cmdDecl
  // puts in the declaration.
  void SetUp() override {
    ASSERT_TRUE(reg_->Register("cmd", [] { return cmd::New(); }));
  }
  // Builds a new runner for each call over the shared registry, so what carries over between runs
  // is the state of the files. One declaration must give one result; at(0) throws if there is
  // none.
  DeclarationResult runOne(Params params) {
    Runner r = NewRunner(reg_.get());
    auto [report, err] = r.Run(Context::Background(), {cmdDecl(std::move(params))});
    EXPECT_EQ(report.Results.size(), 1u);
    return report.Results.at(0);
  }
  std::unique_ptr<Registry> reg_ = NewRegistry();
};

TEST_F(CmdRunTest, AlwaysRunFormEndsChanged) {
  // The command appends, so the number of lines in this file is the number of times it ran.
  const std::string count = p("count");
  auto r = runOne({{"command", "echo x >> " + count}, {"onlyif", "/bin/true"}});
  // The guard still says "run" after the command has succeeded. For onlyif: /bin/true that must
  // not count as failed convergence, so the run ends changed.
  EXPECT_EQ(r.Outcome, Outcome::kChanged) << r.Error.message();
  EXPECT_EQ(ReadAll(count), "x\n");
  // And again on the next run: the guard still says run.
  r = runOne({{"command", "echo x >> " + count}, {"onlyif", "/bin/true"}});
  EXPECT_EQ(r.Outcome, Outcome::kChanged) << r.Error.message();
  EXPECT_EQ(ReadAll(count), "x\nx\n");
}

TEST_F(CmdRunTest, OtherGuardsKeepTheirVerdict) {
  const std::string marker = p("m");
  auto made = runOne({{"command", "touch " + marker}, {"creates", marker}});
  EXPECT_EQ(made.Outcome, Outcome::kChanged) << made.Error.message();
  auto again = runOne({{"command", "touch " + marker}, {"creates", marker}});
  EXPECT_EQ(again.Outcome, Outcome::kUnchanged);

  // An unless that still fails after the command says the work is not done.
  auto stuck = runOne({{"command", "true"}, {"unless", "false"}, {"onlyif", "true"}});
  // The command itself exits 0, but unless: false fails again when asked afterwards. The run
  // therefore fails with kErrTestReturnedFalse rather than ending changed.
  EXPECT_EQ(stuck.Outcome, Outcome::kFailed);
  EXPECT_TRUE(Is(stuck.Error, kErrTestReturnedFalse)) << stuck.Error.message();

  // A failing onlyif means there is nothing to do, which ends as unchanged and not as an error.
  auto skipped = runOne({{"command", "touch " + p("x")}, {"onlyif", "/bin/false"}});
  EXPECT_EQ(skipped.Outcome, Outcome::kUnchanged);
  EXPECT_FALSE(std::filesystem::exists(p("x")));
}

TEST(CmdSeverityTest, AlwaysMedium) {
  auto m = cmd::New();
  auto d = CmdTraits::Valid();
  EXPECT_EQ(AsDriftSeverity(*m)->DriftSeverity(*d, {false, "x"}), DriftSeverity::kMedium);
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
