/*
 * Talks to etcd over gRPC, either to an embedded etcd process it supervises or to external
 * endpoints. Unary calls check that the client is running, build a protobuf request, run it
 * through the shared ChannelSet with failover, and convert the answer or the error. Lease renewals
 * and watches are long-lived streams that reopen themselves on the current channel and report
 * broken channels back to the same set. Start fills the channel set and creates the worker
 * context; Stop cancels that context, joins the background threads, empties the set and then stops
 * the embedded process.
 */
#include "cluster/etcd_client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "config/redact.h"
#include "config/url.h"
#include "etcdserverpb/rpc.grpc.pb.h"
#include "kit/supervisor.h"
#include "kit/text.h"

namespace qmhub::cluster {

namespace pb = ::etcdserverpb;

namespace {

// Marks an error that came from a call answered NotFound, so that the
// translation can tell it by identity.
inline const Sentinel kErrRpcNotFound{"rpc: not found"};

// Searched for anywhere in a message, because the text can arrive behind a prefix or in a response
// body instead of a NotFound status.
constexpr std::string_view kLeaseNotFoundText = "requested lease not found";

// Supplies the code name for rpcError's text. A number outside the known codes is kept, so 42
// becomes "Code(42)".
std::string codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return fmt::format("Code({})", static_cast<int>(code));
  }
}

// The error of a failed call. A call that ended with its context is the
// context's own error; etcd's own errors keep their "etcdserver: " text.
Error rpcError(const grpc::Status& st, const Context& ctx) {
  // Tested before the status, so a caller that cancelled gets its context's error whatever code
  // the transport reported.
  if (ctx.Done()) return ctx.Err();
  std::string msg = st.error_message();
  // An Unavailable status with the text "connection refused" becomes "rpc error: code =
  // Unavailable desc = connection refused".
  if (!msg.starts_with("etcdserver: ")) {
    msg = fmt::format("rpc error: code = {} desc = {}", codeName(st.error_code()), msg);
  }
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) {
    return Error(std::move(msg), {Error(kErrRpcNotFound)});
  }
  // The call's deadline is ctx's: the transport can see it pass a moment
  // before ctx itself turns done.
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Deadline()) {
    return Error(std::move(msg), {Error(kErrDeadlineExceeded)});
  }
  return Error(std::move(msg));
}

// One call's ClientContext, bounded by ctx: its deadline becomes the call's,
// its cancellation cancels the call.
class CallContext {
 public:
  // A gRPC ClientContext serves a single call, so every attempt needs a new CallContext. The
  // second context, used by watches, can cancel the call as well but does not contribute a
  // deadline.
  explicit CallContext(const Context& ctx, const Context* also = nullptr) {
    if (auto left = ctx.Remaining()) {
      // A deadline that has already passed is clamped to now, so the call fails with a deadline
      // error. The remaining time is added to the system clock because gRPC takes an absolute
      // time.
      auto d = std::max(*left, std::chrono::nanoseconds(0));
      cc_.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
    }
    // The callbacks capture this, so the object must stay at one address until the destructor has
    // dropped both registrations.
    reg_ = ctx.OnDone([this] { cc_.TryCancel(); });
    if (also != nullptr) also_reg_ = also->OnDone([this] { cc_.TryCancel(); });
  }
  ~CallContext() {
    // Unregister before the ClientContext goes away.
    reg_ = Context::Registration();
    also_reg_ = Context::Registration();
  }
  grpc::ClientContext* get() { return &cc_; }
  void Cancel() { cc_.TryCancel(); }

 private:
  grpc::ClientContext cc_;
  Context::Registration reg_;
  Context::Registration also_reg_;
};

std::string toBytes(std::string_view s) { return std::string(s); }

// The end of a prefix range: the prefix with its last byte below 0xff raised
// by one and the rest dropped; "\0" (every key) when there is none.
std::string prefixEnd(std::string_view key) {
  // "jobs/" gives "jobs0", since '0' is the byte after '/'. "a" followed by 0xff gives "b": the
  // 0xff cannot be raised and is dropped.
  std::string end(key);
  for (int i = static_cast<int>(end.size()) - 1; i >= 0; --i) {
    // Unsigned on purpose: where char is signed, 0xff would read as -1, pass the test below and
    // wrap to zero.
    auto c = static_cast<unsigned char>(end[i]);
    if (c < 0xff) {
      end[i] = static_cast<char>(c + 1);
      end.resize(i + 1);
      return end;
    }
  }
  return std::string(1, '\0');
}

KeyValue fromPB(const mvccpb::KeyValue& kv) {
  // Filled by position, so the order must match the fields of KeyValue. Several are integers, and
  // the compiler would not notice two of them swapped.
  return KeyValue{kv.key(),          kv.value(),   kv.create_revision(),
                  kv.mod_revision(), kv.version(), kv.lease()};
}

pb::RangeRequest rangeRequest(std::string_view key, const OpOptions& o) {
  pb::RangeRequest r;
  r.set_key(toBytes(key));
  if (o.prefix) r.set_range_end(prefixEnd(key));
  // Options left at zero are sent as zero, which etcd reads as the latest revision, no limit and
  // no create-revision filter.
  r.set_revision(o.revision);
  r.set_limit(o.limit);
  // Cast by number: the values of SortTarget and SortOrder must stay equal to those in etcd's
  // protocol.
  r.set_sort_target(static_cast<pb::RangeRequest::SortTarget>(o.sort_target));
  r.set_sort_order(static_cast<pb::RangeRequest::SortOrder>(o.sort_order));
  r.set_max_create_revision(o.max_create_revision);
  return r;
}

pb::PutRequest putRequest(std::string_view key, std::string_view value, const OpOptions& o) {
  pb::PutRequest r;
  r.set_key(toBytes(key));
  r.set_value(toBytes(value));
  r.set_lease(o.lease);
  r.set_prev_kv(o.prev_kv);
  return r;
}

pb::DeleteRangeRequest deleteRequest(std::string_view key, const OpOptions& o) {
  pb::DeleteRangeRequest r;
  r.set_key(toBytes(key));
  if (o.prefix) r.set_range_end(prefixEnd(key));
  r.set_prev_kv(o.prev_kv);
  return r;
}

GetResult fromPB(const pb::RangeResponse& r) {
  GetResult out;
  // The revision of the whole store when it answered, not of a key. The election starts its watch
  // from it.
  out.revision = r.header().revision();
  out.more = r.more();
  out.count = r.count();
  out.kvs.reserve(r.kvs_size());
  for (const auto& kv : r.kvs()) out.kvs.push_back(fromPB(kv));
  return out;
}

PutResult fromPB(const pb::PutResponse& r) {
  PutResult out;
  out.revision = r.header().revision();
  // Left empty unless the previous value was requested and the key existed before.
  if (r.has_prev_kv()) out.prev_kv = fromPB(r.prev_kv());
  return out;
}

