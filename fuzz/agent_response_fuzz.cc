// The reply an agent sends for every command: the envelope as it arrives on
// the bus, the response decoder, the status it stands for, and the round
// trip of what decodes.

#include "controlplane/agent_response.h"
#include "envelope/envelope.h"
#include "fuzz/fuzz_input.h"

namespace {

void check(const qmhub::controlplane::AgentResponsePayload& p) {
  using namespace qmhub::controlplane;
  std::string status = ResponseStatus(p);
  if (status != "completed" && status != "failed" && status != "timeout") __builtin_trap();
  auto again = UnmarshalAgentResponse(MarshalAgentResponse(p));
  if (!again || !(*again == p)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  std::string_view wire = fuzz::Text(data, std::min(size, fuzz::kMaxInput));
  if (auto p = controlplane::UnmarshalAgentResponse(wire)) check(*p);
  auto env = envelope::Unmarshal(wire);
  if (!env) return 0;
  if (auto p = controlplane::UnmarshalAgentResponse(env->Payload)) check(*p);
  return 0;
}
