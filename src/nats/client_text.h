#pragma once

// How the client library's failures and connection states read in this
// package's errors and log lines. Internal to the nats component: it needs
// the client library's header.

#include <nats/nats.h>

#include <string>

#include "kit/error.h"

namespace qmhub::nats {

// The client library's account of a failed call: its last error text when
// that belongs to this status, else the status's own text.
Error ClientError(natsStatus s);

// "CONNECTED", "RECONNECTING", ...; "UNKNOWN" for a value the library adds.
std::string ConnStatusName(natsConnStatus st);

// The client library's delivery threads, shared by every subscription of
// the process.
inline constexpr int kDeliveryThreads = 8;
// Makes o's connection deliver on that shared pool.
natsStatus UseSharedDelivery(natsOptions* o);

}  // namespace qmhub::nats
