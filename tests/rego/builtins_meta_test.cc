// METADATA annotations and the built-ins that read modules and sign
// requests: rego.metadata.rule, rego.metadata.chain, rego.parse_module and
// providers.aws.sign_req. Each row is a module or a call and the answer the
// language's documentation gives for it; error rows name the line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rego/eval_testing.h"
#include "rego/rego.h"

namespace qmhub::rego {
namespace {

// The JSON of query against module, "<undefined>", or "compile: ..." /
// "eval: ...".
std::string run(const std::string& module, const std::string& query) {
  return EvalJSON(module, query);
}

struct Row {
  const char* note;
  const char* module;
  const char* query;
  const char* want;  // JSON, "<undefined>", or for errors a part of the message
};

TEST(MetadataTest, RuleAndChain) {
  const std::vector<Row> rows = {
      {"a rule's own annotations, every field", R"(# METADATA
# title: Packages
# description: The package.
package p

# METADATA
# title: Allow
# description: |
#   Allows all.
# organizations:
#   - Acme Corp.
# related_resources:
#   - https://example.com/a
#   - ref: https://example.com/b
#     description: The second.
# authors:
#   - Jane Doe <jane@example.com>
#   - name: John Roe
#   - email: team@example.com
#   - Mononym
# schemas:
#   - input: schema.input
#   - data.acl: schema["acl-schema"]
#   - input.user:
#       type: string
# custom:
#   severity: HIGH
#   tags: [a, b]
#   level: 3
allow := rego.metadata.rule()
)",
       "data.p.allow",
       R"({"authors":[{"email":"jane@example.com","name":"Jane Doe"},{"name":"John Roe"},{"email":"team@example.com"},{"name":"Mononym"}],"custom":{"level":3,"severity":"HIGH","tags":["a","b"]},"description":"Allows all.\n","organizations":["Acme Corp."],"related_resources":[{"ref":"https://example.com/a"},{"description":"The second.","ref":"https://example.com/b"}],"schemas":[{"path":["input"],"schema":["schema","input"]},{"path":["data","acl"],"schema":["schema","acl-schema"]},{"definition":{"type":"string"},"path":["input","user"]}],"scope":"rule","title":"Allow"})"},
      {"no annotations: an empty object", "package p\nx := rego.metadata.rule()\n", "data.p.x",
       "{}"},
      {"chain of a rule with its own, document, package and subpackages annotations", R"(# METADATA
# scope: subpackages
# title: Tree
# METADATA
# title: Pkg
package a.b

# METADATA
# scope: document
# title: Doc
c contains 1 if false

# METADATA
# title: Own
c contains rego.metadata.chain()
)",
       "data.a.b.c",
       R"([[{"annotations":{"scope":"rule","title":"Own"},"path":["a","b","c"]},{"annotations":{"scope":"document","title":"Doc"},"path":["a","b","c"]},{"annotations":{"scope":"package","title":"Pkg"},"path":["a","b"]},{"annotations":{"scope":"subpackages","title":"Tree"},"path":["a","b"]}]])"},
      {"a rule without annotations still leads its chain",
       "package p\nx := rego.metadata.chain()\n", "data.p.x", R"([{"path":["p","x"]}])"},
      {"a rule reference names the whole path",
       "package p\n# METADATA\n# title: T\na.b.c := rego.metadata.chain()\n", "data.p.a.b.c",
       R"([{"annotations":{"scope":"rule","title":"T"},"path":["p","a","b","c"]}])"},
      {"each rule reads its own annotations", R"(package p

# METADATA
# title: First
first := rego.metadata.rule().title

# METADATA
# title: Second
second := rego.metadata.rule().title

none := rego.metadata.rule()
both := [first, second, none]
)",
       "data.p.both", R"(["First","Second",{}])"},
      {"the nearest block of several is the rule's", R"(package p
# METADATA
# title: Far
# METADATA
# title: Near
x := rego.metadata.rule().title
)",
       "data.p.x", R"("Near")"},
      {"document scope is not the rule's own", R"(package p
# METADATA
# scope: document
# title: Doc
x := rego.metadata.rule()
)",
       "data.p.x", "{}"},
      {"an entrypoint defaults to document scope", R"(package p
# METADATA
# entrypoint: true
x := rego.metadata.chain()
)",
       "data.p.x",
       R"([{"path":["p","x"]},{"annotations":{"entrypoint":true,"scope":"document"},"path":["p","x"]}])"},
      {"a function's definitions carry their own", R"(package p
# METADATA
# title: One
f(1) := rego.metadata.rule().title
# METADATA
# title: Two
f(2) := rego.metadata.rule().title
x := [f(1), f(2)]
)",
       "data.p.x", R"(["One","Two"])"},
      {"in comprehensions and every bodies of the rule", R"(package p
# METADATA
# title: T
x := [t | some i in [1]; t := rego.metadata.rule().title]
)",
       "data.p.x", R"(["T"])"},
      {"an else shares the rule's annotations", R"(package p
# METADATA
# title: T
x := 1 if false
else := rego.metadata.rule().title
)",
       "data.p.x", R"("T")"},
      {"a METADATA text in a string is no comment",
       "package p\ns := \"# METADATA\"\nx := rego.metadata.rule()\n", "data.p.x", "{}"},
      {"a plain comment block is no annotation",
       "package p\n# title: T\nx := rego.metadata.rule()\n", "data.p.x", "{}"},
      {"an indented block", "package p\n  # METADATA\n  # title: T\nx := rego.metadata.rule()\n",
       "data.p.x", R"({"scope":"rule","title":"T"})"},
      {"a block ends at a comment in another column or after a gap",
       "package p\n# METADATA\n# title: T\n  # description: D\n\n# scope: document\n"
       "x := rego.metadata.rule()\n",
       "data.p.x", R"({"scope":"rule","title":"T"})"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(run(r.module, r.query), r.want) << r.note;
  }
}

