#pragma once

// The test PostgreSQL server: found through QMHUB_TEST_PG_DSN (set by
// scripts/start-postgres.sh via `make test` and .ci/run). Without it a test
// skips with a visible reason, except under CI=true where it fails.
// PgScratchSchema gives each test a schema of its own, dropped afterwards.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "dbutil/postgres.h"
#include "kit/encoding.h"
#include "kit/ids.h"
#include "kit/service_testing.h"

namespace qmhub::testing {

inline std::optional<std::string> PgDSN() {
  const char* v = std::getenv("QMHUB_TEST_PG_DSN");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}


// Declares `const std::string var` holding the DSN, or ends the test.
#define QMHUB_PG_DSN_OR_SKIP(var)                                                      \
  auto var##_found = ::qmhub::testing::PgDSN();                                        \
  QMHUB_NEED(var##_found, "QMHUB_TEST_PG_DSN is not set (scripts/start-postgres.sh): " \
                          "PostgreSQL cases not run");                                 \
  const std::string var = *var##_found

// dsn with one more libpq "options" value (server settings, "-c name=value").
inline std::string WithPgOptions(const std::string& dsn, const std::string& options) {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    // libpq decodes only %XX in URIs (no "+" for a blank), and a second "="
    // in a parameter is an error.
    std::string escaped;
    for (unsigned char c : options) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        escaped += static_cast<char>(c);
      } else {
        escaped += fmt::format("%{:02X}", c);
      }
    }
    return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "options=" + escaped;
  }
  return dsn + " options='" + options + "'";
}

class PgScratchSchema {
 public:
  explicit PgScratchSchema(std::string base_dsn) : base_dsn_(std::move(base_dsn)) {
    auto bytes = RandomBytes(6);
    name_ = "qmhub_t_" + HexEncode(bytes ? *bytes : std::string("fixed"));
    auto pool = dbutil::PgPool::Open(base_dsn_);
    if (!pool) {
      error_ = pool.error().message();
      return;
    }
    auto r = (*pool)->Exec(Context::Background(), "CREATE SCHEMA " + name_);
    if (!r) error_ = r.error().message();
    (void)(*pool)->Close();
  }
  ~PgScratchSchema() {
    auto pool = dbutil::PgPool::Open(base_dsn_);
    if (pool) {
      (void)(*pool)->Exec(Context::Background(), "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
      (void)(*pool)->Close();
    }
  }
  // Empty when the schema was made.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // The base DSN with this schema first on the search path.
  std::string dsn() const { return WithPgOptions(base_dsn_, "-c search_path=" + name_); }

 private:
  std::string base_dsn_;
  std::string name_;
  std::string error_;
};

}  // namespace qmhub::testing
