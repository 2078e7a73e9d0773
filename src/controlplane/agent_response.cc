/*
 * Turns an agent's response payload into its JSON text and back, and reduces a payload to one
 * command status. Decoding parses the text, then runs a chain of typed readers that write straight
 * into the payload's fields; the first reader to fail stops the chain, and its message goes out
 * under a common prefix. A reader leaves its output untouched when the member is absent or null,
 * so the payload's own field initializers supply those values.
 */
#include "controlplane/agent_response.h"

#include <nlohmann/json.hpp>

#include "controlplane/dispatcher.h"
#include "kit/encoding.h"
#include "kit/json.h"
#include "kit/json_value.h"

namespace qmhub::controlplane {

namespace {

using Json = nlohmann::ordered_json;

Status readString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Unexpected(Errorf("member {} is not a string", key));
  *out = it->get<std::string>();
  return Ok();
}

Status readBool(const Json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Unexpected(Errorf("member {} is not a boolean", key));
  *out = it->get<bool>();
  return Ok();
}

Status readInt(const Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    // Unsigned is tested first because reading a negative number as uint64_t would wrap: -1 would
    // become 18446744073709551615 and be refused. Without this check, 9223372036854775808 would
    // turn negative in the cast below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return Unexpected(Errorf("member {} overflows a 64-bit integer", key));
    }
    *out = it->get<int64_t>();
    return Ok();
  }
  // A number held as floating point ends here too, even a whole one such as 3.0.
  return Unexpected(Errorf("member {} is not an integer", key));
}

Status readBytes(const Json& obj, const char* key, std::string* out) {
  std::string text;
  if (auto st = readString(obj, key, &text); !st) return st;
  // Absent, null and "" all arrive here as empty text and leave the output as it was.
  if (text.empty()) return Ok();
  auto raw = Base64Decode(text);
  if (!raw) return Unexpected(Errorf("member {}: {}", key, raw.error()));
  *out = std::move(*raw);
  return Ok();
}

}  // namespace

std::string MarshalAgentResponse(const AgentResponsePayload& p) {
  JsonWriter w;
  w.BeginObject();
  w.Member("message_id", p.MessageID);
  w.Member("agent_id", p.AgentID);
  w.Member("exit_code", p.ExitCode);
  // Output can hold bytes that are not valid UTF-8, which a JSON string cannot carry, hence the
  // base64.
  if (!p.Stdout.empty()) w.Member("stdout", Base64Encode(p.Stdout));
  if (!p.Stderr.empty()) w.Member("stderr", Base64Encode(p.Stderr));
  w.Member("duration_ms", p.DurationMs);
  w.Member("timed_out", p.TimedOut);
  w.Member("stdout_truncated", p.StdoutTruncated);
  w.Member("stderr_truncated", p.StderrTruncated);
  if (!p.Error.empty()) w.Member("error", p.Error);
  w.Member("rejected", p.Rejected);
  if (!p.RejectReason.empty()) w.Member("reject_reason", p.RejectReason);
  w.EndObject();
  return w.Take();
}

Result<AgentResponsePayload> UnmarshalAgentResponse(std::string_view json) {
  constexpr std::string_view kPrefix = "controlplane: decode agent response";
  auto doc = ParseJSON(json);
  if (!doc) return Unexpected(Errorf("{}: {}", kPrefix, doc.error()));
  if (!doc->is_object()) return Unexpected(Errorf("{}: not a JSON object", kPrefix));
  AgentResponsePayload p;
  Status st = readString(*doc, "message_id", &p.MessageID);
  if (st) st = readString(*doc, "agent_id", &p.AgentID);
  if (st) st = readInt(*doc, "exit_code", &p.ExitCode);
  if (st) st = readBytes(*doc, "stdout", &p.Stdout);
  if (st) st = readBytes(*doc, "stderr", &p.Stderr);
  if (st) st = readInt(*doc, "duration_ms", &p.DurationMs);
  if (st) st = readBool(*doc, "timed_out", &p.TimedOut);
  if (st) st = readBool(*doc, "stdout_truncated", &p.StdoutTruncated);
  if (st) st = readBool(*doc, "stderr_truncated", &p.StderrTruncated);
  if (st) st = readString(*doc, "error", &p.Error);
  if (st) st = readBool(*doc, "rejected", &p.Rejected);
  if (st) st = readString(*doc, "reject_reason", &p.RejectReason);
  // The partly filled payload is dropped here, so a caller gets a fully read one or an error.
  if (!st) return Unexpected(Errorf("{}: {}", kPrefix, st.error().message()));
  return p;
}

std::string ResponseStatus(const AgentResponsePayload& p) {
  if (p.Rejected) return std::string(kCommandFailed);
  // Tested before the exit code, so a timed-out command with exit code 137 gives the timeout
  // status, not the failed one.
  if (p.TimedOut) return std::string(kCommandTimeout);
  if (p.ExitCode != 0 || !p.Error.empty()) return std::string(kCommandFailed);
  return std::string(kCommandCompleted);
}

}  // namespace qmhub::controlplane
