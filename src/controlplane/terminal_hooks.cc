/*
 * Builds the functions that are told of a command's final result, either several joined into one
 * or one that feeds the metrics.
 */
#include <utility>

#include "controlplane/dispatcher.h"
#include "controlplane/metrics.h"

namespace qmhub::controlplane {

TerminalCommandFunc ChainTerminalCommandFuncs(std::vector<TerminalCommandFunc> hooks) {
  // Empty hooks must go, because calling an empty std::function throws. If none is left, the
  // result is itself empty, so a caller can test it before calling.
  std::erase_if(hooks, [](const TerminalCommandFunc& h) { return !h; });
  if (hooks.empty()) return {};
  if (hooks.size() == 1) return std::move(hooks.front());
  return [hooks = std::move(hooks)](const Context& ctx, std::string_view principal,
                                    const state::CommandRecord& record,
                                    const state::CommandResult& result) {
    for (const auto& h : hooks) h(ctx, principal, record, result);
  };
}

TerminalCommandFunc MetricsTerminalCommandFunc(Metrics metrics) {
  return [m = std::move(metrics)](const Context&, std::string_view,
                                  const state::CommandRecord& record,
                                  const state::CommandResult& result) {
    m.RecordCommand(&record, result);
  };
}

}  // namespace qmhub::controlplane
