// The listening side, over Boost.Beast and Asio. The libraries are seen only
// here.
//
// One I/O thread per server accepts connections and reads requests with
// asynchronous operations, so a connection that is idle or sends slowly holds
// a socket and its buffer, never a thread. Each connection runs through the
// phases below, one request at a time; bytes of a following (pipelined)
// request stay in the connection's buffer until the answer before it is out,
// which keeps answers in request order.
//
//   idle ──first byte──▶ head ──head read──▶ body ──complete──▶ handling
//     ▲                                                            │
//     └──────────── keep-alive ◀── writing ◀── the handler's answer┘
//
// Only "handling" occupies a worker of the pool (a request past its
// resource's share first waits in the resource's line, holding only its
// connection). Deadlines are absolute instants on one timer per
// connection: idle from the end of the last answer, head from its first
// byte, body from the end of the head.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "http/http.h"
#include "kit/encoding.h"
#include "kit/json.h"
#include "kit/text.h"

namespace qmhub::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::chrono::hours kNoLimit{24};
constexpr size_t kDefaultMaxBody = size_t{32} << 20;
constexpr int kDefaultThreads = 8;
// The request line and header fields together.
constexpr size_t kMaxHeadBytes = size_t{64} << 10;
constexpr size_t kMaxTargetBytes = size_t{8} << 10;
constexpr size_t kReadChunk = 16 << 10;
// After a refusal or a last answer the connection is half-closed and what
// the client still sends is read and dropped for a moment, so the answer is
// not lost to a reset.
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kLingerMaxBytes = size_t{1} << 20;
// How long the destructor still waits for handlers that outlived a
// Shutdown's deadline before it leaves them be.
constexpr std::chrono::seconds kAbandonWait{1};

// Caller-supplied text (a path) as the layer quotes it in a message: its
// first 256 bytes, then "...".
std::string cutText(std::string_view s) {
  constexpr size_t kLimit = 256;
  if (s.size() <= kLimit) return std::string(s);
  return std::string(s.substr(0, kLimit)) + "...";
}

Clock::duration orNoLimit(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kNoLimit;
  return std::chrono::duration_cast<Clock::duration>(d);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Splits the request target into the decoded path and the query parameters
// (sorted by name, values of one name in order). False when the path holds a
// malformed escape.
bool splitTarget(std::string_view target, std::string* path, Params* query) {
  std::string_view p = target;
  std::string_view q;
  if (size_t at = target.find('?'); at != std::string_view::npos) {
    p = target.substr(0, at);
    q = target.substr(at + 1);
  }
  // Absolute form: "http://host/path".
  if (size_t scheme = p.find("://"); scheme != std::string_view::npos && !p.starts_with("/")) {
    size_t slash = p.find('/', scheme + 3);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  auto decoded = PathUnescape(p);
  if (!decoded) return false;
  *path = std::move(*decoded);
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;  // a malformed pair is dropped, the rest kept
    query->emplace_back(std::move(*k), std::move(*v));
  }
  std::stable_sort(query->begin(), query->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

// The local address of a bound socket as "host:port" and its port.
bool endpointText(const tcp::endpoint& ep, std::string* addr, int* port) {
  *port = ep.port();
  *addr = JoinHostPort(ep.address().to_string(), ep.port());
  return true;
}

std::string jsonError(std::string_view text) {
  JsonWriter w;
  w.BeginObject().Member("error", text).EndObject();
  auto out = w.Finish();
  std::string body = out ? std::move(*out) : std::string("{\"error\":\"\"}");
  body.push_back('\n');
  return body;
}

std::string reasonOf(int status) {
  auto r = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown) {
    return "Status " + std::to_string(status);
  }
  return std::string(sv(r));
}

bool bodiless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// What is wrong with the framing of a request's Transfer-Encoding (every
// field of that name, in order, as one list); nothing when it has none or
// ends in chunked with no other coding. The parser takes a request whose
// codings do not end in chunked as one without a body, which would leave
// the body on the connection to be read as the next request; and takes
// "gzip, chunked" as plain chunked.
struct FramingRefusal {
  int status;
  std::string text;
};
std::optional<FramingRefusal> transferCodingRefusal(
    const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view v = sv(f.value());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);  // empty list elements do not count
    }
  }
  if (!present) return std::nullopt;
  if (msg.version() < 11) {
    return FramingRefusal{400, "Transfer-Encoding is not allowed in an HTTP/1.0 request"};
  }
  if (codings.empty() || !equalFold(codings.back(), "chunked")) {
    return FramingRefusal{400, "the final transfer coding must be chunked"};
  }
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (equalFold(codings[i], "chunked")) {
      return FramingRefusal{400, "the chunked transfer coding is applied more than once"};
    }
  }
  if (codings.size() > 1) {
    std::string_view name = codings.front();
    if (size_t semi = name.find(';'); semi != std::string_view::npos) name = name.substr(0, semi);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return FramingRefusal{501, "transfer coding " + Quote(cutText(name)) + " not implemented"};
  }
  return std::nullopt;
}

