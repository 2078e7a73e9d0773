#pragma once

// The server executable as the tests run it: one process with its log and
// standard error in files, the messages of its JSON log, and gRPC calls
// through the probe.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"

namespace qmhub::app::testing {

using qmhub::testing::Eventually;

// The development key a first start printed on standard error.
// A development server on loopback under dir: plain gRPC, SQLite, an
// embedded broker, the given ports.
inline std::string plainDevConfig(const std::string& dir, int grpc, int http, int nats) {
  std::ostringstream y;
  y << "mode: development\n"
    << "server:\n  host: 127.0.0.1\n  grpcport: " << grpc << "\n  httpport: " << http
    << "\n  tls:\n    enabled: false\n"
    << "logging:\n  level: info\n  format: json\n"
    << "storage:\n  driver: sqlite\n  dsn: " << dir << "/data/qmhub.db\n"
    << "nats:\n  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " << nats
    << "\n  jetstream:\n    storedir: " << dir << "/data/jetstream\n"
    << "identity:\n  storage_path: " << dir << "/data/identity\n";
  return y.str();
}

using qmhub::testing::DevelopmentKey;

// A call through the gRPC probe with the key as bearer token (method as
// "/package.Service/Method" or "Service/Method"), over plain TCP unless
// tls_args name the probe's TLS flags; its standard output and error.
inline std::string probeRPC(int grpc_port, const std::string& key, const std::string& method,
                            const std::string& req, std::vector<std::string> tls_args = {}) {
  RunOptions o;
  o.program = QMHUB_RPC_BINARY;
  // The header first: the option takes values up to the next option.
  o.args = {"-H",        "authorization=Bearer " + key,
            "--addr",    "127.0.0.1:" + std::to_string(grpc_port),
            "--timeout", "30s",
            method,      req};
  o.args.insert(o.args.end() - 2, tls_args.begin(), tls_args.end());
  o.timeout = 60 * kSecond;
  auto r = qmhub::Run(Context::Background(), o);
  return r ? r->stdout_data + r->stderr_data : r.error().message();
}

// A run of the agent simulator against the broker on nats_port.
// ctx: cancelling it ends the simulator at once.
inline Result<RunResult> runAgentSim(int nats_port, std::vector<std::string> args,
                                     const Context& ctx = Context::Background()) {
  RunOptions o;
  o.program = QMHUB_AGENT_SIM_BINARY;
  o.args = {"--url", "nats://127.0.0.1:" + std::to_string(nats_port)};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.timeout = 60 * kSecond;
  return qmhub::Run(ctx, o);
}

// The "msg" of every record of a JSON log file.
inline std::vector<std::string> messages(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : qmhub::testing::ReadLogRecords(path)) {
    if (r.contains("msg") && r["msg"].is_string()) out.push_back(r["msg"].get<std::string>());
  }
  return out;
}

// Whether a record's message starts with prefix.
inline bool hasMessage(const std::string& path, std::string_view prefix) {
  for (const auto& m : messages(path)) {
    if (m.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// One run of the executable: standard output (the log) and standard error
// go to files in the test's directory. With in_dir the process runs in that
// directory, so parts that keep files under "data" keep them there.
class ServerProcess {
 public:
  ServerProcess(const std::string& dir, const std::string& config, int run, bool in_dir = false)
      : ServerProcess(dir, config, run, in_dir, {}) {}
  // in_child runs in the child just before the program starts (it may drop
  // privileges or set limits).
  ServerProcess(const std::string& dir, const std::string& config, int run,
                const std::function<void()>& in_child)
      : ServerProcess(dir, config, run, false, in_child) {}
  ServerProcess(const std::string& dir, const std::string& config, int run, bool in_dir,
                const std::function<void()>& in_child)
      : out_(dir + "/out" + std::to_string(run) + ".log"),
        err_(dir + "/err" + std::to_string(run) + ".log") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (in_dir && ::chdir(dir.c_str()) != 0) ::_exit(126);
      if (in_child) in_child();
      ::execl(QMHUB_SERVER_BINARY, "qmhub-server", "--config", config.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    // A server the test killed could not remove its broker's run-time
    // directory (in the temporary directory); it goes with the test.
    std::error_code ec;
    for (const auto& d : broker_dirs_) std::filesystem::remove_all(d, ec);
  }
  pid_t pid() const { return pid_; }
  const std::string& log() const { return out_; }
  std::string Stderr() const { return ReadFile(err_).value_or(""); }
  const std::string& errLog() const { return err_; }

  // Until the banner is logged (or the process ends).
  bool WaitServing() {
    const bool serving = Eventually([&] { return hasMessage(out_, "qmhub-server ") || exited(); },
                                    std::chrono::seconds(60)) &&
                         !exited();
    if (serving) noteBrokerDirs();
    return serving;
  }
  // The exit status, -1 for a signal.
  int Wait() {
    if (!reaped_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return status_;
  }
  // Whether the process has ended (it is reaped then).
  bool Ended() { return exited(); }

 private:
  bool exited() {
    if (reaped_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return true;
    }
    return false;
  }
  // The directories of the embedded brokers' configuration files (the
  // argument after "-c" on their command lines).
  void noteBrokerDirs() {
    for (pid_t broker : qmhub::testing::RunningChildrenNamed(pid_, "nats-server")) {
      std::ifstream f("/proc/" + std::to_string(broker) + "/cmdline");
      std::vector<std::string> args;
      for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-c") continue;
        const auto dir = std::filesystem::path(args[i + 1]).parent_path();
        if (dir.filename().string().starts_with("qmhub-nats-")) broker_dirs_.push_back(dir);
      }
    }
  }

  std::string out_, err_;
  std::vector<std::filesystem::path> broker_dirs_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace qmhub::app::testing