TEST(MetadataTest, ErrorsNameTheLine) {
  const std::vector<Row> rows = {
      {"unknown scope", "package p\n# METADATA\n# scope: everything\nx := 1\n", "data.p.x",
       "p.rego:3:1: invalid annotation scope 'everything'"},
      {"bad YAML", "package p\n# METADATA\n# title: [unclosed\n# description: d\nx := 1\n",
       "data.p.x", "p.rego:"},
      {"not a mapping", "package p\n# METADATA\n# - a\nx := 1\n", "data.p.x",
       "p.rego:2:1: METADATA: expected a mapping of annotation fields"},
      {"nothing after METADATA", "package p\n# METADATA\n#\nx := 1\n", "data.p.x",
       "p.rego:2:1: expected METADATA block, found whitespace"},
      {"document scope on the package", "# METADATA\n# scope: document\npackage p\n", "data.p",
       "p.rego:1:1: annotation scope 'document' must be applied to rule (have package)"},
      {"rule scope on the package", "# METADATA\n# scope: rule\npackage p\n", "data.p",
       "p.rego:1:1: annotation scope 'rule' must be applied to rule (have package)"},
      {"package scope on a rule", "package p\n# METADATA\n# scope: package\nx := 1\n", "data.p",
       "p.rego:2:1: annotation scope 'package' must be applied to package (have rule)"},
      {"an import", "package p\n# METADATA\n# title: T\nimport input.x\n", "data.p",
       "p.rego:2:1: annotations apply to a package or a rule, not to an import"},
      {"at the end of the module", "package p\nx := 1\n# METADATA\n# title: T\n", "data.p",
       "p.rego:3:1: METADATA block is followed by no package or rule"},
      {"two package annotations", "# METADATA\n# title: A\n# METADATA\n# title: B\npackage p\n",
       "data.p", "p.rego:3:1: package annotation redeclared: p.rego:1"},
      {"two document annotations for one rule",
       "package p\n# METADATA\n# scope: document\nx contains 1\n# METADATA\n# scope: document\n"
       "x contains 2\n",
       "data.p", "p.rego:5:1: document annotation redeclared: p.rego:2"},
      {"an entrypoint of rule scope",
       "package p\n# METADATA\n# scope: rule\n# entrypoint: true\nx := 1\n", "data.p",
       "p.rego:2:1: annotation entrypoint applied to non-document or package scope 'rule'"},
      {"entrypoint not a boolean", "package p\n# METADATA\n# entrypoint: maybe\nx := 1\n", "data.p",
       "p.rego:3:1: METADATA: entrypoint: expected true or false"},
      {"a related resource without ref",
       "package p\n# METADATA\n# related_resources:\n#   - description: d\nx := 1\n", "data.p",
       "p.rego:4:1: METADATA: related_resources: 'ref' value required"},
      {"an author object without name or email",
       "package p\n# METADATA\n# authors:\n#   - url: x\nx := 1\n", "data.p",
       "p.rego:4:1: METADATA: authors: 'name' and/or 'email' values required"},
      {"a schema reference outside schema",
       "package p\n# METADATA\n# schemas:\n#   - input: other.x\nx := 1\n", "data.p",
       "p.rego:4:1: METADATA: schemas: invalid schema reference \"other.x\""},
      {"a schema for a path outside input and data",
       "package p\n# METADATA\n# schemas:\n#   - foo: schema.x\nx := 1\n", "data.p",
       "p.rego:4:1: METADATA: schemas: invalid document reference \"foo\""},
      {"custom that is not a mapping", "package p\n# METADATA\n# custom: [1]\nx := 1\n", "data.p",
       "p.rego:3:1: METADATA: custom: expected a mapping"},
      {"title that is not a text", "package p\n# METADATA\n# title: {a: 1}\nx := 1\n", "data.p",
       "p.rego:3:1: METADATA: title: expected a text"},
      {"custom that refers to itself", "package p\n# METADATA\n# custom: {b: &x {c: *x}}\nx := 1\n",
       "data.p", "METADATA: the value nests too deep or is too large"},
  };
  for (const Row& r : rows) {
    std::string got = run(r.module, r.query);
    EXPECT_TRUE(got.starts_with("compile: ")) << r.note << ": " << got;
    EXPECT_NE(got.find(r.want), std::string::npos) << r.note << ": " << got;
  }
}

