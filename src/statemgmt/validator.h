#pragma once

// Validator: checks a rendered state file against a module registry before
// anything runs, and reports every problem of every declaration at once.
//
//   Validator v(&registry);
//   if (auto st = v.Validate(&file); !st) ...  // Is(st, kErrValidationFailed)
//   // statemgmt: validation failed (2 issues):
//   //   • cmd:x (Module): module "cmd" not registered
//   //   • cmd:x (State): cannot be empty

#include <optional>
#include <string>
#include <vector>

#include "kit/dynamic.h"
#include "kit/error.h"
#include "statemgmt/declaration.h"
#include "statemgmt/parser.h"
#include "statemgmt/registry.h"

namespace qmhub::statemgmt {

// The identity of every validation failure; its text is the bare header.
inline const Sentinel kErrValidationFailed{"statemgmt: validation failed"};

struct ValidationIssue {
  std::string DeclID;
  // "ID", "Module", "Name", "State", "Params" or "Params.<requisite key>".
  std::string Field;
  std::string Message;

  // "<id> (<field>): <message>", "<id>: <message>" without a field,
  // "<field>: <message>" without an identifier.
  std::string Text() const;
  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

struct ValidationError {
  // Sorted by identifier, field and message.
  std::vector<ValidationIssue> Issues;

  // The header with the count, then one bulleted line per issue.
  std::string Text() const;
  // The text as an Error that Is kErrValidationFailed.
  qmhub::Error ToError() const;
};

class Validator {
 public:
  // nullptr: the process-wide registry.
  explicit Validator(const statemgmt::Registry* registry = nullptr) : registry_(registry) {}

  // Ok when there is no file or every check passes; otherwise the
  // ValidationError's text.
  Status Validate(const StateFile* file) const;
  Status Validate(const StateFile& file) const { return Validate(&file); }
  // The same checks, with the issues as a record; none when all pass.
  std::optional<ValidationError> Check(const StateFile* file) const;

 private:
  const statemgmt::Registry& registry() const;
  void checkDeclaration(const DeclarationPtr& decl, const std::vector<std::string>& known,
                        std::vector<ValidationIssue>& issues) const;

  const statemgmt::Registry* registry_;
};

// One requisite value: the identifiers it names, in list order, and the
// problems of its malformed entries. Null (or no value) names nothing.
struct RequisiteList {
  std::vector<std::string> IDs;
  std::vector<std::string> Problems;
};
RequisiteList parseRequisiteList(const Dynamic* value);

}  // namespace qmhub::statemgmt
