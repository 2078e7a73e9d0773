// The git module driving the real git program on bare repositories the
// test makes in a temporary directory (file:// URLs and plain paths), its
// children isolated from the machine's git configuration; a stand-in git
// for cancellation and a PATH without git for the stub.
#include "statemgmt/modules/git/git.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "statemgmt/host_testing.h"
#include "kit/text.h"
#include "statemgmt/module_conformance.h"

namespace qmhub::statemgmt::git {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::StandinTools;
using testing::TempDir;
using testing::WriteAll;

// Drives the git module from plain parameter checks up to real clones, then cancels a running call
// and ends by registering the module with the shared conformance suite. In the fixture, SetUp
// makes a bare repository and a "seed" tree that pushes to it; tests move the remote forward
// through seed and then look at what Check and Apply make of it. The module's git runs through a
// logging wrapper, while the fixture's own git() does not, so the log shows the module's calls
// alone. Declarations come from tree(), whose dir is both the declaration's name and the
// working-tree path.
DeclarationPtr tree(const std::string& dir, const std::string& state, Params p = {}) {
  return NewDeclaration("git", dir, state, std::move(p));
}

// Describes the git module to ModuleConformanceTest, which is instantiated with this type at the
// end.
struct GitTraits {
  using Type = GitModule;
  static constexpr std::string_view kName = "git";
  static std::unique_ptr<Module> New() { return git::New(); }
  static DeclarationPtr Valid() { return tree("/tmp/w", "present", {{"url", "file:///tmp/r.git"}}); }
};

TEST(GitParamsTest, TextsLsRemoteAndSeverity) {
  // The host is null, so Validate and DriftSeverity have to answer from their arguments alone,
  // without running git.
  GitModule m(nullptr);
  struct Case {
    std::string state;
    Params params;
    std::string want;
  };
  // An empty want marks a valid row. depth may be a number or its decimal text, but " 3" is not
  // trimmed and 1.5 is not rounded. An absent declaration may carry rev and remote when they are
  // empty or say HEAD and origin, and force as well; other values are refused, and the message
  // lists the offending names together.
  const Case cases[] = {
      {"present", {{"url", "u"}, {"depth", "3"}}, ""},
      {"absent", {{"rev", "HEAD"}, {"remote", "origin"}, {"force", true}}, ""},
      {"absent", {{"rev", ""}, {"remote", ""}}, ""},
      {"present", {{"url", "u"}, {"depth", -1}}, "depth: must be >= 0 (0 = full clone), got -1"},
      {"present", {{"url", "u"}, {"depth", "-1"}}, "depth: must be >= 0 (0 = full clone), got -1"},
      {"present", {{"url", "u"}, {"depth", " 3"}}, "depth: expected an integer, got \" 3\""},
      {"present", {{"url", "u"}, {"depth", 1.5}}, "depth: expected a whole number, got 1.5"},
      {"absent", {{"url", "u"}}, "state=absent cannot carry attribute params: [url]"},
      {"absent", {{"url", "u"}, {"rev", "main"}, {"depth", 1}, {"remote", "up"}},
       "state=absent cannot carry attribute params: [url rev depth remote]"},
      {"present", {}, "state=present requires url"},
      {"latest", {{"rev", "main"}}, "state=latest requires url"},
      {"present", {{"url", "u"}, {"remote", "--upload-pack=touch /tmp/x"}},
       "invalid remote \"--upload-pack=touch /tmp/x\" (must not begin with '-')"},
      {"present", {{"url", 1}}, "url: expected string, got int"},
      {"present", {{"url", "u"}, {"force", "true"}}, "force: expected bool, got string"},
      {"cloned", {{"url", "u"}}, "invalid state \"cloned\""},
      {"present", {{"branch", "main"}},
       "unknown param \"branch\" (allowed: url, rev, depth, remote, force, severity)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = m.Validate(*tree("/w", c.state, c.params));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // An empty path gets through parseParams and is refused by validate, so a caller needs both
  // steps.
  auto p = parseParams(tree("", "latest", {{"url", "u"}}).get());
  ASSERT_TRUE(p);
  // The default of force depends on the state: true for latest, false for present. The next lines
  // show that an explicit false wins over the default for latest.
  EXPECT_TRUE(p->Force);
  EXPECT_EQ(validate(*p).error().message(),
            "state=latest requires a working-tree path (the declaration name)");
  EXPECT_FALSE(parseParams(tree("/w", "latest", {{"url", "u"}, {"force", false}}).get())->Force);
  EXPECT_FALSE(parseParams(tree("/w", "present", {{"url", "u"}}).get())->Force);

  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  // main comes before HEAD on purpose, so taking the first line would give the wrong id. v1
  // appears just as its peeled "^{}" line, which names the commit an annotated tag points to.
  const std::string out = b + "\trefs/heads/main\n" + a + "\tHEAD\n" + c + "\trefs/tags/v1^{}\n";
  EXPECT_EQ(parseLsRemote(out, "HEAD"), a);
  EXPECT_EQ(parseLsRemote(out, "v1"), c);
  EXPECT_EQ(parseLsRemote(b + "\trefs/heads/main\nnot a line\n", "main"), b);
  // An empty string means that the ref was not found; it is not an error by itself.
  EXPECT_EQ(parseLsRemote("\n", "main"), "");
  // A full id is exactly 40 hex digits in either letter case.
  EXPECT_TRUE(isFullCommitID(std::string(40, 'F')));
  EXPECT_FALSE(isFullCommitID(std::string(39, 'a')));
  EXPECT_FALSE(isFullCommitID(std::string(40, 'g')));

  struct Sev {
    std::string state, diff;
    DriftSeverity want;
  };
  // The severity is read from the diff's wording: in state latest a moved HEAD is medium, while a
  // missing clone or another URL is high. Changing those diff texts can therefore change the
  // severity.
  for (const auto& s : std::vector<Sev>{
           {"latest", "HEAD 1234abcd → 5678abcd (HEAD)", DriftSeverity::kMedium},
           {"latest", "not cloned; want u", DriftSeverity::kHigh},
           {"latest", "remote url \"a\" → \"b\"", DriftSeverity::kHigh},
           {"present", "", DriftSeverity::kHigh},
           {"absent", "repo present; want absent", DriftSeverity::kHigh},
       }) {
    EXPECT_EQ(m.DriftSeverity(*tree("/w", s.state), {false, s.diff}), s.want) << s.diff;
  }
}

// A bare repository with commits, a host PATH with the real git, and the
// module's children kept from the machine's git configuration.
class GitModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path());
    // Must be set before the first git() call, which builds its command from env_. With system and
    // global configuration switched off, settings such as commit signing or URL rewriting on the
    // machine cannot alter the results.
    env_ = {"HOME=" + home_.path(), "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    // Naming the branch fixes the bare repository's HEAD to main, so a clone without a rev gets
    // the commits that seed pushes.
    git("init -q --bare -b main " + bare());
    git("init -q -b main " + path("seed"));
    commit("seed", "one");
    git("-C " + path("seed") + " remote add origin " + bare());
    git("-C " + path("seed") + " push -q origin main");
    // The real git behind a wrapper that logs each call's arguments.
    tools_.AddScript("git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ +
                                "'\nexec /usr/bin/git \"$@\"\n");
    // The wrapper's directory is the module's whole path, and the wrapper starts the real git by
    // its absolute name. The same env_ goes to the module, so its git and the fixture's see equal
    // settings.
    auto h = host::RootedHost("/");
    h->path = tools_.bin();
    m_ = New(h, env_);
  }
  // The module's git calls since the last look, each "<args joined>".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(log_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    // Removing the log makes the next look start empty; the wrapper creates it again on its next
    // call. Tests also call this just to discard what earlier steps logged.
    fs::remove(log_);
    return out;
  }

