// The cron module: its crontab text operations, its validation texts, and
// the module against the stateful crontab stand-in and without the tool.
#include "statemgmt/modules/cron/cron.h"

#include <gtest/gtest.h>

#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::cron {
namespace {

using testing::StandinTools;
using testing::TempRoot;

// The name becomes part of the marker comment in the crontab, which is how the job is found again.
DeclarationPtr job(const std::string& name, const std::string& state, Params p = {}) {
  return NewDeclaration("cron", name, state, std::move(p));
}

TEST(CronTextTest, LinesFindUpsertRemove) {
  EXPECT_TRUE(hostfiles::ContentLines("").empty());
  EXPECT_TRUE(hostfiles::ContentLines("\n\n").empty());
  EXPECT_EQ(hostfiles::ContentLines("a\r\n\nb\n\n"), (std::vector<std::string>{"a\r", "", "b"}));

  // Two markers for the same job: the first has trailing blanks and an empty line after it, the
  // second is followed by "old".
  const std::string tab = "x\n# quillmar-cron: j \t\n\n# quillmar-cron: j\nold\n";
  // The first marker wins and the line after it is the job line, even if it is empty. Found tells
  // such an empty job from a missing one.
  FoundJob f = findJob(tab, "j");
  EXPECT_TRUE(f.Found);
  EXPECT_EQ(f.Line, "");  // the blank line after the first marker
  EXPECT_FALSE(findJob(tab, "k").Found);
  // The line after the first marker is replaced, so the empty line becomes the job. The marker
  // keeps its trailing blanks, and the second pair is not touched.
  EXPECT_EQ(upsertJob(tab, "j", "* * * * * y"),
            "x\n# quillmar-cron: j \t\n* * * * * y\n# quillmar-cron: j\nold\n");
  // Both markers go together with the line after each, which leaves x alone.
  EXPECT_EQ(removeJob(tab, "j"), "x\n");
  EXPECT_EQ(removeJob("# quillmar-cron: j\n* * * * * y\n", "j"), "");
  // A marker as the last line gets its job line after it.
  EXPECT_EQ(upsertJob("# quillmar-cron: j", "j", "@daily z"), "# quillmar-cron: j\n@daily z\n");
  // Empty lines at the end are dropped before the marker is appended, so no gap builds up.
  EXPECT_EQ(upsertJob("a\n\n\n", "j", "@daily z"), "a\n# quillmar-cron: j\n@daily z\n");
  // Runs of blanks and tabs become one space, so two spellings of a schedule give the same line.
  EXPECT_EQ(canonSchedule(" 0  3 *\t* * "), "0 3 * * *");
}

TEST(CronValidateTest, Texts) {
  struct Case {
    std::string name;
    std::string state;
    Params params;
    std::string want;
  };
  // A blank text counts as not given: a schedule of blanks is missing for present, and a command
  // of one blank is allowed for absent. Names follow from the marker line: a line feed would split
  // it, and trailing blanks are ignored when it is read back. A user becomes an argument of
  // crontab -u, where a leading dash could be taken for an option.
  const Case cases[] = {
      {"backup", "present", {{"schedule", "0 3 * * *"}, {"command", "b"}}, ""},
      {"b", "present", {{"schedule", "@midnight"}, {"command", "b"}, {"user", "_svc-1"}}, ""},
      {"b",
       "present",
       {{"schedule", "0 3 * * * *"}, {"command", "b"}},
       "schedule: expected 5 fields or an @-shortcut, got 6"},
      {"b",
       "present",
       {{"schedule", "@Daily"}, {"command", "b"}},
       "schedule: unknown special schedule \"@Daily\""},
      {"b", "present", {{"schedule", "@daily"}}, "state=present requires command"},
      {"b", "present", {{"command", "b"}, {"schedule", "  "}}, "state=present requires schedule"},
      {"b",
       "present",
       {{"schedule", "@daily"}, {"command", "a\nb"}},
       "command must be a single line"},
      {"b",
       "absent",
       {{"schedule", "@daily"}},
       "state=absent cannot carry attribute params: [schedule]"},
      {"b",
       "absent",
       {{"schedule", "@daily"}, {"command", "x"}},
       "state=absent cannot carry attribute params: [command schedule]"},
      {"b", "absent", {{"command", " "}}, ""},
      {"b",
       "absent",
       {{"user", "-bob"}},
       "invalid user \"-bob\" (must match ^[a-zA-Z0-9_][a-zA-Z0-9_-]*$)"},
      {"b",
       "absent",
       {{"user", "a.b"}},
       "invalid user \"a.b\" (must match ^[a-zA-Z0-9_][a-zA-Z0-9_-]*$)"},
      {"#b",
       "absent",
       {},
       "invalid cron job identifier \"#b\" (no newlines; must not start with '#')"},
      {"b\nc",
       "absent",
       {},
       "invalid cron job identifier \"b\\nc\" (no newlines; must not start with '#')"},
      {"b ", "absent", {}, "invalid cron job identifier \"b \" (must not end in blanks or tabs)"},
      {"b", "running", {}, "invalid state \"running\""},
      {"b", "present", {{"schedule", 5}}, "schedule: expected string, got int"},
      {"b",
       "present",
       {{"when", "x"}},
       "unknown param \"when\" (allowed: command, schedule, user, severity)"},
  };
  // The host can be null because Validate works from the declaration alone.
  CronModule m(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.state);
    auto st = m.Validate(*job(c.name, c.state, c.params));
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
}

class CronModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.AddCrontab();
    host_ = root_.Host(&tools_);
  }
  // A new module for each call shares the host but no memory of earlier calls, so what it knows
  // has to come from the crontab.
  std::unique_ptr<Module> module() { return New(host_); }

  TempRoot root_;
  StandinTools tools_;
  // Built from root_ and tools_, so it is declared after them and released first.
  std::shared_ptr<host::Host> host_;
  Context ctx_ = Context::Background();
};

