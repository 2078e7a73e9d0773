#pragma once

// One delivery attempt to a webhook endpoint, and the waits between
// attempts. HTTPDispatcher posts the body with the subscription's headers,
// the delivery id and, when the subscription has a secret, an HMAC-SHA256
// signature; CircuitBreaker wraps a dispatcher and refuses attempts to an
// endpoint URL that keeps failing. The attempts loop belongs to the caller.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "webhook/store.h"

namespace qmhub::webhook {

inline const Sentinel kErrCircuitOpen{"outbound: circuit breaker open"};

inline constexpr std::string_view kDeliveryHeader = "X-Quillmar-Delivery";
inline constexpr std::string_view kSignatureHeader = "X-Quillmar-Signature";

// What one attempt gave: the HTTP status (0 when no answer arrived) and
// why it failed (empty on success).
struct DeliverResult {
  int status = 0;
  Error err;

  bool ok() const { return err.empty(); }
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual DeliverResult Deliver(const Context& ctx, const Subscription& sub, std::string_view body,
                                std::string_view delivery_id) = 0;
  // As Deliver, except that an attempt the dispatcher holds back for the
  // endpoint's sake (an open circuit) is not refused but waits until it is
  // let through, at most max_wait (0 or less: until ctx ends): the result
  // is an answer of the endpoint, ctx's error (status 0) when ctx ended
  // first, or kErrCircuitOpen (status 0) when max_wait ran out. The
  // default: Deliver.
  virtual DeliverResult DeliverWhenAdmitted(const Context& ctx, const Subscription& sub,
                                            std::string_view body, std::string_view delivery_id,
                                            Duration max_wait);
};

// Settings of the HTTP client a dispatcher uses.
struct HTTPClient {
  // Redirects followed (http and https only).
  int MaxRedirects = 10;
};

class HTTPDispatcher final : public Dispatcher {
 public:
  // Absent: a client with the default settings.
  std::shared_ptr<const webhook::HTTPClient> HTTPClient;
  // Per-attempt time-out when the subscription has none; 0 or less: 10 s.
  Duration DefaultTimeout{0};

  // Errors: "dispatcher: build request: %w" (status 0; nothing sent), the
  // transport's error unchanged (status 0), "dispatcher: http %d: %s" with
  // at most the first 1024 bytes of a non-2xx answer's body.
  DeliverResult Deliver(const Context& ctx, const Subscription& sub, std::string_view body,
                        std::string_view delivery_id) override;
};

// "sha256=" and the lower-case hex HMAC-SHA256 of body keyed by secret.
std::string Sign(std::string_view secret, std::string_view body);

class CircuitBreaker final : public Dispatcher {
 public:
  std::shared_ptr<Dispatcher> Inner;
  // Consecutive failures that open the breaker; 0 or less: 5.
  int64_t FailureThreshold = 0;
  // How long an open breaker refuses; 0 or less: 30 s.
  Duration OpenDuration{0};
  // Successes while half-open that close it again; 0 or less: 2.
  int64_t HalfOpenSuccesses = 0;
  // The clock; absent: the system clock.
  std::function<Time()> Now;

  // Refuses with status 0 and kErrCircuitOpen while the URL's breaker is
  // open, and while it is half-open with its one trial attempt in flight;
  // otherwise Inner's answer, unchanged, recorded as the outcome.
  DeliverResult Deliver(const Context& ctx, const Subscription& sub, std::string_view body,
                        std::string_view delivery_id) override;
  // While the URL's breaker is open the attempt waits; once the open
  // duration has passed it turns half-open and lets exactly one attempt
  // through as its trial, the others waiting for the trial's answer. A
  // failed trial opens the breaker again and its attempt goes back to
  // waiting, so that it is not counted as an attempt of its delivery: the
  // trial tries the endpoint for every delivery waiting on it. Enough
  // successful trials close the breaker and every waiting attempt goes.
  // Waiting attempts are let through in the order they began to wait.
  DeliverResult DeliverWhenAdmitted(const Context& ctx, const Subscription& sub,
                                    std::string_view body, std::string_view delivery_id,
                                    Duration max_wait) override;

 private:
  struct breakerState;
  std::shared_ptr<breakerState> stateFor(const std::string& url);
  // Records the outcome of an admitted attempt; trial: it was the
  // half-open breaker's trial.
  void record(breakerState& b, bool failed, bool trial);
  Time now() const;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<breakerState>> breakers_;
};

struct RetryPolicy {
  Duration BaseBackoff{0};
  Duration MaxBackoff{0};
  double Jitter = 0;
};

// The wait before a retry: base (0 or less: 1 s) doubled `doublings` times
// up to max (0 or less: 30 s); then, when jitter is above 0 and rnd is
// given, grown by delay * jitter * r with r = rnd() held in [0, 0.999999].
Duration jitteredBackoff(Duration base, Duration max, int doublings,
                         const std::function<double()>& rnd, double jitter);

// Waits d, or until ctx ends (its error). d of 0 or less: ctx's error now.
Status ctxSleep(const Context& ctx, Duration d);

}  // namespace qmhub::webhook
