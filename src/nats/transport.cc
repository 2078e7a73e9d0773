/*
 * Lets a subscriber that only delivers decoded envelopes serve raw handlers too, by marshalling
 * each envelope back to bytes.
 */
#include "nats/transport.h"

#include <utility>

namespace qmhub::nats {

Result<std::unique_ptr<Subscription>> Subscriber::SubscribeRaw(std::string_view subject,
                                                               RawMessageHandler handler) {
  // Checked before wrapping, because the lambda below is a non-empty handler even around an empty
  // one.
  if (!handler) return Unexpected(Error("nats: Subscribe: handler must not be nil"));
  return Subscribe(subject, [handler = std::move(handler)](const Context&, std::string_view subj,
                                                           const envelope::Envelope& env) -> Status {
    auto wire = env.Marshal();
    if (!wire) return Unexpected(wire.error());
    handler(subj, *wire);
    return Ok();
  });
}

}  // namespace qmhub::nats
