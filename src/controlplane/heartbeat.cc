#include "controlplane/heartbeat.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/thread_name.h"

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

// Logs the registry's refusal of one heartbeat of agent_id.
void logOutcome(const logging::Logger& log, std::string_view agent_id, const Status& st) {
  if (st) return;
  if (Is(st.error(), kErrAgentNotRegistered)) {
    log.Debug("server: heartbeat from unregistered agent", logging::Str("agent_id", agent_id));
  } else {
    log.Warn("server: heartbeat update", logging::Str("agent_id", agent_id),
             logging::Err(st.error()));
  }
}

// Writes one decoded heartbeat to the registry; a failure is logged.
void recordHeartbeat(ConnectionManager& registry, const logging::Logger& log, const Context& ctx,
                     const HeartbeatMetrics& hb) {
  logOutcome(log, hb.AgentID, registry.Heartbeat(ctx, hb.AgentID, hb.BootID));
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

// ---- the agent id at a glance ----

size_t skipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                               text[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

// The text of a JSON string token, read exactly as the full decoders read
// it: tokens with escapes or non-ASCII bytes go through the JSON parser.
std::optional<std::string> stringOf(std::string_view token) {
  if (token.size() < 2 || token.front() != '"') return std::nullopt;
  std::string_view inner = token.substr(1, token.size() - 2);
  bool plain = true;
  for (char c : inner) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(inner);
  auto v = ParseJSON(token);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The value token of the last member called key of the object in text
// (later members win, as in the full decoders). Nothing when text is not an
// object or has no such member.
std::optional<std::string_view> lastMember(std::string_view text, std::string_view key) {
  size_t pos = skipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  pos = skipSpace(text, pos + 1);
  if (pos < text.size() && text[pos] == '}') return std::nullopt;
  std::optional<std::string_view> found;
  for (;;) {
    auto k = FirstJSONValue(text.substr(pos));
    if (!k || k->empty() || k->front() != '"') return std::nullopt;
    pos = skipSpace(text, pos + k->size());
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    pos = skipSpace(text, pos + 1);
    auto v = FirstJSONValue(text.substr(pos));
    if (!v || v->empty()) return std::nullopt;
    pos = skipSpace(text, pos + v->size());
    if (auto name = stringOf(*k); name && *name == key) found = *v;
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '}') return found;
    if (text[pos] != ',') return std::nullopt;
    pos = skipSpace(text, pos + 1);
  }
}

}  // namespace

std::optional<std::string> PeekHeartbeatAgentID(std::string_view wire) {
  auto payload = lastMember(wire, "payload");
  if (!payload) return std::nullopt;
  auto id = lastMember(*payload, "agent_id");
  if (!id) return std::nullopt;
  return stringOf(*id);
}

namespace {

// ---- the pooled subscription ----

// The client's delivery thread only glances at each message for its agent
// id and queues the bytes on that agent's lane. A few writers decode and
// write: a writer takes up to kBatch lanes that no other writer holds, one
// message of each, and writes their heartbeats in one store transaction, so
// one agent's heartbeats are handled one at a time in arrival order while
// the heartbeats of many agents share a commit (and the writers' batches
// share the store's grouped commits with one another). Lanes are spread
// over a few shards so that writers seldom wait on each other.
constexpr size_t kShards = 4;
constexpr size_t kWritersPerShard = 2;
// Lanes one writer takes at once.
constexpr size_t kBatch = 128;
// Messages queued in one shard before the delivery thread waits for room.
constexpr size_t kShardBacklog = 4096;

struct Arrival {
  std::string subject;
  std::string data;
};

struct Lane {
  std::string id;  // its key in the shard
  std::deque<Arrival> queued;
  bool held = false;  // a writer is handling one of its messages
};

struct Shard {
  std::mutex mu;
  std::condition_variable ready_cv;  // a lane is ready, or the end
  std::condition_variable room_cv;   // the backlog went down, or the end
  // Lanes with messages queued or held, by the glanced agent id; messages
  // whose id cannot be told share the lane "" (they are refused once
  // decoded unless the glance missed, and keep their order either way).
  std::unordered_map<std::string, Lane> lanes;
  std::deque<Lane*> ready;  // queued, not held
  size_t backlog = 0;
  size_t held = 0;
  size_t sleeping = 0;  // writers waiting for a ready lane
  // A writer was woken and has not run yet. Writers wake one another while
  // lanes are ready, so that the delivery thread wakes at most one at a time.
  bool waking = false;
  bool closed = false;
};

class PooledHeartbeats final : public nats::Subscription {
 public:
  // Throws std::system_error when a writer cannot be started; the writers
  // already running are ended first.
  PooledHeartbeats(ConnectionManager& registry, logging::Logger log) : log_(std::move(log)) {
    try {
      for (auto& shard : shards_) {
        for (size_t i = 0; i < kWritersPerShard; ++i) {
          writers_.emplace_back([this, &registry, &shard] {
            SetThreadName("hb-writer");
            write(registry, shard);
          });
        }
      }
    } catch (...) {
      closeShards();
      writers_.clear();
      throw;
    }
  }
  ~PooledHeartbeats() override { (void)Unsubscribe(); }  // a destructor has nobody to tell

  nats::RawMessageHandler Handler() {
    return [this](std::string_view subject, std::string_view data) {
      std::string key = PeekHeartbeatAgentID(data).value_or("");
      Shard& shard = shards_[std::hash<std::string>{}(key) % kShards];
      std::unique_lock lk(shard.mu);
      shard.room_cv.wait(lk, [&] { return shard.closed || shard.backlog < kShardBacklog; });
      if (shard.closed) return;  // arrived after Unsubscribe
      auto [it, fresh] = shard.lanes.try_emplace(key);
      Lane& lane = it->second;
      if (fresh) lane.id = std::move(key);
      const bool idle = lane.queued.empty() && !lane.held;
      lane.queued.push_back(Arrival{std::string(subject), std::string(data)});
      ++shard.backlog;
      if (!idle) return;
      shard.ready.push_back(&lane);
      if (shard.sleeping == 0 || shard.waking) return;
      shard.waking = true;
      lk.unlock();
      shard.ready_cv.notify_one();
    };
  }
  void Attach(std::unique_ptr<nats::Subscription> sub) { sub_ = std::move(sub); }

  Status Unsubscribe() override {
    std::lock_guard lk(mu_);
    if (done_) return Ok();
    done_ = true;
    Status st = sub_ ? sub_->Unsubscribe() : Ok();
    closeShards();
    writers_.clear();  // joins after the queued heartbeats are written
    return st;
  }

 private:
  void closeShards() {
    for (auto& shard : shards_) {
      {
        std::lock_guard g(shard.mu);
        shard.closed = true;
      }
      shard.ready_cv.notify_all();
      shard.room_cv.notify_all();
    }
  }

  // One writer of shard: takes up to kBatch ready lanes, handles the oldest
  // message of each and puts the lanes that have more back at the end of
  // the line. Ends once the shard is closed and written out.
  void write(ConnectionManager& registry, Shard& shard) {
    const Context ctx = Context::Background();
    std::vector<Lane*> taken;
    std::vector<Arrival> batch;
    taken.reserve(kBatch);
    batch.reserve(kBatch);
    std::unique_lock lk(shard.mu);
    for (;;) {
      while (shard.ready.empty() && !(shard.closed && shard.held == 0)) {
        ++shard.sleeping;
        shard.ready_cv.wait(lk);
        --shard.sleeping;
        shard.waking = false;
      }
      if (shard.ready.empty()) return;
      while (!shard.ready.empty() && taken.size() < kBatch) {
        Lane* lane = shard.ready.front();
        shard.ready.pop_front();
        lane->held = true;
        ++shard.held;
        batch.push_back(std::move(lane->queued.front()));
        lane->queued.pop_front();
        --shard.backlog;
        taken.push_back(lane);
      }
      const bool wake = !shard.ready.empty() && shard.sleeping > 0 && !shard.waking;
      if (wake) shard.waking = true;
      lk.unlock();
      if (wake) shard.ready_cv.notify_one();
      shard.room_cv.notify_all();
      handle(registry, ctx, batch);
      batch.clear();
      lk.lock();
      for (Lane* lane : taken) {
        lane->held = false;
        --shard.held;
        if (!lane->queued.empty()) {
          shard.ready.push_back(lane);  // this writer is awake: it waits for the next free one
          continue;
        }
        const std::string id = std::move(lane->id);
        shard.lanes.erase(id);  // emptied: it goes
      }
      taken.clear();
      if (shard.closed && shard.held == 0) shard.ready_cv.notify_all();
    }
  }

  // Decodes the messages as the subscriber would and writes their
  // heartbeats together.
  void handle(ConnectionManager& registry, const Context& ctx,
              const std::vector<Arrival>& batch) const {
    std::vector<HeartbeatMetrics> beats;
    beats.reserve(batch.size());
    for (const Arrival& a : batch) {
      auto env = envelope::Unmarshal(a.data);
      if (!env) {
        log_.Warn("nats: subscriber decode failed", logging::Str("subject", a.subject),
                  logging::Err(env.error()));
        continue;
      }
      if (auto hb = decodeHeartbeat(log_, *env)) beats.push_back(std::move(*hb));
    }
    if (beats.empty()) return;
    std::vector<ConnectionManager::HeartbeatInput> in;
    in.reserve(beats.size());
    for (const auto& hb : beats) in.push_back({hb.AgentID, hb.BootID});
    std::vector<Status> out = registry.Heartbeats(ctx, in);
    for (size_t i = 0; i < beats.size() && i < out.size(); ++i) {
      logOutcome(log_, beats[i].AgentID, out[i]);
    }
  }

  logging::Logger log_;
  std::array<Shard, kShards> shards_;
  std::vector<std::jthread> writers_;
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
  std::unique_ptr<PooledHeartbeats> pool;
  try {
    pool = std::make_unique<PooledHeartbeats>(registry, std::move(log));
  } catch (const std::system_error& e) {
    return Unexpected(Errorf("server: heartbeat subscribe: cannot start the writers: {}", e.what()));
  }
  auto sub = subscriber.SubscribeRaw(subject, pool->Handler());
  if (!sub) return Unexpected(Wrap(sub.error(), "server: heartbeat subscribe"));
  pool->Attach(std::move(*sub));
  return std::unique_ptr<nats::Subscription>(std::move(pool));
}

}  // namespace qmhub::controlplane
