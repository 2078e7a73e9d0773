#include "metrics/quantiles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qmhub::metrics::detail {

QuantileStream::QuantileStream(std::vector<std::pair<double, double>> targets)
    : targets_(std::move(targets)) {}

double QuantileStream::allowedError(double r) const {
  const double n = static_cast<double>(n_);
  double best = std::numeric_limits<double>::max();
  for (const auto& [q, e] : targets_) {
    double f;
    if (q <= 0 || q >= 1) {
      f = 2 * e * n;  // the extremes: a uniform bound
    } else if (q * n <= r) {
      f = 2 * e * r / q;
    } else {
      f = 2 * e * (n - r) / (1 - q);
    }
    best = std::min(best, f);
  }
  return best;
}

void QuantileStream::MergeSorted(const std::vector<double>& batch) {
  if (batch.empty()) return;
  scratch_.clear();
  scratch_.reserve(samples_.size() + batch.size());
  size_t i = 0;
  double rank = 0;  // observations placed before the next insertion
  for (double v : batch) {
    while (i < samples_.size() && samples_[i].value <= v) {
      rank += samples_[i].width;
      scratch_.push_back(samples_[i]);
      ++i;
    }
    ++n_;
    double delta = 0;
    // A new minimum or maximum has an exactly known rank.
    if (!scratch_.empty() && i < samples_.size()) {
      delta = std::max(0.0, std::floor(allowedError(rank)) - 1);
    }
    scratch_.push_back(Sample{v, 1, delta});
    rank += 1;
  }
  scratch_.insert(scratch_.end(), samples_.begin() + static_cast<std::ptrdiff_t>(i),
                  samples_.end());
  samples_.swap(scratch_);
  compress();
}

void QuantileStream::compress() {
  if (samples_.size() < 3) return;
  // Walk from the top down, folding a sample into its right neighbour while
  // the combined uncertainty stays within what the rank allows. The first
  // and the last sample are never folded away: they hold the exact minimum
  // and maximum.
  scratch_.clear();
  Sample right = samples_.back();
  double before = static_cast<double>(n_) - right.width;
  for (size_t i = samples_.size() - 2; i >= 1; --i) {
    const Sample& s = samples_[i];
    before -= s.width;
    if (s.width + right.width + right.delta <= allowedError(before)) {
      right.width += s.width;
    } else {
      scratch_.push_back(right);
      right = s;
    }
  }
  scratch_.push_back(right);
  scratch_.push_back(samples_.front());
  std::reverse(scratch_.begin(), scratch_.end());
  samples_.swap(scratch_);
}

double QuantileStream::Query(double q) const {
  if (samples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  // The extremes are kept exactly.
  if (q <= 0) return samples_.front().value;
  if (q >= 1) return samples_.back().value;
  // The rank wanted, and the sample before the first one whose largest
  // possible rank lies beyond it by more than half the allowed error: that
  // sample's rank is then within half the allowed error either way.
  const double target = std::ceil(q * static_cast<double>(n_));
  const double limit = target + allowedError(target) / 2;
  double rank = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    rank += samples_[i].width;
    if (rank + samples_[i].delta > limit) return samples_[i == 0 ? 0 : i - 1].value;
  }
  return samples_.back().value;
}

void QuantileStream::Reset() {
  samples_.clear();
  n_ = 0;
}

WindowedQuantiles::WindowedQuantiles(const std::map<double, double>& objectives, Options options,
                                     Clock::time_point now)
    : options_(options) {
  if (options_.age_buckets < 1) options_.age_buckets = 1;
  if (options_.max_age <= std::chrono::nanoseconds::zero())
    options_.max_age = std::chrono::minutes(10);
  if (options_.buffer_cap < 1) options_.buffer_cap = 1;
  std::vector<std::pair<double, double>> targets(objectives.begin(), objectives.end());
  for (const auto& [q, e] : objectives) quantiles_.push_back(q);
  streams_.assign(static_cast<size_t>(options_.age_buckets), QuantileStream(targets));
  step_ = options_.max_age / options_.age_buckets;
  next_rotation_ = now + step_;
  buffer_.reserve(options_.buffer_cap);
}

void WindowedQuantiles::flush() {
  if (buffer_.empty()) return;
  std::sort(buffer_.begin(), buffer_.end());
  for (auto& s : streams_) s.MergeSorted(buffer_);
  buffer_.clear();
}

void WindowedQuantiles::rotate(Clock::time_point now) {
  if (now < next_rotation_) return;
  flush();
  int resets = 0;
  while (now >= next_rotation_ && resets < options_.age_buckets) {
    streams_[head_].Reset();
    head_ = (head_ + 1) % streams_.size();
    next_rotation_ += step_;
    ++resets;
  }
  // After a long silence every stream has been restarted; start the
  // schedule again from now.
  if (now >= next_rotation_) next_rotation_ = now + step_;
}

void WindowedQuantiles::Observe(double value, Clock::time_point now) {
  rotate(now);
  buffer_.push_back(value);
  if (buffer_.size() >= options_.buffer_cap) flush();
}

std::vector<std::pair<double, double>> WindowedQuantiles::Quantiles(Clock::time_point now) {
  rotate(now);
  flush();
  std::vector<std::pair<double, double>> out;
  out.reserve(quantiles_.size());
  for (double q : quantiles_) out.emplace_back(q, streams_[head_].Query(q));
  return out;
}

}  // namespace qmhub::metrics::detail
