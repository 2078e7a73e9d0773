// Handlers that take long or never return: a shutdown that passes its
// deadline names them and the server's destruction does not wait for them,
// and one slow resource holds no more than its share of the workers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "kit/gate_testing.h"
#include "raw_client.h"

namespace qmhub::http {
namespace {

using namespace std::chrono_literals;
using qmhub::testing::Gate;
using testing::RawClient;

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

TEST(Busy, AShutdownPastItsDeadlineNamesTheRunningHandlerAndTheServerGoesWithoutIt) {
  Gate gate;
  ServerOptions o;
  o.threads = 2;
  auto made = Server::New(
      [&](Request& req, Response& res) {
        if (req.path == "/forever") gate.Wait();
        res.SetBody("done", "text/plain");
      },
      o);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<Server> srv = std::move(*made);
  ASSERT_TRUE(srv->Start());
  RawClient held(srv->Port());
  ASSERT_TRUE(held.Send("POST /forever HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(gate.AwaitWaiting(1, 10s));
  std::vector<std::string> running = srv->Running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].rfind("POST /forever (running ", 0), 0u) << running[0];

  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  Status st = srv->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrRequestsStillRunning));
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
  EXPECT_EQ(st.error().message().rfind(
                "http: shutdown deadline passed with 1 request still running: POST /forever "
                "(running ",
                0),
            0u)
      << st.error().message();

  // The destruction comes back while the handler still runs.
  auto gone = std::async(std::launch::async, [&] { srv.reset(); });
  bool returned = gone.wait_for(10s) == std::future_status::ready;
  gate.Release();  // lets a destructor that waits for it finish too
  gone.wait();
  EXPECT_TRUE(returned) << "the server's destructor waited for a handler that does not return";
}

TEST(Busy, ResourceUnderNamesTheFirstSegment) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/api/v1/cluster/status", "/api/v1/cluster"},
      {"/api/v1/cluster", "/api/v1/cluster"},
      {"/api/v1/secrets/a/b/c", "/api/v1/secrets"},
      {"/api/v1/", ""},
      {"/api/v1", ""},
      {"/api/v10/x", ""},
      {"/api/status", ""},
      {"/health/live", ""},
  };
  auto of = ResourceUnder("/api/v1/");
  for (const auto& c : cases) {
    Request req;
    req.path = c.path;
    EXPECT_EQ(of(req), c.want) << c.path;
  }
}

// Four workers and at most two of them per resource: two held requests of
// /api/v1/slow fill its share, a third is refused at once, and the other
// resources keep being answered on the remaining workers.
TEST(Busy, OneResourceHoldsNoMoreThanItsShareOfTheWorkers) {
  Gate gate;
  std::atomic<int> calls{0};
  ServerOptions o;
  o.threads = 4;
  o.resource_of = ResourceUnder("/api/v1");
  o.max_per_resource = 2;
  o.on_refusal = [](const Request&, Response& res) { res.headers.Set("X-Correlation-ID", "c1"); };
  auto made = Server::New(
      [&](Request& req, Response& res) {
        ++calls;
        if (req.path.starts_with("/api/v1/slow/")) gate.Wait();
        res.SetBody(req.path, "text/plain");
      },
      o);
  ASSERT_TRUE(made) << made.error().message();
  Server& srv = **made;
  ASSERT_TRUE(srv.Start());

  std::vector<RawClient> held;
  for (int i = 0; i < 2; ++i) {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send(get("/api/v1/slow/" + std::to_string(i))));
    held.push_back(std::move(c));
  }
  ASSERT_TRUE(gate.AwaitWaiting(2, 10s));

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/slow/2", 503, "{\"error\":\"server busy: 2 requests to /api/v1/slow in flight\"}\n"},
      {"/api/v1/other", 200, "/api/v1/other"},
      {"/api/v1/other/x", 200, "/api/v1/other/x"},
      {"/api/status", 200, "/api/status"},
      {"/health/live", 200, "/health/live"},
  };
  // Twice over on one connection: a refusal keeps the connection.
  RawClient c(srv.Port(), 5);
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : cases) {
      ASSERT_TRUE(c.Send(get(k.path)));
      auto a = c.Read();
      ASSERT_TRUE(a) << k.path << " not answered while /api/v1/slow held its share";
      EXPECT_EQ(a->status, k.status) << k.path;
      EXPECT_EQ(a->body, k.body) << k.path;
      if (k.status == 503) {
        EXPECT_EQ(a->Header("Retry-After"), "1");
        EXPECT_EQ(a->Header("X-Correlation-ID"), "c1");
      }
    }
  }
  const int refused_reached = calls.load();
  EXPECT_EQ(refused_reached, 2 + 2 * 4);  // the refused requests never reached the handler

  // Once the held ones are answered the resource is served again.
  gate.Release();
  for (auto& h : held) ASSERT_TRUE(h.Read());
  ASSERT_TRUE(c.Send(get("/api/v1/slow/3")));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(srv.Shutdown(Context::Background()));
}

