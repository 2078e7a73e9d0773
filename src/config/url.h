#pragma once

// Address parsing for the configuration rules: a URI-reference parser
// (RFC 3986, with RFC 6874 zone identifiers in IPv6 literals) and a
// host:port splitter that understands bracketed IPv6 hosts. URL and ParseURL
// are public (qmhub::config::ParseURL), for components that check URLs the
// way the configuration does; the rest is internal to the config component
// (and its tests).

#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub::config::detail {

// The parts of a URI reference, as written (no percent-decoding).
struct URL {
  std::string scheme;  // empty for a relative reference
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;
  std::string host;  // an IP literal keeps its brackets
  bool has_port = false;
  std::string port;  // digits; may be empty after a ":"
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// Parses an absolute URI or a relative reference. The causes of failures
// never repeat the userinfo, which may hold a password.
Result<URL> ParseURL(std::string_view text);

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port" and ":port". The port is what follows the last
// colon; an IPv6 host must be in brackets. Fails on a missing port, too many
// colons and unbalanced or misplaced brackets.
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace qmhub::config::detail

namespace qmhub::config {
using detail::ParseURL;
using detail::URL;
}  // namespace qmhub::config
