// The call gate.
//
// Every call of the server, of a registered service or not, reaches one
// generic service on the library's callback API (GateGeneric). A call of an
// unknown service or method is answered there at once with the system's
// texts, before and without any interceptor. A known call reads its one
// request without holding a thread and is then handed to the server's own
// workers (WorkerPool), which decode it, run the interceptor chain and the
// typed handler (or the Unimplemented answer), and answer. The workers are a
// bounded set of threads living as long as the server: the library's
// synchronous server, by contrast, starts a thread per concurrent call and
// ends it afterwards, so that a client opening and resetting streams in a
// loop made it start thousands.
//
// What one client can take is bounded as well: each connection may have
// kMaxConcurrentStreams streams open (advertised in SETTINGS), server
// streams together leave kUnaryWorkers of the workers free, a call that
// finds every worker busy waits a little and is then refused (UNAVAILABLE),
// and a connection whose client cancels too many calls before their answer
// is closed by the accept loop's guard (ConnectionGuard), which also hands
// the memory such floods leave behind back to the system.

#include "grpcserver/server.h"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/method_handler.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "api/schema.h"
#include "grpcserver/workers.h"
#include "kit/text.h"

namespace qmhub::grpcserver {
namespace {

constexpr uint64_t kNothingServed = ~uint64_t{0};

// Fixed material as a source that never changes.
class FixedTLSMaterial final : public TLSMaterialSource {
 public:
  explicit FixedTLSMaterial(Material m) : m_(std::move(m)) {}
  uint64_t Generation() const override { return 1; }
  Material Current() const override { return m_; }

 private:
  Material m_;
};

// The transport's certificate-configuration callback: consulted on every
// new handshake; answers new material only when the source has moved.
struct TLSFetcher {
  std::shared_ptr<TLSMaterialSource> source;
  std::atomic<uint64_t> served{kNothingServed};

  static grpc_ssl_certificate_config_reload_status Fetch(
      void* user_data, grpc_ssl_server_certificate_config** config) {
    auto* f = static_cast<TLSFetcher*>(user_data);
    const uint64_t gen = f->source->Generation();
    if (f->served.load() == gen) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
    TLSMaterialSource::Material m = f->source->Current();
    if (m.cert_chain_pem.empty() || m.private_key_pem.empty()) {
      return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
    }
    grpc_ssl_pem_key_cert_pair pair{m.private_key_pem.c_str(), m.cert_chain_pem.c_str()};
    // The fetching path of 1.51 insists on client CAs even where no client
    // certificate is verified; the served chain stands in for them then
    // (the verifying modes are refused without real ones).
    const std::string& roots = m.client_ca_pem.empty() ? m.cert_chain_pem : m.client_ca_pem;
    // The transport takes the configuration over (and copies the texts).
    *config = grpc_ssl_server_certificate_config_create(roots.c_str(), &pair, 1);
    if (*config == nullptr) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
    f->served.store(gen);
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
  }
};

// Hands the core credentials to the C++ builder: a port or an external
// acceptor added with them goes straight to the core.
class CoreServerCredentials final : public grpc::ServerCredentials {
 public:
  CoreServerCredentials(grpc_server_credentials* creds, std::shared_ptr<TLSFetcher> fetcher)
      : creds_(creds), fetcher_(std::move(fetcher)) {}
  ~CoreServerCredentials() override { grpc_server_credentials_release(creds_); }
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    // Each port's security connector fetches its first material while it
    // is added, so it must be offered again.
    fetcher_->served.store(kNothingServed);
    return grpc_server_add_http2_port(server, addr.c_str(), creds_);
  }

