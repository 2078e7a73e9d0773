// Strings: searching, splitting, trimming, case, replacement, sprintf,
// templates and units.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>

#include "kit/text.h"
#include "kit/utf8.h"
#include "rego/builtins_util.h"
#include "template/template.h"

namespace qmhub::rego::internal {

namespace {

// Guards the calls to AsString in the two-text built-ins. It reads the first two arguments by
// position without looking at the span's length, so it relies on the argument count declared in
// kTable.
bool twoStrings(Args a) { return a[0].IsString() && a[1].IsString(); }

// Joins the strings of the second argument with the first as separator. One element that is not a
// string makes the whole result undefined; an empty collection gives the empty text.
Out bConcat(BuiltinHost&, Args a) {
  const auto* e = Elements(a[1]);
  if (!a[0].IsString() || !e) return std::nullopt;
  std::string out;
  // A flag is needed because testing out for emptiness would lose a separator after an empty first
  // element: ["", "a"] joined with "," must give ",a".
  bool first = true;
  for (const auto& v : *e) {
    if (!v.IsString()) return std::nullopt;
    if (!first) out += a[0].AsString();
    first = false;
    out += v.AsString();
  }
  return Value::String(std::move(out));
}

// Searches bytes, which is enough for a yes or no answer. An empty second text is found at
// position 0, so the answer is then true.
Out bContains(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  return Value::Bool(a[0].AsString().find(a[1].AsString()) != std::string::npos);
}

// The text comes first and the prefix second. The empty prefix matches any text.
Out bStartsWith(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  return Value::Bool(a[0].AsString().starts_with(a[1].AsString()));
}

Out bEndsWith(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  return Value::Bool(a[0].AsString().ends_with(a[1].AsString()));
}

// Simple case mappings of the Latin, Greek, Cyrillic and Armenian letters.
char32_t lowerRune(char32_t r) {
  // The ASCII letters are settled first, and the next test returns the other ASCII characters
  // unchanged, so the wider ranges below see values from 0x80 up.
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // Blocks whose small letters lie 32 above the capitals, such as 0xC0 to 0xE0. 0xD7 is the
  // multiplication sign and 0x3A2 is unassigned, so both are left out of their ranges.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F)) {
    return r + 32;
  }
  // These Cyrillic capitals have their small letters 80 higher, not 32: 0x400 becomes 0x450.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x531 && r <= 0x556) return r + 48;
  // Has to come before the even and odd rule below: 0x130 is even and lies in its first range, so
  // it would become 0x131, the dotless i, instead of a plain i.
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  // Here capitals and small letters alternate, with the capital on the even value: 0x100 becomes
  // 0x101, while 0x101 is odd and passes through. The gap from 0x482 to 0x489 holds a sign and
  // combining marks, which have no case.
  if (((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177) || (r >= 0x460 && r <= 0x481) ||
       (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) &&
      r % 2 == 0) {
    return r + 1;
  }
  // In these ranges the alternation is shifted by one and capitals are odd: 0x139 becomes 0x13A.
  // The parity test therefore must not be merged with the one above.
  if (((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E) || (r >= 0x4C1 && r <= 0x4CE)) &&
      r % 2 == 1) {
    return r + 1;
  }
  return r;
}

// The counterpart of lowerRune, with the same blocks and the offsets reversed. It is not an exact
// inverse: 0xB5 goes up to 0x39C, which lowerRune takes down to 0x3BC.
char32_t upperRune(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r < 0x80) return r;
  // 0xF7 is the division sign. 0x3C2, the final sigma, is left out because subtracting 32 would
  // give the unassigned 0x3A2; the next test sends it to the ordinary capital sigma.
  if ((r >= 0xE0 && r <= 0xFE && r != 0xF7) || (r >= 0x3B1 && r <= 0x3CB && r != 0x3C2) ||
      (r >= 0x430 && r <= 0x44F)) {
    return r - 32;
  }
  if (r == 0x3C2) return 0x3A3;
  if (r == 0xB5) return 0x39C;
  if (r == 0xFF) return 0x178;
  // Must precede the parity rule below, which would turn the odd value 0x131 into 0x130, the
  // dotted capital, instead of a plain I.
  if (r == 0x131) return 'I';
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  if (r >= 0x561 && r <= 0x586) return r - 48;
  if (((r >= 0x101 && r <= 0x137) || (r >= 0x14B && r <= 0x177) || (r >= 0x461 && r <= 0x481) ||
       (r >= 0x48B && r <= 0x4BF) || (r >= 0x4D1 && r <= 0x52F)) &&
      r % 2 == 1) {
    return r - 1;
  }
  if (((r >= 0x13A && r <= 0x148) || (r >= 0x17A && r <= 0x17E) || (r >= 0x4C2 && r <= 0x4CE)) &&
      r % 2 == 0) {
    return r - 1;
  }
  return r;
}

// The mapping is a template argument, so each instantiation is a plain function that fits a row of
// kTable. Runes map one to one, so their number stays the same, but the byte length may change:
// 0x130 takes two bytes and its small letter i takes one.
template <char32_t (*F)(char32_t)>
Out bCase(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  std::string out;
  for (char32_t r : Runes(a[0].AsString())) AppendRune(out, F(r));
  return Value::String(std::move(out));
}

// Keeps empty parts: "a,b," split at "," gives "a", "b" and "". An empty text with a non-empty
// delimiter gives one empty part, but with an empty delimiter it gives no parts.
Out bSplit(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  const std::string& s = a[0].AsString();
  const std::string& d = a[1].AsString();
  std::vector<std::string> out;
  // An empty delimiter needs its own branch. In the loop below find would succeed at start without
  // moving it forward, and the loop would not end.
  if (d.empty()) {
    for (char32_t r : Runes(s)) {
      std::string one;
      AppendRune(one, r);
      out.push_back(std::move(one));
    }
    return Strings(std::move(out));
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(d, start);
    if (at == std::string::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + d.size();
  }
  // The tail is added even when it is empty, so the number of parts is the number of delimiters
  // found plus one.
  out.push_back(s.substr(start));
  return Strings(std::move(out));
}

// At most n parts (the last holding the rest); n < 0: every part; n == 0:
// none.
Out bSplitN(BuiltinHost&, Args a) {
  auto n = Int(a[2]);
  if (!twoStrings(a) || !n) return std::nullopt;
  // Zero must leave here: the code below appends the remaining text after its loop, so it would
  // return one part instead of none.
  if (*n == 0) return Value::FromArray({});
  const std::string& s = a[0].AsString();
  const std::string& d = a[1].AsString();
  std::vector<std::string> out;
  if (d.empty()) {
    auto rs = Runes(s);
    for (size_t i = 0; i < rs.size(); ++i) {
      // Once n - 1 single characters are out, the rest goes into the last part. With n = 3, "abcd"
      // gives "a", "b" and "cd".
      if (*n > 0 && static_cast<int64_t>(out.size()) == *n - 1) {
        out.push_back(FromRunes(rs, i, rs.size()));
        break;
      }
      out.push_back(FromRunes(rs, i, i + 1));
    }
    return Strings(std::move(out));
  }
  size_t start = 0;
  // Stops one part early to leave room for the tail. With n = 2, "a,b,c" yields "a", the size
  // reaches 1, and "b,c" is appended whole. A negative n is tested first, so the subtraction is
  // not reached with the smallest integer.
  while (*n < 0 || static_cast<int64_t>(out.size()) < *n - 1) {
    size_t at = s.find(d, start);
    if (at == std::string::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + d.size();
  }
  out.push_back(s.substr(start));
  return Strings(std::move(out));
}

// Trims runes of a cut set from one or both ends.
Out trimCutset(Args a, bool left, bool right) {
  if (!twoStrings(a)) return std::nullopt;
  auto rs = Runes(a[0].AsString());
  auto cut = Runes(a[1].AsString());
  auto in = [&](char32_t r) { return std::find(cut.begin(), cut.end(), r) != cut.end(); };
  // The kept runes are the half-open range from `from` to `to`. Trimming "xxabxx" by "x" moves
  // them to 2 and 4. If the left pass consumes everything they meet, and the right pass has
  // nothing to do.
  size_t from = 0, to = rs.size();
  while (left && from < to && in(rs[from])) ++from;
  while (right && to > from && in(rs[to - 1])) --to;
  return Value::String(FromRunes(rs, from, to));
}

// The second argument is a set of characters, not a word. Trimming "ababc" on the left by "ab"
// gives "c", whereas bTrimPrefix takes away one "ab" and gives "abc".
Out bTrim(BuiltinHost&, Args a) { return trimCutset(a, true, true); }
Out bTrimLeft(BuiltinHost&, Args a) { return trimCutset(a, true, false); }
Out bTrimRight(BuiltinHost&, Args a) { return trimCutset(a, false, true); }

// Removes the prefix at most once and returns the text unchanged when it does not match. The view
// borrows the argument's text, and a copy is made for the result.
Out bTrimPrefix(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  std::string_view s = a[0].AsString();
  if (s.starts_with(a[1].AsString())) s.remove_prefix(a[1].AsString().size());
  return Value::String(std::string(s));
}

Out bTrimSuffix(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  std::string_view s = a[0].AsString();
  if (s.ends_with(a[1].AsString())) s.remove_suffix(a[1].AsString().size());
  return Value::String(std::string(s));
}

Out bTrimSpace(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::String(std::string(TrimSpace(a[0].AsString())));
}

// The arguments are the text, the old text and the new text, in that order.
Out bReplace(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsString() || !a[2].IsString()) return std::nullopt;
  const std::string& s = a[0].AsString();
  const std::string& from = a[1].AsString();
  const std::string& to = a[2].AsString();
  std::string out;
  // An empty old text would match forever at the same place in the loop below. This branch turns
  // "ab" with "-" into "-a-b-", and an empty text into one "-".
  if (from.empty()) {
    // Inserted before every character and at the end.
    for (char32_t r : Runes(s)) {
      out += to;
      AppendRune(out, r);
    }
    out += to;
    return Value::String(std::move(out));
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string::npos) break;
    out.append(s, start, at - start);
    out += to;
    // The search resumes in the source text behind the match, so inserted text is not searched
    // again. Replacing "a" by "aa" in "aa" gives "aaaa" and ends.
    start = at + from.size();
  }
  out.append(s, start);
  return Value::String(std::move(out));
}

// Replaces every old text (the keys, tried in key order at each place) by
// its new text, left to right without overlaps.
Out bReplaceN(BuiltinHost&, Args a) {
  if (!a[0].IsObject() || !a[1].IsString()) return std::nullopt;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  // The replacement for the empty key is kept apart from pairs, since an empty key matches
  // everywhere without advancing i. The pointer refers into the argument object and is null when
  // there is no such key.
  const std::string* empty = nullptr;
  for (const auto& [k, v] : a[0].AsObject()) {
    if (!k.IsString() || !v.IsString()) return std::nullopt;
    if (k.AsString().empty()) {
      if (!empty) empty = &v.AsString();
      continue;
    }
    pairs.emplace_back(k.AsString(), v.AsString());
  }
  std::string_view s = a[1].AsString();
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool hit = false;
    // The first matching key wins, not the longest. If "a" is tried before "ab", then "ab" with a
    // to 1 and ab to 2 becomes "1b".
    for (const auto& [from, to] : pairs) {
      if (s.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (hit) continue;
    // The empty key applies where no other key matched, and once more at the end. With "" to "-"
    // and "b" to "X", "abc" becomes "-aX-c-".
    if (empty) out += *empty;
    // Steps over a whole rune so that a key is not tried in the middle of an unmatched character.
    // The minimum of one byte guarantees progress, and the source bytes are copied as they stand.
    size_t n = std::max<size_t>(DecodeRune(s.substr(i)).second, 1);
    out.append(s.substr(i, n));
    i += n;
  }
  if (empty) out += *empty;
  return Value::String(std::move(out));
}

// Reverses code points, so multi-byte characters stay intact. A combining mark, being a code point
// of its own, ends up before its base letter.
Out bReverse(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto rs = Runes(a[0].AsString());
  std::reverse(rs.begin(), rs.end());
  return Value::String(FromRunes(rs, 0, rs.size()));
}

// Non-overlapping occurrences; an empty text occurs before every character
// and at the end.
Out bCountOf(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  const std::string& s = a[0].AsString();
  const std::string& sub = a[1].AsString();
  // One place before each character and one at the end, so "abc" gives 4. The branch also protects
  // the loop below, which would not advance by an empty text.
  if (sub.empty()) return Value::Int(static_cast<int64_t>(RuneCount(s) + 1));
  int64_t n = 0;
  // Skips the whole match before searching again: "aa" counts 2 in "aaaa", where bIndexOfN lists
  // three places.
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
  return Value::Int(n);
}

// Turns a byte offset from find into a character index by counting the runes before it: in "éa"
// the a is at byte 2 but at index 1. Each call scans the text from its start.
int64_t runeIndex(const std::string& s, size_t byte) {
  return static_cast<int64_t>(RuneCount(std::string_view(s).substr(0, byte)));
}

// A text that is not found gives -1, while an argument of the wrong type makes the result
// undefined. The empty text is found at 0.
Out bIndexOf(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  size_t at = a[0].AsString().find(a[1].AsString());
  if (at == std::string::npos) return Value::Int(-1);
  return Value::Int(runeIndex(a[0].AsString(), at));
}

// Every place the text starts, overlapping ones included.
Out bIndexOfN(BuiltinHost&, Args a) {
  // An empty search text is undefined here, unlike in bIndexOf and bCountOf. A text that does not
  // occur gives an empty array, not -1.
  if (!twoStrings(a) || a[1].AsString().empty()) return std::nullopt;
  const std::string& s = a[0].AsString();
  Array out;
  // Moves on by one byte, not by the match length, so "aa" in "aaa" is listed at 0 and 1.
  for (size_t at = s.find(a[1].AsString()); at != std::string::npos;
       at = s.find(a[1].AsString(), at + 1)) {
    out.push_back(Value::Int(runeIndex(s, at)));
  }
  return Value::FromArray(std::move(out));
}

Out bSubstring(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto start = Int(a[1]), length = Int(a[2]);
  // A negative start is refused, but a negative length is allowed and means up to the end.
  if (!start || !length || *start < 0) return std::nullopt;
  auto rs = Runes(a[0].AsString());
  // Both ends are limited to the text. For "hello" with start 3 and length 10, from is 3 and to is
  // 3 + min(2, 10) = 5, giving "lo". Limiting the length before adding it keeps the sum from
  // overflowing; a start past the end gives "".
  size_t from = std::min(static_cast<size_t>(*start), rs.size());
  size_t to =
      *length < 0 ? rs.size() : from + std::min(rs.size() - from, static_cast<size_t>(*length));
  return Value::String(FromRunes(rs, from, to));
}

// The texts a string, or an array or set of strings, names.
std::optional<std::vector<std::string_view>> textList(const Value& v) {
  // The views borrow from v, so v must outlive the list.
  if (v.IsString()) return std::vector<std::string_view>{v.AsString()};
  const auto* e = Elements(v);
  if (!e) return std::nullopt;
  std::vector<std::string_view> out;
  for (const auto& x : *e) {
    if (!x.IsString()) return std::nullopt;
    out.push_back(x.AsString());
  }
  return out;
}

// True as soon as one text of the first argument starts or ends with one of the second. An empty
// collection on either side gives false, and an empty text in the second matches any text in the
// first.
template <bool Prefix>
Out bAnyMatch(BuiltinHost&, Args a) {
  auto search = textList(a[0]), base = textList(a[1]);
  if (!search || !base) return std::nullopt;
  for (auto s : *search) {
    for (auto b : *base) {
      if (Prefix ? s.starts_with(b) : s.ends_with(b)) return Value::Bool(true);
    }
  }
  return Value::Bool(false);
}

// ---- sprintf: the verbs, flags, widths and precisions of the reference's
// formatter, over the values it passes (integers, big integers, floats and
// strings; any other value as its text) ----
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which differs from 0: "%.0f" asks for no decimals, while "%f" gets the
  // default of six.
  int width = -1, prec = -1;
};

// The kind says which of the other fields holds the value. Big integers travel as decimal text,
// since they do not fit i.
struct Arg {
  enum Kind { kInt, kBig, kFloat, kString } kind = kString;
  int64_t i = 0;
  double d = 0;
  std::string s = {};  // kString, kBig (decimal digits with sign)