TEST(MetadataTest, BadYAMLNamesItsLine) {
  std::string got = run("package p\n# METADATA\n# title: a\n# title: [b\nx := 1\n", "data.p");
  EXPECT_NE(got.find("p.rego:4:1: METADATA: invalid YAML"), std::string::npos) << got;
}

TEST(MetadataTest, RemovedFromTheCapabilitiesTheCallsDoNotCompile) {
  CompileOptions o;
  o.capabilities.RemoveIf([](const BuiltinDecl& b) { return b.name == "rego.metadata.rule"; });
  auto q = Prepare(Context::Background(), "data.p.x",
                   Module{"p.rego", "package p\nx := rego.metadata.rule()\n"}, o);
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().message().find("undefined function rego.metadata.rule"), std::string::npos)
      << q.error().message();
}

// ---- rego.parse_module ----

std::string parsed(const std::string& source) {
  std::string module = "package t\nv := rego.parse_module(\"m.rego\", input.src)\n";
  auto q = Prepare(Context::Background(), "data.t.v", Module{"t.rego", module}, CompileOptions{});
  if (!q) return "compile: " + q.error().message();
  Dynamic::Map in;
  in["src"] = Dynamic(source);
  auto rs = q->Eval(Context::Background(), Dynamic(std::move(in)));
  if (!rs) return "eval: " + rs.error().message();
  if (rs->empty()) return "<undefined>";
  auto s = MarshalJSON(rs->at(0).expressions.at(0));
  return s ? *s : s.error().message();
}

