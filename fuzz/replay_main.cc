// The replay driver: runs a fuzz target over files and directories of inputs
// (each directory's regular files in name order, recursively), or over
// standard input when given none. CI runs every target over its corpus with
// the sanitizers this way; the fuzzing engine, in fork-server mode, runs the
// same program on one file at a time.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

// Each input goes to the target in a buffer of exactly its size, so that the
// address sanitizer sees a read one byte past the end.
void runOne(const std::string& bytes) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size() ? bytes.size() : 1]);
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(buf.get(), bytes.size());
}

bool readFile(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc < 2) {
    std::string bytes((std::istreambuf_iterator<char>(std::cin.rdbuf())), {});
    runOne(bytes);
    return 0;
  }
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      std::string bytes;
      if (!readFile(f, bytes)) {
        std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
        return 2;
      }
      if (argc > 2 || files.size() > 1) std::fprintf(stderr, "replay: %s\n", f.c_str());
      runOne(bytes);
      ++count;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs\n", count);
  return 0;
}