  grpc_server_credentials* creds_;
  std::shared_ptr<TLSFetcher> fetcher_;
};

grpc_ssl_client_certificate_request_type requestType(TLSOptions::ClientAuth a) {
  switch (a) {
    case TLSOptions::ClientAuth::kNone:
      return GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
    case TLSOptions::ClientAuth::kRequest:
      return GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY;
    case TLSOptions::ClientAuth::kRequireAny:
      return GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY;
    case TLSOptions::ClientAuth::kVerifyIfGiven:
      return GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY;
    case TLSOptions::ClientAuth::kRequireAndVerify:
      return GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
}

bool verifiesClients(TLSOptions::ClientAuth a) {
  return a == TLSOptions::ClientAuth::kVerifyIfGiven ||
         a == TLSOptions::ClientAuth::kRequireAndVerify;
}

std::shared_ptr<TLSMaterialSource> materialOf(const TLSOptions& t) {
  if (t.source) return t.source;
  return std::make_shared<FixedTLSMaterial>(
      TLSMaterialSource::Material{t.cert_chain_pem, t.private_key_pem, t.client_ca_pem});
}

// ---- the TLS 1.3 minimum ----
//
// gRPC 1.51 ignores the minimum protocol version when the certificates come
// from a configuration fetcher, so the listener screens each connection
// itself: it peeks at the ClientHello (nothing is consumed) and hands the
// connection to the transport only when the hello offers TLS 1.3 in its
// supported_versions extension; any other opening gets a protocol_version
// alert and is closed.

enum class HelloVerdict { kOffersTLS13, kRefuse, kNeedMore };

constexpr size_t kMaxHelloBytes = 1 << 16;

uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Judges the bytes peeked so far; with kNeedMore, *need is how many bytes
// the next step needs.
HelloVerdict judgeClientHello(const uint8_t* p, size_t n, size_t* need) {
  std::string hs;  // the handshake bytes, reassembled from the records
  size_t off = 0;
  size_t hello_len = 0;
  for (;;) {
    if (n < off + 5) {
      *need = off + 5;
      return HelloVerdict::kNeedMore;
    }
    if (p[off] != 0x16) return HelloVerdict::kRefuse;  // not a handshake record
    size_t len = be(p + off + 3, 2);
    if (len == 0 || len > 16384) return HelloVerdict::kRefuse;
    if (off + 5 + len > kMaxHelloBytes) return HelloVerdict::kRefuse;
    if (n < off + 5 + len) {
      *need = off + 5 + len;
      return HelloVerdict::kNeedMore;
    }
    hs.append(reinterpret_cast<const char*>(p + off + 5), len);
    off += 5 + len;
    if (hs.size() >= 4) {
      if (static_cast<uint8_t>(hs[0]) != 0x01) return HelloVerdict::kRefuse;
      hello_len = be(reinterpret_cast<const uint8_t*>(hs.data()) + 1, 3);
      if (hello_len > kMaxHelloBytes) return HelloVerdict::kRefuse;
      if (hs.size() >= 4 + hello_len) break;
    }
  }
  const auto* b = reinterpret_cast<const uint8_t*>(hs.data()) + 4;
  const size_t end = hello_len;
  size_t pos = 2 + 32;  // legacy version, random
  auto skip = [&](int len_bytes) {
    if (pos + len_bytes > end) return false;
    size_t l = be(b + pos, len_bytes);
    pos += len_bytes + l;
    return pos <= end;
  };
  if (pos > end || !skip(1) || !skip(2) || !skip(1)) return HelloVerdict::kRefuse;
  if (pos + 2 > end) return HelloVerdict::kRefuse;  // no extensions: TLS 1.2 at most
  size_t ext_end = pos + 2 + be(b + pos, 2);
  pos += 2;
  if (ext_end > end) return HelloVerdict::kRefuse;
  while (pos + 4 <= ext_end) {
    uint32_t type = be(b + pos, 2);
    size_t len = be(b + pos + 2, 2);
    pos += 4;
    if (pos + len > ext_end) return HelloVerdict::kRefuse;
    if (type == 0x002b && len >= 1) {  // supported_versions
      size_t list = b[pos];
      for (size_t i = 1; i + 1 <= list && i + 1 < len; i += 2) {
        if (be(b + pos + i, 2) == 0x0304) return HelloVerdict::kOffersTLS13;
      }
      return HelloVerdict::kRefuse;
    }
    pos += len;
  }
  return HelloVerdict::kRefuse;
}

// Reads what is pending, answers a fatal protocol_version alert and closes.
void refuseConnection(int fd) {
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  static const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
  (void)!::send(fd, alert, sizeof alert, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace
}  // namespace qmhub::grpcserver

namespace qmhub::grpcserver {

namespace pb = google::protobuf;

// ---- service tables ----

struct ServiceTable::Impl {
  struct Handler {
    std::string rpc;
    bool streaming = false;
    const pb::Message* request = nullptr;
    const pb::Message* response = nullptr;
    detail::UnaryFn unary;
    detail::StreamFn stream;
    bool takes_left_work = false;
  };
  std::string service;
  std::vector<Handler> handlers;
};

ServiceTable::ServiceTable(std::string service) : impl_(std::make_unique<Impl>()) {
  impl_->service = std::move(service);
}
ServiceTable::ServiceTable(ServiceTable&&) noexcept = default;
ServiceTable& ServiceTable::operator=(ServiceTable&&) noexcept = default;
ServiceTable::~ServiceTable() = default;

const std::string& ServiceTable::Service() const { return impl_->service; }

ServiceTable& ServiceTable::addUnary(std::string_view rpc, const pb::Message& request,
                                     const pb::Message& response, detail::UnaryFn fn) {
  impl_->handlers.push_back(
      Impl::Handler{std::string(rpc), false, &request, &response, std::move(fn), {}});
  return *this;
}

ServiceTable& ServiceTable::addStream(std::string_view rpc, const pb::Message& request,
                                      const pb::Message& response, detail::StreamFn fn) {
  impl_->handlers.push_back(
      Impl::Handler{std::string(rpc), true, &request, &response, {}, std::move(fn)});
  return *this;
}

ServiceTable& ServiceTable::TakesLeftWork(std::string_view rpc) {
  for (auto& h : impl_->handlers) {
    if (h.rpc == rpc) h.takes_left_work = true;
  }
  return *this;
}

// ---- helpers ----

namespace {

struct MethodEntry {
  std::string full_method;  // "/<service>/<method>"
  std::string service;
  std::string method;
  CallKind kind = CallKind::kUnary;
  const pb::Message* request_prototype = nullptr;
  const pb::Message* response_prototype = nullptr;
  detail::UnaryFn unary;    // unary RPC with a handler
  detail::StreamFn stream;  // server-streaming RPC with a handler
  bool takes_left_work = false;  // its calls have a place for left work
};

CallKind kindOf(const pb::MethodDescriptor* m) {
  if (m->client_streaming()) {
    return m->server_streaming() ? CallKind::kBidiStreaming : CallKind::kClientStreaming;
  }
  return m->server_streaming() ? CallKind::kServerStreaming : CallKind::kUnary;
}

grpc::Status toGrpc(const RpcStatus& st) {
  return grpc::Status(static_cast<grpc::StatusCode>(st.code()), st.message());
}

RpcStatus fromGrpc(const grpc::Status& st) {
  return RpcStatus(static_cast<Code>(st.error_code()), st.error_message());
}

RpcStatus decodeFailure(const grpc::Status& st) {
  RpcStatus r = fromGrpc(st);
  if (r.message().empty()) return RpcStatus(r.code(), "grpcserver: cannot decode the request");
  return r;
}

// The answer for a method that no registered service has, in the gRPC
// server's own words.
RpcStatus unknownMethod(const std::string& full, const std::unordered_set<std::string>& services) {
  std::string_view sm = full;
  if (!sm.empty() && sm.front() == '/') sm.remove_prefix(1);
  auto pos = sm.rfind('/');
  if (pos == std::string_view::npos) {
    return RpcStatus(Code::kUnimplemented, "malformed method name: " + QuoteInput(full));
  }
  std::string service(sm.substr(0, pos));
  std::string_view method = sm.substr(pos + 1);
  if (services.contains(service)) {
    return RpcStatus(Code::kUnimplemented,
                     fmt::format("unknown method {} for service {}", method, service));
  }
  return RpcStatus(Code::kUnimplemented, fmt::format("unknown service {}", service));
}

// The transport's peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000",
// "unix:/path") as host:port or path.
std::string peerAddress(const std::string& uri) {
  for (std::string_view scheme : {"ipv4:", "ipv6:", "unix:", "unix-abstract:"}) {
    if (uri.starts_with(scheme)) return uri.substr(scheme.size());
  }
  return uri;
}

}  // namespace

// ---- the chain ----

struct Next::Chain {
  const std::vector<Interceptor>* interceptors;
  Call* call;
  RpcStatus (*terminal)(void* self, const Context& ctx);
  void* self;
};

RpcStatus Next::operator()(const Context& ctx) const {
  if (index_ < chain_->interceptors->size()) {
    return (*chain_->interceptors)[index_](ctx, *chain_->call, Next(chain_, index_ + 1));
  }
  return chain_->terminal(chain_->self, ctx);
}

// ---- the server ----

namespace {
class GateGeneric;
}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    streams_ctx = std::move(ctx);
    end_streams = std::move(cancel);
  }
  ~Impl();

  ServerOptions opts;
  // The TLS callback's state; it outlives the transport (declared before it).
  std::shared_ptr<TLSFetcher> tls_fetcher;
  // Parent of every server stream's Context; cancelled when stopping begins.
  Context streams_ctx;
  CancelFunc end_streams;
  std::atomic<bool> stopping{false};

  // Filled before Start, read-only afterwards.
  std::vector<std::string> service_order;
  std::unordered_set<std::string> services;
  std::unordered_map<std::string, std::vector<std::unique_ptr<MethodEntry>>> methods_by_service;
  std::unordered_map<std::string, const MethodEntry*> by_full_method;

  // The threads that run interceptors and handlers, and the guard over the
  // connections; both made at Start and living until the transport is done.
  std::unique_ptr<detail::WorkerPool> workers;
  std::unique_ptr<detail::ConnectionGuard> guard;
  // Server streams open, and how many may be: the rest of the workers stay
  // for the unary calls.
  std::atomic<int> open_streams{0};
  int max_streams = 0;

  std::unique_ptr<GateGeneric> gate;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Serving given sockets: one thread per socket accepts and hands each
  // connection to the transport; a byte on the wake pipe ends them.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  int wake[2] = {-1, -1};
  std::vector<std::jthread> accept_threads;

  // Accepts connections and hands them to the transport; when the listener
  // requires TLS 1.3, after screening their ClientHello in the same loop.
  void acceptLoop(int lfd);
  void handOver(int lfd, int conn);
  enum class ScreenStep { kHandedOver, kDone, kWaiting };
  // One look at a screened connection's first bytes: it offers TLS 1.3 (to
  // be handed over), it is done with (refused or gone, and closed), or more
  // bytes are awaited.
  static ScreenStep screenStep(int conn, short revents, std::vector<uint8_t>& buf);
  // Ends the accept threads and closes the sockets (so the port is free again
  // when it returns). Idempotent.
  void closeListeners();

  mutable std::mutex mu;  // guards the lifecycle flags
  bool started = false;
  bool stopped = false;
  std::condition_variable stop_cv;
  bool shut_down = false;  // the transport has stopped and every handler returned
};

namespace {

// One call, from the transport's first notice of it to its end. Unknown
// services and methods are answered at once; a known unary or
// server-streaming call reads its one request and is then handed to a
// worker, which runs the interceptor chain and the handler and answers.
// Nothing of the call holds a thread while it waits for the client.
// A response message in the transport's form.
Status encode(const pb::Message& msg, grpc::ByteBuffer& buf) {
  bool own = false;
  grpc::Status enc = grpc::SerializationTraits<pb::Message>::Serialize(msg, &buf, &own);
  if (!enc.ok()) return Unexpected(Errorf("grpcserver: encode response: {}", enc.error_message()));
  return Ok();
}

class GateReactor final : public grpc::ServerGenericBidiReactor,
                          public Call,
                          public detail::StreamSink {
 public:
  GateReactor(Server::Impl* srv, grpc::GenericCallbackServerContext* sctx)
      : srv_(srv), sctx_(sctx) {
    auto it = srv_->by_full_method.find(sctx_->method());
    if (it == srv_->by_full_method.end()) {
      finish(unknownMethod(sctx_->method(), srv_->services));
      return;
    }
    entry_ = it->second;
    switch (entry_->kind) {
      case CallKind::kUnary:
      case CallKind::kServerStreaming:
        StartRead(&request_bytes_);
        break;
      case CallKind::kClientStreaming:
      case CallKind::kBidiStreaming:
        // No handler can exist for these: admitted or refused by the
        // interceptors, then answered Unimplemented, without reading.
        dispatch();
        break;
    }
  }

  // ---- Call ----
  const std::string& FullMethod() const override { return entry_->full_method; }
  std::string_view Service() const override { return entry_->service; }
  std::string_view Method() const override { return entry_->method; }
  CallKind Kind() const override { return entry_->kind; }
  const Metadata& IncomingMetadata() const override { return *md_; }
  const Peer& PeerInfo() const override { return *peer_; }
  const pb::Message* Request() const override {
    return entry_->kind == CallKind::kUnary ? request_.get() : nullptr;
  }
  void SetTrailer(std::string key, std::string value) override {
    sctx_->AddTrailingMetadata(key, value);
  }
  // Registered while the chain runs, on the worker.
  void OnEnd(std::function<void(const RpcStatus&)> fn) override {
    if (fn) end_hooks_.push_back(std::move(fn));
  }

  // ---- StreamSink, on the worker (SendQueued from any thread) ----
  //
  // Send returns once the transport has taken its message (so that a caller
  // acknowledging what it sent acknowledges what was written), SendLast at
  // once: its message waits and goes out with the status, in one write.
  Status Send(const pb::Message& msg) override { return send(msg, true); }
  Status SendAhead(const pb::Message& msg) override { return send(msg, false); }
  Status SendQueued(const pb::Message& msg, size_t limit) override {
    grpc::ByteBuffer buf;
    if (Status st = encode(msg, buf); !st) return st;
    std::unique_lock lock(mu_);
    if (closedLocked() || (returned_ && !deferred_)) return Unexpected(kErrStreamClosed);
    if (writing_) {
      if (queued_.size() >= limit) return Unexpected(kErrStreamFull);
      queued_.push_back(std::move(buf));
      return Ok();
    }
    write_buf_ = std::move(buf);
    writing_ = true;
    lock.unlock();
    StartWrite(&write_buf_);
    return Ok();
  }
  Status SendLast(const pb::Message& msg) override {
    doLeftWork(Context::Background());
    grpc::ByteBuffer buf;
    if (Status st = encode(msg, buf); !st) return st;
    std::lock_guard lock(mu_);
    if (closedLocked()) return Unexpected(kErrStreamClosed);
    last_.emplace(std::move(buf));
    return Ok();
  }
  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      self_cancelled_ = true;
    }
    sctx_->TryCancel();
  }
  std::shared_ptr<detail::EndSink> Defer() override;

  // The deferred call's end (once, from its end): the last message (may be
  // null) and the status. Before the handler has returned it waits for
  // that, and the worker ends the call.
  void endDeferred(grpc::ByteBuffer* last, const RpcStatus& st) {
    {
      std::lock_guard lock(mu_);
      if (last != nullptr && !closedLocked()) last_.emplace(std::move(*last));
      if (!returned_) {
        deferred_end_ = st;
        return;
      }
    }
    endCall(st);
  }

  // ---- the transport's notices ----
  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client cancelled the call, or ended its side without a request.
      if (sctx_->IsCancelled()) noteEarlyCancel();
      finish(RpcStatus(Code::kInternal, "grpcserver: the call has no request message"));
      return;
    }
    if (entry_->kind == CallKind::kServerStreaming) {
      if (srv_->open_streams.fetch_add(1) >= srv_->max_streams) {
        srv_->open_streams.fetch_sub(1);
        finish(RpcStatus(Code::kResourceExhausted,
                         "grpcserver: too many streams open on the server; try again later"));
        return;
      }
      counted_stream_ = true;
    }
    dispatch();
  }

  void OnWriteDone(bool ok) override {
    std::optional<grpc::Status> then;
    std::optional<RpcStatus> answer;
    bool next = false;
    {
      std::lock_guard lock(mu_);
      // Not ok: the call has ended under the stream; nothing more goes out
      // but the status (which the transport drops).
      if (!ok) write_failed_ = true;
      if (ok && !cancelled_ && !queued_.empty()) {
        // The next queued message goes out from here; nobody waits on it.
        write_buf_ = std::move(queued_.front());
        queued_.pop_front();
        next = true;
      } else {
        queued_.clear();
        writing_ = false;
        if (final_) {
          // The handler has returned and its last message is written.
          then = toGrpc(*final_);
          final_.reset();
          answered_ = true;
        } else if (answer_) {
          // The handler has returned while a SendAhead's write (or the
          // queue) was out.
          answer = std::move(*answer_);
          answer_.reset();
        }
        write_cv_.notify_all();
      }
    }
    if (next) {
      StartWrite(&write_buf_);
      return;
    }
    // Either way the call may be gone after it.
    if (then) {
      Finish(*then);
    } else if (answer) {
      finish(*answer);
    }
  }

  void OnCancel() override {
    CancelFunc cancel;
    bool early = false;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      cancel = cancel_;
      early = !answered_ && !self_cancelled_;
      write_cv_.notify_all();
    }
    if (cancel) cancel();
    if (early) noteEarlyCancel();
  }

  void OnDone() override {
    if (counted_stream_) srv_->open_streams.fetch_sub(1);
    srv_->guard->Ended();
    delete this;
  }

 private:
  // The client gave the call up before its answer: counted against its
  // connection, once (not the server's own stop, nor a deadline that passed).
  void noteEarlyCancel() {
    if (early_noted_.exchange(true)) return;
    if (srv_->stopping.load() || sctx_->deadline() <= std::chrono::system_clock::now()) return;
    srv_->guard->EarlyCancel(sctx_->peer());
  }

  void dispatch() {
    srv_->workers->Submit([this] { run(); },
                          [this] {
                            finish(RpcStatus(Code::kUnavailable,
                                             "grpcserver: every worker is busy; try again"));
                          });
  }

  // Answers with st, and the message SendLast left, if any: with an OK
  // status both in one write; else the message first and the status once it
  // is written. The last thing done with the call (it may be deleted as soon
  // as this returns).
  void finish(const RpcStatus& st) {
    enum class Then { kFinish, kWriteAndFinish, kWriteThenFinish } then = Then::kFinish;
    {
      std::unique_lock lock(mu_);
      if (writing_) {
        // A SendAhead's write or queued messages are still in the
        // transport's hands (only after the handler ran, on its worker):
        // the answer follows them from their end, and the worker goes on to
        // the next call meanwhile.
        answer_ = st;
        return;
      }
      if (last_ && !cancelled_ && !write_failed_) {
        write_buf_ = std::move(*last_);
        last_.reset();
        if (st.ok()) {
          then = Then::kWriteAndFinish;
          answered_ = true;
        } else {
          then = Then::kWriteThenFinish;
          writing_ = true;
          final_ = st;
        }
      } else {
        last_.reset();
        answered_ = true;
      }
    }
    switch (then) {
      case Then::kFinish:
        Finish(toGrpc(st));
        break;
      case Then::kWriteAndFinish:
        StartWriteAndFinish(&write_buf_, grpc::WriteOptions(), grpc::Status::OK);
        break;
      case Then::kWriteThenFinish:
        StartWrite(&write_buf_);  // OnWriteDone sends the status
        break;
    }
  }

  // Starts the message's write once the one before it (a SendAhead's) is
  // done; with wait, returns once this one is written too.
  Status send(const pb::Message& msg, bool wait) {
    doLeftWork(Context::Background());
    grpc::ByteBuffer buf;
    if (Status st = encode(msg, buf); !st) return st;
    std::unique_lock lock(mu_);
    // The transport takes one write at a time; every write it took ends in
    // OnWriteDone, cancelled or not.
    write_cv_.wait(lock, [&] { return !writing_; });
    if (closedLocked()) return Unexpected(kErrStreamClosed);
    write_buf_ = std::move(buf);
    writing_ = true;
    lock.unlock();
    StartWrite(&write_buf_);
    if (!wait) return Ok();
    lock.lock();
    write_cv_.wait(lock, [&] { return !writing_; });
    if (write_failed_) return Unexpected(kErrStreamClosed);
    return Ok();
  }

  // What the interceptors left to the handler and it has not taken, done
  // now, on the handler's thread, with the handler's Context (fallback
  // before it has one), not cancelled.
  void doLeftWork(const Context& fallback) {
    if (left_work_ == nullptr) return;
    std::vector<LeftWork> work = left_work_->Take();
    if (work.empty()) return;
    const Context ctx = WithoutCancel(handler_ctx_ ? *handler_ctx_ : fallback);
    for (auto& w : work) w(ctx);
  }

  // Nothing more may be sent on the stream (mu_ held): the call has ended
  // under it, a write failed, its last message is given, or it is no stream.
  bool closedLocked() const {
    return cancelled_ || write_failed_ || last_ || entry_->kind != CallKind::kServerStreaming;
  }

  // On a worker: decode, run the chain and the handler, answer.
  void run() {
    const ServerOptions& opts = srv_->opts;
    if (entry_->kind == CallKind::kUnary) {
      // A unary request is decoded before any interceptor runs; one that
      // cannot be decoded ends the call there.
      request_.reset(entry_->request_prototype->New());
      if (grpc::Status dec =
              grpc::SerializationTraits<pb::Message>::Deserialize(&request_bytes_, request_.get());
          !dec.ok()) {
        finish(decodeFailure(dec));
        return;
      }
    }

    Metadata md;
    md.reserve(sctx_->client_metadata().size());
    for (const auto& [k, v] : sctx_->client_metadata()) {
      md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    Peer peer;
    peer.uri = sctx_->peer();
    peer.address = peerAddress(peer.uri);
    if (opts.tls) {
      if (auto auth = sctx_->auth_context(); auth) {
        auto security = auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
        peer.tls = !security.empty() && security.front() == GRPC_SSL_TRANSPORT_SECURITY_TYPE;
        auto cert = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
        if (!cert.empty()) peer.cert_pem.assign(cert.front().data(), cert.front().size());
        auto chain = auth->FindPropertyValues(GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME);
        if (!chain.empty()) peer.cert_chain_pem.assign(chain.front().data(), chain.front().size());
        // In the verifying modes the handshake fails on a certificate that
        // does not verify, so one that is present was verified.
        peer.cert_verified =
            peer.tls && !peer.cert_pem.empty() && verifiesClients(opts.tls->client_auth);
      }
    }

    Context base = IsServerStream(entry_->kind) ? srv_->streams_ctx : Context::Background();
    std::pair<Context, CancelFunc> derived;
    if (auto deadline = sctx_->deadline();
        deadline != std::chrono::system_clock::time_point::max()) {
      auto left = deadline - std::chrono::system_clock::now();
      derived = WithDeadline(base, Context::Clock::now() +
                                       std::chrono::duration_cast<Context::Clock::duration>(left));
    } else {
      derived = WithCancel(base);
    }
    Context ctx = WithPeer(WithIncomingMetadata(derived.first, std::move(md)), std::move(peer));
    if (entry_->takes_left_work) {
      left_work_ = std::make_shared<detail::LeftWorkPlace>();
      ctx = detail::WithLeftWorkPlace(ctx, left_work_);
    }
    md_ = IncomingMetadataFromContext(ctx);
    peer_ = PeerFromContext(ctx);
    call_ctx_ = ctx;
    bool cancelled_already = false;
    {
      std::lock_guard lock(mu_);
      cancelled_already = cancelled_;
      cancel_ = derived.second;
    }
    if (cancelled_already) derived.second();

    RpcStatus st;
    Next::Chain chain{&opts.interceptors, this, &GateReactor::terminal, this};
    try {
      st = Next(&chain, 0)(ctx);
    } catch (const std::exception& e) {
      opts.logger.Error(ctx, "grpc handler failed", logging::Str("method", entry_->full_method),
                        logging::Str("err", e.what()));
      st = RpcStatus(Code::kInternal, "grpcserver: handler failed");
    } catch (...) {
      opts.logger.Error(ctx, "grpc handler failed", logging::Str("method", entry_->full_method));
      st = RpcStatus(Code::kInternal, "grpcserver: handler failed");
    }
    doLeftWork(ctx);  // before the answer, with the call's Context still alive
    {
      std::lock_guard lock(mu_);
      returned_ = true;
      if (deferred_) {
        // The call goes on; its end ends it, or has already (then here).
        if (!deferred_end_) return;
        st = *std::exchange(deferred_end_, std::nullopt);
      }
    }
    if (deferred_) {  // set on this thread, by the handler
      endCall(st);
      return;
    }
    runEndHooks(st);
    {
      std::lock_guard lock(mu_);
      cancel_ = nullptr;
    }
    derived.second();  // the call's Context ends with the call

    if (entry_->kind == CallKind::kUnary && st.ok()) {
      // An interceptor that answers OK on its own sends the empty response.
      const pb::Message& resp = response_ ? *response_ : *entry_->response_prototype;
      if (Status enc = encode(resp, write_buf_); !enc) {
        finish(RpcStatus(Code::kInternal, enc.error().message()));
        return;
      }
      {
        std::lock_guard lock(mu_);
        answered_ = true;
      }
      StartWriteAndFinish(&write_buf_, grpc::WriteOptions(), grpc::Status::OK);
      return;
    }
    finish(st);
  }

  // The interceptors' OnEnd work, last registered first; once.
  void runEndHooks(const RpcStatus& st) {
    auto hooks = std::exchange(end_hooks_, {});
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)(st);
  }

  // Ends a deferred call whose handler has returned: its interceptors'
  // work, its Context, then the answer (the call may be gone after it).
  void endCall(const RpcStatus& st) {
    runEndHooks(st);
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
    finish(st);
  }

  static RpcStatus terminal(void* self, const Context& ctx) {
    return static_cast<GateReactor*>(self)->handle(ctx);
  }

  RpcStatus handle(const Context& ctx) {
    if (left_work_ != nullptr) handler_ctx_.emplace(ctx);
    switch (entry_->kind) {
      case CallKind::kUnary:
        if (!entry_->unary) return NotImplemented(entry_->method);
        response_.reset();
        return entry_->unary(ctx, *request_, response_);
      case CallKind::kServerStreaming: {
        // A stream's one request is decoded behind the interceptors.
        request_.reset(entry_->request_prototype->New());
        if (grpc::Status dec =
                grpc::SerializationTraits<pb::Message>::Deserialize(&request_bytes_, request_.get());
            !dec.ok()) {
          return decodeFailure(dec);
        }
        if (!entry_->stream) return NotImplemented(entry_->method);
        return entry_->stream(ctx, *request_, *this);
      }
      case CallKind::kClientStreaming:
      case CallKind::kBidiStreaming:
        break;
    }
    return NotImplemented(entry_->method);
  }

  Server::Impl* const srv_;
  grpc::GenericCallbackServerContext* const sctx_;
  const MethodEntry* entry_ = nullptr;
  grpc::ByteBuffer request_bytes_;
  grpc::ByteBuffer write_buf_;
  std::unique_ptr<pb::Message> request_;
  std::unique_ptr<pb::Message> response_;
  const Metadata* md_ = nullptr;
  const Peer* peer_ = nullptr;
  bool counted_stream_ = false;
  std::atomic<bool> early_noted_{false};

  std::mutex mu_;
  std::condition_variable write_cv_;
  bool writing_ = false;                  // write_buf_ is in the transport's hands
  std::optional<grpc::ByteBuffer> last_;  // SendLast's message, until the handler returns
  std::optional<RpcStatus> final_;        // the status, waiting for that message's write
  std::optional<RpcStatus> answer_;       // the handler's answer, waiting for a SendAhead's write
  std::deque<grpc::ByteBuffer> queued_;   // SendQueued's messages, written after write_buf_
  bool returned_ = false;                 // the handler has returned
  bool write_failed_ = false;
  bool cancelled_ = false;
  bool self_cancelled_ = false;
  bool answered_ = false;
  // The handler left the call open (Defer); its end, when it came before
  // the handler returned.
  bool deferred_ = false;
  std::optional<RpcStatus> deferred_end_;
  CancelFunc cancel_;
  Context call_ctx_;  // the call's own, set on the worker before the chain
  std::vector<std::function<void(const RpcStatus&)>> end_hooks_;
  // The call's place for left work (calls whose handler takes it), and the
  // Context the handler got; both touched on the worker only.
  std::shared_ptr<detail::LeftWorkPlace> left_work_;
  std::optional<Context> handler_ctx_;
};