class Conn;

// A request past its resource's share, waiting in the resource's line for a
// slot. Touched by the I/O thread (the timer, the answer) and by workers
// (handing a slot over); done is guarded by Core::run_mu and set by whoever
// takes the waiter out of its line.
struct Waiter {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Request> req;
  std::string resource;
  std::optional<asio::steady_timer> timer;
  bool done = false;
};

enum class Admission { kRun, kWait, kRefuse };

// Everything a server holds; Server::Impl is this under the header's name.
struct Core {
  Handler handler;
  ServerOptions options;
  size_t max_body = kDefaultMaxBody;
  Clock::duration idle{};
  Clock::duration head{};
  Clock::duration body{};
  Clock::duration write{};
  bool write_limited = false;
  std::string keep_alive_header;

  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::thread_pool> pool;
  // One per lane of the options, in their order.
  struct LanePool {
    std::optional<asio::thread_pool> pool;
    Context life;  // parent of the lane's request contexts
    CancelFunc cancel;
  };
  std::deque<LanePool> lane_pools;  // not moved once made
  std::optional<asio::steady_timer> accept_retry;
  std::thread io_thread;
  int own_fd = -1;   // the given socket until the acceptor holds it
  std::string addr;  // the given socket's address
  Context life;
  CancelFunc cancel_life;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the flags below and conns
  std::condition_variable cv;
  bool listening = false;
  bool started = false;
  bool closed = false;
  bool finished = false;
  int port = 0;
  std::unordered_set<Conn*> conns;
  // A Shutdown's deadline passed with requests still in handlers.
  bool abandoned = false;

  // The requests in handlers, in the order they began, the number of
  // requests per resource running or waiting for a worker, and per resource
  // the requests past its share waiting for a slot, oldest first.
  struct Running {
    std::string what;  // "METHOD /path"
    Clock::time_point since;
  };
  mutable std::mutex run_mu;
  std::list<Running> running;
  std::unordered_map<std::string, int> per_resource;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> lines;

  Core() = default;
  Core(const Core&) = delete;

  void doAccept();
  void onAccept(error_code ec, tcp::socket sock);
  // On the I/O thread: closes the acceptor and every connection that is not
  // in a handler or writing; those close after their answer.
  void beginStop();
  // On the I/O thread: closes every connection now.
  void closeAll();
  std::vector<std::shared_ptr<Conn>> liveConns();
  void addConn(Conn* c) {
    std::lock_guard lk(mu);
    conns.insert(c);
  }
  void removeConn(Conn* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }
  // Waits for every connection to go, then ends the threads. Once. False
  // when a Shutdown's deadline passed and handlers are still running a
  // moment later: they are left be, and the state stays for them.
  bool finish();

  bool queueing() const {
    return options.resource_wait > std::chrono::nanoseconds::zero() && options.resource_queue > 0;
  }
  // Admits a request to resource (empty: not counted): kRun when it has a
  // slot now, kWait when it joined its resource's line (w), kRefuse when the
  // line is full or there is none (*held: the requests holding the share).
  Admission admit(const std::string& resource, const std::shared_ptr<Waiter>& w, int* held) {
    if (resource.empty() || options.max_per_resource <= 0) return Admission::kRun;
    std::lock_guard lk(run_mu);
    int& n = per_resource[resource];
    if (n < options.max_per_resource) {
      ++n;
      return Admission::kRun;
    }
    *held = n;
    if (!queueing() || !w || stopping) return Admission::kRefuse;
    auto& line = lines[resource];
    if (line.size() >= static_cast<size_t>(options.resource_queue)) return Admission::kRefuse;
    line.push_back(w);
    return Admission::kWait;
  }
  // Gives a slot back, or hands it to the first request in the line (which
  // then runs on a worker). Defined after Conn.
  void release(const std::string& resource);
  // On the I/O thread: w's wait is over without a slot; it is answered busy
  // unless a slot reached it first.
  void waitEnded(const std::shared_ptr<Waiter>& w);
  // On the I/O thread, at shutdown: every request still in a line is
  // answered "server shutting down".
  void flushLines();
  std::vector<std::string> runningNow() const {
    std::vector<std::string> out;
    auto now = Clock::now();
    std::lock_guard lk(run_mu);
    for (const auto& r : running) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.since);
      out.push_back(r.what + " (running " + FormatDuration(ms) + ")");
    }
    return out;
  }
};

}  // namespace

