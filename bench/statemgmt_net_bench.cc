// The network module's Check against an interface holding 5,000 addresses:
// reading the `ip -j addr show` answer and comparing it with a declaration
// of 5,000 addresses (half of them live), alone and through a stand-in `ip`
// run as a child process.
#include <benchmark/benchmark.h>

#include <string>

#include "statemgmt/host_testing.h"
#include "statemgmt/modules/network/network.h"

namespace qmhub::statemgmt {
namespace {

constexpr int kAddresses = 5000;

std::string addrShow() {
  std::string s = R"([{"ifindex":2,"ifname":"v0","flags":["UP"],"mtu":1500,"addr_info":[)";
  for (int i = 0; i < kAddresses; ++i) {
    if (i > 0) s += ",";
    s += fmt::format(R"({{"family":"inet","local":"10.{}.{}.1","prefixlen":24,"scope":"global"}})",
                     i / 256, i % 256);
  }
  return s + "]}]";
}

Params declared() {
  Dynamic::List addrs;
  for (int i = kAddresses / 2; i < kAddresses + kAddresses / 2; ++i) {
    addrs.emplace_back(fmt::format("10.{}.{}.1/24", i / 256, i % 256));
  }
  return {{"interface", "v0"}, {"addresses", addrs}};
}

void BM_ParseAndDiff(benchmark::State& state) {
  const std::string json = addrShow();
  auto d = NewDeclaration("network", "lan", "present", declared());
  auto p = network::parsed(d.get());
  for (auto _ : state) {
    auto live = network::parseAddrShow("v0", json);
    auto texts = network::diff(*p, *live);
    benchmark::DoNotOptimize(texts);
  }
}
BENCHMARK(BM_ParseAndDiff)->Unit(benchmark::kMillisecond);

void BM_CheckThroughStandinIp(benchmark::State& state) {
  testing::TempRoot root;
  testing::StandinTools tools;
  const std::string answer = root.path("/answer.json");
  testing::WriteAll(answer, addrShow());
  tools.AddScript("ip", "#!/bin/sh\nexec /bin/cat '" + answer + "'\n");
  auto m = network::New(root.Host(&tools));
  auto d = NewDeclaration("network", "lan", "present", declared());
  for (auto _ : state) {
    auto c = m->Check(Context::Background(), *d);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CheckThroughStandinIp)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qmhub::statemgmt
