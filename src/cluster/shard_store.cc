/*
 * Stores which member owns each agent as one etcd key per agent, holding a small JSON record. A
 * record's version is the key's modification revision: reads take it from the key, writes from the
 * committed transaction, and AssignIf and DeleteIf compare it to detect a change in between. Watch
 * turns etcd events under the same prefix into ShardEvents on a channel, fed by a detached thread.
 */
#include "cluster/shard_store.h"

#include <algorithm>
#include <thread>

#include "cluster/etcd_client.h"
#include "cluster/membership.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::cluster {

std::string marshalShard(std::string_view member, const Time& at) {
  JsonWriter w;
  w.BeginObject().Member("member_id", member).Member("updated_at", FormatRFC3339Nano(at.UTC()));
  w.EndObject();
  return w.Take();
}

// A missing or null field keeps its default, so {} decodes to an empty member_id, while a field of
// the wrong type or an unparsable time fails the whole record.
Result<shardRecord> unmarshalShard(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Error("shard record is not a JSON object"));
  shardRecord r;
  if (auto it = j->find("member_id"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return Unexpected(Error("shard record: member_id is not a string"));
    r.member_id = it->get<std::string>();
  }
  if (auto it = j->find("updated_at"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return Unexpected(Error("shard record: updated_at is not a string"));
    auto t = ParseRFC3339Nano(it->get<std::string>());
    if (!t) return Unexpected(Errorf("shard record: updated_at: {}", t.error()));
    r.updated_at = *t;
  }
  return r;
}

Result<std::shared_ptr<ShardStore>> ShardStore::New(EtcdClient* etcd, std::string key_prefix,
                                                    logging::Logger logger) {
  if (etcd == nullptr) return Unexpected(Errorf("{}: Etcd client is required", kErrInvalidConfig));
  if (key_prefix.empty()) return Unexpected(Errorf("{}: KeyPrefix is required", kErrInvalidConfig));
  // The trailing slash keeps prefix reads and watches to this store's own keys: a key under
  // /shards/ matches, one under /shards-old/ does not.
  return std::shared_ptr<ShardStore>(
      new ShardStore(etcd, TrimKeyPrefix(key_prefix) + "/shards/", std::move(logger)));
}

std::string ShardStore::agentFromKey(std::string_view key) const {
  if (key.starts_with(prefix_)) key.remove_prefix(prefix_.size());
  return std::string(key);
}

// Overwrites whatever owner is stored, with no version check. The put goes through a transaction
// whose revision becomes the new version: a commit at revision 42 returns 42, which a later
// AssignIf can pass as expected.
Result<ShardAssignment> ShardStore::Assign(const Context& ctx, std::string_view agent,
                                           std::string_view member) {
  Time now = Time::Now();
  auto txn = etcd_->Txn(ctx);
  if (!txn) return Unexpected(txn.error());
  auto r = txn->Then({Op::Put(shardKey(agent), marshalShard(member, now))}).Commit();
  if (!r) return Unexpected(TranslateError(r.error()));
  return ShardAssignment{std::string(agent), std::string(member), r->revision, now};
}

Result<ShardAssignment> ShardStore::AssignIf(const Context& ctx, std::string_view agent,
                                             std::string_view member, int64_t expected) {
  Time now = Time::Now();
  std::string key = shardKey(agent);
  // In etcd a create revision of 0 means the key does not exist, so expected 0 writes only a new
  // record. With expected 7 the put happens only while the key's last change is still revision 7.
  Compare cond = expected != 0 ? Compare::ModRevision(key, Compare::Result::kEqual, expected)
                               : Compare::CreateRevision(key, Compare::Result::kEqual, 0);
  auto txn = etcd_->Txn(ctx);
  if (!txn) return Unexpected(txn.error());
  auto r = txn->If({cond}).Then({Op::Put(key, marshalShard(member, now))}).Else({Op::Get(key)}).Commit();
  if (!r) return Unexpected(TranslateError(r.error()));
  // A comparison that does not hold is a successful commit that took the Else branch, so it has to
  // be turned into the conflict error here. ShardManager tests for that error to tell a lost race
  // from a store failure.
  if (!r->succeeded) {
    return Unexpected(Errorf("{}: agent {} expected version {}", kErrShardVersionConflict,
                             Quote(agent), expected));
  }
  return ShardAssignment{std::string(agent), std::string(member), r->revision, now};
}

Result<ShardAssignment> ShardStore::Get(const Context& ctx, std::string_view agent) {
  auto r = etcd_->Get(ctx, shardKey(agent));
  if (!r) return Unexpected(r.error());
  // ShardManager relies on this exact error to fall back to the ring; an undecodable record is
  // reported differently and does not count as missing.
  if (r->kvs.empty()) return Unexpected(kErrShardNotFound);
  const KeyValue& kv = r->kvs[0];
  auto rec = unmarshalShard(kv.value);
  if (!rec) return Unexpected(Errorf("decode shard {}: {}", Quote(agent), rec.error()));
  return ShardAssignment{std::string(agent), rec->member_id, kv.mod_revision, rec->updated_at};
}

Result<std::vector<ShardAssignment>> ShardStore::List(const Context& ctx) {
  auto r = etcd_->Get(ctx, prefix_, OpOptions{.prefix = true});
  if (!r) return Unexpected(r.error());
  std::vector<ShardAssignment> out;
  out.reserve(r->kvs.size());
  for (const auto& kv : r->kvs) {
    auto rec = unmarshalShard(kv.value);
    // One unreadable record is logged and left out so that the rest can still be listed, unlike
    // Get, which fails on it.
    if (!rec) {
      log_.Warn("skipping malformed shard record", logging::Str("key", kv.key),
                logging::Err(rec.error()));
      continue;
    }
    out.push_back({agentFromKey(kv.key), rec->member_id, kv.mod_revision, rec->updated_at});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.AgentID < b.AgentID; });
  return out;
}

