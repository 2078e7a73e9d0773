// rego.parse_module: a module's syntax tree as a value, in the JSON form
// the language documents for it. Every term is {"type": ..., "value": ...};
// expressions are {"index": ..., "terms": ...} with "negated" and "with"
// when present; positions are left out.

#include <string>
#include <vector>

#include "rego/annotations.h"
#include "rego/ast.h"
#include "rego/builtins_codec_json.h"
#include "rego/builtins_util.h"
#include "rego/lexer.h"
#include "rego/parser.h"

namespace qmhub::rego::internal {

namespace {

// Appends without looking for an existing key, so a caller must put each key only once per object.
void put(Object& o, const char* key, Value v) { o.emplace_back(Value::String(key), std::move(v)); }

Value typed(const char* type, Value v) {
  Object o;
  put(o, "type", Value::String(type));
  put(o, "value", std::move(v));
  return Value::FromObject(std::move(o));
}

Value varTerm(const std::string& name) { return typed("var", Value::String(name)); }
Value stringTerm(const std::string& s) { return typed("string", Value::String(s)); }

// A reference from its first name and the names after it.
Value refOf(const std::vector<std::string>& names) {
  // Only the first name is a variable; the later ones are string keys, so {"data", "a"} gives [var
  // data, string a]. The result is the bare array: package and schema paths use it as it is, while
  // imports and operators wrap it with typed("ref", ...).
  Array a;
  for (size_t i = 0; i < names.size(); ++i) {
    a.push_back(i == 0 ? varTerm(names[i]) : stringTerm(names[i]));
  }
  return Value::FromArray(std::move(a));
}

// The operator of a call: "count" -> [var count]; "a.b" -> [var a, string b].
Value operatorTerm(std::string_view dotted) {
  std::vector<std::string> names;
  size_t from = 0;
  while (true) {
    size_t dot = dotted.find('.', from);
    // For the last name dot is npos, and substr cuts the oversized count at the end of the text.
    // "internal.member_2" gives "internal" from 0 and then "member_2" from 9; a name without a dot
    // gives one element.
    names.emplace_back(dotted.substr(from, dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return typed("ref", refOf(names));
}

// These names go through operatorTerm, so a dot in one splits it into a reference of two parts.
// There is no default case, which lets a compiler warn when an Op is added without a name.
const char* opName(Op op) {
  switch (op) {
    case Op::kEq:
      return "equal";
    case Op::kNe:
      return "neq";
    case Op::kLt:
      return "lt";
    case Op::kLe:
      return "lte";
    case Op::kGt:
      return "gt";
    case Op::kGe:
      return "gte";
    case Op::kAdd:
      return "plus";
    case Op::kSub:
      return "minus";
    case Op::kMul:
      return "mul";
    case Op::kDiv:
      return "div";
    case Op::kRem:
      return "rem";
    case Op::kUnion:
      return "or";
    case Op::kIntersect:
      return "and";
    case Op::kIn:
      return "internal.member_2";
    case Op::kInKV:
      return "internal.member_3";
  }
  return "equal";
}

// Walks a module's tree and builds the value bottom up: module calls rule, rule calls body and
// term, and body and term call each other for comprehensions. The term counter and the depth flag
// are shared by the whole walk and are never reset, so a Writer is meant for one module.
class Writer {
 public:
  explicit Writer(BuiltinHost& host) : host_(host) {}

  // Whether a chain was too long to write (see chainItems).
  bool tooDeep() const { return too_deep_; }

  Value module(const ModuleAst& m) {
    Object o;
    // The path is written from the root, so package a.b becomes [var data, string a, string b].
    std::vector<std::string> pkg = {"data"};
    pkg.insert(pkg.end(), m.package.begin(), m.package.end());
    Object p;
    put(p, "path", refOf(pkg));
    put(o, "package", Value::FromObject(std::move(p)));
    // Empty lists of imports, annotations and rules leave their key out instead of writing an
    // empty array.
    if (!m.imports.empty()) {
      Array imps;
      for (const auto& imp : m.imports) {
        Object i;
        put(i, "path", typed("ref", refOf(imp.path)));
        if (imp.has_alias) put(i, "alias", Value::String(imp.alias));
        imps.push_back(Value::FromObject(std::move(i)));
      }
      put(o, "imports", Value::FromArray(std::move(imps)));
    }
    // Annotations are written twice: all of them here, and those belonging to a rule again on that
    // rule below.
    if (!m.annotations.empty()) {
      Array as;
      for (const auto& a : m.annotations) as.push_back(annotation(a));
      put(o, "annotations", Value::FromArray(std::move(as)));
    }
    if (!m.rules.empty()) {
      Array rs;
      for (size_t i = 0; i < m.rules.size(); ++i) {
        // Checked per rule because each one scans all annotations: 100 rules with 50 annotations
        // make 5000 comparisons, which the counter in term does not see.
        host_.Check();
        Array own;
        for (const auto& a : m.annotations) {
          // a.rule is an index into m.rules. An annotation whose number matches no rule, such as a
          // negative one, appears only in the module's list.
          if (a.rule == static_cast<int>(i)) own.push_back(annotation(a));
        }
        rs.push_back(rule(m.rules[i], nullptr, std::move(own)));
      }
      put(o, "rules", Value::FromArray(std::move(rs)));
    }
    return Value::FromObject(std::move(o));
  }

 private:
  // The JSON form of an annotation: its schema paths are references.
  Value annotation(const Annotation& a) {
    Value v = AnnotationValue(a);
    if (a.schemas.empty()) return v;
    // Works on a copy of the members, so that the "schemas" entry can be exchanged before the
    // object is built again.
    Object o = v.AsObject();
    Array ss;
    for (const auto& s : a.schemas) {
      Object r;
      put(r, "path", refOf(s.path));
      if (!s.schema.empty()) put(r, "schema", refOf(s.schema));
      if (s.definition) put(r, "definition", *s.definition);
      ss.push_back(Value::FromObject(std::move(r)));
    }
    // The entry is overwritten in place, since put would add a second "schemas" key beside the one
    // already there.
    for (auto& [k, m] : o) {
      if (k.AsString() == "schemas") m = Value::FromArray(std::move(ss));
    }
    return Value::FromObject(std::move(o));
  }

  // head: the rule an else belongs to (its head names the else's too).
  Value rule(const Rule& r, const Rule* head, Array annotations) {
    // Path, keys and arguments come from h, while kind, value, assign and body come from r. An
    // else therefore repeats the name and arguments of its rule but has its own value.
    const Rule& h = head ? *head : r;
    Object hd;
    Array ref;
    // The path must have at least one name. Path names after the first become strings while keys
    // stay full terms, so path {p, q} with key x gives [var p, string q, var x].
    ref.push_back(varTerm(h.path[0]));
    for (size_t i = 1; i < h.path.size(); ++i) ref.push_back(stringTerm(h.path[i]));
    for (const auto& k : h.keys) ref.push_back(term(*k));
    // Only a reference of a single element has a plain name; with more path names or any key,
    // "ref" alone identifies the rule.
    if (ref.size() == 1) put(hd, "name", Value::String(h.path[0]));
    if (!h.args.empty()) {
      Array args;
      for (const auto& a : h.args) args.push_back(term(*a));
      put(hd, "args", Value::FromArray(std::move(args)));
    }
    // A partial set keeps its member in r.value, which must be set here, and writes it as "key".
    // For the other kinds the value may be null, and then neither "value" nor "assign" is written.
    if (r.kind == RuleKind::kPartialSet) {
      put(hd, "key", term(*r.value));
    } else if (r.value) {
      put(hd, "value", term(*r.value));
      if (r.assign) put(hd, "assign", Value::Bool(true));
    }
    put(hd, "ref", Value::FromArray(std::move(ref)));
    Object o;
    if (r.is_default) put(o, "default", Value::Bool(true));
    put(o, "head", Value::FromObject(std::move(hd)));
    // A rule without a body is written as if its body were the single expression true, so "body"
    // is present and has at least one entry.
    if (r.body.empty()) {
      Object e;
      put(e, "index", Value::Int(0));
      put(e, "terms", typed("boolean", Value::Bool(true)));
      put(o, "body", Value::FromArray({Value::FromObject(std::move(e))}));
    } else {
      put(o, "body", body(r.body));
    }
    // Passes h and not r, so in a chain of elses each one gets the head of the first rule. The
    // annotations stay with that first rule, hence the empty list.
    if (r.else_rule) put(o, "else", rule(*r.else_rule, &h, {}));
    if (!annotations.empty()) put(o, "annotations", Value::FromArray(std::move(annotations)));
    return Value::FromObject(std::move(o));
  }

  // The index is the position within this body, so the numbering starts again at 0 in each nested
  // body.
  Value body(const Body& b) {
    Array out;
    for (size_t i = 0; i < b.size(); ++i) out.push_back(expr(b[i], static_cast<int64_t>(i)));
    return Value::FromArray(std::move(out));
  }

  // Returns the bare array of operator and arguments. An expression uses it directly as its
  // "terms"; where a term is needed the caller wraps it with typed("call", ...).
  Value call(const char* op, std::vector<Value> args) {
    Array a;
    a.push_back(operatorTerm(op));
    for (auto& v : args) a.push_back(std::move(v));
    return Value::FromArray(std::move(a));
  }

  Value expr(const Expr& e, int64_t index) {
    Object o;
    Value terms;
    switch (e.kind) {
      case ExprKind::kTerm:
      case ExprKind::kPrint:
        terms = exprTerms(*e.term);
        break;
      case ExprKind::kAssign:
        // For x := 1 this gives the operator assign, var x and number 1.
        terms = call("assign", {varTerm(e.names[0]), term(*e.term)});
        break;
      case ExprKind::kUnify:
        // The same kind covers both forms: e.declare selects "assign", otherwise the operator is
        // "eq".
        terms = call(e.declare ? "assign" : "eq", {term(*e.term), term(*e.rhs)});
        break;
      case ExprKind::kSome: {
        Array symbols;
        std::vector<Value> vars;
        for (const auto& n : e.names) vars.push_back(varTerm(n));
        for (const auto& p : e.pats) vars.push_back(term(*p));
        // With a collection, the declaration becomes one membership call with the collection as
        // its last argument. "some x in xs" has 2 arguments and uses member_2; "some k, v in xs"
        // has 3 and uses member_3.
        if (e.term) {
          vars.push_back(term(*e.term));
          // The operator is chosen before vars is moved into the call, as its size cannot be
          // relied on afterwards.
          const char* op = vars.size() == 3 ? "internal.member_3" : "internal.member_2";
          Array c = call(op, std::move(vars)).AsArray();
          symbols.push_back(typed("call", Value::FromArray(std::move(c))));
        } else {
          // Without a collection the variables themselves are the symbols, so "some x, y" gives
          // [var x, var y].
          for (auto& v : vars) symbols.push_back(std::move(v));
        }
        Object s;
        put(s, "symbols", Value::FromArray(std::move(symbols)));
        terms = Value::FromObject(std::move(s));
        break;
      }
      case ExprKind::kEvery: {
        Object ev;
        bool two = e.names.size() == 2;
        // "key" is written even when only one name is given, then as a default Value; the single
        // name is the value, not the key.
        put(ev, "key", two ? varTerm(e.names[0]) : Value());
        put(ev, "value", varTerm(e.names[two ? 1 : 0]));
        put(ev, "domain", term(*e.term));
        put(ev, "body", body(*e.body));
        terms = Value::FromObject(std::move(ev));
        break;
      }
    }
    if (!e.withs.empty()) {
      Array ws;
      for (const auto& w : e.withs) {
        Object wo;
        put(wo, "target", term(*w.target));
        put(wo, "value", term(*w.value));
        ws.push_back(Value::FromObject(std::move(wo)));
      }
      put(o, "with", Value::FromArray(std::move(ws)));
    }
    put(o, "terms", std::move(terms));
    put(o, "index", Value::Int(index));
    if (e.negated) put(o, "negated", Value::Bool(true));
    return Value::FromObject(std::move(o));
  }

  // An expression that is one call (or operator) lists the operator and
  // its operands; any other is its term.
  Value exprTerms(const Term& t) {
    // The call array stays unwrapped only at the top of an expression. count(x) standing alone
    // gives [ref count, var x], but inside another term it becomes a "call" term holding that
    // array.
    if (t.kind == TermKind::kCall || t.kind == TermKind::kBinary) return callItems(t);
    return term(t);
  }

  Value callItems(const Term& t) {
    if (t.kind == TermKind::kBinary) return chainItems(t);
    Array a;
    a.push_back(operatorTerm(t.name));
    for (const auto& i : t.items) a.push_back(term(*i));
    return Value::FromArray(std::move(a));
  }

  // A chain of operators as the calls it stands for, each nested in the
  // next: a + b - c is minus(plus(a, b), c). Those calls nest as deep as
  // the chain is long, two levels of the value a call; a chain whose calls
  // would nest deeper than a value is written leaves the module unwritten.
  Value chainItems(const Term& t) {
    // Tested before anything is built, so an overlong chain costs no nesting. Ten operators count
    // as 20 levels. The empty array is only a placeholder, because the flag makes ParseModule drop
    // the whole result.
    if (t.ops.size() * 2 > static_cast<size_t>(kMaxCodecDepth)) {
      too_deep_ = true;
      return Value::FromArray({});
    }
    Array a;
    // i is the next unused operand. For a + b - c the first round takes a and b, giving [plus, a,
    // b]; the second wraps that as a call and takes c, giving [minus, call, c].
    size_t i = 0;
    for (Op op : t.ops) {
      Array next;
      next.push_back(operatorTerm(opName(op)));
      // i is 0 only in the first round, the one time the left operand comes from t.items; later
      // the left operand is the call built so far.
      next.push_back(i == 0 ? term(*t.items[i++]) : typed("call", Value::FromArray(std::move(a))));
      // kInKV has three operands, so it takes two after the left one: k, v in xs reads k, then v
      // and xs. The operand count must fit the operators, as the index is not checked.
      for (size_t n = op == Op::kInKV ? 2 : 1; n > 0; --n) next.push_back(term(*t.items[i++]));
      a = std::move(next);
    }
    return Value::FromArray(std::move(a));
  }

  // Used for arrays and sets alike: members keep the order of t.items, and equal members of a set
  // literal are all written.
  Value items(const Term& t) {
    Array a;
    for (const auto& i : t.items) a.push_back(term(*i));
    return Value::FromArray(std::move(a));
  }

  Value term(const Term& t) {
    // The mask lets the check run on each 1024th term instead of on all of them. The counter spans
    // the whole module, so many small rules add up as one large one does.
    if ((++terms_ & 1023) == 0) host_.Check();
    switch (t.kind) {
      case TermKind::kScalar:
        switch (t.value.kind()) {
          case Value::Kind::kNull:
            return typed("null", Value());
          case Value::Kind::kBool:
            return typed("boolean", t.value);
          case Value::Kind::kNumber:
            return typed("number", t.value);
          case Value::Kind::kString:
            return typed("string", t.value);
          default:
            return typed(std::string(t.value.TypeName()).c_str(), t.value);
        }
      case TermKind::kVar:
        return varTerm(t.name);
      case TermKind::kRef: {
        Array a;
        // The base is a full term and may be something other than a variable, for example a call.
        // The items are terms too, so x[i] keeps i as a variable, where refOf would write a
        // string.
        a.push_back(term(*t.base));
        for (const auto& i : t.items) a.push_back(term(*i));
        return typed("ref", Value::FromArray(std::move(a)));
      }
      case TermKind::kCall:
      case TermKind::kBinary:
        return typed("call", callItems(t));
      case TermKind::kArray:
        return typed("array", items(t));
      case TermKind::kSet:
        return typed("set", items(t));
      case TermKind::kObject: {
        Array pairs;
        // Keys and values alternate in t.items: {"a": 1, "b": 2} has 4 items and gives pairs at i
        // = 0 and i = 2. The bound i + 1 keeps the value's index inside the list.
        for (size_t i = 0; i + 1 < t.items.size(); i += 2) {
          pairs.push_back(Value::FromArray({term(*t.items[i]), term(*t.items[i + 1])}));
        }
        return typed("object", Value::FromArray(std::move(pairs)));
      }
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr: {
        Object c;
        // The single item is what the comprehension collects; arrays and sets differ only in the
        // type name chosen below.
        put(c, "term", term(*t.items[0]));
        put(c, "body", body(*t.body));
        return typed(t.kind == TermKind::kArrayCompr ? "arraycomprehension" : "setcomprehension",
                     Value::FromObject(std::move(c)));
      }
      case TermKind::kObjectCompr: {
        Object c;
        // Here two items are needed, the key first and the value second.
        put(c, "key", term(*t.items[0]));
        put(c, "value", term(*t.items[1]));
        put(c, "body", body(*t.body));
        return typed("objectcomprehension", Value::FromObject(std::move(c)));
      }
    }
    // Reached only for a kind that no case above names.
    return typed("null", Value());
  }

  // Held by reference, so the host must outlive the Writer.
  BuiltinHost& host_;
  uint64_t terms_ = 0;
  // Only ever goes from false to true, so one overlong chain anywhere marks the whole module.
  bool too_deep_ = false;
};

}  // namespace

// A module that does not parse leaves the call undefined.
std::optional<Value> ParseModule(BuiltinHost& h, Args a) {
  const std::string *file = Str(a[0]), *text = Str(a[1]);
  if (!file || !text) return std::nullopt;
  // Tested before lexing, so an oversized text costs no further work; a text of exactly the limit
  // is still accepted.
  if (text->size() > h.limits().max_module_bytes) return std::nullopt;
  Context ctx = Context::Background();
  std::vector<Comment> comments;
  // The same comments list goes to Lex and then to Parse, so the two calls must keep this order
  // and share the list.
  auto tokens = Lex(ctx, *file, *text, &comments);
  if (!tokens) return std::nullopt;
  auto ast = Parse(ctx, *file, *tokens, h.limits(), &comments);
  if (!ast) return std::nullopt;
  Writer w(h);
  Value v = w.module(*ast);
  // The flag is set while module runs, so it can be read only afterwards. A value with a
  // placeholder in it is dropped and the call is undefined.
  if (w.tooDeep()) return std::nullopt;
  return v;
}

}  // namespace qmhub::rego::internal
