/*
 * Builds a ModuleAst from the tokens by recursive descent. Parse runs a Parser, whose module
 * method reads the package line, then imports and rules; rule bodies are read one expression at a
 * time by literal. Terms go down one method per precedence level, from expr to primary, which
 * comes back to expr inside brackets. The methods share the token index pos_, a depth count and
 * the stack nl_, which tells whether line breaks end an expression. Errors are thrown as
 * ParseFailure and become a Result in Run.
 */
#include "rego/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kit/text.h"
#include "rego/annotations.h"

namespace qmhub::rego::internal {

namespace {

// Thrown by fail and checkContext and caught in Run and comprehensionAhead, so the methods between
// can return plain terms without passing a Result up through each level.
struct ParseFailure {
  Error error;
};

constexpr std::array<std::string_view, 13> kKeywords = {
    "package", "import", "default", "if", "else",     "some", "every",
    "not",     "with",   "as",      "in", "contains", "true"};

// ident and name refuse these words, but selectors and the later parts of an import path take any
// identifier after a dot, so `input.default` is a valid reference.
bool isKeyword(std::string_view w) {
  return std::find(kKeywords.begin(), kKeywords.end(), w) != kKeywords.end() || w == "false" ||
         w == "null";
}

// Needs tokens that end with kEof, as Lex returns them: peek computes toks_.size() - 1, and the
// loops rely on meeting kEof. The context, tokens and limits are held by reference and must
// outlive the object. Run moves mod_ out, so an object parses once.
class Parser {
 public:
  Parser(const Context& ctx, std::string_view file, const std::vector<Token>& toks,
         const Limits& limits)
      : ctx_(ctx), file_(file), toks_(toks), limits_(limits) {}

  Result<ModuleAst> Run() {
    try {
      // This bottom entry keeps nl_.back() valid at all times and makes line breaks count at
      // module level.
      nl_.push_back(true);
      module();
      return std::move(mod_);
    } catch (ParseFailure& f) {
      return Unexpected(std::move(f.error));
    }
  }

 private:
  // ---- token access ----
  const Token& peek(size_t k = 0) const {
    // Looking past the end gives the last token again, so a lookahead such as peek(k + 1) needs no
    // bounds test of its own.
    size_t i = std::min(pos_ + k, toks_.size() - 1);
    return toks_[i];
  }
  // Stays on the last token once there. The reference points into toks_ and not at the cursor, so
  // callers may hold on to it while they read on, as they do with `open` and `at`.
  const Token& next() {
    const Token& t = peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  static bool isWord(const Token& t, std::string_view w) {
    return t.kind == Tok::kIdent && t.text == w;
  }
  // Whether t starts a new expression because a line break precedes it in
  // a place where line breaks separate expressions.
  bool breaks(const Token& t) const { return nl_.back() && t.newline_before; }

  [[noreturn]] void fail(const Token& t, std::string_view msg) const { fail(posOf(t), msg); }
  [[noreturn]] void fail(Pos p, std::string_view msg) const {
    throw ParseFailure{Errorf("{}:{}:{}: {}", file_, p.line, p.col, msg)};
  }
  static Pos posOf(const Token& t) { return Pos{t.line, t.col}; }

  const Token& expect(Tok k, std::string_view what) {
    if (peek().kind != k)
      fail(peek(), fmt::format("expected {}, found {}", what, Describe(peek())));
    return next();
  }
  std::string ident(std::string_view what) {
    const Token& t = peek();
    if (t.kind != Tok::kIdent) fail(t, fmt::format("expected {}, found {}", what, Describe(t)));
    if (isKeyword(t.text)) fail(t, fmt::format("expected {}, found keyword {}", what, t.text));
    return next().text;
  }

  // Brackets, bodies and unary minus hold a guard while their inner part is parsed, so the
  // recursion is refused once it passes max_depth. at is the token that the error names.
  struct DepthGuard {
    explicit DepthGuard(Parser& p, const Token& at) : p(p) {
      if (++p.depth_ > p.limits_.max_depth) {
        p.fail(at, fmt::format("nesting deeper than {} levels", p.limits_.max_depth));
      }
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };
  // Sets whether line breaks count until the end of the scope. Brackets push false and bodies push
  // true, so a comprehension body inside parentheses separates its expressions by lines again. The
  // destructor also runs when a ParseFailure passes through, which leaves the stack balanced for
  // comprehensionAhead.
  struct NewlineMode {
    NewlineMode(Parser& p, bool matters) : p(p) { p.nl_.push_back(matters); }
    ~NewlineMode() { p.nl_.pop_back(); }
    Parser& p;
  };

  void checkContext() {
    if (ctx_.Done()) throw ParseFailure{Errorf("{}: {}", file_, ctx_.Err())};
  }

  // ---- module ----
  void module() {
    if (!isWord(peek(), "package")) {
      fail(peek(), fmt::format("a module begins with `package`, found {}", Describe(peek())));
    }
    mod_.package_pos = posOf(next());
    mod_.package.push_back(ident("a package name"));
    while (peek().kind == Tok::kDot && !peek().newline_before) {
      next();
      mod_.package.push_back(ident("a package name"));
    }
    while (peek().kind != Tok::kEof) {
      checkContext();
      const Token& t = peek();
      // A `;` is skipped below but does not stand in for the line break: in `a := 1; b := 2` the
      // `b` is refused here. The same test catches text left over after the package name or an
      // import.
      if (!t.newline_before && t.kind != Tok::kSemi) {
        fail(t, fmt::format("unexpected {}; a rule begins on a new line", Describe(t)));
      }
      if (t.kind == Tok::kSemi) {
        next();
        continue;
      }
      if (isWord(t, "package")) {
        fail(t, "several modules are not supported: a second `package` in one module");
      }
      if (isWord(t, "import")) {
        import();
        continue;
      }
      rule();
    }
  }

  // Only the first path element goes through ident; later ones may be keywords, as `import
  // future.keywords.in` needs. Without `as` the alias is the last element, so `import data.a.b`
  // gets the alias `b`.
  void import() {
    const Token& at = next();
    Import imp;
    imp.pos = posOf(at);
    imp.path.push_back(ident("an import path"));
    while (peek().kind == Tok::kDot && !peek().newline_before) {
      next();
      const Token& t = peek();
      if (t.kind != Tok::kIdent) fail(t, fmt::format("expected a name, found {}", Describe(t)));
      imp.path.push_back(next().text);
    }
    const std::string& root = imp.path[0];
    // `rego.v1` has to match in full, while `future.keywords` may be followed by further names.
    bool keywords = (root == "rego" && imp.path.size() == 2 && imp.path[1] == "v1") ||
                    (root == "future" && imp.path.size() >= 2 && imp.path[1] == "keywords");
    if (!keywords && root != "input" && root != "data") {
      fail(at, fmt::format("import {}: an import names input, data, rego.v1 or future.keywords",
                           joined(imp.path)));
    }
    if (isWord(peek(), "as") && !peek().newline_before) {
      next();
      if (keywords) fail(at, "`import rego.v1` and `import future.keywords` take no alias");
      imp.alias = ident("an import alias");
      imp.has_alias = true;
    } else {
      imp.alias = imp.path.back();
    }
    imp.keyword = keywords;
    mod_.imports.push_back(std::move(imp));
  }

  static std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
      if (!out.empty()) out += '.';
      out += s;
    }
    return out;
  }

