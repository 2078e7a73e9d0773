#include "kit/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "kit/next_wake.h"

// How it fits together:
//  - A State is the cancellation state of one WithCancel/WithDeadline child.
//    Contexts, cancel functions (weakly), registrations and the State's own
//    children (through the parent pointer) keep it alive.
//  - A child is linked to its parent by an ordinary OnDone callback on the
//    parent that holds the child weakly. The child removes that callback when
//    it finishes or is destroyed, so a long-lived parent collects nothing.
//  - Deadlines are armed on one process-wide timer thread, started on first
//    use. Done(), Err() and the waits also compare the clock with the
//    deadline themselves, so a context is done exactly at its deadline even
//    when the timer thread runs late; the callbacks then follow from the
//    timer thread.

namespace qmhub {

namespace {
using Clock = Context::Clock;
using CallbackID = std::uint64_t;

// now + d without overflowing the clock's range.
Clock::time_point later(Clock::time_point now, std::chrono::nanoseconds d) {
  auto dd = std::chrono::duration_cast<Clock::duration>(d);
  if (dd > Clock::duration::zero() && dd > Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  if (dd < Clock::duration::zero() && dd < Clock::time_point::min() - now) {
    return Clock::time_point::min();
  }
  return now + dd;
}

// Waits on cv until `until`, but never longer than an hour in one go (very
// distant time points do not survive every conversion on the way down).
template <class Lock>
void waitCapped(std::condition_variable& cv, Lock& lock, Clock::time_point until) {
  cv.wait_until(lock, std::min(until, later(Clock::now(), std::chrono::hours(1))));
}
}  // namespace

struct Context::State {
  explicit State(std::optional<Clock::time_point> d) : deadline(d) {}
  ~State();

  // Registers fn; 0 when the state is already done (fn is then left with
  // the caller, who must run it).
  CallbackID addCallback(std::function<void()>& fn);
  // Removes a callback; when it is running on another thread, waits until it
  // has returned.
  void removeCallback(CallbackID id);

  bool done() {
    if (done_flag.load(std::memory_order_acquire)) return true;
    return markIfExpired(Clock::now());
  }
  // Marks the state done with kErrDeadlineExceeded when now is at or past the
  // deadline. Runs no callbacks: callers may hold locks of their own.
  bool markIfExpired(Clock::time_point now);
  void setDoneLocked(Error why);
  // Marks the state done (unless it already is) and runs the callbacks once.
  void finish(Error why);
  // Blocks until done or until `until`; true when done.
  bool waitUntil(std::optional<Clock::time_point> until);
  void detach();

  const std::optional<Clock::time_point> deadline;

  // Set before the state is shared with any other thread.
  std::shared_ptr<State> parent;
  bool timer_armed = false;
  std::uint64_t timer_seq = 0;
  std::atomic<CallbackID> parent_callback{0};

  std::mutex mu;
  std::condition_variable done_cv;      // WaitFor/Wait
  std::condition_variable callback_cv;  // removeCallback waiting for a running callback
  std::atomic<bool> done_flag{false};
  Error err;                   // written once, under mu, before done_flag
  bool callbacks_run = false;  // finish() has taken the callbacks over
  std::map<CallbackID, std::function<void()>> callbacks;
  CallbackID next_callback = 1;
  CallbackID running = 0;
  std::thread::id running_thread;
};

namespace {

// The process-wide deadline timer. Entries hold their states weakly; a state
// removes its entry when it finishes or is destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Deliberately never destroyed: contexts may die during static
    // destruction, and the thread must not be joined at exit.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void arm(Clock::time_point when, std::uint64_t seq, std::weak_ptr<Context::State> st) {
    std::lock_guard lock(mu_);
    entries_.emplace(Key{when, seq}, std::move(st));
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (wake_.NeedsWake(when)) cv_.notify_one();
  }

  void disarm(Clock::time_point when, std::uint64_t seq) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, seq});
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        wake_.Wait(cv_, lock);
        continue;
      }
      auto it = entries_.begin();
      const Clock::time_point now = Clock::now();
      if (it->first.first > now) {
        // Never longer than an hour in one go (very distant time points do
        // not survive every conversion on the way down).
        wake_.WaitUntil(cv_, lock, std::min(it->first.first, later(now, std::chrono::hours(1))));
        continue;
      }
      std::shared_ptr<Context::State> st = it->second.lock();
      entries_.erase(it);
      if (!st) continue;
      lock.unlock();
      st->finish(Error(kErrDeadlineExceeded));
      st.reset();  // may destroy the state, which takes mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  bool thread_started_ = false;
  NextWake wake_;  // under mu_
};

}  // namespace

Context::State::~State() { detach(); }

void Context::State::detach() {
  if (timer_armed) DeadlineTimer::instance().disarm(*deadline, timer_seq);
  if (parent) {
    CallbackID id = parent_callback.exchange(0);
    if (id != 0) parent->removeCallback(id);
  }
}

