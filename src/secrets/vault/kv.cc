/*
 * Carries out the secrets operations against Vault: KV reads, writes, lists and deletes, plus
 * dynamic secrets and leases. A KV call goes through target, which splits off the mount, finds its
 * KV version and escapes both parts; join then builds the request path, with "data", "metadata",
 * "delete" or "destroy" after the mount for v2 and nothing for v1. Dynamic secrets escape their
 * whole path, and leases use fixed sys paths with the ID in the body. Call failures pass through
 * translateError, and answers are read leniently: missing or mistyped members mostly leave a field
 * at its default.
 */
#include <algorithm>

#include "kit/dynamic_json.h"
#include "kit/encoding.h"
#include "kit/json_value.h"
#include "kit/text.h"
#include "secrets/vault/ops.h"

namespace qmhub::secrets::vault {

namespace {

// Treats a null member like a missing one, and a non-object like an empty object, so callers test
// one pointer. The pointer leads into obj and is good only while obj lives unchanged.
const Json* objMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Gives nothing for JSON that is not an object, which leaves a secret's Data absent rather than
// empty.
std::optional<DataMap> toDataMap(const Json& j) {
  auto d = DynamicFromJSON(j);
  if (!d || !d->IsMap()) return std::nullopt;
  return d->AsMap();
}

// An absent map becomes {} and not null, so a write still sends an object.
Json fromDataMap(const std::optional<DataMap>& m) {
  if (!m) return Json::object();
  return DynamicToJSON(Dynamic(*m));
}

// Strings are returned bare, without the JSON quotes that dump would add; dump is the last resort
// when the conversion fails.
std::string plainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  auto d = DynamicFromJSON(v);
  return d ? d->Plain() : v.dump();
}

// A missing, non-string or unparsable time gives a default Time instead of failing the whole read.
Time readTimeOr(const Json* meta, std::string_view name) {
  if (meta == nullptr) return Time();
  const Json* t = objMember(*meta, name);
  if (t == nullptr || !t->is_string()) return Time();
  auto parsed = ParseRFC3339Nano(t->get<std::string>());
  return parsed ? *parsed : Time();
}

// Zero stands for "no version known": it covers missing metadata, a value that is not a number,
// and negative numbers, which would otherwise wrap to huge unsigned ones.
uint64_t readVersion(const Json* meta) {
  if (meta == nullptr) return 0;
  const Json* v = objMember(*meta, "version");
  if (v == nullptr) return 0;
  int64_t n = numToInt(*v);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

Error notFound(std::string_view path) { return Errorf("{}: {}", kErrSecretNotFound, QuoteInput(path)); }

std::string whole(int64_t seconds) { return fmt::format("{}s", seconds); }

// The cast drops the fraction: 1500 ms gives 1.
int64_t wholeSeconds(qmhub::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

struct Target {
  MountAndKey mk;
  std::string mount;  // escaped
  std::string key;    // escaped
};

// The split must come before escaping, since cfg.Mounts holds unescaped paths. mk keeps the raw
// names for messages and the version choice, while mount and key go into the request. An empty key
// is allowed, so a path of just "kv" can list the mount's root.
Result<Target> target(const Config& cfg, std::string_view path) {
  if (path.empty()) return Unexpected(errInvalid("kv: path is required"));
  Target t;
  t.mk = splitMountAndKey(cfg, path);
  auto m = escapeSegment("kv: path", t.mk.Mount);
  if (!m) return Unexpected(m.error());
  t.mount = *m;
  if (!t.mk.Key.empty()) {
    auto k = escapePath("kv: path", t.mk.Key);
    if (!k) return Unexpected(k.error());
    t.key = *k;
  }
  return t;
}

// Empty parts bring no slash: "kv", "data", "app/db" gives "kv/data/app/db"; "kv", "", "app" gives
// "kv/app"; "kv", "metadata", "" gives "kv/metadata". It does no escaping, so the parts must come
// from target.
std::string join(const std::string& a, std::string_view mid, const std::string& key) {
  std::string out = a;
  if (!mid.empty()) out += "/" + std::string(mid);
  if (!key.empty()) out += "/" + key;
  return out;
}

}  // namespace

// ---- paths ----

Result<std::string> escapeSegment(std::string_view what, std::string_view seg) {
  // A "/" here would come back as a separator once the server decodes
  // the path, so a name that must stay one segment cannot hold it.
  if (auto st = CheckPathSegment(what, seg); !st) {
    return Unexpected(errInvalid(st.error().message()));
  }
  return PathEscape(seg);
}

// Escapes piece by piece so that the slashes between segments survive; escaping the whole path at
// once would not keep them as separators. One refused segment refuses the path.
Result<std::string> escapePath(std::string_view what, std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // The last segment has no slash after it, so npos is passed on as the length and substr takes
    // the rest.
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    auto e = escapeSegment(what, seg);
    if (!e) return Unexpected(e.error());
    out += *e;
    // Leaving before the slash is added keeps the output from gaining a trailing one.
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

int64_t resolveKVVersion(int64_t configured) { return configured == 0 ? 2 : configured; }

// The mount is the text before the first slash: "kv/app/db" gives "kv" and "app/db", and a path
// without a slash is all mount.
MountAndKey splitMountAndKey(const Config& cfg, std::string_view path) {
  MountAndKey mk;
  size_t slash = path.find('/');
  mk.Mount = std::string(path.substr(0, slash));
  if (slash != std::string_view::npos) mk.Key = std::string(path.substr(slash + 1));
  // Mounts that are not configured count as v2, the same default a configured 0 gets.
  mk.Version = 2;
  for (const MountConfig& m : cfg.Mounts) {
    std::string_view p = m.Path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    bool match = p == mk.Mount ||
                 (mk.Mount.size() > p.size() && mk.Mount.starts_with(p) && mk.Mount[p.size()] == '/');
    if (match) {
      mk.Version = resolveKVVersion(m.KVVersion);
      // The first match wins; validate refuses two entries with the same path.
      break;
    }
  }
  return mk;
}

// ---- KV ----

Result<Secret> kvGet(Client& c, const Config& cfg, const Context& ctx, const GetSecretRequest& req) {
  auto t = target(cfg, req.Path);
  if (!t) return Unexpected(t.error());
  // In v1 the secret's fields sit directly under "data", with no version or times to read.
  if (t->mk.Version == 1) {
    auto r = c.Read(ctx, join(t->mount, "", t->key));
    if (!r) return Unexpected(translateError("kv-v1 get", req.Path, r.error()));
    if (!*r) return Unexpected(notFound(req.Path));
    Secret s;
    s.Path = req.Path;
    if (const Json* d = objMember(**r, "data")) s.Data = toDataMap(*d);
    return s;
  }
  Query q;
  // Version 0 means the latest, which Vault returns when the parameter is left out.
  if (req.Version != 0) q.emplace_back("version", std::to_string(req.Version));
  auto r = c.Read(ctx, join(t->mount, "data", t->key), q);
  if (!r) return Unexpected(translateError("kv-v2 get", req.Path, r.error()));
  if (!*r) return Unexpected(notFound(req.Path));
  // A v2 answer nests twice: the outer "data" holds "metadata" and an inner "data" with the
  // secret's own fields. Without the outer one nothing can be read, so that is an error.
  const Json* outer = objMember(**r, "data");
  if (outer == nullptr || !outer->is_object()) {
    return Unexpected(Errorf("{}: vault: kv-v2 get {}: answer has no data", kErrInvalidBackend,
                             QuoteInput(req.Path)));
  }
  const Json* meta = objMember(*outer, "metadata");
  Secret s;
  s.Path = req.Path;
  // For a deleted version Vault sends a null inner "data" with its metadata; Data then stays
  // absent while the version and time are still filled.
  if (const Json* d = objMember(*outer, "data")) s.Data = toDataMap(*d);
  s.Version = readVersion(meta);
  s.CreatedAt = readTimeOr(meta, "created_time");
  const Json* custom = objMember(*outer, "custom_metadata");
  // Custom metadata is looked for beside the metadata first and inside it second.
  if (custom == nullptr && meta != nullptr) custom = objMember(*meta, "custom_metadata");
  if (custom != nullptr && custom->is_object()) {
    StringMap md;
    for (auto it = custom->begin(); it != custom->end(); ++it) md[it.key()] = plainText(it.value());
    s.Metadata = std::move(md);
  }
  return s;
}

Result<Secret> kvWrite(Client& c, const Config& cfg, const Context& ctx,
                       const WriteSecretRequest& req) {
  auto t = target(cfg, req.Path);
  if (!t) return Unexpected(t.error());
  if (t->mk.Version == 1) {
    // Refused before anything is sent, because a v1 mount would store the data without the check
    // the caller asked for.
    if (req.CAS) {
      return Unexpected(errInvalid(fmt::format(
          "kv: CAS is not supported on KV v1 mount {} (use a KV v2 mount or omit CAS)",
          Quote(t->mk.Mount))));
    }
    auto r = c.Write(ctx, join(t->mount, "", t->key), fromDataMap(req.Data));
    if (!r) return Unexpected(translateError("kv-v1 put", req.Path, r.error()));
    Secret s;
    s.Path = req.Path;
    s.Data = cloneAnyMap(req.Data);
    return s;
  }
  Json body{{"data", fromDataMap(req.Data)}};
  // Tested for presence, not for value: a CAS of 0 must be sent, since in KV v2 it means "write
  // only if the key does not exist yet".
  if (req.CAS) body["options"] = Json{{"cas", *req.CAS}};
  auto r = c.Write(ctx, join(t->mount, "data", t->key), body);
  if (!r) return Unexpected(translateError("kv-v2 put", req.Path, r.error()));
  if (!*r) {
    return Unexpected(Errorf("{}: vault: kv-v2 put {}: empty response", kErrInvalidBackend,
                             QuoteInput(req.Path)));
  }
  // A v2 write answers with the new version's metadata directly under "data", one level less than
  // a read.
  const Json* meta = objMember(**r, "data");
  Secret s;
  s.Path = req.Path;
  s.Data = cloneAnyMap(req.Data);
  s.Version = readVersion(meta);
  s.CreatedAt = readTimeOr(meta, "created_time");
  // Each write makes a new version, so its creation time is also the update time; the local clock
  // steps in when the answer has no metadata.
  s.UpdatedAt = meta != nullptr ? s.CreatedAt : Time::Now().UTC();
  if (req.Metadata && !req.Metadata->empty()) {
    // Only the custom metadata: the key's own settings (max_versions,
    // delete_version_after, cas_required) stay as the operator set them.
    JsonMembers members;
    for (const auto& [k, v] : *req.Metadata) members.emplace_back(k, v);
    Json md = JsonObjectOf(std::move(members));
    auto mr = c.Write(ctx, join(t->mount, "metadata", t->key), Json{{"custom_metadata", md}});
    // The data is already stored by now, so a failure here is logged and not returned; an error
    // would suggest that nothing was written.
    if (!mr) {
      cfg.Logger->Warn("vault: kv-v2 metadata write failed; the write continues",
                       logging::Err(translateError("kv-v2 put", req.Path, mr.error())),
                       logging::Str("path", req.Path));
    }
    s.Metadata = *req.Metadata;
  }
  return s;
}

// Vault returns all the names at once, so paging happens here: each page fetches the full list,
// sorts it and cuts out its part. Nothing found gives an empty response, not an error.
Result<ListSecretsResponse> kvList(Client& c, const Config& cfg, const Context& ctx,
                                   const ListSecretsRequest& req) {
  auto t = target(cfg, req.Prefix);
  if (!t) return Unexpected(t.error());
  bool v1 = t->mk.Version == 1;
  auto r = c.List(ctx, join(t->mount, v1 ? "" : "metadata", t->key));
  if (!r) return Unexpected(translateError(v1 ? "kv-v1 list" : "kv-v2 list", req.Prefix, r.error()));
  ListSecretsResponse out;
  if (!*r) return out;
  const Json* data = objMember(**r, "data");
  const Json* keys = data != nullptr ? objMember(*data, "keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return out;
  std::vector<std::string> names;
  for (const auto& k : *keys) {
    if (k.is_string()) names.push_back(k.get<std::string>());
  }
  // The cursor compares paths by order, so pages only fit together if each call sorts the same
  // way.
  std::sort(names.begin(), names.end());
  bool slash = !req.Prefix.empty() && req.Prefix.back() == '/';
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(slash ? req.Prefix + n : req.Prefix + "/" + n);
  size_t i = 0;
  // Resumes after the cursor even if that entry is gone: with "kv/b" as cursor and "kv/a", "kv/c"
  // left, the page starts at "kv/c".
  if (!req.Cursor.empty()) {
    while (i < paths.size() && paths[i] < req.Cursor) ++i;
    if (i < paths.size() && paths[i] == req.Cursor) ++i;
  }
  for (; i < paths.size(); ++i) {
    // Checked before adding, so NextCursor is set only when another entry remains. With three
    // paths and a Limit of 2, the second path becomes the cursor; with two paths there is none. A
    // Limit of 0 or less returns everything.
    if (req.Limit > 0 && out.Entries.size() == static_cast<size_t>(req.Limit)) {
      out.NextCursor = out.Entries.back().Path;
      break;
    }
    out.Entries.push_back(ListEntry{paths[i]});
  }
  return out;
}

Status kvDelete(Client& c, const Config& cfg, const Context& ctx, const DeleteSecretRequest& req) {
  auto t = target(cfg, req.Path);
  if (!t) return Unexpected(t.error());
  if (t->mk.Version == 1) {
    auto r = c.Delete(ctx, join(t->mount, "", t->key));
    if (!r) return Unexpected(translateError("kv-v1 delete", req.Path, r.error()));
    return Ok();
  }
  Reply r;
  std::string_view label;
  // Destroy and Version choose among four v2 calls: neither set soft-deletes the latest version,
  // Version alone soft-deletes that one, both remove that version's data for good, and Destroy
  // alone drops the key with all its versions and metadata.
  if (!req.Destroy && req.Version == 0) {
    label = "kv-v2 delete";
    r = c.Delete(ctx, join(t->mount, "data", t->key));
  } else if (!req.Destroy) {
    label = "kv-v2 delete-versions";
    r = c.Write(ctx, join(t->mount, "delete", t->key),
                Json{{"versions", Json::array({std::to_string(req.Version)})}});
  } else if (req.Version != 0) {
    label = "kv-v2 destroy";
    r = c.Write(ctx, join(t->mount, "destroy", t->key), Json{{"versions", Json::array({req.Version})}});
  } else {
    // The widest case: with Destroy set, a Version left at 0 removes the whole key, not just the
    // latest version.
    label = "kv-v2 delete-metadata";
    r = c.Delete(ctx, join(t->mount, "metadata", t->key));
  }
  if (!r) return Unexpected(translateError(label, req.Path, r.error()));
  return Ok();
}

// ---- dynamic secrets and leases ----

Result<Secret> issueDynamicSecret(Client& c, const Config& cfg, const Context& ctx,
                                  const IssueDynamicSecretRequest& req) {
  if (req.Path.empty()) {
    return Unexpected(errInvalid("dynamic: Path is required (e.g. \"database/creds/app\")"));
  }
  auto path = escapePath("dynamic: path", req.Path);
  if (!path) return Unexpected(path.error());
  Json body = req.Params ? fromDataMap(req.Params) : Json::object();
  // Set after Params, so an explicit TTL replaces a "ttl" given there. It is sent as text with a
  // unit: 90 seconds gives "90s".
  if (req.TTL > qmhub::Duration::zero()) body["ttl"] = whole(wholeSeconds(req.TTL));
  if (req.MaxTTL > qmhub::Duration::zero()) body["max_ttl"] = whole(wholeSeconds(req.MaxTTL));
  // Without parameters or TTLs the credentials are requested by GET; any body member turns the
  // request into a PUT.
  Reply r = body.empty() ? c.Read(ctx, *path) : c.Write(ctx, *path, body);
  if (!r) return Unexpected(translateError("dynamic issue", req.Path, r.error()));
  if (!*r) {
    return Unexpected(Errorf("{}: vault: dynamic issue {}: response had no secret data",
                             kErrInvalidBackend, QuoteInput(req.Path)));
  }
  const Json& a = **r;
  Secret s;
  s.Path = req.Path;
  if (const Json* d = objMember(a, "data")) s.Data = toDataMap(*d);
  // Taken from the configured clock once the answer is in, as the lease runs from about then.
  s.CreatedAt = cfg.Clock();
  if (const Json* v = objMember(a, "lease_id"); v && v->is_string()) s.LeaseID = v->get<std::string>();
  if (const Json* v = objMember(a, "lease_duration")) s.LeaseDuration = std::chrono::seconds(numToInt(*v));
  if (const Json* v = objMember(a, "renewable"); v && v->is_boolean()) s.Renewable = v->get<bool>();
  return s;
}

Result<LeaseInfo> renewLease(Client& c, const Config& cfg, const Context& ctx,
                             const RenewLeaseRequest& req) {
  if (req.LeaseID.empty()) return Unexpected(errInvalid("renew: LeaseID is required"));
  Json body{{"lease_id", req.LeaseID}};
  // Sent as a plain number of seconds, unlike the "ttl" text above. When it is left out, Vault
  // picks the increment.
  if (req.Increment > qmhub::Duration::zero()) body["increment"] = wholeSeconds(req.Increment);
  auto r = c.Write(ctx, "sys/leases/renew", body);
  if (!r) return Unexpected(translateError("lease renew", req.LeaseID, r.error()));
  if (!*r) {
    return Unexpected(Errorf("{}: vault: lease renew {}: response had no data", kErrInvalidBackend,
                             QuoteInput(req.LeaseID)));
  }
  const Json& a = **r;
  // Read once, so that LastRenewedAt plus Duration is exactly ExpiresAt.
  Time now = cfg.Clock();
  LeaseInfo l;
  if (const Json* v = objMember(a, "lease_id"); v && v->is_string()) l.ID = v->get<std::string>();
  l.Backend = cfg.Name;
  // The granted duration is used, not the requested increment, because Vault may grant less.
  if (const Json* v = objMember(a, "lease_duration")) l.Duration = std::chrono::seconds(numToInt(*v));
  l.ExpiresAt = now.Add(l.Duration);
  if (const Json* v = objMember(a, "renewable"); v && v->is_boolean()) l.Renewable = v->get<bool>();
  l.State = LeaseState::kActive;
  l.LastRenewedAt = now;
  return l;
}

Status revokeLease(Client& c, const Config&, const Context& ctx, const RevokeLeaseRequest& req) {
  if (req.LeaseID.empty()) return Unexpected(errInvalid("revoke: LeaseID is required"));
  Json body{{"lease_id", req.LeaseID}};
  // With "sync" Vault finishes the revocation before it answers, instead of queueing it.
  if (req.Force) body["sync"] = true;
  auto r = c.Write(ctx, "sys/leases/revoke", body);
  if (!r) {
    Error e = translateError("lease revoke", req.LeaseID, r.error());
    // A lease that is already gone is what the caller wanted, so revoking twice succeeds. This
    // depends on translateResponseError recognizing the server's wording.
    if (Is(e, kErrLeaseNotFound) || Is(e, kErrLeaseExpired)) return Ok();
    return Unexpected(e);
  }
  return Ok();
}

}  // namespace qmhub::secrets::vault
