/*
 * Implements exact decimals, the JSON value type and the reader that builds values from text.
 * Decimal::FromText brings a number into one normal form, on which comparison, the integer test
 * and printing all rely. Reader descends recursively with a single cursor, pos_, that its methods
 * advance as they consume input and that fail reports as the error offset. Equal compares two
 * finished values, using the same depth limit as the reader.
 */
#include "jsonschema/value.h"

#include <algorithm>
#include <unordered_set>

#include "kit/utf8.h"

namespace qmhub::jsonschema {
namespace {

// Exponents past this magnitude are refused rather than kept: no schema the
// server writes comes near, and it keeps the arithmetic within 64 bits.
constexpr int64_t kMaxExponent = 1'000'000'000;

// Tests plain ASCII digits, so neither the locale nor a negative char value matters.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Collects digits without the point, counts the exponent, then strips zeros. "-120.50" gives
// digits 12050 and exponent -2, then 1205 and -1. out is written only on success.
bool Decimal::FromText(std::string_view s, Decimal& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= s.size() || !isDigit(s[i])) return false;
  std::string digits;
  // A leading zero must stand alone before the point or exponent: in "01" the 1 stays unread and
  // the end test refuses the text. The zero itself need not be kept.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isDigit(s[i])) digits += s[i++];
  }
  int64_t exp = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) {
      digits += s[i++];
      // Each fraction digit joins the digits and moves the exponent down by one: "2.5" becomes 25
      // with exponent -1.
      --exp;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i >= s.size() || !isDigit(s[i])) return false;
    int64_t e = 0;
    while (i < s.size() && isDigit(s[i])) {
      e = e * 10 + (s[i++] - '0');
      // Tested after each digit, so e stays near ten times the limit at most and cannot overflow,
      // however long the exponent is.
      if (e > kMaxExponent) return false;
    }
    exp += eneg ? -e : e;
  }
  if (i != s.size()) return false;
  size_t lead = digits.find_first_not_of('0');
  // Nothing but zeros: sign and exponent are dropped, which makes "-0.0" and "0e5" the same value
  // as "0".
  if (lead == std::string::npos) {
    out = Decimal();
    return true;
  }
  digits.erase(0, lead);
  size_t last = digits.find_last_not_of('0');
  // Each trailing zero removed raises the exponent by one, so 1200 becomes 12 with exponent 2.
  // This makes the form unique and lets IsInteger look at the exponent's sign alone.
  exp += static_cast<int64_t>(digits.size() - last - 1);
  digits.resize(last + 1);
  // Checked again because fraction digits and stripped zeros have shifted the exponent:
  // "10e1000000000" passes the loop above but ends at 1000000001 and is refused.
  if (exp > kMaxExponent || exp < -kMaxExponent) return false;
  out.negative_ = neg;
  out.digits_ = std::move(digits);
  out.exponent_ = exp;
  return true;
}

// The result needs no check, since to_string yields an optional minus and plain digits. Going
// through text also covers the smallest int64_t, whose negation would overflow.
Decimal Decimal::FromInt(int64_t v) {
  Decimal d;
  FromText(std::to_string(v), d);
  return d;
}

