#pragma once

// The route module: one kernel route present or absent, identified by its
// destination and table (and its metric when one is declared), read with
// `ip -j route show`, installed with the idempotent `ip route replace` and
// removed with `ip route del`. With `persist` the route also gets a netplan
// file or a networkd drop-in of its own for the next boot.
//
//   route:
//     lan2:
//       state: present
//       destination: 10.8.0.0/24
//       gateway: 10.0.0.2
//       interface: eth0
//       table: 100          # default main
//       persist: networkd

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::route {

inline constexpr std::string_view kHeader =
    "# Managed by quillmar-hub (route module). Do not edit.";

struct RouteQuery {
  std::string Destination;
  int64_t Metric = 0;
  bool HasMetric = false;
  std::string Table;
};

struct RouteSpec {
  std::string Destination;
  std::string Gateway;
  std::string Interface;
  int64_t Metric = 0;
  bool HasMetric = false;
  std::string Table;
};

struct RouteEntry {
  std::string Destination;
  std::string Gateway;
  std::string Interface;
  int64_t Metric = 0;
  bool HasMetric = false;
  std::string Table;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status DelRoute(const Context& ctx, const RouteQuery& q) = 0;
  // nullopt: no such route.
  virtual Result<std::optional<RouteEntry>> GetRoute(const Context& ctx, const RouteQuery& q) = 0;
  virtual Status ReplaceRoute(const Context& ctx, const RouteSpec& s) = 0;
};

class RouteModule : public skel::PlannedModule, public DriftSeverityModule {
 public:
  RouteModule(std::shared_ptr<Provider> provider, std::shared_ptr<const host::Host> h)
      : provider_(std::move(provider)), host_(std::move(h)) {}

  std::string Name() const override { return "route"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 protected:
  skel::Planner PlannerFor(const Declaration& decl, bool forApply) const override;

 private:
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<const host::Host> host_;
};

// The factory registered as "route": the real machine.
std::unique_ptr<Module> New();
// Over a host: `ip` looked up on its search path now, boot files under its root.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

// Reads `ip -j route show` output for a query (first element only).
Result<std::optional<RouteEntry>> parseRouteShow(const RouteQuery& q, std::string_view json);

struct params {
  std::string Label;
  std::string State;
  std::string Destination;
  std::string Gateway;
  std::string Interface;
  int64_t Metric = 0;
  bool HasMetric = false;
  std::string Table = "main";
  std::string Persist;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
Result<params> parsed(const Declaration* decl);

RouteQuery toQuery(const params& p);
RouteSpec toSpec(const params& p);
bool routeMatches(const std::optional<RouteEntry>& live, const params& p);
// "route 10.8.0.0/24 metric 50 table 100".
std::string locator(const params& p);
// "via 10.0.0.2 dev v0".
std::string summary(const params& p);
// The same of a live route; "<nexthop unset>" without either.
std::string summary(const RouteEntry& e);

// "." and ":" become "-", "/" becomes "_".
std::string sanitizeSlug(std::string_view s);
// "10-0-0-0_24-main", "2001-db8--_64-100-m50".
std::string routeSlug(const params& p);

std::string renderNetworkdRoute(const params& p);
std::string renderNetplanRoute(const params& p);

}  // namespace qmhub::statemgmt::route
