#include "state/postgres/postgres_store.h"

#include "state/schema.h"

namespace qmhub::state {

Result<std::unique_ptr<PostgreSQLStore>> newPostgreSQLStore(const Config& cfg) {
  auto pool = dbutil::PgPool::Open(buildPostgresDSN(cfg.PostgreSQL));
  if (!pool) return Unexpected(Errorf("state: open postgres: {}", pool.error()));
  if (cfg.MaxOpenConns > 0) (*pool)->SetMaxOpenConns(cfg.MaxOpenConns);
  if (cfg.MaxIdleConns > 0) (*pool)->SetMaxIdleConns(cfg.MaxIdleConns);
  if (cfg.ConnMaxLife > Duration::zero()) (*pool)->SetConnMaxLifetime(cfg.ConnMaxLife);
  // No deadline here: a connect_timeout in the connection string bounds an
  // unresponsive server.
  auto ping = (*pool)->Ping(Context::Background());
  if (!ping) {
    (void)(*pool)->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("state: ping postgres: {}", ping.error()));
  }
  auto st = applySchema(Context::Background(), **pool, "postgresql");
  if (!st) {
    (void)(*pool)->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("state: {}", st.error()));
  }
  return std::unique_ptr<PostgreSQLStore>(new PostgreSQLStore(std::move(*pool), cfg));
}

}  // namespace qmhub::state
