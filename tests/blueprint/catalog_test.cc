// The directory catalog and the local applier over the real module and step
// libraries.
#include "blueprint/catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "blueprint/local_applier.h"
#include "blueprint_testing.h"
#include "kit/files.h"
#include "logging/logger.h"

namespace qmhub::blueprint {
namespace {

// A logger whose lines the test reads.
struct CapturedLog {
  // Must stay declared before log, whose initialiser uses it; members are initialised in
  // declaration order.
  std::shared_ptr<logging::MemoryWriter> writer = std::make_shared<logging::MemoryWriter>();
  // Debug level lets low-severity lines through, so an empty capture means more, and JSON output
  // allows matching on single fields.
  logging::Logger log = *logging::New("debug", "json", writer);
};

// Returns a valid manifest for the given name. Text in more starts on a fresh line at the top
// level, so it must be whole YAML keys.
std::string manifest(std::string_view name, std::string_view more = "") {
  return "metadata: {name: " + std::string(name) +
         ", version: 1.0.0}\nentrypoints: {default: init.yaml}\n" + std::string(more);
}

class CatalogTest : public ::testing::Test {
 protected:
  // Opens the catalog over root_. A failure is recorded without ending the test and gives null, so
  // callers assert on the pointer before using it.
  std::shared_ptr<FSBlueprintCatalog> open() {
    auto c = NewFSBlueprintCatalog(root_.path(), log_.log);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  // Keeps the order in which List returns the manifests, which the tests compare. The result is
  // held in a local because a range loop over a dereferenced temporary would dangle.
  std::vector<std::string> names(const FSBlueprintCatalog& c) {
    std::vector<std::string> out;
    auto all = c.List(Context());
    for (const auto& m : *all) out.push_back(m.Metadata.Name);
    return out;
  }
  testing::BlueprintDir root_;
  CapturedLog log_;
};

// Of six entries only db and web load. The broken manifest is logged, while the directory without
// a manifest, the loose file and the symlink are passed over silently.
TEST_F(CatalogTest, LoadsDirectoriesAndPassesOverTheRest) {
  root_.Write("web/blueprint.yaml", manifest("web"));
  root_.Write("db/blueprint.yaml", manifest("db"));
  root_.Write("broken/blueprint.yaml", "metadata: {name: Broken!}\n");
  root_.Write("empty/readme.txt", "no manifest here");
  root_.Write("loose.yaml", manifest("loose"));
  // The link sorts after web. If it were followed, it would replace web as the later directory of
  // that name, and the SourcePath check below would see /zlink.
  std::filesystem::create_directory_symlink(root_.path() + "/web", root_.path() + "/zlink");
  auto c = open();
  ASSERT_TRUE(c);
  // web was written first, yet db comes first in the list.
  EXPECT_EQ(names(*c), (std::vector<std::string>{"db", "web"}));

  auto lines = log_.writer->Lines();
  // Exactly one line proves both that the broken directory was reported and that the other skipped
  // entries were not.
  ASSERT_EQ(lines.size(), 1u) << log_.writer->Contents();
  EXPECT_NE(lines[0].find("\"msg\":\"blueprint catalog: skip invalid\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"dir\":\"" + root_.path() + "/broken\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"err\":\"blueprint: invalid manifest"), std::string::npos) << lines[0];

  auto web = c->Get(Context(), "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->SourcePath, root_.path() + "/web");
  auto nope = c->Get(Context(), "nope");
  ASSERT_FALSE(nope);
  EXPECT_EQ(nope.error().message(), "blueprint \"nope\" not found");
}

TEST_F(CatalogTest, TheLaterDirectoryOfOneNameStays) {
  // Written in the other order: the directory names decide, not creation.
  root_.Write("b/blueprint.yaml", manifest("web"));
  root_.Write("a/blueprint.yaml", manifest("web"));
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_EQ(names(*c), (std::vector<std::string>{"web"}));
  // Directories a and b both hold a blueprint named web. The entry from b replaces the one from a,
  // although b was created first.
  EXPECT_EQ(c->Get(Context(), "web")->SourcePath, root_.path() + "/b");
  // Replacing an entry of the same name leaves no trace in the log.
  EXPECT_TRUE(log_.writer->Lines().empty()) << log_.writer->Contents();
}

TEST_F(CatalogTest, AnEmptyDirectoryIsAnEmptyCatalog) {
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->List(Context())->empty());
}

TEST_F(CatalogTest, APathThatIsNoDirectoryFails) {
  std::string file = root_.Write("plain", "x");
  auto c = NewFSBlueprintCatalog(file, log_.log);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "blueprint catalog \"" + file + "\": open " + file + ": not a directory");
  // Unlike the plain file above, a missing path must stay recognisable through IsNotExist, so the
  // error is tested by kind and not by text.
  c = NewFSBlueprintCatalog(root_.path() + "/missing", log_.log);
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsNotExist(c.error()));
}

// Unset entrypoints are left out and the named ones are sorted. In the third case, upgrade and
// backup after an empty default give rollback, backup, upgrade.
TEST(EntrypointNamesTest, DefaultThenRollbackThenNamedByName) {
  struct Case {
    Entrypoints e;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"init.yaml", "", {{"extra", "x.yaml"}}}, {"default", "extra"}},
      {{"init.yaml", "undo.yaml", {{"extra", "x.yaml"}}}, {"default", "rollback", "extra"}},
      {{"", "undo.yaml", {{"upgrade", "u.yaml"}, {"backup", "b.yaml"}}},
       {"rollback", "backup", "upgrade"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.Entrypoints = c.e;
    EXPECT_EQ(EntrypointNames(m), c.want);
  }
}

// ---- the local applier ----

class LocalApplierTest : public CatalogTest {
 protected:
  // Opens the catalog itself, so the tests write their blueprints before calling it.
  std::shared_ptr<LocalBlueprintApplier> applier() {
    auto a = NewLocalBlueprintApplier(open());
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : nullptr;
  }
  // Kept apart from root_ so that files created by an apply do not land among the blueprints.
  qmhub::testing::TempDir target_;
};

// Follows the dir parameter through the whole run: it is rendered into the file's path in the
// entrypoint and again into the output value, so both must name the motd file in target_.
TEST_F(LocalApplierTest, AppliesAnEntrypointWithTheBuiltInModules) {
  root_.Write("motd/init.yaml",
              "file:\n  {{ .Params.dir }}/motd:\n    state: present\n    content: hello\n");
  root_.Write("motd/blueprint.yaml",
              manifest("motd",
                       "parameters: {dir: {type: string, required: true}}\n"
                       "outputs: {path: {value: \"{{ .Params.dir }}/motd\"}}\n"));
  auto a = applier();
  ASSERT_TRUE(a);
  auto out = a->Apply(Context(), "motd", {.Inputs = {{"dir", target_.path()}}});
  ASSERT_TRUE(out.ok()) << out.Error.message();
  // Must be fatal because the checks below dereference Result.
  ASSERT_TRUE(out.Result);
  EXPECT_EQ(out.Result->Status, "succeeded");
  EXPECT_EQ(out.Result->Report.Total, 1);
  // The file did not exist before, so the single state counts as changed.
  EXPECT_EQ(out.Result->Report.Changed, 1);
  EXPECT_EQ(*ReadFile(target_.path() + "/motd"), "hello");
  EXPECT_EQ(out.Result->Outputs->at("path"), target_.path() + "/motd");
}

// Each blueprint fails for its own reason, and a failed apply must give an error and no Result.
// Empty entrypoints keep the cause limited to the hook or the parameter under test.
TEST_F(LocalApplierTest, Failures) {
  root_.Write("hooked/init.yaml", "");
  // The step is well formed, but the applier has no command step type configured, so the hook
  // fails with that message.
  root_.Write("hooked/hooks/run.yaml",
              "metadata: {name: run}\nspec:\n  steps:\n"
              "    - {name: sh, type: command, retries: 1, config: {command: \"true\"}}\n");
  root_.Write("hooked/blueprint.yaml",
              manifest("hooked", "hooks: {pre_apply: [hooks/run.yaml]}\n"));
  root_.Write("secret/init.yaml", "");
  // A parameter with a secret source needs a resolver, and applier() supplies none.
  root_.Write(
      "secret/blueprint.yaml",
      manifest("secret", "parameters: {pw: {type: string, source: secret, sensitive: true}}\n"));
  root_.Write("typed/init.yaml", "");
  // The input "99" arrives as text and lies above the maximum of 10, so validation refuses it.
  root_.Write("typed/blueprint.yaml",
              manifest("typed", "parameters: {port: {type: integer, min: 1, max: 10}}\n"));
  auto a = applier();
  ASSERT_TRUE(a);
  struct Case {
    std::string name;
    Inputs inputs;
    std::string contains;
  };
  const Case cases[] = {
      {"nope", {}, "blueprint \"nope\" not found"},
      {"hooked", {}, "steps: step type not configured: command"},
      {"secret", {{"pw", "secret://db/pw"}}, kErrSecretResolverRequired.text()},
      {"typed", {{"port", "99"}}, kErrParameterValidation.text()},
  };
  for (const auto& c : cases) {
    auto out = a->Apply(Context(), c.name, {.Inputs = c.inputs});
    EXPECT_FALSE(out.Result) << c.name;
    // Searches for a part of the message, so added context around the cause does not break the
    // test.
    EXPECT_NE(out.Error.message().find(c.contains), std::string::npos)
        << c.name << ": " << out.Error.message();
  }
}

}  // namespace
}  // namespace qmhub::blueprint
