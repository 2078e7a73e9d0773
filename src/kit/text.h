#pragma once

// The system's text forms of values: durations with units, double-quoted
// strings with backslash escapes, numbers in their shortest form, lists in
// square brackets, and the parsers that read them back. The forms are fixed
// byte for byte because they appear in messages that peers and operators
// compare: "1h0m0s", "1.5s", "500ms", "\"a\\tb\"", "0.6", "1e+06".

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"

namespace qmhub {

// The causes of number and boolean parse errors, reachable with Is().
inline const Sentinel kErrNumSyntax{"invalid syntax"};
inline const Sentinel kErrNumRange{"value out of range"};

// ---- durations ----

// "72h3m0.5s", "1m30s", "1.5s", "500ms", "1µs" (U+00B5), "1ns", "0s", "-1s".
std::string FormatDuration(Duration d);

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit: "300ms", "-1.5h", "2h45m". Units: "ns", "us", "µs" (U+00B5 or
// U+03BC), "ms", "s", "m", "h". "0" alone needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// ---- strings ----

// The %q form: double-quoted, with \a \b \f \n \r \t \v \\ \" escapes,
// printable characters kept as they are, other characters as \xhh, \uhhhh
// or \Uhhhhhhhh, and each byte of invalid UTF-8 as \xhh.
std::string Quote(std::string_view s);
// The %q form of one code point: single-quoted, with the escapes of Quote
// except that '\'' is backslashed and '"' is not. Surrogates and values past
// U+10FFFF are written as U+FFFD.
std::string QuoteRune(char32_t r);
// The quoting of duration and time parse errors: bytes below 0x20 and from
// 0x80 up written as \xhh, '"' and '\\' backslashed, the rest kept.
std::string QuoteBytes(std::string_view s);
// Whether a code point counts as printable for Quote: letters, marks,
// numbers, punctuation, symbols, and the ASCII space.
bool IsPrint(char32_t r);
// Whether a code point is Unicode white space: '\t', '\n', '\v', '\f',
// '\r', ' ', U+0085, U+00A0 and the space separators (U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// Unicode letters (categories Lu, Ll, Lt, Lm, Lo) and decimal digits (Nd).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
// s without its leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// ---- numbers out ----

// The %v form of a float64: the shortest digits that read back to the same
// value, in exponent form when the decimal exponent is below -4 or at least
// 6 (0.6, 100000, 1e+06, 1.234567e+06, 0.0001, 1e-05); "NaN", "+Inf",
// "-Inf".
std::string FormatFloat(double v);
// The same for a float32 value: shortest digits that read back as float32.
std::string FormatFloat32(float v);
// The %f form with prec digits after the point, rounded exactly
// (%f of 0.1 is "0.100000"). prec < 0 means shortest (see below).
std::string FormatFixed(double v, int prec = 6);
// Shortest digits laid out without an exponent: 0.1 -> "0.1",
// 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001".
std::string FormatFloatShortestFixed(double v);

// ---- numbers in ----

// Integers with an optional sign in base 2..36, or base 0: the base from
// the prefix ("0x", "0o", "0b", a leading "0" for octal, else decimal), with
// "_" allowed between digits and after a prefix. bits (0 means 64) bounds the
// value. Errors: `strconv.ParseInt: parsing "abc": invalid syntax`,
// `...: value out of range`.
Result<int64_t> ParseInt(std::string_view s, int base = 0, int bits = 64);
// The same without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base = 0, int bits = 64);
// Decimal and hexadecimal ("0x1.8p3") floating point with optional "_"
// digit separators, "inf", "infinity" and "nan" in any letter case. bits is
// 32 or 64; a value too large for it is a range error, one too small rounds
// to zero.
Result<double> ParseFloat(std::string_view s, int bits = 64);
// "1", "t", "T", "TRUE", "true", "True" and the same for false.
Result<bool> ParseBool(std::string_view s);

// ---- lists ----

// The %v form of one element of a list.
inline std::string FormatValue(std::string_view s) { return std::string(s); }
inline std::string FormatValue(const char* s) { return std::string(s); }
inline std::string FormatValue(const std::string& s) { return s; }
inline std::string FormatValue(bool b) { return b ? "true" : "false"; }
inline std::string FormatValue(Duration d) { return FormatDuration(d); }
inline std::string FormatValue(double v) { return FormatFloat(v); }
inline std::string FormatValue(float v) { return FormatFloat32(v); }
template <std::integral T>
requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>) std::string FormatValue(T v) {
  return std::to_string(v);
}

// "[a b c]": each element's %v form separated by single blanks; "[]" when
// empty.
template <class T>
std::string FormatList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += FormatValue(items[i]);
  }
  out += ']';
  return out;
}
inline std::string FormatList(const std::vector<std::string>& items) {
  return FormatList<std::string>(items);
}

}  // namespace qmhub
