#pragma once
// The profiling listener: a plain-HTTP port of its own serving runtime
// profiles under /debug/pprof/ (no authentication; keep it on loopback).
//
//   Result<profiling::Server> srv = profiling::New(opts, &logger);  // absent when disabled
//   srv->Start(ctx);   // Start and Stop on an absent server do nothing
//   ...
//   srv->Stop(ctx);
//
// Routes (any method):
//   /debug/pprof/            index; /debug/pprof/<name> serves a named profile
//                            ("heap" where the allocator keeps heap samples)
//   /debug/pprof/profile     CPU profile over ?seconds=N (default 30), in the
//                            profiler's binary format; one at a time
//   /debug/pprof/cmdline     the command line, arguments separated by NUL
//   /debug/pprof/symbol      address-to-symbol look-up (GET: symbol count;
//                            POST or query: "0xADDR+0xADDR...")
//   /debug/pprof/trace       no equivalent here: a fixed error
// Anything else answers 404.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::logging {
class Logger;
}

namespace qmhub::profiling {

inline const Sentinel kErrAlreadyStarted{"profiling: already started"};

// The profiling settings (field for field the configuration's profiling
// section, with its defaults); start-up copies them over.
struct Options {
  bool Enabled = false;
  std::string Host = "127.0.0.1";
  int64_t Port = 6060;
  int64_t MutexProfileFraction = 0;
  int64_t BlockProfileRate = 0;
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(5);

  // The section's rules, only when enabled: "profiling.host: must not be
  // empty when enabled", "profiling.port: must be in [1,65535], got %d", ...
  Status Validate() const;
};

// The process-wide contention and blocking sampling settings. This runtime
// records no such profiles; the settings are kept so that the listener's
// start and stop apply and restore them as the configuration says.
// SetMutexProfileFraction returns the previous value; a negative rate only
// reads it.
int64_t SetMutexProfileFraction(int64_t rate);
void SetBlockProfileRate(int64_t rate);
int64_t BlockProfileRate();

class Server {
 public:
  // The absent server (profiling disabled).
  Server();
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  bool Present() const { return impl_ != nullptr; }

  // Opens the listener at host:port and serves. Fails with
  // "profiling: already started" or "profiling: listen <addr>: <cause>" (then
  // nothing changed). The context is not used.
  Status Start(const Context& ctx);
  // Graceful shutdown within ShutdownTimeout (5 s when 0), derived from ctx;
  // then the runtime settings are put back. Ok when not started.
  Status Stop(const Context& ctx);
  // The listening address ("127.0.0.1:6060"); empty when not started.
  std::string Addr() const;

  struct Impl;

 private:
  friend Result<Server> New(const Options& options, const logging::Logger* logger);
  std::unique_ptr<Impl> impl_;
};

// The absent server when disabled; "profiling: invalid config: %w" when the
// settings break a rule. logger may be null (the process default logger).
Result<Server> New(const Options& options, const logging::Logger* logger);

}  // namespace qmhub::profiling
