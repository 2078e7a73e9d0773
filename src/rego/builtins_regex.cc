// Regular expressions (RE2 syntax) and globs.

#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "rego/builtins_util.h"

namespace qmhub::rego::internal {

namespace {

// Compiled expressions, shared by every evaluation; dropped all at once
// when the cache fills up. Long patterns are compiled on each call, so the
// cache stays small whatever the policies and their inputs hold.
std::shared_ptr<const RE2> compiled(const std::string& pattern) {
  // The mutex guards the cache for all threads. Callers get shared ownership, so an expression in
  // use outlives a clear of the cache.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
  {
    // The lock is held for the lookup only, not during compilation, so a slow pattern does not
    // hold up other threads. Two threads may then compile the same pattern; emplace keeps the
    // entry that got in first, and both results work.
    std::lock_guard lock(mu);
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, o);
  // A pattern that does not compile yields null and is not cached, so it is compiled again on the
  // next call.
  if (!re->ok()) return nullptr;
  // Size is measured in bytes; a longer pattern belongs to its caller alone.
  if (pattern.size() > 4096) return re;
  std::lock_guard lock(mu);
  if (cache.size() >= 256) cache.clear();
  cache.emplace(pattern, re);
  return re;
}

// Returns null both for a non-string argument and for an invalid pattern, so callers turn either
// into no result. Texts above 64 KiB trigger a Check first, since the match itself runs without
// one.
std::shared_ptr<const RE2> patternArg(BuiltinHost& h, const Value& p, const Value& text) {
  if (!p.IsString() || !text.IsString()) return nullptr;
  if (text.AsString().size() > 65536) h.Check();
  return compiled(p.AsString());
}

Out bRegexMatch(BuiltinHost& h, Args a) {
  auto re = patternArg(h, a[0], a[1]);
  if (!re) return std::nullopt;
  // The match may lie anywhere in the text: "b" matches "abc" unless the pattern has its own
  // anchors.
  return Value::Bool(RE2::PartialMatch(a[1].AsString(), *re));
}

// Unlike the other functions here, a non-string gives false and not an empty result. A valid
// pattern of ordinary length is left in the cache for later matches.
Out bRegexIsValid(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return Value::Bool(false);
  return Value::Bool(compiled(a[0].AsString()) != nullptr);
}

// Every match left to right, at most n (n < 0: all), each as the byte
// ranges of the whole match and its groups; an empty match right after the
// previous one is skipped.
std::vector<std::vector<std::string_view>> allMatches(const RE2& re, std::string_view s,
                                                      int64_t n) {
  std::vector<std::vector<std::string_view>> out;
  // There is at most one match per byte position plus one at the very end, so this bound means all
  // of them.
  if (n < 0) n = static_cast<int64_t>(s.size()) + 1;
  int groups = re.NumberOfCapturingGroups() + 1;
  // Slot 0 is the whole match and the groups follow. The views returned point into s, so s must
  // outlive them; a group that took no part is an empty view.
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
  size_t pos = 0;
  ptrdiff_t prevEnd = -1;
  // pos may equal the size, so that an empty match at the end of the text is still found.
  while (static_cast<int64_t>(out.size()) < n && pos <= s.size()) {
    if (!re.Match(s, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) break;
    size_t begin = static_cast<size_t>(m[0].data() - s.data());
    size_t end = begin + m[0].size();
    bool accept = true;
    // The match is empty and sits at pos, so pos must move on by hand, by a whole character so as
    // not to split UTF-8. For a* on "baaac" the results are "", "aaa" and "": the empty match at 4
    // touches the end of "aaa" and is dropped, while the one at 5 is kept.
    if (end == pos) {
      if (static_cast<ptrdiff_t>(begin) == prevEnd) accept = false;
      pos += pos < s.size() ? std::max<size_t>(DecodeRune(s.substr(pos)).second, 1) : 1;
    } else {
      pos = end;
    }
    prevEnd = static_cast<ptrdiff_t>(end);
    if (accept) {
      std::vector<std::string_view> views;
      for (const auto& g : m) views.emplace_back(g.data(), g.size());
      out.push_back(std::move(views));
    }
  }
  return out;
}

Out bFindN(BuiltinHost& h, Args a) {
  auto re = patternArg(h, a[0], a[1]);
  auto n = Int(a[2]);
  if (!re || !n) return std::nullopt;
  Array out;
  // Only the whole match is copied out; n of 0 gives an empty array, and a negative n gives all
  // matches.
  for (const auto& m : allMatches(*re, a[1].AsString(), *n)) {
    out.push_back(Value::String(std::string(m[0])));
  }
  return Value::FromArray(std::move(out));
}

Out bFindAllSubmatch(BuiltinHost& h, Args a) {
  auto re = patternArg(h, a[0], a[1]);
  auto n = Int(a[2]);
  if (!re || !n) return std::nullopt;
  Array out;
  for (const auto& m : allMatches(*re, a[1].AsString(), *n)) {
    Array groups;
    // A group that took no part in the match becomes an empty string, so every inner array has the
    // same length.
    for (const auto& g : m) groups.push_back(Value::String(std::string(g)));
    out.push_back(Value::FromArray(std::move(groups)));
  }
  return Value::FromArray(std::move(out));
}

Out bRegexSplit(BuiltinHost& h, Args a) {
  auto re = patternArg(h, a[0], a[1]);
  if (!re) return std::nullopt;
  std::string_view s = a[1].AsString();
  // Empty text yields one empty part, except with an empty pattern, which goes on and yields no
  // parts.
  if (!a[0].AsString().empty() && s.empty()) return Strings({""});
  std::vector<std::string> parts;
  size_t beg = 0, end = 0;
  for (const auto& m : allMatches(*re, s, -1)) {
    size_t mb = static_cast<size_t>(m[0].data() - s.data());
    end = mb;
    // An empty match at the very start adds no part. An empty pattern on "abc" therefore gives
    // "a", "b", "c" with no empty string in front.
    if (mb + m[0].size() != 0) parts.emplace_back(s.substr(beg, end - beg));
    beg = mb + m[0].size();
  }
  // end is where the last match began. If that is the end of the text, the rest was already added;
  // otherwise the tail follows, even when empty: "a,b," split at "," gives "a", "b" and "".
  if (end != s.size()) parts.emplace_back(s.substr(beg));
  return Strings(std::move(parts));
}

// The replacement text with $1, ${1}, $name and ${name} expanded and $$
// as one $.
void expand(std::string& out, std::string_view tmpl, const RE2& re,
            const std::vector<std::string_view>& m) {
  const auto& names = re.NamedCapturingGroups();
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A $ at the very end has nothing to introduce and is copied as it is.
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string_view name;
    size_t next = i;
    if (tmpl[i + 1] == '{') {
      // Without a closing brace, or with an empty or malformed name, only the $ is written here;
      // the loop then copies the following characters as ordinary text.
      size_t close = tmpl.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += '$';
        continue;
      }
      name = tmpl.substr(i + 2, close - i - 2);
      bool ok = !name.empty() && std::all_of(name.begin(), name.end(), isName);
      if (!ok) {
        out += '$';
        continue;
      }
      next = close;
    } else {
      // The longest run of letters, digits and underscores is the name, so $1x asks for a group
      // called "1x"; ${1}x is group 1 followed by x.
      size_t j = i + 1;
      while (j < tmpl.size() && isName(tmpl[j])) ++j;
      if (j == i + 1) {
        out += '$';
        continue;
      }
      name = tmpl.substr(i + 1, j - i - 1);
      next = j - 1;
    }
    // Leaves i on the last character of the reference; the loop's own increment steps past it.
    i = next;
    int group = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c); })) {
      // Names of more than nine digits count as no group, which keeps std::stoi from throwing on
      // overflow.
      group = name.size() > 9 ? -1 : std::stoi(std::string(name));
    } else if (auto it = names.find(std::string(name)); it != names.end()) {
      group = it->second;
    }
    // Number 0 is the whole match. An unknown name or a number beyond the last group expands to
    // nothing.
    if (group >= 0 && static_cast<size_t>(group) < m.size()) out.append(m[group]);
  }
}

