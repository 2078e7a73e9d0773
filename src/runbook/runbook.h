#pragma once

// Runbooks: YAML documents of typed steps with dependencies, conditions,
// time limits and retries, plus steps to run after the whole succeeded or
// failed.
//
//   metadata: {name: deploy, version: "1"}
//   spec:
//     inputs: [{name: env, required: true}]
//     timeout: 5m
//     steps:
//       - {name: build, type: command, config: {command: make}}
//       - {name: ship, type: api, depends_on: [build],
//          condition: '{{ eq .inputs.env "prod" }}', retries: 2,
//          config: {url: "https://deploy.example/{{ .inputs.env }}"}}
//     on_failure: [notify]
//
// Load reads, decodes (strictly: an unknown key is an error) and validates a
// file; Validate reports every fault at once; resolveOrder gives the order
// the executor runs the steps in. A Runbook is never changed after loading
// and may be shared by concurrent executions.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dynamic.h"
#include "kit/error.h"

namespace qmhub::runbook {

inline const Sentinel kErrRunbookFileNotFound{"runbook: file not found"};
inline const Sentinel kErrInvalidRunbook{"runbook: invalid runbook"};
inline const Sentinel kErrStepDependencyCycle{"runbook: step dependency cycle"};

struct Metadata {
  std::string Name;  // required
  std::string Namespace;
  std::string Version;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
};

struct InputSpec {
  std::string Name;
  std::string Description;
  bool Required = false;
  // Used when the caller gives no value; null means no default.
  Dynamic Default;
  // Carried for callers; the executor treats the input like any other.
  bool Sensitive = false;
};

struct Step {
  std::string Type;  // required: the step registry's key
  std::string Name;  // required, unique in the runbook
  std::string Description;
  std::vector<std::string> DependsOn;
  // A template; empty: the step always runs.
  std::string Condition;
  // Each attempt's time limit as a duration text; empty: spec.timeout.
  std::string Timeout;
  // Retries after a failed attempt; 0: spec.max_retries.
  int64_t Retries = 0;
  // The step type's settings; every text in it is a template.
  Dynamic::Map Config;
};

struct Spec {
  std::vector<InputSpec> Inputs;
  std::vector<Step> Steps;
  std::vector<std::string> OnSuccess;
  std::vector<std::string> OnFailure;
  std::string Timeout;
  int64_t MaxRetries = 0;
};

struct Runbook {
  runbook::Metadata Metadata;
  runbook::Spec Spec;

  // Every fault, one message per line under "runbook: invalid runbook
  // (<name>): "; each message is also reachable as an error of its own.
  Status Validate() const;
  // Whether the steps can be ordered: the cycle error, if any.
  Status CheckDAG() const;
};

// Reads the file at path (made absolute), decodes its first YAML document
// and validates it. Errors: "runbook: resolve path: ...", "runbook: file
// not found: <abs>" (kErrRunbookFileNotFound), "runbook: open <abs>: ...",
// "runbook: decode <abs>: ...", or Validate's error.
Result<Runbook> Load(std::string_view path);

// The decoding alone, for text that does not come from a file; origin names
// it in "runbook: decode <origin>: ...". Not validated.
Result<Runbook> Decode(std::string_view text, std::string_view origin);

// The step names in run order: every step after its dependencies, ties
// broken by name. A cycle fails with "runbook: step dependency cycle:
// b -> c -> b" (kErrStepDependencyCycle).
Result<std::vector<std::string>> resolveOrder(const std::vector<Step>& steps);

}  // namespace qmhub::runbook