struct ParseRow {
  const char* source;
  const char* want;
};

TEST(ParseModuleTest, TheDocumentedJSONForm) {
  const std::
      vector<ParseRow>
          rows =
              {
                  {"package a.b\n",
                   R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"},{"type":"string","value":"b"}]}})"},
                  {"package a\nimport rego.v1\nimport data.x.y as z\nimport input.q\n",
                   R"({"imports":[{"path":{"type":"ref","value":[{"type":"var","value":"rego"},{"type":"string","value":"v1"}]}},{"alias":"z","path":{"type":"ref","value":[{"type":"var","value":"data"},{"type":"string","value":"x"},{"type":"string","value":"y"}]}},{"path":{"type":"ref","value":[{"type":"var","value":"input"},{"type":"string","value":"q"}]}}],"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]}})"},
                  {"package a\nallow if input.x == 1\n",
                   R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"body":[{"index":0,"terms":[{"type":"ref","value":[{"type":"var","value":"equal"}]},{"type":"ref","value":[{"type":"var","value":"input"},{"type":"string","value":"x"}]},{"type":"number","value":1}]}],"head":{"name":"allow","ref":[{"type":"var","value":"allow"}],"value":{"type":"boolean","value":true}}}]})"},
                  {"package a\ndefault allow := false\n",
                   R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"body":[{"index":0,"terms":{"type":"boolean","value":true}}],"default":true,"head":{"assign":true,"name":"allow","ref":[{"type":"var","value":"allow"}],"value":{"type":"boolean","value":false}}}]})"},
                  {"package a\ndeny contains msg if {\n  not input.ok\n  msg := sprintf(\"%v\", "
                   "[count(input.xs) + 1])\n}\n",
                   R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"body":[{"index":0,"negated":true,"terms":{"type":"ref","value":[{"type":"var","value":"input"},{"type":"string","value":"ok"}]}},{"index":1,"terms":[{"type":"ref","value":[{"type":"var","value":"assign"}]},{"type":"var","value":"msg"},{"type":"call","value":[{"type":"ref","value":[{"type":"var","value":"sprintf"}]},{"type":"string","value":"%v"},{"type":"array","value":[{"type":"call","value":[{"type":"ref","value":[{"type":"var","value":"plus"}]},{"type":"call","value":[{"type":"ref","value":[{"type":"var","value":"count"}]},{"type":"ref","value":[{"type":"var","value":"input"},{"type":"string","value":"xs"}]}]},{"type":"number","value":1}]}]}]}]}],"head":{"key":{"type":"var","value":"msg"},"name":"deny","ref":[{"type":"var","value":"deny"}]}}]})"},
                  {"package a\nf(x) := y if y := x * 2\n",
                   R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"body":[{"index":0,"terms":[{"type":"ref","value":[{"type":"var","value":"assign"}]},{"type":"var","value":"y"},{"type":"call","value":[{"type":"ref","value":[{"type":"var","value":"mul"}]},{"type":"var","value":"x"},{"type":"number","value":2}]}]}],"head":{"args":[{"type":"var","value":"x"}],"assign":true,"name":"f","ref":[{"type":"var","value":"f"}],"value":{"type":"var","value":"y"}}}]})"},
                  {"package a\nq.r[k] := 1 if some k in input\n",
                   R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"body":[{"index":0,"terms":{"symbols":[{"type":"call","value":[{"type":"ref","value":[{"type":"var","value":"internal"},{"type":"string","value":"member_2"}]},{"type":"var","value":"k"},{"type":"var","value":"input"}]}]}}],"head":{"assign":true,"ref":[{"type":"var","value":"q"},{"type":"string","value":"r"},{"type":"var","value":"k"}],"value":{"type":"number","value":1}}}]})"},
                  {"package a\nx := 1 if false\nelse := 2\n", R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"body":[{"index":0,"terms":{"type":"boolean","value":false}}],"else":{"body":[{"index":0,"terms":{"type":"boolean","value":true}}],"head":{"assign":true,"name":"x","ref":[{"type":"var","value":"x"}],"value":{"type":"number","value":2}}},"head":{"assign":true,"name":"x","ref":[{"type":"var","value":"x"}],"value":{"type":"number","value":1}}}]})"},
                  {"package a\nok if every v in input { v > 0 }\n",
                   R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"body":[{"index":0,"terms":{"body":[{"index":0,"terms":[{"type":"ref","value":[{"type":"var","value":"gt"}]},{"type":"var","value":"v"},{"type":"number","value":0}]}],"domain":{"type":"var","value":"input"},"key":null,"value":{"type":"var","value":"v"}}}],"head":{"name":"ok","ref":[{"type":"var","value":"ok"}],"value":{"type":"boolean","value":true}}}]})"},
                  {"package a\nok if { some x; f(x) with input as {\"a\": [1]} }\n",
                   R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"body":[{"index":0,"terms":{"symbols":[{"type":"var","value":"x"}]}},{"index":1,"terms":[{"type":"ref","value":[{"type":"var","value":"f"}]},{"type":"var","value":"x"}],"with":[{"target":{"type":"var","value":"input"},"value":{"type":"object","value":[[{"type":"string","value":"a"},{"type":"array","value":[{"type":"number","value":1}]}]]}}]}],"head":{"name":"ok","ref":[{"type":"var","value":"ok"}],"value":{"type":"boolean","value":true}}}]})"},
                  {"package a\ns := {x | some x in [1]}\n",
                   R"({"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"body":[{"index":0,"terms":{"type":"boolean","value":true}}],"head":{"assign":true,"name":"s","ref":[{"type":"var","value":"s"}],"value":{"type":"setcomprehension","value":{"body":[{"index":0,"terms":{"symbols":[{"type":"call","value":[{"type":"ref","value":[{"type":"var","value":"internal"},{"type":"string","value":"member_2"}]},{"type":"var","value":"x"},{"type":"array","value":[{"type":"number","value":1}]}]}]}}],"term":{"type":"var","value":"x"}}}}}]})"},
                  {"# METADATA\n# title: P\npackage a\n\n# METADATA\n# title: R\n# schemas:\n#   - "
                   "input.x: schema.y\nr := null\n",
                   R"({"annotations":[{"scope":"package","title":"P"},{"schemas":[{"path":[{"type":"var","value":"input"},{"type":"string","value":"x"}],"schema":[{"type":"var","value":"schema"},{"type":"string","value":"y"}]}],"scope":"rule","title":"R"}],"package":{"path":[{"type":"var","value":"data"},{"type":"string","value":"a"}]},"rules":[{"annotations":[{"schemas":[{"path":[{"type":"var","value":"input"},{"type":"string","value":"x"}],"schema":[{"type":"var","value":"schema"},{"type":"string","value":"y"}]}],"scope":"rule","title":"R"}],"body":[{"index":0,"terms":{"type":"boolean","value":true}}],"head":{"assign":true,"name":"r","ref":[{"type":"var","value":"r"}],"value":{"type":"null","value":null}}}]})"},
                  // A module that does not parse leaves the call undefined.
                  {"package a\nallow if {\n", "<undefined>"},
                  {"not a module", "<undefined>"},
                  {"package a\n# METADATA\n# scope: nowhere\nx := 1\n", "<undefined>"},
              };
  for (const ParseRow& r : rows) EXPECT_EQ(parsed(r.source), r.want) << r.source;
}

