/*
 * Runs a parsed template tree against a dynamic value and collects the text. Parse stores the tree
 * and options in a shared block that is not changed afterwards, and each execution makes its own
 * Exec, which holds the output, variable stack and counters, so executions share no mutable state
 * of this code. Inside Exec, walk goes through the nodes, pipeline and operand turn expressions
 * into values, and control nodes call walk again for their bodies. Values travel as Ref pointers,
 * so lookups do not copy. An error ends the whole execution, while break and continue travel up as
 * Flow results to the nearest range.
 */
#include "template/template.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kit/text.h"
#include "template/ast.h"
#include "template/funcs.h"
#include "template/parse.h"

namespace qmhub::tmpl {

using internal::Node;
using internal::NodeType;

// Filled once by Parse, then reached only through a pointer to const. Options are kept whole
// because the functions and limits are needed at execution, not just while parsing.
struct Template::Impl {
  std::string name;
  std::unique_ptr<internal::Tree> tree;
  Options options;
};

namespace {

// A value during execution: either borrowed from the data, a literal or a
// larger value that stays alive elsewhere (no owner), or owned by the
// shared block of a computed value; a member of an owned value shares its
// owner, so no lookup copies.
using Ref = std::shared_ptr<const Dynamic>;

// Aliases an empty shared_ptr, so the Ref points at d but owns nothing. The caller must make sure
// d outlives each copy of the Ref, as the data, the tree's literals and kNull do.
Ref borrow(const Dynamic& d) { return Ref(Ref(), &d); }
Ref own(Dynamic d) { return std::make_shared<const Dynamic>(std::move(d)); }
// Points at d but counts references on parent's owner. With a computed list, a Ref to one element
// keeps the whole list alive; with a borrowed parent the result is borrowed as well.
Ref member(const Ref& parent, const Dynamic& d) { return Ref(parent, &d); }

// Has static storage, so a borrowed Ref to it stays valid however long it is held.
const Dynamic kNull;

enum class Flow { kNormal, kBreak, kContinue };

// State of a single execution. Run moves the output out and leaves the stack and counters as they
// ended, so an Exec serves one Run and is then dropped.
class Exec {
 public:
  Exec(const Template::Impl& t) : t_(t), opts_(t.options) {}

  Result<std::string> Run(const internal::ListNode& root, const Dynamic& data) {
    const Ref dot = borrow(data);
    // The data root is the bottom entry of the stack, where a lookup of $ from any depth ends up
    // unless a newer entry has that name.
    vars_.push_back({"$", dot});
    auto flow = walk(dot, root);
    if (!flow) return std::unexpected(flow.error());
    return std::move(out_);
  }

 private:
  // The name is a view of the "$" literal or of a declaration in the tree, both of which outlive
  // the execution.
  struct Var {
    std::string_view name;
    Ref value;
  };

  Error fail(const Node& n, std::string_view msg, std::vector<Error> causes = {}) const {
    return Error(internal::Where(t_.name, n.pos) + std::string(msg), std::move(causes));
  }
  // Like fail, but puts the source form of the node before the message, so a reader sees which
  // expression failed.
  Error failAt(const Node& n, std::string_view msg, std::vector<Error> causes = {}) const {
    return fail(n, fmt::format("{}: {}", internal::NodeString(n), msg), std::move(causes));
  }

  // Charged once per node by walkNode and once more per iteration by range. A range over 3 items
  // whose body is one text node costs 1 + 3 * 2 = 7 steps, so a loop with an empty body still uses
  // up the limit.
  Status step(const Node& n) {
    if (++steps_ > opts_.max_steps) {
      return std::unexpected(fail(n, fmt::format("execution took more than {} steps", opts_.max_steps),
                                  {Error(kErrLimit)}));
    }
    return Ok();
  }
  // Pairs with leave on the success paths. Error paths may skip leave, because an error abandons
  // the whole Exec and depth_ is not read again.
  Status enter(const Node& n) {
    if (++depth_ > opts_.max_exec_depth) {
      return std::unexpected(fail(
          n, fmt::format("execution nested deeper than {} levels", opts_.max_exec_depth),
          {Error(kErrLimit)}));
    }
    return Ok();
  }
  void leave() { --depth_; }

