/*
 * Exercises webhook sending from the signature up to the circuit breaker. A real dispatcher posts
 * to a loopback receiver whose answers are queued with Push before each Deliver, and the recorded
 * requests are then compared. The breaker is tested around fake dispatchers set as its Inner, so
 * the count of inner calls shows which attempts it let through. Most of those tests move a clock
 * by hand through Now, while the waiting test uses real threads and short real delays. In all the
 * results, status 0 means that no HTTP answer came back, and err says why.
 */
#include "webhook/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "httpclient/receiver_testing.h"
#include "kit/result_testing.h"

namespace qmhub::webhook {
namespace {

using qmhub::testing::errText;
using qmhub::testing::Receiver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Leaves the secret, headers and timeout unset, so a test adds just the one it is about and the
// dispatcher's defaults cover the rest.
Subscription subTo(const std::string& url) {
  Subscription s;
  s.ID = "sub-1";
  s.URL = url;
  s.Enabled = true;
  return s;
}

// The expected digest in SignTest is taken over exactly these bytes, so any change here, even a
// space, needs a new digest there.
constexpr std::string_view kBody = R"({"event":"webhook.test"})";

TEST(SignTest, HMACSHA256InLowerCaseHex) {
  // openssl dgst -sha256 -hmac s3cret of the same bytes.
  EXPECT_EQ(Sign("s3cret", kBody),
            "sha256=5ccb9c0177e5c3a531ec1e862fb7e491767a9e39e4f3c3c576dd0df90d44ed3a");
  EXPECT_EQ(Sign("", ""),
            "sha256=b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HTTPDispatcherTest, HeadersInOrderEachReplacingAnEarlierOne) {
  Receiver rx;
  HTTPDispatcher d;
  Subscription s = subTo(rx.URL());
  // The names differ from the dispatcher's own only in letter case, which must not stop the
  // replacement. Although listed last, the signature is expected first on the wire: that matches
  // the byte order of the names as spelled here, where "X" sorts before "c" and "x".
  s.Headers = {{"content-type", "text/plain"},
               {"x-team", "ops"},
               {"X-QUILLMAR-SIGNATURE", "from-the-subscription"}};

  rx.Push({});
  // Without a secret the dispatcher adds no signature, so the subscription's own value survives.
  // Its content-type is still replaced, and the replacement takes the later position, after
  // X-Team.
  auto unsigned_ = d.Deliver(Context::Background(), s, kBody, "del-1");
  EXPECT_TRUE(unsigned_.ok()) << unsigned_.err.message();
  EXPECT_EQ(unsigned_.status, 200);

  s.Secret = "s3cret";
  rx.Push({});
  // With a secret the computed signature wins: the subscription's value is gone from its early
  // place and the real one comes last.
  auto signed_ = d.Deliver(Context::Background(), s, kBody, "del-2");
  EXPECT_TRUE(signed_.ok()) << signed_.err.message();

  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].line, "POST /hook HTTP/1.1");
  EXPECT_EQ(reqs[0].body, kBody);
  EXPECT_THAT(Receiver::OwnHeaders(reqs[0]),
              ElementsAre("X-Quillmar-Signature: from-the-subscription", "X-Team: ops",
                          "Content-Type: application/json", "X-Quillmar-Delivery: del-1"));
  EXPECT_THAT(
      Receiver::OwnHeaders(reqs[1]),
      ElementsAre("X-Team: ops", "Content-Type: application/json", "X-Quillmar-Delivery: del-2",
                  "X-Quillmar-Signature: " + Sign("s3cret", kBody)));
}

TEST(HTTPDispatcherTest, Answers) {
  Receiver rx;
  HTTPDispatcher d;
  const std::string big(5000, 'e');
  // The error text keeps only the first 1024 bytes of the answer: of these 6000 bytes, the 1000
  // "a" and then 24 "e".
  rx.Push({404, std::string(1000, 'a') + big});
  auto not_found = d.Deliver(Context::Background(), subTo(rx.URL()), kBody, "d1");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.err.message(),
            "dispatcher: http 404: " + std::string(1000, 'a') + std::string(24, 'e'));

