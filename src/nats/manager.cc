#include "nats/manager.h"

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "kit/files.h"
#include "kit/text.h"
#include "nats/client_text.h"
#include "nats/connection_manager.h"
#include "nats/embedded.h"
#include "nats/nkey.h"

namespace qmhub::nats {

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

class JSHandle final : public JetStreamContext {
 public:
  JSHandle(ConnPtr conn, jsCtx* js) : conn_(std::move(conn)), js_(js) {}
  ~JSHandle() override { jsCtx_Destroy(js_); }
  jsCtx* native() const override { return js_; }

 private:
  ConnPtr conn_;
  jsCtx* js_;
};

Result<std::unique_ptr<JSHandle>> makeJetStream(const ConnPtr& conn) {
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, conn->nc, nullptr);
  if (s != NATS_OK) return Unexpected(ClientError(s));
  return std::make_unique<JSHandle>(conn, js);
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

// Tells a subscription's holder that its delivery thread is done with it:
// no handler call runs or will start.
struct DeliveryEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The end of the subscription whose handler this thread is running, if any.
thread_local const DeliveryEnd* t_delivering = nullptr;

// What a subscription's delivery thread needs; freed by the client once
// the subscription has delivered its last message.
// One of the two handlers is set.
struct Delivery {
  MessageHandler handler;
  RawMessageHandler raw;
  logging::Logger log;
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

void onRawMessage(const Delivery& d, natsMsg* msg) {
  const char* subj = natsMsg_GetSubject(msg);
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  try {
    d.raw(subj != nullptr ? subj : "",
          std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(len)));
  } catch (const std::exception& e) {
    d.log.Warn("nats: subscriber handler failed",
               logging::Str("subject", subj != nullptr ? subj : ""),
               logging::Err(Errorf("handler threw: {}", e.what())));
  }
  natsMsg_Destroy(msg);
}

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* d = static_cast<Delivery*>(closure);
  Delivering mark(*d);
  if (d->raw) {
    onRawMessage(*d, msg);
    return;
  }
  const char* subj = natsMsg_GetSubject(msg);
  const std::string subject = subj != nullptr ? subj : "";
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  auto env = envelope::Unmarshal(
      std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(len)));
  natsMsg_Destroy(msg);
  if (!env) {
    d->log.Warn("nats: subscriber decode failed", logging::Str("subject", subject),
                logging::Err(env.error()));
    return;
  }
  Status st;
  try {
    st = d->handler(Context::Background(), subject, *env);
  } catch (const std::exception& e) {
    st = Unexpected(Errorf("handler threw: {}", e.what()));
  }
  if (!st) {
    d->log.Warn("nats: subscriber handler failed", logging::Str("subject", subject),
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

class natsSubscriptionHandle final : public Subscription {
 public:
  // end: told when the delivery thread is done; null when the client will
  // not tell.
  natsSubscriptionHandle(natsSubscription* sub, ConnPtr conn, std::shared_ptr<DeliveryEnd> end)
      : sub_(sub), conn_(std::move(conn)), end_(std::move(end)) {}
  ~natsSubscriptionHandle() override {
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
  }
  Status Unsubscribe() override {
    std::lock_guard lk(mu_);
    if (sub_ == nullptr) return Ok();
    natsStatus s = natsSubscription_Unsubscribe(sub_);
    // A closed connection has no interest left to remove.
    if (s != NATS_OK && s != NATS_CONNECTION_CLOSED && s != NATS_INVALID_SUBSCRIPTION) {
      return Unexpected(Errorf("nats: unsubscribe: {}", ClientError(s)));
    }
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
    // A handler call under way may still use what the holder gave it: the
    // holder may free that once this returns. (Not from the handler itself.)
    if (end_ && t_delivering != end_.get()) {
      std::unique_lock end_lk(end_->mu);
      end_->cv.wait_for(end_lk, kDeliveryEndWait, [&] { return end_->done; });
    }
    return Ok();
  }

 private:
  std::mutex mu_;
  natsSubscription* sub_;
  ConnPtr conn_;
  std::shared_ptr<DeliveryEnd> end_;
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

struct Manager::Impl {
  config::NATSConfig cfg;
  logging::Logger log;
  SubjectBuilder subjects;
  std::unique_ptr<Dedup> dedup;

  mutable std::mutex mu;
  bool started = false;
  bool stopped = false;
  std::unique_ptr<EmbeddedBroker> embedded;
  ConnPtr conn;  // the connection to the embedded broker
  // External mode, once started.
  std::shared_ptr<ConnectionManager> connMgr;

  Impl(config::NATSConfig c, logging::Logger l, SubjectBuilder sb)
      : cfg(std::move(c)), log(std::move(l)), subjects(std::move(sb)) {}

  bool embeddedMode() const { return cfg.Mode == config::kNATSModeEmbedded; }

  // The connection subscriptions and JetStream use. Called with mu held.
  ConnPtr activeConnLocked() const {
    if (conn || !connMgr) return conn;
    auto shared = connMgr->Connection();
    if (!shared) return nullptr;
    auto c = std::make_shared<Conn>();
    c->nc = shared.get();
    c->shared = std::move(shared);
    return c;
  }

  Status startEmbedded(const Context& ctx);
  Status startExternal(const Context& ctx);
  Status ensureStreams(const ConnPtr& c);
  void teardownLocked();
  Status stopBroker(const Context& ctx);
  Status publishBytes(std::string_view subject, std::string_view data);
};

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
  // the two streams' limits would fail every start.
  if (js.Enabled && eo.max_storage > 0 && js.StreamMaxBytes > 0) {
    const int64_t need = js.StreamMaxBytes > INT64_MAX / 2 ? INT64_MAX : 2 * js.StreamMaxBytes;
    if (need > eo.max_storage) {
      log.Warn("nats embedded jetstream storage raised to hold the streams",
               logging::Int("maxstorage", eo.max_storage), logging::Int("required", need));
      eo.max_storage = need;
    }
  }
  eo.token = cfg.Token;
  // Without a token, configured user credentials protect the broker: it
  // accepts only the key their seed belongs to.
  std::shared_ptr<const UserNKey> nkey;
  if (cfg.Token.empty() && !cfg.Credential.empty()) {
    auto k = LoadUserNKey(cfg.Credential);
    if (!k) return Unexpected(Errorf("nats: new embedded server: {}", k.error()));
    nkey = std::make_shared<const UserNKey>(std::move(*k));
    eo.user_nkey = nkey->public_key;
  }
  auto broker = EmbeddedBroker::Start(ctx, std::move(eo), log);
  if (!broker) return Unexpected(broker.error());

  Options opts;
  natsStatus s = natsOptions_Create(&opts.o);
  if (s == NATS_OK) s = natsOptions_SetURL(opts.o, (*broker)->ClientURL().c_str());
  auto c = std::make_shared<Conn>();
  c->nkey = nkey;
  if (s == NATS_OK && nkey) {
    s = natsOptions_SetNKey(opts.o, nkey->public_key.c_str(), signNonce,
                            const_cast<UserNKey*>(nkey.get()));
  }
  Status st = s == NATS_OK ? buildClientOptions(opts.o, cfg, !nkey) : Unexpected(ClientError(s));
  if (st) {
    s = natsConnection_Connect(&c->nc, opts.o);
    if (s != NATS_OK) st = Unexpected(ClientError(s));
  }
  if (!st) {
    [[maybe_unused]] auto stop = (*broker)->Shutdown(Context::Clock::now() + kEmbeddedStopGrace);
    return Unexpected(Errorf("nats: embedded in-process connect: {}", st.error()));
  }
  embedded = std::move(*broker);
  conn = std::move(c);
  log.Info("nats embedded server started", logging::Str("host", cfg.Embedded.Host),
           logging::Int("port", cfg.Embedded.Port), logging::Bool("jetstream", js.Enabled));
  return Ok();
}

Status Manager::Impl::startExternal(const Context& ctx) {
  auto cm = NewConnectionManager(log, cfg);
  if (!cm) return Unexpected(Errorf("nats: connection manager: {}", cm.error()));
  std::shared_ptr<ConnectionManager> held(std::move(*cm));
  if (auto st = held->Start(ctx); !st) return st;
  connMgr = std::move(held);
  return Ok();
}

Status Manager::Impl::ensureStreams(const ConnPtr& c) {
  if (!c) return Unexpected(Error("nats: ensureStreams: no active connection"));
  auto js = makeJetStream(c);
  if (!js) return Unexpected(Errorf("nats: ensureStreams: jetstream context: {}", js.error()));
  for (const auto& def : DefaultStreamDefs(subjects, StreamLimitsFromConfig(cfg.JetStream))) {
    if (auto st = upsertStream((*js)->native(), def); !st) {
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
  return Ok();
}

Status Manager::Shutdown(const Context& ctx) {
  Impl& m = *impl_;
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
  const std::string subj(subject);
  auto* delivery = new Delivery{std::move(handler), std::move(raw), m.log};
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, c->nc, subj.c_str(), onMessage, delivery);
  if (s != NATS_OK) {
    delete delivery;
    return Unexpected(Errorf("nats: subscribe {}: {}", Quote(subj), ClientError(s)));
  }
  // From here the client owns the delivery record and frees it once the
  // subscription has delivered its last message.
  std::shared_ptr<DeliveryEnd> end = delivery->end;
  if (natsSubscription_SetOnCompleteCB(sub, onComplete, delivery) != NATS_OK) {
    // Already closed (the connection went away): nothing is delivered any
    // more, but the delivery thread may still be finishing, so the record
    // is left alone, and nobody will say when it is done.
    end = nullptr;
  }
  s = natsConnection_FlushTimeout(c->nc, kSubscribeFlushMillis);
  if (s != NATS_OK) {
    Error err = ClientError(s);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return Unexpected(Errorf("nats: subscribe {}: flush: {}", Quote(subj), err));
  }
  return std::unique_ptr<Subscription>(
      new natsSubscriptionHandle(sub, std::move(c), std::move(end)));
}

Result<std::shared_ptr<JetStreamContext>> Manager::JetStream() const {
  ConnPtr c;
  {
    std::lock_guard lk(impl_->mu);
    c = impl_->activeConnLocked();
  }
  if (!c) return Unexpected(Error("nats: JetStream: manager not started"));
  auto js = makeJetStream(c);
  if (!js) return Unexpected(Errorf("nats: JetStream: {}", js.error()));
  return std::shared_ptr<JetStreamContext>(std::move(*js));
}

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
