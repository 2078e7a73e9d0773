#pragma once

// EtcdClient: the one door through which the cluster components reach etcd.
//
// Mode "embedded" runs a single etcd member as a supervised child process
// (the `etcd` program, a one-member cluster of its own, stopped with the
// client and killed by the kernel should the server die) and talks to it
// over a loopback channel; mode "external" dials an existing etcd cluster
// and refreshes its endpoint list from the member list. Both speak the etcd
// v3 gRPC API. Over plain key-value access the client adds lease
// keep-alives with a failure counter, maps etcd's lease-not-found error onto
// kErrEtcdLeaseNotFound, and refuses every operation outside its started
// state.
//
// The wire types stay inside the component: callers see the small value
// types below.
//
// Threads: one keep-alive task per KeepAlive call and, in external mode, one
// endpoint-refresh task; all end in Stop. Operations may be called from any
// thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/errors.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::cluster {

inline constexpr std::string_view kModeEmbedded = "embedded";
inline constexpr std::string_view kModeExternal = "external";

inline constexpr Duration kDefaultEtcdLeaseTTL = 15 * kSecond;
inline constexpr Duration kDefaultDialTimeout = 5 * kSecond;
inline constexpr Duration kDefaultAutoSyncInterval = 5 * kMinute;
inline constexpr Duration kDefaultStartTimeout = 30 * kSecond;

// What one request of an API caller (a REST route, a ClusterService call)
// may spend waiting on etcd in all: reads 3 s, writes 10 s. A stalled etcd
// then answers the caller 503 / Unavailable with EtcdTimeoutText instead of
// holding a request thread until etcd comes back.
inline constexpr Duration kAPIReadDeadline = 3 * kSecond;
inline constexpr Duration kAPIWriteDeadline = 10 * kSecond;
// "cluster: etcd did not answer within 3s".
std::string EtcdTimeoutText(Duration budget);

// TLS towards external endpoints ("https://" URLs). Empty fields use the
// system's trust store and no client certificate.
struct EtcdTLS {
  std::string CACertPEM;
  std::string CertPEM;
  std::string KeyPEM;
};

struct EtcdConfig {
  std::string Mode;  // "embedded" or "external"
  // External: client URLs of the etcd cluster.
  std::vector<std::string> Endpoints;
  // Embedded: the member's name, data directory and URLs (listened on and
  // advertised alike).
  std::string Name;
  std::string DataDir;
  std::vector<std::string> ClientURLs;
  std::vector<std::string> PeerURLs;
  // Zero or negative: the defaults above.
  Duration LeaseTTL{0};
  Duration DialTimeout{0};
  // External: how often the endpoint list is refreshed from the members'
  // advertised client URLs (only those that answer from here are taken; when
  // none does, or later every one fails, the configured endpoints are the
  // list again). Zero: never, the configured endpoints stay the list;
  // negative: the default.
  Duration AutoSyncInterval = kDefaultAutoSyncInterval;
  Duration StartTimeout{0};
  std::optional<EtcdTLS> TLS;
  logging::Logger Logger;
  // Embedded: the etcd program, looked up on PATH when it has no "/".
  std::string Program = "etcd";
};

// ---- values the operations hand out ----

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct GetResult {
  int64_t revision = 0;  // the store's revision when the range was read
  std::vector<KeyValue> kvs;
  bool more = false;
  int64_t count = 0;
};

struct PutResult {
  int64_t revision = 0;
  std::optional<KeyValue> prev_kv;
};

struct DeleteResult {
  int64_t revision = 0;
  int64_t deleted = 0;
  std::vector<KeyValue> prev_kvs;
};

enum class SortTarget { kKey, kVersion, kCreate, kMod, kValue };
enum class SortOrder { kNone, kAscend, kDescend };

