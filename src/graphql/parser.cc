// The recursive-descent reader of both kinds of document. Failures inside
// the reader unwind as a private exception and leave as an Error.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "graphql/graphql.h"
#include "graphql/internal.h"
#include "graphql/lexer.h"

namespace qmhub::graphql {

namespace internal {
namespace {

// These 19 names match the values of the __DirectiveLocation enum in the schema prelude, so a
// change to one list needs the same change in the other. The prelude is read by this same parser,
// so dropping a location that it uses would make the prelude itself fail to parse.
constexpr std::array kDirectiveLocations = {
    "QUERY",         "MUTATION",
    "SUBSCRIPTION",  "FIELD",
    "FRAGMENT_DEFINITION", "FRAGMENT_SPREAD",
    "INLINE_FRAGMENT", "VARIABLE_DEFINITION",
    "SCHEMA",        "SCALAR",
    "OBJECT",        "FIELD_DEFINITION",
    "ARGUMENT_DEFINITION", "INTERFACE",
    "UNION",         "ENUM",
    "ENUM_VALUE",    "INPUT_OBJECT",
    "INPUT_FIELD_DEFINITION",
};

// One method per grammar rule, with a single token of lookahead in tok_. A rule starts with tok_
// on its first token and returns with tok_ just past its last one, which is what lets the rules
// call each other freely. A Parser reads one document from front to back and is then done.
class Parser {
 public:
  // Throws when the document is too long or its first token is bad, so a Parser must be
  // constructed inside the try block that turns Failure into an Error. A document of exactly
  // max_bytes is still accepted. The final advance() loads the first token, which every rule
  // expects to find in tok_.
  Parser(std::string_view src, const Limits& limits) : lex_(src, limits), limits_(limits) {
    if (src.size() > limits.max_bytes) {
      throw Failure{Error(fmt::format("graphql: document of {} bytes is longer than the limit of {}",
                                   src.size(), limits.max_bytes))};
    }
    advance();
  }

  // Reads definitions until the end of the text and refuses a document that has none. A bare "{"
  // is the short form of a query: only its position and selections are set, and the other fields
  // of Operation keep their defaults. Names are not compared here, so two operations called the
  // same both end up in the result.
  QueryDocument Query() {
    QueryDocument doc;
    if (tok_.kind == Tok::kEof) fail(tok_.pos, "expected an operation or a fragment, found <EOF>");
    while (tok_.kind != Tok::kEof) {
      if (tok_.kind == Tok::kBraceL) {
        Operation op;
        op.pos = tok_.pos;
        op.selections = selectionSet();
        doc.operations.push_back(std::move(op));
      } else if (isName("query") || isName("mutation") || isName("subscription")) {
        doc.operations.push_back(operation());
      } else if (isName("fragment")) {
        doc.fragments.push_back(fragment());
      } else if (tok_.kind == Tok::kName || tok_.kind == Tok::kString ||
                 tok_.kind == Tok::kBlockString) {
        fail(tok_.pos, fmt::format("unexpected {}: an executable document holds only "
                                   "operations and fragments",
                                   Describe(tok_)));
      } else {
        unexpected();
      }
    }
    return doc;
  }

  SchemaDocument Schema() {
    SchemaDocument doc;
    if (tok_.kind == Tok::kEof) fail(tok_.pos, "expected a definition, found <EOF>");
    while (tok_.kind != Tok::kEof) {
      // Tested before any description is read, so an extension cannot carry one: for a string
      // followed by extend, the string is taken as a description and the word then falls through
      // to unexpected().
      if (isName("extend")) {
        extension(doc);
        continue;
      }
      std::string desc = description();
      if (tok_.kind != Tok::kName) unexpected();
      // The keyword is only looked at here. The method chosen consumes it, so the position it
      // records is that of the keyword and not of the description before it.
      std::string_view kw = tok_.text;
      if (kw == "schema") {
        doc.schema.push_back(schemaDefinition(std::move(desc), false));
      } else if (kw == "directive") {
        doc.directives.push_back(directiveDefinition(std::move(desc)));
      } else if (kw == "scalar" || kw == "type" || kw == "interface" || kw == "union" ||
                 kw == "enum" || kw == "input") {
        doc.definitions.push_back(typeDefinition(std::move(desc), false));
      } else if (kw == "query" || kw == "mutation" || kw == "subscription" ||
                 kw == "fragment") {
        fail(tok_.pos, fmt::format("unexpected {}: a schema document holds no operations or "
                                   "fragments",
                                   Describe(tok_)));
      } else {
        unexpected();
      }
    }
    return doc;
  }

