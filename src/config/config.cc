// The top-level record and the loader: defaults, file, environment,
// conversion, validation.

#include "config/config.h"

#include <unistd.h>

#include <initializer_list>
#include <map>
#include <string>

#include "config/field_table.h"
#include "config/tree.h"
#include "kit/files.h"
#include "kit/text.h"

namespace qmhub::config {

namespace {

// Builds the configuration by overlaying key trees, not records: the defaults are encoded to a
// tree, the file and then the environment are merged over it, and the result is decoded once.
// LoadUnvalidated does this work, LoadWithEnv adds the validation step, and Load supplies the
// environment of the running process. One fact is lost in the merge, whether maxstorage was set by
// a user or by default, so it is noted from each layer beforehand and stored in the record after
// decoding.
constexpr std::string_view kEnvPrefix = "QMHUB_";

// Success passes through untouched. Config::Validate uses this for sections whose messages need
// the section name put in front.
Status wrapped(Status st, std::string_view section) {
  if (st) return st;
  return Unexpected(Wrap(st.error(), section));
}

// Lexical clean-up of a path: repeated separators, "." and ".." resolved
// without looking at the file system.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it, is kept at the start of a relative path and is dropped
      // at the root: "a/../../b" becomes "../b" and "/../b" becomes "/b". Being lexical, this can
      // differ from what the file system would do if a is a symbolic link.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", means the current directory.
  if (out.empty()) out = ".";
  return out;
}

// The QMHUB_ variables as a key tree; every value is text.
detail::Value envTree(const std::vector<std::string>& env) {
  std::map<std::string, std::string> by_key;  // key order makes the result stable
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    if (!name.starts_with(kEnvPrefix)) continue;
    std::string key = envKeyMapper(name);
    // The bare name QMHUB_ maps to no key at all.
    if (key.empty()) continue;
    // Names differing only in case after the prefix share a key, and the later entry wins. Only
    // the first "=" splits, so values may contain more; an entry without one gives empty text.
    by_key[key] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  }
  detail::Value root = detail::Value::Map();
  for (const auto& [key, value] : by_key) {
    detail::Value* node = &root;
    size_t start = 0;
    for (;;) {
      size_t dot = key.find('.', start);
      std::string segment = key.substr(start, dot == std::string::npos ? dot : dot - start);
      if (dot == std::string::npos) {
        node->Set(segment, detail::Value::Text(value));
        break;
      }
      detail::Value* child = node->Find(segment);
      // In sorted order "nats" comes before "nats.url", so a scalar set for the shorter key is met
      // first and replaced by a map here. The deeper key wins whatever the order of the variables.
      if (child == nullptr || child->kind != detail::Value::Kind::kMap) {
        node->Set(segment, detail::Value::Map());
        child = node->Find(segment);
      }
      node = child;
      start = dot + 1;
    }
  }
  return root;
}

// Whether the layer has a value at the path of keys (matched as decoding
// matches them).
bool written(const detail::Value& layer, std::initializer_list<std::string_view> path) {
  const detail::Value* v = &layer;
  for (std::string_view key : path) {
    if (v->kind != detail::Value::Kind::kMap) return false;
    v = v->Lookup(key);
    if (v == nullptr) return false;
  }
  // A key present with a null value does not count as written, but an empty environment variable
  // does, because envTree stores it as text.
  return v->kind != detail::Value::Kind::kNull;
}

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  // The entries are copied, so later changes to the environment do not affect the list.
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

// Only ASCII letters are lowered, independent of locale. A name without the prefix is mapped as
// well, so envTree filters before calling.
std::string envKeyMapper(std::string_view name) {
  if (name.starts_with(kEnvPrefix)) name.remove_prefix(kEnvPrefix.size());
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '.';
  }
  return out;
}

Config defaultConfig() { return detail::Codec<Config>::Default(); }

Status Config::Validate() const {
  if (auto st = ValidateMode(Mode); !st) return st;
  if (auto st = wrapped(Server.Validate(), "server"); !st) return st;
  if (auto st = wrapped(Logging.Validate(), "logging"); !st) return st;
  if (auto st = wrapped(Storage.Validate(), "storage"); !st) return st;
  if (auto st = wrapped(Health.Validate(), "health"); !st) return st;
  if (auto st = wrapped(NATS.Validate(), "nats"); !st) return st;
  if (auto st = wrapped(Agent.Validate(), "agent"); !st) return st;
  if (auto st = wrapped(Security.Validate(), "security"); !st) return st;
  if (auto st = Secrets.Validate(); !st) return st;
  if (auto st = Identity.Validate(); !st) return st;
  // Events rules take the NATS section as input, which has already passed its own checks by this
  // point.
  if (auto st = Events.Validate(NATS); !st) return st;
  if (auto st = Cluster.Validate(); !st) return st;
  if (auto st = GitOps.Validate(); !st) return st;
  if (auto st = Webhook.Validate(); !st) return st;
  if (auto st = wrapped(Metrics.Validate(), "metrics"); !st) return st;
  if (auto st = wrapped(Tracing.Validate(), "tracing"); !st) return st;
  if (auto st = wrapped(Profiling.Validate(), "profiling"); !st) return st;
  return Ok();
}