// The end of a call its handler deferred. It holds the call until the call
// has ended, and ends it when the call's Context ends first.
class DeferredEnd final : public detail::EndSink {
 public:
  explicit DeferredEnd(GateReactor* call) : call_(call) {}

  void Watch(const Context& ctx) {
    ctx_ = ctx;
    // May run at once (the call has ended already), or on the thread that
    // ends the Context.
    Context::Registration reg =
        ctx_.OnDone([this] { End(nullptr, FromContextError(ctx_)); });
    std::lock_guard lock(mu_);
    reg_ = std::move(reg);
  }

  Status SendQueued(const pb::Message& msg, size_t limit) override {
    std::lock_guard lock(mu_);  // the call lives while it is held
    if (call_ == nullptr) return Unexpected(kErrStreamClosed);
    return call_->SendQueued(msg, limit);
  }

  void End(const pb::Message* last, const RpcStatus& st) override {
    grpc::ByteBuffer buf;
    RpcStatus status = st;
    bool has_last = false;
    if (last != nullptr) {
      if (Status enc = encode(*last, buf); enc) {
        has_last = true;
      } else {
        status = RpcStatus(Code::kInternal, enc.error().message());
      }
    }
    GateReactor* call = nullptr;
    {
      std::lock_guard lock(mu_);
      call = std::exchange(call_, nullptr);
    }
    // Ending the call ends its Context, whose notice comes back here and
    // finds it ended.
    if (call != nullptr) call->endDeferred(has_last ? &buf : nullptr, status);
  }

