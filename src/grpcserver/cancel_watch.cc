/*
 * Keeps a circular list of the calls in flight and one thread that walks it, asks the calls that
 * are due whether they were cancelled, and runs the cancel function of those that were. An Entry
 * links itself on construction and unlinks on destruction, with mu_ guarding the list for both
 * sides. A call fires at most once, because the walk takes its entry off the list first.
 */
#include "grpcserver/cancel_watch.h"

#include <grpcpp/server_context.h>

#include <vector>

namespace qmhub::grpcserver::detail {

CancelWatch::Entry::Entry(CancelWatch& watch, const grpc::ServerContextBase* call, CancelFunc cancel)
    : watch_(watch), call_(call), cancel_(std::move(cancel)) {
  if (call_ == nullptr) {  // the list's sentinel
    prev_ = next_ = this;
    return;
  }
  added_ = std::chrono::steady_clock::now();
  std::lock_guard lock(watch_.mu_);
  phase_ = watch_.next_phase_++;
  Entry& head = watch_.head_;
  prev_ = head.prev_;
  next_ = &head;
  head.prev_->next_ = this;
  head.prev_ = this;
  linked_ = true;
}

CancelWatch::Entry::~Entry() {
  if (call_ == nullptr) return;
  std::lock_guard lock(watch_.mu_);
  if (linked_) {
    prev_->next_ = next_;
    next_->prev_ = prev_;
  }
}

CancelWatch::CancelWatch(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this](std::stop_token st) { loop(st); }) {}

CancelWatch::~CancelWatch() { Stop(); }

void CancelWatch::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void CancelWatch::loop(std::stop_token stop) {
  std::vector<CancelFunc> fire;
  std::unique_lock lock(mu_);
  uint32_t tick = 0;
  while (!stop.stop_requested()) {
    cv_.wait_for(lock, stop, interval_, [] { return false; });
    ++tick;
    const auto young = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (Entry* e = head_.next_; e != &head_;) {
      Entry* next = e->next_;
      // With phase_ 3 an older call is asked at ticks 2, 7, 12 and so on, which is every 250 ms at
      // the default interval of 50 ms.
      const bool due = e->added_ > young || (tick + e->phase_) % kSlowAfterFirstSecond == 0;
      // The entry's destructor needs mu_, held here, so the entry stays in place while its call is
      // asked.
      if (due && e->call_->IsCancelled()) {
        // Unlinked here; the entry's destructor then leaves the list alone.
        e->prev_->next_ = e->next_;
        e->next_->prev_ = e->prev_;
        e->linked_ = false;
        // Copied, since the entry may be gone once the lock is released.
        fire.push_back(e->cancel_);
      }
      e = next;
    }
    if (fire.empty()) continue;
    lock.unlock();
    // Run without mu_, or a callback that creates or destroys an Entry would deadlock.
    for (auto& cancel : fire) cancel();
    fire.clear();
    lock.lock();
  }
}

}  // namespace qmhub::grpcserver::detail
