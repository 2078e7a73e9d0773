/*
 * Opens the store a config names and supplies fallback behaviour for stores that cannot group
 * their writes. NewStore validates the config, fills in its defaults in place, then lets the
 * SQLite or PostgreSQL constructor open the database. The fallbacks give no commit scope and run
 * their steps one after another on the calling thread. PostgreSQL connection fields become a URL
 * whose parts are percent-encoded separately, so a delimiter inside a password cannot split it.
 */
#include "state/store.h"

#include <fmt/format.h>

#include "dbutil/db.h"
#include "kit/encoding.h"
#include "state/postgres/postgres_store.h"
#include "state/sqlite/sqlite_store.h"

namespace qmhub::state {

std::unique_ptr<dbutil::CommitScope> StateHistoryStore::NewCommitScope() { return nullptr; }
std::unique_ptr<dbutil::CommitScope> CommandStore::NewCommitScope() { return nullptr; }

void CommandStore::CreateCommandThen(const Context& ctx, const CommandRecord& rec,
                                     std::function<void(Status)> then) {
  dbutil::DeferredFlush later(dbutil::DeferredFlush::Mode::kBackground);
  then(CreateCommand(later.Bind(ctx), &rec));
}
Status BatchJobStore::WriteTogether(const Context& ctx,
                                    const std::function<Status(const Context& in)>& fn) {
  return fn(ctx);
}
// Two bases declare this method; one override serves both and keeps a call through Store from
// being ambiguous.
std::unique_ptr<dbutil::CommitScope> Store::NewCommitScope() { return nullptr; }

Result<bool> BatchJobStore::CreateBatchAgentResultEnding(const Context& ctx,
                                                         const BatchAgentResultRecord* rec,
                                                         Time ended_at) {
  // Goes first because it refuses a null rec, which the next step dereferences, and because the
  // job read back must include this result.
  if (auto st = CreateBatchAgentResultCounted(ctx, rec); !st) return Unexpected(st.error());
  auto job = GetBatchJob(ctx, rec->BatchJobID);
  if (!job) return Unexpected(job.error());
  if (job->Status != "running" || job->CompletedAgents < job->TotalAgents) return false;
  // Of 4 agents, 3 successes and 1 failure leave this at partial. A total of 0 gives failed, since
  // completed needs a positive total.
  std::string_view status = "partial";
  if (job->TotalAgents <= 0 || job->FailedAgents == job->TotalAgents) status = "failed";
  if (job->TotalAgents > 0 && job->SuccessfulAgents == job->TotalAgents) status = "completed";
  if (auto st = FinalizeBatchJob(ctx, rec->BatchJobID, status, ended_at); !st) {
    return Unexpected(st.error());
  }
  return true;
}

namespace {

bool alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Percent-encodes every byte outside letters, digits and keep.
std::string escapeExcept(std::string_view s, std::string_view keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep c >> 4 within 0 to 15; "@" (0x40) becomes "%40".
  for (unsigned char c : s) {
    if (alnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string buildPostgresDSN(const PostgreSQLConfig& cfg) {
  if (!cfg.DSN.empty()) return cfg.DSN;
  constexpr std::string_view kUserInfo = "-._~$&+,;=";
  // The host has already ended here, so "/", ":" and "@" may stay plain, but "?" is escaped
  // because it would start the query.
  constexpr std::string_view kPath = "-._~$&+,/:;=@";
  int64_t port = cfg.Port == 0 ? 5432 : cfg.Port;
  // A colon marks an IPv6 address, which needs brackets: "::1" becomes "[::1]:5432".
  std::string host = cfg.Host.find(':') != std::string::npos
                         ? fmt::format("[{}]:{}", cfg.Host, port)
                         : fmt::format("{}:{}", cfg.Host, port);
  return fmt::format("postgres://{}:{}@{}/{}?sslmode={}", escapeExcept(cfg.User, kUserInfo),
                     escapeExcept(cfg.Password, kUserInfo), host, escapeExcept(cfg.Database, kPath),
                     QueryEscape(cfg.SSLMode.empty() ? "require" : cfg.SSLMode));
}

Result<std::unique_ptr<Store>> NewStore(Config* cfg) {
  if (cfg == nullptr) return Unexpected(Error("state: Config is required"));
  if (auto st = cfg->Validate(); !st) return Unexpected(st.error());
  cfg->applyDefaults();
  if (cfg->Backend == kBackendSQLite) {
    auto s = newSQLiteStore(*cfg);
    if (!s) return Unexpected(s.error());
    return std::unique_ptr<Store>(std::move(*s));
  }
  // Every backend other than SQLite lands here, so a new one needs its own branch above.
  auto s = newPostgreSQLStore(*cfg);
  if (!s) return Unexpected(s.error());
  return std::unique_ptr<Store>(std::move(*s));
}

}  // namespace qmhub::state
