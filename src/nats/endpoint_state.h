#pragma once

// The live record of one external broker endpoint: its status, its success
// and failure counts and a ring of its most recent round-trip times.

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"
#include "nats/endpoint_snapshot.h"

namespace qmhub::nats {

inline constexpr std::string_view kEndpointUnknown = "unknown";
inline constexpr std::string_view kEndpointConnecting = "connecting";
inline constexpr std::string_view kEndpointConnected = "connected";
inline constexpr std::string_view kEndpointDisconnected = "disconnected";
inline constexpr std::string_view kEndpointFailed = "failed";

inline constexpr std::size_t kRTTRingSize = 64;

// The median and 99th percentile of samples (any order), truncated to whole
// milliseconds; both 0 without samples.
struct LatencyPercentiles {
  int64_t p50_ms = 0;
  int64_t p99_ms = 0;
};
LatencyPercentiles PercentilesOf(std::vector<Duration> samples);

class EndpointState {
 public:
  explicit EndpointState(std::string url);

  const std::string& URL() const { return url_; }

  // "connected" stamps the last connection, "disconnected" and "failed"
  // the last disconnect.
  void SetStatus(std::string_view status, Time now);
  std::string Status() const;
  void RecordSuccess();
  // err empty: the last error stays as it was.
  void RecordFailure(std::string_view err);
  // Negative durations are ignored; the ring keeps the last 64 samples.
  void RecordRTT(Duration d);
  // Circuit is left empty; the connection manager fills it in.
  EndpointSnapshot Snapshot() const;

 private:
  const std::string url_;
  mutable std::shared_mutex mu_;
  std::string status_{kEndpointUnknown};
  Time last_connected_;
  Time last_disconnect_;
  std::string last_error_;
  int64_t failure_count_ = 0;
  int64_t success_count_ = 0;
  std::array<Duration, kRTTRingSize> rtt_{};
  std::size_t rtt_cursor_ = 0;
  std::size_t rtt_count_ = 0;
};

}  // namespace qmhub::nats