// The options of an etcd v3 request; each operation reads the ones that
// apply to it.
struct OpOptions {
  bool prefix = false;   // range/delete/watch: every key under key
  int64_t lease = 0;     // put: attach this lease
  bool prev_kv = false;  // put/delete: return it; watch: in events
  int64_t revision = 0;  // get: read at; watch: start at (0: now)
  int64_t limit = 0;     // get
  SortTarget sort_target = SortTarget::kKey;
  SortOrder sort_order = SortOrder::kNone;
  int64_t max_create_revision = 0;  // get: only keys created at or before
};

struct WatchEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;
  std::optional<KeyValue> prev_kv;
};

struct WatchResponse {
  int64_t revision = 0;
  std::vector<WatchEvent> events;
  // The watch ended on the server's side (compaction, an error); no response
  // follows.
  bool canceled = false;
  std::string cancel_reason;
  int64_t compact_revision = 0;
};

// A watch over a key or prefix. Next blocks until a response arrives and
// returns nullopt once the watch has ended: its context ended, Cancel was
// called, the client stopped, or the connection failed (a response marked
// canceled then comes first, with the cause as cancel_reason).
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  virtual std::optional<WatchResponse> Next() = 0;
  // Ends the watch; a blocked Next returns.
  virtual void Cancel() = 0;
};

// ---- transactions ----

struct Compare {
  enum class Target { kVersion, kCreate, kMod, kValue, kLease };
  enum class Result { kEqual, kGreater, kLess, kNotEqual };
  std::string key;
  Target target = Target::kMod;
  Result result = Result::kEqual;
  int64_t number = 0;  // version, revision or lease
  std::string value;   // for kValue

  static Compare CreateRevision(std::string key, Result r, int64_t rev);
  static Compare ModRevision(std::string key, Result r, int64_t rev);
  static Compare Version(std::string key, Result r, int64_t version);
  static Compare Value(std::string key, Result r, std::string value);
};

struct Op {
  enum class Kind { kGet, kPut, kDelete };
  Kind kind = Kind::kGet;
  std::string key;
  std::string value;
  OpOptions options;

  static Op Get(std::string key, OpOptions opts = {});
  static Op Put(std::string key, std::string value, OpOptions opts = {});
  static Op Delete(std::string key, OpOptions opts = {});
};

// One answer per operation of the branch that ran, in order.
struct OpResult {
  Op::Kind kind = Op::Kind::kGet;
  GetResult get;
  PutResult put;
  DeleteResult del;
};

struct TxnResult {
  bool succeeded = false;
  int64_t revision = 0;
  std::vector<OpResult> responses;
};

class EtcdClient;

// If(compares...).Then(ops...).Else(ops...).Commit(). Commit errors are the
// call's own (cancellation, the connection), never translated.
class TxnBuilder {
 public:
  TxnBuilder& If(std::vector<Compare> compares);
  TxnBuilder& Then(std::vector<Op> ops);
  TxnBuilder& Else(std::vector<Op> ops);
  Result<TxnResult> Commit();

 private:
  friend class EtcdClient;
  TxnBuilder(const EtcdClient* client, Context ctx) : client_(client), ctx_(std::move(ctx)) {}
  const EtcdClient* client_;
  Context ctx_;
  std::vector<Compare> compares_;
  std::vector<Op> then_;
  std::vector<Op> else_;
};

// A keep-alive started by KeepAliveSession. Stop ends it (on_end is not
// called for an end asked for); Done tells whether it has ended.
class KeepAliveHandle {
 public:
  virtual ~KeepAliveHandle() = default;
  virtual void Stop() = 0;
  virtual bool Done() const = 0;
};

class EtcdClient {
 public:
  // Applies the defaults and validates; every failure wraps
  // kErrInvalidConfig.
  static Result<std::unique_ptr<EtcdClient>> New(EtcdConfig config);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // new -> started. Embedded: starts the member and waits until it answers
  // a status request on its first client URL. External: makes the channels
  // and probes the first endpoint. Failures wrap kErrEtcdUnavailable (or
  // are the context's own error) and leave the client new.
  Status Start(const Context& ctx);
  // Ends every keep-alive and watch quietly, closes the channels and, in
  // embedded mode, stops the member (SIGTERM, SIGKILL at StartTimeout).
  // Always ends stopped; returns the member's stop failure.
  Status Stop(const Context& ctx);

