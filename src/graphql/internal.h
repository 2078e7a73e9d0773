#pragma once

// What the schema builder and the document validator share.

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/graphql.h"

namespace qmhub::graphql {

struct Schema::Impl {
  std::map<std::string, Definition, std::less<>> types;
  std::map<std::string, DirectiveDefinition, std::less<>> directives;
  std::string query, mutation, subscription;
  // Sorted.
  std::map<std::string, std::vector<std::string>, std::less<>> possible;

  // Lookups by name, so that no check costs more with wider types: a
  // type's fields, enum values, interfaces and union members, and for each
  // list of arguments (or input fields) its names and required members.
  struct Members {
    std::map<std::string_view, const FieldDefinition*> fields;
    std::set<std::string_view> values, interfaces, types;
  };
  struct Inputs {
    std::map<std::string_view, const FieldDefinition*> by_name;
    std::vector<const FieldDefinition*> required;
  };
  std::map<const Definition*, Members> members;
  std::map<const std::vector<FieldDefinition>*, Inputs> inputs;

  // Builds the lookups; the definitions must not move afterwards.
  void Index();
  const Members& MembersOf(const Definition& d) const {
    static const Members none;
    auto it = members.find(&d);
    return it == members.end() ? none : it->second;
  }
  // nullptr for a list the schema does not own.
  const Inputs* InputsOf(const std::vector<FieldDefinition>& list) const {
    auto it = inputs.find(&list);
    return it == inputs.end() ? nullptr : &it->second;
  }
  const FieldDefinition* Field(const Definition& d, std::string_view name) const {
    const auto& f = MembersOf(d).fields;
    auto it = f.find(name);
    return it == f.end() ? nullptr : it->second;
  }

  const Definition* Find(std::string_view name) const {
    auto it = types.find(name);
    return it == types.end() ? nullptr : &it->second;
  }
  const std::vector<std::string>& Possible(std::string_view abstract) const {
    static const std::vector<std::string> none;
    auto it = possible.find(abstract);
    return it == possible.end() ? none : it->second;
  }
};

namespace internal {

// The first problem found; thrown inside the builder and the validator and
// caught at their entry points.
struct Failure {
  Error error;
};

[[noreturn]] inline void Fail(Pos p, std::string_view what) {
  throw Failure{Error(fmt::format("graphql: {}:{}: {}", p.line, p.column, what))};
}

inline bool IsInputKind(std::string_view kind) {
  return kind == "SCALAR" || kind == "ENUM" || kind == "INPUT_OBJECT";
}
inline bool IsCompositeKind(std::string_view kind) {
  return kind == "OBJECT" || kind == "INTERFACE" || kind == "UNION";
}

// A use of a variable: where it stands, the type that place expects and
// whether the place has a default of its own.
struct Usage {
  std::string name;
  Type type;
  bool has_default = false;
  Pos pos;
};
using Usages = std::vector<Usage>;

// Whether a field of type sub may stand where one of type super is
// declared (an implementation's field of its interface's).
bool IsSubType(const Schema::Impl& s, const Type& sub, const Type& super);

// Fails unless v may be given where a value of type t is expected; the
// variables v holds go to usages (none may appear when usages is nullptr).
void CheckValue(const Schema::Impl& s, const Value& v, const Type& t, bool has_default,
                Usages* usages);
inline void CheckConstValue(const Schema::Impl& s, const Value& v, const Type& t) {
  CheckValue(s, v, t, false, nullptr);
}

// The arguments given against those defined: names known and unique,
// values of their types, required ones present.
void CheckArguments(const Schema::Impl& s, const std::vector<Argument>& given,
                    const std::vector<FieldDefinition>& defined, std::string_view owner, Pos at,
                    Usages* usages);

// Directives known, allowed at location, non-repeatable ones once, their
// arguments as above.
void CheckDirectives(const Schema::Impl& s, const std::vector<Directive>& ds,
                     std::string_view location, Usages* usages);

// The directive location of a type definition of this kind.
std::string_view directiveLocationOf(std::string_view kind);

}  // namespace internal
}  // namespace qmhub::graphql
