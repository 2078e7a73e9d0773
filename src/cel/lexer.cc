/*
 * Turns expression source text into tokens in one forward pass. Lex builds a Lexer whose run loop
 * skips blanks and comments, notes the position and lets next pick a routine by the first
 * character. The routines share one cursor with its line and column, and move it only through
 * advance, which also checks the UTF-8. The first error is thrown as a LexError, and run catches
 * it and records it as an issue, so a failed pass still returns the tokens read before it plus a
 * closing one.
 */
#include "cel/lexer.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "kit/text.h"

namespace qmhub::cel::internal {

namespace {

// The lexer still emits these words as kIdent; only IsReserved consults the table, so a caller has
// to ask.
constexpr std::array<std::string_view, 17> kReserved = {
    "as",     "break",     "const",   "continue", "else", "for",  "function", "if",   "import",
    "let",    "loop",      "package", "namespace", "return", "var", "void",   "while"};

bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is
// not valid UTF-8.
int runeLength(std::string_view s, size_t i, char32_t* out) {
  // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the ASCII
  // test below.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of input is invalid, and the loop below must not read past it.
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point for each length, indexed by len, to reject overlong forms: C0 AF decodes
  // to 0x2F, which is below 0x80. Surrogates and values above 0x10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

// Does no range check; callers pass values already known to be valid code points. For example 0xE9
// becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unwinds from any depth of the lexing routines to run, the one place that catches it.
struct LexError {
  Position pos;
  std::string message;
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> run(Issues& issues) {
    std::vector<Token> out;
    try {
      while (true) {
        skipSpace();
        Token t;
        // Taken after the blanks are skipped and before next moves the cursor. The routines never
        // set pos, but they read it when reporting errors.
        t.pos = here();
        if (i_ >= src_.size()) {
          t.kind = Tok::kEof;
          out.push_back(std::move(t));
          break;
        }
        next(t);
        out.push_back(std::move(t));
      }
    } catch (const LexError& e) {
      // The token being read when the error struck is dropped, since it is pushed only after next
      // returns.
      issues.Add(e.pos, e.message);
      Token eof;
      eof.pos = e.pos;
      out.push_back(std::move(eof));
    }
    return out;
  }

 private:
  // The column counts code points from 1 and the offset counts bytes from 0: after two "é" the
  // column is 3 and the offset 4.
  Position here() const { return {line_, col_, static_cast<int>(i_)}; }

  [[noreturn]] void fail(Position pos, std::string message) {
    throw LexError{pos, std::move(message)};
  }

  // Yields '\0' past the end, so lookahead needs no bounds check. A real NUL in the source looks
  // the same, so code that must tell them apart compares i_ with the size.
  char peek(size_t ahead = 0) const {
    return i_ + ahead < src_.size() ? src_[i_ + ahead] : '\0';
  }

  // Advances over one code point, keeping line and column.
  char32_t advance() {
    // Needs input left at i_, because runeLength reads the first byte unchecked. On bad UTF-8 the
    // cursor has not moved yet, so the error points at the offending byte.
    char32_t cp = 0;
    int len = runeLength(src_, i_, &cp);
    if (len == 0) fail(here(), "invalid UTF-8 in expression");
    i_ += len;
    // Only '\n' starts a line, so "\r\n" counts once.
    if (cp == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    return cp;
  }

  // A comment stops before its newline, which the next round consumes as a blank. Comment text
  // goes through advance as well, so invalid UTF-8 there is still an error.
  void skipSpace() {
    while (i_ < src_.size()) {
      char c = src_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        advance();
      } else if (c == '/' && peek(1) == '/') {
        while (i_ < src_.size() && src_[i_] != '\n') advance();
      } else {
        break;
      }
    }
  }

  // Expects at least one character left, and fills in kind and, for names and literals, text.
  void next(Token& t) {
    char c = peek();
    if (isIdentStart(c)) {
      // Must come before the identifier scan, or b"x" would lex as the identifier b followed by a
      // string.
      if (stringPrefix()) return lexString(t);
      size_t start = i_;
      while (isIdentStart(peek()) || isDigit(peek())) advance();
      // The whole word is read before it is compared, so "index" is an identifier and not "in"
      // plus a rest.
      t.text = std::string(src_.substr(start, i_ - start));
      if (t.text == "true") {
        t.kind = Tok::kTrue;
      } else if (t.text == "false") {
        t.kind = Tok::kFalse;
      } else if (t.text == "null") {
        t.kind = Tok::kNull;
      } else if (t.text == "in") {
        t.kind = Tok::kIn;
      } else {
        t.kind = Tok::kIdent;
      }
      return;
    }
    // A dot starts a number only when a digit follows, as in ".5"; otherwise it becomes kDot
    // below.
    if (isDigit(c) || (c == '.' && isDigit(peek(1)))) return lexNumber(t);
    if (c == '"' || c == '\'') return lexString(t);
    if (c == '`') return lexQuotedIdent(t);
    // Consumes the first character, then takes the longer operator if the second follows directly:
    // "<=" gives kLe, "<" alone kLt.
    auto two = [&](char second, Tok yes, Tok no) {
      advance();
      if (peek() == second) {
        advance();
        t.kind = yes;
      } else {
        t.kind = no;
      }
    };
    switch (c) {
      case '(': advance(); t.kind = Tok::kLParen; return;
      case ')': advance(); t.kind = Tok::kRParen; return;
      case '[': advance(); t.kind = Tok::kLBracket; return;
      case ']': advance(); t.kind = Tok::kRBracket; return;
      case '{': advance(); t.kind = Tok::kLBrace; return;
      case '}': advance(); t.kind = Tok::kRBrace; return;
      case '.': advance(); t.kind = Tok::kDot; return;
      case ',': advance(); t.kind = Tok::kComma; return;
      case ':': advance(); t.kind = Tok::kColon; return;
      case '?': advance(); t.kind = Tok::kQuestion; return;
      case '+': advance(); t.kind = Tok::kPlus; return;
      case '-': advance(); t.kind = Tok::kMinus; return;
      case '*': advance(); t.kind = Tok::kStar; return;
      case '/': advance(); t.kind = Tok::kSlash; return;
      case '%': advance(); t.kind = Tok::kPercent; return;
      case '!': two('=', Tok::kNe, Tok::kNot); return;
      case '<': two('=', Tok::kLe, Tok::kLt); return;
      case '>': two('=', Tok::kGe, Tok::kGt); return;
      // A single '=', '&' or '|' is no token, so these cases break out to the error below.
      case '=':
        if (peek(1) == '=') {
          advance();
          advance();
          t.kind = Tok::kEq;
          return;
        }
        break;
      case '&':
        if (peek(1) == '&') {
          advance();
          advance();
          t.kind = Tok::kAnd;
          return;
        }
        break;
      case '|':
        if (peek(1) == '|') {
          advance();
          advance();
          t.kind = Tok::kOr;
          return;
        }
        break;
      default:
        break;
    }
    // Saved before advance, which decodes the full code point so that the message can show more
    // than its first byte.
    Position pos = here();
    char32_t cp = advance();
    fail(pos, fmt::format("unexpected character {}", QuoteRune(cp)));
  }

  // Whether the identifier start at i_ is a string prefix (r, b, rb, br in
  // either case) directly followed by a quote.
  bool stringPrefix() const {
    auto isR = [](char c) { return c == 'r' || c == 'R'; };
    auto isB = [](char c) { return c == 'b' || c == 'B'; };
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    char a = peek(), b = peek(1), c = peek(2);
    if ((isR(a) || isB(a)) && isQuote(b)) return true;
    if (((isR(a) && isB(b)) || (isB(a) && isR(b))) && isQuote(c)) return true;
    return false;
  }

  // Only finds the extent and kind; the text is not converted, so no range is checked here. An
  // unsigned suffix is consumed but left out of the text: "12u" gives "12" with kUint. A sign is a
  // separate token.
  void lexNumber(Token& t) {
    size_t start = i_;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      advance();
      advance();
      if (!isHex(peek())) fail(t.pos, "missing digits in hexadecimal literal");
      while (isHex(peek())) advance();
      t.text = std::string(src_.substr(start, i_ - start));
      t.kind = Tok::kInt;
      if (peek() == 'u' || peek() == 'U') {
        advance();
        t.kind = Tok::kUint;
      }
      return;
    }
    bool isDouble = false;
    while (isDigit(peek())) advance();
    // The digit after the dot is required, so "1.size" lexes as 1, a dot and an identifier.
    if (peek() == '.' && isDigit(peek(1))) {
      isDouble = true;
      advance();
      while (isDigit(peek())) advance();
    }
    if (peek() == 'e' || peek() == 'E') {
      // Looks ahead before consuming anything: in "1e+5" k is 2 and the digit is found behind the
      // sign. Without a digit, as in "1e", the 'e' is left for the next token.
      size_t k = 1;
      if (peek(1) == '+' || peek(1) == '-') k = 2;
      if (isDigit(peek(k))) {
        isDouble = true;
        for (size_t n = 0; n < k; ++n) advance();
        while (isDigit(peek())) advance();
      }
    }
    t.text = std::string(src_.substr(start, i_ - start));
    if (isDouble) {
      t.kind = Tok::kDouble;
      return;
    }
    t.kind = Tok::kInt;
    if (peek() == 'u' || peek() == 'U') {
      advance();
      t.kind = Tok::kUint;
    }
  }

  void lexString(Token& t) {
    bool raw = false, bytes = false;
    // Ends at a quote because next calls this only on a quote or after stringPrefix has matched.
    while (peek() != '"' && peek() != '\'') {
      char c = peek();
      if (c == 'r' || c == 'R') raw = true;
      if (c == 'b' || c == 'B') bytes = true;
      advance();
    }
    char quote = peek();
    // An empty "" not followed by a third quote is not triple; its second quote then closes it in
    // the loop.
    bool triple = peek(1) == quote && peek(2) == quote;
    advance();
    if (triple) {
      advance();
      advance();
    }
    t.kind = bytes ? Tok::kBytes : Tok::kString;
    std::string& out = t.text;
    while (true) {
      // Reported at the start of the literal, since the end of input would not show which one was
      // left open.
      if (i_ >= src_.size()) fail(t.pos, "unterminated string literal");
      char c = peek();
      if (c == quote) {
        if (!triple) {
          advance();
          return;
        }
        // One or two quotes inside a triple-quoted literal fall through and are content.
        if (peek(1) == quote && peek(2) == quote) {
          advance();
          advance();
          advance();
          return;
        }
      }
      if (!triple && (c == '\n' || c == '\r')) fail(t.pos, "newline in string literal");
      // In a raw literal the backslash is ordinary content and does not protect a quote: r"a\" is
      // complete and holds a\.
      if (c == '\\' && !raw) {
        escape(out, bytes);
        continue;
      }
      // Copies the source bytes of one code point once advance has validated them, so "é" in a
      // bytes literal adds two bytes.
      size_t at = i_;
      advance();
      out.append(src_.substr(at, i_ - at));
    }
  }

  // A field name in backticks: letters, digits and "_", ".", "-", "/" and
  // the space, at least one.
  void lexQuotedIdent(Token& t) {
    Position pos = here();
    advance();  // the opening backtick
    size_t start = i_;
    auto allowed = [](char c) {
      return isIdentStart(c) || isDigit(c) || c == '.' || c == '-' || c == '/' || c == ' ';
    };
    while (i_ < src_.size() && allowed(peek())) advance();
    // End of input, a disallowed character and an empty name all give the same error, at the
    // opening backtick.
    if (i_ >= src_.size() || peek() != '`' || i_ == start) {
      fail(pos, "invalid quoted field name");
    }
    t.text = std::string(src_.substr(start, i_ - start));
    advance();  // the closing backtick
    t.kind = Tok::kQuotedIdent;
  }

  // Starts on the backslash, consumes the whole escape and appends its decoded value; errors point
  // back at the backslash.
  void escape(std::string& out, bool bytes) {
    Position pos = here();
    advance();  // the backslash
    if (i_ >= src_.size()) fail(pos, "unterminated string literal");
    char c = peek();
    auto simple = [&](char v) {
      advance();
      out += v;
    };
    switch (c) {
      case '\\': return simple('\\');
      case '\'': return simple('\'');
      case '"': return simple('"');
      case '`': return simple('`');
      case '?': return simple('?');
      case 'a': return simple('\a');
      case 'b': return simple('\b');
      case 'f': return simple('\f');
      case 'n': return simple('\n');
      case 'r': return simple('\r');
      case 't': return simple('\t');
      case 'v': return simple('\v');
      default: break;
    }
    // The value is one byte in a bytes literal but a code point in a string: \xe9 adds E9 to the
    // former and C3 A9 to the latter. Both callers stay within 0xFF.
    auto emit = [&](uint32_t v) {
      if (bytes) {
        out += static_cast<char>(v);
      } else {
        appendUtf8(out, v);
      }
    };
    if (c == 'x' || c == 'X') {
      advance();
      if (!isHex(peek()) || !isHex(peek(1))) fail(pos, "invalid \\x escape sequence");
      uint32_t v = hexValue(peek()) * 16 + hexValue(peek(1));
      advance();
      advance();
      return emit(v);
    }
    // A first digit of at most 3 keeps three octal digits within a byte: \101 is 64 + 0 + 1 = 65,
    // and \377 is 255.
    if (c >= '0' && c <= '3') {
      if (peek(1) < '0' || peek(1) > '7' || peek(2) < '0' || peek(2) > '7') {
        fail(pos, "invalid octal escape sequence");
      }
      uint32_t v = (c - '0') * 64 + (peek(1) - '0') * 8 + (peek(2) - '0');
      advance();
      advance();
      advance();
      return emit(v);
    }
    if (c == 'u' || c == 'U') {
      if (bytes) fail(pos, "unicode escape sequence in bytes literal");
      int n = c == 'u' ? 4 : 8;
      advance();
      // Eight hex digits exactly fill 32 bits, so the sum cannot wrap before the range check.
      uint32_t v = 0;
      for (int k = 0; k < n; ++k) {
        if (!isHex(peek())) fail(pos, "invalid unicode escape sequence");
        v = v * 16 + hexValue(peek());
        advance();
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        fail(pos, "invalid unicode code point in escape sequence");
      }
      appendUtf8(out, v);
      return;
    }
    fail(pos, "invalid escape sequence");
  }

  // A view, so the source must outlive the Lexer; tokens own copies of their text.
  std::string_view src_;
  size_t i_ = 0;
  int line_ = 1;
  int col_ = 1;
};

}  // namespace

// Compares exactly, case included.
bool IsReserved(std::string_view name) {
  for (std::string_view r : kReserved) {
    if (r == name) return true;
  }
  return false;
}

// Wording for messages. Names and numbers show their text, while string and bytes literals are
// named without their content.
std::string Describe(const Token& token) {
  switch (token.kind) {
    case Tok::kEof: return "end of input";
    case Tok::kIdent: return fmt::format("identifier '{}'", token.text);
    case Tok::kQuotedIdent: return fmt::format("quoted field name `{}`", token.text);
    case Tok::kInt:
    case Tok::kUint:
    case Tok::kDouble: return fmt::format("number '{}'", token.text);
    case Tok::kString: return "string literal";
    case Tok::kBytes: return "bytes literal";
    case Tok::kTrue: return "'true'";
    case Tok::kFalse: return "'false'";
    case Tok::kNull: return "'null'";
    case Tok::kIn: return "'in'";
    case Tok::kLParen: return "'('";
    case Tok::kRParen: return "')'";
    case Tok::kLBracket: return "'['";
    case Tok::kRBracket: return "']'";
    case Tok::kLBrace: return "'{'";
    case Tok::kRBrace: return "'}'";
    case Tok::kDot: return "'.'";
    case Tok::kComma: return "','";
    case Tok::kColon: return "':'";
    case Tok::kQuestion: return "'?'";
    case Tok::kPlus: return "'+'";
    case Tok::kMinus: return "'-'";
    case Tok::kStar: return "'*'";
    case Tok::kSlash: return "'/'";
    case Tok::kPercent: return "'%'";
    case Tok::kNot: return "'!'";
    case Tok::kEq: return "'=='";
    case Tok::kNe: return "'!='";
    case Tok::kLt: return "'<'";
    case Tok::kLe: return "'<='";
    case Tok::kGt: return "'>'";
    case Tok::kGe: return "'>='";
    case Tok::kAnd: return "'&&'";
    case Tok::kOr: return "'||'";
  }
  return "token";
}

// Each call starts a fresh Lexer. Failure shows only in issues, so the caller has to check there
// and not the returned tokens.
std::vector<Token> Lex(std::string_view source, Issues& issues) {
  return Lexer(source).run(issues);
}

}  // namespace qmhub::cel::internal