  std::string_view typeName() const {
    switch (kind) {
      case kInt:
        return "int";
      case kBig:
        return "*big.Int";
      case kFloat:
        return "float64";
      default:
        return "string";
    }
  }
};

// Integers are tested before big integers, and the remaining numbers are taken as doubles.
// Booleans, arrays and other values become strings here, so a numeric verb reports them as type
// string.
Arg argOf(const Value& v) {
  if (v.IsNumber()) {
    if (v.IsInt()) return Arg{.kind = Arg::kInt, .i = v.AsInt()};
    if (v.IsBig()) {
      return Arg{.kind = Arg::kBig, .s = (v.BigNegative() ? "-" : "") + v.BigDigits()};
    }
    return Arg{.kind = Arg::kFloat, .d = v.AsDouble()};
  }
  if (v.IsString()) return Arg{.kind = Arg::kString, .s = v.AsString()};
  return Arg{.kind = Arg::kString, .s = ToText(v)};
}

std::string plainText(const Arg& a) {
  switch (a.kind) {
    case Arg::kInt:
      return std::to_string(a.i);
    case Arg::kFloat:
      return FormatFloat(a.d);
    default:
      return a.s;
  }
}

// Pads to the width, with zeros after the sign when asked.
std::string pad(std::string body, const Spec& sp, bool zeroOk) {
  // Width counts characters, not bytes, so accented text lines up. A width that was not given is
  // -1 and returns the body unchanged.
  int n = static_cast<int>(RuneCount(body));
  if (sp.width <= n) return body;
  size_t fill = static_cast<size_t>(sp.width - n);
  // Left alignment wins over zero filling, as zeros on the right would change a number's value.
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && zeroOk) {
    // Zeros go behind the sign: -42 with "%06d" is "-00042". The test after this one steps over a
    // base prefix as well, so that zeros do not land in front of it.
    size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    if (body.size() > sign + 1 && body[sign] == '0' &&
        (body[sign + 1] == 'x' || body[sign + 1] == 'X' || body[sign + 1] == 'b' ||
         body[sign + 1] == 'o')) {
      sign += 2;
    }
    return body.substr(0, sign) + std::string(fill, '0') + body.substr(sign);
  }
  return std::string(fill, ' ') + body;
}

