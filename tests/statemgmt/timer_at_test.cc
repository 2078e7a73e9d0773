// The systemd_timer and at modules against the stateful stand-ins of
// systemctl and at under a temporary root, and without the tools.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/at/at.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/timer/timer.h"

namespace qmhub::statemgmt {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::StandinTools;
using testing::TempDir;
using testing::TempRoot;
using testing::WriteAll;

const std::string kBackupUnit =
    "# Managed by quillmar-hub. Do not edit.\n"
    "[Unit]\n"
    "Description=Quillmar-managed timer backup\n"
    "\n"
    "[Timer]\n"
    "OnCalendar=daily\n"
    "Unit=backup.service\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

DeclarationPtr timerDecl(const std::string& name, const std::string& state, Params p = {}) {
  return NewDeclaration("systemd_timer", name, state, std::move(p));
}
DeclarationPtr atDecl(const std::string& name, const std::string& state, Params p = {}) {
  return NewDeclaration("at", name, state, std::move(p));
}

template <class M>
void expectTexts(M& m, const std::vector<std::tuple<DeclarationPtr, std::string>>& cases) {
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    auto st = m.Validate(*d);
    if (want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), want);
    }
  }
}

// ---- systemd_timer ----

TEST(TimerParamsTest, RenderingAndTexts) {
  auto p = timer::parseParams(timerDecl("backup", "present", {{"on_calendar", "daily"}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(timer::renderTimerUnit(*p), kBackupUnit);
  p->Persistent = true;
  p->OnCalendar = " Mon *-*-* 03:00 ";
  EXPECT_NE(timer::renderTimerUnit(*p).find("OnCalendar= Mon *-*-* 03:00 \nPersistent=true\nUnit="),
            std::string::npos);

  timer::TimerModule m(timer::defaultProvider(host::RootedHost("/nonexistent")));
  const std::string re = "(must match ^[a-zA-Z0-9_.@:-]+$)";
  expectTexts(m, {
      {timerDecl("a@b:c.d-e_f", "present", {{"on_calendar", "daily"}}), ""},
      {timerDecl("backup", "absent", {{"enable", false}}), ""},
      {timerDecl("a/b", "present", {{"on_calendar", "daily"}}), "invalid timer name \"a/b\" " + re},
      {timerDecl("a b", "absent"), "invalid timer name \"a b\" " + re},
      {timerDecl("backup", "absent", {{"persistent", false}}),
       "state=absent cannot carry attribute params: [persistent]"},
      {timerDecl("backup", "absent", {{"description", ""}, {"on_calendar", "x"}}),
       "state=absent cannot carry attribute params: [on_calendar description]"},
      {timerDecl("backup", "present"), "state=present requires on_calendar"},
      {timerDecl("backup", "present", {{"on_calendar", "a\nb"}}), "on_calendar must be a single line"},
      {timerDecl("backup", "present", {{"on_calendar", "daily"}, {"service", "x y"}}),
       "invalid service unit \"x y\" " + re},
      {timerDecl("backup", "present", {{"on_calendar", "daily"}, {"description", "a\rb"}}),
       "description must be a single line"},
      {timerDecl("backup", "present", {{"on_calendar", "daily"}, {"enable", "yes"}}),
       "enable: expected bool, got string"},
      {timerDecl("backup", "running"), "invalid state \"running\""},
  });
}

TEST(TimerParamsTest, ShowTables) {
  struct Case {
    std::string out;
    bool exists, enabled, active;
    std::string err;
  };
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", true, true, true, ""},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=static\n", true, true, true, ""},
      {"  LoadState=loaded\n\nActiveState=inactive\nUnitFileState=\n", true, false, false, ""},
      {"LoadState=masked\nActiveState=active\nUnitFileState=enabled\n", true, false, false, ""},
      {"LoadState=not-found\nActiveState=inactive\n", false, false, false, ""},
      {"LoadState=bad-setting\n", false, false, false, ""},
      {"LoadState=x\nLoadState=loaded\nUnitFileState=generated\n", true, false, false, ""},
      {"LoadState=weird\n", false, false, false,
       "systemctl show: unknown LoadState \"weird\" for backup.timer"},
      {"LoadState=loaded\nUnitFileState=odd\n", false, false, false,
       "systemctl show: unknown UnitFileState \"odd\" for backup.timer"},
      {"ActiveState=active\n", false, false, false,
       "systemctl show: missing LoadState for backup.timer"},
      {"LoadState=loaded\nno equals here\n", false, false, false,
       "systemctl show: unexpected line \"no equals here\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto s = timer::parseShow("backup.timer", c.out);
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Exists, c.exists);
    EXPECT_EQ(s->Enabled, c.enabled);
    EXPECT_EQ(s->Active, c.active);
  }
}

// The stateful systemctl stand-in, each call also logged as one line.
class TimerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.AddSystemctl(unitDir());
    fs::rename(tools_.bin() + "/systemctl", tools_.bin() + "/systemctl.state");
    tools_.AddScript("systemctl", "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\nexec '" +
                                      tools_.bin() + "/systemctl.state' \"$@\"\n");
    m_ = timer::New(root_.Host(&tools_));
  }
  std::string unitDir() const { return root_.path("/etc/systemd/system"); }
  std::string unitFile() const { return unitDir() + "/backup.timer"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(log_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void clearCalls() { fs::remove(log_); }
  ApplyReply apply(const DeclarationPtr& d) { return m_->Apply(Context::Background(), *d); }
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto c = m_->Check(Context::Background(), *d);
    EXPECT_TRUE(c) << c.error().message();
    return c && *c ? **c : ModuleCheckResult{};
  }

  TempRoot root_;
  StandinTools tools_;
  TempDir logDir_;
  std::string log_ = logDir_ / "systemctl.log";
  std::unique_ptr<Module> m_;
};