DeleteResult fromPB(const pb::DeleteRangeResponse& r) {
  DeleteResult out;
  out.revision = r.header().revision();
  out.deleted = r.deleted();
  for (const auto& kv : r.prev_kvs()) out.prev_kvs.push_back(fromPB(kv));
  return out;
}

// "host:port" of a URL with a scheme and a host, and whether it is TLS.
struct Target {
  std::string address;
  bool tls = false;
};

Result<Target> urlTarget(std::string_view url) {
  auto u = config::ParseURL(url);
  if (!u) return Unexpected(Errorf("parse {}: {}", Quote(url), u.error()));
  if (u->scheme.empty() || u->host.empty()) {
    return Unexpected(Errorf("invalid url {} (need scheme://host:port)", Quote(url)));
  }
  Target t;
  t.tls = u->scheme == "https" || u->scheme == "unixs";
  std::string host = u->host;
  // A wildcard listen address is reached over loopback.
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  std::string port = u->has_port && !u->port.empty() ? u->port : (t.tls ? "2379" : "2379");
  t.address = host + ":" + port;
  return t;
}

std::shared_ptr<grpc::Channel> newChannel(const Target& t, const std::optional<EtcdTLS>& tls) {
  // Creating a channel does not connect; the first call does. An unreachable address therefore
  // shows up as a failed call and not here.
  grpc::ChannelArguments args;
  // Reconnect quickly: a member that starts, restarts or resumes is used
  // again within a second instead of after the library's long back-off.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Minus one lifts gRPC's default limit on received messages, so a large range result is not
  // refused.
  args.SetMaxReceiveMessageSize(-1);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (t.tls) {
    grpc::SslCredentialsOptions o;
    // Without configured TLS material, an https endpoint is checked against gRPC's default root
    // certificates and no client certificate is presented.
    if (tls) {
      o.pem_root_certs = tls->CACertPEM;
      o.pem_cert_chain = tls->CertPEM;
      o.pem_private_key = tls->KeyPEM;
    }
    creds = grpc::SslCredentials(o);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(t.address, creds, args);
}

Status checkURL(std::string_view url) {
  auto t = urlTarget(url);
  if (!t) return Unexpected(t.error());
  return Ok();
}

}  // namespace

// ---- configuration ----

EtcdConfig WithDefaults(EtcdConfig c) {
  // Zero and negative both mean unset here, unlike the sync interval below, where only a negative
  // value is replaced.
  if (c.LeaseTTL <= Duration::zero()) c.LeaseTTL = kDefaultEtcdLeaseTTL;
  if (c.DialTimeout <= Duration::zero()) c.DialTimeout = kDefaultDialTimeout;
  // Zero is kept: it turns the endpoint refresh off.
  if (c.AutoSyncInterval < Duration::zero()) c.AutoSyncInterval = kDefaultAutoSyncInterval;
  if (c.StartTimeout <= Duration::zero()) c.StartTimeout = kDefaultStartTimeout;
  if (c.Program.empty()) c.Program = "etcd";
  return c;
}

// Checks the fields the chosen mode needs and ignores the other mode's. Listen URLs are parsed
// here; external endpoints are only required to exist and are parsed in Start.
Status ValidateEtcdConfig(const EtcdConfig& c) {
  if (c.Mode == kModeEmbedded) {
    if (c.Name.empty())
      return Unexpected(Errorf("{}: embedded mode requires Name", kErrInvalidConfig));
    if (c.DataDir.empty()) {
      return Unexpected(Errorf("{}: embedded mode requires DataDir", kErrInvalidConfig));
    }
    if (c.ClientURLs.empty()) {
      return Unexpected(Errorf("{}: embedded mode requires ClientURLs", kErrInvalidConfig));
    }
    if (c.PeerURLs.empty()) {
      return Unexpected(Errorf("{}: embedded mode requires PeerURLs", kErrInvalidConfig));
    }
    for (const auto& u : c.ClientURLs) {
      if (auto st = checkURL(u); !st) {
        return Unexpected(Errorf("{}: ClientURLs: {}", kErrInvalidConfig, st.error()));
      }
    }
    for (const auto& u : c.PeerURLs) {
      if (auto st = checkURL(u); !st) {
        return Unexpected(Errorf("{}: PeerURLs: {}", kErrInvalidConfig, st.error()));
      }
    }
    return Ok();
  }
  if (c.Mode == kModeExternal) {
    if (c.Endpoints.empty()) {
      return Unexpected(Errorf("{}: external mode requires Endpoints", kErrInvalidConfig));
    }
    return Ok();
  }
  return Unexpected(Errorf("{}: Mode must be {} or {}, got {}", kErrInvalidConfig,
                           Quote(kModeEmbedded), Quote(kModeExternal), Quote(c.Mode)));
}

// Reduces the different forms of a missing lease to one error that callers can test by identity.
// Context errors pass through first, so a cancelled call is not mistaken for a lost lease.
// Translating an error twice gives the same result.
Error TranslateError(const Error& err) {
  if (err.empty()) return err;
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return err;
  if (Is(err, kErrEtcdLeaseNotFound)) return err;
  if (Is(err, kErrRpcNotFound) || err.message().find(kLeaseNotFoundText) != std::string::npos) {
    return Error(kErrEtcdLeaseNotFound);
  }
  return err;
}

std::string EtcdTimeoutText(Duration budget) {
  return "cluster: etcd did not answer within " + FormatDuration(budget);
}

std::string LeaseHex(int64_t lease_id) {
  // The cast matters for negative ids: -1 prints as sixteen f digits instead of "-1".
  return fmt::format("{:x}", static_cast<uint64_t>(lease_id));
}

// ---- transactions and their parts ----

Compare Compare::CreateRevision(std::string key, Result r, int64_t rev) {
  // All four builders fill the same record, with either the number or the text in use. commitTxn
  // picks between them by target, so the two must agree.
  return Compare{std::move(key), Target::kCreate, r, rev, {}};
}
Compare Compare::ModRevision(std::string key, Result r, int64_t rev) {
  return Compare{std::move(key), Target::kMod, r, rev, {}};
}
Compare Compare::Version(std::string key, Result r, int64_t version) {
  return Compare{std::move(key), Target::kVersion, r, version, {}};
}
Compare Compare::Value(std::string key, Result r, std::string value) {
  return Compare{std::move(key), Target::kValue, r, 0, std::move(value)};
}

Op Op::Get(std::string key, OpOptions opts) { return Op{Kind::kGet, std::move(key), {}, opts}; }
Op Op::Put(std::string key, std::string value, OpOptions opts) {
  return Op{Kind::kPut, std::move(key), std::move(value), opts};
}
Op Op::Delete(std::string key, OpOptions opts) {
  return Op{Kind::kDelete, std::move(key), {}, opts};
}

