/*
 * Turns status codes into text and carries a call's metadata, peer and left work inside a Context.
 * The keys defined here are the only link between a writer such as WithPeer and its reader
 * PeerFromContext, so both must use the same one. Left work differs from the other two: the
 * Context holds a shared pointer to a locked list, which WithLeftWorkPlace puts there,
 * LeaveToHandler appends to and TakeLeftWork empties.
 */
#include "grpcserver/call.h"

#include <array>

#include <fmt/format.h>

namespace qmhub::grpcserver {
namespace {

struct CodeNames {
  const char* name;
  const char* wire;
};

// Indexed by the number of the Code, so the rows must keep the enum's order without gaps: code 5
// reads the sixth row and gives "NotFound" or "NOT_FOUND".
constexpr std::array<CodeNames, 17> kCodeNames = {{
    {"OK", "OK"},
    {"Canceled", "CANCELLED"},
    {"Unknown", "UNKNOWN"},
    {"InvalidArgument", "INVALID_ARGUMENT"},
    {"DeadlineExceeded", "DEADLINE_EXCEEDED"},
    {"NotFound", "NOT_FOUND"},
    {"AlreadyExists", "ALREADY_EXISTS"},
    {"PermissionDenied", "PERMISSION_DENIED"},
    {"ResourceExhausted", "RESOURCE_EXHAUSTED"},
    {"FailedPrecondition", "FAILED_PRECONDITION"},
    {"Aborted", "ABORTED"},
    {"OutOfRange", "OUT_OF_RANGE"},
    {"Unimplemented", "UNIMPLEMENTED"},
    {"Internal", "INTERNAL"},
    {"Unavailable", "UNAVAILABLE"},
    {"DataLoss", "DATA_LOSS"},
    {"Unauthenticated", "UNAUTHENTICATED"},
}};

const ContextKey<Metadata> kMetadataKey{"grpcserver.metadata"};
const ContextKey<Peer> kPeerKey{"grpcserver.peer"};
const ContextKey<std::shared_ptr<detail::LeftWorkPlace>> kLeftWorkKey{"grpcserver.left_work"};

}  // namespace

std::string CodeName(Code code) {
  // Both bounds are checked because a Code can be cast from any int: 17 gives "Code(17)" and -1
  // gives "Code(-1)" instead of a read outside the table.
  auto n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kCodeNames.size())) return kCodeNames[n].name;
  return fmt::format("Code({})", n);
}

std::string CodeWireName(Code code) {
  auto n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kCodeNames.size())) return kCodeNames[n].wire;
  return fmt::format("CODE_{}", n);
}

std::string RpcStatus::ToString() const {
  if (ok()) return "OK";
  return CodeWireName(code_) + ": " + message_;
}

RpcStatus NotImplemented(std::string_view rpc) {
  return RpcStatus(Code::kUnimplemented, fmt::format("method {} not implemented", rpc));
}

RpcStatus FromContextError(const Context& ctx) {
  Error err = ctx.Err();
  if (err.empty()) return RpcStatus();
  // The deadline is singled out first, because any other error falls through to Canceled.
  if (Is(err, kErrDeadlineExceeded)) return RpcStatus(Code::kDeadlineExceeded, err.message());
  return RpcStatus(Code::kCanceled, err.message());
}

std::string_view CallKindName(CallKind k) {
  switch (k) {
    case CallKind::kUnary:
      return "unary";
    case CallKind::kServerStreaming:
      return "server-streaming";
    case CallKind::kClientStreaming:
      return "client-streaming";
    case CallKind::kBidiStreaming:
      return "bidi-streaming";
  }
  return "unknown";
}

const std::string* FirstValue(const Metadata& md, std::string_view key) {
  for (const auto& [k, v] : md) {
    // Points into md, so the result is good only while md lives and is not changed.
    if (k == key) return &v;
  }
  return nullptr;
}

Context WithIncomingMetadata(const Context& ctx, Metadata md) {
  return WithValue(ctx, kMetadataKey, std::move(md));
}

const Metadata* IncomingMetadataFromContext(const Context& ctx) { return ctx.Value(kMetadataKey); }

Context WithPeer(const Context& ctx, Peer peer) { return WithValue(ctx, kPeerKey, std::move(peer)); }

const Peer* PeerFromContext(const Context& ctx) { return ctx.Value(kPeerKey); }

bool LeaveToHandler(const Context& ctx, LeftWork fn) {
  const auto* place = ctx.Value(kLeftWorkKey);
  // Two ways to have no place: the Context lacks the key, or the key holds an empty pointer.
  if (place == nullptr || *place == nullptr) return false;
  std::lock_guard lock((*place)->mu);
  (*place)->work.push_back(std::move(fn));
  return true;
}

std::vector<LeftWork> TakeLeftWork(const Context& ctx) {
  const auto* place = ctx.Value(kLeftWorkKey);
  if (place == nullptr || *place == nullptr) return {};
  // Take empties the list under its lock, so a second call returns only what was left in between.
  return (*place)->Take();
}

namespace detail {
Context WithLeftWorkPlace(const Context& ctx, std::shared_ptr<LeftWorkPlace> place) {
  return WithValue(ctx, kLeftWorkKey, std::move(place));
}
}  // namespace detail

}  // namespace qmhub::grpcserver
