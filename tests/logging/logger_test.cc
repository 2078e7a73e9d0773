/*
 * Checks loggers by comparing whole output lines, which works because the fixture fixes both the
 * clock and the time zone. Most tests build a logger with make, log through it or a logger derived
 * from it, and read the lines back from a shared in-memory writer. A few go to stdout, stderr or a
 * temporary file instead, to cover the real outputs. The fixture changes the process-wide TZ
 * variable before each test and restores it afterwards.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/json_value.h"

namespace qmhub::logging {
namespace {

// 2024-05-01T12:00:00.123Z
const qmhub::Time kAt = qmhub::Time::Date(2024, 5, 1, 12, 0, 0, 123000000);

// Runs every test two hours east of UTC, so local and UTC forms differ.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // POSIX counts offsets westwards, so UTC-2 is two hours ahead: 12:00 UTC prints as 14:00 with
    // +02:00.
    setenv("TZ", "UTC-2", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      // TZ was not set before, and setting it to an empty string would not be the same.
      unsetenv("TZ");
    }
    tzset();
  }

  Logger make(std::string_view level, std::string_view format, qmhub::Time at = kAt) {
    // The clock captures the time by value, since the logger calls it after make has returned.
    auto log = New(level, format, out_, [at] { return at; });
    EXPECT_TRUE(log.has_value()) << log.error().message();
    return *log;
  }
  std::vector<std::string> lines() const { return out_->Lines(); }
  // Returns the one line logged since the last Clear. Any other number of lines is recorded as a
  // failure, but the test runs on, so an empty buffer gives an empty string rather than a call to
  // back() on an empty vector.
  std::string only() const {
    auto l = lines();
    EXPECT_EQ(l.size(), 1u) << out_->Contents();
    return l.empty() ? std::string() : l.back();
  }

  // Shared between the fixture and its loggers, so the lines can still be read after a temporary
  // logger is gone.
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
  std::optional<std::string> saved_tz_;
};

// Levels and formats are matched without regard to case. The level is checked first, so the last
// case, with both wrong, reports just the level. The rejected value is quoted with escapes: the
// tab in the input appears as \t in the message.
TEST_F(LoggerTest, NewChecksLevelThenFormat) {
  struct Case {
    std::string level, format, err;  // err empty: accepted
  };
  const Case cases[] = {
      {"Debug", "JSON", ""},
      {"INFO", "text", ""},
      {"warn", "LogFmt", ""},
      {"error", "json", ""},
      {"verbose", "json", R"(level: "verbose" (must be debug, info, warn, or error))"},
      {"", "json", R"(level: "" (must be debug, info, warn, or error))"},
      {"warning", "json", R"(level: "warning" (must be debug, info, warn, or error))"},
      {"Tab\t", "json", R"(level: "Tab\t" (must be debug, info, warn, or error))"},
      {"info", "yaml", R"(format: "yaml" (must be json, logfmt, or text))"},
      {"info", "", R"(format: "" (must be json, logfmt, or text))"},
      {"info", "YAML", R"(format: "YAML" (must be json, logfmt, or text))"},
      {"verbose", "yaml", R"(level: "verbose" (must be debug, info, warn, or error))"},
  };
  for (const auto& c : cases) {
    auto log = New(c.level, c.format, out_);
    if (c.err.empty()) {
      EXPECT_TRUE(log.has_value()) << c.level << "/" << c.format;
    } else {
      ASSERT_FALSE(log.has_value()) << c.level << "/" << c.format;
      EXPECT_EQ(log.error().message(), c.err);
    }
  }
}

// Each format has its own time form. JSON uses local time with as many fraction digits as needed,
// logfmt uses local time with exactly three, and text uses UTC in whole seconds. Text cuts the
// fraction, so 23:30:00.999999999 stays 23:30:00.
TEST_F(LoggerTest, RecordLayoutAndTimeFormsPerFormat) {
  struct Case {
    std::string format;
    qmhub::Time at;
    std::string want;
  };
  const Case cases[] = {
      {"json", kAt,
       R"({"time":"2024-05-01T14:00:00.123+02:00","level":"INFO","msg":"hello","k":"v"})"},
      {"json", qmhub::Time::Date(2024, 5, 1, 12, 0, 0, 123456789),
       R"({"time":"2024-05-01T14:00:00.123456789+02:00","level":"INFO","msg":"hello","k":"v"})"},
      {"json", qmhub::Time::Date(2024, 5, 1, 12, 0, 0),
       R"({"time":"2024-05-01T14:00:00+02:00","level":"INFO","msg":"hello","k":"v"})"},
      {"text", kAt, "time=2024-05-01T12:00:00Z level=INFO msg=hello k=v"},
      {"logfmt", kAt, "time=2024-05-01T14:00:00.123+02:00 level=INFO msg=hello k=v"},
      {"logfmt", qmhub::Time::Date(2024, 5, 1, 12, 0, 0),
       "time=2024-05-01T14:00:00.000+02:00 level=INFO msg=hello k=v"},
      // Local time across midnight: the date moves with the zone.
      {"logfmt", qmhub::Time::Date(2024, 12, 31, 23, 30, 0),
       "time=2025-01-01T01:30:00.000+02:00 level=INFO msg=hello k=v"},
      {"text", qmhub::Time::Date(2024, 12, 31, 23, 30, 0, 999999999),
       "time=2024-12-31T23:30:00Z level=INFO msg=hello k=v"},
  };
  for (const auto& c : cases) {
    // All cases share one buffer, and only() accepts a single line.
    out_->Clear();
    make("info", c.format, c.at).Info("hello", Str("k", "v"));
    EXPECT_EQ(only(), c.want) << c.format;
  }
}

TEST_F(LoggerTest, AbsentWriterWritesJSONToStdout) {
  auto log = New("Debug", "JSON");
  ASSERT_TRUE(log.has_value());
  ::testing::internal::CaptureStdout();
  // The logger was built before the capture began; the line is still caught because the capture
  // redirects the output stream underneath it.
  log->Debug("to stdout", Int("n", 1));
  const std::string got = ::testing::internal::GetCapturedStdout();
  auto doc = ParseJSON(got);
  ASSERT_TRUE(doc.has_value()) << got;
  EXPECT_EQ((*doc)["level"], "DEBUG");
  EXPECT_EQ((*doc)["msg"], "to stdout");
  EXPECT_EQ(got.back(), '\n');
}

TEST_F(LoggerTest, DefaultLoggerWritesTextToStderr) {
  ::testing::internal::CaptureStderr();
  // This logger runs on the real clock, so the checks below look for the start and the end of the
  // line and leave the time itself open. Its threshold lets Info through and drops Debug.
  Logger log;  // a component built without a logger
  log.Info("fallback", Str("component", "x"));
  log.Debug("dropped");
  const std::string got = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.rfind("time=", 0), 0u) << got;
  EXPECT_NE(got.find(" level=INFO msg=fallback component=x\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("dropped"), std::string::npos);
}

// Calls with and without a context must obey the same threshold. Of the six calls, the Warn and
// the Error pass.
TEST_F(LoggerTest, LevelFiltering) {
  Logger log = make("warn", "text");
  const auto ctx = WithCorrelationID(Context::Background(), "abc");
  log.Debug("d");
  log.Info("i");
  log.Info(ctx, "i-ctx");
  log.Debug(ctx, "d-ctx");
  log.Warn("w");
  log.Error(ctx, "e");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u) << out_->Contents();
  EXPECT_NE(l[0].find("level=WARN msg=w"), std::string::npos);
  EXPECT_NE(l[1].find("level=ERROR msg=e correlation_id=abc"), std::string::npos);
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  EXPECT_TRUE(log.Enabled(Level::kError));
}

// The id comes from the context passed to the call and follows the call's own attributes. An empty
// id counts as none, so the member is left out instead of being printed empty.
TEST_F(LoggerTest, CorrelationIDFromContext) {
  const auto bg = Context::Background();
  const auto ctx = WithCorrelationID(bg, "0123abcd");
  const auto empty = WithCorrelationID(bg, "");
  struct Case {
    std::string format;
    // Points at the contexts declared above, which outlive the table.
    const Context* ctx;
    std::string want;
  };
  const Case cases[] = {
      {"json", &ctx,
       R"({"time":"2024-05-01T14:00:00.123+02:00","level":"INFO","msg":"m","a":1,"correlation_id":"0123abcd"})"},
      {"json", &empty,
       R"({"time":"2024-05-01T14:00:00.123+02:00","level":"INFO","msg":"m","a":1})"},
      {"json", &bg, R"({"time":"2024-05-01T14:00:00.123+02:00","level":"INFO","msg":"m","a":1})"},
      {"text", &ctx, "time=2024-05-01T12:00:00Z level=INFO msg=m a=1 correlation_id=0123abcd"},
      {"logfmt", &ctx,
       "time=2024-05-01T14:00:00.123+02:00 level=INFO msg=m a=1 correlation_id=0123abcd"},
      {"text", &empty, "time=2024-05-01T12:00:00Z level=INFO msg=m a=1"},
  };
  for (const auto& c : cases) {
    out_->Clear();
    make("info", c.format).Info(*c.ctx, "m", Int("a", 1));
    EXPECT_EQ(only(), c.want);
  }
  // A derived context keeps the id; a cancellable child too.
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(CorrelationIDFromContext(child), "0123abcd");
  EXPECT_EQ(CorrelationID(bg), "");
  // A missing id and an empty one both read back as an empty string.
  EXPECT_EQ(CorrelationIDFromContext(empty), "");
  cancel();
}

TEST_F(LoggerTest, DerivedLoggersKeepFixedAttributesAndGroups) {
  const auto ctx = WithCorrelationID(Context::Background(), "cid");
  struct Case {
    std::string format;
    std::string want;
  };
  const Case cases[] = {
      {"json",
       R"({"time":"2024-05-01T14:00:00.123+02:00","level":"INFO","msg":"m","a":"1","g":{"b":2,"c":3,"correlation_id":"cid"}})"},
      {"text", "time=2024-05-01T12:00:00Z level=INFO msg=m a=1 g.b=2 g.c=3 g.correlation_id=cid"},
  };
  for (const auto& c : cases) {
    out_->Clear();
    Logger base = make("info", c.format);
    // The order of these calls decides the nesting. The first attribute is fixed before the group
    // opens and stays at the top level; what comes later, including the correlation id, goes
    // inside g. JSON nests the group, while the text form puts its name before each key, as in
    // g.b=2.
    Logger derived = base.With(Str("a", "1")).WithGroup("g").With(Int("b", 2));
    derived.Info(ctx, "m", Int("c", 3));
    EXPECT_EQ(only(), c.want);
    // The parent is untouched by its children.
    out_->Clear();
    base.Info("m");
    // One check for each format's spelling of the key: a= in text and "a" in JSON.
    EXPECT_EQ(only().find("a="), std::string::npos);
    EXPECT_EQ(only().find("\"a\""), std::string::npos);
  }

  // An open group that nothing goes into is left out of JSON.
  out_->Clear();
  make("info", "json").With(Int("x", 1)).WithGroup("empty").Info("m");
  EXPECT_EQ(only(), R"({"time":"2024-05-01T14:00:00.123+02:00","level":"INFO","msg":"m","x":1})");
  out_->Clear();
  // Groups are dropped one by one: inner is empty and disappears, but outer holds x and stays.
  make("info", "json").WithGroup("outer").With(Int("x", 1)).WithGroup("inner").Info("m");
  EXPECT_EQ(only(),
            R"({"time":"2024-05-01T14:00:00.123+02:00","level":"INFO","msg":"m","outer":{"x":1}})");
}

TEST_F(LoggerTest, AttributeForms) {
  struct Case {
    const char* name;
    Attr attr;
    std::string json;  // the member as it follows "msg":"m",
    std::string kv;    // the pair as it follows msg=m
  };
  // Half a second shows the difference between the forms: JSON prints .5Z and logfmt .500Z. As an
  // attribute the time stays in UTC, although the record's own time is local.
  const qmhub::Time t = qmhub::Time::Date(2024, 5, 1, 12, 0, 0, 500000000);
  // In logfmt a key or value is quoted when it is empty or holds a blank, an equals sign, a quote
  // or a control character. A no-break space also forces quotes, but letters such as ü do not.
  // JSON escapes <, > and &, and writes NaN as a string because it has no such number. A group
  // without a name puts its members straight into the enclosing level.
  const Case cases[] = {
      {"plain", Str("k", "v"), R"("k":"v")", "k=v"},
      {"blank", Str("k", "a b"), R"("k":"a b")", R"(k="a b")"},
      {"empty", Str("k", ""), R"("k":"")", R"(k="")"},
      {"equals", Str("k", "a=b"), R"("k":"a=b")", R"(k="a=b")"},
      {"quote", Str("k", "say \"hi\""), R"("k":"say \"hi\"")", R"(k="say \"hi\"")"},
      {"newline", Str("k", "a\nb"), R"("k":"a\nb")", R"(k="a\nb")"},
      {"html", Str("k", "<a&b>"), R"("k":"\u003ca\u0026b\u003e")", "k=<a&b>"},
      {"unicode", Str("k", "grüße"), R"("k":"grüße")", "k=grüße"},
      {"nbsp", Str("k", "a\u00a0b"), "\"k\":\"a\u00a0b\"", R"(k="a\u00a0b")"},
      {"key with blank", Str("a key", "v"), R"("a key":"v")", R"("a key"=v)"},
      {"int", Int("n", -42), R"("n":-42)", "n=-42"},
      {"uint", Uint("n", 18446744073709551615ull), R"("n":18446744073709551615)",
       "n=18446744073709551615"},
      {"float", Float("f", 0.6), R"("f":0.6)", "f=0.6"},
      {"whole float", Float("f", 2.0), R"("f":2)", "f=2"},
      {"nan", Float("f", std::numeric_limits<double>::quiet_NaN()), R"("f":"NaN")", "f=NaN"},
      {"bool", Bool("ok", true), R"("ok":true)", "ok=true"},
      {"duration", Dur("d", 1500 * kMillisecond), R"("d":"1.5s")", "d=1.5s"},
      {"time", Time("at", t), R"("at":"2024-05-01T12:00:00.5Z")", "at=2024-05-01T12:00:00.500Z"},
      {"error", Err(qmhub::Error("db: gone away")), R"("err":"db: gone away")",
       R"(err="db: gone away")"},
      {"list", Strs("ids", {"a", "b"}), R"("ids":["a","b"])", R"(ids="[a b]")"},
      {"group", Group("req", Str("method", "GET"), Int("status", 200)),
       R"("req":{"method":"GET","status":200})", "req.method=GET req.status=200"},
      {"nested group", Group("a", Group("b", Int("c", 1))), R"("a":{"b":{"c":1}})", "a.b.c=1"},
      {"inlined group", Group("", Int("x", 1), Int("y", 2)), R"("x":1,"y":2)", "x=1 y=2"},
  };
  for (const auto& c : cases) {
    out_->Clear();
    make("info", "json").Info("m", c.attr);
    EXPECT_EQ(only(),
              R"({"time":"2024-05-01T14:00:00.123+02:00","level":"INFO","msg":"m",)" + c.json + "}")
        << c.name;
    out_->Clear();
    // The same attribute goes through both encoders, so a new kind of value needs an expected text
    // for each.
    make("info", "logfmt").Info("m", c.attr);
    EXPECT_EQ(only(), "time=2024-05-01T14:00:00.123+02:00 level=INFO msg=m " + c.kv) << c.name;
  }

  // An empty group adds nothing.
  out_->Clear();
  make("info", "text").Info("m", Group("none", std::vector<Attr>{}));
  EXPECT_EQ(only(), "time=2024-05-01T12:00:00Z level=INFO msg=m");
}

TEST_F(LoggerTest, MessagesAreQuotedWhenNeeded) {
  make("info", "text").Error("two words\tand a tab");
  // The raw string holds a backslash and a t: the real tab in the message must come out escaped,
  // between quotes.
  EXPECT_EQ(only(), R"(time=2024-05-01T12:00:00Z level=ERROR msg="two words\tand a tab")");
}

TEST_F(LoggerTest, LogAttrsTakesRuntimeLists) {
  Logger log = make("debug", "json");
  std::vector<Attr> attrs{Str("a", "x"), Int("b", 2)};
  // A null context is accepted and simply gives no correlation id. The list is passed at run time
  // here, where the other tests name their attributes in the call.
  log.LogAttrs(nullptr, Level::kDebug, "m", attrs);
  log.With(std::span<const Attr>(attrs)).Info("n");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0],
            R"({"time":"2024-05-01T14:00:00.123+02:00","level":"DEBUG","msg":"m","a":"x","b":2})");
  EXPECT_EQ(l[1],
            R"({"time":"2024-05-01T14:00:00.123+02:00","level":"INFO","msg":"n","a":"x","b":2})");
}

// Records from many threads, through loggers derived from one New, arrive
// whole on a real file: every line is one complete JSON document.
TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  // A real file, because the in-memory writer would not show whether writes to a stream get mixed.
  // It is deleted when closed, which happens below, after the last record is written.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  auto base = New("info", "json", FileWriter(f));
  ASSERT_TRUE(base.has_value());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  const std::string payload(300, 'x');  // beyond one small write
  {
    // Leaving this block joins the threads, so every record is written before the file is read
    // back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, as the loop changes it while the threads run. The
      // rest is shared by reference and outlives them.
      threads.emplace_back([&, t] {
        Logger log = base->With(Int("thread", t));
        const auto ctx = WithCorrelationID(Context::Background(), NewCorrelationID());
        for (int i = 0; i < kPerThread; ++i) log.Info(ctx, "tick", Int("i", i), Str("p", payload));
      });
    }
  }
  // Besides going back to the start, this is the repositioning that C requires between writing to
  // a stream and reading from it.
  std::rewind(f);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);

  // For each thread, the value of i expected in its next record. Records of different threads may
  // come in any order.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int count = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    // The last record must end in a newline too, or it counts as incomplete.
    ASSERT_NE(end, std::string::npos);
    auto doc = ParseJSON(std::string_view(all).substr(start, end - start));
    ASSERT_TRUE(doc.has_value()) << all.substr(start, end - start);
    const int t = (*doc)["thread"].get<int>();
    // These bounds are asserted, not just expected, because t is used as an index into next below.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each thread's records keep their order.
    EXPECT_EQ((*doc)["i"].get<int>(), next[t]++);
    EXPECT_EQ((*doc)["p"], payload);
    EXPECT_EQ((*doc)["correlation_id"].get<std::string>().size(), 32u);
    ++count;
    start = end + 1;
  }
  // 8 * 400 = 3200 records. Together with the order check above, this shows that none was lost or
  // written twice.
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST(CorrelationIDTest, FreshIDsAreDistinctLowerHex) {
  const std::string a = NewCorrelationID();
  const std::string b = NewCorrelationID();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    // 32 hex digits stand for 128 bits, which makes two equal ids practically impossible.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(LoggerDiscardTest, DiscardDropsEverything) {
  Logger log = Logger::Discard();
  // Even the highest level used here is off, so callers that ask Enabled first can skip building
  // their attributes.
  EXPECT_FALSE(log.Enabled(Level::kError));
  log.With(Int("a", 1)).WithGroup("g").Error("nothing");  // must not crash
}

}  // namespace
}  // namespace qmhub::logging
