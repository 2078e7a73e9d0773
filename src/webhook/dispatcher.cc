/*
 * Sends one webhook delivery over HTTP and holds back sends to a URL that keeps failing. The
 * breaker finds the state shared by all attempts to a URL, decides under that state's lock whether
 * an attempt may go, calls the inner dispatcher with the lock released, then locks again to record
 * the outcome. A held-back attempt is either refused at once or parked on a condition variable
 * until it is admitted, its context ends or its wait runs out. The backoff helpers at the end are
 * independent of the breaker.
 */
#include "webhook/dispatcher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "httpclient/client.h"
#include "kit/encoding.h"

namespace qmhub::webhook {

namespace {

constexpr Duration kDefaultAttemptTimeout = std::chrono::seconds(10);
constexpr std::size_t kErrorBodyBytes = 1024;

// Sets a header, replacing an earlier one of the same canonical name; the
// new value goes last.
void setHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
               std::string value) {
  std::string key = httpclient::CanonicalHeaderKey(name);
  std::erase_if(headers, [&](const auto& h) { return h.first == key; });
  headers.emplace_back(std::move(key), std::move(value));
}

}  // namespace

std::string Sign(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may carry a null data pointer, so HMAC gets the address of a real byte with
  // length 0 instead.
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  const auto* data = body.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(body.data());
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), data, body.size(), digest, &len);
  // The digest is 32 bytes, so the result has 7 + 64 = 71 characters.
  return "sha256=" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

DeliverResult HTTPDispatcher::Deliver(const Context& ctx, const Subscription& sub,
                                      std::string_view body, std::string_view delivery_id) {
  // The subscription's own time-out wins, then DefaultTimeout, then 10 s. The cap applies to the
  // subscription's value only: DefaultTimeout is used as given.
  Duration timeout = kDefaultAttemptTimeout;
  if (sub.TimeoutSec > 0) {
    // A row stored before the cap existed gets the cap.
    timeout = std::chrono::seconds(std::min(sub.TimeoutSec, kMaxTimeoutSec));
  } else if (DefaultTimeout > Duration::zero()) {
    timeout = DefaultTimeout;
  }
  auto [attempt, cancel] = WithTimeout(ctx, timeout);
  // Ends the derived context on each return path below. It refers to cancel, so it must be
  // declared after it.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  httpclient::Request req;
  req.method = "POST";
  req.url = sub.URL;
  req.body = body;
  req.max_body_bytes = kErrorBodyBytes;
  req.max_redirects = HTTPClient ? HTTPClient->MaxRedirects : webhook::HTTPClient{}.MaxRedirects;
  // Deliveries to one endpoint follow each other closely: the connection
  // is kept for the next one.
  req.keep_alive = true;
  // The subscription's headers go in first, so that the content type and delivery id set below
  // replace entries of the same name.
  for (const auto& [name, value] : sub.Headers) setHeader(req.headers, name, value);
  setHeader(req.headers, "Content-Type", "application/json");
  setHeader(req.headers, kDeliveryHeader, std::string(delivery_id));
  if (!sub.Secret.empty()) setHeader(req.headers, kSignatureHeader, Sign(sub.Secret, body));

  // URL and headers are checked before anything is sent, so a bad setting gives status 0 and an
  // error naming the cause.
  if (auto scheme = httpclient::CheckURL(req.url); !scheme) {
    return {0, Errorf("dispatcher: build request: {}", scheme.error())};
  }
  for (const auto& [name, value] : req.headers) {
    if (auto st = httpclient::ValidHeader(name, value); !st) {
      return {0, Errorf("dispatcher: build request: {}", st.error())};
    }
  }

  auto resp = httpclient::Do(attempt, req);
  if (!resp) return {0, resp.error()};
  int status = static_cast<int>(resp->status);
  if (status >= 200 && status <= 299) return {status, Error()};
  std::string_view text = resp->body;
  text = text.substr(0, kErrorBodyBytes);
  return {status, Errorf("dispatcher: http {}: {}", status, text)};
}

// Nothing is held back here, so the maximum wait has no use and is left unnamed.
DeliverResult Dispatcher::DeliverWhenAdmitted(const Context& ctx, const Subscription& sub,
                                              std::string_view body, std::string_view delivery_id,
                                              Duration) {
  return Deliver(ctx, sub, body, delivery_id);
}

