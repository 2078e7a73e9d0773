// Reading an nft chain listing and finding one rule in it, for chains of
// growing length up to 10,000 rules.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "statemgmt/modules/nftables/nftables.h"

namespace {

std::string listing(int rules) {
  std::string s =
      "table inet filter {\n\tchain input { # handle 1\n"
      "\t\ttype filter hook input priority filter; policy accept;\n";
  for (int i = 0; i < rules; ++i) {
    s += "\t\ttcp dport " + std::to_string(1000 + i) + " accept # handle " + std::to_string(i + 2) +
         "\n";
  }
  s += "\t}\n}\n";
  return s;
}

void BM_ParseAndMatchChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = listing(n);
  // The last rule of the chain: every line is compared.
  const std::vector<std::string> rule{"tcp", "dport", std::to_string(1000 + n - 1), "accept"};
  for (auto _ : state) {
    auto rules = qmhub::statemgmt::nftables::parseChainRules(text);
    auto handles = qmhub::statemgmt::nftables::matchRule(rules, rule);
    benchmark::DoNotOptimize(handles);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseAndMatchChain)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
