#pragma once

// Secret-safe text forms: what messages and printed configurations show in
// place of secrets. Internal to the config component (and its tests).

#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub::config::detail {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// How a text field is shown when the configuration is printed.
enum class Redaction {
  kNone,
  kSecret,           // "[REDACTED]" unless empty
  kMasterKeySource,  // env: and file: references shown, key material never
  kURL,              // the userinfo of a URL masked
  kDSN,              // the password of a connection string masked
};

std::string RedactText(std::string_view value, Redaction how);

// The userinfo of a URL ("nats://user:pass@host") replaced by [REDACTED];
// text without userinfo unchanged.
std::string RedactURL(std::string_view url);

// Hexadecimal secrets: pairs of hex digits in either letter case. Unlike the
// kit decoder the error names the offset of a bad character, never the
// character itself, so no part of a secret reaches a message. Errors wrap
// kErrHexOddLength for an odd length.
Result<std::string> DecodeHexSecret(std::string_view text);

}  // namespace qmhub::config::detail
