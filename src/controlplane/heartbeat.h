#pragma once

// The heartbeat that every agent publishes on qmhub.<cluster>.agent.heartbeat,
// carried as the payload of an envelope, and the server's subscription
// handler that feeds it to the agent registry.
//
// The server subscribes heartbeats whatever the bootstrap setting: agents
// enrolled while bootstrap was on must keep beating (and must not go stale)
// after it is switched off. Only the bootstrap handler depends on it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/connection_manager.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "nats/transport.h"

namespace qmhub::controlplane {

struct DiskUsage {
  std::string Mountpoint{};  // "mountpoint"
  double UsedPercent = 0;    // "used_percent"

  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};

struct HeartbeatMetrics {
  std::string AgentID{};  // "agent_id", required
  Time Timestamp{};       // "ts", RFC 3339
  double CPUPercent = 0;
  double MemPercent = 0;
  std::vector<DiskUsage> Disks{};  // "disks", left out when empty
  std::string BootID{};            // "boot_id", left out when empty

  friend bool operator==(const HeartbeatMetrics&, const HeartbeatMetrics&) = default;
};

// The JSON object form, members in the order above.
std::string MarshalHeartbeat(const HeartbeatMetrics& hb);
// Reads one heartbeat object. A member of the wrong type, or a "ts" that is
// not RFC 3339, fails the whole heartbeat; unknown members and null values
// are ignored. Errors read "controlplane: heartbeat: ...".
Result<HeartbeatMetrics> UnmarshalHeartbeat(std::string_view payload);

// The agent id of a heartbeat envelope in its wire form, read at a glance
// without decoding or checking the message: the payload's "agent_id"
// string. For every message that decodes, the id it decodes to; nothing when
// the bytes do not hold one.
std::optional<std::string> PeekHeartbeatAgentID(std::string_view wire);

// The handler for the heartbeat subject: decodes the payload and passes
// agent id and boot id to registry.Heartbeat. Every problem is logged
// ("server: heartbeat unmarshal", "server: heartbeat missing agent_id", at
// debug "server: heartbeat from unregistered agent", else "server:
// heartbeat update"); the handler itself always succeeds. The registry must
// outlive the subscription.
nats::MessageHandler HeartbeatHandler(ConnectionManager& registry, logging::Logger log);

// Subscribes on subject with HeartbeatHandler's decoding and logging (an
// envelope that does not decode is logged as "nats: subscriber decode
// failed", as for any subscription). The client's delivery thread only
// reads each message's agent id at a glance; decoding and the registry
// writes run on a few writers of the subscription's own, one agent's
// heartbeats one at a time in the order they arrived; each writer writes the
// heartbeats of many agents in one store transaction. Unsubscribe decodes and writes what has
// arrived, then stops the workers. A failure reads "server: heartbeat
// subscribe: <cause>".
Result<std::unique_ptr<nats::Subscription>> SubscribeHeartbeats(nats::Subscriber& subscriber,
                                                                std::string_view subject,
                                                                ConnectionManager& registry,
                                                                logging::Logger log);

}  // namespace qmhub::controlplane