TEST_F(CronModuleTest, PresentAppendsTheEntryAndLeavesEveryOtherLine) {
  const std::string before = "MAILTO=ops\n# keep me  \n*/5 * * * *\t/usr/bin/other \n\n";
  // The declaration below names no user, so the job goes to root's table.
  tools_.SetCrontab("root", before);
  auto d =
      job("backup", "present", {{"schedule", "0  3 * *\t*"}, {"command", " /usr/bin/backup "}});
  auto m = module();

  auto check = m->Check(ctx_, *d);
  ASSERT_TRUE(check && check->has_value()) << (check ? "" : check.error().message());
  EXPECT_FALSE((*check)->Matches);
  EXPECT_EQ((*check)->Diff, "job \"backup\": missing → \"0 3 * * * /usr/bin/backup\"");
  // Check may only read, so the table must still be the same text.
  EXPECT_EQ(tools_.Crontab("root"), before);

  auto applied = m->Apply(ctx_, *d);
  ASSERT_TRUE(applied.ok()) << applied.Err.message();
  EXPECT_TRUE(applied.Result->Success);
  EXPECT_TRUE(applied.Result->Changed);
  EXPECT_EQ(applied.Result->Comment, "applied");
  EXPECT_EQ(applied.Result->Diff, "job \"backup\": missing → \"0 3 * * * /usr/bin/backup\"");
  // The other lines keep their tabs and trailing blanks; just the empty line at the end is gone.
  // The new job line has single blanks in the schedule and a trimmed command.
  EXPECT_EQ(tools_.Crontab("root"),
            "MAILTO=ops\n# keep me  \n*/5 * * * *\t/usr/bin/other \n"
            "# quillmar-cron: backup\n0 3 * * * /usr/bin/backup\n");
  EXPECT_EQ(*m->Test(ctx_, *d), true);

  auto again = New(host_)->Apply(ctx_, *d);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.Result->Changed);
  EXPECT_EQ(again.Result->Comment, "already converged");

  // A hand-edited job line is put back.
  tools_.SetCrontab("root", "# quillmar-cron: backup\n0 3 * * *  /usr/bin/backup -x\n");
  // The marker still matches, so the job is found and its line is replaced rather than added a
  // second time. The old line appears in the text as it stood.
  auto fixed = m->Apply(ctx_, *d);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.Result->Diff,
            "job \"backup\": \"0 3 * * *  /usr/bin/backup -x\" → \"0 3 * * * /usr/bin/backup\"");
}

