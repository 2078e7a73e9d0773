/*
 * Keeps the running health record of one endpoint: status, times, counters and a ring of recent
 * round-trip times. Setters take mu_ exclusively and readers share it, so Snapshot copies one
 * consistent state and computes the percentiles from the ring. The JSON writer works on that copy
 * and needs no lock.
 */
#include "nats/endpoint_state.h"

#include <algorithm>
#include <mutex>

#include "kit/json.h"

namespace qmhub::nats {

LatencyPercentiles PercentilesOf(std::vector<Duration> samples) {
  LatencyPercentiles p;
  const std::size_t n = samples.size();
  if (n == 0) return p;
  std::sort(samples.begin(), samples.end());
  auto at = [&](std::size_t pct) {
    // Picks an existing sample without interpolating: with 4 samples, p50 is index 2 and p99 is
    // index 396 / 100 = 3. The cast drops fractions, so 1.9 ms reports as 1.
    std::size_t i = n * pct / 100;
    if (i > n - 1) i = n - 1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(samples[i]).count();
  };
  p.p50_ms = at(50);
  p.p99_ms = at(99);
  return p;
}

EndpointState::EndpointState(std::string url) : url_(std::move(url)) {}

void EndpointState::SetStatus(std::string_view status, Time now) {
  std::unique_lock lk(mu_);
  status_ = std::string(status);
  // Other statuses, such as connecting, leave both times as they were.
  if (status == kEndpointConnected) {
    last_connected_ = now;
  } else if (status == kEndpointDisconnected || status == kEndpointFailed) {
    last_disconnect_ = now;
  }
}

std::string EndpointState::Status() const {
  std::shared_lock lk(mu_);
  return status_;
}

void EndpointState::RecordSuccess() {
  std::unique_lock lk(mu_);
  ++success_count_;
}

void EndpointState::RecordFailure(std::string_view err) {
  std::unique_lock lk(mu_);
  ++failure_count_;
  // An empty err still counts as a failure but keeps the previous text.
  if (!err.empty()) last_error_ = std::string(err);
}

void EndpointState::RecordRTT(Duration d) {
  if (d < Duration{0}) return;
  std::unique_lock lk(mu_);
  // Once the ring is full, the cursor points at the oldest sample, which is overwritten.
  rtt_[rtt_cursor_] = d;
  rtt_cursor_ = (rtt_cursor_ + 1) % kRTTRingSize;
  if (rtt_count_ < kRTTRingSize) ++rtt_count_;
}

EndpointSnapshot EndpointState::Snapshot() const {
  std::shared_lock lk(mu_);
  // Circuit stays empty here, since this class sets no value for it.
  EndpointSnapshot s;
  s.URL = url_;
  s.Status = status_;
  s.LastConnected = last_connected_;
  s.LastDisconnect = last_disconnect_;
  s.LastError = last_error_;
  s.FailureCount = failure_count_;
  s.SuccessCount = success_count_;
  // Until the ring is full the written slots are the first rtt_count_.
  std::vector<Duration> samples(rtt_.begin(), rtt_.begin() + static_cast<long>(rtt_count_));
  const auto p = PercentilesOf(std::move(samples));
  s.LatencyP50Millis = p.p50_ms;
  s.LatencyP99Millis = p.p99_ms;
  return s;
}

void WriteEndpointSnapshotJSON(JsonWriter& w, const EndpointSnapshot& s) {
  w.BeginObject();
  w.Member("url", s.URL).Member("status", s.Status).Member("circuit", s.Circuit);
  if (!s.LastConnected.IsZero()) w.Member("last_connected", FormatRFC3339Nano(s.LastConnected));
  if (!s.LastDisconnect.IsZero()) w.Member("last_disconnect", FormatRFC3339Nano(s.LastDisconnect));
  if (!s.LastError.empty()) w.Member("last_error", s.LastError);
  w.Member("failure_count", s.FailureCount).Member("success_count", s.SuccessCount);
  w.Member("latency_p50_ms", s.LatencyP50Millis).Member("latency_p99_ms", s.LatencyP99Millis);
  w.EndObject();
}

}  // namespace qmhub::nats
