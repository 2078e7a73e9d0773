#pragma once

// What an environment holds once built: the variables and the functions,
// standard and added, by name.

#include <map>
#include <string>

#include "cel/cel.h"

namespace qmhub::cel::internal {

struct EnvData {
  std::map<std::string, Type, std::less<>> variables;
  std::map<std::string, Function, std::less<>> functions;
  Limits limits;
};

}  // namespace qmhub::cel::internal
