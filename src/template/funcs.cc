/*
 * Implements the built-in calls of the template engine and the rule that decides what counts as
 * true. A call is looked up with Builtin in a table built on first use, receives its evaluated
 * operands as Args and answers a Dynamic or an Error. The comparison functions go through equal or
 * compareOrdered, which reduce a pair of values to an Order, so ints, floats and big integers
 * compare without rounding. Sprintf walks a format, parses each verb into a Spec and hands it to
 * formatOne, which builds the body and lets pad bring it to the width. Apart from the constant
 * table nothing is shared between calls.
 */
#include "template/funcs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "kit/text.h"
#include "kit/utf8.h"

namespace qmhub::tmpl::internal {
namespace {

Error argCount(std::string_view want, size_t got) {
  return Error(fmt::format("wants {} arguments, got {}", want, got));
}

// ---- comparison ----

enum class Order { kLess, kEqual, kGreater, kUnordered };

// An int against a float by value, exactly.
Order compareIntFloat(int64_t i, double d) {
  // NaN has to go first: both range tests below are false for it, and converting it to int64_t is
  // undefined. The range tests then leave only doubles whose whole part fits an int64_t.
  if (std::isnan(d)) return Order::kUnordered;
  if (d >= 9223372036854775808.0) return Order::kLess;
  if (d < -9223372036854775808.0) return Order::kGreater;
  const double whole = std::trunc(d);
  const auto w = static_cast<int64_t>(whole);
  // The int is compared with the whole part as integers, since converting the int to double would
  // round: 9007199254740993 against 9007199254740992.0 is greater here, but equal as doubles. When
  // the whole parts agree the fraction decides: 3 against 3.5 is less, -3 against -3.5 is greater.
  if (i != w) return i < w ? Order::kLess : Order::kGreater;
  if (d == whole) return Order::kEqual;
  return d > whole ? Order::kLess : Order::kGreater;
}

// Falls through to kUnordered only when none of the three tests holds, which for doubles means
// that one side is NaN.
template <class T>
Order compareSame(const T& a, const T& b) {
  if (a < b) return Order::kLess;
  if (b < a) return Order::kGreater;
  if (a == b) return Order::kEqual;
  return Order::kUnordered;
}

// Restates an order for swapped operands, so that float against int can reuse compareIntFloat.
// Equal and unordered read the same from both sides.
Order flip(Order o) {
  if (o == Order::kLess) return Order::kGreater;
  if (o == Order::kGreater) return Order::kLess;
  return o;
}

// Signed magnitudes in decimal digits (no leading zeros) by value.
Order compareSigned(bool neg_a, std::string_view a, bool neg_b, std::string_view b) {
  // Zero is settled before the signs, so a negative zero equals a positive one.
  if (a == "0" && b == "0") return Order::kEqual;
  if (neg_a != neg_b) return neg_a ? Order::kLess : Order::kGreater;
  // Without leading zeros the longer number is the larger, and numbers of equal length order like
  // their text. For two negatives the result turns round: -12 against -9 gives 1 by length, then
  // -1, hence kLess.
  int c = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
  if (neg_a) c = -c;
  return c < 0 ? Order::kLess : c > 0 ? Order::kGreater : Order::kEqual;
}

// Two numbers by value, exactly, where at least one is a big integer.
Order compareBig(const Dynamic& a, const Dynamic& b) {
  // Splits a number into a sign and the decimal digits of its size. Answers false for a NaN or an
  // infinity, which have no digits.
  auto signedDigits = [](const Dynamic& v, bool& neg, std::string& digits) {
    if (const auto* big = v.IfBigInt()) {
      neg = big->negative;
      digits = big->digits;
      return true;
    }
    if (const int64_t* i = v.IfInt()) {
      neg = *i < 0;
      digits = std::to_string(*i);
      // Dropping the '-' from the text avoids negating the int, which would overflow for the
      // smallest int64_t.
      if (neg) digits.erase(0, 1);
      return true;
    }
    const double d = v.AsFloat();
    if (!std::isfinite(d)) return false;
    // Every double of this size is whole, and its fixed form is exact.
    digits = fmt::format("{:.0f}", std::fabs(d));
    neg = d < 0;
    return true;
  };
  bool neg_a = false, neg_b = false;
  std::string da, db;
  const bool fa = signedDigits(a, neg_a, da), fb = signedDigits(b, neg_b, db);
  if (!fa || !fb) {
    // A NaN or an infinity against an integer.
    const double d = !fa ? a.AsFloat() : b.AsFloat();
    if (std::isnan(d)) return Order::kUnordered;
    // Only the float can have failed, so the integer on the other side plays no part: a positive
    // infinity is above it and a negative one below, whichever side it stands on.
    const bool a_high = !fa ? d > 0 : d < 0;
    return a_high ? Order::kGreater : Order::kLess;
  }
  // A float below 2^63 in size is smaller than any big integer in size;
  // its fraction cannot matter then.
  if (a.IsFloat() && std::fabs(a.AsFloat()) < 9223372036854775808.0) da = "0";
  if (b.IsFloat() && std::fabs(b.AsFloat()) < 9223372036854775808.0) db = "0";
  // A float cut down to "0" loses its sign too, so that the pair stays a plain zero: -3.5 against
  // a negative big integer becomes 0 against a negative number, which is greater.
  return compareSigned(neg_a && da != "0", da, neg_b && db != "0", db);
}

// Numbers by value, texts by bytes; other kinds cannot be ordered.
Result<Order> compareOrdered(const Dynamic& a, const Dynamic& b) {
  // Any pair with a big integer leaves here, so the branches below deal with plain ints, floats
  // and strings.
  if ((a.IsBigInt() && (b.IsNumber() || b.IsBigInt())) || (b.IsBigInt() && a.IsNumber())) {
    return compareBig(a, b);
  }
  if (a.IsInt() && b.IsInt()) return compareSame(a.AsInt(), b.AsInt());
  if (a.IsFloat() && b.IsFloat()) return compareSame(a.AsFloat(), b.AsFloat());
  if (a.IsInt() && b.IsFloat()) return compareIntFloat(a.AsInt(), b.AsFloat());
  if (a.IsFloat() && b.IsInt()) return flip(compareIntFloat(b.AsInt(), a.AsFloat()));
  if (a.IsString() && b.IsString()) return compareSame(a.AsString(), b.AsString());
  // Two values of one kind that got this far, such as two bools or two lists, have no order at
  // all; the other message is for kinds that do not mix, such as an int and a string.
  if (a.kind() == b.kind() || (a.IsNumber() && b.IsNumber())) {
    return std::unexpected(Error(fmt::format("values of type {} cannot be ordered", a.TypeName())));
  }
  return std::unexpected(
      Error(fmt::format("incompatible types for comparison: {} and {}", a.TypeName(), b.TypeName())));
}

// Equality of basic values: the ordered kinds, bools, and null (equal only
// to null).
Result<bool> equal(const Dynamic& a, const Dynamic& b) {
  // Null may be tested against any basic value and is simply unequal to it, but a list or map is
  // an error even against null, as it is in every other comparison.
  if (a.IsNull() || b.IsNull()) {
    const Dynamic& other = a.IsNull() ? b : a;
    if (other.IsList() || other.IsMap() || other.IsMapping()) {
      return std::unexpected(Error(fmt::format("values of type {} cannot be compared", other.TypeName())));
    }
    return a.IsNull() && b.IsNull();
  }
  if (a.IsBool() && b.IsBool()) return a.AsBool() == b.AsBool();
  if (a.IsList() || a.IsMap() || a.IsMapping()) {
    return std::unexpected(Error(fmt::format("values of type {} cannot be compared", a.TypeName())));
  }
  if (b.IsList() || b.IsMap() || b.IsMapping()) {
    return std::unexpected(Error(fmt::format("values of type {} cannot be compared", b.TypeName())));
  }
  // One bool against another kind is an error rather than false. Two bools have already been
  // answered above.
  if (a.IsBool() || b.IsBool()) {
    return std::unexpected(
        Error(fmt::format("incompatible types for comparison: {} and {}", a.TypeName(), b.TypeName())));
  }
  auto o = compareOrdered(a, b);
  if (!o) return std::unexpected(o.error());
  // Unordered counts as not equal, so a NaN differs from itself, while 1 and 1.0 are equal.
  return *o == Order::kEqual;
}

// True when the first operand equals any later one. It stops at the first match, so operands after
// it are not checked for their type: eq 1 1 "x" is true, but eq 1 "x" 1 fails at the string.
Result<Dynamic> eqFunc(const Args& a) {
  if (a.size() < 2) return std::unexpected(argCount("at least 2", a.size()));
  for (size_t i = 1; i < a.size(); ++i) {
    auto e = equal(a[0], a[i]);
    if (!e) return std::unexpected(e.error());
    if (*e) return Dynamic(true);
  }
  return Dynamic(false);
}

// Takes exactly two operands, unlike eq. Operands that cannot be compared give an error, not true.
Result<Dynamic> neFunc(const Args& a) {
  if (a.size() != 2) return std::unexpected(argCount("2", a.size()));
  auto e = equal(a[0], a[1]);
  if (!e) return std::unexpected(e.error());
  return Dynamic(!*e);
}

// The shared body of lt, le, gt and ge. The predicate is a template argument, so each
// instantiation is a plain function that the table can hold.
template <bool (*Pred)(Order)>
Result<Dynamic> orderFunc(const Args& a) {
  if (a.size() != 2) return std::unexpected(argCount("2", a.size()));
  auto o = compareOrdered(a[0], a[1]);
  if (!o) return std::unexpected(o.error());
  return Dynamic(Pred(*o));
}
// Each predicate names the orders it accepts instead of negating another one. With a NaN the order
// is kUnordered and all four answer false, whereas "not less" would have made ge true.
bool isLess(Order o) { return o == Order::kLess; }
bool isLessEq(Order o) { return o == Order::kLess || o == Order::kEqual; }
bool isGreater(Order o) { return o == Order::kGreater; }
bool isGreaterEq(Order o) { return o == Order::kGreater || o == Order::kEqual; }

// ---- others ----

Result<Dynamic> notFunc(const Args& a) {
  if (a.size() != 1) return std::unexpected(argCount("1", a.size()));
  return Dynamic(!Truth(a[0]));
}

Result<Dynamic> lenFunc(const Args& a) {
  if (a.size() != 1) return std::unexpected(argCount("1", a.size()));
  const Dynamic& v = a[0];
  // A string's length is its bytes, not its characters: "é" in UTF-8 counts 2. Widths in printf
  // count characters instead.
  if (const auto* s = v.IfString()) return Dynamic(s->size());
  if (const auto* l = v.IfList()) return Dynamic(l->size());
  if (const auto* m = v.IfMap()) return Dynamic(m->size());
  if (const auto* m = v.IfMapping()) return Dynamic(m->size());
  return std::unexpected(Error(fmt::format("a value of type {} has no length", v.TypeName())));
}

// Strings go out as they are, without quotes; everything else uses its Plain form.
void appendPlain(std::string& out, const Dynamic& v) {
  if (const std::string* s = v.IfString()) {
    out += *s;
  } else {
    out += v.Plain();
  }
}

// Operands side by side, a blank between two operands when neither is a
// string.
Result<Dynamic> printFunc(const Args& a) {
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    // The operands 1, 2, "a", 3 print as "1 2a3": only the first pair has no string in it.
    if (i > 0 && !a[i - 1].IsString() && !a[i].IsString()) out += ' ';
    appendPlain(out, a[i]);
  }
  return Dynamic(std::move(out));
}

// Operands separated by blanks, then a line feed.
Result<Dynamic> printlnFunc(const Args& a) {
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out += ' ';
    appendPlain(out, a[i]);
  }
  out += '\n';
  return Dynamic(std::move(out));
}