  // Runs git with the isolated environment; its output, trimmed.
  std::string git(const std::string& args) {
    std::string cmd = "env";
    for (const auto& e : env_) cmd += " " + e;
    // The command goes through a shell, so args is split at spaces and must hold no characters
    // special to it. The identity is given here because the isolated configuration has none, and
    // git refuses to commit without one. stderr is merged so that a failure shows its reason.
    cmd += " git -c user.name=t -c user.email=t@example.com " + args + " 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    // A failing git marks the test as failed but does not stop it, since gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    EXPECT_EQ(::pclose(f), 0) << cmd << ": " << out;
    return std::string(TrimSpace(out));
  }
  // text is both the file's content and the message, so it must be a single shell word and differ
  // from the last commit's; with unchanged content git has nothing to commit and fails.
  void commit(const std::string& repo, const std::string& text) {
    WriteAll(path(repo) + "/file.txt", text + "\n");
    git("-C " + path(repo) + " add file.txt");
    git("-C " + path(repo) + " commit -q -m " + text);
  }
  // A new commit on the remote's main.
  std::string pushNew(const std::string& text) {
    commit("seed", text);
    git("-C " + path("seed") + " push -q origin main");
    // Returns the full id, which tests compare with the HEAD of the tree under test.
    return git("-C " + path("seed") + " rev-parse HEAD");
  }