TEST_F(TimerModuleTest, FreshPresentWritesReloadsAndEnables) {
  auto d = timerDecl("backup", "present", {{"on_calendar", "daily"}});
  EXPECT_EQ(check(d).Diff, "timer unit backup.timer missing");
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "wrote backup.timer + enabled+started");
  EXPECT_EQ(r.Result->Comment, "applied");
  EXPECT_EQ(ReadAll(unitFile()), kBackupUnit);
  EXPECT_FALSE(fs::exists(unitFile() + ".quillmar.tmp"));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "daemon-reload",
                         "show backup.timer -p LoadState -p ActiveState -p UnitFileState",
                         "enable --now backup.timer"}));
  EXPECT_TRUE(check(d).Matches);
  EXPECT_EQ(apply(d).Result->Comment, "already converged");
}

TEST_F(TimerModuleTest, PersistentDisableHandEditAndAbsent) {
  ASSERT_TRUE(apply(timerDecl("backup", "present", {{"on_calendar", "daily"}})).ok());

  auto pers = apply(timerDecl("backup", "present", {{"on_calendar", "daily"}, {"persistent", true}}));
  ASSERT_TRUE(pers.ok()) << pers.Err.message();
  EXPECT_EQ(pers.Result->Diff, "wrote backup.timer");
  EXPECT_NE(ReadAll(unitFile()).find("Persistent=true\n"), std::string::npos);

  clearCalls();
  auto off = timerDecl("backup", "present",
                       {{"on_calendar", "daily"}, {"persistent", true}, {"enable", false}});
  EXPECT_EQ(check(off).Diff, "timer backup.timer: enabled=true active=true; want disabled+inactive");
  auto r = apply(off);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "disabled+stopped backup.timer");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "show backup.timer -p LoadState -p ActiveState -p UnitFileState",
                         "show backup.timer -p LoadState -p ActiveState -p UnitFileState",
                         "disable --now backup.timer"}));

  WriteAll(unitFile(), kBackupUnit + "# edited\n");
  EXPECT_EQ(check(off).Diff, "timer unit backup.timer content differs");
  ASSERT_TRUE(apply(off).ok());
  EXPECT_EQ(ReadAll(unitFile()).find("# edited"), std::string::npos);

  // A failing disable keeps the unit file.
  tools_.AddScript("systemctl", "#!/bin/sh\necho \"Failed to disable unit\" >&2\nexit 1\n");
  m_ = timer::New(root_.Host(&tools_));
  auto gone = apply(timerDecl("backup", "absent"));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.Err.message().starts_with("disable timer backup.timer: ")) << gone.Err.message();
  EXPECT_FALSE(gone.Result->Success);
  EXPECT_TRUE(gone.Result->Diff.empty());
  EXPECT_TRUE(fs::exists(unitFile()));
}

TEST_F(TimerModuleTest, AbsentDisablesRemovesAndReloads) {
  ASSERT_TRUE(apply(timerDecl("backup", "present", {{"on_calendar", "daily"}})).ok());
  clearCalls();
  auto d = timerDecl("backup", "absent", {{"enable", true}});
  EXPECT_EQ(check(d).Diff, "timer unit backup.timer present; want absent");
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "removed timer unit backup.timer");
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"disable --now backup.timer", "daemon-reload"}));
  EXPECT_TRUE(check(d).Matches);
}

