// The listening side, over cpp-httplib. The library is seen only here.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "http/http.h"

namespace qmhub::http {

namespace {

constexpr std::chrono::hours kNoLimit{24};
constexpr size_t kDefaultMaxBody = size_t{32} << 20;
constexpr int kDefaultThreads = 8;

bool equalFoldContentType(std::string_view k) {
  static constexpr std::string_view kName = "content-type";
  if (k.size() != kName.size()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(k[i])) != kName[i]) return false;
  }
  return true;
}

std::chrono::microseconds orNoLimit(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kNoLimit;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d);
  return us.count() == 0 ? std::chrono::microseconds(1) : us;
}

void toRequest(const httplib::Request& in, Request& out) {
  out.method = in.method;
  out.path = in.path;
  out.target = in.target;
  for (const auto& [k, v] : in.params) out.query.emplace_back(k, v);
  for (const auto& [k, v] : in.headers) {
    // The library adds these for its own bookkeeping; they were not sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    out.headers.Add(k, v);
  }
  out.body = in.body;
  out.remote_addr = in.remote_addr;
  out.remote_port = in.remote_port;
}

void fromResponse(Response& in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [k, v] : in.headers.Entries()) {
    if (in.stream && equalFoldContentType(k)) continue;
    out.headers.emplace(k, v);
  }
  if (in.stream) {
    StreamFunc fn = std::move(in.stream);
    out.set_chunked_content_provider(in.headers.Get("Content-Type"),
                                     [fn](size_t, httplib::DataSink& sink) {
                                       bool ok = fn([&sink](std::string_view chunk) {
                                         if (chunk.empty()) return true;
                                         return sink.write(chunk.data(), chunk.size());
                                       });
                                       if (ok) sink.done();
                                       return ok;
                                     });
    return;
  }
  out.body = std::move(in.body);
}

// The library keeps its listening socket in a protected member; this is the
// way to serve a socket bound elsewhere.
class AdoptingServer : public httplib::Server {
 public:
  void Adopt(socket_t sock) { svr_sock_ = sock; }
};

// The local address of a bound socket as "host:port" and its port.
bool localAddress(int fd, std::string* addr, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    *port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    *port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  *addr = JoinHostPort(buf, *port);
  return true;
}

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  AdoptingServer svr;
  int own_fd = -1;     // the given socket until the library holds it
  std::string addr;    // the given socket's address
  Context life;
  CancelFunc cancel_life;

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool started = false;
  bool closed = false;
  bool serve_done = false;
  int port = 0;
  std::thread thread;

  void serve(const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    toRequest(hreq, req);
    req.context = life;
    Response res;
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      res = Response{};
      res.Error(500, "500 internal server error");
    }
    fromResponse(res, hres);
  }

  // Caller holds mu.
  Status startLocked() {
    thread = std::thread([this] {
      bool ok = svr.listen_after_bind();
      std::unique_lock lk(mu);
      bool report = !ok && !closed && options.on_serve_error;
      lk.unlock();
      if (report)
        options.on_serve_error(Error("http: serving stopped: accepting connections failed"));
      lk.lock();
      serve_done = true;
      cv.notify_all();
    });
    started = true;
    // stop() only takes effect once the library marks itself running, so
    // wait for that before anyone can ask for a shutdown.
    while (!svr.is_running() && !serve_done) {
      mu.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      mu.lock();
    }
    return Ok();
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  (void)Shutdown(Context::Background());
  if (impl_->thread.joinable()) impl_->thread.join();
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
  int threads = o.threads > 0 ? o.threads : kDefaultThreads;
  im.svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  im.svr.set_read_timeout(orNoLimit(o.read_header_timeout));
  im.svr.set_write_timeout(orNoLimit(o.write_timeout));
  // The library waits for a request's first byte with the keep-alive
  // time-out (whole seconds) and reads the rest with the read time-out, so
  // the shorter of the two settings bounds the wait for the first byte.
  auto first_byte = o.idle_timeout;
  if (o.read_header_timeout > std::chrono::nanoseconds::zero() &&
      o.read_header_timeout < first_byte) {
    first_byte = o.read_header_timeout;
  }
  auto idle = std::chrono::ceil<std::chrono::seconds>(first_byte).count();
  im.svr.set_keep_alive_timeout(idle < 1 ? 1 : idle);
  im.svr.set_payload_max_length(o.max_body_bytes > 0 ? o.max_body_bytes : kDefaultMaxBody);
  // Plain SO_REUSEADDR: a port held by another listener must fail to bind.
  im.svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  Impl* ip = &im;
  auto h = [ip](const httplib::Request& req, httplib::Response& res) { ip->serve(req, res); };
  const std::string all = ".*";
  im.svr.Get(all, h);
  im.svr.Post(all, h);
  im.svr.Put(all, h);
  im.svr.Patch(all, h);
  im.svr.Delete(all, h);
  im.svr.Options(all, h);
  return s;
}

Status Server::Listen() {
  Impl& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.closed) return Unexpected(Error(kErrServerClosed));
  if (im.listening) return Ok();
  if (im.own_fd >= 0) {
    int port = 0;
    if (!localAddress(im.own_fd, &im.addr, &port)) {
      return Unexpected(Errorf("listen: the given socket has no TCP address: {}",
                               Error(std::strerror(errno))));
    }
    im.svr.Adopt(im.own_fd);
    im.own_fd = -1;
    im.port = port;
    im.listening = true;
    return Ok();
  }
  errno = 0;
  int port = im.options.port;
  bool ok;
  if (port == 0) {
    port = im.svr.bind_to_any_port(im.options.host);
    ok = port > 0;
  } else {
    ok = im.svr.bind_to_port(im.options.host, port);
  }
  if (!ok) {
    int err = errno;
    std::string why = err != 0 ? std::strerror(err) : "cannot bind the address";
    return Unexpected(
        Errorf("listen {}: {}", JoinHostPort(im.options.host, im.options.port), Error(why)));
  }
  im.port = port;
  im.listening = true;
  return Ok();
}

Status Server::Start() {
  if (auto st = Listen(); !st) return st;
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  if (im.closed) return Unexpected(Error(kErrServerClosed));
  if (im.started) return Unexpected(Error(kErrServerStarted));
  return im.startLocked();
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
  if (!im.listening) return Ok();
  if (!im.started) {
    // Bound but never served: the library closes its socket only through a
    // serving loop, so run one and stop it at once.
    (void)im.startLocked();
  }
  im.svr.stop();
  im.cv.wait(lk, [&] { return im.serve_done || ctx.Done(); });
  if (im.serve_done) {
    lk.unlock();
    if (im.thread.joinable()) im.thread.join();
    im.cancel_life();
    return Ok();
  }
  lk.unlock();
  im.cancel_life();
  return Unexpected(ctx.Err());
}

}  // namespace qmhub::http