 private:
  // ---- tokens ----
  void advance() {
    auto t = lex_.Next();
    // The lexer runs one token ahead of the grammar, so a bad token is reported while the rule
    // before it is still finishing.
    if (!t) throw Failure{t.error()};
    tok_ = std::move(*t);
  }

  // Builds messages such as "graphql: 3:5: expected a value, found <EOF>". Being noreturn, it may
  // stand where a function would otherwise have to return a value, as in the default case of
  // value().
  [[noreturn]] void fail(Pos p, std::string_view what) {
    throw Failure{Error(fmt::format("graphql: {}:{}: {}", p.line, p.column, what))};
  }
  [[noreturn]] void unexpected() { fail(tok_.pos, fmt::format("unexpected {}", Describe(tok_))); }

  bool isName(std::string_view n) const { return tok_.kind == Tok::kName && tok_.text == n; }

  // Consumes the token only when it is of kind k. Callers use it both for optional punctuation and
  // as the closing test of a loop, where a true result means the closing bracket is already
  // behind.
  bool skip(Tok k) {
    if (tok_.kind != k) return false;
    advance();
    return true;
  }

  void expect(Tok k, std::string_view what) {
    if (tok_.kind != k) fail(tok_.pos, fmt::format("expected {}, found {}", what, Describe(tok_)));
    advance();
  }

  void expectKeyword(std::string_view kw) {
    if (!isName(kw)) {
      fail(tok_.pos, fmt::format("expected \"{}\", found {}", kw, Describe(tok_)));
    }
    advance();
  }

  // Accepts any Name token, keywords included, so a field may be called type or query. The text is
  // copied because the token only holds a view of the source.
  std::string name() {
    if (tok_.kind != Tok::kName) fail(tok_.pos, fmt::format("expected Name, found {}", Describe(tok_)));
    std::string n(tok_.text);
    advance();
    return n;
  }

  // Counts one level of nesting while alive.
  struct Nest {
    Parser& p;
    Nest(Parser& parser, Pos pos) : p(parser) {
      // Selection sets, values and types share this one counter, which bounds how deep the
      // recursion can go on hostile or broken input. In { a(x: [1]) } the selection set is level
      // 1, the list level 2 and the number level 3. When the limit is passed the destructor does
      // not run, which no longer matters because the Failure ends the parse.
      if (++p.depth_ > p.limits_.max_depth) {
        p.fail(pos, fmt::format("nesting deeper than the limit of {}", p.limits_.max_depth));
      }
    }
    ~Nest() { --p.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
  };

  // ---- executable definitions ----
  Operation operation() {
    Operation op;
    op.pos = tok_.pos;
    // Query() has already seen that this is query, mutation or subscription, so name() just takes
    // the keyword. A second Name, if present, is the operation's own name; query { a } has none.
    op.operation = name();
    if (tok_.kind == Tok::kName) op.name = name();
    if (tok_.kind == Tok::kParenL) op.variables = variableDefinitions();
    op.directives = directives(false);
    op.selections = selectionSet();
    return op;
  }

  std::vector<VariableDefinition> variableDefinitions() {
    std::vector<VariableDefinition> out;
    expect(Tok::kParenL, "\"(\"");
    do {
      VariableDefinition v;
      v.pos = tok_.pos;
      expect(Tok::kDollar, "\"$\"");
      v.name = name();
      expect(Tok::kColon, "\":\"");
      v.type = type();
      // A default is read as a constant, so one variable cannot refer to another in its default or
      // its directives.
      if (skip(Tok::kEquals)) v.default_value = value(true);
      v.directives = directives(true);
      out.push_back(std::move(v));
    } while (tok_.kind != Tok::kParenR);
    advance();
    return out;
  }

  // Each level reads its own "!". For [Int!]! the inner call reads Int and the first "!", the
  // outer one takes "]" and then the second "!", so both the list and its element are non-null.
  Type type() {
    Nest nest(*this, tok_.pos);
    Type t;
    t.pos = tok_.pos;
    if (skip(Tok::kBracketL)) {
      t.elem = std::make_shared<const Type>(type());
      expect(Tok::kBracketR, "\"]\"");
    } else {
      t.named = name();
    }
    if (skip(Tok::kBang)) t.non_null = true;
    return t;
  }

