#pragma once

// Helpers the fuzz targets share: the input as text, and the input cut into
// fields at NUL bytes, so that one input can carry a pattern and a subject,
// a schema and an instance, or a module and its input document.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qmhub::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// At most n fields; the last one keeps any further NUL bytes. Fewer fields
// than n are padded with empty ones.
inline std::vector<std::string_view> Fields(std::string_view in, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t cut = in.find('\0');
    if (cut == std::string_view::npos) break;
    out.push_back(in.substr(0, cut));
    in.remove_prefix(cut + 1);
  }
  out.push_back(in);
  while (out.size() < n) out.push_back({});
  return out;
}

// Inputs larger than this are cut: the parsers have their own size limits,
// and the engine's time is better spent on shapes than on length.
inline constexpr size_t kMaxInput = 64 * 1024;

// A directory of this process under $TMPDIR (/tmp when unset), made on
// first use and removed with everything in it when the process ends
// normally. The targets that write files (databases, archives) run much
// faster with TMPDIR on a memory file system.
class TempDir {
 public:
  explicit TempDir(std::string_view name) {
    const char* root = getenv("TMPDIR");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/qmhub-fuzz-" +
                          std::string(name) + "-XXXXXX";
    if (!mkdtemp(pattern.data())) __builtin_trap();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qmhub::fuzz
