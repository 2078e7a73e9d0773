/*
 * Turns a template source into a Tree that maps template names to node lists, by recursive descent
 * over the token vector from Lex. ParseTree lexes the whole source, then runs one Parser; its
 * methods share a cursor into the tokens, a stack of visible variable names and counters for
 * nesting and open ranges. Lists hold actions, actions hold pipelines, pipelines hold commands and
 * commands hold operands, where a parenthesis leads back to a pipeline. The first error ends the
 * parse and is passed up as a Result. Names used by template calls are checked after all input is
 * read, and NodeString writes nodes back as text for messages.
 */
#include "template/parse.h"

#include <fmt/format.h>

#include "kit/text.h"
#include "kit/utf8.h"

namespace qmhub::tmpl::internal {
namespace {

// Names a token for an error message. Strings are quoted again because the token holds them
// unquoted, while text runs and character constants are named by kind instead of being shown.
std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEOF: return "end of input";
    case Tok::kRightDelim: return "\"}}\"";
    case Tok::kText: return "text";
    case Tok::kString: return Quote(t.text);
    case Tok::kChar: return "character constant";
    default: return fmt::format("\"{}\"", t.text);
  }
}

// Parses one token vector, once: Run does not reset the cursor, the counters or the references.
// The vector must end with kEOF, since the lookahead loops rely on it to stop. It is not changed
// after construction, so a Token reference stays valid while the cursor moves on. The name and
// is_func are borrowed and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Token> toks,
         const std::function<bool(std::string_view)>& is_func, int max_depth)
      : name_(name), toks_(std::move(toks)), is_func_(is_func), max_depth_(max_depth) {}

  // Parses the top level, where {{define}} is handled apart because it adds a template to the tree
  // and leaves no node in the root list. The root list itself becomes the template called name_.
  Result<std::unique_ptr<Tree>> Run() {
    auto tree = std::make_unique<Tree>();
    tree->name = std::string(name_);
    tree_ = tree.get();
    // "$" is in scope from the start, so varDefined accepts it with no declaration.
    vars_ = {"$"};
    auto root = std::make_unique<ListNode>(Pos{});
    while (peekRaw().kind != Tok::kEOF) {
      if (peekRaw().kind == Tok::kLeftDelim && peekAfterDelimIs(Tok::kDefine)) {
        if (auto st = parseDefine(); !st) return std::unexpected(st.error());
        continue;
      }
      auto n = textOrAction();
      if (!n) return std::unexpected(n.error());
      // At the top level no list is open, so an {{else}} or {{end}} that comes back here has
      // nothing to close.
      if (n->kind != Item::kNode) {
        return std::unexpected(fail(n->pos, fmt::format("unexpected {{{{{}}}}}", n->word)));
      }
      root->nodes.push_back(std::move(n->node));
    }
    // A define may carry the same name as the source. It wins if the rest of the top level is only
    // blank text, such as the newlines between defines; the root list is then dropped. One action
    // or visible character outside the defines makes it a duplicate.
    if (tree->templates.contains(name_)) {
      bool blank = true;
      for (const auto& n : root->nodes) {
        if (n->type != NodeType::kText ||
            static_cast<const TextNode&>(*n).text.find_first_not_of(" \t\r\n") !=
                std::string::npos) {
          blank = false;
        }
      }
      if (!blank) return std::unexpected(fail(Pos{}, fmt::format("template {} defined twice", Quote(name_))));
    } else {
      tree->templates.emplace(std::string(name_), std::move(root));
    }
    // Checked last so that a template may be called before its definition, or call itself. The
    // root template is in the map by now and counts as a valid target.
    for (const auto& [ref, pos] : references_) {
      if (!tree->templates.contains(ref)) {
        return std::unexpected(fail(pos, fmt::format("no template named {}", Quote(ref))));
      }
    }
    return tree;
  }

 private:
  // What textOrAction found: a node, or the {{else}} / {{end}} that closes
  // a list.
  struct Item {
    // For kNode, node is set. For the two closers node is null, and pos and word let the caller
    // report a closer it does not accept.
    enum Kind { kNode, kElse, kEnd } kind = kNode;
    NodePtr node;
    Pos pos;
    std::string word;
  };

  const Token& peekRaw() const { return toks_[at_]; }
  // Returns the current token and steps past it, except on the last one: at kEOF the cursor stays,
  // so repeated reads keep giving kEOF instead of running off the vector.
  const Token& nextRaw() { return toks_[at_ < toks_.size() - 1 ? at_++ : at_]; }
  void skipSpace() {
    while (peekRaw().kind == Tok::kSpace) ++at_;
  }
  // peek and next skip blanks; the Raw forms do not. Use the Raw forms where a blank matters, as
  // between operands: ".a .b" is two operands, ".a.b" is one.
  const Token& peek() {
    skipSpace();
    return peekRaw();
  }
  const Token& next() {
    skipSpace();
    return nextRaw();
  }
  // Looks past the delimiter at the cursor, and any blanks, without moving the cursor. Call it
  // only when the current token is kLeftDelim; the closing kEOF then bounds the scan.
  bool peekAfterDelimIs(Tok kind) const {
    size_t i = at_ + 1;
    while (toks_[i].kind == Tok::kSpace) ++i;
    return toks_[i].kind == kind;
  }

  Error fail(Pos pos, std::string_view reason) const {
    return Error(Where(name_, pos) + std::string(reason));
  }
  Error unexpected(const Token& t, std::string_view where) const {
    return fail(t.pos, fmt::format("unexpected {} in {}", describe(t), where));
  }

  // Counts one more level of recursion and fails beyond max_depth_, so exactly max_depth_ levels
  // are allowed. Branches, define and block bodies and parentheses share this count, which bounds
  // the call stack for deeply nested input. Each success needs a matching leave(), except on error
  // paths that abandon the whole parse.
  Status enter(Pos pos) {
    if (++depth_ > max_depth_) {
      return std::unexpected(fail(pos, fmt::format("nesting deeper than {} levels", max_depth_)));
    }
    return Ok();
  }
  void leave() { --depth_; }

  // Consumes the next token that is not a blank, even when its kind is wrong; callers treat a
  // mismatch as the end of the parse.
  Status expect(Tok kind, std::string_view where) {
    const Token& t = next();
    if (t.kind != kind) return std::unexpected(unexpected(t, where));
    return Ok();
  }

  // Reads one text run or one whole action, including everything up to the {{end}} of a branch or
  // block.
  Result<Item> textOrAction() {
    const Token& t = nextRaw();
    if (t.kind == Tok::kText) {
      Item it;
      it.node = std::make_unique<TextNode>(t.pos, t.text);
      return it;
    }
    if (t.kind != Tok::kLeftDelim) return std::unexpected(unexpected(t, "input"));
    return action(t.pos);
  }

  // The content of an action after "{{".
  Result<Item> action(Pos open) {
    const Token& t = peek();
    Item it;
    it.pos = t.pos;
    switch (t.kind) {
      // The "}}" is left unread here, because branch() must first see whether "if" or "with"
      // follows the else.
      case Tok::kElse:
        it.kind = Item::kElse;
        it.word = "else";
        nextRaw();
        return it;
      case Tok::kEnd:
        it.kind = Item::kEnd;
        it.word = "end";
        nextRaw();
        if (auto st = expect(Tok::kRightDelim, "end"); !st) return std::unexpected(st.error());
        return it;
      case Tok::kIf:
      case Tok::kRange:
      case Tok::kWith: {
        nextRaw();
        auto n = branch(t.kind == Tok::kIf      ? NodeType::kIf
                        : t.kind == Tok::kRange ? NodeType::kRange
                                                : NodeType::kWith,
                        t.pos);
        if (!n) return std::unexpected(n.error());
        it.node = std::move(*n);
        return it;
      }
      case Tok::kTemplate:
      case Tok::kBlock: {
        nextRaw();
        auto n = templateCall(t.kind == Tok::kBlock, t.pos);
        if (!n) return std::unexpected(n.error());
        it.node = std::move(*n);
        return it;
      }
      case Tok::kBreak:
      case Tok::kContinue: {
        const bool is_break = t.kind == Tok::kBreak;
        const Pos pos = t.pos;
        // The count is above zero only inside the body of a range in the same definition, so a
        // break in an if within a range passes, but one in the else list of an outermost range
        // does not.
        if (range_depth_ == 0) {
          return std::unexpected(
              fail(pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", is_break ? "break" : "continue")));
        }
        nextRaw();
        if (auto st = expect(Tok::kRightDelim, is_break ? "break" : "continue"); !st) {
          return std::unexpected(st.error());
        }
        it.node = std::make_unique<Node>(is_break ? NodeType::kBreak : NodeType::kContinue, pos);
        return it;
      }
      case Tok::kDefine:
        // Top-level defines are taken by Run before they get here, so this one sits inside another
        // list.
        return std::unexpected(fail(t.pos, "{{define}} is allowed only at the top level"));
      default: {
        auto pipe = pipeline("command", Tok::kRightDelim, false);
        if (!pipe) return std::unexpected(pipe.error());
        it.node = std::make_unique<ActionNode>(open, std::move(*pipe));
        return it;
      }
    }
  }

  // Nodes up to the {{else}} or {{end}} that closes them.
  Result<std::pair<std::unique_ptr<ListNode>, Item>> itemList(Pos pos, std::string_view context) {
    auto list = std::make_unique<ListNode>(pos);
    while (true) {
      // Tested before reading on, so that the error points at the opening action that lacks its
      // {{end}} and not at the end of the source.
      if (peekRaw().kind == Tok::kEOF) {
        return std::unexpected(fail(pos, fmt::format("unexpected end of input: {} has no {{{{end}}}}", context)));
      }
      auto it = textOrAction();
      if (!it) return std::unexpected(it.error());
      // The closer is handed back with the list: whether an {{else}} is allowed depends on the
      // caller.
      if (it->kind != Item::kNode) return std::pair{std::move(list), std::move(*it)};
      list->nodes.push_back(std::move(it->node));
    }
  }

  // if / range / with: pipeline "}}" list [ "{{else" ... ] "{{end}}".
  Result<NodePtr> branch(NodeType type, Pos pos) {
    const std::string_view context = type == NodeType::kIf      ? "if"
                                     : type == NodeType::kRange ? "range"
                                                                : "with";
    if (auto st = enter(pos); !st) return std::unexpected(st.error());
    // Taken before the pipeline so that its variables go out of scope with the branch. With only
    // "$" visible the mark is 1; {{with $x := .a}} pushes "$x", and the resize after the {{end}}
    // brings the stack back to 1.
    const size_t vars_mark = vars_.size();
    auto node = std::make_unique<BranchNode>(type, pos);
    auto pipe = pipeline(context, Tok::kRightDelim, type == NodeType::kRange);
    if (!pipe) return std::unexpected(pipe.error());
    node->pipe = std::move(*pipe);
    if (type == NodeType::kRange) ++range_depth_;
    auto body = itemList(pos, context);
    // Lowered before the else list is read, so a {{break}} there belongs to an enclosing range, if
    // there is one.
    if (type == NodeType::kRange) --range_depth_;
    if (!body) return std::unexpected(body.error());
    node->list = std::move(body->first);
    if (body->second.kind == Item::kElse) {
      const Token& t = peek();
      // Only "else if" in an if and "else with" in a with are chained; another keyword after else
      // fails in expect() below.
      const bool chained = (type == NodeType::kIf && t.kind == Tok::kIf) ||
                           (type == NodeType::kWith && t.kind == Tok::kWith);
      auto else_list = std::make_unique<ListNode>(t.pos);
      if (chained) {
        // {{else if x}} reads as {{else}}{{if x}} sharing the final {{end}}.
        nextRaw();
        // The inner branch reads the shared {{end}}, so this call must not look for one. It also
        // runs before leave(), so each link costs a level: if, else if, else if needs a max_depth
        // of at least 3.
        auto inner = branch(type, t.pos);
        if (!inner) return std::unexpected(inner.error());
        else_list->nodes.push_back(std::move(*inner));
      } else {
        if (auto st = expect(Tok::kRightDelim, "else"); !st) return std::unexpected(st.error());
        auto rest = itemList(t.pos, context);
        if (!rest) return std::unexpected(rest.error());
        if (rest->second.kind != Item::kEnd) {
          return std::unexpected(fail(rest->second.pos, fmt::format("{{{{else}}}} after {{{{else}}}} in {}", context)));
        }
        else_list = std::move(rest->first);
      }
      node->else_list = std::move(else_list);
    }
    vars_.resize(vars_mark);
    leave();
    return node;
  }

  // template "name" [pipeline] / block "name" pipeline ... end.
  Result<NodePtr> templateCall(bool is_block, Pos pos) {
    const std::string_view context = is_block ? "block" : "template";
    const Token& name = next();
    if (name.kind != Tok::kString) {
      return std::unexpected(fail(name.pos, fmt::format("{} needs a quoted template name", context)));
    }
    auto node = std::make_unique<TemplateNode>(pos, name.text);
    // A plain {{template "x"}} leaves the node's pipe unset. pipeline() consumes the "}}" itself,
    // so the other path has to do it by hand.
    if (peek().kind != Tok::kRightDelim) {
      auto pipe = pipeline(context, Tok::kRightDelim, false);
      if (!pipe) return std::unexpected(pipe.error());
      node->pipe = std::move(*pipe);
    } else {
      nextRaw();
      if (is_block) return std::unexpected(fail(pos, "block needs a pipeline"));
    }
    if (is_block) {
      auto body = definitionBody(name.text, pos, "block");
      if (!body) return std::unexpected(body.error());
    }
    // The position of the name is kept so that Run can point a "no template named" error at the
    // call.
    references_.emplace_back(name.text, name.pos);
    return node;
  }

  // {{define "name"}} ... {{end}} at the top level.
  Status parseDefine() {
    nextRaw();  // {{
    const Pos pos = next().pos;  // define
    const Token& name = next();
    if (name.kind != Tok::kString) return std::unexpected(fail(name.pos, "define needs a quoted template name"));
    std::string n = name.text;
    if (auto st = expect(Tok::kRightDelim, "define"); !st) return st;
    auto body = definitionBody(n, pos, "define");
    if (!body) return std::unexpected(body.error());
    return Ok();
  }

  // The body of a define or block: its own variable scope with only $.
  Status definitionBody(const std::string& name, Pos pos, std::string_view context) {
    if (auto st = enter(pos); !st) return st;
    std::vector<std::string> saved = std::move(vars_);
    vars_ = {"$"};
    const int saved_range = range_depth_;
    // The body is a template of its own, so a block inside a range cannot break that range:
    // {{break}} in it is an error unless the body opens its own range.
    range_depth_ = 0;
    auto body = itemList(pos, context);
    vars_ = std::move(saved);
    range_depth_ = saved_range;
    leave();
    if (!body) return std::unexpected(body.error());
    if (body->second.kind != Item::kEnd) {
      return std::unexpected(fail(body->second.pos, fmt::format("unexpected {{{{else}}}} in {}", context)));
    }
    // Looked up after the body is parsed, so a block nested inside with the same name is already
    // stored and makes the outer one the duplicate.
    if (tree_->templates.contains(name)) {
      return std::unexpected(fail(pos, fmt::format("template {} defined twice", Quote(name))));
    }
    tree_->templates.emplace(name, std::move(body->first));
    return Ok();
  }

  // Searches from the innermost name outwards. A name may be in the stack more than once, as
  // declaring it again pushes another entry that disappears with its scope.
  bool varDefined(std::string_view v) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == v) return true;
    }
    return false;
  }

  // [decl :=] command { "|" command } up to the end token, which is consumed.
  Result<std::unique_ptr<PipeNode>> pipeline(std::string_view context, Tok end, bool allow_two_vars) {
    auto pipe = std::make_unique<PipeNode>(peek().pos);
    // Declarations: $x := ..., $x = ..., and in range $i, $v := ...
    if (peek().kind == Tok::kVariable) {
      // A leading variable may open a declaration or be a plain operand, and only the next token
      // tells. For {{$x | f}} the token after $x is "|", so the cursor goes back and $x is parsed
      // again as an operand.
      const size_t save = at_;
      const Token v = next();
      const Token& op = next();
      if (op.kind == Tok::kDeclare || op.kind == Tok::kAssign) {
        pipe->is_assign = op.kind == Tok::kAssign;
        pipe->decl.push_back(v.text);
      } else if (op.kind == Tok::kComma && allow_two_vars) {
        const Token v2 = next();
        if (v2.kind != Tok::kVariable) return std::unexpected(unexpected(v2, "range declaration"));
        const Token& op2 = next();
        if (op2.kind != Tok::kDeclare && op2.kind != Tok::kAssign) {
          return std::unexpected(unexpected(op2, "range declaration"));
        }
        pipe->is_assign = op2.kind == Tok::kAssign;
        pipe->decl = {v.text, v2.text};
      } else if (op.kind == Tok::kComma) {
        return std::unexpected(fail(op.pos, fmt::format("too many declarations in {}", context)));
      } else {
        at_ = save;
      }
      // Assignment needs a variable that already exists, while a declaration adds its names once
      // the pipeline is complete.
      if (pipe->is_assign) {
        for (const auto& d : pipe->decl) {
          if (!varDefined(d)) return std::unexpected(fail(v.pos, fmt::format("undefined variable {}", Quote(d))));
        }
      }
    }
    while (true) {
      const Token& t = peek();
      if (t.kind == end) {
        nextRaw();
        break;
      }
      // Reached at the start of a command, for a closer of the wrong sort: "}}" while a
      // parenthesis is open, or ")" with none open.
      if (t.kind == Tok::kEOF || t.kind == Tok::kRightDelim || t.kind == Tok::kRightParen) {
        return std::unexpected(unexpected(t, context));
      }
      auto cmd = command(end);
      if (!cmd) return std::unexpected(cmd.error());
      pipe->cmds.push_back(std::move(*cmd));
      if (peek().kind == Tok::kPipe) {
        nextRaw();
        // Without this test the loop would take the end token next and accept "f |" as complete.
        if (peek().kind == end) return std::unexpected(fail(peek().pos, "missing command after \"|\""));
      }
    }
    if (pipe->cmds.empty()) return std::unexpected(fail(pipe->pos, fmt::format("missing value for {}", context)));
    // Only a function can take arguments or the value piped into it. So {{.a 1}} and {{1 | .a}}
    // fail, while {{.a}} and {{1 | f}} pass. command() returns no empty command, which makes
    // front() valid here.
    for (size_t i = 0; i < pipe->cmds.size(); ++i) {
      const auto& cmd = *pipe->cmds[i];
      const NodeType head = cmd.args.front()->type;
      if (head != NodeType::kIdentifier && (cmd.args.size() > 1 || i > 0)) {
        return std::unexpected(fail(cmd.pos, fmt::format("{} is not a function and takes no arguments",
                                                          NodeString(*cmd.args.front()))));
      }
      // nil may be an argument, as in {{f nil}}, but not a command by itself.
      if (head == NodeType::kNil && cmd.args.size() == 1) {
        return std::unexpected(fail(cmd.pos, "nil is not a command"));
      }
    }
    // A declared variable is visible after its pipeline.
    if (!pipe->is_assign) {
      // Pushed last, so the right side cannot see the new name: {{$x := $x}} is an error unless an
      // earlier $x is in scope.
      for (const auto& d : pipe->decl) vars_.push_back(d);
    }
    return pipe;
  }

  // Operands up to "|" or the end token (not consumed).
  Result<std::unique_ptr<CommandNode>> command(Tok end) {
    auto cmd = std::make_unique<CommandNode>(peek().pos);
    while (true) {
      const Token& t = peek();
      if (t.kind == Tok::kPipe || t.kind == end) {
        if (cmd->args.empty()) return std::unexpected(fail(t.pos, "missing command"));
        break;
      }
      auto op = operand();
      if (!op) return std::unexpected(op.error());
      cmd->args.push_back(std::move(*op));
      // Operands must be separated: the raw token shows whether a blank, a "|" or a closer
      // follows. Hence "f(x)" is rejected at the "(", while "f (x)" is a call with one argument.
      const Token& after = peekRaw();
      if (after.kind != Tok::kSpace && after.kind != Tok::kPipe && after.kind != end &&
          after.kind != Tok::kRightDelim && after.kind != Tok::kRightParen) {
        return std::unexpected(unexpected(after, "operand"));
      }
    }
    return cmd;
  }

  // A term and the field chain directly after it.
  Result<NodePtr> operand() {
    auto term = this->term();
    if (!term) return std::unexpected(term.error());
    NodePtr n = std::move(*term);
    // Read raw, so that only fields touching the term belong to it; after a blank, a field starts
    // the next operand.
    if (peekRaw().kind != Tok::kField) return n;
    std::vector<std::string> fields;
    while (peekRaw().kind == Tok::kField) fields.push_back(nextRaw().text);
    // Fields and variables take the extra names into their own list: .A.B holds A and B, $x.A
    // holds $x and A. The result of a parenthesis or function, as in (f .a).B, needs a ChainNode
    // around it. Fields on a literal, nil or a bare dot are refused.
    switch (n->type) {
      case NodeType::kField:
        for (auto& f : fields) static_cast<FieldNode&>(*n).idents.push_back(std::move(f));
        return n;
      case NodeType::kVariable:
        for (auto& f : fields) static_cast<VariableNode&>(*n).idents.push_back(std::move(f));
        return n;
      case NodeType::kPipe:
      case NodeType::kIdentifier: {
        auto chain = std::make_unique<ChainNode>(n->pos, std::move(n));
        chain->fields = std::move(fields);
        return chain;
      }
      default:
        return std::unexpected(fail(n->pos, fmt::format("unexpected field after {}", NodeString(*n))));
    }
  }

  Result<NodePtr> term() {
    const Token& t = next();
    switch (t.kind) {
      case Tok::kIdentifier:
        // Function names are resolved while parsing, so an unknown one is an error even in a
        // branch that would not run.
        if (!is_func_(t.text)) {
          return std::unexpected(fail(t.pos, fmt::format("function {} not defined", Quote(t.text))));
        }
        return std::make_unique<IdentifierNode>(t.pos, t.text);
      case Tok::kDot:
        return std::make_unique<Node>(NodeType::kDot, t.pos);
      case Tok::kNil:
        return std::make_unique<Node>(NodeType::kNil, t.pos);
      case Tok::kBool:
        return std::make_unique<BoolNode>(t.pos, t.text == "true");
      case Tok::kString:
        return std::make_unique<StringNode>(t.pos, t.text);
      case Tok::kVariable: {
        if (!varDefined(t.text)) {
          return std::unexpected(fail(t.pos, fmt::format("undefined variable {}", Quote(t.text))));
        }
        auto v = std::make_unique<VariableNode>(t.pos);
        v->idents.push_back(t.text);
        return v;
      }
      case Tok::kField: {
        auto f = std::make_unique<FieldNode>(t.pos);
        f->idents.push_back(t.text);
        return f;
      }
      case Tok::kChar: {
        auto n = std::make_unique<NumberNode>(t.pos, t.text);
        // A character constant is an integer, its code point: 'A' gives 65. Its text is replaced
        // by the quoted form, so NodeString prints a character and not the bare token text.
        n->int_value = static_cast<int64_t>(DecodeRune(t.text).first);
        n->value = Dynamic(n->int_value);
        n->text = QuoteRune(static_cast<char32_t>(n->int_value));
        return n;
      }
      case Tok::kNumber:
        return number(t);
      case Tok::kLeftParen: {
        const Pos pos = t.pos;
        if (auto st = enter(pos); !st) return std::unexpected(st.error());
        auto pipe = pipeline("parenthesized pipeline", Tok::kRightParen, false);
        // Comes before the error check, so the level is released on both paths.
        leave();
        if (!pipe) return std::unexpected(pipe.error());
        // pipeline() accepts declarations for every caller, so parentheses have to refuse them
        // afterwards; this covers "=" as well as ":=".
        if (!(*pipe)->decl.empty()) {
          return std::unexpected(fail(pos, "a parenthesized pipeline cannot declare variables"));
        }
        return NodePtr(std::move(*pipe));
      }
      default:
        return std::unexpected(unexpected(t, "operand"));
    }
  }

  // Tries an integer first and falls back to floating point. An integer literal that ParseInt
  // reports as out of range becomes a float; any other integer failure is a syntax error.
  Result<NodePtr> number(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos, t.text);
    const std::string_view s = t.text;
    // In a hex literal "e" is a digit and the exponent is written with "p". So 0x1e is tried as
    // the integer 30, while 1e3 goes straight to ParseFloat and gives 1000.
    const bool hex = s.find("0x") != s.npos || s.find("0X") != s.npos;
    const bool looks_float = s.find('.') != s.npos || (hex ? s.find_first_of("pP") != s.npos
                                                           : s.find_first_of("eE") != s.npos);
    if (!looks_float) {
      auto i = ParseInt(s, 0, 64);
      if (i) {
        n->int_value = *i;
        n->value = Dynamic(*i);
        return NodePtr(std::move(n));
      }
      if (!Is(i.error(), kErrNumRange)) {
        return std::unexpected(fail(t.pos, fmt::format("bad number syntax: {}", Quote(s))));
      }
    }
    auto f = ParseFloat(s, 64);
    if (!f) {
      return std::unexpected(fail(t.pos, fmt::format("bad number syntax: {}", Quote(s))));
    }
    n->is_float = true;
    n->float_value = *f;
    n->value = Dynamic(*f);
    return NodePtr(std::move(n));
  }

  std::string_view name_;
  std::vector<Token> toks_;
  // Index of the next unread token; stays below toks_.size().
  size_t at_ = 0;
  const std::function<bool(std::string_view)>& is_func_;
  int max_depth_;
  int depth_ = 0;
  // Open range bodies within the current definition; definitionBody sets it to zero and restores
  // it.
  int range_depth_ = 0;
  // Points into the tree that Run owns, so it is of use only while Run is working.
  Tree* tree_ = nullptr;
  // Visible variable names with their dollar sign, innermost last. Scopes end by cutting the
  // vector back to an earlier size.
  std::vector<std::string> vars_;
  std::vector<std::pair<std::string, Pos>> references_;
};

