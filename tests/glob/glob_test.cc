/*
 * Pins down how glob patterns compile and match in two dialects, path and hostname, mostly through
 * tables of pattern, text and expected answer. The matching tables go through one shared checker,
 * which compiles a pattern in the dialect under test and then runs the text against it. Malformed
 * patterns are held to an exact error message, offset included, and compiling and validating must
 * agree that they are bad. The tests share no state, so their order doesn't matter.
 */
#include "glob/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace qmhub::glob {
namespace {

// Rows hold bare pointers, so the strings must outlive the checkTable call. Literals do, and so
// does the temporary std::string in the hostname table, which lives until the end of the full
// expression that makes the call.
struct MatchCase {
  const char* pattern;
  const char* text;
  bool want;
};

// Returns void because ASSERT_TRUE needs that. A pattern that fails to compile ends the table
// there, while a wrong answer is recorded and the next row still runs.
void checkTable(Dialect dialect, const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    auto p = Pattern::Compile(c.pattern, dialect);
    // The streamed text is evaluated only on failure, so p.error() is not read from a result that
    // holds a pattern.
    ASSERT_TRUE(p.has_value()) << "pattern " << c.pattern << ": " << p.error().message();
    EXPECT_EQ(p->Match(c.text), c.want)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
  }
}

