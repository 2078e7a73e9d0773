#include "kit/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace qmhub {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  std::string out = text != nullptr ? text : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  std::vector<Error> causes;
  switch (errnum) {
    case ENOENT:
      causes.emplace_back(kErrNotExist);
      break;
    case EEXIST:
      causes.emplace_back(kErrExist);
      break;
    case EACCES:
    case EPERM:
      causes.emplace_back(kErrPermission);
      break;
    default:
      break;
  }
  return Error(std::move(msg), std::move(causes));
}

namespace {

// Closes on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the result.
  int close() {
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

template <class WriteFn>
int writeAll(int fd, std::string_view data, WriteFn&& write_fn) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write_fn(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

std::string parentDir(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";  // "/" or "///"
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  auto keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

// Whether fd is the file that `name` currently names.
bool namesFile(int fd, const std::string& name) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::lstat(name.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Opens tmp exclusively and takes its lock. A leftover regular file whose
// lock is free belongs to no live writer (a writer locks its temporary from
// creation until after its rename or removal) and is removed; one that is
// locked is waited for. A writer that won the creation confirms, once it
// holds the lock, that the name is still its file: another writer may have
// judged it a leftover in the instant between creation and locking.
Result<int> createTemp(const std::string& path, const std::string& tmp, mode_t mode) {
  // Every lost round means another writer finished or took its turn, so the
  // bound only guards against a name that never settles.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (fd.get() >= 0) {
      if (int e = lockExclusive(fd.get()); e != 0) {
        int saved = e;
        ::unlink(tmp.c_str());
        return Unexpected(PathError("lock", tmp, saved));
      }
      if (!namesFile(fd.get(), tmp)) continue;  // removed under us: start again
      return fd.release();
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return Unexpected(PathError("open", tmp, errno));

    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Unexpected(PathError("stat", tmp, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return Unexpected(
          Errorf("replace {}: leftover temporary {} is not a regular file; remove it", path, tmp));
    }
    Fd old(::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.get() < 0) {
      if (errno == ENOENT || errno == EINTR) continue;
      return Unexpected(PathError("open", tmp, errno));
    }
    if (int e = lockExclusive(old.get()); e != 0) return Unexpected(PathError("lock", tmp, e));
    if (!namesFile(old.get(), tmp)) continue;  // renamed or replaced meanwhile
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      return Unexpected(PathError("remove", tmp, errno));
    }
  }
  return Unexpected(
      Errorf("replace {}: temporary {} keeps being taken by other writers", path, tmp));
}

}  // namespace

Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode,
                     const AtomicReplaceOptions& opts) {
  if (path.empty()) return Unexpected(PathError("open", path, ENOENT));
  const std::string dir = parentDir(path);
  if (opts.parent_mode) {
    if (auto st = MakeDirs(dir, *opts.parent_mode); !st) return st;
  }
  const std::string tmp = path + opts.temp_suffix;
  auto created = createTemp(path, tmp, mode);
  if (!created) return Unexpected(created.error());
  Fd fd(*created);

  // From here on the temporary exists and is ours; every failure removes it
  // (while the lock is still held) before reporting.
  auto fail = [&](Error err) -> Status {
    ::unlink(tmp.c_str());
    return Unexpected(std::move(err));
  };

  if (opts.owner || opts.group) {
    if (::fchown(fd.get(), opts.owner ? *opts.owner : static_cast<uid_t>(-1),
                 opts.group ? *opts.group : static_cast<gid_t>(-1)) != 0) {
      return fail(PathError("chown", tmp, errno));
    }
  }
  // After the owner change, which may clear set-id bits.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail(PathError("chmod", tmp, errno));
  int e = opts.write_fn ? writeAll(fd.get(), data, opts.write_fn)
                        : writeAll(fd.get(), data,
                                   [](int f, const void* b, size_t n) { return ::write(f, b, n); });
  if (e != 0) return fail(PathError("write", tmp, e));
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    return fail(Error(fmt::format("rename {} {}: {}", tmp, path, ErrnoText(saved)),
                      {PathError("rename", tmp, saved)}));
  }
  // The lock goes with the close; the name now belongs to the target.
  fd.close();
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return Ok();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(PathError("mkdir", path, ENOTDIR));
  }
  if (path.empty()) return Unexpected(PathError("mkdir", path, ENOENT));
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode & 07777) != 0) {
    int saved = errno;
    // Made by someone else meanwhile, or "a/b/." style names: fine if a
    // directory is there now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(PathError("mkdir", path, saved));
  }
  if (::chmod(path.c_str(), mode & 07777) != 0) return Unexpected(PathError("chmod", path, errno));
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Unexpected(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777));
  if (fd.get() < 0) return Unexpected(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  if ((st.st_mode & 07777) != (mode & 07777) && ::fchmod(fd.get(), mode & 07777) != 0) {
    return Unexpected(PathError("chmod", path, errno));
  }
  if (int e =
          writeAll(fd.get(), data, [](int f, const void* b, size_t n) { return ::write(f, b, n); });
      e != 0) {
    return Unexpected(PathError("write", path, e));
  }
  if (fd.close() != 0) return Unexpected(PathError("close", path, errno));
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> AbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Unexpected(Error(ec.message()));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace qmhub
