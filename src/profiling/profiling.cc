/*
 * Runs the life cycle of the profiling listener and holds two process-wide sampling rates. New
 * yields either an absent server, without an Impl, or a configured one that has not opened its
 * port yet. Start builds the router through detail::AddRoutes, binds the port, applies the
 * configured rates and begins serving; Stop shuts the listener down and resets the rates. Start,
 * Stop and Addr serialize on the mutex in Impl, while the rates are atomics that can be used
 * without it.
 */
#include "profiling/profiling.h"

#include <atomic>
#include <mutex>

#include "http/http.h"
#include "kit/text.h"
#include "logging/logger.h"
#include "profiling/handlers.h"

namespace qmhub::profiling {

namespace {
std::atomic<int64_t> g_mutex_fraction{0};
std::atomic<int64_t> g_block_rate{0};
constexpr std::chrono::seconds kDefaultShutdown{5};
constexpr std::chrono::seconds kReadHeaderTimeout{10};
}  // namespace

// The exchange stores the new rate and fetches the old one in a single step, so no concurrent
// change is lost between them. Zero is a real value and is stored.
int64_t SetMutexProfileFraction(int64_t rate) {
  if (rate < 0) return g_mutex_fraction.load();
  return g_mutex_fraction.exchange(rate);
}

void SetBlockProfileRate(int64_t rate) { g_block_rate.store(rate < 0 ? 0 : rate); }

int64_t BlockProfileRate() { return g_block_rate.load(); }

// Reports the first broken rule only. A disabled section passes whatever it contains, even port 0.
Status Options::Validate() const {
  if (!Enabled) return Ok();
  if (Host.empty()) return Unexpected(Error("profiling.host: must not be empty when enabled"));
  if (Port < 1 || Port > 65535) {
    return Unexpected(Errorf("profiling.port: must be in [1,65535], got {}", Port));
  }
  if (MutexProfileFraction < 0) {
    return Unexpected(
        Errorf("profiling.mutexprofilefraction: must be >= 0, got {}", MutexProfileFraction));
  }
  if (BlockProfileRate < 0) {
    return Unexpected(Errorf("profiling.blockprofilerate: must be >= 0, got {}", BlockProfileRate));
  }
  if (ShutdownTimeout < std::chrono::nanoseconds::zero()) {
    return Unexpected(
        Errorf("profiling.shutdowntimeout: must be >= 0, got {}", FormatDuration(ShutdownTimeout)));
  }
  return Ok();
}

// The router is declared before the server so that it is destroyed after it: the server's handler
// was made from that router.
struct Server::Impl {
  Options cfg;
  logging::Logger log;
  std::mutex mu;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  bool started = false;
  int64_t prev_mutex_fraction = 0;
  int64_t applied_block_rate = 0;
  // True while rates set by Start are in force; Stop resets them only then.
  bool applied = false;
};

// These are defined here because unique_ptr needs the complete Impl to destroy it. A moved-from
// server has no Impl and behaves like the absent one.
Server::Server() = default;
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

// The logger is copied, so the pointer need not outlive the call.
Result<Server> New(const Options& options, const logging::Logger* logger) {
  if (!options.Enabled) return Server();
  if (auto st = options.Validate(); !st) {
    return Unexpected(Wrap(st.error(), "profiling: invalid config"));
  }
  Server s;
  s.impl_ = std::make_unique<Server::Impl>();
  s.impl_->cfg = options;
  s.impl_->log = logger ? *logger : logging::Logger::Default();
  return s;
}

Status Server::Start(const Context&) {
  if (!impl_) return Ok();
  Impl& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.started) return Unexpected(Error(kErrAlreadyStarted));
  std::string addr = http::JoinHostPort(im.cfg.Host, static_cast<int>(im.cfg.Port));