TEST(ParseModuleTest, ArgumentsOfTheWrongType) {
  EXPECT_EQ(run("package p\nx := rego.parse_module(\"m\", input)\n", "data.p.x"), "<undefined>");
  std::string got = run("package p\nx := rego.parse_module(1, \"package a\")\n", "data.p.x");
  EXPECT_TRUE(got.starts_with("compile: ")) << got;
  EXPECT_NE(got.find("rego.parse_module: invalid argument(s)"), std::string::npos) << got;
}

// ---- providers.aws.sign_req ----

// The published Signature Version 4 examples: the key pairs below are the
// documentation's example credentials, not working ones.
constexpr const char* kIAMConfig =
    R"({"aws_access_key": "AKIDEXAMPLE", "aws_secret_access_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "aws_service": "iam", "aws_region": "us-east-1"})";
constexpr const char* kIAMRequest =
    R"({"method": "GET", "url": "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08", "headers": {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"}})";
constexpr int64_t kIAMTime = 1440938160LL * 1000000000LL;  // 2015-08-30T12:36:00Z

constexpr const char* kS3Config =
    R"({"aws_access_key": "AKIAIOSFODNN7EXAMPLE", "aws_secret_access_key": "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "aws_service": "s3", "aws_region": "us-east-1"})";
constexpr const char* kS3Request =
    R"({"method": "GET", "url": "https://examplebucket.s3.amazonaws.com/test.txt", "headers": {"Range": "bytes=0-9"}})";
