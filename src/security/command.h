#pragma once

// The signed command message that the server sends to an agent, its JSON
// form, the canonical byte form the signature covers, and HMAC-SHA256.
//
// JSON members, in this order (omitted members in brackets):
//   message_id, principal, command, [args], [env], [working_dir], [user],
//   timeout_seconds, signature
// args is left out when empty, env when empty, working_dir and user when
// empty text.
//
// Canonical form: labelled members in a fixed order, texts as raw bytes,
// numbers as unsigned 32-bit big-endian:
//   "MessageID:" id  "\nPrincipal:" p  "\nCommand:" c  "\nWorkingDir:" d
//   "\nUser:" u  "\nTimeoutSeconds:" u32(low 32 bits of the timeout)
//   "\nArgs:" u32(count) { u32(len) bytes }...
//   "\nEnv:" u32(count) { u32(len) key u32(len) value }...  keys in byte order
// The signature member is not covered. Empty members keep their label.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

struct evp_mac_ctx_st;

namespace qmhub::security {

struct CommandRequest {
  std::string message_id;
  std::string principal;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string working_dir;
  std::string user;
  int64_t timeout_seconds = 0;
  std::string signature;

  bool operator==(const CommandRequest&) const = default;
};

// The bytes the signature covers.
std::string CanonicalForm(const CommandRequest& req);

// The wire JSON of the message.
std::string MarshalCommandRequest(const CommandRequest& req);
// Reads the wire JSON. Unknown members are ignored and null reads as absent;
// a member of the wrong type fails. Errors read "security: decode command:
// <reason>".
Result<CommandRequest> UnmarshalCommandRequest(std::string_view json);

// HMAC-SHA256 under one key. Sum may be called from any number of threads at
// once. The empty key is a key like any other.
class HmacSha256 {
 public:
  static constexpr size_t kSize = 32;
  using Digest = std::array<uint8_t, kSize>;

  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  Digest Sum(std::string_view data) const;

 private:
  evp_mac_ctx_st* keyed_ = nullptr;  // keyed once; every Sum works on a copy
};

// The lower-case hex HMAC-SHA256 of the request's canonical form under key
// (raw key bytes). The request's own signature is ignored.
std::string ComputeHMAC(std::string_view key, const CommandRequest& req);

}  // namespace qmhub::security