  std::string path(const std::string& n) const { return dir_ / n; }
  std::string bare() const { return path("r.git"); }
  std::string url() const { return "file://" + bare(); }
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto c = m_->Check(Context::Background(), *d);
    EXPECT_TRUE(c) << c.error().message();
    // After a failed Check an empty result is returned, so the caller's comparison fails normally
    // without dereferencing nothing.
    return c && *c ? **c : ModuleCheckResult{};
  }
  ApplyReply apply(const DeclarationPtr& d) { return m_->Apply(Context::Background(), *d); }

  TempDir dir_;
  TempDir home_;
  StandinTools tools_;
  // Initialised from dir_, so it has to stay declared after it.
  std::string log_ = dir_ / "git.log";
  std::vector<std::string> env_;
  std::unique_ptr<Module> m_;
};

TEST_F(GitModuleTest, PresentClonesOnceAndThenOnlyLooks) {
  const std::string w = path("w");
  auto d = tree(w, "present", {{"url", url()}});
  EXPECT_EQ(check(d).Diff, "not cloned; want " + url());
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "not cloned; want " + url());
  EXPECT_EQ(git("-C " + w + " config --get remote.origin.url"), url());

  // Check and Apply together ran git once: without a repository there is nothing to ask it. The
  // "--" keeps the URL and path from being read as options.
  EXPECT_EQ(calls(), (std::vector<std::string>{"clone -- " + url() + " " + w}));

  pushNew("two");  // HEAD is now behind: "present" does not care
  EXPECT_TRUE(check(d).Matches);
  EXPECT_EQ(apply(d).Result->Comment, "already converged");
  // One pair of calls comes from Check and one from Apply. No fetch or ls-remote is among them, so
  // a converged present tree is judged without contacting the remote.
  EXPECT_EQ(calls(), (std::vector<std::string>{"-C " + w + " config --get remote.origin.url",
                                                "-C " + w + " rev-parse HEAD",
                                                "-C " + w + " config --get remote.origin.url",
                                                "-C " + w + " rev-parse HEAD"}));

  // Another remote URL: reported, and never changed.
  auto other = tree(w, "present", {{"url", bare()}});
  // bare() names the very repository that was cloned, yet it counts as drift because the text
  // differs.
  EXPECT_EQ(check(other).Diff, "remote url \"" + url() + "\" → \"" + bare() + "\"");
  auto bad = apply(other);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.Err.message(), "repo at " + w + " has remote \"" + url() + "\", want \"" + bare() +
                                   "\" (resolve manually or declare it absent first)");
  EXPECT_EQ(git("-C " + w + " config --get remote.origin.url"), url());

  // Absent removes the tree; an ordinary directory counts as absent and stays.
  auto gone = apply(tree(w, "absent", {{"force", true}}));
  ASSERT_TRUE(gone.ok()) << gone.Err.message();
  // Diff gives the drift that Apply found before it acted, not the state it left behind.
  EXPECT_EQ(gone.Result->Diff, "repo present; want absent");
  EXPECT_FALSE(fs::exists(w));
  fs::create_directories(path("plain"));
  WriteAll(path("plain/keep"), "k");
  EXPECT_TRUE(check(tree(path("plain"), "absent")).Matches);
  EXPECT_EQ(apply(tree(path("plain"), "absent")).Result->Comment, "already converged");
  EXPECT_EQ(ReadAll(path("plain/keep")), "k");
}

TEST_F(GitModuleTest, LatestFollowsTheRemote) {
  const std::string w = path("w");
  auto d = tree(w, "latest", {{"url", url()}});
  ASSERT_TRUE(apply(d).ok());
  const std::string old = git("-C " + w + " rev-parse HEAD");
  const std::string next = pushNew("two");
  // Both ids are cut to eight characters, and the rev in parentheses is HEAD because none was
  // declared.
  EXPECT_EQ(check(d).Diff, "HEAD " + old.substr(0, 8) + " → " + next.substr(0, 8) + " (HEAD)");
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(git("-C " + w + " rev-parse HEAD"), next);
  EXPECT_TRUE(check(d).Matches);

  // Without force a local commit stops the fast-forward; with it, reset.
  commit("w", "local");
  const std::string remote3 = pushNew("three");
  // force has to be false explicitly, as latest turns it on by default. The local commit and
  // "three" now have the same parent, so the histories have split and no fast-forward exists.
  auto ff = apply(tree(w, "latest", {{"url", url()}, {"force", false}}));
  ASSERT_FALSE(ff.ok());
  EXPECT_TRUE(ff.Err.message().starts_with(
      "git merge --ff-only FETCH_HEAD (local changes present? set force: true): "))
      << ff.Err.message();
  // d leaves force at its default, so this Apply resets to the remote and the commit "local" drops
  // off the branch.
  ASSERT_TRUE(apply(d).ok());
  EXPECT_EQ(git("-C " + w + " rev-parse HEAD"), remote3);
}

