/*
 * Tests the HTTP client's header and URL checks, and Do() against a Receiver on the loopback
 * interface. A Do test queues answers with Push, sends its requests, and may then look at what
 * arrived through Requests(). Answers are used up in the order they were pushed, one for each
 * request that arrives, so a followed redirect needs an answer of its own. Errors are checked by
 * kind with Is(), by message, or both.
 */
#include "httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "httpclient/receiver_testing.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"

namespace qmhub::httpclient {
namespace {

using qmhub::testing::errText;
using qmhub::testing::Receiver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The first letter and each letter after a hyphen become upper case and the others lower case, so
// "WWW-AUTHENTICATE" turns into "Www-Authenticate". An empty part between two hyphens is kept.
TEST(HeaderTest, CanonicalKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"x-quillmar-delivery", "X-Quillmar-Delivery"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"x--a", "X--A"},
      {"etag", "Etag"},
      {"a b", "a b"},  // not a token: left as it is
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HeaderTest, WhatHTTPCanCarry) {
  struct Case {
    std::string name, value, want;
  };
  // Spaces, tabs and an empty value pass. A line break is refused because it would end the header
  // early and turn the rest of the value into a header of its own. The NUL row passes its length
  // of 3, or the string would end at "a".
  const std::vector<Case> cases = {
      {"X-Token", "a b\tc", "ok"},
      {"X-Empty", "", "ok"},
      {"X-A", "a\r\nX-B: 1", "invalid header field value for \"X-A\""},
      {"X-A", std::string("a\0b", 3), "invalid header field value for \"X-A\""},
      {"X A", "v", "invalid header field name \"X A\""},
      {"X:A", "v", "invalid header field name \"X:A\""},
      {"", "v", "invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    auto st = ValidHeader(c.name, c.value);
    // errText gives "ok" for a success, so one column can hold either outcome.
    EXPECT_EQ(errText(st), c.want) << c.name;
    if (!st) {
      EXPECT_TRUE(Is(st, kErrBadRequest));
    }
  }
}

TEST(URLTest, OnlyHTTPAndHTTPSWithAHost) {
  // The second column is the scheme in lower case for a URL that is accepted, and the start of the
  // error message for one that is not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080/x?y=1", "http"},
      {"HTTPS://hooks.test/in", "https"},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"gopher://h/", "unsupported protocol scheme \"gopher\""},
      {"dict://h:2628/d:x", "unsupported protocol scheme \"dict\""},
      {"http:///path", "parse \"http:///path\": missing host"},
      {"https://:443/x", "parse \"https://:443/x\": "},
      {"no scheme", "parse \"no scheme\": "},
  };
  for (const auto& [url, want] : cases) {
    auto r = CheckURL(url);
    std::string got = r ? *r : r.error().message();
    // Compared as a prefix, since two rows stop at the colon and leave the parser's own reason
    // open.
    EXPECT_THAT(got, ::testing::StartsWith(want)) << url;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kErrBadRequest)) << url;
    }
  }
}

TEST(DoTest, RequestAsGiven) {
  Receiver rx;
  // An empty Answer means status 200 and no body.
  rx.Push({});
  Request req;
  req.method = "PUT";
  req.url = rx.URL("/v1/kv");
  req.headers = {{"X-Empty", ""}, {"x-lower", "kept as given"}};
  req.body = "payload";
  auto r = Do(Context::Background(), req);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->status, 200);

  rx.Push({});
  Request get;
  get.method = "GET";
  get.url = rx.URL("/health");
  ASSERT_TRUE(Do(Context::Background(), get));

  auto reqs = rx.Requests();
  // The receiver records a request before it answers, so both are there once the two calls have
  // returned.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].line, "PUT /v1/kv HTTP/1.1");
  EXPECT_EQ(reqs[0].body, "payload");
  // No Content-Type or Expect is added behind the caller's back.
  EXPECT_THAT(Receiver::OwnHeaders(reqs[0]), ElementsAre("X-Empty:", "x-lower: kept as given"));
  EXPECT_EQ(reqs[1].line, "GET /health HTTP/1.1");
  EXPECT_TRUE(Receiver::OwnHeaders(reqs[1]).empty());
}

