#pragma once

// Quantile estimation for summaries, inside the library.
//
// QuantileStream keeps a compressed, ordered list of samples whose rank
// uncertainty honours a set of targets: for each target quantile q with
// allowed error e, the value returned for q has a true rank within
// (q - e) * n and (q + e) * n. Uncertainty may grow far from the targets,
// which is what keeps the list short (the biased-quantiles idea of Cormode,
// Korn, Muthukrishnan and Srivastava).
//
// WindowedQuantiles answers over a sliding window: it runs several streams
// started at staggered times, feeds every observation to all of them and
// answers from the one that has run the longest, so the answer covers
// between max_age * (1 - 1/age_buckets) and max_age of history.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace qmhub::metrics::detail {

class QuantileStream {
 public:
  // Targets: quantile (0..1) to allowed absolute error.
  explicit QuantileStream(std::vector<std::pair<double, double>> targets);

  // Adds a batch of values, which must be sorted in increasing order.
  void MergeSorted(const std::vector<double>& batch);
  // The estimate for quantile q; NaN when the stream is empty.
  double Query(double q) const;
  void Reset();
  uint64_t Count() const { return n_; }
  size_t SampleCount() const { return samples_.size(); }

 private:
  struct Sample {
    double value;
    double width;  // number of observations this sample stands for
    double delta;  // uncertainty of its rank
  };
  // The largest rank uncertainty allowed at rank r.
  double allowedError(double r) const;
  void compress();

  std::vector<std::pair<double, double>> targets_;
  std::vector<Sample> samples_;
  std::vector<Sample> scratch_;
  uint64_t n_ = 0;
};

class WindowedQuantiles {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::nanoseconds max_age = std::chrono::minutes(10);
    int age_buckets = 5;
    size_t buffer_cap = 500;
  };

  WindowedQuantiles(const std::map<double, double>& objectives, Options options,
                    Clock::time_point now);

  void Observe(double value, Clock::time_point now);
  // The estimate for each objective, in increasing quantile order.
  std::vector<std::pair<double, double>> Quantiles(Clock::time_point now);

 private:
  void rotate(Clock::time_point now);
  void flush();

  Options options_;
  std::vector<double> quantiles_;
  std::vector<QuantileStream> streams_;
  size_t head_ = 0;  // the stream that has run the longest
  std::chrono::nanoseconds step_;
  Clock::time_point next_rotation_;
  std::vector<double> buffer_;
};

}  // namespace qmhub::metrics::detail
