#include "nats/manager.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "kit/files.h"
#include "kit/observer_list.h"
#include "kit/text.h"
#include "nats/client_text.h"
#include "nats/connection_manager.h"
#include "nats/embedded.h"
#include "nats/nkey.h"

namespace qmhub::nats {

natsStatus UseSharedDelivery(natsOptions* o) {
  static const natsStatus pool = nats_SetMessageDeliveryPoolSize(kDeliveryThreads);
  if (pool != NATS_OK) return pool;
  return natsOptions_UseGlobalMessageDelivery(o, true);
}

namespace {

constexpr int64_t kSubscribeFlushMillis = 5000;
constexpr Duration kEmbeddedStopGrace = 10 * kSecond;

Error jsError(natsStatus s, jsErrCode code) {
  Error base = ClientError(s);
  if (code == 0 ||
      base.message().find(std::to_string(static_cast<int>(code))) != std::string::npos) {
    return base;
  }
  return Error(fmt::format("{} (error code {})", base.message(), static_cast<int>(code)));
}

// One client connection, destroyed when its last holder lets go.
struct Conn {
  natsConnection* nc = nullptr;
  std::shared_ptr<const UserNKey> nkey;  // signs the broker's nonce on (re)connects
  // Set when the connection manager owns nc: it is then released with the
  // last holder of this reference instead.
  std::shared_ptr<natsConnection> shared;
  ~Conn() {
    if (nc != nullptr && !shared) natsConnection_Destroy(nc);
  }
};
using ConnPtr = std::shared_ptr<Conn>;

struct Options {
  natsOptions* o = nullptr;
  ~Options() {
    if (o != nullptr) natsOptions_Destroy(o);
  }
};

// Settings shared by both modes, applied after the mode's own. The
// credentials file is left out when the mode proves the user's key itself.
Status buildClientOptions(natsOptions* o, const config::NATSConfig& cfg, bool credential_file) {
  natsStatus s = natsOptions_SetName(o, "qmhub");
  // Subscriptions share the library's small pool of delivery threads
  // instead of one thread each.
  if (s == NATS_OK) s = UseSharedDelivery(o);
  // Commands and enrolment replies have a peer waiting on them: they go
  // out at once instead of waiting for the client library's flusher.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(o, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, static_cast<int>(cfg.MaxReconnects));
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectWait(
        o, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ReconnectWait).count());
  }
  if (s == NATS_OK && !cfg.Token.empty()) s = natsOptions_SetToken(o, cfg.Token.c_str());
  if (s == NATS_OK && credential_file && !cfg.Credential.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(o, cfg.Credential.c_str(), nullptr);
  }
  if (s != NATS_OK) return Unexpected(ClientError(s));
  return Ok();
}

natsStatus signNonce(char** err_text, unsigned char** signature, int* length, const char* nonce,
                     void* closure) {
  const auto* key = static_cast<const UserNKey*>(closure);
  auto sig = SignWithSeed(key->seed, nonce != nullptr ? nonce : "");
  if (!sig) {
    *err_text = strdup(sig.error().message().c_str());
    return NATS_ERR;
  }
  *signature = static_cast<unsigned char*>(malloc(sig->size()));
  if (*signature == nullptr) return NATS_NO_MEMORY;
  memcpy(*signature, sig->data(), sig->size());
  *length = static_cast<int>(sig->size());
  return NATS_OK;
}

// A JetStream context on one connection, for the length of one use.
struct OwnedJS {
  jsCtx* js = nullptr;
  ~OwnedJS() {
    if (js != nullptr) jsCtx_Destroy(js);
  }
};

Status makeJetStream(const ConnPtr& conn, OwnedJS& out) {
  natsStatus s = natsConnection_JetStream(&out.js, conn->nc, nullptr);
  if (s != NATS_OK) return Unexpected(ClientError(s));
  return Ok();
}

// Adds the stream, or brings an existing one to the definition.
Status upsertStream(jsCtx* js, const StreamDef& def) {
  const StreamConfig& c = def.Config;
  std::vector<const char*> subjects;
  for (const auto& s : c.Subjects) subjects.push_back(s.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = def.Name.c_str();
  cfg.Description = c.Description.c_str();
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = static_cast<int>(subjects.size());
  cfg.Retention = js_LimitsPolicy;
  cfg.Storage = js_FileStorage;
  cfg.Discard = js_DiscardNew;
  cfg.MaxAge = c.MaxAge.count();
  cfg.MaxBytes = c.MaxBytes;
  cfg.MaxMsgs = c.MaxMsgs;
  cfg.Replicas = c.Replicas;

  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, def.Name.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    si = nullptr;
    code = static_cast<jsErrCode>(0);
    s = js_UpdateStream(&si, js, &cfg, nullptr, &code);
    if (s != NATS_OK) return Unexpected(Errorf("update: {}", jsError(s, code)));
    jsStreamInfo_Destroy(si);
    return Ok();
  }
  if (code == JSStreamNotFoundErr) {
    code = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, js, &cfg, nullptr, &code);
    if (s != NATS_OK) return Unexpected(Errorf("add: {}", jsError(s, code)));
    jsStreamInfo_Destroy(si);
    return Ok();
  }
  return Unexpected(Errorf("info: {}", jsError(s, code)));
}

