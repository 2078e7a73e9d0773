// The listener against clients that misbehave or simply use HTTP/1.1 to the
// full: pipelining, bodiless writes, idle and slow connections, requests the
// layer refuses before any handler sees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "http/http.h"
#include "raw_client.h"

namespace qmhub::http {
namespace {

using namespace std::chrono_literals;
using testing::RawAnswer;
using testing::RawClient;

// Answers "<method> <path> [<body>]" and counts the calls.
class EchoServer {
 public:
  explicit EchoServer(ServerOptions o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    auto s = Server::New(
        [this](Request& req, Response& res) {
          ++calls;
          std::string text = req.method + " " + req.path;
          if (!req.body.empty()) text += " " + req.body;
          res.SetBody(text, "text/plain");
        },
        std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    EXPECT_TRUE(srv->Start());
  }
  int Port() const { return srv->Port(); }

  std::atomic<int> calls{0};
  std::unique_ptr<Server> srv;
};

TEST(Connection, PipelinedRequestsAreAnsweredInOrder) {
  EchoServer s;
  RawClient c(s.Port());
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(
      c.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /two HTTP/1.1\r\nHost: t\r\n\r\n"
             "POST /three HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
             "GET /four HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (std::string want : {"GET /one", "GET /two", "POST /three hello", "GET /four"}) {
    auto a = c.Read();
    ASSERT_TRUE(a) << "no answer for " << want;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, want);
    EXPECT_EQ(a->Header("Keep-Alive"), "timeout=10");
  }
  EXPECT_EQ(s.calls.load(), 4);
}

// Each case: what the client sends on a fresh connection, and the answers it
// must get on that connection, in order.
TEST(Connection, MessageFraming) {
  struct Case {
    const char* name;
    std::string send;
    std::vector<std::string> bodies;  // the echo of each answer
    bool closes;                      // the server closes after the last answer
  };
  const std::vector<Case> cases = {
      {"POST without length or encoding has an empty body",
       "POST /renew HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n",
       {"POST /renew", "GET /next"},
       false},
      {"chunked body",
       "PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {"PUT /c abcde"},
       false},
      {"Connection: close is honoured",
       "GET /bye HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       {"GET /bye"},
       true},
      {"HTTP/1.0 closes by default", "GET /old HTTP/1.0\r\n\r\n", {"GET /old"}, true},
      {"Expect: 100-continue gets the interim answer first",
       "POST /big HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       {"", "POST /big ok"},
       false},
  };
  EchoServer s;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.Port());
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Send(tc.send));
    for (size_t i = 0; i < tc.bodies.size(); ++i) {
      auto a = c.Read();
      ASSERT_TRUE(a) << "answer " << i;
      if (a->status == 100) {
        EXPECT_EQ(tc.bodies[i], "");
        continue;
      }
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->body, tc.bodies[i]);
    }
    if (tc.closes) {
      EXPECT_TRUE(c.Closed());
    }
  }
}

