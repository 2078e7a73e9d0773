// The heartbeat an agent publishes: the envelope as it arrives on the bus,
// the glance at its agent id that picks the writer lane, the heartbeat
// decoder, and the agreement of the glance with the decoder.

#include <cmath>

#include "controlplane/heartbeat.h"
#include "envelope/envelope.h"
#include "fuzz/fuzz_input.h"

namespace {

bool finite(const qmhub::controlplane::HeartbeatMetrics& hb) {
  if (!std::isfinite(hb.CPUPercent) || !std::isfinite(hb.MemPercent)) return false;
  for (const auto& d : hb.Disks) {
    if (!std::isfinite(d.UsedPercent)) return false;
  }
  return true;
}

// A heartbeat that decodes writes back to the same heartbeat.
void roundTrip(const qmhub::controlplane::HeartbeatMetrics& hb) {
  using namespace qmhub::controlplane;
  if (!finite(hb)) return;
  auto again = UnmarshalHeartbeat(MarshalHeartbeat(hb));
  if (!again || !(*again == hb)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  std::string_view wire = fuzz::Text(data, std::min(size, fuzz::kMaxInput));
  // The input as a payload on its own.
  if (auto hb = controlplane::UnmarshalHeartbeat(wire)) roundTrip(*hb);

  // The input as the whole message, as the subscription sees it.
  std::optional<std::string> glance = controlplane::PeekHeartbeatAgentID(wire);
  auto env = envelope::Unmarshal(wire);
  if (!env) return 0;
  auto hb = controlplane::UnmarshalHeartbeat(env->Payload);
  if (!hb) return 0;
  roundTrip(*hb);
  // Every heartbeat that decodes is queued on the lane of its own agent.
  if (glance.value_or("") != hb->AgentID) __builtin_trap();
  return 0;
}