// The broker's JetStream as it answers now: its account, then each stream.
// missing is set when a stream is not there (and only then).
Status probeJetStream(natsConnection* nc, const std::vector<StreamDef>& defs, Duration wait,
                      bool* missing) {
  const int64_t wait_ms =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  OwnedJS js;
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = wait_ms;
  natsStatus s = natsConnection_JetStream(&js.js, nc, &o);
  if (s != NATS_OK) return Unexpected(Errorf("jetstream: {}", ClientError(s)));
  jsAccountInfo* ai = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  s = js_GetAccountInfo(&ai, js.js, nullptr, &code);
  jsAccountInfo_Destroy(ai);
  if (s == NATS_TIMEOUT) {
    return Unexpected(Errorf("jetstream: broker does not answer within {}", FormatDuration(wait)));
  }
  if (s == NATS_NO_RESPONDERS || code == JSNotEnabledErr || code == JSNotEnabledForAccountErr) {
    return Unexpected(Error("jetstream: not enabled on the broker"));
  }
  if (s != NATS_OK) return Unexpected(Errorf("jetstream: {}", jsError(s, code)));
  for (const auto& def : defs) {
    jsStreamInfo* si = nullptr;
    code = static_cast<jsErrCode>(0);
    s = js_GetStreamInfo(&si, js.js, def.Name.c_str(), nullptr, &code);
    jsStreamInfo_Destroy(si);
    if (s == NATS_OK) continue;
    if (code == JSStreamNotFoundErr) {
      *missing = true;
      return Unexpected(Errorf("jetstream: stream {} is missing", Quote(def.Name)));
    }
    if (s == NATS_TIMEOUT) {
      return Unexpected(
          Errorf("jetstream: broker does not answer within {}", FormatDuration(wait)));
    }
    return Unexpected(Errorf("jetstream: stream {}: {}", Quote(def.Name), jsError(s, code)));
  }
  return Ok();
}

// Tells a subscription's holder that its delivery thread is done with it:
// no handler call runs or will start.
struct DeliveryEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The end of the subscription whose handler this thread is running, if any.
thread_local const DeliveryEnd* t_delivering = nullptr;

// What a subscription hands its messages to; one of the two handlers is set.
// Shared by the client subscriptions that carry it over new connections.
struct Handlers {
  MessageHandler handler;
  RawMessageHandler raw;
  logging::Logger log;
};

// What one client subscription's delivery needs; freed by the client once
// the subscription has delivered its last message.
struct Delivery {
  std::shared_ptr<const Handlers> h;
  std::shared_ptr<DeliveryEnd> end = std::make_shared<DeliveryEnd>();
};

// Marks this thread as running d's handler for the length of a call.
class Delivering {
 public:
  explicit Delivering(const Delivery& d) : before_(t_delivering) { t_delivering = d.end.get(); }
  ~Delivering() { t_delivering = before_; }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;

 private:
  const DeliveryEnd* before_;
};

void onRawMessage(const Handlers& h, natsMsg* msg) {
  const char* subj = natsMsg_GetSubject(msg);
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  try {
    h.raw(subj != nullptr ? subj : "",
          std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(len)));
  } catch (const std::exception& e) {
    h.log.Warn("nats: subscriber handler failed",
               logging::Str("subject", subj != nullptr ? subj : ""),
               logging::Err(Errorf("handler threw: {}", e.what())));
  }
  natsMsg_Destroy(msg);
}

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* d = static_cast<Delivery*>(closure);
  const Handlers& h = *d->h;
  Delivering mark(*d);
  if (h.raw) {
    onRawMessage(h, msg);
    return;
  }
  const char* subj = natsMsg_GetSubject(msg);
  const std::string subject = subj != nullptr ? subj : "";
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  auto env = envelope::Unmarshal(
      std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(len)));
  // The message goes after the handler: the client frees it on a thread of
  // its own, which it wakes for it, and that wake-up is not to stand between
  // a message and its handling.
  const std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> held(msg, &natsMsg_Destroy);
  if (!env) {
    h.log.Warn("nats: subscriber decode failed", logging::Str("subject", subject),
               logging::Err(env.error()));
    return;
  }
  Status st;
  try {
    st = h.handler(Context::Background(), subject, *env);
  } catch (const std::exception& e) {
    st = Unexpected(Errorf("handler threw: {}", e.what()));
  }
  if (!st) {
    h.log.Warn("nats: subscriber handler failed", logging::Str("subject", subject),
               logging::Err(st.error()));
  }
}

void onComplete(void* closure) {
  auto* d = static_cast<Delivery*>(closure);
  std::shared_ptr<DeliveryEnd> end = d->end;
  delete d;
  {
    std::lock_guard lk(end->mu);
    end->done = true;
  }
  end->cv.notify_all();
}

// How long removing a subscription waits for a handler call under way.
constexpr auto kDeliveryEndWait = std::chrono::seconds(5);

// One subscription as its holder sees it, over whichever connection is
// current: made again on each new connection until it is removed.
struct CoreSub {
  std::string subject;
  std::shared_ptr<const Handlers> handlers;

  std::mutex mu;
  natsSubscription* sub = nullptr;
  ConnPtr conn;
  // Told when the delivery thread is done; null when the client will not
  // tell.
  std::shared_ptr<DeliveryEnd> end;
  bool removed = false;

  ~CoreSub() {
    if (sub != nullptr) natsSubscription_Destroy(sub);
  }

