#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/result_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/langpkg_standins.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/langpkg/langpkg.h"

// pip, pip3, npm and gem are stateful stand-ins on a PATH of their own; the
// machine's managers never run.

namespace qmhub::statemgmt::testing {
namespace {

using qmhub::testing::errText;

// The second argument is fixed to "pkg", so the package acted on comes from the name param;
// leaving name out gives "name: required" and does not fall back to "pkg".
DeclarationPtr lp(const std::string& state, Params p) {
  return NewDeclaration("langpkg", "pkg", state, std::move(p));
}

// kName repeats the module name that lp hands to NewDeclaration, so renaming the module means
// changing both.
struct LangpkgTraits {
  using Type = langpkg::LangpkgModule;
  static constexpr std::string_view kName = "langpkg";
  static std::unique_ptr<Module> New() { return langpkg::New(); }
  static DeclarationPtr Valid() { return lp("present", {{"manager", "pip"}, {"name", "requests"}}); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Langpkg, ModuleConformanceTest, ::testing::Types<LangpkgTraits>);

TEST(LangpkgParamsTest, Texts) {
  struct Case {
    DeclarationPtr decl;
    std::string want;
  } cases[] = {
      {lp("present", {{"manager", "cargo"}, {"name", "x"}}),
       "manager: \"cargo\" is not supported (allowed: gem, npm, pip)"},
      {lp("present", {{"manager", "pip"}, {"name", "-x"}}), "name: \"-x\" contains unsupported characters"},
      {lp("present", {{"manager", "pip"}, {"name", "a;b"}}), "name: \"a;b\" contains unsupported characters"},
      {lp("absent", {{"manager", "pip"}, {"name", "x"}, {"version", "1.0"}}),
       "version is only valid with state=present (absent removes any/all versions)"},
      {lp("present", {{"manager", "pip"}, {"name", "x"}, {"version", "1.0 rc1"}}),
       "version: \"1.0 rc1\" contains unsupported characters"},
      {lp("present", {{"name", "x"}}), "manager: required (one of gem, npm, pip)"},
      {lp("present", {{"manager", "pip"}}), "name: required"},
      {lp("present", {{"manager", 1}, {"name", "x"}}), "manager: expected string, got int"},
      {lp("latest", {{"manager", "pip"}, {"name", "x"}}), "invalid state \"latest\""},
  };
  auto m = langpkg::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.want;
  }
  // parseParams trims and lowercases the manager, so " PIP " reaches validate as "pip". The scoped
  // name shows that '@' and '/' are accepted characters, even with pip as the manager.
  auto p = langpkg::parseParams(lp("present", {{"manager", " PIP "}, {"name", "@types/node"}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Manager, "pip");
  EXPECT_TRUE(langpkg::validate(*p));
}

TEST(LangpkgReadersTest, AnswerShapes) {
  // The carriage return must not stay in the version, or "2.31.0\r" would never equal a pinned
  // "2.31.0".
  EXPECT_EQ(langpkg::readPipShow("Name: requests\nVersion: 2.31.0\r\nSummary: x\n").Version, "2.31.0");
  // Presence does not depend on a Version line: the package counts as installed with an empty
  // version.
  auto noVersion = langpkg::readPipShow("Name: requests\n");
  EXPECT_TRUE(noVersion.Present);
  EXPECT_EQ(noVersion.Version, "");
  // A warning ahead of the JSON and an empty answer both read as not installed; neither is an
  // error.
  EXPECT_FALSE(langpkg::readNpmList("npm WARN config\n{}", "left-pad").Present);
  EXPECT_FALSE(langpkg::readNpmList("", "left-pad").Present);
  auto npm = langpkg::readNpmList(R"({"dependencies":{"left-pad":{"version":"1.3.0"}}})", "left-pad");
  EXPECT_TRUE(npm.Present);
  EXPECT_EQ(npm.Version, "1.3.0");
  // Of several installed versions the first listed one is reported, and a "default: " prefix stays
  // part of the version text.
  EXPECT_EQ(langpkg::readGemList("\n*** LOCAL GEMS ***\n\nrails (7.1.2, 6.1.7)\n").Version, "7.1.2");
  EXPECT_EQ(langpkg::readGemList("rake (default: 13.0.6)\n").Version, "default: 13.0.6");
  EXPECT_FALSE(langpkg::readGemList("\n*** LOCAL GEMS ***\n\n").Present);
}

class LangpkgToolsTest : public ::testing::Test {
 protected:
  // Each call builds a new host and module, so a test that adds a tool later can call it again
  // without depending on what an earlier module looked up.
  std::unique_ptr<Module> module() {
    auto h = root_.Host();
    h->path = tools_.bin();
    return langpkg::New(h);
  }
  TempRoot root_;
  // Must stay declared before tools_, which takes the directory's path while it is being
  // constructed.
  TempDir state_;
  LangTools tools_{state_};
};

TEST_F(LangpkgToolsTest, InstallArgumentsPerManager) {
  tools_.AddPip();
  tools_.AddNpm();
  tools_.AddGem();
  auto m = module();
  auto c = m->Check(Context::Background(), *lp("present", {{"manager", "pip"}, {"name", "requests"}}));
  ASSERT_TRUE(c && c->has_value()) << errText(c);
  EXPECT_EQ((*c)->Diff, "pip package \"requests\" not installed → install");
  auto latest = m->Apply(Context::Background(), *lp("present", {{"manager", "pip"}, {"name", "requests"}}));
  ASSERT_TRUE(latest.ok()) << latest.Err.message();
  EXPECT_EQ(latest.Result->Diff, "pip package \"requests\": <none> → <latest>");

  auto pinned = m->Apply(Context::Background(),
                         *lp("present", {{"manager", "pip"}, {"name", "requests"}, {"version", "2.31.0"}}));
  ASSERT_TRUE(pinned.ok()) << pinned.Err.message();
  EXPECT_EQ(pinned.Result->Diff, "pip package \"requests\": 9.9.9 → 2.31.0");
  auto npm = m->Apply(Context::Background(),
                      *lp("present", {{"manager", "npm"}, {"name", "left-pad"}, {"version", "1.3.0"}}));
  ASSERT_TRUE(npm.ok()) << npm.Err.message();
  auto gem = m->Apply(Context::Background(),
                      *lp("present", {{"manager", "gem"}, {"name", "rake"}, {"version", "13.0.6"}}));
  ASSERT_TRUE(gem.ok()) << gem.Err.message();
  // One show comes from Check, then each Apply adds a show and an install. No show follows an
  // install, so Apply does not read the version back.
  EXPECT_EQ(tools_.Log("pip"),
            "show requests\nshow requests\ninstall requests\nshow requests\ninstall requests==2.31.0\n");
  EXPECT_EQ(tools_.Log("npm"), "list -g left-pad --depth=0 --json\ninstall -g left-pad@1.3.0\n");
  EXPECT_EQ(tools_.Log("gem"), "list --exact rake\ninstall rake -v 13.0.6\n");

  // Has to come after the log comparisons, because this call adds another list line to the npm
  // log. It is true because the install above recorded 1.3.0.
  auto t = m->Test(Context::Background(),
                   *lp("present", {{"manager", "npm"}, {"name", "left-pad"}, {"version", "1.3.0"}}));
  ASSERT_TRUE(t);
  EXPECT_TRUE(*t);
  auto gone = m->Apply(Context::Background(), *lp("absent", {{"manager", "gem"}, {"name", "rake"}}));
  ASSERT_TRUE(gone.ok()) << gone.Err.message();
  EXPECT_EQ(gone.Result->Diff, "removed gem package \"rake\" (13.0.6)");
}

TEST_F(LangpkgToolsTest, Pip3OnlyWhenPipIsMissing) {
  tools_.AddPip("pip3");
  auto m = module();
  ASSERT_TRUE(m->Apply(Context::Background(), *lp("present", {{"manager", "pip"}, {"name", "x"}})).ok());
  EXPECT_EQ(tools_.Log("pip3"), "show x\ninstall x\n");
  // Both names are now on the path, and the query landing in pip's log shows that pip is preferred
  // over pip3.
  tools_.AddPip();
  ASSERT_TRUE(module()->Check(Context::Background(), *lp("present", {{"manager", "pip"}, {"name", "y"}})));
  EXPECT_EQ(tools_.Log("pip"), "show y\n");
  // Without npm only npm declarations fail.
  auto npm = module()->Check(Context::Background(), *lp("absent", {{"manager", "npm"}, {"name", "y"}}));
  EXPECT_EQ(errText(npm), "langpkg: the npm binary was not found on PATH");
}

TEST_F(LangpkgToolsTest, OddAnswersReadAsNotInstalled) {
  // A raw tool gives the same answer to whatever arguments it gets. Exit code 0 makes the
  // unreadable text the only reason to see x as missing, which satisfies state=absent.
  tools_.AddRaw("npm", "npm WARN deprecated\nnot json at all\n", 0);
  tools_.AddRaw("gem", "\n*** LOCAL GEMS ***\n\nrake (default: 13.0.6)\n", 0);
  auto m = module();
  auto npm = m->Check(Context::Background(), *lp("absent", {{"manager", "npm"}, {"name", "x"}}));
  ASSERT_TRUE(npm && npm->has_value()) << errText(npm);
  EXPECT_TRUE((*npm)->Matches);
  // The listed text is compared whole, so "default: 13.0.6" differs from the wanted "13.0.6" and a
  // change is reported.
  auto gem = m->Check(Context::Background(),
                      *lp("present", {{"manager", "gem"}, {"name", "rake"}, {"version", "13.0.6"}}));
  ASSERT_TRUE(gem && gem->has_value());
  EXPECT_EQ((*gem)->Diff, "gem package \"rake\": default: 13.0.6 → 13.0.6");
  // A failing install hands back the tool's words.
  tools_.AddRaw("pip", "ERROR: No matching distribution found for nope\n", 1);
  // The script exits 1 for the query too. That reads as not installed, so Apply goes on to the
  // install, whose failure then carries the printed text.
  auto failed = module()->Apply(Context::Background(), *lp("present", {{"manager", "pip"}, {"name", "nope"}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.Err.message(),
              ::testing::EndsWith("exit 1: ERROR: No matching distribution found for nope"));
  EXPECT_FALSE(failed.Result->Success);
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
