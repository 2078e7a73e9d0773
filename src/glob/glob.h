#pragma once

// Shell-style pattern matching over whole texts, in the two dialects the
// server uses.
//
// Path style (command names, event types, file names):
//   *      any run of characters other than '/'
//   ?      one character other than '/'
//   [...]  one character of a class: single characters and ranges "a-z";
//          a leading '^' negates the class; inside a class '-' and ']' must
//          be escaped unless they end a range or the class
//   \c     the character c itself (also inside a class)
//
// Host-name style (agent host names, field patterns; no separator at all):
//   *      any run of characters, dots and slashes included ("**" is the same)
//   ?      any one character
//   [...]  one character of a class: single characters and ranges "a-z";
//          a leading '!' negates it; a '-' first or last is itself
//   {a,b}  any one of the comma-separated alternatives, each itself a
//          pattern (braces nest)
//   \c     the character c itself
//
// Characters are whole UTF-8 code points; a byte that is not valid UTF-8
// counts as one character. Matching is case-sensitive and anchored at both
// ends. Every other character of a pattern matches itself.
//
// A malformed pattern (unclosed class or brace, empty class, trailing
// backslash; in the path dialect also an unescaped '-' where a class
// character belongs; in the host-name dialect also a range running
// backwards) is refused at compile time with an error that wraps
// kErrBadPattern. A backwards range in the path dialect matches nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qmhub::glob {

inline const Sentinel kErrBadPattern{"glob: syntax error in pattern"};

enum class Dialect : uint8_t {
  kPath,
  kHostname,
};

class Pattern {
 public:
  // An empty pattern in the path dialect: it matches only the empty text.
  Pattern() = default;

  // Compiles pattern; errors read "glob: syntax error in pattern: <what> at
  // offset N" and wrap kErrBadPattern.
  static Result<Pattern> Compile(std::string_view pattern, Dialect dialect);

  // Whether the whole of text matches.
  bool Match(std::string_view text) const;

  const std::string& source() const { return source_; }
  Dialect dialect() const { return dialect_; }

  // One element of a compiled pattern. Public only so the matcher in the
  // implementation file can walk it; not part of the interface.
  struct Node;
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  using Sequence = std::vector<Node>;

 private:
  std::string source_;
  Dialect dialect_ = Dialect::kPath;
  std::vector<Node> nodes_;
};

struct Pattern::Node {
  enum class Kind : uint8_t { kLiteral, kAnyOne, kStar, kClass, kAlternatives };
  Kind kind = Kind::kLiteral;
  std::string literal;            // kLiteral: the bytes to match
  std::vector<Range> ranges;      // kClass
  bool negated = false;           // kClass
  std::vector<Sequence> choices;  // kAlternatives
};

// Checks a pattern without keeping it.
Status Validate(std::string_view pattern, Dialect dialect);

// One-shot helpers: compile and match. A malformed pattern is an error.
Result<bool> MatchPath(std::string_view pattern, std::string_view text);
Result<bool> MatchHostname(std::string_view pattern, std::string_view text);

}  // namespace qmhub::glob