  // Subscribes on c, replacing the client subscription held. Called with mu
  // held.
  Status attachLocked(ConnPtr c) {
    if (sub != nullptr) {
      (void)natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
      sub = nullptr;
    }
    auto* delivery = new Delivery{handlers};
    natsSubscription* made = nullptr;
    natsStatus s = natsConnection_Subscribe(&made, c->nc, subject.c_str(), onMessage, delivery);
    if (s != NATS_OK) {
      delete delivery;
      return Unexpected(Errorf("nats: subscribe {}: {}", Quote(subject), ClientError(s)));
    }
    // From here the client owns the delivery record and frees it once the
    // subscription has delivered its last message.
    std::shared_ptr<DeliveryEnd> done = delivery->end;
    if (natsSubscription_SetOnCompleteCB(made, onComplete, delivery) != NATS_OK) {
      // Already closed (the connection went away): nothing is delivered any
      // more, but the delivery thread may still be finishing, so the record
      // is left alone, and nobody will say when it is done.
      done = nullptr;
    }
    s = natsConnection_FlushTimeout(c->nc, kSubscribeFlushMillis);
    if (s != NATS_OK) {
      Error err = ClientError(s);
      natsSubscription_Unsubscribe(made);
      natsSubscription_Destroy(made);
      return Unexpected(Errorf("nats: subscribe {}: flush: {}", Quote(subject), err));
    }
    sub = made;
    conn = std::move(c);
    end = std::move(done);
    return Ok();
  }
};

// The current connection as every holder sees it: subscriptions, JetStream
// handles and the watchers of new connections.
struct Link {
  std::mutex mu;
  ConnPtr conn;
  uint64_t generation = 0;
  std::vector<std::weak_ptr<CoreSub>> subs;
  ObserverList<std::function<void()>> watchers;

  ConnPtr current(uint64_t* gen = nullptr) {
    std::lock_guard lk(mu);
    if (gen != nullptr) *gen = generation;
    return conn;
  }

  void add(const std::shared_ptr<CoreSub>& s) {
    std::lock_guard lk(mu);
    std::erase_if(subs, [](const std::weak_ptr<CoreSub>& w) { return w.expired(); });
    subs.push_back(s);
  }

  // c: a new connection, on which every subscription is made again; null:
  // the same connection, which the client brought back by itself. Then the
  // watchers are told.
  void renew(ConnPtr c, const logging::Logger& log) {
    std::vector<std::shared_ptr<CoreSub>> live;
    {
      std::lock_guard lk(mu);
      if (c) {
        conn = c;
        ++generation;
      }
      for (auto& w : subs) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    if (c) {
      for (auto& s : live) {
        std::lock_guard lk(s->mu);
        if (s->removed) continue;
        if (auto st = s->attachLocked(c); !st) {
          log.Warn("nats: resubscribe failed", logging::Str("subject", s->subject),
                   logging::Err(st.error()));
        }
      }
    }
    watchers.ForEach([](const std::function<void()>& fn) { fn(); });
  }
};

class natsSubscriptionHandle final : public Subscription {
 public:
  explicit natsSubscriptionHandle(std::shared_ptr<CoreSub> sub) : sub_(std::move(sub)) {}
  ~natsSubscriptionHandle() override {
    std::lock_guard lk(sub_->mu);
    sub_->removed = true;
  }
  Status Unsubscribe() override {
    std::shared_ptr<DeliveryEnd> end;
    {
      std::lock_guard lk(sub_->mu);
      if (sub_->removed) return Ok();
      if (sub_->sub != nullptr) {
        natsStatus s = natsSubscription_Unsubscribe(sub_->sub);
        // A closed connection has no interest left to remove.
        if (s != NATS_OK && s != NATS_CONNECTION_CLOSED && s != NATS_INVALID_SUBSCRIPTION) {
          return Unexpected(Errorf("nats: unsubscribe: {}", ClientError(s)));
        }
        natsSubscription_Destroy(sub_->sub);
        sub_->sub = nullptr;
      }
      sub_->removed = true;
      end = sub_->end;
    }
    // A handler call under way may still use what the holder gave it: the
    // holder may free that once this returns. (Not from the handler itself.)
    if (end && t_delivering != end.get()) {
      std::unique_lock end_lk(end->mu);
      end->cv.wait_for(end_lk, kDeliveryEndWait, [&] { return end->done; });
    }
    return Ok();
  }

 private:
  std::shared_ptr<CoreSub> sub_;
};

// The watchers' token: removes the watcher when released.
struct WatchToken {
  std::weak_ptr<Link> link;
  ObserverList<std::function<void()>>::ID id = 0;
  ~WatchToken() {
    if (auto l = link.lock()) l->watchers.Remove(id);
  }
};

// The JetStream context of whichever connection is current. A context once
// answered is kept until the handle goes, since its user may still hold it.
class JSHandle final : public JetStreamContext {
 public:
  explicit JSHandle(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  ~JSHandle() override {
    for (auto& [conn, js] : made_) jsCtx_Destroy(js);
  }

  jsCtx* native() const override {
    uint64_t gen = 0;
    ConnPtr c = link_->current(&gen);
    std::lock_guard lk(mu_);
    if (!made_.empty() && gen == gen_) return made_.back().second;
    if (!c) return made_.empty() ? nullptr : made_.back().second;
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, c->nc, nullptr) != NATS_OK) {
      return made_.empty() ? nullptr : made_.back().second;
    }
    made_.emplace_back(std::move(c), js);
    gen_ = gen;
    return js;
  }

  std::shared_ptr<void> OnRenewed(std::function<void()> fn) const override {
    auto t = std::make_shared<WatchToken>();
    t->link = link_;
    t->id = link_->watchers.Add(std::move(fn));
    return t;
  }

  int64_t MaxPayload() const override {
    ConnPtr c = link_->current(nullptr);
    if (!c || c->nc == nullptr) return 0;
    return natsConnection_GetMaxPayload(c->nc);
  }

  Status Made() const {
    if (native() == nullptr) return Unexpected(Error("no connection"));
    return Ok();
  }

 private:
  std::shared_ptr<Link> link_;
  mutable std::mutex mu_;
  mutable uint64_t gen_ = 0;
  mutable std::vector<std::pair<ConnPtr, jsCtx*>> made_;
};

}  // namespace

