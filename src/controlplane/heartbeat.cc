#include "controlplane/heartbeat.h"

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "kit/channel.h"
#include "kit/json.h"
#include "kit/json_value.h"

namespace qmhub::controlplane {

namespace {

using Json = nlohmann::ordered_json;

Error badMember(std::string_view key, std::string_view want) {
  return Errorf("controlplane: heartbeat: {}: want {}", key, want);
}

Status readString(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Unexpected(badMember(key, "string"));
  out = it->get<std::string>();
  return Ok();
}

Status readNumber(const Json& obj, std::string_view key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_number()) return Unexpected(badMember(key, "number"));
  out = it->get<double>();
  return Ok();
}

}  // namespace

std::string MarshalHeartbeat(const HeartbeatMetrics& hb) {
  JsonWriter w;
  w.BeginObject();
  w.Member("agent_id", hb.AgentID);
  w.Member("ts", FormatRFC3339Nano(hb.Timestamp));
  w.Member("cpu_percent", hb.CPUPercent);
  w.Member("mem_percent", hb.MemPercent);
  if (!hb.Disks.empty()) {
    w.Key("disks").BeginArray();
    for (const auto& d : hb.Disks) {
      w.BeginObject();
      w.Member("mountpoint", d.Mountpoint);
      w.Member("used_percent", d.UsedPercent);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!hb.BootID.empty()) w.Member("boot_id", hb.BootID);
  w.EndObject();
  return w.Take();
}

Result<HeartbeatMetrics> UnmarshalHeartbeat(std::string_view payload) {
  auto doc = ParseJSON(payload);
  if (!doc) return Unexpected(Wrap(doc.error(), "controlplane: heartbeat"));
  HeartbeatMetrics hb;
  // A JSON null decodes to the empty heartbeat, as it would into any object.
  if (doc->is_null()) return hb;
  if (!doc->is_object()) return Unexpected(Error("controlplane: heartbeat: want an object"));
  const Json& obj = *doc;

  if (auto st = readString(obj, "agent_id", hb.AgentID); !st) return Unexpected(st.error());
  std::string ts;
  if (auto st = readString(obj, "ts", ts); !st) return Unexpected(st.error());
  if (obj.contains("ts") && !obj["ts"].is_null()) {
    auto t = ParseRFC3339(ts);
    if (!t) return Unexpected(Wrap(t.error(), "controlplane: heartbeat: ts"));
    hb.Timestamp = *t;
  }
  if (auto st = readNumber(obj, "cpu_percent", hb.CPUPercent); !st) return Unexpected(st.error());
  if (auto st = readNumber(obj, "mem_percent", hb.MemPercent); !st) return Unexpected(st.error());
  if (auto it = obj.find("disks"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return Unexpected(badMember("disks", "array"));
    for (const auto& d : *it) {
      DiskUsage du;
      if (d.is_null()) {
        hb.Disks.push_back(du);
        continue;
      }
      if (!d.is_object()) return Unexpected(badMember("disks", "array of objects"));
      if (auto st = readString(d, "mountpoint", du.Mountpoint); !st) {
        return Unexpected(st.error());
      }
      if (auto st = readNumber(d, "used_percent", du.UsedPercent); !st) {
        return Unexpected(st.error());
      }
      hb.Disks.push_back(std::move(du));
    }
  }
  if (auto st = readString(obj, "boot_id", hb.BootID); !st) return Unexpected(st.error());
  return hb;
}

namespace {

// Writes one decoded heartbeat to the registry; a failure is logged.
void recordHeartbeat(ConnectionManager& registry, const logging::Logger& log, const Context& ctx,
                     const HeartbeatMetrics& hb) {
  if (auto st = registry.Heartbeat(ctx, hb.AgentID, hb.BootID); !st) {
    if (Is(st.error(), kErrAgentNotRegistered)) {
      log.Debug("server: heartbeat from unregistered agent", logging::Str("agent_id", hb.AgentID));
    } else {
      log.Warn("server: heartbeat update", logging::Str("agent_id", hb.AgentID),
               logging::Err(st.error()));
    }
  }
}

// The decoded heartbeat of env, or nothing (logged) when it has none.
std::optional<HeartbeatMetrics> decodeHeartbeat(const logging::Logger& log,
                                                const envelope::Envelope& env) {
  auto hb = UnmarshalHeartbeat(env.Payload);
  if (!hb) {
    log.Warn("server: heartbeat unmarshal", logging::Err(hb.error()));
    return std::nullopt;
  }
  if (hb->AgentID.empty()) {
    log.Warn("server: heartbeat missing agent_id");
    return std::nullopt;
  }
  return std::move(*hb);
}

// Heartbeats are written by a few workers at once, so that their store
// writes share commits; one agent's heartbeats always go to the same worker
// and keep their order.
constexpr size_t kHeartbeatWorkers = 256;
constexpr size_t kHeartbeatQueue = 256;

class PooledHeartbeats final : public nats::Subscription {
 public:
  PooledHeartbeats(ConnectionManager& registry, logging::Logger log) : log_(std::move(log)) {
    for (size_t i = 0; i < kHeartbeatWorkers; ++i) {
      queues_.push_back(std::make_unique<Channel<HeartbeatMetrics>>(kHeartbeatQueue));
    }
    for (size_t i = 0; i < kHeartbeatWorkers; ++i) {
      workers_.emplace_back([this, &registry, q = queues_[i].get()] {
        const Context ctx = Context::Background();
        for (;;) {
          auto hb = q->Receive(ctx);
          if (!hb) return;  // closed and drained
          recordHeartbeat(registry, log_, ctx, *hb);
        }
      });
    }
  }
  ~PooledHeartbeats() override { (void)Unsubscribe(); }

  nats::MessageHandler Handler() {
    return [this](const Context& ctx, std::string_view, const envelope::Envelope& env) -> Status {
      auto hb = decodeHeartbeat(log_, env);
      if (!hb) return Ok();
      auto& q = *queues_[std::hash<std::string>{}(hb->AgentID) % queues_.size()];
      (void)q.Send(ctx, std::move(*hb));  // fails only once closed
      return Ok();
    };
  }
  void Attach(std::unique_ptr<nats::Subscription> sub) { sub_ = std::move(sub); }

  Status Unsubscribe() override {
    std::lock_guard lk(mu_);
    if (done_) return Ok();
    done_ = true;
    Status st = sub_ ? sub_->Unsubscribe() : Ok();
    for (auto& q : queues_) q->Close();
    workers_.clear();  // joins after the queued heartbeats are written
    return st;
  }

 private:
  logging::Logger log_;
  std::vector<std::unique_ptr<Channel<HeartbeatMetrics>>> queues_;
  std::vector<std::jthread> workers_;
  std::unique_ptr<nats::Subscription> sub_;
  std::mutex mu_;
  bool done_ = false;
};

}  // namespace

nats::MessageHandler HeartbeatHandler(ConnectionManager& registry, logging::Logger log) {
  return [&registry, log = std::move(log)](const Context& ctx, std::string_view,
                                           const envelope::Envelope& env) -> Status {
    if (auto hb = decodeHeartbeat(log, env)) recordHeartbeat(registry, log, ctx, *hb);
    return Ok();
  };
}

Result<std::unique_ptr<nats::Subscription>> SubscribeHeartbeats(nats::Subscriber& subscriber,
                                                                std::string_view subject,
                                                                ConnectionManager& registry,
                                                                logging::Logger log) {
  auto pool = std::make_unique<PooledHeartbeats>(registry, std::move(log));
  auto sub = subscriber.Subscribe(subject, pool->Handler());
  if (!sub) return Unexpected(Wrap(sub.error(), "server: heartbeat subscribe"));
  pool->Attach(std::move(*sub));
  return std::unique_ptr<nats::Subscription>(std::move(pool));
}

}  // namespace qmhub::controlplane