  // The head of a rule after its first name: `.b`, `["b"]` and `[k]`
  // selectors.
  void headRef(Rule& r) {
    while (!peek().newline_before) {
      if (peek().kind == Tok::kDot && peek(1).kind == Tok::kIdent) {
        next();
        const Token& n = next();
        r.keys.push_back(scalar(Value::String(n.text), posOf(n)));
      } else if (peek().kind == Tok::kLBracket) {
        const Token& open = next();
        bracket_ = posOf(open);
        // Inside the brackets a key may run over several lines; once they close, the line break
        // test of the loop applies again.
        DepthGuard dg(*this, open);
        NewlineMode nm(*this, false);
        r.keys.push_back(expr(true));
        expect(Tok::kRBracket, "`]`");
      } else {
        break;
      }
    }
    // The leading constant texts name the rule; the rest are keys.
    size_t n = 0;
    // For `a.b["c"][k].d`, rule has already put `a` in path and the keys read are "b", "c", k and
    // "d". The loop stops at k, so the name becomes `a.b.c` and the keys left are k and "d": a
    // constant text behind a variable one stays a key.
    while (n < r.keys.size() && r.keys[n]->kind == TermKind::kScalar &&
           r.keys[n]->value.IsString()) {
      r.path.push_back(r.keys[n]->value.AsString());
      ++n;
    }
    r.keys.erase(r.keys.begin(), r.keys.begin() + static_cast<long>(n));
    r.name = joined(r.path);
  }

  // Arguments are full terms, so patterns such as `f([x, 1])` are accepted. The end is tested
  // again after each comma, which allows `f(a,)`. Setting kFunction here is what keeps rule from
  // treating the head as a partial object.
  void params(Rule& r) {
    const Token& open = next();
    DepthGuard dg(*this, open);
    NewlineMode nm(*this, false);
    while (peek().kind != Tok::kRParen) {
      r.args.push_back(expr(true));
      if (peek().kind == Tok::kComma) {
        next();
        continue;
      }
      if (peek().kind != Tok::kRParen) {
        fail(peek(), fmt::format("expected `,` or `)`, found {}", Describe(peek())));
      }
    }
    next();
    r.kind = RuleKind::kFunction;
  }

