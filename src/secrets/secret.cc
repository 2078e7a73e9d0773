/*
 * Holds what the secret types share: path checks, masking, deep copies, and the JSON form of
 * secrets, list entries and cache counters. WriteJSON and secretFromJSON are two halves of one
 * format, so names and units must change in both together. The two public parsers differ only in
 * how they read the text and then meet in secretFromJSON.
 */
#include "secrets/secret.h"

#include <algorithm>

#include "kit/json_value.h"
#include "kit/text.h"
#include "secrets/json_read.h"

namespace qmhub::secrets {

// Refuses the names "." and "..", slashes and ASCII control characters. An empty segment passes,
// so a caller that needs a name must test for that itself.
Status CheckPathSegment(std::string_view what, std::string_view seg) {
  if (seg == "." || seg == ".." || seg.find('/') != std::string_view::npos) {
    return Unexpected(Errorf("{}: segment {} is not allowed", what, QuoteInput(seg)));
  }
  for (char ch : seg) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a control
    // character without this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return Unexpected(Errorf("{}: control character in {}", what, QuoteInput(seg)));
    }
  }
  return Ok();
}

// Checks each piece between slashes: "a//b" gives "a", "" and "b", and passes. After a trailing
// slash start equals the size, which substr still accepts, so the last piece is empty and the loop
// ends.
Status CheckPath(std::string_view what, std::string_view path) {
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (auto st = CheckPathSegment(what, seg); !st) return st;
    if (slash == std::string_view::npos) return Ok();
    start = slash + 1;
  }
}

// ---- masking and copying ----

Value maskValue(const Value& v) {
  // Recurses through maps and lists, so keys, nesting and list lengths stay visible. Any other
  // value, null and numbers included, becomes the same "***" and shows neither type nor length.
  if (const auto* m = v.IfMap()) return Value(maskMap(*m));
  if (const auto* l = v.IfList()) {
    Dynamic::List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(maskValue(e));
    return Value(std::move(out));
  }
  return Value("***");
}

DataMap maskMap(const DataMap& m) {
  DataMap out;
  for (const auto& [k, v] : m) out.emplace(k, maskValue(v));
  return out;
}

std::optional<DataMap> maskMap(const std::optional<DataMap>& m) {
  if (!m) return std::nullopt;
  return maskMap(*m);
}

Value cloneAnyValue(const Value& v) {
  // Dynamic copies are deep: nested objects and arrays are new containers.
  return v;
}

// Keeps an absent map apart from an empty one.
std::optional<DataMap> cloneAnyMap(const std::optional<DataMap>& m) {
  if (!m) return std::nullopt;
  DataMap out;
  for (const auto& [k, v] : *m) out.emplace(k, cloneAnyValue(v));
  return out;
}

// Masks the values in Data only. The path, the metadata and the lease id stay readable in the
// copy.
Secret Secret::MaskForLog() const {
  Secret out = *this;
  out.Data = maskMap(Data);
  return out;
}

// Copies field by field, so a field added to Secret must be added here or clones lose it.
Secret Secret::Clone() const {
  Secret out;
  out.Path = Path;
  out.Data = cloneAnyMap(Data);
  out.Metadata = Metadata;
  out.Version = Version;
  out.LeaseID = LeaseID;
  out.LeaseDuration = LeaseDuration;
  out.Renewable = Renewable;
  out.CreatedAt = CreatedAt;
  out.UpdatedAt = UpdatedAt;
  return out;
}

// ---- JSON ----

namespace {

void writeData(JsonWriter& w, const DataMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    qmhub::WriteJSON(w, v);
  }
  w.EndObject();
}

}  // namespace

void WriteJSON(JsonWriter& w, const Secret& s) {
  w.BeginObject().Member("path", s.Path);
  if (s.Data && !s.Data->empty()) {
    w.Key("data");
    writeData(w, *s.Data);
  }
  if (s.Metadata && !s.Metadata->empty()) w.Key("metadata").StringMap(*s.Metadata);
  if (s.Version != 0) w.Member("version", s.Version);
  if (!s.LeaseID.empty()) w.Member("lease_id", s.LeaseID);
  // Written as the raw tick count, which secretFromJSON hands straight back to Duration. The REST
  // answers use formatted text instead.
  if (s.LeaseDuration.count() != 0) w.Member("lease_duration", s.LeaseDuration.count());
  if (s.Renewable) w.Member("renewable", true);
  w.Member("created_at", FormatRFC3339Nano(s.CreatedAt))
      .Member("updated_at", FormatRFC3339Nano(s.UpdatedAt))
      .EndObject();
}

std::string ToJSON(const Secret& s) {
  JsonWriter w;
  WriteJSON(w, s);
  return w.Take();
}

namespace {

Result<Secret> secretFromJSON(const detail::Json* j) {
  if (!j->is_object()) return Unexpected(Error("json: secret is not an object"));
  Secret s;
  int64_t lease_duration = 0;
  detail::Reader r(*j);
  r.String("path", s.Path);
  r.AnyMap("data", s.Data);
  r.StringMap("metadata", s.Metadata);
  r.Uint("version", s.Version);
  r.String("lease_id", s.LeaseID);
  r.Int("lease_duration", lease_duration);
  r.Bool("renewable", s.Renewable);
  r.Time("created_at", s.CreatedAt);
  r.Time("updated_at", s.UpdatedAt);
  // Checked once after the last field, before the secret is handed out, so a failed read never
  // returns a partly filled one.
  if (!r.err.empty()) return Unexpected(r.err);
  s.LeaseDuration = qmhub::Duration(lease_duration);
  return s;
}

}  // namespace

Result<Secret> ParseSecretJSON(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Unexpected(j.error());
  return secretFromJSON(&*j);
}

Result<Secret> ParseOwnSecretJSON(std::string_view text) {
  auto j = detail::parseOwnJSON(text);
  if (!j) return Unexpected(j.error());
  return secretFromJSON(&*j);
}

void WriteJSON(JsonWriter& w, const ListEntry& e) {
  w.BeginObject().Member("path", e.Path);
  if (e.Version != 0) w.Member("version", e.Version);
  if (e.Metadata && !e.Metadata->empty()) w.Key("metadata").StringMap(*e.Metadata);
  w.Member("updated_at", FormatRFC3339Nano(e.UpdatedAt)).EndObject();
}

void WriteJSON(JsonWriter& w, const CacheStats& s) {
  w.BeginObject()
      .Member("hits", s.Hits)
      .Member("misses", s.Misses)
      .Member("evictions", s.Evictions)
      .Member("expired", s.Expired)
      .Member("entries", s.Entries)
      .Member("memory_bytes", s.MemoryBytes)
      .EndObject();
}

// ---- capabilities ----

std::string_view String(BackendCapability c) {
  switch (c) {
    case BackendCapability::kKV:
      return "kv";
    case BackendCapability::kList:
      return "list";
    case BackendCapability::kDynamic:
      return "dynamic";
    case BackendCapability::kLeaseRenew:
      return "lease_renew";
    case BackendCapability::kLeaseRevoke:
      return "lease_revoke";
    case BackendCapability::kTransit:
      return "transit";
  }
  // Reached only by a number outside the enum. The switch has no default, so compilers can warn
  // when a new capability lacks its case.
  return "unknown";
}

bool HasCapability(const std::vector<BackendCapability>& caps, BackendCapability c) {
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

}  // namespace qmhub::secrets
