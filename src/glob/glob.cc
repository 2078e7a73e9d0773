/*
 * Compiles glob patterns into nodes and matches whole texts against them without backtracking.
 * Compile runs a Parser, whose cursor pos_ moves forward through sequences, classes and braces
 * until it has a node sequence or the first error. Match gives that sequence to a Matcher, which
 * carries a set of text offsets from node to node and succeeds when the end of the text is in the
 * last set. Both halves split characters with decodeAt, so pattern and text agree on what one
 * character is.
 */
#include "glob/glob.h"

#include <utility>

namespace qmhub::glob {

namespace {

using Node = Pattern::Node;
using Sequence = Pattern::Sequence;

// Invalid bytes all read as this rune, so a class holding one matches any invalid byte, and a real
// U+FFFD too. Literals compare raw bytes and keep them apart.
constexpr char32_t kReplacement = 0xFFFD;

// Braces within braces, as deep as a pattern may nest them. Parsing and
// matching recurse once per level, so without a bound a long run of '{'
// would exhaust the stack.
constexpr int kMaxBraceDepth = 64;

struct Decoded {
  char32_t rune;
  size_t width;
};

// Decodes the code point at s[i] (i < s.size()). A byte that does not start a
// valid, shortest-form UTF-8 sequence reads as U+FFFD of width 1.
Decoded decodeAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // The last continuation byte sits at i + need. For a lone 0xC3 in a one-byte text, 0 + 1 >= 1
  // stops the read past the end.
  if (i + need >= s.size()) return {kReplacement, 1};
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms that the lead byte lets through: E0 80 AF decodes to 0x2F, below
  // 0x800. F4 90 80 80 gives 0x110000 and fails the upper bound.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacement, 1};
  return {r, need + 1};
}

Error badPattern(std::string_view what, size_t offset) {
  return Errorf("{}: {} at offset {}", kErrBadPattern, what, offset);
}

// Recursive descent over src_: each parse method starts at pos_ and on success leaves it just
// after what it read. An error leaves pos_ midway, so a Parser serves for one parse.
class Parser {
 public:
  Parser(std::string_view src, Dialect dialect) : src_(src), dialect_(dialect) {}

  // At the top level ',' and '}' are ordinary characters, so the whole text
  // is read.
  Result<Sequence> parse() { return parseSequence(false); }

 private:
  bool hostname() const { return dialect_ == Dialect::kHostname; }

  static void appendLiteral(Sequence& seq, std::string_view bytes) {
    if (seq.empty() || seq.back().kind != Node::Kind::kLiteral) {
      Node n;
      n.kind = Node::Kind::kLiteral;
      seq.push_back(std::move(n));
    }
    seq.back().literal.append(bytes);
  }

  // Reads one sequence. Inside a brace it stops before a ',' or '}' that
  // belongs to that brace.
  Result<Sequence> parseSequence(bool in_brace) {
    Sequence seq;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (in_brace && (c == ',' || c == '}')) return seq;
      switch (c) {
        // A run of stars matches what one star does, so it becomes one node. In the path dialect
        // "**" therefore stops at '/' just as "*" does.
        case '*': {
          while (pos_ < src_.size() && src_[pos_] == '*') ++pos_;
          if (seq.empty() || seq.back().kind != Node::Kind::kStar) {
            Node n;
            n.kind = Node::Kind::kStar;
            seq.push_back(std::move(n));
          }
          break;
        }
        case '?': {
          ++pos_;
          Node n;
          n.kind = Node::Kind::kAnyOne;
          seq.push_back(std::move(n));
          break;
        }
        case '[': {
          auto n = parseClass();
          if (!n) return Unexpected(n.error());
          seq.push_back(std::move(*n));
          break;
        }
        case '\\': {
          if (pos_ + 1 >= src_.size()) return Unexpected(badPattern("trailing backslash", pos_));
          // The escaped character is taken whole, whatever its width. Stepping over it here also
          // keeps an escaped ',' or '}' from ending a brace alternative.
          const size_t w = decodeAt(src_, pos_ + 1).width;
          appendLiteral(seq, src_.substr(pos_ + 1, w));
          pos_ += 1 + w;
          break;
        }
        case '{': {
          if (!hostname()) {
            appendLiteral(seq, src_.substr(pos_, 1));
            ++pos_;
            break;
          }
          auto n = parseBraces();
          if (!n) return Unexpected(n.error());
          seq.push_back(std::move(*n));
          break;
        }
        default: {
          const size_t w = decodeAt(src_, pos_).width;
          appendLiteral(seq, src_.substr(pos_, w));
          pos_ += w;
          break;
        }
      }
    }
    return seq;
  }