Result<Dynamic> printfFunc(const Args& a) {
  if (a.empty()) return std::unexpected(argCount("at least 1", 0));
  const std::string* f = a[0].IfString();
  if (f == nullptr) {
    return std::unexpected(Error(fmt::format("the format must be a string, got {}", a[0].TypeName())));
  }
  // The whole argument list is passed with 1 as the first operand to format, which skips the
  // format string itself without copying the rest.
  auto s = Sprintf(*f, a, 1);
  if (!s) return std::unexpected(s.error());
  return Dynamic(std::move(*s));
}

// The table of functions that take evaluated operands. The names and, or and index are left out on
// purpose: IsBuiltin knows them, but Builtin answers nullptr for them.
struct Builtins {
  FuncMap map;
  Builtins() {
    map["eq"] = eqFunc;
    map["ne"] = neFunc;
    map["lt"] = orderFunc<isLess>;
    map["le"] = orderFunc<isLessEq>;
    map["gt"] = orderFunc<isGreater>;
    map["ge"] = orderFunc<isGreaterEq>;
    map["not"] = notFunc;
    map["len"] = lenFunc;
    map["print"] = printFunc;
    map["println"] = printlnFunc;
    map["printf"] = printfFunc;
  }
};

const Builtins& builtins() {
  // Built once on first use, which the language makes safe across threads, and const afterwards,
  // so pointers into the map stay good until the program ends.
  static const Builtins b;
  return b;
}

