#pragma once

// Requests served straight through a router, without a network: what a REST
// resource's tests send.
//
//   http::Response res = qmhub::http::testing::Serve(router_, "GET", "/api/v1/x?limit=2");

#include <algorithm>
#include <string>
#include <utility>

#include "http/http.h"

namespace qmhub::http::testing {

// A request for target ("/path?k=v&k2=v2"): the path is the part before the
// '?', the query its '&'-separated pairs (empty ones dropped), ordered by
// name as the server hands them to handlers. Nothing is percent-decoded.
inline Request NewRequest(std::string method, std::string target, std::string body = "") {
  Request req;
  req.method = std::move(method);
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) {
    const std::string rest = target.substr(q + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
      size_t amp = rest.find('&', pos);
      if (amp == std::string::npos) amp = rest.size();
      const std::string kv = rest.substr(pos, amp - pos);
      if (!kv.empty()) {
        const auto eq = kv.find('=');
        req.query.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      }
      pos = amp + 1;
    }
    std::stable_sort(req.query.begin(), req.query.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  req.target = std::move(target);
  req.body = std::move(body);
  return req;
}

// The router's answer to NewRequest(method, target, body).
inline Response Serve(const Router& router, std::string method, std::string target,
                      std::string body = "") {
  Request req = NewRequest(std::move(method), std::move(target), std::move(body));
  Response res;
  router.Serve(req, res);
  return res;
}

}  // namespace qmhub::http::testing
