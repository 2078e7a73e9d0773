#pragma once

// Blueprint parameters: text inputs turned into typed values by the
// manifest's declarations, defaults filled in, and the whole set checked
// against a JSON Schema (draft 2020-12) built from the same declarations.
//
//   auto rp = ResolveParams(manifest, {{"port", "8443"}});
//   rp->Values.at("port");   // int 8443
//
// Coercion by declared type: string as given; integer in base 10 with an
// optional sign; number as a decimal or hexadecimal float (Inf, NaN in any
// case; "_" only after a base prefix); boolean as 1 t T TRUE true True and
// their false forms; array and object as one JSON text of any kind (the
// schema checks the kind).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "blueprint/manifest.h"
#include "jsonschema/schema.h"
#include "jsonschema/value.h"
#include "kit/dynamic.h"
#include "kit/error.h"

namespace qmhub::blueprint {

using Inputs = std::map<std::string, std::string>;

struct ResolvedParams {
  // The coerced input, else the declared default as decoded; nothing for a
  // parameter with neither.
  Dynamic::Map Values;
  // Names of the source "secret" parameters, sorted.
  std::vector<std::string> Secret;

  // Values with every sensitive or secret parameter's value as "***".
  Dynamic::Map Redacted(const Manifest& m) const;
};

// Errors: "blueprint: unknown parameter: "x"" before any coercion, the
// coercion error, "blueprint: build param schema: ...", "blueprint: encode
// params: ...", "blueprint: parameter validation failed: <every violation>".
Result<ResolvedParams> ResolveParams(const Manifest& m, const Inputs& inputs);

// One input by declared type; failures wrap kErrParameterCoercion.
Result<Dynamic> coerce(std::string_view name, std::string_view type, std::string_view text);

// The schema document of the manifest's parameters, built and compiled anew.
Result<jsonschema::Value> paramSchemaDocument(const Manifest& m);
Result<jsonschema::Schema> compileParamSchema(const Manifest& m);

// The value written as JSON and read back with exact numbers.
Result<jsonschema::Value> toJSONValue(const Dynamic& v);

}  // namespace qmhub::blueprint
