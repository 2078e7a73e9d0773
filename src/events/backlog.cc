#include "events/backlog.h"

#include <algorithm>
#include <utility>

namespace qmhub::events {

PublishBacklog::PublishBacklog(EventStore* store, SendFunc send, logging::Logger log)
    : store_(store), send_(std::move(send)), log_(std::move(log)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

PublishBacklog::~PublishBacklog() {
  cancel_();
  (void)Stop(Context::Background());  // a destructor has nobody to tell
}

void PublishBacklog::Start() {
  std::lock_guard lk(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  marker_ = std::thread([this] { markLoop(); });
  passer_ = std::thread([this] { passLoop(); });
}

Status PublishBacklog::Stop(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Ok();
    stopping_ = true;
  }
  marks_cv_.notify_all();
  pass_cv_.notify_all();
  // The pass is not finished at a stop: the next start does it again.
  Status st = Ok();
  {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      marks_cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    marks_cv_.wait(lk, [&] { return (marks_.empty() && !marking_) || !started_ || ctx.Done(); });
    if (ctx.Done() && (!marks_.empty() || marking_)) st = Unexpected(ctx.Err());
  }
  cancel_();
  if (marker_.joinable()) marker_.join();
  if (passer_.joinable()) passer_.join();
  return st;
}

void PublishBacklog::Begin(const std::string& id) {
  std::lock_guard lk(mu_);
  ++busy_[id];
}

void PublishBacklog::releaseLocked(const std::string& id) {
  auto it = busy_.find(id);
  if (it != busy_.end() && --it->second <= 0) busy_.erase(it);
}

void PublishBacklog::Published(std::string id) {
  bool wake_marker = false, wake_pass = false;
  {
    std::lock_guard lk(mu_);
    marks_.push_back(std::move(id));
    // The marker sleeps until its first mark, then gathers until the group
    // is full: only those two wake it. A pass is woken only while it waits
    // for the bus.
    wake_marker = marks_.size() == 1 || marks_.size() == kMarksPerWrite;
    if (pass_waiting_) bus_back_ = wake_pass = true;
  }
  if (wake_marker) marks_cv_.notify_all();
  if (wake_pass) pass_cv_.notify_all();
}

void PublishBacklog::Failed(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    releaseLocked(id);
    ++failures_;
  }
  pass_cv_.notify_all();
}

void PublishBacklog::Abandon(const std::string& id) {
  std::lock_guard lk(mu_);
  releaseLocked(id);
}

PublishBacklog::Counts PublishBacklog::counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

void PublishBacklog::markLoop() {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      marking_ = false;
      marks_cv_.notify_all();  // Stop waits for the queue to run dry
      marks_cv_.wait(lk, [&] { return stopping_ || !marks_.empty(); });
      if (marks_.empty()) return;  // stopping, nothing left
      // The marks of a burst go in one statement.
      marks_cv_.wait_for(lk, kMarkGather,
                         [&] { return stopping_ || marks_.size() >= kMarksPerWrite; });
      batch.clear();
      batch.swap(marks_);
      marking_ = true;
    }
    // A mark that is not written leaves its event to the next pass, which
    // sends it again for the stream to drop.
    if (auto st = store_->MarkPublished(ctx_, batch); !st) {
      log_.Warn("events: marking events published failed", logging::Int("events", batch.size()),
                logging::Err("error", st.error()));
    }
    std::lock_guard lk(mu_);
    for (const auto& id : batch) releaseLocked(id);
  }
}

bool PublishBacklog::pass() {
  std::string after;
  int64_t sent = 0, failed = 0;
  int in_row = 0;  // failures in a row: the bus is not taking events
  Error last;
  for (;;) {
    auto page = store_->ListUnpublished(ctx_, after, kBacklogPage);
    if (!page) {
      last = page.error();
      ++failed;
      break;
    }
    if (page->empty()) break;
    for (const Event& e : *page) {
      if (ctx_.Done()) return false;
      {
        std::lock_guard lk(mu_);
        if (busy_.contains(e.ID)) continue;  // its caller's, or marked already
      }
      if (auto st = send_(ctx_, e); !st) {
        // One event the stream refuses (a subject no stream covers) does
        // not hold up the ones after it.
        last = st.error();
        ++failed;
        if (++in_row >= kBacklogFailuresInRow) break;
        continue;
      }
      in_row = 0;
      ++sent;
      Published(e.ID);
    }
    if (in_row >= kBacklogFailuresInRow) break;
    after = page->back().ID;
  }
  {
    std::lock_guard lk(mu_);
    if (sent > 0) {
      ++counts_.passes;
      counts_.sent += sent;
    }
  }
  if (sent > 0) log_.Info("events: stored events published", logging::Int("events", sent));
  if (failed > 0 && !failing_) {
    log_.Warn("events: stored events wait for the bus", logging::Int("failed", failed),
              logging::Err("error", last));
  }
  failing_ = failed > 0;
  return failed == 0;
}

void PublishBacklog::passLoop() {
  Duration wait = kBacklogRetryFirst;
  bool due = false;  // the last pass failed: it is tried again
  for (;;) {
    uint64_t began = 0;
    {
      std::unique_lock lk(mu_);
      if (due) {
        pass_waiting_ = true;
        pass_cv_.wait_for(lk, wait, [&] { return stopping_ || bus_back_; });
        pass_waiting_ = false;
      } else {
        pass_cv_.wait(lk, [&] { return stopping_ || first_pass_ || failures_ != cleared_; });
      }
      if (stopping_) return;
      first_pass_ = false;
      bus_back_ = false;
      began = failures_;
    }
    if (pass()) {
      std::lock_guard lk(mu_);
      cleared_ = std::max(cleared_, began);
      due = false;
      wait = kBacklogRetryFirst;
    } else {
      if (due) wait = std::min<Duration>(2 * wait, kBacklogRetryMax);
      due = true;
    }
  }
}

}  // namespace qmhub::events
