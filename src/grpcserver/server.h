#pragma once

// The gRPC serving layer: one call gate in front of every service.
//
// Every call that reaches a Server passes one gate. The gate looks the full
// method name up in the tables of the registered services:
//   - a service that is not registered is answered Unimplemented
//     "unknown service <full service name>", a method that a registered
//     service lacks "unknown method <rpc> for service <full service name>";
//     no interceptor runs for either;
//   - every other call runs the interceptor chain, outermost first, and then
//     the service's typed handler, or, for an RPC without a handler, the
//     answer Unimplemented "method <rpc> not implemented".
// Interceptors and handlers run on the server's workers, a bounded set of
// threads that lives as long as the server, and may block (a call holds its
// worker until its handler returns). A call's Context ends
// when the caller cancels, its deadline passes or the call is otherwise
// ended by the transport.
//
// A domain service fills a ServiceTable with typed handlers (its generated
// message header is all it needs besides this one):
//
//   grpcserver::ServiceTable table("quillmar.hub.v1.ControlPlaneService");
//   table.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
//       "ListAgents", [this](const Context& ctx, const v1::ListAgentsRequest& req)
//                         -> grpcserver::RpcResult<v1::ListAgentsResponse> { ... });
//   table.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
//       "ExecuteCommand",
//       [this](const Context& ctx, const v1::ExecuteCommandRequest& req,
//              grpcserver::ServerStream<v1::ExecuteCommandResponse>& out) -> grpcserver::RpcStatus {
//         ...; if (auto st = out.Send(msg); !st) return grpcserver::FromContextError(ctx); ...
//       });
//   server->Register(std::move(table));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "grpcserver/call.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qmhub::grpcserver {

// A stream's send failed because the call has ended (cancelled by the caller,
// past its deadline, or the server is stopping and has ended it).
inline const Sentinel kErrStreamClosed{"grpcserver: stream closed"};
// A queued send found as many messages waiting to be written as it allows.
inline const Sentinel kErrStreamFull{"grpcserver: stream queue full"};
// Register after Start, or Start twice.
inline const Sentinel kErrServerStarted{"grpcserver: server already started"};

namespace detail {

// The end of a server stream whose handler has returned without ending it.
class EndSink {
 public:
  virtual ~EndSink() = default;
  virtual Status SendQueued(const google::protobuf::Message& msg, size_t limit) = 0;
  // last may be null.
  virtual void End(const google::protobuf::Message* last, const RpcStatus& st) = 0;
};

// The sending side of a server stream, implemented by the gate.
class StreamSink {
 public:
  virtual Status Send(const google::protobuf::Message& msg) = 0;
  virtual Status SendLast(const google::protobuf::Message& msg) = 0;
  virtual Status SendAhead(const google::protobuf::Message& msg) = 0;
  virtual Status SendQueued(const google::protobuf::Message& msg, size_t limit) = 0;
  virtual std::shared_ptr<EndSink> Defer() = 0;
  virtual void Cancel() {}

 protected:
  ~StreamSink() = default;
};

using UnaryFn = std::function<RpcStatus(const Context&, const google::protobuf::Message& request,
                                        std::unique_ptr<google::protobuf::Message>& response)>;
using StreamFn = std::function<RpcStatus(const Context&, const google::protobuf::Message& request,
                                         StreamSink& sink)>;

}  // namespace detail

// The end of a server-streaming call that its handler left open when it
// returned (ServerStream::Defer): whoever holds it ends the call, from any
// thread, once; a call whose Context ends first (the caller left, its
// deadline passed, the server is stopping) ends with that Context's status
// instead, and what is done here afterwards does nothing. Copies share the
// one end.
template <class Resp>
class StreamEnd {
 public:
  StreamEnd() = default;
  explicit StreamEnd(std::shared_ptr<detail::EndSink> sink) : sink_(std::move(sink)) {}
  // As ServerStream::SendQueued, until the call has ended.
  Status SendQueued(const Resp& msg, size_t limit) const {
    if (!sink_) return Unexpected(kErrStreamClosed);
    return sink_->SendQueued(msg, limit);
  }
  // Ends the call with its last message and an OK status, in one write,
  // after whatever is queued.
  void Finish(const Resp& last) const {
    if (sink_) sink_->End(&last, RpcStatus());
  }
  // Ends the call with st (and no further message).
  void Finish(const RpcStatus& st) const {
    if (sink_) sink_->End(nullptr, st);
  }

 private:
  std::shared_ptr<detail::EndSink> sink_;
};

