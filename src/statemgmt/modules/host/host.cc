/*
 * Resolves accounts, batches flushes and replaces files for modules that change a host. An account
 * look-up passes from AccountsFor to the run's memo in the context, and from there to the system
 * calls or the parsed passwd and group files; without a memo the caller gets the database itself.
 * Flushes use the same pattern: the context carries a batch, DeferSync adds to it and FlushRunSync
 * empties it. Both run objects are held through a shared_ptr and guard their state with a mutex,
 * so concurrent callers can share them. The context must be prepared with WithRunAccounts and
 * WithRunSync before modules receive it.
 */
#include "statemgmt/modules/host/host.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "kit/encoding.h"
#include "kit/files.h"
#include "kit/ids.h"
#include "kit/text.h"

namespace qmhub::statemgmt::host {

// O_CLOEXEC is added whatever the caller passes, so a program started while the descriptor is open
// does not inherit it. The mode matters when the flags create a file, and the umask still narrows
// it.
int FileOps::Open(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}
ssize_t FileOps::Write(int fd, const void* data, size_t n) { return ::write(fd, data, n); }
int FileOps::Fsync(int fd) { return ::fsync(fd); }
int FileOps::Close(int fd) { return ::close(fd); }
int FileOps::Chmod(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode); }
int FileOps::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}
int FileOps::Remove(const std::string& path) { return ::unlink(path.c_str()); }
int FileOps::Mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int FileOps::Symlink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str());
}
// Changes a link itself rather than the file it points to, unlike Chmod above, which follows
// links.
int FileOps::Lchown(const std::string& path, uid_t uid, gid_t gid) {
  return ::lchown(path.c_str(), uid, gid);
}

// Joins root and path with one slash between them: root "/srv/t/" and "/etc/passwd" give
// "/srv/t/etc/passwd", and "etc/passwd" gives the same. With an empty root or "/" the path comes
// back unchanged, so a relative one stays relative there.
std::string Host::Path(std::string_view fixed) const {
  if (root.empty() || root == "/") return std::string(fixed);
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!fixed.starts_with('/')) out += '/';
  out += fixed;
  return out;
}

namespace {

Error unknownUser(std::string_view what) {
  return Errorf("{} {}", kErrUnknownUser, what);
}
Error unknownGroup(std::string_view what) {
  return Errorf("{} {}", kErrUnknownGroup, what);
}

// The getpw*/getgr* reentrant calls want a buffer whose size they may ask
// to grow; the loops below double it until the record fits.
class SystemDB : public Accounts {
 public:
  Result<UserEntry> UserByName(std::string_view name) const override {
    // The C call needs a terminated string, which a string_view does not promise. The copy also
    // serves as the name in the error text.
    std::string n(name);
    return user([&](passwd* pw, char* buf, size_t len, passwd** out) {
      return ::getpwnam_r(n.c_str(), pw, buf, len, out);
    }, n);
  }
  Result<UserEntry> UserByID(uid_t uid) const override {
    return user([&](passwd* pw, char* buf, size_t len, passwd** out) {
      return ::getpwuid_r(uid, pw, buf, len, out);
    }, std::to_string(uid));
  }
  Result<GroupEntry> GroupByName(std::string_view name) const override {
    std::string n(name);
    return group([&](struct group* gr, char* buf, size_t len, struct group** out) {
      return ::getgrnam_r(n.c_str(), gr, buf, len, out);
    }, n);
  }
  Result<GroupEntry> GroupByID(gid_t gid) const override {
    return group([&](struct group* gr, char* buf, size_t len, struct group** out) {
      return ::getgrgid_r(gid, gr, buf, len, out);
    }, std::to_string(gid));
  }
  Result<std::vector<gid_t>> GroupList(std::string_view user, gid_t gid) const override {
    std::string n(user);
    std::vector<gid_t> groups(32);
    for (;;) {
      // On entry count is the room in groups; on return it is the number of groups found or
      // needed. A user in 40 groups fails the first call with 32 slots, count becomes 40 and the
      // second call succeeds. If the call fails without asking for more room, the size doubles to
      // 64, so that each retry has a larger buffer than the last.
      int count = static_cast<int>(groups.size());
      if (::getgrouplist(n.c_str(), gid, groups.data(), &count) >= 0) {
        groups.resize(static_cast<size_t>(count));
        return groups;
      }
      if (static_cast<size_t>(count) <= groups.size()) count = static_cast<int>(groups.size()) * 2;
      groups.resize(static_cast<size_t>(count));
    }
  }