// regex.replace(s, pattern, value).
Out bRegexReplace(BuiltinHost& h, Args a) {
  if (!a[2].IsString()) return std::nullopt;
  // The text comes first and the pattern second here, the reverse of regex.match, hence the
  // swapped arguments.
  auto re = patternArg(h, a[1], a[0]);
  if (!re) return std::nullopt;
  std::string_view s = a[0].AsString();
  int groups = re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(groups));
  std::vector<std::string_view> m(static_cast<size_t>(groups));
  std::string out;
  size_t lastEnd = 0, pos = 0;
  // Each round copies the text since the last match, then the expanded replacement. a* on "baaac"
  // with "x" gives "xbxcx".
  while (pos <= s.size()) {
    if (!re->Match(s, pos, s.size(), RE2::UNANCHORED, pieces.data(), groups)) break;
    for (size_t g = 0; g < pieces.size(); ++g)
      m[g] = std::string_view(pieces[g].data(), pieces[g].size());
    size_t mb = static_cast<size_t>(m[0].data() - s.data()), me = mb + m[0].size();
    out.append(s.substr(lastEnd, mb - lastEnd));
    // An empty match touching the end of the previous one gets no replacement; the test for 0 lets
    // an empty match at the start through, where lastEnd is also 0.
    if (me > lastEnd || mb == 0) expand(out, a[2].AsString(), *re, m);
    lastEnd = me;
    size_t width = pos < s.size() ? std::max<size_t>(DecodeRune(s.substr(pos)).second, 1) : 1;
    // Moves at least one character ahead, so an empty match cannot repeat forever, and never back
    // into the match just replaced.
    pos = pos + width > me ? pos + width : me;
  }
  out.append(s.substr(std::min(lastEnd, s.size())));
  return Value::String(std::move(out));
}

