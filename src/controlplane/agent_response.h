#pragma once

// The agent response payload: the JSON object an agent sends, inside an
// envelope, on its response subject for every command it was given.
//
// Members in this order (bracketed ones are left out when empty):
//   message_id, agent_id, exit_code, [stdout], [stderr], duration_ms,
//   timed_out, stdout_truncated, stderr_truncated, [error], rejected,
//   [reject_reason]
// stdout and stderr are bytes written as standard padded base64. On
// decoding, unknown members are ignored, missing ones (and null) read as
// zero, false or empty, and a member of the wrong JSON type fails the whole
// payload.

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "state/store.h"

namespace qmhub::controlplane {

struct AgentResponsePayload {
  std::string MessageID;
  std::string AgentID;
  int64_t ExitCode = 0;
  std::string Stdout;  // raw bytes
  std::string Stderr;  // raw bytes
  int64_t DurationMs = 0;
  bool TimedOut = false;
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  std::string Error;
  bool Rejected = false;
  std::string RejectReason;

  bool operator==(const AgentResponsePayload&) const = default;
};

std::string MarshalAgentResponse(const AgentResponsePayload& p);
// Errors read "controlplane: decode agent response: <reason>".
Result<AgentResponsePayload> UnmarshalAgentResponse(std::string_view json);

// The terminal command status a reply stands for, first match winning:
// rejected -> "failed", timed out -> "timeout", a non-zero exit code or an
// error text -> "failed", else "completed".
std::string ResponseStatus(const AgentResponsePayload& p);

}  // namespace qmhub::controlplane
