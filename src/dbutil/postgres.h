#pragma once

// PostgreSQL access over libpq with the shape of the SQLite wrapper: a pool
// of connections behind the DB interface. Every network wait (connecting,
// sending, reading results) is non-blocking and bounded by the caller's
// context; a context that ends while a query runs sends a cancel request and
// the connection is dropped. A connection string's connect_timeout, when
// set, bounds each connection attempt as well.
//
// Each new connection pins the session settings that shape result text
// (TimeZone UTC, DateStyle ISO, bytea hex output, UTF-8), so values read back
// do not depend on the server's or the role's locale and time zone. Results
// are read in text form and converted by column type: booleans, integers,
// floats and bytea become those kinds, everything else (timestamps, JSON,
// numeric) stays text; ParsePgTimestamp reads the timestamp texts.
//
// Errors of the server carry their SQLSTATE in the message, "... (SQLSTATE
// 23505)", and unique (23505) and foreign-key (23503) violations carry the
// category causes of dbutil/db.h.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dbutil/db.h"
#include "kit/time.h"

namespace qmhub::dbutil {

struct PgPoolOptions {
  int64_t max_open = 0;  // open connections at most; 0 or less: no limit
  int64_t max_idle = 2;  // idle connections kept; 0 or less: none
  Duration max_life{0};  // a connection older than this is closed; 0: no limit
};

class PgPool final : public DB {
 public:
  struct Stats {
    int64_t open = 0;  // connections open or being opened
    int64_t idle = 0;
  };

  // Checks the connection string; connects nothing yet. A bad string fails
  // with "dbutil: postgres: invalid connection string: <reason>" (the
  // string itself is never shown, it may hold a password).
  static Result<std::unique_ptr<PgPool>> Open(std::string dsn, PgPoolOptions options = {});
  ~PgPool() override;

  void SetMaxOpenConns(int64_t n);
  void SetMaxIdleConns(int64_t n);
  void SetConnMaxLifetime(Duration d);
  Stats stats() const;

  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  // Keeps the text; each run is one round trip on a pooled connection.
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, std::string_view sql) override;
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx) override;
  // Sends an empty query on a pooled connection (opening one if needed).
  Status Ping(const Context& ctx) override;
  // Commits a transaction that takes a transaction id.
  Status ProbeWrite(const Context& ctx) override;
  Status Close() override;
  std::string_view Driver() const override { return "postgres"; }

  struct Impl;

 private:
  explicit PgPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Reads the ISO text of a timestamp with or without zone as PostgreSQL
// writes it: "2024-05-01 10:00:00.123456+00", "... +05:30", "...+05:30:15",
// with "T" accepted in place of the blank and an optional " BC"; a text
// without offset is taken as UTC. "infinity" and "-infinity" are refused.
Result<Time> ParsePgTimestamp(std::string_view text);

// Decodes bytea hex output ("\x00ff").
Result<std::string> DecodePgBytea(std::string_view text);

}  // namespace qmhub::dbutil