// The sending side of a server-streaming call as its handler sees it. Send
// blocks until the message is handed to the transport (flow control), and
// fails with kErrStreamClosed once the call has ended.
template <class Resp>
class ServerStream {
 public:
  explicit ServerStream(detail::StreamSink& sink) : sink_(sink) {}
  Status Send(const Resp& msg) { return sink_.Send(msg); }
  // The stream's last message, for a handler that knows it is (ExecuteCommand
  // with its completion): returns at once, and the message goes out after the
  // handler has returned, with its status: in one write when that is OK (no
  // hand-back to the handler's thread, one write fewer), else the message and
  // then the status. A Send or SendLast after it fails with kErrStreamClosed;
  // the message is dropped when the call ends before the handler returns.
  Status SendLast(const Resp& msg) { return sink_.SendLast(msg); }
  // Hands the message to the transport and returns without waiting for its
  // write, for a handler that has more to do before its next message and
  // does not need to know that this one went out (ExecuteCommand with its
  // command id). The next Send, SendAhead or the call's end waits for that
  // write first; a write that fails makes the next Send fail.
  Status SendAhead(const Resp& msg) { return sink_.SendAhead(msg); }
  // Queues the message behind the ones not yet written and returns at once,
  // from any thread, while the handler runs: the transport takes the queue
  // in order, one after the other, without the handler's thread. Fails with
  // kErrStreamFull when `limit` messages wait already (the message is not
  // sent), and with kErrStreamClosed once the call has ended, its last
  // message is given or the handler has returned. Whatever the handler
  // sends next (Send, SendLast, its status) goes out after the queue. The
  // handler sends its first message itself, which does the work its call's
  // interceptors left to it.
  Status SendQueued(const Resp& msg, size_t limit) { return sink_.SendQueued(msg, limit); }
  // Leaves the call open past the handler's return, for a handler whose
  // answer another thread will have (ExecuteCommand's agent reply): the
  // handler hands the returned end to that thread and returns at once, and
  // its worker goes on to other calls. What the handler returns then is
  // not the call's status; the end's Finish gives it, and the call's
  // Context lives until then. After Defer the handler sends only through
  // the end.
  StreamEnd<Resp> Defer() { return StreamEnd<Resp>(sink_.Defer()); }
  // Ends the call at once, from any thread (the caller sees it cancelled):
  // a Send held up by a caller that reads nothing returns.
  void Cancel() { sink_.Cancel(); }

 private:
  detail::StreamSink& sink_;
};

// The typed handlers of one service, keyed by RPC name. RPCs left out answer
// Unimplemented. Mistakes (an RPC the service does not have, message types or
// a call kind that do not match the schema) are collected and reported by
// Server::Register.
class ServiceTable {
 public:
  // The full service name, "quillmar.hub.v1.ControlPlaneService".
  explicit ServiceTable(std::string service);
  ServiceTable(ServiceTable&&) noexcept;
  ServiceTable& operator=(ServiceTable&&) noexcept;
  ~ServiceTable();

  // fn: (const Context&, const Req&) -> RpcResult<Resp>.
  template <class Req, class Resp, class F>
  ServiceTable& Unary(std::string_view rpc, F&& fn) {
    static_assert(std::is_invocable_r_v<RpcResult<Resp>, F&, const Context&, const Req&>,
                  "a unary handler is (const Context&, const Req&) -> RpcResult<Resp>");
    return addUnary(
        rpc, Req::default_instance(), Resp::default_instance(),
        [fn = std::forward<F>(fn)](const Context& ctx, const google::protobuf::Message& req,
                                   std::unique_ptr<google::protobuf::Message>& out) -> RpcStatus {
          RpcResult<Resp> r = fn(ctx, static_cast<const Req&>(req));
          if (!r) return std::move(r.error());
          out = std::make_unique<Resp>(std::move(*r));
          return RpcStatus();
        });
  }

  // fn: (const Context&, const Req&, ServerStream<Resp>&) -> RpcStatus.
  template <class Req, class Resp, class F>
  ServiceTable& ServerStreaming(std::string_view rpc, F&& fn) {
    static_assert(std::is_invocable_r_v<RpcStatus, F&, const Context&, const Req&,
                                        grpcserver::ServerStream<Resp>&>,
                  "a streaming handler is (const Context&, const Req&, ServerStream<Resp>&) -> "
                  "RpcStatus");
    return addStream(rpc, Req::default_instance(), Resp::default_instance(),
                     [fn = std::forward<F>(fn)](const Context& ctx,
                                                const google::protobuf::Message& req,
                                                detail::StreamSink& sink) -> RpcStatus {
                       grpcserver::ServerStream<Resp> out(sink);
                       return fn(ctx, static_cast<const Req&>(req), out);
                     });
  }

