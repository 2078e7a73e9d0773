/*
 * Turns GraphQL source text into tokens, one for each successful call of Next. Next skips ignored
 * characters, counts the token against the limit, then makes a punctuator or name itself or passes
 * the start offset to number, string or blockString. They share the cursor at_, which moves
 * forward past what was read. A token keeps its source spelling in text and, for names, numbers
 * and strings, its resolved content in value. PosAt turns byte offsets into line and column, and a
 * failure is returned as an error carrying that place.
 */
#include "graphql/lexer.h"

#include <fmt/format.h>

#include "kit/utf8.h"

namespace qmhub::graphql::internal {

namespace {

// Plain ASCII comparisons, so the answer does not depend on the locale, and a byte of a multi-byte
// character is never part of a name.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameContinue(char c) { return isNameStart(c) || isDigit(c); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the line holds only spaces and tabs.
bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The value of a block string from its raw text between the quotes (with
// \""" already resolved): the common indentation of every line but the
// first removed, leading and trailing blank lines dropped.
std::string blockValue(std::string_view raw) {
  // For the raw lines "", "    a", "      b" and "  ", the common indentation is 4, which leaves
  // "", "a", "  b" and "". Dropping the blank ends gives "a\n  b". A text of blank lines alone
  // gives the empty string.
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' || raw[i] == '\r') {
      lines.push_back(raw.substr(from, i - from));
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      from = i + 1;
    }
  }
  lines.push_back(raw.substr(from));
  size_t common = std::string_view::npos;
  // The first line begins right after the quotes, so its indentation says nothing about the block
  // and is neither counted nor removed. Blank lines are skipped, or a short one would shrink the
  // common value.
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t indent = lines[i].find_first_not_of(" \t");
    if (indent == std::string_view::npos) continue;
    if (indent < common) common = indent;
  }
  if (common != std::string_view::npos) {
    for (size_t i = 1; i < lines.size(); ++i) {
      // Only a blank line can be shorter than common; the min keeps remove_prefix within it.
      lines[i].remove_prefix(std::min(common, lines[i].size()));
    }
  }
  size_t first = 0, last = lines.size();
  while (first < last && blank(lines[first])) ++first;
  while (last > first && blank(lines[last - 1])) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    // Lines are joined with '\n' whichever line end the source used.
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Strings are named by kind alone, so their content, which may be long, stays out of the result.
// Punctuation falls to the default, where text is the mark itself.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEof:
      return "<EOF>";
    case Tok::kName:
      return fmt::format("Name \"{}\"", t.text);
    case Tok::kInt:
      return fmt::format("Int \"{}\"", t.text);
    case Tok::kFloat:
      return fmt::format("Float \"{}\"", t.text);
    case Tok::kString:
    case Tok::kBlockString:
      return "String";
    default:
      return fmt::format("\"{}\"", t.text);
  }
}

// Remembers how far it has counted and goes on from there, so the growing start offsets that Next
// asks for cost one pass over the text in total. An offset behind scanned_ starts again from the
// top. Columns count bytes, so a two-byte character takes two.
Pos Lexer::PosAt(size_t offset) const {
  if (offset < scanned_) {
    line_ = 1;
    line_start_ = 0;
    scanned_ = 0;
  }
  offset = std::min(offset, src_.size());
  for (size_t i = scanned_; i < offset; ++i) {
    char c = src_[i];
    // "\r\n" is one line end: the '\r' counts the line, and the '\n' after it only moves the line
    // start. Looking back into src_ keeps this right when an earlier call stopped between the two.
    if (c == '\r' || (c == '\n' && !(i > 0 && src_[i - 1] == '\r'))) ++line_;
    if (c == '\r' || c == '\n') line_start_ = i + 1;
  }
  scanned_ = offset;
  return Pos{.line = line_, .column = static_cast<int>(offset - line_start_) + 1};
}

Error Lexer::errorAt(size_t offset, std::string_view what) const {
  Pos p = PosAt(offset);
  return Error(fmt::format("graphql: {}:{}: {}", p.line, p.column, what));
}

