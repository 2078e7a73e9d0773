#pragma once

// A logger for the targets whose code logs what it read: every record is
// formatted in full (at debug level, as JSON lines) and then dropped, so the
// formatting of hostile text is fuzzed too without filling the terminal.

#include <memory>
#include <string_view>

#include "logging/logger.h"

namespace qmhub::fuzz {

class DropWriter final : public logging::Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

inline logging::Logger FormattingLogger() {
  auto log = logging::New("debug", "json", std::make_shared<DropWriter>());
  if (!log) __builtin_trap();
  return *log;
}

}  // namespace qmhub::fuzz