constexpr int64_t kS3Time = 1369353600LL * 1000000000LL;  // 2013-05-24T00:00:00Z

std::string signed_(const std::string& req, const std::string& cfg, int64_t ns,
                    const std::string& select = "") {
  std::string module = "package t\nv := providers.aws.sign_req(" + req + ", " + cfg + ", " +
                       std::to_string(ns) + ")" + select + "\n";
  return run(module, "data.t.v");
}

TEST(SignReqTest, PublishedExamples) {
  struct SignRow {
    const char* note;
    std::string req, cfg;
    int64_t ns;
    const char* select;
    const char* want;
  };
  const std::vector<SignRow> rows = {
      {"the IAM ListUsers example", kIAMRequest, kIAMConfig, kIAMTime, ".headers.Authorization",
       R"("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request,SignedHeaders=content-type;host;x-amz-date,Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7")"},
      // The same request written differently signs the same: the method in
      // lower case, the query in another order, a header value with runs of
      // spaces and a header name in another case.
      {"the IAM example rewritten",
       R"({"method": "get", "url": "https://iam.amazonaws.com?Version=2010-05-08&Action=ListUsers", "headers": {"content-TYPE": "  application/x-www-form-urlencoded;   charset=utf-8 "}})",
       kIAMConfig, kIAMTime, ".headers.Authorization",
       R"("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request,SignedHeaders=content-type;host;x-amz-date,Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7")"},
      {"the S3 GET object example", kS3Request, kS3Config, kS3Time, ".headers.Authorization",
       R"("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")"},
      {"S3 adds the payload hash; the request keeps its members", kS3Request, kS3Config, kS3Time,
       ".headers[\"x-amz-content-sha256\"]",
       R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(signed_(r.req, r.cfg, r.ns, r.select), r.want) << r.note;
  }
  // A second later: its own date header and another signature.
  EXPECT_EQ(signed_(kIAMRequest, kIAMConfig, kIAMTime + 1000000000LL, ".headers[\"x-amz-date\"]"),
            R"("20150830T123601Z")");
  EXPECT_EQ(signed_(kIAMRequest, kIAMConfig, kIAMTime + 1000000000LL, ".headers.Authorization")
                .find("5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"),
            std::string::npos);
  std::string whole = signed_(kIAMRequest, kIAMConfig, kIAMTime);
  EXPECT_EQ(
      whole,
      R"({"headers":{"Authorization":"AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request,SignedHeaders=content-type;host;x-amz-date,Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7","Content-Type":"application/x-www-form-urlencoded; charset=utf-8","host":"iam.amazonaws.com","x-amz-date":"20150830T123600Z"},"method":"GET","url":"https://iam.amazonaws.com/?Action=ListUsers\u0026Version=2010-05-08"})");
  // The secret key appears nowhere in the answer.
  EXPECT_EQ(whole.find("EXAMPLEKEY"), std::string::npos);
}

TEST(SignReqTest, Options) {
  std::string token_cfg =
      R"({"aws_access_key": "AKIDEXAMPLE", "aws_secret_access_key": "s", "aws_service": "s3", "aws_region": "eu-west-1", "aws_session_token": "TOKEN", "disable_payload_signing": true})";
  EXPECT_EQ(signed_(kS3Request, token_cfg, kS3Time, ".headers[\"x-amz-security-token\"]"),
            R"("TOKEN")");
  EXPECT_EQ(signed_(kS3Request, token_cfg, kS3Time, ".headers[\"x-amz-content-sha256\"]"),
            R"("UNSIGNED-PAYLOAD")");
  std::string auth = signed_(kS3Request, token_cfg, kS3Time, ".headers.Authorization");
  EXPECT_NE(auth.find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date;"
                      "x-amz-security-token,"),
            std::string::npos)
      << auth;
  // A body is signed: two bodies, two signatures; raw_body is signed as it is.
  auto sig = [&](const std::string& extra) {
    std::string req =
        R"({"method": "POST", "url": "https://examplebucket.s3.amazonaws.com/x")" + extra + "}";
    return signed_(req, kS3Config, kS3Time, ".headers[\"x-amz-content-sha256\"]");
  };
  EXPECT_EQ(sig(R"(, "raw_body": "")"), sig(""));
  EXPECT_EQ(sig(R"(, "raw_body": "{\"a\":1}")"), sig(R"(, "body": {"a": 1})"));
  EXPECT_NE(sig(R"(, "body": {"a": 1})"), sig(R"(, "body": {"a": 2})"));
  // Headers that the signature sets replace the request's, whatever their case.
  std::string replaced = signed_(
      R"({"method": "GET", "url": "https://h.example/", "headers": {"X-Amz-Date": "old", "Host": "other"}})",
      kIAMConfig, kIAMTime, ".headers");
  EXPECT_EQ(replaced.find("old"), std::string::npos) << replaced;
  EXPECT_EQ(replaced.find("other"), std::string::npos) << replaced;
  EXPECT_NE(replaced.find(R"("host":"h.example")"), std::string::npos) << replaced;
}

TEST(SignReqTest, BadRequestsAreUndefined) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"url": "https://h/"})", kIAMConfig},
      {R"({"method": "GET"})", kIAMConfig},
      {R"({"method": "GET", "url": "not a url"})", kIAMConfig},
      {R"({"method": "GET", "url": "https://h/", "headers": "x"})", kIAMConfig},
      {R"({"method": "GET", "url": "https://h/", "headers": {"a": 1}})", kIAMConfig},
      {R"({"method": "GET", "url": "https://h/", "raw_body": 5})", kIAMConfig},
      {kIAMRequest, R"({"aws_secret_access_key": "s", "aws_service": "iam", "aws_region": "r"})"},
      {kIAMRequest, R"({"aws_access_key": "a", "aws_service": "iam", "aws_region": "r"})"},
      {kIAMRequest, R"({"aws_access_key": "a", "aws_secret_access_key": "s", "aws_region": "r"})"},
      {kIAMRequest,
       R"({"aws_access_key": "a", "aws_secret_access_key": "s", "aws_service": "iam"})"},
      {kIAMRequest,
       R"({"aws_access_key": "a", "aws_secret_access_key": "s", "aws_service": "iam", "aws_region": "r", "disable_payload_signing": "yes"})"},
  };
  for (const auto& [req, cfg] : rows) {
    EXPECT_EQ(signed_(req, cfg, kIAMTime), "<undefined>") << req << " " << cfg;
  }
  // A time that is not an integer.
  std::string module = std::string("package t\nv := providers.aws.sign_req(") + kIAMRequest + ", " +
                       kIAMConfig + ", 1.5)\n";
  EXPECT_EQ(run(module, "data.t.v"), "<undefined>");
}

}  // namespace
}  // namespace qmhub::rego
