#pragma once

// The vocabulary of a gRPC call as the server's own code sees it, without any
// gRPC or protobuf header: status codes and statuses, the kind of a call, the
// caller's metadata and peer, and where those travel in a request Context.
//
// Domain services, interceptors and the HTTP side of the authentication chain
// (which fills the same Context values for HTTP requests) include only this.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::grpcserver {

// The gRPC status codes, with their wire numbers.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "Canceled", "InvalidArgument", "PermissionDenied", ...: the label of a
// code in metrics and logs. A number outside the table gives "Code(<n>)".
std::string CodeName(Code code);
// "OK", "CANCELLED", "INVALID_ARGUMENT", "PERMISSION_DENIED", ...: the
// protocol's own spelling, as the probe prints it.
std::string CodeWireName(Code code);

// The outcome of a call: a code and a message. Default-constructed it is OK.
class RpcStatus {
 public:
  RpcStatus() = default;
  RpcStatus(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  bool ok() const { return code_ == Code::kOK; }

  // "OK", or "<WIRE NAME>: <message>".
  std::string ToString() const;

 private:
  Code code_ = Code::kOK;
  std::string message_;
};

// What a unary handler returns: the response, or the status that ends the call.
template <class T>
using RpcResult = std::expected<T, RpcStatus>;

inline std::unexpected<RpcStatus> RpcError(Code code, std::string message) {
  return std::unexpected<RpcStatus>(RpcStatus(code, std::move(message)));
}

// The answer of an RPC that the running service does not provide:
// Unimplemented "method <rpc> not implemented".
RpcStatus NotImplemented(std::string_view rpc);

// The status for a Context that has ended: Canceled "context canceled" or
// DeadlineExceeded "context deadline exceeded"; OK while it runs.
RpcStatus FromContextError(const Context& ctx);

// The shape of a call: whether the client and the server send streams.
enum class CallKind {
  kUnary,
  kServerStreaming,
  kClientStreaming,
  kBidiStreaming,
};
inline bool IsServerStream(CallKind k) {
  return k == CallKind::kServerStreaming || k == CallKind::kBidiStreaming;
}
inline bool IsClientStream(CallKind k) {
  return k == CallKind::kClientStreaming || k == CallKind::kBidiStreaming;
}
// "unary", "server-streaming", "client-streaming", "bidi-streaming".
std::string_view CallKindName(CallKind k);

// The caller's metadata in arrival order; keys are lower case. Values of keys
// ending in "-bin" are the decoded bytes.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The first value of key (compared as given; keys arrive lower case).
const std::string* FirstValue(const Metadata& md, std::string_view key);

// The other end of a call.
struct Peer {
  // "host:port" ("127.0.0.1:43210", "[::1]:43210"), a socket path for a Unix
  // socket, empty when unknown.
  std::string address;
  // The transport's own form of the address ("ipv4:127.0.0.1:43210").
  std::string uri;
  // The call came over TLS.
  bool tls = false;
  // The client's certificate (PEM) and the chain it presented, when it
  // presented one.
  std::string cert_pem;
  std::string cert_chain_pem;
  // The certificate was checked against the listener's client CA (the
  // listener demands and verifies client certificates).
  bool cert_verified = false;
};

// The Context values of a call. The serving layer puts both into the Context
// of every call it admits, before the first interceptor runs.
Context WithIncomingMetadata(const Context& ctx, Metadata md);
// The metadata ctx carries, or null.
const Metadata* IncomingMetadataFromContext(const Context& ctx);
Context WithPeer(const Context& ctx, Peer peer);

// Work that an interceptor leaves to the call's handler, so that the handler
// makes its writes in its own first commit (the authorisation decision's
// audit entry in ExecuteCommand's job and command). Only a call whose
// handler takes such work (ServiceTable::TakesLeftWork) has a place for it;
// what the handler has not taken is done by the serving layer on the
// handler's thread before the call's first message or its status, whichever
// comes first. Each piece runs once, with a context that is not cancelled
// (the call's own, once the handler has it).
using LeftWork = std::function<void(const Context& ctx)>;
// Leaves fn to the call of ctx: true. False when the call has no place for
// it: the caller does it itself.
bool LeaveToHandler(const Context& ctx, LeftWork fn);
// Takes what was left to the call of ctx so far (none: empty); the taker
// runs each piece once.
std::vector<LeftWork> TakeLeftWork(const Context& ctx);

namespace detail {
// Where a call's left work waits; the serving layer makes one for each call
// whose handler takes such work.
struct LeftWorkPlace {
  // What waits now, taken (none: empty).
  std::vector<LeftWork> Take() {
    std::lock_guard lock(mu);
    return std::exchange(work, {});
  }
  std::mutex mu;
  std::vector<LeftWork> work;
};
Context WithLeftWorkPlace(const Context& ctx, std::shared_ptr<LeftWorkPlace> place);
}  // namespace detail
// The peer ctx carries, or null.
const Peer* PeerFromContext(const Context& ctx);

}  // namespace qmhub::grpcserver