  // An end dropped while its call is open still ends the call.
  ~DeferredEnd() override {
    Context::Registration reg;
    GateReactor* call = nullptr;
    {
      std::lock_guard lock(mu_);
      reg = std::move(reg_);
      call = std::exchange(call_, nullptr);
    }
    reg = Context::Registration();
    if (call != nullptr) {
      call->endDeferred(nullptr,
                        RpcStatus(Code::kInternal, "grpcserver: the call was left without an end"));
    }
  }

 private:
  std::mutex mu_;
  GateReactor* call_;  // null once ended
  Context ctx_;
  Context::Registration reg_;
};

std::shared_ptr<detail::EndSink> GateReactor::Defer() {
  auto end = std::make_shared<DeferredEnd>(this);
  {
    std::lock_guard lock(mu_);
    deferred_ = true;
  }
  end->Watch(call_ctx_);
  return end;
}

// Every call of the server, known or not, starts here.
class GateGeneric final : public grpc::CallbackGenericService {
 public:
  explicit GateGeneric(Server::Impl* srv) : srv_(srv) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new GateReactor(srv_, ctx);
  }

 private:
  Server::Impl* srv_;
};

}  // namespace

Server::Impl::~Impl() { closeListeners(); }

void Server::Impl::acceptLoop(int lfd) {
  // Connections whose ClientHello is still being read (TLS 1.3 screening),
  // watched by this same loop: a client that sends its hello slowly holds a
  // slot for kHelloWait at most, and no thread.
  constexpr int kMaxScreening = 512;
  constexpr auto kHelloWait = std::chrono::seconds(10);
  struct Screening {
    int conn;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Screening> screening;
  std::vector<uint8_t> buf;
  std::vector<pollfd> fds;
  const bool screens = opts.tls && opts.tls->min_version == TLSOptions::Version::kTLS13;
  auto closeScreening = [&] {
    for (const auto& s : screening) ::close(s.conn);
  };
  for (;;) {
    fds.assign({{lfd, POLLIN, 0}, {wake[0], POLLIN, 0}});
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& s : screening) {
      fds.push_back({s.conn, POLLIN | POLLRDHUP, 0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(s.deadline - now).count();
      left = std::max<long>(left, 0);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      opts.logger.Error("grpc listener poll failed", logging::Str("listen_addr", opts.listen_addr),
                        logging::Str("err", std::strerror(errno)));
      closeScreening();
      return;
    }
    if (fds[1].revents != 0) {  // stopping
      closeScreening();
      return;
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      opts.logger.Error("grpc listener failed", logging::Str("listen_addr", opts.listen_addr));
      closeScreening();
      return;
    }

    // The connections being screened: handed over, refused, or kept.
    if (!screening.empty()) {
      const auto at = std::chrono::steady_clock::now();
      std::vector<Screening> kept;
      kept.reserve(screening.size());
      for (size_t i = 0; i < screening.size(); ++i) {
        const Screening& s = screening[i];
        const short ev = fds[i + 2].revents;
        if (ev == 0) {
          if (at >= s.deadline) {
            ::close(s.conn);  // no hello in time
          } else {
            kept.push_back(s);
          }
          continue;
        }
        switch (screenStep(s.conn, ev, buf)) {
          case ScreenStep::kHandedOver:
            handOver(lfd, s.conn);
            break;
          case ScreenStep::kDone:
            break;
          case ScreenStep::kWaiting:
            if (at >= s.deadline) {
              ::close(s.conn);
            } else {
              kept.push_back(s);
            }
            break;
        }
      }
      screening.swap(kept);
    }

    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int conn = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      int err = errno;
      switch (err) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;  // that connection is gone; keep accepting
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
          // Out of descriptors or memory for now: back off a little (or
          // until stopping) instead of spinning on the pending connection.
          opts.logger.Warn("grpc accept failed", logging::Str("listen_addr", opts.listen_addr),
                           logging::Str("err", std::strerror(err)));
          pollfd w{wake[0], POLLIN, 0};
          if (::poll(&w, 1, 200) > 0) {
            closeScreening();
            return;
          }
          continue;
        }
        default:
          opts.logger.Error("grpc accept failed", logging::Str("listen_addr", opts.listen_addr),
                            logging::Str("err", std::strerror(err)));
          closeScreening();
          return;
      }
    }
    int one = 1;
    (void)::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    guard->Accepted(conn, reinterpret_cast<const sockaddr*>(&peer), peer_len);
    if (!screens) {
      handOver(lfd, conn);
      continue;
    }
    if (static_cast<int>(screening.size()) >= kMaxScreening) {
      ::close(conn);
      continue;
    }
    // Wake only once a record header is there (the peeked bytes stay
    // unread, so a plain poll would report them again at once).
    int lowat = 5;
    (void)::setsockopt(conn, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    screening.push_back({conn, std::chrono::steady_clock::now() + kHelloWait});
  }
}

