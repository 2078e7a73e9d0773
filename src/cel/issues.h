#pragma once

// Issues found while parsing and checking, each at a position, and the one
// report text they make.

#include <string>
#include <string_view>
#include <vector>

#include "cel/ast.h"

namespace qmhub::cel::internal {

struct Issue {
  Position pos;
  std::string message;
};

class Issues {
 public:
  void Add(Position pos, std::string message) { items_.push_back({pos, std::move(message)}); }
  bool empty() const { return items_.empty(); }
  const std::vector<Issue>& items() const { return items_; }
  // One "ERROR: <input>:line:column: message" entry per issue in source
  // order, each followed by the source line and a caret under the column.
  std::string Report(std::string_view source) const;

 private:
  std::vector<Issue> items_;
};

}  // namespace qmhub::cel::internal
