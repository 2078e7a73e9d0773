#pragma once

// The runbook REST resource under /api/v1/runbooks and /api/v1/executions:
// lists and shows runbook documents, runs one by name and shows an
// execution record. It does no runbook work itself; each route needs only
// its own provider and answers 503 {"error":"runbook subsystem not wired"}
// without it (the body of a run is then not read).
//
//   runbook::RESTHandler h({.Catalog = docs, .Runner = runner, .Store = runs});
//   h.Register(router);   // GET /api/v1/runbooks, GET /api/v1/runbooks/{id},
//                         // POST /api/v1/runbooks, GET /api/v1/executions/{id}
//
// A run whose steps failed is no HTTP failure: it answers 200 with the
// record whenever the runner's error is (or wraps) kErrExecutionFailed.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "runbook/executor.h"
#include "runbook/runbook.h"

namespace qmhub::runbook {

inline constexpr std::string_view kRESTNotWired = "runbook subsystem not wired";

class RunbookCatalog {
 public:
  virtual ~RunbookCatalog() = default;
  virtual Result<Runbook> Get(const Context& ctx, std::string_view name) const = 0;
  virtual Result<std::vector<Runbook>> List(const Context& ctx) const = 0;
};

// A record, an error or both; never neither.
struct RunOutcome {
  std::optional<runbook::Execution> Execution;
  qmhub::Error Error;
};

class RunbookRunner {
 public:
  virtual ~RunbookRunner() = default;
  // inputs is absent when the request named none.
  virtual RunOutcome Execute(const Context& ctx, std::string_view name,
                             const std::optional<Dynamic::Map>& inputs) const = 0;
};

class ExecutionStore {
 public:
  virtual ~ExecutionStore() = default;
  virtual Result<runbook::Execution> Get(const Context& ctx, std::string_view id) const = 0;
};

struct RESTProviders {
  std::shared_ptr<const RunbookCatalog> Catalog{};
  std::shared_ptr<const RunbookRunner> Runner{};
  std::shared_ptr<const ExecutionStore> Store{};
};

class RESTHandler {
 public:
  explicit RESTHandler(RESTProviders p = {}) : p_(std::move(p)) {}
  // Adds the four routes; the handler's providers are copied into them.
  qmhub::Status Register(http::Router& r) const;

 private:
  RESTProviders p_;
};

}  // namespace qmhub::runbook
