// Runbook documents: strict decoding, loading, validation and the step order.

#include "runbook/runbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/proc_testing.h"
#include "kit/result_testing.h"

namespace qmhub::runbook {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using qmhub::testing::errText;

// Checks how YAML text becomes a runbook, which texts are refused, and in which order steps would
// run. This fixture writes text into a temporary directory and passes the path to Load, so file
// errors, decoding and validation are all met through one entry point. The other tests build
// runbooks in memory and call Validate, CheckDAG and resolveOrder directly. Validation gathers its
// messages into one error, while cycles are found separately by the order search. Many messages
// are compared word for word, so rewording one means changing it here as well.
class LoadTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Load opens it. Writing the same name again truncates the old text.
    std::ofstream(path) << text;
    return path;
  }
  qmhub::testing::TempDir dir_;
};

// The version and the tier label are left unquoted to look like numbers, and build stands before
// the step it depends on, so the test can tell document order from run order.
constexpr const char* kMinimal = R"(metadata:
  name: deploy
  namespace: ops
  version: 1.10
  labels: {team: infra, tier: 2}
spec:
  timeout: 1m
  max_retries: 2
  inputs:
    - name: env
      required: true
      default: [a, 1]
      sensitive: true
  steps:
    - name: build
      type: noop
      retries: 1
      depends_on: [prep]
      config:
        anything: {nested: [1, true, 2.5, ~]}
        url: "http://x/{{ .inputs.env }}"
    - name: prep
      type: noop
  on_failure: [prep]
)";

TEST_F(LoadTest, ReadsEveryFieldWithItsKind) {
  auto rb = Load(write("rb.yaml", kMinimal));
  ASSERT_TRUE(rb) << errText(rb);
  EXPECT_EQ(rb->Metadata.Name, "deploy");
  EXPECT_EQ(rb->Metadata.Namespace, "ops");
  // Text fields take a scalar as written.
  EXPECT_EQ(rb->Metadata.Version, "1.10");
  EXPECT_EQ(rb->Metadata.Labels.at("tier"), "2");
  EXPECT_EQ(rb->Spec.Timeout, "1m");
  EXPECT_EQ(rb->Spec.MaxRetries, 2);
  ASSERT_EQ(rb->Spec.Inputs.size(), 1u);
  EXPECT_TRUE(rb->Spec.Inputs[0].Required);
  EXPECT_TRUE(rb->Spec.Inputs[0].Sensitive);
  // Free-form values keep their YAML kinds: "a" stays text and 1 stays an integer.
  EXPECT_EQ(rb->Spec.Inputs[0].Default, Dynamic(Dynamic::List{"a", 1}));
  ASSERT_EQ(rb->Spec.Steps.size(), 2u);
  // Steps keep the order of the document; loading does not move prep ahead of build.
  const Step& build = rb->Spec.Steps[0];
  EXPECT_EQ(build.Retries, 1);
  EXPECT_EQ(build.DependsOn, std::vector<std::string>{"prep"});
  EXPECT_EQ(build.Config.at("anything"),
            Dynamic(Dynamic::Map{{"nested", Dynamic::List{1, true, 2.5, nullptr}}}));
  // Loading leaves templates as plain text; nothing is rendered yet.
  EXPECT_EQ(build.Config.at("url"), Dynamic("http://x/{{ .inputs.env }}"));
  EXPECT_EQ(rb->Spec.OnFailure, std::vector<std::string>{"prep"});
  EXPECT_TRUE(rb->Spec.OnSuccess.empty());
}

TEST_F(LoadTest, MissingFileNamesTheAbsolutePath) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The path is cleaned as text: "sub" is never created, yet "./sub/.." drops out and the working
  // directory is put in front.
  auto rb = Load("./sub/../x-not-there.yaml");
  ASSERT_FALSE(rb);
  EXPECT_TRUE(Is(rb.error(), kErrRunbookFileNotFound));
  EXPECT_EQ(rb.error().message(),
            std::string("runbook: file not found: ") + cwd + "/x-not-there.yaml");
}

