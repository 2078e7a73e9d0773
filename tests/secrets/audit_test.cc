/*
 * Sends access events through the auditors and compares what comes out: retained events, log
 * lines, JSON text and metric counts. The ring buffer serves twice, first as the subject and then
 * as the sink behind the sampling auditor, where its snapshot shows how many events got through.
 * Expected texts are exact, so field order, omitted fields and duration format are part of what is
 * checked.
 */
#include "secrets/audit.h"

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "secrets/errors.h"

namespace qmhub::secrets {
namespace {

SecretAccessEvent event(std::string path, bool allowed = true) {
  return SecretAccessEvent{.Action = "get_secret", .Path = std::move(path), .Allowed = allowed};
}

TEST(BufferedAuditorTest, KeepsTheNewestInOrder) {
  auto a = NewBufferedAuditor(3);
  ASSERT_TRUE(a);
  // Five events go into three slots, so p1 and p2 are pushed out and p3 to p5 remain, oldest
  // first.
  for (int i = 1; i <= 5; ++i) (*a)->Emit(Context{}, event("p" + std::to_string(i)));
  auto snap = (*a)->Snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].Path, "p3");
  EXPECT_EQ(snap[2].Path, "p5");
  EXPECT_EQ((*a)->Len(), 3u);
  EXPECT_EQ((*a)->Capacity(), 3u);
  (*a)->Emit(Context{}, event("p6"));
  EXPECT_EQ(snap[0].Path, "p3");  // a snapshot is a copy

  for (int cap : {0, -1}) {
    auto bad = NewBufferedAuditor(cap);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "secrets: invalid backend: BufferedAuditor: capacity must be > 0");
    EXPECT_TRUE(Is(bad.error(), kErrInvalidBackend));
  }
}

TEST(SamplingAuditorTest, PassesFailuresAndAFractionOfSuccesses) {
  struct Case {
    double fraction;
    int min_ok, max_ok;
  };
  // With 10000 successes a fraction of 0.25 should pass about 2500, and the band allows 200 either
  // way. Fractions 0 and 1 have no tolerance: none or all of the successes must pass.
  for (auto c : {Case{0.25, 2300, 2700}, Case{0, 0, 0}, Case{1, 10000, 10000}}) {
    // Each round emits 10100 events, fewer than the capacity, so nothing is evicted. A smaller
    // ring would lose the failures first, because they are emitted first.
    auto ring = std::shared_ptr<BufferedAuditor>(*NewBufferedAuditor(20000));
    auto s = NewSamplingAuditor(ring, c.fraction);
    ASSERT_TRUE(s);
    (*s)->Seed(42, 0x5A11);
    for (int i = 0; i < 100; ++i) (*s)->Emit(Context{}, event("f", false));
    for (int i = 0; i < 10000; ++i) (*s)->Emit(Context{}, event("ok"));
    auto snap = ring->Snapshot();
    int failed = 0;
    for (const auto& e : snap) failed += e.Allowed ? 0 : 1;
    int passed = static_cast<int>(snap.size()) - failed;
    // All 100 failures must arrive whatever the fraction is, even at 0.
    EXPECT_EQ(failed, 100) << c.fraction;
    EXPECT_GE(passed, c.min_ok) << c.fraction;
    EXPECT_LE(passed, c.max_ok) << c.fraction;
  }
  auto ring = std::shared_ptr<BufferedAuditor>(*NewBufferedAuditor(1));
  EXPECT_EQ(NewSamplingAuditor(ring, 1.5).error().message(),
            "secrets: invalid backend: SamplingAuditor: fraction 1.5 out of [0, 1]");
  // Both ends of the range are enforced: 1.5 is refused above and -0.1 is refused here.
  EXPECT_TRUE(Is(NewSamplingAuditor(ring, -0.1).error(), kErrInvalidBackend));
  EXPECT_EQ(NewSamplingAuditor(nullptr, 0.5).error().message(),
            "secrets: invalid backend: SamplingAuditor: inner is required");
}

TEST(MultiAuditorTest, FansOutInOrder) {
  MultiAuditor none;
  // An auditor without targets accepts an event and simply has nobody to pass it to.
  none.Emit(Context{}, event("x"));
  EXPECT_EQ(none.Len(), 0u);

  struct Recorder : Auditor {
    // The log is borrowed, not owned. Both recorders write to the same vector, which is what makes
    // the order between them visible.
    std::vector<std::string>* log;
    std::string name;
    void Emit(const Context&, const SecretAccessEvent& e) override {
      log->push_back(name + ":" + e.Path);
    }
  };
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>();
  a->log = &log;
  a->name = "a";
  auto b = std::make_shared<Recorder>();
  b->log = &log;
  b->name = "b";
  MultiAuditor m({a, b});
  m.Emit(Context{}, event("p"));
  EXPECT_EQ(log, (std::vector<std::string>{"a:p", "b:p"}));
  EXPECT_EQ(m.Len(), 2u);
}

