#pragma once

// Maps a slash-separated secret path to the name of the backend that holds
// it, by the longest configured prefix. Prefixes match bytes, not segments:
// "app" matches "apple/key" as well as "app/key". Read-only after
// construction, so any number of threads may look up at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qmhub::secrets {

struct Route {
  std::string Prefix{};
  std::string Backend{};

  friend bool operator==(const Route&, const Route&) = default;
};

struct RouteMatch {
  std::string_view Prefix{};
  std::string_view Backend{};
};

class Router {
 public:
  // A router without routes.
  Router() = default;

  // The first route in sorted order whose prefix begins the path. The views
  // point into the router. Allocates nothing.
  std::optional<RouteMatch> Lookup(std::string_view path) const;
  // A copy of the routes, longest prefix first, equal lengths in byte order.
  std::vector<Route> Routes() const { return routes_; }
  size_t Len() const { return routes_.size(); }

 private:
  friend Result<Router> NewRouter(std::vector<Route> routes);
  std::vector<Route> routes_;
};

// Checks every route in order (prefix set, no leading "/", no white space or
// unprintable character, backend set), then refuses prefixes given twice,
// then sorts. Every error wraps kErrInvalidBackend.
Result<Router> NewRouter(std::vector<Route> routes);

}  // namespace qmhub::secrets
