// Conversion of the key tree's scalars into typed fields. Every error names
// the key path and the value; numbers that are not finite or do not fit the
// field are refused rather than wrapped or truncated into something else.

#include <cmath>
#include <limits>
#include <string>

#include "config/field_table.h"
#include "kit/text.h"

namespace qmhub::config::detail {

namespace {

// Converts one node of the key tree into a string, integer, double, bool, Duration or Time by a
// switch on the node's kind. Null gives the type's zero value in every decoder, while a kind the
// type has no reading for ends in an error. The output argument is written only on success, so a
// failed decode leaves the field as it was. The path plays no part in conversion; it is there to
// name the key in messages. EncodeTime goes the other way, from field to tree.
Error wrongKind(const Value& v, const std::string& path, const char* want) {
  return Errorf("{}: expected {}, got a {}", path, want, v.KindName());
}

Error notFinite(const Value& v, const std::string& path, const char* want) {
  return Errorf("{}: cannot use {} as {}: not a finite number", path, v.text, want);
}

Error doesNotFit(const std::string& shown, const std::string& path, const char* want) {
  return Errorf("{}: cannot use {} as {}: value out of range", path, shown, want);
}

Error cannotParse(const Value& v, const std::string& path, const char* want, const Error& why) {
  return Errorf("{}: cannot parse {} as {}: {}", path, Quote(v.text), want, why);
}

// Null and empty text both stand for a number's or flag's zero value.
bool isBlank(const Value& v) {
  // Integers, decimals and booleans share this rule; durations and times do not, so their empty
  // text goes on to the parser. A port written as "" decodes to 0 here and is left for validation
  // to refuse.
  return v.kind == Value::Kind::kNull || (v.kind == Value::Kind::kText && v.text.empty());
}

// The integer part of d when it lies within [lo, hi].
bool truncateInto(double d, double lo, double hi_exclusive, int64_t& out) {
  // Must come first: NaN compares false with both bounds and would reach the cast, which is
  // undefined for values an int64_t cannot hold.
  if (!std::isfinite(d)) return false;
  double t = std::trunc(d);
  // The test follows truncation, so for 32 bits 2147483647.9 is kept as 2147483647 while
  // 2147483648.0 is refused. The upper bound is exclusive because 2^63 is exact as a double and
  // 2^63-1 is not.
  if (t < lo || t >= hi_exclusive) return false;
  out = static_cast<int64_t>(t);
  return true;
}

}  // namespace

Error NotAMapping(const Value& v, const std::string& path) {
  if (v.IsScalar()) {
    return Errorf("{}: expected a mapping, got {} {}", path, v.KindName(),
                  v.kind == Value::Kind::kText ? Quote(v.text) : v.text);
  }
  return Errorf("{}: expected a mapping, got a {}", path, v.KindName());
}

Status DecodeText(const Value& v, const std::string& path, std::string& out) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out.clear();
      return Ok();
    case Value::Kind::kText:
      out = v.text;
      return Ok();
    case Value::Kind::kBool:
      // An unquoted true under a text key therefore arrives as "1", not as the word.
      out = v.b ? "1" : "0";
      return Ok();
    case Value::Kind::kInt:
      // Integers that fit are written out again from the number, so the original spelling may
      // change; larger ones keep their text, since v.i cannot hold them.
      out = v.int_fits ? std::to_string(v.i) : v.text;
      return Ok();
    case Value::Kind::kFloat:
      out = std::isfinite(v.f) ? FormatFloatShortestFixed(v.f) : v.text;
      return Ok();
    default:
      return Unexpected(wrongKind(v, path, "text"));
  }
}

Status DecodeInteger(const Value& v, const std::string& path, int bits, int64_t& out) {
  const char* want = bits == 32 ? "32-bit integer" : "integer";
  // Both bounds are powers of two and so exact as doubles. They serve the float case only;
  // integers are compared as integers below.
  const double lo = -std::ldexp(1.0, bits - 1);
  const double hi = std::ldexp(1.0, bits - 1);
  if (isBlank(v)) {
    out = 0;
    return Ok();
  }
  switch (v.kind) {
    case Value::Kind::kText: {
      auto n = ParseInt(v.text, 0, bits);
      if (!n) return Unexpected(cannotParse(v, path, "integer", n.error()));
      out = *n;
      return Ok();
    }
    case Value::Kind::kInt:
      // The bits < 64 guard keeps the shift from reaching the sign bit, and a 64-bit field needs
      // no test beyond int_fits. With 32 bits, 2147483648 is refused and -2147483648 accepted.
      if (!v.int_fits ||
          (bits < 64 && (v.i < -(int64_t{1} << (bits - 1)) || v.i >= (int64_t{1} << (bits - 1))))) {
        return Unexpected(doesNotFit(v.text, path, want));
      }
      out = v.i;
      return Ok();
    case Value::Kind::kFloat:
      if (!std::isfinite(v.f)) return Unexpected(notFinite(v, path, want));
      if (!truncateInto(v.f, lo, hi, out)) return Unexpected(doesNotFit(v.text, path, want));
      return Ok();
    case Value::Kind::kBool:
      out = v.b ? 1 : 0;
      return Ok();
    default:
      return Unexpected(wrongKind(v, path, "an integer"));
  }
}

