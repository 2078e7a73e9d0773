// Identifiers and versions: uuid.* and semver.*.

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

#include "kit/ids.h"
#include "rego/builtins_util.h"
#include "semver/semver.h"

namespace qmhub::rego::internal {

namespace {

// The 16 bytes of a UUID written with dashes (8-4-4-4-12), with or
// without "urn:uuid:" or braces, or as 32 hexadecimal digits.
std::optional<std::array<uint8_t, 16>> uuidBytes(std::string_view s) {
  // The forms are told apart by length alone: 9 characters of prefix plus 36 make 45, and two
  // braces plus 36 make 38. Once the prefix is gone the length is 36, so a prefix and braces
  // together are not accepted.
  if (s.size() == 45 && s.starts_with("urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      // Dashes must stand at exactly these four places, which leaves 36 - 4 = 32 characters. Both
      // branches thus give hex a length of 32, and the decoding loop relies on that when it reads
      // up to hex[31].
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (s[i] != '-') return std::nullopt;
        continue;
      }
      hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 16; ++i) {
    // Characters are first checked here, so a stray dash or letter gives -1 and the whole string
    // is refused. For example "7f" gives 7 * 16 + 15 = 127.
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

// The version, the variant and, for the time-based versions 1 and 2, the
// time (Unix nanoseconds), clock sequence, node and its address bits; for
// version 2 also the domain and id.
Out bUuidParse(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto b = uuidBytes(a[0].AsString());
  if (!b) return std::nullopt;
  auto& u = *b;
  int version = u[6] >> 4;
  std::string variant;
  // The leading bits of byte 8 decide: 10 for the first case, 110 for the second, 111 for the
  // third, and a leading 0 for the last. For example 0xa9 & 0xc0 is 0x80, so "RFC4122".
  if ((u[8] & 0xc0) == 0x80) {
    variant = "RFC4122";
  } else if ((u[8] & 0xe0) == 0xc0) {
    variant = "Microsoft";
  } else if ((u[8] & 0xe0) == 0xe0) {
    variant = "Future";
  } else {
    variant = "Reserved";
  }
  Object o;
  auto put = [&](const char* k, Value v) { o.emplace_back(Value::String(k), std::move(v)); };
  put("variant", Value::String(variant));
  put("version", Value::Int(version));
  if (version == 1 || version == 2) {
    // Each byte is widened to 64 bits before its shift, because a byte of 0x80 or more shifted by
    // 24 does not fit a 32-bit int.
    uint64_t low = (uint64_t{u[0]} << 24) | (uint64_t{u[1]} << 16) | (uint64_t{u[2]} << 8) | u[3];
    uint64_t mid = (uint64_t{u[4]} << 8) | u[5];
    // The mask removes the version digit, leaving 12 bits; with mid's 16 and low's 32 the count
    // has 60 bits, so the cast to int64_t cannot turn negative.
    uint64_t high = ((uint64_t{u[6]} << 8) | u[7]) & 0x0fff;
    int64_t ticks = static_cast<int64_t>((high << 48) | (mid << 32) | low);
    // 100 ns ticks since 1582-10-15.
    constexpr int64_t kGregorianToUnix = 122192928000000000;
    put("time", Value::Int((ticks - kGregorianToUnix) * 100));
    // The mask drops the two top bits of byte 8, so the result has 14 bits and lies between 0 and
    // 16383.
    put("clocksequence", Value::Int(((u[8] & 0x3f) << 8) | u[9]));
    put("nodeid", Value::String(fmt::format("{:02x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x}", u[10],
                                            u[11], u[12], u[13], u[14], u[15])));
    // The two lowest bits of the first node byte are read separately: 0x03 gives
    // "local:multicast", 0x00 gives "global:unicast".
    put("macvariables", Value::String(std::string((u[10] & 2) ? "local" : "global") + ":" +
                                      ((u[10] & 1) ? "multicast" : "unicast")));
    if (version == 2) {
      static constexpr std::array<const char*, 3> kDomains = {"Person", "Group", "Org"};
      // The comparison also keeps the index inside kDomains; a byte of 7 gives "Domain7".
      put("domain", Value::String(u[9] < 3 ? kDomains[u[9]] : fmt::format("Domain{}", u[9])));
      put("id", Value::Int(static_cast<int64_t>(low)));
    }
  }
  return Value::MakeObject(std::move(o));
}

// A random (version 4) UUID, the same for the same key within one
// evaluation.
Out bUuidRfc4122(BuiltinHost& h, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  // The argument only takes part in the key given to Once; the UUID is not derived from it.
  return h.Once("uuid.rfc4122", a, [] { return Value::String(NewUUIDv4()); });
}

// Semantic versions 2.0: MAJOR.MINOR.PATCH without a prefix and without
// leading zeros, optional pre-release and build parts.
bool strictSemver(std::string_view s) {
  // Being static, the pattern is compiled once, on the first call. Numeric pre-release parts may
  // not have leading zeros but mixed ones may: "1.0.0-01" fails, "1.0.0-0a" passes, and so does
  // the build part in "1.0.0+01".
  static const RE2 re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))"
      R"((?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return RE2::FullMatch(s, re);
}

// Both semver builtins read their arguments through this, so they agree on what is valid: a string
// that passes the pattern and that semver::Parse also accepts.
std::optional<semver::Version> version(const Value& v) {
  if (!v.IsString() || !strictSemver(v.AsString())) return std::nullopt;
  auto p = semver::Parse(v.AsString());
  if (!p) return std::nullopt;
  return *p;
}

// A value of another type gives false here, not an undefined result.
Out bSemverIsValid(BuiltinHost&, Args a) { return Value::Bool(version(a[0]).has_value()); }

Out bSemverCompare(BuiltinHost&, Args a) {
  auto x = version(a[0]), y = version(a[1]);
  if (!x || !y) return std::nullopt;
  int c = semver::Compare(*x, *y);
  // Only the sign of c is used, so callers get exactly -1, 0 or 1.
  return Value::Int(c < 0 ? -1 : c > 0 ? 1 : 0);
}

// The number in each entry must match the highest index its function reads from a, since the
// functions do not check the argument count themselves.
constexpr std::array kTable = {
    BuiltinInfo{"semver.compare", 2, bSemverCompare, "(string, string) -> number"},
    BuiltinInfo{"semver.is_valid", 1, bSemverIsValid, "(any) -> boolean"},
    BuiltinInfo{"uuid.parse", 1, bUuidParse, "(string) -> object[string: any]"},
    BuiltinInfo{"uuid.rfc4122", 1, bUuidRfc4122, "(string) -> string"},
};

}  // namespace

// The span points at a table with static storage, so it stays valid for the whole run.
std::span<const BuiltinInfo> IdBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
