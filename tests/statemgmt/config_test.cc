// The config module: its line model, its parameter texts, and the module
// on files in a temporary directory.
#include "statemgmt/modules/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"

namespace qmhub::statemgmt::config {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// The file path is the declaration's name, while the key inside that file is a parameter.
DeclarationPtr key(const std::string& path, const std::string& state, Params p) {
  return NewDeclaration("config", path, state, std::move(p));
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. If
// stat fails, the zeroed struct makes this return 0 and the test goes on.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The value is given as a number, so the conformance suite also goes through the conversion to
// text.
struct ConfigTraits {
  using Type = ConfigModule;
  static constexpr std::string_view kName = "config";
  static std::unique_ptr<Module> New() { return config::New(); }
  static DeclarationPtr Valid() {
    return key("/tmp/x.conf", "present", {{"key", "port"}, {"value", 8080}});
  }
};

TEST(ConfigParamsTest, ValuesBecomeText) {
  struct Case {
    Dynamic v;
    std::string want;
  };
  // A whole double loses its fraction, and very large or small numbers switch to an exponent:
  // 0.0001 stays plain while 1e-5 becomes "1e-05". The last row has seven digits, which a format
  // limited to six would cut to 123456.
  const Case cases[] = {
      {"x y", "x y"}, {8080, "8080"},     {8080.0, "8080"},   {1.5, "1.5"},     {1e21, "1e+21"},
      {true, "true"}, {false, "false"},   {0.0001, "0.0001"}, {1e-5, "1e-05"},  {-2.25, "-2.25"},
      {"", ""},       {123456.5, "123456.5"},
  };
  for (const auto& c : cases) {
    auto s = coerceString(c.v);
    ASSERT_TRUE(s) << c.want;
    EXPECT_EQ(*s, c.want);
  }
  // A list has no single-line text form, so it is refused with its type in the message instead of
  // being written out somehow.
  auto bad = parseParams(key("/x", "present", {{"key", "k"}, {"value", Dynamic::List{1}}}).get());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "value: expected a string, number or bool, got list");
}

TEST(ConfigParamsTest, ValidationTexts) {
  struct Case {
    std::string path;
    std::string state;
    Params params;
    std::string want;
  };
  // An empty value is accepted for present, but a missing one is not, and an empty format counts
  // as none given. Absent may carry create, while value and space_around_separator are refused as
  // attributes. The key rules keep a written line readable: parseKV trims blanks around keys, so "
  // k" could never be found again, and "[k" would read as a section header.
  const Case cases[] = {
      {"/a", "present", {{"key", "k"}, {"value", ""}}, ""},
      {"/a", "absent", {{"key", "k"}, {"create", false}}, ""},
      {"/a", "present", {{"key", "k"}, {"value", "v"}, {"format", ""}}, ""},
      {"", "present", {{"key", "k"}, {"value", "v"}},
       "config file path (the declaration name) is required"},
      {"/a", "present", {{"key", "k"}, {"value", "v"}, {"format", "toml"}},
       "format: must be \"keyvalue\" or \"ini\", got \"toml\""},
      {"/a", "present", {{"key", "k"}, {"value", "v"}, {"format", 1}},
       "format: expected \"keyvalue\" or \"ini\", got int"},
      {"/a", "present", {{"value", "v"}}, "key is required"},
      {"/a", "present", {{"key", "a=b"}, {"value", "v"}}, "key must not contain newlines or '='"},
      {"/a", "present", {{"key", " k"}, {"value", "v"}},
       "key must not have leading or trailing whitespace"},
      {"/a", "present", {{"key", "[k"}, {"value", "v"}},
       "key must not start with '#', ';' or '[' (those would be parsed as a comment or section "
       "header)"},
      {"/a", "present", {{"key", "k"}, {"value", "v"}, {"section", ""}},
       "section is only valid with format: ini"},
      {"/a", "present", {{"key", "k"}, {"value", "v"}, {"format", "ini"}, {"section", " s"}},
       "section must not have leading or trailing whitespace"},
      {"/a", "absent", {{"key", "k"}, {"value", "v"}, {"space_around_separator", false}},
       "state=absent cannot carry attribute params: [value space_around_separator]"},
      {"/a", "present", {{"key", "k"}}, "state=present requires value"},
      {"/a", "present", {{"key", "k"}, {"value", "a\nb"}}, "value must be a single line"},
      {"/a", "present", {{"key", "k"}, {"value", " x"}},
       "value must not have leading or trailing blanks or tabs"},
      {"/a", "present", {{"key", "k"}, {"value", "x\t"}},
       "value must not have leading or trailing blanks or tabs"},
      {"/a", "latest", {{"key", "k"}}, "invalid state \"latest\""},
      {"/a", "present", {{"key", "k"}, {"value", "v"}, {"create", "true"}},
       "create: expected bool, got string"},
      {"/a", "present", {{"key", "k"}, {"value", "v"}, {"x", 1}},
       "unknown param \"x\" (allowed: key, value, format, section, space_around_separator, "
       "create, severity)"},
  };
  ConfigModule m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Validate looks at the declaration only, so these paths need not exist.
    auto st = m.Validate(*key(c.path, c.state, c.params));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(ConfigLinesTest, KeyLinePartsAndKinds) {
  KeyLine kv;
  // The separator is the equals sign with the blanks on both sides, and the value runs to the last
  // non-blank character. Text after # is not split off, so "8080 # web" is the whole value.
  // Keeping indent and separator apart lets a rewrite preserve the layout of the line.
  ASSERT_TRUE(parseKV("\t port \t=  8080 # web \t", &kv));
  EXPECT_EQ(kv.Indent, "\t ");
  EXPECT_EQ(kv.Key, "port");
  EXPECT_EQ(kv.Separator, " \t=  ");
  EXPECT_EQ(kv.Value, "8080 # web");
  // An empty value is a key line, but an empty key, as in " = v", is not.
  ASSERT_TRUE(parseKV("k=", &kv));
  EXPECT_EQ(kv.Value, "");
  EXPECT_FALSE(parseKV(" = v", &kv));
  // Indentation does not hide a comment mark, so a commented-out key is never taken for a live
  // one.
  EXPECT_FALSE(parseKV("  # k=v", &kv));
  EXPECT_FALSE(parseKV("; k=v", &kv));
  EXPECT_FALSE(parseKV("no separator", &kv));
  std::string name;
  // Blanks are dropped both around the brackets and inside them.
  ASSERT_TRUE(sectionName("  [ server ] ", &name));
  EXPECT_EQ(name, "server");
  EXPECT_FALSE(sectionName("[", &name));
  // Only the line feed separates, so a carriage return stays with its line. Blank lines in the
  // middle are kept, and those at the end are dropped.
  EXPECT_EQ(splitLines("a\r\n\nb\n\n\n"), (std::vector<std::string>{"a\r", "", "b"}));
  EXPECT_TRUE(splitLines("\n").empty());
}

TEST(ConfigLinesTest, SetAndDeleteInScope) {
  struct Case {
    std::string name, in;
    bool ini;
    std::string section, key, value;  // value "-" deletes
    std::string want;
  };
  // Set rewrites the first match in scope; del removes all of them. A new key goes after the last
  // non-blank line of its section, so the empty line before the next header stays there. With [a]
  // given twice, the last block decides: k=1 in the first is left alone and k=2 is added to the
  // second. An empty line goes before a new section unless the last line is already blank, and a
  // line holding one space counts as blank.
  const Case cases[] = {
      {"first of two rewritten", "a=1\nk = old\nk=2\n", false, "", "k", "new", "a=1\nk = new\nk=2\n"},
      {"appended at the end", "# c\na=1\n\n\n", false, "", "k", "v", "# c\na=1\nk=v\n"},
      {"section-like line is plain in keyvalue", "[s]\nk=1\n", false, "", "k", "2", "[s]\nk=2\n"},
      {"after the section's last non-blank line", "[a]\nx=1\n\n[b]\ny=2\n", true, "a", "k", "v",
       "[a]\nx=1\nk=v\n\n[b]\ny=2\n"},
      {"empty section gets it after its header", "[a]\n\n[b]\n", true, "a", "k", "v",
       "[a]\nk=v\n\n[b]\n"},
      {"last of a repeated header", "[a]\nk=1\n[b]\n[a]\nz=0\n", true, "a", "k", "2",
       "[a]\nk=1\n[b]\n[a]\nz=0\nk=2\n"},
      {"missing section appended after an empty line", "[a]\nx=1", true, "b", "k", "v",
       "[a]\nx=1\n\n[b]\nk=v\n"},
      {"missing section after a blank last line", "[a]\nx=1\n \n", true, "b", "k", "v",
       "[a]\nx=1\n \n[b]\nk=v\n"},
      {"top section before the first header", "a=1\n\n[s]\nk=9\n", true, "", "k", "v",
       "a=1\nk=v\n\n[s]\nk=9\n"},
      {"top section of a file starting with a header", "[s]\n", true, "", "k", "v", "k=v\n[s]\n"},
      {"header names are trimmed", "[ s ]\nk=1\n", true, "s", "k", "2", "[ s ]\nk=2\n"},
      {"every occurrence deleted", "k=1\na=2\nk=3\n", false, "", "k", "-", "a=2\n"},
      {"delete only in the scope", "k=0\n[s]\nk=1\n", true, "s", "k", "-", "k=0\n[s]\n"},
      {"the last line deleted", "k=1\n", false, "", "k", "-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument of set asks for blanks around the equals sign in a newly written line;
    // rewritten lines keep their own separator.
    Edited e = c.value == "-" ? del(c.in, c.ini, c.section, c.key)
                              : set(c.in, c.ini, c.section, c.key, c.value, false);
    EXPECT_TRUE(e.Changed);
    EXPECT_EQ(e.Content, c.want);
  }
  // The blanks after v are not part of the value, so nothing differs and the extra line feed alone
  // does not count as a change.
  EXPECT_FALSE(set("k=v  \n\n", false, "", "k", "v", false).Changed);
  // Deleting from a section that does not exist is already done, not an error.
  EXPECT_FALSE(del("[a]\nk=1\n", true, "b", "k").Changed);
  // In an empty file the new section starts on the first line, without an empty line before it.
  EXPECT_EQ(set("", true, "s", "k", "v", true).Content, "[s]\nk = v\n");
}

class ConfigModuleTest : public ::testing::Test {
 protected:
  ApplyReply apply(const DeclarationPtr& d) { return m_.Apply(Context::Background(), *d); }
  // Falls back to a default result when Check fails or gives none, so the failure is recorded
  // without reading an empty value.
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto c = m_.Check(Context::Background(), *d);
    EXPECT_TRUE(c) << c.error().message();
    return c && *c ? **c : ModuleCheckResult{};
  }
  std::string path(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
  ConfigModule m_;
};

TEST_F(ConfigModuleTest, NewIniFileThenConverged) {
  const std::string p = path("app.ini");
  auto d = key(p, "present",
               {{"key", "port"}, {"value", 8080}, {"format", "ini"}, {"section", "server"}});
  // Checked before Apply, while the file is still missing, so the text states the wanted value and
  // has no old one to show.
  auto c = check(d);
  EXPECT_FALSE(c.Matches);
  EXPECT_EQ(c.Diff, "file missing; want port=\"8080\"");
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_TRUE(r.Result->Changed);
  EXPECT_EQ(r.Result->Comment, "applied");
  EXPECT_EQ(ReadAll(p), "[server]\nport=8080\n");
  EXPECT_EQ(modeOf(p), 0644u);
  // The content is written to a temporary file beside the target, and none may be left behind.
  EXPECT_FALSE(std::filesystem::exists(p + ".quillmar.tmp"));
  // The second Apply finds the key as wanted, so it succeeds without claiming a change.
  auto again = apply(d);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.Result->Changed);
  EXPECT_EQ(again.Result->Comment, "already converged");
}

TEST_F(ConfigModuleTest, RewritesOnlyTheKeyLineKeepingModeAndOwner) {
  const std::string p = path("app.conf");
  // Uneven indentation, a tab after the equals sign and trailing text show which parts of the line
  // survive.
  WriteAll(p, "# settings\n\n  port  =\t8080 # the web port\nhost=a\n");
  ::chmod(p.c_str(), 0600);
  // Giving a file to another owner needs root, so the ownership part is left out for other users.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 4242, 4243), 0);
  }
  auto r = apply(key(p, "present", {{"key", "port"}, {"value", 9090}}));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  // "# the web port" belongs to the old value, so it is replaced together with the number.
  EXPECT_EQ(r.Result->Diff, "port: \"8080 # the web port\" → \"9090\"");
  EXPECT_EQ(ReadAll(p), "# settings\n\n  port  =\t9090\nhost=a\n");
  // Replacing a file through a temporary one would lose its mode unless it is carried over; a new
  // file gets 0644, this one has to stay 0600.
  EXPECT_EQ(modeOf(p), 0600u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4243u);
  }
  // Unchanged: the file is not touched.
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  // The value is now the string "9090" instead of the number. Both become the same text, so this
  // must not write.
  ASSERT_TRUE(apply(key(p, "present", {{"key", "port"}, {"value", "9090"}})).ok());
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  // A file replaced by a new one has another inode, so an equal number shows that no replacement
  // took place.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ConfigModuleTest, ValueFormsWrittenAsText) {
  const std::string p = path("v.conf");
  // The rows share one file, so each value after the first replaces the line written before it.
  for (const auto& [v, want] : std::vector<std::pair<Dynamic, std::string>>{
           {1.5, "k=1.5\n"}, {1e21, "k=1e+21\n"}, {true, "k=true\n"}}) {
    ASSERT_TRUE(apply(key(p, "present", {{"key", "k"}, {"value", v}})).ok());
    EXPECT_EQ(ReadAll(p), want);
  }
}

