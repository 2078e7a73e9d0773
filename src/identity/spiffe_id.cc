/*
 * Parses, builds and takes apart SPIFFE ID texts. A valid ID is kept as its whole text plus the
 * index where the path starts, and the accessors cut their answers out of that text. Two routes
 * lead to a non-zero ID: parseText checks a complete text, while NewSPIFFEID checks the parts and
 * joins them, so both must enforce the same character and segment rules. The internal checks yield
 * a bare reason, and the sentinel is added on the way out, except by ParseTrustDomain.
 */
#include "identity/spiffe_id.h"

#include "identity/errors.h"
#include "kit/json.h"
#include "kit/json_value.h"

namespace qmhub::identity {
namespace {

constexpr std::string_view kScheme = "spiffe://";

constexpr std::string_view kReasonEmpty = "empty string";
constexpr std::string_view kReasonScheme = "scheme is missing or invalid";
constexpr std::string_view kReasonTDChars =
    "trust domain characters are limited to lowercase letters, numbers, dots, dashes, and "
    "underscores";
constexpr std::string_view kReasonTDMissing = "trust domain is missing";
constexpr std::string_view kReasonPathChars =
    "path segment characters are limited to letters, numbers, dots, dashes, and underscores";
constexpr std::string_view kReasonEmptySegment = "path cannot contain empty segments";
constexpr std::string_view kReasonDotSegment = "path cannot contain dot segments";
constexpr std::string_view kReasonTrailingSlash = "path cannot have a trailing slash";

bool isTrustDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool isSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

Error reason(std::string_view why) { return Errorf("{}: {}", kErrInvalidSPIFFEID, why); }

// The reason a path is bad, or empty when it is valid.
std::string_view pathReason(std::string_view path) {
  // path is empty or starts with '/'.
  size_t seg_start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      // The leading slash has no segment before it; without this test every non-empty path would
      // be refused for an empty segment. In "/a//b" the slash at index 3 finds seg_start also at
      // 3, so that segment is empty.
      if (i > 0) {
        std::string_view seg = path.substr(seg_start, i - seg_start);
        if (seg.empty()) return kReasonEmptySegment;
        if (seg == "." || seg == "..") return kReasonDotSegment;
      }
      seg_start = i + 1;
      continue;
    }
    if (!isSegmentChar(c)) return kReasonPathChars;
  }
  if (!path.empty()) {
    std::string_view seg = path.substr(seg_start);
    // The loop checks a segment when a slash closes it, so the last one is left for here. For
    // "/a/" seg_start is 3, the size of the path, and nothing remains.
    if (seg.empty()) return kReasonTrailingSlash;
    if (seg == "." || seg == "..") return kReasonDotSegment;
  }
  return {};
}

// Applies the rules of pathReason to one loose segment. A slash is not a segment character, so
// "a/b" is refused and cannot turn into two segments.
std::string_view segmentReason(std::string_view seg) {
  if (seg.empty()) return kReasonEmptySegment;
  if (seg == "." || seg == "..") return kReasonDotSegment;
  for (char c : seg) {
    if (!isSegmentChar(c)) return kReasonPathChars;
  }
  return {};
}

// The split form of a valid ID text, or the reason it is not valid.
struct Parsed {
  // Meaningful only while why is empty; equals the size of the text when there is no path.
  size_t path_index = 0;
  std::string_view why;
};

Parsed parseText(std::string_view text) {
  if (text.empty()) return {0, kReasonEmpty};
  if (text.size() <= kScheme.size() - 1 || text.substr(0, kScheme.size()) != kScheme) {
    return {0, kReasonScheme};
  }
  size_t i = kScheme.size();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '/') break;
    if (!isTrustDomainChar(c)) return {0, kReasonTDChars};
  }
  if (i == kScheme.size()) return {0, kReasonTDMissing};
  std::string_view why = pathReason(text.substr(i));
  if (!why.empty()) return {0, why};
  return {i, {}};
}

}  // namespace

std::string URI::String() const { return Scheme + "://" + Host + Path; }

std::string SPIFFEID::TrustDomain() const {
  if (text_.empty()) return {};
  return text_.substr(kScheme.size(), path_index_ - kScheme.size());
}

std::string SPIFFEID::Path() const {
  if (text_.empty()) return {};
  return text_.substr(path_index_);
}

