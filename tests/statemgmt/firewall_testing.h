#pragma once

// For the firewall modules' tests: their declarations, all named "r".

#include <string>
#include <utility>

#include "statemgmt/declaration.h"

namespace qmhub::statemgmt::testing {

// A declaration "r" of module in state with params, its ID "<module>:r".
inline Declaration RuleDecl(std::string module, std::string state, Params params) {
  Declaration d;
  d.Module = std::move(module);
  d.Name = "r";
  d.ID = d.Module + ":r";
  d.State = std::move(state);
  d.Params = std::move(params);
  return d;
}

}  // namespace qmhub::statemgmt::testing