Result<Token> Lexer::Next() {
  // Ignored: the byte order mark, white space, line ends, commas, comments.
  while (at_ < src_.size()) {
    char c = src_[at_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
      ++at_;
    } else if (c == '#') {
      while (at_ < src_.size() && src_[at_] != '\n' && src_[at_] != '\r') ++at_;
    } else if (src_.substr(at_).starts_with("\xEF\xBB\xBF")) {
      // A byte order mark is skipped wherever a token could start, not just at the head of the
      // text.
      at_ += 3;
    } else {
      break;
    }
  }
  if (at_ >= src_.size()) {
    return Token{.kind = Tok::kEof, .text = {}, .value = {}, .pos = PosAt(src_.size())};
  }
  // The end of the text has already returned above, so it is not counted: a limit of 3 admits
  // three tokens and refuses the fourth.
  if (++tokens_ > limits_.max_tokens) {
    return Unexpected(
        errorAt(at_, fmt::format("document has more than {} tokens", limits_.max_tokens)));
  }
  size_t start = at_;
  char c = src_[at_];
  auto punct = [&](Tok k, size_t n) -> Result<Token> {
    at_ += n;
    return Token{.kind = k, .text = src_.substr(start, n), .value = {}, .pos = PosAt(start)};
  };
  switch (c) {
    case '!':
      return punct(Tok::kBang, 1);
    case '$':
      return punct(Tok::kDollar, 1);
    case '&':
      return punct(Tok::kAmp, 1);
    case '(':
      return punct(Tok::kParenL, 1);
    case ')':
      return punct(Tok::kParenR, 1);
    case ':':
      return punct(Tok::kColon, 1);
    case '=':
      return punct(Tok::kEquals, 1);
    case '@':
      return punct(Tok::kAt, 1);
    case '[':
      return punct(Tok::kBracketL, 1);
    case ']':
      return punct(Tok::kBracketR, 1);
    case '{':
      return punct(Tok::kBraceL, 1);
    case '|':
      return punct(Tok::kPipe, 1);
    case '}':
      return punct(Tok::kBraceR, 1);
    case '.':
      if (src_.substr(at_).starts_with("...")) return punct(Tok::kSpread, 3);
      return Unexpected(errorAt(at_, "unexpected \".\" (a spread is \"...\")"));
    case '"':
      // Must be tested before string, which would read the first two quotes as an empty string.
      if (src_.substr(at_).starts_with("\"\"\"")) return blockString(start);
      return string(start);
    default:
      break;
  }
  if (isNameStart(c)) {
    while (at_ < src_.size() && isNameContinue(src_[at_])) ++at_;
    auto text = src_.substr(start, at_ - start);
    // Keywords, true, false and null come out as names too; nothing here tells them apart.
    return Token{.kind = Tok::kName, .text = text, .value = std::string(text), .pos = PosAt(start)};
  }
  if (c == '-' || isDigit(c)) return number(start);
  if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
    return Unexpected(errorAt(at_, fmt::format("invalid character U+{:04X}", int(c))));
  }
  if (static_cast<unsigned char>(c) >= 0x80) {
    auto [r, n] = DecodeRune(src_.substr(at_));
    (void)n;
    return Unexpected(errorAt(at_, fmt::format("unexpected character U+{:04X}", uint32_t(r))));
  }
  return Unexpected(errorAt(at_, fmt::format("unexpected character \"{}\"", c)));
}

bool Lexer::copyRune(std::string& out) {
  auto [r, n] = DecodeRune(src_.substr(at_));
  // A real U+FFFD in the source is three bytes wide, so only a width of 1 or less marks bad input.
  // On failure at_ has not moved, and the caller's error points at the bad byte.
  if (r == kRuneError && n <= 1) return false;
  out.append(src_.substr(at_, n));
  at_ += n;
  return true;
}

// Checks the spelling and keeps it as text; nothing is converted, so a number too large for any
// machine type still passes. A fraction or an exponent makes it a float: "1e3" is kFloat.
Result<Token> Lexer::number(size_t start) {
  bool is_float = false;
  if (src_[at_] == '-') ++at_;
  if (at_ >= src_.size() || !isDigit(src_[at_])) {
    return Unexpected(errorAt(at_, "invalid number: expected a digit"));
  }
  if (src_[at_] == '0') {
    ++at_;
    if (at_ < src_.size() && isDigit(src_[at_])) {
      return Unexpected(errorAt(at_, "invalid number: unexpected digit after 0"));
    }
  } else {
    while (at_ < src_.size() && isDigit(src_[at_])) ++at_;
  }
  if (at_ < src_.size() && src_[at_] == '.') {
    is_float = true;
    ++at_;
    if (at_ >= src_.size() || !isDigit(src_[at_])) {
      return Unexpected(errorAt(at_, "invalid number: expected a digit after \".\""));
    }
    while (at_ < src_.size() && isDigit(src_[at_])) ++at_;
  }
  if (at_ < src_.size() && (src_[at_] == 'e' || src_[at_] == 'E')) {
    is_float = true;
    ++at_;
    if (at_ < src_.size() && (src_[at_] == '+' || src_[at_] == '-')) ++at_;
    if (at_ >= src_.size() || !isDigit(src_[at_])) {
      return Unexpected(errorAt(at_, "invalid number: expected a digit in the exponent"));
    }
    while (at_ < src_.size() && isDigit(src_[at_])) ++at_;
  }
  // Without this check "12abc" would split into 12 and abc, and "0x10" into 0 and x10.
  if (at_ < src_.size() && (src_[at_] == '.' || isNameStart(src_[at_]))) {
    return Unexpected(errorAt(at_, fmt::format("invalid number: unexpected \"{}\"", src_[at_])));
  }
  auto text = src_.substr(start, at_ - start);
  return Token{.kind = is_float ? Tok::kFloat : Tok::kInt,
               .text = text,
               .value = std::string(text),
               .pos = PosAt(start)};
}

