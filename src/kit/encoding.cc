/*
 * Converts bytes to and from hex, base64 and percent-encoded text. Encoders cannot fail and return
 * a string; decoders return either the bytes or an error that names the offending byte, offset or
 * escape. Base64 runs on constant tables built at compile time, one per variant, and its decoder
 * consumes the input group by group through a shared position. The quoting helpers at the top
 * serve only the error texts. No state is kept between calls.
 */
#include "kit/encoding.h"

#include <array>
#include <cstdint>

namespace qmhub {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Takes both letter cases. The -1 for other bytes must be tested before the result is shifted or
// combined, as the decoders here do.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable in the sense of the quoting rules used in error texts: letters,
// marks, numbers, punctuation, symbols and the ASCII space. Only code points
// below U+0800 reach this (the texts quoted here are at most three bytes).
bool isPrintableRune(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038B, 0x038B},
      {0x038D, 0x038D}, {0x03A2, 0x03A2}, {0x0530, 0x0530}, {0x0557, 0x0558}, {0x058B, 0x058C},
      {0x0590, 0x0590}, {0x05C8, 0x05CF}, {0x05EB, 0x05EE}, {0x05F5, 0x0605}, {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070E, 0x070F}, {0x074B, 0x074C}, {0x07B2, 0x07BF}, {0x07FB, 0x07FC},
  };
  // Bounds are inclusive, and whatever the table does not list counts as printable. That default
  // holds only below U+0800, where the table ends.
  for (const auto& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Picks one, two or three bytes by the size of the code point: U+00E9 becomes C3 A9, from 0xC0 | 3
// and 0x80 | 0x29. There is no four-byte form, so r must stay below U+10000.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Double-quoted with backslash escapes (the %q form) for short texts: bytes
// that are not valid UTF-8 become \xNN, unprintable runes \xNN or \uNNNN.
std::string quoteShort(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t r = c;
    size_t width = 1;
    if (c >= 0x80) {
      // Only two-byte sequences are recognised. Lead bytes start at C2 because C0 and C1 could
      // only spell ASCII in an overlong way. The length test comes before s[i + 1] is read.
      bool ok = c >= 0xC2 && c <= 0xDF && i + 1 < s.size() &&
                (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80;
      if (!ok) {
        out += "\\x";
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 0xF];
        // Only the bad byte is consumed, so the next one is examined afresh and may still start a
        // valid character.
        ++i;
        continue;
      }
      // Joins five bits of the lead byte with six of the next: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
      r = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      width = 2;
    }
    i += width;
    // The quote and the backslash are printable, so they must be caught before the printable test
    // or they would go out unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintableRune(r)) {
      appendUTF8(out, r);
      continue;
    }
    // Each continue here moves the enclosing for loop to the next character; only default falls
    // through to the numeric escapes.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      out += kLowerHex[r >> 4];
      out += kLowerHex[r & 0xF];
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

// "U+0067 'g'": the code point of a byte taken as a Latin-1 rune, with the
// character itself when it is printable.
std::string describeByte(unsigned char c) {
  std::string out = "U+00";
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xA1 && c != 0xAD);
  if (printable) {
    out += " '";
    appendUTF8(out, c);
    out += '\'';
  }
  return out;
}

Error hexInvalidByte(unsigned char c) {
  return Error("encoding/hex: invalid byte: " + describeByte(c));
}

// --- base64 ---

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Base64Codec {
  const char* alphabet;
  bool padded;
  std::array<uint8_t, 256> decode;  // 0xFF: not in the alphabet
};

constexpr Base64Codec makeCodec(const char* alphabet, bool padded) {
  Base64Codec codec{alphabet, padded, {}};
  // Every byte starts as 0xFF, then the 64 symbols get their values. '=' and newlines keep 0xFF,
  // which is how decodeGroup comes to handle them apart from symbols.
  for (auto& v : codec.decode) v = 0xFF;
  for (int i = 0; i < 64; ++i) codec.decode[static_cast<unsigned char>(alphabet[i])] = i;
  return codec;
}

// Indexed by the numeric value of Base64Variant in codecFor, so the order of the rows must match
// that enum.
constexpr Base64Codec kCodecs[] = {
    makeCodec(kStdAlphabet, true),
    makeCodec(kURLAlphabet, true),
    makeCodec(kStdAlphabet, false),
    makeCodec(kURLAlphabet, false),
};

const Base64Codec& codecFor(Base64Variant v) { return kCodecs[static_cast<int>(v)]; }