struct Server::Impl : Core {};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core* srv, tcp::socket sock) : srv_(srv), sock_(std::move(sock)), timer_(srv->ioc) {
    srv_->addConn(this);
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = ep.address().to_string();
      remote_port_ = ep.port();
    }
  }
  ~Conn() {
    error_code ec;
    sock_.close(ec);
    srv_->removeConn(this);
  }

  void start() {
    // A new connection waits for its first byte no longer than a head may
    // take.
    waitFirstByte(std::min(srv_->idle, srv_->head));
  }

  // Shutdown has begun: connections without a request in a handler go now.
  void onStop() {
    if (phase_ == Phase::kHandling || phase_ == Phase::kWriting) return;  // they close after
    closeNow();
  }

  // Shutdown's deadline passed: request contexts are cancelled by now, and
  // connections still writing an answer go. One in a handler writes its
  // answer when the handler returns (a streamed one stops at its next
  // write) and closes then.
  void forceClose() {
    if (phase_ == Phase::kHandling) return;
    closeNow();
  }

 private:
  enum class Phase { kIdle, kHead, kBody, kHandling, kWriting, kClosing };
  using Parser = bhttp::request_parser<bhttp::string_body>;
  using Answer = bhttp::response<bhttp::string_body>;

  void arm(Clock::time_point at) {
    timed_out_ = false;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->timed_out_ = true;
      error_code ignored;
      self->sock_.cancel(ignored);
    });
  }
  void disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  void waitFirstByte(Clock::duration limit) {
    if (srv_->stopping) return closeNow();
    if (buf_.size() > 0) return beginHead(Clock::now());  // a pipelined request
    phase_ = Phase::kIdle;
    arm(Clock::now() + limit);
    sock_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            self->disarm();
                            if (ec || n == 0) return self->closeNow();  // idle, gone or stopping
                            self->buf_.commit(n);
                            self->beginHead(Clock::now());
                          });
  }

  void beginHead(Clock::time_point first_byte) {
    phase_ = Phase::kHead;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(kMaxHeadBytes));
    parser_->body_limit(srv_->max_body);
    arm(first_byte + srv_->head);
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) {
                               self->disarm();
                               self->onHead(ec);
                             });
  }

  void onHead(error_code ec) {
    if (ec) {
      if (timed_out_) return refuse(408, "timed out reading the request head");
      if (ec == bhttp::error::header_limit) {
        // When the request line itself did not fit, its target is too long.
        if (parser_->get().target().empty()) return refuse(414, "request target too long");
        return refuse(431, "request header fields too large");
      }
      if (ec == bhttp::error::body_limit) return refuseTooLarge();
      return failRead(ec);
    }
    if (parser_->get().target().size() > kMaxTargetBytes) {
      return refuse(414, "request target too long");
    }
    if (auto bad = transferCodingRefusal(parser_->get())) return refuse(bad->status, bad->text);
    if (parser_->is_done()) return dispatch();
    phase_ = Phase::kBody;
    arm(Clock::now() + srv_->body);
    auto expect = parser_->get()[bhttp::field::expect];
    if (equalFold(sv(expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (ec) {
                            self->disarm();
                            return self->closeNow();
                          }
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->disarm();
      if (ec) {
        if (self->timed_out_) return self->refuse(408, "timed out reading the request body");
        if (ec == bhttp::error::body_limit) return self->refuseTooLarge();
        return self->failRead(ec);
      }
      self->dispatch();
    });
  }

  // A read that ended without a whole request.
  void failRead(error_code ec) {
    if (srv_->stopping || ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
      return closeNow();  // the client went away, or we are stopping
    }
    refuse(400, "malformed HTTP request");
  }

  void refuseTooLarge() {
    refuse(413, "request body larger than " + std::to_string(srv_->max_body) + " bytes");
  }

  // What was read of the request, for a refusal or a handler.
  void fillRequest(Request& req, bool whole) {
    req.remote_addr = remote_addr_;
    req.remote_port = remote_port_;
    req.context = srv_->life;
    if (!parser_) return;
    auto& msg = parser_->get();
    req.method = std::string(sv(msg.method_string()));
    req.target = std::string(sv(msg.target()));
    if (!splitTarget(req.target, &req.path, &req.query)) req.path.clear();
    for (const auto& f : msg) req.headers.Add(sv(f.name_string()), sv(f.value()));
    if (whole) req.body = std::move(msg.body());
  }

  void refuse(int status, std::string text) {
    Request req;
    fillRequest(req, false);
    Response res;
    res.status = status;
    res.SetBody(jsonError(text), "application/json");
    if (srv_->options.on_refusal) {
      try {
        srv_->options.on_refusal(req, res);
      } catch (...) {
      }
    }
    keep_alive_ = false;
    head_only_ = false;
    parser_.reset();
    buf_.consume(buf_.size());
    version_ = 11;
    write(std::make_shared<Answer>(toAnswer(res)));
  }

  void dispatch() {
    auto req = std::make_shared<Request>();
    fillRequest(*req, true);
    if (req->path.empty() && !req->target.empty()) {
      return refuse(400, "malformed request target");
    }
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_only_ = msg.method() == bhttp::verb::head;
    parser_.reset();
    phase_ = Phase::kHandling;
    if (srv_->options.immediate) {
      bool now = false;
      try {
        now = srv_->options.immediate(*req);
      } catch (...) {
        now = false;
      }
      if (now) return answerNow(*req);
    }
    const auto& lanes = srv_->options.lanes;
    for (size_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i].match || !lanes[i].match(*req)) continue;
      auto& lp = srv_->lane_pools[i];
      req->context = lp.life;
      asio::post(*lp.pool, [self = shared_from_this(), req] { self->runHandler(*req, {}); });
      return;
    }
    std::string resource;
    if (srv_->options.max_per_resource > 0 && srv_->options.resource_of) {
      try {
        resource = srv_->options.resource_of(*req);
      } catch (...) {
        resource.clear();
      }
    }
    // A request that may have to wait is made whole before it can join a
    // line: a worker may hand it a slot as soon as it is there.
    std::shared_ptr<Waiter> w;
    if (!resource.empty() && srv_->queueing()) {
      w = std::make_shared<Waiter>();
      w->conn = shared_from_this();
      w->req = req;
      w->resource = resource;
      w->timer.emplace(srv_->ioc);
    }
    int held = 0;
    switch (srv_->admit(resource, w, &held)) {
      case Admission::kRefuse:
        return answerBusy(*req, resource, held);
      case Admission::kWait:
        // A slot handed over meanwhile cancels the timer from a handler
        // posted to this thread, so after it is armed here.
        w->timer->expires_after(
            std::chrono::duration_cast<Clock::duration>(srv_->options.resource_wait));
        w->timer->async_wait([srv = srv_, w](error_code ec) {
          if (!ec) srv->waitEnded(w);
        });
        return;
      case Admission::kRun:
        break;
    }
    asio::post(*srv_->pool, [self = shared_from_this(), req, resource = std::move(resource)] {
      self->runHandler(*req, resource);
    });
  }

 public:
  // On a worker: a request that waited in its resource's line and was handed
  // a slot.
  void runWaited(const std::shared_ptr<Waiter>& w) { runHandler(*w->req, w->resource); }

  // On the I/O thread: a request that waited in its resource's line without
  // getting a slot.
  void answerWaitedBusy(const Waiter& w, int held) { answerBusy(*w.req, w.resource, held); }

  // On the I/O thread: a request still in a line when shutdown began.
  void answerShuttingDown() {
    Response res;
    res.status = 503;
    res.SetBody(jsonError("server shutting down"), "application/json");
    keep_alive_ = false;
    write(std::make_shared<Answer>(toAnswer(res)));
  }

 private:
  // A request whose resource holds its share of the workers and whose line
  // is full or whose wait in it ended: 503, on the reading thread; the
  // connection stays.
  void answerBusy(const Request& req, const std::string& resource, int held) {
    Response res;
    res.status = 503;
    res.SetBody(jsonError("server busy: " + std::to_string(held) + " requests to " +
                          cutText(resource) + " in flight"),
                "application/json");
    res.headers.Set("Retry-After", "1");
    if (srv_->options.on_refusal) {
      try {
        srv_->options.on_refusal(req, res);
      } catch (...) {
      }
    }
    if (srv_->stopping) keep_alive_ = false;
    write(std::make_shared<Answer>(toAnswer(res)));
  }

  // Runs the handler (a throw is answered 500) and notes whether the
  // connection stays open after its answer.
  void invoke(Request& req, Response& res) {
    try {
      srv_->handler(req, res);
    } catch (...) {
      res = Response{};
      res.Error(500, "500 internal server error");
    }
    noteKeepAlive(res);
  }

  void noteKeepAlive(const Response& res) {
    if (srv_->stopping) keep_alive_ = false;
    if (equalFold(res.headers.Get("Connection"), "close")) keep_alive_ = false;
  }

  // On the I/O thread: a request answered where it was read, without a
  // worker (see ServerOptions::immediate).
  void answerNow(Request& req) {
    Response res;
    invoke(req, res);
    if (res.stream) {
      // Writing a stream blocks: a worker does it.
      auto held = std::make_shared<Response>(std::move(res));
      asio::post(*srv_->pool, [self = shared_from_this(), held] {
        bool ok = self->writeStream(*held);
        asio::post(self->srv_->ioc, [self, ok] { self->afterAnswer(ok); });
      });
      return;
    }
    write(std::make_shared<Answer>(toAnswer(res)));
  }

  // On a worker. resource: what the request was admitted to (empty: none).
  void runHandler(Request& req, const std::string& resource) {
    // Known as running until its answer is handed back (a streamed one
    // written).
    std::list<Core::Running>::iterator mine;
    {
      std::lock_guard lk(srv_->run_mu);
      mine = srv_->running.insert(srv_->running.end(),
                                  {cutText(req.method) + " " + cutText(req.path), Clock::now()});
    }
    // The slot goes back once the handler has returned, before the answer
    // is handed to the connection: a client that sends its next request on
    // reading this answer must find the slot free.
    struct Done {
      Core* srv;
      std::list<Core::Running>::iterator it;
      const std::string& resource;
      bool released = false;
      void Now() {
        if (released) return;
        released = true;
        {
          std::lock_guard lk(srv->run_mu);
          srv->running.erase(it);
        }
        srv->release(resource);
      }
      ~Done() { Now(); }
    } done{srv_, mine, resource};
    Response res;
    if (srv_->stopping && req.context.Done()) {
      // Waited in a lane's line until shutdown cancelled it: not begun.
      res.status = 503;
      res.SetBody(jsonError("server shutting down"), "application/json");
      noteKeepAlive(res);
    } else {
      invoke(req, res);
    }
    if (res.stream) {
      bool ok = writeStream(res);
      done.Now();
      asio::post(srv_->ioc, [self = shared_from_this(), ok] { self->afterAnswer(ok); });
      return;
    }
    auto answer = std::make_shared<Answer>(toAnswer(res));
    done.Now();
    asio::post(srv_->ioc, [self = shared_from_this(), answer] { self->write(answer); });
  }

  Answer toAnswer(Response& res) {
    Answer a;
    a.version(version_);
    a.result(static_cast<unsigned>(res.status));
    a.reason(reasonOf(res.status));
    for (const auto& [k, v] : res.headers.Entries()) {
      if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") ||
          equalFold(k, "Connection") || equalFold(k, "Keep-Alive")) {
        continue;
      }
      a.insert(k, v);
    }
    if (!bodiless(res.status)) {
      a.content_length(res.body.size());
      if (!head_only_) a.body() = std::move(res.body);
    }
    a.keep_alive(keep_alive_);
    if (keep_alive_) a.set(bhttp::field::keep_alive, srv_->keep_alive_header);
    return a;
  }

  void write(std::shared_ptr<Answer> answer) {
    if (phase_ == Phase::kClosing) return;
    phase_ = Phase::kWriting;
    if (srv_->write_limited) arm(Clock::now() + srv_->write);
    // Head and body go out in one gathered write.
    bhttp::async_write(sock_, *answer, [self = shared_from_this(), answer](error_code ec, size_t) {
      if (self->srv_->write_limited) self->disarm();
      self->afterAnswer(!ec);
    });
  }

  void afterAnswer(bool ok) {
    if (phase_ == Phase::kClosing) return;
    if (!ok) return closeNow();
    if (!keep_alive_ || srv_->stopping) return lingerClose();
    waitFirstByte(srv_->idle);
  }

  // On a worker: a chunked answer produced by the handler's function. The
  // I/O thread does not touch the socket meanwhile.
  bool writeStream(Response& res) {
    int fd = sock_.native_handle();
    std::string head = "HTTP/1." + std::to_string(version_ % 10) + " " +
                       std::to_string(res.status) + " " + reasonOf(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers.Entries()) {
      if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") ||
          equalFold(k, "Connection") || equalFold(k, "Keep-Alive")) {
        continue;
      }
      head += k + ": " + v + "\r\n";
    }
    bool chunked = version_ >= 11;
    if (!chunked) keep_alive_ = false;  // HTTP/1.0: the end of the body is the close
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    head +=
        keep_alive_ ? "Keep-Alive: " + srv_->keep_alive_header + "\r\n" : "Connection: close\r\n";
    head += "\r\n";
    if (!sendAll(fd, head)) return false;
    if (head_only_) return true;
    bool alive = true;
    bool ok = res.stream([&](std::string_view chunk) {
      if (!alive) return false;
      if (chunk.empty()) return true;
      if (!chunked) return alive = sendAll(fd, chunk);
      char size[32];
      int n = std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
      std::string piece(size, static_cast<size_t>(n));
      piece.append(chunk);
      piece += "\r\n";
      return alive = sendAll(fd, piece);
    });
    if (!ok || !alive) return false;
    return !chunked || sendAll(fd, "0\r\n\r\n");
  }

  // Writes all of data on the non-blocking socket, waiting for room as
  // needed; false when the client is gone, the write deadline passed or the
  // server is being stopped past its deadline.
  bool sendAll(int fd, std::string_view data) {
    auto deadline = Clock::now() + srv_->write;
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (srv_->life.Done() || Clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    return true;
  }

  // Half-closes and drops what the client still sends for a moment, then
  // closes.
  void lingerClose() {
    phase_ = Phase::kClosing;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    arm(Clock::now() + kLinger);
    drain();
  }
  void drain() {
    buf_.consume(buf_.size());
    sock_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            self->drained_ += n;
                            if (ec || n == 0 || self->drained_ > kLingerMaxBytes) {
                              self->disarm();
                              error_code ignored;
                              self->sock_.close(ignored);
                              return;
                            }
                            self->drain();
                          });
  }

  void closeNow() {
    phase_ = Phase::kClosing;
    disarm();
    error_code ec;
    sock_.close(ec);
  }

  Core* srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  Phase phase_ = Phase::kIdle;
  bool keep_alive_ = true;
  bool head_only_ = false;
  unsigned version_ = 11;
  size_t drained_ = 0;
  std::string remote_addr_;
  int remote_port_ = 0;
};