Result<Token> Lexer::string(size_t start) {
  ++at_;  // the opening quote
  std::string value;
  while (true) {
    // The error names the opening quote, since the end of the text or line says little about where
    // the string began.
    if (at_ >= src_.size()) return Unexpected(errorAt(start, "unterminated string"));
    char c = src_[at_];
    if (c == '\n' || c == '\r') return Unexpected(errorAt(start, "unterminated string"));
    if (c == '"') {
      ++at_;
      break;
    }
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return Unexpected(errorAt(at_, fmt::format("invalid character U+{:04X} in string", int(c))));
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (!copyRune(value)) return Unexpected(errorAt(at_, "invalid UTF-8 in string"));
      continue;
    }
    if (c != '\\') {
      value += c;
      ++at_;
      continue;
    }
    // Kept so that errors point at the backslash, as at_ moves on while the escape is read.
    size_t esc = at_;
    ++at_;
    if (at_ >= src_.size()) return Unexpected(errorAt(start, "unterminated string"));
    char e = src_[at_++];
    switch (e) {
      case '"':
        value += '"';
        break;
      case '\\':
        value += '\\';
        break;
      case '/':
        value += '/';
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'u': {
        // \uXXXX, \u{X...}; a surrogate pair written as two \uXXXX joins.
        auto readCode = [&]() -> std::optional<uint32_t> {
          uint32_t code = 0;
          if (at_ < src_.size() && src_[at_] == '{') {
            ++at_;
            int digits = 0;
            while (at_ < src_.size() && src_[at_] != '}') {
              int h = hexValue(src_[at_]);
              if (h < 0 || ++digits > 8) return std::nullopt;
              code = code * 16 + static_cast<uint32_t>(h);
              // Checked after every digit, so code stays at or below 0x10FFFF before the next
              // multiplication by 16 and cannot overflow 32 bits. The digit count also bounds
              // leading zeros, which leave code at 0.
              if (code > 0x10FFFF) return std::nullopt;
              ++at_;
            }
            if (at_ >= src_.size() || digits == 0) return std::nullopt;
            ++at_;
            return code;
          }
          for (int i = 0; i < 4; ++i) {
            if (at_ >= src_.size()) return std::nullopt;
            int h = hexValue(src_[at_]);
            if (h < 0) return std::nullopt;
            code = code * 16 + static_cast<uint32_t>(h);
            ++at_;
          }
          return code;
        };
        auto code = readCode();
        if (!code) return Unexpected(errorAt(esc, "invalid unicode escape in string"));
        if (*code >= 0xD800 && *code <= 0xDBFF) {
          // A leading surrogate must be followed by a trailing one.
          if (src_.substr(at_).starts_with("\\u")) {
            at_ += 2;
            auto low = readCode();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              return Unexpected(errorAt(esc, "invalid unicode escape in string"));
            }
          } else {
            return Unexpected(errorAt(esc, "invalid unicode escape in string"));
          }
        } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
          return Unexpected(errorAt(esc, "invalid unicode escape in string"));
        }
        // Surrogates have been joined or refused by now and readCode bounds the value, so code is
        // one that UTF-8 can encode.
        AppendRune(value, static_cast<char32_t>(*code));
        break;
      }
      default:
        return Unexpected(errorAt(esc, fmt::format("invalid escape \"\\{}\" in string", e)));
    }
  }
  return Token{.kind = Tok::kString,
               .text = src_.substr(start, at_ - start),
               .value = std::move(value),
               .pos = PosAt(start)};
}

Result<Token> Lexer::blockString(size_t start) {
  at_ += 3;
  std::string raw;
  while (true) {
    if (at_ >= src_.size()) return Unexpected(errorAt(start, "unterminated block string"));
    if (src_.substr(at_).starts_with("\"\"\"")) {
      at_ += 3;
      break;
    }
    // The only escape in a block string; any other backslash is copied as it stands, so \n stays
    // two characters.
    if (src_.substr(at_).starts_with("\\\"\"\"")) {
      raw += "\"\"\"";
      at_ += 4;
      continue;
    }
    char c = src_[at_];
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return Unexpected(
          errorAt(at_, fmt::format("invalid character U+{:04X} in block string", int(c))));
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (!copyRune(raw)) return Unexpected(errorAt(at_, "invalid UTF-8 in block string"));
      continue;
    }
    raw += c;
    ++at_;
  }
  return Token{.kind = Tok::kBlockString,
               .text = src_.substr(start, at_ - start),
               .value = blockValue(raw),
               .pos = PosAt(start)};
}

}  // namespace qmhub::graphql::internal