// Declared ahead because pipes print their commands through appendNode, which in turn prints
// nested pipes.
void appendNode(std::string& out, const Node& n);

// Writes a pipeline without parentheses; appendNode adds them for a pipe used as an operand,
// giving forms such as "$x := f (g 1) | h".
void appendPipe(std::string& out, const PipeNode& p) {
  if (!p.decl.empty()) {
    for (size_t i = 0; i < p.decl.size(); ++i) {
      if (i > 0) out += ", ";
      out += p.decl[i];
    }
    out += p.is_assign ? " = " : " := ";
  }
  for (size_t i = 0; i < p.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    appendNode(out, *p.cmds[i]);
  }
}

void appendNode(std::string& out, const Node& n) {
  switch (n.type) {
    case NodeType::kCommand: {
      const auto& c = static_cast<const CommandNode&>(n);
      for (size_t i = 0; i < c.args.size(); ++i) {
        if (i > 0) out += ' ';
        appendNode(out, *c.args[i]);
      }
      return;
    }
    case NodeType::kPipe:
      out += '(';
      appendPipe(out, static_cast<const PipeNode&>(n));
      out += ')';
      return;
    case NodeType::kField:
      for (const auto& f : static_cast<const FieldNode&>(n).idents) out += "." + f;
      return;
    case NodeType::kVariable: {
      const auto& v = static_cast<const VariableNode&>(n);
      // The first entry is the variable itself with its dollar sign, so dots go only before later
      // ones: "$x" and "A" print as "$x.A".
      for (size_t i = 0; i < v.idents.size(); ++i) out += (i > 0 ? "." : "") + v.idents[i];
      return;
    }
    case NodeType::kChain: {
      const auto& c = static_cast<const ChainNode&>(n);
      appendNode(out, *c.node);
      for (const auto& f : c.fields) out += "." + f;
      return;
    }
    case NodeType::kIdentifier: out += static_cast<const IdentifierNode&>(n).name; return;
    case NodeType::kDot: out += '.'; return;
    case NodeType::kNil: out += "nil"; return;
    case NodeType::kBool: out += static_cast<const BoolNode&>(n).value.AsBool() ? "true" : "false"; return;
    case NodeType::kNumber: out += static_cast<const NumberNode&>(n).text; return;
    case NodeType::kString: out += Quote(static_cast<const StringNode&>(n).text); return;
    // The pipe is printed directly and not through appendNode, which would wrap the whole action
    // in parentheses.
    case NodeType::kAction: appendPipe(out, *static_cast<const ActionNode&>(n).pipe); return;
    // Text, lists, branches and template calls have no short form here and print as dots.
    default: out += "..."; return;
  }
}

}  // namespace

// The name serves both as the key of the root template and as the prefix of error messages. A
// lexical error anywhere in the source is reported before any parse error, since lexing finishes
// first.
Result<std::unique_ptr<Tree>> ParseTree(std::string_view name, std::string_view src,
                                        const std::function<bool(std::string_view)>& is_func,
                                        int max_depth) {
  auto toks = Lex(name, src);
  if (!toks) return std::unexpected(toks.error());
  return Parser(name, std::move(*toks), is_func, max_depth).Run();
}

std::string NodeString(const Node& n) {
  std::string out;
  appendNode(out, n);
  return out;
}

}  // namespace qmhub::tmpl::internal