  // Reads the head and then takes one of three ways: a default has only a value, `contains` makes
  // a set rule, and the others go through valueAndBody and may have `else` branches. The rule is
  // built in a local and moved into mod_.rules when complete, so later code never sees half a
  // rule.
  void rule() {
    const Token& first = peek();
    Rule r;
    r.pos = posOf(first);
    if (isWord(first, "default")) {
      next();
      r.is_default = true;
    }
    const Token& name = peek();
    if (name.kind != Tok::kIdent || isKeyword(name.text)) {
      fail(name, fmt::format("expected a rule, found {}", Describe(name)));
    }
    r.path.push_back(next().text);
    headRef(r);
    if (peek().kind == Tok::kLParen && !peek().newline_before) {
      if (!r.keys.empty()) fail(peek(), fmt::format("function {}: a name of texts", r.name));
      params(r);
    }
    // Only keys that headRef left over count: `p[k] := v` is a kPartialObject, while `p["a"] := 1`
    // has no keys left and is a rule named `p.a`.
    if (r.kind != RuleKind::kFunction && !r.keys.empty()) r.kind = RuleKind::kPartialObject;
    const Token& t = peek();
    if (r.is_default) {
      if (t.kind != Tok::kAssign && t.kind != Tok::kUnify) {
        fail(t, fmt::format("expected `:=` after the default rule name, found {}", Describe(t)));
      }
      r.assign = t.kind == Tok::kAssign;
      next();
      r.value = expr(true);
      mod_.rules.push_back(std::move(r));
      return;
    }
    if (t.kind == Tok::kLBrace && !t.newline_before) {
      if (!r.keys.empty()) {
        fail(bracket_, fmt::format("rule {}: `{}[...] {{ ... }}` is the old syntax; a "
                                   "multi-value rule is written `{} contains x if {{ ... }}`",
                                   r.name, r.name, r.name));
      }
      fail(t, fmt::format("rule {}: a rule body needs `if` (`{} {{ ... }}` is the old syntax)",
                          r.name, r.name));
    }
    if (isWord(t, "contains") && !t.newline_before) {
      if (r.kind == RuleKind::kFunction) {
        fail(t, fmt::format("function {}: `contains` belongs to a rule", r.name));
      }
      next();
      // Replaces kPartialObject when the head has keys; the keys stay in r.keys beside the value.
      // This branch returns before the `else` loop, so an `else` after a `contains` rule ends in
      // an error.
      r.kind = RuleKind::kPartialSet;
      r.value = expr(true, true);
      if (isWord(peek(), "if")) {
        next();
        ruleBody(r);
      } else if (peek().kind == Tok::kLBrace && !peek().newline_before) {
        fail(peek(), fmt::format("rule {}: a rule body needs `if`", r.name));
      }
      mod_.rules.push_back(std::move(r));
      return;
    }
    valueAndBody(r, true);
    // last is the end of the chain, first r itself and then the node just attached. r may
    // therefore be moved away only after the loop.
    Rule* last = &r;
    while (isWord(peek(), "else")) {
      const Token& at = next();
      if (r.kind != RuleKind::kComplete && r.kind != RuleKind::kFunction) {
        fail(at, fmt::format("rule {}: `else` follows only a single-value rule", r.name));
      }
      auto e = std::make_unique<Rule>();
      e->pos = posOf(at);
      // Name, path and kind are copied to each branch, but args and keys are not; they are found
      // on the first rule of the chain.
      e->name = r.name;
      e->path = r.path;
      e->kind = r.kind;
      valueAndBody(*e, false);
      last->else_rule = std::move(e);
      last = last->else_rule.get();
    }
    mod_.rules.push_back(std::move(r));
  }

  // `:= value`, `if body`, both, or (head: false) neither for an else.
  void valueAndBody(Rule& r, bool head) {
    const Token& t = peek();
    bool has_value = false;
    if ((t.kind == Tok::kAssign || t.kind == Tok::kUnify) && !t.newline_before) {
      r.assign = t.kind == Tok::kAssign;
      next();
      r.value = expr(true, true);
      has_value = true;
    } else {
      // A rule without a value yields true, so `p if x` has the same value as `p := true if x`.
      // This also covers a bare `else`.
      r.value = scalar(Value::Bool(true), posOf(t));
    }
    if (isWord(peek(), "if") && !peek().newline_before) {
      next();
      ruleBody(r);
      return;
    }
    if (peek().kind == Tok::kLBrace && !peek().newline_before) {
      fail(peek(), fmt::format("rule {}: a rule body needs `if`", r.name));
    }
    // A head alone on its line says nothing and is refused, whereas an `else` may stand without
    // value and body.
    if (head && !has_value) {
      fail(peek(), fmt::format("rule {}: expected `:=`, `if` or `contains` after the rule name, "
                               "found {}",
                               r.name, Describe(peek())));
    }
  }

  // Whether the braces at the current token hold a set or object
  // comprehension, `{x | ...}` or `{k: v | ...}`, rather than a body.
  // Nothing is consumed.
  bool comprehensionAhead() {
    // A comprehension has a `|` between its braces, outside any nested
    // brackets; a body without one is never a comprehension.
    int nesting = 0;
    bool pipe = false;
    // The three kinds of brackets share one count, which is 1 just inside the outer braces. In `{x
    // := f(a | b)}` the `|` is met at 2 and ignored, so the answer is false without a trial parse.
    for (size_t k = 0; pos_ + k < toks_.size(); ++k) {
      const Tok kind = peek(k).kind;
      if (kind == Tok::kEof) return false;
      if (kind == Tok::kLBrace || kind == Tok::kLBracket || kind == Tok::kLParen) {
        ++nesting;
      } else if (kind == Tok::kRBrace || kind == Tok::kRBracket || kind == Tok::kRParen) {
        if (--nesting == 0) break;
      } else if (kind == Tok::kPipe && nesting == 1) {
        pipe = true;
        break;
      }
    }
    if (!pipe) return false;
    // Read as a term: a comprehension when it parses as one.
    const size_t start = pos_;
    bool compr = false;
    try {
      // The `|` alone does not decide, since it is also the union operator. In `{x := a | b}` it
      // stands at nesting 1, but braces reads `x`, meets `:=` and throws, so the text is a body.
      // The error is dropped because the caller reads the same tokens again as a body.
      TermPtr t = braces();
      compr = t->kind == TermKind::kSetCompr || t->kind == TermKind::kObjectCompr;
    } catch (ParseFailure&) {
      compr = false;
    }
    // Back to the opening brace in both cases. The trial term is thrown away, because ruleBody has
    // to read it again as part of a whole expression that may go on, as in `{x | q[x]} == s`.
    pos_ = start;
    return compr;
  }

