/*
 * Turns a module text into a flat vector of tokens in one forward pass. Lex builds a Lexer for one
 * source and calls Run, which skips white space and comments, stamps the next token with its
 * position and picks a scanner by its first character. The scanners share pos_, line_ and col_ and
 * move forward through advance, so positions stay in step with the text. The first error ends the
 * pass, and no tokens are returned with it.
 */
#include "rego/lexer.h"

#include <fmt/format.h>

#include "kit/utf8.h"

namespace qmhub::rego::internal {

// Operators and brackets fall to the default case and print their own text, so punct has to fill
// text for them. A string is named without its content, which may be long or span lines.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEof:
      return "end of file";
    case Tok::kIdent:
      return fmt::format("identifier {}", t.text);
    case Tok::kInt:
    case Tok::kFloat:
      return fmt::format("number {}", t.text);
    case Tok::kString:
      return "string";
    default:
      return fmt::format("`{}`", t.text);
  }
}

namespace {

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }

// Keeps views, a reference and a pointer, so the context, file name, source and comment vector
// must outlive it. Run never resets pos_, so one object serves one pass.
class Lexer {
 public:
  Lexer(const Context& ctx, std::string_view file, std::string_view src,
        std::vector<Comment>* comments)
      : ctx_(ctx), file_(file), src_(src), comments_(comments) {}

  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    // True at the start, so the first token counts as beginning a line although no line break
    // precedes it.
    bool nl = true;
    while (true) {
      // The outer loop turns once per token, so the context is asked at every 1024th token; blanks
      // and comments add no steps.
      if ((++steps_ & 1023) == 0 && ctx_.Done()) {
        return Unexpected(Errorf("{}: {}", file_, ctx_.Err()));
      }
      // White space and comments.
      while (pos_ < src_.size()) {
        char c = src_[pos_];
        if (c == '\n') {
          nl = true;
          advance();
        } else if (c == ' ' || c == '\t' || c == '\r') {
          advance();
        } else if (c == '#') {
          // The position is taken before advance so that it names the `#`. The comment ends in
          // front of its line break, which the loop then reads as white space and records in nl.
          Comment cm{.line = line_, .col = col_, .text = {}};
          advance();
          size_t start = pos_;
          while (pos_ < src_.size() && src_[pos_] != '\n') advance();
          if (comments_) {
            cm.text = std::string(src_.substr(start, pos_ - start));
            comments_->push_back(std::move(cm));
          }
        } else {
          break;
        }
      }
      Token t;
      t.line = line_;
      t.col = col_;
      // nl is read and cleared once per token. Only the white space loop sets it again, so a line
      // break inside a raw string does not mark the token after the string.
      t.newline_before = nl;
      nl = false;
      if (pos_ >= src_.size()) {
        t.kind = Tok::kEof;
        out.push_back(std::move(t));
        return out;
      }
      char c = src_[pos_];
      if (isIdentStart(c)) {
        size_t start = pos_;
        while (pos_ < src_.size() && isIdentChar(src_[pos_])) advance();
        t.kind = Tok::kIdent;
        t.text = std::string(src_.substr(start, pos_ - start));
      } else if (isDigit(c)) {
        if (auto st = number(t); !st) return Unexpected(st.error());
      } else if (c == '"') {
        if (auto st = quoted(t); !st) return Unexpected(st.error());
      } else if (c == '`') {
        // No escapes are read here: a backslash is plain text and line breaks are allowed. The one
        // failure is reaching the end of the source, reported at the opening backquote.
        advance();
        size_t start = pos_;
        while (pos_ < src_.size() && src_[pos_] != '`') advance();
        if (pos_ >= src_.size()) return fail(t.line, t.col, "raw string not terminated");
        t.kind = Tok::kString;
        t.text = std::string(src_.substr(start, pos_ - start));
        advance();
      } else {
        if (auto st = punct(t); !st) return Unexpected(st.error());
      }
      out.push_back(std::move(t));
    }
  }

 private:
  // Moves one byte and needs pos_ < src_.size(). Columns count code points, because UTF-8
  // continuation bytes (10xxxxxx) leave col_ alone: `é`, the bytes C3 A9, adds one column while
  // pos_ grows by two.
  void advance() {
    if (src_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else if ((static_cast<unsigned char>(src_[pos_]) & 0xC0) != 0x80) {
      ++col_;
    }
    ++pos_;
  }

  std::unexpected<Error> fail(int line, int col, std::string_view what) const {
    return Unexpected(Errorf("{}:{}:{}: {}", file_, line, col, what));
  }

  // A fraction or an exponent makes the token a kFloat, so `1e3` is one although its value is
  // whole. text keeps the spelling for the parser to convert. A sign is never part of it, since
  // `-` is a token of its own.
  Status number(Token& t) {
    size_t start = pos_;
    bool is_float = false;
    while (pos_ < src_.size() && isDigit(src_[pos_])) advance();
    // A dot belongs to the number only when a digit follows: `1.5` is one token, while `1.x` gives
    // `1` and leaves the dot to punct.
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && isDigit(src_[pos_ + 1])) {
      is_float = true;
      advance();
      while (pos_ < src_.size() && isDigit(src_[pos_])) advance();
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      size_t save = pos_;
      int sl = line_, sc = col_;
      advance();
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) advance();
      if (pos_ < src_.size() && isDigit(src_[pos_])) {
        is_float = true;
        while (pos_ < src_.size() && isDigit(src_[pos_])) advance();
      } else {
        // Without exponent digits the scan goes back to the `e`, so the letter check below sees it
        // and rejects `1e+`, which would otherwise pass as a number.
        pos_ = save;
        line_ = sl;
        col_ = sc;
      }
    }
    if (pos_ < src_.size() && isIdentStart(src_[pos_])) {
      return fail(t.line, t.col, "invalid number: a letter follows the digits");
    }
    t.kind = is_float ? Tok::kFloat : Tok::kInt;
    t.text = std::string(src_.substr(start, pos_ - start));
    return Ok();
  }

  // Reads exactly four hex digits, each shifting the sum by 16: `00e9` gives 0, 0, 14, 233. Errors
  // point at the character that is not a digit.
  Status hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= src_.size()) return fail(line_, col_, "string not terminated");
      char c = src_[pos_];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return fail(line_, col_, "invalid \\u escape in string");
      }
      out = out * 16 + d;
      advance();
    }
    return Ok();
  }

  // Starts on the opening quote and leaves pos_ after the closing one. Bytes other than a
  // backslash are copied as they stand, so UTF-8 text passes through unchanged.
  Status quoted(Token& t) {
    advance();
    std::string s;
    while (true) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') {
        return fail(t.line, t.col, "string not terminated");
      }
      char c = src_[pos_];
      if (c == '"') {
        advance();
        break;
      }
      if (c != '\\') {
        s += c;
        advance();
        continue;
      }
      // Kept from before the backslash, so that an unknown escape is reported where it begins.
      int el = line_, ec = col_;
      advance();
      if (pos_ >= src_.size()) return fail(t.line, t.col, "string not terminated");
      char e = src_[pos_];
      advance();
      switch (e) {
        case '"':
          s += '"';
          break;
        case '\\':
          s += '\\';
          break;
        case '/':
          s += '/';
          break;
        case 'b':
          s += '\b';
          break;
        case 'f':
          s += '\f';
          break;
        case 'n':
          s += '\n';
          break;
        case 'r':
          s += '\r';
          break;
        case 't':
          s += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (auto st = hex4(cp); !st) return st;
          if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 1 < src_.size() && src_[pos_] == '\\' &&
              src_[pos_ + 1] == 'u') {
            advance();
            advance();
            uint32_t lo;
            if (auto st = hex4(lo); !st) return st;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              AppendRune(s, 0xFFFD);
              cp = lo;
            }
          }
          // A surrogate without its partner is no character and has no valid UTF-8 form, so it
          // turns into U+FFFD instead of an error.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          AppendRune(s, cp);
          break;
        }
        default:
          return fail(el, ec, fmt::format("invalid escape \\{} in string", e));
      }
    }
    t.kind = Tok::kString;
    t.text = std::move(s);
    return Ok();
  }

  Status punct(Token& t) {
    char c = src_[pos_];
    // The zero byte at the end of the source matches none of the second characters below, so a
    // final `:` or `<` is read as the short operator.
    char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    auto two = [&](Tok k, const char* text) {
      advance();
      advance();
      t.kind = k;
      t.text = text;
      return Ok();
    };
    auto one = [&](Tok k) {
      t.kind = k;
      t.text = std::string(1, c);
      advance();
      return Ok();
    };
    switch (c) {
      case ':':
        return n == '=' ? two(Tok::kAssign, ":=") : one(Tok::kColon);
      case '=':
        return n == '=' ? two(Tok::kEq, "==") : one(Tok::kUnify);
      case '!':
        if (n == '=') return two(Tok::kNe, "!=");
        break;
      case '<':
        return n == '=' ? two(Tok::kLe, "<=") : one(Tok::kLt);
      case '>':
        return n == '=' ? two(Tok::kGe, ">=") : one(Tok::kGt);
      case '.':
        return one(Tok::kDot);
      case ',':
        return one(Tok::kComma);
      case ';':
        return one(Tok::kSemi);
      case '+':
        return one(Tok::kPlus);
      case '-':
        return one(Tok::kMinus);
      case '*':
        return one(Tok::kStar);
      case '/':
        return one(Tok::kSlash);
      case '%':
        return one(Tok::kPercent);
      case '|':
        return one(Tok::kPipe);
      case '&':
        return one(Tok::kAmp);
      case '(':
        return one(Tok::kLParen);
      case ')':
        return one(Tok::kRParen);
      case '[':
        return one(Tok::kLBracket);
      case ']':
        return one(Tok::kRBracket);
      case '{':
        return one(Tok::kLBrace);
      case '}':
        return one(Tok::kRBrace);
      default:
        break;
    }
    // Decoding the whole rune lets the message name a non-ASCII character by its code point, not
    // by its first byte. Control characters are shown the same way; other ASCII appears as itself.
    auto [r, size] = DecodeRune(src_.substr(pos_));
    (void)size;
    if (r < 0x20 || r == 0x7F || r > 0x7E) {
      return fail(t.line, t.col,
                  fmt::format("unexpected character U+{:04X}", static_cast<uint32_t>(r)));
    }
    return fail(t.line, t.col, fmt::format("unexpected character {}", c));
  }

  const Context& ctx_;
  std::string_view file_;
  std::string_view src_;
  std::vector<Comment>* comments_;
  size_t pos_ = 0;
  int line_ = 1;
  int col_ = 1;
  uint64_t steps_ = 0;
};

}  // namespace

Result<std::vector<Token>> Lex(const Context& ctx, std::string_view file, std::string_view source,
                               std::vector<Comment>* comments) {
  return Lexer(ctx, file, source, comments).Run();
}

}  // namespace qmhub::rego::internal
