#include "nats/embedded.h"

#include <fcntl.h>
#include <netdb.h>
#include <dirent.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "kit/files.h"
#include "kit/json_value.h"
#include "kit/supervisor.h"
#include "kit/text.h"

namespace qmhub::nats {

namespace {

constexpr Duration kReadyWait = 10 * kSecond;

constexpr std::string_view kRuntimePrefix = "qmhub-nats-";
// Held (flock, exclusive) by the server that made the directory for as long
// as its broker may use it. The broker dies with the server (parent-death
// signal SIGKILL), so a free lock means both are gone.
constexpr std::string_view kLockName = "lock";
constexpr std::string_view kConfName = "nats-server.conf";
constexpr std::string_view kConfHeader =
    "# Written by qmhub-server at every start of its embedded broker.\n";

struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
};

// A double-quoted string of the broker's configuration language.
std::string confString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool isIPv6(std::string_view host) { return host.find(':') != std::string_view::npos; }

std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// One connection attempt: connects within a short time and reads the first
// protocol line. Anything unexpected counts as "not ready".
bool answersWithServerName(const std::string& host, int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    auto closer = std::unique_ptr<int, void (*)(int*)>(&fd, [](int* f) { ::close(*f); });
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) continue;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) != 1) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    std::string line;
    auto until = Context::Clock::now() + std::chrono::seconds(1);
    while (line.find('\n') == std::string::npos && line.size() < 64 * 1024) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now());
      if (left.count() <= 0) break;
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    auto nl = line.find('\n');
    if (nl == std::string::npos || !line.starts_with("INFO ")) continue;
    auto info = ParseJSON(std::string_view(line).substr(5, nl - 5));
    if (!info || !info->is_object()) continue;
    auto it = info->find("server_name");
    if (it != info->end() && it->is_string() && it->get<std::string>() == kEmbeddedServerName) {
      return true;
    }
  }
  return false;
}

// Whether the broker with this pid has written its ports file, which it does
// once its client listener is up. Tells our child apart from another broker
// that might answer on the same port.
bool wrotePortsFile(const std::string& dir, pid_t pid) {
  const std::string suffix = "_" + std::to_string(pid) + ".ports";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().ends_with(suffix)) return true;
  }
  return false;
}

// The pid in a ports file's name ("<program>_<pid>.ports"), 0 when none.
pid_t portsFilePid(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".ports")) continue;
    auto us = name.rfind('_');
    if (us == std::string::npos) continue;
    const std::string digits = name.substr(us + 1, name.size() - us - 1 - 6);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    if (pid > 0 && pid <= INT32_MAX) return static_cast<pid_t>(pid);
  }
  return 0;
}

// Whether dir (one of ours, by name and owner) is a leftover; when it is,
// *held keeps its lock while the caller removes it.
//  - With a lock file: a leftover when the lock can be taken.
//  - Without one (made before the lock existed, or being made right now; a
//    new directory gets its lock file already locked, before anything
//    else): a leftover only when it holds our configuration and the ports
//    file of a broker that is gone. Anything we cannot tell stays.
bool isLeftover(const std::string& dir, std::unique_ptr<FD>* held) {
  const std::string lock = dir + "/" + std::string(kLockName);
  auto fd = std::make_unique<FD>(::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd->fd >= 0) {
    if (::flock(fd->fd, LOCK_EX | LOCK_NB) != 0) return false;
    *held = std::move(fd);
    return true;
  }
  if (errno != ENOENT) return false;
  auto conf = ReadFile(dir + "/" + std::string(kConfName));
  if (!conf || !conf->starts_with(kConfHeader)) return false;
  const pid_t pid = portsFilePid(dir);
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the leftover run-time directories in parent; returns how many.
int64_t removeLeftovers(const std::string& parent, logging::Logger& log) {
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return 0;
  struct Closer {
    void operator()(DIR* p) const { ::closedir(p); }
  };
  std::unique_ptr<DIR, Closer> guard(d);
  std::vector<std::string> ours;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kRuntimePrefix)) ours.emplace_back(name);
  }
  const uid_t uid = ::geteuid();
  int64_t removed = 0;
  for (const auto& name : ours) {
    const std::string dir = parent + "/" + name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
    std::unique_ptr<FD> held;
    if (!isLeftover(dir, &held)) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      log.Warn("nats embedded server: cannot remove a leftover run-time directory",
               logging::Str("dir", dir), logging::Str("error", ec.message()));
      continue;
    }
    ++removed;
  }
  return removed;
}

