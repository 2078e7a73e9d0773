// The command road of a real qmhub-server end to end, and a bare broker
// beside it, in one run. Three shapes, each measured on both sides:
//
//   inflight64   ExecuteCommand with 64 calls in flight (64 client threads,
//                each a blocking streaming call read to its end) against
//                request/reply with 64 requests in flight on a bare broker;
//   serial       ExecuteCommand one at a time against one request/reply at a
//                time (median and 99th percentile latency);
//   batch1000    one BatchExecuteCommand over 1,000 agents at concurrency 100,
//                its stream read to the end, against 1,000 request/replies
//                to 1,000 distinct replier subjects, 100 in flight.
//
// The server is the build's qmhub-server on its embedded defaults in a
// temporary directory (development mode, SQLite, embedded broker, free
// ports, bootstrap enrolment by pre-shared key, a signing key made for the
// run; the identity service off, so that agents enrol with pre-shared
// keys). The fleet lives in this process: a few broker connections on the
// wildcard command subject answer each command for its agent at once with
// the reply envelope the agent simulator sends (exit 0, small output); the
// agents are enrolled through the bootstrap subject and beat like agents.
// The bare side is a separate nats-server child with plain repliers whose
// request and reply are the sizes of a real command envelope and of its
// reply envelope (measured from the warm-up command of the run).
//
// The context lines give the envelope sizes, the server's pid (to attach a
// profiler) and the CPU the server and its broker spend per second at rest
// (idle_cpu_ms_per_s), which every per-command CPU figure includes.
//
// Counters: items_per_second (commands or request/replies per second),
// median_us and p99_us (serial: per call), median_us and max_us
// (batch1000: per whole batch; stream_events_missing beside them, the agent
// completions per batch that its stream did not carry),
// cpu_ms_per_command (qmhub rows: the server process's user+system time
// from /proc over the measured commands; bare rows: the bare broker's),
// broker_cpu_ms_per_command (qmhub rows: the server's embedded broker),
// switches_per_command (the context switches of the server's threads, or
// of the bare broker's: on a virtual machine each costs a wake-up through
// the hypervisor, and their number is most of what the road's CPU buys),
// bench_cpu_ms_per_command (this process: the client and the fleet or the
// repliers, to see that the load generator is not what limits a row), and
// on each qmhub row ratio_to_bare, how many times the bare side's figure the
// road's is: bare rate / road rate for inflight64, road p50 / bare p50 for
// serial (ratio_p99_to_bare beside it), road wall time / bare wall time for
// batch1000. Bare rows run first so that the qmhub rows can carry the ratio.
//
// A virtual machine's speed drifts by several times within a minute, so a
// ratio of two rows measured seconds apart can be off by as much. With
// QMHUB_ROAD_ROUNDS=R (R > 1) each qmhub row measures its time (or its
// batches) in R slices and runs a slice of the bare side's same shape
// before each one; its ratio_to_bare then compares the two sides over those
// interleaved slices, and ratio_min and ratio_max give the spread of the R
// slices' own ratios. Its other counters are its own slices'.
//
// Run (a Release build directory of its own):
//   cmake -S . -B build-bench -G Ninja -DQMHUB_BUILD_BENCH=ON -DQMHUB_BUILD_TESTS=OFF
//         -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench -j4 --target road_bench qmhub-server qmhub-agent-sim
//   build-bench/bench/road_bench            # optionally: taskset -c 0,1 build-bench/bench/road_bench
// The whole run takes about half a minute. nats-server must be on PATH (the
// embedded broker and the bare side both need it); without it every row is
// skipped with an error.
//
// Environment:
//   QMHUB_ROAD_SERVER   the server binary (default: the build's qmhub-server)
//   QMHUB_ROAD_SECONDS  measured seconds of the inflight64 and serial rows (5)
//   QMHUB_ROAD_BATCHES  measured batches of the batch1000 rows (5)
//   QMHUB_ROAD_ROUNDS   slices each qmhub row interleaves with the bare side (1: none)
//   QMHUB_ROAD_BARE=node  the bare side's repliers in Node (bare_repliers.mjs,
//                       node on PATH) instead of this process's C client;
//                       their CPU is replier_cpu_ms_per_command
//   QMHUB_ROAD_KEEP=1   leave the server's temporary directory (log, store)
// An already running server instead of a spawned one: QMHUB_ROAD_GRPC
// (host:port, plain TCP), QMHUB_ROAD_NATS (its broker URL), QMHUB_ROAD_KEY
// (an API key allowed to run commands), optionally QMHUB_ROAD_CLUSTER (its
// cluster name, "default"), QMHUB_ROAD_PSK (hex pre-shared key that enrols
// the agents road-0000..road-0999 it does not know yet), QMHUB_ROAD_PID (its
// process, for the CPU figures) and QMHUB_ROAD_HMAC (its signing key, hex,
// to check the warm-up command's signature).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <nats/nats.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/wire.h"
#include "envelope/envelope.h"
#include "kit/encoding.h"
#include "kit/ids.h"
#include "kit/json.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"
#include "security/command.h"
#include "security/enforcer.h"

extern char** environ;

namespace {

using namespace qmhub;
namespace v1 = quillmar::hub::v1;
using SteadyClock = std::chrono::steady_clock;

constexpr int kFleetAgents = 1000;
constexpr int kInFlight = 64;
constexpr int kBatchConcurrency = 100;
constexpr int kFleetConnections = 4;
constexpr const char* kCommand = "uptime";
// What each simulated agent reports as its standard output.
constexpr std::string_view kAgentStdout = "done";

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

std::string agentID(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "road-%04d", i);
  return buf;
}

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }
double micros(SteadyClock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The p-th percentile (0..100) of sorted values.
double percentile(const std::vector<double>& sorted, int p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<size_t>(p) / 100)];
}

