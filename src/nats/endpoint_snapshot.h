#pragma once

// The record of one external broker endpoint as the status document lists
// it. Only external mode produces these.

#include <cstdint>
#include <string>

#include "kit/time.h"

namespace qmhub {
class JsonWriter;
}

namespace qmhub::nats {

struct EndpointSnapshot {
  std::string URL;
  std::string Status;   // unknown, connecting, connected, disconnected, failed
  std::string Circuit;  // closed, open, half-open
  Time LastConnected;   // zero: never
  Time LastDisconnect;  // zero: never
  std::string LastError;
  int64_t FailureCount = 0;
  int64_t SuccessCount = 0;
  int64_t LatencyP50Millis = 0;
  int64_t LatencyP99Millis = 0;
};

// Writes s as one JSON object with the members url, status, circuit,
// last_connected and last_disconnect (each only when set, RFC 3339 with
// fractional seconds), last_error (only when not empty), failure_count,
// success_count, latency_p50_ms and latency_p99_ms, in that order.
void WriteEndpointSnapshotJSON(JsonWriter& w, const EndpointSnapshot& s);

}  // namespace qmhub::nats
