#pragma once

// What a webhook receiver saw, as the delivery tests of real servers read it.

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "httpclient/receiver_testing.h"

namespace qmhub::app::testing {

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
