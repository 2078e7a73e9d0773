/*
 * Tests the handling of authorized_keys lines from the outside in: the texts of refused params,
 * the line grammar, then Check and Apply on real files. The fixture's helpers fill in alice and a
 * default key, so a test names only what is special to it. Each call makes a new module over the
 * same root, so nothing but the files carries over from one call to the next. The last tests plant
 * links, give the directory to another owner or drop root, and expect a refusal with no keys
 * written.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "kit/result_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/ssh/ssh.h"

// Home directories live under a temporary root whose passwd file names
// them; as root the files are handed to an unused uid of that file. No real
// user's keys are read or written.

namespace qmhub::statemgmt::testing {
namespace {

namespace fs = std::filesystem;
using qmhub::testing::errText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Key type, blob and comment, written just as the module renders a line without options, so tests
// can compare the file with this text and a newline. The third word becomes the comment when the
// params give none.
constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 bot@ci";
// The unused ids alice gets when the tests run as root.
constexpr uid_t kAliceUID = 54321;

DeclarationPtr key(const std::string& state, Params params) {
  return NewDeclaration("ssh", "bot", state, std::move(params));
}

struct statInfo {
  mode_t mode = 0;
  uid_t uid = 0;
};
// lstat reports on a link itself and not on its target. The mask drops the file type and leaves
// the permission bits, so modes compare directly with values such as 0600.
statInfo statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_mode & 07777, st.st_uid};
}

// alice (and bob, whose home does not matter) in the passwd of a root.
uid_t aliceUID() { return ::geteuid() == 0 ? kAliceUID : ::getuid(); }
// Without root, alice gets the ids of the running process, as it could not give files to anyone
// else. No line is written for bob, and the test of an unknown user relies on his lookup failing.
void writePasswd(const TempRoot& root) {
  const uid_t u = aliceUID();
  const gid_t g = ::geteuid() == 0 ? kAliceUID : ::getgid();
  WriteAll(root.path("/etc/passwd"),
           "root:x:0:0:root:/root:/bin/sh\n"
           "alice:x:" + std::to_string(u) + ":" + std::to_string(g) + "::" +
               root.path("/home/alice") + ":/bin/sh\n"
           "svc$:x:" + std::to_string(u) + ":" + std::to_string(g) + "::" +
               root.path("/home/alice") + ":/bin/sh\n");
  fs::create_directories(root.path("/home/alice"));
}

struct SSHTraits {
  using Type = ssh::SSHModule;
  static constexpr std::string_view kName = "ssh";
  static std::unique_ptr<Module> New() { return ssh::New(); }
  static DeclarationPtr Valid() { return key("present", {{"user", "alice"}, {"key", kKey}}); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) { return ssh::New(root.Host()); }
  // One file with kKey in it serves three situations: the first declaration already matches, the
  // second has a line to remove, the third has a key to add.
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    writePasswd(root);
    WriteAll(root.path("/home/alice/.ssh/authorized_keys"), std::string(kKey) + "\n");
    std::vector<DeclarationPtr> out;
    out.push_back(Valid());
    out.push_back(key("absent", {{"user", "alice"}, {"key", kKey}}));
    out.push_back(key("present", {{"user", "alice"}, {"key", "ssh-rsa AAAAB3 x"}}));
    return out;
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(SSH, ModuleConformanceTest, ::testing::Types<SSHTraits>);

TEST(SSHParamsTest, Texts) {
  // want also labels a failed case, as the rows have no names.
  struct Case {
    Params params;
    std::string state;
    // A few rows draw fine lines. A blank user counts as missing, not as invalid. Options in front
    // of the key are taken for the key type and refused, as they have their own param. List
    // elements count from 0, so the 3 in {"no-pty", 3} is element 1.
    std::string want;
  } cases[] = {
      {{{"user", "alice"}, {"key", kKey}, {"options", "no-pty, no-agent-forwarding"}}, "present",
       "options: must not contain spaces (use commas to separate options)"},
      {{{"user", "alice"}, {"key", "no-pty ssh-ed25519 AAAAC3NzaC1lZDI1NTE5"}}, "present",
       "key: unrecognised key type \"no-pty\""},
      {{{"user", "alice"}, {"key", kKey}, {"comment", "x"}}, "absent",
       "state=absent cannot carry these params (only the key material identifies the entry): "
       "[comment]"},
      {{{"user", "al ice"}, {"key", kKey}}, "present", "invalid user \"al ice\""},
      {{{"user", " "}, {"key", kKey}}, "present", "user is required"},
      {{{"user", "alice"}}, "present", "key is required (a \"<keytype> <blob>\" public key)"},
      {{{"user", "alice"}, {"key", "ssh-ed25519"}}, "present",
       "key: expected at least \"<keytype> <blob>\", got \"ssh-ed25519\""},
      {{{"user", "alice"}, {"key", "ssh-ed25519 AAA*"}}, "present",
       "key: key blob is not valid base64"},
      {{{"user", "alice"}, {"key", "ssh-ed25519 AAAA\nx"}}, "present", "key: must be a single line"},
      {{{"user", "alice"}, {"key", kKey}, {"options", ""}}, "present", "options: empty"},
      {{{"user", "alice"}, {"key", kKey}, {"options", Dynamic::List{"no-pty", 3}}}, "present",
       "options: element 1: expected string, got int"},
      {{{"user", "alice"}, {"key", kKey}, {"options", Dynamic::List{"no-pty", " "}}}, "present",
       "options: element 1: empty"},
      {{{"user", "alice"}, {"key", kKey}, {"options", true}}, "present",
       "options: expected a string or a list of strings, got bool"},
      {{{"user", "alice"}, {"key", kKey}, {"comment", "a\nb"}}, "present",
       "comment must be a single line"},
      {{{"user", 7}, {"key", kKey}}, "present", "user: expected string, got int"},
      {{{"user", "alice"}, {"key", kKey}}, "gone", "invalid state \"gone\""},
  };
  auto m = ssh::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*key(c.state, c.params))), c.want) << c.want;
  }
  // A dollar sign at the end of a user name is accepted, while the blank inside "al ice" is not.
  EXPECT_TRUE(AsValidatable(*m)->Validate(*key("present", {{"user", "svc$"}, {"key", kKey}})));

  // A list of options is joined with commas into the form the file uses: "a" and "b=1" become
  // "a,b=1". No comment param is given, so the one in the key stands.
  auto p = ssh::parseParams(
      key("present", {{"user", "alice"}, {"key", kKey}, {"options", Dynamic::List{"a", "b=1"}}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Options, "a,b=1");
  EXPECT_EQ(p->Comment, "bot@ci");
  // An empty comment is a value of its own and overrides the one in the key; leaving the param out
  // does not. Options differ here, where an empty text is an error.
  p = ssh::parseParams(key("present", {{"user", "alice"}, {"key", kKey}, {"comment", ""}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Comment, "");
}

TEST(SSHLinesTest, Grammar) {
  // The options end at the first blank outside quotes, so the blanks in the command do not split
  // the line. Runs of blanks shrink to one everywhere, even inside the quotes: "x  y" is read as
  // "x y".
  auto k = ssh::parseAuthLine("  no-pty,command=\"x  y\"   ssh-rsa AAAB3==  a   b ");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Options, "no-pty,command=\"x y\"");
  EXPECT_EQ(k->KeyType, "ssh-rsa");
  EXPECT_EQ(k->Blob, "AAAB3==");
  EXPECT_EQ(k->Comment, "a b");
  // A comment is no entry even when a valid key follows the hash sign, and a line without a known
  // key type is none either.
  EXPECT_FALSE(ssh::parseAuthLine("# ssh-rsa AAAB3"));
  EXPECT_FALSE(ssh::parseAuthLine("garbage line"));
  EXPECT_TRUE(ssh::parseAuthLine("sk-ssh-ed25519@openssh.com AAAA"));
  // Type and blob are enough to remove a line. With the only line gone the text is empty, without
  // a newline left behind.
  EXPECT_EQ(ssh::removeLines("ssh-rsa AAAB3\n", "ssh-rsa", "AAAB3"), "");
  // The blank lines at the end go before the new entry is added, so it follows x directly. Empty
  // options and an empty comment leave no stray blanks in the line.
  EXPECT_EQ(ssh::upsertLine("x\n\n\n", ssh::authKey{"", "ssh-rsa", "AAAB3", ""}), "x\nssh-rsa AAAB3\n");
}

class SSHRootTest : public ::testing::Test {
 protected:
  void SetUp() override { writePasswd(root_); }
  std::unique_ptr<Module> module() { return ssh::New(root_.Host()); }
  std::string home(const std::string& rest = "") const { return root_.path("/home/alice" + rest); }
  std::string keys() const { return ReadAll(home("/.ssh/authorized_keys")); }
  // The user is always set to alice, the key only when the caller gave none. Tests about other
  // users must therefore call the module directly.
  ApplyReply apply(const std::string& state, Params p) {
    p["user"] = "alice";
    if (!p.contains("key")) p["key"] = kKey;
    return module()->Apply(Context::Background(), *key(state, std::move(p)));
  }
  ModuleCheckResult check(const std::string& state, Params p) {
    p["user"] = "alice";
    if (!p.contains("key")) p["key"] = kKey;
    auto c = module()->Check(Context::Background(), *key(state, std::move(p)));
    EXPECT_TRUE(c && c->has_value()) << errText(c);
    // EXPECT lets the test go on, and ASSERT cannot be used in a function that returns a value. A
    // failed check therefore yields an empty result here instead of being dereferenced.
    return c && c->has_value() ? **c : ModuleCheckResult{};
  }

  TempRoot root_;
};

TEST_F(SSHRootTest, PresentCreatesTheDirectoryAndTheFile) {
  EXPECT_EQ(check("present", {}).Diff, "key not present in alice's authorized_keys → add");
  ::umask(022);
  auto a = apply("present", {});
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Diff, "added authorized_keys line for alice");
  EXPECT_EQ(a.Result->Comment, "applied");
  EXPECT_EQ(keys(), std::string(kKey) + "\n");
  // The umask of 022 set above would leave ordinary defaults at 0755 and 0644, so 0700 and 0600
  // must come from the module.
  EXPECT_EQ(statOf(home("/.ssh")).mode, 0700u);
  EXPECT_EQ(statOf(home("/.ssh/authorized_keys")).mode, 0600u);
  EXPECT_EQ(statOf(home("/.ssh")).uid, aliceUID());
  EXPECT_EQ(statOf(home("/.ssh/authorized_keys")).uid, aliceUID());
  EXPECT_TRUE(check("present", {}).Matches);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(home("/.ssh")), fs::directory_iterator()), 1);
}

TEST_F(SSHRootTest, TheFirstOfTwoLinesIsRewrittenAndAbsentRemovesBoth) {
  WriteAll(home("/.ssh/authorized_keys"),
           "# mine\n" + std::string(kKey) + "\nssh-rsa AAAB3 other\n" + std::string(kKey) + "\n\n\n");
  ::chmod(home("/.ssh").c_str(), 0755);
  ::chmod(home("/.ssh/authorized_keys").c_str(), 0644);
  // Only the comment differs, so the entry is found by type and blob and rewritten in place. The
  // second copy keeps its old comment, the lines around it stay, and the blank lines at the end
  // are dropped.
  auto a = apply("present", {{"comment", "new"}});
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Diff, "updated authorized_keys line for alice");
  EXPECT_EQ(keys(), "# mine\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5 new\nssh-rsa AAAB3 other\n" +
                        std::string(kKey) + "\n");
  // The two modes are treated differently: the directory is tightened from 0755 to 0700, while the
  // existing file keeps its 0644 through the rewrite.
  EXPECT_EQ(statOf(home("/.ssh")).mode, 0700u);
  EXPECT_EQ(statOf(home("/.ssh/authorized_keys")).mode, 0644u);

  EXPECT_EQ(check("absent", {}).Diff, "key present in alice's authorized_keys; want absent");
  auto gone = apply("absent", {});
  ASSERT_TRUE(gone.ok()) << gone.Err.message();
  EXPECT_EQ(gone.Result->Diff, "removed authorized_keys line for alice");
  EXPECT_EQ(keys(), "# mine\nssh-rsa AAAB3 other\n");
  // The line in the file has the comment "other" and the declared key has none; it is removed all
  // the same, because the comment is no part of the identity.
  auto last = apply("absent", {{"key", "ssh-rsa AAAB3"}});
  ASSERT_TRUE(last.ok()) << last.Err.message();
  EXPECT_EQ(keys(), "# mine\n");
}

TEST_F(SSHRootTest, OptionsDeclaredAwayAreRewrittenAndCommentsConverge) {
  // Options that are not declared count as unwanted, not as unknown, so the no-pty in the file is
  // a difference and the rewrite removes it.
  WriteAll(home("/.ssh/authorized_keys"), "no-pty " + std::string(kKey) + "\n");
  EXPECT_THAT(check("present", {}).Diff, StartsWith("authorized_keys line differs: "));
  ASSERT_TRUE(apply("present", {}).ok());
  EXPECT_EQ(keys(), std::string(kKey) + "\n");

  // The comment is stored with its ends trimmed and each run of blanks or tabs as one blank.
  auto a = apply("present", {{"comment", "  two  blanks\there "}});
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(keys(), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 two blanks here\n");
  // The comparison has to use the normalised comment too. Set against the raw text, the line just
  // written would differ again on every apply.
  auto again = apply("present", {{"comment", "  two  blanks\there "}});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.Result->Changed);
  EXPECT_EQ(again.Result->Comment, "already converged");
}

TEST_F(SSHRootTest, AbsentWithoutTheFileCreatesNothing) {
  auto a = apply("absent", {});
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_FALSE(a.Result->Changed);
  EXPECT_EQ(a.Result->Comment, "already converged");
  // With nothing to remove, the directory must not be made on the way to finding that out.
  EXPECT_FALSE(fs::exists(home("/.ssh")));
}

TEST_F(SSHRootTest, AnUnknownUserFailsCheck) {
  auto c = module()->Check(Context::Background(), *key("present", {{"user", "bob"}, {"key", kKey}}));
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), StartsWith("look up user \"bob\": "));
}

TEST_F(SSHRootTest, PlantedLinksAreNeverFollowed) {
  TempDir outside;
  const std::string secret = outside / "shadow";
  WriteAll(secret, "root:secret\n");
  ::chmod(secret.c_str(), 0640);
  // The tree outside is compared with this snapshot after each attempt, which would show a write
  // through a link even where the call reported an error.
  const auto before = SnapshotTree(outside.path());

  // A link at the old fixed temporary name is not used at all.
  fs::create_directories(home("/.ssh"));
  fs::create_symlink(secret, home("/.ssh/authorized_keys.quillmar.tmp"));
  auto a = apply("present", {});
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(keys(), std::string(kKey) + "\n");
  EXPECT_TRUE(fs::is_symlink(home("/.ssh/authorized_keys.quillmar.tmp")));
  EXPECT_EQ(SnapshotTree(outside.path()), before);

  // authorized_keys as a link: refused by Check and Apply.
  fs::remove(home("/.ssh/authorized_keys"));
  fs::create_symlink(secret, home("/.ssh/authorized_keys"));
  // The fixture's check expects success, so the module is called directly here.
  auto c = module()->Check(Context::Background(), *key("present", {{"user", "alice"}, {"key", kKey}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "refusing " + home("/.ssh/authorized_keys") + ": it is a symbolic link");
  auto linked = apply("present", {});
  ASSERT_FALSE(linked.ok());
  EXPECT_THAT(linked.Err.message(), HasSubstr("symbolic link"));
  EXPECT_EQ(SnapshotTree(outside.path()), before);

  // ~/.ssh as a link to another directory.
  fs::remove_all(home("/.ssh"));
  // remove_all does not follow links, so clearing .ssh removed the link in it and left the secret
  // alone. Now the directory itself is the link, and the refusal names it and not the file below.
  fs::create_symlink(outside.path(), home("/.ssh"));
  auto dirLinked = apply("present", {});
  ASSERT_FALSE(dirLinked.ok());
  EXPECT_EQ(dirLinked.Err.message(), "refusing " + home("/.ssh") + ": it is a symbolic link");
  EXPECT_EQ(SnapshotTree(outside.path()), before);
}

TEST_F(SSHRootTest, ASSHDirectoryOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  fs::create_directories(home("/.ssh"));
  // The owner is neither alice nor root, so the refusal cannot be put down to either of the two
  // expected uids.
  ASSERT_EQ(::chown(home("/.ssh").c_str(), kAliceUID + 1, kAliceUID + 1), 0);
  auto a = apply("present", {});
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.Err.message(), HasSubstr("owned by uid " + std::to_string(kAliceUID + 1)));
  EXPECT_FALSE(fs::exists(home("/.ssh/authorized_keys")));
}

// Another uid's keys, from a process that is not root.
TEST_F(SSHRootTest, ANonRootProcessCannotManageAnotherUsersKeys) {
  auto run = [&]() -> std::string {
    auto a = apply("present", {});
    return a.ok() ? "ok" : a.Err.message();
  };
  std::string got;
  if (::geteuid() != 0) {
    // The process keeps its uid; alice is moved to the next one instead, which makes her another
    // user without any privilege.
    WriteAll(root_.path("/etc/passwd"),
             "alice:x:" + std::to_string(::getuid() + 1) + ":0::" + home() + ":/bin/sh\n");
    got = run();
  } else {
    // A child under an unused uid that may write in alice's home.
    ::chmod(root_.root().c_str(), 0755);
    ::chmod(home().c_str(), 0777);
    // Dropping root cannot be undone, so a child does it and sends its message back through a
    // pipe. The modes above let that child reach and write in the home, so a refusal must come
    // from the module's own rule and not from a denied file access.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors; otherwise it would clean up the
    // temporary root that the parent still uses.
    if (pid == 0) {
      ::close(fds[0]);
      std::string msg = "setuid failed";
      // The groups have to go before the uid: after setuid the process no longer has the right to
      // change them. If a step fails, the message stays "setuid failed" and the expectation below
      // does not hold.
      if (::setgroups(0, nullptr) == 0 && ::setgid(kAliceUID + 2) == 0 && ::setuid(kAliceUID + 2) == 0) {
        msg = run();
      }
      (void)!::write(fds[1], msg.data(), msg.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    // The loop ends when every write end is closed, so the parent had to close its own copy first
    // or it would wait here for good.
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // Both ways of becoming a stranger must end in the same text, so the test means the same with
  // and without root.
  EXPECT_THAT(got, ::testing::EndsWith("(managing another user's keys needs root)"));
  EXPECT_FALSE(fs::exists(home("/.ssh/authorized_keys")));
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