Status DecodeDecimal(const Value& v, const std::string& path, double& out) {
  if (isBlank(v)) {
    out = 0;
    return Ok();
  }
  switch (v.kind) {
    case Value::Kind::kText: {
      auto d = ParseFloat(v.text, 64);
      if (!d) return Unexpected(cannotParse(v, path, "decimal", d.error()));
      if (!std::isfinite(*d)) {
        return Unexpected(Errorf("{}: cannot use {} as decimal: not a finite number", path,
                                 Quote(v.text)));
      }
      out = *d;
      return Ok();
    }
    case Value::Kind::kInt:
      if (v.int_fits) {
        out = static_cast<double>(v.i);
        return Ok();
      }
      // An integer too big for int64_t can still be a double, perhaps rounded:
      // 18446744073709551616 is accepted as 2^64.
      if (auto d = ParseFloat(v.text, 64); d && std::isfinite(*d)) {
        out = *d;
        return Ok();
      }
      return Unexpected(doesNotFit(v.text, path, "decimal"));
    case Value::Kind::kFloat:
      if (!std::isfinite(v.f)) return Unexpected(notFinite(v, path, "decimal"));
      out = v.f;
      return Ok();
    case Value::Kind::kBool:
      out = v.b ? 1 : 0;
      return Ok();
    default:
      return Unexpected(wrongKind(v, path, "a decimal"));
  }
}

Status DecodeBoolean(const Value& v, const std::string& path, bool& out) {
  if (isBlank(v)) {
    out = false;
    return Ok();
  }
  switch (v.kind) {
    case Value::Kind::kText: {
      auto b = ParseBool(v.text);
      if (!b) return Unexpected(Errorf("{}: cannot parse {} as boolean", path, Quote(v.text)));
      out = *b;
      return Ok();
    }
    case Value::Kind::kInt:
      // A number that does not fit int64_t cannot be zero, so it counts as true without reading
      // v.i.
      out = !v.int_fits || v.i != 0;
      return Ok();
    case Value::Kind::kFloat:
      if (!std::isfinite(v.f)) return Unexpected(notFinite(v, path, "boolean"));
      out = v.f != 0;
      return Ok();
    case Value::Kind::kBool:
      out = v.b;
      return Ok();
    default:
      return Unexpected(wrongKind(v, path, "a boolean"));
  }
}

Status DecodeDuration(const Value& v, const std::string& path, Duration& out) {
  // These are -2^63 and 2^63, the int64_t range in the half-open form truncateInto expects.
  constexpr double kLo = -9223372036854775808.0;
  constexpr double kHi = 9223372036854775808.0;
  switch (v.kind) {
    case Value::Kind::kNull:
      out = Duration{0};
      return Ok();
    case Value::Kind::kText: {
      auto d = ParseDuration(v.text);
      if (!d) return Unexpected(cannotParse(v, path, "duration", d.error()));
      out = *d;
      return Ok();
    }
    case Value::Kind::kInt:
      // A YAML integer is a count of nanoseconds.
      if (!v.int_fits) return Unexpected(doesNotFit(v.text, path, "duration"));
      out = Duration{v.i};
      return Ok();
    case Value::Kind::kFloat: {
      if (!std::isfinite(v.f)) return Unexpected(notFinite(v, path, "duration"));
      int64_t ns = 0;
      // Floats count nanoseconds as integers do, with the fraction dropped: 2.9 becomes 2ns.
      if (!truncateInto(v.f, kLo, kHi, ns)) return Unexpected(doesNotFit(v.text, path, "duration"));
      out = Duration{ns};
      return Ok();
    }
    default:
      return Unexpected(wrongKind(v, path, "a duration"));
  }
}

// Numbers and booleans are refused, so no epoch count is accepted as a time.
Status DecodeTime(const Value& v, const std::string& path, Time& out) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out = Time{};
      return Ok();
    case Value::Kind::kText: {
      auto t = ParseRFC3339(v.text);
      if (!t) return Unexpected(cannotParse(v, path, "time", t.error()));
      out = *t;
      return Ok();
    }
    default:
      return Unexpected(wrongKind(v, path, "an RFC 3339 time"));
  }
}

Value EncodeTime(const Time& t) {
  // DecodeTime turns null back into Time{}, so an unset time survives encoding and decoding.
  if (t.IsZero()) return Value::Null();
  return Value::Text(FormatRFC3339Nano(t));
}

}  // namespace qmhub::config::detail