  // A `{` after `if` may open a body or a comprehension, so comprehensionAhead is asked before the
  // braces are taken as a body. Without body braces exactly one expression is read.
  void ruleBody(Rule& r) {
    if (peek().kind == Tok::kLBrace && comprehensionAhead()) {
      // `if {k: v | ...}`: an expression that begins with the
      // comprehension, as after `if` without braces.
      NewlineMode nm(*this, true);
      r.body.push_back(literal());
      if (peek().kind == Tok::kSemi) fail(peek(), "a body of several expressions needs braces");
      return;
    }
    if (peek().kind == Tok::kLBrace) {
      const Token& open = next();
      r.body = body(Tok::kRBrace, open);
      // body stops in front of the closing brace, so it is consumed here.
      next();
      if (r.body.empty()) fail(open, fmt::format("rule {}: empty body", r.name));
      return;
    }
    NewlineMode nm(*this, true);
    r.body.push_back(literal());
    if (peek().kind == Tok::kSemi) fail(peek(), "a body of several expressions needs braces");
  }

  // Expressions up to close (not consumed), separated by line breaks or ';'.
  Body body(Tok close, const Token& open) {
    DepthGuard dg(*this, open);
    NewlineMode nm(*this, true);
    Body out;
    // Leading, doubled and trailing `;` are skipped, so `{a;; b;}` holds two expressions. The
    // result may be empty; ruleBody and the comprehensions refuse that themselves.
    while (true) {
      while (peek().kind == Tok::kSemi) next();
      if (peek().kind == close) break;
      if (peek().kind == Tok::kEof) fail(open, "body not closed");
      out.push_back(literal());
      const Token& t = peek();
      if (t.kind == Tok::kSemi || t.kind == close) continue;
      if (t.kind == Tok::kEof) fail(open, "body not closed");
      // This token begins the next expression. breaks kept the term methods from reading on into
      // it, so `x` and `-1` on two lines are two expressions and not a subtraction.
      if (t.newline_before) continue;
      fail(t, fmt::format("unexpected {}; expressions are separated by line breaks or `;`",
                          Describe(t)));
    }
    return out;
  }

  // Fills pos in step with the result, so the same index in both speaks of the same variable.
  std::vector<std::string> names(std::vector<Pos>& pos) {
    std::vector<std::string> out;
    pos.push_back(posOf(peek()));
    out.push_back(ident("a variable name"));
    while (peek().kind == Tok::kComma) {
      next();
      pos.push_back(posOf(peek()));
      out.push_back(ident("a variable name"));
    }
    return out;
  }

