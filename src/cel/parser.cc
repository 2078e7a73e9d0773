/*
 * Turns an expression text into a tree of Expr nodes by recursive descent. Parse checks the
 * length, runs the lexer and hands the tokens to a Parser, whose grammar methods call each other
 * from the loosest binding operators down to literals and names. Those methods share one token
 * cursor, one nesting depth and one id counter, and macro calls are expanded as soon as their
 * arguments are parsed. The first error adds an issue and unwinds by exception to run, which then
 * returns null. Freeing a tree is done here too, without deep recursion.
 */
#include "cel/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "cel/lexer.h"
#include "kit/text.h"

namespace qmhub::cel::internal {

namespace {

// Carries no data, because fail has added the issue before throwing it. run catches it, so it does
// not leave the parser.
struct ParseAbort {};

// The token vector must end with kEof: cur() indexes it unchecked, and the loops stop only at a
// token that does not fit. Limits and issues are held by reference and must outlive the parser.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const Limits& limits, Issues& issues)
      : tokens_(std::move(tokens)), limits_(limits), issues_(issues) {}

  ExprPtr run() {
    try {
      ExprPtr e = expr();
      // expr() stops at the first token it cannot use, so for "a b" it returns a and leaves b.
      // Without this check the rest of the text would be dropped silently.
      if (cur().kind != Tok::kEof) {
        fail(cur().pos, fmt::format("syntax error: unexpected {}", Describe(cur())));
      }
      return e;
    } catch (const ParseAbort&) {
      // The nodes built so far were freed while the stack unwound.
      return nullptr;
    }
  }

 private:
  // ---- tokens and issues ----