std::vector<std::string> SPIFFEID::Segments() const {
  std::vector<std::string> out;
  if (text_.empty() || path_index_ >= text_.size()) return out;
  // Skips the leading slash; the guard above ensures there is one, which keeps path_index_ + 1
  // within the text.
  std::string_view rest = std::string_view(text_).substr(path_index_ + 1);
  while (true) {
    size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<identity::URI> SPIFFEID::URI() const {
  if (text_.empty()) return std::nullopt;
  // The type needs its namespace here, because inside the class plain URI names this method.
  return identity::URI{"spiffe", TrustDomain(), Path()};
}

bool SPIFFEID::MemberOf(std::string_view td) const {
  if (text_.empty()) return false;
  auto parsed = ParseTrustDomain(td);
  return parsed && *parsed == TrustDomain();
}

Status SPIFFEID::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = SPIFFEID();
    return Ok();
  }
  auto id = ParseSPIFFEID(text);
  // Returning before the assignment leaves the old value in place when parsing fails.
  if (!id) return Unexpected(id.error());
  *this = std::move(*id);
  return Ok();
}

std::string SPIFFEID::MarshalJSON() const {
  if (text_.empty()) return "null";
  std::string out;
  AppendJSONString(out, text_);
  return out;
}

Status SPIFFEID::UnmarshalJSON(std::string_view json) {
  if (json == "null") {
    *this = SPIFFEID();
    return Ok();
  }
  auto tree = ParseJSON(json);
  if (!tree) {
    std::string_view msg = tree.error().message();
    // Drops the parser's own 6-character prefix, since the message below writes "json: " itself.
    if (msg.starts_with("json: ")) msg.remove_prefix(6);
    return Unexpected(Errorf("{}: json: {}", kErrInvalidSPIFFEID, msg));
  }
  if (!tree->is_string()) {
    return Unexpected(Errorf("{}: json: cannot unmarshal {} into a SPIFFE ID string",
                             kErrInvalidSPIFFEID, tree->type_name()));
  }
  return UnmarshalText(tree->get_ref<const std::string&>());
}

Result<SPIFFEID> ParseSPIFFEID(std::string_view text) {
  Parsed p = parseText(text);
  if (!p.why.empty()) return Unexpected(reason(p.why));
  return SPIFFEID(std::string(text), p.path_index);
}

Result<std::string> ParseTrustDomain(std::string_view td) {
  if (td.empty()) return Unexpected(Error(std::string(kReasonTDMissing)));
  // Neither ':' nor '/' is a trust-domain character, so no valid bare name is mistaken for a whole
  // ID here.
  if (td.find(":/") != std::string_view::npos) {
    Parsed p = parseText(td);
    if (!p.why.empty()) return Unexpected(Error(std::string(p.why)));
    return std::string(td.substr(kScheme.size(), p.path_index - kScheme.size()));
  }
  for (char c : td) {
    if (!isTrustDomainChar(c)) return Unexpected(Error(std::string(kReasonTDChars)));
  }
  return std::string(td);
}

Result<SPIFFEID> NewSPIFFEID(std::string_view td, const std::vector<std::string>& segments) {
  auto domain = ParseTrustDomain(td);
  if (!domain) {
    return Unexpected(
        Errorf("{}: trust domain: {}", kErrInvalidSPIFFEID, domain.error().message()));
  }
  for (const auto& seg : segments) {
    std::string_view why = segmentReason(seg);
    if (!why.empty()) return Unexpected(reason(why));
  }
  std::string text = std::string(kScheme) + *domain;
  size_t path_index = text.size();
  for (const auto& seg : segments) {
    text += '/';
    text += seg;
  }
  // The joined text is not parsed again: the constructor checks nothing, so the checks above must
  // cover every part.
  return SPIFFEID(std::move(text), path_index);
}

Result<SPIFFEID> AgentID(std::string_view td, std::string_view agent_id) {
  // Without this test an empty id would reach segmentReason and be reported as an empty path
  // segment.
  if (agent_id.empty()) return Unexpected(reason("agent id is required"));
  return NewSPIFFEID(td, {"agent", std::string(agent_id)});
}

Result<SPIFFEID> ServerID(std::string_view td, std::string_view name) {
  if (name.empty()) return Unexpected(reason("server name is required"));
  return NewSPIFFEID(td, {"server", std::string(name)});
}

}  // namespace qmhub::identity