  // One expression of a body.
  Expr literal() {
    const Token& first = peek();
    Expr e;
    e.pos = posOf(first);
    if (isWord(first, "some")) {
      next();
      e.kind = ExprKind::kSome;
      // Variables, or for `some ... in` patterns: `some [a, b] in xs`,
      // `some k, {"x": x} in xs`.
      std::vector<TermPtr> pats;
      // postfix stops in front of `in`; expr would swallow `x in xs` as a membership test.
      pats.push_back(postfix());
      while (peek().kind == Tok::kComma) {
        next();
        pats.push_back(postfix());
      }
      if (isWord(peek(), "in") && !breaks(peek())) {
        next();
        if (pats.size() > 2) fail(first, "`some ... in` takes one or two variables");
        e.term = relation(true);
      }
      // Plain variables go to names and name_pos, with or without `in`: `some k, v in xs` has the
      // names k and v and the term xs. A single pattern moves the whole list to pats, and then an
      // `in` is required, since only variables can be declared alone.
      bool plain = true;
      for (const auto& t : pats) {
        if (t->kind != TermKind::kVar) plain = false;
      }
      if (plain) {
        for (auto& t : pats) {
          if (isKeyword(t->name)) fail(t->pos, fmt::format("unexpected keyword {}", t->name));
          e.names.push_back(t->name);
          e.name_pos.push_back(t->pos);
        }
      } else if (!e.term) {
        fail(first, "`some` declares variables; patterns need `some ... in`");
      } else {
        e.pats = std::move(pats);
      }
      withs(e);
      return e;
    }
    if (isWord(first, "every")) {
      next();
      e.kind = ExprKind::kEvery;
      e.names = names(e.name_pos);
      if (e.names.size() > 2) fail(first, "`every` takes one or two variables");
      if (!isWord(peek(), "in")) fail(peek(), "expected `in` after the variables of `every`");
      next();
      // relation leaves out the `in` level, and the `{` after the collection ends the term. In
      // `every x in {1, 2} { ... }` the first braces are therefore the collection and the second
      // the body.
      e.term = relation(true);
      const Token& open = expect(Tok::kLBrace, "`{` after `every ... in ...`");
      e.body = std::make_unique<Body>(body(Tok::kRBrace, open));
      next();
      withs(e);
      return e;
    }
    if (isWord(first, "not")) {
      next();
      e.negated = true;
      if (isWord(peek(), "some") || isWord(peek(), "every") || isWord(peek(), "not")) {
        fail(peek(), fmt::format("`not {}` is not supported", peek().text));
      }
    }
    TermPtr lhs = expr(true, true);
    // expr keeps a comma only when `in` follows the operand after it and goes back otherwise. A
    // comma still standing here is thus a membership without its `in`.
    if (peek().kind == Tok::kComma && !breaks(peek()) && nl_.back()) {
      fail(peek(), "expected `in` after `k, v`");
    }
    if (peek().kind == Tok::kAssign && !breaks(peek())) {
      if (e.negated) fail(first, "an assignment cannot be negated");
      const Token& at = next();
      // `x := 1` becomes kAssign with the variable in names. `[a, b] := xs` becomes kUnify with
      // the pattern in term and declare set, which is what tells it from `[a, b] = xs`.
      if (lhs->kind == TermKind::kVar) {
        e.kind = ExprKind::kAssign;
        e.name_pos.push_back(lhs->pos);
        e.names.push_back(lhs->name);
        e.term = expr(true, true);
      } else if (lhs->kind == TermKind::kArray || lhs->kind == TermKind::kObject) {
        e.kind = ExprKind::kUnify;
        e.declare = true;
        e.term = std::move(lhs);
        e.rhs = expr(true, true);
      } else {
        fail(at, "only a variable, an array or an object can be assigned with `:=`");
      }
    } else if (peek().kind == Tok::kUnify && !breaks(peek())) {
      next();
      e.kind = ExprKind::kUnify;
      e.term = std::move(lhs);
      e.rhs = expr(true, true);
    } else {
      e.term = std::move(lhs);
    }
    withs(e);
    return e;
  }

  // `with target as value`...
  void withs(Expr& e) {
    // breaks is not asked here, so a `with` on the next line still belongs to this expression; as
    // a keyword it could not begin one of its own. Several of them are kept in source order.
    while (isWord(peek(), "with")) {
      const Token& at = next();
      With w;
      w.pos = posOf(at);
      {
        NewlineMode nm(*this, false);
        w.target = postfix();
      }
      if (!isWord(peek(), "as")) fail(peek(), "expected `as` after the target of `with`");
      next();
      w.value = expr(true, true);
      e.withs.push_back(std::move(w));
    }
  }

  // ---- terms ----
  TermPtr scalar(Value v, Pos p) {
    auto t = std::make_unique<Term>();
    t->kind = TermKind::kScalar;
    t->value = std::move(v);
    t->pos = p;
    return t;
  }

  // Appends `op operand` (for a membership of key and value, `op value
  // collection`) to the chain of one precedence level that lhs holds; chain
  // is the level's node once its first operator is read, else null. A
  // chain is one level of the tree however long it is: only its operands
  // add to its height.
  void link(TermPtr& lhs, Term*& chain, Op op, std::vector<TermPtr> operands, const Token& at) {
    // chain points at the node that lhs owns, and moving lhs does not relocate the node. For `1 +
    // 2 - 3` the first call makes a node with items 1, 2 and ops kAdd; the second appends, giving
    // items 1, 2, 3 and ops kAdd, kSub. The height of lhs has to be read before lhs moves into
    // items.
    if (!chain) {
      auto t = std::make_unique<Term>();
      t->kind = TermKind::kBinary;
      t->pos = posOf(at);
      t->height = lhs->height + 1;
      t->items.push_back(std::move(lhs));
      chain = t.get();
      lhs = std::move(t);
    }
    chain->ops.push_back(op);
    // kInKV brings two operands and the other operators one, so items and ops do not line up by
    // index. `1, 2 in [2] in xs` has the ops kInKV, kIn and the items 1, 2, [2], xs; a walk over
    // the chain must take two items at kInKV.
    for (auto& o : operands) {
      chain->height = std::max(chain->height, o->height + 1);
      chain->items.push_back(std::move(o));
    }
    // Limits the height of the tree, apart from depth_, which counts only the guards open during
    // parsing.
    if (chain->height > limits_.max_depth) {
      fail(at, fmt::format("nesting deeper than {} levels", limits_.max_depth));
    }
  }
  void link(TermPtr& lhs, Term*& chain, Op op, TermPtr rhs, const Token& at) {
    std::vector<TermPtr> operands;
    operands.push_back(std::move(rhs));
    link(lhs, chain, op, std::move(operands), at);
  }