 private:
  // The buffer loop behind both user look-ups. The callable supplies the reentrant call to make,
  // and what is the name or id to show in errors.
  template <class F>
  static Result<UserEntry> user(F call, const std::string& what) {
    std::vector<char> buf(1024);
    for (;;) {
      passwd pw{};
      passwd* out = nullptr;
      int rc = call(&pw, buf.data(), buf.size(), &out);
      // The buffer grows from 1024 bytes by doubling up to 1 MiB (1 << 20). ERANGE at that size is
      // not retried and is reported as an error below, which bounds the loop.
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0) return Unexpected(Errorf("user {}: {}", what, ErrnoText(rc)));
      // A zero return without a record means the name or id is not there. Only this case wraps
      // kErrUnknownUser, so callers can tell an absent user from a database that could not be
      // read.
      if (out == nullptr) return Unexpected(unknownUser(what));
      // The strings in pw point into buf, so they must be copied into the entry before buf goes
      // away. Null home, shell and full-name fields become empty strings.
      return UserEntry{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : "",
                       pw.pw_shell ? pw.pw_shell : "", pw.pw_gecos ? pw.pw_gecos : ""};
    }
  }
  template <class F>
  static Result<GroupEntry> group(F call, const std::string& what) {
    std::vector<char> buf(1024);
    for (;;) {
      struct group gr {};
      struct group* out = nullptr;
      int rc = call(&gr, buf.data(), buf.size(), &out);
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0) return Unexpected(Errorf("group {}: {}", what, ErrnoText(rc)));
      if (out == nullptr) return Unexpected(unknownGroup(what));
      GroupEntry e{gr.gr_name, gr.gr_gid, {}};
      // The member list ends with a null pointer. The names live in buf, hence the copies.
      for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) e.members.emplace_back(*m);
      return e;
    }
  }
};