TEST_F(LoadTest, DecodeFailures) {
  struct Case {
    const char* name;
    const char* text;
    const char* reason;  // part of the message after the decode prefix
  };
  // Reasons name the place as a dotted path with zero-based indexes, so the first input's flag is
  // spec.inputs[0].required. Repeated keys are refused even inside a step's free-form config.
  const std::vector<Case> cases = {
      {"unknown step key", "metadata: {name: a}\nspec:\n  steps:\n    - {name: s, type: t, retry: 1}\n",
       "unknown key \"retry\" in spec.steps[0]"},
      {"unknown spec key", "metadata: {name: a}\nspec:\n  step: []\n", "unknown key \"step\" in spec"},
      {"unknown top key", "kind: Runbook\n", "unknown key \"kind\" in the document"},
      {"empty file", "", "end of input"},
      {"comments only", "# nothing\n", "end of input"},
      {"integer field given text", "spec:\n  max_retries: many\n", "spec.max_retries"},
      {"boolean field given text", "spec:\n  inputs:\n    - {name: a, required: maybe}\n",
       "spec.inputs[0].required"},
      {"repeated key", "metadata: {name: a}\nmetadata: {name: b}\n", "already defined"},
      {"repeated key in config",
       "spec:\n  steps:\n    - name: s\n      config: {a: 1, a: 2}\n", "spec.steps[0].config"},
      {"list for a record", "spec: [1, 2]\n", "expected a mapping"},
      {"mapping for a text", "metadata:\n  name: {x: 1}\n", "metadata.name"},
      {"syntax", "metadata: [\n", ""},
  };
  for (const Case& c : cases) {
    const std::string path = write("bad.yaml", c.text);
    auto rb = Load(path);
    ASSERT_FALSE(rb) << c.name;
    EXPECT_THAT(rb.error().message(), StartsWith("runbook: decode " + path + ": ")) << c.name;
    EXPECT_THAT(rb.error().message(), HasSubstr(c.reason)) << c.name;
  }
}

TEST_F(LoadTest, OnlyTheFirstDocumentIsRead) {
  // The second document has an unclosed list, so parsing past the "---" would make the load fail.
  auto rb = Load(write("two.yaml",
                       "metadata: {name: first}\nspec: {steps: [{name: a, type: noop}]}\n"
                       "---\nnot: [valid\n"));
  ASSERT_TRUE(rb) << errText(rb);
  EXPECT_EQ(rb->Metadata.Name, "first");
}

TEST_F(LoadTest, LoadValidates) {
  // This text decodes without trouble but has no steps, so the error must carry the validation
  // sentinel.
  auto rb = Load(write("invalid.yaml", "metadata: {name: x}\n"));
  ASSERT_FALSE(rb);
  EXPECT_TRUE(Is(rb.error(), kErrInvalidRunbook));
}

TEST_F(LoadTest, AliasBombIsRefused) {
  // Line a holds ten scalars and each later line holds ten aliases of the line before. From a to k
  // that is eleven levels, so k alone would expand to 10^11 scalars from a file of a few hundred
  // bytes.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    // Only the first alias goes without a leading comma, giving "*a, *a" and so on.
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = c;
  }
  std::string doc = "metadata: {name: x}\nspec:\n  steps:\n    - name: s\n      type: t\n      config:\n";
  std::istringstream lines(text);
  // Eight spaces place each line below config, whose keys are free-form, so the unknown-key check
  // cannot refuse the document first.
  for (std::string line; std::getline(lines, line);) doc += "        " + line + "\n";
  auto rb = Load(write("bomb.yaml", doc));
  ASSERT_FALSE(rb);
  EXPECT_THAT(rb.error().message(), HasSubstr("document expands to more than"));
}

Runbook named(std::string name, std::vector<Step> steps) {
  Runbook rb;
  rb.Metadata.Name = std::move(name);
  rb.Spec.Steps = std::move(steps);
  return rb;
}

Step step(std::string name, std::string type, std::vector<std::string> deps = {}) {
  Step s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.DependsOn = std::move(deps);
  return s;
}

TEST(ValidateTest, MessagesInOrderUnderOneHead) {
  struct Case {
    const char* name;
    Runbook rb;
    std::string want;
  };
  // The fields are set in another order than the expected messages: the runbook's timeout and
  // retry count come first, then the step's retries, then its timeout.
  Runbook dur = named("d", {step("a", "t")});
  dur.Spec.Steps[0].Timeout = "5 minutes";
  dur.Spec.Timeout = "soon";
  dur.Spec.MaxRetries = -1;
  dur.Spec.Steps[0].Retries = -2;
  Runbook chains = named("c", {step("a", "t")});
  // "a" exists, so only "x" may be reported.
  chains.Spec.OnSuccess = {"a", "x"};
  chains.Spec.OnFailure = {"y"};
  Runbook zero = named("z", {step("a", "t")});
  zero.Spec.Timeout = "0";
  zero.Spec.Steps[0].Timeout = "-1s";
  // A step without a name is called by its index, so the fourth one appears as spec.steps[3] and
  // as "#3". Each repeat after the first use of a name adds a message: three steps named "a" give
  // two.
  const std::vector<Case> cases = {
      {"nameless second step",
       named("deploy", {step("a", "t"), step("", "")}),
       "runbook: invalid runbook (deploy): spec.steps[1].name is required\nstep \"#1\": type is required"},
      {"nothing", named("", {}),
       "runbook: invalid runbook (): metadata.name is required\n"
       "spec.steps must contain at least one step"},
      {"durations and counts", dur,
       "runbook: invalid runbook (d): spec.timeout \"soon\" is not a valid duration: "
       "time: invalid duration \"soon\"\nspec.max_retries must be >= 0\n"
       "step \"a\": retries must be >= 0\n"
       "step \"a\": timeout \"5 minutes\" is not a valid duration: "
       "time: unknown unit \" minutes\" in duration \"5 minutes\""},
      {"duplicates", named("n", {step("a", "t"), step("a", "t"), step("a", "t")}),
       "runbook: invalid runbook (n): spec.steps: duplicate step name \"a\"\n"
       "spec.steps: duplicate step name \"a\""},
      {"nameless at 3", named("n", {step("a", "t"), step("b", "t"), step("c", "t"), step("", "")}),
       "runbook: invalid runbook (n): spec.steps[3].name is required\nstep \"#3\": type is required"},
      {"dependencies",
       named("n", {step("a", "t", {"a", "ghost"}), step("", "t", {""})}),
       "runbook: invalid runbook (n): spec.steps[1].name is required\n"
       "step \"a\": depends_on itself\n"
       "step \"a\": depends_on unknown step \"ghost\"\n"
       "step \"#1\": depends_on unknown step \"\"\n"
       "step \"#1\": depends_on itself"},
      {"chains", chains,
       "runbook: invalid runbook (c): spec.on_success references unknown step \"x\"\n"
       "spec.on_failure references unknown step \"y\""},
  };
  for (const Case& c : cases) {
    auto st = c.rb.Validate();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_TRUE(Is(st.error(), kErrInvalidRunbook)) << c.name;
  }
  EXPECT_TRUE(zero.Validate()) << "0 and -1s mean no limit";
  EXPECT_TRUE(named("ok", {step("a", "t"), step("b", "t", {"a"})}).Validate());
}