  // kErrNotStarted unless started.
  Status Client() const;
  bool Started() const { return lifecycle_.Running(); }
  const EtcdConfig& config() const { return config_; }
  // The client URLs in use (embedded: the member's; external: the current
  // endpoint list).
  std::vector<std::string> Endpoints() const;
  // Embedded: the member's pid while it runs, else 0.
  int MemberPid() const;

  // ttl <= 0: the configured LeaseTTL. Sent in whole seconds, the fraction
  // cut off.
  Result<int64_t> GrantLease(const Context& ctx, Duration ttl);
  // Renews the lease until this client stops, whatever the caller does. A
  // renewal stream that ends while the client runs (the lease expired, was
  // revoked, or etcd did not answer within the TTL) adds one to
  // KeepAliveFailures and logs a warning.
  Status KeepAlive(int64_t lease_id);
  // The same renewal for a caller that watches the lease itself (the
  // election session): on_end runs once on the renewal task when the
  // stream ends while neither the handle nor the client was stopped; no
  // failure is counted.
  Result<std::shared_ptr<KeepAliveHandle>> KeepAliveSession(int64_t lease_id,
                                                            std::function<void()> on_end);
  int64_t KeepAliveFailures() const { return keepalive_failures_.load(); }
  // An unknown lease counts as revoked.
  Status RevokeLease(const Context& ctx, int64_t lease_id);
  // The remaining and granted TTL of a lease, in seconds (-1 remaining:
  // the lease does not exist).
  struct LeaseTTL {
    int64_t ttl = 0;
    int64_t granted_ttl = 0;
  };
  Result<LeaseTTL> TimeToLive(const Context& ctx, int64_t lease_id);

  Result<PutResult> Put(const Context& ctx, std::string_view key, std::string_view value,
                        const OpOptions& opts = {});
  Result<GetResult> Get(const Context& ctx, std::string_view key, const OpOptions& opts = {});
  Result<DeleteResult> Delete(const Context& ctx, std::string_view key, const OpOptions& opts = {});
  // The stream lives until ctx ends, Cancel, or Stop. A watch from now
  // (opts.revision 0) returns once the server has created it, so every
  // change made after Watch returns is delivered. Only error:
  // kErrNotStarted.
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, std::string_view key,
                                             const OpOptions& opts = {});
  // Only error: kErrNotStarted.
  Result<TxnBuilder> Txn(const Context& ctx);

  struct Impl;

 private:
  friend class TxnBuilder;
  explicit EtcdClient(EtcdConfig config);
  // Under the mutex, so an operation that arrives during Start or Stop
  // waits for its outcome.
  Status checkRunning() const;
  // One refresh of the external endpoint list (the sync task).
  void refreshEndpoints(const Context& worker);
  Result<TxnResult> commitTxn(const Context& ctx, const TxnBuilder& txn) const;
  Status keepAlive(int64_t lease_id, bool count, std::function<void()> on_end,
                   std::shared_ptr<KeepAliveHandle>* handle);

  EtcdConfig config_;
  logging::Logger log_;
  Lifecycle lifecycle_;
  std::atomic<int64_t> keepalive_failures_{0};
  std::unique_ptr<Impl> impl_;
};

// The error translation every operation applies: cancellation and deadline
// errors unchanged, etcd's lease-not-found (or any NotFound status) becomes
// kErrEtcdLeaseNotFound, everything else unchanged.
Error TranslateError(const Error& err);

// The validation of New, on a configuration with its defaults applied.
Status ValidateEtcdConfig(const EtcdConfig& config);
// The configuration with its defaults applied.
EtcdConfig WithDefaults(EtcdConfig config);

// The lower-case hexadecimal form of a lease id, as etcd's tools print it.
std::string LeaseHex(int64_t lease_id);

}  // namespace qmhub::cluster