void Core::release(const std::string& resource) {
  if (resource.empty() || options.max_per_resource <= 0) return;
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(run_mu);
    if (auto lit = lines.find(resource); lit != lines.end() && !lit->second.empty()) {
      // The slot passes to the oldest waiter; the count stays.
      next = std::move(lit->second.front());
      lit->second.pop_front();
      if (lit->second.empty()) lines.erase(lit);
      next->done = true;
    } else if (auto it = per_resource.find(resource);
               it != per_resource.end() && --it->second <= 0) {
      per_resource.erase(it);
    }
  }
  if (!next) return;
  asio::post(*pool, [next] { next->conn->runWaited(next); });
  // Its timer is the I/O thread's; ending it there lets the connection go
  // as soon as it is done.
  asio::post(ioc, [next] { next->timer->cancel(); });
}

void Core::waitEnded(const std::shared_ptr<Waiter>& w) {
  int held = 0;
  {
    std::lock_guard lk(run_mu);
    if (w->done) return;  // a slot reached it first
    w->done = true;
    if (auto lit = lines.find(w->resource); lit != lines.end()) {
      auto& line = lit->second;
      line.erase(std::remove(line.begin(), line.end(), w), line.end());
      if (line.empty()) lines.erase(lit);
    }
    if (auto it = per_resource.find(w->resource); it != per_resource.end()) held = it->second;
  }
  w->conn->answerWaitedBusy(*w, held);
}

