/*
 * Tests file helpers against a real temporary directory: atomic replacement, directory creation,
 * in-place reading and writing, and path cleaning. Atomic replacement writes a temporary beside
 * the target and renames it over, so the tests look at the target's content and mode and at
 * whether the temporary is gone, after success, after failure and with several writers at once. A
 * replaceable write function lets a test fail or pause a write midway. Two small readers fetch
 * mode and content for the checks.
 */
#include "kit/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "kit/proc_testing.h"

namespace qmhub {
namespace {

using testing::TempDir;

// The mask drops the file type bits, leaving the permission, set-id and sticky bits.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A failed read is recorded and yields an empty text, so the test goes on; a check for empty
// content still fails through the recorded error.
std::string contentOf(const std::string& p) {
  auto r = ReadFile(p);
  EXPECT_TRUE(r.has_value()) << p << ": " << (r ? "" : r.error().message());
  return r ? *r : "";
}

// Sets the umask for a test and puts it back.
class Umask {
 public:
  // umask returns the previous mask as it sets the new one. The mask belongs to the whole process,
  // so without the restore it would leak into later tests.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PathErrorTest, GoLikeTextAndIdentity) {
  struct Case {
    int errnum;
    const char* text;
    const Sentinel* sentinel;
  };
  // EACCES and EPERM share one sentinel but keep their own texts. ENOSPC has none, so its null
  // pointer makes the inner loop expect no match at all.
  const Case cases[] = {
      {ENOENT, "open /x: no such file or directory", &kErrNotExist},
      {EEXIST, "open /x: file exists", &kErrExist},
      {EACCES, "open /x: permission denied", &kErrPermission},
      {EPERM, "open /x: operation not permitted", &kErrPermission},
      {ENOSPC, "open /x: no space left on device", nullptr},
  };
  for (const auto& c : cases) {
    Error e = PathError("open", "/x", c.errnum);
    EXPECT_EQ(e.message(), c.text);
    for (const Sentinel* s : {&kErrNotExist, &kErrExist, &kErrPermission}) {
      EXPECT_EQ(Is(e, *s), s == c.sentinel) << c.text << " vs " << s->text();
    }
  }
}

TEST(AtomicReplaceTest, CreatesAndReplacesWithExactModeAndNoLeftover) {
  TempDir dir;
  Umask mask(077);  // the requested mode wins over the umask
  const std::string p = dir / "secrets.bin";

  ASSERT_TRUE(AtomicReplace(p, "first", 0640).has_value());
  EXPECT_EQ(contentOf(p), "first");
  EXPECT_EQ(modeOf(p), 0640u);

  // The second write changes both content and mode, from 0640 to 0600, so the new file does not
  // inherit the mode of the one it replaces.
  ASSERT_TRUE(AtomicReplace(p, std::string(100000, 'x'), 0600).has_value());
  EXPECT_EQ(contentOf(p), std::string(100000, 'x'));
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(FileExists(p + ".tmp"));

  ASSERT_TRUE(AtomicReplace(p, "", 0600).has_value());
  EXPECT_EQ(contentOf(p), "");
}

TEST(AtomicReplaceTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
  TempDir dir;
  const std::string p = dir / "state.json";
  ASSERT_TRUE(WriteFile(p, "old content", 0644).has_value());

  // The disk "fills up" after the first few bytes.
  AtomicReplaceOptions opts;
  // The first call accepts at most four bytes, a short count the writer has to follow with another
  // call, and that one fails. Error text comes from errno, so the stub must set it. The lambda is
  // mutable because the call counter lives in its capture.
  opts.write_fn = [calls = 0](int fd, const void* buf, size_t n) mutable -> ssize_t {
    if (calls++ == 0) return ::write(fd, buf, std::min<size_t>(n, 4));
    errno = ENOSPC;
    return -1;
  };
  auto st = AtomicReplace(p, "new content that will not fit", 0600, opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write " + p + ".tmp: no space left on device");
  EXPECT_EQ(contentOf(p), "old content");
  // The failed call asked for 0600, and the old 0644 shows that the target was not touched before
  // the rename.
  EXPECT_EQ(modeOf(p), 0644u);
  EXPECT_FALSE(FileExists(p + ".tmp"));

  // A failing rename (a directory in the target's place) cleans up too.
  const std::string d = dir / "taken";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/inside").c_str(), 0755), 0);
  auto st2 = AtomicReplace(d, "data", 0600);
  ASSERT_FALSE(st2.has_value());
  // A rename error names both paths, source first. The check stops at the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(st2.error().message().rfind("rename " + d + ".tmp " + d + ": ", 0), 0u)
      << st2.error().message();
  EXPECT_FALSE(FileExists(d + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(d + "/inside"));
}

TEST(AtomicReplaceTest, LeftoverTemporary) {
  TempDir dir;
  const std::string p = dir / "file";
  ASSERT_TRUE(WriteFile(p, "old", 0600).has_value());

  // A regular file left by a crash is taken over.
  ASSERT_TRUE(WriteFile(p + ".tmp", "half writ", 0644).has_value());
  ASSERT_TRUE(AtomicReplace(p, "new", 0600).has_value());
  EXPECT_EQ(contentOf(p), "new");
  EXPECT_FALSE(FileExists(p + ".tmp"));

  // Anything else in its place is left alone and named in the error.
  ASSERT_EQ(::mkdir((p + ".tmp").c_str(), 0700), 0);
  auto st = AtomicReplace(p, "newer", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(p + ".tmp is not a regular file"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(p + ".tmp"));
  EXPECT_EQ(contentOf(p), "new");
  // Frees the temporary's name for the symlink case below.
  ASSERT_EQ(::rmdir((p + ".tmp").c_str()), 0);

  // A symlink is not followed or removed either: its target stays untouched.
  const std::string victim = dir / "victim";
  ASSERT_TRUE(WriteFile(victim, "precious", 0600).has_value());
  ASSERT_EQ(::symlink(victim.c_str(), (p + ".tmp").c_str()), 0);
  EXPECT_FALSE(AtomicReplace(p, "newer", 0600).has_value());
  EXPECT_EQ(contentOf(victim), "precious");
  EXPECT_EQ(contentOf(p), "new");
}

TEST(AtomicReplaceTest, ParentDirectory) {
  TempDir dir;
  const std::string p = dir / "a/b/secrets";
  // Without a parent mode a missing directory is an error, seen when the temporary is opened.
  // Setting parent_mode below has both missing levels created with that mode.
  auto st = AtomicReplace(p, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNotExist(st)) << st.error().message();
  EXPECT_EQ(st.error().message(), "open " + p + ".tmp: no such file or directory");

  Umask mask(022);
  AtomicReplaceOptions opts;
  opts.parent_mode = 0700;
  ASSERT_TRUE(AtomicReplace(p, "x", 0600, opts).has_value());
  EXPECT_EQ(contentOf(p), "x");
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
}

// A writer that is still writing must never have its temporary taken for a
// crash leftover: the second writer waits and its rename comes last.
TEST(AtomicReplaceTest, LiveWriterIsWaitedFor) {
  TempDir dir;
  const std::string p = dir / "file";
  // The first latch tells the test that a is inside its write, the second holds a there until
  // released.
  std::latch writing(1), release(1);
  AtomicReplaceOptions slow;
  slow.write_fn = [&, first_call = true](int fd, const void* buf, size_t n) mutable -> ssize_t {
    // The write function may be called more than once, and counting the latch down past zero is
    // undefined, so just the first call signals and waits.
    if (first_call) {
      first_call = false;
      writing.count_down();
      release.wait();
    }
    return ::write(fd, buf, n);
  };
  Status first, second;
  std::thread a([&] { first = AtomicReplace(p, "from a", 0600, slow); });
  // b must not start before a has its temporary open, or the order of the two renames would be
  // open.
  writing.wait();
  std::thread b([&] { second = AtomicReplace(p, "from b", 0600); });
  // Give b the chance to get in a's way (if it could).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.count_down();
  a.join();
  b.join();
  EXPECT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(contentOf(p), "from b");
  EXPECT_FALSE(FileExists(p + ".tmp"));
}

TEST(AtomicReplaceTest, ConcurrentWritersLeaveOneWholeContent) {
  TempDir dir;
  const std::string p = dir / "file";
  std::vector<std::string> payloads;
  // Each payload has its own letter and its own length, 20000 to 20007 bytes, so a mix of two
  // writers or a cut-off file equals none of them.
  for (int i = 0; i < 8; ++i)
    payloads.push_back(std::string(20000 + i, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (const auto& data : payloads) {
    // Threads report through an atomic counter and the main thread checks it after joining them
    // all. The copied payload keeps each thread clear of the loop variable.
    ts.emplace_back([&, data] {
      for (int round = 0; round < 20; ++round) {
        if (!AtomicReplace(p, data, 0600)) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = contentOf(p);
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), got), payloads.end())
      << "torn content of " << got.size() << " bytes";
  EXPECT_FALSE(FileExists(p + ".tmp"));
}

TEST(AtomicReplaceTest, TemporarySuffixAndOwner) {
  TempDir dir;
  const std::string p = dir / "fstab";
  AtomicReplaceOptions opts;
  opts.temp_suffix = ".quillmar.tmp";
  ASSERT_TRUE(AtomicReplace(p, "one", 0644, opts).has_value());
  EXPECT_EQ(contentOf(p), "one");
  EXPECT_FALSE(FileExists(p + ".quillmar.tmp"));
  // A link planted at the temporary's name is neither followed nor removed.
  const std::string victim = dir / "victim";
  ASSERT_TRUE(WriteFile(victim, "precious", 0600).has_value());
  ASSERT_EQ(::symlink(victim.c_str(), (p + ".quillmar.tmp").c_str()), 0);
  auto st = AtomicReplace(p, "two", 0644, opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("is not a regular file"), std::string::npos);
  EXPECT_EQ(contentOf(victim), "precious");
  EXPECT_EQ(contentOf(p), "one");
  ::unlink((p + ".quillmar.tmp").c_str());

  // The skip comes after the suffix and symlink checks, so those still run for an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  opts.owner = 65534;
  opts.group = 65534;
  ASSERT_TRUE(AtomicReplace(p, "three", 0640, opts).has_value());
  struct stat sb {};
  ASSERT_EQ(::stat(p.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 65534u);
  EXPECT_EQ(sb.st_gid, 65534u);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

TEST(MakeDirsTest, CreatesMissingWithModeAndKeepsExisting) {
  TempDir dir;
  Umask mask(077);
  ASSERT_EQ(::mkdir((dir / "keep").c_str(), 0755), 0);
  // Under the 077 mask the mkdir above gives 0700, so chmod sets the 0755 that the test later
  // expects to find unchanged.
  ASSERT_EQ(::chmod((dir / "keep").c_str(), 0755), 0);
  // Under that mask a plain mkdir with 0750 would end as 0700, so the checks below show the mode
  // being set in full on each new level. The trailing slash is accepted.
  ASSERT_TRUE(MakeDirs(dir / "keep/x/y/", 0750).has_value());
  EXPECT_EQ(modeOf(dir / "keep"), 0755u);
  EXPECT_EQ(modeOf(dir / "keep/x"), 0750u);
  EXPECT_EQ(modeOf(dir / "keep/x/y"), 0750u);
  EXPECT_TRUE(MakeDirs(dir / "keep/x/y", 0700).has_value());
  EXPECT_EQ(modeOf(dir / "keep/x/y"), 0750u) << "an existing directory keeps its mode";

  ASSERT_TRUE(WriteFile(dir / "file", "", 0644).has_value());
  auto st = MakeDirs(dir / "file/sub", 0700);
  ASSERT_FALSE(st.has_value());
  // The error names the component that is in the way, not the full path that was asked for.
  EXPECT_EQ(st.error().message(), "mkdir " + (dir / "file") + ": not a directory");
}

TEST(ReadWriteFileTest, InPlaceWriteAndReadErrors) {
  TempDir dir;
  const std::string p = dir / "ca.key";
  ASSERT_TRUE(WriteFile(p, "long first content", 0644).has_value());
  EXPECT_EQ(modeOf(p), 0644u);
  // Truncated, and a wider old mode does not survive.
  ASSERT_TRUE(WriteFile(p, "key", 0600).has_value());
  EXPECT_EQ(contentOf(p), "key");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_TRUE(FileExists(p));

  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(FileExists(dir / "missing"));

  auto isdir = ReadFile(dir.path());
  ASSERT_FALSE(isdir.has_value());
  // A directory can be opened for reading, so the failure comes from the read, and the message
  // says "read" where a missing file says "open".
  EXPECT_EQ(isdir.error().message(), "read " + dir.path() + ": is a directory");

  auto nodir = WriteFile(dir / "no/such", "x", 0600);
  ASSERT_FALSE(nodir.has_value());
  EXPECT_TRUE(IsNotExist(nodir));
}

TEST(AbsolutePathTest, CleansAgainstTheWorkingDirectory) {
  // Relative rows are expected below the directory the test happens to run in. Cleaning removes
  // "." and doubled or trailing slashes and lets ".." cancel the name before it, so
  // "./a/../x.yaml" leaves x.yaml; the root keeps its slash.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/a/b/../c/", "/a/c"},         {"/", "/"},
      {"//x//y/./z", "/x/y/z"},       {"./a/../x.yaml", cwd + "/x.yaml"},
      {"rel/dir/", cwd + "/rel/dir"},
  };
  for (const auto& c : cases) {
    auto got = AbsolutePath(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace qmhub
