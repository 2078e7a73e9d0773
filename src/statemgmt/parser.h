#pragma once

// Parse: the bytes of one YAML state file into a StateFile. Only the shape
// of the document is checked here; modules, states and parameters are the
// validator's business, templates the renderer's.
//
//   metadata:   {name: web, version: "1"}     -> Metadata
//   includes:   [base, users]                 -> Includes (not followed)
//   variables:  {port: 8080}                  -> Variables
//   package:                                  -> one declaration per
//     nginx: {state: installed, version: 1.2}    resource, in file order
//
// Every error begins "statemgmt: parse: ", with "line N: " where the
// offending node is known.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dynamic.h"
#include "kit/error.h"
#include "statemgmt/declaration.h"

namespace qmhub::statemgmt {

struct Metadata {
  std::string Name;
  std::string Version;
};

struct StateFile {
  statemgmt::Metadata Metadata;
  // As written; the parser does not follow them.
  std::vector<std::string> Includes;
  // Absent when the file has no variables section.
  std::optional<Dynamic::Map> Variables;
  // Every resource of every module section, in document order.
  std::vector<DeclarationPtr> Declarations;
};

// Bounds on what one document may decode to. Aliases copy the nodes they
// name, so a small file could otherwise expand without end.
inline constexpr int kMaxParseDepth = 400;
// Values beyond one per byte of input (which no document reaches without
// aliases) that alias expansion may add.
inline constexpr size_t kMaxAliasExpansion = 1'000'000;

Result<StateFile> Parse(std::string_view content);

}  // namespace qmhub::statemgmt