  const Token& cur() const { return tokens_[pos_]; }
  const Token& peekTok(size_t ahead) const {
    size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  bool at(Tok kind) const { return cur().kind == kind; }
  Token take() {
    Token t = tokens_[pos_];
    // The cursor stays on the last token, so cur() remains valid however often kEof is taken.
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  Token expect(Tok kind, const char* what) {
    if (!at(kind)) {
      fail(cur().pos, fmt::format("syntax error: expected {}, found {}", what, Describe(cur())));
    }
    return take();
  }

  // Being noreturn, it lets callers such as primary end a branch without a value.
  [[noreturn]] void fail(Position pos, std::string message) {
    issues_.Add(pos, std::move(message));
    throw ParseAbort{};
  }

  // Every step that nests the tree one level deeper passes here: groups,
  // operands of a chain, member suffixes, unary operators.
  void deeper(Position pos) {
    // A depth equal to the limit is still accepted: with a limit of 3, the third level passes and
    // the fourth fails.
    if (++depth_ > limits_.max_depth) {
      fail(pos, fmt::format("expression nesting exceeds the limit of {}", limits_.max_depth));
    }
  }
  // Restores the saved depth instead of subtracting one, which also drops whatever was added
  // inside the scope. If the constructor throws, the destructor does not run, but then the whole
  // parse is over.
  struct DepthScope {
    Parser& p;
    int saved;
    DepthScope(Parser& parser, Position pos) : p(parser), saved(parser.depth_) { p.deeper(pos); }
    ~DepthScope() { p.depth_ = saved; }
  };

  // ---- node builders ----

  ExprPtr node(ExprKind kind, Position pos) {
    auto e = std::make_unique<Expr>();
    // Ids follow the order of creation, not of the text: in "a + b" a gets 1, b gets 2 and the
    // call gets 3. Nodes made by macros draw from the same counter.
    e->id = next_id_++;
    e->kind = kind;
    e->pos = pos;
    return e;
  }
  ExprPtr constant(Position pos, Constant c) {
    ExprPtr e = node(ExprKind::kConst, pos);
    e->constant = std::move(c);
    return e;
  }
  ExprPtr ident(Position pos, std::string name) {
    ExprPtr e = node(ExprKind::kIdent, pos);
    e->name = std::move(name);
    return e;
  }
  // A null target marks an operator or a global function; x.f(y) keeps x as the target, apart from
  // the arguments.
  ExprPtr call(Position pos, std::string fn, std::vector<ExprPtr> args, ExprPtr target = nullptr) {
    ExprPtr e = node(ExprKind::kCall, pos);
    e->name = std::move(fn);
    e->args = std::move(args);
    e->target = std::move(target);
    return e;
  }
  ExprPtr call2(Position pos, std::string fn, ExprPtr a, ExprPtr b) {
    // Filled by push_back because an initializer list would copy its elements, while subtrees are
    // handed over by move.
    std::vector<ExprPtr> args;
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return call(pos, std::move(fn), std::move(args));
  }
  ExprPtr call1(Position pos, std::string fn, ExprPtr a) {
    std::vector<ExprPtr> args;
    args.push_back(std::move(a));
    return call(pos, std::move(fn), std::move(args));
  }

  // ---- grammar ----

  ExprPtr expr() {
    // Every group, argument, index and list element is parsed through here and so takes a level of
    // its own.
    DepthScope scope(*this, cur().pos);
    ExprPtr cond = conditionalOr();
    if (!at(Tok::kQuestion)) return cond;
    Position pos = take().pos;
    // Parsed one step below expr, so a conditional in the middle needs parentheses: "a ? b ? c : d
    // : e" fails at the second question mark.
    ExprPtr yes = conditionalOr();
    expect(Tok::kColon, "':'");
    // Recursing makes "a ? b : c ? d : e" group to the right. The scope above is still open, so
    // each further link costs one more level.
    ExprPtr no = expr();
    std::vector<ExprPtr> args;
    args.push_back(std::move(cond));
    args.push_back(std::move(yes));
    args.push_back(std::move(no));
    return call(pos, kConditional, std::move(args));
  }

  // A chain of one logical operator is one level of nesting however long it
  // is: its operands are joined as a balanced tree, so that neither the
  // depth limit nor the evaluator's recursion grows with the chain's length.
  ExprPtr conditionalOr() { return logicalChain(Tok::kOr, kOr, &Parser::conditionalAnd); }
  ExprPtr conditionalAnd() { return logicalChain(Tok::kAnd, kAnd, &Parser::relation); }

  // Collects the operands flat before joining them; ops[i] is the position of the operator between
  // operands[i] and operands[i + 1]. The operand argument is the method for the next tighter
  // precedence.
  ExprPtr logicalChain(Tok op, const char* fn, ExprPtr (Parser::*operand)()) {
    int saved = depth_;
    std::vector<ExprPtr> operands;
    std::vector<Position> ops;
    operands.push_back((this->*operand)());
    // Raised once, at the first operator. The first operand is already parsed by then; the later
    // ones are parsed one level deeper.
    if (at(op)) deeper(cur().pos);
    while (at(op)) {
      ops.push_back(take().pos);
      operands.push_back((this->*operand)());
    }
    depth_ = saved;
    // Without an operator the operand passes through and no call node is made.
    if (operands.size() == 1) return std::move(operands[0]);
    return balance(fn, operands, ops, 0, operands.size());
  }

  // Joins operands[lo, hi) under the operator between its two halves.
  ExprPtr balance(const char* fn, std::vector<ExprPtr>& operands,
                  const std::vector<Position>& ops, size_t lo, size_t hi) {
    if (hi - lo == 1) return std::move(operands[lo]);
    size_t mid = lo + (hi - lo + 1) / 2;  // a && b && c is (a && b) && c
    ExprPtr left = balance(fn, operands, ops, lo, mid);
    ExprPtr right = balance(fn, operands, ops, mid, hi);
    // ops[mid - 1] stands between the two halves. With five operands mid is 3, so the root takes
    // ops[2], with three operands on its left and two on its right.
    return call2(ops[mid - 1], fn, std::move(left), std::move(right));
  }

  // The returned names are the function names stored in call nodes, not the Tok values of the same
  // spelling. Null means the token is no relation, which ends the loop in relation.
  static const char* relationOp(Tok kind) {
    switch (kind) {
      case Tok::kEq: return kEq;
      case Tok::kNe: return kNe;
      case Tok::kLt: return kLt;
      case Tok::kLe: return kLe;
      case Tok::kGt: return kGt;
      case Tok::kGe: return kGe;
      case Tok::kIn: return kIn;
      default: return nullptr;
    }
  }

  // A chain of operators of one precedence (a + b - c, a < b == c) is one
  // level of nesting however long it is: its calls nest to the left, and
  // whatever walks the tree follows that left spine in a loop.
  ExprPtr relation() {
    int saved = depth_;
    ExprPtr left = addition();
    if (relationOp(cur().kind)) deeper(cur().pos);
    while (const char* op = relationOp(cur().kind)) {
      Position pos = take().pos;
      // The two operands may be evaluated in either order, as addition() does not touch left. The
      // result becomes the next left operand, so "a < b == c" is (a < b) == c.
      left = call2(pos, op, std::move(left), addition());
    }
    depth_ = saved;
    return left;
  }

  ExprPtr addition() {
    int saved = depth_;
    ExprPtr left = multiplication();
    if (at(Tok::kPlus) || at(Tok::kMinus)) deeper(cur().pos);
    while (at(Tok::kPlus) || at(Tok::kMinus)) {
      // Must be read before take(), which moves the cursor past the operator.
      bool plus = at(Tok::kPlus);
      Position pos = take().pos;
      left = call2(pos, plus ? kAdd : kSub, std::move(left), multiplication());
    }
    depth_ = saved;
    return left;
  }

  ExprPtr multiplication() {
    int saved = depth_;
    ExprPtr left = unary();
    if (at(Tok::kStar) || at(Tok::kSlash) || at(Tok::kPercent)) deeper(cur().pos);
    while (at(Tok::kStar) || at(Tok::kSlash) || at(Tok::kPercent)) {
      Tok kind = cur().kind;
      Position pos = take().pos;
      const char* op = kind == Tok::kStar ? kMul : kind == Tok::kSlash ? kDiv : kMod;
      left = call2(pos, op, std::move(left), unary());
    }
    depth_ = saved;
    return left;
  }

  ExprPtr unary() {
    int saved = depth_;
    if (at(Tok::kNot) || at(Tok::kMinus)) {
      // Operators are gathered in a loop in text order, so a long run of them does not recurse,
      // yet each one still counts as a level.
      std::vector<std::pair<Tok, Position>> ops;
      while (at(Tok::kNot) || at(Tok::kMinus)) {
        Tok kind = cur().kind;
        Position pos = take().pos;
        deeper(pos);
        ops.emplace_back(kind, pos);
      }
      ExprPtr operand;
      // A minus right before a number belongs to the literal, so that the
      // smallest int can be written.
      if (ops.back().first == Tok::kMinus && (at(Tok::kInt) || at(Tok::kDouble))) {
        Position pos = ops.back().second;
        // The minus is now part of the constant and must not be applied again: "--5" becomes one
        // negation call on the constant -5. A uint literal is not covered, so there the minus
        // stays a call.
        ops.pop_back();
        // Suffixes attach to the signed literal. For a name it is the other way round: in "-x.f()"
        // the minus negates the result of the call.
        operand = memberSuffixes(numberLiteral(take(), true, pos));
      } else {
        operand = member();
      }
      // The last operator is the innermost, so "!-x" wraps x in the negation first and in the not
      // second.
      for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        operand = call1(it->second, it->first == Tok::kNot ? kNot : kNeg, std::move(operand));
      }
      depth_ = saved;
      return operand;
    }
    ExprPtr e = member();
    depth_ = saved;
    return e;
  }

  ExprPtr member() { return memberSuffixes(primary()); }

  // Each suffix wraps what came before, so "a.b[0]" is an index call whose first argument is the
  // selection of b from a. The levels add up along the chain and are released only at its end.
  ExprPtr memberSuffixes(ExprPtr operand) {
    int saved = depth_;
    while (true) {
      if (at(Tok::kDot)) {
        Position pos = take().pos;
        deeper(pos);
        // Words reserved as identifiers are legal field names, and a field
        // whose name is no identifier is written in backticks; only a
        // plain name can be a method.
        if (at(Tok::kQuotedIdent)) {
          Token quoted = take();
          ExprPtr sel = node(ExprKind::kSelect, pos);
          sel->target = std::move(operand);
          sel->name = std::move(quoted.text);
          operand = std::move(sel);
          continue;
        }
        Token name = expect(Tok::kIdent, "a field or method name");
        if (at(Tok::kLParen)) {
          checkName(name);
          take();
          std::vector<ExprPtr> args = argList(Tok::kRParen, "')'");
          // A method call is placed at its name, a field selection at its dot.
          operand = receiverCall(name.pos, name.text, std::move(operand), std::move(args));
        } else {
          ExprPtr sel = node(ExprKind::kSelect, pos);
          sel->target = std::move(operand);
          sel->name = name.text;
          operand = std::move(sel);
        }
      } else if (at(Tok::kLBracket)) {
        Position pos = take().pos;
        deeper(pos);
        // A full expression, which opens a scope of its own, so an index takes two levels in all.
        ExprPtr index = expr();
        expect(Tok::kRBracket, "']'");
        operand = call2(pos, kIndex, std::move(operand), std::move(index));
      } else {
        break;
      }
    }
    depth_ = saved;
    return operand;
  }

  // Called for global names and for methods, but not for selected fields, where reserved words are
  // allowed.
  void checkName(const Token& name) {
    if (IsReserved(name.text)) {
      fail(name.pos, fmt::format("reserved identifier '{}'", name.text));
    }
  }

  // Arguments up to the closing token, which is consumed; a trailing comma
  // is allowed in lists and maps only.
  std::vector<ExprPtr> argList(Tok close, const char* closeText, bool trailingComma = false) {
    std::vector<ExprPtr> args;
    if (at(close)) {
      take();
      return args;
    }
    while (true) {
      args.push_back(expr());
      if (at(Tok::kComma)) {
        take();
        // Leaves the closing token for expect below. Where no trailing comma is allowed, "f(a,)"
        // goes round again and expr fails on the parenthesis. A lone comma, as in "[,]", fails in
        // either case.
        if (trailingComma && at(close)) break;
        continue;
      }
      break;
    }
    expect(close, closeText);
    return args;
  }

  ExprPtr primary() {
    // Refers to an element of tokens_, which is not changed while parsing, so t still names the
    // first token after take() has moved the cursor.
    const Token& t = cur();
    switch (t.kind) {
      case Tok::kInt:
      case Tok::kDouble:
        return numberLiteral(take(), false, t.pos);
      case Tok::kUint: {
        Token tok = take();
        uint64_t v = 0;
        if (!parseUnsigned(tok.text, &v)) {
          fail(tok.pos, fmt::format("uint literal out of range: {}u", tok.text));
        }
        return constant(tok.pos, v);
      }
      case Tok::kString: {
        Token tok = take();
        return constant(tok.pos, std::move(tok.text));
      }
      case Tok::kBytes: {
        Token tok = take();
        return constant(tok.pos, BytesValue{std::move(tok.text)});
      }
      case Tok::kTrue: return constant(take().pos, true);
      case Tok::kFalse: return constant(take().pos, false);
      case Tok::kNull: return constant(take().pos, NullValue{});
      case Tok::kLParen: {
        take();
        ExprPtr e = expr();
        expect(Tok::kRParen, "')'");
        // Parentheses leave no node behind; they show only in the shape of the tree.
        return e;
      }
      case Tok::kLBracket: {
        Position pos = take().pos;
        DepthScope scope(*this, pos);
        // Made before its elements, so its id is lower than theirs.
        ExprPtr list = node(ExprKind::kList, pos);
        list->args = argList(Tok::kRBracket, "']'", true);
        return list;
      }
      case Tok::kLBrace: return mapLiteral();
      case Tok::kDot:
      case Tok::kIdent: {
        std::string prefix;
        Position pos = t.pos;
        if (t.kind == Tok::kDot) {
          take();
          // The leading dot stays in the name, so ".has(a.b)" does not match the macro has and
          // remains an ordinary call.
          prefix = ".";
        }
        Token name = expect(Tok::kIdent, "an identifier");
        checkName(name);
        if (at(Tok::kLParen)) {
          take();
          std::vector<ExprPtr> args = argList(Tok::kRParen, "')'");
          return globalCall(pos, prefix + name.text, std::move(args));
        }
        return ident(pos, prefix + name.text);
      }
      default:
        fail(t.pos, fmt::format("syntax error: unexpected {}", Describe(t)));
    }
  }

  ExprPtr mapLiteral() {
    Position pos = take().pos;
    DepthScope scope(*this, pos);
    ExprPtr map = node(ExprKind::kMap, pos);
    // The test also runs after a comma, which is what permits "{}" and a trailing comma. Duplicate
    // keys are kept as written.
    while (!at(Tok::kRBrace)) {
      ExprPtr key = expr();
      expect(Tok::kColon, "':'");
      ExprPtr value = expr();
      map->entries.push_back({std::move(key), std::move(value)});
      if (!at(Tok::kComma)) break;
      take();
    }
    expect(Tok::kRBrace, "'}'");
    return map;
  }

  // False unless the whole text is a number that fits 64 bits. The prefix is removed by hand
  // because from_chars does not accept it: "0x1F" is read as "1F" in base 16, giving 31. A bare
  // "0x" is read in base 10, stops at the x and fails.
  static bool parseUnsigned(const std::string& text, uint64_t* out) {
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out, base);
    return ec == std::errc() && ptr == digits.data() + digits.size();
  }

