/*
 * Drives the file module against a temporary root and compares the check's difference text, the
 * apply's reply and the resulting files on disk. The host's file operations are replaced by
 * subclasses that fail a chosen step or log flushes and renames; calls they do not fail go on to
 * the real operations. One fixture calls the module directly. The other goes through a registry
 * and a runner, because the moment a new file is flushed depends on whether a run surrounds the
 * apply.
 */
#include "statemgmt/modules/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/registry.h"
#include "statemgmt/runner.h"

namespace qmhub::statemgmt::testing {
namespace {

namespace fs = std::filesystem;

// What the shared conformance suite needs to know about this module: its name, how to make it, a
// valid declaration, and declarations that fit a prepared root.
struct FileTraits {
  using Type = file::FileModule;
  static constexpr std::string_view kName = "file";
  static std::unique_ptr<Module> New() { return file::New(); }
  static DeclarationPtr Valid() { return NewDeclaration("file", "/tmp/x", "present"); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) { return file::New(root.Host()); }
  // Prepares a file, a directory and a link under the root, then returns declarations about them.
  // They contradict one another on purpose ("link" is wanted as symlink, present and absent), so
  // they are separate cases and not one state that could converge.
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    auto p = [&](const std::string& rel) { return root.path("/" + rel); };
    WriteAll(p("app.conf"), "old");
    ::chmod(p("app.conf").c_str(), 0600);
    std::filesystem::create_directory(p("dir"));
    std::filesystem::create_symlink("app.conf", p("link"));
    auto d = [](const std::string& path, const std::string& state, Params params = {}) {
      return NewDeclaration("file", path, state, std::move(params));
    };
    std::vector<DeclarationPtr> out;
    out.push_back(d(p("app.conf"), "present", {{"content", "new"}, {"mode", "0644"}, {"owner", "app"}}));
    out.push_back(d(p("dir"), "directory", {{"mode", "0700"}, {"group", "staff"}}));
    out.push_back(d(p("link"), "symlink", {{"target", "other"}}));
    out.push_back(d(p("link"), "present", {{"source", p("app.conf")}}));
    out.push_back(d(p("link"), "absent"));
    out.push_back(d(p("dir"), "absent"));
    // The parent "new" does not exist either, so this declaration needs the missing parents
    // created as well.
    out.push_back(d(p("new/sub"), "directory"));
    out.push_back(d(p("new.conf"), "present"));
    return out;
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(File, ModuleConformanceTest, ::testing::Types<FileTraits>);

// File operations that fail one chosen step with EIO (or the given errno).
class FailingOps : public host::FileOps {
 public:
  // The step to fail: write, fsync, chmod, rename or lchown. Any other text lets every call
  // through.
  std::string fail;
  int err = EIO;
  ssize_t Write(int fd, const void* d, size_t n) override {
    // The comma expression sets errno and yields -1, which is how the real call reports failure;
    // the file itself is not touched.
    return fail == "write" ? (errno = err, -1) : FileOps::Write(fd, d, n);
  }
  int Fsync(int fd) override { return fail == "fsync" ? (errno = err, -1) : FileOps::Fsync(fd); }
  int Chmod(const std::string& p, mode_t m) override {
    return fail == "chmod" ? (errno = err, -1) : FileOps::Chmod(p, m);
  }
  int Rename(const std::string& a, const std::string& b) override {
    return fail == "rename" ? (errno = err, -1) : FileOps::Rename(a, b);
  }
  int Lchown(const std::string& p, uid_t u, gid_t g) override {
    return fail == "lchown" ? (errno = err, -1) : FileOps::Lchown(p, u, g);
  }
};

// Holds a module whose file operations can be made to fail in the middle of a test: the module
// works on host_, which shares ops_ with the fixture, so setting ops_->fail takes effect on the
// next call.
class FileModuleTest : public ::testing::Test {
 protected:
  FileModuleTest() : host_(root_.Host()), ops_(std::make_shared<FailingOps>()) {
    // Installed before the module is made, so that the module cannot pick up the original
    // operations.
    host_->files = ops_;
    mod_ = std::make_unique<file::FileModule>(host_);
  }
  std::string p(const std::string& rel) const { return root_.path("/" + rel); }
  static DeclarationPtr decl(const std::string& path, const std::string& state, Params params = {}) {
    return NewDeclaration("file", path, state, std::move(params));
  }
  ApplyReply apply(const DeclarationPtr& d) { return mod_->Apply(Context::Background(), *d); }
  // A check that returns an error fails the test here and yields a default result, so callers can
  // read Matches and Diff without testing for an error first.
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto r = mod_->Check(Context::Background(), *d);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && *r ? **r : ModuleCheckResult{};
  }
  // Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
  // set-uid, set-gid and sticky bits beside the permissions.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  void write(const std::string& path, const std::string& data, mode_t mode) {
    WriteAll(path, data);
    ::chmod(path.c_str(), mode);
  }
  // Finds temporary files by the ".tmp." in their name. It looks only at the top level of the
  // root, so a test that relies on it must write its target there.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root_.root())) {
      if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }

  // Declared first, so the root exists before the host is built from it and outlives the host and
  // the module.
  TempRoot root_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<FailingOps> ops_;
  std::unique_ptr<file::FileModule> mod_;
};

TEST_F(FileModuleTest, PresentConvergesContentAndMode) {
  write(p("app.conf"), "old", 0600);
  auto d = decl(p("app.conf"), "present", {{"content", "new\n"}, {"mode", "0640"}});
  auto c = check(d);
  EXPECT_FALSE(c.Matches);
  // The mode comes before the content, and the content is named by eight hex digits of its hash
  // instead of being printed.
  EXPECT_THAT(c.Diff, ::testing::MatchesRegex("mode 0600 → 0640; content sha [0-9a-f]{8} → [0-9a-f]{8}"));
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_TRUE(r.Result->Success && r.Result->Changed);
  EXPECT_EQ(r.Result->Comment, "applied");
  // Apply reports the same text the check gave beforehand, so a dry check predicts what an apply
  // will say.
  EXPECT_EQ(r.Result->Diff, c.Diff);
  EXPECT_EQ(ReadAll(p("app.conf")), "new\n");
  EXPECT_EQ(modeOf(p("app.conf")), 0640u);
  // Applying the same declaration again must find nothing to do: success, no change and an empty
  // difference.
  r = apply(d);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.Result->Success);
  EXPECT_FALSE(r.Result->Changed);
  EXPECT_EQ(r.Result->Comment, "already converged");
  EXPECT_EQ(r.Result->Diff, "");
  EXPECT_TRUE(*mod_->Test(Context::Background(), *d));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileModuleTest, PresentDefaultsAndSource) {
  ::umask(022);
  // Nothing declared: an empty 0644 file.
  ASSERT_TRUE(apply(decl(p("empty"), "present")).ok());
  EXPECT_EQ(ReadAll(p("empty")), "");
  EXPECT_EQ(modeOf(p("empty")), 0644u);
  // A content change without a declared mode resets the mode.
  write(p("loose"), "a", 0600);
  ASSERT_TRUE(apply(decl(p("loose"), "present", {{"content", "b"}})).ok());
  EXPECT_EQ(modeOf(p("loose")), 0644u);
  // An empty content empties the file.
  auto r = apply(decl(p("loose"), "present", {{"content", ""}}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.Result->Changed);
  EXPECT_EQ(ReadAll(p("loose")), "");
  // Content from a source file; a missing source is a difference text and a failed apply.
  write(p("src"), "from source", 0600);
  ASSERT_TRUE(apply(decl(p("copy"), "present", {{"source", p("src")}})).ok());
  EXPECT_EQ(ReadAll(p("copy")), "from source");
  auto missing = decl(p("copy"), "present", {{"source", p("nope")}});
  // The check itself succeeds here: a source that cannot be read counts as a difference, and only
  // the apply turns it into an error.
  EXPECT_EQ(check(missing).Diff,
            "source error: open " + p("nope") + ": no such file or directory");
  r = apply(missing);
  EXPECT_EQ(r.Err.message(), "read source " + p("nope") + ": open " + p("nope") +
                                 ": no such file or directory");
  // A failed apply returns both an error and a result with Success false, so the result may be
  // read after a failure too.
  EXPECT_FALSE(r.Result->Success);
  // Only a mode declared on an existing file: chmod, content kept.
  write(p("keep"), "kept", 0600);
  ASSERT_TRUE(apply(decl(p("keep"), "present", {{"mode", "0444"}})).ok());
  EXPECT_EQ(ReadAll(p("keep")), "kept");
  EXPECT_EQ(modeOf(p("keep")), 0444u);
}

TEST(FileParamsTest, ParseAndValidate) {
  struct Case {
    std::string state;
    Params params;
    std::string want;
  };
  // Each want is the complete error text, and an empty one means the declaration is accepted. Mode
  // "9" has no octal digit, and "10000" is one above the highest mode, 7777. For state absent the
  // refused keys are listed in the order of the allowed list, not alphabetically: owner comes
  // before group. The last but one case shows that a severity of the wrong type is not refused
  // here.
  std::vector<Case> cases = {
      {"present", {{"mode", "0o644"}}, "mode: not octal: \"0o644\""},
      {"present", {{"mode", "9"}}, "mode: not octal: \"9\""},
      {"present", {{"mode", ""}}, "mode: empty"},
      {"present", {{"mode", "10000"}}, "mode: out of range: \"10000\""},
      {"present", {{"mode", 644}}, "mode: expected octal string (e.g. \"0644\"), got int"},
      {"present", {{"owner", true}}, "owner: expected string, got bool"},
      {"present", {{"content", Dynamic::List{}}}, "content: expected string, got list"},
      {"present", {{"colour", "red"}},
       "unknown param \"colour\" (allowed: content, source, mode, owner, group, target, severity)"},
      {"absent", {{"owner", "app"}, {"group", "app"}},
       "state=absent cannot carry attribute params: [owner group]"},
      {"absent", {{"content", ""}, {"mode", "644"}, {"target", "x"}},
       "state=absent cannot carry attribute params: [content mode target]"},
      {"present", {{"content", "a"}, {"source", "/b"}}, "content and source are mutually exclusive"},
      {"symlink", {}, "symlink state requires target"},
      {"symlink", {{"target", "/t"}, {"content", ""}}, "symlink state does not accept content/source"},
      {"symlink", {{"target", "/t"}, {"mode", "0777"}},
       "symlink state does not accept mode (symlink perms are filesystem-ignored)"},
      {"directory", {{"source", "/s"}}, "directory state does not accept content/source"},
      {"directory", {{"target", "/t"}}, "directory state does not accept target"},
      {"latest", {}, "invalid state \"latest\""},
      {"present", {{"mode", "644"}, {"severity", Dynamic::List{1}}}, ""},
      {"present", {{"mode", "7777"}}, ""},
  };
  auto m = file::New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = AsValidatable(*m)->Validate(*NewDeclaration("file", "/x", c.state, c.params));
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
  // The leading zero is optional: both texts are read as octal and give 0644, which is 420 in
  // decimal.
  EXPECT_EQ(*file::parseMode("644"), 0644u);
  EXPECT_EQ(*file::parseMode("0644"), 0644u);
}

TEST_F(FileModuleTest, TypeConflictsAndLinks) {
  fs::create_directory(p("dir"));
  write(p("target"), "t", 0644);
  fs::create_symlink(p("target"), p("link"));

  // Absent removes files and links but refuses a directory, so a mistaken path cannot delete a
  // tree.
  auto r = apply(decl(p("dir"), "absent"));
  EXPECT_EQ(r.Err.message(), "cannot remove " + p("dir") + ": is a directory (recursive remove is v1.x)");
  EXPECT_FALSE(r.Result->Success);
  EXPECT_TRUE(fs::is_directory(p("dir")));

  // Present neither replaces a link nor writes through it: the apply fails and the link still
  // points where it did.
  r = apply(decl(p("link"), "present", {{"content", "x"}}));
  EXPECT_EQ(r.Err.message(), "cannot create regular file at " + p("link") + ": exists as symlink");
  EXPECT_EQ(fs::read_symlink(p("link")), p("target"));
  EXPECT_EQ(check(decl(p("dir"), "present")).Diff, "type directory; want regular file");

  // The link's stored text is compared, not what it resolves to. "elsewhere" does not exist, and
  // the declaration still converges.
  auto relink = decl(p("link"), "symlink", {{"target", "elsewhere"}});
  EXPECT_EQ(check(relink).Diff, "symlink target \"" + p("target") + "\" → \"elsewhere\"");
  ASSERT_TRUE(apply(relink).ok());
  EXPECT_EQ(fs::read_symlink(p("link")), "elsewhere");
  EXPECT_TRUE(check(relink).Matches);

  ASSERT_TRUE(apply(decl(p("link"), "absent")).ok());
  // The link dangles by now, so a test that follows links would call it missing even if it were
  // still there; symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("link"))));
  EXPECT_EQ(ReadAll(p("target")), "t");
  EXPECT_TRUE(check(decl(p("link"), "absent")).Matches);
  EXPECT_EQ(check(decl(p("target"), "absent")).Diff, "exists as regular; want absent");
  // The check result passed in is empty, so the two answers differ by the declared state alone:
  // high for absent, medium for symlink.
  EXPECT_EQ(mod_->DriftSeverity(*decl(p("x"), "absent"), {}), DriftSeverity::kHigh);
  EXPECT_EQ(mod_->DriftSeverity(*decl(p("x"), "symlink"), {}), DriftSeverity::kMedium);
}

TEST_F(FileModuleTest, DirectoriesAndSpecialBits) {
  ::umask(022);
  // Neither "a" nor "a/b" exists, so the apply has to create the parents too.
  auto d = decl(p("a/b/shared"), "directory", {{"mode", "1777"}});
  EXPECT_EQ(check(d).Diff, "missing; want directory");
  ASSERT_TRUE(apply(d).ok());
  // A mode given only at creation would lose the bits of the 022 umask; getting all of 01777 shows
  // that the declared mode is set in full.
  EXPECT_EQ(modeOf(p("a/b/shared")), 01777u);
  EXPECT_TRUE(check(d).Matches);
  EXPECT_FALSE(apply(d).Result->Changed);
  // A plain mode on a set-uid file matches and keeps the bit.
  write(p("tool"), "", 04755);
  EXPECT_TRUE(check(decl(p("tool"), "present", {{"mode", "0755"}})).Matches);
  // A mode that names a special bit is compared with all of them: set-uid 04755 differs from
  // set-gid 02755, although the permissions are equal.
  EXPECT_EQ(check(decl(p("tool"), "present", {{"mode", "2755"}})).Diff, "mode 04755 → 02755");
}

TEST_F(FileModuleTest, FailedWritesLeaveNoTemporaryFileAndTheTargetUntouched) {
  // Unlike the directory state, present creates no parents. The temporary file lives beside its
  // target, so the missing directory already shows when that file is opened.
  auto r = apply(decl(p("nodir/app.conf"), "present", {{"content", "x"}}));
  EXPECT_TRUE(r.Err.message().starts_with("open tmp: open " + p("nodir/.app.conf.tmp.")))
      << r.Err.message();
  EXPECT_FALSE(fs::exists(p("nodir")));

  write(p("app.conf"), "original", 0600);
  // All four steps come before the target changes: content and mode are prepared on the temporary
  // file, and the rename puts both in place at once. A failure at any of them must therefore leave
  // the old content and 0600, and remove the temporary file.
  for (std::string step : {"write", "fsync", "chmod", "rename"}) {
    SCOPED_TRACE(step);
    ops_->fail = step;
    r = apply(decl(p("app.conf"), "present", {{"content", "replacement"}, {"mode", "0640"}}));
    EXPECT_FALSE(r.ok());
    // The rename names its destination, while the other steps share one form, such as "fsync tmp:
    // fsync " followed by the rest.
    std::string prefix = step == "rename" ? "rename tmp → " + p("app.conf") + ": rename "
                                          : step + " tmp: " + step + " ";
    EXPECT_TRUE(r.Err.message().starts_with(prefix)) << r.Err.message();
    EXPECT_TRUE(r.Err.message().ends_with("input/output error")) << r.Err.message();
    EXPECT_FALSE(r.Result->Success);
    EXPECT_EQ(ReadAll(p("app.conf")), "original");
    EXPECT_EQ(modeOf(p("app.conf")), 0600u);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(FileModuleTest, OwnershipOfTheLinkItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  write(p("target"), "t", 0644);
  fs::create_symlink(p("target"), p("link"));
  // The owner is given as a number and the group as a name; on this root "staff" resolves to 50,
  // as the gid below shows.
  auto d = decl(p("link"), "symlink", {{"target", p("target")}, {"owner", "1000"}, {"group", "staff"}});
  EXPECT_EQ(check(d).Diff, "owner root → 1000; group root → staff");
  ASSERT_TRUE(apply(d).ok());
  struct stat st {};
  ::lstat(p("link").c_str(), &st);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 50u);
  ::stat(p("target").c_str(), &st);
  // This stat follows the link, so it reads the target's owner: still root, because only the link
  // was changed.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(check(d).Matches);
  // A numeric owner is matched by id, so "0" agrees with a file owned by root.
  EXPECT_TRUE(check(decl(p("target"), "present", {{"owner", "0"}})).Matches);

  // A name the host does not know is reported as a failed lookup, without the prefix of a chown
  // error.
  auto ghost = apply(decl(p("target"), "present", {{"owner", "ghost"}}));
  EXPECT_EQ(ghost.Err.message(), "user \"ghost\": host: no such user ghost");

  // A real refusal: a child that dropped to an unprivileged uid.
  ::chmod(root_.root().c_str(), 0755);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Dropping root cannot be undone, so it happens in a child, which sends the error text back
  // through a pipe and leaves with _exit, without running the test program's exit handlers.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // Sent unchanged if root cannot be dropped, which makes the comparison in the parent fail with
    // a readable text.
    std::string msg = "setuid failed";
    // The group goes first: once the user id is no longer root, the process may not switch to
    // another group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto child = file::New(root_.Host());
      msg = child->Apply(Context::Background(), *decl(p("target"), "present", {{"owner", "app"}}))
                .Err.message();
    }
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which arrives only because the parent has closed its own copy of the
  // write end.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, "chown " + p("target") + ": lchown " + p("target") +
                     ": operation not permitted (chown typically requires root)");

  // EACCES gets the same hint about root as the child's EPERM. EIO below must not get it, since
  // more rights would not help there.
  ops_->fail = "lchown";
  ops_->err = EACCES;
  auto r = apply(decl(p("target"), "present", {{"owner", "app"}}));
  EXPECT_EQ(r.Err.message(), "chown " + p("target") + ": lchown " + p("target") +
                                 ": permission denied (chown typically requires root)");
  ops_->err = EIO;
  r = apply(decl(p("target"), "present", {{"owner", "app"}}));
  EXPECT_EQ(r.Err.message(), "chown " + p("target") + ": lchown " + p("target") +
                                 ": input/output error");
}