  // pipe: whether a `|` at this level is the set union (false inside the
  // head of a comprehension, where it ends the head). key_value: whether a
  // comma may begin the value of a membership of key and value,
  // `k, v in xs` (not where commas separate the items of a collection or
  // the arguments of a call; there it stands in parentheses).
  // Memberships associate to the left: `1, 2 in [2] in [false, true]` is
  // `(1, 2 in [2]) in [false, true]`.
  TermPtr expr(bool pipe, bool key_value = false) {
    TermPtr lhs = relation(pipe);
    Term* chain = nullptr;
    while (!breaks(peek())) {
      if (key_value && peek().kind == Tok::kComma) {
        // A second operand makes a membership only when `in` follows it;
        // otherwise the comma belongs to whatever encloses the term.
        const size_t comma_at = pos_;
        const Token& comma = next();
        // A trial read. In `k, v in xs` the `in` confirms it, and v and xs become the two operands
        // of one link. In other cases value is dropped and pos_ returns to the comma, so the
        // caller meets the comma as if it had not been touched.
        TermPtr value = relation(pipe);
        if (!isWord(peek(), "in") || breaks(peek())) {
          pos_ = comma_at;
          break;
        }
        next();
        std::vector<TermPtr> operands;
        operands.push_back(std::move(value));
        operands.push_back(relation(pipe));
        link(lhs, chain, Op::kInKV, std::move(operands), comma);
        continue;
      }
      if (!isWord(peek(), "in")) break;
      const Token& at = next();
      link(lhs, chain, Op::kIn, relation(pipe), at);
    }
    return lhs;
  }

  // Binds tighter than `in` and looser than `|`. Comparisons chain like the other levels, so `a <
  // b < c` is one node with two ops. A token that is no comparison returns from inside the switch,
  // before op would be used unset.
  TermPtr relation(bool pipe) {
    TermPtr lhs = setOr(pipe);
    Term* chain = nullptr;
    while (!breaks(peek())) {
      Op op;
      switch (peek().kind) {
        case Tok::kEq:
          op = Op::kEq;
          break;
        case Tok::kNe:
          op = Op::kNe;
          break;
        case Tok::kLt:
          op = Op::kLt;
          break;
        case Tok::kLe:
          op = Op::kLe;
          break;
        case Tok::kGt:
          op = Op::kGt;
          break;
        case Tok::kGe:
          op = Op::kGe;
          break;
        default:
          return lhs;
      }
      const Token& at = next();
      link(lhs, chain, op, setOr(pipe), at);
    }
    return lhs;
  }

  // The one level that acts on pipe; those above only pass it down. When it is false the `|` stays
  // for array or braces, which take it as the start of a comprehension body. Parentheses set it to
  // true again, so `[(a | b) | ...]` has a union as its head.
  TermPtr setOr(bool pipe) {
    TermPtr lhs = setAnd();
    Term* chain = nullptr;
    while (pipe && peek().kind == Tok::kPipe && !breaks(peek())) {
      const Token& at = next();
      link(lhs, chain, Op::kUnion, setAnd(), at);
    }
    return lhs;
  }

  // One level tighter than setOr, so `a | b & c` groups as `a | (b & c)`. `&` has no second
  // meaning here, hence no flag like pipe.
  TermPtr setAnd() {
    TermPtr lhs = arith();
    Term* chain = nullptr;
    while (peek().kind == Tok::kAmp && !breaks(peek())) {
      const Token& at = next();
      link(lhs, chain, Op::kIntersect, arith(), at);
    }
    return lhs;
  }

  // Operands are whole factors: `1 + 2 * 3` has the items 1 and the node of `2 * 3`. Both
  // operators share one chain, so ops must keep source order for `5 - 2 + 1` to come out as 4.
  TermPtr arith() {
    TermPtr lhs = factor();
    Term* chain = nullptr;
    while ((peek().kind == Tok::kPlus || peek().kind == Tok::kMinus) && !breaks(peek())) {
      Op op = peek().kind == Tok::kPlus ? Op::kAdd : Op::kSub;
      const Token& at = next();
      link(lhs, chain, op, factor(), at);
    }
    return lhs;
  }

  // The tightest binary level. `8 / 4 * 2` is one chain with the ops kDiv, kMul, to be taken from
  // left to right.
  TermPtr factor() {
    TermPtr lhs = unary();
    Term* chain = nullptr;
    while (!breaks(peek())) {
      Op op;
      switch (peek().kind) {
        case Tok::kStar:
          op = Op::kMul;
          break;
        case Tok::kSlash:
          op = Op::kDiv;
          break;
        case Tok::kPercent:
          op = Op::kRem;
          break;
        default:
          return lhs;
      }
      const Token& at = next();
      link(lhs, chain, op, unary(), at);
    }
    return lhs;
  }

  TermPtr unary() {
    if (peek().kind != Tok::kMinus) return postfix();
    const Token& at = next();
    // `---x` enters unary once per sign, so each sign counts as a level.
    DepthGuard dg(*this, at);
    const Token& n = peek();
    // A minus that touches a number folds into the literal: `-5` is the value -5, while `- 5` and
    // `-x` become the subtraction of the operand from 0. Behind a left operand arith has already
    // taken the minus, so `a -1` subtracts.
    if ((n.kind == Tok::kInt || n.kind == Tok::kFloat) && n.line == at.line &&
        n.col == at.col + 1) {
      return number(next(), true);
    }
    TermPtr lhs = scalar(Value::Int(0), posOf(at));
    Term* chain = nullptr;
    link(lhs, chain, Op::kSub, unary(), at);
    return lhs;
  }