// Expects digits without a sign. A minus takes precedence, then the plus flag, then the space
// flag.
std::string signed_(bool neg, std::string digits, const Spec& sp) {
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

// The text put in place of a value whose verb does not suit its type: verb z with the integer 5
// gives "%!z(int=5)". The built-in still succeeds.
std::string bad(char32_t verb, const Arg& a) {
  std::string v;
  AppendRune(v, verb);
  return "%!" + v + "(" + std::string(a.typeName()) + "=" + plainText(a) + ")";
}

std::string fmtInt(char32_t verb, const Arg& a, const Spec& sp) {
  bool neg = a.i < 0;
  // The magnitude is computed in unsigned arithmetic because the smallest int64 has no positive
  // counterpart; its negation would overflow, while here it becomes 9223372036854775808.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
  std::string digits, prefix;
  switch (verb) {
    case 'v':
    case 'd':
      digits = std::to_string(u);
      break;
    case 'b':
      digits = fmt::format("{:b}", u);
      if (sp.sharp) prefix = "0b";
      break;
    case 'o':
    case 'O':
      digits = fmt::format("{:o}", u);
      if (verb == 'O') {
        prefix = "0o";
      } else if (sp.sharp) {
        prefix = "0";
      }
      break;
    case 'x':
      digits = fmt::format("{:x}", u);
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      digits = fmt::format("{:X}", u);
      if (sp.sharp) prefix = "0X";
      break;
    case 'c': {
      std::string out;
      // Values outside the Unicode range are written as the replacement character 0xFFFD.
      AppendRune(out, a.i < 0 || a.i > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(a.i));
      return pad(out, sp, false);
    }
    case 'q':
      return pad(QuoteRune(a.i < 0 || a.i > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(a.i)), sp,
                 false);
    case 'U': {
      std::string out = fmt::format("U+{:04X}", u);
      if (neg) out = "-" + out;
      return pad(out, sp, false);
    }
    default:
      return bad(verb, a);
  }
  if (sp.prec >= 0) {
    // An explicit precision of zero prints no digits for the value zero. Otherwise precision is a
    // minimum number of digits: 42 with "%.5d" is "00042".
    if (sp.prec == 0 && u == 0) digits.clear();
    if (static_cast<int>(digits.size()) < sp.prec) {
      digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    }
  }
  // The base prefix sits between sign and digits, so -255 with "%#x" is "-0xff". A given precision
  // turns the zero flag off.
  return pad(signed_(neg, prefix + digits, sp), sp, sp.prec < 0);
}

// Decimal digits in another base, by repeated division.
std::string rebase(std::string decimal, unsigned base, bool upper) {
  // Needs an unsigned decimal text. Each pass is a long division that yields one digit, lowest
  // first. For "255" in base 16 the first pass leaves quotient "15" and remainder 15, the second
  // leaves nothing and 15, so the result is "ff".
  const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (!(decimal.size() == 1 && decimal[0] == '0') && !decimal.empty()) {
    std::string quotient;
    unsigned rem = 0;
    for (char c : decimal) {
      unsigned cur = rem * 10 + static_cast<unsigned>(c - '0');
      // Leading zeros are dropped so that the quotient shrinks and the loop ends. As rem is below
      // base, cur / base is at most 9 and fits one digit.
      if (!quotient.empty() || cur / base) quotient += static_cast<char>('0' + cur / base);
      rem = cur % base;
    }
    out += symbols[rem];
    decimal = quotient.empty() ? "0" : quotient;
  }
  if (out.empty()) out = "0";
  std::reverse(out.begin(), out.end());
  return out;
}

std::string fmtBig(char32_t verb, const Arg& a, const Spec& sp) {
  // Relies on argOf, which puts the minus in front of the digits. The conversions below work on
  // the magnitude, and signed_ restores the sign.
  bool neg = a.s[0] == '-';
  std::string digits = neg ? a.s.substr(1) : a.s;
  std::string prefix;
  switch (verb) {
    case 'd':
    case 'v':
    case 's':
      break;
    case 'b':
      digits = rebase(digits, 2, false);
      if (sp.sharp) prefix = "0b";
      break;
    case 'o':
    case 'O':
      digits = rebase(digits, 8, false);
      if (verb == 'O') {
        prefix = "0o";
      } else if (sp.sharp) {
        prefix = "0";
      }
      break;
    case 'x':
    case 'X':
      digits = rebase(digits, 16, verb == 'X');
      if (sp.sharp) prefix = verb == 'x' ? "0x" : "0X";
      break;
    default: {
      std::string v;
      AppendRune(v, verb);
      return "%!" + v + "(big.Int=" + a.s + ")";
    }
  }
  if (sp.prec > static_cast<int>(digits.size())) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  return pad(signed_(neg, prefix + digits, sp), sp, sp.prec < 0);
}

std::string fmtFloat(char32_t verb, const Arg& a, const Spec& sp) {
  double d = a.d;
  // signbit also recognises negative zero, which a comparison with 0 would miss. The magnitude is
  // formatted, and the sign is added at the end so that the plus and space flags work too.
  bool neg = std::signbit(d);
  double m = std::fabs(d);
  std::string body;
  // Large enough for the snprintf calls below because precision is limited to 400; the longest
  // exponent form needs little more than that.
  char buf[512];
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      if (sp.prec < 0) {
        body = FormatFloat(m);
      } else {
        std::snprintf(buf, sizeof buf, "%.*g", sp.prec == 0 ? 1 : std::min(sp.prec, 400), m);
        body = buf;
      }
      if (verb == 'G') std::transform(body.begin(), body.end(), body.begin(), ::toupper);
      break;
    case 'f':
    case 'F':
      body = FormatFixed(m, sp.prec < 0 ? 6 : std::min(sp.prec, 400));
      break;
    case 'e':
    case 'E':
      std::snprintf(buf, sizeof buf, verb == 'e' ? "%.*e" : "%.*E",
                    sp.prec < 0 ? 6 : std::min(sp.prec, 400), m);
      body = buf;
      break;
    case 'x':
    case 'X': {
      std::snprintf(buf, sizeof buf, "%a", m);
      body = buf;
      // Two exponent digits at least.
      if (auto p = body.find('p'); p != std::string::npos && body.size() - p == 3) {
        // "0x1p+0" has three characters from the p on, so a zero is put after the exponent's sign,
        // giving "0x1p+00".
        body.insert(p + 2, "0");
      }
      if (verb == 'X') std::transform(body.begin(), body.end(), body.begin(), ::toupper);
      break;
    }
    default:
      return bad(verb, a);
  }
  // Unlike for integers, a precision does not turn zero filling off: 3.14159 with "%08.3f" is
  // "0003.142".
  return pad(signed_(neg, body, sp), sp, true);
}