namespace detail {

namespace {
// Supplies the cluster section's default as a finished record, since those values are set by
// applyClusterDefaults instead of being listed in this file.
ClusterConfig clusterDefaults() {
  ClusterConfig c;
  applyClusterDefaults(c);
  return c;
}
}  // namespace

// Top-level keys in the order of the file's sections.
const Table<Config>& FieldsOf(const Config*) {
  // Built on the first call and kept for the life of the process; initialisation of a local static
  // is thread-safe. A new section needs an entry here besides its member in Config, and a call in
  // Validate if it has rules.
  static const Table<Config> t{
      Key("mode", &Config::Mode, std::string(kModeDevelopment)),
      Key("server", &Config::Server),
      Key("logging", &Config::Logging),
      Key("storage", &Config::Storage),
      Key("health", &Config::Health),
      Key("nats", &Config::NATS),
      Key("agent", &Config::Agent),
      Key("security", &Config::Security),
      Key("identity", &Config::Identity),
      Key("secrets", &Config::Secrets),
      Key("events", &Config::Events),
      Key("cluster", &Config::Cluster, clusterDefaults()),
      Key("gitops", &Config::GitOps),
      Key("webhook", &Config::Webhook),
      Key("metrics", &Config::Metrics),
      Key("tracing", &Config::Tracing),
      Key("profiling", &Config::Profiling),
      Key("blueprints", &Config::Blueprints),
  };
  return t;
}

Result<Config> LoadUnvalidated(const std::string& path, const std::vector<std::string>& env) {
  // Defaults: the record as a key tree, so that the file and the
  // environment overlay it key by key. This stage cannot fail.
  Value store = Codec<Config>::Encode(defaultConfig());
  // After merging, a default and a user's value look the same, so each layer must be asked before
  // it is merged.
  bool max_storage_written = false;
  const std::initializer_list<std::string_view> kMaxStorage = {"nats", "jetstream",
                                                               "maxstorage"};

  if (!path.empty()) {
    // The cleaned path is opened, but messages quote the path as the caller gave it.
    auto data = ReadFile(cleanPath(path));
    if (!data) return Unexpected(Errorf("load yaml {}: {}", Quote(path), data.error()));
    auto tree = ParseYAML(*data);
    if (!tree) return Unexpected(Errorf("load yaml {}: {}", Quote(path), tree.error()));
    max_storage_written = written(*tree, kMaxStorage);
    // The tree is moved from here, so the test for maxstorage has to come before. A file whose top
    // level is not a mapping leaves the defaults unchanged.
    if (tree->kind == Value::Kind::kMap) Merge(store, std::move(*tree));
  }

  Value env_layer = envTree(env);
  max_storage_written = max_storage_written || written(env_layer, kMaxStorage);
  Merge(store, std::move(env_layer));

  Config cfg;
  if (auto st = Codec<Config>::Decode(store, "", cfg); !st) {
    return Unexpected(Wrap(st.error(), "unmarshal"));
  }
  // Set after decoding because it records where the value came from and is not read from a key of
  // its own.
  cfg.NATS.JetStream.MaxStorageWritten = max_storage_written;
  return cfg;
}

}  // namespace detail

Result<Config> LoadWithEnv(const std::string& path, const std::vector<std::string>& env) {
  auto cfg = detail::LoadUnvalidated(path, env);
  if (!cfg) return cfg;
  if (auto st = cfg->Validate(); !st) return Unexpected(Wrap(st.error(), "validate"));
  return cfg;
}

Result<Config> Load(const std::string& path) { return LoadWithEnv(path, processEnv()); }

std::string RedactedJSON(const Config& c, const JsonOptions& options) {
  JsonWriter w(options);
  // kNone applies to the record as a whole; masking is marked per key in the field tables, as for
  // the storage dsn.
  detail::Codec<Config>::WriteJSON(w, c, detail::Redaction::kNone);
  return w.Take();
}

}  // namespace qmhub::config