void Core::flushLines() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lk(run_mu);
    for (auto& [resource, line] : lines) {
      for (auto& w : line) {
        w->done = true;
        waiting.push_back(std::move(w));
      }
    }
    lines.clear();
  }
  for (auto& w : waiting) {
    w->timer->cancel();
    w->conn->answerShuttingDown();
  }
}

void Core::doAccept() {
  acceptor->async_accept(
      [this](error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void Core::onAccept(error_code ec, tcp::socket sock) {
  if (stopping || !acceptor->is_open()) return;
  if (ec) {
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
        ec == asio::error::not_socket) {
      if (options.on_serve_error) {
        options.on_serve_error(
            Errorf("http: serving stopped: accepting connections failed: {}", Error(ec.message())));
      }
      return;
    }
    // Out of descriptors or memory, or a connection that died in the
    // queue: try again shortly.
    accept_retry->expires_after(
        std::chrono::milliseconds(ec == asio::error::connection_aborted ? 0 : 50));
    accept_retry->async_wait([this](error_code e) {
      if (!e) doAccept();
    });
    return;
  }
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Conn>(this, std::move(sock))->start();
  doAccept();
}

std::vector<std::shared_ptr<Conn>> Core::liveConns() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lk(mu);
  for (Conn* c : conns) {
    if (auto sp = c->weak_from_this().lock()) out.push_back(std::move(sp));
  }
  return out;
}

void Core::beginStop() {
  error_code ec;
  acceptor->close(ec);
  accept_retry->cancel();
  flushLines();
  for (auto& c : liveConns()) c->onStop();
}

void Core::closeAll() {
  for (auto& c : liveConns()) c->forceClose();
}

bool Core::finish() {
  {
    std::unique_lock lk(mu);
    if (finished || !started) return true;
    if (abandoned) {
      if (!cv.wait_for(lk, kAbandonWait, [&] { return conns.empty(); })) return false;
    } else {
      cv.wait(lk, [&] { return conns.empty(); });
    }
    finished = true;
  }
  guard.reset();
  if (io_thread.joinable()) io_thread.join();
  pool->join();
  for (auto& lp : lane_pools) lp.pool->join();
  return true;
}

}  // namespace

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  (void)Shutdown(Context::Background());  // a destructor has nobody to tell
  // Handlers that outlived the shutdown deadline still use the server's
  // state (their connection, the pool they run on): it stays theirs until
  // the process ends.
  if (!impl_->finish()) (void)impl_.release();
}

