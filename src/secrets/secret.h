#pragma once

// The shared vocabulary of the secrets component: the secret record, the
// request and answer records of the backend operations, the backend contract
// with its capabilities, the cache contract, the masking of payloads and the
// deep copy.
//
// A payload is a map of text to JSON value (kit's Dynamic: text, numbers,
// booleans, null, nested objects and arrays). An absent map and an empty one
// are kept apart: absent stays absent through masking and copying.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/time.h"
#include "secrets/errors.h"
#include "secrets/lease.h"

namespace qmhub::secrets {

using Value = Dynamic;
using DataMap = Dynamic::Map;

struct Secret {
  std::string Path{};
  std::optional<DataMap> Data{};
  std::optional<StringMap> Metadata{};
  uint64_t Version = 0;
  std::string LeaseID{};
  qmhub::Duration LeaseDuration{0};
  bool Renewable = false;
  Time CreatedAt{};
  Time UpdatedAt{};

  // True exactly when LeaseID is set.
  bool IsDynamic() const { return !LeaseID.empty(); }
  // A copy whose Data is masked (maskMap) and whose Metadata is kept.
  Secret MaskForLog() const;
  // A deep copy: changing it never changes this record.
  Secret Clone() const;

  friend bool operator==(const Secret&, const Secret&) = default;
};

// The JSON form: "path", "data" (left out when empty), "metadata" (left out
// when empty), "version" (left out when 0), "lease_id" (left out when empty),
// "lease_duration" in integer nanoseconds (left out when 0), "renewable"
// (left out when false), "created_at" and "updated_at" (always).
void WriteJSON(JsonWriter& w, const Secret& s);
std::string ToJSON(const Secret& s);
// Reads the JSON form back; every payload number reads as a float.
Result<Secret> ParseSecretJSON(std::string_view text);
// The same for JSON this process wrote itself (ToJSON), read in one pass.
Result<Secret> ParseOwnSecretJSON(std::string_view text);

// The form of a secret path that every backend holds a write to: no "."
// or ".." segment, no "/" inside one segment, and no control character (a
// byte below 0x20, such as NUL or a line feed, or DEL). The error names
// what was checked: "<what>: segment %q is not allowed" or "<what>: control
// character in %q", the segment quoted as caller text; the backend adds its
// own prefix.
Status CheckPathSegment(std::string_view what, std::string_view segment);
// Every "/"-separated segment of path, in order.
Status CheckPath(std::string_view what, std::string_view path);

// Same keys, every leaf replaced by "***"; objects and arrays keep their
// shape. Absent in, absent out.
std::optional<DataMap> maskMap(const std::optional<DataMap>& m);
DataMap maskMap(const DataMap& m);
Value maskValue(const Value& v);
// A deep copy of a payload. Absent in, absent out.
std::optional<DataMap> cloneAnyMap(const std::optional<DataMap>& m);
Value cloneAnyValue(const Value& v);

// ---- requests and answers ----

struct GetSecretRequest {
  std::string Path{};
  uint64_t Version = 0;  // 0: the current version
  bool Refresh = false;  // past any cache
};

struct WriteSecretRequest {
  std::string Path{};
  std::optional<DataMap> Data{};
  std::optional<StringMap> Metadata{};
  std::optional<uint64_t> CAS{};  // set: the version the secret must have now
};

struct ListSecretsRequest {
  std::string Prefix{};
  int Limit = 0;       // 0: the backend's choice
  std::string Cursor{};  // empty: from the start
};

struct ListEntry {
  std::string Path{};
  uint64_t Version = 0;
  std::optional<StringMap> Metadata{};
  Time UpdatedAt{};

  friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

// "path", "version" (left out when 0), "metadata" (left out when empty),
// "updated_at".
void WriteJSON(JsonWriter& w, const ListEntry& e);

struct ListSecretsResponse {
  std::vector<ListEntry> Entries{};
  std::string NextCursor{};  // empty: no more entries
};

struct DeleteSecretRequest {
  std::string Path{};
  uint64_t Version = 0;
  bool Destroy = false;
};

struct IssueDynamicSecretRequest {
  std::string Path{};
  std::string Role{};
  qmhub::Duration TTL{0};
  qmhub::Duration MaxTTL{0};
  std::optional<DataMap> Params{};
};

struct RenewLeaseRequest {
  std::string LeaseID{};
  qmhub::Duration Increment{0};  // 0: the backend's default
};

struct RevokeLeaseRequest {
  std::string LeaseID{};
  bool Force = false;
};

// ---- capabilities ----

enum class BackendCapability : uint8_t {
  kKV = 1,
  kList = 2,
  kDynamic = 3,
  kLeaseRenew = 4,
  kLeaseRevoke = 5,
  kTransit = 6,
};

// "kv", "list", "dynamic", "lease_renew", "lease_revoke", "transit";
// any other code "unknown".
std::string_view String(BackendCapability c);

// ---- the backend contract ----

// A backend gets the full path the caller gave and reports failures by
// wrapping the sentinels of errors.h: a missing secret kErrSecretNotFound, a
// missing lease kErrLeaseNotFound, an expired one kErrLeaseExpired, one that
// cannot be renewed kErrLeaseNotRenewable, anything before Start or after
// Stop kErrBackendNotStarted, an unsupported operation, a malformed request,
// a check-and-set mismatch and a refusal by a remote service
// kErrInvalidBackend.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual std::vector<BackendCapability> Capabilities() const = 0;
  virtual Status DeleteSecret(const Context& ctx, const DeleteSecretRequest& req) = 0;
  virtual Result<Secret> GetSecret(const Context& ctx, const GetSecretRequest& req) = 0;
  virtual Status Health(const Context& ctx) = 0;
  virtual Result<Secret> IssueDynamicSecret(const Context& ctx,
                                            const IssueDynamicSecretRequest& req) = 0;
  virtual Result<ListSecretsResponse> ListSecrets(const Context& ctx,
                                                  const ListSecretsRequest& req) = 0;
  virtual std::string Name() const = 0;
  virtual Result<LeaseInfo> RenewLease(const Context& ctx, const RenewLeaseRequest& req) = 0;
  virtual Status RevokeLease(const Context& ctx, const RevokeLeaseRequest& req) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
  virtual Result<Secret> WriteSecret(const Context& ctx, const WriteSecretRequest& req) = 0;
};

// Whether caps holds c.
bool HasCapability(const std::vector<BackendCapability>& caps, BackendCapability c);

// ---- the cache contract ----

struct CacheStats {
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t Evictions = 0;
  uint64_t Expired = 0;
  int64_t Entries = 0;
  int64_t MemoryBytes = 0;

  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

// "hits", "misses", "evictions", "expired", "entries", "memory_bytes".
void WriteJSON(JsonWriter& w, const CacheStats& s);

class Cache {
 public:
  virtual ~Cache() = default;
  virtual std::optional<Secret> Get(std::string_view path) = 0;
  virtual void InvalidatePath(std::string_view path) = 0;
  virtual void InvalidatePrefix(std::string_view prefix) = 0;
  virtual void Put(std::string_view path, const Secret& secret) = 0;
  virtual CacheStats Stats() = 0;
};

// Finds nothing and remembers nothing.
class NoopCache final : public Cache {
 public:
  std::optional<Secret> Get(std::string_view) override { return std::nullopt; }
  void InvalidatePath(std::string_view) override {}
  void InvalidatePrefix(std::string_view) override {}
  void Put(std::string_view, const Secret&) override {}
  CacheStats Stats() override { return {}; }
};

}  // namespace qmhub::secrets
