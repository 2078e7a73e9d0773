/*
 * Checks a store configuration and fills in the fields left unset, by rules that depend on the
 * backend. Zero or empty stands for "not set": validation lets unset limits through, and the
 * defaults then replace them. Validation changes nothing and stops at the first broken rule.
 */
#include "state/config.h"

#include <fmt/format.h>

#include "kit/text.h"

namespace qmhub::state {

Status Config::Validate() const {
  auto fail = [](std::string msg) { return Unexpected(Error(std::move(msg))); };
  if (Backend.empty()) return fail("state: Backend is required (sqlite or postgresql)");
  if (Backend == kBackendSQLite) {
    // A negative value passes this test and is caught by the common check below: -1 is refused
    // there, 2 here.
    if (MaxOpenConns > 1) {
      return fail(fmt::format("state: sqlite MaxOpenConns must be 0 or 1; got {}", MaxOpenConns));
    }
  } else if (Backend == kBackendPostgreSQL) {
    // A DSN is enough alone; without one, Host, Database and User must all be set.
    if (PostgreSQL.DSN.empty() &&
        (PostgreSQL.Host.empty() || PostgreSQL.Database.empty() || PostgreSQL.User.empty())) {
      return fail("state: postgresql requires DSN or Host+Database+User");
    }
  } else {
    return fail(
        fmt::format("state: unknown Backend {} (want sqlite or postgresql)", Quote(Backend)));
  }
  if (MaxOpenConns < 0) {
    return fail(fmt::format("state: MaxOpenConns must be non-negative; got {}", MaxOpenConns));
  }
  if (MaxIdleConns < 0) {
    return fail(fmt::format("state: MaxIdleConns must be non-negative; got {}", MaxIdleConns));
  }
  if (ConnMaxLife < std::chrono::nanoseconds::zero()) {
    return fail(fmt::format("state: ConnMaxLife must be non-negative; got {}",
                            FormatDuration(ConnMaxLife)));
  }
  return Ok();
}

// Only unset fields change, so a second call has no effect. An unknown backend is left as it is.
void Config::applyDefaults() {
  if (Backend == kBackendSQLite) {
    if (SQLite.Path.empty()) SQLite.Path = "./data/quillmar.db";
    if (SQLite.BusyTimeout == std::chrono::nanoseconds::zero()) {
      SQLite.BusyTimeout = std::chrono::seconds(5);
    }
    if (MaxOpenConns == 0) MaxOpenConns = 1;
    if (MaxIdleConns == 0) MaxIdleConns = 1;
  } else if (Backend == kBackendPostgreSQL) {
    if (PostgreSQL.SSLMode.empty()) PostgreSQL.SSLMode = "require";
    if (MaxOpenConns == 0) MaxOpenConns = 25;
    if (MaxIdleConns == 0) MaxIdleConns = 5;
    if (ConnMaxLife == std::chrono::nanoseconds::zero()) ConnMaxLife = std::chrono::minutes(30);
  }
}

}  // namespace qmhub::state