TEST_F(CronModuleTest, AMarkerTwicePresentRewritesTheFirstAbsentRemovesBoth) {
  const std::string twice =
      "# quillmar-cron: j\n1 1 * * * a\nkeep\n# quillmar-cron: j\n2 2 * * * b\n";
  tools_.SetCrontab("app", twice);
  auto present = job("j", "present", {{"schedule", "@daily"}, {"command", "c"}, {"user", "app"}});
  // The first pair is enough for present, so the second one keeps its old job line.
  ASSERT_TRUE(module()->Apply(ctx_, *present).ok());
  EXPECT_EQ(tools_.Crontab("app"),
            "# quillmar-cron: j\n@daily c\nkeep\n# quillmar-cron: j\n2 2 * * * b\n");

  auto absent = job("j", "absent", {{"user", "app"}});
  auto c = module()->Check(ctx_, *absent);
  ASSERT_TRUE(c && c->has_value());
  // Of the two entries, the line of the first is shown.
  EXPECT_EQ((*c)->Diff, "job \"j\" present (\"@daily c\"); want absent");
  ASSERT_TRUE(module()->Apply(ctx_, *absent).ok());
  EXPECT_EQ(tools_.Crontab("app"), "keep\n");
  EXPECT_EQ(*module()->Test(ctx_, *absent), true);

  // Removing the last entry installs an empty crontab.
  tools_.SetCrontab("app", "# quillmar-cron: j\n@daily c\n");
  ASSERT_TRUE(module()->Apply(ctx_, *absent).ok());
  // The last entry is gone, so the result is an empty table and not a leftover marker.
  EXPECT_EQ(tools_.Crontab("app"), "");
}

TEST_F(CronModuleTest, AUserWithoutACrontabReadsEmptyAndOtherFailuresAreErrors) {
  auto absent = job("j", "absent", {{"user", "nobody"}});
  auto c = module()->Check(ctx_, *absent);
  ASSERT_TRUE(c && c->has_value()) << (c ? "" : c.error().message());
  // Having no crontab yet is the same as having an empty one, which absent already satisfies.
  EXPECT_TRUE((*c)->Matches);

  tools_.AddScript("crontab", "#!/bin/sh\necho \"crontab: user '$3' unknown\" >&2\nexit 1\n");
  auto failed = module()->Check(ctx_, *absent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            tools_.bin() + "/crontab -l -u nobody: exit 1: crontab: user 'nobody' unknown");
  auto applied = module()->Apply(ctx_, *absent);
  // There is no Result at all, since the current state could not be read. Installing a crontab
  // replaces the whole table, so going on would lose the entries that were not seen.
  EXPECT_FALSE(applied.Result);
  EXPECT_FALSE(applied.ok());
}

TEST(CronWithoutToolTest, ChecksSeeAnEmptyCrontabAndChangesFail) {
  TempRoot root;
  StandinTools empty;  // a PATH without crontab
  auto m = New(root.Host(&empty));
  auto absent = job("j", "absent");
  auto c = m->Check(Context::Background(), *absent);
  ASSERT_TRUE(c && c->has_value());
  // Without the tool a check reads an empty table, so an absent job matches and needs no change.
  EXPECT_TRUE((*c)->Matches);
  auto present = job("j", "present", {{"schedule", "@daily"}, {"command", "x"}});
  auto a = m->Apply(Context::Background(), *present);
  EXPECT_EQ(a.Err.message(), "cron: the `crontab` binary was not found on PATH");
  // The table counted as empty, so the wanted change is known and stays in the Result even though
  // it could not be made.
  ASSERT_TRUE(a.Result);
  EXPECT_FALSE(a.Result->Success);
  EXPECT_EQ(a.Result->Diff, "job \"j\": missing → \"@daily x\"");
}

TEST(CronSeverityTest, HighForAbsentMediumOtherwise) {
  CronModule m(nullptr);
  // Severity depends on the state alone, so neither a host nor valid parameters are needed.
  EXPECT_EQ(m.DriftSeverity(*job("j", "absent"), {}), DriftSeverity::kHigh);
  EXPECT_EQ(m.DriftSeverity(*job("j", "present"), {}), DriftSeverity::kMedium);
}

struct CronTraits {
  using Type = CronModule;
  static constexpr std::string_view kName = "cron";
  static std::unique_ptr<Module> New() { return cron::New(); }
  static DeclarationPtr Valid() {
    return job("backup", "present", {{"schedule", "0 3 * * *"}, {"command", "/usr/bin/backup"}});
  }
  static std::vector<DeclarationPtr> OnRoot(const TempRoot&) {
    // Both states of one job are given: on an empty table present differs and absent already
    // matches.
    return {Valid(), job("backup", "absent")};
  }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    // PATH points to a directory below the root that is not created here, so no crontab is found
    // there and the machine's own tables stay out of reach.
    auto h = root.Host();
    h->path = root.path("/no-tools");
    return cron::New(h);
  }
};

}  // namespace
}  // namespace qmhub::statemgmt::cron

namespace qmhub::statemgmt::testing {
// Stands in the suite's own namespace, as Google Test requires, and reaches the traits by their
// full name.
INSTANTIATE_TYPED_TEST_SUITE_P(Cron, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::cron::CronTraits>);
}  // namespace qmhub::statemgmt::testing
