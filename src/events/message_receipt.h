#pragma once

// The settlement of one live event of a consumer of the subscription's own,
// handed to a handler that may keep it past its return (a queue group's
// member that sends the event on later, say). Done acknowledges the event,
// HandBack gives it back to the broker at once (another member of the group
// takes it), StillWorking starts the broker's acknowledgement wait again,
// and Retry gives it back for delivery after a delay (the subscription's
// own answer to a failed handler). Only the first Done, HandBack or Retry
// acts; a receipt dropped unsettled hands its event back. Any thread may
// call.

#include <memory>
#include <mutex>

#include "events/subscriber.h"
#include "kit/time.h"
#include "nats/jetstream_subscribe.h"

namespace qmhub::events {

class MessageReceipt final : public EventReceipt {
 public:
  explicit MessageReceipt(std::unique_ptr<nats::HeldJetStreamMessage> m) : m_(std::move(m)) {}
  void Done() override;
  void HandBack() override;
  void StillWorking() override;
  void Retry(Duration delay);

 private:
  std::mutex mu_;
  std::unique_ptr<nats::HeldJetStreamMessage> m_;  // dropped unsettled: handed back
};

}  // namespace qmhub::events
