// Secret-safe text forms of configuration values.

#include "config/redact.h"

#include <string>

#include "kit/encoding.h"
#include "kit/text.h"

namespace qmhub::config::detail {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The password of a PostgreSQL connection string: in URL form the part of
// the userinfo after ":" and any "password" query parameter, in key=value
// form the value of every "password" key.
std::string redactDSN(std::string_view dsn) {
  std::string out(dsn);
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t auth = scheme + 3;
    size_t auth_end = out.find_first_of("/?#", auth);
    if (auth_end == std::string::npos) auth_end = out.size();
    size_t at = out.rfind('@', auth_end - 1);
    if (at != std::string::npos && at >= auth && at < auth_end) {
      size_t colon = out.find(':', auth);
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, kRedacted);
      }
    }
  }
  // password=... as a key of key=value pairs or of a query string.
  for (size_t i = 0; i + 9 <= out.size(); ++i) {
    bool at_key_start =
        i == 0 || out[i - 1] == ' ' || out[i - 1] == '&' || out[i - 1] == '?' || out[i - 1] == '\t';
    if (!at_key_start) continue;
    std::string key;
    for (size_t k = 0; k < 8; ++k) key += lower(out[i + k]);
    if (key != "password") continue;
    size_t j = i + 8;
    while (j < out.size() && out[j] == ' ') ++j;
    if (j >= out.size() || out[j] != '=') continue;
    ++j;
    while (j < out.size() && out[j] == ' ') ++j;
    size_t end = j;
    if (end < out.size() && out[end] == '\'') {
      ++end;
      while (end < out.size() && out[end] != '\'') {
        if (out[end] == '\\' && end + 1 < out.size()) ++end;
        ++end;
      }
      if (end < out.size()) ++end;
    } else {
      while (end < out.size() && out[end] != ' ' && out[end] != '&' && out[end] != '#' &&
             out[end] != '\t') {
        ++end;
      }
    }
    if (end > j) out.replace(j, end - j, kRedacted);
    i = j + kRedacted.size() - 1;
  }
  return out;
}

std::string redactMasterKeySource(std::string_view v) {
  if (v.empty()) return {};
  if (v.starts_with("env:") || v.starts_with("file:")) return std::string(v);
  if (v.starts_with("inline:")) return "inline:" + std::string(kRedacted);
  return std::string(kRedacted);
}

}  // namespace

std::string RedactURL(std::string_view url) {
  size_t start = 0;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    start = scheme + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view auth = url.substr(start, end - start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += kRedacted;
  out += url.substr(start + at);
  return out;
}

std::string RedactText(std::string_view value, Redaction how) {
  switch (how) {
    case Redaction::kNone:
      return std::string(value);
    case Redaction::kSecret:
      return value.empty() ? std::string() : std::string(kRedacted);
    case Redaction::kMasterKeySource:
      return redactMasterKeySource(value);
    case Redaction::kURL:
      return RedactURL(value);
    case Redaction::kDSN:
      return redactDSN(value);
  }
  return std::string(kRedacted);
}

Result<std::string> DecodeHexSecret(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isHexDigit(text[i])) {
      return Unexpected(Errorf("encoding/hex: invalid byte at offset {}", i));
    }
  }
  return HexDecode(text);
}

}  // namespace qmhub::config::detail
