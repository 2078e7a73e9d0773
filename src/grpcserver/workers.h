#pragma once

// The serving layer's own threads and its guard over connections. Internal
// to the serving layer (and its tests).
//
// WorkerPool: a bounded set of threads that runs the calls' interceptors and
// handlers (which may block). Threads are started as the load asks for them,
// up to the bound, and then live as long as the pool: no thread is made or
// ended per call. A call that finds every thread busy waits in a short line
// for a while; past the line or the wait it is refused.
//
// Handing a job over is the cost of a call that the pool adds, and the pool
// hands jobs over as IdleWorkers does: a worker that has just finished looks
// for the next job for a moment (Limits::spin) before it sleeps, so that a
// steady flow of calls finds one awake (while such looks find calls: calls
// further apart than a look cost few); and a job that needs a sleeping
// worker wakes the one that went to sleep last, only it, and only when no
// awake worker will take it.
//
// ConnectionGuard: counts, per client connection, the calls the client
// cancelled before their answer, and closes a connection that cancels more
// than its allowance (a client that opens and resets streams in a loop costs
// the server a call each time and answers none). It also hands the memory
// that such floods leave behind back to the system.

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/idle_workers.h"
#include "logging/logger.h"

namespace qmhub::grpcserver::detail {

class WorkerPool {
 public:
  struct Limits {
    int min_threads = 4;   // started at once
    int max_threads = 64;  // never more
    int max_queue = 1024;  // calls waiting for a thread
    std::chrono::milliseconds max_wait{2000};
    // How long a worker that has just finished looks for the next job before
    // it sleeps (one worker at a time); zero: it sleeps at once.
    std::chrono::microseconds spin{50};
  };

  explicit WorkerPool(Limits limits);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs run on a worker. When every worker is busy and no more may be
  // started, the job waits in line; a job that finds the line full, waits
  // longer than max_wait, or arrives after Stop gets refuse instead (on the
  // caller's thread or one of the pool's). Exactly one of the two runs.
  void Submit(std::function<void()> run, std::function<void()> refuse);

  // Refuses what waits, lets the running jobs finish and joins the threads.
  void Stop();

  int Threads() const;
  int Busy() const;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> refuse;
    std::chrono::steady_clock::time_point queued;
  };
  void work(IdleWorkers::Sleeper& self);
  void reap(std::stop_token stop);
  // Takes the jobs that have waited too long out of the line (lock held).
  void expireLocked(std::chrono::steady_clock::time_point now, std::vector<Job>& out);
  bool startLocked();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable_any reap_cv_;
  std::deque<Job> queue_;
  // Mirrors queue_.size() for the spinning worker, which reads it unlocked.
  std::atomic<size_t> queued_{0};
  IdleWorkers idlers_;  // the hand-over of jobs to workers; under mu_
  int idle_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
  std::jthread reaper_;
};

class ConnectionGuard {
 public:
  struct Limits {
    // A connection may cancel this many calls before their answer at once,
    // and earns back refill_per_second of them every second.
    double burst = 200;
    double refill_per_second = 20;
  };

  ConnectionGuard(Limits limits, logging::Logger logger);
  ~ConnectionGuard();  // Stop()
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // A connection accepted by the server's own accept loop and handed to the
  // transport (which owns the descriptor).
  void Accepted(int fd, const sockaddr* peer, socklen_t len);
  // A call on the connection of peer (the transport's text, "ipv4:a.b.c.d:p"
  // or "ipv6:[..]:p") that its client cancelled before it was answered.
  // Past the allowance the connection is closed; true then.
  bool EarlyCancel(std::string_view peer);
  // Calls that ended; many of them since the last trim ask for one.
  void Ended(uint64_t calls = 1);

  void Stop();

  // The transport's text for a socket address.
  static std::string PeerText(const sockaddr* peer, socklen_t len);

 private:
  struct Conn {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled;
    bool closed = false;
  };
  // Drops the records of connections the transport has closed (lock held).
  void pruneLocked();
  void trimLoop(std::stop_token stop);

  const Limits limits_;
  logging::Logger logger_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, Conn> conns_;
  size_t prune_at_ = 64;
  uint64_t ended_since_trim_ = 0;
  bool trim_due_ = false;
  std::chrono::steady_clock::time_point trim_at_;
  std::jthread trimmer_;
};

}  // namespace qmhub::grpcserver::detail