  Fragment fragment() {
    Fragment f;
    f.pos = tok_.pos;
    advance();  // "fragment"
    // Were the name on allowed, the spread of such a fragment would read as the start of an inline
    // fragment in selection().
    if (isName("on")) fail(tok_.pos, "a fragment may not be named \"on\"");
    f.name = name();
    expectKeyword("on");
    f.type_condition = name();
    f.directives = directives(false);
    f.selections = selectionSet();
    return f;
  }

  std::vector<Selection> selectionSet() {
    // The loop runs its body before it tests for "}", so an empty set is refused: selection()
    // finds the brace where it needs a name.
    Nest nest(*this, tok_.pos);
    std::vector<Selection> out;
    expect(Tok::kBraceL, "\"{\"");
    do {
      out.push_back(selection());
    } while (tok_.kind != Tok::kBraceR);
    advance();
    return out;
  }

  Selection selection() {
    Selection s;
    s.pos = tok_.pos;
    if (skip(Tok::kSpread)) {
      // After "..." any name but on is a fragment spread. What remains is an inline fragment, with
      // a type condition (... on User { id }), with directives only, or with just a selection set.
      if (tok_.kind == Tok::kName && tok_.text != "on") {
        s.kind = Selection::Kind::kFragmentSpread;
        s.name = name();
        s.directives = directives(false);
        return s;
      }
      s.kind = Selection::Kind::kInlineFragment;
      // Any name found here must be on, since the branch above returned for all others. Without it
      // the type condition stays empty.
      if (skip(Tok::kName)) s.type_condition = name();  // after "on"
      s.directives = directives(false);
      s.selections = selectionSet();
      return s;
    }
    s.kind = Selection::Kind::kField;
    s.name = name();
    // Only the token after the first name tells whether that name was an alias. For small:
    // picture, the name small is moved to alias and picture becomes the name. Without a colon the
    // alias repeats the name, so readers can use alias without checking for its absence.
    if (skip(Tok::kColon)) {
      s.alias = std::move(s.name);
      s.name = name();
    } else {
      s.alias = s.name;
    }
    if (tok_.kind == Tok::kParenL) s.arguments = arguments(false);
    s.directives = directives(false);
    if (tok_.kind == Tok::kBraceL) s.selections = selectionSet();
    return s;
  }

  std::vector<Argument> arguments(bool constant) {
    std::vector<Argument> out;
    expect(Tok::kParenL, "\"(\"");
    do {
      Argument a;
      a.pos = tok_.pos;
      a.name = name();
      expect(Tok::kColon, "\":\"");
      a.value = value(constant);
      out.push_back(std::move(a));
    } while (tok_.kind != Tok::kParenR);
    advance();
    return out;
  }

  std::vector<Directive> directives(bool constant) {
    std::vector<Directive> out;
    while (tok_.kind == Tok::kAt) {
      Directive d;
      d.pos = tok_.pos;
      advance();
      d.name = name();
      if (tok_.kind == Tok::kParenL) d.arguments = arguments(constant);
      out.push_back(std::move(d));
    }
    return out;
  }

  // The constant flag is passed down into lists and objects, so a variable is refused at any
  // depth, as in [1 $x] for a default value. Scalars keep their text in raw, and turning it into a
  // number is left to the reader of the Value.
  Value value(bool constant) {
    Nest nest(*this, tok_.pos);
    Value v;
    v.pos = tok_.pos;
    switch (tok_.kind) {
      case Tok::kDollar:
        if (constant) fail(tok_.pos, "unexpected variable in a constant value");
        advance();
        v.kind = ValueKind::kVariable;
        v.raw = name();
        return v;
      case Tok::kInt:
      case Tok::kFloat:
        v.kind = tok_.kind == Tok::kInt ? ValueKind::kInt : ValueKind::kFloat;
        v.raw = tok_.value;
        advance();
        return v;
      case Tok::kString:
      case Tok::kBlockString:
        v.kind = tok_.kind == Tok::kString ? ValueKind::kString : ValueKind::kBlockString;
        v.raw = std::move(tok_.value);
        advance();
        return v;
      case Tok::kName:
        if (tok_.text == "true" || tok_.text == "false") {
          v.kind = ValueKind::kBoolean;
        } else if (tok_.text == "null") {
          v.kind = ValueKind::kNull;
        } else {
          v.kind = ValueKind::kEnum;
        }
        v.raw = std::string(tok_.text);
        advance();
        return v;
      case Tok::kBracketL:
        v.kind = ValueKind::kList;
        advance();
        // Testing for the bracket first lets an empty list through, unlike the loops that need one
        // entry. If the text ends early, value() fails on <EOF>, so the loop cannot run on.
        while (!skip(Tok::kBracketR)) {
          ChildValue c;
          c.pos = tok_.pos;
          c.value = value(constant);
          v.children.push_back(std::move(c));
        }
        return v;
      case Tok::kBraceL:
        v.kind = ValueKind::kObject;
        advance();
        while (!skip(Tok::kBraceR)) {
          ChildValue c;
          c.pos = tok_.pos;
          c.name = name();
          expect(Tok::kColon, "\":\"");
          c.value = value(constant);
          v.children.push_back(std::move(c));
        }
        return v;
      default:
        fail(tok_.pos, fmt::format("expected a value, found {}", Describe(tok_)));
    }
  }