// ---- printf ----

struct Spec {
  // One parsed verb. An absent width or precision differs from zero: %d and %.0d print the number
  // 0 differently.
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  std::optional<int> width, prec;
  char verb = 0;
};

size_t runeCount(std::string_view s) { return RuneCount(s); }

// Pads body to the width with blanks (or zeros after a sign when asked).
void pad(std::string& out, const Spec& sp, std::string_view body, bool numeric) {
  // The width counts characters, so accented text lines up. A body that is already wide enough is
  // never cut.
  const size_t n = runeCount(body);
  const size_t w = sp.width ? static_cast<size_t>(*sp.width) : 0;
  if (n >= w) {
    out += body;
    return;
  }
  const size_t fill = w - n;
  // Left alignment wins over zero padding, because zeros after the digits would change the number.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros belong between the sign or base prefix and the digits. For %05d and -42, sign is 1 and
    // fill is 2, giving "-0042"; for %#08x and 255 the body "0xff" is split after "0x", giving
    // "0x0000ff".
    size_t sign = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) sign = 1;
    if (body.size() > sign + 1 && body[sign] == '0' && (body[sign + 1] == 'x' || body[sign + 1] == 'X' ||
                                                        body[sign + 1] == 'b' || body[sign + 1] == 'o')) {
      sign += 2;
    }
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// An integer operand: ints, and floats with no fraction.
std::optional<int64_t> integerOf(const Dynamic& v) {
  if (const int64_t* i = v.IfInt()) return *i;
  if (const double* d = v.IfFloat()) {
    // The upper bound is exclusive because 2^63 itself does not fit an int64_t. With these tests
    // 3.0 can be printed by %d, while 3.5 is refused.
    if (std::isfinite(*d) && *d == std::trunc(*d) && *d >= -9223372036854775808.0 &&
        *d < 9223372036854775808.0) {
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

// The base, digit set and prefix of an integer verb.
struct Radix {
  unsigned base = 10;
  const char* digits = "0123456789abcdef";
  std::string prefix;
};

// Letters without a case of their own keep base 10. The prefix needs the '#' flag except for %O,
// which carries "0o" regardless.
Radix radixOf(const Spec& sp) {
  Radix r;
  switch (sp.verb) {
    case 'x': r.base = 16; if (sp.sharp) r.prefix = "0x"; break;
    case 'X': r.base = 16; r.digits = "0123456789ABCDEF"; if (sp.sharp) r.prefix = "0X"; break;
    case 'o': r.base = 8; if (sp.sharp) r.prefix = "0"; break;
    case 'O': r.base = 8; r.prefix = "0o"; break;
    case 'b': r.base = 2; if (sp.sharp) r.prefix = "0b"; break;
    default: break;
  }
  return r;
}

// The sign, prefix, precision zeros and digits (given least significant
// first, "" for zero) of an integer.
std::string integerBody(bool neg, const std::string& rev, const Radix& radix, const Spec& sp) {
  // Precision is the least number of digits: %.3d of 5 gives "005". Zero arrives as an empty rev,
  // so it prints "0" without a precision and no digits at all with %.0d.
  size_t width = rev.size();
  if (sp.prec) {
    width = std::max(width, static_cast<size_t>(*sp.prec));
  } else if (width == 0) {
    width = 1;
  }
  std::string out = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  out += radix.prefix;
  out.append(width - rev.size(), '0');
  out.append(rev.rbegin(), rev.rend());
  return out;
}

std::string formatInteger(int64_t v, const Spec& sp) {
  const bool neg = v < 0;
  // The magnitude is formed in unsigned arithmetic, where the smallest int64_t becomes 2^63
  // instead of overflowing.
  uint64_t u = neg ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  const Radix radix = radixOf(sp);
  std::string rev;  // least significant digit first
  while (u > 0) {
    rev += radix.digits[u % radix.base];
    u /= radix.base;
  }
  return integerBody(neg, rev, radix, sp);
}

// A big integer: its decimal digits converted by long division.
std::string formatInteger(const Dynamic::BigInt& v, const Spec& sp) {
  const Radix radix = radixOf(sp);
  std::string rev;
  // The stored digits are already decimal, so base 10 needs only the reversal that integerBody
  // expects.
  if (radix.base == 10) {
    rev.assign(v.digits.rbegin(), v.digits.rend());
    return integerBody(v.negative, rev, radix, sp);
  }
  std::string decimal = v.digits;
  while (!decimal.empty()) {
    // decimal / base; the remainder is the next digit.
    std::string q;
    unsigned r = 0;
    for (char c : decimal) {
      r = r * 10 + static_cast<unsigned>(c - '0');
      // Leading zeros of the quotient are skipped, so it ends up empty once the number is smaller
      // than the base, which ends the outer loop. Since r was below the base before the next digit
      // came in, r / base is one digit. For 300 in base 16 the quotients are 18, 1 and empty, the
      // remainders 12, 2 and 1, which read backwards give 12c.
      if (!q.empty() || r >= radix.base) q += static_cast<char>('0' + r / radix.base);
      r %= radix.base;
    }
    rev += radix.digits[r];
    decimal = std::move(q);
  }
  return integerBody(v.negative, rev, radix, sp);
}

// A positive infinity keeps its '+' even without the flag; only the blank flag on its own replaces
// it.
std::string floatSpecial(double v, const Spec& sp) {
  if (std::isnan(v)) return sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
  if (v > 0) return sp.space && !sp.plus ? " Inf" : "+Inf";
  return "-Inf";
}

std::string formatFloat(double v, const Spec& sp) {
  if (!std::isfinite(v)) return floatSpecial(v, sp);
  std::string body;
  switch (sp.verb) {
    case 'f':
    case 'F':
      // Without a precision, the f and e verbs print six decimals.
      body = FormatFixed(v, sp.prec.value_or(6));
      break;
    case 'e':
    case 'E':
      body = fmt::format("{:.{}e}", v, sp.prec.value_or(6));
      break;
    case 'g':
    case 'G':
      // Here the precision counts significant digits, so 0 is raised to 1.
      body = sp.prec ? fmt::format("{:.{}g}", v, std::max(*sp.prec, 1)) : FormatFloat(v);
      break;
    default:
      break;
  }
  if (sp.verb == 'E' || sp.verb == 'G') {
    for (char& c : body) {
      if (c == 'e') c = 'E';
    }
  }
  // A negative body brings its own sign; otherwise '+' takes precedence over the blank.
  if (body[0] == '-' || (!sp.plus && !sp.space)) return body;
  std::string out(1, sp.plus ? '+' : ' ');
  out += body;
  return out;
}

Error badVerb(const Spec& sp, const Dynamic& v) {
  return Error(fmt::format("%{} cannot format a value of type {}", sp.verb, v.TypeName()));
}

// Formats one operand and appends it to out. A verb that does not suit the operand's kind is an
// error, never a marker in the text.
Status formatOne(std::string& out, const Spec& sp, const Dynamic& v) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      std::string body = v.IsString() ? v.AsString() : v.Plain();
      // The cut comes before padding and steps by whole characters, so no UTF-8 sequence is split:
      // %.2s of "héllo" keeps "hé", three bytes. Other kinds ignore the precision.
      if (sp.prec && v.IsString()) {
        // Precision cuts texts to that many characters.
        size_t at = 0;
        for (int n = 0; n < *sp.prec && at < body.size(); ++n) at += DecodeRune(std::string_view(body).substr(at)).second;
        body.resize(at);
      }
      pad(out, sp, body, false);
      return Ok();
    }
    case 'T':
      pad(out, sp, v.TypeName(), false);
      return Ok();
    case 't':
      if (!v.IsBool()) return std::unexpected(badVerb(sp, v));
      pad(out, sp, v.AsBool() ? "true" : "false", false);
      return Ok();
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X': {
      if ((sp.verb == 'x' || sp.verb == 'X') && v.IsString()) {
        std::string body;
        const char* digits = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        // Strings print as two hex digits a byte, "hi" as 6869. Reading them as unsigned char
        // keeps c >> 4 within 0 to 15.
        for (unsigned char c : v.AsString()) {
          body += digits[c >> 4];
          body += digits[c & 0xF];
        }
        pad(out, sp, body, false);
        return Ok();
      }
      if (const auto* big = v.IfBigInt()) {
        // A precision already fixes the zeros, so it turns off zero padding: %08.3d of 5 is "005"
        // after five blanks.
        pad(out, sp, formatInteger(*big, sp), !sp.prec);
        return Ok();
      }
      const auto i = integerOf(v);
      if (!i) return std::unexpected(badVerb(sp, v));
      pad(out, sp, formatInteger(*i, sp), !sp.prec);
      return Ok();
    }
    case 'c':
    case 'q':
    case 'U': {
      if (sp.verb == 'q' && v.IsString()) {
        pad(out, sp, Quote(v.AsString()), false);
        return Ok();
      }
      const auto i = integerOf(v);
      if (!i) return std::unexpected(badVerb(sp, v));
      const char32_t r = (*i < 0 || *i > static_cast<int64_t>(kMaxRune)) ? kRuneError : static_cast<char32_t>(*i);
      std::string body;
      if (sp.verb == 'c') {
        AppendRune(body, r);
      } else if (sp.verb == 'q') {
        body = QuoteRune(r);
      } else {
        body = fmt::format("U+{:04X}", static_cast<uint64_t>(*i));
      }
      pad(out, sp, body, false);
      return Ok();
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      double d;
      if (const double* p = v.IfFloat()) {
        d = *p;
      } else if (v.IsInteger()) {
        d = *v.ToFloat();
      } else {
        return std::unexpected(badVerb(sp, v));
      }
      // Infinities and NaN are padded with blanks even under the '0' flag, since zeros in front
      // would not make a number.
      pad(out, sp, formatFloat(d, sp), std::isfinite(d));
      return Ok();
    }
    default:
      return std::unexpected(Error(fmt::format("unknown verb %{}", sp.verb)));
  }
}

}  // namespace