// File operations that log every flush and rename by path, and fail the
// flush of one chosen path.
class LoggingOps : public host::FileOps {
 public:
  // The path whose flush fails with EIO; flushes of other paths reach the disk.
  std::string fail_flush_of;
  // Fsync receives only a descriptor, so the path is remembered here under its number. A failed
  // open is not recorded.
  int Open(const std::string& path, int flags, mode_t mode) override {
    int fd = FileOps::Open(path, flags, mode);
    std::lock_guard lk(mu_);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  int Fsync(int fd) override {
    std::string path;
    {
      // The lock covers the map and the log but not the real flush, so flushes on several threads
      // can overlap. The entry is logged before the outcome is known, so a failed flush appears in
      // the log too.
      std::lock_guard lk(mu_);
      path = paths_[fd];
      log_.push_back("fsync " + path);
    }
    if (path == fail_flush_of) return (errno = EIO, -1);
    return FileOps::Fsync(fd);
  }
  int Close(int fd) override {
    {
      // The entry goes before the descriptor is closed. Afterwards another thread's Open could be
      // given the same number, and its new entry would be erased.
      std::lock_guard lk(mu_);
      paths_.erase(fd);
    }
    return FileOps::Close(fd);
  }
  int Rename(const std::string& a, const std::string& b) override {
    {
      std::lock_guard lk(mu_);
      // Only the new name is logged, as the temporary name is not known to the tests in advance.
      log_.push_back("rename " + b);
    }
    return FileOps::Rename(a, b);
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::map<int, std::string> paths_;
  std::vector<std::string> log_;
};

// Applies declarations through the runner, with operations that log, so a test can compare the
// order of flushes and renames across a whole run.
class FileRunFlushTest : public ::testing::Test {
 protected:
  FileRunFlushTest() : host_(root_.Host()), ops_(std::make_shared<LoggingOps>()) {
    host_->files = ops_;
    registry_ = NewRegistry();
    // The factory keeps its own share of the host, so each module it makes uses the logging
    // operations.
    auto h = host_;
    (void)registry_->Register("file", [h] { return file::New(h); });
    // This file makes the last of decls() a replacement, while the other declarations create
    // something new.
    WriteAll(p("app.conf"), "old");
  }
  std::string p(const std::string& rel) const { return root_.path("/" + rel); }
  // A new directory with two new files, and a file that replaces another.
  std::vector<DeclarationPtr> decls() const {
    std::vector<DeclarationPtr> out;
    out.push_back(NewDeclaration("file", p("new"), "directory"));
    out.push_back(NewDeclaration("file", p("new/a.conf"), "present", {{"content", "a"}}));
    out.push_back(NewDeclaration("file", p("new/b.conf"), "present", {{"content", "b"}}));
    out.push_back(NewDeclaration("file", p("app.conf"), "present", {{"content", "new"}}));
    return out;
  }
  // Returns the log's size when the entry is missing, so callers must compare with size() before
  // they use the index.
  static size_t indexOf(const std::vector<std::string>& log, const std::string& entry) {
    auto it = std::find(log.begin(), log.end(), entry);
    return it == log.end() ? log.size() : static_cast<size_t>(it - log.begin());
  }

  TempRoot root_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<LoggingOps> ops_;
  std::unique_ptr<Registry> registry_;
};

TEST_F(FileRunFlushTest, NewFilesAreFlushedTogetherBeforeTheRunEndsAndReplacementsAtOnce) {
  auto [report, err] = NewRunner(registry_.get()).Run(Context::Background(), decls());
  ASSERT_TRUE(err.empty()) << err.message();
  EXPECT_EQ(report.Changed, 4);
  const auto log = ops_->log();
  // The replacement's temporary is on disk before it takes the old name.
  const size_t renamed = indexOf(log, "rename " + p("app.conf"));
  ASSERT_LT(renamed, log.size());
  // Guards the index renamed - 1 below, which would wrap around at zero.
  ASSERT_GT(renamed, 0u);
  EXPECT_TRUE(log[renamed - 1].starts_with("fsync " + p(".app.conf.tmp."))) << log[renamed - 1];
  // The new files, the new directory and the directories that gained an
  // entry are each flushed once, after the last declaration ran.
  for (const std::string& path :
       {p("new/a.conf"), p("new/b.conf"), p("new"), root_.root()}) {
    SCOPED_TRACE(path);
    // Two files were added to "new", but the directory is flushed once, not once per file.
    const auto n = std::count(log.begin(), log.end(), "fsync " + path);
    EXPECT_EQ(n, 1);
    EXPECT_GT(indexOf(log, "fsync " + path), renamed);
  }
  EXPECT_EQ(ReadAll(p("new/a.conf")), "a");
  EXPECT_EQ(ReadAll(p("app.conf")), "new");

  // A run that creates nothing flushes nothing.
  const size_t before = ops_->log().size();
  auto again = NewRunner(registry_.get()).Run(Context::Background(), decls());
  EXPECT_TRUE(again.second.empty()) << again.second.message();
  // The log also holds renames, so an unchanged size shows that no file was replaced either.
  EXPECT_EQ(ops_->log().size(), before);
}

TEST_F(FileRunFlushTest, AFailedFlushFailsTheRunThoughEveryDeclarationSucceeded) {
  ops_->fail_flush_of = p("new/a.conf");
  auto [report, err] = NewRunner(registry_.get()).Run(Context::Background(), decls());
  ASSERT_FALSE(err.empty());
  // The text nests from the run down to the system call: the end-of-run flush, the file concerned,
  // then the fsync and its reason.
  EXPECT_EQ(err.message(), "flush written files: flush " + p("new/a.conf") + ": fsync " +
                               p("new/a.conf") + ": input/output error");
  // The failure belongs to the run and to no single declaration, so a caller that reads only the
  // counts would miss it; the returned error has to be checked as well.
  EXPECT_EQ(report.Changed, 4);
  EXPECT_EQ(report.Failed, 0);
  // The other files were still flushed.
  const auto log = ops_->log();
  // One failed flush does not end the flushing: the second file and the root directory still have
  // their entries.
  EXPECT_LT(indexOf(log, "fsync " + p("new/b.conf")), log.size());
  EXPECT_LT(indexOf(log, "fsync " + root_.root()), log.size());
}

TEST_F(FileRunFlushTest, OutsideARunEveryNewFileIsFlushedBeforeItsRename) {
  auto mod = file::New(host_);
  auto d = NewDeclaration("file", p("alone.conf"), "present", {{"content", "x"}});
  // No run surrounds this apply, so no later step would flush the file. The flush therefore comes
  // directly before the rename, as it does for a replacement.
  auto r = mod->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  const auto log = ops_->log();
  const size_t renamed = indexOf(log, "rename " + p("alone.conf"));
  ASSERT_LT(renamed, log.size());
  ASSERT_GT(renamed, 0u);
  EXPECT_TRUE(log[renamed - 1].starts_with("fsync " + p(".alone.conf.tmp."))) << log[renamed - 1];
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
