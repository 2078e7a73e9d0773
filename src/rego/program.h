#pragma once

// A compiled module and query: what a PreparedQuery shares between threads.

#include <string>
#include <vector>

#include "rego/ast.h"
#include "rego/rego.h"

namespace qmhub::rego::internal {

// The definitions of one rule name.
struct RuleGroup {
  std::string name;
  RuleKind kind = RuleKind::kComplete;
  std::vector<const Rule*> defs;
  const Rule* default_rule = nullptr;
};

enum class QueryKind {
  kEmpty,    // names nothing the module defines
  kPackage,  // the package, or a path above it
  kRule,     // one rule, and a path below it
};

struct Program {
  std::string file;
  ModuleAst ast;
  std::vector<RuleGroup> groups;  // sorted by name
  QueryKind query = QueryKind::kEmpty;
  // kPackage: the package path below the query, the result wrapped in it.
  std::vector<std::string> wrap;
  // kRule: the rule and the keys below it.
  int query_rule = -1;
  std::vector<Value> query_path;
  Capabilities capabilities;
  Limits limits;
};

}  // namespace qmhub::rego::internal