  rx.Push({204, ""});
  auto no_content = d.Deliver(Context::Background(), subTo(rx.URL()), kBody, "d2");
  EXPECT_TRUE(no_content.ok()) << no_content.err.message();
  EXPECT_EQ(no_content.status, 204);

  rx.Push({202, std::string(200000, 'x')});  // read to its end and dropped
  auto accepted = d.Deliver(Context::Background(), subTo(rx.URL()), kBody, "d3");
  EXPECT_TRUE(accepted.ok()) << accepted.err.message();
  EXPECT_EQ(accepted.status, 202);

  // An empty error body still leaves the ": " after the code, so the message has the same shape in
  // both cases.
  rx.Push({500, ""});
  auto empty_error = d.Deliver(Context::Background(), subTo(rx.URL()), kBody, "d4");
  EXPECT_EQ(empty_error.status, 500);
  EXPECT_EQ(empty_error.err.message(), "dispatcher: http 500: ");
}

TEST(HTTPDispatcherTest, NoAnswerGivesStatusZeroAndTheTransportError) {
  Receiver rx;
  HTTPDispatcher d;
  Subscription s = subTo(rx.URL());
  s.TimeoutSec = 1;
  // The receiver never answers this request, so only the one-second timeout can end the attempt.
  rx.Push({.never = true});
  auto timed_out = d.Deliver(Context::Background(), s, kBody, "d1");
  EXPECT_EQ(timed_out.status, 0);
  EXPECT_TRUE(Is(timed_out.err, kErrDeadlineExceeded)) << timed_out.err.message();
  EXPECT_THAT(timed_out.err.message(), HasSubstr("Post \"" + rx.URL() + "\": "));

  // The dispatcher's default applies when the subscription has none.
  HTTPDispatcher short_default;
  short_default.DefaultTimeout = std::chrono::milliseconds(300);
  rx.Push({.never = true});
  auto by_default = short_default.Deliver(Context::Background(), subTo(rx.URL()), kBody, "d2");
  EXPECT_TRUE(Is(by_default.err, kErrDeadlineExceeded)) << by_default.err.message();

  // A cancelled caller ends the attempt too.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call and with no answer queued, so the error has to come from the
  // context. It must be told apart from a timeout, hence kErrCanceled.
  cancel();
  auto cancelled = d.Deliver(ctx, subTo(rx.URL()), kBody, "d3");
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_TRUE(Is(cancelled.err, kErrCanceled)) << cancelled.err.message();

  // Nobody listening.
  int port = 0;
  {
    // Lives just long enough to learn a port; leaving the scope closes it, so the next connection
    // there is refused.
    Receiver gone;
    port = std::stoi(gone.URL().substr(17));
  }
  auto refused = d.Deliver(Context::Background(),
                           subTo("http://127.0.0.1:" + std::to_string(port) + "/"), kBody, "d4");
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.err.message(), HasSubstr("Post \"http://127.0.0.1:"));
}

