// Reading the envelopes the server takes in most: an agent's command reply
// (plain ASCII ids and prefix, a small payload), and one whose members carry
// escapes and non-ASCII text, which take the slower way through the parser.

#include <benchmark/benchmark.h>

#include <string>

#include "envelope/envelope.h"

namespace {

const std::string kReply =
    R"({"message_id":"0b6f1c9e-7d0a-4b8e-9a51-3c2f4d5e6a7b",)"
    R"("correlation_id":"cmd-4f1d2c3b-9e8a-4d7c-b6a5-0f1e2d3c4b5a","priority":"normal",)"
    R"("cluster_prefix":"qmhub.default","payload":{"command_id":"cmd-4f1d2c3b",)"
    R"("agent_id":"road-0001","exit_code":0,"stdout":"done","stderr":"",)"
    R"("started_at":"2026-12-18T06:00:00.000000001Z","completed_at":"2026-12-18T06:00:00.0001Z"}})";

const std::string kEscaped =
    R"({"message_id":"m\u002d1","correlation_id":"c\u003c1\u003e","priority":"normal",)"
    R"("cluster_prefix":"qmhub.\u00e9st","payload":{"stdout":"done"}})";

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto e = qmhub::envelope::Unmarshal(text);
    if (!e) {
      state.SkipWithError("the envelope does not decode");
      return;
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_UnmarshalCommandReply(benchmark::State& state) { run(state, kReply); }
void BM_UnmarshalEscapedMembers(benchmark::State& state) { run(state, kEscaped); }

BENCHMARK(BM_UnmarshalCommandReply);
BENCHMARK(BM_UnmarshalEscapedMembers);

}  // namespace