  // The token's text has no sign; negative says whether a minus was taken before it. The node is
  // placed at pos, while errors point at the digits.
  ExprPtr numberLiteral(const Token& tok, bool negative, Position pos) {
    if (tok.kind == Tok::kDouble) {
      double v = 0;
      auto [ptr, ec] = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), v);
      if (ptr != tok.text.data() + tok.text.size() ||
          (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        fail(tok.pos, fmt::format("invalid double literal: {}", tok.text));
      }
      if (ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero.
        v = std::fabs(v) >= 1 ? HUGE_VAL : 0.0;
      }
      // Negating the finished value keeps the sign of zero, so -0.0 stays negative.
      return constant(pos, negative ? -v : v);
    }
    uint64_t mag = 0;
    if (!parseUnsigned(tok.text, &mag)) {
      fail(tok.pos, fmt::format("int literal out of range: {}{}", negative ? "-" : "", tok.text));
    }
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
      if (mag > kMaxPos + 1) fail(tok.pos, fmt::format("int literal out of range: -{}", tok.text));
      // The magnitude 9223372036854775808 is allowed only after a minus. It is mapped directly,
      // because that value has no positive int64_t to negate.
      int64_t v = mag == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
      return constant(pos, v);
    }
    if (mag > kMaxPos) fail(tok.pos, fmt::format("int literal out of range: {}", tok.text));
    return constant(pos, static_cast<int64_t>(mag));
  }

  // ---- macros ----

  ExprPtr globalCall(Position pos, std::string fn, std::vector<ExprPtr> args) {
    if (fn == "has" && args.size() == 1) {
      ExprPtr& arg = args[0];
      // A nested has(has(a.b)) is refused too, since the inner one comes back as a selection
      // already marked test_only.
      if (arg->kind != ExprKind::kSelect || arg->test_only) {
        fail(arg->pos, "invalid argument to has() macro: expected a field selection");
      }
      // The selection itself becomes the result, marked as a test and moved to the position of
      // has; no call node is made.
      arg->test_only = true;
      arg->pos = pos;
      return std::move(arg);
    }
    return call(pos, std::move(fn), std::move(args));
  }

  ExprPtr receiverCall(Position pos, const std::string& fn, ExprPtr target,
                       std::vector<ExprPtr> args) {
    // A name alone does not make a macro: with another number of arguments, "x.filter(a)" stays a
    // plain method call.
    bool two = args.size() == 2;
    if ((fn == "all" || fn == "exists" || fn == "exists_one" || fn == "filter" || fn == "map") &&
        (two || (fn == "map" && args.size() == 3))) {
      return comprehension(pos, fn, std::move(target), std::move(args));
    }
    return call(pos, fn, std::move(args), std::move(target));
  }

  // Makes a new node at each use, since a node has one owner and cannot be shared between parts of
  // the tree.
  ExprPtr accu(Position pos) { return ident(pos, kAccuVar); }

  ExprPtr comprehension(Position pos, const std::string& fn, ExprPtr range,
                        std::vector<ExprPtr> args) {
    // The arguments were parsed as ordinary expressions, so the variable's name arrives as an
    // identifier node. A leading dot is refused because the variable is a local name.
    if (args[0]->kind != ExprKind::kIdent || args[0]->name.starts_with(".")) {
      fail(args[0]->pos, fmt::format("invalid argument to {}() macro: expected a simple name", fn));
    }
    std::string var = args[0]->name;
    auto c = std::make_unique<Comprehension>();
    c->iter_var = var;
    c->iter_range = std::move(range);
    c->accu_var = kAccuVar;
    if (fn == "all" || fn == "exists") {
      // all starts at true and joins with &&, exists starts at false and joins with ||. The
      // condition tests the accumulator, negated for exists, so the loop can end once the answer
      // is fixed: [1, 2, 3].all(x, x < 2) turns false at 2 and need not look at 3.
      bool all = fn == "all";
      c->accu_init = constant(pos, all);
      ExprPtr cond = accu(pos);
      if (!all) cond = call1(pos, kNot, std::move(cond));
      c->loop_condition = call1(pos, kNotStrictlyFalse, std::move(cond));
      c->loop_step = call2(pos, all ? kAnd : kOr, accu(pos), std::move(args[1]));
      c->result = accu(pos);
    } else if (fn == "exists_one") {
      // Counts the matches: the step is p ? accu + 1 : accu and the result is accu == 1. The
      // condition is constantly true because a later element can still spoil the answer; two
      // matches give 2 == 1, which is false.
      c->accu_init = constant(pos, int64_t{0});
      c->loop_condition = constant(pos, true);
      std::vector<ExprPtr> step;
      step.push_back(std::move(args[1]));
      step.push_back(call2(pos, kAdd, accu(pos), constant(pos, int64_t{1})));
      step.push_back(accu(pos));
      c->loop_step = call(pos, kConditional, std::move(step));
      c->result = call2(pos, kEq, accu(pos), constant(pos, int64_t{1}));
    } else {
      // map(x, t), map(x, p, t) and filter(x, p) build a list.
      c->accu_init = node(ExprKind::kList, pos);
      // Stays null for map with two arguments, which takes every element.
      ExprPtr predicate;
      ExprPtr element;
      if (fn == "filter") {
        predicate = std::move(args[1]);
        // filter(x, p) is built like map(x, p, x). Only args[1] has been moved away, so args[0]
        // can still be read.
        element = ident(args[0]->pos, var);
      } else if (args.size() == 3) {
        predicate = std::move(args[1]);
        element = std::move(args[2]);
      } else {
        element = std::move(args[1]);
      }
      ExprPtr one = node(ExprKind::kList, pos);
      one->args.push_back(std::move(element));
      // Appends by adding a list of one element: [1, 2].map(x, x * 10) goes from [] to [10] to
      // [10, 20]. With a predicate, the step keeps the accumulator as it is for elements that
      // fail.
      ExprPtr append = call2(pos, kAdd, accu(pos), std::move(one));
      c->loop_condition = constant(pos, true);
      if (predicate) {
        std::vector<ExprPtr> step;
        step.push_back(std::move(predicate));
        step.push_back(std::move(append));
        step.push_back(accu(pos));
        c->loop_step = call(pos, kConditional, std::move(step));
      } else {
        c->loop_step = std::move(append);
      }
      c->result = accu(pos);
    }
    ExprPtr e = node(ExprKind::kComprehension, pos);
    e->comprehension = std::move(c);
    return e;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  // Levels open at the cursor. Methods that raise it without a DepthScope save it first and put it
  // back before returning; on an error it is left as it is.
  int depth_ = 0;
  int64_t next_id_ = 1;
  const Limits& limits_;
  Issues& issues_;
};

