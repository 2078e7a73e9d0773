#pragma once

// Resolver: the order in which a state file's declarations run. The
// requisite keys are ordering edges only: require, watch, prereq and
// onchanges make the named declaration run first, their _in forms make this
// one run first. References to identifiers outside the file are ignored
// (the validator reports them). Among declarations that are ready, the one
// queued first runs first; the starting queue is in file order, and
// declarations released by the same one join it in file order.
//
// Neither the cycle search nor the ordering recurses, so requisite chains
// of any length stay within the stack.

#include <expected>
#include <string>
#include <vector>

#include "kit/error.h"
#include "statemgmt/declaration.h"
#include "statemgmt/parser.h"

namespace qmhub::statemgmt {

// The identity of every cycle failure.
inline const Sentinel kErrCycle{"statemgmt: resolve: cycle"};

struct CycleError {
  // The declarations of the cycle as reached, ending with the one that
  // closes it (first and last are equal).
  std::vector<std::string> Path;

  // "statemgmt: resolve: cycle: a → b → a".
  std::string Text() const;
  // The text as an Error that Is kErrCycle.
  qmhub::Error ToError() const;
};

class Resolver {
 public:
  // The declarations in run order; an empty order for no file or no
  // declarations; the cycle's text for a cycle.
  Result<std::vector<DeclarationPtr>> Resolve(const StateFile* file) const;
  Result<std::vector<DeclarationPtr>> Resolve(const StateFile& file) const { return Resolve(&file); }
  // The same, with a cycle as a record.
  std::expected<std::vector<DeclarationPtr>, CycleError> Order(const StateFile* file) const;
};

}  // namespace qmhub::statemgmt
