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

// Publishes body on subject, without headers, and waits for the stream's
// acknowledgement within the context's remaining time. A context already
// done gives its error and nothing is sent; once sent, a publish cannot be
// taken back, so a context ending later only shortens the wait.
Status PublishJetStream(const Context& ctx, const JetStreamContext& js, std::string_view subject,
                        std::string_view body);

}  // namespace qmhub::nats