// Counts the bytes that do not continue a UTF-8 sequence, which have the form 10xxxxxx. "é" is the
// bytes C3 A9 and counts as one. The text is not checked for being valid UTF-8.
int codePoints(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// Recognises the calls that relation, addition and multiplication nest to the left. && and || are
// left out, as their chains are balanced; a call with a target is a method, whatever its name.
bool IsChainLink(const Expr& e) {
  // Every such operator's name has three or four characters.
  if (e.kind != ExprKind::kCall || e.target || e.args.size() != 2 || e.name.size() > 4) {
    return false;
  }
  for (const char* op : {kAdd, kSub, kMul, kDiv, kMod, kEq, kNe, kLt, kLe, kGt, kGe, kIn}) {
    if (e.name == op) return true;
  }
  return false;
}

namespace {

// A null child counts as a leaf, so a node whose children were moved out passes the test as well.
bool isLeaf(const Expr* e) {
  return !e || (!e->target && e->args.empty() && e->entries.empty() && !e->comprehension);
}

}  // namespace

// The children are taken apart in a loop, not each by its own destructor
// in turn, so that a long chain takes no stack to free. A node whose
// children are leaves, most of them, frees them as usual.
Expr::~Expr() {
  // Leaf children take this same path when they are freed, so the recursion ends one level down.
  if (isLeaf(target.get()) && entries.empty() && !comprehension &&
      std::all_of(args.begin(), args.end(), [](const ExprPtr& a) { return isLeaf(a.get()); })) {
    return;
  }
  std::vector<ExprPtr> pending;
  // Moves every child of a node to pending and leaves the node empty, so that its own destructor
  // returns early.
  auto detach = [&pending](Expr& e) {
    if (e.target) pending.push_back(std::move(e.target));
    for (ExprPtr& a : e.args) {
      if (a) pending.push_back(std::move(a));
    }
    e.args.clear();
    for (MapEntry& m : e.entries) {
      if (m.key) pending.push_back(std::move(m.key));
      if (m.value) pending.push_back(std::move(m.value));
    }
    e.entries.clear();
    if (e.comprehension) {
      Comprehension& c = *e.comprehension;
      for (ExprPtr* x : {&c.iter_range, &c.accu_init, &c.loop_condition, &c.loop_step, &c.result}) {
        if (*x) pending.push_back(std::move(*x));
      }
      e.comprehension.reset();
    }
  };
  detach(*this);
  while (!pending.empty()) {
    // Taken off the list before detach runs, because detach pushes to pending and may reallocate
    // it. The emptied node is freed at the end of each round.
    ExprPtr e = std::move(pending.back());
    pending.pop_back();
    detach(*e);
  }
}

ExprPtr Parse(std::string_view source, const Limits& limits, Issues& issues) {
  int size = codePoints(source);
  // Checked before lexing, so a text over the limit costs no more than this count. The issue
  // concerns the whole expression and gets a default position.
  if (size > limits.max_code_points) {
    issues.Add(Position{},
               fmt::format("expression of {} code points exceeds the limit of {}", size,
                           limits.max_code_points));
    return nullptr;
  }
  std::vector<Token> tokens = Lex(source, issues);
  // Tests all issues, not just new ones, so the caller must pass an empty list. After a lexical
  // error the tokens stop early and must not reach the parser.
  if (!issues.empty()) return nullptr;
  return Parser(std::move(tokens), limits, issues).run();
}

}  // namespace qmhub::cel::internal
