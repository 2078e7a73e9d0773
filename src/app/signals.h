#pragma once

#include "kit/context.h"

namespace qmhub::app {

// Derives a context that is cancelled by the first SIGINT or SIGTERM. While the
// registration lives, further signals are swallowed so that an orderly shutdown
// is not interrupted; destroying it restores the default handling.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }
  // The signal number that cancelled the context, or 0.
  int Received() const;

 private:
  struct Impl;
  Context ctx_;
  Impl* impl_;
};

}  // namespace qmhub::app
