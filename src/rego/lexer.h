#pragma once

// Splits a module text into tokens. Keywords come out as identifiers; the
// parser knows where a word is a keyword. Every token records whether a
// line break precedes it, since line breaks separate the expressions of a
// body.

#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::rego::internal {

enum class Tok {
  kEof,
  kIdent,
  kInt,     // text: the digits
  kFloat,   // text: the number
  kString,  // text: decoded (also raw strings)
  kDot,
  kComma,
  kSemi,
  kColon,
  kAssign,  // :=
  kUnify,   // =
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kPipe,
  kAmp,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
};

struct Token {
  Tok kind = Tok::kEof;
  std::string text;
  int line = 1;
  int col = 1;
  bool newline_before = false;
};

// How a token reads in messages: "`:=`", "identifier foo", "end of file".
std::string Describe(const Token& t);

// A comment: the text after its `#`, and where the `#` stands.
struct Comment {
  int line = 1;
  int col = 1;
  std::string text;
};

// The tokens of source ending with one kEof, or an error naming file, line
// and column. Checks ctx now and then. The comments go to comments when it
// is given.
Result<std::vector<Token>> Lex(const Context& ctx, std::string_view file, std::string_view source,
                               std::vector<Comment>* comments = nullptr);

}  // namespace qmhub::rego::internal
