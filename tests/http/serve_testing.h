#pragma once

// Answers one request through a router, without a network, for the tests.

#include <string>
#include <utility>

#include "http/http.h"

namespace qmhub::http {

inline Response serve(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  Response res;
  r.Serve(req, res);
  return res;
}

}  // namespace qmhub::http