std::string fmtString(char32_t verb, const Arg& a, const Spec& sp) {
  std::string s = a.s;
  switch (verb) {
    case 'v':
    case 's':
      // Precision cuts by characters here, so "%.2s" of "héllo" is "hé". For the hexadecimal verbs
      // below it counts bytes.
      if (sp.prec >= 0) {
        auto rs = Runes(s);
        s = FromRunes(rs, 0, std::min(rs.size(), static_cast<size_t>(sp.prec)));
      }
      return pad(s, sp, false);
    case 'q':
      return pad(Quote(s), sp, false);
    case 'x':
    case 'X': {
      std::string out;
      size_t n = sp.prec >= 0 ? std::min(s.size(), static_cast<size_t>(sp.prec)) : s.size();
      for (size_t i = 0; i < n; ++i) {
        if (sp.space && i > 0) out += ' ';
        // With the space flag each byte gets its own prefix, without it there is one in front:
        // "hi" is "0x68 0x69" with "% #x" and "0x6869" with "%#x".
        if (sp.sharp && (sp.space || i == 0)) out += verb == 'x' ? "0x" : "0X";
        auto byte = static_cast<unsigned char>(s[i]);
        out += verb == 'x' ? fmt::format("{:02x}", byte) : fmt::format("{:02X}", byte);
      }
      return pad(out, sp, false);
    }
    default:
      return bad(verb, a);
  }
}

