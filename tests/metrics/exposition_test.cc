/*
 * Pins down the Prometheus text output, from single numbers and strings up to a whole registry.
 * FormatNumber, the UTF-8 helpers and the name rules are tested alone, FormatText with a
 * hand-built family, and Expose with metrics that were registered and updated first. The expected
 * strings are exact, so a change in order, spacing or number format shows up here.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/registry.h"

namespace qmhub::metrics {
namespace {

TEST(ExpositionTest, NumbersInShortestForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  };
  // The digits are the fewest that read back as the same double, so 0.1 + 0.2 needs 17 of them.
  // Plain notation holds for 100000 and 0.0001, while 1e6 and 1.5e-5 switch to an exponent of at
  // least two digits. Negative zero loses its sign. The last literal has no exact double and
  // rounds to 2^64, hence the final digits.
  for (const Case& c :
       {Case{0, "0"}, Case{-0.0, "0"}, Case{1, "1"}, Case{-1, "-1"}, Case{0.25, "0.25"},
        Case{0.1 + 0.2, "0.30000000000000004"}, Case{100000, "100000"}, Case{1e6, "1e+06"},
        Case{123456789, "1.23456789e+08"}, Case{0.0001, "0.0001"}, Case{1.5e-5, "1.5e-05"},
        Case{kInf, "+Inf"}, Case{-kInf, "-Inf"}, Case{std::nan(""), "NaN"},
        Case{18446744073709551615.0, "1.8446744073709552e+19"}}) {
    EXPECT_EQ(FormatNumber(c.v), c.want) << c.want;
  }
}

TEST(ExpositionTest, EscapesHelpAndLabelValuesAndRepairsUTF8) {
  MetricFamily f;
  f.name = "esc_total";
  // Help text escapes backslashes and newlines but leaves quotes alone; label values, which stand
  // inside quotes, escape those too. The stray 0xff becomes U+FFFD, written as EF BF BD.
  f.help = "back\\slash \"quoted\"\nnext line \xff";
  f.type = MetricType::kCounter;
  Sample s;
  // C3 announces a two-byte character, but 28 is "(" and cannot continue it. Only C3 is replaced
  // and the parenthesis is kept; the valid three-byte sequence after it passes unchanged.
  s.labels = {{"path", "C:\\dir \"x\"\nend"}, {"raw", "ok \xC3\x28 \xE2\x82\xAC"}};
  s.value = 3;
  f.samples.push_back(s);
  EXPECT_EQ(
      FormatText({f}),
      "# HELP esc_total back\\\\slash \"quoted\"\\nnext line \xEF\xBF\xBD\n"
      "# TYPE esc_total counter\n"
      "esc_total{path=\"C:\\\\dir \\\"x\\\"\\nend\",raw=\"ok \xEF\xBF\xBD( \xE2\x82\xAC\"} 3\n");
}

TEST(ExpositionTest, UTF8Checks) {
  struct Case {
    std::string in;
    bool valid;
    std::string clean;
  };
  // Each offending byte gets its own replacement character, not each broken sequence: the
  // surrogate's three bytes yield three, and the two bytes left of a cut-off character yield two.
  for (const Case& c : {
           Case{"plain", true, "plain"},
           Case{"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
           Case{"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
           Case{"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
           Case{"\xF4\x90\x80\x80", false,
                "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // above U+10FFFF
           Case{"end\xE2\x82", false, "end\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
       }) {
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(SanitizeUTF8(c.in), c.clean) << c.in;
  }
}

// A colon is allowed in metric names but not in label names. Neither may start with a digit, and
// an empty metric name is refused.
TEST(ExpositionTest, NameRules) {
  EXPECT_TRUE(IsValidMetricName("a:b_c9"));
  EXPECT_TRUE(IsValidMetricName("_x"));
  EXPECT_FALSE(IsValidMetricName("9x"));
  EXPECT_FALSE(IsValidMetricName("a-b"));
  EXPECT_FALSE(IsValidMetricName(""));
  EXPECT_TRUE(IsValidLabelName("code_2"));
  EXPECT_FALSE(IsValidLabelName("a:b"));
  EXPECT_FALSE(IsValidLabelName("2a"));
}

// The whole text of a small registry, byte for byte: families sorted by
// name, label pairs in name order, series sorted by value, histogram
// buckets cumulative up to +Inf, summary quantiles, _sum and _count.
TEST(ExpositionTest, RegistryText) {
  // Without the built-in collectors the text is repeatable: it holds the four metrics below and
  // the limiter's own counter.
  Registry reg = NewRegistry({.skip_collectors = true});
  // Registered ahead of the gauge and with "method" before "code", so the sorted output cannot
  // simply be registration order.
  auto c = reg.NewCounter(
      {.Name = "b_requests_total", .Help = "Requests.", .Labels = {"method", "code"}});
  auto g = reg.NewGauge({.Name = "a_temperature", .Help = "Temperature."});
  auto h = reg.NewHistogram(
      {.Name = "c_latency_seconds", .Help = "Latency.", .Labels = {"op"}, .Buckets = {0.5, 1}});
  auto s = reg.NewSummary(
      {.Name = "d_size_bytes", .Help = "Sizes.", .Objectives = {{0.5, 0.05}, {1, 0}}});
  // Has to precede the updates, which dereference these results.
  ASSERT_TRUE(c && g && h && s);
  c->With({{"method", "POST"}, {"code", "200"}}).Inc();
  c->With({{"method", "GET"}, {"code", "500"}}).Add(2.5);
  c->With({{"method", "GET"}, {"code", "200"}}).Add(7);
  g->Set(-3.5);
  // Bucket bounds are inclusive, so 0.25 and 0.5 both count under 0.5. Nothing falls between 0.5
  // and 1, so that bucket also shows 2, and 4 appears only under +Inf. The sum is 0.25 + 0.5 + 4 =
  // 4.75.
  h->With({{"op", "read"}}).Observe(0.25);
  h->With({{"op", "read"}}).Observe(0.5);
  h->With({{"op", "read"}}).Observe(4);
  for (double v : {1.0, 2.0, 3.0}) s->Observe(v);

  // The limiter's rows at the end count uses, not series: the histogram has one series but was
  // used three times and shows 3. The gauge and the summary have no labels and get no row.
  const std::string want =
      "# HELP a_temperature Temperature.\n"
      "# TYPE a_temperature gauge\n"
      "a_temperature -3.5\n"
      "# HELP b_requests_total Requests.\n"
      "# TYPE b_requests_total counter\n"
      "b_requests_total{code=\"200\",method=\"GET\"} 7\n"
      "b_requests_total{code=\"200\",method=\"POST\"} 1\n"
      "b_requests_total{code=\"500\",method=\"GET\"} 2.5\n"
      "# HELP c_latency_seconds Latency.\n"
      "# TYPE c_latency_seconds histogram\n"
      "c_latency_seconds_bucket{op=\"read\",le=\"0.5\"} 2\n"
      "c_latency_seconds_bucket{op=\"read\",le=\"1\"} 2\n"
      "c_latency_seconds_bucket{op=\"read\",le=\"+Inf\"} 3\n"
      "c_latency_seconds_sum{op=\"read\"} 4.75\n"
      "c_latency_seconds_count{op=\"read\"} 3\n"
      "# HELP d_size_bytes Sizes.\n"
      "# TYPE d_size_bytes summary\n"
      "d_size_bytes{quantile=\"0.5\"} 2\n"
      "d_size_bytes{quantile=\"1\"} 3\n"
      "d_size_bytes_sum 6\n"
      "d_size_bytes_count 3\n"
      "# HELP qmhub_metrics_cardinality_total "
      "Cardinality-limiter outcomes per metric (accepted, dropped, aggregated).\n"
      "# TYPE qmhub_metrics_cardinality_total counter\n"
      "qmhub_metrics_cardinality_total{metric=\"b_requests_total\",outcome=\"accepted\"} 3\n"
      "qmhub_metrics_cardinality_total{metric=\"c_latency_seconds\",outcome=\"accepted\"} 3\n";
  EXPECT_EQ(reg.Gatherer().Expose(), want);
}

// With no Objectives given, the quantiles are 0.5, 0.9 and 0.99. A summary without labels is
// exposed before its first observation; its quantiles are then NaN, as there is nothing to rank,
// while sum and count are plain zeros.
TEST(ExpositionTest, EmptySummaryHasNaNQuantiles) {
  Registry reg = NewRegistry({.skip_collectors = true});
  ASSERT_TRUE(reg.NewSummary({.Name = "s", .Help = "h."}));
  std::string text = reg.Gatherer().Expose();
  EXPECT_NE(text.find("s{quantile=\"0.5\"} NaN\ns{quantile=\"0.9\"} NaN\ns{quantile=\"0.99\"} NaN\n"
                      "s_sum 0\ns_count 0\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qmhub::metrics
