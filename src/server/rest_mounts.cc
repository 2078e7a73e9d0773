// The REST mount table of the API router: the resources in their fixed
// order and the retired routes of the earlier interface.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "apikeys/apikeys.h"
#include "server/http_handler.h"

namespace qmhub::server {
namespace {

// Builds the REST route table by running a fixed sequence of registration steps, each returning a
// Status. RegisterDomainHandlers walks that sequence and stops at the first failure; the functions
// for retired paths supply some of its steps and pass their patterns through retired and mountAll.
// Resources handed in as callbacks are mounted when set and passed over when empty. Nothing is
// rolled back on failure, so routes mounted before the failing one stay on the router.
constexpr std::string_view kUseControlPlane =
    "Not part of v0.1; use the gRPC ControlPlaneService instead.";
constexpr std::string_view kMaintenanceLater =
    "Not part of v0.1; maintenance windows ship post-v1.0.";
constexpr std::string_view kSchedulesLater = "Not part of v0.1; scheduled jobs ship post-v1.0.";
constexpr std::string_view kUseStateService = "Not part of v0.1; use the gRPC StateService instead.";

// Registers one handler under each pattern in list order. The first refusal is returned at once,
// so later patterns are not tried.
Status mountAll(http::Router& r, std::initializer_list<std::string_view> patterns,
                const http::Handler& h) {
  for (auto p : patterns) {
    if (auto st = r.Handle(p, h); !st) return st;
  }
  return Ok();
}

// Answers 410 with text; the body is not read.
Status retired(http::Router& r, std::initializer_list<std::string_view> patterns,
               std::string_view text) {
  // The lambda keeps only a view of text and runs long after this call returns, so text must point
  // to storage that outlives the router. The constants above qualify because they view string
  // literals; a temporary string would leave the handler with a dangling view.
  return mountAll(r, patterns,
                  [text](http::Request&, http::Response& res) { res.Error(410, text); });
}

// A resource whose parts are always built: mounted when given, else absent.
Status mountIf(http::Router& r, const RouteRegistrar& given) { return given ? given(r) : Ok(); }

}  // namespace

Status RegisterRetiredAgentRoutes(http::Router& r) {
  return retired(
      r, {"GET /api/v1/agents", "GET /api/v1/agents/{id}", "DELETE /api/v1/agents/{id}"},
      kUseControlPlane);
}

Status RegisterRetiredExecutionRoutes(http::Router& r) {
  return retired(r,
                 {"POST /api/v1/execution/commands", "POST /api/v1/execution/batch",
                  "GET /api/v1/execution/commands", "GET /api/v1/execution/commands/{id}",
                  "DELETE /api/v1/execution/commands/{id}"},
                 kUseControlPlane);
}

Status RegisterRetiredMaintenanceRoutes(http::Router& r) {
  return retired(r,
                 {"GET /api/v1/maintenance/windows", "POST /api/v1/maintenance/windows",
                  "GET /api/v1/maintenance/windows/{id}",
                  "DELETE /api/v1/maintenance/windows/{id}"},
                 kMaintenanceLater);
}

Status RegisterRetiredScheduleRoutes(http::Router& r) {
  return retired(r,
                 {"GET /api/v1/schedules", "POST /api/v1/schedules", "GET /api/v1/schedules/{id}",
                  "DELETE /api/v1/schedules/{id}"},
                 kSchedulesLater);
}

Status RegisterRetiredStateRoutes(http::Router& r) {
  return retired(r,
                 {"POST /api/v1/state/apply", "POST /api/v1/state/check",
                  "POST /api/v1/state/drift", "GET /api/v1/state/runs",
                  "GET /api/v1/state/runs/{id}"},
                 kUseStateService);
}

Status RegisterDomainHandlers(http::Router& r, state::APIKeyStore* apikeys_store,
                              const DomainResources& res) {
  using Step = std::function<Status()>;
  // The array order is the mount order. The lambdas capture by reference, which works because they
  // are built and run within this one call.
  const Step steps[] = {
      [&] { return RegisterRetiredAgentRoutes(r); },
      [&] {
        // Without a key store the key routes are left out and the remaining steps still run; the
        // dereference below relies on this check.
        if (apikeys_store == nullptr) return Ok();
        return apikeys::Handler(*apikeys_store).Register(r);
      },
      [&] { return mountIf(r, res.blueprints); },
      [&] { return mountIf(r, res.cluster); },
      [&] { return res.events ? res.events(r) : Ok(); },
      [&] { return RegisterRetiredExecutionRoutes(r); },
      [&] { return res.gitops ? res.gitops(r) : Ok(); },
      [&] { return RegisterRetiredMaintenanceRoutes(r); },
      [&] { return res.policies ? res.policies(r) : Ok(); },
      [&] { return mountIf(r, res.runbooks); },
      [&] { return RegisterRetiredScheduleRoutes(r); },
      [&] { return res.secrets ? res.secrets(r) : Ok(); },
      [&] { return RegisterRetiredStateRoutes(r); },
      [&] { return res.webhooks ? res.webhooks(r) : Ok(); },
  };
  // A failed step ends the walk, and its Status is returned unchanged.
  for (const auto& step : steps) {
    if (auto st = step(); !st) return st;
  }
  return Ok();
}

}  // namespace qmhub::server
