#pragma once

// One server owns the places it keeps its data in, for as long as it runs:
//
//  - every directory the server keeps its own files in holds the lock file
//    qmhub-server.lock (owner-only, the holder's pid inside), locked with
//    flock by the running server; a second server on the same directory
//    refuses to start, naming the directory and the holder's pid. The kernel
//    drops the lock when its holder ends, however it ends (kill -9
//    included), so a stale file never blocks the next start;
//  - a server without clustering on PostgreSQL holds a session advisory
//    lock of the database (and search-path schema) it keeps its records
//    in, on a connection of its own; a second standalone server on the same
//    database refuses to start. Members of a cluster share their database
//    by design and take no such lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::config {
struct Config;
}  // namespace qmhub::config

namespace qmhub::app {

// The lock file's name inside each directory.
inline constexpr std::string_view kDataLockFile = "qmhub-server.lock";

// Another server holds a lock this one needs.
inline const Sentinel kErrDataInUse{"server: data in use"};

// The directories the server keeps its own files in under cfg, each once
// (made absolute and normal): the SQLite database's directory, the
// outbound webhooks' "data" directory, the embedded broker's JetStream
// store and the cluster's member directory (member-id, the embedded etcd's
// data), for the parts that are on. Not the identity provider's storage:
// that directory holds the CA's files and nothing else (with the defaults
// it lies in the locked ./data); an encrypted secrets file holds a lock of
// its own beside it.
std::vector<std::string> DataDirectories(const config::Config& cfg);

// The held locks; dropping the object releases them.
class DataLocks {
 public:
  DataLocks();
  ~DataLocks();
  DataLocks(const DataLocks&) = delete;
  DataLocks& operator=(const DataLocks&) = delete;

  // Locks dir (made with mode 0750 when missing; one that cannot be made
  // is left to the part that needs it, which then fails): fails wrapping
  // kErrDataInUse, "server: data in use: data directory <dir> is held by
  // another server (pid <pid> holds <dir>/qmhub-server.lock); ...", while
  // another process holds it, or with the file system's error.
  Status LockDirectory(const std::string& dir);

  // Takes the standalone server's lock of the PostgreSQL database dsn
  // reaches (with its search path) on a session of its own, held until
  // this object goes. Fails wrapping kErrDataInUse while another server
  // holds it, naming the holder's backend pid and address where the
  // database tells them. A session the database ended (a restart of the
  // database) loses the lock with it: every kKeepInterval a new session
  // takes it again, and log says so when another server has it by then.
  Status LockPostgres(const Context& ctx, const std::string& dsn, const logging::Logger& log);

  static constexpr Duration kKeepInterval = 10 * kSecond;

  // The directories locked so far.
  const std::vector<std::string>& Directories() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmhub::app