TEST(ValidateTest, EachMessageIsAnErrorOfItsOwn) {
  auto st = named("", {}).Validate();
  ASSERT_FALSE(st);
  // The head wraps the sentinel and the joined messages; the join holds one
  // error per message.
  const Error& joined = st.error().causes().back();
  // ASSERT, because the next lines index into the causes.
  ASSERT_EQ(joined.causes().size(), 2u);
  EXPECT_EQ(joined.causes()[0].message(), "metadata.name is required");
  EXPECT_EQ(joined.causes()[1].message(), "spec.steps must contain at least one step");
}

TEST(OrderTest, DependencyOrderWithSortedTies) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  // The expected orders fit a search that takes names alphabetically and places dependencies
  // first. In "chain", a comes first but needs c, which gives c, a, then b; picking the smallest
  // ready step each time would start with b. A dependency that is no step is still placed, since
  // only Validate checks that it exists.
  const std::vector<Case> cases = {
      {"chain", {step("c", "t"), step("a", "t", {"c"}), step("b", "t")}, {"c", "a", "b"}},
      {"independent", {step("b", "t"), step("a", "t")}, {"a", "b"}},
      {"diamond",
       {step("d", "t", {"c", "b"}), step("c", "t", {"a"}), step("b", "t", {"a"}), step("a", "t")},
       {"a", "b", "c", "d"}},
      {"dependency that is no step", {step("a", "t", {"zz"})}, {"zz", "a"}},
  };
  for (const Case& c : cases) {
    auto order = resolveOrder(c.steps);
    ASSERT_TRUE(order) << c.name << ": " << errText(order);
    EXPECT_EQ(*order, c.want) << c.name;
  }
}

TEST(OrderTest, CycleIsReportedFromWhereTheSearchMetIt) {
  // The search goes a, b, c and meets b again, so the reported path starts at b and leaves out a,
  // which only leads into the cycle.
  Runbook rb = named("cyc", {step("a", "t", {"b"}), step("b", "t", {"c"}), step("c", "t", {"b"})});
  EXPECT_TRUE(rb.Validate()) << "a cycle passes validation";
  auto st = rb.CheckDAG();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrStepDependencyCycle));
  EXPECT_EQ(st.error().message(), "runbook: step dependency cycle: b -> c -> b");
  // The check must leave the runbook's own dependencies as they were.
  EXPECT_EQ(rb.Spec.Steps[0].DependsOn, std::vector<std::string>{"b"});
}

TEST(OrderTest, LongChainNeedsNoDeepStack) {
  std::vector<Step> steps;
  // Each step depends on the next, and s000000 sorts first, so a search starting there goes down
  // the whole chain; a recursive one would need 50,000 nested calls.
  constexpr int kSteps = 50000;
  for (int i = 0; i < kSteps; ++i) {
    // Six padded digits make alphabetical and numeric order agree. The last step has no dependency
    // and so has to come out first.
    steps.push_back(step(fmt::format("s{:06d}", i), "t",
                         i + 1 < kSteps ? std::vector<std::string>{fmt::format("s{:06d}", i + 1)}
                                        : std::vector<std::string>{}));
  }
  auto order = resolveOrder(steps);
  ASSERT_TRUE(order) << errText(order);
  EXPECT_EQ(order->front(), fmt::format("s{:06d}", kSteps - 1));
  EXPECT_EQ(order->back(), "s000000");
}

}  // namespace
}  // namespace qmhub::runbook
