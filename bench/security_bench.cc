// Command signing throughput: how many signatures per second the server can
// put on a typical command (a handful of arguments and environment entries),
// and what an agent's full Validate costs on top.

#include <benchmark/benchmark.h>

#include <string>

#include "kit/context.h"
#include "security/command.h"
#include "security/enforcer.h"

namespace {

using qmhub::security::CommandRequest;

// The benchmarks share one request and one policy that fit together: the principal is on the
// allowlist, and the command matches an allow glob and no deny glob. Signing and validation each
// build an enforcer from that policy before timing starts, while the canonical form is timed on
// the request alone. The signature starts empty, and only the validation benchmark fills it in.
CommandRequest typicalCommand() {
  return CommandRequest{
      .message_id = "01890a5d-ac96-774b-bcce-b302099a8057",
      .principal = "user:alice@example.com",
      .command = "systemctl",
      .args = {"restart", "--no-block", "nginx.service"},
      .env = {{"LANG", "C.UTF-8"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"TZ", "UTC"}},
      .working_dir = "/",
      .user = "root",
      .timeout_seconds = 300,
      .signature = {},
  };
}

qmhub::security::SecurityPolicy benchPolicy() {
  qmhub::security::SecurityPolicy p;
  p.hmac_secret = std::string(32, '\x5a');
  p.principal_allowlist = {"user:alice@example.com", "user:bob@example.com"};
  p.command_rules.deny_globs = {"rm", "mkfs*", "dd"};
  // The backslashes are doubled for C++; the second pattern matches "; reboot" as well as
  // ";reboot".
  p.command_rules.deny_regexes = {"--force\\b", ";\\s*reboot"};
  p.command_rules.allow_globs = {"systemctl", "journalctl"};
  p.default_policy = "deny";
  return p;
}

void BM_SignCommand(benchmark::State& state) {
  auto enforcer =
      qmhub::security::NewSecurityEnforcer(benchPolicy(), qmhub::logging::Logger::Discard());
  // The return matters as well as the skip, since the code below dereferences the enforcer.
  if (!enforcer) {
    state.SkipWithError(enforcer.error().message().c_str());
    return;
  }
  const CommandRequest req = typicalCommand();
  for (auto _ : state) {
    std::string sig = (*enforcer)->ComputeHMAC(req);
    benchmark::DoNotOptimize(sig);
  }
  state.counters["signatures_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Runs with 1, 2 and 4 threads, each with its own enforcer and request.
BENCHMARK(BM_SignCommand)->ThreadRange(1, 4);

void BM_CanonicalForm(benchmark::State& state) {
  const CommandRequest req = typicalCommand();
  for (auto _ : state) {
    std::string form = qmhub::security::CanonicalForm(req);
    benchmark::DoNotOptimize(form);
  }
}
BENCHMARK(BM_CanonicalForm);

void BM_ValidateCommand(benchmark::State& state) {
  // Records are dropped so the figure is the checks', not the log writer's.
  auto enforcer =
      qmhub::security::NewSecurityEnforcer(benchPolicy(), qmhub::logging::Logger::Discard());
  if (!enforcer) {
    state.SkipWithError(enforcer.error().message().c_str());
    return;
  }
  CommandRequest req = typicalCommand();
  // Signed last, with the same enforcer that validates it, so both sides use one secret. A field
  // changed after this line would no longer be the one that was signed.
  req.signature = (*enforcer)->ComputeHMAC(req);
  const auto ctx = qmhub::Context::Background();
  for (auto _ : state) {
    auto st = (*enforcer)->Validate(ctx, req);
    benchmark::DoNotOptimize(st);
  }
  state.counters["validations_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValidateCommand);

}  // namespace
