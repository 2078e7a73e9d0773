#include "statemgmt/resolver.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "statemgmt/validator.h"

namespace qmhub::statemgmt {

std::string CycleError::Text() const {
  std::string out = kErrCycle.text();
  out += ": ";
  for (size_t i = 0; i < Path.size(); ++i) {
    if (i > 0) out += " \u2192 ";
    out += Path[i];
  }
  return out;
}

qmhub::Error CycleError::ToError() const {
  return qmhub::Error(Text(), {qmhub::Error(kErrCycle)});
}

namespace {

// Nodes are the positions of first declarations of each identifier; an
// edge from a node to another means the first runs before the second.
struct Graph {
  // Identifier to the position of its first declaration.
  std::unordered_map<std::string_view, size_t> index;
  // Per position (only first positions have any): successors by position,
  // ascending; repeated edges kept.
  std::vector<std::vector<size_t>> succ;
  std::vector<size_t> indegree;
};

Graph buildGraph(const std::vector<DeclarationPtr>& decls) {
  Graph g;
  g.index.reserve(decls.size());
  for (size_t i = 0; i < decls.size(); ++i) {
    if (decls[i]) g.index.try_emplace(decls[i]->ID, i);
  }
  g.succ.resize(decls.size());
  g.indegree.assign(decls.size(), 0);
  for (size_t i = 0; i < decls.size(); ++i) {
    const DeclarationPtr& decl = decls[i];
    if (!decl) continue;
    // Edges of every declaration count, also of a later one that repeats an
    // identifier; they attach to the identifier's first position.
    const size_t self = g.index.at(decl->ID);
    for (std::string_view key : requisiteKeys) {
      auto it = decl->Params.find(key);
      if (it == decl->Params.end()) continue;
      const bool reverse = key.ends_with("_in");
      for (const std::string& id : parseRequisiteList(&it->second).IDs) {
        auto found = g.index.find(id);
        if (found == g.index.end()) continue;
        const size_t other = found->second;
        const size_t from = reverse ? self : other;
        const size_t to = reverse ? other : self;
        g.succ[from].push_back(to);
        ++g.indegree[to];
      }
    }
  }
  for (auto& list : g.succ) std::stable_sort(list.begin(), list.end());
  return g;
}

struct dfsFrame {
  size_t node;
  size_t idx;
};

enum class Mark : unsigned char { kUnvisited, kInProgress, kFinished };

std::optional<CycleError> detectCycle(const std::vector<DeclarationPtr>& decls, const Graph& g) {
  std::vector<Mark> mark(decls.size(), Mark::kUnvisited);
  std::vector<dfsFrame> stack;
  for (size_t i = 0; i < decls.size(); ++i) {
    if (!decls[i]) continue;
    const size_t start = g.index.at(decls[i]->ID);
    if (mark[start] != Mark::kUnvisited) continue;
    mark[start] = Mark::kInProgress;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      dfsFrame& top = stack.back();
      const auto& next = g.succ[top.node];
      if (top.idx >= next.size()) {
        mark[top.node] = Mark::kFinished;
        stack.pop_back();
        continue;
      }
      const size_t s = next[top.idx++];
      if (mark[s] == Mark::kInProgress) {
        CycleError err;
        size_t from = 0;
        while (stack[from].node != s) ++from;
        for (size_t k = from; k < stack.size(); ++k) err.Path.push_back(decls[stack[k].node]->ID);
        err.Path.push_back(decls[s]->ID);
        return err;
      }
      if (mark[s] == Mark::kUnvisited) {
        mark[s] = Mark::kInProgress;
        stack.push_back({s, 0});
      }
    }
  }
  return std::nullopt;
}

std::vector<DeclarationPtr> topoSort(const std::vector<DeclarationPtr>& decls, Graph& g) {
  std::vector<DeclarationPtr> order;
  order.reserve(decls.size());
  std::deque<size_t> queue;
  for (size_t i = 0; i < decls.size(); ++i) {
    if (decls[i] && g.indegree[g.index.at(decls[i]->ID)] == 0) queue.push_back(i);
  }
  while (!queue.empty()) {
    const size_t at = queue.front();
    queue.pop_front();
    order.push_back(decls[at]);
    // A repeated identifier's later declaration has no successors of its
    // own: they all hang off the first position.
    if (g.index.at(decls[at]->ID) != at) continue;
    for (size_t s : g.succ[at]) {
      if (--g.indegree[s] == 0) queue.push_back(s);
    }
  }
  return order;
}

}  // namespace

std::expected<std::vector<DeclarationPtr>, CycleError> Resolver::Order(const StateFile* file) const {
  if (file == nullptr || file->Declarations.empty()) return std::vector<DeclarationPtr>{};
  const auto& decls = file->Declarations;
  Graph g = buildGraph(decls);
  if (auto cycle = detectCycle(decls, g)) return std::unexpected(std::move(*cycle));
  return topoSort(decls, g);
}

Result<std::vector<DeclarationPtr>> Resolver::Resolve(const StateFile* file) const {
  auto order = Order(file);
  if (!order) return Unexpected(order.error().ToError());
  return std::move(*order);
}

}  // namespace qmhub::statemgmt