TEST(HTTPDispatcherTest, OnlyHTTPAndHTTPS) {
  HTTPDispatcher d;
  struct Case {
    std::string url;
    std::string want;
  };
  // The first two URLs parse but have a scheme that is not allowed; the last two already fail to
  // parse. Only the start of the message is compared, which leaves the parser's own reason free to
  // vary.
  for (const Case& c : std::vector<Case>{
           {"file:///etc/passwd",
            "dispatcher: build request: unsupported protocol scheme \"file\""},
           {"ftp://127.0.0.1/x", "dispatcher: build request: unsupported protocol scheme \"ftp\""},
           {"http://", "dispatcher: build request: parse \"http://\": "},
           {"not a url", "dispatcher: build request: parse \"not a url\": "},
       }) {
    auto r = d.Deliver(Context::Background(), subTo(c.url), kBody, "d");
    EXPECT_EQ(r.status, 0) << c.url;
    EXPECT_THAT(r.err.message(), ::testing::StartsWith(c.want)) << c.url;
  }

  // A header that HTTP cannot carry is refused before anything is sent.
  Receiver rx;
  Subscription s = subTo(rx.URL());
  // Written out as it stands, the CR LF would end this header line and make the rest a second
  // header.
  s.Headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
  auto r = d.Deliver(Context::Background(), s, kBody, "d");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(),
            "dispatcher: build request: invalid header field value for \"X-Evil\"");
  EXPECT_TRUE(rx.Requests().empty());

  // Redirects are followed over http only; one to a file is not read.
  rx.Push({307, "", {"Location: " + rx.URL("/moved")}});
  // A 307 keeps the method and the body, so one Deliver uses both queued answers and the receiver
  // records two POSTs with the same bytes.
  rx.Push({200, ""});
  auto moved = d.Deliver(Context::Background(), subTo(rx.URL()), kBody, "d");
  EXPECT_TRUE(moved.ok()) << moved.err.message();
  ASSERT_EQ(rx.Requests().size(), 2u);
  EXPECT_EQ(rx.Requests()[1].line, "POST /moved HTTP/1.1");
  EXPECT_EQ(rx.Requests()[1].body, kBody);

  // A redirect that is not followed counts as no answer: the status is 0, not 302. The last check
  // looks for "root:", the usual start of that file's text, in the error.
  rx.Push({302, "", {"Location: file:///etc/passwd"}});
  auto to_file = d.Deliver(Context::Background(), subTo(rx.URL()), kBody, "d");
  EXPECT_EQ(to_file.status, 0);
  EXPECT_FALSE(to_file.ok());
  EXPECT_THAT(to_file.err.message(), ::testing::Not(HasSubstr("root:")));
}

// A dispatcher that answers from a script and counts its calls.
class Scripted : public Dispatcher {
 public:
  // Used from the front, one per call; once it is empty every call answers 200.
  std::deque<int> statuses;  // 0: a transport failure
  int calls = 0;
  DeliverResult Deliver(const Context&, const Subscription&, std::string_view,
                        std::string_view) override {
    ++calls;
    int s = statuses.empty() ? 200 : statuses.front();
    if (!statuses.empty()) statuses.pop_front();
    if (s == 0) return {0, Error("connection refused")};
    // Has the same form as the HTTP dispatcher's error for an empty body, so a test can see that
    // the breaker passes it on unaltered.
    if (s >= 300) return {s, Errorf("dispatcher: http {}: ", s)};
    return {s, Error()};
  }
};

class BreakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inner_ = std::make_shared<Scripted>();
    cb_.Inner = inner_;
    // The breaker reads now_ at each call, so time stands still until a test moves it and no test
    // has to sleep.
    cb_.Now = [this] { return now_; };
  }
  DeliverResult send(const std::string& url = "https://a.test/") {
    return cb_.Deliver(Context::Background(), subTo(url), kBody, "d");
  }
  // Failures alternate between 500 and a transport error, starting with 500, so both kinds must
  // count. The breaker has to be letting attempts through: a refused send takes nothing from the
  // script, and the leftover would fail a later call.
  void fail(int n) {
    for (int i = 0; i < n; ++i) inner_->statuses.push_back(i % 2 == 0 ? 500 : 0);
    for (int i = 0; i < n; ++i) send();
  }
  std::shared_ptr<Scripted> inner_;
  CircuitBreaker cb_;
  Time now_ = Time::Date(2026, 12, 15, 12, 0, 0);
};

TEST_F(BreakerTest, FiveFailuresOpenItForThirtySeconds) {
  fail(5);
  EXPECT_EQ(inner_->calls, 5);
  // One second short of the 30 s. The refusal has status 0 and the inner count stays at 5, so
  // nothing was sent.
  now_ = now_ + std::chrono::seconds(29);
  auto refused = send();
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(Is(refused.err, kErrCircuitOpen));
  EXPECT_EQ(refused.err.message(), "outbound: circuit breaker open");
  EXPECT_EQ(inner_->calls, 5);
  // Another URL has a breaker of its own.
  EXPECT_TRUE(send("https://b.test/").ok());

  // Half-open after 30 s: two successes close it, and it counts afresh.
  now_ = now_ + std::chrono::seconds(1);
  EXPECT_TRUE(send().ok());
  EXPECT_TRUE(send().ok());
  // One below the threshold of five. Had the failures from before the opening still counted, the
  // breaker would open here.
  fail(4);
  EXPECT_TRUE(send().ok()) << "four failures leave it closed";

  // Half-open again: one failure re-opens it for another 30 s.
  fail(5);
  now_ = now_ + std::chrono::seconds(30);
  // The trial fails at 60 s on the test's clock, and the new open period runs from that moment:
  // still refused at 89 s, admitted at 90 s.
  fail(1);
  int calls = inner_->calls;
  EXPECT_TRUE(Is(send().err, kErrCircuitOpen));
  now_ = now_ + std::chrono::seconds(29);
  EXPECT_TRUE(Is(send().err, kErrCircuitOpen));
  EXPECT_EQ(inner_->calls, calls);
  now_ = now_ + std::chrono::seconds(1);
  EXPECT_TRUE(send().ok());
}