Out bSprintf(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsArray()) return std::nullopt;
  const std::string& f = a[0].AsString();
  std::vector<Arg> args;
  for (const auto& v : a[1].AsArray()) args.push_back(argOf(v));
  std::string out;
  size_t next = 0;
  size_t i = 0;
  // Leaves its target untouched and returns false when no digit follows, which keeps -1 as the
  // mark for not given. The limit is applied after each digit, so the int cannot overflow on a
  // long run of digits.
  auto number = [&](int& into) {
    if (i >= f.size() || !std::isdigit(static_cast<unsigned char>(f[i]))) return false;
    into = 0;
    while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
      into = std::min(into * 10 + (f[i] - '0'), 1'000'000);
      ++i;
    }
    return true;
  };
  while (i < f.size()) {
    if (f[i] != '%') {
      out += f[i++];
      continue;
    }
    ++i;
    Spec sp;
    // Flags may come in any order and repeat. A zero counts as a flag only before the width
    // starts: "%05d" sets zero and width 5, while "%10d" is width 10.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = true;
      } else {
        break;
      }
    }
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, not an absent one.
      if (!number(sp.prec)) sp.prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb, n] = DecodeRune(std::string_view(f).substr(i));
    i += std::max<size_t>(n, 1);
    // A percent sign uses up no argument, so it is handled before the check for missing ones.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "%d %d" with the single value 1 gives "1 %!d(MISSING)". The text records the problem and
    // formatting goes on.
    if (next >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    if (verb == 'T') {
      out += pad(std::string(arg.typeName()), sp, false);
      continue;
    }
    switch (arg.kind) {
      case Arg::kInt:
        out += fmtInt(verb, arg, sp);
        break;
      case Arg::kBig:
        out += fmtBig(verb, arg, sp);
        break;
      case Arg::kFloat:
        out += fmtFloat(verb, arg, sp);
        break;
      case Arg::kString:
        out += fmtString(verb, arg, sp);
        break;
    }
  }
  // Unused values are listed at the end: "%d" with 1 and "a" gives "1%!(EXTRA string=a)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += std::string(args[k].typeName()) + "=" + plainText(args[k]);
    }
    out += ")";
  }
  return Value::String(std::move(out));
}

