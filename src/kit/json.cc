/*
 * Checks, re-lays out and writes JSON as text, without building a tree. A byte-at-a-time state
 * machine, Scanner, gives each input byte a class, and relayout copies, drops or decorates the
 * byte accordingly; compacting, indenting, validating and embedding raw JSON are thin wrappers
 * around that one loop, while FirstJSONValue drives a Scanner directly. JsonWriter appends compact
 * text as its methods are called, tracks open containers on a stack, remembers only the first
 * error, and leaves any indenting to a second pass in Take. Finish reports the error where Take
 * does not, and both reset the writer for another document. String output and prepareForParse
 * share decodeRune, so both judge invalid UTF-8 alike.
 */
#include "kit/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "kit/encoding.h"
#include "kit/text.h"

namespace qmhub {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr uint32_t kReplacement = 0xFFFD;
// Deeper documents are refused rather than risking the stacks of readers.
constexpr size_t kMaxDepth = 10000;

// Continuation bytes have the bit pattern 10xxxxxx, which is why only the top two bits are
// compared.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the UTF-8 sequence at s[i]. Anything that is not a valid, shortest
// encoding of a scalar value (overlong forms, surrogates, > U+10FFFF,
// truncated sequences) decodes as U+FFFD of width 1.
uint32_t decodeRune(std::string_view s, size_t i, size_t* width) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = at(i);
  // Each branch checks left before reading further bytes, so a sequence cut off by the end of s
  // never reads past it. The caller must pass i < s.size().
  size_t left = s.size() - i;
  *width = 1;
  if (c0 < 0x80) return c0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Example: C3 A9
  // gives (3 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left < 2 || !isContinuation(at(i + 1))) return kReplacement;
    *width = 2;
    return ((c0 & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3) return kReplacement;
    unsigned char c1 = at(i + 1), c2 = at(i + 2);
    // The second byte's range depends on the lead. After E0 it starts at A0, since anything lower
    // would be an overlong form of a two-byte character; after ED it ends at 9F, since higher
    // values are the surrogates D800 to DFFF. Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C =
    // U+20AC.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !isContinuation(c2)) return kReplacement;
    *width = 3;
    return ((c0 & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4) return kReplacement;
    unsigned char c1 = at(i + 1), c2 = at(i + 2), c3 = at(i + 3);
    // The same narrowing for four bytes: after F0 a second byte below 90 would be overlong, and
    // after F4 one above 8F would exceed U+10FFFF. Example: F0 9F 98 80 gives 0x1F000 | 0x600 =
    // U+1F600.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !isContinuation(c2) || !isContinuation(c3)) return kReplacement;
    *width = 4;
    return ((c0 & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((c2 & 0x3Fu) << 6) | (c3 & 0x3Fu);
  }
  // Reached by stray continuation bytes and by leads that can't start a valid sequence. The width
  // stays 1, so callers resume at the very next byte. A genuine U+FFFD in the input has width 3,
  // which is how callers tell the two apart.
  return kReplacement;
}

void appendUnicodeEscape(std::string& out, uint32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// ---------------------------------------------------------------------------
// The syntax checker and re-layout engine behind Raw, CompactJSON, IndentJSON
// and ValidateJSON. It classifies every input byte; the caller copies, drops
// or decorates it according to the layout.

enum class Layout { kValidate, kCompact, kIndent };

enum class Act : uint8_t {
  kCopy,      // part of a string, number or literal
  kSpace,     // insignificant whitespace inside the document
  kTrailing,  // whitespace after the top-level value
  kOpen,      // '{' or '['
  kClose,     // '}' or ']'
  kComma,
  kColon,
  kError,
};

// An incremental checker: feed every byte to step in order, then call finish once. A number has no
// closing byte of its own, so its end is noticed only on the byte after it, or in finish.
class Scanner {
 public:
  Act step(unsigned char c);
  // Called once the input is exhausted; false with error() set when the
  // document is incomplete.
  bool finish();
  // False while inside an escape, since kEscape and kUnicode are separate states. relayout relies
  // on this to replace only plain string bytes and never the middle of an escape sequence.
  bool inString() const { return state_ == State::kString; }
  // Whether the top-level value has been completed (whatever came after).
  bool topDone() const { return top_done_; }
  const std::string& error() const { return error_; }

 private:
  enum class State : uint8_t {
    kValue,        // a value must start
    kArrayFirst,   // after '[': a value or ']'
    kObjectFirst,  // after '{': a key or '}'
    kObjectKey,    // after ',' in an object: a key
    kColon,        // after a key
    kObjectNext,   // after a member: ',' or '}'
    kArrayNext,    // after an element: ',' or ']'
    kTop,          // after the top-level value
    kString,
    kEscape,
    kUnicode,  // inside \uXXXX
    kMinus,
    kZero,
    kInteger,
    kDot,
    kFraction,
    kExponent,
    kExponentSign,
    kExponentDigits,
    kLiteral,
    kFailed,
  };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Moves to a state that is never left, so later steps keep returning kError and error_ keeps the
  // text of the first failure.
  Act fail(unsigned char c, std::string_view context) {
    state_ = State::kFailed;
    error_ = "invalid character " + QuoteRune(c) + " " + std::string(context);
    return Act::kError;
  }
  Act startValue(unsigned char c);
  Act push(unsigned char c, bool object);
  Act pop();
  void valueDone();

  State state_ = State::kValue;
  std::vector<bool> containers_;  // true: object
  // Decides at the closing quote whether a ':' must follow or a value has been completed.
  bool string_is_key_ = false;
  int unicode_left_ = 0;
  const char* literal_ = nullptr;  // the literal being read
  // Index of the next character of literal_ to match.
  size_t literal_pos_ = 0;
  std::string error_;
  // Stays true even if the byte that ended a top-level number is itself an error; FirstJSONValue
  // depends on that.
  bool top_done_ = false;
};

// Picks the next state from the innermost open container, so pop must remove the closed container
// first. With nothing open the whole document is complete.
void Scanner::valueDone() {
  if (containers_.empty()) {
    state_ = State::kTop;
    top_done_ = true;
  } else {
    state_ = containers_.back() ? State::kObjectNext : State::kArrayNext;
  }
}

Act Scanner::push(unsigned char c, bool object) {
  containers_.push_back(object);
  // The check follows the push, so 10000 nested containers are accepted and the 10001st opener
  // fails.
  if (containers_.size() > kMaxDepth) return fail(c, "exceeded max depth");
  state_ = object ? State::kObjectFirst : State::kArrayFirst;
  return Act::kOpen;
}

Act Scanner::pop() {
  containers_.pop_back();
  valueDone();
  return Act::kClose;
}

Act Scanner::startValue(unsigned char c) {
  // Leading whitespace leaves the state as it is. That lets kArrayFirst still accept ']' after a
  // space, as in "[ ]".
  if (isSpace(c)) return Act::kSpace;
  switch (c) {
    case '{':
      return push(c, true);
    case '[':
      return push(c, false);
    case '"':
      state_ = State::kString;
      string_is_key_ = false;
      return Act::kCopy;
    case '-':
      state_ = State::kMinus;
      return Act::kCopy;
    case '0':
      state_ = State::kZero;
      return Act::kCopy;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::kInteger;
        return Act::kCopy;
      }
      return fail(c, "looking for beginning of value");
  }
  state_ = State::kLiteral;
  // The first letter has just been consumed, so matching goes on from index 1.
  literal_pos_ = 1;
  return Act::kCopy;
}

Act Scanner::step(unsigned char c) {
  switch (state_) {
    case State::kValue:
      return startValue(c);
    // An empty array can be closed only in this state. After a comma the state is kValue instead,
    // so in "[1,]" the ']' is refused as the beginning of a value.
    case State::kArrayFirst:
      if (c == ']') return pop();
      return startValue(c);
    case State::kObjectFirst:
      if (c == '}') return pop();
      // Only the first position allows '}'; the rest is the same as for a key after a comma, which
      // is why {"a":1,} is refused.
      [[fallthrough]];
    case State::kObjectKey:
      if (isSpace(c)) return Act::kSpace;
      if (c != '"') return fail(c, "looking for beginning of object key string");
      state_ = State::kString;
      string_is_key_ = true;
      return Act::kCopy;
    case State::kColon:
      if (isSpace(c)) return Act::kSpace;
      if (c != ':') return fail(c, "after object key");
      state_ = State::kValue;
      return Act::kColon;
    case State::kObjectNext:
      if (isSpace(c)) return Act::kSpace;
      if (c == ',') {
        state_ = State::kObjectKey;
        return Act::kComma;
      }
      if (c == '}') return pop();
      return fail(c, "after object key:value pair");
    case State::kArrayNext:
      if (isSpace(c)) return Act::kSpace;
      if (c == ',') {
        state_ = State::kValue;
        return Act::kComma;
      }
      if (c == ']') return pop();
      return fail(c, "after array element");
    case State::kTop:
      if (isSpace(c)) return Act::kTrailing;
      return fail(c, "after top-level value");
    case State::kString:
      if (c == '"') {
        if (string_is_key_) {
          state_ = State::kColon;
        } else {
          valueDone();
        }
      } else if (c == '\\') {
        state_ = State::kEscape;
      } else if (c < 0x20) {
        return fail(c, "in string literal");
      }
      return Act::kCopy;
    case State::kEscape:
      if (c == 'u') {
        state_ = State::kUnicode;
        unicode_left_ = 4;
        return Act::kCopy;
      }
      // strchr also finds the terminating zero of its string, so a NUL byte has to be excluded
      // explicitly.
      if (std::strchr("bfnrt\\/\"", c) == nullptr || c == 0)
        return fail(c, "in string escape code");
      state_ = State::kString;
      return Act::kCopy;
    case State::kUnicode:
      if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        return fail(c, "in \\u hexadecimal character escape");
      }
      // Checks digits only; whether surrogate escapes are paired is not looked at here but in
      // prepareForParse.
      if (--unicode_left_ == 0) state_ = State::kString;
      return Act::kCopy;
    case State::kMinus:
      if (c == '0') {
        state_ = State::kZero;
        return Act::kCopy;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::kInteger;
        return Act::kCopy;
      }
      return fail(c, "in numeric literal");
    // More digits are allowed only after a leading 1 to 9. From here on an integer and a lone zero
    // behave alike, so the cases are joined.
    case State::kInteger:
      if (isDigit(c)) return Act::kCopy;
      [[fallthrough]];
    case State::kZero:
      if (c == '.') {
        state_ = State::kDot;
        return Act::kCopy;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::kExponent;
        return Act::kCopy;
      }
      // This byte isn't part of the number: close the value first, then classify the byte in the
      // state that follows. In "[12]" the ']' makes the state kArrayNext, and the second step pops
      // the array and returns kClose. The recursion is one level deep, as valueDone never leaves a
      // number state. In "01" the '1' lands in kTop and is refused there.
      valueDone();
      return step(c);
    case State::kDot:
      if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
      state_ = State::kFraction;
      return Act::kCopy;
    case State::kFraction:
      if (isDigit(c)) return Act::kCopy;
      if (c == 'e' || c == 'E') {
        state_ = State::kExponent;
        return Act::kCopy;
      }
      valueDone();
      return step(c);
    // One sign may follow the 'e'. Without one, the byte must already be a digit, as it must be
    // after a sign, so "1e" and "1e+" are both incomplete.
    case State::kExponent:
      if (c == '+' || c == '-') {
        state_ = State::kExponentSign;
        return Act::kCopy;
      }
      [[fallthrough]];
    case State::kExponentSign:
      if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
      state_ = State::kExponentDigits;
      return Act::kCopy;
    case State::kExponentDigits:
      if (isDigit(c)) return Act::kCopy;
      valueDone();
      return step(c);
    case State::kLiteral:
      if (static_cast<unsigned char>(literal_[literal_pos_]) != c) {
        std::string context = "in literal ";
        context += literal_;
        context +=
            " (expecting " + QuoteRune(static_cast<unsigned char>(literal_[literal_pos_])) + ")";
        return fail(c, context);
      }
      // Completes on the last letter, without waiting for another byte. "truex" therefore fails on
      // the 'x' as a byte after the value, not as part of the literal.
      if (literal_[++literal_pos_] == '\0') valueDone();
      return Act::kCopy;
    case State::kFailed:
      return Act::kError;
  }
  return Act::kError;
}

bool Scanner::finish() {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kTop) return true;
  // A space ends a number or literal that runs to the end of the input and
  // shows how an unfinished one is reported.
  if (step(' ') == Act::kError) return false;
  if (state_ == State::kTop) return true;
  // Reached when the space was accepted but the document is still open, as for empty input, "[1"
  // or an unterminated string. By contrast "-" or "tru" fails on the space itself and keeps that
  // more specific message.
  error_ = "unexpected end of JSON input";
  state_ = State::kFailed;
  return false;
}

struct LayoutSpec {
  Layout layout = Layout::kValidate;
  bool escape_html = false;
  std::string_view prefix;
  std::string_view indent;
};

// The prefix goes after the line break, so the first line of an indented document carries none.
// The caller has to write it if wanted.
void newline(std::string& out, const LayoutSpec& spec, size_t depth) {
  out += '\n';
  out += spec.prefix;
  for (size_t i = 0; i < depth; ++i) out += spec.indent;
}

// Checks src and, unless validating only, appends it to out in the layout.
// On error out is left as it was and err holds the syntax text.
bool relayout(std::string_view src, const LayoutSpec& spec, std::string& out, std::string& err) {
  // out may already hold text, as when JsonWriter::Raw appends to its buffer. Remembering the
  // length lets a failure cut off just what this call added.
  const size_t original = out.size();
  const bool emit = spec.layout != Layout::kValidate;
  const bool indent = spec.layout == Layout::kIndent;
  Scanner scanner;
  bool pending_indent = false;  // after an opener: newline before the first item
  size_t depth = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    auto c = static_cast<unsigned char>(src[i]);
    if (spec.escape_html && scanner.inString()) {
      // These bytes bypass the scanner. That is sound because an ordinary string byte would leave
      // it in kString anyway.
      if (c == '<' || c == '>' || c == '&') {
        appendUnicodeEscape(out, c);
        continue;
      }
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. Masking the lowest bit of the third byte
      // matches both, and i skips the two extra bytes.
      if (c == 0xE2 && i + 2 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(src[i + 2]) & 0xFE) == 0xA8) {
        appendUnicodeEscape(out, static_cast<unsigned char>(src[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 2;
        continue;
      }
    }
    Act act = scanner.step(c);
    // Leaving the loop is enough: the scanner is now in kFailed, so finish below returns false and
    // keeps the error.
    if (act == Act::kError) break;
    if (!emit || act == Act::kSpace) continue;
    if (!indent) {
      // Compact output drops whitespace after the value. The indented layout copies it through the
      // default case below, so a final line break survives there.
      if (act != Act::kTrailing) out += static_cast<char>(c);
      continue;
    }
    // The line break after an opener waits for the next significant byte, so that empty containers
    // stay on one line. Depth also grows only here. With a two-space indent, "[1,[]]" opens,
    // breaks to depth 1 before '1', breaks again after the comma, writes "[]" without touching
    // depth, then drops to depth 0 before the last ']'.
    if (pending_indent && act != Act::kClose) {
      pending_indent = false;
      newline(out, spec, ++depth);
    }
    switch (act) {
      case Act::kOpen:
        out += static_cast<char>(c);
        pending_indent = true;
        break;
      case Act::kComma:
        out += ',';
        newline(out, spec, depth);
        break;
      case Act::kColon:
        out += ": ";
        break;
      case Act::kClose:
        if (pending_indent) {
          pending_indent = false;  // empty: {} or []
        } else {
          newline(out, spec, --depth);
        }
        out += static_cast<char>(c);
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  if (!scanner.finish()) {
    err = scanner.error();
    out.resize(original);
    return false;
  }
  return true;
}

// Shortest round-trip digits of v laid out the system's way: plain decimal
// notation, or d.ddde±XX for very small and very large magnitudes with the
// negative exponent written without a leading zero ("1e-7", but "1e+21").
void appendFloat(std::string& out, double v, int bits) {
  char buf[64];
  std::to_chars_result res;
  // The digits must be the shortest for the given width: 0.1f widened to double and printed as a
  // double would show the extra digits of the float's rounding error.
  if (bits == 32) {
    res =
        std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  double mag = std::fabs(v);
  bool exponent_form;
  if (bits == 32) {
    // The limits are compared in float for 32-bit values, so rounding of the limit itself matches
    // that of the value. Zero is excluded because it would otherwise count as very small.
    auto f = static_cast<float>(mag);
    exponent_form = f != 0 && (f < 1e-6f || f >= 1e21f);
  } else {
    exponent_form = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  }

  if (exponent_form) {
    std::string text(sci);
    size_t n = text.size();
    // to_chars writes at least two exponent digits. In "1e-07" the 'e' is fourth from the end, so
    // the zero is erased to give "1e-7"; "1e-10" and "1e+21" don't match and stay.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    out += text;
    return;
  }

  // Decompose "-d.ddde±XX" into sign, digits and decimal exponent.
  size_t pos = 0;
  if (sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = pos; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over while a '-' is left
  // for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // Number of digits before the decimal point.
  int int_digits = exp10 + 1;
  auto n = static_cast<int>(digits.size());
  // Three placements of the point. 0.0015 is "1.5e-03": int_digits is -2, giving "0." + "00" +
  // "15". 100 is "1e+02": one digit and int_digits 3, so two zeros are added. 123.45 has
  // int_digits 3 of five digits, so the point goes after "123". Zero is "0e+00" and takes the
  // middle branch.
  if (int_digits <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-int_digits), '0');
    out += digits;
  } else if (int_digits >= n) {
    out += digits;
    out.append(static_cast<size_t>(int_digits - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(int_digits));
    out += '.';
    out.append(digits, static_cast<size_t>(int_digits), std::string::npos);
  }
}

// Expects a value that isn't finite; any other non-positive number would be reported as -Inf.
std::string unsupportedValue(double v) {
  std::string text;
  if (std::isnan(v)) {
    text = "NaN";
  } else if (v > 0) {
    text = "+Inf";
  } else {
    text = "-Inf";
  }
  return "json: unsupported value: " + text;
}

}  // namespace

namespace json_internal {

// Whether prepareForParse could change src: only bytes past ASCII and \u
// escapes can need it (a "\\u" that is no escape only costs the copy).
bool needsPreparation(std::string_view src) {
  const char* p = src.data();
  const char* end = p + src.size();
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) return true;
    if (c == '\\' && p + 1 != end && p[1] == 'u') return true;
  }
  return false;
}

// Prepares valid JSON text for the tree parser so that it reads strings the
// way the system does: invalid UTF-8 and unpaired surrogate escapes become
// U+FFFD instead of being refused.
std::string prepareForParse(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  bool in_string = false;
  auto hexAt = [&](size_t k, uint32_t* v) {
    if (k + 6 > src.size() || src[k] != '\\' || src[k + 1] != 'u') return false;
    uint32_t r = 0;
    for (size_t j = k + 2; j < k + 6; ++j) {
      char h = src[j];
      int d = (h >= '0' && h <= '9')   ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      r = (r << 4) | static_cast<uint32_t>(d);
    }
    *v = r;
    return true;
  };
  for (size_t i = 0; i < src.size();) {
    auto c = static_cast<unsigned char>(src[i]);
    if (!in_string) {
      if (c == '"') in_string = true;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += '"';
      ++i;
    } else if (c == '\\') {
      uint32_t r;
      if (!hexAt(i, &r)) {
        // Copies the backslash together with the byte it escapes. Otherwise an escaped quote would
        // seem to end the string, and the second backslash of an escaped pair would seem to start
        // a new escape.
        out.append(src, i, 2);
        i += 2;
        continue;
      }
      uint32_t low;
      if (r >= 0xD800 && r <= 0xDBFF && hexAt(i + 6, &low) && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(src, i, 12);
        i += 12;
      } else if (r >= 0xD800 && r <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(src, i, 6);
        i += 6;
      }
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      size_t width;
      uint32_t r = decodeRune(src, i, &width);
      // Each invalid byte yields its own U+FFFD, because decodeRune advances by one on failure. A
      // truncated E2 82 becomes two of them.
      if (r == kReplacement && width == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(src, i, width);
      }
      i += width;
    }
  }
  return out;
}

}  // namespace json_internal

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  // s[start, i) is the run of bytes that need no change. It is appended in one piece when an
  // escape interrupts it or the input ends.
  size_t start = 0;
  auto flush = [&](size_t end) { out.append(s, start, end - start); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool safe = c >= 0x20 && c != '"' && c != '\\' &&
                  !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (safe) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    size_t width;
    uint32_t r = decodeRune(s, i, &width);
    if ((r == kReplacement && width == 1) || r == 0x2028 || r == 0x2029) {
      flush(i);
      appendUnicodeEscape(out, r);
      i += width;
      start = i;
      continue;
    }
    i += width;
  }
  flush(s.size());
  out += '"';
}

// Returns false without touching out when v has no JSON form, so callers can write something else
// in its place.
bool AppendJSONFloat(std::string& out, double v, int bits) {
  if (!std::isfinite(v)) return false;
  // A finite double may still be infinite as a float, 1e39 for instance.
  if (bits == 32 && !std::isfinite(static_cast<float>(v))) return false;
  appendFloat(out, v, bits);
  return true;
}

// The keys come out in the map's sorted order, so equal maps give identical text.
std::string WriteStringMap(const std::map<std::string, std::string>& m) {
  JsonWriter w;
  w.StringMap(m);
  return w.Take();
}

Result<std::string> CompactJSON(std::string_view text) {
  std::string out, err;
  // Compacting without HTML escapes only removes bytes, so the input size is enough.
  out.reserve(text.size());
  if (!relayout(text, LayoutSpec{Layout::kCompact, false, {}, {}}, out, err)) {
    return Unexpected(qmhub::Error(std::move(err)));
  }
  return out;
}

Result<std::string> IndentJSON(std::string_view text, std::string_view prefix,
                               std::string_view indent) {
  std::string out, err;
  out.reserve(text.size() * 2);
  if (!relayout(text, LayoutSpec{Layout::kIndent, false, prefix, indent}, out, err)) {
    return Unexpected(qmhub::Error(std::move(err)));
  }
  return out;
}

Status ValidateJSON(std::string_view text) {
  // Stays empty, since the default layout only validates; relayout merely needs somewhere to
  // write.
  std::string out, err;
  if (!relayout(text, LayoutSpec{}, out, err)) return Unexpected(qmhub::Error(std::move(err)));
  return Ok();
}

bool ValidJSON(std::string_view text) { return ValidateJSON(text).has_value(); }

Result<std::string_view> FirstJSONValue(std::string_view text) {
  Scanner scanner;
  for (size_t i = 0; i < text.size(); ++i) {
    Act act = scanner.step(static_cast<unsigned char>(text[i]));
    // Must be tested before the error: in "12x" the 'x' both ends the number and fails, and the
    // result is still "12". Leading whitespace stays in the returned view, which points into text.
    if (scanner.topDone()) {
      // A closer, the last byte of a string or literal belongs to the value;
      // the byte that ended a number does not (whatever it is).
      const bool ended_here = act == Act::kCopy || act == Act::kClose;
      return text.substr(0, ended_here ? i + 1 : i);
    }
    if (act == Act::kError) return Unexpected(qmhub::Error(scanner.error()));
  }
  // Only a number that runs to the end of the text can succeed here, as other values complete on
  // their own last byte.
  if (!scanner.finish()) return Unexpected(qmhub::Error(scanner.error()));
  return text;
}

// --- JsonWriter ---

void JsonWriter::fail(qmhub::Error e) {
  if (err_.empty()) err_ = std::move(e);
}

// Every value goes through here before writing. It checks that a value is allowed at this point
// and writes the comma between array elements. In objects Key has already written the comma, so
// only the pending key is consumed. On false nothing may be written.
bool JsonWriter::beginValue() {
  if (stack_.empty()) {
    if (top_written_) {
      fail(qmhub::Error("json: writer: more than one top-level value"));
      return false;
    }
    top_written_ = true;
    return true;
  }
  Level& level = stack_.back();
  if (level.frame == Frame::kObject) {
    if (!level.key_pending) {
      fail(qmhub::Error("json: writer: value without a key in an object"));
      return false;
    }
    level.key_pending = false;
    return true;
  }
  if (level.has_items) out_ += ',';
  level.has_items = true;
  return true;
}

JsonWriter& JsonWriter::BeginObject() {
  if (!beginValue()) return *this;
  stack_.push_back(Level{Frame::kObject});
  out_ += '{';
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (stack_.empty() || stack_.back().frame != Frame::kObject) {
    fail(qmhub::Error("json: writer: EndObject without an open object"));
    return *this;
  }
  if (stack_.back().key_pending) {
    fail(qmhub::Error("json: writer: key without a value"));
    // Fills in the missing value so the text stays well formed; the error is recorded all the
    // same.
    out_ += "null";
  }
  stack_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  if (!beginValue()) return *this;
  stack_.push_back(Level{Frame::kArray});
  out_ += '[';
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (stack_.empty() || stack_.back().frame != Frame::kArray) {
    fail(qmhub::Error("json: writer: EndArray without an open array"));
    return *this;
  }
  stack_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (stack_.empty() || stack_.back().frame != Frame::kObject) {
    fail(qmhub::Error("json: writer: key outside an object"));
    return *this;
  }
  Level& level = stack_.back();
  if (level.key_pending) {
    fail(qmhub::Error("json: writer: key without a value"));
    out_ += "null";
  }
  // The comma depends on earlier members of this object, so has_items is read before it is set for
  // this one.
  if (level.has_items) out_ += ',';
  level.has_items = true;
  level.key_pending = true;
  AppendJSONString(out_, key, options_.escape_html);
  out_ += ':';
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  if (beginValue()) AppendJSONString(out_, s, options_.escape_html);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  if (beginValue()) out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  if (beginValue()) out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  if (!beginValue()) return *this;
  // The key or comma is already written by now, so a refused number leaves a gap that "null"
  // fills.
  if (!AppendJSONFloat(out_, v, 64)) {
    fail(qmhub::Error(unsupportedValue(v)));
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::Float(float v) {
  if (!beginValue()) return *this;
  if (!AppendJSONFloat(out_, v, 32)) {
    fail(qmhub::Error(unsupportedValue(v)));
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  if (beginValue()) out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  if (beginValue()) out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Bytes(std::string_view data) {
  if (beginValue()) {
    out_ += '"';
    out_ += Base64Encode(data, Base64Variant::kStd);
    out_ += '"';
  }
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view raw) {
  // Empty input is not valid JSON, so it is written as null instead of being reported as an error.
  if (raw.empty()) return Null();
  if (!beginValue()) return *this;
  std::string err;
  LayoutSpec spec{Layout::kCompact, options_.escape_html, {}, {}};
  // relayout restores out_ to its earlier length on failure, so "null" lands where the broken
  // value would have begun.
  if (!relayout(raw, spec, out_, err)) {
    fail(qmhub::Error("json: error calling MarshalJSON for type json.RawMessage: " + err));
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();
  for (const auto& [k, v] : m) Key(k).String(v);
  return EndObject();
}

JsonWriter& JsonWriter::StringArray(const std::vector<std::string>& v) {
  BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

// A recorded error comes first, then unclosed containers, then a writer that was never given a
// value. It changes nothing, so it can be asked at any time.
Status JsonWriter::Error() const {
  if (!err_.empty()) return Unexpected(err_);
  if (!stack_.empty()) return Unexpected(qmhub::Error("json: writer: unclosed object or array"));
  if (!top_written_) return Unexpected(qmhub::Error("json: writer: no value written"));
  return Ok();
}

// options_ is left alone, so the next document is written with the same settings.
void JsonWriter::reset() {
  out_.clear();
  stack_.clear();
  top_written_ = false;
  err_ = qmhub::Error();
}

std::string JsonWriter::Take() {
  std::string text = std::move(out_);
  if (!options_.indent.empty() || !options_.prefix.empty()) {
    std::string pretty, err;
    pretty.reserve(text.size() * 2);
    // HTML escaping is off for this pass because the strings were escaped while being written. If
    // the text can't be laid out, for instance after an unclosed container, it is returned in its
    // compact form.
    LayoutSpec spec{Layout::kIndent, false, options_.prefix, options_.indent};
    if (relayout(text, spec, pretty, err)) text = std::move(pretty);
  }
  reset();
  return text;
}

Result<std::string> JsonWriter::Finish() {
  // The status has to be taken before reset, which clears err_ and the stack it is derived from.
  if (auto st = Error(); !st) {
    reset();
    return Unexpected(st.error());
  }
  return Take();
}

}  // namespace qmhub
