// The link module on links in a temporary directory: its texts, the
// symbolic and hard link changes, and what it never removes.
#include "statemgmt/modules/link/link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"

namespace qmhub::statemgmt::link {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// The path of the link is the declaration's second argument, not a param; target, kind and force
// travel in p, which may be left out for state=absent.
DeclarationPtr at(const std::string& path, const std::string& state, Params p = {}) {
  return NewDeclaration("link", path, state, std::move(p));
}

// Feeds the shared conformance suite, which is instantiated at the end outside this namespace.
struct LinkTraits {
  using Type = LinkModule;
  static constexpr std::string_view kName = "link";
  static std::unique_ptr<Module> New() { return link::New(); }
  static DeclarationPtr Valid() { return at("/tmp/l", "present", {{"target", "/opt/a"}}); }
};

TEST(LinkParamsTest, Texts) {
  // An empty want marks a declaration that must be accepted; otherwise the whole message has to
  // match.
  struct Case {
    std::string state;
    Params params;
    std::string want;
  };
  // With state=absent, an empty target and the kind "symlink" pass as if unset, and force is
  // allowed, while a real target or the kind "hard" is refused and both names are listed. Kind is
  // case-sensitive, and force takes a bool, not a string such as "yes".
  const Case cases[] = {
      {"present", {{"target", "/a"}}, ""},
      {"present", {{"target", "/a"}, {"kind", "hard"}, {"force", true}}, ""},
      {"absent", {{"target", ""}, {"kind", "symlink"}, {"force", true}}, ""},
      {"present", {}, "state=present requires target"},
      {"present", {{"target", "/a"}, {"kind", "Hard"}},
       "kind: must be \"symlink\" or \"hard\", got \"Hard\""},
      {"present", {{"target", "/a"}, {"kind", 1}},
       "kind: expected \"symlink\" or \"hard\", got int"},
      {"present", {{"target", 1}}, "target: expected string, got int"},
      {"present", {{"target", "/a"}, {"force", "yes"}}, "force: expected bool, got string"},
      {"absent", {{"target", "/a"}, {"kind", "hard"}},
       "state=absent cannot carry attribute params: [target kind]"},
      {"gone", {}, "invalid state \"gone\""},
      {"present", {{"mode", "0644"}}, "unknown param \"mode\" (allowed: target, kind, force, severity)"},
  };
  LinkModule m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = m.Validate(*at("/l", c.state, c.params));
    // The message is streamed only when the expectation fails, so error() is not read from a
    // success. In the other branch the ASSERT guards error() the same way, and ends the test at
    // the first declaration wrongly accepted.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // Drift from absent ranks higher than drift from present, here with an empty check result as the
  // second argument.
  EXPECT_EQ(m.DriftSeverity(*at("/l", "absent"), {}), DriftSeverity::kHigh);
  EXPECT_EQ(m.DriftSeverity(*at("/l", "present"), {}), DriftSeverity::kMedium);
}

class LinkModuleTest : public ::testing::Test {
 protected:
  // A failed check is recorded as a test failure and a default-built result is returned, so the
  // caller's comparison still has an object to read.
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto c = m_.Check(Context::Background(), *d);
    EXPECT_TRUE(c) << c.error().message();
    return c && *c ? **c : ModuleCheckResult{};
  }
  // Returns the whole reply because the tests read Result even when Err is set: a refused change
  // still reports its diff.
  ApplyReply apply(const DeclarationPtr& d) { return m_.Apply(Context::Background(), *d); }
  std::string path(const std::string& n) const { return dir_ / n; }

  TempDir dir_;
  LinkModule m_;
};

TEST_F(LinkModuleTest, SymlinkCreatedAndRepointedWithoutForce) {
  const std::string l = path("l");
  // The target need not exist for a symlink; the tests compare the text stored in the link and do
  // not follow it.
  auto d = at(l, "present", {{"target", "/opt/b"}});
  EXPECT_EQ(check(d).Diff, "missing; want symlink → /opt/b");
  ASSERT_TRUE(apply(d).ok());
  EXPECT_EQ(fs::read_symlink(l), "/opt/b");

  // Puts a link with another target in place by hand. Replacing a symlink loses no file data, and
  // Apply does it without force.
  fs::remove(l);
  fs::create_symlink("/opt/a", l);
  EXPECT_EQ(check(d).Diff, "symlink target \"/opt/a\" → \"/opt/b\"");
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  // The result carries what differed, not what was done.
  EXPECT_EQ(r.Result->Diff, "symlink target \"/opt/a\" → \"/opt/b\"");
  EXPECT_EQ(r.Result->Comment, "applied");
  EXPECT_EQ(fs::read_symlink(l), "/opt/b");
  // A second apply finds the stored target equal to the wanted one and reports that nothing had to
  // be done.
  EXPECT_EQ(apply(d).Result->Comment, "already converged");

  // Targets are compared as stored: a trailing slash differs.
  EXPECT_FALSE(check(at(l, "present", {{"target", "/opt/b/"}})).Matches);
}