void Server::Impl::handOver(int lfd, int conn) {
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  p.listener_fd = lfd;
  p.fd = conn;  // the transport owns it from here, also when it refuses it
  acceptor->HandleNewConnection(&p);
}

Server::Impl::ScreenStep Server::Impl::screenStep(int conn, short revents, std::vector<uint8_t>& buf) {
  buf.resize(kMaxHelloBytes + 5);
  ssize_t n = ::recv(conn, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ScreenStep::kWaiting;
  if (n <= 0) {
    ::close(conn);
    return ScreenStep::kDone;
  }
  size_t need = 5;
  switch (judgeClientHello(buf.data(), static_cast<size_t>(n), &need)) {
    case HelloVerdict::kOffersTLS13: {
      int one = 1;
      (void)::setsockopt(conn, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
      return ScreenStep::kHandedOver;
    }
    case HelloVerdict::kRefuse:
      refuseConnection(conn);
      return ScreenStep::kDone;
    case HelloVerdict::kNeedMore:
      if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ::close(conn);  // the client gave up before its hello was complete
        return ScreenStep::kDone;
      }
      {
        int lowat = static_cast<int>(need);
        (void)::setsockopt(conn, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
      }
      return ScreenStep::kWaiting;
  }
  return ScreenStep::kWaiting;
}

void Server::Impl::closeListeners() {
  if (wake[1] >= 0) {
    char b = 1;
    while (::write(wake[1], &b, 1) < 0 && errno == EINTR) {
    }
  }
  accept_threads.clear();  // joins; each closes the connections it was screening
  for (int& fd : opts.listener_fds) {
    if (fd >= 0) {
      (void)::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    fd = -1;
  }
  for (int& fd : wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

namespace {

// The local port of a bound socket; 0 when it has none.
int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace


namespace {

// The workers a server may have: the configured bound (kMaxWorkers when
// none), but no more than half of the threads the process may still create.
int workerBound(int configured) {
  int bound = configured > 0 ? configured : kMaxWorkers;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    long threads = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++threads;
    }
    const long room = static_cast<long>(rl.rlim_cur) - threads;
    bound = static_cast<int>(std::clamp<long>(room / 2, 4, bound));
  }
  return bound;
}

// The gRPC library tears itself down when its last user (a server, a
// completion queue, a channel) goes, and that tear-down waits for the
// library's own threads and objects. After the process ran out of threads
// those may never finish, and the wait had the exiting process hang in a
// destructor. The first server takes one reference that is never given back:
// the tear-down never runs and the process exit frees what is left.
//
// The library's mutexes also run a deadlock detector in this build of it: every
// lock and unlock goes through one process-wide graph under one global lock,
// which the server's concurrent calls then contend for. The server turns it off
// once, with the first server.
void holdLibraryForProcessLife() {
  static const bool held = [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc_init();
    return true;
  }();
  (void)held;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(ServerOptions opts) {
  holdLibraryForProcessLife();
  if (opts.listen_addr.empty() && opts.listener_fds.empty()) {
    return Unexpected(Error("grpcserver: listen address is required"));
  }
  for (int fd : opts.listener_fds) {
    if (fd < 0) return Unexpected(Error("grpcserver: a listener socket is invalid"));
  }
  if (opts.tls) {
    TLSMaterialSource::Material m = materialOf(*opts.tls)->Current();
    if (m.cert_chain_pem.empty() || m.private_key_pem.empty()) {
      return Unexpected(Error("grpcserver: TLS needs a certificate and its key"));
    }
    if (verifiesClients(opts.tls->client_auth) && m.client_ca_pem.empty()) {
      return Unexpected(Error("grpcserver: verifying client certificates needs a client CA"));
    }
  }
  if (opts.tls && opts.tls->min_version == TLSOptions::Version::kTLS13 &&
      opts.listener_fds.empty()) {
    // The minimum is enforced by the listener's own accept loop.
    return Unexpected(Error("grpcserver: a TLS 1.3 minimum needs listener sockets"));
  }
  for (const auto& ic : opts.interceptors) {
    if (!ic) return Unexpected(Error("grpcserver: an interceptor is empty"));
  }
  return std::unique_ptr<Server>(new Server(std::make_shared<Impl>(std::move(opts))));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(std::chrono::nanoseconds(0)); }

Status Server::Register(ServiceTable table) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->stopped) return Unexpected(kErrServerStarted);
  api::SchemaFiles();  // every schema file linked and in the generated pool
  const std::string& name = table.Service();
  const pb::ServiceDescriptor* sd = pb::DescriptorPool::generated_pool()->FindServiceByName(name);
  if (sd == nullptr) return Unexpected(Errorf("grpcserver: register {}: no such service", name));
  if (impl_->services.contains(name)) {
    return Unexpected(Errorf("grpcserver: register {}: already registered", name));
  }

  std::vector<Error> errs;
  std::unordered_map<std::string, ServiceTable::Impl::Handler*> handlers;
  for (auto& h : table.impl_->handlers) {
    const pb::MethodDescriptor* md = sd->FindMethodByName(h.rpc);
    if (md == nullptr) {
      errs.push_back(Errorf("grpcserver: register {}: no RPC {}", name, h.rpc));
      continue;
    }
    CallKind want = h.streaming ? CallKind::kServerStreaming : CallKind::kUnary;
    if (kindOf(md) != want) {
      errs.push_back(Errorf("grpcserver: register {}: {} is {}, the handler is {}", name, h.rpc,
                            CallKindName(kindOf(md)), CallKindName(want)));
      continue;
    }
    if (h.request->GetDescriptor() != md->input_type()) {
      errs.push_back(Errorf("grpcserver: register {}: {} takes {}, not {}", name, h.rpc,
                            md->input_type()->full_name(), h.request->GetDescriptor()->full_name()));
      continue;
    }
    if (h.response->GetDescriptor() != md->output_type()) {
      errs.push_back(Errorf("grpcserver: register {}: {} returns {}, not {}", name, h.rpc,
                            md->output_type()->full_name(),
                            h.response->GetDescriptor()->full_name()));
      continue;
    }
    if (!handlers.emplace(h.rpc, &h).second) {
      errs.push_back(Errorf("grpcserver: register {}: two handlers for {}", name, h.rpc));
    }
  }
  if (!errs.empty()) return Unexpected(Join(std::move(errs)));

  auto* factory = pb::MessageFactory::generated_factory();
  for (int i = 0; i < sd->method_count(); ++i) {
    const pb::MethodDescriptor* md = sd->method(i);
    auto e = std::make_unique<MethodEntry>();
    e->full_method = "/" + name + "/" + md->name();
    e->service = name;
    e->method = md->name();
    e->kind = kindOf(md);
    e->request_prototype = factory->GetPrototype(md->input_type());
    e->response_prototype = factory->GetPrototype(md->output_type());
    if (auto it = handlers.find(md->name()); it != handlers.end()) {
      e->unary = std::move(it->second->unary);
      e->stream = std::move(it->second->stream);
      e->takes_left_work = it->second->takes_left_work;
    }
    impl_->methods_by_service[name].push_back(std::move(e));
  }
  impl_->services.insert(name);
  impl_->service_order.push_back(name);
  return Ok();
}

std::vector<std::string> Server::Services() const {
  std::lock_guard lock(impl_->mu);
  return impl_->service_order;
}

Status Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->stopped) return Unexpected(kErrServerStarted);
  const ServerOptions& o = impl_->opts;

  std::shared_ptr<grpc::ServerCredentials> creds;
  if (o.tls) {
    // The core SSL credentials with a configuration fetcher: the material
    // is read for every new handshake from the source (reloaded only when
    // its generation moved), so a renewed certificate or a new CA pool is
    // served without a restart.
    impl_->tls_fetcher = std::make_shared<TLSFetcher>();
    impl_->tls_fetcher->source = materialOf(*o.tls);
    grpc_ssl_server_credentials_options* copts =
        grpc_ssl_server_credentials_create_options_using_config_fetcher(
            requestType(o.tls->client_auth), &TLSFetcher::Fetch, impl_->tls_fetcher.get());
    grpc_server_credentials* core = grpc_ssl_server_credentials_create_with_options(copts);
    if (core == nullptr) {
      return Unexpected(Errorf("grpcserver: listen {}: cannot set up TLS", o.listen_addr));
    }
    creds = std::make_shared<CoreServerCredentials>(core, impl_->tls_fetcher);
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  grpc::ServerBuilder builder;
  if (o.listener_fds.empty()) {
    // An address already bound by another process must fail here, not be
    // shared with it.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(o.listen_addr, creds, &impl_->port);
  } else {
    impl_->port = boundPort(o.listener_fds.front());
    if (impl_->port == 0) {
      return Unexpected(Errorf("grpcserver: listen {}: the socket is not a bound TCP socket",
                               o.listen_addr));
    }
    for (int fd : o.listener_fds) {
      int fl = ::fcntl(fd, F_GETFL);
      if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        return Unexpected(Errorf("grpcserver: listen {}: {}", o.listen_addr, std::strerror(errno)));
      }
    }
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) {
      return Unexpected(Errorf("grpcserver: listen {}: pipe: {}", o.listen_addr, std::strerror(errno)));
    }
    impl_->acceptor = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
  }
  for (const auto& name : impl_->service_order) {
    for (const auto& m : impl_->methods_by_service[name]) {
      impl_->by_full_method.emplace(m->full_method, m.get());
    }
  }
  // Every call, known or not, reaches the one generic service, and no call
  // gets a thread of the library's: the handlers run on the workers.
  impl_->gate = std::make_unique<GateGeneric>(impl_.get());
  builder.RegisterCallbackGenericService(impl_->gate.get());
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  const int workers = workerBound(o.max_workers);
  impl_->workers = std::make_unique<detail::WorkerPool>(detail::WorkerPool::Limits{
      .min_threads = std::min(workers, 8),
      .max_threads = workers,
      .max_queue = 1024,
      .max_wait = std::chrono::seconds(2)});
  // Streams may hold their worker for their whole life; some workers are
  // kept for the unary calls.
  impl_->max_streams = std::max(1, workers - std::clamp(workers / 8, 1, kUnaryWorkers));
  impl_->guard = std::make_unique<detail::ConnectionGuard>(detail::ConnectionGuard::Limits{},
                                                           o.logger);
  if (o.max_receive_message_bytes > 0) builder.SetMaxReceiveMessageSize(o.max_receive_message_bytes);
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) {
    impl_->server.reset();
    return Unexpected(Errorf("grpcserver: listen {}: cannot bind the address", o.listen_addr));
  }
  for (int fd : o.listener_fds) {
    impl_->accept_threads.emplace_back([impl = impl_.get(), fd] { impl->acceptLoop(fd); });
  }
  impl_->started = true;
  return Ok();
}
int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