// The state of one URL's breaker; mu guards the fields. It goes from closed to open on failures,
// from open to halfOpen when an attempt finds the open time over, and from halfOpen to closed or
// back to open on a trial's outcome.
struct CircuitBreaker::breakerState {
  enum class state { closed, open, halfOpen };
  std::mutex mu;
  // Told of every change: a recorded outcome, the end of a waiter's
  // context.
  std::condition_variable changed;
  state current = state::closed;
  int64_t failures = 0;
  int64_t halfOpenWins = 0;
  Time openedAt;
  // The half-open breaker's one trial is on its way.
  bool trialInFlight = false;
  // Tickets of the waiting attempts: the lowest waiting one goes first.
  uint64_t nextTicket = 0;
  // Ordered, so begin() is the attempt that has waited longest.
  std::set<uint64_t> waiting;
};

namespace {

// How long a waiting attempt sleeps at most before it looks at the breaker
// again (its open time may be measured on a clock of the caller's).
constexpr Duration kBreakerPoll = 200 * kMillisecond;

}  // namespace

Time CircuitBreaker::now() const { return Now ? Now() : Time::Now(); }

// Subscriptions with the same URL share one breaker. mu_ covers only the map lookup; the returned
// pointer is used under the state's own lock.
std::shared_ptr<CircuitBreaker::breakerState> CircuitBreaker::stateFor(const std::string& url) {
  std::lock_guard lock(mu_);
  auto& slot = breakers_[url];
  if (!slot) slot = std::make_shared<breakerState>();
  return slot;
}

// The caller holds b.mu. With the default threshold of 5, four failures leave the breaker closed,
// a success sets the count back to 0, and a fifth failure in a row opens it.
void CircuitBreaker::record(breakerState& b, bool failed, bool trial) {
  using state = breakerState::state;
  const int64_t threshold = FailureThreshold > 0 ? FailureThreshold : 5;
  const int64_t wins_needed = HalfOpenSuccesses > 0 ? HalfOpenSuccesses : 2;
  if (trial) b.trialInFlight = false;
  switch (b.current) {
    case state::closed:
      if (!failed) {
        b.failures = 0;
      } else if (++b.failures >= threshold) {
        b.current = state::open;
        b.openedAt = now();
      }
      break;
    case state::halfOpen:
      // Only the trial's answer decides; a late answer of an attempt let
      // through before the breaker opened tells nothing new.
      if (!trial) break;
      if (failed) {
        b.current = state::open;
        b.openedAt = now();
        // Wins must come in a row: with 2 needed, a win followed by a failure counts for nothing
        // after the next opening.
        b.halfOpenWins = 0;
      } else if (++b.halfOpenWins >= wins_needed) {
        b.current = state::closed;
        b.failures = 0;
        b.halfOpenWins = 0;
      }
      break;
    // A late answer from an attempt admitted earlier changes nothing; above all it does not move
    // openedAt, which would lengthen the refusal.
    case state::open:
      break;
  }
  b.changed.notify_all();
}

DeliverResult CircuitBreaker::Deliver(const Context& ctx, const Subscription& sub,
                                      std::string_view body, std::string_view delivery_id) {
  using state = breakerState::state;
  const Duration open_for =
      OpenDuration > Duration::zero() ? OpenDuration : Duration(std::chrono::seconds(30));

  auto b = stateFor(sub.URL);
  bool trial = false;
  {
    std::lock_guard lock(b->mu);
    // No timer ends the open state: the first attempt to arrive after open_for does it here.
    if (b->current == state::open) {
      if (now().Sub(b->openedAt) < open_for) return {0, Error(kErrCircuitOpen)};
      b->current = state::halfOpen;
      b->halfOpenWins = 0;
      b->trialInFlight = false;
    }
    // Not an else branch: the attempt that has just turned the breaker half-open goes on to become
    // its trial.
    if (b->current == state::halfOpen) {
      if (b->trialInFlight) return {0, Error(kErrCircuitOpen)};
      b->trialInFlight = true;
      trial = true;
    }
  }

  // Runs without the lock, so that other attempts to this URL are answered while the request is
  // under way.
  DeliverResult r = Inner ? Inner->Deliver(ctx, sub, body, delivery_id)
                          : DeliverResult{0, Error("outbound: circuit breaker has no dispatcher")};
  const bool failed = !r.ok() || r.status < 200 || r.status > 299;
  std::lock_guard lock(b->mu);
  record(*b, failed, trial);
  return r;
}

