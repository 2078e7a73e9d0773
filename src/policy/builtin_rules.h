#pragma once

// The pieces of the built-in evaluator: the rule-kind table, the builders
// that turn a rule document into a compiled rule, and the readers the rules
// share. Internal to the policy component (and its tests); use
// builtin_evaluator.h.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "glob/glob.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "policy/engine.h"

namespace qmhub::policy::builtin {

// A rule with its parameters fixed: the violations of one input, each
// carrying the given severity and the kind name as its Rule.
using compiledRule =
    std::function<std::vector<audit::Violation>(const EvaluationInput&, audit::Severity)>;

// What the evaluator's cache keeps per policy id and code.
struct CompiledEntry {
  std::string kind;
  compiledRule rule;
};

// Builds a rule from the whole code document; the error is the builder's
// own text (the evaluator adds the policy and kind around it).
using RuleBuilder = Result<compiledRule> (*)(std::string_view code);

// The thirteen kinds, by exact name.
const std::map<std::string, RuleBuilder, std::less<>>& ruleBuilders();

Result<compiledRule> buildRequireLabels(std::string_view code);
Result<compiledRule> buildRequireOwner(std::string_view code);
Result<compiledRule> buildAllowedEnvironments(std::string_view code);
Result<compiledRule> buildAllowedActions(std::string_view code);
Result<compiledRule> buildDenyPrivileged(std::string_view code);
Result<compiledRule> buildAllowedUsers(std::string_view code);
Result<compiledRule> buildTimeWindow(std::string_view code);
Result<compiledRule> buildNoRootExecution(std::string_view code);
Result<compiledRule> buildRequireApproval(std::string_view code);
Result<compiledRule> buildMaxConcurrent(std::string_view code);
Result<compiledRule> buildResourceQuota(std::string_view code);
Result<compiledRule> buildPatternAllow(std::string_view code);
Result<compiledRule> buildPatternDeny(std::string_view code);

// The kind named by a code document's "rule" member (its key in any letter
// case); empty when absent or null. A code that is not a JSON object (or
// null), or whose "rule" is neither text nor null, fails with the JSON
// reader's error.
Result<std::string> decodeHeader(std::string_view code);

struct PatternConfig {
  std::string field;
  std::vector<glob::Pattern> patterns;
};
// {"field": text, "patterns": [text]} of the two pattern kinds, the
// patterns compiled in the host-name dialect.
Result<PatternConfig> parsePatternConfig(std::string_view code, std::string_view kind);

// 0 = Sunday .. 6 = Saturday for the day names and their abbreviations
// ("sun", "tues", "thurs", ...), trimmed, any letter case.
std::optional<int> parseWeekday(std::string_view text);

// Readers of the input. A missing value is nullptr.
// True for true, 1, 1.0 and the texts "1", "yes", "true" (trimmed, any case).
bool strictTruthy(const Dynamic* v);
// The context for a source equal to "context" in any letter case, else the
// resource.
const Dynamic::Map& sourceMap(const EvaluationInput& input, std::string_view source);
// The resource's "labels" when that is a map, else an empty map.
const Dynamic::Map& labelsOf(const Dynamic::Map& resource);
// A text value, else the empty text.
std::string asString(const Dynamic* v);
// An integer or floating-point value, else nothing.
std::optional<double> asNumber(const Dynamic* v);
// Exact equality with one entry.
bool inSet(std::string_view s, const std::vector<std::string>& set);
audit::Violation vio(std::string_view kind, std::string message, audit::Severity severity,
                     std::string path, std::string expected, std::string actual);

}  // namespace qmhub::policy::builtin
