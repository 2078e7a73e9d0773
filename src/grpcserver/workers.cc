#include "grpcserver/workers.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace qmhub::grpcserver::detail {

// ---- the worker pool ----

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {
  std::lock_guard lock(mu_);
  const int start = std::clamp(limits_.min_threads, 0, limits_.max_threads);
  for (int i = 0; i < start; ++i) {
    if (!startLocked()) break;
  }
  reaper_ = std::jthread([this](std::stop_token st) { reap(st); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::startLocked() {
  IdleWorkers::Sleeper* self = idlers_.Add();
  try {
    threads_.emplace_back([this, self](std::stop_token) { work(*self); });
  } catch (const std::system_error&) {
    idlers_.DropLast();
    return false;  // the process may not create another thread now
  }
  ++idle_;
  return true;
}

void WorkerPool::Submit(std::function<void()> run, std::function<void()> refuse) {
  std::vector<Job> expired;
  bool refused = false, wake_reaper = false;
  IdleWorkers::Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (stopping_) {
      refused = true;
    } else {
      expireLocked(now, expired);
      const int waiting = static_cast<int>(queue_.size());
      if (idle_ > waiting ||
          (static_cast<int>(threads_.size()) < limits_.max_threads && startLocked()) ||
          waiting - idle_ < limits_.max_queue) {  // idle workers take the first ones
        queue_.push_back(Job{std::move(run), std::move(refuse), now});
        queued_.store(queue_.size(), std::memory_order_relaxed);
        wake = idlers_.ToWake(queue_.size());
        wake_reaper = idle_ < static_cast<int>(queue_.size());
      } else {
        refused = true;
      }
    }
  }
  // Woken after the lock is let go, so that the worker does not wake only
  // to wait for it (a sleeper lives as long as the pool).
  if (wake != nullptr) wake->cv.notify_one();
  if (wake_reaper) reap_cv_.notify_one();
  for (auto& j : expired) j.refuse();
  if (refused) refuse();
}

void WorkerPool::expireLocked(std::chrono::steady_clock::time_point now, std::vector<Job>& out) {
  bool taken = false;
  while (!queue_.empty() && now - queue_.front().queued > limits_.max_wait) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
    taken = true;
  }
  if (taken) queued_.store(queue_.size(), std::memory_order_relaxed);
}

void WorkerPool::work(IdleWorkers::Sleeper& self) {
  std::unique_lock lock(mu_);
  idlers_.Arrived();
  const auto has_job = [&] { return !queue_.empty(); };
  const auto stopping = [&] { return stopping_; };
  while (idlers_.Await(lock, self, queued_, limits_.spin, has_job, stopping)) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    --idle_;
    ++busy_;
    const bool late = std::chrono::steady_clock::now() - job.queued > limits_.max_wait;
    lock.unlock();
    if (late) {
      job.refuse();
    } else {
      job.run();
    }
    job = Job{};  // whatever the job holds goes before the next one
    lock.lock();
    --busy_;
    ++idle_;
  }
}

void WorkerPool::reap(std::stop_token stop) {
  std::unique_lock lock(mu_);
  std::vector<Job> expired;
  while (!stop.stop_requested()) {
    // Only while calls wait with no idle thread to take them.
    reap_cv_.wait(lock, stop, [&] { return idle_ < static_cast<int>(queue_.size()); });
    if (stop.stop_requested()) break;
    reap_cv_.wait_for(lock, stop, limits_.max_wait / 4, [] { return false; });
    expireLocked(std::chrono::steady_clock::now(), expired);
    if (expired.empty()) continue;
    lock.unlock();
    for (auto& j : expired) j.refuse();
    expired.clear();
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::deque<Job> waiting;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    waiting.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
    threads.swap(threads_);
    idlers_.WakeAll();
  }
  for (auto& j : waiting) j.refuse();
  threads.clear();  // joins, after their running jobs
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
}

int WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

int WorkerPool::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

// ---- the connection guard ----

ConnectionGuard::ConnectionGuard(Limits limits, logging::Logger logger)
    : limits_(limits), logger_(std::move(logger)) {
  trimmer_ = std::jthread([this](std::stop_token st) { trimLoop(st); });
}

ConnectionGuard::~ConnectionGuard() { Stop(); }

void ConnectionGuard::Stop() {
  trimmer_.request_stop();
  if (trimmer_.joinable()) trimmer_.join();
}

std::string ConnectionGuard::PeerText(const sockaddr* peer, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (peer->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(peer);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return "ipv4:" + std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (peer->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return "ipv4:" + std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "ipv6:[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

namespace {

// Whether fd still is the socket that was recorded (the transport may have
// closed it, and the number may now belong to something else).
bool sameSocket(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void ConnectionGuard::Accepted(int fd, const sockaddr* peer, socklen_t len) {
  std::string key = PeerText(peer, len);
  if (key.empty()) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard lock(mu_);
  Conn& c = conns_[key];
  c = Conn{fd, st.st_dev, st.st_ino, limits_.burst, std::chrono::steady_clock::now(), false};
  if (conns_.size() >= prune_at_) pruneLocked();
}

void ConnectionGuard::pruneLocked() {
  std::erase_if(conns_, [](const auto& kv) {
    const Conn& c = kv.second;
    return c.closed || !sameSocket(c.fd, c.dev, c.ino);
  });
  prune_at_ = std::max<size_t>(64, conns_.size() * 2);
}

bool ConnectionGuard::EarlyCancel(std::string_view peer) {
  std::string key(peer);
  std::lock_guard lock(mu_);
  auto it = conns_.find(key);
  if (it == conns_.end() || it->second.closed) return false;
  Conn& c = it->second;
  const auto now = std::chrono::steady_clock::now();
  const double earned = std::chrono::duration<double>(now - c.refilled).count() *
                        limits_.refill_per_second;
  c.tokens = std::min(limits_.burst, c.tokens + earned);
  c.refilled = now;
  c.tokens -= 1;
  if (c.tokens >= 0) return false;
  c.closed = true;
  if (!sameSocket(c.fd, c.dev, c.ino)) return false;  // the transport closed it already
  // The transport owns the descriptor and closes it: shutting the socket
  // down ends the connection under it (its reads and writes fail), and
  // every call still open on it is cancelled.
  (void)::shutdown(c.fd, SHUT_RDWR);
  logger_.Warn("grpc connection closed: too many calls cancelled before their answer",
               logging::Str("peer", key));
  trim_due_ = true;
  trim_at_ = now + std::chrono::seconds(1);
  cv_.notify_all();
  return true;
}

void ConnectionGuard::Ended(uint64_t calls) {
  std::lock_guard lock(mu_);
  ended_since_trim_ += calls;
  // Many calls since the last trim: the memory a burst of them touched is
  // handed back once the burst is over.
  if (ended_since_trim_ >= 20000 && !trim_due_) {
    trim_due_ = true;
    trim_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    cv_.notify_all();
  }
}

void ConnectionGuard::trimLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait(lock, stop, [&] { return trim_due_; });
    if (stop.stop_requested()) break;
    // Wait until the burst has settled (a new closure moves the time on).
    cv_.wait_until(lock, stop, trim_at_, [] { return false; });
    if (stop.stop_requested()) break;
    if (std::chrono::steady_clock::now() < trim_at_) continue;
    trim_due_ = false;
    ended_since_trim_ = 0;
    lock.unlock();
    // The transport frees a closed connection's calls a little after the
    // close; what they and the flood's buffers left in malloc's free lists
    // goes back to the system.
    ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace qmhub::grpcserver::detail