StreamLimits StreamLimitsFromConfig(const config::JetStreamConfig& js) {
  StreamLimits l;
  l.MaxAge = js.StreamMaxAge;
  l.MaxBytes = js.StreamMaxBytes;
  l.MaxMsgs = js.StreamMaxMsgs;
  l.Replicas = js.StreamReplicas;
  return l;
}

DedupSettings DedupSettingsFromConfig(const config::DedupConfig& d) {
  DedupSettings s;
  s.WindowDuration = d.WindowDuration;
  s.MaxEntries = d.MaxEntries > 0 ? static_cast<std::size_t>(d.MaxEntries) : 0;
  s.CleanupInterval = d.CleanupInterval;
  for (const auto& o : d.PerSubjectOverrides) {
    s.PerSubjectOverrides.push_back(DedupOverride{o.Prefix, o.WindowDuration});
  }
  return s;
}

namespace {

// What the client's notices and the embedded broker's exit tell the thread
// that makes connections again.
struct Renewal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool closed = false;       // the connection ended without Shutdown
  bool reconnected = false;  // the client reconnected by itself
  bool broker_down = false;  // the embedded broker exited
  logging::Logger log;

  void raise(bool Renewal::*flag) {
    {
      std::lock_guard lk(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

// The closure of the embedded connection's notices; freed by its closed
// notice, the last one the client gives.
struct EmbeddedNotice {
  std::weak_ptr<Renewal> renewal;
  // The connection the notices are about, set once it exists.
  std::atomic<natsConnection*> nc{nullptr};
};

void embeddedDisconnectedCB(natsConnection* nc, void* closure) {
  auto r = static_cast<EmbeddedNotice*>(closure)->renewal.lock();
  if (!r || natsConnection_IsClosed(nc)) return;
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  r->log.Warn("nats connection lost",
              logging::Str("err", s == NATS_OK ? "" : (text != nullptr ? text : "")));
}

void embeddedReconnectedCB(natsConnection*, void* closure) {
  auto r = static_cast<EmbeddedNotice*>(closure)->renewal.lock();
  if (!r) return;
  r->log.Warn("nats connection re-established");
  r->raise(&Renewal::reconnected);
}

void embeddedClosedCB(natsConnection* nc, void* closure) {
  auto* n = static_cast<EmbeddedNotice*>(closure);
  if (auto r = n->renewal.lock()) {
    bool asked;
    {
      std::lock_guard lk(r->mu);
      asked = r->stopping;
    }
    if (!asked) {
      const char* text = nullptr;
      natsStatus s = natsConnection_GetLastError(nc, &text);
      r->log.Warn("nats connection closed",
                  logging::Str("err", s == NATS_OK ? "" : (text != nullptr ? text : "")));
      r->raise(&Renewal::closed);
    }
  }
  delete n;
}

}  // namespace

struct Manager::Impl {
  config::NATSConfig cfg;
  logging::Logger log;
  SubjectBuilder subjects;
  std::unique_ptr<Dedup> dedup;

  mutable std::mutex mu;
  bool started = false;
  bool stopped = false;
  std::unique_ptr<EmbeddedBroker> embedded;
  EmbeddedOptions embedded_opts;      // to start the broker again
  std::shared_ptr<const UserNKey> nkey;  // proves the embedded client's key
  ConnPtr conn;  // the connection to the embedded broker
  // External mode, once started.
  std::shared_ptr<ConnectionManager> connMgr;

  // The current connection as handles see it.
  std::shared_ptr<Link> link = std::make_shared<Link>();
  std::shared_ptr<Renewal> renewal = std::make_shared<Renewal>();
  std::jthread renewer;
  std::mt19937_64 rng{static_cast<uint64_t>(Time::Now().UnixNano())};

  // The embedded broker's JetStream watch.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_stopping = false;
  std::jthread watcher;

  Impl(config::NATSConfig c, logging::Logger l, SubjectBuilder sb)
      : cfg(std::move(c)), log(std::move(l)), subjects(std::move(sb)) {
    renewal->log = log;
  }

  bool embeddedMode() const { return cfg.Mode == config::kNATSModeEmbedded; }

  // The connection subscriptions and JetStream use. Called with mu held.
  ConnPtr activeConnLocked() const { return link->current(); }

  // The external connection as a holder of the connection manager's.
  static ConnPtr wrapShared(std::shared_ptr<natsConnection> shared) {
    if (!shared) return nullptr;
    auto c = std::make_shared<Conn>();
    c->nc = shared.get();
    c->shared = std::move(shared);
    return c;
  }

  Status startEmbedded(const Context& ctx);
  Result<ConnPtr> connectEmbedded(const std::string& url);
  Status startExternal(const Context& ctx);
  Status ensureStreams(const ConnPtr& c);
  void teardownLocked();
  Status stopBroker(const Context& ctx);
  Status publishBytes(std::string_view subject, std::string_view data);

  void startRenewer();
  void stopRenewer();
  void startWatch();
  void stopWatch();
  void watchLoop();
  // One look at the broker's JetStream; streams found missing are made
  // again once. Ok when it serves.
  Status watchOnce();
  // Stops the embedded broker that no longer serves, for the renewer to
  // start it again.
  void restartBroker(const Error& why);
  void renewLoop();
  // One try at a working connection again; the new connection, if one was
  // made (null when the old one is still there).
  Result<ConnPtr> renewOnce(bool closed);
};

Result<ConnPtr> Manager::Impl::connectEmbedded(const std::string& url) {
  Options opts;
  natsStatus s = natsOptions_Create(&opts.o);
  if (s == NATS_OK) s = natsOptions_SetURL(opts.o, url.c_str());
  auto c = std::make_shared<Conn>();
  c->nkey = nkey;
  if (s == NATS_OK && nkey) {
    s = natsOptions_SetNKey(opts.o, nkey->public_key.c_str(), signNonce,
                            const_cast<UserNKey*>(nkey.get()));
  }
  auto* notice = new EmbeddedNotice{renewal};
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts.o, embeddedDisconnectedCB, notice);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts.o, embeddedReconnectedCB, notice);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.o, embeddedClosedCB, notice);
  Status st = s == NATS_OK ? buildClientOptions(opts.o, cfg, !nkey) : Unexpected(ClientError(s));
  if (st) {
    s = natsConnection_Connect(&c->nc, opts.o);
    if (s != NATS_OK) st = Unexpected(ClientError(s));
  }
  if (!st) {
    // No connection, so no notices.
    delete notice;
    return Unexpected(st.error());
  }
  notice->nc = c->nc;
  return c;
}

