// A REST request as it arrives on the API port: the raw bytes go over a
// loopback connection to the HTTP serving layer (request head and body
// limits, target and query-string decoding, routing), which serves the
// events resource over a real SQLite state store. Publishing stores the
// event, so that the list, read and count routes have something to read.
// The client half-closes after the input, so every exchange ends once the
// server has answered what it could read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "events/publisher.h"
#include "events/rest.h"
#include "events/store.h"
#include "fuzz/fuzz_input.h"
#include "http/http.h"
#include "state/store.h"

namespace {

using namespace qmhub;

// Stores what is published, after the checks the bus publisher makes.
class StoringPublisher final : public events::EventPublisher {
 public:
  explicit StoringPublisher(events::EventStore* store) : store_(store) {}
  Status Publish(const Context& ctx, const events::Event& event) override {
    if (auto st = event.Validate(); !st) return st;
    return store_->Store(ctx, event);
  }
  Status PublishAsync(const Context& ctx, const events::Event& event) override {
    return Publish(ctx, event);
  }
  Status Start(const Context&) override { return Ok(); }
  Status Stop(const Context&) override { return Ok(); }

 private:
  events::EventStore* store_;
};

// Sends the input, half-closes, and reads until the server closes.
void exchange(int port, std::string_view input) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) __builtin_trap();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) __builtin_trap();
  size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early (a refusal)
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A server that keeps a half-closed connection open this long has hung
    // (its idle limit is ten seconds; a busy machine gets the rest).
    if (poll(&p, 1, 30000) != 1) __builtin_trap();
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  close(fd);
}

// One store and one server for the process (setting up a database and a
// listener for each input would cost far more than the request); after each
// input every stored event is deleted again, so each input meets the same
// empty resource.
struct Fixture {
  std::unique_ptr<state::Store> backing;
  std::shared_ptr<events::EventStore> events_store;
  std::shared_ptr<StoringPublisher> publisher;
  std::unique_ptr<events::RESTHandler> rest;
  http::Router router;
  std::unique_ptr<http::Server> server;
};

Fixture* fixture() {
  static const fuzz::TempDir dir("rest");
  static Fixture* f = [] {
    auto* fx = new Fixture;
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = (dir.path() / "state.db").string();
    auto backing = state::NewStore(&cfg);
    if (!backing) __builtin_trap();
    fx->backing = std::move(*backing);
    auto store = events::NewSQLEventStore(fx->backing.get());
    if (!store) __builtin_trap();
    fx->events_store = std::move(*store);
    fx->publisher = std::make_shared<StoringPublisher>(fx->events_store.get());
    fx->rest = std::make_unique<events::RESTHandler>(fx->events_store, fx->publisher);
    if (!fx->rest->Register(fx->router)) __builtin_trap();
    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = 0;
    opts.threads = 1;
    opts.max_body_bytes = 256 * 1024;
    auto srv = http::Server::New(fx->router.AsHandler(), std::move(opts));
    if (!srv || !(*srv)->Start()) __builtin_trap();
    fx->server = std::move(*srv);
    return fx;
  }();
  return f;
}

// Deletes every stored event; a store that cannot be emptied would carry one
// input's events into the next.
void clear(events::EventStore& store) {
  const Context ctx = Context::Background();
  for (;;) {
    events::EventQuery all;
    all.Limit = 1000;
    auto page = store.Query(ctx, all);
    if (!page) __builtin_trap();
    if (page->Events.empty()) return;
    for (const auto& e : page->Events) {
      if (!store.Delete(ctx, e.ID)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture* fx = fixture();
  exchange(fx->server->Port(), fuzz::Text(data, std::min(size, fuzz::kMaxInput)));
  clear(*fx->events_store);
  return 0;
}