// A process's user+system CPU time in milliseconds (from /proc/<pid>/stat),
// or -1 when it cannot be read.
double cpuMillis(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  // Fields 3.. (state onwards); utime and stime are fields 14 and 15.
  std::string field;
  for (int i = 3; i < 14 && (rest >> field); ++i) {
  }
  unsigned long long ut = 0, st = 0;
  if (!(rest >> ut >> st)) return -1;
  return static_cast<double>(ut + st) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The context switches, voluntary or not, of a process's live threads so
// far (from /proc/<pid>/task/*/status), or -1 when they cannot be read.
// Threads that end meanwhile take theirs with them; the server's and the
// broker's threads live as long as they do.
double contextSwitches(pid_t pid) {
  if (pid <= 0) return -1;
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return -1;
  double total = 0;
  for (const auto& task : tasks) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
  }
  return total;
}

// The CPU time and context switches of some processes over one or more
// Start..Stop spans, summed.
struct CpuMeter {
  explicit CpuMeter(std::vector<pid_t> of) : pids(std::move(of)) {}
  std::vector<pid_t> pids;
  void Start() {
    from_.clear();
    switches_from_.clear();
    for (pid_t p : pids) {
      from_.push_back(cpuMillis(p));
      switches_from_.push_back(contextSwitches(p));
    }
  }
  void Stop() {
    used_.resize(pids.size(), 0);
    switched_.resize(pids.size(), 0);
    for (size_t i = 0; i < pids.size() && i < from_.size(); ++i) {
      add(used_[i], from_[i], cpuMillis(pids[i]));
      add(switched_[i], switches_from_[i], contextSwitches(pids[i]));
    }
  }
  // Milliseconds over the spans for process i, or -1.
  double Used(size_t i) const { return i < used_.size() ? used_[i] : -1; }
  // Context switches over the spans for process i, or -1.
  double Switches(size_t i) const { return i < switched_.size() ? switched_[i] : -1; }

 private:
  // A process that could not be read once stays unknown (-1).
  static void add(double& sum, double from, double to) {
    sum = sum < 0 || from < 0 || to < 0 ? -1 : sum + (to - from);
  }
  std::vector<double> from_, switches_from_, used_, switched_;
};

// A child process with its standard output and error in files.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& args, const std::string& out,
             const std::string& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, then SIGKILL after the grace period.
  void Stop(std::chrono::seconds grace = std::chrono::seconds(20)) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = SteadyClock::now() + grace;
    while (Running() && SteadyClock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

natsConnection* connectBroker(const std::string& url) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
  natsOptions_SetURL(opts, url.c_str());
  // Answers and requests leave at once, as the agent simulator's do.
  natsOptions_SetSendAsap(opts, true);
  natsOptions_SetMaxReconnect(opts, 0);
  natsConnection* nc = nullptr;
  const natsStatus s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  return s == NATS_OK ? nc : nullptr;
}

// ---- the simulated fleet ----

// Agents in this process: connections answering every command on the
// cluster's wildcard command subject for the agent it names, enrolment over
// the bootstrap subject, and heartbeats.
class Fleet {
 public:
  ~Fleet() { Stop(); }

  bool Start(const std::string& url, const std::string& cluster, std::string* error) {
    prefix_ = "qmhub." + cluster;
    for (int i = 0; i < kFleetConnections; ++i) {
      natsConnection* nc = connectBroker(url);
      if (!nc) {
        *error = "fleet: cannot connect to " + url;
        return false;
      }
      conns_.push_back(nc);
      natsSubscription* sub = nullptr;
      const std::string subject = prefix_ + ".agent.*.command";
      if (natsConnection_QueueSubscribe(&sub, nc, subject.c_str(), "road-fleet", &Fleet::onCommand,
                                        this) != NATS_OK) {
        *error = "fleet: cannot subscribe " + subject;
        return false;
      }
      // Commands can come in bursts of a whole batch's concurrency.
      natsSubscription_SetPendingLimits(sub, -1, -1);
      subs_.push_back(sub);
      if (natsConnection_FlushTimeout(nc, 5000) != NATS_OK) {
        *error = "fleet: flush failed";
        return false;
      }
    }
    beater_ = std::jthread([this](std::stop_token stop) { beat(stop); });
    return true;
  }

  void Stop() {
    if (beater_.joinable()) {
      beater_.request_stop();
      beater_.join();
    }
    for (auto* s : subs_) natsSubscription_Destroy(s);
    subs_.clear();
    for (auto* c : conns_) natsConnection_Destroy(c);
    conns_.clear();
  }

