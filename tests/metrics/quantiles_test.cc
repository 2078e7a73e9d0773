/*
 * Tests quantile estimation at two levels: the bare stream, which takes sorted batches, and the
 * windowed form, which takes one timestamped value at a time. The accuracy test compares ranks in
 * a sorted copy of the data, since the objectives bound the error in rank and not in value. Random
 * data comes from fixed seeds, and the window test computes its times from one start, so it needs
 * no sleeping.
 */
#include "metrics/quantiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace qmhub::metrics::detail {
namespace {

using Clock = WindowedQuantiles::Clock;
using std::chrono::minutes;
using std::chrono::seconds;

const std::map<double, double> kObjectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};

// Checks each estimate's true rank against the objective's bound.
void expectWithinBounds(const std::vector<double>& data,
                        const std::vector<std::pair<double, double>>& estimates,
                        const std::map<double, double>& objectives) {
  std::vector<double> sorted = data;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(sorted.size());
  for (const auto& [q, v] : estimates) {
    const double e = objectives.at(q);
    // The ranks the estimate occupies in the data (ties span a range).
    double lo =
        static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
    double hi =
        static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
    // Rounding outwards gives the estimate the benefit of a fractional rank. With n = 100000, q =
    // 0.9 and e = 0.01, lo may be at most 91000 and hi must be at least 89000.
    EXPECT_LE(lo, std::ceil((q + e) * n)) << "q=" << q << " v=" << v;
    EXPECT_GE(hi, std::floor((q - e) * n)) << "q=" << q << " v=" << v;
  }
}

TEST(QuantilesTest, EstimatesStayWithinTheirErrorBounds) {
  std::mt19937_64 rng(42);
  struct Case {
    const char* name;
    std::function<double()> draw;
  };
  std::uniform_real_distribution<double> uni(0, 1000);
  std::exponential_distribution<double> expo(0.01);
  std::lognormal_distribution<double> logn(0, 2);
  int counter = 0;
  // The random cases draw from one shared rng, so reordering them changes the data the later ones
  // see. The last case yields only 0 to 9, which makes long runs of equal values and so a wide gap
  // between lo and hi.
  for (const Case& c :
       {Case{"uniform", [&] { return uni(rng); }}, Case{"exponential", [&] { return expo(rng); }},
        Case{"lognormal", [&] { return logn(rng); }},
        Case{"ascending", [&] { return static_cast<double>(counter++); }},
        Case{"few distinct", [&] { return std::floor(uni(rng) / 100); }}}) {
    SCOPED_TRACE(c.name);
    WindowedQuantiles w(kObjectives, {}, Clock::now());
    std::vector<double> data;
    for (int i = 0; i < 100000; ++i) {
      data.push_back(c.draw());
      w.Observe(data.back(), Clock::now());
    }
    expectWithinBounds(data, w.Quantiles(Clock::now()), kObjectives);
  }
}

TEST(QuantilesTest, StreamStaysCompact) {
  QuantileStream s({{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}});
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uni(0, 1);
  std::vector<double> batch;
  for (int round = 0; round < 200; ++round) {
    batch.clear();
    for (int i = 0; i < 5000; ++i) batch.push_back(uni(rng));
    // MergeSorted is given ascending input, so the batch is sorted first.
    std::sort(batch.begin(), batch.end());
    s.MergeSorted(batch);
  }
  EXPECT_EQ(s.Count(), 1000000u);
  // A million observations in a few thousand samples at most.
  EXPECT_LT(s.SampleCount(), 10000u);
}

TEST(QuantilesTest, ExtremesAreExact) {
  // An error of 0.1 would allow ranks up to 100 off in 1000 values, yet the minimum and maximum
  // must come back exactly.
  QuantileStream s({{0, 0.1}, {1, 0.1}});
  std::vector<double> batch;
  for (int i = 1; i <= 1000; ++i) batch.push_back(i);
  s.MergeSorted(batch);
  EXPECT_EQ(s.Query(0), 1);
  EXPECT_EQ(s.Query(1), 1000);
  QuantileStream empty({{0.5, 0.05}});
  EXPECT_TRUE(std::isnan(empty.Query(0.5)));
}

TEST(QuantilesTest, OldObservationsLeaveTheWindow) {
  const auto t0 = Clock::now();
  WindowedQuantiles w({{0.5, 0.01}}, {.max_age = minutes(10), .age_buckets = 5, .buffer_cap = 10},
                      t0);
  // With 1000 values of 100 and 100 values of 1, the median rank is about 550 of 1100, well inside
  // the 100s.
  for (int i = 0; i < 1000; ++i) w.Observe(100, t0);
  for (int i = 0; i < 100; ++i) w.Observe(1, t0 + minutes(7));
  // Within the window the early values still count, and outnumber the 1s.
  EXPECT_EQ(w.Quantiles(t0 + minutes(7) + seconds(1))[0].second, 100);
  // Past max age they are gone: only the 1s remain.
  EXPECT_EQ(w.Quantiles(t0 + minutes(10) + seconds(1))[0].second, 1);
  // After a long silence nothing is left.
  EXPECT_TRUE(std::isnan(w.Quantiles(t0 + minutes(60))[0].second));
}

}  // namespace
}  // namespace qmhub::metrics::detail