void Server::Stop(std::chrono::nanoseconds timeout) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    if (!impl_->started) {
      impl_->shut_down = true;
      impl_->closeListeners();
      return;
    }
  }
  // No new connections, and the port is free again, from here on.
  impl_->stopping.store(true);
  impl_->closeListeners();
  impl_->end_streams();
  auto grace = std::max(timeout, std::chrono::nanoseconds(0));
  // The transport's shutdown waits for every handler, also for one that
  // ignores its cancelled Context; run it apart so that such a handler delays
  // this Stop by handler_drain at most. It keeps the server's state alive
  // until it is done.
  std::thread([impl = impl_, grace] {
    impl->server->Shutdown(std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
    impl->server->Wait();
    impl->workers->Stop();
    impl->guard->Stop();
    std::lock_guard lock(impl->mu);
    impl->shut_down = true;
    impl->stop_cv.notify_all();
  }).detach();
  std::unique_lock lock(impl_->mu);
  if (!impl_->stop_cv.wait_for(lock, grace + impl_->opts.handler_drain,
                               [&] { return impl_->shut_down; })) {
    lock.unlock();
    impl_->opts.logger.Warn("grpc handlers still running after stop",
                            logging::Str("listen_addr", impl_->opts.listen_addr));
  }
}

// ---- the API listener's services ----

Status RegisterAPIServices(Server& server, APIServices services) {
  struct Slot {
    std::string_view name;
    std::optional<ServiceTable>* table;
    bool always;
  };
  Slot slots[] = {
      {kControlPlaneService, &services.control_plane, true},
      {kStateService, &services.state, true},
      {kIdentityService, &services.identity, false},
      {kSecretsService, &services.secrets, false},
      {kEventService, &services.events, false},
      {kPolicyService, &services.policy, false},
      {kBlueprintService, &services.blueprint, false},
      {kClusterService, &services.cluster, false},
  };
  for (auto& s : slots) {
    if (s.table->has_value() && (*s.table)->Service() != s.name) {
      return Unexpected(Errorf("grpcserver: the table for {} is for {}", s.name, (*s.table)->Service()));
    }
  }
  for (auto& s : slots) {
    if (!s.table->has_value()) {
      if (!s.always) continue;
      s.table->emplace(std::string(s.name));
    }
    if (auto st = server.Register(std::move(**s.table)); !st) return st;
  }
  return Ok();
}

}  // namespace qmhub::grpcserver