  // ---- type-system definitions ----
  std::string description() {
    if (tok_.kind != Tok::kString && tok_.kind != Tok::kBlockString) return {};
    std::string d = std::move(tok_.value);
    advance();
    return d;
  }

  SchemaDefinition schemaDefinition(std::string desc, bool extension) {
    SchemaDefinition s;
    s.pos = tok_.pos;
    s.description = std::move(desc);
    advance();  // "schema"
    s.directives = directives(true);
    // An extension may stop after its directives, as in extend schema @a, but must have at least
    // those. A full definition always goes on to the braces and names one or more root types.
    if (extension && tok_.kind != Tok::kBraceL) {
      if (s.directives.empty()) fail(tok_.pos, "expected directives or \"{\" in a schema extension");
      return s;
    }
    expect(Tok::kBraceL, "\"{\"");
    do {
      OperationType ot;
      ot.pos = tok_.pos;
      ot.operation = name();
      if (ot.operation != "query" && ot.operation != "mutation" &&
          ot.operation != "subscription") {
        fail(ot.pos, fmt::format("unknown operation type \"{}\"", ot.operation));
      }
      expect(Tok::kColon, "\":\"");
      ot.type = name();
      s.operation_types.push_back(std::move(ot));
    } while (!skip(Tok::kBraceR));
    return s;
  }

  std::vector<std::string> implements() {
    std::vector<std::string> out;
    if (!isName("implements")) return out;
    advance();
    skip(Tok::kAmp);
    out.push_back(name());
    while (skip(Tok::kAmp)) out.push_back(name());
    return out;
  }

  FieldDefinition inputValue() {
    FieldDefinition f;
    f.description = description();
    f.pos = tok_.pos;
    f.name = name();
    expect(Tok::kColon, "\":\"");
    f.type = type();
    if (skip(Tok::kEquals)) f.default_value = value(true);
    f.directives = directives(true);
    return f;
  }

  std::vector<FieldDefinition> argumentDefinitions() {
    std::vector<FieldDefinition> out;
    if (!skip(Tok::kParenL)) return out;
    do {
      out.push_back(inputValue());
    } while (!skip(Tok::kParenR));
    return out;
  }

  std::vector<FieldDefinition> fieldDefinitions() {
    std::vector<FieldDefinition> out;
    expect(Tok::kBraceL, "\"{\"");
    do {
      FieldDefinition f;
      f.description = description();
      f.pos = tok_.pos;
      f.name = name();
      f.arguments = argumentDefinitions();
      expect(Tok::kColon, "\":\"");
      f.type = type();
      f.directives = directives(true);
      out.push_back(std::move(f));
    } while (!skip(Tok::kBraceR));
    return out;
  }

