/*
 * Exercises the limiter that bounds how many label combinations a metric may have. Track returns
 * an outcome with the label values to use, Decide returns the outcome alone, and Configure sets a
 * metric's cap. The fixture wires a limiter to a recording reporter, an in-memory log and a
 * hand-moved clock, so a test can read back reports and warnings and step through the warning
 * interval without sleeping. The remaining tests cover a reporter that calls back into the
 * limiter, admission from several threads, and the text forms of the enums.
 */
#include "metrics/cardinality.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "logging/logger.h"

namespace qmhub::metrics {
namespace {

using std::chrono::seconds;
using Values = std::vector<std::string>;

// Records every report.
struct Recorder : Reporter {
  // Takes the lock because the limiter calls reporters without holding its own, so reports can
  // arrive from several threads at once.
  void Report(std::string_view metric, Outcome outcome) override {
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(metric), outcome);
  }
  // Returns a copy made under the lock, so the caller can compare it while further reports come
  // in.
  std::vector<std::pair<std::string, Outcome>> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Outcome>> calls;
};

struct FakeClock {
  std::chrono::system_clock::time_point now{std::chrono::system_clock::time_point{} +
                                            seconds(1'000'000)};
  // The closure keeps a pointer to this object, so changes to now are seen at the next reading,
  // and the clock must neither move nor die before the limiter. Here it is a fixture member, which
  // outlives the limiters local to a test body.
  Limiter::Clock Fn() {
    return [this] { return now; };
  }
};

class LimiterTest : public ::testing::Test {
 protected:
  // Limiters made in one test share the recorder and the log, so their reports and warnings add
  // up. The fake clock is installed before the limiter is handed out, so no decision uses real
  // time.
  std::unique_ptr<Limiter> Make(Mode mode, int default_cap = 0) {
    LimiterSettings s;
    s.mode = mode;
    s.default_cap = default_cap;
    s.reporter = recorder;
    s.logger = *logging::New("debug", "json", log);
    auto l = std::make_unique<Limiter>(std::move(s));
    l->SetClock(clock.Fn());
    return l;
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (auto& line : log->Lines())
      if (line.find("cardinality cap reached") != std::string::npos) out.push_back(line);
    return out;
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<logging::MemoryWriter> log = std::make_shared<logging::MemoryWriter>();
  FakeClock clock;
};

TEST_F(LimiterTest, CapTwoInBothModes) {
  struct Case {
    Mode mode;
    Outcome over;
    Values over_values;
  };
  // Dropping returns no values at all. Aggregating keeps the number of labels and replaces each
  // value, so two labels give two "_overflow" entries.
  for (const Case& c : {Case{Mode::kDrop, Outcome::kDropped, {}},
                        Case{Mode::kAggregate, Outcome::kAggregated, {"_overflow", "_overflow"}}}) {
    SCOPED_TRACE(std::string(ModeText(c.mode)));
    auto l = Make(c.mode);
    l->Configure("m", 2);
    EXPECT_EQ(l->Track("m", Values{"a", "1"}).outcome, Outcome::kAccepted);
    auto b = l->Track("m", Values{"b", "1"});
    EXPECT_EQ(b.outcome, Outcome::kAccepted);
    EXPECT_EQ(b.values, (Values{"b", "1"}));
    auto over = l->Track("m", Values{"c", "1"});
    EXPECT_EQ(over.outcome, c.over);
    EXPECT_EQ(over.values, c.over_values);
    // A full set still accepts combinations it already holds. The refused one was not stored,
    // which is why the snapshot below stays at 2.
    auto again = l->Track("m", Values{"a", "1"});
    EXPECT_EQ(again.outcome, Outcome::kAccepted);
    EXPECT_EQ(again.values, (Values{"a", "1"}));
    EXPECT_EQ(l->Snapshot().at("m"), 2);
    EXPECT_EQ(l->ModeValue(), c.mode);
  }
}

TEST_F(LimiterTest, EveryCallReportsOneOutcome) {
  auto l = Make(Mode::kDrop);
  l->Configure("m", 1);
  l->Track("m", Values{"a"});
  l->Track("m", Values{"a"});
  l->Track("m", Values{"b"});
  // Never configured, and the default cap is left at 0, yet the value is accepted: 0 does not mean
  // that nothing is allowed.
  l->Track("other", Values{"x"});
  std::vector<std::pair<std::string, Outcome>> want = {{"m", Outcome::kAccepted},
                                                       {"m", Outcome::kAccepted},
                                                       {"m", Outcome::kDropped},
                                                       {"other", Outcome::kAccepted}};
  EXPECT_EQ(recorder->Calls(), want);
}

TEST_F(LimiterTest, UnconfiguredMetricUsesDefaultCapAndStartsItsSet) {
  auto l = Make(Mode::kDrop, 3);
  // Reading the snapshot does not create the entry; the first decision does.
  EXPECT_EQ(l->Snapshot().count("fresh"), 0u);
  for (const char* v : {"a", "b", "c"})
    EXPECT_EQ(l->Decide("fresh", Values{v}), Outcome::kAccepted);
  EXPECT_EQ(l->Decide("fresh", Values{"d"}), Outcome::kDropped);
  EXPECT_EQ(l->Snapshot().at("fresh"), 3);
}

TEST_F(LimiterTest, SeparatorInsideValueIsTheSameCombination) {
  auto l = Make(Mode::kDrop);
  l->Configure("m", 1);
  EXPECT_EQ(l->Decide("m", Values{"x", "y"}), Outcome::kAccepted);
  // The values are joined with the byte 0x1E to form the key, so this single value equals the pair
  // "x", "y" and is already known, even with a cap of 1. The hex escape ends at "y", which is not
  // a hex digit.
  EXPECT_EQ(l->Decide("m", Values{std::string("x\x1Ey")}), Outcome::kAccepted);
  EXPECT_EQ(l->Snapshot().at("m"), 1);
  // No values make the empty key, which is one more combination.
  EXPECT_EQ(l->Decide("m", Values{}), Outcome::kDropped);
}

TEST_F(LimiterTest, ConfigureDefaultsAndKeepsKeys) {
  auto l = Make(Mode::kDrop, 2);
  // Zero and negative caps both fall back to the default of 2, so the third value is the first one
  // refused.
  for (int cap : {0, -5}) {
    std::string name = "m" + std::to_string(cap);
    l->Configure(name, cap);
    EXPECT_EQ(l->Snapshot().at(name), 0);
    EXPECT_EQ(l->Decide(name, Values{"a"}), Outcome::kAccepted);
    EXPECT_EQ(l->Decide(name, Values{"b"}), Outcome::kAccepted);
    EXPECT_EQ(l->Decide(name, Values{"c"}), Outcome::kDropped) << "cap " << cap;
  }
  // Reconfiguring keeps what was admitted; a cap below the set's size
  // admits nothing new but still accepts the known keys.
  l->Configure("m0", 1);
  EXPECT_EQ(l->Snapshot().at("m0"), 2);
  EXPECT_EQ(l->Decide("m0", Values{"b"}), Outcome::kAccepted);
  EXPECT_EQ(l->Decide("m0", Values{"z"}), Outcome::kDropped);
  // Two keys are stored, so a cap of 3 leaves room for one more, and the value refused a moment
  // ago is now admitted.
  l->Configure("m0", 3);
  EXPECT_EQ(l->Decide("m0", Values{"z"}), Outcome::kAccepted);
}

TEST_F(LimiterTest, WarnsOncePerIntervalPerMetric) {
  auto l = Make(Mode::kAggregate);
  l->Configure("m", 1);
  l->Configure("n", 1);
  l->Decide("m", Values{"a"});
  l->Decide("n", Values{"a"});
  // Filling a set exactly to its cap is silent; the warning comes with the first value beyond it.
  EXPECT_TRUE(Warnings().empty());

  // With T as the start, these calls fall at T, T+10 and T+20 and only the first warns. The loop
  // leaves the clock at T+30, where n gives its own first warning and m is still quiet. Adding 30
  // seconds reaches T+60, exactly one interval after m's warning, which is enough for the next.
  for (int i = 0; i < 3; ++i) {
    l->Decide("m", Values{"over" + std::to_string(i)});
    clock.now += seconds(10);
  }
  ASSERT_EQ(Warnings().size(), 1u);
  const std::string first = Warnings()[0];
  EXPECT_NE(first.find(R"("level":"WARN")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("msg":"metrics: cardinality cap reached")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("metric":"m")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("mode":"aggregate")"), std::string::npos) << first;

  // Another metric has its own timer.
  l->Decide("n", Values{"over"});
  ASSERT_EQ(Warnings().size(), 2u);
  EXPECT_NE(Warnings()[1].find(R"("metric":"n")"), std::string::npos);

  // 30s after m's warning: still quiet; at 60s: the next one.
  l->Decide("m", Values{"over"});
  EXPECT_EQ(Warnings().size(), 2u);
  clock.now += seconds(30);
  l->Decide("m", Values{"over"});
  EXPECT_EQ(Warnings().size(), 3u);
}

TEST_F(LimiterTest, ReporterMayTrackAgain) {
  // The reporter runs with no lock held, so it can ask the limiter itself.
  LimiterSettings s;
  std::atomic<int> nested{0};
  Limiter* self = nullptr;
  s.reporter = std::make_shared<ReporterFunc>([&](std::string_view metric, Outcome) {
    // Limits the nesting to one level: the report for "inner" also arrives here, and without this
    // test it would call Decide again without end.
    if (metric == "outer") {
      ++nested;
      self->Decide("inner", Values{"x"});
    }
  });
  s.logger = logging::Logger::Discard();
  Limiter l(std::move(s));
  // The reporter captures self by reference and reads it when called, so it has to be set before
  // the first Decide.
  self = &l;
  l.Configure("outer", 1);
  l.Decide("outer", Values{"a"});
  l.Decide("outer", Values{"b"});
  // The accepted call and the dropped one both reach the reporter. Both nested calls use the same
  // value, so "inner" holds a single key.
  EXPECT_EQ(nested.load(), 2);
  EXPECT_EQ(l.Snapshot().at("inner"), 1);
}

// The threads offer 150 shared keys and 8 times 50 private ones, 550 in total, against a cap of
// 100. One thread alone offers 200, so the cap is reached however the threads interleave.
TEST_F(LimiterTest, ConcurrentAdmissionNeverPassesTheCap) {
  auto l = Make(Mode::kDrop);
  l->Configure("m", 100);
  std::mutex mu;
  std::set<std::string> accepted;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Collected per thread and merged afterwards; locking around each Decide would serialise the
      // very calls that are meant to race.
      std::set<std::string> mine;
      for (int i = 0; i < 200; ++i) {
        // Every thread tries the same 150 keys plus 50 of its own.
        std::string key =
            i < 150 ? std::to_string(i) : "t" + std::to_string(t) + "-" + std::to_string(i);
        if (l->Decide("m", Values{key}) == Outcome::kAccepted) mine.insert(key);
      }
      std::lock_guard lock(mu);
      accepted.insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(l->Snapshot().at("m"), 100);
  // Whatever any thread was told "accepted" is one of the 100 admitted keys.
  EXPECT_EQ(accepted.size(), 100u);
  for (const auto& key : accepted) EXPECT_EQ(l->Decide("m", Values{key}), Outcome::kAccepted);
}

TEST(OutcomeTest, Texts) {
  EXPECT_EQ(String(Outcome::kAccepted), "accepted");
  EXPECT_EQ(String(Outcome::kDropped), "dropped");
  EXPECT_EQ(String(Outcome::kAggregated), "aggregated");
  // Values outside the enums still give text: an unknown outcome is named as such, while an
  // unknown mode reads as "drop".
  EXPECT_EQ(String(static_cast<Outcome>(7)), "unknown");
  EXPECT_EQ(ModeText(Mode::kAggregate), "aggregate");
  EXPECT_EQ(ModeText(static_cast<Mode>(5)), "drop");
}

}  // namespace
}  // namespace qmhub::metrics