bool Truth(const Dynamic& v) {
  switch (v.kind()) {
    case Dynamic::Kind::kNull: return false;
    case Dynamic::Kind::kBool: return v.AsBool();
    case Dynamic::Kind::kInt: return v.AsInt() != 0;
    // A NaN is true, as it differs from 0, and a negative zero is false.
    case Dynamic::Kind::kFloat: return v.AsFloat() != 0;
    case Dynamic::Kind::kString: return !v.AsString().empty();
    case Dynamic::Kind::kList: return !v.AsList().empty();
    case Dynamic::Kind::kMap: return !v.AsMap().empty();
    case Dynamic::Kind::kMapping: return !v.AsMapping().empty();
    case Dynamic::Kind::kBigInt: return true;  // never zero
  }
  return false;
}

bool IsBuiltin(std::string_view name) {
  return name == "and" || name == "or" || name == "index" || builtins().map.contains(name);
}

const Func* Builtin(std::string_view name) {
  const auto& m = builtins().map;
  const auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Keeps two cursors, i in the format and next in the arguments. The verbs and the operands from
// first on must match in number, or the call fails and the text built so far is dropped. With "ab"
// and 7, "%-5s|%03d" gives "ab   |007".
Result<std::string> Sprintf(std::string_view f, const Args& args, size_t first) {
  std::string out;
  size_t next = first;
  size_t i = 0;
  auto number = [&](std::optional<int>& into) -> Status {
    int n = 0;
    bool any = false;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      n = n * 10 + (f[i] - '0');
      // Checked after each digit, so n never exceeds a million before the next multiplication and
      // cannot overflow.
      if (n > 1'000'000) return std::unexpected(Error("width or precision too large"));
      ++i;
      any = true;
    }
    // With no digits the target keeps its value: unset for a width, and the 0 stored beforehand
    // for a bare "%.f".
    if (any) into = n;
    return Ok();
  };
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so %05d means the zero
    // flag and width 5.
    for (; i < f.size(); ++i) {
      const char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else if (c == '#') sp.sharp = true;
      else break;
    }
    if (auto st = number(sp.width); !st) return std::unexpected(st.error());
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      if (auto st = number(sp.prec); !st) return std::unexpected(st.error());
    }
    if (i >= f.size()) return std::unexpected(Error("format ends inside a verb"));
    if (f[i] == '*' || f[i] == '[') {
      return std::unexpected(Error("argument widths and indexes are not supported"));
    }
    // The verb is decoded as a whole character, so that a non-ASCII one appears intact in the
    // error.
    const auto [r, n] = DecodeRune(f.substr(i));
    i += n;
    // "%%" uses up no argument, and any flags or width before it have no effect.
    if (r == '%') {
      out += '%';
      continue;
    }
    if (r >= 0x80) return std::unexpected(Error(fmt::format("unknown verb %{}", f.substr(i - n, n))));
    sp.verb = static_cast<char>(r);
    if (next >= args.size()) return std::unexpected(Error(fmt::format("%{} has no argument", sp.verb)));
    if (auto st = formatOne(out, sp, args[next]); !st) return std::unexpected(st.error());
    ++next;
  }
  if (next < args.size()) {
    return std::unexpected(Error(fmt::format("{} arguments left over", args.size() - next)));
  }
  return out;
}

}  // namespace qmhub::tmpl::internal