  // The handler of rpc (registered already) takes the work the
  // interceptors leave to it (see LeaveToHandler) into its own writes.
  ServiceTable& TakesLeftWork(std::string_view rpc);

  const std::string& Service() const;

  struct Impl;

 private:
  friend class Server;
  ServiceTable& addUnary(std::string_view rpc, const google::protobuf::Message& request,
                         const google::protobuf::Message& response, detail::UnaryFn fn);
  ServiceTable& addStream(std::string_view rpc, const google::protobuf::Message& request,
                          const google::protobuf::Message& response, detail::StreamFn fn);

  std::unique_ptr<Impl> impl_;
};

// One admitted call as the interceptors see it. Valid for the duration of the
// interceptor's invocation.
class Call {
 public:
  // "/quillmar.hub.v1.ControlPlaneService/ListAgents".
  virtual const std::string& FullMethod() const = 0;
  // "quillmar.hub.v1.ControlPlaneService" and "ListAgents".
  virtual std::string_view Service() const = 0;
  virtual std::string_view Method() const = 0;
  virtual CallKind Kind() const = 0;
  virtual const Metadata& IncomingMetadata() const = 0;
  virtual const Peer& PeerInfo() const = 0;
  // The decoded request of a unary call; null for streams, whose request is
  // read after the interceptors have admitted the call.
  virtual const google::protobuf::Message* Request() const = 0;
  // Adds a trailer to the call's answer (sent with the final status, whatever
  // it is). Keys must be lower case; "-bin" keys carry bytes.
  virtual void SetTrailer(std::string key, std::string value) = 0;
  // fn runs once with the call's final status, just before it is sent:
  // when the chain has returned, or, for a stream its handler left open
  // (ServerStream::Defer), when it ends, on the thread that ends it. What
  // an interceptor does after the whole call (a timer, a hold released)
  // goes here rather than after next returns. fn must not block; the ones
  // registered run last to first.
  virtual void OnEnd(std::function<void(const RpcStatus& st)> fn) = 0;

 protected:
  ~Call() = default;
};

// The rest of the chain behind an interceptor: the next interceptor, or the
// handler. Call it at most once, with the Context the rest should see.
class Next {
 public:
  RpcStatus operator()(const Context& ctx) const;

  struct Chain;
  Next(const Chain* chain, std::size_t index) : chain_(chain), index_(index) {}

 private:
  const Chain* chain_;
  std::size_t index_;
};

// An interceptor sees every admitted call, unary and streaming (Call::Kind
// tells which). It refuses by returning a status without calling next, or
// passes the call on, possibly with a derived Context (a correlation id, a
// principal), and returns what the rest of the chain returned — or anything
// else it likes. For a stream, next returns when its handler has returned,
// which is when the stream ends unless the handler deferred its end: work
// that belongs after the call is given to Call::OnEnd.
// The call's metadata and peer are in ctx as well (IncomingMetadataFromContext,
// PeerFromContext), where code shared with HTTP requests looks for them.
using Interceptor = std::function<RpcStatus(const Context& ctx, Call& call, const Next& next)>;

// Certificate material of a TLS listener that may change while it serves
// (a renewed certificate, a new client CA pool). The listener reads it when
// it starts and then, on each new handshake, checks Generation and reloads
// when it has moved; connections already open keep what they negotiated.
// Both operations are called on the transport's threads and must not block.
class TLSMaterialSource {
 public:
  struct Material {
    // The served chain (leaf first) and its key, PEM.
    std::string cert_chain_pem;
    std::string private_key_pem;
    // CA certificates (PEM) that client certificates are checked against.
    std::string client_ca_pem;
  };
  virtual ~TLSMaterialSource() = default;
  // Changes whenever Current would answer different material.
  virtual uint64_t Generation() const = 0;
  virtual Material Current() const = 0;
};

// Transport security of a listener.
struct TLSOptions {
  // Fixed material, used when source is null.
  std::string cert_chain_pem;
  std::string private_key_pem;
  // CA certificates (PEM) that client certificates are checked against.
  std::string client_ca_pem;
  // Live material; replaces the three fields above when set.
  std::shared_ptr<TLSMaterialSource> source;
  enum class Version {
    kTLS12,
    kTLS13,
  };
  // The oldest protocol version a client may negotiate. TLS 1.3 is enforced
  // by the listener's own accept loop (a ClientHello that does not offer it
  // is answered with a protocol_version alert), so it needs listener_fds.
  Version min_version = Version::kTLS12;
  enum class ClientAuth {
    kNone,              // no client certificate asked for
    kRequest,           // asked for, not required, not verified
    kRequireAndVerify,  // demanded and verified against the client CAs
    kRequireAny,        // demanded, not verified
    kVerifyIfGiven,     // asked for, not required, verified when given
  };
  ClientAuth client_auth = ClientAuth::kNone;
};

