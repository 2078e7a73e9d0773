#pragma once

// SPIFFE IDs: "spiffe://<trust domain><path>". Agents are
// spiffe://<td>/agent/<agent id>, servers spiffe://<td>/server/<name>.
//
// Parsing is strict and never normalises (nothing is lower-cased):
//   - the scheme is exactly "spiffe://";
//   - the trust domain is one or more of a-z 0-9 . - _;
//   - the path is empty or "/"-introduced segments of A-Z a-z 0-9 . - _,
//     none empty, none "." or "..", and no trailing "/".
// Every error wraps kErrInvalidSPIFFEID ("identity: invalid SPIFFE ID").

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qmhub::identity {

// The parts of a URI that a SPIFFE ID has.
struct URI {
  std::string Scheme;
  std::string Host;
  std::string Path;

  // "scheme://host/path".
  std::string String() const;
  friend bool operator==(const URI&, const URI&) = default;
};

class SPIFFEID {
 public:
  // The zero ID: no identity. Accessors answer it with empty results.
  SPIFFEID() = default;

  // The trust-domain name; empty for the zero ID.
  std::string TrustDomain() const;
  // The path with its leading "/", empty when the ID names the trust domain.
  std::string Path() const;
  // The path segments; empty when there is no path.
  std::vector<std::string> Segments() const;
  // The canonical text; empty for the zero ID.
  const std::string& String() const { return text_; }
  // scheme "spiffe", host = trust domain, path = Path(); none for the zero ID.
  std::optional<identity::URI> URI() const;
  bool IsZero() const { return text_.empty(); }
  bool Equal(const SPIFFEID& other) const { return *this == other; }
  // Whether td (a bare trust-domain name or any valid SPIFFE ID) names this
  // ID's trust domain. An invalid argument is false, never an error.
  bool MemberOf(std::string_view td) const;

  // The canonical text; empty for the zero ID.
  std::string MarshalText() const { return text_; }
  // Empty input sets the zero ID; anything else goes through ParseSPIFFEID.
  Status UnmarshalText(std::string_view text);
  // A JSON string of the text, or null for the zero ID.
  std::string MarshalJSON() const;
  // null and "" set the zero ID; a JSON string is parsed; any other JSON is
  // refused ("identity: invalid SPIFFE ID: json: ...").
  Status UnmarshalJSON(std::string_view json);

  friend bool operator==(const SPIFFEID&, const SPIFFEID&) = default;
  friend auto operator<=>(const SPIFFEID& a, const SPIFFEID& b) { return a.text_ <=> b.text_; }

 private:
  friend Result<SPIFFEID> ParseSPIFFEID(std::string_view text);
  friend Result<SPIFFEID> NewSPIFFEID(std::string_view td,
                                      const std::vector<std::string>& segments);
  SPIFFEID(std::string text, size_t path_index) : text_(std::move(text)), path_index_(path_index) {}

  std::string text_;
  size_t path_index_ = 0;
};

// Parses the canonical text of an ID.
Result<SPIFFEID> ParseSPIFFEID(std::string_view text);

// spiffe://<td> with no segment, else spiffe://<td>/<seg1>/<seg2>... td is a
// bare name or any valid SPIFFE ID whose trust domain is taken (its path is
// dropped). Errors: "...: trust domain: <reason>", "...: <reason>".
Result<SPIFFEID> NewSPIFFEID(std::string_view td, const std::vector<std::string>& segments = {});

// spiffe://<td>/agent/<agent id>; an empty agent id fails first.
Result<SPIFFEID> AgentID(std::string_view td, std::string_view agent_id);
// spiffe://<td>/server/<name>; an empty name fails first.
Result<SPIFFEID> ServerID(std::string_view td, std::string_view name);

// Reads a trust-domain argument: a bare name, or (when it contains ":/") a
// whole SPIFFE ID whose trust domain is taken. The error is the bare reason
// ("trust domain is missing", ...), carrying no sentinel, for callers to
// embed after their own.
Result<std::string> ParseTrustDomain(std::string_view td);

}  // namespace qmhub::identity
