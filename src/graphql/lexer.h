#pragma once

// The tokens of the GraphQL language, read one at a time.

#include <string>
#include <string_view>

#include "graphql/graphql.h"

namespace qmhub::graphql::internal {

enum class Tok {
  kEof,
  kBang,
  kDollar,
  kAmp,
  kParenL,
  kParenR,
  kSpread,
  kColon,
  kEquals,
  kAt,
  kBracketL,
  kBracketR,
  kBraceL,
  kPipe,
  kBraceR,
  kName,
  kInt,
  kFloat,
  kString,
  kBlockString,
};

struct Token {
  Tok kind = Tok::kEof;
  std::string_view text;  // as written
  std::string value;      // a string's value; else the text
  Pos pos;
};

// "Name", "\"{\"", "<EOF>": how an error names what it found.
std::string Describe(const Token& t);

class Lexer {
 public:
  Lexer(std::string_view src, const Limits& limits) : src_(src), limits_(limits) {}

  // The next token, or an error for a character or literal the language
  // does not allow (or too many tokens).
  Result<Token> Next();

  Pos PosAt(size_t offset) const;

 private:
  Error errorAt(size_t offset, std::string_view what) const;
  Result<Token> number(size_t start);
  Result<Token> string(size_t start);
  Result<Token> blockString(size_t start);
  // Copies the character at at_ (not ASCII) to out; false when its bytes
  // are not UTF-8.
  bool copyRune(std::string& out);

  std::string_view src_;
  Limits limits_;
  size_t at_ = 0;
  size_t tokens_ = 0;
  // Line bookkeeping for positions: the line of at_ and where it starts.
  mutable int line_ = 1;
  mutable size_t line_start_ = 0;
  mutable size_t scanned_ = 0;
};

}  // namespace qmhub::graphql::internal