// A template of the {{ }} language run with the variables as its data.
Out bRenderTemplate(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsObject()) return std::nullopt;
  // The template is parsed on each call. A failure to parse or to execute makes the result
  // undefined, and no partial text is returned.
  auto t = tmpl::Parse("template", a[0].AsString());
  if (!t) return std::nullopt;
  auto text = t->Execute(ToDynamic(a[1]));
  if (!text) return std::nullopt;
  return Value::String(std::move(*text));
}

// The compiled form of a template string: each part is a set holding the
// value of its expression (empty when it is undefined) or a text.
Out bTemplateString(BuiltinHost&, Args a) {
  if (!a[0].IsArray()) return std::nullopt;
  std::string out;
  for (const auto& part : a[0].AsArray()) {
    const Value* v = &part;
    if (part.IsSet()) {
      if (part.AsSet().empty()) {
        out += "<undefined>";
        continue;
      }
      // A set with several values has no single text, so the whole string is undefined, whereas an
      // empty set is written as a marker.
      if (part.AsSet().size() > 1) return std::nullopt;
      v = &part.AsSet()[0];
    }
    out += v->IsString() ? v->AsString() : ToText(*v);
  }
  return Value::String(std::move(out));
}

// ---- units ----
// Splits "1.5Ki" into "1.5" and "Ki".
std::optional<std::pair<double, std::string>> amount(const Value& v) {
  if (!v.IsString()) return std::nullopt;
  std::string s;
  for (char c : v.AsString()) {
    // Double quotes are dropped wherever they stand, but a space makes the amount undefined.
    if (c != '"') s += c;
  }
  if (s.find(' ') != std::string::npos) return std::nullopt;
  size_t n = 0;
  while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
  // The number must start with a digit or a point, so signs are refused. Exponents are not read:
  // "1e3" splits into 1 and the unit "e3", which neither unit table holds.
  if (n == 0) return std::nullopt;
  auto d = ParseFloat(s.substr(0, n), 64);
  if (!d) return std::nullopt;
  return std::make_pair(*d, s.substr(n));
}