// A client that keeps exactly a resource's share in flight, each of its
// connections holding one request in a handler at a time (the next ones
// pipelined behind it, read by the server once the answer before is out):
// the slot of an answered request is free by then, so nothing is refused
// even without a line to wait in.
TEST(Busy, AClientHoldingExactlyTheShareIsNeverRefused) {
  constexpr int kShare = 8;
  constexpr int kRounds = 500;
  constexpr int kPipelined = 4;
  ServerOptions o;
  o.threads = 4 * kShare;
  o.resource_of = ResourceUnder("/api/v1");
  o.max_per_resource = kShare;
  auto made =
      Server::New([](Request&, Response& res) { res.SetBody("{}", "application/json"); }, o);
  ASSERT_TRUE(made) << made.error().message();
  Server& srv = **made;
  ASSERT_TRUE(srv.Start());
  std::atomic<int> ok{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kShare; ++i) {
    clients.emplace_back([&] {
      RawClient c(srv.Port());
      std::string batch;
      for (int p = 0; p < kPipelined; ++p) batch += get("/api/v1/events");
      for (int r = 0; r < kRounds; ++r) {
        if (!c.Send(batch)) return;
        for (int p = 0; p < kPipelined; ++p) {
          auto a = c.Read();
          if (!a) return;
          ++(a->status == 200 ? ok : other);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok.load(), kShare * kRounds * kPipelined);
  EXPECT_TRUE(srv.Shutdown(Context::Background()));
}

// Past its share a request waits in its resource's line: it is served when
// a slot frees, refused once its wait ends without one, refused at once
// when the line is full, and answered "server shutting down" when the
// server stops while it waits.
TEST(Busy, RequestsPastTheShareWaitInABoundedLine) {
  ServerOptions o;
  o.threads = 4;
  o.resource_of = ResourceUnder("/api/v1");
  o.max_per_resource = 1;
  o.resource_queue = 1;
  const std::string busy = "{\"error\":\"server busy: 1 requests to /api/v1/slow in flight\"}\n";

  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    bool release_while_waiting;  // else the server is shut down while it waits
    int status;
    std::string body;
  } cases[] = {
      {"served once the slot frees", 30000ms, true, 200, "/api/v1/slow/next"},
      {"refused when its wait ends", 100ms, false, 503, busy},
      {"answered at shutdown", 30000ms, false, 503, "{\"error\":\"server shutting down\"}\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Gate local;
    o.resource_wait = k.wait;
    auto made = Server::New(
        [&](Request& req, Response& res) {
          if (req.path.starts_with("/api/v1/slow/hold")) local.Wait();
          res.SetBody(req.path, "text/plain");
        },
        o);
    ASSERT_TRUE(made) << made.error().message();
    std::unique_ptr<Server> srv = std::move(*made);
    ASSERT_TRUE(srv->Start());
    RawClient holder(srv->Port());
    ASSERT_TRUE(holder.Send(get("/api/v1/slow/hold")));
    ASSERT_TRUE(local.AwaitWaiting(1));
    RawClient waiting(srv->Port());
    ASSERT_TRUE(waiting.Send(get("/api/v1/slow/next")));
    // The line holds one: a third request is refused at once (answered
    // while the holder still holds), and the others go on meanwhile.
    RawClient third(srv->Port());
    if (k.wait > 1000ms) {
      ASSERT_TRUE(third.Send(get("/api/v1/slow/third")));
      auto t = third.Read();
      ASSERT_TRUE(t);
      EXPECT_EQ(t->status, 503);
      EXPECT_EQ(t->body, busy);
    }
    ASSERT_TRUE(third.Send(get("/api/v1/other")));
    auto other = third.Read();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);

    std::thread stopper;
    if (k.release_while_waiting) {
      local.Release();
    } else if (k.wait > 1000ms) {
      stopper = std::thread([&] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
        (void)srv->Shutdown(ctx);
        cancel();
      });
    }
    auto a = waiting.Read();
    ASSERT_TRUE(a) << "the waiting request was never answered";
    EXPECT_EQ(a->status, k.status);
    EXPECT_EQ(a->body, k.body);
    local.Release();
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(holder.Read());
    (void)srv->Shutdown(Context::Background());
  }
}

}  // namespace
}  // namespace qmhub::http
