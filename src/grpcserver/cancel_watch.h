#pragma once

// Turns the cancellation of a synchronous gRPC call (the caller went away,
// the connection broke, the server cancelled what was left at its stop
// deadline) into the cancellation of the call's Context.
//
// The synchronous API tells a handler about cancellation only when asked, so
// one thread per server asks every call in flight, a few times a second:
// every interval during a call's first second, every kSlowAfterFirstSecond
// intervals after that. Asking is not free (it polls the call's completion
// queue): hundreds of long streams asked twenty times a second cost the
// calls that do work a noticeable share of the CPU.
// Deadlines need none of this: the call's Context carries the deadline itself.
// Internal to the serving layer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kit/context.h"

namespace grpc {
class ServerContextBase;
}  // namespace grpc

namespace qmhub::grpcserver::detail {

class CancelWatch {
 public:
  // One call in flight; lives on the handler's stack from before the handler
  // runs until it has returned.
  class Entry {
   public:
    Entry(CancelWatch& watch, const grpc::ServerContextBase* call, CancelFunc cancel);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class CancelWatch;
    CancelWatch& watch_;
    const grpc::ServerContextBase* call_;
    CancelFunc cancel_;
    std::chrono::steady_clock::time_point added_;
    uint32_t phase_ = 0;  // spreads the slower checks over the intervals
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool linked_ = false;
  };

  // A call open for longer than a second is asked every this many intervals.
  static constexpr uint32_t kSlowAfterFirstSecond = 5;

  explicit CancelWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  ~CancelWatch();  // Stop()
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  void Stop();

 private:
  void loop(std::stop_token stop);

  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint32_t next_phase_ = 0;
  Entry head_{*this, nullptr, nullptr};  // sentinel of the circular list
  std::jthread thread_;
};

}  // namespace qmhub::grpcserver::detail