// Keeps empty fields, so positions stay fixed: "a::b" gives "a", "" and "b", a trailing colon adds
// an empty last field, and an empty line gives one empty field.
std::vector<std::string> splitColon(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = line.find(':', start);
    out.emplace_back(line.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// Accepts plain decimal digits that fill the whole field. "12x", "-1", " 7", an empty field and a
// number too large for unsigned all fail, and the callers then skip the line.
bool parseID(std::string_view s, unsigned* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Lines of name:x:id:... files; comments, blank and malformed lines skipped.
std::vector<std::vector<std::string>> readDB(const std::string& file, size_t min_fields) {
  std::vector<std::vector<std::string>> rows;
  // A file that cannot be opened yields no rows, so look-ups in it end as an unknown user or
  // group, not as a read error.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = splitColon(line);
    if (f.size() < min_fields) continue;
    rows.push_back(std::move(f));
  }
  return rows;
}

// Answers from the passwd and group files under root_. It keeps no parsed data, so its const
// look-ups share no changing state and need no lock.
class FileDB : public Accounts {
 public:
  explicit FileDB(std::string root) : root_(std::move(root)) {}

  Result<UserEntry> UserByName(std::string_view name) const override {
    return findUser([&](const UserEntry& u) { return u.name == name; }, name);
  }
  Result<UserEntry> UserByID(uid_t uid) const override {
    return findUser([&](const UserEntry& u) { return u.uid == uid; }, std::to_string(uid));
  }
  Result<GroupEntry> GroupByName(std::string_view name) const override {
    return findGroup([&](const GroupEntry& g) { return g.name == name; }, name);
  }
  Result<GroupEntry> GroupByID(gid_t gid) const override {
    return findGroup([&](const GroupEntry& g) { return g.gid == gid; }, std::to_string(gid));
  }
  Result<std::vector<gid_t>> GroupList(std::string_view user, gid_t gid) const override {
    std::vector<gid_t> out{gid};
    for (const auto& g : groups()) {
      // The primary group already stands first in the list. Without this skip it would appear
      // twice for a user also named as its member.
      if (g.gid == gid) continue;
      for (const auto& m : g.members) {
        if (m == user) {
          out.push_back(g.gid);
          break;
        }
      }
    }
    return out;
  }

 private:
  std::string file(std::string_view name) const {
    // A throwaway Host is built just to apply the same root joining as Host::Path; its other
    // members stay unset.
    Host h;
    h.root = root_;
    return h.Path(name);
  }
  std::vector<UserEntry> users() const {
    std::vector<UserEntry> out;
    for (auto& f : readDB(file("/etc/passwd"), 7)) {
      unsigned uid = 0, gid = 0;
      if (!parseID(f[2], &uid) || !parseID(f[3], &gid)) continue;
      // The entry's order differs from the file's: the line has the full name at 4, home at 5 and
      // shell at 6, while UserEntry takes home, shell and then the full name.
      out.push_back(UserEntry{f[0], uid, gid, f[5], f[6], f[4]});
    }
    return out;
  }
  std::vector<GroupEntry> groups() const {
    std::vector<GroupEntry> out;
    for (auto& f : readDB(file("/etc/group"), 4)) {
      unsigned gid = 0;
      if (!parseID(f[2], &gid)) continue;
      GroupEntry g{f[0], gid, {}};
      std::string_view members = f[3];
      // Splits the member field at commas and drops empty names: "ana,,bo" gives ana and bo, and
      // an empty field gives a group without members.
      while (!members.empty()) {
        size_t p = members.find(',');
        auto m = members.substr(0, p);
        if (!m.empty()) g.members.emplace_back(m);
        if (p == std::string_view::npos) break;
        members.remove_prefix(p + 1);
      }
      out.push_back(std::move(g));
    }
    return out;
  }
  template <class P>
  Result<UserEntry> findUser(P pred, std::string_view what) const {
    // The first matching line wins when a name or id occurs twice. The whole file is parsed before
    // the search starts.
    for (auto& u : users()) {
      if (pred(u)) return u;
    }
    return Unexpected(unknownUser(what));
  }
  template <class P>
  Result<GroupEntry> findGroup(P pred, std::string_view what) const {
    for (auto& g : groups()) {
      if (pred(g)) return g;
    }
    return Unexpected(unknownGroup(what));
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<const Accounts> SystemAccounts() {
  // Built on first use and shared from then on. Because callers get the same pointer each time,
  // RunAccounts can find one memo for the system databases by address.
  static const auto db = std::make_shared<const SystemDB>();
  return db;
}

std::shared_ptr<const Accounts> FileAccounts(std::string root) {
  return std::make_shared<const FileDB>(std::move(root));
}

namespace {

// What identifies one version of a file: a replaced or rewritten file
// differs in at least one of these.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static FileStamp Of(const std::string& path) {
    FileStamp s;
    struct stat st {};
    // stat follows links, so a linked file is judged by its target. On failure the defaults stay:
    // two missing files compare equal, and a missing one differs from one that exists.
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
  }
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// One database's answers for one run. Failed look-ups are kept too (a file
// owned by an id without a name is asked about once), until the file they
// came from changes.
class MemoAccounts final : public Accounts {
 public:
  MemoAccounts(std::shared_ptr<const Accounts> base, const Host& h)
      : base_(std::move(base)), passwd_(h.Path("/etc/passwd")), group_(h.Path("/etc/group")) {}

  Result<UserEntry> UserByName(std::string_view name) const override {
    // The lock is held through the base look-up, so two threads asking for the same name cause one
    // query. The result is returned by value, which keeps it valid when a later call clears the
    // map.
    std::lock_guard lk(mu_);
    freshen();
    auto it = users_by_name_.find(name);
    if (it != users_by_name_.end()) return it->second;
    auto r = base_->UserByName(name);
    users_by_name_.emplace(std::string(name), r);
    return r;
  }
  Result<UserEntry> UserByID(uid_t uid) const override {
    std::lock_guard lk(mu_);
    freshen();
    auto it = users_by_id_.find(uid);
    if (it != users_by_id_.end()) return it->second;
    auto r = base_->UserByID(uid);
    users_by_id_.emplace(uid, r);
    return r;
  }
  Result<GroupEntry> GroupByName(std::string_view name) const override {
    std::lock_guard lk(mu_);
    freshen();
    auto it = groups_by_name_.find(name);
    if (it != groups_by_name_.end()) return it->second;
    auto r = base_->GroupByName(name);
    groups_by_name_.emplace(std::string(name), r);
    return r;
  }
  Result<GroupEntry> GroupByID(gid_t gid) const override {
    std::lock_guard lk(mu_);
    freshen();
    auto it = groups_by_id_.find(gid);
    if (it != groups_by_id_.end()) return it->second;
    auto r = base_->GroupByID(gid);
    groups_by_id_.emplace(gid, r);
    return r;
  }
  // Membership lists are not kept: few modules ask, and they depend on
  // both files.
  Result<std::vector<gid_t>> GroupList(std::string_view user, gid_t gid) const override {
    return base_->GroupList(user, gid);
  }

 private:
  // Forgets what came from a file that changed since it was read.
  void freshen() const {
    // Callers must hold mu_. The stamp is taken before base_ reads the file: if the file changes
    // in between, the kept stamp is older than the answer and the next look-up asks again.
    // Stamping after the read could pair an old answer with a new stamp and keep it.
    const FileStamp p = FileStamp::Of(passwd_);
    if (!(p == passwd_stamp_)) {
      users_by_name_.clear();
      users_by_id_.clear();
      passwd_stamp_ = p;
    }
    const FileStamp g = FileStamp::Of(group_);
    // Each file clears just its own maps, so adding a group leaves the remembered users in place.
    if (!(g == group_stamp_)) {
      groups_by_name_.clear();
      groups_by_id_.clear();
      group_stamp_ = g;
    }
  }

  std::shared_ptr<const Accounts> base_;
  std::string passwd_;
  std::string group_;
  mutable std::mutex mu_;
  mutable FileStamp passwd_stamp_;
  mutable FileStamp group_stamp_;
  // The transparent comparison lets find take a string_view without building a string for each
  // hit.
  mutable std::map<std::string, Result<UserEntry>, std::less<>> users_by_name_;
  mutable std::map<uid_t, Result<UserEntry>> users_by_id_;
  mutable std::map<std::string, Result<GroupEntry>, std::less<>> groups_by_name_;
  mutable std::map<gid_t, Result<GroupEntry>> groups_by_id_;
};

// The memos of one run, one per database and root.
class RunAccounts {
 public:
  std::shared_ptr<const Accounts> For(const Host& h) {
    std::lock_guard lk(mu_);
    // The address is a sound key because the memo holds a shared_ptr to the same database, so the
    // address cannot be reused while its entry exists. The root is part of the key because it
    // decides which files the memo watches.
    auto key = std::make_pair(h.accounts.get(), h.root);
    auto it = memos_.find(key);
    if (it != memos_.end()) return it->second;
    auto memo = std::make_shared<const MemoAccounts>(h.accounts, h);
    memos_.emplace(std::move(key), memo);
    return memo;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<const Accounts*, std::string>, std::shared_ptr<const Accounts>> memos_;
};

const ContextKey<std::shared_ptr<RunAccounts>> kRunAccountsKey{"statemgmt_run_accounts"};

}  // namespace

Context WithRunAccounts(const Context& ctx) {
  return WithValue(ctx, kRunAccountsKey, std::make_shared<RunAccounts>());
}

std::shared_ptr<const Accounts> AccountsFor(const Context& ctx, const Host& host) {
  // A host without a database must leave here: a memo over a null base would fail at its first
  // look-up.
  if (!host.accounts) return host.accounts;
  const auto* run = ctx.Value(kRunAccountsKey);
  if (run == nullptr || !*run) return host.accounts;
  return (*run)->For(host);
}

namespace {

// The files and directories one run created, with the operations to flush
// them through.
class RunSync {
 public:
  void Add(const std::shared_ptr<FileOps>& ops, const std::string& path) {
    std::string dir = ".";
    // The directory is the part before the last slash: "/etc/motd" gives "/etc", "/motd" gives "/"
    // and a bare "motd" gives ".".
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
      dir = slash == 0 ? "/" : path.substr(0, slash);
    }
    std::lock_guard lk(mu_);
    files_.push_back({ops, path});
    // Many files in one directory queue it once. Files are queued without such a check, and Flush
    // drops their repeats.
    if (dirs_seen_.insert(dir).second) dirs_.push_back({ops, std::move(dir)});
  }

  Status Flush() {
    std::vector<Entry> files, dirs;
    {
      // The batch is taken out under the lock and flushed without it, so slow disk writes do not
      // block Add. What is added meanwhile waits for the next Flush.
      std::lock_guard lk(mu_);
      files.swap(files_);
      dirs.swap(dirs_);
      dirs_seen_.clear();
    }
    Status first = Ok();
    auto note = [&](Status st) {
      // A Status is true on success, so this keeps the first failure and lets the loops go on.
      if (first && !st) first = std::move(st);
    };
    // A directory made by the run is also the directory of its files:
    // flushed once.
    std::set<std::string, std::less<>> done;
    for (const auto& f : files) {
      // A link at the path is refused rather than followed. Files go before directories, so a name
      // is not made durable ahead of its content.
      if (done.insert(f.path).second) note(flushOne(f, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    }
    for (const auto& d : dirs) {
      if (done.insert(d.path).second) note(flushOne(d, O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    }
    return first;
  }

 private:
  struct Entry {
    std::shared_ptr<FileOps> ops;
    std::string path;
  };
  static Status flushOne(const Entry& e, int flags) {
    int fd = e.ops->Open(e.path, flags, 0);
    if (fd < 0) return Unexpected(Errorf("flush {}: {}", e.path, PathError("open", e.path, errno)));
    if (e.ops->Fsync(fd) != 0) {
      // Close may change errno, so the cause is saved first.
      const int err = errno;
      e.ops->Close(fd);
      return Unexpected(Errorf("flush {}: {}", e.path, PathError("fsync", e.path, err)));
    }
    e.ops->Close(fd);
    return Ok();
  }

  std::mutex mu_;
  std::vector<Entry> files_;
  std::vector<Entry> dirs_;
  std::set<std::string, std::less<>> dirs_seen_;
};

const ContextKey<std::shared_ptr<RunSync>> kRunSyncKey{"statemgmt_run_sync"};

}  // namespace

Context WithRunSync(const Context& ctx) {
  return WithValue(ctx, kRunSyncKey, std::make_shared<RunSync>());
}

bool InRunSync(const Context& ctx) {
  const auto* run = ctx.Value(kRunSyncKey);
  return run != nullptr && *run != nullptr;
}

bool DeferSync(const Context& ctx, const std::shared_ptr<FileOps>& ops, const std::string& path) {
  const auto* run = ctx.Value(kRunSyncKey);
  // Without ops there would be nothing to flush through later, so that case is refused as if there
  // were no run.
  if (run == nullptr || !*run || !ops) return false;
  (*run)->Add(ops, path);
  return true;
}

Status FlushRunSync(const Context& ctx) {
  const auto* run = ctx.Value(kRunSyncKey);
  if (run == nullptr || !*run) return Ok();
  return (*run)->Flush();
}

std::shared_ptr<const Host> SystemHost() {
  static const std::shared_ptr<const Host> host = [] {
    auto h = std::make_shared<Host>();
    h->accounts = SystemAccounts();
    h->random = [](void* buf, size_t n) { return FillRandom(buf, n); };
    h->files = std::make_shared<FileOps>();
    return std::shared_ptr<const Host>(std::move(h));
  }();
  return host;
}

std::shared_ptr<Host> RootedHost(std::string root) {
  auto h = std::make_shared<Host>(*SystemHost());
  // The root is copied here and moved into the host afterwards; the reverse order would hand
  // FileAccounts a moved-from string.
  h->accounts = FileAccounts(root);
  h->files = std::make_shared<FileOps>();
  h->root = std::move(root);
  return h;
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                   const ReplaceOptions& opts) {
  AtomicReplaceOptions o;
  o.temp_suffix = opts.temp_suffix;
  o.owner = opts.owner;
  o.group = opts.group;
  o.parent_mode = opts.parent_mode;
  return AtomicReplace(path, data, mode, o);
}

Status ReplaceFileAt(int dirfd, const std::string& dir, const std::string& name,
                     std::string_view data, mode_t mode, const ReplaceAtOptions& opts) {
  auto rnd = RandomBytes(8);
  if (!rnd) return Unexpected(rnd.error());
  // Eight random bytes become 16 hex digits, so "keys" gets a temporary such as
  // ".keys.0123456789abcdef.quillmar.tmp" by default.
  const std::string tmp = "." + name + "." + HexEncode(*rnd) + opts.temp_suffix;
  const std::string tmpPath = dir + "/" + tmp;
  // Created with 0600 so that others cannot read the content while it is written; the requested
  // mode follows once the data is in place.
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("write tmp: {}", PathError("create", tmpPath, errno)));
  // Serves the steps at which fd is still open. The caller builds the error before this runs, so
  // the cleanup calls cannot alter the errno it reports.
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Unexpected(std::move(e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("write tmp: {}", PathError("write", tmpPath, errno)));
    }
    // A write may take fewer bytes than offered, so the loop goes on from the new offset; an
    // interrupted write is repeated.
    off += static_cast<size_t>(n);
  }
  // fchmod is not narrowed by the umask, unlike the mode given at creation.
  if (::fchmod(fd, mode) != 0) return fail(Errorf("chmod tmp: {}", PathError("chmod", tmpPath, errno)));
  if (opts.prepare) {
    if (auto st = opts.prepare(fd, tmpPath); !st) return fail(st.error());
  }
  // Flushed after the mode change and prepare, and before the rename, so that a crash cannot leave
  // the target name on a file whose data never reached the disk.
  if (::fsync(fd) != 0) return fail(Errorf("write tmp: {}", PathError("fsync", tmpPath, errno)));
  if (::close(fd) != 0) {
    fd = -1;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Unexpected(Errorf("write tmp: {}", PathError("close", tmpPath, errno)));
  }
  // Both names resolve against dirfd, so the rename stays in the opened directory even if its path
  // is moved or replaced meanwhile.
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Unexpected(Errorf("rename {} → {}: {}", tmpPath, dir + "/" + name, ErrnoText(e)));
  }
  (void)::fsync(dirfd);
  return Ok();
}

}  // namespace qmhub::statemgmt::host
