#pragma once

// A JSON Schema (draft 2020-12) validator for the subset the server
// generates: $schema, type, properties, additionalProperties, required,
// enum, minimum, maximum and pattern. Every other keyword fails compilation
// by name, so nothing is silently ignored. Nothing is fetched or opened:
// documents live under one fixed in-memory resource name.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jsonschema/value.h"
#include "kit/error.h"

namespace qmhub::jsonschema {

inline const Sentinel kErrCompile{"jsonschema: compile"};
inline const Sentinel kErrInvalid{"jsonschema: instance is invalid"};

// The name compiled documents live under.
inline constexpr std::string_view kResourceName = "mem:///qmhub/schema.json";
inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

struct Violation {
  std::string instance_location;  // JSON Pointer, "" for the root
  std::string keyword;
  std::string message;
};

class Schema {
 public:
  ~Schema();
  Schema(Schema&&) noexcept;
  Schema& operator=(Schema&&) noexcept;

  // Every violation of instance, in schema order; empty when it is valid.
  std::vector<Violation> Violations(const Value& instance) const;
  // Ok, or one error wrapping kErrInvalid that lists every violation.
  Status Validate(const Value& instance) const;

  struct Node;

 private:
  friend Result<Schema> Compile(const Value& document);
  explicit Schema(std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;
};

// Compiles a schema document. Every problem is reported at once, each with
// its location in the document; failures wrap kErrCompile.
Result<Schema> Compile(const Value& document);
Result<Schema> CompileText(std::string_view document);

// The one text listing violations: `at "/x" (type): ...; at "" (required): ...`.
std::string Describe(const std::vector<Violation>& violations);

// The JSON Pointer form of one reference token.
std::string PointerToken(std::string_view name);

}  // namespace qmhub::jsonschema
