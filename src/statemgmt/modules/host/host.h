#pragma once

// The seams through which state modules reach the host they run on: the
// root under which fixed host paths resolve, the program search path, the
// account and group databases, the random source and the file operations a
// module performs. The server uses SystemHost(); tests build a Host over a
// temporary root with stand-in tools and failing file operations.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::statemgmt::host {

// Causes of a failed look-up of a name or id the database does not know.
inline const Sentinel kErrUnknownUser{"host: no such user"};
inline const Sentinel kErrUnknownGroup{"host: no such group"};

struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  // The full-name (GECOS) field as stored.
  std::string gecos{};
};

struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// The user and group databases. A name or id that is not there fails with
// an error wrapping kErrUnknownUser / kErrUnknownGroup.
class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual Result<UserEntry> UserByName(std::string_view name) const = 0;
  virtual Result<UserEntry> UserByID(uid_t uid) const = 0;
  virtual Result<GroupEntry> GroupByName(std::string_view name) const = 0;
  virtual Result<GroupEntry> GroupByID(gid_t gid) const = 0;
  // Every group the user belongs to, its primary group `gid` first.
  virtual Result<std::vector<gid_t>> GroupList(std::string_view user, gid_t gid) const = 0;
};

// The machine's own databases (getpwnam_r and friends).
std::shared_ptr<const Accounts> SystemAccounts();
// The passwd and group files under a root (root + "/etc/passwd", root +
// "/etc/group"), read at every look-up.
std::shared_ptr<const Accounts> FileAccounts(std::string root);

// The file operations through which modules change the host. Each has the
// contract of its system call: -1 (with errno set) on failure. The defaults
// make the calls; tests override one to fail it.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, size_t n);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Chmod(const std::string& path, mode_t mode);
  virtual int Rename(const std::string& from, const std::string& to);
  // Removes a file or a link (not a directory).
  virtual int Remove(const std::string& path);
  virtual int Mkdir(const std::string& path, mode_t mode);
  virtual int Symlink(const std::string& target, const std::string& link);
  virtual int Lchown(const std::string& path, uid_t uid, gid_t gid);
};

// Fills the buffer with cryptographic random bytes.
using RandomSource = std::function<Status(void* buf, size_t n)>;

struct Host {
  // Where the fixed host paths (/etc/..., /proc/..., /usr/share/zoneinfo)
  // live: "/" on the server, a temporary root in tests.
  std::string root = "/";
  // The program search path; unset: the server's PATH.
  std::optional<std::string> path;
  std::shared_ptr<const Accounts> accounts;
  RandomSource random;
  std::shared_ptr<FileOps> files;
  // The wall clock; unset: the real one. Tests set it to move time on.
  std::function<Time()> clock;

  // A fixed host path under the root: Path("/etc/hostname").
  std::string Path(std::string_view fixed) const;
  // The clock's time now.
  Time Now() const { return clock ? clock() : Time::Now(); }
};

// Account look-ups shared by the declarations of one run. The runner puts a
// run's memo into the context it hands to modules (WithRunAccounts), and a
// module asks AccountsFor(ctx, host) instead of reading host.accounts: the
// answers of each database then come from one reading per run instead of
// one per declaration. The memo watches the host's passwd and group files
// (size, inode, change and modification times, checked with one stat per
// look-up) and forgets what it read from a file that changed, so a run
// that adds a user and then a file owned by it finds the new user.
Context WithRunAccounts(const Context& ctx);
// The host's accounts as the run's memo answers them, or host.accounts
// itself outside a run (or when the host has none).
std::shared_ptr<const Accounts> AccountsFor(const Context& ctx, const Host& host);

// Files a run creates are made durable together at the run's end instead
// of one by one. The runner puts a run's batch into the context it hands to
// modules (WithRunSync); a module that creates a file that was not there
// writes and renames it without waiting for the disk and hands the path to
// the batch (DeferSync), and the runner calls FlushRunSync before it
// reports the run's end: every file of the batch is flushed, then every
// directory that gained an entry. Until then a crash may lose a new file
// (the host then lacks it, as before the run), but never an older file's
// content: a file that replaces another one is still flushed before its
// rename. Outside a run DeferSync refuses, and the module flushes at once.
Context WithRunSync(const Context& ctx);
// True inside a run that flushes its new files at its end.
bool InRunSync(const Context& ctx);
// Takes over the flush of a file just created at path (and of the
// directory holding its entry), through ops; false outside a run (the
// caller then flushes itself).
bool DeferSync(const Context& ctx, const std::shared_ptr<FileOps>& ops, const std::string& path);
// Flushes what the run's batch holds, files first, then directories; each
// is flushed once. The first failure is returned (the rest are still
// tried); the batch is empty afterwards. Nothing to do outside a run.
Status FlushRunSync(const Context& ctx);

// How a module replaces a host file it rewrites whole.
struct ReplaceOptions {
  // The temporary beside the target: "/etc/fstab.quillmar.tmp".
  std::string temp_suffix = ".quillmar.tmp";
  // The replaced file's owner and group; unset: the writer's.
  std::optional<uid_t> owner{};
  std::optional<gid_t> group{};
  // Missing parent directories are made with this mode; unset: the parent
  // must exist.
  std::optional<mode_t> parent_mode{};
};

// The one writer of rewritten host files, over the kit's AtomicReplace: the
// temporary is created exclusively without following a link, writers of one
// path wait for each other, and readers see the old text or the new one,
// never a mix. The file ends with exactly `mode`.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                   const ReplaceOptions& opts = {});

// The descriptor form of the writer, for a file in a directory that someone
// else may control (a user's ~/.ssh): the temporary is created exclusively
// under a random name in the directory `dirfd` names ("." + name + "." +
// random hex + temp_suffix; O_CREAT|O_EXCL|O_NOFOLLOW), written, set to
// exactly `mode` and handed to `prepare` (an ownership change, say) on its
// descriptor, flushed, then renamed over `name` with renameat. No step
// follows a link planted in the directory. `dir` names the directory in
// error texts only. Any failure removes the temporary.
struct ReplaceAtOptions {
  std::string temp_suffix = ".quillmar.tmp";
  std::function<Status(int fd, const std::string& tmpPath)> prepare{};
};
Status ReplaceFileAt(int dirfd, const std::string& dir, const std::string& name,
                     std::string_view data, mode_t mode, const ReplaceAtOptions& opts = {});

// The real machine: root "/", the server's PATH, the system databases, the
// kit's random source and the real file operations.
std::shared_ptr<const Host> SystemHost();
// A host over a root directory with the databases of its /etc files and
// otherwise what SystemHost has.
std::shared_ptr<Host> RootedHost(std::string root);

}  // namespace qmhub::statemgmt::host
