#pragma once

// Declaration: one resource that a state file asks for. A declaration is
// made once (by the parser, the renderer or from a stored run) and never
// changed afterwards, so it is shared by pointer between the state file,
// the ordered list of a run and the run's observers.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "kit/dynamic.h"

namespace qmhub::statemgmt {

// Parameters as decoded from YAML: texts, ints, floats, bools, null, lists
// and nested maps. Empty when the resource has none.
using Params = Dynamic::Map;

struct Declaration {
  // Module, ":" and Name, joined with no escaping: file:/etc/motd.
  std::string ID;
  std::string Module;
  // The wanted state; one of the module's valid states (empty when the
  // file named none).
  std::string State;
  // The resource name: a path, a package name, a user name...
  std::string Name;
  statemgmt::Params Params;
};

using DeclarationPtr = std::shared_ptr<const Declaration>;

// A declaration with its identifier made from module and name.
DeclarationPtr NewDeclaration(std::string module, std::string name, std::string state,
                              Params params = {});

// The parameter keys through which a declaration names other declarations.
// They only order a run; modules never see them. "severity" is not one of
// them: it stays for the drift detector.
inline constexpr std::array<std::string_view, 8> requisiteKeys = {
    "require", "require_in", "watch",     "watch_in",
    "prereq",  "prereq_in",  "onchanges", "onchanges_in",
};
bool IsRequisiteKey(std::string_view key);

// What a module is handed: the declaration without its requisite keys. The
// declaration itself when it has none of them (or is null); otherwise a new
// declaration with the same identity and the other parameters.
DeclarationPtr moduleView(const DeclarationPtr& decl);

}  // namespace qmhub::statemgmt