TEST_F(BreakerTest, ASuccessRestartsTheCount) {
  fail(4);
  EXPECT_TRUE(send().ok());
  fail(4);
  EXPECT_TRUE(send().ok());
  // 4 + 1 + 4 + 1: all ten attempts went through, since eight failures in total never made five in
  // a row.
  EXPECT_EQ(inner_->calls, 10);
}

TEST_F(BreakerTest, SettingsAndStatusesPassUnchanged) {
  cb_.FailureThreshold = 2;
  cb_.OpenDuration = std::chrono::seconds(5);
  cb_.HalfOpenSuccesses = 1;
  inner_->statuses = {503};
  auto r = send();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.err.message(), "dispatcher: http 503: ");
  // The second failure in a row after the 503, which reaches the threshold of 2.
  fail(1);
  EXPECT_TRUE(Is(send().err, kErrCircuitOpen));
  now_ = now_ + std::chrono::seconds(5);
  EXPECT_TRUE(send().ok());
  fail(1);  // closed again after one win: one failure does not open it
  // Were the breaker still half-open, the single failure before this would have re-opened it and
  // this send would be refused.
  EXPECT_TRUE(send().ok());
}

// An endpoint that is down or up, answering after a few milliseconds, and
// counting its calls and the most that were ever in flight while down.
class Switchable : public Dispatcher {
 public:
  std::atomic<bool> up{false};
  std::atomic<int> calls{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight_down{0};
  DeliverResult Deliver(const Context&, const Subscription&, std::string_view,
                        std::string_view) override {
    ++calls;
    const int now = ++in_flight;
    // Read once, so a call that began while the endpoint was down also ends as a failure, even if
    // up changes during the sleep.
    const bool was_up = up.load();
    if (!was_up) {
      int most = most_in_flight_down.load();
      // Raises the maximum without a lock. A failed exchange reloads most, and the loop ends once
      // another thread has stored a value at least as high as now.
      while (now > most && !most_in_flight_down.compare_exchange_weak(most, now)) {
      }
    }
    // Keeps the call in flight long enough for overlapping calls to be seen in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --in_flight;
    if (!was_up) return {0, Error("connection refused")};
    return {200, Error()};
  }
};

TEST(BreakerWaitTest, AnOpenCircuitHoldsAttemptsBackAndOneTrialAtATimeGoesThrough) {
  auto inner = std::make_shared<Switchable>();
  CircuitBreaker cb;
  cb.Inner = inner;
  cb.FailureThreshold = 2;
  cb.OpenDuration = std::chrono::milliseconds(100);
  cb.HalfOpenSuccesses = 1;
  const Subscription sub = subTo("https://a.test/");
  ASSERT_FALSE(cb.Deliver(Context::Background(), sub, kBody, "d").ok());
  ASSERT_FALSE(cb.Deliver(Context::Background(), sub, kBody, "d").ok());
  ASSERT_TRUE(Is(cb.Deliver(Context::Background(), sub, kBody, "d").err, kErrCircuitOpen));

  // A wait that runs out, and one whose context ends, never reach the
  // endpoint while it is open.
  const int before = inner->calls;
  auto timed_out = cb.DeliverWhenAdmitted(Context::Background(), sub, kBody, "d",
                                          std::chrono::milliseconds(20));
  EXPECT_TRUE(Is(timed_out.err, kErrCircuitOpen)) << timed_out.err.message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // A zero wait sets no limit of its own, so here only the context can end it. The error is then
  // the context's and not kErrCircuitOpen, which lets a caller tell the two endings apart.
  auto cut = cb.DeliverWhenAdmitted(ctx, sub, kBody, "d", Duration{0});
  cancel();
  EXPECT_EQ(cut.status, 0);
  EXPECT_FALSE(cut.ok());
  EXPECT_FALSE(Is(cut.err, kErrCircuitOpen)) << cut.err.message();
  EXPECT_EQ(inner->calls, before);

  // Waiting attempts see none of the failed trials: they return only once
  // the endpoint answers again, each with its answer.
  constexpr int kWaiting = 6;
  std::atomic<int> returned{0};
  // Sized in advance so that each thread writes its own slot without a lock; the slots are read
  // only after the join.
  std::vector<DeliverResult> results(kWaiting);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiting; ++i) {
    threads.emplace_back([&, i] {
      results[i] = cb.DeliverWhenAdmitted(Context::Background(), sub, kBody, "d", Duration{0});
      ++returned;
    });
  }
  // Three trials fail, 100 ms apart.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       inner->calls < before + 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(inner->calls, before + 3);
  // Must be checked before up is set, while every trial so far has failed: a waiting attempt goes
  // on waiting after a failed trial instead of returning its error.
  EXPECT_EQ(returned, 0);
  inner->up = true;
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(inner->most_in_flight_down, 1) << "one trial at a time while the endpoint is down";
  // Closed again: attempts go at once.
  EXPECT_TRUE(cb.Deliver(Context::Background(), sub, kBody, "d").ok());
}