TEST(Connection, HeadAnswersCarryTheLengthWithoutTheBody) {
  EchoServer s;
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.Read(/*to_head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "7");  // "HEAD /h"
  // The next answer starts right after the head: no body bytes were sent.
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /after");
}

// The layer's own refusals: JSON error body, the caller's hook, closed
// connection, and no handler call.
TEST(Connection, Refusals) {
  struct Case {
    const char* name;
    std::function<void(RawClient&)> send;
    int status;
    std::string error;
    bool head_read;  // the hook saw the request's header fields
  };
  auto once = [](std::string data) { return [data](RawClient& c) { ASSERT_TRUE(c.Send(data)); }; };
  // A whole request carried as the body of another.
  const std::string inner = "POST /inner HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi";
  // Sends the pieces one after another with a pause between them, as a slow
  // client does; stops quietly once the server hangs up.
  auto trickle = [](std::string first, std::string piece, int times) {
    return [=](RawClient& c) {
      if (!c.Send(first)) return;
      for (int i = 0; i < times; ++i) {
        std::this_thread::sleep_for(50ms);
        if (!c.Send(piece)) return;
      }
    };
  };
  const std::vector<Case> cases = {
      {"malformed request line", once("NOT HTTP AT ALL\r\n\r\n"), 400, "malformed HTTP request",
       false},
      {"malformed header field", once("GET / HTTP/1.1\r\nX-Id: r1\r\nno colon here\r\n\r\n"), 400,
       "malformed HTTP request", true},
      {"bad escape in the path", once("GET /a%zz HTTP/1.1\r\nX-Id: r2\r\n\r\n"), 400,
       "malformed request target", true},
      {"target over 8 KiB",
       once("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nX-Id: r3\r\n\r\n"), 414,
       "request target too long", true},
      {"request line over the head limit", once("GET /" + std::string(70000, 'a')), 414,
       "request target too long", false},
      {"header fields over the head limit",
       once("GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n"), 431,
       "request header fields too large", false},
      {"declared body over the cap",
       once("POST / HTTP/1.1\r\nX-Id: r4\r\nContent-Length: 2049\r\n\r\n"), 413,
       "request body larger than 2048 bytes", true},
      {"chunked body over the cap",
       once("POST / HTTP/1.1\r\nX-Id: r5\r\nTransfer-Encoding: chunked\r\n\r\n900\r\n" +
            std::string(0x900, 'c') + "\r\n0\r\n\r\n"),
       413, "request body larger than 2048 bytes", true},
      // Transfer-Encoding framing: a body whose length cannot be known is
      // refused with the connection, so the request it holds is never run.
      {"final transfer coding identity",
       once("POST /outer HTTP/1.1\r\nX-Id: t1\r\nTransfer-Encoding: identity\r\n\r\n" + inner), 400,
       "the final transfer coding must be chunked", true},
      {"final transfer coding gzip",
       once("POST /outer HTTP/1.1\r\nX-Id: t2\r\nTransfer-Encoding: gzip\r\n\r\n" + inner), 400,
       "the final transfer coding must be chunked", true},
      {"chunked before identity",
       once("POST /outer HTTP/1.1\r\nX-Id: t3\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
            inner),
       400, "the final transfer coding must be chunked", true},
      {"chunked twice",
       once("POST /outer HTTP/1.1\r\nX-Id: t4\r\nTransfer-Encoding: chunked,chunked\r\n\r\n"
            "0\r\n\r\n0\r\n\r\n"),
       400, "the chunked transfer coding is applied more than once", true},
      {"chunked in an HTTP/1.0 request",
       once("POST /outer HTTP/1.0\r\nX-Id: t5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), 400,
       "Transfer-Encoding is not allowed in an HTTP/1.0 request", true},
      {"gzip before chunked",
       once("POST /outer HTTP/1.1\r\nX-Id: t6\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n"),
       501, "transfer coding \\\"gzip\\\" not implemented", true},
      {"gzip and chunked in two fields",
       once("POST /outer HTTP/1.1\r\nX-Id: t7\r\nTransfer-Encoding: gzip\r\n"
            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
       501, "transfer coding \\\"gzip\\\" not implemented", true},
      // One header line every 50 ms: each read is quick, the head as a whole
      // is not.
      {"head trickled past its deadline", trickle("GET / HTTP/1.1\r\n", "X-Slow: 1\r\n", 200), 408,
       "timed out reading the request head", false},
      {"body trickled past its deadline",
       trickle("POST / HTTP/1.1\r\nX-Id: r6\r\nContent-Length: 1000\r\n\r\n", "x", 200), 408,
       "timed out reading the request body", true},
  };
  ServerOptions o;
  o.max_body_bytes = 2048;
  o.read_header_timeout = 500ms;
  o.body_timeout = 500ms;
  std::atomic<int> hooked{0};
  o.on_refusal = [&](const Request& req, Response& res) {
    ++hooked;
    res.headers.Set("X-Seen", req.Header("X-Id"));
  };
  EchoServer s(o);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.Port());
    ASSERT_TRUE(c.Ok());
    std::thread sender([&] { tc.send(c); });
    auto a = c.Read();
    sender.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, tc.status);
    EXPECT_EQ(a->Header("Content-Type"), "application/json");
    EXPECT_EQ(a->body, "{\"error\":\"" + tc.error + "\"}\n");
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_EQ(!a->Header("X-Seen").empty(), tc.head_read);
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(hooked.load(), static_cast<int>(cases.size()));
  EXPECT_EQ(s.calls.load(), 0);
}

TEST(Connection, IdleConnectionsCloseWithoutAnAnswer) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  EchoServer s(o);
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("GET /once HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Header("Keep-Alive"), "timeout=1");
  EXPECT_TRUE(c.Closed()) << "the idle keep-alive connection should be closed";
}

// Slow and idle clients hold sockets, never workers: with two workers and a
// crowd of such connections open, a normal request is still answered.
TEST(Connection, SlowClientsDoNotHoldWorkers) {
  ServerOptions o;
  o.threads = 2;
  EchoServer s(o);
  std::vector<RawClient> crowd;
  for (int i = 0; i < 150; ++i) {
    RawClient c(s.Port());
    ASSERT_TRUE(c.Ok());
    if (i % 3 == 1) {
      ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nX-Half: "));
    } else if (i % 3 == 2) {
      ASSERT_TRUE(c.Send("POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
    }
    crowd.push_back(std::move(c));
  }
  for (int i = 0; i < 4; ++i) {
    RawClient c(s.Port(), 5);
    ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto a = c.Read();
    ASSERT_TRUE(a) << "request " << i << " was not answered while slow clients were open";
    EXPECT_EQ(a->body, "GET /fast");
  }
  EXPECT_EQ(s.calls.load(), 4);
}

TEST(Connection, ShutdownClosesWaitingConnections) {
  EchoServer s;
  RawClient idle(s.Port());
  RawClient half(s.Port());
  ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nX-Half: "));
  RawClient used(s.Port());
  ASSERT_TRUE(used.Send("GET /u HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(used.Read());
  // Returns once every connection is gone: none of them is in a handler.
  EXPECT_TRUE(s.srv->Shutdown(Context::Background()));
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(half.Closed());
  EXPECT_TRUE(used.Closed());
}

// Lanes: handlers that wait hold neither the workers nor each other's
// lanes, and a cancel_at_shutdown lane's waits end as shutdown begins.
TEST(Connection, LanesKeepWaitingHandlersOffTheWorkers) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.threads = 1;
  o.lanes.push_back({.match = [](const Request& r) { return r.path == "/probe"; }, .threads = 1});
  o.lanes.push_back({.match = [](const Request& r) { return r.path.starts_with("/wait"); },
                     .threads = 2,
                     .cancel_at_shutdown = true});
  std::atomic<int> waiting{0};
  auto made = Server::New(
      [&](Request& req, Response& res) {
        if (req.path != "/probe") {
          ++waiting;
          (void)req.context.Wait();  // until shutdown cancels it
          --waiting;
          res.Error(503, "gave up");
          return;
        }
        res.SetBody("ok", "text/plain");
      },
      o);
  ASSERT_TRUE(made) << made.error().message();
  auto& srv = **made;
  ASSERT_TRUE(srv.Start());
  // One waiting handler on the only worker and three on the two-thread lane
  // (the third waits in line for a thread).
  std::vector<RawClient> waiters;
  for (const char* path : {"/other", "/wait/1", "/wait/2", "/wait/3"}) {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    waiters.push_back(std::move(c));
  }
  for (int i = 0; i < 200 && waiting.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting.load(), 3);
  for (int i = 0; i < 3; ++i) {
    RawClient c(srv.Port(), 5);
    ASSERT_TRUE(c.Send("GET /probe HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto a = c.Read();
    ASSERT_TRUE(a) << "probe " << i << " not answered while every worker waited";
    EXPECT_EQ(a->body, "ok");
  }
  // The lane's waits end at once; the one on the worker at the deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  EXPECT_FALSE(srv.Shutdown(ctx));
  cancel();
  // Two gave up; the one in line never reached the handler.
  std::vector<std::string> bodies;
  for (int i = 1; i < 4; ++i) {
    auto a = waiters[static_cast<size_t>(i)].Read();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 503);
    bodies.push_back(a->body);
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"gave up\n", "gave up\n",
                                              "{\"error\":\"server shutting down\"}\n"}));
}

// Requests the immediate match takes are answered on the reading thread
// while the only worker and the only lane thread are held and requests wait
// in line for both: many of them, on one keep-alive connection and on
// several, HEAD too.
TEST(Connection, ImmediateRequestsWaitForNothing) {
  ServerOptions o;
  o.threads = 1;
  o.lanes.push_back({.match = [](const Request& r) { return r.path == "/lane"; }, .threads = 1});
  o.immediate = [](const Request& r) { return r.path.starts_with("/now"); };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  auto made = Server::New(
      [&](Request& req, Response& res) {
        if (!req.path.starts_with("/now")) {
          ++held;
          released.wait();
        }
        res.SetBody(req.method + " " + req.path, "text/plain");
      },
      o);
  ASSERT_TRUE(made) << made.error().message();
  auto& srv = **made;
  ASSERT_TRUE(srv.Start());
  std::vector<RawClient> waiters;
  for (const char* path : {"/work", "/lane", "/work", "/lane"}) {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    waiters.push_back(std::move(c));
  }
  for (int i = 0; i < 500 && held.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held.load(), 2);
  {
    RawClient c(srv.Port(), 10);
    std::string pipelined;
    for (int i = 0; i < 50; ++i)
      pipelined += "GET /now/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_TRUE(c.Send(pipelined));
    for (int i = 0; i < 50; ++i) {
      auto a = c.Read();
      ASSERT_TRUE(a) << "answer " << i << " not given while the worker and the lane were held";
      EXPECT_EQ(a->body, "GET /now/" + std::to_string(i));
    }
    ASSERT_TRUE(c.Send("HEAD /now HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = c.Read(/*to_head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Length"), "9");  // "HEAD /now"
  }
  for (int i = 0; i < 5; ++i) {
    RawClient c(srv.Port(), 10);
    ASSERT_TRUE(c.Send("GET /now HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    auto a = c.Read();
    ASSERT_TRUE(a) << "connection " << i;
    EXPECT_EQ(a->body, "GET /now");
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(held.load(), 2);  // the others still wait
  release.set_value();
  for (auto& w : waiters) {
    auto a = w.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

}  // namespace
}  // namespace qmhub::http