  Status write(const Node& n, std::string_view s) {
    // Checked before appending, so the output never grows past the limit. With a limit of 10 and 8
    // bytes written, 2 more bytes fit and 3 fail.
    if (out_.size() + s.size() > opts_.max_output) {
      return std::unexpected(
          fail(n, fmt::format("output larger than {} bytes", opts_.max_output), {Error(kErrLimit)}));
    }
    out_.append(s);
    return Ok();
  }
  Status print(const Node& n, const Dynamic& v) {
    // Strings are written straight from the value, which spares building a temporary with Plain.
    if (const std::string* s = v.IfString()) return write(n, *s);
    return write(n, v.Plain());
  }

  Result<Flow> walk(const Ref& dot, const internal::ListNode& list) {
    for (const auto& node : list.nodes) {
      auto flow = walkNode(dot, *node);
      if (!flow) return flow;
      // Break or continue skips the rest of this list and goes up to the caller, so one inside an
      // if still reaches the range around it.
      if (*flow != Flow::kNormal) return flow;
    }
    return Flow::kNormal;
  }

  Result<Flow> walkNode(const Ref& dot, const Node& n) {
    if (auto st = step(n); !st) return std::unexpected(st.error());
    switch (n.type) {
      case NodeType::kText:
        if (auto st = write(n, static_cast<const internal::TextNode&>(n).text); !st) {
          return std::unexpected(st.error());
        }
        return Flow::kNormal;
      case NodeType::kAction: {
        const auto& pipe = *static_cast<const internal::ActionNode&>(n).pipe;
        auto v = pipeline(dot, pipe);
        if (!v) return std::unexpected(v.error());
        // An action that declares or assigns a variable prints nothing; only a bare pipeline
        // produces output.
        if (pipe.decl.empty()) {
          if (auto st = print(n, **v); !st) return std::unexpected(st.error());
        } else {
          bind(pipe, *v);
        }
        return Flow::kNormal;
      }
      case NodeType::kIf:
      case NodeType::kWith:
        return ifOrWith(dot, static_cast<const internal::BranchNode&>(n));
      case NodeType::kRange:
        return range(dot, static_cast<const internal::BranchNode&>(n));
      case NodeType::kTemplate:
        if (auto st = call(dot, static_cast<const internal::TemplateNode&>(n)); !st) {
          return std::unexpected(st.error());
        }
        return Flow::kNormal;
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      default:
        return std::unexpected(fail(n, "unexpected node"));
    }
  }

  // Declares or assigns the pipeline's variable.
  void bind(const internal::PipeNode& pipe, const Ref& v) {
    const std::string_view name = pipe.decl.front();
    if (pipe.is_assign) {
      // Searched from the newest entry, so the innermost variable of that name changes. The entry
      // keeps its place in the stack, so after $x := 1, setting $x = 2 inside an if still holds
      // after the block's own variables are cut off. Only the Ref is replaced; the value it
      // pointed at is untouched.
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->name == name) {
          it->value = v;
          return;
        }
      }
    }
    vars_.push_back({name, v});
  }

  Result<Flow> ifOrWith(const Ref& dot, const internal::BranchNode& n) {
    if (auto st = enter(n); !st) return std::unexpected(st.error());
    // Taken before the pipeline is bound, so the resize below removes a variable declared in the
    // condition as well as those of the body.
    const size_t mark = vars_.size();
    auto v = pipeline(dot, *n.pipe);
    if (!v) return std::unexpected(v.error());
    if (!n.pipe->decl.empty()) bind(*n.pipe, *v);
    Result<Flow> flow = Flow::kNormal;
    if (internal::Truth(**v)) {
      // Only the body of a with gets the tested value as dot; the else branch keeps the outer dot.
      flow = walk(n.type == NodeType::kWith ? *v : dot, *n.list);
    } else if (n.else_list) {
      flow = walk(dot, *n.else_list);
    }
    vars_.resize(mark);
    leave();
    return flow;
  }