TEST(TimerWithoutSystemctlTest, AbsentMatchesAndPresentFails) {
  TempRoot root;
  auto h = root.Host();
  h->path = root.path("/no-tools");
  auto m = timer::New(h);
  auto absent = m->Check(Context::Background(), *timerDecl("backup", "absent"));
  ASSERT_TRUE(absent);
  EXPECT_TRUE((*absent)->Matches);
  auto present = m->Check(Context::Background(), *timerDecl("backup", "present", {{"on_calendar", "daily"}}));
  ASSERT_TRUE(present);
  EXPECT_EQ((*present)->Diff, "timer unit backup.timer missing");
  auto r = m->Apply(Context::Background(), *timerDecl("backup", "present", {{"on_calendar", "daily"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(), "systemd_timer: systemd not found on this host (systemctl not on PATH)");
  EXPECT_FALSE(fs::exists(root.path("/etc/systemd/system/backup.timer")));
}

// The rendering as systemd itself reads it (read-only: nothing is loaded).
TEST(TimerUnitVerifyTest, SystemdAnalyzeAcceptsTheRendering) {
  const char* tool = "/usr/bin/systemd-analyze";
  if (!fs::exists(tool)) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  TempDir dir;
  WriteAll(dir / "backup.service", "[Service]\nExecStart=/bin/true\n");
  auto verify = [&](const std::string& calendar) {
    auto p = timer::parseParams(timerDecl("backup", "present", {{"on_calendar", calendar}}).get());
    EXPECT_TRUE(p);
    WriteAll(dir / "backup.timer", timer::renderTimerUnit(*p));
    const std::string cmd = std::string(tool) + " verify '" + (dir / "backup.timer") +
                            "' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  EXPECT_EQ(verify("daily"), 0);
  EXPECT_NE(verify("bogus"), 0);
}

// ---- at ----

TEST(AtParamsTest, TextsListingAndOneLine) {
  at::AtModule m(at::defaultProvider(host::RootedHost("/nonexistent")));
  expectTexts(m, {
      {atDecl("remind", "present", {{"command", "echo hi"}, {"time", "now"}, {"queue", "Z"}}), ""},
      {atDecl("remind", "present", {{"command", "echo hi"}, {"time", "now"}, {"queue", ""}}), ""},
      {atDecl("remind", "absent", {{"queue", "b"}}), ""},
      {atDecl("remind", "present", {{"command", "x"}, {"time", "now"}, {"queue", "ab"}}),
       "invalid queue \"ab\" (must be a single letter)"},
      {atDecl("remind", "present", {{"command", "x"}, {"time", "now"}, {"queue", "1"}}),
       "invalid queue \"1\" (must be a single letter)"},
      {atDecl("remind", "present", {{"command", "x"}, {"time", "now"}, {"queue", 1}}),
       "queue: expected a single letter, got int"},
      {atDecl("#r", "absent"), "invalid at job identifier \"#r\" (no newlines; must not start with '#')"},
      {atDecl("r \t", "absent"), "invalid at job identifier \"r \\t\" (must not end in blanks or tabs)"},
      {atDecl("r", "absent", {{"time", "now"}, {"command", "x"}}),
       "state=absent cannot carry attribute params: [command time]"},
      {atDecl("r", "present", {{"time", "now"}}), "state=present requires command"},
      {atDecl("r", "present", {{"command", "x"}, {"time", " "}}), "state=present requires time"},
      {atDecl("r", "present", {{"command", "x"}, {"time", "now\n"}}), "time must be a single line"},
      {atDecl("r", "queued"), "invalid state \"queued\""},
  });
  EXPECT_EQ(at::parseAtq("Job\tDate\n3\tTue a root\n\n x\n12 Wed b root\nabc 1\n"),
            (std::vector<std::string>{"3", "12"}));
  EXPECT_EQ(at::oneline("  echo a \n echo b\n"), "echo a …");
  EXPECT_EQ(at::oneline(" echo a \n"), "echo a");
  auto p = at::parseParams(atDecl("remind", "present", {{"command", "a\nb\n\n\n"}, {"time", "now"}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(at::jobScript(*p), "# quillmar-at: remind\na\nb\n");
}

class AtModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.AddAtQueue();
    m_ = at::New(root_.Host(&tools_));
  }
  ApplyReply apply(const DeclarationPtr& d) { return m_->Apply(Context::Background(), *d); }
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto c = m_->Check(Context::Background(), *d);
    EXPECT_TRUE(c) << c.error().message();
    return c && *c ? **c : ModuleCheckResult{};
  }
  // Queues a script the way a hand-submitted job would be.
  void submit(const std::string& script) {
    auto r = host::RunCommand(Context::Background(), *root_.Host(&tools_),
                              host::Command{.program = tools_.bin() + "/at",
                                            .args = {"-q", "a", "now"},
                                            .stdin_data = script});
    ASSERT_TRUE(r) << r.error().message();
  }

  TempRoot root_;
  StandinTools tools_;
  std::unique_ptr<Module> m_;
};

TEST_F(AtModuleTest, SubmitsOnceThenMatches) {
  auto d = atDecl("remind", "present", {{"command", "echo hi"}, {"time", "now + 1 hour"}});
  EXPECT_EQ(check(d).Diff,
            "no at-job tagged \"remind\" queued → submit \"echo hi\" at \"now + 1 hour\"");
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "queued at-job tagged \"remind\" for \"now + 1 hour\"");
  auto jobs = tools_.AtJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.begin()->second, "# quillmar-at: remind\necho hi\n");
  EXPECT_EQ(apply(d).Result->Comment, "already converged");
  // Another command for the same tag still matches while the job is queued.
  EXPECT_TRUE(check(atDecl("remind", "present", {{"command", "echo other"}, {"time", "now"}})).Matches);

  auto multi = atDecl("multi", "present", {{"command", "echo a\necho b"}, {"time", "now"}});
  EXPECT_EQ(check(multi).Diff, "no at-job tagged \"multi\" queued → submit \"echo a …\" at \"now\"");
}

TEST_F(AtModuleTest, AbsentRemovesEveryTaggedJobInListingOrder) {
  submit("#!/bin/sh\n# other\n");                  // 1
  submit("echo x\n");                               // 2
  submit("#!/bin/sh\n  # quillmar-at: remind  \nx\n");  // 3: found through trimmed lines
  for (int i = 0; i < 3; ++i) submit("y\n");        // 4..6
  submit("# quillmar-at: remind\ny\n");             // 7
  auto d = atDecl("remind", "absent");
  EXPECT_EQ(check(d).Diff, "at-job(s) 3, 7 tagged \"remind\" queued; want absent");
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "removed at-job(s) 3, 7 tagged \"remind\"");
  auto jobs = tools_.AtJobs();
  EXPECT_EQ(jobs.size(), 5u);
  EXPECT_FALSE(jobs.contains(3));
  EXPECT_FALSE(jobs.contains(7));
  EXPECT_TRUE(check(d).Matches);
}

TEST(AtWithoutToolTest, PresentFailsAbsentMatches) {
  TempRoot root;
  auto h = root.Host();
  h->path = root.path("/no-tools");
  auto m = at::New(h);
  auto r = m->Apply(Context::Background(),
                    *atDecl("remind", "present", {{"command", "echo hi"}, {"time", "now"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(),
            "submit at-job: at: the `at` binary was not found on PATH (install the `at` package)");
  EXPECT_TRUE(r.Result->Diff.empty());
  auto c = m->Check(Context::Background(), *atDecl("remind", "absent"));
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Matches);
}

struct TimerTraits {
  using Type = timer::TimerModule;
  static constexpr std::string_view kName = "systemd_timer";
  static std::unique_ptr<Module> New() { return timer::New(); }
  static DeclarationPtr Valid() { return timerDecl("backup", "present", {{"on_calendar", "daily"}}); }
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    WriteAll(root.path("/etc/systemd/system/backup.timer"), kBackupUnit);
    return {Valid(), timerDecl("backup", "absent"), timerDecl("other", "present", {{"on_calendar", "daily"}})};
  }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    auto h = root.Host();
    h->path = root.path("/no-tools");
    return timer::New(h);
  }
};

struct AtTraits {
  using Type = at::AtModule;
  static constexpr std::string_view kName = "at";
  static std::unique_ptr<Module> New() { return at::New(); }
  static DeclarationPtr Valid() {
    return atDecl("remind", "present", {{"command", "echo hi"}, {"time", "now + 1 hour"}});
  }
};

}  // namespace
}  // namespace qmhub::statemgmt

namespace qmhub::statemgmt::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Timer, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::TimerTraits>);
INSTANTIATE_TYPED_TEST_SUITE_P(At, ModuleConformanceTest, ::testing::Types<qmhub::statemgmt::AtTraits>);
}  // namespace qmhub::statemgmt::testing