TEST(PathGlob, MatchTable) {
  checkTable(Dialect::kPath,
             {
                 {"", "", true},
                 {"", "a", false},
                 {"rm", "rm", true},
                 {"rm", "/bin/rm", false},  // the whole text, not a suffix
                 {"rm", "rmdir", false},
                 {"*", "", true},
                 {"*", "anything.at.all", true},
                 {"*", "a/b", false},  // '*' stops at '/'
                 {"/bin/*", "/bin/rm", true},
                 {"/bin/*", "/bin/sub/rm", false},
                 {"*/*", "a/b", true},
                 {"a*b*c", "axxbyyc", true},
                 {"a*b*c", "axxbyy", false},
                 {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
                 {"**", "abc", true},
                 {"?", "a", true},
                 {"?", "", false},
                 {"?", "/", false},  // '?' stops at '/'
                 {"??", "ab", true},
                 {"?", "é", true},  // one code point, two bytes
                 {"??", "é", false},
                 {"*??", "€", false},  // a star never splits a code point
                 {"[abc]", "b", true},
                 {"[abc]", "d", false},
                 {"[a-c]x", "cx", true},
                 {"[^a-c]", "d", true},
                 {"[^a-c]", "b", false},
                 {"[!a]", "!", true},  // '!' is an ordinary member here
                 {"[!a]", "b", false},
                 {"[\\]]", "]", true},
                 {"[\\-]", "-", true},
                 {"[a\\-z]", "-", true},
                 {"[a\\-z]", "m", false},
                 {"[z-a]", "m", false},  // a backwards range matches nothing
                 {"[é-ë]", "ê", true},
                 {"[/]", "/", true},  // a class may hold the separator
                 {"\\*", "*", true},
                 {"\\*", "x", false},
                 {"\\?x", "?x", true},
                 {"\\\\", "\\", true},
                 {"{a,b}", "{a,b}", true},  // braces are plain characters here
                 {"{a,b}", "a", false},
                 {"ls", "LS", false},  // case-sensitive
             });
}

// Alternatives combine with the text around them: "{a,{b,c}d}" stands for a, bd and cd, so "cd"
// matches and a lone "c" does not. Negation is written '!' here and '^' in the path dialect, and a
// hyphen at either edge of a class is a plain member.
TEST(HostnameGlob, MatchTable) {
  checkTable(Dialect::kHostname,
             {
                 {"web-*", "web-1.example", true},  // the star crosses dots
                 {"web-*", "db-1", false},
                 {"*", "a/b.c", true},  // and slashes
                 {"**.example", "a.b.example", true},
                 {"web-?", "web-1", true},
                 {"web-?", "web-12", false},
                 {"?", "é", true},
                 {"db-[0-9]", "db-7", true},
                 {"db-[0-9]", "db-x", false},
                 {"db-[!0-9]", "db-x", true},
                 {"db-[!0-9]", "db-7", false},
                 {"[^a]", "^", true},  // '^' is an ordinary member here
                 {"[^a]", "b", false},
                 {"[a-]", "-", true},
                 {"[-a]", "-", true},
                 {"[-a]", "a", true},
                 {"{web,db}-1", "web-1", true},
                 {"{web,db}-1", "db-1", true},
                 {"{web,db}-1", "cache-1", false},
                 {"{web-*,db}", "web-9.eu", true},
                 {"{a,{b,c}d}", "cd", true},  // braces nest
                 {"{a,{b,c}d}", "c", false},
                 {"x{,y}", "x", true},  // an empty alternative
                 {"x{,y}", "xy", true},
                 {"{*.eu,*.us}.example", "web.us.example", true},
                 {"a,b}", "a,b}", true},  // outside braces ',' and '}' are plain
                 {"\\{a\\}", "{a}", true},
                 {"{a\\,b,c}", "a,b", true},
                 {"WEB-*", "web-1", false},  // case-sensitive
                 {"*a*a*a*a*a*b", std::string(60, 'a').c_str(), false},
             });
}

// Offsets count from 0. An unclosed class or brace is reported where it opens: in "x{a,{b}" the
// inner brace is closed, so the error names the outer one at 1.
TEST(Glob, MalformedPatterns) {
  struct BadCase {
    Dialect dialect;
    const char* pattern;
    const char* want;
  };
  const std::vector<BadCase> cases = {
      {Dialect::kPath, "[",
       "glob: syntax error in pattern: unterminated character class at offset 0"},
      {Dialect::kPath, "a[bc",
       "glob: syntax error in pattern: unterminated character class at offset 1"},
      {Dialect::kPath, "[]", "glob: syntax error in pattern: empty character class at offset 0"},
      {Dialect::kPath, "[^]", "glob: syntax error in pattern: empty character class at offset 0"},
      {Dialect::kPath, "[a-]",
       "glob: syntax error in pattern: character range missing its end at offset 2"},
      {Dialect::kPath, "[-a]",
       "glob: syntax error in pattern: unescaped '-' in character class at offset 1"},
      {Dialect::kPath, "ab\\", "glob: syntax error in pattern: trailing backslash at offset 2"},
      {Dialect::kPath, "[a\\", "glob: syntax error in pattern: trailing backslash at offset 2"},
      {Dialect::kHostname, "web-[0-9",
       "glob: syntax error in pattern: unterminated character class at offset 4"},
      {Dialect::kHostname, "[!]",
       "glob: syntax error in pattern: empty character class at offset 0"},
      {Dialect::kHostname, "[z-a]",
       "glob: syntax error in pattern: character range out of order at offset 1"},
      {Dialect::kHostname, "{a,b", "glob: syntax error in pattern: unterminated brace at offset 0"},
      {Dialect::kHostname, "x{a,{b}",
       "glob: syntax error in pattern: unterminated brace at offset 1"},
      {Dialect::kHostname, "web\\",
       "glob: syntax error in pattern: trailing backslash at offset 3"},
  };
  for (const auto& c : cases) {
    auto p = Pattern::Compile(c.pattern, c.dialect);
    ASSERT_FALSE(p.has_value()) << c.pattern;
    EXPECT_EQ(p.error().message(), c.want);
    // Callers can recognise the failure by its kind, without comparing message text.
    EXPECT_TRUE(Is(p.error(), kErrBadPattern)) << c.pattern;
    EXPECT_FALSE(Validate(c.pattern, c.dialect).has_value());
  }
  // The same text can be fine in one dialect and not in the other.
  EXPECT_TRUE(Validate("{a,b", Dialect::kPath).has_value());
  // A hyphen before the closing bracket is a literal for hostnames, but an unfinished range for
  // paths, where the table above expects an error.
  EXPECT_TRUE(Validate("[a-]", Dialect::kHostname).has_value());
  EXPECT_TRUE(Validate("[z-a]", Dialect::kPath).has_value());
}

// The answer comes wrapped, so a caller can tell "no match" from a pattern that could not be
// compiled.
TEST(Glob, OneShotHelpers) {
  EXPECT_EQ(MatchPath("/usr/*/ls", "/usr/bin/ls").value(), true);
  EXPECT_EQ(MatchHostname("*.example", "a.b.example").value(), true);
  EXPECT_TRUE(Is(MatchPath("[", "x").error(), kErrBadPattern));
  EXPECT_TRUE(Is(MatchHostname("{", "x").error(), kErrBadPattern));
}

TEST(HostnameGlob, DeepBraceNestingIsRefusedNotRecursedInto) {
  // 64 levels compile and match; deeper nesting is a syntax error rather
  // than a parser recursing once per '{' until the stack runs out.
  std::string ok = std::string(64, '{') + "a" + std::string(64, '}');
  auto p = Pattern::Compile(ok, Dialect::kHostname);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->Match("a"));
  // The braces balance, so depth is the only thing wrong with this pattern.
  std::string deep = std::string(65, '{') + "a" + std::string(65, '}');
  EXPECT_TRUE(Is(Validate(deep, Dialect::kHostname).error(), kErrBadPattern));
  EXPECT_TRUE(Is(Validate(std::string(100000, '{'), Dialect::kHostname).error(), kErrBadPattern));
  // In the path dialect a brace is an ordinary character.
  EXPECT_TRUE(Validate(std::string(100000, '{'), Dialect::kPath).has_value());
}

}  // namespace
}  // namespace qmhub::glob
