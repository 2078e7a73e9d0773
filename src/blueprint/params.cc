/*
 * Turns text inputs into typed values and checks them against the manifest's declarations.
 * ResolveParams drives the rest: it turns away undeclared names, runs coerce on the given inputs,
 * fills in defaults, and then validates the whole set in one pass against a schema built from the
 * same manifest. Values and schema both go through toJSONValue, so the two sides of the check
 * represent numbers the same way. Nothing is kept between calls.
 */
#include "blueprint/params.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kit/text.h"

namespace qmhub::blueprint {

namespace {

// Digit separators are for prefixed forms only (0x1_0p4), so 1_000 is no
// number although the kit's reader takes it.
bool separatorsAllowed(std::string_view text) {
  if (text.find('_') == std::string_view::npos) return true;
  // The sign goes first so that -0x1_0p4 is judged by its prefix just as 0x1_0p4 is. 1_000 has no
  // prefix and is refused.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return text.size() >= 2 && text[0] == '0' &&
         (text[1] == 'x' || text[1] == 'X' || text[1] == 'o' || text[1] == 'O' || text[1] == 'b' ||
          text[1] == 'B');
}

}  // namespace

Result<Dynamic> coerce(std::string_view name, std::string_view type, std::string_view text) {
  if (type == "string") return Dynamic(text);
  if (type == "integer") {
    auto v = ParseInt(text, 10, 64);
    if (!v) {
      return Unexpected(Errorf("{}: parameter {}: {} is not an integer", kErrParameterCoercion,
                               Quote(name), Quote(text)));
    }
    return Dynamic(*v);
  }
  if (type == "number") {
    // The empty error only marks the failure; the message below replaces it, as it does
    // ParseFloat's own.
    auto v = separatorsAllowed(text) ? ParseFloat(text, 64) : Result<double>(Unexpected(Error("")));
    if (!v) {
      return Unexpected(Errorf("{}: parameter {}: {} is not a number", kErrParameterCoercion,
                               Quote(name), Quote(text)));
    }
    return Dynamic(*v);
  }
  if (type == "boolean") {
    auto v = ParseBool(text);
    if (!v) {
      return Unexpected(Errorf("{}: parameter {}: {} is not a boolean", kErrParameterCoercion,
                               Quote(name), Quote(text)));
    }
    return Dynamic(*v);
  }
  if (type == "array" || type == "object") {
    auto v = ParseDynamicJSON(text);
    if (!v) {
      return Unexpected(Errorf("{}: parameter {}: {} is not valid JSON {}", kErrParameterCoercion,
                               Quote(name), Quote(text), type));
    }
    return std::move(*v);
  }
  // An empty type also ends here, so a parameter declared without one cannot take an input, though
  // it can still carry a default.
  return Unexpected(Errorf("{}: parameter {}: unsupported type {}", kErrParameterCoercion,
                           Quote(name), Quote(type)));
}

Result<jsonschema::Value> toJSONValue(const Dynamic& v) {
  auto text = MarshalJSON(v);
  if (!text) return Unexpected(text.error());
  return jsonschema::ParseJSON(*text);
}

Result<jsonschema::Value> paramSchemaDocument(const Manifest& m) {
  Dynamic::Map properties;
  std::vector<std::string> required;
  for (const auto& [name, p] : m.Parameters) {
    Dynamic::Map prop;
    // Without a type the property accepts a value of any kind.
    if (!p.Type.empty()) prop.emplace("type", p.Type);
    if (!p.Enum.empty()) prop.emplace("enum", Dynamic::List(p.Enum.begin(), p.Enum.end()));
    // Both bounds are inclusive: with min 1 and max 65535, the values 1 and 65535 pass and 0
    // fails.
    if (p.Min) prop.emplace("minimum", *p.Min);
    if (p.Max) prop.emplace("maximum", *p.Max);
    if (!p.Pattern.empty()) prop.emplace("pattern", p.Pattern);
    properties.emplace(name, std::move(prop));
    if (p.Required) required.push_back(name);
  }
  std::sort(required.begin(), required.end());
  Dynamic::Map root{
      {"$schema", std::string(jsonschema::kDraft202012)},
      {"type", "object"},
      {"properties", std::move(properties)},
      {"additionalProperties", false},
  };
  // ResolveParams validates after defaults are filled in, so a required parameter with a default
  // passes without an input.
  if (!required.empty()) root.emplace("required", Dynamic::Strings(required));
  return toJSONValue(Dynamic(std::move(root)));
}

Result<jsonschema::Schema> compileParamSchema(const Manifest& m) {
  auto doc = paramSchemaDocument(m);
  if (!doc) return Unexpected(doc.error());
  return jsonschema::Compile(*doc);
}

Result<ResolvedParams> ResolveParams(const Manifest& m, const Inputs& inputs) {
  for (const auto& [name, _] : inputs) {
    if (!m.Parameters.contains(name)) {
      return Unexpected(Errorf("{}: {}", kErrUnknownParameter, Quote(name)));
    }
  }
  ResolvedParams out;
  for (const auto& [name, p] : m.Parameters) {
    // Listed whether or not a value follows. No secret is resolved here: the input or default is
    // treated like that of any other parameter.
    if (p.Source == "secret") out.Secret.push_back(name);
    // An input counts even when its text is empty: "" for a string parameter gives an empty
    // string, not the default.
    if (auto in = inputs.find(name); in != inputs.end()) {
      auto v = coerce(name, p.Type, in->second);
      if (!v) return Unexpected(v.error());
      out.Values.emplace(name, std::move(*v));
    } else if (!p.Default.IsNull()) {
      // The default skips coerce, so its YAML kind must already fit: a default of "8080" for an
      // integer parameter stays a string and fails the schema below.
      out.Values.emplace(name, p.Default);
    }
  }
  std::sort(out.Secret.begin(), out.Secret.end());

  auto schema = compileParamSchema(m);
  if (!schema) return Unexpected(Errorf("blueprint: build param schema: {}", schema.error()));
  auto instance = toJSONValue(Dynamic(out.Values));
  if (!instance) return Unexpected(Errorf("blueprint: encode params: {}", instance.error()));
  if (auto violations = schema->Violations(*instance); !violations.empty()) {
    return Unexpected(
        Errorf("{}: {}", kErrParameterValidation, jsonschema::Describe(violations)));
  }
  return out;
}

// Works on a copy, so Values keeps the real data. A masked value becomes a string whatever its
// declared type, so the result may no longer fit the schema. m must be the manifest the values
// were resolved from: a name it does not declare keeps its value.
Dynamic::Map ResolvedParams::Redacted(const Manifest& m) const {
  Dynamic::Map out = Values;
  for (auto& [name, value] : out) {
    auto p = m.Parameters.find(name);
    if (p != m.Parameters.end() && (p->second.Sensitive || p->second.Source == "secret")) {
      value = Dynamic("***");
    }
  }
  return out;
}

}  // namespace qmhub::blueprint