  // The level is taken off again on failure too, since errors come back as values. With 64 braces
  // open, the next '{' is refused before its content is read.
  Result<Node> parseBraces() {
    const size_t open = pos_;
    if (brace_depth_ >= kMaxBraceDepth) {
      return Unexpected(badPattern("braces nested too deeply", open));
    }
    ++pos_;  // '{'
    ++brace_depth_;
    auto n = parseAlternatives(open);
    --brace_depth_;
    return n;
  }

  Result<Node> parseAlternatives(size_t open) {
    Node n;
    n.kind = Node::Kind::kAlternatives;
    while (true) {
      auto alt = parseSequence(true);
      if (!alt) return Unexpected(alt.error());
      n.choices.push_back(std::move(*alt));
      // parseSequence(true) also returns normally at the end of the text, so this check must come
      // before the read; what follows can then only be ',' or '}'. "{a,}" yields 'a' and an empty
      // sequence, which matches nothing at all.
      if (pos_ >= src_.size()) return Unexpected(badPattern("unterminated brace", open));
      const char c = src_[pos_++];
      if (c == '}') return n;
      // c == ',': the next alternative follows.
    }
  }

  // One character of a class, escapes resolved. Sets *escaped when it was
  // written with a backslash.
  Result<char32_t> classChar(size_t open, bool* escaped) {
    *escaped = false;
    if (pos_ >= src_.size()) return Unexpected(badPattern("unterminated character class", open));
    if (src_[pos_] == '\\') {
      if (pos_ + 1 >= src_.size()) return Unexpected(badPattern("trailing backslash", pos_));
      *escaped = true;
      ++pos_;
    }
    const Decoded d = decodeAt(src_, pos_);
    pos_ += d.width;
    return d.rune;
  }

  // Members are stored as inclusive ranges, a single character having equal ends: "[a-cx]" gives a
  // to c and x to x. Overlaps are harmless, as matching stops at the first range that fits.
  Result<Node> parseClass() {
    const size_t open = pos_;
    ++pos_;  // '['
    Node n;
    n.kind = Node::Kind::kClass;
    // The other dialect's sign is an ordinary member: "[^a]" in a host-name pattern holds '^' and
    // 'a'.
    const char negation = hostname() ? '!' : '^';
    if (pos_ < src_.size() && src_[pos_] == negation) {
      n.negated = true;
      ++pos_;
    }
    while (true) {
      if (pos_ >= src_.size()) return Unexpected(badPattern("unterminated character class", open));
      if (src_[pos_] == ']') {
        // A ']' before any member is refused, as in "[]a]"; a class that holds one must escape it.
        if (n.ranges.empty()) return Unexpected(badPattern("empty character class", open));
        ++pos_;
        return n;
      }
      const size_t item = pos_;
      bool escaped = false;
      auto lo = classChar(open, &escaped);
      if (!lo) return Unexpected(lo.error());
      if (!hostname() && !escaped && *lo == '-') {
        return Unexpected(badPattern("unescaped '-' in character class", item));
      }
      char32_t hi = *lo;
      // A '-' right before the closing ']' is a member of its own in the
      // host-name dialect ("[a-]" holds 'a' and '-'); the next round reads it.
      const bool dash_follows = pos_ < src_.size() && src_[pos_] == '-';
      const bool dash_is_member =
          hostname() && dash_follows && pos_ + 1 < src_.size() && src_[pos_ + 1] == ']';
      if (dash_follows && !dash_is_member) {
        const size_t dash = pos_++;
        if (pos_ >= src_.size()) {
          return Unexpected(badPattern("unterminated character class", open));
        }
        // Only a path pattern can get here with ']', because the host-name "[a-]" was set aside
        // above.
        if (src_[pos_] == ']') {
          return Unexpected(badPattern("character range missing its end", dash));
        }
        bool hi_escaped = false;
        auto end = classChar(open, &hi_escaped);
        if (!end) return Unexpected(end.error());
        if (!hostname() && !hi_escaped && *end == '-') {
          return Unexpected(badPattern("unescaped '-' in character class", dash + 1));
        }
        hi = *end;
        // A path pattern keeps "[z-a]": no rune is both at least 'z' and at most 'a', so the range
        // adds nothing to the class.
        if (hostname() && hi < *lo) {
          return Unexpected(badPattern("character range out of order", item));
        }
      }
      n.ranges.push_back(Pattern::Range{*lo, hi});
    }
  }

  std::string_view src_;
  Dialect dialect_;
  size_t pos_ = 0;
  int brace_depth_ = 0;
};

// The matcher walks a set of text positions: before a node, every offset at
// which matching may stand; after it, every offset the node can end at. This
// keeps alternatives and stars linear in the text instead of backtracking.
class Matcher {
 public:
  Matcher(std::string_view text, Dialect dialect) : text_(text), dialect_(dialect) {}