Status Manager::Impl::startEmbedded(const Context& ctx) {
  const auto& js = cfg.JetStream;
  if (js.Enabled && !js.StoreDir.empty()) {
    if (auto st = MakeDirs(js.StoreDir, 0750); !st) {
      return Unexpected(Errorf("nats: jetstream store dir: {}", st.error()));
    }
  }
  EmbeddedOptions eo;
  eo.host = cfg.Embedded.Host;
  eo.port = cfg.Embedded.Port;
  eo.max_connections = cfg.Embedded.MaxConnections;
  eo.jetstream = js.Enabled;
  eo.store_dir = js.StoreDir;
  eo.max_memory = js.Enabled ? cfg.Embedded.MaxMemory : 0;
  eo.max_storage = js.Enabled ? js.MaxStorage : 0;
  // The broker reserves each file stream's byte limit against its storage
  // limit and refuses a stream that does not fit, so a storage limit below
  // the two streams' limits would fail every start. A limit left at its
  // default is sized to the streams as a matter of course; only one the
  // user wrote is worth a word when it is raised.
  if (js.Enabled && eo.max_storage > 0 && js.StreamMaxBytes > 0) {
    const int64_t need = js.StreamMaxBytes > INT64_MAX / 2 ? INT64_MAX : 2 * js.StreamMaxBytes;
    if (need > eo.max_storage) {
      if (js.MaxStorageWritten) {
        log.Warn("nats embedded jetstream storage raised to hold the streams",
                 logging::Int("maxstorage", eo.max_storage), logging::Int("required", need));
      }
      eo.max_storage = need;
    }
  }
  eo.token = cfg.Token;
  // Without a token, configured user credentials protect the broker: it
  // accepts only the key their seed belongs to.
  if (cfg.Token.empty() && !cfg.Credential.empty()) {
    auto k = LoadUserNKey(cfg.Credential);
    if (!k) return Unexpected(Errorf("nats: new embedded server: {}", k.error()));
    nkey = std::make_shared<const UserNKey>(std::move(*k));
    eo.user_nkey = nkey->public_key;
  }
  eo.on_exit = [r = std::weak_ptr<Renewal>(renewal)] {
    if (auto rr = r.lock()) rr->raise(&Renewal::broker_down);
  };
  embedded_opts = eo;
  auto broker = EmbeddedBroker::Start(ctx, std::move(eo), log);
  if (!broker) return Unexpected(broker.error());

  auto c = connectEmbedded((*broker)->ClientURL());
  if (!c) {
    [[maybe_unused]] auto stop = (*broker)->Shutdown(Context::Clock::now() + kEmbeddedStopGrace);
    return Unexpected(Errorf("nats: embedded in-process connect: {}", c.error()));
  }
  embedded = std::move(*broker);
  conn = *c;
  link->renew(conn, log);
  log.Info("nats embedded server started", logging::Str("host", cfg.Embedded.Host),
           logging::Int("port", cfg.Embedded.Port), logging::Bool("jetstream", js.Enabled));
  return Ok();
}

Status Manager::Impl::startExternal(const Context& ctx) {
  ConnectionManagerOptions o;
  std::weak_ptr<Renewal> r = renewal;
  o.on_closed = [r] {
    if (auto rr = r.lock()) rr->raise(&Renewal::closed);
  };
  o.on_reconnected = [r] {
    if (auto rr = r.lock()) rr->raise(&Renewal::reconnected);
  };
  auto cm = NewConnectionManager(log, cfg, std::move(o));
  if (!cm) return Unexpected(Errorf("nats: connection manager: {}", cm.error()));
  std::shared_ptr<ConnectionManager> held(std::move(*cm));
  if (auto st = held->Start(ctx); !st) return st;
  connMgr = std::move(held);
  link->renew(wrapShared(connMgr->Connection()), log);
  return Ok();
}

Status Manager::Impl::ensureStreams(const ConnPtr& c) {
  if (!c) return Unexpected(Error("nats: ensureStreams: no active connection"));
  OwnedJS js;
  if (auto st = makeJetStream(c, js); !st) {
    return Unexpected(Errorf("nats: ensureStreams: jetstream context: {}", st.error()));
  }
  for (const auto& def : DefaultStreamDefs(subjects, StreamLimitsFromConfig(cfg.JetStream))) {
    if (auto st = upsertStream(js.js, def); !st) {
      return Unexpected(Errorf("nats: ensureStreams: stream {}: {}", Quote(def.Name), st.error()));
    }
    log.Info("nats jetstream ensured", logging::Str("stream", def.Name),
             logging::Strs("subjects", def.Config.Subjects));
  }
  return Ok();
}

