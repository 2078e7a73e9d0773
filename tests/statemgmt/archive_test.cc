/*
 * Exercises the archive module from parameter parsing through extraction to the marker file that
 * records what was extracted. Pure parsing and marker tests come first, then ExtractTest drives
 * the extractor mostly directly on generated tar and zip files, and ArchiveModuleTest goes through
 * Check and Apply as a run would. The extractor tests look at what ends up on disk: names, modes,
 * skipped entries, and what remains after a failure. The module tests depend on order, since an
 * Apply leaves a marker that later Check and Apply calls compare with the archive's size and
 * modification time.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kit/encoding.h"
#include "kit/result_testing.h"
#include "statemgmt/archive_test.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/archive/archive.h"
#include "statemgmt/modules/archive/extract.h"

// Every archive is generated into a temporary directory by libarchive's
// writer; extraction goes to temporary targets.

namespace qmhub::statemgmt::testing {
namespace {

namespace fs = std::filesystem;
using qmhub::testing::errText;
using ::testing::HasSubstr;

DeclarationPtr arc(const std::string& path, Params params, const std::string& state = "present") {
  return NewDeclaration("archive", path, state, std::move(params));
}
// Uses lstat so that a link would be reported as itself and not as its destination. The mask 07777
// keeps the setuid, setgid and sticky bits, so a 04755 that should have become 0755 is noticed. A
// missing path gives 0 because the struct starts zeroed.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
Context bg() { return Context::Background(); }

// Plugs the module into the shared typed conformance suite, which gets everything it needs through
// these static members.
struct ArchiveTraits {
  using Type = archive::ArchiveModule;
  static constexpr std::string_view kName = "archive";
  static std::unique_ptr<Module> New() { return archive::New(); }
  static DeclarationPtr Valid() { return arc("/srv/a.tgz", {{"target", "/opt/a"}}); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot&) { return archive::New(); }
  // The archive has to exist before the declarations are used, so it is written here. Both name
  // the same archive and target; the second adds a "creates" path equal to the only entry in the
  // archive.
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    WriteArchive(root.path("/a.tar"), {{"x", 'f', 0644, "x"}}, "ustar");
    std::vector<DeclarationPtr> out;
    out.push_back(arc(root.path("/a.tar"), {{"target", root.path("/t")}}));
    out.push_back(arc(root.path("/a.tar"), {{"target", root.path("/t")}, {"creates", "x"}}));
    return out;
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Archive, ModuleConformanceTest, ::testing::Types<ArchiveTraits>);

// Error texts are compared in full, so rewording a message means changing this table too. A blank
// target counts as missing, while " tar" with a leading space is rejected and not trimmed.
TEST(ArchiveParamsTest, Texts) {
  struct Case {
    DeclarationPtr decl;
    std::string want;
  } cases[] = {
      {arc("/a.tgz", {{"target", "/t"}}, "absent"),
       "invalid state \"absent\" (only \"present\" is supported; use the file module's "
       "state=absent to remove an extracted tree)"},
      {arc("/a.tgz", {{"target", "/t"}, {"format", " tar"}}),
       "format: unknown value \" tar\" (want auto, tar, tar.gz, tar.bz2 or zip)"},
      {arc("/a.tgz", {{"target", " "}}), "target is required"},
      {arc("/a.tgz", {{"target", "/t"}, {"creates", "a\nb"}}), "creates must be a single line"},
      {arc("/a.tgz", {{"target", "/t"}, {"strip_components", -1}}),
       "strip_components: must be >= 0, got -1"},
      {arc("/a.tgz", {{"target", "/t"}, {"strip_components", 1.5}}),
       "strip_components: expected a whole number, got 1.5"},
      {arc("/a.tgz", {{"target", 3}}), "target: expected string, got int"},
      {arc("", {{"target", "/t"}}), "archive file path (the declaration name) is required"},
  };
  auto m = archive::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.want;
  }
  // Letter case and aliases are settled during parsing: "TGZ" is kept as "tar.gz", and an empty
  // format becomes "auto". Later code therefore sees only the canonical names.
  auto p = archive::parseParams(arc("/a", {{"target", "/t"}, {"format", "TGZ"}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Format, "tar.gz");
  p = archive::parseParams(arc("/a", {{"target", "/t"}, {"format", ""}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Format, "auto");
  // With "auto" the suffix decides, regardless of case; an explicit format wins over the name, so
  // "a.bin" can be read as zip. An unsupported suffix is an error asking for an explicit format.
  EXPECT_EQ(*archive::detectFormat("/x/A.TAR.GZ", "auto"), "tar.gz");
  EXPECT_EQ(*archive::detectFormat("/x/a.tbz", "auto"), "tar.bz2");
  EXPECT_EQ(*archive::detectFormat("/x/a.bin", "zip"), "zip");
  EXPECT_EQ(errText(archive::detectFormat("/x/a.tar.xz", "auto")),
            "cannot infer archive format from \"/x/a.tar.xz\"; set format: explicitly");
}

TEST(ArchiveSentinelTest, ReadsTolerantlyAndNamesByPath) {
  TempDir d;
  const std::string p = d / "s";
  // Carriage returns at line ends are accepted, so 10 and 20 must still parse as numbers.
  WriteAll(p, "quillmar-archive v1\r\nsource=x\r\nsize=10\r\nmtime=20\r\n");
  auto id = archive::readSentinel(p);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Size, 10);
  EXPECT_EQ(id->MtimeNs, 20);
  // Another version in the header, or a number that doesn't parse, makes the whole marker
  // unreadable. No partly filled identity is returned.
  WriteAll(p, "quillmar-archive v2\nsize=10\nmtime=20\n");
  EXPECT_FALSE(archive::readSentinel(p));
  WriteAll(p, "quillmar-archive v1\nsize=10\nmtime=x\n");
  EXPECT_FALSE(archive::readSentinel(p));

  // The marker's name ends in the first 4 bytes of the SHA-256 of the archive path, as 8 hex
  // digits. Different archives unpacked into one target thus normally get separate markers. The
  // target path is cleaned first, so "/t//x/" gives "/t/x/".
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const std::string a = "/srv/a.tgz";
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), digest);
  EXPECT_EQ(archive::sentinelPath("/t//x/", a),
            "/t/x/.quillmar-archive." +
                HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 4)));
}

class ExtractTest : public ::testing::Test {
 protected:
  std::string target() const { return dir_ / "t"; }
  std::string t(const std::string& rest) const { return target() + "/" + rest; }
  // Creates the target before extracting, so these tests call the extractor with an existing
  // directory. The context here never ends; the cancellation test must call extract itself.
  Status run(const std::string& archivePath, std::string_view format, int64_t strip = 0) {
    fs::create_directories(target());
    return archive::extract(bg(), archivePath, target(), format, strip);
  }
  TempDir dir_;
};

TEST_F(ExtractTest, NamesAreMadeRelativeAndOtherEntriesSkipped) {
  for (const char* form : {"ustar", "pax", "gnu"}) {
    SCOPED_TRACE(form);
    // Each header form starts from an empty target; otherwise files left by the previous form
    // could satisfy the checks.
    fs::remove_all(target());
    const std::string a = dir_ / (std::string(form) + ".tar");
    // The name has 5 + 120 + 5 = 130 characters, more than the 100 bytes of a tar header's name
    // field, so the reader can't get it from that field alone.
    const std::string longName = "deep/" + std::string(120, 'n') + "/file";
    // Expected results: a leading slash is dropped, a backslash separates directories, and outer
    // spaces are trimmed. Links and devices are skipped without an error, and "./" is harmless.
    // The second "etc/motd" replaces the first, so the last entry of a name wins.
    ASSERT_TRUE(WriteArchive(a,
                             {{"/etc/motd", 'f', 0644, "hello\n"},
                              {"dir\\file", 'f', 0600, "x"},
                              {" spaced ", 'f', 0644, "s"},
                              {"sym", 's', 0777, "", "/etc/passwd"},
                              {"hard", 'h', 0644, "", "etc/motd"},
                              {"dev", 'c', 0644},
                              {"./", 'd', 0755},
                              {"etc/motd", 'f', 0644, "again\n"}},
                             form));
    ASSERT_TRUE(run(a, "tar")) << form;
    EXPECT_EQ(ReadAll(t("etc/motd")), "again\n");
    EXPECT_EQ(ReadAll(t("dir/file")), "x");
    EXPECT_EQ(ReadAll(t("spaced")), "s");
    // symlink_status looks at the link itself. A plain exists would follow it, and a link with a
    // missing destination would look like no link at all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t("sym"))));
    EXPECT_FALSE(fs::exists(t("hard")));
    EXPECT_FALSE(fs::exists(t("dev")));
    if (std::string(form) != "ustar") {
      ASSERT_TRUE(WriteArchive(a, {{longName, 'f', 0644, "long"}}, form));
      ASSERT_TRUE(run(a, "tar"));
      EXPECT_EQ(ReadAll(t(longName)), "long");
    }
  }
}

TEST_F(ExtractTest, ADotDotEntryStopsTheExtraction) {
  const std::string a = dir_ / "evil.tar.gz";
  // The bad entry sits between two good ones to show that entries are handled in order: "a" is
  // already on disk when the extraction stops, and "b" is never reached.
  ASSERT_TRUE(WriteArchive(a, {{"a", 'f', 0644, "a"}, {"../evil", 'f', 0644, "e"}, {"b", 'f', 0644, "b"}},
                           "pax", "gzip"));
  auto m = archive::New();
  auto r = m->Apply(bg(), *arc(a, {{"target", target()}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(), "archive entry \"../evil\" contains a '..' path component");
  EXPECT_FALSE(r.Result->Success);
  // A failed extraction reports no change even though "a" was written, and it leaves no marker, so
  // a later run doesn't take the archive for extracted.
  EXPECT_FALSE(r.Result->Changed);
  EXPECT_TRUE(fs::exists(t("a")));
  EXPECT_FALSE(fs::exists(t("b")));
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
  EXPECT_FALSE(fs::exists(archive::sentinelPath(target(), a)));
}

TEST_F(ExtractTest, StripAndModes) {
  const std::string a = dir_ / "pkg.tar.bz2";
  // With one component stripped, "pkg/bin/tool" becomes "bin/tool", while "README" and "pkg/" have
  // nothing left and are skipped.
  ASSERT_TRUE(WriteArchive(a,
                           {{"pkg/", 'd', 0755},
                            {"README", 'f', 0644, "r"},
                            {"pkg/bin/tool", 'f', 04755, "#!/bin/sh\n"},
                            {"pkg/zero", 'f', 0, "z"},
                            {"pkg/priv/", 'd', 0700}},
                           "pax", "bzip2"));
  // Under this mask a file created as 0755 would end up as 0700, so the 0755 below proves that
  // modes are set explicitly. The mask belongs to the whole process and is put back right after
  // the extraction, before any assertion can leave the test.
  const mode_t old = ::umask(077);
  auto st = run(a, "tar.bz2", 1);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadAll(t("bin/tool")), "#!/bin/sh\n");
  // The setuid bit of 04755 is dropped.
  EXPECT_EQ(modeOf(t("bin/tool")), 0755u);
  // A stored mode of 0 is replaced by 0644 and not applied as it is.
  EXPECT_EQ(modeOf(t("zero")), 0644u);
  EXPECT_EQ(modeOf(t("priv")), 0700u);
  EXPECT_FALSE(fs::exists(t("README")));
  EXPECT_FALSE(fs::exists(t("pkg")));
}

TEST_F(ExtractTest, ZipModesComeFromTheCentralDirectory) {
  const std::string a = dir_ / "b.zip";
  ASSERT_TRUE(WriteArchive(a,
                           {{"unix", 'f', 0750, "u"},
                            {"dos", 'f', 0644, "d"},
                            {"dos-ro", 'f', 0644, "r"},
                            {"dosdir/", 'd', 0755},
                            {"other", 'f', 0600, "o"},
                            {"link", 's', 0777, "", "/etc/passwd"}},
                           "zip"));
  auto cd = archive::readZipCentral(a);
  ASSERT_TRUE(cd) << cd.error().message();
  // The records are patched by index below, in the order the entries were written, so the count
  // has to be certain first.
  ASSERT_EQ(cd->size(), 6u);
  // The high byte of this field names the system that made the entry, and 3 is Unix. Record 0 is
  // left unpatched, so its 0750 must survive.
  EXPECT_EQ((*cd)[0].VersionMadeBy >> 8, 3);
  // Only the central directory is changed; the local headers stay as written. The modes checked
  // below can therefore come only from the central records.
  PatchZipRecord(a, (*cd)[1].RecordOffset, 0x0014, 0x20);         // MS-DOS, archive bit
  PatchZipRecord(a, (*cd)[2].RecordOffset, 0x0b14, 0x21);         // NTFS, read-only
  PatchZipRecord(a, (*cd)[3].RecordOffset, 0x0e14, 0x10);         // VFAT directory
  // Read as Unix attributes, the upper half 0x81ff is octal 100777 and would give 0777. The entry
  // must get the default 0644 instead, because the system byte isn't one whose attributes are
  // used.
  PatchZipRecord(a, (*cd)[4].RecordOffset, 0x1214, 0x81ff0000);   // some other system
  // With no mask, a file left with too wide a creation mode would show up in the checks below.
  const mode_t old = ::umask(0);
  auto st = run(a, "zip");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(modeOf(t("unix")), 0750u);
  EXPECT_EQ(modeOf(t("dos")), 0644u);
  EXPECT_EQ(modeOf(t("dos-ro")), 0444u);
  EXPECT_EQ(modeOf(t("dosdir")), 0755u);
  EXPECT_EQ(modeOf(t("other")), 0644u);
  EXPECT_EQ(ReadAll(t("other")), "o");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t("link"))));
}

TEST_F(ExtractTest, LinksInsideTheTargetAreNotFollowed) {
  TempDir elsewhere;
  fs::create_directories(target());
  // The target already holds a link named "etc" that leads to another directory. Extracting
  // "etc/motd" has to fail instead of writing through it, and the empty directory afterwards
  // proves that nothing was created there.
  fs::create_directory_symlink(elsewhere.path(), t("etc"));
  const std::string a = dir_ / "motd.tar";
  ASSERT_TRUE(WriteArchive(a, {{"etc/motd", 'f', 0644, "pwned\n"}}));
  auto st = run(a, "tar");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr(t("etc") + " is a symbolic link"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // A file destination that is a link to a file outside.
  const std::string outside = elsewhere / "shadow";
  WriteAll(outside, "secret\n");
  // Here the link is the last path component, not a parent directory. Opening it for writing would
  // follow it and overwrite the outside file, so its content is checked as well as the error.
  fs::create_symlink(outside, t("motd"));
  ASSERT_TRUE(WriteArchive(a, {{"motd", 'f', 0644, "pwned\n"}}));
  auto file = run(a, "tar");
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().message(), HasSubstr(t("motd") + " is a symbolic link"));
  EXPECT_EQ(ReadAll(outside), "secret\n");
}

TEST_F(ExtractTest, DamagedArchivesFailCleanly) {
  const std::string gz = dir_ / "big.tar.gz";
  ASSERT_TRUE(WriteArchive(gz, {{"f", 'f', 0644, std::string(1 << 20, 'x') + "tail"}}, "pax", "gzip"));
  // Cutting the file in half leaves a valid gzip header, so the failure has to be found while the
  // stream is being read. The next case fails at the header itself.
  fs::resize_file(gz, fs::file_size(gz) / 2);
  EXPECT_FALSE(run(gz, "tar.gz"));
  const std::string notgz = dir_ / "plain.tar.gz";
  WriteAll(notgz, "not gzip at all");
  EXPECT_THAT(errText(run(notgz, "tar.gz")), HasSubstr("gzip " + notgz + ": invalid header"));

  const std::string zip = dir_ / "bad.zip";
  ASSERT_TRUE(WriteArchive(zip, {{"a", 'f', 0644, "a"}, {"b", 'f', 0644, "b"}}, "zip"));
  auto cd = archive::readZipCentral(zip);
  ASSERT_TRUE(cd);
  {
    // RecordOffset points at the start of the record, so these four bytes replace its signature.
    // The inner block closes the stream, which flushes the change before the extractor opens the
    // file.
    std::fstream f(zip, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((*cd)[1].RecordOffset));
    f.write("XXXX", 4);
  }
  EXPECT_THAT(errText(run(zip, "zip")), HasSubstr("open zip " + zip + ": corrupt central directory"));
  // Two bytes are too few to hold the record that ends each zip file.
  WriteAll(zip, "PK");
  EXPECT_FALSE(run(zip, "zip"));
}

// The stream comes through a FIFO whose writer cancels the context part-way
// and only then writes the rest, so the extraction cannot have finished
// before the cancellation.
TEST_F(ExtractTest, ACancelledContextStopsALargeExtraction) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string fifo = dir_ / "stream.tar.gz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  constexpr int64_t kSize = 200ll << 20;
  auto [ctx, cancel] = WithCancel(bg());
  // The writer needs its own thread because opening a FIFO for writing blocks until a reader opens
  // it. The cancel function is copied through an init-capture, since a structured binding can't be
  // captured by name in C++17.
  std::thread writer([&, cancel = cancel] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    // Zero turns off output blocking, so compressed data goes to the pipe without first being
    // gathered into fixed-size blocks.
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open_fd(a, fd);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "big");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A tar header comes before the data and carries its size, so the full 200 MiB is announced
    // even though the reader should stop earlier.
    archive_entry_set_size(e, kSize);
    archive_write_header(a, e);
    archive_entry_free(e);
    std::string chunk(1 << 20, 'z');
    for (int64_t done = 0; done < kSize; done += chunk.size()) {
      // The counter moves in steps of exactly 1 MiB, so it does hit 160 MiB, and 40 MiB are still
      // to come after the cancellation. A chunk size that doesn't divide 160 MiB would never
      // trigger it.
      if (done == 160ll << 20) cancel();
      // Once the extractor closes its end, writing fails and the loop ends. SIGPIPE is ignored
      // above so that this arrives as an error and doesn't kill the test process.
      if (archive_write_data(a, chunk.data(), chunk.size()) < 0) break;
    }
    archive_write_close(a);
    archive_write_free(a);
    ::close(fd);
  });
  fs::create_directories(target());
  auto st = archive::extract(ctx, fifo, target(), "tar.gz", 0);
  // Must come before the first assertion: ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  writer.join();
  ASSERT_FALSE(st);
  // The error has to be the cancellation itself, not a complaint about a broken or short stream.
  ASSERT_TRUE(Is(st.error(), kErrCanceled)) << st.error().message();
  // What was written before the cancellation stays; the rest never came.
  std::error_code ec;
  // The error_code form keeps a missing file from throwing, as the test also accepts that nothing
  // was left behind.
  const auto written = fs::file_size(t("big"), ec);
  if (!ec) {
    EXPECT_LT(written, static_cast<uintmax_t>(kSize));
  }
}

class ArchiveModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_ / "a.tgz";
    ASSERT_TRUE(WriteArchive(archive_, {{"bin/app", 'f', 0755, "app"}, {"README", 'f', 0644, "r"}},
                             "pax", "gzip"));
  }
  DeclarationPtr decl(Params extra = {}) {
    // The target is set last, so the fixture's directory replaces any target passed in the extra
    // parameters.
    extra["target"] = target();
    return arc(archive_, std::move(extra));
  }
  std::string target() const { return dir_ / "t"; }
  TempDir dir_;
  std::string archive_;
  std::unique_ptr<Module> m_ = archive::New();
};

TEST_F(ArchiveModuleTest, ExtractsOnceAndAgainWhenTheArchiveChanges) {
  auto c = m_->Check(bg(), *decl());
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->Diff, "not yet extracted → extract " + archive_ + " into " + target());
  auto a = m_->Apply(bg(), *decl());
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_TRUE(a.Result->Changed);
  EXPECT_EQ(a.Result->Comment, "extracted");
  // Apply reports the same text that Check announced beforehand.
  EXPECT_EQ(a.Result->Diff, (*c)->Diff);
  EXPECT_EQ(ReadAll(target() + "/bin/app"), "app");
  struct stat st {};
  ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
  // The marker holds the archive's path, its size, and its modification time as one count of
  // nanoseconds: 2 s and 5 ns would be 2000000005.
  EXPECT_EQ(ReadAll(archive::sentinelPath(target(), archive_)),
            "quillmar-archive v1\nsource=" + archive_ + "\nsize=" + std::to_string(st.st_size) +
                "\nmtime=" +
                std::to_string(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec) +
                "\n");

  // Converged without reading: garbage of the same size and time is not noticed.
  const std::string keep = ReadAll(archive_);
  // The same number of bytes but useless content; writing it moves the modification time, which is
  // why the old times are put back. If Apply opened the archive now, it would fail.
  WriteAll(archive_, std::string(keep.size(), '\0'));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, archive_.c_str(), times, 0), 0);
  auto again = m_->Apply(bg(), *decl());
  ASSERT_TRUE(again.ok()) << again.Err.message();
  EXPECT_FALSE(again.Result->Changed);
  EXPECT_EQ(again.Result->Comment, "already converged");

  // The original bytes return, but with a new modification time. Check asks for another extraction
  // although the content is the same, because only size and time are compared.
  WriteAll(archive_, keep);
  auto touched = m_->Check(bg(), *decl());
  ASSERT_TRUE(touched && touched->has_value());
  EXPECT_EQ((*touched)->Diff, "archive changed (size/mtime) → re-extract " + archive_ + " into " + target());
}

TEST_F(ArchiveModuleTest, CreatesAndFormatEdges) {
  fs::create_directories(target() + "/bin");
  WriteAll(target() + "/bin/app", "x");
  // With the archive gone, the "creates" path inside the target still makes Check report a match,
  // so that test comes before the archive is needed. Without "creates" the missing archive is an
  // error.
  fs::remove(archive_);
  auto c = m_->Check(bg(), *decl({{"creates", "bin/app"}}));
  ASSERT_TRUE(c && c->has_value()) << errText(c);
  EXPECT_TRUE((*c)->Matches);
  auto missing = m_->Check(bg(), *decl());
  EXPECT_EQ(errText(missing), "archive file " + archive_ + " does not exist");

  const std::string xz = dir_ / "a.tar.xz";
  WriteAll(xz, "xz");
  // Check doesn't settle the format, so an unsupported suffix still yields an ordinary diff. The
  // error appears in Apply, whose result carries that diff even though it failed.
  auto cx = m_->Check(bg(), *arc(xz, {{"target", target()}}));
  ASSERT_TRUE(cx && cx->has_value());
  EXPECT_EQ((*cx)->Diff, "not yet extracted → extract " + xz + " into " + target());
  auto ax = m_->Apply(bg(), *arc(xz, {{"target", target()}}));
  ASSERT_FALSE(ax.ok());
  EXPECT_EQ(ax.Err.message(), "cannot infer archive format from \"" + xz + "\"; set format: explicitly");
  EXPECT_EQ(ax.Result->Diff, (*cx)->Diff);
}

TEST_F(ArchiveModuleTest, ASentinelThatCannotBeWrittenStillCountsAsChanged) {
  // A directory with something in it stands where the marker file should go, so neither opening it
  // as a file nor renaming one over it can work.
  fs::create_directories(archive::sentinelPath(target(), archive_) + "/blocker");
  auto a = m_->Apply(bg(), *decl());
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.Err.message(), HasSubstr("write extraction marker: write sentinel: "));
  EXPECT_FALSE(a.Result->Success);
  // The marker is written after the files, so they are already in place when it fails. Success is
  // false but Changed is true, unlike a failure during the extraction itself.
  EXPECT_TRUE(a.Result->Changed);
  EXPECT_EQ(ReadAll(target() + "/bin/app"), "app");
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
