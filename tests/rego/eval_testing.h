// Helpers of the Rego tests: one query over one module, its answer as text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rego/rego.h"

namespace qmhub::rego {

// The value of a JSON text (a failed test when it does not read).
inline Dynamic JSONValue(const std::string& text) {
  auto d = ParseDynamicJSON(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : Dynamic();
}

// The JSON of the first expression of query's first result over module
// (file "p.rego"), "<undefined>" when there is no result, or
// "compile: ..." / "eval: ..." with the error.
inline std::string EvalJSON(const std::string& module, const std::string& query,
                            const Dynamic& input = Dynamic(),
                            const CompileOptions& options = {}) {
  auto q = Prepare(Context::Background(), query, Module{"p.rego", module}, options);
  if (!q) return "compile: " + q.error().message();
  auto rs = q->Eval(Context::Background(), input);
  if (!rs) return "eval: " + rs.error().message();
  if (rs->empty()) return "<undefined>";
  auto s = MarshalJSON(rs->at(0).expressions.at(0));
  return s ? *s : s.error().message();
}

}  // namespace qmhub::rego