  Result<Flow> range(const Ref& dot, const internal::BranchNode& n) {
    if (auto st = enter(n); !st) return std::unexpected(st.error());
    const size_t mark = vars_.size();
    auto v = pipeline(dot, *n.pipe);
    if (!v) return std::unexpected(v.error());
    // v holds the sequence for the whole loop, so a computed list stays alive even if the body
    // reassigns the variable it came from.
    const Ref& seq = *v;
    size_t count = 0;
    // One iteration: the variables, then the body.
    auto one = [&](const Ref& key, const Ref& elem) -> Result<Flow> {
      ++count;
      if (auto st = step(n); !st) return std::unexpected(st.error());
      // Drops what the previous iteration declared, its loop variables included, so each round
      // starts from the same stack and the stack does not grow with the number of items.
      vars_.resize(mark);
      const auto& decl = n.pipe->decl;
      // A single variable receives the element, not the key; the key or index is given only when
      // two are declared.
      if (decl.size() == 1) {
        vars_.push_back({decl[0], elem});
      } else if (decl.size() == 2) {
        vars_.push_back({decl[0], key});
        vars_.push_back({decl[1], elem});
      }
      return walk(elem, *n.list);
    };
    Result<Flow> flow = Flow::kNormal;
    // Shared by the three container kinds, which differ only in how an item yields its key and
    // element. Only break needs a test here: after continue the body has already ended early and
    // the loop simply moves to the next item.
    auto loop = [&](auto&& items, auto&& keyOf, auto&& elemOf) -> Status {
      size_t i = 0;
      for (const auto& item : items) {
        auto f = one(keyOf(item, i), elemOf(item));
        ++i;
        if (!f) return std::unexpected(f.error());
        if (*f == Flow::kBreak) break;
      }
      return Ok();
    };
    Status st = Ok();
    if (const auto* list = seq->IfList()) {
      // List positions have no stored value to point at, so each index, counted from 0, becomes an
      // owned value.
      st = loop(*list, [](const Dynamic&, size_t i) { return own(Dynamic(i)); },
                [&](const Dynamic& e) { return member(seq, e); });
    } else if (const auto* map = seq->IfMap()) {
      st = loop(*map, [](const auto& kv, size_t) { return own(Dynamic(kv.first)); },
                [&](const auto& kv) { return member(seq, kv.second); });
    } else if (const auto* mapping = seq->IfMapping()) {
      // Mapping keys are dynamic values already, so they are referred to in place, whereas the map
      // branch above builds a value from each key.
      st = loop(*mapping, [&](const auto& kv, size_t) { return member(seq, kv.first); },
                [&](const auto& kv) { return member(seq, kv.second); });
    } else if (!seq->IsNull()) {
      st = std::unexpected(
          fail(n, fmt::format("range can't iterate over a value of type {}", seq->TypeName())));
    }
    if (!st) flow = std::unexpected(st.error());
    vars_.resize(mark);
    // Runs after the resize, so the else list sees neither loop variables nor the element as dot.
    if (flow && count == 0 && n.else_list) flow = walk(dot, *n.else_list);
    leave();
    if (flow && *flow != Flow::kNormal) return Flow::kNormal;  // break and continue stop here
    return flow;
  }

  Status call(const Ref& dot, const internal::TemplateNode& n) {
    const auto it = t_.tree->templates.find(n.name);
    if (it == t_.tree->templates.end()) {
      return std::unexpected(fail(n, fmt::format("no template named {}", Quote(n.name))));
    }
    // Tested before the call is counted, so exactly max_call_depth nested calls are allowed. This
    // stops endless recursion between templates, and enter then charges the same call to the
    // general depth.
    if (calls_ + 1 > opts_.max_call_depth) {
      return std::unexpected(fail(
          n, fmt::format("template calls nested deeper than {} levels", opts_.max_call_depth),
          {Error(kErrLimit)}));
    }
    if (auto st = enter(n); !st) return st;
    // A call without an argument runs with null as its dot and $, not with the caller's dot.
    Ref arg = borrow(kNull);
    if (n.pipe) {
      auto v = pipeline(dot, *n.pipe);
      if (!v) return std::unexpected(v.error());
      arg = std::move(*v);
    }
    // The callee gets a fresh stack holding only $, so it can neither read nor assign the caller's
    // variables. The argument must be evaluated before this move, since it may name them.
    std::vector<Var> saved = std::move(vars_);
    vars_ = {{"$", arg}};
    ++calls_;
    auto flow = walk(arg, *it->second);
    --calls_;
    vars_ = std::move(saved);
    leave();
    if (!flow) return std::unexpected(flow.error());
    return Ok();
  }

