#pragma once

// REST calls and what a webhook receiver saw, as the delivery tests of real
// servers use them.

#include <map>
#include <set>
#include <string>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "httpclient/receiver_testing.h"

namespace qmhub::app::testing {

// One REST call with the key; the status (0: no answer) and the body.
inline std::pair<int, std::string> call(int port, const std::string& key,
                                        const std::string& method, const std::string& path,
                                        const std::string& body = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(30, 0);
  httplib::Headers h{{"Authorization", "Bearer " + key}};
  auto r = method == "POST" ? cli.Post(path, h, body, "application/json") : cli.Get(path, h);
  if (!r) return {0, ""};
  return {r->status, r->body};
}

// The delivery ids (X-Quillmar-Delivery) the receiver saw for each event id.
inline std::map<std::string, std::set<std::string>> deliveriesByEvent(
    qmhub::testing::Receiver& rx) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& r : rx.Requests()) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("id")) continue;
    std::string delivery;
    for (const auto& h : r.headers) {
      if (h.rfind("X-Quillmar-Delivery: ", 0) == 0) delivery = h.substr(21);
    }
    out[body["id"].get<std::string>()].insert(delivery);
  }
  return out;
}

}  // namespace qmhub::app::testing
