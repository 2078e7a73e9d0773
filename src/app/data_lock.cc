#include "app/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "config/config.h"
#include "dbutil/postgres.h"
#include "kit/files.h"
#include "kit/text.h"

namespace qmhub::app {
namespace {

// The outbound webhooks keep their store and consumer name here, relative
// to the working directory.
constexpr std::string_view kWebhookDataDir = "data";

// The first key of the standalone server's advisory lock ("qmhb"); the
// second is the hash of the schema its records are in.
constexpr int32_t kAdvisoryLockClass = 0x716d6862;

std::string normalDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) p = dir;
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string parentDir(const std::string& file) {
  std::string dir = std::filesystem::path(file).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

// The pid written in a lock file, when it reads as one.
std::optional<long> holderPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  auto pid = ParseInt(TrimSpace(std::string_view(buf, static_cast<size_t>(n))), 10, 32);
  if (!pid || *pid <= 0) return std::nullopt;
  return static_cast<long>(*pid);
}

}  // namespace

std::vector<std::string> DataDirectories(const config::Config& cfg) {
  std::vector<std::string> dirs;
  auto add = [&dirs](const std::string& dir) {
    if (dir.empty()) return;
    std::string d = normalDir(dir);
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  if (auto store = cfg.Storage.ToStateConfig();
      store && store->Backend == state::kBackendSQLite && !store->SQLite.Path.empty() &&
      store->SQLite.Path != ":memory:" && !store->SQLite.Path.starts_with("file:")) {
    add(parentDir(store->SQLite.Path));
  }
  if (cfg.Webhook.Outbound.Enabled) add(std::string(kWebhookDataDir));
  if (cfg.NATS.Mode == "embedded" && cfg.NATS.JetStream.Enabled) add(cfg.NATS.JetStream.StoreDir);
  if (cfg.Cluster.Enabled) add(cfg.Cluster.Etcd.DataDir);
  return dirs;
}

// Takes the lock unless this session holds it already; true while this
// session holds it.
constexpr std::string_view kTakeLock =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_locks WHERE pid = pg_backend_pid() AND "
    "locktype = 'advisory' AND granted AND classid = ($1::int4)::oid AND "
    "objid = (hashtext(current_schema()))::oid AND objsubid = 2) THEN true "
    "ELSE pg_try_advisory_lock($1::int4, hashtext(current_schema())) END, "
    "current_database(), current_schema()";

struct DataLocks::Impl {
  std::vector<int> fds;
  std::vector<std::string> dirs;
  std::shared_ptr<dbutil::PgPool> pg;  // the session holding the advisory lock
  std::jthread keeper;                 // takes the lock again on a new session
};

DataLocks::DataLocks() : impl_(std::make_unique<Impl>()) {}

DataLocks::~DataLocks() {
  if (impl_->keeper.joinable()) {
    impl_->keeper.request_stop();
    impl_->keeper.join();
  }
  if (impl_->pg) (void)impl_->pg->Close();
  // Closing the descriptor drops the lock. The file stays: removing it
  // would race with a server that has just opened it to lock it.
  for (int fd : impl_->fds) ::close(fd);
}

const std::vector<std::string>& DataLocks::Directories() const { return impl_->dirs; }

Status DataLocks::LockDirectory(const std::string& dir) {
  const std::string d = normalDir(dir);
  if (std::find(impl_->dirs.begin(), impl_->dirs.end(), d) != impl_->dirs.end()) return Ok();
  // A directory that cannot be made holds nothing of another server's; the
  // part that needs it fails with its own error.
  if (!MakeDirs(d, 0750)) return Ok();
  const std::string path = d + "/" + std::string(kDataLockFile);
  // Not inherited by the broker or etcd children: the lock is this
  // process's alone and ends with it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Unexpected(PathError("lock", path, err));
    }
    const std::optional<long> pid = holderPid(fd);
    ::close(fd);
    const std::string holder = pid ? fmt::format("pid {}", *pid) : std::string("a process");
    return Unexpected(
        Errorf("{}: data directory {} is held by another server ({} holds {}); "
               "stop it, or give this server a data directory of its own",
               kErrDataInUse, d, holder, path));
  }
  // Owner-only, and the holder's pid for whoever finds it held.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return Unexpected(PathError("write", path, err));
  }
  impl_->fds.push_back(fd);
  impl_->dirs.push_back(d);
  return Ok();
}

Status DataLocks::LockPostgres(const Context& ctx, const std::string& dsn,
                               const logging::Logger& log) {
  if (impl_->pg) return Ok();
  // One connection, kept open and idle for as long as the server runs: the
  // session lock lives as long as it does.
  auto pool = dbutil::PgPool::Open(dsn, {.max_open = 1, .max_idle = 1, .max_life = Duration{0}});
  if (!pool) return Unexpected(Wrap(pool.error(), "database lock"));
  const dbutil::Args key{int64_t{kAdvisoryLockClass}};
  auto row = (*pool)->QueryRow(ctx, kTakeLock, key);
  if (!row) {
    (void)(*pool)->Close();
    return Unexpected(Wrap(row.error(), "database lock"));
  }
  bool locked = false;
  std::string database, schema;
  if (auto st = row->Scan(&locked, &database, &schema); !st) {
    (void)(*pool)->Close();
    return Unexpected(Wrap(st.error(), "database lock"));
  }
  if (!locked) {
    // Who holds it, as far as this role may see.
    std::string holder = "another session";
    auto who = (*pool)->Query(
        ctx,
        "SELECT l.pid, COALESCE(host(a.client_addr), 'local') FROM pg_locks l "
        "LEFT JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = 'advisory' "
        "AND l.granted AND l.database = (SELECT oid FROM pg_database WHERE datname = "
        "current_database()) AND l.classid = ($1::int4)::oid "
        "AND l.objid = (hashtext(current_schema()))::oid AND l.objsubid = 2",
        key);
    if (who && !who->empty()) {
      int64_t pid = 0;
      std::string addr;
      if ((*who)[0].Scan(&pid, &addr)) {
        holder = fmt::format("the session of backend pid {} from {}", pid, addr);
      }
    }
    (void)(*pool)->Close();
    return Unexpected(Errorf(
        "{}: PostgreSQL database {} (schema {}) is held by another server without clustering "
        "({} holds its server lock); two standalone servers on one database take each other's "
        "work: stop the other one, or run both as members of a cluster",
        kErrDataInUse, Quote(database), Quote(schema), holder));
  }
  impl_->pg = std::move(*pool);
  impl_->keeper = std::jthread([pg = impl_->pg, key, log](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    bool lost = false;  // said once, until it is held again
    for (;;) {
      {
        std::unique_lock lk(mu);
        (void)cv.wait_for(lk, stop, std::chrono::nanoseconds(kKeepInterval), [] { return false; });
        if (stop.stop_requested()) return;
      }
      auto [c, release] = WithTimeout(Context::Background(), kKeepInterval);
      auto row = pg->QueryRow(c, kTakeLock, key);
      release();
      bool held = false;
      std::string database, schema;
      // Not answered: the database is away, and so is every other server's
      // lock; the next round takes it on a new session.
      if (!row || !row->Scan(&held, &database, &schema)) continue;
      if (held) {
        if (lost) log.Info("database lock held again");
        lost = false;
      } else if (!lost) {
        lost = true;
        log.Error("database lock lost: another server without clustering holds it on this database",
                  logging::Str("database", database), logging::Str("schema", schema));
      }
    }
  });
  return Ok();
}

}  // namespace qmhub::app