// Undoes a start that failed after the broker came up, so that no broker
// keeps holding the port. Called with mu held.
void Manager::Impl::teardownLocked() {
  {
    std::lock_guard lk(renewal->mu);
    renewal->stopping = true;
  }
  if (connMgr) {
    [[maybe_unused]] auto st = connMgr->Shutdown(Context::Background());
    connMgr.reset();
  }
  if (conn) {
    natsConnection_Close(conn->nc);
    conn.reset();
  }
  if (embedded) {
    [[maybe_unused]] auto st = embedded->Shutdown(Context::Clock::now() + kEmbeddedStopGrace);
    embedded.reset();
  }
}

// Stops the broker on a task of its own and waits for it or for ctx.
Status Manager::Impl::stopBroker(const Context& ctx) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;
  };
  auto w = std::make_shared<Wait>();
  auto deadline = Context::Clock::now() + kEmbeddedStopGrace;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::shared_ptr<EmbeddedBroker> broker(std::move(embedded));
  std::thread([w, broker, deadline] {
    Status st = broker->Shutdown(deadline);
    std::lock_guard lk(w->mu);
    w->done = true;
    w->result = st;
    w->cv.notify_all();
  }).detach();
  auto reg = ctx.OnDone([w] {
    std::lock_guard lk(w->mu);
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->done || ctx.Done(); });
  // An ended context is reported whether or not the broker was quick
  // enough to stop before this thread looked.
  if (!w->done || ctx.Done()) {
    return Unexpected(Errorf("nats: embedded shutdown: {}", ctx.Err()));
  }
  if (!w->result) log.Warn("nats embedded server was killed", logging::Err(w->result.error()));
  return Ok();
}

