#pragma once

// The subscribing half of the JetStream face: push consumers whose messages
// are acknowledged by hand, without exposing the client library. The event
// bus's subscriber is built on it.
//
//   auto push = NewPushSubscriber(manager.JetStream().value());
//   auto sub = push->Subscribe("qmhub.default.events.>", {.QueueGroup = "g1",
//                              .Durable = "events_qg_g1"},
//                              [](JetStreamMessage& m) { ...; (void)m.Ack(); });
//   (*sub)->Unsubscribe();
//
// Handlers run on the client's delivery thread of their subscription, one
// message after another, and may block.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::nats {

class JetStreamContext;

// The consumer a subscription creates or joins, in the order the settings
// are applied: explicit acknowledgement always, then these.
struct PushConsumerOptions {
  // At most this many deliveries of one message.
  int64_t MaxDeliver = 4;
  // How long the broker waits for an acknowledgement before redelivering.
  Duration AckWait = 30 * kSecond;
  // Empty: a consumer that lives as long as the subscription. Members of a
  // queue group share the durable consumer of this name.
  std::string Durable;
  // Empty: a plain subscription; otherwise a queue subscription of this
  // group, each message going to one member.
  std::string QueueGroup;
  // Delivery from this time on; none: new messages only.
  std::optional<Time> StartTime;
  // Delivery from this stream sequence on; set, it wins over StartTime.
  std::optional<uint64_t> StartSequence;
  // A durable consumer without any member for this long is removed by the
  // broker; 0: kept until deleted.
  Duration InactiveThreshold{0};
  // At most this many messages delivered and not yet acknowledged; the
  // broker sends no more until some are. 0: the broker's default.
  int64_t MaxAckPending = 0;
};

// A delivered message kept past its handler call, to be settled later. One
// dropped unsettled is handed back to the broker at once.
class HeldJetStreamMessage {
 public:
  virtual ~HeldJetStreamMessage() = default;
  virtual Status Ack() = 0;
  // Back to the broker for another delivery at once (to another member, for
  // a queue group).
  virtual Status Nak() = 0;
  // Back to the broker, for delivery again after delay.
  virtual Status NakWithDelay(Duration delay) = 0;
  // The broker's acknowledgement wait for the message starts again.
  virtual Status InProgress() = 0;
};

struct MessageSequences {
  uint64_t Stream = 0;
  // 1 for the consumer's first delivery; a redelivery takes the next one
  // too.
  uint64_t Consumer = 0;
};

// One delivered message, valid during the handler call only (see Hold).
class JetStreamMessage {
 public:
  virtual std::string_view Subject() const = 0;
  virtual std::string_view Data() const = 0;
  virtual Status Ack() = 0;
  // Asks the broker to deliver the message again after delay.
  virtual Status NakWithDelay(Duration delay) = 0;
  // The delivery count from the message's metadata (1 for the first).
  virtual Result<uint64_t> NumDelivered() const = 0;
  // The message's sequences in its stream and among its consumer's
  // deliveries, from its metadata.
  virtual Result<MessageSequences> Sequences() const {
    return Unexpected(Error("nats: no message sequences"));
  }
  // Takes the message over past the handler call; after it this message is
  // not to be used again. Null when the face cannot hold messages.
  virtual std::unique_ptr<HeldJetStreamMessage> Hold() { return nullptr; }

 protected:
  ~JetStreamMessage() = default;
};

// A message read back from its stream by sequence.
struct StoredMessage {
  std::string Subject;
  std::string Data;
};

using JetStreamHandler = std::function<void(JetStreamMessage&)>;

class JetStreamSubscription {
 public:
  virtual ~JetStreamSubscription() = default;
  // Messages the client holds for the subscription and has not yet handed
  // to the handler; the client's error unchanged (an ended subscription's
  // included).
  virtual Result<uint64_t> Pending() = 0;
  // Ends the subscription. A closed connection has no interest left to
  // remove and is not a failure; any other refusal (a subscription already
  // ended, say) is the client's error unchanged. A handler call in progress
  // is not waited for.
  virtual Status Unsubscribe() = 0;
};

class PushSubscriber {
 public:
  virtual ~PushSubscriber() = default;
  // The stream holding subject must exist; its absence, a consumer the
  // broker refuses and a name the client refuses are the client's errors,
  // unchanged.
  virtual Result<std::unique_ptr<JetStreamSubscription>> Subscribe(
      std::string_view subject, const PushConsumerOptions& options, JetStreamHandler handler) = 0;
  // The message at stream sequence seq of the stream that holds subject;
  // none when the stream has no message there (never written, deleted or
  // aged out). The client's error unchanged otherwise.
  virtual Result<std::optional<StoredMessage>> Fetch(std::string_view subject, uint64_t seq) {
    (void)subject;
    (void)seq;
    return Unexpected(Error("nats: this subscriber cannot read messages back"));
  }
  // The sequence of the last message of the stream that holds subject (0:
  // none yet).
  virtual Result<uint64_t> LastSequence(std::string_view subject) {
    (void)subject;
    return Unexpected(Error("nats: this subscriber cannot read stream state"));
  }
};

// Over a JetStream context, which the subscriptions keep alive.
std::shared_ptr<PushSubscriber> NewPushSubscriber(std::shared_ptr<JetStreamContext> js);

}  // namespace qmhub::nats