  // Enrols the agents through the bootstrap subject with the pre-shared
  // key (hex), up to 50 requests at a time; the ids that got credentials.
  std::vector<std::string> Enrol(const std::vector<std::string>& ids, const std::string& psk_hex,
                                 std::chrono::seconds wait) {
    std::vector<std::string> done;
    natsConnection* nc = conns_.front();
    natsSubscription* sub = nullptr;
    const std::string replies = prefix_ + ".bootstrap.*.response";
    if (natsConnection_SubscribeSync(&sub, nc, replies.c_str()) != NATS_OK) return done;
    natsSubscription_SetPendingLimits(sub, -1, -1);
    natsConnection_FlushTimeout(nc, 5000);
    std::map<std::string, std::string> waiting;  // request message id -> agent id
    size_t next = 0;
    const auto until = SteadyClock::now() + wait;
    while ((next < ids.size() || !waiting.empty()) && SteadyClock::now() < until) {
      while (next < ids.size() && waiting.size() < 50) {
        const std::string& id = ids[next++];
        bootstrap::BootstrapRequest req;
        req.AgentID = id;
        req.Proof = psk_hex;
        req.Agent = bootstrap::AgentMetadata{
            .Hostname = "host-" + id, .OS = "linux", .AgentVersion = "road-bench"};
        auto env = envelope::New(bootstrap::MarshalBootstrapRequest(req), prefix_);
        auto wire = env.Marshal();
        if (!wire) continue;
        const std::string subject = prefix_ + ".bootstrap." + id + ".register";
        natsConnection_Publish(nc, subject.c_str(), wire->data(), static_cast<int>(wire->size()));
        waiting[env.MessageID] = id;
      }
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, sub, 200) != NATS_OK) continue;
      auto reply =
          envelope::Unmarshal(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m)));
      natsMsg_Destroy(m);
      if (!reply) continue;
      auto it = waiting.find(reply->CorrelationID);
      if (it == waiting.end()) continue;
      auto creds = bootstrap::UnmarshalCredentials(reply->Payload);
      if (creds && creds->AgentID == it->second) done.push_back(it->second);
      waiting.erase(it);
    }
    natsSubscription_Destroy(sub);
    return done;
  }

  // Agents that beat from now on (every few seconds, as agents do).
  void AddBeating(const std::vector<std::string>& ids) {
    {
      std::lock_guard lk(mu_);
      for (const auto& id : ids) beating_.push_back(id);
    }
    beatNow(ids);
  }

  // Sizes of the last command envelope received and of its reply.
  size_t commandBytes() const { return command_bytes_.load(); }
  size_t replyBytes() const { return reply_bytes_.load(); }
  int64_t answered() const { return answered_.load(); }
  // The first command message received (its payload), for a signature check.
  std::string firstCommand() {
    std::lock_guard lk(mu_);
    return first_command_;
  }

 private:
  static void onCommand(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
    static_cast<Fleet*>(closure)->answer(nc, m);
    natsMsg_Destroy(m);
  }

  // The agent id of "<prefix>.agent.<id>.command".
  std::string_view agentOf(std::string_view subject) const {
    subject.remove_prefix(std::min(subject.size(), prefix_.size() + 7));
    const auto dot = subject.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : subject.substr(0, dot);
  }

  void answer(natsConnection* nc, natsMsg* m) {
    const std::string_view data(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    auto env = envelope::Unmarshal(data);
    if (!env) return;
    auto req = security::UnmarshalCommandRequest(env->Payload);
    if (!req) return;
    const std::string agent(agentOf(natsMsg_GetSubject(m)));
    // The reply the agent simulator sends for an accepted command.
    JsonWriter w;
    w.BeginObject();
    w.Member("message_id", req->message_id);
    w.Member("agent_id", agent);
    w.Member("exit_code", int64_t{0});
    w.Member("stdout", Base64Encode(kAgentStdout));
    w.Member("duration_ms", int64_t{0});
    w.Member("timed_out", false);
    w.Member("stdout_truncated", false);
    w.Member("stderr_truncated", false);
    w.Member("rejected", false);
    w.EndObject();
    auto reply = envelope::New(w.Take(), prefix_, envelope::WithCorrelationID(req->message_id));
    auto wire = reply.Marshal();
    if (!wire) return;
    const std::string subject = prefix_ + ".agent." + agent + ".response";
    natsConnection_Publish(nc, subject.c_str(), wire->data(), static_cast<int>(wire->size()));
    command_bytes_.store(data.size());
    reply_bytes_.store(wire->size());
    answered_.fetch_add(1);
    if (!have_first_.exchange(true)) {
      std::lock_guard lk(mu_);
      first_command_ = env->Payload;
    }
  }

  void beatNow(const std::vector<std::string>& ids) {
    natsConnection* nc = conns_.front();
    const std::string subject = prefix_ + ".agent.heartbeat";
    for (const auto& id : ids) {
      JsonWriter w;
      w.BeginObject();
      w.Member("agent_id", id);
      w.Member("ts", FormatRFC3339Nano(Time::Now()));
      w.Member("cpu_percent", 1.5);
      w.Member("mem_percent", 12.0);
      w.EndObject();
      auto wire = envelope::New(w.Take(), prefix_).Marshal();
      if (wire) {
        natsConnection_Publish(nc, subject.c_str(), wire->data(), static_cast<int>(wire->size()));
      }
    }
    natsConnection_FlushTimeout(nc, 5000);
  }

  // Every agent beats every 5 s (the server counts an agent stale after
  // three missed 10 s beats).
  void beat(std::stop_token stop) {
    auto next = SteadyClock::now() + std::chrono::seconds(5);
    while (!stop.stop_requested()) {
      if (SteadyClock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::vector<std::string> ids;
      {
        std::lock_guard lk(mu_);
        ids = beating_;
      }
      beatNow(ids);
      next += std::chrono::seconds(5);
    }
  }

  std::string prefix_;
  std::vector<natsConnection*> conns_;
  std::vector<natsSubscription*> subs_;
  std::mutex mu_;
  std::vector<std::string> beating_;
  std::string first_command_;
  std::atomic<bool> have_first_{false};
  std::atomic<size_t> command_bytes_{0}, reply_bytes_{0};
  std::atomic<int64_t> answered_{0};
  std::jthread beater_;
};

// ---- the server under test ----

struct Road {
  std::string error;
  std::string dir;  // the spawned server's temporary directory
  Child server;
  pid_t server_pid = -1;
  pid_t broker_pid = -1;
  std::string grpc_addr, nats_url, cluster = "default", key, psk_hex, hmac_hex;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::ControlPlaneService::Stub> stub;
  Fleet fleet;
  bool fleet_enrolled = false;
  // CPU milliseconds per second of the server and of its broker at rest.
  double idle_ms_per_s = -1, broker_idle_ms_per_s = -1;

  ~Road() {
    fleet.Stop();
    stub.reset();
    channel.reset();
    server.Stop();
    if (!dir.empty()) {
      if (std::getenv("QMHUB_ROAD_KEEP")) {
        std::fprintf(stderr, "road_bench: server directory kept: %s\n", dir.c_str());
      } else {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
  }

  void Setup() {
    if (const char* grpc = std::getenv("QMHUB_ROAD_GRPC"); grpc && *grpc) {
      grpc_addr = grpc;
      nats_url = envOr("QMHUB_ROAD_NATS", "");
      key = envOr("QMHUB_ROAD_KEY", "");
      cluster = envOr("QMHUB_ROAD_CLUSTER", "default");
      psk_hex = envOr("QMHUB_ROAD_PSK", "");
      hmac_hex = envOr("QMHUB_ROAD_HMAC", "");
      server_pid = envInt("QMHUB_ROAD_PID", -1);
      if (nats_url.empty() || key.empty()) {
        error = "QMHUB_ROAD_GRPC needs QMHUB_ROAD_NATS and QMHUB_ROAD_KEY";
        return;
      }
    } else if (!spawn()) {
      return;
    }
    if (server_pid > 0) {
      auto brokers = qmhub::testing::RunningChildrenNamed(server_pid, "nats-server");
      if (!brokers.empty()) broker_pid = brokers.front();
    }
    channel = grpc::CreateChannel(grpc_addr, grpc::InsecureChannelCredentials());
    stub = v1::ControlPlaneService::NewStub(channel);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
      error = "no gRPC connection to " + grpc_addr;
      return;
    }
    if (!fleet.Start(nats_url, cluster, &error)) return;
    if (!ensureAgents({agentID(0)})) return;
    // The warm-up command: the road works end to end, and the sizes of its
    // envelopes are known for the bare side.
    for (int i = 0; i < 50; ++i) {
      if (ExecuteOne(agentID(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (fleet.commandBytes() == 0) {
      error = "the warm-up command got no answer";
      return;
    }
    checkSignature();
    if (!error.empty()) return;
    // What the server and its broker spend with one agent beating and no
    // command: part of every per-command CPU figure below.
    CpuMeter idle = Meter();
    idle.Start();
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle.Stop();
    const double s = seconds(SteadyClock::now() - t0);
    idle_ms_per_s = idle.Used(0) >= 0 ? idle.Used(0) / s : -1;
    broker_idle_ms_per_s = idle.Used(1) >= 0 ? idle.Used(1) / s : -1;
  }

  // The 1,000 agents of the batch row, enrolled and connected.
  bool EnsureFleet() {
    if (fleet_enrolled) return true;
    std::vector<std::string> ids;
    for (int i = 0; i < kFleetAgents; ++i) ids.push_back(agentID(i));
    const auto t0 = SteadyClock::now();
    if (!ensureAgents(ids)) return false;
    std::fprintf(stderr, "road_bench: %d agents enrolled and connected in %.1f s\n", kFleetAgents,
                 seconds(SteadyClock::now() - t0));
    fleet_enrolled = true;
    return true;
  }

  void authorize(grpc::ClientContext& ctx, std::chrono::seconds timeout) const {
    ctx.AddMetadata("authorization", "Bearer " + key);
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  }

  // One ExecuteCommand read to its end; whether it completed.
  bool ExecuteOne(const std::string& agent) const {
    grpc::ClientContext ctx;
    authorize(ctx, std::chrono::seconds(30));
    v1::ExecuteCommandRequest req;
    req.set_agent_id(agent);
    req.set_command(kCommand);
    req.set_timeout_seconds(30);
    auto reader = stub->ExecuteCommand(&ctx, req);
    v1::ExecuteCommandResponse resp;
    bool completed = false;
    while (reader->Read(&resp)) {
      if (resp.has_completion()) {
        completed = resp.completion().status() == v1::COMMAND_STATUS_COMPLETED;
      }
    }
    return reader->Finish().ok() && completed;
  }

  // One BatchExecuteCommand over the agents at the concurrency, read to its
  // end (*us: from the call to the stream's end); whether it ended completed
  // and the stored batch has every agent successful. The stream's per-agent
  // events are offered to the call without waiting (the server drops those
  // its queue has no room for), so the count of completions it carried goes
  // to *missing instead of deciding.
  bool BatchOne(const std::vector<std::string>& agents, int concurrency, double* us,
                int64_t* missing, std::string* why) const {
    grpc::ClientContext ctx;
    authorize(ctx, std::chrono::seconds(120));
    v1::BatchExecuteCommandRequest req;
    for (const auto& a : agents) req.mutable_target()->add_agent_ids(a);
    req.set_command(kCommand);
    req.set_timeout_seconds(30);
    req.set_concurrency(concurrency);
    const auto t0 = SteadyClock::now();
    auto reader = stub->BatchExecuteCommand(&ctx, req);
    v1::BatchExecuteCommandResponse resp;
    int64_t completions = 0;
    bool completed = false;
    std::string batch_id;
    while (reader->Read(&resp)) {
      if (resp.has_batch_job_id()) batch_id = resp.batch_job_id();
      if (resp.has_lifecycle() &&
          resp.lifecycle().kind() == v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_COMPLETE) {
        ++completions;
      }
      if (resp.has_terminal()) {
        completed = resp.terminal().status() == v1::BATCH_JOB_STATUS_COMPLETED;
      }
    }
    const grpc::Status st = reader->Finish();
    *us = micros(SteadyClock::now() - t0);
    if (!st.ok()) {
      *why = "batch call failed: " + st.error_message();
      return false;
    }
    if (!completed) {
      *why = "the batch did not end completed";
      return false;
    }
    *missing = static_cast<int64_t>(agents.size()) - completions;
    grpc::ClientContext get_ctx;
    authorize(get_ctx, std::chrono::seconds(30));
    v1::GetBatchJobRequest get;
    get.set_batch_job_id(batch_id);
    v1::GetBatchJobResponse job;
    if (const grpc::Status g = stub->GetBatchJob(&get_ctx, get, &job); !g.ok()) {
      *why = "GetBatchJob failed: " + g.error_message();
      return false;
    }
    if (job.batch().successful_agents() != static_cast<int32_t>(agents.size())) {
      *why = "the batch stored " + std::to_string(job.batch().successful_agents()) + " of " +
             std::to_string(agents.size()) + " agents successful";
      return false;
    }
    return true;
  }

  CpuMeter Meter() const { return CpuMeter({server_pid, broker_pid, ::getpid()}); }

 private:
  bool spawn() {
    const std::string binary = envOr("QMHUB_ROAD_SERVER", QMHUB_ROAD_SERVER_BINARY);
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qmhub-road-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error = "cannot make a temporary directory";
      return false;
    }
    dir = tmpl;
    const int grpc = qmhub::testing::FreePort(), http = qmhub::testing::FreePort(),
              nats = qmhub::testing::FreePort();
    grpc_addr = "127.0.0.1:" + std::to_string(grpc);
    nats_url = "nats://127.0.0.1:" + std::to_string(nats);
    // Keys made for this run only.
    auto psk = RandomBytes(32);
    auto mac = RandomBytes(32);
    if (!psk || !mac) {
      error = "no random source";
      return false;
    }
    psk_hex = HexEncode(*psk);
    hmac_hex = HexEncode(*mac);
    std::ostringstream y;
    y << "mode: development\n"
      << "server:\n  host: 127.0.0.1\n  grpcport: " << grpc << "\n  httpport: " << http
      << "\n  tls:\n    enabled: false\n"
      << "logging:\n  level: info\n  format: json\n"
      << "storage:\n  driver: sqlite\n  dsn: " << dir << "/data/qmhub.db\n"
      << "security:\n  hmacsecret: " << hmac_hex << "\n"
      << "nats:\n  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " << nats
      << "\n  jetstream:\n    storedir: " << dir << "/data/jetstream\n"
      << "  bootstrap:\n    enabled: true\n    psks:\n";
    for (int i = 0; i < kFleetAgents; ++i) {
      y << "      - agentid: " << agentID(i) << "\n        secret: " << psk_hex
        << "\n        expiresat: 2999-01-01T00:00:00Z\n";
    }
    // Without the identity service enrolment takes the pre-shared keys (with
    // it, join tokens and certificates); the command road is the same.
    y << "identity:\n  enabled: false\n  storage_path: " << dir << "/data/identity\n";
    const std::string config = dir + "/config.yaml";
    {
      std::ofstream f(config);
      f << y.str();
      if (!f) {
        error = "cannot write " + config;
        return false;
      }
    }
    ::chmod(config.c_str(), 0600);
    const std::string out = dir + "/server.log", err = dir + "/server.err";
    if (!server.Start({binary, "--config", config}, out, err)) {
      error = "cannot start " + binary;
      return false;
    }
    server_pid = server.pid();
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    while (SteadyClock::now() < until) {
      if (!server.Running()) {
        error = "the server ended at start: " + readFile(err).substr(0, 2000);
        return false;
      }
      key = qmhub::testing::DevelopmentKey(readFile(err));
      if (!key.empty() && readFile(out).find("qmhub-server ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "the server did not come up within 60 s";
    return false;
  }

  // The agents known to the server, by id, with their status.
  std::optional<std::map<std::string, v1::AgentStatus>> listAgents() const {
    grpc::ClientContext ctx;
    authorize(ctx, std::chrono::seconds(30));
    v1::ListAgentsRequest req;
    v1::ListAgentsResponse resp;
    if (!stub->ListAgents(&ctx, req, &resp).ok()) return std::nullopt;
    std::map<std::string, v1::AgentStatus> out;
    for (const auto& a : resp.agents()) out[a.id()] = a.status();
    return out;
  }

  // Enrols those of ids the server does not know yet, has them all beat,
  // and waits until the server lists them all connected.
  bool ensureAgents(const std::vector<std::string>& ids) {
    auto known = listAgents();
    if (!known) {
      error = "ListAgents failed";
      return false;
    }
    std::vector<std::string> missing;
    for (const auto& id : ids) {
      if (!known->contains(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      if (psk_hex.empty()) {
        error = "agent " + missing.front() + " is not known to the server (set QMHUB_ROAD_PSK)";
        return false;
      }
      auto done = fleet.Enrol(missing, psk_hex, std::chrono::seconds(120));
      if (done.size() != missing.size()) {
        error = "enrolment: " + std::to_string(done.size()) + " of " +
                std::to_string(missing.size()) + " agents got credentials";
        return false;
      }
    }
    fleet.AddBeating(ids);
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    while (SteadyClock::now() < until) {
      auto now = listAgents();
      size_t connected = 0;
      if (now) {
        for (const auto& id : ids) {
          auto it = now->find(id);
          if (it != now->end() && it->second == v1::AGENT_STATUS_CONNECTED) ++connected;
        }
      }
      if (connected == ids.size()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    error = "the agents did not all show connected within 60 s";
    return false;
  }

  // The warm-up command's signature under the signing key, when it is known.
  void checkSignature() {
    if (hmac_hex.empty()) return;
    auto key_bytes = HexDecode(hmac_hex);
    auto req = security::UnmarshalCommandRequest(fleet.firstCommand());
    if (!key_bytes || !req) return;
    security::SecurityPolicy p;
    p.hmac_secret = *key_bytes;
    auto e = security::NewSecurityEnforcer(p, logging::Logger::Discard());
    if (e && (*e)->ComputeHMAC(*req) != req->signature) {
      error = "the warm-up command's signature does not verify under the signing key";
    }
  }
};

// ---- the bare side ----

// A nats-server of its own with plain repliers on "bare.agent.*.command"
// answering with a fixed payload, and a client connection. The repliers are
// this process's broker connections, or with node a Node process of its own
// (bare_repliers.mjs beside this file, as many connections).
struct Bare {
  std::string error;
  std::string dir;
  Child broker;
  Child node;
  natsConnection* client = nullptr;
  std::vector<natsConnection*> repliers;
  std::vector<natsSubscription*> subs;
  std::string request, reply;

  ~Bare() {
    for (auto* s : subs) natsSubscription_Destroy(s);
    for (auto* c : repliers) natsConnection_Destroy(c);
    if (client) natsConnection_Destroy(client);
    broker.Stop();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  void Setup(size_t request_bytes, size_t reply_bytes, bool node_repliers) {
    request.assign(request_bytes, 'r');
    reply.assign(reply_bytes, 'a');
    auto path = LookPath("nats-server");
    if (!path) {
      error = "nats-server is not on PATH";
      return;
    }
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qmhub-road-bare-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error = "cannot make a temporary directory";
      return;
    }
    dir = tmpl;
    const int port = qmhub::testing::FreePort();
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    if (!broker.Start({*path, "-a", "127.0.0.1", "-p", std::to_string(port)}, dir + "/out.log",
                      dir + "/err.log")) {
      error = "cannot start nats-server";
      return;
    }
    const auto until = SteadyClock::now() + std::chrono::seconds(20);
    while (!client && SteadyClock::now() < until && broker.Running()) {
      client = connectBroker(url);
      if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!client) {
      error = "the bare nats-server does not answer";
      return;
    }
    if (node_repliers) {
      auto js = LookPath("node");
      if (!js) {
        error = "node is not on PATH (QMHUB_ROAD_BARE=node)";
        return;
      }
      if (!node.Start({*js, QMHUB_ROAD_BARE_REPLIERS, "127.0.0.1", std::to_string(port),
                       "bare.agent.*.command", "bare-fleet", std::to_string(reply_bytes),
                       std::to_string(kFleetConnections)},
                      dir + "/node.out", dir + "/node.err")) {
        error = "cannot start the node repliers";
        return;
      }
      while (node.Running() && readFile(dir + "/node.out").find("ready") == std::string::npos &&
             SteadyClock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!node.Running()) {
        error = "the node repliers ended: " + readFile(dir + "/node.err");
        return;
      }
    }
    for (int i = 0; i < (node_repliers ? 0 : kFleetConnections); ++i) {
      natsConnection* nc = connectBroker(url);
      if (!nc) {
        error = "bare replier cannot connect";
        return;
      }
      repliers.push_back(nc);
      natsSubscription* sub = nullptr;
      natsConnection_QueueSubscribe(&sub, nc, "bare.agent.*.command", "bare-fleet", &Bare::onRequest,
                                    this);
      natsSubscription_SetPendingLimits(sub, -1, -1);
      subs.push_back(sub);
      natsConnection_FlushTimeout(nc, 5000);
    }
    natsMsg* m = nullptr;
    if (natsConnection_Request(&m, client, "bare.agent.warm.command", request.data(),
                               static_cast<int>(request.size()), 5000) != NATS_OK) {
      error = "the bare repliers do not answer";
      return;
    }
    natsMsg_Destroy(m);
  }

  static void onRequest(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
    const auto* self = static_cast<Bare*>(closure);
    natsConnection_Publish(nc, natsMsg_GetReply(m), self->reply.data(),
                           static_cast<int>(self->reply.size()));
    natsMsg_Destroy(m);
  }

  bool RequestOne(const std::string& subject) const {
    natsMsg* m = nullptr;
    if (natsConnection_Request(&m, client, subject.c_str(), request.data(),
                               static_cast<int>(request.size()), 10000) != NATS_OK) {
      return false;
    }
    natsMsg_Destroy(m);
    return true;
  }

  CpuMeter Meter() const { return CpuMeter({broker.pid(), -1, ::getpid(), node.pid()}); }
};

// ---- the rows ----

Road* g_road = nullptr;
Bare* g_bare = nullptr;
std::string g_setup_error;
int g_seconds = 5;
int g_batches = 5;
int g_rounds = 1;
bool g_node_repliers = false;

// What the bare rows measured, for the ratios of the qmhub rows.
struct BareFigures {
  double inflight_rate = 0;
  double serial_p50 = 0, serial_p99 = 0;
  double batch_wall_us = 0;
} g_bare_figures;

bool ready(benchmark::State& state) {
  if (!g_setup_error.empty()) {
    state.SkipWithError(g_setup_error.c_str());
    return false;
  }
  return true;
}

void cpuCounters(benchmark::State& state, const CpuMeter& meter, int64_t n) {
  if (n <= 0) return;
  if (double ms = meter.Used(0); ms >= 0) state.counters["cpu_ms_per_command"] = ms / n;
  if (double sw = meter.Switches(0); sw >= 0) state.counters["switches_per_command"] = sw / n;
  if (double ms = meter.Used(1); ms >= 0) state.counters["broker_cpu_ms_per_command"] = ms / n;
  if (double ms = meter.Used(2); ms >= 0) state.counters["bench_cpu_ms_per_command"] = ms / n;
  if (double ms = meter.Used(3); ms >= 0) state.counters["replier_cpu_ms_per_command"] = ms / n;
}

// The spread of the per-slice ratios of an interleaved row.
struct Spread {
  double lo = 0, hi = 0;
  int n = 0;
  void Add(double ratio) {
    lo = n == 0 ? ratio : std::min(lo, ratio);
    hi = n == 0 ? ratio : std::max(hi, ratio);
    ++n;
  }
  void Report(benchmark::State& state) const {
    if (n < 2) return;
    state.counters["ratio_min"] = lo;
    state.counters["ratio_max"] = hi;
  }
};

// How many slices a qmhub row interleaves with the bare side (1: none, its
// ratio is to the bare row's figure).
bool interleaved() { return g_rounds > 1; }

// `threads` callers each running call() back to back: a warm-up first (a
// second, or the measured time when shorter), then measured_s seconds; the
// calls completed in the measured window and its length. False when a call
// failed.
template <class Call>
bool inFlight(int threads, Call call, CpuMeter& meter, double measured_s, int64_t* done,
              double* window) {
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 stop
  std::atomic<int64_t> counted{0};
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&] {
        while (phase.load() < 2) {
          if (!call()) {
            failed = true;
            phase = 2;
            return;
          }
          // Counted when it ends inside the measured window.
          if (phase.load() == 1) counted.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(1.0, measured_s)));
    meter.Start();
    const auto t0 = SteadyClock::now();
    phase = 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(measured_s));
    phase = 2;
    *window = seconds(SteadyClock::now() - t0);
    meter.Stop();
    *done = counted.load();
  }
  return !failed;
}

bool bareCall() { return g_bare->RequestOne("bare.agent.one.command"); }

void BM_BareInFlight64(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    CpuMeter meter = g_bare->Meter();
    int64_t n = 0;
    double window = 0;
    const bool ok = inFlight(kInFlight, bareCall, meter, g_seconds, &n, &window);
    cpuCounters(state, meter, n);
    state.SetIterationTime(window);
    if (!ok) {
      state.SkipWithError("a bare request failed");
      return;
    }
    state.SetItemsProcessed(n);
    g_bare_figures.inflight_rate = n / window;
  }
}

void BM_QmhubInFlight64(benchmark::State& state) {
  if (!ready(state)) return;
  const std::string agent = agentID(0);
  const auto road = [&] { return g_road->ExecuteOne(agent); };
  const double slice = static_cast<double>(g_seconds) / g_rounds;
  for (auto _ : state) {
    CpuMeter meter = g_road->Meter();
    CpuMeter bare_meter = g_bare->Meter();
    int64_t n = 0, bare_n = 0;
    double window = 0, bare_window = 0;
    Spread spread;
    for (int r = 0; r < g_rounds; ++r) {
      int64_t bn = 0, rn = 0;
      double bw = 0, rw = 0;
      if (interleaved() && !inFlight(kInFlight, bareCall, bare_meter, slice, &bn, &bw)) {
        state.SkipWithError("a bare request failed");
        return;
      }
      if (!inFlight(kInFlight, road, meter, slice, &rn, &rw)) {
        state.SkipWithError("an ExecuteCommand call failed");
        return;
      }
      n += rn;
      window += rw;
      bare_n += bn;
      bare_window += bw;
      if (bn > 0 && rn > 0) spread.Add((bn / bw) / (rn / rw));
    }
    cpuCounters(state, meter, n);
    state.SetIterationTime(window);
    state.SetItemsProcessed(n);
    const double bare_rate = interleaved() ? (bare_window > 0 ? bare_n / bare_window : 0)
                                           : g_bare_figures.inflight_rate;
    if (bare_rate > 0 && n > 0) state.counters["ratio_to_bare"] = bare_rate / (n / window);
    spread.Report(state);
  }
}

// One call at a time for measured_s seconds after a short warm-up; the
// latencies, sorted.
template <class Call>
bool serial(Call call, CpuMeter& meter, double measured_s, std::vector<double>* us,
            double* window) {
  for (int i = 0; i < 100; ++i) {
    if (!call()) return false;
  }
  meter.Start();
  const auto t0 = SteadyClock::now();
  const auto until = t0 + std::chrono::duration_cast<SteadyClock::duration>(
                              std::chrono::duration<double>(measured_s));
  for (auto t = t0; t < until;) {
    if (!call()) return false;
    const auto t1 = SteadyClock::now();
    us->push_back(micros(t1 - t));
    t = t1;
  }
  *window = seconds(SteadyClock::now() - t0);
  meter.Stop();
  std::sort(us->begin(), us->end());
  return true;
}

void latencyCounters(benchmark::State& state, const std::vector<double>& us) {
  state.counters["median_us"] = percentile(us, 50);
  state.counters["p99_us"] = percentile(us, 99);
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

// Appends a slice's values to all and keeps all sorted.
void merge(std::vector<double>& all, const std::vector<double>& slice) {
  all.insert(all.end(), slice.begin(), slice.end());
  std::sort(all.begin(), all.end());
}

void BM_BareSerial(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    CpuMeter meter = g_bare->Meter();
    std::vector<double> us;
    double window = 0;
    if (!serial(bareCall, meter, g_seconds, &us, &window)) {
      state.SkipWithError("a bare request failed");
      return;
    }
    state.SetIterationTime(window);
    cpuCounters(state, meter, static_cast<int64_t>(us.size()));
    latencyCounters(state, us);
    g_bare_figures.serial_p50 = percentile(us, 50);
    g_bare_figures.serial_p99 = percentile(us, 99);
  }
}

void BM_QmhubSerial(benchmark::State& state) {
  if (!ready(state)) return;
  const std::string agent = agentID(0);
  const auto road = [&] { return g_road->ExecuteOne(agent); };
  const double slice = static_cast<double>(g_seconds) / g_rounds;
  for (auto _ : state) {
    CpuMeter meter = g_road->Meter();
    CpuMeter bare_meter = g_bare->Meter();
    std::vector<double> us, bare_us;
    double window = 0;
    Spread spread;
    for (int r = 0; r < g_rounds; ++r) {
      std::vector<double> b, q;
      double bw = 0, rw = 0;
      if (interleaved() && !serial(bareCall, bare_meter, slice, &b, &bw)) {
        state.SkipWithError("a bare request failed");
        return;
      }
      if (!serial(road, meter, slice, &q, &rw)) {
        state.SkipWithError("an ExecuteCommand call failed");
        return;
      }
      window += rw;
      if (!b.empty() && !q.empty()) spread.Add(percentile(q, 50) / percentile(b, 50));
      merge(us, q);
      merge(bare_us, b);
    }
    state.SetIterationTime(window);
    cpuCounters(state, meter, static_cast<int64_t>(us.size()));
    latencyCounters(state, us);
    const double bare_p50 = interleaved() ? percentile(bare_us, 50) : g_bare_figures.serial_p50;
    const double bare_p99 = interleaved() ? percentile(bare_us, 99) : g_bare_figures.serial_p99;
    if (bare_p50 > 0) {
      state.counters["ratio_to_bare"] = percentile(us, 50) / bare_p50;
      state.counters["ratio_p99_to_bare"] = percentile(us, 99) / bare_p99;
    }
    spread.Report(state);
  }
}

// `count` whole batches, after one warm-up when warm; their wall times (in
// order). batch(us, missing, why) runs one.
template <class Batch>
bool batches(benchmark::State& state, Batch batch, CpuMeter& meter, int count, bool warm,
             std::vector<double>* us, int64_t* missing) {
  std::string why;
  double one = 0;
  int64_t lost = 0;
  if (warm && !batch(&one, &lost, &why)) {
    state.SkipWithError(why.c_str());
    return false;
  }
  meter.Start();
  for (int i = 0; i < count; ++i) {
    if (!batch(&one, &lost, &why)) {
      state.SkipWithError(why.c_str());
      return false;
    }
    us->push_back(one);
    *missing += lost;
  }
  meter.Stop();
  return true;
}

void batchCounters(benchmark::State& state, std::vector<double>& us, const CpuMeter& meter) {
  double total = 0;
  for (double u : us) total += u;
  state.SetIterationTime(total / 1e6);
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = percentile(us, 50);
  state.counters["max_us"] = us.back();
  const auto n = static_cast<int64_t>(us.size()) * kFleetAgents;
  state.SetItemsProcessed(n);
  cpuCounters(state, meter, n);
}

// The bare side's batch: 1,000 request/replies to distinct subjects, 100 in
// flight.
bool bareBatch(const std::vector<std::string>& subjects, double* us, std::string* why) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = SteadyClock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kBatchConcurrency; ++t) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < subjects.size(); i = next++) {
          if (!g_bare->RequestOne(subjects[i])) failed = true;
        }
      });
    }
  }
  *us = micros(SteadyClock::now() - t0);
  if (failed) *why = "a bare request failed";
  return !failed;
}

std::vector<std::string> bareSubjects() {
  std::vector<std::string> subjects;
  for (int i = 0; i < kFleetAgents; ++i) subjects.push_back("bare.agent." + agentID(i) + ".command");
  return subjects;
}

void BM_BareBatch1000(benchmark::State& state) {
  if (!ready(state)) return;
  const std::vector<std::string> subjects = bareSubjects();
  auto batch = [&](double* us, int64_t*, std::string* why) { return bareBatch(subjects, us, why); };
  for (auto _ : state) {
    CpuMeter meter = g_bare->Meter();
    std::vector<double> us;
    int64_t missing = 0;
    if (!batches(state, batch, meter, g_batches, true, &us, &missing)) return;
    batchCounters(state, us, meter);
    g_bare_figures.batch_wall_us = percentile(us, 50);
  }
}

void BM_QmhubBatch1000(benchmark::State& state) {
  if (!ready(state)) return;
  if (!g_road->EnsureFleet()) {
    state.SkipWithError(g_road->error.c_str());
    return;
  }
  std::vector<std::string> agents;
  for (int i = 0; i < kFleetAgents; ++i) agents.push_back(agentID(i));
  auto batch = [&](double* us, int64_t* missing, std::string* why) {
    return g_road->BatchOne(agents, kBatchConcurrency, us, missing, why);
  };
  const std::vector<std::string> subjects = bareSubjects();
  auto bare = [&](double* us, int64_t*, std::string* why) { return bareBatch(subjects, us, why); };
  // Each slice has its share of the batches, one at least.
  const int per_slice = std::max(1, g_batches / g_rounds);
  for (auto _ : state) {
    CpuMeter meter = g_road->Meter();
    CpuMeter bare_meter = g_bare->Meter();
    std::vector<double> us, bare_us;
    int64_t missing = 0, bare_missing = 0;
    Spread spread;
    for (int r = 0; r < g_rounds; ++r) {
      std::vector<double> b, q;
      if (interleaved() &&
          !batches(state, bare, bare_meter, per_slice, r == 0, &b, &bare_missing)) {
        return;
      }
      if (!batches(state, batch, meter, interleaved() ? per_slice : g_batches, r == 0, &q,
                   &missing)) {
        return;
      }
      std::sort(b.begin(), b.end());
      std::sort(q.begin(), q.end());
      if (!b.empty()) spread.Add(percentile(q, 50) / percentile(b, 50));
      merge(us, q);
      merge(bare_us, b);
    }
    const auto measured = static_cast<double>(us.size());
    batchCounters(state, us, meter);
    // Per batch: agent completions the stream did not carry.
    state.counters["stream_events_missing"] = static_cast<double>(missing) / measured;
    const double bare_wall = interleaved() ? percentile(bare_us, 50) : g_bare_figures.batch_wall_us;
    if (bare_wall > 0) state.counters["ratio_to_bare"] = percentile(us, 50) / bare_wall;
    spread.Report(state);
  }
}

void registerRows() {
  auto row = [](const char* name, void (*fn)(benchmark::State&), benchmark::TimeUnit unit) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(unit);
  };
  row("inflight64/bare", BM_BareInFlight64, benchmark::kMillisecond);
  row("inflight64/qmhub", BM_QmhubInFlight64, benchmark::kMillisecond);
  row("serial/bare", BM_BareSerial, benchmark::kMillisecond);
  row("serial/qmhub", BM_QmhubSerial, benchmark::kMillisecond);
  row("batch1000/bare", BM_BareBatch1000, benchmark::kMillisecond);
  row("batch1000/qmhub", BM_QmhubBatch1000, benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  g_seconds = envInt("QMHUB_ROAD_SECONDS", 5);
  g_batches = envInt("QMHUB_ROAD_BATCHES", 5);
  g_rounds = envInt("QMHUB_ROAD_ROUNDS", 1);
  g_node_repliers = envOr("QMHUB_ROAD_BARE", "") == "node";
  registerRows();

  auto road = std::make_unique<Road>();
  auto bare = std::make_unique<Bare>();
  if (!LookPath("nats-server")) {
    g_setup_error = "nats-server is not on PATH (the embedded broker and the bare side need it)";
  } else {
    road->Setup();
    if (!road->error.empty()) {
      g_setup_error = "qmhub: " + road->error;
    } else {
      bare->Setup(road->fleet.commandBytes(), road->fleet.replyBytes(), g_node_repliers);
      if (!bare->error.empty()) g_setup_error = "bare: " + bare->error;
    }
  }
  if (g_setup_error.empty()) {
    benchmark::AddCustomContext("command_envelope_bytes",
                                std::to_string(road->fleet.commandBytes()));
    benchmark::AddCustomContext("reply_envelope_bytes", std::to_string(road->fleet.replyBytes()));
    benchmark::AddCustomContext("bare_repliers", g_node_repliers ? "node" : "this process");
    if (road->server_pid > 0) {
      benchmark::AddCustomContext("server_pid", std::to_string(road->server_pid));
    }
    if (road->idle_ms_per_s >= 0) {
      char idle[96];
      std::snprintf(idle, sizeof idle, "server %.1f, its broker %.1f", road->idle_ms_per_s,
                    road->broker_idle_ms_per_s);
      benchmark::AddCustomContext("idle_cpu_ms_per_s", idle);
    }
  } else {
    std::fprintf(stderr, "road_bench: %s\n", g_setup_error.c_str());
  }
  g_road = road.get();
  g_bare = bare.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_road = nullptr;
  g_bare = nullptr;
  bare.reset();
  road.reset();
  nats_Close();
  return g_setup_error.empty() ? 0 : 1;
}