Result<std::unique_ptr<Server>> Server::New(Handler handler, ServerOptions options) {
  if (!handler) return Unexpected(Error("http: nil handler"));
  if (options.port < 0 || options.port > 65535) {
    return Unexpected(Errorf("http: port {} out of range [0,65535]", options.port));
  }
  std::unique_ptr<Server> s(new Server());
  Impl& im = *s->impl_;
  im.handler = std::move(handler);
  im.options = std::move(options);
  im.own_fd = im.options.listener_fd;
  auto [life, cancel] = WithCancel(Context::Background());
  im.life = life;
  im.cancel_life = cancel;
  const ServerOptions& o = im.options;
  im.max_body = o.max_body_bytes > 0 ? o.max_body_bytes : kDefaultMaxBody;
  im.idle = orNoLimit(o.idle_timeout);
  im.head = orNoLimit(o.read_header_timeout);
  im.body = orNoLimit(o.body_timeout);
  im.write = orNoLimit(o.write_timeout);
  im.write_limited = o.write_timeout > std::chrono::nanoseconds::zero();
  auto idle_s = std::chrono::ceil<std::chrono::seconds>(im.idle).count();
  im.keep_alive_header = "timeout=" + std::to_string(idle_s < 1 ? 1 : idle_s);
  im.acceptor.emplace(im.ioc);
  im.accept_retry.emplace(im.ioc);
  return s;
}