// Succeeds as well when the agent has no record, since the number of deleted keys is not checked.
Status ShardStore::Delete(const Context& ctx, std::string_view agent) {
  auto r = etcd_->Delete(ctx, shardKey(agent));
  if (!r) return Unexpected(r.error());
  return Ok();
}

Status ShardStore::DeleteIf(const Context& ctx, std::string_view agent, int64_t expected) {
  std::string key = shardKey(agent);
  auto txn = etcd_->Txn(ctx);
  if (!txn) return Unexpected(txn.error());
  // If the key is at revision 9 and 7 was expected, the Else read supplies the 9 for the conflict
  // message. If the key has vanished, that read is empty and the delete counts as done.
  auto r = txn->If({Compare::ModRevision(key, Compare::Result::kEqual, expected)})
               .Then({Op::Delete(key)})
               .Else({Op::Get(key)})
               .Commit();
  if (!r) return Unexpected(TranslateError(r.error()));
  if (r->succeeded) return Ok();
  if (r->responses.empty() || r->responses[0].get.kvs.empty()) return Ok();  // already gone
  return Unexpected(Errorf("{}: agent {} expected version {}, have {}", kErrShardVersionConflict,
                           Quote(agent), expected, r->responses[0].get.kvs[0].mod_revision));
}

// Delivers changes until the stream ends, etcd cancels it or ctx is done, and then closes the
// channel. A caller that stops reading should end ctx, because the forwarder blocks in Send once
// the buffer is full.
Result<std::shared_ptr<Channel<ShardEvent>>> ShardStore::Watch(const Context& ctx) {
  auto stream = etcd_->Watch(ctx, prefix_, OpOptions{.prefix = true, .prev_kv = true});
  if (!stream) return Unexpected(stream.error());
  auto ch = std::make_shared<Channel<ShardEvent>>(kShardWatchBuffer);
  // The forwarder owns what it uses, so it may outlive the store.
  std::thread([ch, ctx, prefix = prefix_, s = std::shared_ptr<WatchStream>(std::move(*stream))] {
    // Repeats agentFromKey on the copied prefix, since calling the member function would need the
    // store to be alive.
    auto agent = [&](std::string_view key) {
      if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
      return std::string(key);
    };
    while (auto resp = s->Next()) {
      if (resp->canceled) break;
      for (const auto& ev : resp->events) {
        ShardEvent out;
        if (ev.type == WatchEvent::Type::kDelete) {
          out.Type = std::string(kShardDeleted);
          out.AgentID = agent(ev.kv.key);
          // A delete event carries no value, so the former owner comes from the previous one,
          // which is why the watch asks for prev_kv. If that is absent or unreadable, the event
          // still goes out with an empty MemberID.
          if (ev.prev_kv) {
            if (auto rec = unmarshalShard(ev.prev_kv->value)) out.MemberID = rec->member_id;
          }
          // Uses the revision of the deletion itself, or the response's revision when the event
          // has none.
          out.Version = ev.kv.mod_revision != 0 ? ev.kv.mod_revision : resp->revision;
        } else {
          auto rec = unmarshalShard(ev.kv.value);
          if (!rec) continue;
          out = {std::string(kShardSet), agent(ev.kv.key), rec->member_id, ev.kv.mod_revision};
        }
        // Send fails when ctx ends while waiting for room; the etcd watch is then cancelled before
        // the thread leaves.
        if (!ch->Send(ctx, std::move(out))) {
          s->Cancel();
          ch->Close();
          return;
        }
      }
    }
    ch->Close();
  }).detach();
  return ch;
}

}  // namespace qmhub::cluster