  auto router = std::make_unique<http::Router>();
  if (auto st = detail::AddRoutes(*router); !st) return st;
  http::ServerOptions so;
  so.host = im.cfg.Host;
  so.port = static_cast<int>(im.cfg.Port);
  so.read_header_timeout = kReadHeaderTimeout;
  so.write_timeout = std::chrono::nanoseconds::zero();  // none: profiles take long
  so.threads = 2;  // an operator's tool: two profiles at once are plenty
  logging::Logger log = im.log;
  // Captures copies of the logger and the address, so the callback needs neither Impl nor its
  // mutex.
  so.on_serve_error = [log, addr](const Error& err) {
    log.Warn("profiling: serve exited", logging::Str("addr", addr), logging::Err(err));
  };
  auto srv = http::Server::New(router->AsHandler(), so);
  if (!srv) return Unexpected(Errorf("profiling: listen {}: {}", addr, srv.error()));
  // The port is bound before any rate changes, so an address already in use fails with the rates
  // untouched.
  if (auto st = (*srv)->Listen(); !st) {
    // The message already names the address, so the inner cause is preferred, with the whole error
    // as the fallback when nothing is wrapped.
    Error cause = st.error().Unwrap();
    return Unexpected(Errorf("profiling: listen {}: {}", addr, cause.empty() ? st.error() : cause));
  }

  // A configured 0 leaves the current rate alone. With 3 in force and 5 configured, the exchange
  // returns 3, which the rollback below or a later Stop puts back.
  if (im.cfg.MutexProfileFraction > 0) {
    im.prev_mutex_fraction = SetMutexProfileFraction(im.cfg.MutexProfileFraction);
    im.applied = true;
  }
  if (im.cfg.BlockProfileRate > 0) {
    SetBlockProfileRate(im.cfg.BlockProfileRate);
    im.applied_block_rate = im.cfg.BlockProfileRate;
    im.applied = true;
  }
  if (auto st = (*srv)->Start(); !st) {
    // Serving could not begin: put everything back as it was.
    if (im.cfg.MutexProfileFraction > 0) SetMutexProfileFraction(im.prev_mutex_fraction);
    if (im.cfg.BlockProfileRate > 0) SetBlockProfileRate(0);
    im.applied = false;
    return Unexpected(Errorf("profiling: listen {}: {}", addr, st.error()));
  }
  // Reached only once serving has begun. Every earlier return drops the local router and server
  // and leaves started false, so Start can be tried again.
  im.router = std::move(router);
  im.server = std::move(*srv);
  im.started = true;
  im.log.Info("profiling: pprof listener started", logging::Str("addr", im.server->Addr()));
  return Ok();
}

// Holds the mutex during the whole shutdown, so a concurrent Start or Addr waits until it ends.
// Because started is cleared first, a second Stop returns Ok even if this one failed.
Status Server::Stop(const Context& ctx) {
  if (!impl_) return Ok();
  Impl& im = *impl_;
  std::lock_guard lk(im.mu);
  if (!im.started) return Ok();
  im.started = false;
  std::chrono::nanoseconds budget = im.cfg.ShutdownTimeout > std::chrono::nanoseconds::zero()
                                        ? im.cfg.ShutdownTimeout
                                        : kDefaultShutdown;
  auto [sctx, cancel] = WithTimeout(ctx, budget);
  Status st = im.server->Shutdown(sctx);
  cancel();
  // Runs whether or not the shutdown succeeded, so a timeout does not leave the configured rates
  // in force.
  if (im.applied) {
    if (im.cfg.MutexProfileFraction > 0 && im.prev_mutex_fraction >= 0) {
      SetMutexProfileFraction(im.prev_mutex_fraction);
    }
    SetBlockProfileRate(0);
    im.applied = false;
  }
  if (st) {
    // Requests still running after a failed shutdown keep the old server
    // (and its router) alive until they end; it is released by the next
    // Start or the destructor.
    im.server.reset();
    im.router.reset();
  }
  return st;
}

// The Impl check precedes the lock because the mutex lives in Impl. Testing started as well
// matters after a failed Stop, which keeps the server object but must yield an empty address.
std::string Server::Addr() const {
  if (!impl_) return {};
  std::lock_guard lk(impl_->mu);
  return impl_->server && impl_->started ? impl_->server->Addr() : std::string();
}

}  // namespace qmhub::profiling
