#pragma once

// A reader of the GraphQL language: executable documents (operations and
// fragments) and type-system documents (schemas), the validation of an
// operation document against a schema, and the validity of a schema itself.
//
// Reading is bounded: a document longer than Limits::max_bytes, with more
// than Limits::max_tokens tokens, or nesting selections, values or types
// deeper than Limits::max_depth is refused with an error, so hostile text
// cannot exhaust the stack or the heap. Every error names its place as
// line:column (both from 1).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qmhub::graphql {

struct Limits {
  size_t max_bytes = 4 << 20;
  size_t max_tokens = 500'000;
  int max_depth = 128;
  // Validation: the fragments each operation reaches, the variable uses
  // found there and the fields compared for merging, summed over the
  // document. A document whose operations share a long chain of fragments
  // costs their product; past this it is refused.
  size_t max_validation_steps = 10'000'000;
};

struct Pos {
  int line = 0;
  int column = 0;
};

// The kinds of value literals, in this order (their numbers are part of the
// AST objects the policy engine hands out).
enum class ValueKind {
  kVariable,
  kInt,
  kFloat,
  kString,
  kBlockString,
  kBoolean,
  kNull,
  kEnum,
  kList,
  kObject
};

struct ChildValue;

// A literal or a variable. raw holds the variable's name (without "$"),
// the number's text, the string's value (escapes and block indentation
// resolved) or the name of an enum, boolean or null; lists and objects keep
// their members in children (a list's without names).
struct Value {
  ValueKind kind = ValueKind::kNull;
  std::string raw;
  std::vector<ChildValue> children;
  Pos pos;
};

struct ChildValue {
  std::string name;
  Value value;
  Pos pos;
};

// A type reference: a named type, or a list of elem; either may be non-null.
struct Type {
  std::string named;  // empty for a list
  std::shared_ptr<const Type> elem;
  bool non_null = false;
  Pos pos;

  bool IsList() const { return elem != nullptr; }
  // "String", "[Int!]!".
  std::string String() const;
};

struct Argument {
  std::string name;
  Value value;
  Pos pos;
};

struct Directive {
  std::string name;
  std::vector<Argument> arguments;
  Pos pos;
};

struct Selection {
  enum class Kind { kField, kFragmentSpread, kInlineFragment };
  Kind kind = Kind::kField;
  std::string alias;  // a field's response name: its alias, else its name
  std::string name;   // the field's or the spread fragment's name
  std::vector<Argument> arguments;
  std::vector<Directive> directives;
  std::vector<Selection> selections;
  std::string type_condition;  // an inline fragment's, possibly empty
  Pos pos;
};

struct VariableDefinition {
  std::string name;  // without "$"
  Type type;
  std::optional<Value> default_value;
  std::vector<Directive> directives;
  Pos pos;
};

struct Operation {
  std::string operation = "query";  // "query", "mutation" or "subscription"
  std::string name;                 // empty when anonymous
  std::vector<VariableDefinition> variables;
  std::vector<Directive> directives;
  std::vector<Selection> selections;
  Pos pos;
};

struct Fragment {
  std::string name;
  std::string type_condition;
  std::vector<Directive> directives;
  std::vector<Selection> selections;
  Pos pos;
};

struct QueryDocument {
  std::vector<Operation> operations;
  std::vector<Fragment> fragments;
};

// A field of an object or interface type, an argument, or a field of an
// input object type (the last two may have a default value, no arguments).
struct FieldDefinition {
  std::string description;
  std::string name;
  std::vector<FieldDefinition> arguments;
  std::optional<Value> default_value;
  Type type;
  std::vector<Directive> directives;
  Pos pos;
};

struct EnumValueDefinition {
  std::string description;
  std::string name;
  std::vector<Directive> directives;
  Pos pos;
};

// A named type or an extension of one. kind is "SCALAR", "OBJECT",
// "INTERFACE", "UNION", "ENUM" or "INPUT_OBJECT".
struct Definition {
  std::string kind;
  std::string description;
  std::string name;
  std::vector<Directive> directives;
  std::vector<std::string> interfaces;
  std::vector<FieldDefinition> fields;
  std::vector<std::string> types;  // a union's members
  std::vector<EnumValueDefinition> enum_values;
  Pos pos;
};

struct DirectiveDefinition {
  std::string description;
  std::string name;
  std::vector<FieldDefinition> arguments;
  std::vector<std::string> locations;
  bool repeatable = false;
  Pos pos;
};

struct OperationType {
  std::string operation;  // "query", "mutation", "subscription"
  std::string type;
  Pos pos;
};

struct SchemaDefinition {
  std::string description;
  std::vector<Directive> directives;
  std::vector<OperationType> operation_types;
  Pos pos;
};

struct SchemaDocument {
  std::vector<SchemaDefinition> schema;
  std::vector<SchemaDefinition> schema_extensions;
  std::vector<DirectiveDefinition> directives;
  std::vector<Definition> definitions;
  std::vector<Definition> extensions;
};

// Reads an executable document: operations and fragments only.
// True for a name of the language's directive locations (QUERY, FIELD, ...).
bool IsDirectiveLocation(std::string_view name);

Result<QueryDocument> ParseQuery(std::string_view text, const Limits& limits = {});
// Reads a type-system document: schema, types, directives and extensions.
Result<SchemaDocument> ParseSchema(std::string_view text, const Limits& limits = {});

// A schema that passed the validity rules: the document's definitions with
// its extensions merged in and the built-in scalars and directives added.
class Schema {
 public:
  Schema();
  ~Schema();
  Schema(Schema&&) noexcept;
  Schema& operator=(Schema&&) noexcept;

  const Definition* Type(std::string_view name) const;
  const DirectiveDefinition* Directive(std::string_view name) const;
  // The root type of "query", "mutation" or "subscription", or nullptr.
  const Definition* Root(std::string_view operation) const;
  // The object types that are members of (or implement) the abstract type.
  const std::vector<std::string>& PossibleTypes(std::string_view abstract) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  friend Result<Schema> BuildSchema(const SchemaDocument& doc);
  std::unique_ptr<Impl> impl_;
};

// Merges the document's extensions, adds the built-ins and checks the
// schema's validity (types defined and of the right kinds, no duplicates,
// interfaces implemented correctly, root operation types). The first
// problem found is the error.
Result<Schema> BuildSchema(const SchemaDocument& doc);

// Checks an executable document against a schema by the language's
// validation rules. The first problem found is the error.
Status Validate(const Schema& schema, const QueryDocument& doc, const Limits& limits = {});

}  // namespace qmhub::graphql