TEST(LogAuditorTest, RecordAttributes) {
  auto mem = std::make_shared<logging::MemoryWriter>();
  // The logger gets its own fixed clock, while the "ts" checked below comes from the event's
  // Timestamp, one second later.
  auto log = logging::New("info", "json", mem, [] { return Time::Date(2026, 1, 1); });
  ASSERT_TRUE(log);
  LogAuditor a(*log);
  a.Emit(Context{}, SecretAccessEvent{.Timestamp = Time::Date(2026, 1, 1, 0, 0, 1),
                                      .Action = "list_secrets",
                                      .Backend = "file",
                                      .Allowed = true,
                                      .Duration = 1500 * kMicrosecond});
  a.Emit(Context{}, SecretAccessEvent{.Action = "write_secret",
                                      .Path = "db/pw",
                                      .Principal = {.User = "alice"},
                                      .ErrorReason = "boom",
                                      .MaskedPayload = DataMap{{"pw", "***"}}});
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // 1500 microseconds are written as "1.5ms". The identity fields appear even when empty, unlike
  // path and error, which the next checks expect to be absent.
  EXPECT_NE(lines[0].find(R"("msg":"secret.access","ts":"2026-01-01T00:00:01Z",)"
                          R"("action":"list_secrets","backend":"file","allowed":true,)"
                          R"("duration":"1.5ms","agent_id":"","spiffe_id":"","user":""})"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("\"path\""), std::string::npos);
  EXPECT_EQ(lines[0].find("\"error\""), std::string::npos);
  EXPECT_NE(lines[1].find(R"("user":"alice","path":"db/pw","error":"boom",)"
                          R"("masked_payload":{"pw":"***"}})"),
            std::string::npos)
      << lines[1];
  // An event with an error reason is still logged at INFO.
  EXPECT_NE(lines[1].find(R"("level":"INFO")"), std::string::npos) << lines[1];
}

TEST(EventJSONTest, Form) {
  SecretAccessEvent e{.Timestamp = Time::Date(2026, 1, 1),
                      .Action = "issue_dynamic_secret",
                      .LeaseID = "l1",
                      .Principal = {.AgentID = "a1"},
                      .Allowed = true,
                      .Duration = kSecond,
                      .MaskedPayload = DataMap{{"u", "***"}}};
  // Here the duration is a plain count of nanoseconds, 1000000000 for one second, not text as in
  // the log line. The unset path, backend and user are left out.
  EXPECT_EQ(ToJSON(e),
            R"({"timestamp":"2026-01-01T00:00:00Z","action":"issue_dynamic_secret",)"
            R"("lease_id":"l1","principal":{"agent_id":"a1"},"allowed":true,)"
            R"("duration":1000000000,"masked_payload":{"u":"***"}})");
}

TEST(MetricsTest, CountsByBackendOpAndResult) {
  auto reg = metrics::NewRegistry({.skip_collectors = true});
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(*m);
  // An empty backend name is counted under the label "_unresolved", so failures before a backend
  // was chosen keep a series of their own.
  RecordAccess(m->get(), "", "get_secret", false);
  RecordAccess(m->get(), "cache", "get_secret", true);
  RecordAccess(m->get(), "cache", "get_secret", true);
  std::string text = reg.Gatherer().Expose();
  EXPECT_NE(text.find(
                R"(qmhub_secrets_access_total{backend="_unresolved",op="get_secret",result="error"} 1)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(
                R"(qmhub_secrets_access_total{backend="cache",op="get_secret",result="success"} 2)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP qmhub_secrets_access_total Secrets-broker access operations, by "
                      "backend, op, and result."),
            std::string::npos);
  // A second registration of the same name is refused with the component's text.
  auto again = NewMetrics(&reg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("secrets: register access metric: "));

  // A null registry is not an error: the result succeeds but holds a null pointer, so callers must
  // tell success from having metrics.
  auto none = NewMetrics(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  RecordAccess(none->get(), "x", "get_secret", true);  // nothing counted, nothing fails
}

}  // namespace
}  // namespace qmhub::secrets