// A template whose parts between the delimiters are expressions and whose
// other text is literal, matched against the whole value.
Out bTemplateMatch(BuiltinHost&, Args a) {
  // The arguments are the template, the text, and the opening and closing delimiters.
  for (int i = 0; i < 4; ++i) {
    if (!a[i].IsString()) return std::nullopt;
  }
  const std::string& t = a[0].AsString();
  const std::string& open = a[2].AsString();
  const std::string& close = a[3].AsString();
  // An empty delimiter would be found at every position, so no part could be bounded.
  if (open.empty() || close.empty()) return std::nullopt;
  std::string re = "^";
  size_t i = 0;
  while (i < t.size()) {
    size_t at = t.find(open, i);
    if (at == std::string::npos) {
      re += RE2::QuoteMeta(t.substr(i));
      break;
    }
    re += RE2::QuoteMeta(t.substr(i, at - i));
    // The matching end delimiter, nested pairs counted.
    size_t j = at + open.size();
    // With { and }, the template id-{[0-9]{2}} keeps the inner {2} as part of the expression,
    // because the level returns to 0 only at the last brace. The closing delimiter is tested
    // first, so when both delimiters are the same the next one closes.
    int level = 1;
    while (j < t.size()) {
      if (t.compare(j, close.size(), close) == 0) {
        if (--level == 0) break;
        j += close.size();
      } else if (t.compare(j, open.size(), open) == 0) {
        ++level;
        j += open.size();
      } else {
        ++j;
      }
    }
    if (level != 0) return std::nullopt;
    // The parentheses keep an alternative such as a|b inside its own part, so it does not split
    // the whole expression in two.
    re += "(" + t.substr(at + open.size(), j - at - open.size()) + ")";
    i = j + close.size();
  }
  re += "$";
  auto compiledRe = compiled(re);
  if (!compiledRe) return std::nullopt;
  // The ^ and $ added around the template make this partial match span the whole text.
  return Value::Bool(RE2::PartialMatch(a[1].AsString(), *compiledRe));
}

