#pragma once

// Turns the cancellation of a synchronous gRPC call (the caller went away,
// the connection broke, the server cancelled what was left at its stop
// deadline) into the cancellation of the call's Context.
//
// The synchronous API tells a handler about cancellation only when asked, so
// one thread per server asks every call in flight, a few times a second.
// Deadlines need none of this: the call's Context carries the deadline itself.
// Internal to the serving layer.

#include <chrono>
#include <condition_variable>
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
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool linked_ = false;
  };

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
  Entry head_{*this, nullptr, nullptr};  // sentinel of the circular list
  std::jthread thread_;
};

}  // namespace qmhub::grpcserver::detail
