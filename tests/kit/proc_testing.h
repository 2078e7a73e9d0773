#pragma once

// Helpers shared by the tests: watching for a pid to be gone without racing
// its reaping, temporary directories and free TCP ports for child servers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qmhub::testing {

// Whether pid names a process that still runs: gone, or a zombie waiting for
// whoever inherited it, both count as not running.
inline bool ProcessRunning(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

// The state letter of /proc/PID/stat ('R', 'S', 'T', ...), or 0.
inline char ProcessState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// Stops pid with SIGSTOP and waits until the kernel shows it stopped: kill
// returns before every thread of the target has stopped.
inline bool PauseProcess(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  for (int i = 0; i < 3000; ++i) {
    if (ProcessState(pid) == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits (generously) for pid to stop running; true when it did.
inline bool WaitGone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (ProcessRunning(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The running processes named comm (the kernel's name, as in
// /proc/PID/stat) whose parent is ppid.
inline std::vector<pid_t> RunningChildrenNamed(pid_t ppid, std::string_view comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (line.substr(open + 1, close - open - 1) == comm && parent == ppid &&
        ProcessRunning(std::stoi(name))) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Polls cond until it holds or the (generous) limit passes.
template <class Cond>
bool Eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A fresh directory removed with its content at scope end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmhub-kit-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether this process now holds the port for as long as it lives, against
// every other test program that asks: a lock on a file named for the port,
// kept open on purpose and let go by the kernel when the process ends. A
// test that stops its server and starts another on the same port must not
// find that a parallel program took the port in between.
inline bool ReservePort(int port) {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "qmhub-test-ports").string();
    ::mkdir(d.c_str(), 01777);
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no shared directory: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

// A loopback TCP port nobody listens on right now, for a server a test starts
// itself. Ports come from below the kernel's ephemeral range (so no outgoing
// connection of a parallel test can be holding it as its local port), from a
// window of their own per process, and are reserved for this process (so
// parallel test programs never pick the same port, between this check and
// the server's bind or between two servers a test starts on it).
inline int FreePort() {
  constexpr int kLow = 20000, kHigh = 32000;
  static std::atomic<int> next{kLow + static_cast<int>((::getpid() * 7919L) % (kHigh - kLow))};
  for (int tries = 0; tries < kHigh - kLow; ++tries) {
    int port = next.fetch_add(1);
    if (port >= kHigh) {
      next.store(kLow);
      port = next.fetch_add(1);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free && ReservePort(port)) return port;
  }
  return 0;
}

// The development API key a server's first start prints on standard
// error: the indented line after the one naming it ("" when there is none).
inline std::string DevelopmentKey(const std::string& err) {
  auto at = err.find("Development API key");
  if (at == std::string::npos) return "";
  at = err.find("\n  ", at);
  if (at == std::string::npos) return "";
  at += 3;
  return err.substr(at, err.find('\n', at) - at);
}

}  // namespace qmhub::testing