  Result<Ref> pipeline(const Ref& dot, const internal::PipeNode& pipe) {
    std::optional<Ref> value;
    for (const auto& cmd : pipe.cmds) {
      // Each result is passed to the next command by pointer and replaced only once that command
      // has returned. In .Vars.port | printf "%d", the first command yields the port and the
      // second receives it as its last argument.
      auto v = command(dot, *cmd, value ? &*value : nullptr);
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
    // Relies on the pipeline having at least one command; otherwise value would be empty here.
    return std::move(*value);
  }

  Result<Ref> command(const Ref& dot, const internal::CommandNode& cmd, const Ref* piped) {
    const Node& head = *cmd.args.front();
    if (head.type == NodeType::kIdentifier) {
      return function(dot, static_cast<const internal::IdentifierNode&>(head), cmd.args, piped);
    }
    return operand(dot, head);
  }

  // The value of one argument.
  Result<Ref> operand(const Ref& dot, const Node& n) {
    switch (n.type) {
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        return borrow(kNull);
      case NodeType::kBool:
        // Literals are borrowed from the tree, which the template keeps alive, so evaluating one
        // in a loop allocates nothing.
        return borrow(static_cast<const internal::BoolNode&>(n).value);
      case NodeType::kNumber:
        return borrow(static_cast<const internal::NumberNode&>(n).value);
      case NodeType::kString:
        return borrow(static_cast<const internal::StringNode&>(n).value);
      case NodeType::kField: {
        const auto& f = static_cast<const internal::FieldNode&>(n);
        return fields(n, dot, f.idents, 0);
      }
      case NodeType::kVariable: {
        const auto& v = static_cast<const internal::VariableNode&>(n);
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          // The first identifier is the variable's own name, so the field lookup starts at 1:
          // $v.name finds $v here and then reads name from it.
          if (it->name == v.idents.front()) return fields(n, it->value, v.idents, 1);
        }
        return std::unexpected(fail(n, fmt::format("undefined variable {}", v.idents.front())));
      }
      case NodeType::kChain: {
        const auto& c = static_cast<const internal::ChainNode&>(n);
        auto base = operand(dot, *c.node);
        if (!base) return base;
        return fields(n, *base, c.fields, 0);
      }
      case NodeType::kPipe: {
        // Parentheses count towards the execution depth, as each one recurses through pipeline and
        // operand.
        if (auto st = enter(n); !st) return std::unexpected(st.error());
        auto v = pipeline(dot, static_cast<const internal::PipeNode&>(n));
        leave();
        return v;
      }
      case NodeType::kIdentifier: {
        // A function name used as an operand takes no arguments, and function reads an empty list
        // as zero given.
        static const std::vector<internal::NodePtr> kNoArgs;
        return function(dot, static_cast<const internal::IdentifierNode&>(n), kNoArgs, nullptr);
      }
      default:
        return std::unexpected(fail(n, "unexpected operand"));
    }
  }

  // Looks up a map member, honouring the missing-key option.
  Result<Ref> key(const Node& n, const Ref& m, std::string_view k) {
    const Dynamic* found = nullptr;
    if (const auto* map = m->IfMap()) {
      found = m->Find(k);
      (void)map;
    } else if (const auto* mapping = m->IfMapping()) {
      // Mapping keys may be of any type, so this scans for a string key equal to k and passes over
      // the others.
      for (const auto& [kk, vv] : *mapping) {
        if (const std::string* s = kk.IfString(); s && *s == k) {
          found = &vv;
          break;
        }
      }
    } else {
      return std::unexpected(failAt(
          n, fmt::format("can't read key {} of a value of type {}", Quote(k), m->TypeName())));
    }
    if (found) return member(m, *found);
    // The null stands for this one member only. Reading a further field from it fails above, as
    // null is neither a map nor a mapping: .a.b with a missing still ends in an error.
    if (opts_.missing_key == MissingKey::kNull) return borrow(kNull);
    return std::unexpected(
        failAt(n, fmt::format("map has no key {}", Quote(k)), {Error(kErrMissingKey)}));
  }

