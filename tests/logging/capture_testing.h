#pragma once

// A logger whose JSON lines stay in memory, for tests that check what was
// logged.
//
//   qmhub::testing::CapturedLog cap;
//   thing.Run(cap.log);
//   EXPECT_EQ(cap.Records("thing started").size(), 1u);
//   EXPECT_TRUE(cap.Has("thing failed", "connection refused"));

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_value.h"
#include "logging/logger.h"

namespace qmhub::testing {

struct CapturedLog {
  std::shared_ptr<logging::MemoryWriter> writer = std::make_shared<logging::MemoryWriter>();
  logging::Logger log = *logging::New("debug", "json", writer);

  // The records carrying this message, in the order logged.
  std::vector<nlohmann::ordered_json> Records(std::string_view msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : writer->Lines()) {
      auto j = ParseJSON(line);
      if (j && j->value("msg", "") == msg) out.push_back(*j);
    }
    return out;
  }

  // Whether a record with this message has an "err" containing part (any
  // such record when part is empty).
  bool Has(std::string_view msg, std::string_view part = {}) const {
    for (const auto& r : Records(msg)) {
      if (part.empty() || r.value("err", "").find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// The records of a file of JSON log lines (a server's standard output, say);
// lines that are no JSON are skipped.
inline std::vector<nlohmann::ordered_json> ReadLogRecords(const std::string& path) {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (auto v = ParseJSON(line)) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace qmhub::testing
