// The API host's share of the HTTP workers per resource, on real sockets as
// the server runs it: a burst on a healthy resource (as many requests in
// flight as its share, or twice or four times that) is served without a
// refusal while another resource hangs with its whole share held, and the
// hanging resource's requests past its share are refused after a bounded
// wait.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../http/raw_client.h"
#include "kit/gate_testing.h"
#include "server/http_handler.h"
#include "server/listeners.h"

namespace qmhub::server {
namespace {

using http::testing::RawClient;
using qmhub::testing::Gate;

std::string post(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}";
}

struct Outcome {
  int answered = 0;
  int refused = 0;  // 503 "server busy"
  int lost = 0;     // no answer, or another status
};

// in_flight clients, each on its own connection sending its next request as
// soon as it has read the answer to the last one, rounds times.
Outcome burst(int port, const std::string& path, int in_flight, int rounds) {
  std::atomic<int> answered{0}, refused{0}, lost{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < in_flight; ++i) {
    clients.emplace_back([&] {
      RawClient c(port);
      for (int r = 0; r < rounds; ++r) {
        if (!c.Send(post(path))) {
          ++lost;
          return;
        }
        auto a = c.Read();
        if (!a) {
          ++lost;
          return;
        }
        if (a->status == 200) {
          ++answered;
        } else if (a->status == 503) {
          ++refused;
        } else {
          ++lost;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  return {answered.load(), refused.load(), lost.load()};
}

TEST(WorkerShareTest, BurstsOnAHealthyResourceAreServedBesideAHangingOne) {
  Gate gate;
  auto ls = Listen("127.0.0.1", 0);
  ASSERT_TRUE(ls.has_value());
  const int port = (*ls)[0].Port();
  auto made = HTTPServers::New(std::move(*ls), [&](http::Request& req, http::Response& res) {
    if (req.path.starts_with("/api/v1/hang")) gate.Wait();
    res.SetBody("{}", "application/json");
  });
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::unique_ptr<HTTPServers> srv = std::move(*made);
  ASSERT_TRUE(srv->Start().has_value());

  // The hanging resource holds its whole share of the workers.
  const int share = HTTPServers::kWorkersPerResource;
  std::vector<RawClient> held;
  for (int i = 0; i < share; ++i) {
    RawClient c(port);
    ASSERT_TRUE(c.Send(post("/api/v1/hang/" + std::to_string(i))));
    held.push_back(std::move(c));
  }
  ASSERT_TRUE(gate.AwaitWaiting(share));

  struct Case {
    int in_flight;
    int rounds;
  } cases[] = {{share, 400}, {2 * share, 200}, {4 * share, 100}};
  for (const auto& k : cases) {
    Outcome o = burst(port, "/api/v1/events", k.in_flight, k.rounds);
    EXPECT_EQ(o.refused, 0) << k.in_flight << " in flight";
    EXPECT_EQ(o.lost, 0) << k.in_flight << " in flight";
    EXPECT_EQ(o.answered, k.in_flight * k.rounds) << k.in_flight << " in flight";
  }

  // One more request to the hanging resource waits its bounded time in line
  // and is refused then, naming the resource; the others answer meanwhile.
  RawClient late(port);
  ASSERT_TRUE(late.Send(post("/api/v1/hang/late")));
  RawClient other(port);
  ASSERT_TRUE(other.Send(post("/api/v1/apikeys")));
  auto a = other.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  auto refused = late.Read();
  ASSERT_TRUE(refused) << "a request past the share of a hanging resource was never answered";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body,
            "{\"error\":\"server busy: 8 requests to /api/v1/hang in flight\"}\n");
  EXPECT_EQ(refused->Header("Retry-After"), "1");

  gate.Release();
  for (auto& h : held) EXPECT_TRUE(h.Read());
  EXPECT_TRUE(srv->Shutdown(Context::Background()).has_value());
}

}  // namespace
}  // namespace qmhub::server