  // Follows the names one by one from index from, each lookup starting at the previous result;
  // with no names left, v comes back unchanged.
  Result<Ref> fields(const Node& n, Ref v, const std::vector<std::string>& idents, size_t from) {
    for (size_t i = from; i < idents.size(); ++i) {
      auto next = key(n, v, idents[i]);
      if (!next) return next;
      v = std::move(*next);
    }
    return v;
  }

  Result<Ref> function(const Ref& dot, const internal::IdentifierNode& id,
                       const std::vector<internal::NodePtr>& args, const Ref* piped) {
    const std::string_view name = id.name;
    // args[0] is the function name itself, so printf "%d" 1 has three entries and two given
    // arguments; a piped value makes the total three.
    const size_t given = args.empty() ? 0 : args.size() - 1;
    const size_t total = given + (piped ? 1 : 0);
    // The argument at i, evaluated on demand (and and or stop early).
    auto arg = [&](size_t i) -> Result<Ref> {
      if (i < given) return operand(dot, *args[i + 1]);
      return *piped;
    };
    const auto user = opts_.funcs.find(name);
    // Handled apart from other functions because their later arguments must stay unevaluated once
    // the result is known. A user function of the same name takes the ordinary path, with all
    // arguments evaluated first.
    if (user == opts_.funcs.end() && (name == "and" || name == "or")) {
      if (total == 0) return std::unexpected(fail(id, fmt::format("{} needs at least one argument", name)));
      Ref v;
      for (size_t i = 0; i < total; ++i) {
        auto a = arg(i);
        if (!a) return a;
        v = std::move(*a);
        // The or form stops at the first true value and the and form at the first false one. The
        // result is that value itself, not a boolean, or the last argument if none stopped the
        // loop.
        if (internal::Truth(*v) == (name == "or")) break;
      }
      return v;
    }
    // Keeps computed arguments alive during the call, since ptrs and Args hold only bare pointers
    // to them.
    std::vector<Ref> held;
    held.reserve(total);
    for (size_t i = 0; i < total; ++i) {
      auto a = arg(i);
      if (!a) return a;
      held.push_back(std::move(*a));
    }
    // Answered here rather than through a Func, so the result can be a Ref into the container
    // instead of a copy, and the missing-key option applies.
    if (user == opts_.funcs.end() && name == "index") return index(id, held);
    std::vector<const Dynamic*> ptrs;
    ptrs.reserve(held.size());
    for (const auto& h : held) ptrs.push_back(h.get());
    const Func* fn = user != opts_.funcs.end() ? &user->second : internal::Builtin(name);
    // A name registered with an empty std::function is reported as undefined too, instead of
    // throwing when called.
    if (fn == nullptr || !*fn) return std::unexpected(fail(id, fmt::format("function {} not defined", Quote(name))));
    auto r = (*fn)(Args(ptrs));
    // The function's own error is attached as a cause besides being quoted in the message.
    if (!r) return std::unexpected(fail(id, fmt::format("{}: {}", name, r.error().message()), {r.error()}));
    return own(std::move(*r));
  }

