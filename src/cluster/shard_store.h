#pragma once

// ShardStore: one record per agent in etcd, at <prefix>/shards/<agent id>,
// naming the member that owns the agent: {"member_id","updated_at"}. Writes
// and deletes come plain or as compare-and-set on the key's modification
// revision (the record's version); Watch turns the changes into events.
// Records carry no lease. The store holds no state of its own and may be
// shared by any number of threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/errors.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::cluster {

class EtcdClient;

inline constexpr std::string_view kShardSet = "set";
inline constexpr std::string_view kShardDeleted = "deleted";
inline constexpr size_t kShardWatchBuffer = 64;

struct ShardAssignment {
  std::string AgentID;
  std::string MemberID;
  int64_t Version = 0;  // the key's modification revision
  Time UpdatedAt;

  bool operator==(const ShardAssignment&) const = default;
};

struct ShardEvent {
  std::string Type;  // "set" or "deleted"
  std::string AgentID;
  std::string MemberID;
  int64_t Version = 0;  // the revision of the change
};

// The record's value; its time in UTC with up to nine fraction digits.
std::string marshalShard(std::string_view member, const Time& at);
struct shardRecord {
  std::string member_id;
  Time updated_at;
};
Result<shardRecord> unmarshalShard(std::string_view text);

// What a backup restore writes through.
class shardRestorer {
 public:
  virtual ~shardRestorer() = default;
  virtual Result<ShardAssignment> Assign(const Context& ctx, std::string_view agent,
                                         std::string_view member) = 0;
  virtual Result<ShardAssignment> AssignIf(const Context& ctx, std::string_view agent,
                                           std::string_view member, int64_t expected) = 0;
};

// What the shard manager reads and moves records through.
class shardAccess {
 public:
  virtual ~shardAccess() = default;
  virtual Result<ShardAssignment> AssignIf(const Context& ctx, std::string_view agent,
                                           std::string_view member, int64_t expected) = 0;
  virtual Result<ShardAssignment> Get(const Context& ctx, std::string_view agent) = 0;
  virtual Result<std::vector<ShardAssignment>> List(const Context& ctx) = 0;
};

class ShardStore final : public shardRestorer, public shardAccess {
 public:
  static Result<std::shared_ptr<ShardStore>> New(EtcdClient* etcd, std::string key_prefix,
                                                 logging::Logger logger = {});

  Result<ShardAssignment> Assign(const Context& ctx, std::string_view agent,
                                 std::string_view member) override;
  // expected 0: create only.
  Result<ShardAssignment> AssignIf(const Context& ctx, std::string_view agent,
                                   std::string_view member, int64_t expected) override;
  Result<ShardAssignment> Get(const Context& ctx, std::string_view agent) override;
  // Sorted by agent id; malformed records skipped with a warning.
  Result<std::vector<ShardAssignment>> List(const Context& ctx) override;
  Status Delete(const Context& ctx, std::string_view agent);
  Status DeleteIf(const Context& ctx, std::string_view agent, int64_t expected);
  // Events until ctx ends or the watch does; then the channel is closed.
  // The forwarder waits while 64 events are queued.
  Result<std::shared_ptr<Channel<ShardEvent>>> Watch(const Context& ctx);

  std::string agentFromKey(std::string_view key) const;
  std::string shardKey(std::string_view agent) const { return prefix_ + std::string(agent); }
  const std::string& ShardsPrefix() const { return prefix_; }

 private:
  ShardStore(EtcdClient* etcd, std::string prefix, logging::Logger logger)
      : etcd_(etcd), prefix_(std::move(prefix)), log_(std::move(logger)) {}

  EtcdClient* etcd_;
  std::string prefix_;  // "<prefix>/shards/"
  logging::Logger log_;
};

}  // namespace qmhub::cluster