// The concurrent streams one connection may have open, advertised to every
// client in the server's SETTINGS; a stream past it is refused.
inline constexpr int kMaxConcurrentStreams = 100;
// The most threads that run interceptors and handlers (a call holds one for
// as long as its handler runs: a server stream for its whole life, unless
// its handler defers its end), started as the load asks for them and kept.
// Server streams may be open for all but kUnaryWorkers of them (an eighth of
// a smaller pool), which are left for the unary calls. Fewer when the
// process may not create that many threads (RLIMIT_NPROC): half of those it
// still may.
inline constexpr int kUnaryWorkers = 64;
inline constexpr int kMaxWorkers = 1024 + kUnaryWorkers;

struct ServerOptions {
  // "host:port"; port 0 picks a free one (see Server::Port). With
  // listener_fds it only names the listener in log lines.
  std::string listen_addr;
  // Bound, listening TCP sockets to serve instead of binding listen_addr
  // (one or more, e.g. an IPv4 and an IPv6-only socket on one port). A
  // server that New returned owns them and closes them when it stops, also
  // when it was never started. The TLS settings apply to connections accepted
  // on them as well.
  std::vector<int> listener_fds;
  // Plain TCP when absent.
  std::optional<TLSOptions> tls;
  // Outermost first; the same chain for unary and streaming calls.
  std::vector<Interceptor> interceptors;
  logging::Logger logger;
  // Largest request the server accepts; 0: the library default (4 MiB).
  int max_receive_message_bytes = 0;
  // After the stop deadline has passed and the remaining calls are cancelled,
  // how long Stop still waits for handlers to return.
  std::chrono::nanoseconds handler_drain = std::chrono::seconds(5);
  // The most threads that run interceptors and handlers; 0: kMaxWorkers.
  // A server stream past its share of them is answered ResourceExhausted; a
  // call that finds every one busy waits up to 2 s and is then answered
  // Unavailable.
  int max_workers = 0;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(ServerOptions opts);
  ~Server();  // stops with a zero deadline if still running

  // Registers a service; before Start only. Fails on an unknown service name,
  // a service registered twice and on every mistake the table collected.
  Status Register(ServiceTable table);
  // The registered services, in registration order.
  std::vector<std::string> Services() const;

  // Binds the listener and starts serving. Effective once.
  Status Start();
  // The bound port (after Start); with listener_fds, the first socket's.
  int Port() const;

  // Graceful stop: refuses new calls at once and tells every server stream to
  // end (their Contexts are cancelled), lets the other calls finish until the
  // timeout has passed, then cancels what is left and waits for the handlers
  // (at most handler_drain; a handler that ignores its cancelled Context is
  // then left to finish on its own, and the server's state with it). Effective
  // once; safe to call from any thread except a handler's.
  void Stop(std::chrono::nanoseconds timeout);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The full service names of the API listener, in the order they are registered.
inline constexpr std::string_view kControlPlaneService = "quillmar.hub.v1.ControlPlaneService";
inline constexpr std::string_view kStateService = "quillmar.hub.v1.StateService";
inline constexpr std::string_view kIdentityService = "quillmar.hub.v1.IdentityService";
inline constexpr std::string_view kSecretsService = "quillmar.hub.v1.SecretsService";
inline constexpr std::string_view kEventService = "quillmar.hub.v1.EventService";
inline constexpr std::string_view kPolicyService = "quillmar.hub.v1.PolicyService";
inline constexpr std::string_view kBlueprintService = "quillmar.hub.v1.BlueprintService";
inline constexpr std::string_view kClusterService = "quillmar.hub.v1.ClusterService";
inline constexpr std::string_view kCoordinationService = "quillmar.hub.v1.CoordinationService";

// The services of the API listener. The control plane and the state service
// are always registered (an absent table registers the service with no
// handlers, so each of its RPCs answers Unimplemented); each of the others
// only when its part runs, that is when its table is given.
struct APIServices {
  std::optional<ServiceTable> control_plane;
  std::optional<ServiceTable> state;
  std::optional<ServiceTable> identity;
  std::optional<ServiceTable> secrets;
  std::optional<ServiceTable> events;
  std::optional<ServiceTable> policy;
  std::optional<ServiceTable> blueprint;
  std::optional<ServiceTable> cluster;
};

// Registers the API listener's services in their fixed order: ControlPlane,
// State, Identity, Secrets, Event, Policy, Blueprint, Cluster. A table given
// in the wrong slot is refused.
Status RegisterAPIServices(Server& server, APIServices services);

}  // namespace qmhub::grpcserver