  // Offsets run from 0 to the text's length inclusive, hence the extra slot. For "a*b" on "axb"
  // the set goes {0}, then {1} after 'a', {1,2,3} after the star and {3} after 'b'; 3 is the
  // length, so the text matches.
  bool run(const Sequence& seq) {
    std::vector<char> set(text_.size() + 1, 0);
    set[0] = 1;
    advance(seq, set);
    return set[text_.size()] != 0;
  }

 private:
  static bool any(const std::vector<char>& set) {
    for (char c : set) {
      if (c) return true;
    }
    return false;
  }

  void advance(const Sequence& seq, std::vector<char>& set) {
    for (const Node& node : seq) {
      // No node can refill an empty set, so stopping early leaves the end offset unset and the
      // answer false.
      if (!any(set)) return;
      step(node, set);
    }
  }

  void step(const Node& node, std::vector<char>& set) {
    const size_t n = text_.size();
    std::vector<char> next(n + 1, 0);
    switch (node.kind) {
      case Node::Kind::kLiteral: {
        const size_t len = node.literal.size();
        for (size_t p = 0; p + len <= n; ++p) {
          if (set[p] && text_.compare(p, len, node.literal) == 0) next[p + len] = 1;
        }
        break;
      }
      case Node::Kind::kAnyOne: {
        for (size_t p = 0; p < n; ++p) {
          if (!set[p]) continue;
          if (dialect_ == Dialect::kPath && text_[p] == '/') continue;
          next[p + decodeAt(text_, p).width] = 1;
        }
        break;
      }
      case Node::Kind::kClass: {
        for (size_t p = 0; p < n; ++p) {
          if (!set[p]) continue;
          const Decoded d = decodeAt(text_, p);
          bool in = false;
          for (const auto& r : node.ranges) {
            if (r.lo <= d.rune && d.rune <= r.hi) {
              in = true;
              break;
            }
          }
          if (in != node.negated) next[p + d.width] = 1;
        }
        break;
      }
      case Node::Kind::kStar: {
        // Starting from the incoming set lets the star match nothing. The loop reads next while
        // filling it, so one pass carries an offset along the whole run: in the path dialect on
        // "ab/c", {0} grows to {0,1,2} and stops before the '/'.
        next = set;
        for (size_t p = 0; p < n; ++p) {
          if (!next[p]) continue;
          if (dialect_ == Dialect::kPath && text_[p] == '/') continue;
          next[p + decodeAt(text_, p).width] = 1;
        }
        break;
      }
      case Node::Kind::kAlternatives: {
        for (const Sequence& choice : node.choices) {
          // Each alternative needs its own copy, because advance overwrites the set it is given.
          // Uniting the results keeps every way open: "{a,ab}c" on "abc" goes on from both 1 and
          // 2, and only 2 finds the 'c'.
          std::vector<char> branch = set;
          advance(choice, branch);
          for (size_t p = 0; p <= n; ++p) next[p] |= branch[p];
        }
        break;
      }
    }
    set = std::move(next);
  }

  std::string_view text_;
  Dialect dialect_;
};

}  // namespace

Result<Pattern> Pattern::Compile(std::string_view pattern, Dialect dialect) {
  Parser parser(pattern, dialect);
  auto seq = parser.parse();
  if (!seq) return Unexpected(seq.error());
  Pattern p;
  p.source_ = std::string(pattern);
  p.dialect_ = dialect;
  p.nodes_ = std::move(*seq);
  return p;
}

bool Pattern::Match(std::string_view text) const {
  // A pattern of plain characters needs no position sets.
  if (nodes_.empty()) return text.empty();
  if (nodes_.size() == 1 && nodes_[0].kind == Node::Kind::kLiteral) {
    return text == nodes_[0].literal;
  }
  return Matcher(text, dialect_).run(nodes_);
}

Status Validate(std::string_view pattern, Dialect dialect) {
  auto p = Pattern::Compile(pattern, dialect);
  if (!p) return Unexpected(p.error());
  return Ok();
}

// The Result tells whether the pattern was well formed, the bool inside it whether the text
// matched. The pattern is parsed on each call, so for many texts a kept Pattern is cheaper.
Result<bool> MatchPath(std::string_view pattern, std::string_view text) {
  auto p = Pattern::Compile(pattern, Dialect::kPath);
  if (!p) return Unexpected(p.error());
  return p->Match(text);
}

Result<bool> MatchHostname(std::string_view pattern, std::string_view text) {
  auto p = Pattern::Compile(pattern, Dialect::kHostname);
  if (!p) return Unexpected(p.error());
  return p->Match(text);
}

}  // namespace qmhub::glob