DeliverResult CircuitBreaker::DeliverWhenAdmitted(const Context& ctx, const Subscription& sub,
                                                  std::string_view body,
                                                  std::string_view delivery_id,
                                                  Duration max_wait) {
  using state = breakerState::state;
  using steady = std::chrono::steady_clock;
  const Duration open_for =
      OpenDuration > Duration::zero() ? OpenDuration : Duration(std::chrono::seconds(30));
  auto b = stateFor(sub.URL);
  // The callback takes the lock so that its notification cannot fall between a waiter's ctx check
  // and its sleep, where it would be missed.
  auto wake = ctx.OnDone([b] {
    std::lock_guard lock(b->mu);
    b->changed.notify_all();
  });
  // The wait runs from the first time the attempt is held back.
  std::optional<steady::time_point> give_up;

  for (;;) {
    bool trial = false;
    {
      std::unique_lock lock(b->mu);
      uint64_t ticket = 0;
      bool queued = false;
      // Must run on every way out once queued: a ticket left behind would stay lowest and keep
      // later waiters from ever being first.
      auto leave = [&] {
        if (queued) {
          b->waiting.erase(ticket);
          b->changed.notify_all();
        }
      };
      for (;;) {
        if (ctx.Done()) {
          leave();
          return {0, ctx.Err()};
        }
        Duration sleep = kBreakerPoll;
        // Waiting attempts go in the order they came; a new one waits
        // behind them.
        const bool first = b->waiting.empty() || (queued && *b->waiting.begin() == ticket);
        if (b->current == state::closed) {
          leave();
          break;
        }
        if (b->current == state::open) {
          // Opened 29.9 s ago with open_for at 30 s, 100 ms are left, so the sleep is cut from 200
          // ms to 100 ms.
          const Duration left = open_for - now().Sub(b->openedAt);
          if (left <= Duration::zero()) {
            b->current = state::halfOpen;
            b->halfOpenWins = 0;
            b->trialInFlight = false;
            b->changed.notify_all();
            // Looks again under the same lock, now as half-open, so the trial still goes by ticket
            // order.
            continue;
          }
          sleep = std::min(sleep, left);
        } else if (!b->trialInFlight && first) {
          b->trialInFlight = true;
          trial = true;
          leave();
          break;
        }
        // An attempt back from a failed trial starts unqueued and draws a new ticket: if 4 fails
        // while 5 waits, it returns as 6, behind 5.
        if (!queued) {
          ticket = b->nextTicket++;
          b->waiting.insert(ticket);
          queued = true;
        }
        const auto at = steady::now();
        // Set once and kept across failed trials, so max_wait bounds the whole stay. It uses the
        // steady clock, not now(), which may be the caller's. The check follows the admission
        // tests, so an attempt that can go now goes even at its deadline.
        if (!give_up && max_wait > Duration::zero()) give_up = at + max_wait;
        if (give_up) {
          if (at >= *give_up) {
            leave();
            return {0, Error(kErrCircuitOpen)};
          }
          sleep = std::min<Duration>(sleep, *give_up - at);
        }
        b->changed.wait_for(lock, sleep);
      }
    }

    DeliverResult r = Inner ? Inner->Deliver(ctx, sub, body, delivery_id)
                            : DeliverResult{0, Error("outbound: circuit breaker has no dispatcher")};
    const bool failed = !r.ok() || r.status < 200 || r.status > 299;
    // Status 0 is required: an answer that did arrive, such as a 500, still counts although the
    // context has ended since.
    const bool cut_short = failed && r.status == 0 && ctx.Done();
    {
      std::lock_guard lock(b->mu);
      if (cut_short && trial) {
        // No answer: the next waiting attempt takes the trial.
        b->trialInFlight = false;
        b->changed.notify_all();
      } else {
        record(*b, failed, trial);
      }
    }
    // A failed trial is the breaker's, not the delivery's: the attempt goes
    // back to waiting for the next one.
    if (trial && failed && !cut_short) continue;
    return r;
  }
}

Duration jitteredBackoff(Duration base, Duration max, int doublings,
                         const std::function<double()>& rnd, double jitter) {
  if (base <= Duration::zero()) base = std::chrono::seconds(1);
  if (max <= Duration::zero()) max = std::chrono::seconds(30);
  Duration d = base;
  for (int i = 0; i < doublings; ++i) {
    // Tested before doubling, so that d *= 2 cannot overflow.
    if (d >= max || d.count() > INT64_MAX / 2) {
      d = max;
      break;
    }
    d *= 2;
    if (d >= max) {
      d = max;
      break;
    }
  }
  // Needed when doublings is 0 and the loop never compared base with max.
  d = std::min(d, max);
  if (jitter > 0 && rnd) {
    double r = rnd();
    if (r < 0) r = 0;
    if (r >= 1) r = 0.999999;
    d += Duration(static_cast<int64_t>(static_cast<double>(d.count()) * jitter * r));
  }
  return d;
}

// A zero wait still reports an ended context, so a retry loop without backoff stops too.
Status ctxSleep(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) {
    if (ctx.Done()) return Unexpected(ctx.Err());
    return Ok();
  }
  if (ctx.WaitFor(d)) return Unexpected(ctx.Err());
  return Ok();
}

}  // namespace qmhub::webhook