  TermPtr number(const Token& t, bool negative) {
    // The sign is part of the text that is converted, because the digits of the lowest 64-bit
    // integer alone exceed the highest one. BigInt below takes the sign apart from the digits.
    std::string text = negative ? "-" + t.text : t.text;
    if (t.kind == Tok::kInt) {
      if (auto i = ParseInt(text, 10, 64)) return scalar(Value::Int(*i), posOf(t));
      // An integer of any size stays exact.
      if (t.text.find_first_not_of("0123456789") == std::string::npos) {
        return scalar(Value::BigInt(negative, t.text), posOf(t));
      }
    }
    // Decimals stay exact: 0.1 + 0.2 == 0.3, and 1e400 is a number.
    auto v = Value::ParseNumber(text);
    if (!v) fail(t, fmt::format("invalid number {}", text));
    return scalar(std::move(*v), posOf(t));
  }

  // Wraps the base in a kRef only when the first selector arrives, so a bare `a` stays a kVar.
  // `a.b[c]` is one kRef with base a and the items "b" and c, not a nest of references. Once ref
  // exists base has been moved from, which is why the return picks one of the two.
  TermPtr postfix() {
    TermPtr base = primary();
    TermPtr ref;
    auto selector = [&](TermPtr sel) {
      if (!ref) {
        ref = std::make_unique<Term>();
        ref->kind = TermKind::kRef;
        ref->pos = base->pos;
        ref->base = std::move(base);
      }
      ref->items.push_back(std::move(sel));
    };
    // In a body a `[` at the start of a line begins a new expression; inside brackets, where line
    // breaks do not count, it is still a selector.
    while (!breaks(peek())) {
      if (peek().kind == Tok::kDot && peek(1).kind == Tok::kIdent) {
        next();
        const Token& name = next();
        selector(scalar(Value::String(name.text), posOf(name)));
      } else if (peek().kind == Tok::kLBracket) {
        const Token& open = next();
        DepthGuard dg(*this, open);
        NewlineMode nm(*this, false);
        selector(expr(true));
        expect(Tok::kRBracket, "`]`");
      } else {
        break;
      }
    }
    return ref ? std::move(ref) : std::move(base);
  }

  TermPtr primary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::kInt:
      case Tok::kFloat:
        return number(next(), false);
      case Tok::kString:
        return scalar(Value::String(next().text), posOf(t));
      case Tok::kIdent:
        return name();
      case Tok::kLBracket:
        return array();
      case Tok::kLBrace:
        return braces();
      // Parentheses leave no node of their own. Grouping survives because each level starts with a
      // null chain: in `1 - (2 - 3)` the inner subtraction arrives as a finished operand. They
      // also allow `k, v in xs` in places where a comma would separate items.
      case Tok::kLParen: {
        const Token& open = next();
        DepthGuard dg(*this, open);
        NewlineMode nm(*this, false);
        TermPtr inner = expr(true, true);
        expect(Tok::kRParen, "`)`");
        return inner;
      }
      default:
        fail(t, fmt::format("unexpected {}", Describe(t)));
    }
  }

  // Decides between constant, call and variable by looking ahead, without consuming anything until
  // the choice is made. For a variable only the first identifier is taken; the dots after it are
  // left to postfix.
  TermPtr name() {
    const Token& t = peek();
    if (t.text == "true" || t.text == "false") {
      next();
      return scalar(Value::Bool(t.text == "true"), posOf(t));
    }
    if (t.text == "null") {
      next();
      return scalar(Value(), posOf(t));
    }
    // A call: name(.name)* followed by '(' on the same line.
    size_t k = 1;
    while (peek(k).kind == Tok::kDot && peek(k + 1).kind == Tok::kIdent) k += 2;
    // Tested before the keyword check below, so a keyword can name a call: `contains(s, "x")` is a
    // kCall, while `contains` alone is refused.
    if (peek(k).kind == Tok::kLParen && !breaks(peek(k))) {
      std::string fn;
      // The text of a dot token is `.`, so joining the k tokens spells the dotted name: for `a.b(`
      // k is 3 and fn is `a.b`.
      for (size_t i = 0; i < k; ++i) fn += next().text;
      const Token& open = next();
      DepthGuard dg(*this, open);
      NewlineMode nm(*this, false);
      auto call = std::make_unique<Term>();
      call->kind = TermKind::kCall;
      call->pos = posOf(t);
      call->name = fn;
      while (peek().kind != Tok::kRParen) {
        call->items.push_back(expr(true));
        if (peek().kind == Tok::kComma) {
          next();
          continue;
        }
        if (peek().kind != Tok::kRParen) {
          fail(peek(), fmt::format("expected `,` or `)`, found {}", Describe(peek())));
        }
      }
      next();
      // `{}` is read as an empty object, so the empty set is written as a call and turned into a
      // kSet without items here.
      if (fn == "set") {
        if (!call->items.empty()) fail(t, "set() takes no arguments");
        call->kind = TermKind::kSet;
        call->name.clear();
      }
      return call;
    }
    if (isKeyword(t.text)) {
      fail(t, fmt::format("unexpected keyword {}", t.text));
    }
    auto v = std::make_unique<Term>();
    v->kind = TermKind::kVar;
    v->pos = posOf(t);
    v->name = next().text;
    return v;
  }

