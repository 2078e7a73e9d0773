#pragma once

// The narrow faces of the NATS transport that the command, response and
// bootstrap parts hold: a publisher of envelopes and a subscriber that
// hands decoded envelopes to a handler. The Manager implements both.

#include <functional>
#include <memory>
#include <string_view>

#include "envelope/envelope.h"
#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::nats {

// Called once per decoded message, with the concrete subject it arrived on
// and a fresh background context. An error is logged, never answered.
using MessageHandler = std::function<Status(const Context& ctx, std::string_view subject,
                                            const envelope::Envelope& env)>;

// Called once per message with its bytes exactly as they arrived, not yet
// decoded, for a caller that decodes on threads of its own. data is valid
// during the call only. Nothing is logged or answered for it.
using RawMessageHandler = std::function<void(std::string_view subject, std::string_view data)>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Removes the interest; later calls do nothing.
  virtual Status Unsubscribe() = 0;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // subject may hold the wildcards '*' and '>'.
  virtual Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject,
                                                          MessageHandler handler) = 0;
  // As Subscribe, with the undecoded bytes. A subscriber that only has
  // decoded delivery hands on each decoded envelope encoded again; the
  // caller's own decoding then sees the same envelope.
  virtual Result<std::unique_ptr<Subscription>> SubscribeRaw(std::string_view subject,
                                                             RawMessageHandler handler);
};

class NATSPublisher {
 public:
  virtual ~NATSPublisher() = default;
  // Fails with envelope::kErrDuplicateMessage (by identity) when the same
  // subject and message id were published within the de-duplication window.
  virtual Status PublishEnvelope(const Context& ctx, std::string_view subject,
                                 const envelope::Envelope& env) = 0;
};

}  // namespace qmhub::nats
