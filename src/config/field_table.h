#pragma once

// Field tables: one per configuration record, listing each field's key,
// its member (which fixes the value type) and its built-in default. The one
// table drives the defaults, the conversion from the merged key tree and
// the walks that tests make over the whole record. Internal to the config
// component (and its tests).
//
// A record is described by a FieldsOf overload; every record's overload is
// declared in the list below (before the conversions that look it up) and
// defined next to the record's rules:
//
//   const Table<ServerConfig>& FieldsOf(const ServerConfig*) {
//     static const Table<ServerConfig> t{
//         Key("host", &ServerConfig::Host, "0.0.0.0"),
//         Key("grpcport", &ServerConfig::GRPCPort, 5397),
//         Key("tls", &ServerConfig::TLS),  // the defaults of TLSConfig's table
//     };
//     return t;
//   }

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/redact.h"
#include "config/tree.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/text.h"
#include "kit/time.h"

namespace qmhub::config {

// Shorthands of the rules files.
inline Status fail(Error e) { return Unexpected(std::move(e)); }
inline std::string dur(Duration d) { return FormatDuration(d); }

}  // namespace qmhub::config

namespace qmhub::config::detail {

enum class FieldKind {
  kText,
  kInteger,
  kDecimal,
  kBoolean,
  kDuration,
  kTime,
  kList,
  kMapping,
  kOptionalRecord,
  kRecord,
};

// One non-record field reached by a walk, with its value as the key tree
// holds it.
struct Leaf {
  std::string path;  // "server.cors.allowedorigins"
  FieldKind kind;
  Value value;
};

template <class R>
struct Field {
  std::string key;
  FieldKind kind;
  std::function<void(R&)> apply_default;
  std::function<Status(R&, const Value&, const std::string& path)> decode;
  std::function<Value(const R&)> encode;
  std::function<void(const R&, const std::string& path, std::vector<Leaf>&)> walk;
  // The printed form, with secrets masked as `redaction` says.
  std::function<void(const R&, JsonWriter&, Redaction)> write_json;
  Redaction redaction = Redaction::kNone;
};

template <class R>
using Table = std::vector<Field<R>>;

// ---- the records (tables in the section sources) ----

const Table<Config>& FieldsOf(const Config*);
const Table<ServerConfig>& FieldsOf(const ServerConfig*);
const Table<TLSConfig>& FieldsOf(const TLSConfig*);
const Table<CORSConfig>& FieldsOf(const CORSConfig*);
const Table<LoggingConfig>& FieldsOf(const LoggingConfig*);
const Table<StorageConfig>& FieldsOf(const StorageConfig*);
const Table<HealthConfig>& FieldsOf(const HealthConfig*);
const Table<MetricsConfig>& FieldsOf(const MetricsConfig*);
const Table<TracingConfig>& FieldsOf(const TracingConfig*);
const Table<ProfilingConfig>& FieldsOf(const ProfilingConfig*);
const Table<AgentConfig>& FieldsOf(const AgentConfig*);
const Table<BlueprintsConfig>& FieldsOf(const BlueprintsConfig*);
// nats and security (nats.cc)
const Table<NATSConfig>& FieldsOf(const NATSConfig*);
const Table<EndpointConfig>& FieldsOf(const EndpointConfig*);
const Table<JetStreamConfig>& FieldsOf(const JetStreamConfig*);
const Table<EmbeddedNATSConfig>& FieldsOf(const EmbeddedNATSConfig*);
const Table<SubjectOverride>& FieldsOf(const SubjectOverride*);
const Table<DedupConfig>& FieldsOf(const DedupConfig*);
const Table<CircuitBreakerConfig>& FieldsOf(const CircuitBreakerConfig*);
const Table<BootstrapPSK>& FieldsOf(const BootstrapPSK*);
const Table<BootstrapConfig>& FieldsOf(const BootstrapConfig*);
const Table<SecurityConfig>& FieldsOf(const SecurityConfig*);
// cluster (cluster.cc)
const Table<ClusterConfig>& FieldsOf(const ClusterConfig*);
const Table<ClusterNodeConfig>& FieldsOf(const ClusterNodeConfig*);
const Table<ClusterEtcdConfig>& FieldsOf(const ClusterEtcdConfig*);
const Table<ClusterMembershipConfig>& FieldsOf(const ClusterMembershipConfig*);
const Table<ClusterElectionConfig>& FieldsOf(const ClusterElectionConfig*);
const Table<ClusterShardConfig>& FieldsOf(const ClusterShardConfig*);
const Table<ClusterHealthConfig>& FieldsOf(const ClusterHealthConfig*);
const Table<ClusterFailoverConfig>& FieldsOf(const ClusterFailoverConfig*);
const Table<ClusterRecoveryConfig>& FieldsOf(const ClusterRecoveryConfig*);
const Table<ClusterFencingConfig>& FieldsOf(const ClusterFencingConfig*);
const Table<ClusterCoordinationConfig>& FieldsOf(const ClusterCoordinationConfig*);
const Table<ClusterShutdownConfig>& FieldsOf(const ClusterShutdownConfig*);
// identity and secrets (secrets.cc)
const Table<IdentityConfig>& FieldsOf(const IdentityConfig*);
const Table<SecretsConfig>& FieldsOf(const SecretsConfig*);
const Table<SecretsBackendConfig>& FieldsOf(const SecretsBackendConfig*);
const Table<SecretsFileBackendConfig>& FieldsOf(const SecretsFileBackendConfig*);
const Table<SecretsVaultBackendConfig>& FieldsOf(const SecretsVaultBackendConfig*);
const Table<SecretsVaultAppRoleConfig>& FieldsOf(const SecretsVaultAppRoleConfig*);
const Table<SecretsVaultK8sConfig>& FieldsOf(const SecretsVaultK8sConfig*);
const Table<SecretsVaultLDAPConfig>& FieldsOf(const SecretsVaultLDAPConfig*);
const Table<SecretsVaultTLSConfig>& FieldsOf(const SecretsVaultTLSConfig*);
const Table<SecretsVaultMountConfig>& FieldsOf(const SecretsVaultMountConfig*);
const Table<SecretsRouteConfig>& FieldsOf(const SecretsRouteConfig*);
const Table<SecretsCacheConfig>& FieldsOf(const SecretsCacheConfig*);
const Table<SecretsLeaseConfig>& FieldsOf(const SecretsLeaseConfig*);
const Table<SecretsAuditConfig>& FieldsOf(const SecretsAuditConfig*);
// events, outbound webhooks and gitops (events.cc)
const Table<EventsConfig>& FieldsOf(const EventsConfig*);
const Table<EventsPublisherConfig>& FieldsOf(const EventsPublisherConfig*);
const Table<EventsSubscriberConfig>& FieldsOf(const EventsSubscriberConfig*);
const Table<EventsRetentionConfig>& FieldsOf(const EventsRetentionConfig*);
const Table<EventsRetentionPolicy>& FieldsOf(const EventsRetentionPolicy*);
const Table<WebhookConfig>& FieldsOf(const WebhookConfig*);
const Table<WebhookOutboundConfig>& FieldsOf(const WebhookOutboundConfig*);
const Table<GitOpsConfig>& FieldsOf(const GitOpsConfig*);
const Table<GitOpsWebhookConfig>& FieldsOf(const GitOpsWebhookConfig*);
const Table<GitOpsSourceAuthConfig>& FieldsOf(const GitOpsSourceAuthConfig*);

inline std::string JoinPath(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

// ---- scalar conversions (codec.cc) ----

Status DecodeText(const Value& v, const std::string& path, std::string& out);
Status DecodeInteger(const Value& v, const std::string& path, int bits, int64_t& out);
Status DecodeDecimal(const Value& v, const std::string& path, double& out);
Status DecodeBoolean(const Value& v, const std::string& path, bool& out);
Status DecodeDuration(const Value& v, const std::string& path, Duration& out);
Status DecodeTime(const Value& v, const std::string& path, Time& out);
// "<path>: expected a mapping, got ..." for a value that cannot be a record.
Error NotAMapping(const Value& v, const std::string& path);
Value EncodeTime(const Time& t);

template <class T>
struct Codec;  // one per value type; a type without one does not compile

template <class T>
concept Record = requires { FieldsOf(static_cast<const T*>(nullptr)); };

template <>
struct Codec<std::string> {
  static constexpr FieldKind kKind = FieldKind::kText;
  static std::string Default() { return {}; }
  static Status Decode(const Value& v, const std::string& p, std::string& o) {
    return DecodeText(v, p, o);
  }
  static Value Encode(const std::string& s) { return Value::Text(s); }
  static void WriteJSON(JsonWriter& w, const std::string& s, Redaction how) {
    w.String(RedactText(s, how));
  }
};

template <>
struct Codec<int64_t> {
  static constexpr FieldKind kKind = FieldKind::kInteger;
  static int64_t Default() { return 0; }
  static Status Decode(const Value& v, const std::string& p, int64_t& o) {
    return DecodeInteger(v, p, 64, o);
  }
  static Value Encode(int64_t n) { return Value::Int(n); }
  static void WriteJSON(JsonWriter& w, int64_t n, Redaction) { w.Int(n); }
};

template <>
struct Codec<int> {
  static constexpr FieldKind kKind = FieldKind::kInteger;
  static int Default() { return 0; }
  static Status Decode(const Value& v, const std::string& p, int& o) {
    int64_t n = 0;
    auto st = DecodeInteger(v, p, 32, n);
    if (st) o = static_cast<int>(n);
    return st;
  }
  static Value Encode(int n) { return Value::Int(n); }
  static void WriteJSON(JsonWriter& w, int n, Redaction) { w.Int(n); }
};

template <>
struct Codec<double> {
  static constexpr FieldKind kKind = FieldKind::kDecimal;
  static double Default() { return 0; }
  static Status Decode(const Value& v, const std::string& p, double& o) {
    return DecodeDecimal(v, p, o);
  }
  static Value Encode(double d) { return Value::Float(d); }
  // NaN and infinities print as their %v text.
  static void WriteJSON(JsonWriter& w, double d, Redaction) {
    if (std::isfinite(d)) {
      w.Double(d);
    } else {
      w.String(FormatFloat(d));
    }
  }
};

template <>
struct Codec<bool> {
  static constexpr FieldKind kKind = FieldKind::kBoolean;
  static bool Default() { return false; }
  static Status Decode(const Value& v, const std::string& p, bool& o) {
    return DecodeBoolean(v, p, o);
  }
  static Value Encode(bool b) { return Value::Bool(b); }
  static void WriteJSON(JsonWriter& w, bool b, Redaction) { w.Bool(b); }
};

// Durations sit in the defaults tree as integer nanoseconds, the same form
// a YAML integer in the file takes.
template <>
struct Codec<Duration> {
  static constexpr FieldKind kKind = FieldKind::kDuration;
  static Duration Default() { return Duration{0}; }
  static Status Decode(const Value& v, const std::string& p, Duration& o) {
    return DecodeDuration(v, p, o);
  }
  static Value Encode(Duration d) { return Value::Int(d.count()); }
  static void WriteJSON(JsonWriter& w, Duration d, Redaction) { w.String(FormatDuration(d)); }
};

template <>
struct Codec<Time> {
  static constexpr FieldKind kKind = FieldKind::kTime;
  static Time Default() { return Time{}; }
  static Status Decode(const Value& v, const std::string& p, Time& o) {
    return DecodeTime(v, p, o);
  }
  static Value Encode(const Time& t) { return EncodeTime(t); }
  static void WriteJSON(JsonWriter& w, const Time& t, Redaction) {
    if (t.IsZero()) {
      w.Null();
    } else {
      w.String(FormatRFC3339Nano(t));
    }
  }
};

// A sequence element by element; any single value stands for a list of one
// element holding the whole value (the only form the environment can give).
template <class T>
struct Codec<std::vector<T>> {
  static constexpr FieldKind kKind = FieldKind::kList;
  static std::vector<T> Default() { return {}; }
  static Status Decode(const Value& v, const std::string& p, std::vector<T>& o) {
    o.clear();
    if (v.kind == Value::Kind::kNull) return Ok();
    if (v.kind != Value::Kind::kSeq) {
      T one = Codec<T>::Default();
      if (auto st = Codec<T>::Decode(v, p + "[0]", one); !st) return st;
      o.push_back(std::move(one));
      return Ok();
    }
    for (size_t i = 0; i < v.items.size(); ++i) {
      T item = Codec<T>::Default();
      if (auto st = Codec<T>::Decode(v.items[i], p + "[" + std::to_string(i) + "]", item); !st) {
        return st;
      }
      o.push_back(std::move(item));
    }
    return Ok();
  }
  static Value Encode(const std::vector<T>& list) {
    Value seq = Value::Seq();
    for (const auto& item : list) seq.items.push_back(Codec<T>::Encode(item));
    return seq;
  }
  static void WriteJSON(JsonWriter& w, const std::vector<T>& list, Redaction how) {
    w.BeginArray();
    for (const auto& item : list) Codec<T>::WriteJSON(w, item, how);
    w.EndArray();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr FieldKind kKind = FieldKind::kMapping;
  static std::map<std::string, T> Default() { return {}; }
  static Status Decode(const Value& v, const std::string& p, std::map<std::string, T>& o) {
    o.clear();
    if (v.kind == Value::Kind::kNull) return Ok();
    if (v.kind != Value::Kind::kMap) return Unexpected(NotAMapping(v, p));
    for (const auto& [key, item] : v.members) {
      T value = Codec<T>::Default();
      if (auto st = Codec<T>::Decode(item, JoinPath(p, key), value); !st) return st;
      o[key] = std::move(value);
    }
    return Ok();
  }
  static Value Encode(const std::map<std::string, T>& m) {
    Value out = Value::Map();
    for (const auto& [key, item] : m) out.members.emplace_back(key, Codec<T>::Encode(item));
    return out;
  }
  static void WriteJSON(JsonWriter& w, const std::map<std::string, T>& m, Redaction how) {
    w.BeginObject();
    for (const auto& [key, item] : m) {
      w.Key(key);
      Codec<T>::WriteJSON(w, item, how);
    }
    w.EndObject();
  }
};

// Present exactly when written as a mapping.
template <Record R>
struct Codec<std::optional<R>> {
  static constexpr FieldKind kKind = FieldKind::kOptionalRecord;
  static std::optional<R> Default() { return std::nullopt; }
  static Status Decode(const Value& v, const std::string& p, std::optional<R>& o) {
    o.reset();
    if (v.kind == Value::Kind::kNull) return Ok();
    if (v.kind != Value::Kind::kMap) return Unexpected(NotAMapping(v, p));
    R r{};
    if (auto st = Codec<R>::Decode(v, p, r); !st) return st;
    o = std::move(r);
    return Ok();
  }
  static Value Encode(const std::optional<R>& o) {
    return o ? Codec<R>::Encode(*o) : Value::Null();
  }
  static void WriteJSON(JsonWriter& w, const std::optional<R>& o, Redaction how) {
    if (o) {
      Codec<R>::WriteJSON(w, *o, how);
    } else {
      w.Null();
    }
  }
};

template <Record R>
struct Codec<R> {
  static constexpr FieldKind kKind = FieldKind::kRecord;
  static const Table<R>& Fields() { return FieldsOf(static_cast<const R*>(nullptr)); }

  static R Default() {
    R r{};
    for (const auto& f : Fields()) f.apply_default(r);
    return r;
  }
  // Starts from the zero record: a key that is missing or null leaves its
  // field at zero. Keys are matched exactly, else without regard to letter
  // case; keys that name no field are ignored.
  static Status Decode(const Value& v, const std::string& p, R& o) {
    o = R{};
    if (v.kind == Value::Kind::kNull) return Ok();
    if (v.kind != Value::Kind::kMap) return Unexpected(NotAMapping(v, p));
    for (const auto& f : Fields()) {
      const Value* member = v.Lookup(f.key);
      if (member == nullptr) continue;
      if (auto st = f.decode(o, *member, JoinPath(p, f.key)); !st) return st;
    }
    return Ok();
  }
  static Value Encode(const R& r) {
    Value out = Value::Map();
    for (const auto& f : Fields()) out.members.emplace_back(f.key, f.encode(r));
    return out;
  }
  static void Walk(const R& r, const std::string& p, std::vector<Leaf>& out) {
    for (const auto& f : Fields()) f.walk(r, JoinPath(p, f.key), out);
  }
  // Members in table order; each field masked as its own entry says.
  static void WriteJSON(JsonWriter& w, const R& r, Redaction) {
    w.BeginObject();
    for (const auto& f : Fields()) {
      w.Key(f.key);
      f.write_json(r, w, f.redaction);
    }
    w.EndObject();
  }
};

// A table entry: the key, the member, and the default (the member type's
// zero, or for a nested record the defaults of that record's own table,
// when none is given).
template <class R, class T>
Field<R> Key(std::string key, T R::*member, std::type_identity_t<T> def) {
  Field<R> f;
  f.key = std::move(key);
  f.kind = Codec<T>::kKind;
  f.apply_default = [member, def = std::move(def)](R& r) { r.*member = def; };
  f.decode = [member](R& r, const Value& v, const std::string& path) {
    return Codec<T>::Decode(v, path, r.*member);
  };
  f.encode = [member](const R& r) { return Codec<T>::Encode(r.*member); };
  f.walk = [member](const R& r, const std::string& path, std::vector<Leaf>& out) {
    if constexpr (Codec<T>::kKind == FieldKind::kRecord) {
      Codec<T>::Walk(r.*member, path, out);
    } else {
      out.push_back(Leaf{path, Codec<T>::kKind, Codec<T>::Encode(r.*member)});
    }
  };
  f.write_json = [member](const R& r, JsonWriter& w, Redaction how) {
    Codec<T>::WriteJSON(w, r.*member, how);
  };
  return f;
}

template <class R, class T>
Field<R> Key(std::string key, T R::*member) {
  return Key(std::move(key), member, Codec<T>::Default());
}

// A text field (or list of texts) whose printed form is masked:
//   Masked(Key("token", &NATSConfig::Token), Redaction::kSecret)
template <class R>
Field<R> Masked(Field<R> f, Redaction how) {
  f.redaction = how;
  return f;
}

// The loader's stages without validation: defaults, file, environment,
// conversion. Load is this followed by Config::Validate.
Result<Config> LoadUnvalidated(const std::string& path, const std::vector<std::string>& env);

// Every non-record field of the record, in table order.
inline std::vector<Leaf> Walk(const Config& c) {
  std::vector<Leaf> out;
  Codec<Config>::Walk(c, "", out);
  return out;
}

}  // namespace qmhub::config::detail
