#pragma once

// How a run's data is kept in the state history: the JSON form of a run's
// declarations and the texts stored for outcomes. Stored runs are read back
// (rollback, saga compensation), so decoding lives here with encoding.
//
// Declarations JSON: an array with one object per declaration in run order,
// members "ID", "Module", "State", "Name" and "Params" (an object with its
// keys ascending, or null without parameters); no declarations is "[]".

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "statemgmt/declaration.h"
#include "statemgmt/drift.h"
#include "statemgmt/runner.h"

namespace qmhub::statemgmt {

// Fails when a parameter value cannot be written as JSON (a mapping whose
// keys are not all text, a NaN or an infinity).
Result<std::string> declarationsToJSON(const std::vector<DeclarationPtr>& decls);

// The empty text and "[]" give no declarations. Member order and spacing do
// not matter; every number comes back as a double, objects as text-keyed
// maps, arrays as lists.
Result<std::vector<DeclarationPtr>> unmarshalDeclarations(std::string_view text);

// The stored outcome text of a result: the outcome's own text, "unknown"
// for any other value.
std::string storedOutcome(Outcome o);
// The stored outcome text of a drift status: "unchanged", "drift-detected",
// "failed", "skipped"; "unknown" for any other value.
std::string storedDriftOutcome(DriftState s);

}  // namespace qmhub::statemgmt
