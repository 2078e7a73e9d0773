#pragma once

// Byte encodings shared by every component: hex, base64 (standard and URL
// alphabets, padded and raw) and percent-encoding for URL query components
// and path segments. Decoders accept and reject exactly what the system's
// peers do and report errors in the system's own texts.

#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub {

inline const Sentinel kErrHexOddLength{"encoding/hex: odd length hex string"};

// Lower-case hex, two characters per byte.
std::string HexEncode(std::string_view data);
// Accepts either case. Errors: kErrHexOddLength, or
// "encoding/hex: invalid byte: U+0067 'g'" for the first bad character
// (a bad character before a dangling last one wins over the length error).
Result<std::string> HexDecode(std::string_view text);

enum class Base64Variant {
  kStd,     // A-Z a-z 0-9 + /, '=' padding
  kURL,     // A-Z a-z 0-9 - _, '=' padding
  kRawStd,  // standard alphabet, no padding
  kRawURL,  // URL alphabet, no padding
};

std::string Base64Encode(std::string_view data, Base64Variant variant = Base64Variant::kStd);
// Carriage returns and line feeds anywhere in the input are ignored. Padded
// variants require the padding; raw variants reject it. Error text:
// "illegal base64 data at input byte N" (N counts input bytes from 0).
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Variant variant = Base64Variant::kStd);

enum class PercentMode {
  kQueryComponent,  // a key or value of a query string: space is '+'
  kPathSegment,     // one segment of a path: '/' ';' ',' '?' are escaped, space is %20
};

// Letters, digits and "-_.~" stay as they are; in path segments also
// "$&+:=@". Everything else becomes %XX with upper-case hex.
std::string PercentEncode(std::string_view text, PercentMode mode);
// Decodes %XX (either case); '+' means space only for query components.
// A malformed escape gives `invalid URL escape "%zz"` (the quoted text is the
// escape as found, at most three bytes).
Result<std::string> PercentDecode(std::string_view text, PercentMode mode);

inline std::string QueryEscape(std::string_view s) {
  return PercentEncode(s, PercentMode::kQueryComponent);
}
inline std::string PathEscape(std::string_view s) {
  return PercentEncode(s, PercentMode::kPathSegment);
}
inline Result<std::string> QueryUnescape(std::string_view s) {
  return PercentDecode(s, PercentMode::kQueryComponent);
}
inline Result<std::string> PathUnescape(std::string_view s) {
  return PercentDecode(s, PercentMode::kPathSegment);
}

}  // namespace qmhub
