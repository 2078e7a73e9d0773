/*
 * Exercises the metrics registry from the outside: a test declares a metric, writes through the
 * returned handle or one bound with With, then reads the result back from the exposed text.
 * Labelled writes also pass a cardinality limiter, whose outcome counter and snapshot are checked
 * beside the metric's own series. The limiter's clock can be replaced, which lets the warning
 * interval be tested without waiting. The last test leaves the registry aside and runs the process
 * collector on a made-up directory tree.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "kit/text.h"
#include "metrics/collectors.h"

namespace qmhub::metrics {
namespace {

// The value text of the series line that starts with `series` (name plus
// label block, exactly as exposed).
std::optional<std::string> valueOf(const std::string& text, const std::string& series) {
  // The blank after the series name must match too, so asking for "plain" does not pick up
  // "plain_total 3". A missing series gives nullopt, which the tests tell apart from a series at
  // "0".
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return line.substr(series.size() + 1);
  }
  return std::nullopt;
}

// Series lines of one family (name followed by a label block).
int seriesLines(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  // Matching at position 0 with the brace included leaves out comment lines, unlabelled series and
  // longer names: "lat_seconds" does not count "lat_seconds_bucket{" lines.
  int n = 0;
  while (std::getline(in, line)) n += line.rfind(name + "{", 0) == 0;
  return n;
}

// The label order here has to equal the exposed one, because valueOf compares plain text and knows
// nothing of labels.
std::string outcomeSeries(const std::string& metric, const std::string& outcome) {
  return "qmhub_metrics_cardinality_total{metric=\"" + metric + "\",outcome=\"" + outcome + "\"}";
}

// Gives each test a fresh registry, so names and used-up caps do not carry over. Collectors are
// left out to keep the text down to the registry's own metrics, and the log is kept in memory so
// that warnings can be counted.
class RegistryTest : public ::testing::Test {
 protected:
  std::string Text() const { return reg.Gatherer().Expose(); }

  // Must stay declared before reg: members are initialised in declaration order, and the
  // initialiser of reg passes this writer to its logger.
  std::shared_ptr<logging::MemoryWriter> log = std::make_shared<logging::MemoryWriter>();
  Registry reg =
      NewRegistry({.logger = *logging::New("debug", "json", log), .skip_collectors = true});
};

TEST(FreshRegistryTest, ExposesOutcomeCounterAndProcessSeries) {
  // Default options leave the collectors on, unlike in the fixture; the bare registry at the end
  // of the test is the counterpart.
  Registry reg = NewRegistry();
  std::string text = reg.Gatherer().Expose();
  EXPECT_NE(text.find("# HELP qmhub_metrics_cardinality_total Cardinality-limiter outcomes per "
                      "metric (accepted, dropped, aggregated).\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE qmhub_metrics_cardinality_total counter\n"), std::string::npos);
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_resident_memory_bytes",
        "process_start_time_seconds", "cxx_threads", "cxx_malloc_allocated_bytes"}) {
    auto v = valueOf(text, name);
    ASSERT_TRUE(v) << name << " missing in\n" << text;
    auto num = ParseFloat(*v);
    ASSERT_TRUE(num) << name << " " << *v;
    EXPECT_GE(*num, 0) << name;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  // Standard input, output and error normally account for three open descriptors.
  EXPECT_GE(*ParseFloat(*valueOf(text, "process_open_fds")), 3);
  EXPECT_GE(*ParseFloat(*valueOf(text, "cxx_threads")), 1);
  double start = *ParseFloat(*valueOf(text, "process_start_time_seconds"));
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time is built from a boot time in whole seconds plus clock ticks, so it may be
  // slightly off from the system clock; five seconds of slack absorb that.
  EXPECT_LE(start, now + 5);
  EXPECT_GT(start, now - 24 * 3600.0) << "test processes are young";

  Registry bare = NewRegistry({.skip_collectors = true});
  EXPECT_EQ(bare.Gatherer().Expose().find("process_"), std::string::npos);
}

TEST_F(RegistryTest, DeclarationErrors) {
  // Declared first so that the duplicate case below has a name to collide with. That case asks for
  // a gauge, which shows that the kinds share one set of names.
  ASSERT_TRUE(reg.NewCounter({.Name = "x", .Help = "h."}));
  struct Case {
    MetricDef def;
    std::string want;
  };
  // The first entry leaves both name and help empty and expects the complaint about the name,
  // which fixes the order of the two checks.
  const std::vector<Case> cases = {
      {{.Name = "", .Help = ""}, "metrics: MetricDef.Name is required"},
      {{.Name = "", .Help = "h."}, "metrics: MetricDef.Name is required"},
      {{.Name = "y", .Help = ""}, "metrics: MetricDef.Help is required (metric=y)"},
      {{.Name = "x", .Help = "h."}, "metrics: metric \"x\" already registered"},
      {{.Name = "qmhub_metrics_cardinality_total", .Help = "h."},
       "metrics: metric \"qmhub_metrics_cardinality_total\" already registered"},
      {{.Name = "9bad", .Help = "h."}, "metrics: register 9bad: invalid metric name \"9bad\""},
      {{.Name = "bad_label", .Help = "h.", .Labels = {"a-b"}},
       "metrics: register bad_label: invalid label name \"a-b\""},
      {{.Name = "reserved_label", .Help = "h.", .Labels = {"__x"}},
       "metrics: register reserved_label: invalid label name \"__x\""},
      {{.Name = "twice", .Help = "h.", .Labels = {"a", "a"}},
       "metrics: register twice: duplicate label name \"a\""},
  };
  for (const Case& c : cases) {
    auto r = reg.NewGauge(c.def);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A refused declaration keeps its name reserved.
  auto again = reg.NewCounter({.Name = "9bad", .Help = "h."});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "metrics: metric \"9bad\" already registered");

  // "le" is refused for histograms and "quantile" for summaries, because the exposed series carry
  // those labels themselves.
  auto h = reg.NewHistogram({.Name = "h", .Help = "h.", .Labels = {"le"}});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(),
            "metrics: register h: label name \"le\" is reserved for histogram buckets");
  // Equal neighbours are refused as well as falling ones: the bounds must rise strictly.
  auto b = reg.NewHistogram({.Name = "hb", .Help = "h.", .Buckets = {1, 1}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "metrics: register hb: histogram buckets must be in strictly increasing order");
  auto s = reg.NewSummary({.Name = "sq", .Help = "h.", .Labels = {"quantile"}});
  ASSERT_FALSE(s);
  // A quantile is a fraction between 0 and 1, so an objective for 1.5 has to be refused.
  auto o = reg.NewSummary({.Name = "so", .Help = "h.", .Objectives = {{1.5, 0.1}}});
  ASSERT_FALSE(o);
}

TEST(CollectorNameTest, NameTakenByACollectorIsARegisterError) {
  // Collectors stay on here, since the clash is with a series one of them provides and not with an
  // earlier declaration.
  Registry reg = NewRegistry({.logger = logging::Logger::Discard()});
  auto r = reg.NewGauge({.Name = "process_open_fds", .Help = "h."});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "metrics: register process_open_fds: a collector already provides \"process_open_fds\"");
  // The refused gauge stays among the definitions, in line with a refused name remaining reserved.
  EXPECT_EQ(reg.Definitions().count("process_open_fds"), 1u);
}

TEST_F(RegistryTest, CounterIgnoresNegativeAndNaN) {
  auto c = reg.NewCounter({.Name = "c_total", .Help = "h.", .Labels = {"k"}});
  ASSERT_TRUE(c);
  Counter series = c->With({{"k", "v"}});
  series.Add(2);
  series.Add(-1);
  series.Add(std::nan(""));
  series.Add(0.5);
  std::string text = Text();
  // valueOf returns an optional, so a missing series compares unequal and fails the expectation
  // instead of throwing.
  EXPECT_EQ(valueOf(text, "c_total{k=\"v\"}"), "2.5");
  // Two writes passed the limiter; the ignored ones were not counted.
  EXPECT_EQ(valueOf(text, outcomeSeries("c_total", "accepted")), "2");
}

TEST_F(RegistryTest, LabelledWritesGoThroughWith) {
  auto c = reg.NewCounter({.Name = "req_total", .Help = "h.", .Labels = {"method", "code"}});
  ASSERT_TRUE(c);
  c->Inc();  // the constructor's handle of a labelled metric writes nothing
  EXPECT_EQ(seriesLines(Text(), "req_total"), 0);
  // The outcome series is absent, not "0", until a write has gone through the limiter.
  EXPECT_FALSE(valueOf(Text(), outcomeSeries("req_total", "accepted")));

  c->With({{"method", "GET"}}).Inc();
  c->With(LabelMap{{"method", "GET"}, {"extra", "ignored"}}).Inc();
  c->With({{"code", "200"}, {"method", "GET"}, {"other", "x"}}).Inc();
  std::string text = Text();
  // Undeclared labels are ignored and missing ones become empty strings, so the first two writes
  // meet in the series with code="" and the third opens its own. The text lists the labels by
  // name, code before method, although they were declared the other way round.
  EXPECT_EQ(seriesLines(text, "req_total"), 2);
  EXPECT_EQ(valueOf(text, "req_total{code=\"\",method=\"GET\"}"), "2");
  EXPECT_EQ(valueOf(text, "req_total{code=\"200\",method=\"GET\"}"), "1");
}

TEST_F(RegistryTest, OutcomeCountsEveryAcceptedWrite) {
  auto labelled = reg.NewCounter({.Name = "l_total", .Help = "h.", .Labels = {"k"}});
  auto plain = reg.NewGauge({.Name = "plain", .Help = "h."});
  ASSERT_TRUE(labelled && plain);
  // The next lines write three times through this handle and twice through fresh ones. The outcome
  // counter must reach 5 either way: it counts writes, not calls to With.
  Counter held = labelled->With({{"k", "a"}});
  for (int i = 0; i < 3; ++i) held.Inc();                          // one binding, reused
  for (int i = 0; i < 2; ++i) labelled->With({{"k", "a"}}).Inc();  // fresh bindings
  // Set(4) followed by Inc() on a handle with an ignored label gives 5, which proves both reach
  // the same series.
  plain->Set(4);
  plain->With({{"ignored", "x"}}).Inc();  // no labels: the single series
  std::string text = Text();
  EXPECT_EQ(valueOf(text, "l_total{k=\"a\"}"), "5");
  EXPECT_EQ(valueOf(text, outcomeSeries("l_total", "accepted")), "5");
  EXPECT_EQ(valueOf(text, "plain"), "5");
  // A metric without labels has one series and cannot grow, and it gets no outcome series.
  EXPECT_EQ(text.find("metric=\"plain\""), std::string::npos);
  // The snapshot counts distinct label combinations, so five writes to k="a" still make 1.
  EXPECT_EQ(reg.Limiter().Snapshot().at("l_total"), 1);
}

TEST_F(RegistryTest, GaugeOperations) {
  auto g = reg.NewGauge({.Name = "g", .Help = "h.", .Labels = {"k"}});
  ASSERT_TRUE(g);
  Gauge s = g->With({{"k", "x"}});
  struct Step {
    std::function<void()> op;
    const char* want;
  };
  // The steps build on one another, so their order matters: 10 + 2.5 = 12.5, then 12.5 - 20 =
  // -7.5, and so on until Set replaces the value.
  for (const Step& st : std::vector<Step>{{[&] { s.Set(10); }, "10"},
                                          {[&] { s.Add(2.5); }, "12.5"},
                                          {[&] { s.Sub(20); }, "-7.5"},
                                          {[&] { s.Inc(); }, "-6.5"},
                                          {[&] { s.Dec(); }, "-7.5"},
                                          {[&] { s.Set(-0.25); }, "-0.25"}}) {
    st.op();
    EXPECT_EQ(valueOf(Text(), "g{k=\"x\"}"), st.want);
  }
}

TEST_F(RegistryTest, HistogramDefaultBucketsAndDefinitions) {
  auto h = reg.NewHistogram({.Name = "lat_seconds", .Help = "h."});
  ASSERT_TRUE(h);
  h->Observe(0.3);
  std::string text = Text();
  // One observation of 0.3: every bucket from 0.5 up holds it.
  const std::pair<const char*, const char*> buckets[] = {
      {"0.005", "0"}, {"0.01", "0"}, {"0.025", "0"}, {"0.05", "0"}, {"0.1", "0"}, {"0.25", "0"},
      {"0.5", "1"},   {"1", "1"},    {"2.5", "1"},   {"5", "1"},    {"10", "1"},  {"+Inf", "1"}};
  for (const auto& [le, want] : buckets)
    EXPECT_EQ(valueOf(text, std::string("lat_seconds_bucket{le=\"") + le + "\"}"), want) << le;
  // Eleven default bounds plus "+Inf" make twelve lines. The counts are cumulative, which is why
  // the single observation shows in every bucket from 0.5 up.
  EXPECT_EQ(seriesLines(text, "lat_seconds_bucket"), 12);

  auto defs = reg.Definitions();
  ASSERT_EQ(defs.count("lat_seconds"), 1u);
  // The definition keeps what the caller declared. The default bounds are applied to the histogram
  // but not written back here.
  EXPECT_TRUE(defs["lat_seconds"].Buckets.empty());
  const MetricDef& outcome = defs.at("qmhub_metrics_cardinality_total");
  EXPECT_EQ(outcome.Help, kCardinalityHelp);
  EXPECT_EQ(outcome.Labels, (std::vector<std::string>{"metric", "outcome"}));
  // The copy is the caller's own.
  defs.erase("lat_seconds");
  EXPECT_EQ(reg.Definitions().count("lat_seconds"), 1u);
}

TEST_F(RegistryTest, DefaultCapDropsCountsAndWarnsOncePerMinute) {
  auto now = std::chrono::system_clock::now();
  // The lambda reads the local variable by reference, so adding to now moves the limiter's time.
  reg.Limiter().SetClock([&] { return now; });
  auto c = reg.NewCounter({.Name = "ten_k_total", .Help = "h.", .Labels = {"id"}});
  ASSERT_TRUE(c);
  // No MaxCardinality is given, so the default cap of 10000 applies; ids 0 to 9999 fill it
  // exactly, without a warning so far.
  for (int i = 0; i < 10000; ++i) c->With({{"id", std::to_string(i)}}).Inc();
  // Counts afresh over the whole log at each call, so the expected numbers are running totals.
  auto warnings = [&] {
    int n = 0;
    for (const auto& line : log->Lines())
      n += line.find("metrics: cardinality cap reached") != std::string::npos;
    return n;
  };
  EXPECT_EQ(warnings(), 0);

  c->With({{"id", "10000"}}).Inc();  // the 10,001st combination
  c->With({{"id", "10001"}}).Inc();
  EXPECT_EQ(warnings(), 1);
  c->With({{"id", "0"}}).Add(4);  // an earlier series keeps counting
  c->With({{"id", "9999"}}).Inc();

  std::string text = Text();
  EXPECT_EQ(seriesLines(text, "ten_k_total"), 10000);
  EXPECT_FALSE(valueOf(text, "ten_k_total{id=\"10000\"}"));
  EXPECT_EQ(valueOf(text, "ten_k_total{id=\"0\"}"), "5");
  EXPECT_EQ(valueOf(text, "ten_k_total{id=\"9999\"}"), "2");
  // Ids 10000 and 10001 were dropped. Accepted is 10000 first writes plus the two later ones to
  // known ids; Add(4) is one write, whatever its amount.
  EXPECT_EQ(valueOf(text, outcomeSeries("ten_k_total", "dropped")), "2");
  EXPECT_EQ(valueOf(text, outcomeSeries("ten_k_total", "accepted")), "10002");

  // At 59 seconds after the first warning a drop stays silent. One second more makes exactly 60,
  // and that already allows the next warning, so the limit is inclusive.
  now += std::chrono::seconds(59);
  c->With({{"id", "x"}}).Inc();
  EXPECT_EQ(warnings(), 1);
  now += std::chrono::seconds(1);
  c->With({{"id", "y"}}).Inc();
  EXPECT_EQ(warnings(), 2);
  EXPECT_NE(log->Lines().back().find(R"("metric":"ten_k_total","mode":"drop")"), std::string::npos)
      << log->Lines().back();
}

TEST(AggregateRegistryTest, OverCapWritesFoldIntoOverflow) {
  Registry reg = NewRegistry(
      {.logger = logging::Logger::Discard(), .mode = Mode::kAggregate, .skip_collectors = true});
  // With a cap of 1 the first combination takes the only place, and the following two go over.
  auto h = reg.NewHistogram({.Name = "agg_seconds",
                             .Help = "h.",
                             .Labels = {"a", "b"},
                             .Buckets = {1},
                             .MaxCardinality = 1});
  ASSERT_TRUE(h);
  h->With({{"a", "1"}, {"b", "1"}}).Observe(0.5);
  h->With({{"a", "2"}, {"b", "2"}}).Observe(2);
  h->With({{"a", "3"}, {"b", "3"}}).Observe(3);
  std::string text = reg.Gatherer().Expose();
  EXPECT_EQ(valueOf(text, "agg_seconds_count{a=\"1\",b=\"1\"}"), "1");
  // Both over-cap observations land in one series whose labels are all replaced: count 2, sum 2 +
  // 3 = 5.
  EXPECT_EQ(valueOf(text, "agg_seconds_count{a=\"_overflow\",b=\"_overflow\"}"), "2");
  EXPECT_EQ(valueOf(text, "agg_seconds_sum{a=\"_overflow\",b=\"_overflow\"}"), "5");
  EXPECT_EQ(valueOf(text, outcomeSeries("agg_seconds", "aggregated")), "2");
  // The overflow series does not take up a place under the cap, so the limiter still reports one
  // combination.
  EXPECT_EQ(reg.Limiter().Snapshot().at("agg_seconds"), 1);
}

TEST_F(RegistryTest, MillionDistinctWritesStayAtTheCap) {
  auto c = reg.NewCounter({.Name = "flood_total", .Help = "h.", .Labels = {"id"}});
  ASSERT_TRUE(c);
  // Fills the cap and then drops another 10000 writes, so that what the drop path allocates on
  // first use is already there when the heap is measured.
  for (int i = 0; i < 20000; ++i) c->With({{"id", std::to_string(i)}}).Inc();
  // uordblks is the number of bytes glibc's allocator has handed out and not yet got back.
  const size_t before = mallinfo2().uordblks;
  for (int i = 20000; i < 1000000; ++i) c->With({{"id", std::to_string(i)}}).Inc();
  // 980000 writes lie between the two readings. A limit of 256 KiB is about 0.27 bytes per write,
  // so keeping even one byte for each dropped key would fail.
  const size_t after = mallinfo2().uordblks;
  // Nothing past the cap is kept: no series, no keys, no other growth.
  EXPECT_LT(after, before + 256 * 1024) << "heap grew from " << before << " to " << after;
  EXPECT_EQ(reg.Limiter().Snapshot().at("flood_total"), 10000);
  std::string text = Text();
  EXPECT_EQ(seriesLines(text, "flood_total"), 10000);
  // One million writes less the 10000 that fitted under the cap.
  EXPECT_EQ(valueOf(text, outcomeSeries("flood_total", "dropped")), "990000");
}

TEST_F(RegistryTest, InvalidUTF8LabelValueIsMadeSafe) {
  auto c = reg.NewCounter({.Name = "u_total", .Help = "h.", .Labels = {"v"}});
  ASSERT_TRUE(c);
  c->With({{"v", "a\xff"}}).Inc();
  c->With({{"v", "a\xfe"}}).Inc();  // repairs to the same text, so the same series
  std::string text = Text();
  EXPECT_TRUE(IsValidUTF8(text));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character that stands in for the invalid
  // byte.
  EXPECT_EQ(valueOf(text, "u_total{v=\"a\xEF\xBF\xBD\"}"), "2");
}

TEST_F(RegistryTest, SummaryObservesPerSeries) {
  auto s =
      reg.NewSummary({.Name = "sz", .Help = "h.", .Labels = {"k"}, .Objectives = {{0.5, 0.05}}});
  ASSERT_TRUE(s);
  for (int i = 1; i <= 99; ++i) s->With({{"k", "a"}}).Observe(i);
  s->With({{"k", "b"}}).Observe(7);
  std::string text = Text();
  // The median of 1..99 within 5% of the ranks.
  EXPECT_NEAR(*ParseFloat(valueOf(text, "sz{k=\"a\",quantile=\"0.5\"}").value_or("NaN")), 50, 5);
  // Unlike the quantile, count and sum are exact: 99 values, and 99 * 100 / 2 = 4950.
  EXPECT_EQ(valueOf(text, "sz_count{k=\"a\"}"), "99");
  EXPECT_EQ(valueOf(text, "sz_sum{k=\"a\"}"), "4950");
  // A single observation is its own median, and it is not mixed with the values of series "a".
  EXPECT_EQ(valueOf(text, "sz{k=\"b\",quantile=\"0.5\"}"), "7");
}

TEST_F(RegistryTest, ConcurrentWritesAllLand) {
  auto c = reg.NewCounter({.Name = "par_total", .Help = "h.", .Labels = {"t"}});
  auto h = reg.NewHistogram({.Name = "par_seconds", .Help = "h.", .Buckets = {1}});
  ASSERT_TRUE(c && h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Taking t modulo 2 puts four threads on each of two series, so several handles made
      // separately update the same value: 4 * 5000 = 20000.
      Counter mine = c->With({{"t", std::to_string(t % 2)}});
      for (int i = 0; i < 5000; ++i) {
        mine.Inc();
        // Calls With on the shared handle in every round, so lookups race as well as additions.
        // Eight threads adding 0.5 five thousand times give 20000.
        c->With({{"t", "shared"}}).Add(0.5);
        // Half of the 40000 observations are 0.5 and half are 2, so the sum is 10000 + 40000 =
        // 50000. Both values are exact in binary, so the order of the additions cannot change the
        // result.
        h->Observe(i % 2 ? 0.5 : 2);
      }
    });
  }
  // Gathering while writers run must be safe.
  for (int i = 0; i < 5; ++i) (void)Text();
  // The totals are only final once the writers have finished, so the text compared below is taken
  // after the join.
  for (auto& th : threads) th.join();
  std::string text = Text();
  EXPECT_EQ(valueOf(text, "par_total{t=\"0\"}"), "20000");
  EXPECT_EQ(valueOf(text, "par_total{t=\"1\"}"), "20000");
  EXPECT_EQ(valueOf(text, "par_total{t=\"shared\"}"), "20000");
  // Each round makes two labelled writes: 8 * 5000 * 2 = 80000. The histogram has no labels and
  // adds nothing.
  EXPECT_EQ(valueOf(text, outcomeSeries("par_total", "accepted")), "80000");
  EXPECT_EQ(valueOf(text, "par_seconds_bucket{le=\"1\"}"), "20000");
  EXPECT_EQ(valueOf(text, "par_seconds_count"), "40000");
  EXPECT_EQ(valueOf(text, "par_seconds_sum"), "50000");
}

TEST(HandleTest, DefaultHandlesIgnoreWrites) {
  // A handle that no registry made tests false, and With on it returns another such handle, so
  // callers can write without checking.
  Counter c;
  Gauge g;
  Histogram h;
  Summary s;
  c.Inc();
  c.With({{"a", "b"}}).Add(3);
  g.Set(1);
  h.Observe(1);
  s.With(LabelMap{}).Observe(1);
  EXPECT_FALSE(c);
  EXPECT_FALSE(c.With({{"a", "b"}}));
}

// The process collector reads the fields after the command name's last
// parenthesis, so a name with blanks and parentheses does not shift them.
TEST(ProcessCollectorTest, ReadsAFakeProcTree) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel runs apart, and the removal below clears what an
  // interrupted run with the same id may have left.
  fs::path root = fs::temp_directory_path() / ("qmhub-proc-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "pid" / "fd");
  fs::create_directories(root / "pid" / "net");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // collector reads it.
  auto write = [](const fs::path& p, const std::string& s) { std::ofstream(p) << s; };
  // Tick rate and page size differ between systems. Building the file from the real values keeps
  // the expected seconds and bytes the same everywhere.
  const long tck = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // Fields from 3: state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime(14) stime(15) cutime cstime priority nice threads
  // itrealvalue starttime(22) vsize(23) rss(24).
  write(root / "pid" / "stat", "42 (we (ird) name) S 1 42 42 0 -1 0 0 0 0 0 " +
                                   std::to_string(3 * tck) + " " + std::to_string(tck) +
                                   " 0 0 20 0 1 0 " + std::to_string(10 * tck) + " 8192 3\n");
  write(root / "stat", "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n");
  write(root / "pid" / "limits",
        "Limit                     Soft Limit           Hard Limit           Units\n"
        "Max address space         unlimited            unlimited            bytes\n"
        "Max open files            1024                 4096                 files\n");
  write(
      root / "pid" / "net" / "dev",
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n"
      "    lo:     100       1    0    0    0     0          0         0      200 1 0 0 0 0 0 0\n"
      "  eth0:     300       1    0    0    0     0          0         0      400 1 0 0 0 0 0 0\n");
  // The gap between 1 and 7 shows that the entries are counted and the highest number is not used:
  // three files, so 3.
  for (const char* fd : {"0", "1", "7"}) write(root / "pid" / "fd" / fd, "");

  std::vector<MetricFamily> fams;
  NewProcessCollector((root / "pid").string(), (root / "stat").string())->Collect(fams);
  std::map<std::string, double> got;
  for (const auto& f : fams) got[f.name] = f.samples.at(0).value;
  // User time of 3 seconds plus system time of 1 second. The start below is the boot time
  // 1700000000 plus 10 seconds' worth of ticks.
  EXPECT_EQ(got["process_cpu_seconds_total"], 4);
  EXPECT_EQ(got["process_start_time_seconds"], 1700000010);
  EXPECT_EQ(got["process_virtual_memory_bytes"], 8192);
  EXPECT_EQ(got["process_resident_memory_bytes"], 3.0 * page);
  EXPECT_EQ(got["process_open_fds"], 3);
  // The soft limit is reported, not the hard limit of 4096. "unlimited" becomes the largest
  // unsigned 64-bit number, as the next line expects.
  EXPECT_EQ(got["process_max_fds"], 1024);
  EXPECT_EQ(got["process_virtual_memory_max_bytes"], 18446744073709551615.0);
  // Traffic is summed over the interfaces, loopback included: 100 + 300 received and 200 + 400
  // sent.
  EXPECT_EQ(got["process_network_receive_bytes_total"], 400);
  EXPECT_EQ(got["process_network_transmit_bytes_total"], 600);
  fs::remove_all(root);

  // A process directory that cannot be read yields nothing, not a failure.
  fams.clear();
  NewProcessCollector("/nonexistent/qmhub", "/nonexistent/stat")->Collect(fams);
  EXPECT_TRUE(fams.empty());
}

}  // namespace
}  // namespace qmhub::metrics
