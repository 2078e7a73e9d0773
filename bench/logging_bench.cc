// Log lines per second through the structured logger, written to /dev/null:
// the JSON and the text form, from one thread and from eight at once (all
// through one logger, so the figure includes the writer lock).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace {

using namespace qmhub;

std::FILE* devNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

const logging::Logger& loggerFor(std::string_view format) {
  static const logging::Logger json = *logging::New("info", "json", logging::FileWriter(devNull()));
  static const logging::Logger text = *logging::New("info", "text", logging::FileWriter(devNull()));
  return format == "json" ? json : text;
}

// A typical request-path record: a derived logger, a correlated context and
// a handful of attributes of the common kinds.
void logLines(benchmark::State& state, std::string_view format) {
  if (devNull() == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  const logging::Logger log = loggerFor(format).With(logging::Str("component", "controlplane"));
  const Context ctx =
      logging::WithCorrelationID(Context::Background(), logging::NewCorrelationID());
  const Error err("nats: publish timed out");
  int64_t i = 0;
  for (auto _ : state) {
    log.Info(ctx, "command dispatched", logging::Str("agent_id", "agent-0042"),
             logging::Int("seq", i++), logging::Dur("elapsed", 1500 * kMicrosecond),
             logging::Bool("retried", false), logging::Err(err));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LogJSON(benchmark::State& state) { logLines(state, "json"); }
void BM_LogText(benchmark::State& state) { logLines(state, "text"); }

// A record below the logger's level costs only the level test.
void BM_LogDisabledDebug(benchmark::State& state) {
  const logging::Logger& log = loggerFor("json");
  for (auto _ : state) log.Debug("not written", logging::Int("n", 1));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogJSON)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogText)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogDisabledDebug);
