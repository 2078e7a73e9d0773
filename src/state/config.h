#pragma once

// The store's configuration record. Kept light: the configuration layer
// includes it to convert its storage section.

#include <chrono>
#include <cstdint>
#include <string>

#include "kit/error.h"

namespace qmhub::state {

// "sqlite" or "postgresql", compared exactly.
using Backend = std::string;
inline constexpr const char kBackendSQLite[] = "sqlite";
inline constexpr const char kBackendPostgreSQL[] = "postgresql";

struct SQLiteConfig {
  std::string Path;
  bool WAL = false;  // not consulted: the opener always selects WAL
  std::chrono::nanoseconds BusyTimeout{0};
};

struct PostgreSQLConfig {
  std::string DSN;  // when set, used unchanged; never serialised
  std::string Host;
  int64_t Port = 0;  // 0 means 5432
  std::string Database;
  std::string User;
  std::string Password;  // never serialised
  std::string SSLMode;   // empty means "require"
};

struct Config {
  std::string Backend;  // a Backend value
  SQLiteConfig SQLite;
  PostgreSQLConfig PostgreSQL;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::chrono::nanoseconds ConnMaxLife{0};

  // The first broken rule, or Ok.
  Status Validate() const;
  // Fills zero fields with the backend's defaults; never fails.
  void applyDefaults();
};

}  // namespace qmhub::state
