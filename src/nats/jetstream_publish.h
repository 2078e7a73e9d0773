#pragma once

// Publishing one message on a JetStream stream and waiting for the
// stream's acknowledgement, without exposing the client library.

#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::nats {

class JetStreamContext;

// How long a publish waits for its acknowledgement when the context sets no
// deadline.
inline constexpr Duration kJetStreamPublishWait = 5 * kSecond;

// Publishes body on subject and waits for the stream's acknowledgement
// within the context's remaining time. A context already done gives its
// error and nothing is sent; once sent, a publish cannot be taken back, so a
// context ending later only shortens the wait. A non-empty msg_id goes out
// as the message's Nats-Msg-Id header (its only header), by which the stream
// drops a second message of that id within its duplicate window; an empty
// one sends no header.
Status PublishJetStream(const Context& ctx, const JetStreamContext& js, std::string_view subject,
                        std::string_view body, std::string_view msg_id = {});

}  // namespace qmhub::nats