Status Manager::Impl::publishBytes(std::string_view subject, std::string_view data) {
  ConnPtr c;
  std::shared_ptr<ConnectionManager> cm;
  {
    std::lock_guard lk(mu);
    if (stopped) return Unexpected(Error("nats: shut down"));
    if (!started) return Unexpected(Error("nats: not started"));
    c = conn;
    cm = connMgr;
  }
  if (cm) return cm->publishBytes(Context::Background(), subject, data);
  if (!c) return Unexpected(Error("nats: not started"));
  const std::string subj(subject);
  natsStatus s =
      natsConnection_Publish(c->nc, subj.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return Unexpected(Errorf("nats: publish {}: {}", Quote(subj), ClientError(s)));
  return Ok();
}

void Manager::Impl::startRenewer() {
  renewer = std::jthread([this] { renewLoop(); });
}

void Manager::Impl::stopRenewer() {
  renewal->raise(&Renewal::stopping);
  if (renewer.joinable() && renewer.get_id() != std::this_thread::get_id()) renewer.join();
}

Result<ConnPtr> Manager::Impl::renewOnce(bool closed) {
  std::unique_ptr<EmbeddedBroker> dead;  // destroyed after the lock
  std::lock_guard lk(mu);
  if (stopped || !started) return ConnPtr();
  if (connMgr) {
    if (auto st = connMgr->Reconnect(Context::Background()); !st) return Unexpected(st.error());
    ConnPtr c = wrapShared(connMgr->Connection());
    if (auto st = cfg.JetStream.Enabled ? ensureStreams(c) : Ok(); !st) {
      log.Warn("nats: streams after reconnect", logging::Err(st.error()));
    }
    return c;
  }
  if (!embedded || !embedded->Running()) {
    log.Warn("nats embedded server exited; starting it again");
    dead = std::move(embedded);
    auto b = EmbeddedBroker::Start(Context::Background(), embedded_opts, log);
    if (!b) return Unexpected(b.error());
    embedded = std::move(*b);
  }
  if (!closed && conn && !natsConnection_IsClosed(conn->nc)) {
    // The client reconnects to the broker on its own.
    return ConnPtr();
  }
  auto c = connectEmbedded(embedded->ClientURL());
  if (!c) return Unexpected(c.error());
  if (conn) natsConnection_Close(conn->nc);
  conn = *c;
  if (cfg.JetStream.Enabled) {
    if (auto st = ensureStreams(conn); !st) {
      log.Warn("nats: streams after reconnect", logging::Err(st.error()));
    }
  }
  return conn;
}

void Manager::Impl::startWatch() {
  if (!embeddedMode() || !cfg.JetStream.Enabled) return;
  watcher = std::jthread([this] { watchLoop(); });
}

void Manager::Impl::stopWatch() {
  {
    std::lock_guard lk(watch_mu);
    watch_stopping = true;
  }
  watch_cv.notify_all();
  if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
}

Status Manager::Impl::watchOnce() {
  ConnPtr c = link->current();
  // Without a working connection the renewer is at work.
  if (!c || natsConnection_Status(c->nc) != NATS_CONN_STATUS_CONNECTED) return Ok();
  const auto defs = DefaultStreamDefs(subjects, StreamLimitsFromConfig(cfg.JetStream));
  bool missing = false;
  Status st = probeJetStream(c->nc, defs, kJetStreamProbeWait, &missing);
  if (st || !missing) return st;
  // A broker that lost a stream (one it could not restore) may take it anew.
  if (auto made = ensureStreams(c); !made) {
    return Unexpected(Errorf("{}; making it again: {}", st.error(), made.error()));
  }
  missing = false;
  return probeJetStream(c->nc, defs, kJetStreamProbeWait, &missing);
}

void Manager::Impl::restartBroker(const Error& why) {
  std::unique_ptr<EmbeddedBroker> old;
  {
    std::lock_guard lk(mu);
    if (stopped || !started || !embedded) return;
    log.Warn("nats embedded server does not serve jetstream; starting it again", logging::Err(why));
    old = std::move(embedded);
  }
  // A broker stuck on its file store does not end on SIGTERM.
  if (auto st = old->Shutdown(Context::Clock::now() + kJetStreamRestartGrace); !st) {
    log.Warn("nats embedded server was killed", logging::Err(st.error()));
  }
  old.reset();
  renewal->raise(&Renewal::broker_down);
}

void Manager::Impl::watchLoop() {
  int failed = 0;
  for (;;) {
    {
      std::unique_lock lk(watch_mu);
      if (watch_cv.wait_for(lk, kJetStreamWatchInterval, [&] { return watch_stopping; })) return;
    }
    Status st = watchOnce();
    if (st) {
      if (failed > 0) log.Info("nats jetstream serves again");
      failed = 0;
      continue;
    }
    ++failed;
    log.Warn("nats jetstream check failed", logging::Int("attempt", failed),
             logging::Err(st.error()));
    if (failed >= kJetStreamWatchFailures) {
      restartBroker(st.error());
      failed = 0;
    }
  }
}

void Manager::Impl::renewLoop() {
  Renewal& r = *renewal;
  auto uniform = [this] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  for (;;) {
    bool closed = false, reconnected = false, broker_down = false;
    {
      std::unique_lock lk(r.mu);
      r.cv.wait(lk, [&] { return r.stopping || r.closed || r.reconnected || r.broker_down; });
      if (r.stopping) return;
      closed = std::exchange(r.closed, false);
      reconnected = std::exchange(r.reconnected, false);
      broker_down = std::exchange(r.broker_down, false);
    }
    if (!closed && !broker_down) {
      // The client came back by itself: push consumers are made again.
      if (reconnected) link->renew(nullptr, log);
      continue;
    }
    for (int attempt = 1;; ++attempt) {
      const Duration d =
          reconnectDelay(attempt, cfg.ReconnectWait, cfg.MaxReconnectDelay, cfg.ReconnectJitter,
                         uniform);
      {
        std::unique_lock lk(r.mu);
        if (r.cv.wait_for(lk, d, [&] { return r.stopping; })) return;
        // A close reported while the broker was being waited for.
        closed = closed || std::exchange(r.closed, false);
        r.broker_down = false;
      }
      auto c = renewOnce(closed);
      if (!c) {
        log.Warn("nats reconnect attempt failed", logging::Int("attempt", attempt),
                 logging::Int("delay_ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(d).count()),
                 logging::Err(c.error()));
        continue;
      }
      if (*c) {
        log.Warn("nats connection made again", logging::Int("attempt", attempt));
        link->renew(*c, log);
      }
      break;
    }
  }
}

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Manager::~Manager() {
  if (!impl_) return;
  [[maybe_unused]] auto st = Shutdown(Context::Background());
  std::lock_guard lk(impl_->mu);
  impl_->teardownLocked();
}

Result<std::unique_ptr<Manager>> Manager::New(logging::Logger log, const config::NATSConfig& cfg) {
  if (auto st = cfg.Validate(); !st) {
    return Unexpected(Errorf("nats: invalid config: {}", st.error()));
  }
  auto sb = NewSubjectBuilder(cfg.ClusterName);
  if (!sb) return Unexpected(sb.error());
  auto impl = std::make_unique<Impl>(cfg, log, std::move(*sb));
  if (cfg.Dedup.Enabled) {
    impl->dedup = std::make_unique<Dedup>(DedupSettingsFromConfig(cfg.Dedup), log);
  }
  return std::unique_ptr<Manager>(new Manager(std::move(impl)));
}

const SubjectBuilder& Manager::Subjects() const { return impl_->subjects; }
Dedup* Manager::dedup() const { return impl_->dedup.get(); }

Status Manager::Start(const Context& ctx) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.stopped) return Unexpected(Error("nats: manager already shut down"));
  if (m.started) return Ok();
  Status st;
  if (m.cfg.Mode == config::kNATSModeEmbedded) {
    st = m.startEmbedded(ctx);
  } else if (m.cfg.Mode == config::kNATSModeExternal) {
    st = m.startExternal(ctx);
  } else {
    st = Unexpected(Errorf("nats: unknown mode {}", Quote(m.cfg.Mode)));
  }
  if (!st) return st;
  if (m.cfg.JetStream.Enabled) {
    if (auto es = m.ensureStreams(m.activeConnLocked()); !es) {
      m.teardownLocked();
      return es;
    }
  }
  if (m.dedup) m.dedup->Start();
  m.started = true;
  m.startRenewer();
  m.startWatch();
  return Ok();
}

Status Manager::Shutdown(const Context& ctx) {
  Impl& m = *impl_;
  // The thread that makes connections again takes the mutex itself: it is
  // stopped first, and nothing starts it again; so is the JetStream watch,
  // which takes it too.
  m.stopWatch();
  m.stopRenewer();
  std::lock_guard lk(m.mu);
  if (!m.started || m.stopped) {
    m.stopped = true;
    return Ok();
  }
  if (m.dedup) m.dedup->Stop();
  if (m.connMgr) {
    [[maybe_unused]] auto cs = m.connMgr->Shutdown(ctx);
    m.connMgr.reset();
  }
  if (m.conn) {
    natsConnection_Close(m.conn->nc);
    m.conn.reset();
  }
  Status st;
  if (m.embedded) st = m.stopBroker(ctx);
  m.stopped = true;
  return st;
}