// ---- regex.globs_match: whether two patterns of literal characters, `.`,
// classes `[...]` and the repetitions `*` and `+` have a non-empty string
// in common ----
struct CharSet {
  bool negated = false;  // the characters outside the ranges
  // Both ends of a pair are included. A negated set without ranges holds every character, which is
  // how `.` is stored.
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// There is no flag for `+`: globTokens writes it as the token followed by a starred copy, so "ab+"
// becomes a, b, b*.
struct Token {
  CharSet set;
  bool star = false;  // zero or more
};

std::optional<std::vector<Token>> globTokens(std::string_view p) {
  auto rs = Runes(p);
  std::vector<Token> out;
  for (size_t i = 0; i < rs.size(); ++i) {
    Token t;
    char32_t r = rs[i];
    if (r == '*' || r == '+') {
      // A repetition needs a token to repeat and cannot follow another one: "*a", "a**" and "a+*"
      // are all rejected, the last because `+` leaves a starred token at the back.
      if (out.empty() || out.back().star) return std::nullopt;
      if (r == '*') {
        out.back().star = true;
      } else {
        Token again = out.back();
        again.star = true;
        out.push_back(std::move(again));
      }
      continue;
    }
    if (r == '.') {
      t.set.negated = true;
    } else if (r == '\\') {
      if (++i >= rs.size()) return std::nullopt;
      t.set.ranges.emplace_back(rs[i], rs[i]);
    } else if (r == '[') {
      ++i;
      if (i < rs.size() && rs[i] == '^') {
        t.set.negated = true;
        ++i;
      }
      bool closed = false;
      while (i < rs.size()) {
        char32_t lo = rs[i];
        // An unescaped ] closes the class even directly after the [, which leaves a class that
        // matches no character.
        if (lo == ']') {
          closed = true;
          break;
        }
        if (lo == '\\' && i + 1 < rs.size()) lo = rs[++i];
        char32_t hi = lo;
        // A - makes a range only when something other than ] follows it, so in "[a-]" it stands
        // for itself.
        if (i + 2 < rs.size() && rs[i + 1] == '-' && rs[i + 2] != ']') {
          hi = rs[i + 2];
          // An escaped upper end takes one more character; the increment skips the backslash, and
          // the step of 2 below then lands on the end itself.
          if (hi == '\\' && i + 3 < rs.size()) hi = rs[++i + 2];
          i += 2;
        }
        if (hi < lo) return std::nullopt;
        t.set.ranges.emplace_back(lo, hi);
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (r == ']') {
      return std::nullopt;
    } else {
      t.set.ranges.emplace_back(r, r);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Whether the ranges cover every character of [lo, hi].
bool covers(const std::vector<std::pair<char32_t, char32_t>>& rs, char32_t lo, char32_t hi) {
  // After sorting by start, next is the lowest character not yet covered. For c to k with the
  // ranges a-f and g-z, the first moves next to g and the second reaches past k, so the answer is
  // true. A range starting above next leaves a gap and ends the search.
  auto sorted = rs;
  std::sort(sorted.begin(), sorted.end());
  char32_t next = lo;
  for (const auto& [a, b] : sorted) {
    if (a > next) return false;
    if (b >= next) {
      if (b >= hi) return true;
      next = b + 1;
    }
  }
  return false;
}

bool intersects(const CharSet& x, const CharSet& y) {
  // Two negated sets are taken to share a character without comparing their ranges.
  if (x.negated && y.negated) return true;
  // Swapping leaves x as the plain set, so the recursion goes one level deep at most.
  if (x.negated) return intersects(y, x);
  for (const auto& [lo, hi] : x.ranges) {
    if (y.negated) {
      // A range misses a negated set only if the excluded ranges cover it completely.
      if (!covers(y.ranges, lo, hi)) return true;
      continue;
    }
    for (const auto& [a, b] : y.ranges) {
      if (lo <= b && a <= hi) return true;
    }
  }
  return false;
}

Out bGlobsMatch(BuiltinHost& h, Args a) {
  if (!a[0].IsString() || !a[1].IsString()) return std::nullopt;
  auto x = globTokens(a[0].AsString()), y = globTokens(a[1].AsString());
  if (!x || !y) return std::nullopt;
  // Two empty patterns count as matching although no character is read, so they are answered
  // before the search, which demands one.
  if (x->empty() && y->empty()) return Value::Bool(true);
  size_t n = x->size(), m = y->size();
  // States: a place in each pattern, and whether a character was read.
  std::set<std::tuple<size_t, size_t, bool>> seen;
  std::vector<std::tuple<size_t, size_t, bool>> todo = {{0, 0, false}};
  while (!todo.empty()) {
    auto [i, j, read] = todo.back();
    todo.pop_back();
    // A state is explored once. There are at most 2(n + 1)(m + 1) of them, so the search ends
    // although starred tokens can loop on themselves.
    if (!seen.insert({i, j, read}).second) continue;
    if ((seen.size() & 1023) == 0) h.Check();
    // Reaching both ends is not enough: "a*" and "b*" get there by skipping everything, with read
    // still false, so they do not match.
    if (i == n && j == m && read) return Value::Bool(true);
    // A repetition may be left behind without reading.
    if (i < n && (*x)[i].star) todo.emplace_back(i + 1, j, read);
    if (j < m && (*y)[j].star) todo.emplace_back(i, j + 1, read);
    // Both patterns consume the same character together; a starred token keeps its place so that
    // it can consume more.
    if (i < n && j < m && intersects((*x)[i].set, (*y)[j].set)) {
      todo.emplace_back((*x)[i].star ? i : i + 1, (*y)[j].star ? j : j + 1, true);
    }
  }
  return Value::Bool(false);
}

// ---- glob.match ----
// The glob as an RE2 expression: `*` any run without a delimiter, `**` any
// run, `?` one character that is not a delimiter, `[a-z]`, `[!a-z]`,
// `{a,b}` alternatives, `\` quoting the next character.
std::optional<std::string> globRegex(std::string_view p, const std::string& notDelim) {
  auto rs = Runes(p);
  // notDelim matches one character that is not a delimiter. With "." as the delimiter, *.{com,org}
  // becomes (?s)^[^.]*\.(?:com|org)$. The s flag lets `.` match newlines too.
  std::string re = "(?s)^";
  int braces = 0;
  auto lit = [&](char32_t r) {
    std::string one;
    AppendRune(one, r);
    re += RE2::QuoteMeta(one);
  };
  for (size_t i = 0; i < rs.size(); ++i) {
    char32_t r = rs[i];
    switch (r) {
      case '*':
        if (i + 1 < rs.size() && rs[i + 1] == '*') {
          re += ".*";
          ++i;
        } else {
          re += notDelim + "*";
        }
        break;
      case '?':
        re += notDelim;
        break;
      case '\\':
        // A backslash at the end has nothing to quote, so the glob is rejected.
        if (++i >= rs.size()) return std::nullopt;
        lit(rs[i]);
        break;
      case '[': {
        ++i;
        std::string cls = "[";
        if (i < rs.size() && rs[i] == '!') {
          cls += '^';
          ++i;
        }
        bool closed = false, any = false;
        for (; i < rs.size(); ++i) {
          if (rs[i] == ']') {
            closed = true;
            break;
          }
          any = true;
          // A - between two members is kept as a range operator. At the start or the end of the
          // class it is escaped below and stands for itself.
          if (rs[i] == '-' && cls.back() != '[' && cls.back() != '^' && i + 1 < rs.size() &&
              rs[i + 1] != ']') {
            cls += '-';
            continue;
          }
          // These characters would have a meaning of their own inside an RE2 class. A backslash in
          // a glob class is thus a plain member, not an escape.
          if (rs[i] == '\\' || rs[i] == '^' || rs[i] == '[' || rs[i] == '-') cls += '\\';
          AppendRune(cls, rs[i]);
        }
        if (!closed || !any) return std::nullopt;
        re += cls + "]";
        break;
      }
      case '{':
        ++braces;
        re += "(?:";
        break;
      case '}':
        if (braces == 0) return std::nullopt;
        --braces;
        re += ")";
        break;
      case ',':
        // Outside braces a comma is ordinary text.
        if (braces > 0) {
          re += "|";
        } else {
          lit(r);
        }
        break;
      default:
        lit(r);
    }
  }
  if (braces != 0) return std::nullopt;
  return re + "$";
}

Out bGlobMatch(BuiltinHost& h, Args a) {
  if (!a[0].IsString() || !a[2].IsString()) return std::nullopt;
  std::vector<char32_t> delims;
  if (a[1].IsArray()) {
    // An empty array means the delimiter "."; null leaves the list empty, so that `*` can cross
    // everything.
    if (a[1].AsArray().empty()) delims.push_back('.');
    for (const auto& d : a[1].AsArray()) {
      if (!d.IsString()) return std::nullopt;
      // A string of several characters adds each one as a separate delimiter.
      for (char32_t r : Runes(d.AsString())) delims.push_back(r);
    }
  } else if (!a[1].IsNull()) {
    return std::nullopt;
  }
  std::string notDelim = ".";
  if (!delims.empty()) {
    notDelim = "[^";
    for (char32_t r : delims) {
      // Escaped so that a delimiter such as - or ] stays a plain member of the class: "-" and "/"
      // give [^\-/].
      if (r == '\\' || r == ']' || r == '^' || r == '-' || r == '[') notDelim += '\\';
      AppendRune(notDelim, r);
    }
    notDelim += "]";
  }
  auto re = globRegex(a[0].AsString(), notDelim);
  if (!re) return std::nullopt;
  // The cache key is the translated expression, which already contains the delimiters wherever
  // they matter, so one glob used with different delimiters is not mixed up.
  auto c = compiled(*re);
  if (!c) return std::nullopt;
  if (a[2].AsString().size() > 65536) h.Check();
  return Value::Bool(RE2::PartialMatch(a[2].AsString(), *c));
}

Out bGlobQuoteMeta(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  std::string out;
  for (char c : a[0].AsString()) {
    // Going byte by byte is enough, since these are ASCII characters and do not occur within a
    // multi-byte UTF-8 sequence. The comma needs no quoting because it is special only inside
    // braces, which are quoted: "{a,b}" becomes "\{a,b\}".
    if (c == '*' || c == '?' || c == '\\' || c == '[' || c == ']' || c == '{' || c == '}') {
      out += '\\';
    }
    out += c;
  }
  return Value::String(std::move(out));
}

// re_match and regex.match share one function, so a change to bRegexMatch affects both names.
constexpr std::array kTable = {
    BuiltinInfo{"glob.match", 3, bGlobMatch, "(string, null|array[string], string) -> boolean"},
    BuiltinInfo{"glob.quote_meta", 1, bGlobQuoteMeta, "(string) -> string"},
    BuiltinInfo{"re_match", 2, bRegexMatch, "(string, string) -> boolean"},
    BuiltinInfo{"regex.find_all_string_submatch_n", 3, bFindAllSubmatch,
                "(string, string, number) -> array[array[string]]"},
    BuiltinInfo{"regex.find_n", 3, bFindN, "(string, string, number) -> array[string]"},
    BuiltinInfo{"regex.globs_match", 2, bGlobsMatch, "(string, string) -> boolean"},
    BuiltinInfo{"regex.is_valid", 1, bRegexIsValid, "(string) -> boolean"},
    BuiltinInfo{"regex.match", 2, bRegexMatch, "(string, string) -> boolean"},
    BuiltinInfo{"regex.replace", 3, bRegexReplace, "(string, string, string) -> string"},
    BuiltinInfo{"regex.split", 2, bRegexSplit, "(string, string) -> array[string]"},
    BuiltinInfo{"regex.template_match", 4, bTemplateMatch,
                "(string, string, string, string) -> boolean"},
};

}  // namespace

// The span refers to a table with static storage, so it stays valid for the whole run.
std::span<const BuiltinInfo> RegexBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
