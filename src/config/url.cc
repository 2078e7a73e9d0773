// URI references (RFC 3986) and host:port splitting.

#include "config/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "kit/text.h"

namespace qmhub::config::detail {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Whether every character of s is allowed by `ok` or is part of a valid
// percent-escape. On failure, pos is the offset of the first bad character.
template <class Pred>
bool scan(std::string_view s, Pred ok, size_t& pos) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must lie inside s. For "%41" i + 2 is 2, below the size 3, so it goes on;
      // for "%4" it equals the size and fails.
      if (i + 2 >= s.size()) {
        pos = i;
        return false;
      }
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) {
        pos = i;
        return false;
      }
      // Skips the two digits; the loop's own ++i steps over the last of the three characters.
      i += 2;
      continue;
    }
    if (!ok(s[i])) {
      pos = i;
      return false;
    }
  }
  return true;
}

bool pchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
bool pathChar(char c) { return pchar(c) || c == '/'; }
bool queryChar(char c) { return pchar(c) || c == '/' || c == '?'; }
bool userinfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
// ":" is left out because it separates the host from the port.
bool regNameChar(char c) { return isUnreserved(c) || isSubDelim(c); }

// pos must be a valid offset in part, as set by a failed scan. substr stops at the end of the
// text, so a cut-off "%4" is quoted as it stands. The message repeats input, which is why
// parseAuthority does not use this for the userinfo.
Error badChar(std::string_view part, std::string_view where, size_t pos) {
  if (part[pos] == '%') {
    return Errorf("invalid percent-escape {} in {}", Quote(part.substr(pos, 3)), where);
  }
  return Errorf("invalid character {} in {}", Quote(part.substr(pos, 1)), where);
}

Status checkPart(std::string_view part, std::string_view where, bool (*ok)(char)) {
  size_t pos = 0;
  if (!scan(part, ok, pos)) return Unexpected(badChar(part, where, pos));
  return Ok();
}

// The inside of "[...]": an IPv6 address with an optional "%25" zone, or an
// IPvFuture literal ("v" hex "." ...).
bool validIPLiteral(std::string_view inner) {
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
    size_t dot = inner.find('.');
    // At least one hex digit must stand between "v" and the dot, and something must follow it:
    // "v1.a" has its dot at 2 and passes this line, "v.a" and "v1." do not.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!isHex(inner[i])) return false;
    }
    for (size_t i = dot + 1; i < inner.size(); ++i) {
      char c = inner[i];
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  std::string_view addr = inner;
  // In "fe80::1%25eth0" the address is "fe80::1" and the zone "eth0". The zone is cut off because
  // inet_pton does not accept this URI form.
  size_t zone = inner.find("%25");
  if (zone != std::string_view::npos) {
    addr = inner.substr(0, zone);
    std::string_view z = inner.substr(zone + 3);
    size_t pos = 0;
    if (z.empty() || !scan(z, isUnreserved, pos)) return false;
  }
  if (addr.empty() || addr.size() > 45) return false;
  std::string text(addr);
  unsigned char buf[16];
  // inet_pton returns 1 for a valid address, 0 for a malformed one and -1 for an unsupported
  // family, so only 1 counts as success.
  return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Status parseAuthority(std::string_view auth, URL& u) {
  u.has_authority = true;
  // The last "@" splits. In "a@b@h" the userinfo becomes "a@b", and userinfoChar then refuses its
  // "@".
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    size_t pos = 0;
    // Say where, never what: the userinfo may hold a password.
    if (!scan(info, userinfoChar, pos)) return Unexpected(Error("invalid character in userinfo"));
    u.has_userinfo = true;
    u.userinfo = std::string(info);
    // Must precede the host and port checks, because their messages quote what is left in auth.
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth;
  std::string_view rest;
  // A literal is recognized before any search for ":", since an IPv6 address contains colons
  // itself. For "[::1]:80" close is 4, the inside is "::1", the host "[::1]" and the rest ":80".
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) {
      return Unexpected(Errorf("missing \"]\" in host {}", Quote(auth)));
    }
    if (!validIPLiteral(auth.substr(1, close - 1))) {
      return Unexpected(Errorf("invalid IP literal {}", Quote(auth.substr(0, close + 1))));
    }
    host = auth.substr(0, close + 1);
    rest = auth.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      return Unexpected(Errorf("unexpected {} after IP literal", Quote(rest)));
    }
  } else {
    // The first colon ends the host. For "h:1:2" the port text becomes "1:2", which the digit test
    // below refuses.
    size_t colon = auth.find(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      rest = auth.substr(colon);
    }
    if (auto st = checkPart(host, "host", regNameChar); !st) return st;
  }
  u.host = std::string(host);
  if (!rest.empty()) {
    // rest begins with ":" in both branches, so one character is dropped. "h:" gives has_port with
    // an empty port, which tells it from "h". Digits are required, but the number is not compared
    // with a range.
    std::string_view port = rest.substr(1);
    if (!std::all_of(port.begin(), port.end(), isDigit)) {
      return Unexpected(Errorf("invalid port {} after host", Quote(rest)));
    }
    u.has_port = true;
    u.port = std::string(port);
  }
  return Ok();
}

}  // namespace