Status Manager::PublishEnvelope(const Context&, std::string_view subject,
                                const envelope::Envelope& env) {
  Impl& m = *impl_;
  if (auto st = m.subjects.Validate(subject); !st) return st;
  if (env.ClusterPrefix != m.subjects.Prefix()) {
    return Unexpected(Errorf("nats: envelope cluster_prefix {} does not match manager prefix {}",
                             Quote(env.ClusterPrefix), Quote(m.subjects.Prefix())));
  }
  if (IsDuplicate(m.dedup.get(), subject, env.MessageID)) {
    return Unexpected(Error(envelope::kErrDuplicateMessage));
  }
  auto wire = env.Marshal();
  if (!wire) return Unexpected(wire.error());
  if (auto st = m.publishBytes(subject, *wire); !st) return st;
  Record(m.dedup.get(), subject, env.MessageID);
  return Ok();
}

Result<std::unique_ptr<Subscription>> Manager::Subscribe(std::string_view subject,
                                                         MessageHandler handler) {
  if (!handler) return Unexpected(Error("nats: Subscribe: handler must not be nil"));
  return subscribe(subject, std::move(handler), nullptr);
}

Result<std::unique_ptr<Subscription>> Manager::SubscribeRaw(std::string_view subject,
                                                            RawMessageHandler handler) {
  if (!handler) return Unexpected(Error("nats: Subscribe: handler must not be nil"));
  return subscribe(subject, nullptr, std::move(handler));
}

Result<std::unique_ptr<Subscription>> Manager::subscribe(std::string_view subject,
                                                         MessageHandler handler,
                                                         RawMessageHandler raw) {
  Impl& m = *impl_;
  if (subject.empty()) return Unexpected(Error("nats: Subscribe: subject must not be empty"));
  ConnPtr c;
  {
    std::lock_guard lk(m.mu);
    if (m.stopped) return Unexpected(Error("nats: shut down"));
    c = m.activeConnLocked();
    if (!m.started || !c) return Unexpected(Error("nats: not started"));
  }
  auto sub = std::make_shared<CoreSub>();
  sub->subject = std::string(subject);
  sub->handlers = std::make_shared<const Handlers>(Handlers{std::move(handler), std::move(raw), m.log});
  {
    std::lock_guard lk(sub->mu);
    if (auto st = sub->attachLocked(std::move(c)); !st) return Unexpected(st.error());
  }
  m.link->add(sub);
  return std::unique_ptr<Subscription>(new natsSubscriptionHandle(std::move(sub)));
}

Result<std::shared_ptr<JetStreamContext>> Manager::JetStream() const {
  ConnPtr c;
  {
    std::lock_guard lk(impl_->mu);
    c = impl_->activeConnLocked();
  }
  if (!c) return Unexpected(Error("nats: JetStream: manager not started"));
  auto js = std::make_shared<JSHandle>(impl_->link);
  if (auto st = js->Made(); !st) return Unexpected(Errorf("nats: JetStream: {}", st.error()));
  return std::shared_ptr<JetStreamContext>(std::move(js));
}

std::shared_ptr<void> JetStreamContext::OnRenewed(std::function<void()>) const { return nullptr; }
int64_t JetStreamContext::MaxPayload() const { return 0; }

Status Manager::Health(const Context&) const {
  const Impl& m = *impl_;
  ConnPtr c;
  std::shared_ptr<ConnectionManager> cm;
  {
    std::lock_guard lk(m.mu);
    if (m.stopped) return Unexpected(Error("nats: shut down"));
    if (!m.started) return Unexpected(Error("nats: not started"));
    c = m.conn;
    cm = m.connMgr;
  }
  if (cm) return cm->Health(Context::Background());
  if (!c) return Unexpected(Error("nats: not started"));
  natsConnStatus st = natsConnection_Status(c->nc);
  if (st == NATS_CONN_STATUS_CONNECTED) return Ok();
  return Unexpected(Errorf("nats: not connected (status={})", ConnStatusName(st)));
}

Status Manager::JetStreamHealth(const Context& ctx) const {
  if (auto st = Health(ctx); !st) return st;
  ConnPtr c = impl_->link->current();
  if (!c) return Unexpected(Error("nats: not started"));
  // The answer comes in time for the caller's own deadline, with a little
  // to spare for its report.
  Duration wait = kJetStreamProbeWait;
  if (auto left = ctx.Remaining()) {
    wait = std::min<Duration>(wait, std::max<Duration>(kMillisecond, *left - 100 * kMillisecond));
  }
  bool missing = false;
  return probeJetStream(
      c->nc, DefaultStreamDefs(impl_->subjects, StreamLimitsFromConfig(impl_->cfg.JetStream)), wait,
      &missing);
}

bool Manager::Connected() const { return Health(Context::Background()).has_value(); }

std::string Manager::Detail() const {
  if (auto st = Health(Context::Background()); !st) return st.error().message();
  bool embedded;
  {
    std::lock_guard lk(impl_->mu);
    embedded = impl_->embedded != nullptr;
  }
  return fmt::format("connected ({}, {})", embedded ? "embedded" : "external", ClientURL());
}

std::string Manager::ClientURL() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->embedded) return impl_->embedded->ClientURL();
  if (impl_->connMgr) {
    if (auto active = impl_->connMgr->ActiveEndpoint()) return *active;
    auto eps = impl_->connMgr->Endpoints();
    if (!eps.empty()) return eps.front().URL;
  }
  if (!impl_->cfg.URLs.empty()) return impl_->cfg.URLs.front();
  return "";
}

std::vector<EndpointSnapshot> Manager::EndpointSnapshots() const {
  std::shared_ptr<ConnectionManager> cm;
  {
    std::lock_guard lk(impl_->mu);
    cm = impl_->connMgr;
  }
  if (!cm) return {};
  return cm->Snapshot();
}

}  // namespace qmhub::nats