TEST_F(GitModuleTest, TagsCommitIdsRemotesAndDepth) {
  // An annotated tag is an object with an id of its own, which never equals HEAD. Comparing with
  // that id would report drift for ever.
  git("-C " + path("seed") + " tag -a v1 -m release");
  git("-C " + path("seed") + " push -q origin v1");
  const std::string tagged = git("-C " + path("seed") + " rev-parse HEAD");
  const std::string w = path("tag");
  auto d = tree(w, "latest", {{"url", url()}, {"rev", "v1"}});
  ASSERT_TRUE(apply(d).ok());
  EXPECT_EQ(git("-C " + w + " rev-parse HEAD"), tagged);
  EXPECT_TRUE(check(d).Matches) << check(d).Diff;  // through the peeled line

  const std::string first = tagged;
  const std::string second = pushNew("two");
  const std::string c = path("commit");
  // first is already one commit behind main, so a plain clone would stand at second; the checkout
  // of the declared id is what moves it back.
  auto byID = tree(c, "latest", {{"url", bare()}, {"rev", first}});
  calls();
  ASSERT_TRUE(apply(byID).ok());
  EXPECT_EQ(git("-C " + c + " rev-parse HEAD"), first);
  EXPECT_TRUE(check(byID).Matches);
  EXPECT_NE(first, second);
  auto made = calls();
  ASSERT_GE(made.size(), 2u);
  EXPECT_EQ(made[0], "clone -- " + bare() + " " + c);
  EXPECT_EQ(made[1], "-C " + c + " checkout " + first);
  // A full commit id already says where HEAD must be, so neither Apply nor the Check above needs
  // to ask the remote.
  for (const auto& call : made) EXPECT_EQ(call.find("ls-remote"), std::string::npos) << call;

  const std::string u = path("up");
  auto up = tree(u, "latest", {{"url", url()}, {"remote", "upstream"}, {"depth", "3"}});
  calls();
  ASSERT_TRUE(apply(up).ok());
  // calls() was emptied just before, so entry 0 is the clone. at() throws if nothing was logged,
  // where an index would be undefined.
  EXPECT_EQ(calls().at(0), "clone --depth 3 --origin upstream -- " + url() + " " + u);
  EXPECT_EQ(git("-C " + u + " config --get remote.upstream.url"), url());
  pushNew("three");
  ASSERT_TRUE(apply(up).ok());
  // The loop alone would pass if no fetch had been made at all; the flag makes its absence a
  // failure.
  bool fetched = false;
  for (const auto& call : calls()) {
    if (call.find(" fetch ") != std::string::npos) {
      // The later fetch keeps the declared depth and remote name of the clone.
      EXPECT_EQ(call, "-C " + u + " fetch --depth 3 -- upstream HEAD");
      fetched = true;
    }
  }
  EXPECT_TRUE(fetched);
}

TEST_F(GitModuleTest, DirectoriesThatAreNoRepository) {
  const std::string d = path("d");
  fs::create_directories(d);
  WriteAll(d + "/x", "data");
  auto decl = tree(d, "present", {{"url", url()}});
  // Check reports this directory like a missing clone; it is Apply that refuses, so the files in
  // it are left alone.
  EXPECT_EQ(check(decl).Diff, "not cloned; want " + url());
  auto r = apply(decl);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(),
            "git: directory exists but is not a git repository: " + d + " (move it aside first)");
  // The error keeps its kind beneath the text, so callers can test for it without matching words.
  EXPECT_TRUE(Is(r.Err, kErrNotARepo));
  EXPECT_EQ(ReadAll(d + "/x"), "data");

  const std::string empty = path("empty");
  fs::create_directories(empty);
  // An empty directory holds nothing to lose, and the clone goes into it.
  ASSERT_TRUE(apply(tree(empty, "present", {{"url", url()}})).ok());
  EXPECT_TRUE(fs::exists(empty + "/.git"));
}