TEST(BackoffTest, JitteredBackoff) {
  using std::chrono::seconds;
  std::vector<Duration> got;
  // Doubles from the base: 1, 2, 4, 8, 16, and then 32 is held to 30. A maximum of zero means the
  // default of 30 s.
  for (int i = 0; i <= 6; ++i) got.push_back(jitteredBackoff(seconds(1), Duration(0), i, {}, 0));
  EXPECT_THAT(got, ElementsAre(seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                               seconds(30), seconds(30)));
  EXPECT_EQ(jitteredBackoff(seconds(40), seconds(30), 0, {}, 0), seconds(30));
  EXPECT_EQ(jitteredBackoff(Duration(0), Duration(0), 0, {}, 0), seconds(1));
  auto half = [] { return 0.5; };
  // 10 s plus 0.5 (jitter) × 0.5 (random) × 10 s makes 12.5 s.
  EXPECT_EQ(jitteredBackoff(seconds(10), Duration(0), 0, half, 0.5),
            std::chrono::milliseconds(12500));
  // r is held below 1, and jitter may go past the maximum.
  EXPECT_EQ(jitteredBackoff(
                seconds(30), seconds(30), 3, [] { return 7.0; }, 1.0),
            seconds(30) + std::chrono::nanoseconds(29999970000));
  EXPECT_EQ(jitteredBackoff(
                seconds(2), Duration(0), 0, [] { return -1.0; }, 1.0),
            seconds(2));
  // Without a random source no jitter is added, even at a factor of 1.
  EXPECT_EQ(jitteredBackoff(seconds(2), Duration(0), 0, {}, 1.0), seconds(2));
  // Doubling 1 s a thousand times would overflow, so the limit has to apply before the value gets
  // that far.
  EXPECT_EQ(jitteredBackoff(seconds(1), Duration(0), 1000, {}, 0), seconds(30));
}

TEST(BackoffTest, CtxSleep) {
  EXPECT_TRUE(ctxSleep(Context::Background(), Duration(0)));
  EXPECT_TRUE(ctxSleep(Context::Background(), std::chrono::milliseconds(1)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is checked even when there is nothing to sleep, so a loop with zero back-off still
  // notices the cancellation.
  EXPECT_TRUE(Is(ctxSleep(ctx, Duration(0)), kErrCanceled));
  EXPECT_TRUE(Is(ctxSleep(ctx, std::chrono::hours(1)), kErrCanceled));
}

}  // namespace
}  // namespace qmhub::webhook