// Decimal and binary multiples; "m" is milli and "M" mega.
Out bUnitsParse(BuiltinHost&, Args a) {
  auto p = amount(a[0]);
  if (!p) return std::nullopt;
  std::string unit = p->second;
  // The first letter keeps its case because it separates "m" from "M"; the others are lowered, so
  // "KI" is found as "Ki". "mi" is not in the table and is undefined.
  for (size_t i = 1; i < unit.size(); ++i) {
    unit[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(unit[i])));
  }
  static const std::map<std::string, double, std::less<>> kUnits = {
      {"", 1},        {"m", 1e-3},
      {"k", 1e3},     {"K", 1e3},
      {"ki", 1024.0}, {"Ki", 1024.0},
      {"M", 1e6},     {"Mi", 1048576.0},
      {"G", 1e9},     {"Gi", 1073741824.0},
      {"T", 1e12},    {"Ti", 1099511627776.0},
      {"P", 1e15},    {"Pi", 1125899906842624.0},
      {"E", 1e18},    {"Ei", 1152921504606846976.0},
  };
  auto it = kUnits.find(unit);
  if (it == kUnits.end()) return std::nullopt;
  // The product is not truncated: "500m" gives 0.5 and "1.5Ki" gives 1536.
  return Number(p->first * it->second);
}