TEST_F(GitModuleTest, ARemoteThatIsAnOptionNeverRuns) {
  const std::string w = path("w");
  // The tree is cloned first so that latest has an existing repository, the case in which the
  // remote's name would be passed to git.
  ASSERT_TRUE(apply(tree(w, "present", {{"url", url()}})).ok());
  const std::string marker = path("x");
  auto d = tree(w, "latest", {{"url", url()}, {"remote", "--upload-pack=touch " + marker}});
  auto c = m_->Check(Context::Background(), *d);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "invalid remote \"--upload-pack=touch " + marker + "\" (must not begin with '-')");
  EXPECT_FALSE(apply(d).ok());
  // Had git taken the remote's name as an option, its touch command would have created this file.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitModuleTest, WithoutGitOnThePath) {
  const std::string w = path("w");
  ASSERT_TRUE(apply(tree(w, "present", {{"url", url()}})).ok());
  auto h = host::RootedHost("/");
  // This directory is not created, so looking up git there finds nothing. The tree above was
  // cloned beforehand by the module that has git.
  h->path = path("no-tools");
  auto stub = New(h);
  auto c = stub->Check(Context::Background(), *tree(w, "present", {{"url", url()}}));
  ASSERT_TRUE(c);
  // Without git the repository is still recognised, but its URL cannot be read and shows as empty,
  // so a correct tree is reported as drift.
  EXPECT_EQ((*c)->Diff, "remote url \"\" → \"" + url() + "\"");
  auto r = stub->Apply(Context::Background(), *tree(w, "present", {{"url", url()}}));
  ASSERT_FALSE(r.ok());
  // Apply therefore stops at the URL mismatch. The missing binary is named in the next case, where
  // a clone would be needed.
  EXPECT_TRUE(r.Err.message().starts_with("repo at " + w + " has remote \"\"")) << r.Err.message();
  auto missing = stub->Apply(Context::Background(), *tree(path("new"), "present", {{"url", url()}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.Err.message(), "git: the git binary was not found on PATH (install git first)");
  // Removing a tree works without git.
  auto gone = stub->Apply(Context::Background(), *tree(w, "absent"));
  ASSERT_TRUE(gone.ok()) << gone.Err.message();
  EXPECT_FALSE(fs::exists(w));
}

// A stand-in git that starts a sleeping helper of its own and waits: the
// cancelled request ends both.
TEST(GitCancelTest, ACancelledRequestKillsGitAndItsChildren) {
  TempDir dir;
  StandinTools tools;
  const std::string pidFile = dir / "helper.pid";
  // The helper is called as /bin/sleep because the path holds just this script's directory. Its
  // pid is written once it has started, and wait keeps the script itself alive until it is killed.
  tools.AddScript("git", "#!/bin/sh\n/bin/sleep 300 &\necho $! > '" + pidFile +
                             "'\nwait\n");
  auto h = host::RootedHost("/");
  h->path = tools.bin();
  auto m = New(h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, c = cancel] {
    // Waits at most 500 * 10 ms = 5 s for the pid file and then cancels anyway, so a script that
    // fails to start cannot hang the test.
    for (int i = 0; i < 500 && !fs::exists(pidFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The shell creates the file before echo writes to it, so the extra pause gives the pid time
    // to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto r = m->Apply(ctx, *tree(dir / "w", "present", {{"url", "file:///nowhere"}}));
  // Joined before the first ASSERT: leaving the test with the thread still joinable would end the
  // whole program through std::terminate.
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.Err.message().starts_with("git clone: ")) << r.Err.message();
  ASSERT_TRUE(fs::exists(pidFile));
  const pid_t helper = std::stoi(ReadAll(pidFile));
  // The helper is gone (or a zombie waiting for init), never left running.
  bool running = true;
  for (int i = 0; i < 500 && running; ++i) {
    // An empty text means the process is gone. In the stat line the state letter follows the
    // command name in parentheses, so ") Z" is a zombie.
    std::string stat = ReadAll("/proc/" + std::to_string(helper) + "/stat");
    running = !stat.empty() && stat.find(") Z") == std::string::npos;
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running);
  // Ends a helper that survived, so a failed run does not leave it sleeping for the rest of its
  // 300 seconds.
  if (running) ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace qmhub::statemgmt::git

namespace qmhub::statemgmt::testing {
// gtest needs this in the namespace that defines the suite. GitTraits can be named from here,
// although it sits in an unnamed namespace, because both are in the same translation unit.
INSTANTIATE_TYPED_TEST_SUITE_P(Git, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::git::GitTraits>);
}  // namespace qmhub::statemgmt::testing