  TermPtr collection(TermKind kind, Pos p) {
    auto t = std::make_unique<Term>();
    t->kind = kind;
    t->pos = p;
    return t;
  }

  TermPtr array() {
    const Token& open = next();
    DepthGuard dg(*this, open);
    NewlineMode nm(*this, false);
    auto t = collection(TermKind::kArray, posOf(open));
    if (peek().kind == Tok::kRBracket) {
      next();
      return t;
    }
    // With pipe false a `|` after the first item is left standing for the test below, and with
    // key_value false a comma ends the item.
    TermPtr first = expr(false);
    if (peek().kind == Tok::kPipe) {
      next();
      t->kind = TermKind::kArrayCompr;
      t->items.push_back(std::move(first));
      // body makes line breaks count again for its own scope and takes a second DepthGuard, so a
      // comprehension adds two levels while its body is read. It leaves the closing bracket for
      // the next() below.
      t->body = std::make_unique<Body>(body(Tok::kRBracket, open));
      if (t->body->empty()) fail(open, "empty comprehension body");
      next();
      return t;
    }
    t->items.push_back(std::move(first));
    items(*t, Tok::kRBracket, false);
    return t;
  }

  // The rest of a collection after its first item: `, item`... close.
  void items(Term& t, Tok close, bool pairs) {
    while (true) {
      if (peek().kind == close) {
        next();
        return;
      }
      if (peek().kind != Tok::kComma) {
        fail(peek(),
             fmt::format("expected `,` or the end of the collection, found {}", Describe(peek())));
      }
      next();
      // Back to the top, where the closing token is consumed: `[1, 2,]` has two items. A doubled
      // comma is no such case and fails in expr.
      if (peek().kind == close) continue;
      // A long literal belongs to a single rule, so the check per rule in module would not be
      // reached while it is read.
      if ((t.items.size() & 255) == 0) checkContext();
      t.items.push_back(expr(false));
      // Keys and values lie side by side in one vector: `{"a": 1, "b": 2}` has the items "a", 1,
      // "b", 2, so the count is even and each key has an even index.
      if (pairs) {
        expect(Tok::kColon, "`:` in an object");
        t.items.push_back(expr(false));
      }
    }
  }

  // Tells four forms apart by what follows the first item: `:` makes an object, or an object
  // comprehension if `|` follows the value; `|` makes a set comprehension; otherwise it is a set.
  // The kind starts as kObject, which is right for `{}`, and changes as the tokens decide.
  // comprehensionAhead also calls it on trial, so it must change nothing that a reset of pos_ does
  // not cover.
  TermPtr braces() {
    const Token& open = next();
    DepthGuard dg(*this, open);
    NewlineMode nm(*this, false);
    auto t = collection(TermKind::kObject, posOf(open));
    if (peek().kind == Tok::kRBrace) {
      next();
      return t;
    }
    TermPtr first = expr(false);
    if (peek().kind == Tok::kColon) {
      next();
      TermPtr value = expr(false);
      t->items.push_back(std::move(first));
      t->items.push_back(std::move(value));
      if (peek().kind == Tok::kPipe) {
        next();
        t->kind = TermKind::kObjectCompr;
        t->body = std::make_unique<Body>(body(Tok::kRBrace, open));
        if (t->body->empty()) fail(open, "empty comprehension body");
        next();
        return t;
      }
      items(*t, Tok::kRBrace, true);
      return t;
    }
    // No colon after the first item, so the braces hold a set or a set comprehension.
    t->kind = TermKind::kSet;
    t->items.push_back(std::move(first));
    if (peek().kind == Tok::kPipe) {
      next();
      t->kind = TermKind::kSetCompr;
      t->body = std::make_unique<Body>(body(Tok::kRBrace, open));
      if (t->body->empty()) fail(open, "empty comprehension body");
      next();
      return t;
    }
    items(*t, Tok::kRBrace, false);
    return t;
  }

  const Context& ctx_;
  std::string_view file_;
  const std::vector<Token>& toks_;
  const Limits& limits_;
  size_t pos_ = 0;
  Pos bracket_;  // the first `[` of the last rule head
  int depth_ = 0;
  // A stack, since brackets and bodies nest in any order; the top entry holds for the current
  // place and is read by breaks.
  std::vector<bool> nl_;
  ModuleAst mod_;
};

}  // namespace

// tokens must come from a complete Lex run, ending with kEof, and comments from the same source.
Result<ModuleAst> Parse(const Context& ctx, std::string_view file, const std::vector<Token>& tokens,
                        const Limits& limits, const std::vector<Comment>* comments) {
  auto mod = Parser(ctx, file, tokens, limits).Run();
  // Runs only after a successful parse, because ReadAnnotations works with the finished module. A
  // failure there fails the whole call, even though the rules themselves were read.
  if (mod && comments) {
    if (auto st = ReadAnnotations(file, *comments, *mod); !st) return Unexpected(st.error());
  }
  return mod;
}

}  // namespace qmhub::rego::internal
