// The archive extractor on a crafted archive. The first byte picks the
// format (its low two bits: tar, tar.gz, tar.bz2, zip) and the number of
// leading path components to strip (the next two bits); the rest is the
// archive. Every run extracts into a fresh directory inside a sandbox of its
// own and then checks that nothing appeared in the sandbox beside it.

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/context.h"
#include "statemgmt/modules/archive/extract.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  if (size < 1) return 0;
  static const fuzz::TempDir dir("archive");
  const fs::path& sandbox = dir.path();
  static const char* formats[] = {"tar", "tar.gz", "tar.bz2", "zip"};
  std::string_view format = formats[data[0] & 3];
  int64_t strip = (data[0] >> 2) & 3;
  std::string_view body = fuzz::Text(data + 1, std::min(size - 1, fuzz::kMaxInput));

  const fs::path archive = sandbox / "input";
  const fs::path target = sandbox / "target";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directory(target, ec);
  (void)statemgmt::archive::extract(Context::Background(), archive.string(), target.string(),
                                    format, strip);
  // Only the archive and the target may be in the sandbox.
  for (const auto& e : fs::directory_iterator(sandbox, ec)) {
    if (e.path() != archive && e.path() != target) __builtin_trap();
  }
  fs::remove_all(target, ec);
  return 0;
}
