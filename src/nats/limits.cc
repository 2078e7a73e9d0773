/*
 * Checks length first, then scans for the first forbidden byte, so an error gives either the size
 * and limit or the byte and its zero-based position.
 */
#include "nats/limits.h"

#include "kit/text.h"

namespace qmhub::nats {
namespace {

Error tooLong(std::string_view field, std::size_t size, std::size_t max) {
  return Errorf("{}: {} bytes, at most {}", field, size, max);
}

Error forbidden(std::string_view field, unsigned char b, std::size_t at) {
  // A byte from 0x80 up is no character by itself, so it is shown in hex, such as 0xc3.
  if (b < 0x80) return Errorf("{}: forbidden character {} at byte {}", field, QuoteRune(b), at);
  return Errorf("{}: forbidden byte {:#04x} at byte {}", field, b, at);
}

}  // namespace

Status CheckSubjectText(std::string_view field, std::string_view text, std::size_t max) {
  if (text.size() > max) return Unexpected(tooLong(field, text.size(), max));
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Were char signed, bytes from 0x80 up would be negative and fail the control-byte test below.
    const auto b = static_cast<unsigned char>(text[i]);
    // Empty text, '.' and non-ASCII bytes pass here, unlike in CheckName.
    if (b <= ' ' || b == 0x7f || b == '*' || b == '>') return Unexpected(forbidden(field, b, i));
  }
  return Ok();
}

Status CheckName(std::string_view field, std::string_view text, std::size_t max) {
  if (text.empty()) return Unexpected(Errorf("{}: must not be empty", field));
  if (text.size() > max) return Unexpected(tooLong(field, text.size(), max));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The upper bound refuses DEL and every non-ASCII byte.
    if (b <= ' ' || b >= 0x7f || std::string_view(".*>/\\").find(static_cast<char>(b)) !=
                                     std::string_view::npos) {
      return Unexpected(forbidden(field, b, i));
    }
  }
  return Ok();
}

}  // namespace qmhub::nats