// Byte counts: the unit in any letter case, with or without a final "b".
Out bUnitsParseBytes(BuiltinHost&, Args a) {
  auto p = amount(a[0]);
  if (!p) return std::nullopt;
  std::string unit = p->second;
  // All letters are lowered here, so "m" means 1e6, not a thousandth as in bUnitsParse.
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, double, std::less<>> kUnits = {
      {"", 1},
      {"b", 1},
      {"k", 1e3},
      {"kb", 1e3},
      {"ki", 1024.0},
      {"kib", 1024.0},
      {"m", 1e6},
      {"mb", 1e6},
      {"mi", 1048576.0},
      {"mib", 1048576.0},
      {"g", 1e9},
      {"gb", 1e9},
      {"gi", 1073741824.0},
      {"gib", 1073741824.0},
      {"t", 1e12},
      {"tb", 1e12},
      {"ti", 1099511627776.0},
      {"tib", 1099511627776.0},
      {"p", 1e15},
      {"pb", 1e15},
      {"pi", 1125899906842624.0},
      {"pib", 1125899906842624.0},
      {"e", 1e18},
      {"eb", 1e18},
      {"ei", 1152921504606846976.0},
      {"eib", 1152921504606846976.0},
  };
  auto it = kUnits.find(unit);
  if (it == kUnits.end()) return std::nullopt;
  // Whole bytes only: "1.5" gives 1. A product too large for a double becomes infinite and is
  // refused by the next test.
  double bytes = std::trunc(p->first * it->second);
  if (!std::isfinite(bytes)) return std::nullopt;
  return Number(bytes);
}

// The count in a row must match what its function reads, because the functions index their
// arguments without checking how many there are.
constexpr std::array kTable = {
    BuiltinInfo{"concat", 2, bConcat, "(string, array[string]|set[string]) -> string"},
    BuiltinInfo{"contains", 2, bContains, "(string, string) -> boolean"},
    BuiltinInfo{"endswith", 2, bEndsWith, "(string, string) -> boolean"},
    BuiltinInfo{"indexof", 2, bIndexOf, "(string, string) -> number"},
    BuiltinInfo{"indexof_n", 2, bIndexOfN, "(string, string) -> array[number]"},
    BuiltinInfo{"internal.template_string", 1, bTemplateString, "(array[any]) -> string"},
    BuiltinInfo{"lower", 1, bCase<lowerRune>, "(string) -> string"},
    BuiltinInfo{"replace", 3, bReplace, "(string, string, string) -> string"},
    BuiltinInfo{"split", 2, bSplit, "(string, string) -> array[string]"},
    BuiltinInfo{"sprintf", 2, bSprintf, "(string, array[any]) -> string"},
    BuiltinInfo{"startswith", 2, bStartsWith, "(string, string) -> boolean"},
    BuiltinInfo{"strings.any_prefix_match", 2, bAnyMatch<true>,
                "(string|array[string]|set[string], string|array[string]|set[string]) -> "
                "boolean"},
    BuiltinInfo{"strings.any_suffix_match", 2, bAnyMatch<false>,
                "(string|array[string]|set[string], string|array[string]|set[string]) -> "
                "boolean"},
    BuiltinInfo{"strings.count", 2, bCountOf, "(string, string) -> number"},
    BuiltinInfo{"strings.render_template", 2, bRenderTemplate,
                "(string, object[string: any]) -> string"},
    BuiltinInfo{"strings.replace_n", 2, bReplaceN, "(object[string: string], string) -> string"},
    BuiltinInfo{"strings.reverse", 1, bReverse, "(string) -> string"},
    BuiltinInfo{"strings.split_n", 3, bSplitN, "(string, string, number) -> array[string]"},
    BuiltinInfo{"substring", 3, bSubstring, "(string, number, number) -> string"},
    BuiltinInfo{"trim", 2, bTrim, "(string, string) -> string"},
    BuiltinInfo{"trim_left", 2, bTrimLeft, "(string, string) -> string"},
    BuiltinInfo{"trim_prefix", 2, bTrimPrefix, "(string, string) -> string"},
    BuiltinInfo{"trim_right", 2, bTrimRight, "(string, string) -> string"},
    BuiltinInfo{"trim_space", 1, bTrimSpace, "(string) -> string"},
    BuiltinInfo{"trim_suffix", 2, bTrimSuffix, "(string, string) -> string"},
    BuiltinInfo{"units.parse", 1, bUnitsParse, "(string) -> number"},
    BuiltinInfo{"units.parse_bytes", 1, bUnitsParseBytes, "(string) -> number"},
    BuiltinInfo{"upper", 1, bCase<upperRune>, "(string) -> string"},
};

}  // namespace

// The span refers to a table with static storage, so it stays valid for the whole run.
std::span<const BuiltinInfo> StringBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
