#pragma once

// The store over a PostgreSQL server through a pool of connections.

#include <memory>

#include "dbutil/postgres.h"
#include "state/sql_store.h"

namespace qmhub::state {

class PostgreSQLStore final : public SQLStore {
 public:
  dbutil::PgPool& pool() const { return static_cast<dbutil::PgPool&>(db()); }

 private:
  friend Result<std::unique_ptr<PostgreSQLStore>> newPostgreSQLStore(const Config& cfg);
  PostgreSQLStore(std::unique_ptr<dbutil::PgPool> pool, Config cfg)
      : SQLStore(std::move(pool), Dialect::PostgreSQL(), std::move(cfg)) {}
};

// Connects with buildPostgresDSN(cfg.PostgreSQL), pings and applies the
// schema. cfg has its defaults. Failures: "state: open postgres: %w",
// "state: ping postgres: %w", "state: %w" around the schema error.
Result<std::unique_ptr<PostgreSQLStore>> newPostgreSQLStore(const Config& cfg);

}  // namespace qmhub::state
