#pragma once

// A compiled module and query: what a PreparedQuery shares between threads.

#include <map>
#include <string>
#include <vector>

#include "rego/ast.h"
#include "rego/rego.h"

namespace qmhub::rego::internal {

// The definitions of one rule path, or of one function.
struct RuleGroup {
  std::string name;               // dotted, below the package
  std::vector<std::string> path;  // the same, one name a step
  RuleKind kind = RuleKind::kComplete;
  std::vector<const Rule*> defs;
  const Rule* default_rule = nullptr;
  int arity = 0;  // functions
  int node = -1;  // rules: their node of the document tree
};

// One node of the document tree below data: the package path, the prefixes
// of rule paths and the rules themselves.
struct TreeNode {
  std::vector<Value> path;              // below data
  std::map<std::string, int> children;  // by name, in name order
  int group = -1;                       // a rule's own node
  std::vector<int> groups;              // every rule at or below
};

// A built-in is named by its index into AllBuiltins(), a function of the
// module by -(group + 1).
inline int FunctionId(bool user, int index) { return user ? -(index + 1) : index; }

enum class QueryKind {
  kEmpty,  // names nothing the module defines
  kNode,   // a node of the tree: data, the package, a path above or within it
  kRule,   // one rule, and a path below it
};

struct Program {
  std::string file;
  ModuleAst ast;
  std::vector<RuleGroup> groups;
  std::vector<TreeNode> tree;  // tree[0] is data
  QueryKind query = QueryKind::kEmpty;
  int query_node = 0;
  int query_rule = -1;
  std::vector<Value> query_path;  // kRule: the keys below the rule
  Capabilities capabilities;
  Limits limits;
};

}  // namespace qmhub::rego::internal