Status Server::Listen() {
  Impl& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.closed) return Unexpected(Error(kErrServerClosed));
  if (im.listening) return Ok();
  error_code ec;
  if (im.own_fd >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(im.own_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
        (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
      return Unexpected(
          Errorf("listen: the given socket has no TCP address: {}", Error(std::strerror(errno))));
    }
    im.acceptor->assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), im.own_fd, ec);
    if (ec)
      return Unexpected(Errorf("listen: cannot adopt the given socket: {}", Error(ec.message())));
    im.own_fd = -1;
    auto ep = im.acceptor->local_endpoint(ec);
    endpointText(ep, &im.addr, &im.port);
    im.listening = true;
    return Ok();
  }
  auto fail = [&](const error_code& why) {
    error_code ignored;
    im.acceptor->close(ignored);
    return Unexpected(Errorf("listen {}: {}", JoinHostPort(im.options.host, im.options.port),
                             Error(why.message())));
  };
  tcp::endpoint ep;
  const std::string& host = im.options.host;
  auto port = static_cast<unsigned short>(im.options.port);
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), port);
  } else if (auto a = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(a, port);
  } else {
    tcp::resolver resolver(im.ioc);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) return fail(ec ? ec : error_code(asio::error::host_not_found));
    ep = found.begin()->endpoint();
  }
  // Plain SO_REUSEADDR: a port held by another listener must fail to bind.
  if (im.acceptor->open(ep.protocol(), ec); ec) return fail(ec);
  if (im.acceptor->set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
  if (im.acceptor->bind(ep, ec); ec) return fail(ec);
  if (im.acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  im.port = im.acceptor->local_endpoint(ec).port();
  im.listening = true;
  return Ok();
}

Status Server::Start() {
  if (auto st = Listen(); !st) return st;
  Impl& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.closed) return Unexpected(Error(kErrServerClosed));
  if (im.started) return Unexpected(Error(kErrServerStarted));
  int threads = im.options.threads > 0 ? im.options.threads : kDefaultThreads;
  im.pool.emplace(static_cast<size_t>(threads));
  im.lane_pools.resize(im.options.lanes.size());
  for (size_t i = 0; i < im.options.lanes.size(); ++i) {
    auto& lp = im.lane_pools[i];
    lp.pool.emplace(static_cast<size_t>(std::max(1, im.options.lanes[i].threads)));
    auto [ctx, cancel] = WithCancel(im.life);
    lp.life = ctx;
    lp.cancel = cancel;
  }
  im.guard.emplace(im.ioc.get_executor());
  im.doAccept();
  im.io_thread = std::thread([&im] { im.ioc.run(); });
  im.started = true;
  return Ok();
}