// Signs decide first, with zero between negative and positive. No digits are padded or scaled, so
// the cost does not grow with the exponents.
int Compare(const Decimal& a, const Decimal& b) {
  bool az = a.digits_.empty(), bz = b.digits_.empty();
  if (az && bz) return 0;
  int sa = az ? 0 : (a.negative_ ? -1 : 1);
  int sb = bz ? 0 : (b.negative_ ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  // Same sign, both non-zero: compare magnitudes by the place of the
  // leading digit, then digit by digit.
  int64_t pa = static_cast<int64_t>(a.digits_.size()) + a.exponent_;
  // For 15 against 9 the places are 2 and 1, so 15 is larger although "15" sorts before "9".
  int64_t pb = static_cast<int64_t>(b.digits_.size()) + b.exponent_;
  // With equal places a plain string comparison is right: 1.2 and 1.23 compare as "12" and "123",
  // and the shorter prefix is smaller because trailing zeros were stripped.
  int mag = pa != pb ? (pa < pb ? -1 : 1) : a.digits_.compare(b.digits_);
  // The string comparison may return any int, so it is reduced to -1, 0 or 1 before the sign is
  // turned for negative numbers.
  mag = mag < 0 ? -1 : (mag > 0 ? 1 : 0);
  return sa < 0 ? -mag : mag;
}

// Chooses plain or exponent notation by where the decimal point falls. No digit is rounded away in
// either form.
std::string Decimal::String() const {
  if (digits_.empty()) return "0";
  std::string out = negative_ ? "-" : "";
  int64_t n = static_cast<int64_t>(digits_.size());
  int64_t point = n + exponent_;  // digits before the decimal point
  // Whole numbers of up to 21 digits are written out: 12 with exponent 2 prints as "1200", while 1
  // with exponent 21 has point 22 and prints as "1e+21".
  if (exponent_ >= 0 && point <= 21) {
    out += digits_;
    out.append(static_cast<size_t>(exponent_), '0');
  } else if (exponent_ < 0 && point > 0) {
    // The point falls inside the digits: 1205 with exponent -1 has point 3 and prints as "120.5".
    out += digits_.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits_.substr(static_cast<size_t>(point));
  } else if (exponent_ < 0 && point > -6) {
    // Small fractions get zeros after the point: 1 with exponent -6 has point -5 and prints as
    // "0.000001". One place smaller, point is -6 and the last branch prints "1e-7".
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits_;
  } else {
    out += digits_[0];
    if (n > 1) {
      out += '.';
      out += digits_.substr(1);
    }
    // One digit stands before the point here, so the printed exponent is one less than point: 15
    // with exponent -31 has point -29 and prints as "1.5e-30".
    int64_t e = point - 1;
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

// Each factory sets the kind and the one field that belongs to it. The accessors do not check the
// kind, so reading a field of another kind yields its default and callers must test kind() first.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}
Value Value::Number(Decimal d) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.number_ = std::move(d);
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.string_ = std::move(s);
  return v;
}
Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}
Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

// Searches in order, so a lookup costs time in proportion to the member count. Values that are not
// objects have no members and give nullptr. The pointer refers into this value and lasts only
// while its members stay unchanged.
const Value* Value::Find(std::string_view name) const {
  for (const Member& m : members_) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "unknown";
}

namespace {

// Holds a view, so the text must outlive the reader. pos_ never passes the end of the text, which
// the substr calls depend on.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<Value> Document() {
    auto v = value(0);
    if (!v) return v;
    skipSpace();
    // Only whitespace may follow the value, so "1 2" fails at offset 2.
    if (pos_ != s_.size()) return fail("data after the value");
    return v;
  }

 private:
  // Reports pos_ as it stands, so callers that have read past the offending character step back
  // first.
  std::unexpected<Error> fail(std::string_view what) const {
    return Unexpected(Errorf("{}: {} at offset {}", kErrSyntax, what, pos_));
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves the cursor only on a full match. What follows the word is left to the caller: in "truex"
  // the x is refused as data after the value.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth is the number of containers around the value. A scalar adds no level, so in "[[1]]" the
  // inner array is at depth 2 and so is the 1.
  Result<Value> value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        auto s = string();
        if (!s) return Unexpected(s.error());
        return Value::String(std::move(*s));
      }
      case 't':
        if (literal("true")) return Value::Bool(true);
        return fail("invalid literal");
      case 'f':
        if (literal("false")) return Value::Bool(false);
        return fail("invalid literal");
      case 'n':
        if (literal("null")) return Value::Null();
        return fail("invalid literal");
      default:
        return number();
    }
  }

  // Takes the longest run of characters that can occur in a number and lets FromText judge the
  // grammar, so "1-2" fails as a whole. Any other unexpected character gives an empty run and the
  // same error.
  Result<Value> number() {
    size_t start = pos_;
    while (pos_ < s_.size() && (isDigit(s_[pos_]) || s_[pos_] == '-' || s_[pos_] == '+' ||
                                s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
    }
    Decimal d;
    if (pos_ == start || !Decimal::FromText(s_.substr(start, pos_ - start), d)) {
      // Points the error at the start of the number rather than its end.
      pos_ = start;
      return fail("invalid number");
    }
    return Value::Number(std::move(d));
  }

  Result<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return fail("truncated \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (isDigit(c)) {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        // Steps back onto the character that is not a hex digit, so the offset names it.
        --pos_;
        return fail("invalid \\u escape");
      }
    }
    return v;
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. The result holds
  // decoded text, with escapes already replaced.
  Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return fail("unterminated string");
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return Unexpected(hi.error());
            char32_t r = *hi;
            if (r >= 0xD800 && r <= 0xDBFF) {
              // A high surrogate has no meaning alone, so a second escape must follow at once and
              // hold the low half.
              if (!literal("\\u")) return fail("unpaired surrogate");
              auto lo = hex4();
              if (!lo) return Unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("unpaired surrogate");
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
            } else if (r >= 0xDC00 && r <= 0xDFFF) {
              return fail("unpaired surrogate");
            }
            AppendRune(out, r);
            break;
          }
          default:
            --pos_;
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      auto [r, n] = DecodeRune(s_.substr(pos_));
      // The length tells a decoding failure from a genuine U+FFFD in the text, which takes three
      // bytes and is accepted.
      if (r == kRuneError && n <= 1) return fail("invalid UTF-8");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  Result<Value> array(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    ++pos_;
    std::vector<Value> items;
    skipSpace();
    // The empty array is handled before the loop, where a value is required. After a comma a "]"
    // is therefore no value, and "[1,]" fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value::Array(std::move(items));
    }
    while (true) {
      auto v = value(depth);
      if (!v) return v;
      items.push_back(std::move(*v));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unterminated array");
      char c = s_[pos_++];
      if (c == ']') return Value::Array(std::move(items));
      if (c != ',') {
        --pos_;
        return fail("expected ',' or ']'");
      }
    }
  }

  Result<Value> object(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    ++pos_;
    std::vector<Value::Member> members;
    // A set beside the vector keeps the duplicate test fast for large objects, while the vector
    // keeps document order.
    std::unordered_set<std::string> names;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value::Object(std::move(members));
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
      size_t at = pos_;
      auto name = string();
      if (!name) return Unexpected(name.error());
      if (!names.insert(*name).second) {
        pos_ = at;
        return fail("duplicate member name");
      }
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      auto v = value(depth);
      if (!v) return v;
      members.emplace_back(std::move(*name), std::move(*v));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unterminated object");
      char c = s_[pos_++];
      if (c == '}') return Value::Object(std::move(members));
      if (c != ',') {
        --pos_;
        return fail("expected ',' or '}'");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Kinds must agree first; numbers then compare by value, so 1 equals 1.0. Array order matters and
// member order does not.
bool equal(const Value& a, const Value& b, int depth) {
  if (depth > kMaxDepth) return false;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.boolean() == b.boolean();
    case Value::Kind::kNumber:
      return a.number() == b.number();
    case Value::Kind::kString:
      return a.string() == b.string();
    case Value::Kind::kArray:
      if (a.items().size() != b.items().size()) return false;
      for (size_t i = 0; i < a.items().size(); ++i) {
        if (!equal(a.items()[i], b.items()[i], depth + 1)) return false;
      }
      return true;
    case Value::Kind::kObject:
      if (a.members().size() != b.members().size()) return false;
      // Looking up one side suffices: with equal counts and unique names, finding each name of a
      // in b leaves no extra name in b.
      for (const auto& [name, v] : a.members()) {
        const Value* other = b.Find(name);
        if (other == nullptr || !equal(v, *other, depth + 1)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

// The temporary reader may go at once, because the returned value owns copies of its strings and
// digits.
Result<Value> ParseJSON(std::string_view text) { return Reader(text).Document(); }

bool Equal(const Value& a, const Value& b) { return equal(a, b, 0); }

}  // namespace qmhub::jsonschema
