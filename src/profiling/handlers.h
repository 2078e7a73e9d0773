#pragma once
// The /debug/pprof/ route handlers.
#include "http/http.h"

namespace qmhub::profiling::detail {

// Adds the five routes to r.
Status AddRoutes(http::Router& r);

}  // namespace qmhub::profiling::detail