CallbackID Context::State::addCallback(std::function<void()>& fn) {
  std::lock_guard lock(mu);
  if (done_flag.load(std::memory_order_relaxed)) return 0;
  CallbackID id = next_callback++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::State::removeCallback(CallbackID id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  // Already run, or running now. On the firing thread itself (a callback
  // dropping a registration, or a child destroyed by its own callback) there
  // is nothing to wait for.
  if (running_thread == std::this_thread::get_id()) return;
  callback_cv.wait(lock, [&] { return running != id; });
}

void Context::State::setDoneLocked(Error why) {
  err = std::move(why);
  done_flag.store(true, std::memory_order_release);
  done_cv.notify_all();
}

bool Context::State::markIfExpired(Clock::time_point now) {
  if (!deadline || now < *deadline) return false;
  std::lock_guard lock(mu);
  if (!done_flag.load(std::memory_order_relaxed)) setDoneLocked(Error(kErrDeadlineExceeded));
  return true;
}

void Context::State::finish(Error why) {
  std::unique_lock lock(mu);
  if (!done_flag.load(std::memory_order_relaxed)) {
    // Past its deadline a context already counts as expired, whoever comes
    // to tell it first.
    bool expired = deadline && Clock::now() >= *deadline;
    setDoneLocked(expired ? Error(kErrDeadlineExceeded) : std::move(why));
  }
  if (callbacks_run) return;
  callbacks_run = true;
  // One at a time, so that removeCallback can tell "not run yet" (still in
  // the map) from "running now".
  running_thread = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    running = node.key();
    lock.unlock();
    node.mapped()();
    node.mapped() = nullptr;  // drop the captures outside the lock
    lock.lock();
    running = 0;
    callback_cv.notify_all();
  }
  running_thread = std::thread::id();
  lock.unlock();
  detach();
}

bool Context::State::waitUntil(std::optional<Clock::time_point> until) {
  std::optional<Clock::time_point> limit = deadline;
  if (until && (!limit || *until < *limit)) limit = until;
  std::unique_lock lock(mu);
  for (;;) {
    if (done_flag.load(std::memory_order_relaxed)) return true;
    Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      setDoneLocked(Error(kErrDeadlineExceeded));
      return true;
    }
    if (until && now >= *until) return false;
    if (limit) {
      waitCapped(done_cv, lock, *limit);
    } else {
      done_cv.wait(lock);
    }
  }
}

// ---------------------------------------------------------------------------
// Registration

struct Context::Registration::Impl {
  std::shared_ptr<State> state;
  CallbackID id;
};

Context::Registration::Registration() = default;
Context::Registration::Registration(Registration&&) noexcept = default;

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->state->removeCallback(impl_->id);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (impl_) impl_->state->removeCallback(impl_->id);
}

// ---------------------------------------------------------------------------
// Context

struct Context::Values {
  std::shared_ptr<const Values> next;
  const void* key;
  std::shared_ptr<const void> value;
};

Context Context::Background() { return Context(); }

Context::Context() = default;

bool Context::Done() const { return state_ && state_->done(); }

Error Context::Err() const {
  if (!state_ || !state_->done()) return Error();
  return state_->err;  // immutable once done_flag is set
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now());
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    return false;
  }
  if (state_->done()) return true;
  if (d <= std::chrono::nanoseconds::zero()) return false;
  return state_->waitUntil(later(Clock::now(), d));
}

Error Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  state_->waitUntil(std::nullopt);
  return Err();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_ || !fn) return reg;
  if (state_->done()) {
    fn();
    return reg;
  }
  CallbackID id = state_->addCallback(fn);
  if (id == 0) {
    fn();  // finished meanwhile; fn was left with us
    return reg;
  }
  reg.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{state_, id});
  return reg;
}

const void* Context::lookup(const void* key) const {
  for (const Values* v = values_.get(); v != nullptr; v = v->next.get()) {
    if (v->key == key) return v->value.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Derivation

std::pair<Context, CancelFunc> Context::derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
  std::optional<Clock::time_point> parent_deadline = parent.Deadline();
  bool own_deadline = deadline && (!parent_deadline || *deadline < *parent_deadline);
  auto st = std::make_shared<State>(own_deadline ? deadline : parent_deadline);

  Context child;
  child.values_ = parent.values_;
  child.state_ = st;
  CancelFunc cancel = [weak = std::weak_ptr<State>(st)] {
    if (auto s = weak.lock()) s->finish(Error(kErrCanceled));
  };

  if (st->deadline && Clock::now() >= *st->deadline) {
    st->finish(Error(kErrDeadlineExceeded));
    return {std::move(child), std::move(cancel)};
  }
  // The state becomes visible to other threads through the timer and the
  // parent's callback list; everything they read is set before that.
  if (parent.state_) st->parent = parent.state_;
  if (own_deadline) {
    static std::atomic<std::uint64_t> seq{0};
    st->timer_seq = ++seq;
    st->timer_armed = true;
    DeadlineTimer::instance().arm(*deadline, st->timer_seq, st);
  }
  if (parent.state_) {
    State* p = parent.state_.get();  // alive while it runs its own callbacks
    std::function<void()> fn = [weak = std::weak_ptr<State>(st), p] {
      if (auto s = weak.lock()) s->finish(p->err);
    };
    CallbackID id = p->addCallback(fn);
    if (id == 0) {
      st->finish(parent.Err());  // the parent is done already
    } else {
      st->parent_callback.store(id);
      // Should the parent finish right here, its callback cancels the child,
      // and the child's later removeCallback finds nothing to remove. Should
      // the child's own deadline have come first, its finish() found no link
      // to undo yet: undo it here.
      if (st->done_flag.load(std::memory_order_acquire)) {
        if (CallbackID stale = st->parent_callback.exchange(0)) p->removeCallback(stale);
      }
    }
  }
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  return Context::derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, later(Clock::now(), timeout));
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

Context withValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  Context c = parent;
  c.values_ = std::make_shared<const Context::Values>(
      Context::Values{parent.values_, key, std::move(value)});
  return c;
}

}  // namespace qmhub