// Appends, as Then and Else do, so repeated calls add up. etcd takes the Then branch only when
// every comparison holds, and with no comparisons at all it takes that branch too.
TxnBuilder& TxnBuilder::If(std::vector<Compare> compares) {
  for (auto& c : compares) compares_.push_back(std::move(c));
  return *this;
}
TxnBuilder& TxnBuilder::Then(std::vector<Op> ops) {
  for (auto& o : ops) then_.push_back(std::move(o));
  return *this;
}
TxnBuilder& TxnBuilder::Else(std::vector<Op> ops) {
  for (auto& o : ops) else_.push_back(std::move(o));
  return *this;
}
Result<TxnResult> TxnBuilder::Commit() { return client_->commitTxn(ctx_, *this); }

// ---- the client's inner state ----

namespace {

// The handle and the control block of one renewal thread. The thread uses this object through a
// plain pointer, which is valid because the destructor cancels and joins before the members go.
class KeepAliveTask final : public KeepAliveHandle {
 public:
  KeepAliveTask(Context ctx, CancelFunc cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~KeepAliveTask() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Returns once the task has ended (unless called from the task itself),
  // so no end callback runs after it.
  void Stop() override {
    // Set before the cancellation: the thread reads it after waking, and would otherwise take a
    // requested stop for a lost lease and run the end callback.
    stopped_ = true;
    cancel_();
    // Waiting here from the task's own thread would never finish, since done_ is set at the end of
    // that thread.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_.load(); });
  }
  bool Done() const override { return done_.load(); }
  void MarkDone() {
    // Taken so that the change cannot fall between a waiter's test of done_ and its sleep.
    std::lock_guard g(mu_);
    done_ = true;
    cv_.notify_all();
  }

  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace

// Endpoint URLs as logged: without their userinfo.
static std::vector<std::string> shownURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const auto& u : urls) out.push_back(config::detail::RedactURL(u));
  return out;
}

// The endpoints and their channels (external: refreshed by the sync task);
// current is the one calls go to first. Shared with the watches, which may
// outlive the client: after Stop it is empty. A refreshed list that stops
// answering altogether gives way to the configured endpoints again: the
// addresses a cluster advertises need not be reachable from this server.
struct ChannelSet {
  // Guards the two lists, current and failed. The configured list, TLS and log are written by
  // Start before the sync thread exists.
  mutable std::mutex ch_mu;
  // urls[i] names the endpoint behind channels[i], and replaceLocked relies on that pairing. It
  // ends at Stop, which empties channels but leaves urls.
  std::vector<std::string> urls;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  size_t current = 0;
  // The endpoints the client was configured with, and their TLS (external).
  std::vector<std::string> configured;
  std::optional<EtcdTLS> tls;
  logging::Logger log;
  // Channels given up on (failover) since a call last had an answer.
  size_t failed = 0;

  std::shared_ptr<grpc::Channel> channel() const {
    std::lock_guard g(ch_mu);
    // Null tells callers that the client has stopped. Otherwise the returned pointer keeps the
    // channel alive even if a refresh drops it from the list meanwhile.
    if (channels.empty()) return nullptr;
    return channels[current % channels.size()];
  }

  // Runs call on the current channel; on Unavailable tries the other
  // endpoints in turn (external mode has several), and the first that
  // answers becomes the current one. When every endpoint of a refreshed
  // list is unavailable, the configured ones are tried.
  template <class F>
  grpc::Status withFailover(const Context& ctx, F&& call) {
    // The callable may run several times, once per endpoint and again after falling back, so it
    // has to create its CallContext inside. Any code but Unavailable ends the search, since an
    // endpoint that refuses a request has still answered.
    grpc::Status st = tryEach(ctx, call);
    if (st.error_code() != grpc::StatusCode::UNAVAILABLE || ctx.Done()) return st;
    if (!fallBack("every endpoint unavailable")) return st;
    return tryEach(ctx, call);
  }

  // Takes the members' advertised URLs as the list; whether it changed.
  bool setEndpoints(const std::vector<std::string>& new_urls) {
    std::vector<std::string> now;
    {
      std::lock_guard g(ch_mu);
      if (!replaceLocked(new_urls)) return false;
      now = urls;
    }
    // Logged after the lock is released, from a copy taken while it was held.
    log.Info("etcd endpoints refreshed", logging::Strs("endpoints", shownURLs(now)));
    return true;
  }

  // Back to the configured endpoints, unless they are the list already;
  // whether it changed.
  bool fallBack(std::string_view why) {
    std::vector<std::string> now;
    {
      std::lock_guard g(ch_mu);
      // An empty configured list is the embedded case, with nothing to fall back to. Empty
      // channels mean the client has stopped, and replaceLocked would index into them.
      if (configured.empty() || channels.empty() || urls == configured) return false;
      if (!replaceLocked(configured)) return false;
      now = urls;
    }
    log.Info("etcd endpoints back to the configured ones", logging::Str("reason", why),
             logging::Strs("endpoints", shownURLs(now)));
    return true;
  }

  // Moves on from a channel that failed, when it is still the current one;
  // once every channel of a refreshed list has failed, back to the
  // configured endpoints.
  void failover(const std::shared_ptr<grpc::Channel>& failed_channel) {
    bool exhausted = false;
    {
      std::lock_guard g(ch_mu);
      // Several streams can break on one channel at the same moment. Only the first report moves
      // on; the others no longer match the current channel and change nothing.
      if (channels.empty() || channels[current % channels.size()] != failed_channel) return;
      if (channels.size() > 1) current = (current + 1) % channels.size();
      // With three channels the third failure in a row gives 3 >= 3 and triggers the fallback.
      // With a single channel the first failure does.
      exhausted = ++failed >= channels.size();
    }
    // Called after the lock is released, because fallBack takes the same mutex.
    if (exhausted) (void)fallBack("every endpoint failed");
  }

  void clear() {
    std::lock_guard g(ch_mu);
    channels.clear();
  }

 private:
  template <class F>
  grpc::Status tryEach(const Context& ctx, F& call) {
    // Works on a copy so that no lock is held during network calls. The copy also keeps the
    // channels alive if the list is replaced meanwhile.
    std::vector<std::shared_ptr<grpc::Channel>> chans;
    size_t start = 0;
    {
      std::lock_guard g(ch_mu);
      chans = channels;
      start = current;
    }
    if (chans.empty()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no endpoints");
    grpc::Status st;
    for (size_t i = 0; i < chans.size(); ++i) {
      // Starts at the current channel and wraps round: with three channels and current at 2, the
      // order is 2, 0, 1.
      size_t idx = (start + i) % chans.size();
      st = call(chans[idx]);
      if (st.error_code() != grpc::StatusCode::UNAVAILABLE || ctx.Done()) {
        std::lock_guard g(ch_mu);
        // The index belongs to the copied list. If the list was replaced during the call, it could
        // point at an unrelated endpoint, so the result is not recorded.
        if (channels == chans) {
          // Only a success on another endpoint moves current. Any answer, even an error, clears
          // the failure count.
          if (i != 0 && st.ok()) current = idx;
          failed = 0;
        }
        return st;
      }
    }
    return st;
  }

  // Replaces the list, keeping the channels of URLs it had; ch_mu is held.
  // An empty or unusable new list changes nothing.
  bool replaceLocked(const std::vector<std::string>& new_urls) {
    std::vector<std::shared_ptr<grpc::Channel>> chans;
    std::vector<std::string> kept;
    for (const auto& u : new_urls) {
      auto it = std::find(urls.begin(), urls.end(), u);
      if (it != urls.end()) {
        // Reusing the channel keeps its open connection and the streams that run on it.
        chans.push_back(channels[it - urls.begin()]);
        kept.push_back(u);
        continue;
      }
      auto t = urlTarget(u);
      // An advertised URL that cannot be parsed is skipped, so one bad entry does not cost the
      // others.
      if (!t) continue;
      chans.push_back(newChannel(*t, tls));
      kept.push_back(u);
    }
    // Order counts in this comparison: the same URLs in another order are a new list and put
    // current back to the first.
    if (chans.empty() || kept == urls) return false;
    urls = std::move(kept);
    channels = std::move(chans);
    current = 0;
    failed = 0;
    return true;
  }
};

struct EtcdClient::Impl {
  // Guards the lifecycle transitions, the member and the worker context.
  std::mutex mu;
  std::unique_ptr<Supervisor> member;
  Context worker = Context::Background();
  CancelFunc cancel_worker = [] {};

