// The configuration loader: a YAML file read with defaults under it, then
// converted and validated. The file is written to one temporary path per
// process.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/tree.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  std::string_view in = fuzz::Text(data, std::min(size, fuzz::kMaxInput));
  (void)config::ParseYAML(in);
  static const std::string path = [] {
    char dir[] = "/tmp/qmhub-fuzz-config-XXXXXX";
    if (!mkdtemp(dir)) __builtin_trap();
    return std::string(dir) + "/config.yaml";
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  if (auto c = config::LoadWithEnv(path, {})) (void)config::RedactedJSON(*c);
  return 0;
}
