#pragma once

// METADATA annotations: comment blocks that begin with `# METADATA` and hold
// YAML. The parser reads them into the module; the compiler answers
// rego.metadata.rule() and rego.metadata.chain() from them.

#include <string_view>
#include <vector>

#include "kit/error.h"
#include "rego/ast.h"
#include "rego/lexer.h"

namespace qmhub::rego::internal {

// Reads every METADATA block among comments, attaches each to the package
// or rule that follows it and checks scopes, fields and redeclarations.
// Errors name file, line and column.
Status ReadAnnotations(std::string_view file, const std::vector<Comment>& comments,
                       ModuleAst& module);

// The annotation as the metadata built-ins give it: "scope", and each field
// that is set ("title", "description", "entrypoint", "organizations",
// "related_resources", "authors", "schemas", "custom").
Value AnnotationValue(const Annotation& a);

// rego.metadata.rule() of the rule at index rule: its own rule-scope
// annotation nearest to it, or {}.
Value MetadataRule(const ModuleAst& module, int rule);

// rego.metadata.chain() of the rule at index rule: the rule (always, with
// "annotations" only when it has rule-scope ones), its document, its
// package and the subpackages annotation of its package, each as
// {"path": [...], "annotations": {...}} with the path below data.
Value MetadataChain(const ModuleAst& module, int rule);

}  // namespace qmhub::rego::internal
