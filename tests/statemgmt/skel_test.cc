// The module skeleton: parameter reading with its messages, the Check/Apply
// steps around a plan and the planned modules built on them.
#include "statemgmt/modules/skel/skel.h"

#include <gtest/gtest.h>

#include "statemgmt/host_testing.h"

namespace qmhub::statemgmt::skel {
namespace {

// Works up from parameter reading and integer conversion to Check and Apply over plans, Steps and
// planned modules, and ends with the presence, severity and tool helpers. The operation tests pass
// in small lambdas that record into local variables, so a test can tell whether an action ran as
// well as what the reply said. A reply is judged on three things: its error, whether it has a
// result at all, and the fields of that result. The tool test alone needs a host, which it builds
// on a temporary root.
const KeySet kKeys{"command", "schedule", "user"};
// The list leaves out severity, yet the messages below show it last among the allowed keys: the
// key set adds it by itself, so a module must not name it here.
const KeySet kTyped{"command", "create", "depth"};

// All the reads are chained on one reader and the error is looked at once, at the end. Each case
// therefore carries at most one bad param, so that the expected message does not depend on which
// read comes first. A key that is not given is no error: the first case sets none of the three and
// still reads well.
TEST(SkelParamsTest, KeysAndTypes) {
  auto decl = [](Params p) { return NewDeclaration("cron", "job", "present", std::move(p)); };
  struct Case {
    std::string name;
    Params params;
    std::string want;  // the error; empty: read well
  };
  // The cases pin that nothing is converted on the quiet: the text "true" is not a boolean and 3.5
  // is not cut down to 3. A refused text is quoted in the message so that its padding can be seen,
  // as in " 12".
  const Case cases[] = {
      {"severity is always allowed", {{"severity", "high"}}, ""},
      {"unknown key",
       {{"x", "1"}},
       "unknown param \"x\" (allowed: command, create, depth, severity)"},
      {"a number for a text", {{"command", 5}}, "command: expected string, got int"},
      {"a null for a text", {{"command", nullptr}}, "command: expected string, got <nil>"},
      {"a text for a boolean", {{"create", "true"}}, "create: expected bool, got string"},
      {"a fraction for an integer", {{"depth", 3.5}}, "depth: expected a whole number, got 3.5"},
      {"a padded text for an integer",
       {{"depth", " 12"}},
       "depth: expected an integer, got \" 12\""},
      {"a list for an integer",
       {{"depth", Dynamic::List{1}}},
       "depth: expected an integer, got list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decl(c.params);
    std::string command;
    bool create = false;
    int64_t depth = 0;
    ParamReader in(d.get(), kTyped);
    in.String("command", &command).Bool("create", &create).Int("depth", &depth);
    EXPECT_EQ(in.ok() ? "" : in.error().message(), c.want);
  }
  // The nil declaration is already reported by the constructor, before any read, so a caller may
  // chain its reads and test the reader once.
  EXPECT_EQ(ParamReader(nullptr, kKeys).error().message(), "nil declaration");
  EXPECT_EQ(kKeys.Text(), "command, schedule, user, severity");
}

TEST(SkelParamsTest, RefusedParamsAreNamedInOrder) {
  // The flag beside each name says whether that param was set. Names with false are passed over,
  // so a list without a single true is accepted.
  EXPECT_TRUE(RefuseParams("absent", "attribute", {{"command", false}, {"time", false}}));
  // Only the set params are listed, in the order given and parted by blanks: user is false and
  // drops out, which leaves [command time]. A single name keeps its brackets too, as the next case
  // shows.
  auto refused =
      RefuseParams("absent", "attribute", {{"command", true}, {"user", false}, {"time", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "state=absent cannot carry attribute params: [command time]");
  auto one = RefuseParams("unmounted", "fstab", {{"device", true}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "state=unmounted cannot carry fstab params: [device]");
}

TEST(SkelParamsTest, PlainNames) {
  // Letters of both cases, digits, hyphen and underscore pass.
  for (std::string_view good : {"public", "web-1", "INPUT", "my_zone", "a"}) {
    EXPECT_TRUE(PlainName(good)) << good;
  }
  // The empty name is refused as well. "über" shows that letters outside ASCII do not count, and
  // "-\n" that a newline at the end of the text is not overlooked.
  for (std::string_view bad : {"", "a.b", "a b", "zone;rm", "über", "-\n"}) {
    EXPECT_FALSE(PlainName(bad)) << bad;
  }
}

TEST(SkelParamsTest, IntegerConversion) {
  struct Case {
    Dynamic value;
    IntText text;
    std::string want;  // the number, or the error
  };
  // The mode governs texts: kExact takes an optional sign and decimal digits, kTrimmed first drops
  // the blanks around them, kRefused turns away even "12". A failed trimmed text is still quoted
  // as it was given, blanks included. Doubles pass when they are whole and fit: 1e300 has no
  // fraction but lies far beyond int64_t, so it gets the same message as 3.5. The twenty-digit
  // text is beyond the range too and is refused, not clamped.
  const Case cases[] = {
      {3, IntText::kExact, "3"},
      {3.0, IntText::kExact, "3"},
      {-7.0, IntText::kExact, "-7"},
      {3.5, IntText::kExact, "expected a whole number, got 3.5"},
      {1e300, IntText::kExact, "expected a whole number, got 1e+300"},
      {"12", IntText::kExact, "12"},
      {"-12", IntText::kExact, "-12"},
      {"+12", IntText::kExact, "12"},
      {" 12", IntText::kExact, "expected an integer, got \" 12\""},
      {" 12 ", IntText::kTrimmed, "12"},
      {" 1x ", IntText::kTrimmed, "expected an integer, got \" 1x \""},
      {"0x10", IntText::kExact, "expected an integer, got \"0x10\""},
      {"99999999999999999999", IntText::kExact,
       "expected an integer, got \"99999999999999999999\""},
      {"12", IntText::kRefused, "expected an integer, got string"},
      {true, IntText::kExact, "expected an integer, got bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.Plain());
    auto n = ToInt(c.value, c.text);
    // Number and error are both brought to text, so one column can hold either; a case that should
    // fail but converts shows up as a plain mismatch.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message(), c.want);
  }
}

TEST(SkelOperationsTest, ApplyConvergesActsAndReportsAFailedAction) {
  auto ctx = Context::Background();
  std::vector<std::string> done;
  // The two flags are copied into the planner because they are parameters of this call and gone
  // when it returns. done is held by reference, since the test reads it after the actions have
  // run.
  auto plan = [&](bool matches, bool fail) -> Planner {
    return [&done, matches, fail](const Context&) -> Result<Plan> {
      Plan p;
      p.Matches = matches;
      p.Diff = "x: a → b";
      // Two actions are needed to see both the order and the stop: with one alone, a failure could
      // not show what had been done before it.
      p.Actions.push_back([&done](const Context&) -> Status {
        done.push_back("first");
        return Ok();
      });
      p.Actions.push_back([&done, fail](const Context&) -> Status {
        // Failing before the push keeps done an exact record of the actions that succeeded.
        if (fail) return Unexpected(Error("second failed"));
        done.push_back("second");
        return Ok();
      });
      return p;
    };
  };

  // The plan carries a Diff and two actions even though it matches. Apply must drop the one and
  // skip the others, so a planner need not clear them itself.
  auto same = Apply(ctx, plan(true, false));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same.Result->Success);
  EXPECT_FALSE(same.Result->Changed);
  EXPECT_EQ(same.Result->Comment, "already converged");
  EXPECT_EQ(same.Result->Diff, "");
  EXPECT_TRUE(done.empty());

  auto changed = Apply(ctx, plan(false, false));
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed.Result->Changed);
  EXPECT_EQ(changed.Result->Comment, "applied");
  EXPECT_EQ(changed.Result->Diff, "x: a → b");
  EXPECT_EQ(done, (std::vector<std::string>{"first", "second"}));

  // The names from the successful run are still in the list and would hide what this one does.
  done.clear();
  // The first action has run by the time the second fails, yet Changed stays false: it reports a
  // completed apply, not whether the host was touched. The Diff is there only because the last
  // argument asks for it.
  auto failed = Apply(ctx, plan(false, true), /*diffOnFailure=*/true);
  EXPECT_EQ(failed.Err.message(), "second failed");
  ASSERT_TRUE(failed.Result);
  EXPECT_FALSE(failed.Result->Success);
  EXPECT_FALSE(failed.Result->Changed);
  EXPECT_EQ(failed.Result->Diff, "x: a → b");
  EXPECT_EQ(done, std::vector<std::string>{"first"});

  // An error from the planner means there never was a plan, so the reply has an error and no
  // result, unlike the failed action above.
  auto refused = Apply(
      ctx, [](const Context&) -> Result<Plan> { return Unexpected(Error("invalid state \"x\"")); });
  EXPECT_FALSE(refused.Result);
  EXPECT_EQ(refused.Err.message(), "invalid state \"x\"");

  auto check = Check(ctx, plan(false, false));
  ASSERT_TRUE(check && check->has_value());
  EXPECT_FALSE((*check)->Matches);
  EXPECT_EQ((*check)->Diff, "x: a → b");
}

// Steps: a refused declaration gives no result, a failed reading of the host
// a failed one, a failed action keeps the Diff.
TEST(SkelOperationsTest, StepsKeepAResultOnceTheDeclarationIsAccepted) {
  auto ctx = Context::Background();
  // An empty Error means that the step succeeds. wantSuccess, wantChanged, wantDiff and
  // wantComment count only where wantResult is true; the refused row just fills them in.
  struct Case {
    const char* name;
    Error prepareErr, compareErr, actErr;
    bool matches;
    bool wantResult, wantSuccess, wantChanged;
    const char* wantDiff;
    const char* wantComment;
    const char* wantErr;
    bool wantActed;
  };
  // Take the last row: preparing passes, the comparison gives "a → b", the action runs and fails.
  // The reply then has the error "set failed", a result with Success and Changed false, and the
  // Diff that was already known. In the unreadable row the comparison gave no Diff, so there is
  // none to keep.
  const Case cases[] = {
      {"refused", Error("unknown param \"x\""), {}, {}, false, false, false, false, "", "",
       "unknown param \"x\"", false},
      {"unreadable", {}, Error("read /etc/hostname: denied"), {}, false, true, false, false, "", "",
       "read /etc/hostname: denied", false},
      {"converged", {}, {}, {}, true, true, true, false, "", "already converged", "", false},
      {"applied", {}, {}, {}, false, true, true, true, "a → b", "applied", "", true},
      {"action failed", {}, {}, Error("set failed"), false, true, false, false, "a → b", "",
       "set failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool acted = false;
    // The order is prepare, compare, act. The lambdas refer to c and acted of this round, so the
    // steps must not outlive it.
    Steps steps{
        [&]() -> Status {
          if (!c.prepareErr.empty()) return Unexpected(c.prepareErr);
          return Ok();
        },
        [&]() -> Result<ModuleCheckResult> {
          if (!c.compareErr.empty()) return Unexpected(c.compareErr);
          return ModuleCheckResult{c.matches, c.matches ? "" : "a → b"};
        },
        [&](const Context&) -> Status {
          acted = true;
          if (!c.actErr.empty()) return Unexpected(c.actErr);
          return Ok();
        },
    };
    // The same steps serve Apply here and Check below, so the callbacks have to stand being run
    // more than once.
    auto r = Apply(ctx, steps);
    EXPECT_EQ(r.Err.message(), c.wantErr);
    EXPECT_EQ(acted, c.wantActed);
    ASSERT_EQ(r.Result.has_value(), c.wantResult);
    if (r.Result) {
      EXPECT_EQ(r.Result->Success, c.wantSuccess);
      EXPECT_EQ(r.Result->Changed, c.wantChanged);
      EXPECT_EQ(r.Result->Diff, c.wantDiff);
      EXPECT_EQ(r.Result->Comment, c.wantComment);
    }

    // Check never gets to the action, so only the first two errors can make it fail; the row with
    // the failed action checks well. Matches passes a failed check on as an error instead of
    // turning it into false.
    auto check = Check(steps);
    bool checkFails = !c.prepareErr.empty() || !c.compareErr.empty();
    ASSERT_EQ(!check, checkFails);
    auto matches = Matches(check);
    ASSERT_EQ(!matches, checkFails);
    if (check) {
      EXPECT_EQ(*matches, c.matches);
    }
  }

  // Without a result for a failed comparison, it ends like a refusal.
  Steps lookupFails{
      [] { return Ok(); },
      []() -> Result<ModuleCheckResult> { return Unexpected(Error("lookup failed")); },
      [](const Context&) { return Ok(); },
  };
  // The flag is on by default, as the unreadable row above shows with its result. Turning it off
  // suits a comparison whose failure says more about the declaration than about the host.
  lookupFails.resultOnFailedCompare = false;
  auto r = Apply(ctx, lookupFails);
  EXPECT_FALSE(r.Result);
  EXPECT_EQ(r.Err.message(), "lookup failed");
}

// StepsOf hands the parsed declaration to validation, comparison and action.
TEST(SkelOperationsTest, StepsOfPassTheParsedDeclarationAlong) {
  auto ctx = Context::Background();
  auto parse = [](const Declaration* d) -> Result<std::string> {
    if (d->Name.empty()) return Unexpected(Error("nil name"));
    return d->Name;
  };
  auto validate = [](const std::string& n) -> Status {
    if (n == "bad") return Unexpected(Error("invalid name \"bad\""));
    return Ok();
  };
  std::string acted;
  // The steps are built anew for each declaration below, while acted is shared by all of them and
  // so shows whether any earlier run reached the action.
  auto steps = [&](const Declaration& d) {
    return StepsOf<std::string>(
        d, parse, validate,
        [](const std::string& n) -> Result<ModuleCheckResult> {
          return ModuleCheckResult{n == "same", "want " + n};
        },
        [&acted](const Context&, const std::string& n) -> Status {
          acted = n;
          return Ok();
        });
  };
  Declaration d;
  // The name is still empty, so parsing fails and validation is not asked; with "bad" parsing
  // passes and validation ends the run.
  EXPECT_EQ(Apply(ctx, steps(d)).Err.message(), "nil name");
  d.Name = "bad";
  EXPECT_EQ(Apply(ctx, steps(d)).Err.message(), "invalid name \"bad\"");
  d.Name = "same";
  EXPECT_EQ(Apply(ctx, steps(d)).Result->Comment, "already converged");
  // Three runs have ended before the action by now: at parsing, at validation and at a matching
  // comparison.
  EXPECT_EQ(acted, "");
  d.Name = "web1";
  auto r = Apply(ctx, steps(d));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Diff, "want web1");
  EXPECT_EQ(acted, "web1");
}

// ReadSteps hands the action the reading its comparison judged; a failed
// reading ends the check.
TEST(SkelOperationsTest, ReadStepsActOnTheReadingTheyCompared) {
  int reads = 0;
  std::string acted;
  Declaration d;
  // The counter makes each reading recognisable. Check takes reading 1 and Apply reading 2; an
  // action that read the host again for itself would see 3, and acted would not end in "@2".
  auto steps = ReadSteps<std::string, int>(
      d, [](const Declaration* decl) -> Result<std::string> { return decl->Name; },
      [](const std::string&) { return Ok(); },
      [&reads](const std::string& n) -> Result<int> {
        if (n.empty()) return Unexpected(Error("read failed"));
        return ++reads;
      },
      [](const std::string&, int live) {
        return ModuleCheckResult{false, std::to_string(live)};
      },
      [&acted](const Context&, const std::string& n, int live) -> Status {
        acted = n + "@" + std::to_string(live);
        return Ok();
      });
  auto failed = Check(steps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read failed");
  // The steps were built before this line and still see the new name, so they refer to d and parse
  // it on each run. The declaration must therefore outlive them.
  d.Name = "web1";
  EXPECT_EQ((*Check(steps))->Diff, "1");
  auto r = Apply(Context::Background(), steps);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Diff, "2");
  EXPECT_EQ(acted, "web1@2");
}

// A planned module asks for a check's plan and an apply's plan apart and
// keeps a failed action's diff only when made so.
TEST(SkelOperationsTest, PlannedModulesTellCheckFromApply) {
  class planned final : public PlannedModule {
   public:
    explicit planned(bool diffOnFailure) : PlannedModule(diffOnFailure) {}
    std::string Name() const override { return "planned"; }
    std::vector<std::string> ValidStates() const override { return {"present"}; }
    Status Validate(const Declaration&) const override { return Ok(); }

   protected:
    // The wording of the Diff gives away which plan was asked for: "web differs" for a check,
    // "changed web" for an apply. Planner and action hold decl by reference, so the declaration
    // has to live until both have run.
    Planner PlannerFor(const Declaration& decl, bool forApply) const override {
      return [&decl, forApply](const Context&) -> Result<Plan> {
        Plan p;
        p.Matches = decl.Name == "same";
        p.Diff = forApply ? "changed " + decl.Name : decl.Name + " differs";
        p.Actions.push_back([&decl](const Context&) -> Status {
          if (decl.Name == "broken") return Unexpected(Error("act failed"));
          return Ok();
        });
        return p;
      };
    }
  };
  auto ctx = Context::Background();
  auto web = NewDeclaration("planned", "web", "present");
  auto same = NewDeclaration("planned", "same", "present");
  auto broken = NewDeclaration("planned", "broken", "present");
  // The same declaration is applied through both modules further down, so the constructor flag is
  // the only difference between an empty Diff and "changed broken".
  planned m(false), keeping(true);

  auto check = m.Check(ctx, *web);
  ASSERT_TRUE(check && check->has_value());
  EXPECT_EQ((*check)->Diff, "web differs");
  auto differs = m.Test(ctx, *web);
  // The outer value says whether the test could be made, the inner one whether the state matches;
  // a plain EXPECT_FALSE(differs) would ask for a failed call.
  ASSERT_TRUE(differs);
  EXPECT_FALSE(*differs);
  auto matches = m.Test(ctx, *same);
  ASSERT_TRUE(matches);
  EXPECT_TRUE(*matches);
  auto applied = m.Apply(ctx, *web);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied.Result->Diff, "changed web");

  auto lost = m.Apply(ctx, *broken);
  EXPECT_EQ(lost.Err.message(), "act failed");
  ASSERT_TRUE(lost.Result);
  EXPECT_EQ(lost.Result->Diff, "");
  auto kept = keeping.Apply(ctx, *broken);
  ASSERT_TRUE(kept.Result);
  EXPECT_EQ(kept.Result->Diff, "changed broken");
}

TEST(SkelOperationsTest, PresenceCheckMatchesTheWantedPresence) {
  const struct {
    const char* state;
    bool present;
    bool matches;
    const char* diff;
  } cases[] = {
      {"present", true, true, ""},
      {"present", false, false, "missing"},
      {"absent", false, true, ""},
      {"absent", true, false, "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.present ? " there" : " not there"));
    // The third argument is the diff for something there that should not be, the fourth for
    // something wanted that is not there. Swapping them would compile and give the wrong text,
    // which is why both directions are listed.
    auto r = PresenceCheck(c.state, c.present, "extra", "missing");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Matches, c.matches);
    EXPECT_EQ(r->Diff, c.diff);
  }
}

TEST(SkelOperationsTest, SeverityForms) {
  auto absent = NewDeclaration("cron", "j", "absent");
  auto present = NewDeclaration("cron", "j", "present");
  // Without a declaration both forms fall back to kMedium, even the one that otherwise answers
  // kHigh, so callers may pass null.
  EXPECT_EQ(SeverityByState(absent.get()), DriftSeverity::kHigh);
  EXPECT_EQ(SeverityByState(present.get()), DriftSeverity::kMedium);
  EXPECT_EQ(SeverityByState(nullptr), DriftSeverity::kMedium);
  EXPECT_EQ(SeverityAlwaysHigh(present.get()), DriftSeverity::kHigh);
  EXPECT_EQ(SeverityAlwaysHigh(nullptr), DriftSeverity::kMedium);
}

TEST(SkelToolTest, ATestedToolFailsWithItsModulesTextWhenMissing) {
  testing::StandinTools tools;
  tools.Add("nft");
  testing::TempRoot root;
  // The host gets a pointer to the tools, which are declared first and therefore destroyed last.
  auto h = root.Host(&tools);
  Tool nft(*h, "nft", kErrNoNft);
  EXPECT_EQ(nft.path, tools.bin() + "/nft");
  EXPECT_TRUE(nft.Need());
  Tool ip(*h, "ip", kErrNoIPRoute);
  EXPECT_EQ(ip.path, "");
  auto st = ip.Need();
  ASSERT_FALSE(st);
  // Is finds the module's own error value, which callers can test for without depending on the
  // message text.
  EXPECT_TRUE(Is(st.error(), kErrNoIPRoute));
  EXPECT_EQ(st.error().message(), "route: the ip (iproute2) binary was not found on PATH");
}

}  // namespace
}  // namespace qmhub::statemgmt::skel