// Cuts the fragment and the query off the end, then reads scheme, authority and path from the
// front. Each part is checked before it is stored, and the first bad one ends the parse. Empty
// input succeeds with all parts empty.
Result<URL> ParseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;

  // Fragment and query first: neither may hold "#" again, and they end the
  // hierarchical part.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view frag = rest.substr(hash + 1);
    if (auto st = checkPart(frag, "fragment", queryChar); !st) return Unexpected(st.error());
    u.has_fragment = true;
    u.fragment = std::string(frag);
    rest = rest.substr(0, hash);
  }
  // As the fragment is already gone, a "?" behind "#" stays in the fragment: "p#a?b" has no query.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    if (auto st = checkPart(query, "query", queryChar); !st) return Unexpected(st.error());
    u.has_query = true;
    u.query = std::string(query);
    rest = rest.substr(0, q);
  }

  // A scheme is letters, digits, "+", "-" and "." after a letter, ended by
  // the first ":" that comes before any "/".
  size_t end = rest.find_first_of(":/");
  // "a/b:c" meets "/" first and is a relative path. "localhost:80" has a valid scheme form and
  // parses as scheme "localhost" with path "80", not as host and port.
  if (end != std::string_view::npos && rest[end] == ':') {
    std::string_view scheme = rest.substr(0, end);
    bool valid = !scheme.empty() && isAlpha(scheme[0]) &&
                 std::all_of(scheme.begin(), scheme.end(), [](char c) {
                   return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
                 });
    if (valid) {
      u.scheme = std::string(scheme);
      rest.remove_prefix(end + 1);
    } else if (scheme.empty()) {
      return Unexpected(Error("missing scheme before \":\""));
    } else {
      return Unexpected(Error("first path segment of a relative reference cannot contain \":\""));
    }
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    if (auto st = parseAuthority(auth, u); !st) return Unexpected(st.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto st = checkPart(rest, "path", pathChar); !st) return Unexpected(st.error());
  u.path = std::string(rest);
  return u;
}

// The port is returned as text without a digit check, so ":http" gives an empty host and port
// "http". All offsets below refer to the full address.
Result<HostPort> SplitHostPort(std::string_view address) {
  size_t last = address.rfind(':');
  if (last == std::string_view::npos) return Unexpected(Error("missing port in address"));
  HostPort hp;
  // Brackets may appear only around the host.
  size_t open_from = 0, close_from = 0;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Unexpected(Error("missing \"]\" in address"));
    if (close + 1 == address.size()) return Unexpected(Error("missing port in address"));
    // The "]" must stand right before the last colon. "[::1]:80:90" has a colon after it, but not
    // the last one, hence too many colons; "[::1]x:80" has none there, hence a missing port.
    if (close + 1 != last) {
      if (address[close + 1] == ':') return Unexpected(Error("too many colons in address"));
      return Unexpected(Error("missing port in address"));
    }
    hp.host = std::string(address.substr(1, close - 1));
    // The searches below start behind the accepted pair, so they report only further brackets, as
    // in "[a[b]:1".
    open_from = 1;
    close_from = close + 1;
  } else {
    hp.host = std::string(address.substr(0, last));
    // Catches an IPv6 host without brackets: "::1:80" splits into "::1" and "80", and the host
    // still holds colons.
    if (hp.host.find(':') != std::string::npos) {
      return Unexpected(Error("too many colons in address"));
    }
  }
  if (address.find('[', open_from) != std::string_view::npos) {
    return Unexpected(Error("unexpected \"[\" in address"));
  }
  if (address.find(']', close_from) != std::string_view::npos) {
    return Unexpected(Error("unexpected \"]\" in address"));
  }
  hp.port = std::string(address.substr(last + 1));
  return hp;
}

}  // namespace qmhub::config::detail