// Makes the directory's lock file already locked: it is created and locked
// under another name and then renamed, so no other server ever finds it
// unlocked while this one lives.
Result<int> makeLock(const std::string& dir) {
  const std::string tmp = dir + "/" + std::string(kLockName) + ".new";
  const std::string lock = dir + "/" + std::string(kLockName);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(PathError("open", tmp, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return Unexpected(PathError("flock", tmp, e));
  }
  if (::rename(tmp.c_str(), lock.c_str()) != 0) {
    const int e = errno;
    ::close(fd);
    return Unexpected(PathError("rename", tmp, e));
  }
  return fd;
}

}  // namespace

Duration EmbeddedReadyWait(const Context& ctx) {
  auto left = ctx.Remaining();
  if (left && *left > Duration::zero() && *left < kReadyWait) return *left;
  return kReadyWait;
}

std::string EmbeddedConnectHost(const std::string& listen_host) {
  std::string h = stripBrackets(listen_host);
  if (h.empty() || h == "0.0.0.0") return "127.0.0.1";
  if (h == "::") return "::1";
  return h;
}

std::string RenderBrokerConfig(const EmbeddedOptions& o, const std::string& runtime_dir) {
  std::string c;
  c += kConfHeader;
  c += fmt::format("server_name: {}\n", confString(kEmbeddedServerName));
  c += fmt::format("host: {}\n", confString(stripBrackets(o.host)));
  c += fmt::format("port: {}\n", o.port);
  c += fmt::format("ports_file_dir: {}\n", confString(runtime_dir));
  if (o.max_connections > 0) c += fmt::format("max_connections: {}\n", o.max_connections);
  if (o.jetstream) {
    c += "jetstream {\n";
    if (!o.store_dir.empty()) c += fmt::format("  store_dir: {}\n", confString(o.store_dir));
    if (o.max_memory > 0) c += fmt::format("  max_memory_store: {}\n", o.max_memory);
    if (o.max_storage > 0) c += fmt::format("  max_file_store: {}\n", o.max_storage);
    c += "}\n";
  }
  if (!o.token.empty()) {
    c += fmt::format("authorization {{\n  token: ${}\n}}\n", kEmbeddedTokenEnv);
  } else if (!o.user_nkey.empty()) {
    c += fmt::format("authorization {{\n  users = [\n    {{ nkey: {} }}\n  ]\n}}\n",
                     confString(o.user_nkey));
  }
  return c;
}

struct EmbeddedBroker::Impl {
  std::string runtime_dir;
  int lock_fd = -1;  // released once the directory is gone
  std::unique_ptr<Supervisor> sup;
  // Set once the broker was ready, cleared by Shutdown: an exit in between
  // is one nobody asked for.
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);

  ~Impl() {
    armed->store(false);
    if (sup) {
      [[maybe_unused]] auto st = sup->Stop();
      sup.reset();
    }
    if (!runtime_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(runtime_dir, ec);
    }
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

EmbeddedBroker::EmbeddedBroker(EmbeddedOptions opts)
    : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  const std::string host = EmbeddedConnectHost(opts_.host);
  client_url_ = isIPv6(host) ? fmt::format("nats://[{}]:{}", host, opts_.port)
                             : fmt::format("nats://{}:{}", host, opts_.port);
}

EmbeddedBroker::~EmbeddedBroker() = default;

pid_t EmbeddedBroker::Pid() const { return impl_->sup ? impl_->sup->Pid() : 0; }
bool EmbeddedBroker::Running() const { return impl_->sup && impl_->sup->Running(); }

