// Tables of the language's constructs. Each row is a module (after its
// `package p` line), an input document and the document data.p that the
// language defines for them: the rules with a value, undefined ones left
// out. A want beginning with "error: " is an evaluation error holding the
// rest of the text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/json.h"
#include "rego/rego.h"

namespace qmhub::rego {
namespace {

struct Row {
  const char* name;
  const char* module;
  const char* input;
  const char* want;
};

std::string evaluate(const Row& r) {
  std::string src = std::string("package p\n") + r.module + "\n";
  auto q = Prepare(Context::Background(), "data.p", Module{"p.rego", src});
  if (!q) return "compile error: " + q.error().message();
  auto in = ParseDynamicJSON(r.input);
  if (!in) return "bad input: " + in.error().message();
  auto rs = q->Eval(Context::Background(), *in);
  if (!rs) return "error: " + rs.error().message();
  if (rs->empty()) return "<empty>";
  auto s = MarshalJSON(rs->at(0).expressions.at(0));
  return s ? *s : s.error().message();
}

void runTable(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    std::string got = evaluate(r);
    std::string want = r.want;
    if (want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with("error: ") && got.find(want.substr(7)) != std::string::npos)
          << r.name << "\n"
          << r.module << "\ngot: " << got;
    } else {
      EXPECT_EQ(got, want) << r.name << "\n" << r.module << "\ninput: " << r.input;
    }
  }
}

TEST(LanguageTest, EveryOverANonCollectionIsUndefined) {
  const char* allow =
      "default allow := false\n"
      "allow if { every c in input.resource { c.ok } }";
  runTable({
      {"absent resource denies", allow, "{}", R"({"allow":false})"},
      {"null resource denies", allow, R"({"resource": null})", R"({"allow":false})"},
      {"number resource denies", allow, R"({"resource": 3})", R"({"allow":false})"},
      {"string resource denies", allow, R"({"resource": "abc"})", R"({"allow":false})"},
      {"empty object allows", allow, R"({"resource": {}})", R"({"allow":true})"},
      {"empty array allows", allow, R"({"resource": []})", R"({"allow":true})"},
      {"all ok allows", allow, R"({"resource": [{"ok": true}, {"ok": 1}]})", R"({"allow":true})"},
      {"one not ok denies", allow, R"({"resource": {"a": {"ok": true}, "b": {}}})",
       R"({"allow":false})"},
      {"every over a set", "x if { every v in {1, 2} { v > 0 } }", "{}", R"({"x":true})"},
      {"every with key and value", "x if { every k, v in [10, 11] { v - k == 10 } }", "{}",
       R"({"x":true})"},
      {"every over null is undefined", "x if { every v in null { v } }", "{}", "{}"},
  });
}

}  // namespace
}  // namespace qmhub::rego
