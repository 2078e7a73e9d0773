#pragma once

// The lexer of the template language: splits a source text into text runs
// and the tokens of {{ }} actions. Internal to the engine.

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qmhub::tmpl::internal {

// A place in the source: line from 1, column as the number of bytes before
// the place on its line.
struct Pos {
  int line = 1;
  int col = 0;
};

enum class Tok {
  kText,        // literal text outside actions (trim markers applied)
  kLeftDelim,   // {{
  kRightDelim,  // }}
  kSpace,       // run of blanks inside an action
  kIdentifier,  // function name
  kField,       // .Name (text holds the name without the dot)
  kDot,         // .
  kVariable,    // $ or $name (text holds it with the dollar)
  kDeclare,     // :=
  kAssign,      // =
  kPipe,        // |
  kComma,       // ,
  kLeftParen,
  kRightParen,
  kString,      // quoted or raw text, already unquoted
  kChar,        // character constant; text holds its UTF-8 form
  kNumber,      // numeric literal as written
  kBool,        // true or false
  kNil,
  // keywords
  kIf,
  kElse,
  kEnd,
  kRange,
  kWith,
  kDefine,
  kTemplate,
  kBlock,
  kBreak,
  kContinue,
  kEOF,
};

struct Token {
  Tok kind;
  std::string text;
  Pos pos;
};

// Splits src into tokens, ending with kEOF. Comments produce no token.
// Errors read "<name>:<line>:<col>: <reason>".
Result<std::vector<Token>> Lex(std::string_view name, std::string_view src);

// The message prefix "<name>:<line>:<col>: ".
std::string Where(std::string_view name, Pos pos);

}  // namespace qmhub::tmpl::internal