  // Applies the keys from left to right, each to the result of the one before: index x 1 "a" takes
  // element 1 of x, then its member a. With no keys, x itself is returned.
  Result<Ref> index(const Node& n, const std::vector<Ref>& args) {
    if (args.empty()) return std::unexpected(fail(n, "index needs at least one argument"));
    Ref v = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
      const Dynamic& k = *args[i];
      if (const auto* list = v->IfList()) {
        int64_t at;
        if (const int64_t* p = k.IfInt()) {
          at = *p;
        } else if (const double* d = k.IfFloat(); d && *d == static_cast<double>(static_cast<int64_t>(*d))) {
          at = static_cast<int64_t>(*d);
        } else {
          return std::unexpected(fail(n, fmt::format("index: a list needs an integer index, got {}", k.TypeName())));
        }
        // The sign is tested first, because -1 cast to size_t would become a huge number.
        if (at < 0 || static_cast<size_t>(at) >= list->size()) {
          return std::unexpected(
              fail(n, fmt::format("index: index {} out of range for a list of {}", at, list->size())));
        }
        // The new Ref is built before the old one is released and shares its owner, so the element
        // outlives the reassignment.
        v = member(v, (*list)[static_cast<size_t>(at)]);
      } else if (v->IsMap()) {
        const std::string* s = k.IfString();
        if (s == nullptr) {
          return std::unexpected(fail(n, fmt::format("index: a map needs a string key, got {}", k.TypeName())));
        }
        const Dynamic* found = v->Find(*s);
        if (found) {
          v = member(v, *found);
        } else if (opts_.missing_key == MissingKey::kNull) {
          v = borrow(kNull);
        } else {
          return std::unexpected(
              fail(n, fmt::format("index: map has no key {}", Quote(*s)), {Error(kErrMissingKey)}));
        }
      } else if (const auto* mapping = v->IfMapping()) {
        const Dynamic* found = nullptr;
        for (const auto& [kk, vv] : *mapping) {
          // Compares whole dynamic values, so keys that aren't strings can be found here, unlike
          // in a field chain.
          if (kk == k) {
            found = &vv;
            break;
          }
        }
        if (found) {
          v = member(v, *found);
        } else if (opts_.missing_key == MissingKey::kNull) {
          v = borrow(kNull);
        } else {
          return std::unexpected(
              fail(n, fmt::format("index: mapping has no key {}", k.Plain()), {Error(kErrMissingKey)}));
        }
      } else {
        return std::unexpected(fail(n, fmt::format("index: can't index a value of type {}", v->TypeName())));
      }
    }
    return v;
  }

  const Template::Impl& t_;
  const Options& opts_;
  std::string out_;
  // Innermost variables last; blocks cut it back to a saved size, and template calls swap it out.
  std::vector<Var> vars_;
  size_t steps_ = 0;
  // Counts open control structures, parentheses and template calls together, whereas calls_ counts
  // template calls alone.
  int depth_ = 0;
  int calls_ = 0;
};

}  // namespace

const std::string& Template::Name() const { return impl_->name; }

bool Template::Has(std::string_view name) const { return impl_->tree->templates.contains(name); }

Result<std::string> Template::Execute(const Dynamic& data) const {
  // The main template is looked up under its own name, in the same table as the defined ones.
  return ExecuteTemplate(impl_->name, data);
}

Result<std::string> Template::ExecuteTemplate(std::string_view name, const Dynamic& data) const {
  const auto it = impl_->tree->templates.find(name);
  if (it == impl_->tree->templates.end()) {
    return std::unexpected(Errorf("{}: no template named {}", impl_->name, Quote(name)));
  }
  // A new Exec per call keeps this method const and lets threads execute one template at the same
  // time.
  return Exec(*impl_).Run(*it->second, data);
}

Result<Template> Parse(std::string name, std::string_view text, Options options) {
  auto impl = std::make_shared<Template::Impl>();
  const FuncMap& funcs = options.funcs;
  // Accepts the same two sources that function consults at execution: the user's map and the
  // built-ins.
  const std::function<bool(std::string_view)> is_func = [&funcs](std::string_view n) {
    return funcs.contains(n) || internal::IsBuiltin(n);
  };
  auto tree = internal::ParseTree(name, text, is_func, options.max_depth);
  if (!tree) return std::unexpected(tree.error());
  impl->name = std::move(name);
  impl->tree = std::move(*tree);
  // Must come after ParseTree, since is_func refers to options.funcs until parsing ends.
  impl->options = std::move(options);
  return Template(std::move(impl));
}

}  // namespace qmhub::tmpl