Result<std::unique_ptr<EmbeddedBroker>> EmbeddedBroker::Start(const Context& ctx,
                                                              EmbeddedOptions opts,
                                                              logging::Logger log) {
  const Duration wait = EmbeddedReadyWait(ctx);
  std::unique_ptr<EmbeddedBroker> b(new EmbeddedBroker(std::move(opts)));
  const EmbeddedOptions& o = b->opts_;

  std::string parent = o.runtime_parent;
  if (parent.empty()) {
    std::error_code ec;
    parent = std::filesystem::temp_directory_path(ec).string();
    if (ec) parent = "/tmp";
  }
  if (const int64_t n = removeLeftovers(parent, log); n > 0) {
    log.Info("nats embedded server: removed run-time directories of servers that ended",
             logging::Str("dir", parent), logging::Int("count", n));
  }
  std::string tmpl = parent + "/" + std::string(kRuntimePrefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Unexpected(Errorf("nats: new embedded server: {}", PathError("mkdtemp", tmpl, errno)));
  }
  b->impl_->runtime_dir = tmpl;
  auto lock = makeLock(tmpl);
  if (!lock) return Unexpected(Errorf("nats: new embedded server: {}", lock.error()));
  b->impl_->lock_fd = *lock;
  const std::string conf_path = tmpl + "/nats-server.conf";
  if (auto st = WriteFile(conf_path, RenderBrokerConfig(o, tmpl), 0600); !st) {
    return Unexpected(Errorf("nats: new embedded server: {}", st.error()));
  }

  SupervisorOptions so;
  so.name = "nats-server";
  so.program = o.program;
  so.args = {"-c", conf_path};
  if (!o.token.empty()) {
    // The broker parses a variable's value as configuration text, so the
    // token travels as a quoted string.
    so.extra_env.push_back(fmt::format("{}={}", kEmbeddedTokenEnv, confString(o.token)));
  }
  so.ready_timeout = wait;
  so.probe_interval = 50 * kMillisecond;
  so.stop_timeout = 10 * kSecond;
  auto pid_holder = std::make_shared<Supervisor*>(nullptr);
  const std::string host = EmbeddedConnectHost(o.host);
  const int64_t port = o.port;
  so.ready = [pid_holder, dir = tmpl, host, port] {
    Supervisor* s = *pid_holder;
    if (s == nullptr) return false;
    const pid_t pid = s->Pid();
    return pid > 0 && wrotePortsFile(dir, pid) && answersWithServerName(host, port);
  };
  if (o.on_exit) {
    so.on_exit = [armed = b->impl_->armed, cb = o.on_exit](const ExitInfo&) {
      if (armed->exchange(false)) cb();
    };
  }
  auto sup = Supervisor::New(std::move(so));
  if (!sup) return Unexpected(Errorf("nats: new embedded server: {}", sup.error()));
  *pid_holder = sup->get();
  b->impl_->sup = std::move(*sup);

  // The readiness wait is bounded by `wait` alone; cancelling ctx still ends
  // it early.
  auto [start_ctx, cancel] = WithCancel(WithoutCancel(ctx));
  auto relay = ctx.OnDone([c = cancel] { c(); });
  auto st = b->impl_->sup->Start(start_ctx);
  cancel();
  if (!st) {
    const Error cause = st.error();
    b->impl_->sup.reset();
    const bool never_ran =
        !Is(cause, kErrSupervisorExited) && !Is(cause, kErrSupervisorNotReady) && !ctx.Done();
    if (never_ran) {
      return Unexpected(Errorf("nats: new embedded server: {}", cause));
    }
    log.Warn("nats embedded server failed to start", logging::Err(cause));
    return Unexpected(Error(
        fmt::format("nats: embedded server not ready within {}", FormatDuration(wait)), {cause}));
  }
  b->impl_->armed->store(true);
  // It may have died between readiness and here.
  if (!b->impl_->sup->Running() && b->impl_->armed->exchange(false) && o.on_exit) o.on_exit();
  return b;
}

Status EmbeddedBroker::Shutdown(Context::Clock::time_point deadline) {
  impl_->armed->store(false);
  if (!impl_->sup) return Ok();
  auto st = impl_->sup->Stop(deadline);
  return st;
}

}  // namespace qmhub::nats