TEST(DoTest, BodyCaps) {
  Receiver rx;
  Request req;
  req.url = rx.URL();
  // The cap limits what is kept and does not make the call fail: of 100000 bytes the first 10 come
  // back with body_truncated set, for a 503 just as for a 200. The 5 bytes of "short" fit and are
  // not marked.
  req.max_body_bytes = 10;
  rx.Push({200, std::string(100000, 'o')});
  auto ok = Do(Context::Background(), req);
  ASSERT_TRUE(ok) << errText(ok);
  EXPECT_EQ(ok->body, std::string(10, 'o'));
  EXPECT_TRUE(ok->body_truncated);

  rx.Push({503, std::string(100000, 'e')});
  auto failed = Do(Context::Background(), req);
  ASSERT_TRUE(failed) << errText(failed);
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, std::string(10, 'e'));
  EXPECT_TRUE(failed->body_truncated);

  rx.Push({404, "short"});
  auto whole = Do(Context::Background(), req);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "short");
  EXPECT_FALSE(whole->body_truncated);
}

TEST(DoTest, RedirectsOnlyWhenAsked) {
  Receiver rx;
  Request req;
  req.url = rx.URL("/a");
  // With no redirect allowed the 302 itself is the result, and /b is never asked for.
  req.max_redirects = 0;
  rx.Push({302, "", {"Location: " + rx.URL("/b")}});
  auto first = Do(Context::Background(), req);
  ASSERT_TRUE(first) << errText(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(rx.Requests().size(), 1u);

  // One hop is allowed, so the client follows /a to /b. The second 302, which points to /c, is
  // then an error and not a result.
  req.max_redirects = 1;
  rx.Push({302, "", {"Location: " + rx.URL("/b")}});
  rx.Push({302, "", {"Location: " + rx.URL("/c")}});
  auto too_many = Do(Context::Background(), req);
  ASSERT_FALSE(too_many);
  // The message names the URL the caller asked for, not the one where the chain ended. req.method
  // was never set, so "Post" is the default method.
  EXPECT_THAT(too_many.error().message(), HasSubstr("Post \"" + rx.URL("/a") + "\": "));

  // A redirect is still allowed here, so it is the ftp scheme that gets refused.
  rx.Push({301, "", {"Location: ftp://127.0.0.1/x"}});
  auto to_ftp = Do(Context::Background(), req);
  ASSERT_FALSE(to_ftp);
  EXPECT_TRUE(Is(to_ftp.error(), kErrBadRequest)) << to_ftp.error().message();
}

TEST(DoTest, TheContextBoundsTheExchange) {
  Receiver rx;
  Request req;
  req.url = rx.URL();

  rx.Push({.never = true});
  // The background context has no deadline, so this limit is what ends the exchange.
  req.timeout = std::chrono::milliseconds(200);
  auto timed_out = Do(Context::Background(), req);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(Is(timed_out.error(), kErrDeadlineExceeded)) << timed_out.error().message();

  // Cancelled while the request waits for its answer.
  req.timeout = Duration(0);
  rx.Push({.never = true});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Two, because the request that timed out above was recorded as well. Waiting for the second
    // makes sure that the cancellation meets a request already on its way.
    qmhub::testing::Eventually([&] { return rx.Requests().size() == 2; });
    cancel();
  });
  auto cancelled = Do(ctx, req);
  // Joined before the ASSERT below, which may return early; destroying a thread that was not
  // joined would end the whole test program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().message();
  EXPECT_EQ(cancelled.error().message(), "Post \"" + rx.URL() + "\": context canceled");
}

}  // namespace
}  // namespace qmhub::httpclient