TEST_F(ConfigModuleTest, MissingFileWithoutCreateIsRefusedAndNothingWritten) {
  const std::string p = path("none.ini");
  auto d = key(p, "present", {{"key", "k"}, {"value", "v"}, {"create", false}});
  // Check gives the same text with create: false as without it; the refusal comes from Apply.
  EXPECT_EQ(check(d).Diff, "file missing; want k=\"v\"");
  auto r = apply(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(),
            "config file " + p + " does not exist (set create: true to create it)");
  // The refusal still carries a Result, so the report can show what was wanted.
  ASSERT_TRUE(r.Result);
  EXPECT_FALSE(r.Result->Success);
  EXPECT_EQ(r.Result->Diff, "file missing; want k=\"v\"");
  EXPECT_FALSE(std::filesystem::exists(p));
  // Absent on a missing file matches.
  EXPECT_TRUE(check(key(p, "absent", {{"key", "k"}})).Matches);
}

TEST_F(ConfigModuleTest, DuplicatesTrailingLineFeedsAndIniInsertion) {
  const std::string p = path("dup.conf");
  WriteAll(p, "k=1\nx=0\nk=2\n\n\n");
  // The second k stays as it was, and the empty lines at the end shrink to one line feed as part
  // of the rewrite.
  ASSERT_TRUE(apply(key(p, "present", {{"key", "k"}, {"value", "9"}})).ok());
  EXPECT_EQ(ReadAll(p), "k=9\nx=0\nk=2\n");
  // Absent has to remove both k lines, or the key would still be present after the change.
  auto a = apply(key(p, "absent", {{"key", "k"}}));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.Result->Diff, "k present; want absent");
  EXPECT_EQ(ReadAll(p), "x=0\n");

  const std::string ini = path("a.ini");
  // user goes directly after host=h, and the two empty lines before [web] are kept.
  WriteAll(ini, "[db]\nhost=h\n\n\n[web]\nport=1\n");
  auto r = apply(key(ini, "present",
                     {{"key", "user"}, {"value", "app"}, {"format", "ini"}, {"section", "db"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Diff, "user: missing → \"app\"");
  EXPECT_EQ(ReadAll(ini), "[db]\nhost=h\nuser=app\n\n\n[web]\nport=1\n");
}

TEST_F(ConfigModuleTest, ReadAndWriteFailures) {
  std::filesystem::create_directories(path("d"));
  // A directory at the path is a read error, and must not be confused with a missing file that
  // could be created.
  auto c = m_.Check(Context::Background(), *key(path("d"), "present", {{"key", "k"}, {"value", "v"}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "read " + path("d") + ": is a directory");

  // The parent directory is missing and is not created. Check sees just a missing file, so the
  // failure appears when the temporary file is opened.
  auto r = apply(key(path("missing/x.conf"), "present", {{"key", "k"}, {"value", "v"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.Err.message().starts_with("write tmp: ")) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "file missing; want k=\"v\"");
}

TEST(ConfigSeverityTest, ByState) {
  ConfigModule m;
  // The state alone decides, so the parameters can stay empty although Validate would refuse them.
  EXPECT_EQ(m.DriftSeverity(*key("/a", "absent", {}), {}), DriftSeverity::kHigh);
  EXPECT_EQ(m.DriftSeverity(*key("/a", "present", {}), {}), DriftSeverity::kMedium);
}

}  // namespace
}  // namespace qmhub::statemgmt::config

namespace qmhub::statemgmt::testing {
// Google Test wants a typed suite instantiated in the namespace where it was defined, so the
// traits are named from outside their own.
INSTANTIATE_TYPED_TEST_SUITE_P(Config, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::config::ConfigTraits>);
}  // namespace qmhub::statemgmt::testing