Error base64Corrupt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes one group of up to four symbols starting at *pos, appending the
// bytes to out. Newlines are skipped. Returns an error with the offset of the
// offending input byte; a group ended by padding must be the last one.
Status decodeGroup(const Base64Codec& codec, std::string_view src, size_t* pos, std::string& out) {
  size_t si = *pos;
  uint8_t sym[4] = {0, 0, 0, 0};
  size_t have = 0;  // symbols collected in this group
  while (have < 4) {
    if (si == src.size()) {
      if (have == 0) {
        *pos = si;
        // The input ended between groups, perhaps after trailing newlines. Moving the position to
        // the end stops the loop in Base64Decode.
        return Ok();
      }
      // One symbol carries 6 bits, less than a byte, so it is an error in every variant. Two or
      // three symbols may end the input only where padding is not used.
      if (have == 1 || codec.padded) return Unexpected(base64Corrupt(si - have));
      break;
    }
    char in = src[si++];
    uint8_t v = codec.decode[static_cast<unsigned char>(in)];
    if (v != 0xFF) {
      sym[have++] = v;
      continue;
    }
    if (isNewline(in)) continue;
    if (!codec.padded || in != '=') return Unexpected(base64Corrupt(si - 1));
    // Padding: allowed after two symbols ("==") or three ("=").
    if (have < 2) return Unexpected(base64Corrupt(si - 1));
    // After two symbols a second '=' is required, and newlines may stand between the two.
    if (have == 2) {
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si == src.size()) return Unexpected(base64Corrupt(src.size()));
      if (src[si] != '=') return Unexpected(base64Corrupt(si - 1));
      ++si;
    }
    while (si < src.size() && isNewline(src[si])) ++si;
    if (si < src.size()) return Unexpected(base64Corrupt(si));  // data after the padding
    break;
  }
  // Unfilled symbols are zero, so a short group shifts like a full one. For "Zg==" the symbols are
  // 25 and 32, bits >> 16 is 102, and the single byte is 'f'.
  uint32_t bits = (uint32_t{sym[0]} << 18) | (uint32_t{sym[1]} << 12) | (uint32_t{sym[2]} << 6) |
                  uint32_t{sym[3]};
  out += static_cast<char>(bits >> 16);
  // Two symbols yield one byte, three yield two and four yield three.
  if (have >= 3) out += static_cast<char>((bits >> 8) & 0xFF);
  if (have == 4) out += static_cast<char>(bits & 0xFF);
  *pos = si;
  return Ok();
}

// --- percent-encoding ---

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool needsEscape(unsigned char c, PercentMode mode) {
  if (isUnreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A query component escapes all of these. The other mode escapes only '/', ';', ',' and '?',
      // and leaves '$', '&', '+', ':', '=' and '@' as they are.
      if (mode == PercentMode::kQueryComponent) return true;
      return c == '/' || c == ';' || c == ',' || c == '?';
    default:
      return true;
  }
}

}  // namespace

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    auto a = static_cast<unsigned char>(text[i]);
    auto b = static_cast<unsigned char>(text[i + 1]);
    int hi = hexValue(a);
    if (hi < 0) return Unexpected(hexInvalidByte(a));
    int lo = hexValue(b);
    if (lo < 0) return Unexpected(hexInvalidByte(b));
    out += static_cast<char>((hi << 4) | lo);
  }
  // One digit is left over. An invalid character is reported ahead of the odd length, so "abg"
  // complains about 'g' and "abc" about its length.
  if (i < text.size()) {
    auto last = static_cast<unsigned char>(text[i]);
    if (hexValue(last) < 0) return Unexpected(hexInvalidByte(last));
    return Unexpected(Error(kErrHexOddLength));
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64Variant variant) {
  const Base64Codec& codec = codecFor(variant);
  std::string out;
  // Four symbols for every started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  // Unpadded output may be shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byteAt = [&](size_t k) { return uint32_t{static_cast<unsigned char>(data[k])}; };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
    out += codec.alphabet[(v >> 18) & 0x3F];
    out += codec.alphabet[(v >> 12) & 0x3F];
    out += codec.alphabet[(v >> 6) & 0x3F];
    out += codec.alphabet[v & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The one or two remaining bytes take the high end of the 24 bits, with zeros below. The byte
  // 'f' (0x66) gives symbols 25 and 32, "Zg", then "==" if the variant pads.
  uint32_t v = byteAt(i) << 16;
  if (rest == 2) v |= byteAt(i + 1) << 8;
  out += codec.alphabet[(v >> 18) & 0x3F];
  out += codec.alphabet[(v >> 12) & 0x3F];
  if (rest == 2) {
    out += codec.alphabet[(v >> 6) & 0x3F];
    if (codec.padded) out += '=';
  } else if (codec.padded) {
    out += "==";
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Variant variant) {
  const Base64Codec& codec = codecFor(variant);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t pos = 0;
  // Each successful call moves pos forward by at least one character, so the loop ends.
  while (pos < text.size()) {
    if (auto st = decodeGroup(codec, text, &pos, out); !st) return Unexpected(st.error());
  }
  return out;
}

std::string PercentEncode(std::string_view text, PercentMode mode) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Space must be tested before needsEscape, which would turn it into %20; that is what the
    // other mode writes. A literal '+' is escaped in a query component, so the two stay distinct.
    if (c == ' ' && mode == PercentMode::kQueryComponent) {
      out += '+';
    } else if (needsEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view text, PercentMode mode) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '%') {
      // The bounds test comes first so that both digits exist before they are read. The error
      // quotes at most three bytes from the '%', which keeps within what quoteShort can handle.
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
        std::string_view bad = text.substr(i, 3);
        return Unexpected(Error("invalid URL escape " + quoteShort(bad)));
      }
      out += static_cast<char>((hexValue(text[i + 1]) << 4) | hexValue(text[i + 2]));
      i += 3;
      continue;
    }
    // '+' stands for a space only in a query component, mirroring PercentEncode; in the other mode
    // it is an ordinary character.
    out += (c == '+' && mode == PercentMode::kQueryComponent) ? ' ' : c;
    ++i;
  }
  return out;
}

}  // namespace qmhub