  std::shared_ptr<ChannelSet> chans = std::make_shared<ChannelSet>();

  // Separate from mu. Stop takes it while holding mu, whereas keepAlive has released mu before
  // taking it.
  std::mutex tasks_mu;
  std::vector<std::shared_ptr<KeepAliveTask>> tasks;
  std::thread sync_thread;
};

EtcdClient::EtcdClient(EtcdConfig config)
    : config_(std::move(config)), log_(config_.Logger), impl_(std::make_unique<Impl>()) {}

EtcdClient::~EtcdClient() {
  if (lifecycle_.Running()) (void)Stop(Context::Background());  // a destructor has nobody to tell
}

Result<std::unique_ptr<EtcdClient>> EtcdClient::New(EtcdConfig config) {
  // Defaults come first, so that validation and everything after it see the completed
  // configuration.
  config = WithDefaults(std::move(config));
  if (auto st = ValidateEtcdConfig(config); !st) return Unexpected(st.error());
  return std::unique_ptr<EtcdClient>(new EtcdClient(std::move(config)));
}

Status EtcdClient::Client() const { return checkRunning(); }

// Shares its mutex with Start and Stop, which hold it throughout, so a call made during either
// waits for the outcome.
Status EtcdClient::checkRunning() const {
  std::lock_guard g(impl_->mu);
  return lifecycle_.CheckRunning();
}

std::vector<std::string> EtcdClient::Endpoints() const {
  std::lock_guard g(impl_->chans->ch_mu);
  return impl_->chans->urls;
}

int EtcdClient::MemberPid() const {
  std::lock_guard g(impl_->mu);
  return impl_->member ? impl_->member->Pid() : 0;
}

namespace {

// A status request to one channel, bounded by ctx.
Status probeStatus(const std::shared_ptr<grpc::Channel>& ch, const Context& ctx) {
  // Asks the member behind this one channel for its status, without failover, because the question
  // is whether that particular endpoint answers.
  auto stub = pb::Maintenance::NewStub(ch);
  CallContext cc(ctx);
  pb::StatusRequest req;
  pb::StatusResponse resp;
  grpc::Status st = stub->Status(cc.get(), req, &resp);
  if (!st.ok()) return Unexpected(rpcError(st, ctx));
  return Ok();
}

}  // namespace

// Prepares everything in locals and the channel set and marks the lifecycle started only near the
// end, so a failed start can be repeated.
Status EtcdClient::Start(const Context& ctx) {
  std::lock_guard g(impl_->mu);
  if (auto st = lifecycle_.CheckStart(); !st) return st;

  std::unique_ptr<Supervisor> member;
  if (config_.Mode == kModeEmbedded) {
    // Only the first client URL is dialled; the others are just passed to etcd to listen on.
    auto target = urlTarget(config_.ClientURLs.front());
    if (!target) {
      return Unexpected(Errorf("{}: start embedded: {}", kErrEtcdUnavailable, target.error()));
    }
    std::string cluster;
    // Each peer URL is listed under this member's name: name n1 with peers p1 and p2 gives
    // "n1=p1,n1=p2".
    for (const auto& p : config_.PeerURLs) {
      if (!cluster.empty()) cluster += ",";
      cluster += config_.Name + "=" + p;
    }
    std::string client_urls = fmt::format("{}", fmt::join(config_.ClientURLs, ","));
    std::string peer_urls = fmt::format("{}", fmt::join(config_.PeerURLs, ","));
    SupervisorOptions so;
    so.name = "etcd";
    so.program = config_.Program;
    so.args = {"--name",
               config_.Name,
               "--data-dir",
               config_.DataDir,
               "--listen-client-urls",
               client_urls,
               "--advertise-client-urls",
               client_urls,
               "--listen-peer-urls",
               peer_urls,
               "--initial-advertise-peer-urls",
               peer_urls,
               "--initial-cluster",
               cluster,
               "--initial-cluster-state",
               "new",
               "--logger",
               "zap",
               "--log-level",
               "error",
               "--enable-grpc-gateway=false"};
    so.ready_timeout = config_.StartTimeout;
    so.stop_timeout = config_.StartTimeout;
    // A fresh channel per attempt: a channel that met a refused connection
    // waits out its reconnect back-off before it tries again.
    so.ready = [t = *target] {
      // Each probe gets one second of its own, so a probe that hangs does not use up the whole
      // ready timeout.
      auto [pctx, cancel] = WithTimeout(Context::Background(), kSecond);
      bool ok = probeStatus(newChannel(t, std::nullopt), pctx).has_value();
      cancel();
      return ok;
    };
    so.log = [log = log_](std::string_view line) {
      log.Warn("embedded etcd output", logging::Str("line", line));
    };
    auto sup = Supervisor::New(std::move(so));
    if (!sup) {
      return Unexpected(Errorf("{}: start embedded: {}", kErrEtcdUnavailable, sup.error()));
    }
    if (auto st = (*sup)->Start(ctx); !st) {
      const Error& cause = st.error();
      // Tested before the supervisor's reasons, so a caller that gave up sees its own context
      // error instead of a message about etcd.
      if (ctx.Done()) return Unexpected(ctx.Err());
      if (Is(cause, kErrSupervisorExited)) {
        return Unexpected(Errorf("{}: embedded server error: {}", kErrEtcdUnavailable, cause));
      }
      if (Is(cause, kErrSupervisorNotReady)) {
        return Unexpected(Errorf("{}: embedded server not ready within {}", kErrEtcdUnavailable,
                                 FormatDuration(config_.StartTimeout)));
      }
      return Unexpected(Errorf("{}: start embedded: {}", kErrEtcdUnavailable, cause));
    }
    member = std::move(*sup);
    auto ch = newChannel(*target, std::nullopt);
    {
      std::lock_guard cg(impl_->chans->ch_mu);
      impl_->chans->urls = {config_.ClientURLs.front()};
      impl_->chans->channels = {ch};
      impl_->chans->current = 0;
    }
  } else {
    std::vector<std::string> urls;
    std::vector<std::shared_ptr<grpc::Channel>> chans;
    // One endpoint that cannot be parsed fails the start, before anything is contacted.
    for (const auto& e : config_.Endpoints) {
      auto t = urlTarget(e);
      if (!t) return Unexpected(Errorf("{}: dial external: {}", kErrEtcdUnavailable, t.error()));
      urls.push_back(e);
      chans.push_back(newChannel(*t, config_.TLS));
    }
    // Bounded by both ctx and StartTimeout, whichever ends first. Only the first endpoint is
    // probed, so it has to answer for the start to succeed.
    auto [pctx, cancel] = WithTimeout(ctx, config_.StartTimeout);
    Status probed = probeStatus(chans.front(), pctx);
    cancel();
    if (!probed) {
      if (ctx.Done()) return Unexpected(ctx.Err());
      return Unexpected(Errorf("{}: status probe {}: {}", kErrEtcdUnavailable,
                               config_.Endpoints.front(), probed.error()));
    }
    std::lock_guard cg(impl_->chans->ch_mu);
    // Copied before urls is moved from below. This copy is what fallBack returns to after a
    // refresh.
    impl_->chans->configured = urls;
    impl_->chans->tls = config_.TLS;
    impl_->chans->log = log_;
    impl_->chans->urls = std::move(urls);
    impl_->chans->channels = std::move(chans);
    impl_->chans->current = 0;
  }

  impl_->member = std::move(member);
  // Rooted in a background context so that the background work outlives the ctx passed to Start
  // and ends with Stop.
  auto [worker, cancel] = WithCancel(Context::Background());
  impl_->worker = worker;
  impl_->cancel_worker = cancel;
  lifecycle_.MarkStarted();

  // Zero turns the endpoint refresh off: the configured endpoints stay the
  // list.
  if (config_.Mode == kModeExternal && config_.AutoSyncInterval > Duration::zero()) {
    // Waits before it refreshes, so the first refresh comes one full interval after the start. The
    // wait returns true once the worker context is done, which ends the thread.
    impl_->sync_thread = std::thread([this, worker = worker] {
      while (!worker.WaitFor(config_.AutoSyncInterval)) refreshEndpoints(worker);
    });
  }
  if (config_.Mode == kModeExternal) {
    log_.Info("etcd client started", logging::Str("mode", config_.Mode),
              logging::Strs("endpoints", shownURLs(config_.Endpoints)),
              logging::Dur("auto_sync_interval", config_.AutoSyncInterval));
    return Ok();
  }
  log_.Info("etcd client started", logging::Str("mode", config_.Mode));
  return Ok();
}

// Asks the current endpoint for the member list, probes each advertised URL and adopts those that
// answer. A failed member request leaves the list as it is until the next interval.
void EtcdClient::refreshEndpoints(const Context& worker) {
  auto ch = impl_->chans->channel();
  if (!ch) return;
  pb::MemberListResponse resp;
  {
    auto [cctx, ccancel] = WithTimeout(worker, config_.DialTimeout);
    CallContext cc(cctx);
    pb::MemberListRequest req;
    grpc::Status st = pb::Cluster::NewStub(ch)->MemberList(cc.get(), req, &resp);
    ccancel();
    if (!st.ok()) return;
  }
  // Only the advertised URLs that answer from here: a cluster may advertise
  // addresses this server cannot reach (NAT, containers, a proxy).
  std::vector<std::string> advertised, answering;
  for (const auto& m : resp.members()) {
    for (const auto& u : m.clienturls()) advertised.push_back(u);
  }
  if (advertised.empty()) return;
  for (const auto& u : advertised) {
    auto t = urlTarget(u);
    if (!t) continue;
    // The probes run one after another, each with its own limit: with a DialTimeout of 2 s, three
    // dead URLs take up to 6 s.
    auto [pctx, pcancel] = WithTimeout(worker, config_.DialTimeout);
    const bool ok = probeStatus(newChannel(*t, config_.TLS), pctx).has_value();
    pcancel();
    // A probe cut short by Stop looks like a dead endpoint, so the results are dropped instead of
    // changing the list.
    if (worker.Done()) return;
    if (ok) answering.push_back(u);
  }
  if (!answering.empty()) {
    (void)impl_->chans->setEndpoints(answering);
    return;
  }
  log_.Warn("etcd endpoint refresh: no advertised endpoint answers",
            logging::Strs("advertised", shownURLs(advertised)));
  (void)impl_->chans->fallBack("no advertised endpoint answers");
}

Status EtcdClient::Stop(const Context& ctx) {
  std::lock_guard g(impl_->mu);
  if (!lifecycle_.Running()) {
    lifecycle_.MarkStopped();
    return Ok();
  }
  // Marked before the worker is cancelled, so that the tasks wind down in a client that already
  // counts as stopped. Later calls get kErrNotStarted.
  lifecycle_.MarkStopped();
  impl_->cancel_worker();
  std::vector<std::shared_ptr<KeepAliveTask>> tasks;
  {
    std::lock_guard tg(impl_->tasks_mu);
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) {
    // mu is still held here. The renewal and sync threads work without it; code added to them that
    // locks mu, end callbacks included, would deadlock with this join.
    if (t->thread_.joinable()) t->thread_.join();
  }
  tasks.clear();
  // The sync thread must be gone before channels is emptied, because setEndpoints looks channels
  // up by their position in urls.
  if (impl_->sync_thread.joinable()) impl_->sync_thread.join();
  {
    std::lock_guard cg(impl_->chans->ch_mu);
    impl_->chans->channels.clear();
  }

  Status out = Ok();
  if (impl_->member) {
    // The earlier of the two limits counts: with a StartTimeout of 30 s and 5 s left on ctx, the
    // process gets 5 s.
    auto deadline = Context::Clock::now() + config_.StartTimeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    Status st = impl_->member->Stop(deadline);
    if (!st) {
      if (ctx.Done()) {
        out = Unexpected(ctx.Err());
      } else {
        out = Unexpected(Errorf("{}: embedded server did not stop within {}", kErrEtcdUnavailable,
                                FormatDuration(config_.StartTimeout)));
      }
    }
    // Released even when the stop failed, so MemberPid reports 0 from here on.
    impl_->member.reset();
  }
  log_.Info("etcd client stopped");
  return out;
}

// ---- leases ----

Result<int64_t> EtcdClient::GrantLease(const Context& ctx, Duration ttl) {
  if (auto st = checkRunning(); !st) return Unexpected(st.error());
  // A TTL of zero or less takes the configured one. The rest is sent in whole seconds, rounded
  // down, so 2.9 s is sent as 2.
  if (ttl <= Duration::zero()) ttl = config_.LeaseTTL;
  pb::LeaseGrantRequest req;
  req.set_ttl(std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  pb::LeaseGrantResponse resp;
  grpc::Status st = impl_->chans->withFailover(ctx, [&](const std::shared_ptr<grpc::Channel>& ch) {
    CallContext cc(ctx);
    return pb::Lease::NewStub(ch)->LeaseGrant(cc.get(), req, &resp);
  });
  if (!st.ok()) return Unexpected(TranslateError(rpcError(st, ctx)));
  // A grant can be refused inside a response whose status is OK, so the body's error text is
  // checked too.
  if (!resp.error().empty()) return Unexpected(TranslateError(Error(resp.error())));
  return resp.id();
}

// An expired or unknown lease is not an error here: etcd answers with a TTL of -1, which is passed
// on.
Result<EtcdClient::LeaseTTL> EtcdClient::TimeToLive(const Context& ctx, int64_t lease_id) {
  if (auto st = checkRunning(); !st) return Unexpected(st.error());
  pb::LeaseTimeToLiveRequest req;
  req.set_id(lease_id);
  pb::LeaseTimeToLiveResponse resp;
  grpc::Status st = impl_->chans->withFailover(ctx, [&](const std::shared_ptr<grpc::Channel>& ch) {
    CallContext cc(ctx);
    return pb::Lease::NewStub(ch)->LeaseTimeToLive(cc.get(), req, &resp);
  });
  if (!st.ok()) return Unexpected(TranslateError(rpcError(st, ctx)));
  return LeaseTTL{resp.ttl(), resp.grantedttl()};
}

Status EtcdClient::RevokeLease(const Context& ctx, int64_t lease_id) {
  if (auto st = checkRunning(); !st) return st;
  pb::LeaseRevokeRequest req;
  req.set_id(lease_id);
  pb::LeaseRevokeResponse resp;
  grpc::Status st = impl_->chans->withFailover(ctx, [&](const std::shared_ptr<grpc::Channel>& ch) {
    CallContext cc(ctx);
    return pb::Lease::NewStub(ch)->LeaseRevoke(cc.get(), req, &resp);
  });
  if (st.ok()) return Ok();
  Error err = TranslateError(rpcError(st, ctx));
  // A lease that is already gone is what the caller wanted. It also covers a retry after a revoke
  // that took effect but whose answer was lost.
  if (Is(err, kErrEtcdLeaseNotFound)) return Ok();
  return Unexpected(err);
}

Status EtcdClient::KeepAlive(int64_t lease_id) {
  // Renews until the client stops or the lease is lost. There is no handle to stop it earlier; a
  // loss is counted and logged instead of being reported to a callback.
  return keepAlive(lease_id, true, nullptr, nullptr);
}

Result<std::shared_ptr<KeepAliveHandle>> EtcdClient::KeepAliveSession(
    int64_t lease_id, std::function<void()> on_end) {
  std::shared_ptr<KeepAliveHandle> handle;
  if (auto st = keepAlive(lease_id, false, std::move(on_end), &handle); !st) {
    return Unexpected(st.error());
  }
  return handle;
}

// Starts a renewal thread for one lease and returns without waiting for the first renewal. The
// thread ends when it is stopped, when the client stops or when the lease has lapsed; in that last
// case it counts the failure if asked to and runs the end callback.
Status EtcdClient::keepAlive(int64_t lease_id, bool count, std::function<void()> on_end,
                             std::shared_ptr<KeepAliveHandle>* handle) {
  Context worker;
  {
    std::lock_guard g(impl_->mu);
    if (auto st = lifecycle_.CheckRunning(); !st) return st;
    worker = impl_->worker;
  }
  if (!impl_->chans->channel()) return Unexpected(kErrNotStarted);
  auto [tctx, tcancel] = WithCancel(worker);
  auto task = std::make_shared<KeepAliveTask>(tctx, tcancel);
  // The thread gets a plain pointer on purpose. If it shared ownership, it could end up as the
  // last owner and join itself in the destructor.
  KeepAliveTask* raw = task.get();
  const Duration first_wait = config_.LeaseTTL;
  std::shared_ptr<ChannelSet> chans = impl_->chans;
  task->thread_ = std::thread(
      [this, raw, chans, lease_id, count, first_wait, worker, on_end = std::move(on_end)] {
        const Context& ctx = raw->ctx_;
        pb::LeaseKeepAliveRequest req;
        req.set_id(lease_id);
        pb::LeaseKeepAliveResponse resp;
        // The TTL etcd last answered (the configured one until then) and when:
        // a lease not renewed within it has lapsed on etcd's side too.
        Duration ttl = first_wait;
        auto renewed = Context::Clock::now();
        // The time until the lease lapses, measured from the last successful renewal; zero or
        // negative once it is too late.
        auto left = [&] { return ttl - (Context::Clock::now() - renewed); };
        bool lapsed = false;
        // A stream that breaks (a connection lost, an endpoint gone) is opened
        // again, on the next endpoint, for as long as the lease can still live.
        while (!ctx.Done() && !lapsed) {
          auto ch = chans->channel();
          if (!ch) break;
          auto stub = pb::Lease::NewStub(ch);
          {
            CallContext cc(ctx);
            auto stream = stub->LeaseKeepAlive(cc.get());
            for (;;) {
              if (!stream->Write(req)) break;
              // Tested before the read, since a slow write may have used up what was left of the
              // lease.
              if (left() <= Duration::zero()) {
                lapsed = true;
                break;
              }
              bool read = false;
              {
                // A stream read has no timeout of its own, so this timer cancels the call when the
                // lease would lapse, which makes the read return false.
                auto [wctx, wcancel] = WithTimeout(ctx, left());
                auto watchdog = wctx.OnDone([&cc] { cc.Cancel(); });
                read = stream->Read(&resp);
                // Dropped before wcancel, because cancelling wctx would otherwise fire the
                // watchdog and cancel a stream that works.
                watchdog = Context::Registration();
                wcancel();
              }
              if (!read) break;
              if (resp.ttl() <= 0) {
                lapsed = true;  // revoked or expired
                break;
              }
              ttl = resp.ttl() * kSecond;
              renewed = Context::Clock::now();
              // Renewing at a third of the TTL leaves room for failed attempts: a TTL of 3 s
              // renews every second. The 100 ms floor keeps very short leases from looping too
              // fast.
              if (ctx.WaitFor(std::max<Duration>(ttl / 3, 100 * kMillisecond))) break;
            }
            // Cancelled first, so that Finish does not wait for the server to close its side.
            cc.Cancel();
            (void)stream->Finish();
          }
          if (ctx.Done() || lapsed) break;
          if (left() <= Duration::zero()) break;
          chans->failover(ch);
          // Pauses before reconnecting, but not past the end of the lease: with 50 ms left it
          // waits 50 ms, not 200.
          if (ctx.WaitFor(std::min<Duration>(200 * kMillisecond, left()))) break;
        }
        // Tells a requested end from a lost lease; only a loss is counted and reported.
        bool asked = raw->stopped_.load() || worker.Done();
        if (!asked) {
          if (count) {
            keepalive_failures_.fetch_add(1);
            log_.Warn("etcd lease keepalive channel closed", logging::Int("lease_id", lease_id));
          }
          if (on_end) on_end();
        }
        // Comes after the callback, so a Stop that waits for it returns only once the callback has
        // finished.
        raw->MarkDone();
      });
  {
    std::lock_guard tg(impl_->tasks_mu);
    // Ended tasks are let go as new ones come.
    std::erase_if(impl_->tasks, [](const std::shared_ptr<KeepAliveTask>& t) {
      if (!t->Done()) return false;
      // A done task has at most the last steps of its thread left, so this join under the lock is
      // short.
      if (t->thread_.joinable()) t->thread_.join();
      return true;
    });
    impl_->tasks.push_back(task);
  }
  // The handle and the task list share ownership, so a caller may drop its handle without ending
  // the renewal.
  if (handle) *handle = task;
  return Ok();
}

// ---- key-value ----

Result<PutResult> EtcdClient::Put(const Context& ctx, std::string_view key, std::string_view value,
                                  const OpOptions& opts) {
  if (auto st = checkRunning(); !st) return Unexpected(st.error());
  // Built once and sent unchanged on each attempt; only the CallContext is new per endpoint.
  pb::PutRequest req = putRequest(key, value, opts);
  pb::PutResponse resp;
  grpc::Status st = impl_->chans->withFailover(ctx, [&](const std::shared_ptr<grpc::Channel>& ch) {
    CallContext cc(ctx);
    return pb::KV::NewStub(ch)->Put(cc.get(), req, &resp);
  });
  if (!st.ok()) return Unexpected(TranslateError(rpcError(st, ctx)));
  return fromPB(resp);
}

Result<GetResult> EtcdClient::Get(const Context& ctx, std::string_view key, const OpOptions& opts) {
  if (auto st = checkRunning(); !st) return Unexpected(st.error());
  pb::RangeRequest req = rangeRequest(key, opts);
  pb::RangeResponse resp;
  grpc::Status st = impl_->chans->withFailover(ctx, [&](const std::shared_ptr<grpc::Channel>& ch) {
    CallContext cc(ctx);
    return pb::KV::NewStub(ch)->Range(cc.get(), req, &resp);
  });
  if (!st.ok()) return Unexpected(TranslateError(rpcError(st, ctx)));
  return fromPB(resp);
}

Result<DeleteResult> EtcdClient::Delete(const Context& ctx, std::string_view key,
                                        const OpOptions& opts) {
  if (auto st = checkRunning(); !st) return Unexpected(st.error());
  // Deleting a key that does not exist succeeds with a count of zero, so resigning works even if
  // the lease has already removed the key.
  pb::DeleteRangeRequest req = deleteRequest(key, opts);
  pb::DeleteRangeResponse resp;
  grpc::Status st = impl_->chans->withFailover(ctx, [&](const std::shared_ptr<grpc::Channel>& ch) {
    CallContext cc(ctx);
    return pb::KV::NewStub(ch)->DeleteRange(cc.get(), req, &resp);
  });
  if (!st.ok()) return Unexpected(TranslateError(rpcError(st, ctx)));
  return fromPB(resp);
}

Result<TxnBuilder> EtcdClient::Txn(const Context& ctx) {
  // Checked here and again in commitTxn, because the client may stop between building the
  // transaction and committing it.
  if (auto st = checkRunning(); !st) return Unexpected(st.error());
  return TxnBuilder(this, ctx);
}

namespace {

// Reuses the builders of the plain calls, so an option means the same inside a transaction as
// outside it.
void fillOp(pb::RequestOp* out, const Op& op) {
  switch (op.kind) {
    case Op::Kind::kGet:
      *out->mutable_request_range() = rangeRequest(op.key, op.options);
      break;
    case Op::Kind::kPut:
      *out->mutable_request_put() = putRequest(op.key, op.value, op.options);
      break;
    case Op::Kind::kDelete:
      *out->mutable_request_delete_range() = deleteRequest(op.key, op.options);
      break;
  }
}

}  // namespace

Result<TxnResult> EtcdClient::commitTxn(const Context& ctx, const TxnBuilder& txn) const {
  if (auto st = checkRunning(); !st) return Unexpected(st.error());
  pb::TxnRequest req;
  for (const auto& c : txn.compares_) {
    auto* pc = req.add_compare();
    pc->set_key(c.key);
    pc->set_result(static_cast<pb::Compare::CompareResult>(c.result));
    pc->set_target(static_cast<pb::Compare::CompareTarget>(c.target));
    // The compared value is a protobuf oneof, so exactly the field that matches the target is set.
    // Setting a second one would clear the first.
    switch (c.target) {
      case Compare::Target::kVersion:
        pc->set_version(c.number);
        break;
      case Compare::Target::kCreate:
        pc->set_create_revision(c.number);
        break;
      case Compare::Target::kMod:
        pc->set_mod_revision(c.number);
        break;
      case Compare::Target::kValue:
        pc->set_value(c.value);
        break;
      case Compare::Target::kLease:
        pc->set_lease(c.number);
        break;
    }
  }
  // The responses come back in the order of the branch that ran: responses[0] answers the first
  // Then operation, or the first Else operation when a comparison failed.
  for (const auto& op : txn.then_) fillOp(req.add_success(), op);
  for (const auto& op : txn.else_) fillOp(req.add_failure(), op);
  pb::TxnResponse resp;
  grpc::Status st = impl_->chans->withFailover(ctx, [&](const std::shared_ptr<grpc::Channel>& ch) {
    CallContext cc(ctx);
    return pb::KV::NewStub(ch)->Txn(cc.get(), req, &resp);
  });
  if (!st.ok()) return Unexpected(rpcError(st, ctx));
  TxnResult out;
  out.succeeded = resp.succeeded();
  out.revision = resp.header().revision();
  for (const auto& r : resp.responses()) {
    OpResult o;
    if (r.has_response_range()) {
      o.kind = Op::Kind::kGet;
      o.get = fromPB(r.response_range());
    } else if (r.has_response_put()) {
      o.kind = Op::Kind::kPut;
      o.put = fromPB(r.response_put());
    } else if (r.has_response_delete_range()) {
      o.kind = Op::Kind::kDelete;
      o.del = fromPB(r.response_delete_range());
    }
    out.responses.push_back(std::move(o));
  }
  return out;
}

// ---- watches ----

namespace {

// A watch that outlives broken connections: a stream that fails Unavailable
// is opened again (on the next endpoint) from the revision after the last one
// it delivered, so no change is lost or repeated. It ends for good with its
// context, Cancel, the client's stop, or a cancellation by the server.
class GrpcWatch final : public WatchStream {
 public:
  GrpcWatch(std::shared_ptr<ChannelSet> chans, Context ctx, Context worker, pb::WatchRequest create)
      : chans_(std::move(chans)),
        ctx_(std::move(ctx)),
        worker_(std::move(worker)),
        create_(std::move(create)),
        next_rev_(create_.create_request().start_revision()) {}
  ~GrpcWatch() override { closeStream(); }

  // Opens a stream and sends the create request; false when there is no
  // channel (the client stopped).
  bool Open() {
    auto ch = chans_->channel();
    if (!ch) return false;
    auto stub = pb::Watch::NewStub(ch);
    // Tied to the caller's context and to the client's worker context, so Stop also ends a read
    // that is blocked in Next.
    auto call = std::make_unique<CallContext>(ctx_, &worker_);
    auto stream = stub->Watch(call->get());
    {
      std::lock_guard g(mu_);
      channel_ = ch;
      // A stream goes before the ClientContext it runs under.
      stream_.reset();
      call_ = std::move(call);
      stream_ = std::move(stream);
      stub_ = std::move(stub);
      finished_ = false;
      // Cancel may have arrived while the previous call was still the stored one, so the request
      // is repeated on the new call.
      if (cancelled_) call_->Cancel();
    }
    // On a reopen this replaces the original start, so the server resumes at the first revision
    // not yet delivered.
    if (next_rev_ > 0) create_.mutable_create_request()->set_start_revision(next_rev_);
    (void)stream_->Write(create_);  // a failure shows on the first read
    return true;
  }

  // A watch from now starts at the revision the server created it at: until
  // then, a change made after Watch returned could come before the watch and
  // be missed. Waits for the first response (or a failed read) and keeps it
  // for Next, which takes it as it would have.
  void AwaitCreated() {
    // With an explicit start revision the server replays what came in between, so there is nothing
    // to wait for.
    if (next_rev_ != 0) return;
    pb::WatchResponse r;
    if (stream_->Read(&r)) {
      pending_ = std::move(r);
    } else {
      read_failed_ = true;
    }
  }

  std::optional<WatchResponse> Next() override {
    while (!ended_) {
      pb::WatchResponse r;
      // A failed read says only that the stream is over; Finish supplies the reason. finished_
      // then keeps closeStream from finishing the same stream twice.
      if (!read(&r)) {
        grpc::Status st = stream_->Finish();
        finished_ = true;
        // Tested before the status, so a deliberate stop ends quietly with nullopt and is not
        // reported as a cancellation.
        if (stopping()) return end();
        if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
          chans_->failover(channel_);
          if (ctx_.WaitFor(200 * kMillisecond) || stopping()) return end();
          if (!Open()) return end();
          continue;
        }
        // Any other status ends the watch: the reason is delivered once as a cancelled response,
        // and later calls return nullopt.
        ended_ = true;
        WatchResponse out;
        out.canceled = true;
        out.cancel_reason = rpcError(st, ctx_).message();
        return out;
      }
      // Fixes the starting point of a watch from now. Created at revision 40, it resumes at 41 if
      // the stream breaks before any event.
      if (r.created() && next_rev_ == 0) next_rev_ = r.header().revision() + 1;
      // The plain confirmation carries no change, so it is swallowed and the loop reads on.
      if (r.created() && r.events_size() == 0 && !r.canceled()) continue;
      WatchResponse out;
      out.revision = r.header().revision();
      out.canceled = r.canceled();
      out.cancel_reason = r.cancel_reason();
      out.compact_revision = r.compact_revision();
      for (const auto& e : r.events()) {
        WatchEvent ev;
        ev.type =
            e.type() == mvccpb::Event::DELETE ? WatchEvent::Type::kDelete : WatchEvent::Type::kPut;
        ev.kv = fromPB(e.kv());
        if (e.has_prev_kv()) ev.prev_kv = fromPB(e.prev_kv());
        out.events.push_back(std::move(ev));
      }
      // After events at revisions 41 and 43 a reopened stream starts at 44. Taking the last event
      // relies on etcd sending them in revision order.
      if (!out.events.empty()) next_rev_ = out.events.back().kv.mod_revision + 1;
      if (out.canceled) {
        // A cancellation by the server is final. This response still reaches the caller, with its
        // compact_revision, and the next call returns nullopt.
        ended_ = true;
        std::lock_guard g(mu_);
        call_->Cancel();
      }
      return out;
    }
    return std::nullopt;
  }

  // May be called from another thread. It wakes a blocked read by cancelling the call and leaves
  // the stream itself to Next and the destructor.
  void Cancel() override {
    std::lock_guard g(mu_);
    cancelled_ = true;
    if (call_) call_->Cancel();
  }

 private:
  bool read(pb::WatchResponse* r) {
    // What AwaitCreated found is replayed first, so Next handles an early response or failure by
    // the same path as a later one.
    if (read_failed_) {
      read_failed_ = false;
      return false;
    }
    if (pending_) {
      *r = std::move(*pending_);
      pending_.reset();
      return true;
    }
    return stream_->Read(r);
  }
  bool stopping() const { return cancelled_ || ctx_.Done() || worker_.Done(); }
  std::optional<WatchResponse> end() {
    ended_ = true;
    return std::nullopt;
  }
  void closeStream() {
    std::lock_guard g(mu_);
    if (!call_) return;
    // Cancelled before Finish, which could otherwise wait for a server that has no reason to end
    // the stream.
    call_->Cancel();
    if (!finished_) (void)stream_->Finish();
    stream_.reset();
    call_.reset();
  }

  std::shared_ptr<ChannelSet> chans_;
  Context ctx_;
  Context worker_;
  pb::WatchRequest create_;
  int64_t next_rev_ = 0;  // where a reopened stream starts (0: now)
  // Guards the call against Cancel from another thread; the stream itself
  // is read only by Next's caller.
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Watch::Stub> stub_;
  std::unique_ptr<CallContext> call_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  std::optional<pb::WatchResponse> pending_;  // read by AwaitCreated, for Next
  bool read_failed_ = false;                  // AwaitCreated's read failed
  bool ended_ = false;
  bool finished_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

Result<std::unique_ptr<WatchStream>> EtcdClient::Watch(const Context& ctx, std::string_view key,
                                                       const OpOptions& opts) {
  Context worker;
  {
    // State and worker context are copied together under the lock, so a watch cannot pair a
    // running state with a context from before the start.
    std::lock_guard g(impl_->mu);
    if (auto st = lifecycle_.CheckRunning(); !st) return Unexpected(st.error());
    worker = impl_->worker;
  }
  pb::WatchRequest req;
  auto* c = req.mutable_create_request();
  c->set_key(toBytes(key));
  if (opts.prefix) c->set_range_end(prefixEnd(key));
  c->set_start_revision(opts.revision);
  c->set_prev_kv(opts.prev_kv);
  auto w = std::make_unique<GrpcWatch>(impl_->chans, ctx, worker, std::move(req));
  // The channel set is empty only when the client stopped after the check above, hence the same
  // error as there.
  if (!w->Open()) return Unexpected(kErrNotStarted);
  // Without a start revision this blocks until the server confirms the watch or the read fails, so
  // a change made after Watch returns is not missed.
  w->AwaitCreated();
  return std::unique_ptr<WatchStream>(std::move(w));
}

}  // namespace qmhub::cluster
