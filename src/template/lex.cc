/*
 * Cuts template source into the tokens that the parser reads. Lex runs a Lexer over the source
 * once: Run alternates between copying plain text up to the next "{{" and handing the action to
 * lexAction, which answers where to go on and whether the following text loses its leading blanks.
 * Inside an action, blanks become tokens of their own and quoted strings are read whole, so a "}}"
 * inside one does not close the action. The first error ends the run and carries the template name
 * and position; otherwise the list closes with a kEOF token.
 */
#include "template/lex.h"

#include <algorithm>

#include <fmt/format.h>

#include "kit/text.h"
#include "kit/utf8.h"

namespace qmhub::tmpl::internal {
namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Letters, digits and '_' make names; bytes of non-ASCII characters count
// as letters so that names may use any script.
bool isAlnum(char c) {
  // Plain char may be signed, in which case non-ASCII bytes are negative; the unsigned copy makes
  // the test for 0x80 and up work.
  const auto b = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || b >= 0x80;
}
// Answers -1 for anything that is not a hex digit. Callers with a smaller base check the result
// against it themselves.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Good for one Run, which moves the tokens out. It keeps views of the name and source, so both
// must outlive it.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {
    // Records every line feed up front, in ascending order, so that posOf can find a line by
    // binary search.
    for (size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\n') newlines_.push_back(i);
    }
  }

  Result<std::vector<Token>> Run() {
    size_t i = 0;
    bool trim_next = false;
    // The equality lets a source that ends right after an action go round once more with empty
    // text and leave through the break below. An empty source yields just kEOF.
    while (i <= src_.size()) {
      const size_t open = src_.find(kLeft, i);
      std::string_view text = src_.substr(i, open == std::string_view::npos ? src_.npos : open - i);
      size_t text_at = i;
      // Trimming moves text_at along, so the token's position is that of its first remaining
      // character.
      if (trim_next) {
        const size_t before = text.size();
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
        text_at += before - text.size();
      }
      if (open == std::string_view::npos) {
        if (!text.empty()) emit(Tok::kText, std::string(text), text_at);
        break;
      }
      size_t body = open + kLeft.size();
      // A left trim strips the text before the action, so the text can only be emitted after this
      // test. "a {{- x -}} b" yields the texts "a" and "b".
      if (hasLeftTrim(body)) {
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
        body += 1;  // the '-'; the blank after it is lexed as space
      }
      if (!text.empty()) emit(Tok::kText, std::string(text), text_at);
      auto end = lexAction(open, body);
      if (!end) return std::unexpected(end.error());
      i = end->first;
      trim_next = end->second;
    }
    emit(Tok::kEOF, "", src_.size());
    return std::move(tokens_);
  }

 private:
  // "{{-" followed by a blank.
  bool hasLeftTrim(size_t at) const {
    // The blank is required because "{{-3}}" is the number -3, not a trim.
    return at + 1 < src_.size() && src_[at] == '-' && isSpace(src_[at + 1]);
  }
  // A blank, '-' and the closing delimiter.
  bool hasRightTrim(size_t at) const {
    return at + 3 < src_.size() && isSpace(src_[at]) && src_[at + 1] == '-' &&
           src_.substr(at + 2, kRight.size()) == kRight;
  }

  Pos posOf(size_t offset) const {
    // Finds the first line feed at or after the offset; those before it give the line. In
    // "ab\ncd", offset 4 has one before it, so the line is 2 and, with the line starting at 3, the
    // column is 1. Lines count from 1, columns from 0 in bytes. A line feed belongs to the line it
    // ends.
    const auto it = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
    const int line = static_cast<int>(it - newlines_.begin()) + 1;
    const size_t line_start = it == newlines_.begin() ? 0 : *(it - 1) + 1;
    return Pos{line, static_cast<int>(offset - line_start)};
  }

  void emit(Tok kind, std::string text, size_t offset) {
    tokens_.push_back(Token{kind, std::move(text), posOf(offset)});
  }

  Error fail(size_t offset, std::string_view reason) const {
    return Error(Where(name_, posOf(offset)) + std::string(reason));
  }

  // Lexes one action whose "{{" is at open and whose content starts at i.
  // Answers the offset after its closing delimiter and whether it asked to
  // trim the text that follows.
  Result<std::pair<size_t, bool>> lexAction(size_t open, size_t i) {
    // A comment is the whole action: {{/* ... */}} with optional trims.
    {
      size_t c = i;
      if (c > open + kLeft.size()) {
        while (c < src_.size() && isSpace(src_[c])) ++c;
      }
      if (src_.substr(c, 2) == "/*") {
        const size_t close = src_.find("*/", c + 2);
        if (close == std::string_view::npos) return std::unexpected(fail(open, "unclosed comment"));
        size_t after = close + 2;
        // Skips the blank, the '-' and the closing delimiter. A blank without the '-' before "}}"
        // is an error.
        if (hasRightTrim(after)) return std::pair{after + 2 + kRight.size(), true};
        if (src_.substr(after, kRight.size()) == kRight) {
          return std::pair{after + kRight.size(), false};
        }
        return std::unexpected(fail(open, "comment not followed by the closing delimiter"));
      }
    }
    emit(Tok::kLeftDelim, "{{", open);
    int parens = 0;
    while (true) {
      if (i >= src_.size()) return std::unexpected(fail(open, "unclosed action"));
      const char c = src_[i];
      // Has to be tested before blanks and numbers, which would otherwise take the blank and the
      // '-' apart. The token is placed at the "}}" itself, two bytes on.
      if (hasRightTrim(i)) {
        emit(Tok::kRightDelim, "}}", i + 2);
        return finishAction(open, i + 2 + kRight.size(), parens, true);
      }
      if (src_.substr(i, kRight.size()) == kRight) {
        emit(Tok::kRightDelim, "}}", i);
        return finishAction(open, i + kRight.size(), parens, false);
      }
      if (isSpace(c)) {
        const size_t start = i;
        while (i < src_.size() && isSpace(src_[i]) && !hasRightTrim(i)) ++i;
        if (i > start) emit(Tok::kSpace, std::string(src_.substr(start, i - start)), start);
        continue;
      }
      switch (c) {
        case '=':
          emit(Tok::kAssign, "=", i++);
          continue;
        case ':':
          if (src_.substr(i, 2) != ":=") return std::unexpected(fail(i, "expected :="));
          emit(Tok::kDeclare, ":=", i);
          i += 2;
          continue;
        case '|':
          emit(Tok::kPipe, "|", i++);
          continue;
        case ',':
          emit(Tok::kComma, ",", i++);
          continue;
        case '(':
          ++parens;
          emit(Tok::kLeftParen, "(", i++);
          continue;
        case ')':
          // A surplus ')' is reported where it stands, while a missing one is noticed by
          // finishAction and reported at the start of the action.
          if (--parens < 0) return std::unexpected(fail(i, "unexpected right parenthesis"));
          emit(Tok::kRightParen, ")", i++);
          continue;
        case '"': {
          auto s = lexQuoted(i);
          if (!s) return std::unexpected(s.error());
          // The token holds the text with its escapes resolved but is placed at the opening quote.
          emit(Tok::kString, std::move(s->first), i);
          i = s->second;
          continue;
        }
        case '`': {
          // Raw strings know no escapes and may contain line feeds, so the next backquote always
          // ends them.
          const size_t close = src_.find('`', i + 1);
          if (close == std::string_view::npos) {
            return std::unexpected(fail(i, "unterminated raw quoted string"));
          }
          emit(Tok::kString, std::string(src_.substr(i + 1, close - i - 1)), i);
          i = close + 1;
          continue;
        }
        case '\'': {
          auto ch = lexChar(i);
          if (!ch) return std::unexpected(ch.error());
          emit(Tok::kChar, std::move(ch->first), i);
          i = ch->second;
          continue;
        }
        case '$': {
          // A lone "$" is a variable too. The name stops at a '.', so "$x.a" gives the variable
          // "$x" and then the field "a".
          size_t j = i + 1;
          while (j < src_.size() && isAlnum(src_[j])) ++j;
          emit(Tok::kVariable, std::string(src_.substr(i, j - i)), i);
          i = j;
          continue;
        }
        case '.':
          if (i + 1 < src_.size() && isDigit(src_[i + 1])) break;  // a number
          if (i + 1 < src_.size() && isAlnum(src_[i + 1])) {
            size_t j = i + 1;
            while (j < src_.size() && isAlnum(src_[j])) ++j;
            // The field's text leaves out the dot, though its position is the dot's. ".a.b" comes
            // out as two field tokens.
            emit(Tok::kField, std::string(src_.substr(i + 1, j - i - 1)), i);
            i = j;
          } else {
            emit(Tok::kDot, ".", i++);
          }
          continue;
        default:
          break;
      }
      // A sign is part of a number only when a digit or '.' follows directly. There is no minus
      // operator, so "- 3" fails as an unexpected character.
      if (isDigit(c) || c == '.' ||
          ((c == '+' || c == '-') && i + 1 < src_.size() &&
           (isDigit(src_[i + 1]) || src_[i + 1] == '.'))) {
        auto n = lexNumber(i);
        if (!n) return std::unexpected(n.error());
        i = *n;
        continue;
      }
      // Digits were taken by the number branch, so a word starts with a letter, '_' or a non-ASCII
      // byte.
      if (isAlnum(c)) {
        size_t j = i;
        while (j < src_.size() && isAlnum(src_[j])) ++j;
        emitWord(std::string(src_.substr(i, j - i)), i);
        i = j;
        continue;
      }
      const auto [r, n] = DecodeRune(src_.substr(i));
      (void)n;
      return std::unexpected(fail(i, fmt::format("unexpected {} in action", QuoteRune(r))));
    }
  }

  Result<std::pair<size_t, bool>> finishAction(size_t open, size_t after, int parens, bool trim) {
    if (parens > 0) return std::unexpected(fail(open, "unclosed left parenthesis"));
    return std::pair{after, trim};
  }

  // A keyword must match the whole word in exact case. The text is kept with the kind, which is
  // how true and false remain distinct under kBool. Names such as and, or and len are ordinary
  // identifiers.
  void emitWord(std::string word, size_t at) {
    struct Keyword {
      std::string_view word;
      Tok kind;
    };
    static constexpr Keyword kKeywords[] = {
        {"if", Tok::kIf},           {"else", Tok::kElse},         {"end", Tok::kEnd},
        {"range", Tok::kRange},     {"with", Tok::kWith},         {"define", Tok::kDefine},
        {"template", Tok::kTemplate}, {"block", Tok::kBlock},     {"break", Tok::kBreak},
        {"continue", Tok::kContinue}, {"true", Tok::kBool},       {"false", Tok::kBool},
        {"nil", Tok::kNil},
    };
    for (const auto& k : kKeywords) {
      if (k.word == word) {
        emit(k.kind, std::move(word), at);
        return;
      }
    }
    emit(Tok::kIdentifier, std::move(word), at);
  }

  // Finds the extent of a number and emits it as written, sign and underscores included, without
  // working out a value. Answers the offset after it.
  Result<size_t> lexNumber(size_t i) {
    const size_t start = i;
    if (src_[i] == '+' || src_[i] == '-') ++i;
    std::string_view digits = "0123456789_";
    char exp_a = 'e', exp_b = 'E';
    if (src_.substr(i, 1) == "0" && i + 1 < src_.size()) {
      const char p = src_[i + 1];
      if (p == 'x' || p == 'X') {
        i += 2;
        digits = "0123456789abcdefABCDEF_";
        // In hex 'e' is a digit, so the exponent is marked by 'p': "0x1Fp-2" reads 1F as digits
        // and -2 as the exponent.
        exp_a = 'p';
        exp_b = 'P';
      } else if (p == 'o' || p == 'O') {
        i += 2;
        digits = "01234567_";
      } else if (p == 'b' || p == 'B') {
        i += 2;
        digits = "01_";
      }
    }
    auto run = [&](std::string_view set) {
      while (i < src_.size() && set.find(src_[i]) != std::string_view::npos) ++i;
    };
    run(digits);
    if (i < src_.size() && src_[i] == '.') {
      ++i;
      run(digits);
    }
    if (i < src_.size() && (src_[i] == exp_a || src_[i] == exp_b)) {
      ++i;
      if (i < src_.size() && (src_[i] == '+' || src_[i] == '-')) ++i;
      run("0123456789_");
    }
    // A letter, digit or '.' left over means the number is malformed, and the whole run goes into
    // the message: "12ab", "0b12" and "1.2.3" fail here instead of splitting into two tokens.
    if (i < src_.size() && (isAlnum(src_[i]) || src_[i] == '.')) {
      size_t j = i;
      while (j < src_.size() && (isAlnum(src_[j]) || src_[j] == '.')) ++j;
      return std::unexpected(
          fail(start, fmt::format("bad number syntax: {}", Quote(src_.substr(start, j - start)))));
    }
    emit(Tok::kNumber, std::string(src_.substr(start, i - start)), start);
    return i;
  }

  // Reads one escape sequence whose backslash is at i. Appends its bytes to
  // out and answers the offset after it; value receives the code point (or
  // byte value) it stands for.
  Result<size_t> readEscape(size_t i, char quote, std::string& out, char32_t& value) {
    if (i + 1 >= src_.size()) return std::unexpected(fail(i, "unterminated escape sequence"));
    const char e = src_[i + 1];
    auto simple = [&](char32_t v) {
      value = v;
      out += static_cast<char>(v);
      return i + 2;
    };
    switch (e) {
      case 'a': return simple('\a');
      case 'b': return simple('\b');
      case 'f': return simple('\f');
      case 'n': return simple('\n');
      case 'r': return simple('\r');
      case 't': return simple('\t');
      case 'v': return simple('\v');
      case '\\': return simple('\\');
      default: break;
    }
    // Only the quote that encloses the text may be escaped, so \' inside a double-quoted string is
    // an unknown escape.
    if (e == quote) return simple(static_cast<char32_t>(quote));
    int count = 0, base = 16;
    bool is_byte = true;
    size_t j = i + 2;
    if (e == 'x') {
      count = 2;
    } else if (e == 'u') {
      count = 4;
      is_byte = false;
    } else if (e == 'U') {
      count = 8;
      is_byte = false;
    } else if (e >= '0' && e <= '7') {
      // Octal escapes have exactly three digits, and the character after the backslash is already
      // the first, so j steps back onto it. \101 gives 1*64 + 0*8 + 1 = 65, an 'A'.
      count = 3;
      base = 8;
      j = i + 1;
    } else {
      return std::unexpected(fail(i, "unknown escape sequence"));
    }
    char32_t v = 0;
    for (int k = 0; k < count; ++k, ++j) {
      // Running off the end counts as a bad digit. The comparison with base also refuses 8 and 9
      // in octal.
      const int d = j < src_.size() ? hexValue(src_[j]) : -1;
      if (d < 0 || d >= base) return std::unexpected(fail(i, "invalid escape sequence"));
      v = v * base + static_cast<char32_t>(d);
    }
    if (is_byte) {
      // Only octal can get here with more, up to \777 = 511; two hex digits end at 255. The value
      // is appended as one raw byte, so several such escapes can together form a UTF-8 character.
      if (v > 0xFF) return std::unexpected(fail(i, "octal escape value above 255"));
      out += static_cast<char>(v);
    } else {
      if (v > kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) {
        return std::unexpected(fail(i, "escape sequence is an invalid character"));
      }
      AppendRune(out, v);
    }
    value = v;
    return j;
  }

  Result<std::pair<std::string, size_t>> lexQuoted(size_t start) {
    std::string out;
    size_t i = start + 1;
    while (true) {
      // A line feed in the source ends the string with an error at its opening quote, so a
      // forgotten quote does not swallow the lines below.
      if (i >= src_.size() || src_[i] == '\n') {
        return std::unexpected(fail(start, "unterminated quoted string"));
      }
      const char c = src_[i];
      if (c == '"') return std::pair{std::move(out), i + 1};
      if (c == '\\') {
        char32_t ignored;
        auto next = readEscape(i, '"', out, ignored);
        if (!next) return std::unexpected(next.error());
        i = *next;
        continue;
      }
      out += c;
      ++i;
    }
  }

  // A character constant: its UTF-8 form (the parser turns it into the code
  // point).
  Result<std::pair<std::string, size_t>> lexChar(size_t start) {
    size_t i = start + 1;
    char32_t r;
    std::string bytes;
    if (i < src_.size() && src_[i] == '\\') {
      auto next = readEscape(i, '\'', bytes, r);
      if (!next) return std::unexpected(next.error());
      i = *next;
    } else if (i < src_.size() && src_[i] != '\'' && src_[i] != '\n') {
      const auto [cp, n] = DecodeRune(src_.substr(i));
      r = cp;
      i += n;
    } else {
      return std::unexpected(fail(start, "malformed character constant"));
    }
    // Exactly one character is allowed: 'ab' fails here, while '' has already failed above as
    // malformed.
    if (i >= src_.size() || src_[i] != '\'') {
      return std::unexpected(fail(start, "unterminated character constant"));
    }
    std::string text;
    // Encodes the code point anew instead of using bytes, so '\xE9' yields the two-byte form of
    // U+00E9 and not a lone byte that the parser could not decode.
    AppendRune(text, r);
    return std::pair{std::move(text), i + 1};
  }

  std::string_view name_;
  std::string_view src_;
  std::vector<size_t> newlines_;
  std::vector<Token> tokens_;
};

}  // namespace

std::string Where(std::string_view name, Pos pos) {
  // Ends in a colon and a blank so that a reason can follow directly, as in "main:2:1: unclosed
  // action".
  return fmt::format("{}:{}:{}: ", name, pos.line, pos.col);
}

Result<std::vector<Token>> Lex(std::string_view name, std::string_view src) {
  return Lexer(name, src).Run();
}

}  // namespace qmhub::tmpl::internal
