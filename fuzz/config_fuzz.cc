// The configuration loader: a YAML file read with defaults under it, then
// converted and validated. The file is written to one temporary path per
// process.

#include <fstream>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  std::string_view in = fuzz::Text(data, std::min(size, fuzz::kMaxInput));
  static const fuzz::TempDir dir("config");
  static const std::string path = (dir.path() / "config.yaml").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  if (auto c = config::LoadWithEnv(path, {})) (void)config::RedactedJSON(*c);
  return 0;
}
