/*
 * Turns a cluster's records into one byte string and back, and writes the shard part into a store.
 * BuildSnapshot gathers values its caller has already read, MarshalSnapshot puts the header before
 * the JSON, and UnmarshalSnapshot checks the header before it parses anything. Missing or null
 * top-level keys are accepted and wrong types are not; the first fault ends the reading with an
 * error and no partial snapshot.
 */
#include "cluster/snapshot.h"

#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::cluster {

namespace {

Error invalid(std::string_view what) { return Errorf("{}: {}", kErrInvalidSnapshot, what); }

// Reads a JSON value of the document: a missing or null key leaves out as it is.
Status readString(const nlohmann::ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Unexpected(Errorf("{} is not a string", key));
  out = it->get<std::string>();
  return Ok();
}

// An empty string counts as absent and leaves out unchanged, instead of failing as a malformed
// time.
Status readTime(const nlohmann::ordered_json& obj, const char* key, Time& out) {
  std::string s;
  if (auto st = readString(obj, key, s); !st) return st;
  if (s.empty()) return Ok();
  auto t = ParseRFC3339Nano(s);
  if (!t) return Unexpected(Errorf("{}: {}", key, t.error()));
  out = *t;
  return Ok();
}

}  // namespace

ClusterSnapshot BuildSnapshot(std::string cluster_name, std::string leader_id,
                              std::vector<Member> members, std::vector<ShardAssignment> shards,
                              std::string config_json) {
  ClusterSnapshot s;
  s.Meta = {std::move(cluster_name), Time::Now().UTC(), std::move(leader_id)};
  s.Members = std::move(members);
  s.Shards = std::move(shards);
  s.ConfigJSON = std::move(config_json);
  return s;
}

Result<std::string> MarshalSnapshot(const ClusterSnapshot& snap) {
  JsonWriter w;
  w.BeginObject();
  w.Key("meta").BeginObject();
  w.Member("cluster_name", snap.Meta.ClusterName);
  w.Member("taken_at", FormatRFC3339Nano(snap.Meta.TakenAt));
  w.Member("leader_id", snap.Meta.LeaderID);
  w.EndObject();
  w.Key("members").BeginArray();
  for (const auto& m : snap.Members) w.Raw(EncodeMember(m));
  w.EndArray();
  w.Key("shards").BeginArray();
  // These key names are repeated by hand in UnmarshalSnapshot, so change both together. They
  // differ from member_id and updated_at in the stored record.
  for (const auto& s : snap.Shards) {
    w.BeginObject();
    w.Member("AgentID", s.AgentID);
    w.Member("MemberID", s.MemberID);
    w.Member("Version", s.Version);
    w.Member("UpdatedAt", FormatRFC3339Nano(s.UpdatedAt));
    w.EndObject();
  }
  w.EndArray();
  if (!snap.ConfigJSON.empty()) w.MemberRaw("config_json", snap.ConfigJSON);
  w.EndObject();
  auto doc = w.Finish();
  if (!doc) return Unexpected(Errorf("marshal snapshot: {}", doc.error()));
  std::string out;
  out.reserve(kSnapshotHeaderSize + doc->size());
  out.append(kSnapshotMagic);
  out.push_back(static_cast<char>(kSnapshotVersion));
  out.append(*doc);
  return out;
}

Result<ClusterSnapshot> UnmarshalSnapshot(std::string_view data) {
  if (data.size() < kSnapshotHeaderSize) return Unexpected(invalid("too short"));
  if (data.substr(0, kSnapshotMagic.size()) != kSnapshotMagic) {
    return Unexpected(invalid("bad magic"));
  }
  // Byte 16 is the first after the magic, and the size check above guarantees it exists. The cast
  // keeps high bytes from turning negative where char is signed: 0xFF is reported as version 255.
  auto version = static_cast<uint8_t>(data[16]);
  if (version != kSnapshotVersion) {
    return Unexpected(invalid(fmt::format("unknown format version {}", version)));
  }
  auto doc = ParseJSON(data.substr(kSnapshotHeaderSize));
  if (!doc) return Unexpected(invalid(doc.error().message()));
  if (!doc->is_object()) return Unexpected(invalid("snapshot is not a JSON object"));

  ClusterSnapshot snap;
  // Puts a field's error under kErrInvalidSnapshot, which readString and readTime don't do
  // themselves.
  auto fail = [](const Error& e) { return Unexpected(invalid(e.message())); };
  if (auto it = doc->find("meta"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected(invalid("meta is not an object"));
    if (auto st = readString(*it, "cluster_name", snap.Meta.ClusterName); !st) return fail(st.error());
    if (auto st = readTime(*it, "taken_at", snap.Meta.TakenAt); !st) return fail(st.error());
    if (auto st = readString(*it, "leader_id", snap.Meta.LeaderID); !st) return fail(st.error());
  }
  if (auto it = doc->find("members"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Unexpected(invalid("members is not an array"));
    for (const auto& m : *it) {
      // DecodeMember works on text, so the parsed element is written out as JSON again.
      auto member = DecodeMember(ToJSON(m));
      if (!member) return fail(member.error());
      snap.Members.push_back(std::move(*member));
    }
  }
  if (auto it = doc->find("shards"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Unexpected(invalid("shards is not an array"));
    for (const auto& s : *it) {
      if (!s.is_object()) return Unexpected(invalid("shard is not an object"));
      ShardAssignment a;
      if (auto st = readString(s, "AgentID", a.AgentID); !st) return fail(st.error());
      // An empty id would name the shard directory itself, not an agent.
      if (a.AgentID.empty()) {
        // The count of shards accepted so far is the index of this one: with two stored, the third
        // is named shards[2]. A missing AgentID ends here too, since readString leaves the string
        // empty.
        return Unexpected(invalid(fmt::format("shards[{}]: AgentID is empty", snap.Shards.size())));
      }
      if (auto st = readString(s, "MemberID", a.MemberID); !st) return fail(st.error());
      if (auto v = s.find("Version"); v != s.end() && !v->is_null()) {
        if (!v->is_number_integer()) return Unexpected(invalid("Version is not an integer"));
        a.Version = v->get<int64_t>();
      }
      if (auto st = readTime(s, "UpdatedAt", a.UpdatedAt); !st) return fail(st.error());
      snap.Shards.push_back(std::move(a));
    }
  }
  if (auto it = doc->find("config_json"); it != doc->end() && !it->is_null()) {
    snap.ConfigJSON = ToJSON(*it);
  }
  return snap;
}

// Without force, the expected version 0 makes each write create-only. An agent that already has a
// record gives a conflict, which is skipped and not counted: of three shards with the second
// already stored, written ends at 2 and the status is ok. With force, a conflict would be returned
// like other errors. The snapshot's Version and UpdatedAt aren't passed to the store. After a
// failure the earlier writes stay in place.
RestoreResult RestoreShards(const Context& ctx, shardRestorer& store,
                            const ClusterSnapshot& snapshot, bool force) {
  RestoreResult out;
  for (const auto& s : snapshot.Shards) {
    auto r = force ? store.Assign(ctx, s.AgentID, s.MemberID)
                   : store.AssignIf(ctx, s.AgentID, s.MemberID, 0);
    if (r) {
      ++out.written;
      continue;
    }
    if (!force && Is(r.error(), kErrShardVersionConflict)) continue;
    out.status = Unexpected(Errorf("restore {}: {}", Quote(s.AgentID), r.error()));
    return out;
  }
  return out;
}

}  // namespace qmhub::cluster
