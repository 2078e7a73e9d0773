#pragma once

// Splits an expression text into tokens. String and bytes literals come out
// decoded; numbers keep their text for the parser, which knows whether a
// minus sign belongs to them.

#include <string>
#include <string_view>
#include <vector>

#include "cel/ast.h"
#include "cel/issues.h"

namespace qmhub::cel::internal {

enum class Tok {
  kEof,
  kIdent,
  kQuotedIdent,  // text: a field name written in backticks, without them
  kInt,     // text: digits, or 0x and hex digits
  kUint,    // text without the u suffix
  kDouble,  // text
  kString,  // value: decoded
  kBytes,   // value: decoded
  kTrue,
  kFalse,
  kNull,
  kIn,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kDot,
  kComma,
  kColon,
  kQuestion,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kNot,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAnd,
  kOr,
};

struct Token {
  Tok kind = Tok::kEof;
  std::string text;
  Position pos;
};

// How a token is written in messages: "'&&'", "identifier 'foo'", "end of
// input".
std::string Describe(const Token& token);

// The tokens of source, ending with one kEof. On a lexical error the issue
// is added and the tokens end there.
std::vector<Token> Lex(std::string_view source, Issues& issues);

// Whether name is one of the words the language keeps for itself.
bool IsReserved(std::string_view name);

}  // namespace qmhub::cel::internal