TEST_F(LinkModuleTest, RegularFileNeedsForceAndADirectoryIsNeverReplaced) {
  const std::string l = path("l");
  WriteAll(l, "data");
  auto d = at(l, "present", {{"target", "/opt/a"}});
  EXPECT_EQ(check(d).Diff, "exists as regular file; want symlink → /opt/a");
  auto r = apply(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(), "cannot create symlink at " + l +
                                 ": exists as regular file (set force: true to replace)");
  // The refusal keeps the diff from the check, so the caller learns both what differs and why it
  // was not changed.
  EXPECT_EQ(r.Result->Diff, "exists as regular file; want symlink → /opt/a");
  EXPECT_EQ(ReadAll(l), "data");
  ASSERT_TRUE(apply(at(l, "present", {{"target", "/opt/a"}, {"force", true}})).ok());
  EXPECT_EQ(fs::read_symlink(l), "/opt/a");

  // Force covers a regular file but not a directory. The nested file is read afterwards to show
  // that nothing inside was deleted before the refusal.
  const std::string dir = path("d");
  fs::create_directories(dir + "/inner");
  WriteAll(dir + "/inner/f", "x");
  auto forced = apply(at(dir, "present", {{"target", "/opt/a"}, {"force", true}}));
  ASSERT_FALSE(forced.ok());
  EXPECT_EQ(forced.Err.message(), "refusing to replace directory " + dir + " with a link");
  EXPECT_EQ(ReadAll(dir + "/inner/f"), "x");
}

TEST_F(LinkModuleTest, AbsentRemovesLinksAndFilesButNoDirectory) {
  const std::string dir = path("d");
  fs::create_directories(dir);
  WriteAll(dir + "/keep", "k");
  auto d = at(dir, "absent");
  EXPECT_EQ(check(d).Diff, "exists as directory; want absent");
  auto r = apply(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(), "refusing to remove directory " + dir + "; use the file module");
  EXPECT_EQ(ReadAll(dir + "/keep"), "k");

  // A link to a directory is judged as the link itself, so the directory refusal above does not
  // apply to it.
  const std::string l = path("to-dir");
  fs::create_directory_symlink(dir, l);
  EXPECT_EQ(check(at(l, "absent")).Diff, "exists as symlink; want absent");
  ASSERT_TRUE(apply(at(l, "absent")).ok());
  // symlink_status looks at the name without following it, so even a dangling link left behind
  // would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(l)));
  // The file behind the link survives: removal took the name and did not reach through it into the
  // directory.
  EXPECT_EQ(ReadAll(dir + "/keep"), "k");

  // A regular file is removed without force under state=absent, unlike under state=present, where
  // replacing one needs it. Once it is gone, the check matches.
  const std::string f = path("f");
  WriteAll(f, "x");
  ASSERT_TRUE(apply(at(f, "absent")).ok());
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(check(at(f, "absent")).Matches);
}

TEST_F(LinkModuleTest, HardLinks) {
  const std::string target = path("data");
  WriteAll(target, "payload");
  fs::create_directories(path("other"));
  const std::string l = path("other/alias");
  auto d = at(l, "present", {{"target", target}, {"kind", "hard"}});
  EXPECT_EQ(check(d).Diff, "missing; want hard link → " + target);
  ASSERT_TRUE(apply(d).ok());
  // equivalent compares device and inode, so a copy with the same content would not pass here.
  EXPECT_TRUE(fs::equivalent(l, target));
  // Another name in another directory for the same inode matches.
  EXPECT_TRUE(check(d).Matches);

  // This file has an inode of its own, so it is no link to the target although both are regular
  // files; replacing it would lose its data and therefore needs force.
  const std::string other = path("x");
  WriteAll(other, "different");
  auto d2 = at(other, "present", {{"target", target}, {"kind", "hard"}});
  EXPECT_EQ(check(d2).Diff, "regular file, not a hard link to " + target);
  auto r = apply(d2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(), "cannot create hard link at " + other +
                                 ": a different regular file is there (set force: true to replace)");
  ASSERT_TRUE(apply(at(other, "present", {{"target", target}, {"kind", "hard"}, {"force", true}}))
                  .ok());
  EXPECT_TRUE(fs::equivalent(other, target));

  // A missing target fails the check itself.
  auto c = m_.Check(Context::Background(),
                    *at(path("y"), "present", {{"target", path("nope")}, {"kind", "hard"}}));
  // Unlike a symlink, a hard link needs an existing target to compare inodes with. Only the start
  // of the message is compared, because the system's own error text follows the colon.
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("lstat hard-link target " + path("nope") + ": "))
      << c.error().message();
}

}  // namespace
}  // namespace qmhub::statemgmt::link

namespace qmhub::statemgmt::testing {
// The typed-suite macro uses names generated beside ModuleConformanceTest, so it has to stand in
// that namespace. LinkTraits sits in an unnamed namespace inside link and can be named from here
// only because this is the same translation unit.
INSTANTIATE_TYPED_TEST_SUITE_P(Link, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::link::LinkTraits>);
}  // namespace qmhub::statemgmt::testing
