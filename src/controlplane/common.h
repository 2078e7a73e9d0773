#pragma once

// Words and faces the parts of the control plane share: the agent status
// words, the lifecycle errors of the registry and the command dispatcher,
// and the narrow views of the agent registry that its users hold.

#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "state/store.h"

namespace qmhub::controlplane {

// Agent status words of the agent record.
inline constexpr std::string_view kAgentStatusPending = "pending";
inline constexpr std::string_view kAgentStatusConnected = "connected";
inline constexpr std::string_view kAgentStatusStale = "stale";
inline constexpr std::string_view kAgentStatusDisabled = "disabled";

inline const Sentinel kErrAgentNotRegistered{"controlplane: agent not registered"};
inline const Sentinel kErrAgentDisabled{"controlplane: agent disabled"};
// Lifecycle errors of the registry and the command dispatcher: after Stop,
// and before Start.
inline const Sentinel kErrClosed{"controlplane: connection manager closed"};
inline const Sentinel kErrNotStarted{"controlplane: connection manager not started"};
// Work refused because the process is at one of its bounds (worker threads,
// command calls): the caller gets ResourceExhausted with this text.
inline const Sentinel kErrServerBusy{"server busy"};

// The principal of the commands a batch dispatches ("batch:<id>"), and the
// batch id back from such a principal ("" for any other principal).
inline std::string BatchPrincipal(std::string_view batch_id) {
  return "batch:" + std::string(batch_id);
}
inline std::string_view BatchOfPrincipal(std::string_view principal) {
  constexpr std::string_view kPrefix = "batch:";
  return principal.starts_with(kPrefix) ? principal.substr(kPrefix.size()) : std::string_view();
}

// How the command dispatcher finds an agent.
class AgentLookup {
 public:
  virtual ~AgentLookup() = default;
  virtual Result<state::AgentRecord> Get(const Context& ctx, std::string_view agent_id) = 0;
};

// How the ControlPlaneService quarantines and releases agents.
class AgentController {
 public:
  virtual ~AgentController() = default;
  virtual Status Disable(const Context& ctx, std::string_view agent_id) = 0;
  virtual Status Enable(const Context& ctx, std::string_view agent_id) = 0;
};

}  // namespace qmhub::controlplane