  // Reads all six kinds of type, as a definition or an extension. A definition may lack a body:
  // type T followed by extend type T { a: Int } parses, and Builder judges T only after merging
  // the two. An extension without a body is refused here, since it would change nothing.
  Definition typeDefinition(std::string desc, bool extension) {
    Definition d;
    d.description = std::move(desc);
    d.pos = tok_.pos;
    std::string kw(tok_.text);
    advance();
    d.name = name();
    bool body = false;
    if (kw == "scalar") {
      d.kind = "SCALAR";
      d.directives = directives(true);
      body = !d.directives.empty();
    } else if (kw == "type" || kw == "interface") {
      d.kind = kw == "type" ? "OBJECT" : "INTERFACE";
      d.interfaces = implements();
      d.directives = directives(true);
      if (tok_.kind == Tok::kBraceL) d.fields = fieldDefinitions();
      body = !d.interfaces.empty() || !d.directives.empty() || !d.fields.empty();
    } else if (kw == "union") {
      d.kind = "UNION";
      d.directives = directives(true);
      if (skip(Tok::kEquals)) {
        skip(Tok::kPipe);
        d.types.push_back(name());
        while (skip(Tok::kPipe)) d.types.push_back(name());
      }
      body = !d.directives.empty() || !d.types.empty();
    } else if (kw == "enum") {
      d.kind = "ENUM";
      d.directives = directives(true);
      if (skip(Tok::kBraceL)) {
        do {
          EnumValueDefinition e;
          e.description = description();
          e.pos = tok_.pos;
          // value() reads these three words as a boolean or null, so an enum value with such a
          // name could never be written in a document.
          if (isName("true") || isName("false") || isName("null")) {
            fail(tok_.pos, fmt::format("an enum value may not be named \"{}\"", tok_.text));
          }
          e.name = name();
          e.directives = directives(true);
          d.enum_values.push_back(std::move(e));
        } while (!skip(Tok::kBraceR));
      }
      body = !d.directives.empty() || !d.enum_values.empty();
    } else {
      // Only input is left, because Schema() and extension() let no other keyword reach this
      // method.
      d.kind = "INPUT_OBJECT";
      d.directives = directives(true);
      if (skip(Tok::kBraceL)) {
        do {
          d.fields.push_back(inputValue());
        } while (!skip(Tok::kBraceR));
      }
      body = !d.directives.empty() || !d.fields.empty();
    }
    if (extension && !body) {
      fail(tok_.pos, fmt::format("an extension of \"{}\" must add something; found {}", d.name,
                                 Describe(tok_)));
    }
    return d;
  }

  DirectiveDefinition directiveDefinition(std::string desc) {
    DirectiveDefinition d;
    d.description = std::move(desc);
    d.pos = tok_.pos;
    advance();  // "directive"
    expect(Tok::kAt, "\"@\"");
    d.name = name();
    d.arguments = argumentDefinitions();
    if (isName("repeatable")) {
      d.repeatable = true;
      advance();
    }
    expectKeyword("on");
    // A leading "|" is optional, which allows one location per line with the bar in front of each.
    skip(Tok::kPipe);
    do {
      Pos at = tok_.pos;
      std::string loc = name();
      if (!IsDirectiveLocation(loc)) {
        fail(at, fmt::format("unknown directive location \"{}\"", loc));
      }
      d.locations.push_back(std::move(loc));
    } while (skip(Tok::kPipe));
    return d;
  }

  void extension(SchemaDocument& doc) {
    Pos at = tok_.pos;
    advance();  // "extend"
    if (tok_.kind != Tok::kName) unexpected();
    std::string_view kw = tok_.text;
    if (kw == "schema") {
      auto s = schemaDefinition({}, true);
      // Replaces the position of the keyword with that of extend, so errors about an extension
      // point at its start.
      s.pos = at;
      doc.schema_extensions.push_back(std::move(s));
    } else if (kw == "scalar" || kw == "type" || kw == "interface" || kw == "union" ||
               kw == "enum" || kw == "input") {
      auto d = typeDefinition({}, true);
      d.pos = at;
      doc.extensions.push_back(std::move(d));
    } else {
      unexpected();
    }
  }

  Lexer lex_;
  Limits limits_;
  Token tok_;
  // Levels held open by live Nest objects. It is back at zero after each top-level definition.
  int depth_ = 0;
};

}  // namespace
}  // namespace internal

// The match is exact and case-sensitive. The stored entries are C strings, but since name is a
// string_view the comparison is by content and not by pointer.
bool IsDirectiveLocation(std::string_view name) {
  return std::find(internal::kDirectiveLocations.begin(), internal::kDirectiveLocations.end(),
                   name) != internal::kDirectiveLocations.end();
}

// The Parser is built inside the try because its constructor can throw. Only Failure is turned
// into an Error; other exceptions, such as running out of memory, pass through to the caller.
Result<QueryDocument> ParseQuery(std::string_view text, const Limits& limits) {
  try {
    internal::Parser p(text, limits);
    return p.Query();
  } catch (internal::Failure& f) {
    return Unexpected(std::move(f.error));
  }
}

Result<SchemaDocument> ParseSchema(std::string_view text, const Limits& limits) {
  try {
    internal::Parser p(text, limits);
    return p.Schema();
  } catch (internal::Failure& f) {
    return Unexpected(std::move(f.error));
  }
}

// Wraps from the inside out: for a non-null list of non-null Int the element gives Int!, the
// brackets make [Int!] and the last step adds the outer "!". Two types are written alike only if
// they are equal, and the interface check on arguments relies on that.
std::string Type::String() const {
  std::string s = elem ? "[" + elem->String() + "]" : named;
  if (non_null) s += '!';
  return s;
}

}  // namespace qmhub::graphql
