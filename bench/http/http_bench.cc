// Keep-alive requests per second through the API host's HTTP listener, beside
// a bare echo server written directly on the same library (Beast over Asio,
// one I/O thread), in the same run and with the same client.
//
//   BM_BareEcho       the bare server answering "ok" to every request
//   BM_HealthLive     GET /health/live through the whole handler
//   BM_APIKeyGet      GET /api/v1/apikeys/{id} with an admin key: correlation,
//                     metrics, authentication, the store and a JSON answer
//
// Each runs with one connection and with 64 (one client thread each); the
// items_per_second counter is requests per second over all connections.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "auth/chain.h"
#include "bench_store.h"
#include "health/health.h"
#include "http/raw_client.h"
#include "loopback_servers.h"
#include "metrics/registry.h"
#include "server/http_handler.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using qmhub::http::testing::RawClient;

constexpr const char* kAdminKey = "benchAdminKey0123456789abcdefghijklmnopqrstu";

// ---- the bare server ----

class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  explicit BareSession(tcp::socket s) : sock_(std::move(s)) {}
  void Read() {
    req_ = {};
    bhttp::async_read(sock_, buf_, req_, [self = shared_from_this()](auto ec, size_t) {
      if (ec) return;
      self->Answer();
    });
  }

 private:
  void Answer() {
    res_ = {};
    res_.version(11);
    res_.result(bhttp::status::ok);
    res_.set(bhttp::field::content_type, "text/plain");
    res_.body() = "ok";
    res_.prepare_payload();
    res_.keep_alive(req_.keep_alive());
    bhttp::async_write(sock_, res_, [self = shared_from_this()](auto ec, size_t) {
      if (!ec) self->Read();
    });
  }
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
};

class BareServer {
 public:
  BareServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  int Port() const { return port_; }

 private:
  void accept() {
    acceptor_.async_accept([this](auto ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<BareSession>(std::move(s))->Read();
      accept();
    });
  }
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

// ---- the API host's listener ----

class APIHost {
 public:
  APIHost() {
    auto& scratch = qmhub::bench::ScratchStore::For("sqlite", "qmhub_http_bench");
    if (scratch.store() == nullptr) {
      skip_ = scratch.skip();
      return;
    }
    qmhub::state::APIKeyRecord rec;
    rec.ID = "admin-1";
    rec.Name = "bench";
    rec.KeyHash = qmhub::auth::HashAPIKey(kAdminKey);
    rec.Role = "admin";
    rec.CreatedAt = qmhub::Time::Now();
    if (auto st = scratch.store()->CreateAPIKey(qmhub::Context::Background(), &rec); !st) {
      skip_ = st.error().message();
      return;
    }
    qmhub::server::HTTPHandlerOptions o;
    o.metrics_enabled = true;
    o.metrics_path = "/metrics";
    o.registry = registry_;
    o.auth = qmhub::auth::NewServerInterceptorConfig(*scratch.store());
    auto health = qmhub::health::NewRegistry(std::chrono::seconds(2), std::chrono::seconds(0),
                                             qmhub::Time::Now());
    o.health = std::shared_ptr<qmhub::health::Registry>(std::move(health));
    o.apikeys = scratch.store();
    o.status.version = "bench";
    auto h = qmhub::server::BuildHTTPHandler(std::move(o));
    if (!h) {
      skip_ = h.error().message();
      return;
    }
    serving_ = qmhub::bench::ServeOnLoopback(std::move(*h));
    skip_ = serving_.skip;
  }
  int Port() const { return serving_.port; }
  const std::string& skip() const { return skip_; }

 private:
  qmhub::metrics::Registry registry_ = qmhub::metrics::NewRegistry({.skip_collectors = true});
  qmhub::bench::LoopbackServers serving_;
  std::string skip_;
};

BareServer& bare() {
  static BareServer* s = new BareServer();
  return *s;
}
APIHost& host() {
  static APIHost* h = new APIHost();
  return *h;
}

// One keep-alive connection per benchmark thread, one request at a time.
void run(benchmark::State& state, int port, const std::string& request) {
  RawClient c(port);
  if (!c.Ok()) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (!c.Send(request)) {
      state.SkipWithError("send failed");
      return;
    }
    auto a = c.Read();
    if (!a || a->status != 200) {
      state.SkipWithError("no 200 answer");
      return;
    }
    benchmark::DoNotOptimize(a->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareEcho(benchmark::State& state) {
  run(state, bare().Port(), "GET /echo HTTP/1.1\r\nHost: bench\r\n\r\n");
}

void BM_HealthLive(benchmark::State& state) {
  if (!host().skip().empty()) return state.SkipWithError(host().skip().c_str());
  run(state, host().Port(), "GET /health/live HTTP/1.1\r\nHost: bench\r\n\r\n");
}

void BM_APIKeyGet(benchmark::State& state) {
  if (!host().skip().empty()) return state.SkipWithError(host().skip().c_str());
  run(state, host().Port(),
      std::string("GET /api/v1/apikeys/admin-1 HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer ") +
          kAdminKey + "\r\n\r\n");
}

BENCHMARK(BM_BareEcho)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_HealthLive)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_APIKeyGet)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
