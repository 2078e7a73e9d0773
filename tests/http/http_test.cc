/*
 * Checks the router, the network server and JoinHostPort. The router tests go through serve(),
 * which hands a Request straight to the router and returns the Response, so no socket is involved.
 * The ServerTest cases call start() to put a Server on a free loopback port and then talk to it
 * with an httplib client, or with a bare socket where the peer has to stay silent. start() must
 * come before client(), which reads the port from srv_. The shutdown tests use promises to be sure
 * that a request is inside its handler before Shutdown begins.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "serve_testing.h"

namespace qmhub::http {
namespace {

using namespace std::chrono_literals;

// A handler that names its route and echoes the path values.
Handler tagged(std::string tag) {
  // The handler runs after tagged() has returned, so it keeps its own copy of tag. Values are
  // added in the order path_values holds them: "/things/x/y" on {a}/{b} gives "pair a=x b=y".
  return [tag](Request& req, Response& res) {
    std::string body = tag;
    for (const auto& [k, v] : req.path_values) body += " " + k + "=" + v;
    res.SetBody(body, "text/plain");
  };
}

TEST(Router, MatchesMostSpecificRouteAndAnswers404And405) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /api/v1/events/{id}", tagged("event")));
  ASSERT_TRUE(r.Handle("DELETE /api/v1/events/{id}", tagged("delete")));
  ASSERT_TRUE(r.Handle("GET /api/v1/events/latest", tagged("latest")));
  ASSERT_TRUE(r.Handle("/api/v1/events/{id}/raw", tagged("raw-any")));
  ASSERT_TRUE(r.Handle("/files/{path...}", tagged("files")));
  // Overlaps with the any-method tail route above. GET takes this literal route, while POST, which
  // it does not accept, falls through to the tail and gets path=special instead of a 405.
  ASSERT_TRUE(r.Handle("GET /files/special", tagged("special")));
  ASSERT_TRUE(r.Handle("/debug/", tagged("slash")));
  ASSERT_TRUE(r.Handle("POST /things/{a}/{b}", tagged("pair")));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;   // prefix of the body
    const char* allow;  // expected Allow header ("" = none)
  } cases[] = {
      {"GET", "/api/v1/events/42", 200, "event id=42", ""},
      {"HEAD", "/api/v1/events/42", 200, "event id=42", ""},
      {"DELETE", "/api/v1/events/42", 200, "delete id=42", ""},
      {"GET", "/api/v1/events/latest", 200, "latest", ""},  // literal beats {id}
      {"PUT", "/api/v1/events/42", 405, "405 method not allowed", "DELETE, GET, HEAD"},
      {"PATCH", "/api/v1/events/7/raw", 200, "raw-any id=7", ""},
      {"GET", "/api/v1/events/", 404, "404 page not found", ""},  // {id} needs a value
      {"GET", "/api/v1/events/1/2", 404, "404 page not found", ""},
      {"GET", "/files/a/b/c.txt", 200, "files path=a/b/c.txt", ""},
      {"GET", "/files/", 200, "files path=", ""},
      {"GET", "/files", 404, "404 page not found", ""},
      {"GET", "/files/special", 200, "special", ""},
      {"POST", "/files/special", 200, "files path=special", ""},  // method-less tail
      {"GET", "/debug/", 200, "slash", ""},
      {"GET", "/debug/x", 404, "404 page not found", ""},  // no implicit subtree
      {"POST", "/things/x/y", 200, "pair a=x b=y", ""},
      {"GET", "/things/x/y", 405, "405", "POST"},
      {"GET", "/nowhere", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response res = serve(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body.starts_with(c.body)) << res.body;
    // Compared in full, unlike the body, so the sorted order counts, and so does the HEAD that
    // comes with a GET route: PUT on /api/v1/events/42 must list "DELETE, GET, HEAD".
    EXPECT_EQ(res.headers.Get("Allow"), c.allow);
  }
}

TEST(Router, RejectsMalformedAndConflictingPatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /a/{id}", tagged("a")));
  // All but the last are malformed in themselves: no leading slash, a lower-case method, two
  // spaces, a tail that is not last, a parameter that fills part of a segment, an empty or
  // repeated name, an empty segment. The last is well formed but matches the same requests as "GET
  // /a/{id}", since the parameter's name makes no difference.
  const char* bad[] = {
      "",         "api",   "get /x",       "GET  /x", "/a/{rest...}/b",
      "/a/x{id}", "/a/{}", "/a/{id}/{id}", "/a//b",   "GET /a/{other}",
  };
  for (const char* p : bad) {
    EXPECT_FALSE(r.Handle(p, tagged("x"))) << p;
  }
  // Same path for another method, and for any method, is fine.
  EXPECT_TRUE(r.Handle("POST /a/{id}", tagged("b")));
  EXPECT_TRUE(r.Handle("/a/{id}", tagged("c")));
}

TEST(Router, MiddlewareWrapsEveryAnswerInOrder) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /x", tagged("x")));
  // Builds a middleware that adds one X-Trace value before next and one after it, so the list of
  // values shows the nesting. Each lambda copies name because the handler runs long after mark has
  // returned.
  auto mark = [](std::string name) -> Middleware {
    return [name](Handler next) -> Handler {
      return [name, next](Request& req, Response& res) {
        res.headers.Add("X-Trace", name + ">");
        next(req, res);
        res.headers.Add("X-Trace", "<" + name);
      };
    };
  };
  // The order of the Use calls sets the nesting: the first one added sees the request first and
  // the response last.
  r.Use(mark("outer"));
  r.Use(mark("inner"));
  // "/missing" has no route, so this also shows that the router's own 404 passes through the
  // middleware.
  for (const char* path : {"/x", "/missing"}) {
    Response res = serve(r, "GET", path);
    EXPECT_EQ(res.headers.Values("x-trace"),
              (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}))
        << path;
  }
  // A middleware may answer on its own without calling next.
  Router guarded;
  ASSERT_TRUE(guarded.Handle("GET /x", tagged("x")));
  guarded.Use([](Handler) -> Handler {
    return [](Request&, Response& res) { res.Error(401, "unauthorized"); };
  });
  EXPECT_EQ(serve(guarded, "GET", "/x").status, 401);
}

// ---- over the network ----

class ServerTest : public ::testing::Test {
 protected:
  // Overrides host and port whatever o holds, and keeps its other options. Port 0 lets the system
  // pick a free port, so tests running side by side do not collide. A failed ASSERT in here leaves
  // start() but not the test that called it.
  void start(Handler h, ServerOptions o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    auto s = Server::New(std::move(h), o);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->Start());
    ASSERT_GT(srv_->Port(), 0);
    EXPECT_EQ(srv_->Addr(), "127.0.0.1:" + std::to_string(srv_->Port()));
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", srv_->Port());
    c.set_read_timeout(30, 0);
    return c;
  }
  std::unique_ptr<Server> srv_;
};

TEST_F(ServerTest, CarriesRequestPartsAndAnswers) {
  Router r;
  ASSERT_TRUE(r.Handle("POST /echo/{name}", [](Request& req, Response& res) {
    res.status = 201;
    res.headers.Set("X-Name", req.PathValue("name"));
    // flag arrives without a value, so the handler asks whether it is present instead of comparing
    // its value.
    res.headers.Set("X-Query", req.Query("q") + "|" + (req.HasQuery("flag") ? "y" : "n"));
    res.headers.Set("X-Header", req.Header("x-custom"));
    res.SetBody("got:" + req.body, "application/octet-stream");
  }));
  ASSERT_TRUE(r.Handle("GET /stream", [](Request&, Response& res) {
    res.Stream("text/plain", [](const StreamWriter& w) {
      // A failed write ends the stream at once with false; true follows when the three parts are
      // out.
      for (int i = 0; i < 3; ++i) {
        if (!w("part" + std::to_string(i) + ";")) return false;
      }
      return true;
    });
  }));
  start(r.AsHandler());
  auto c = client();

  httplib::Headers hdrs{{"X-Custom", "abc"}};
  // %C3%A9 must reach the handler as the two UTF-8 bytes of one letter, and a%20b as "a b". The
  // body has a NUL in it, so its length of 8 is passed; built from the bare literal, the string
  // would end after "hi".
  auto res = c.Post("/echo/caf%C3%A9?q=a%20b&flag", hdrs, std::string("hi\0there", 8),
                    "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, std::string("got:hi\0there", 12));
  EXPECT_EQ(res->get_header_value("X-Name"), "caf\xC3\xA9");
  EXPECT_EQ(res->get_header_value("X-Query"), "a b|y");
  EXPECT_EQ(res->get_header_value("X-Header"), "abc");

  auto st = c.Get("/stream");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->body, "part0;part1;part2;");
  EXPECT_EQ(st->get_header_value("Content-Type"), "text/plain");

  auto nf = c.Get("/nothing");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  auto na = c.Delete("/stream");
  ASSERT_TRUE(na);
  EXPECT_EQ(na->status, 405);
  EXPECT_EQ(na->get_header_value("Allow"), "GET, HEAD");
}

TEST_F(ServerTest, RefusesBodiesOverTheCap) {
  ServerOptions o;
  o.max_body_bytes = 1024;
  std::atomic<int> calls{0};
  start([&](Request&, Response& res) { ++calls, res.SetBody("ok", "text/plain"); }, o);
  auto c = client();
  // Exactly the cap, which is still accepted.
  auto small = c.Post("/", std::string(1024, 'a'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  auto big = c.Post("/", std::string(4096, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // Still 1, so the 4096-byte request got its 413 without reaching the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, BusyPortFailsToListenWithTheAddress) {
  start([](Request&, Response&) {});
  ServerOptions o;
  o.port = srv_->Port();
  // New succeeds although the port is taken, because binding is left to Listen. o.host keeps its
  // default, which the message below shows to be 127.0.0.1.
  auto other = Server::New([](Request&, Response&) {}, o);
  ASSERT_TRUE(other);
  auto st = (*other)->Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "listen 127.0.0.1:" + std::to_string(o.port) + ": Address already in use");
  EXPECT_FALSE((*other)->Start());
}

TEST_F(ServerTest, ShutdownWaitsForRunningRequests) {
  // entered tells the test that the handler is running, and release lets it finish. A promise can
  // be set once, so this handler may serve a single request.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  start([&](Request&, Response& res) {
    entered.set_value();
    released.wait();
    res.SetBody("finished", "text/plain");
  });
  auto c = client();
  auto inflight = std::async(std::launch::async, [&] { return c.Get("/"); });
  // Without this wait Shutdown could start before the request arrived and would have nothing to
  // wait for.
  entered.get_future().wait();

  auto done = std::async(std::launch::async, [&] { return srv_->Shutdown(Context::Background()); });
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);  // still waiting
  // Must come before done.get(): Shutdown waits for the handler and the handler waits for release,
  // so the other order would hang.
  release.set_value();
  EXPECT_TRUE(done.get());
  auto res = inflight.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "finished");

  // The port is closed now.
  auto after = client().Get("/");
  EXPECT_FALSE(after);
  EXPECT_TRUE(srv_->Shutdown(Context::Background()));  // effective once
  // A server that was shut down cannot be started again.
  EXPECT_TRUE(Is(srv_->Start(), kErrServerClosed));
}

TEST_F(ServerTest, ShutdownDeadlineCancelsRequestContexts) {
  std::promise<void> entered;
  std::atomic<bool> saw_cancel{false};
  start([&](Request& req, Response& res) {
    entered.set_value();
    // Nothing in the test releases this handler; it goes on when the server cancels the request's
    // context.
    req.context.Wait();
    saw_cancel = Is(req.context.Err(), kErrCanceled);
    res.SetBody("gave up", "text/plain");
  });
  auto c = client();
  auto inflight = std::async(std::launch::async, [&] { return c.Get("/"); });
  entered.get_future().wait();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  // The handler is still waiting when the 100 ms run out. The caller then gets the deadline error,
  // while the request sees a cancellation and can still send its answer.
  auto st = srv_->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
  auto res = inflight.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "gave up");
  EXPECT_TRUE(saw_cancel.load());
  // The handler refers to entered and saw_cancel, locals that would be destroyed before the
  // fixture's srv_. Ending the server here keeps them alive for as long as it may use them.
  srv_.reset();  // the destructor waits for the serving thread
}

TEST_F(ServerTest, ClosesConnectionsThatSendNoHeaders) {
  ServerOptions o;
  o.read_header_timeout = 1s;
  start([](Request&, Response& res) { res.SetBody("ok", "text/plain"); }, o);
  // A bare socket, because an HTTP client would send its headers right away.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(srv_->Port()));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  timeval tv{30, 0};  // generous: only a hang fails this test
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  // recv gives 0 when the peer closes and -1 when the 30 s receive limit runs out, so 0 can only
  // be the server's doing.
  EXPECT_EQ(n, 0) << "the server should close the silent connection";
  close(fd);
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 6060), "127.0.0.1:6060");
  // The brackets keep the address's own colons apart from the one before the port.
  EXPECT_EQ(JoinHostPort("::1", 6060), "[::1]:6060");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
}

}  // namespace
}  // namespace qmhub::http