std::string Server::Addr() const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->listening) return {};
  if (!impl_->addr.empty()) return impl_->addr;
  return JoinHostPort(impl_->options.host, impl_->port);
}

int Server::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

Status Server::Shutdown(const Context& ctx) {
  Impl& im = *impl_;
  // Wakes the wait below when ctx ends (registered before taking the lock:
  // an already finished ctx runs the callback at once, on this thread).
  auto reg = ctx.OnDone([&im] {
    std::lock_guard g(im.mu);
    im.cv.notify_all();
  });
  std::unique_lock lk(im.mu);
  if (im.closed) return Ok();
  im.closed = true;
  if (im.own_fd >= 0) {
    ::close(im.own_fd);
    im.own_fd = -1;
  }
  if (!im.started) {
    error_code ignored;
    im.acceptor->close(ignored);
    return Ok();
  }
  im.stopping = true;
  for (size_t i = 0; i < im.lane_pools.size(); ++i) {
    if (im.options.lanes[i].cancel_at_shutdown) im.lane_pools[i].cancel();
  }
  asio::post(im.ioc, [&im] { im.beginStop(); });
  im.cv.wait(lk, [&] { return im.conns.empty() || ctx.Done(); });
  bool all_done = im.conns.empty();
  lk.unlock();
  if (all_done) {
    // The acceptor is closed by now: the I/O thread ran beginStop before
    // the last connection could go, or there was none and it runs it next.
    im.finish();
    im.cancel_life();
    return Ok();
  }
  {
    std::lock_guard g(im.mu);
    im.abandoned = true;
  }
  im.cancel_life();
  asio::post(im.ioc, [&im] { im.closeAll(); });
  std::vector<std::string> running = im.runningNow();
  if (running.empty()) {
    // Between handlers: answers still being written, or a handler that
    // returned just now.
    return Unexpected(Error("http: shutdown deadline passed with answers still being written",
                            {Error(kErrRequestsStillRunning), ctx.Err()}));
  }
  std::string list;
  for (const auto& r : running) {
    if (!list.empty()) list += ", ";
    list += r;
  }
  return Unexpected(Error(fmt::format("http: shutdown deadline passed with {} {} still running: {}",
                                      running.size(),
                                      running.size() == 1 ? "request" : "requests", list),
                          {Error(kErrRequestsStillRunning), ctx.Err()}));
}

std::vector<std::string> Server::Running() const { return impl_->runningNow(); }

std::function<std::string(const Request&)> ResourceUnder(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return [prefix = std::move(prefix)](const Request& req) -> std::string {
    std::string_view p = req.path;
    if (!p.starts_with(prefix) || p.size() <= prefix.size() + 1 || p[prefix.size()] != '/') {
      return {};
    }
    size_t end = p.find('/', prefix.size() + 1);
    return std::string(p.substr(0, end));
  };
}

}  // namespace qmhub::http
