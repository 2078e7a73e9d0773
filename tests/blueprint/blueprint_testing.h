#pragma once

// Blueprint directories on disk for the tests: a temporary directory with a
// manifest and the files it names.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kit/files.h"
#include "kit/proc_testing.h"

namespace qmhub::blueprint::testing {

class BlueprintDir {
 public:
  BlueprintDir() { EXPECT_FALSE(tmp_.path().empty()); }
  const std::string& path() const { return tmp_.path(); }
  // Writes a file below the directory, making its parents.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = tmp_ / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(WriteFile(path, text, 0600)) << path;
    return path;
  }
  std::string Manifest(const std::string& yaml) const { return Write("blueprint.yaml", yaml); }

 private:
  qmhub::testing::TempDir tmp_;
};

// The smallest sound manifest, with more YAML appended at the top level.
inline std::string MinimalManifest(const std::string& more = "") {
  return "metadata: {name: web, version: 1.0.0}\n"
         "entrypoints: {default: init.yaml}\n" +
         more;
}

}  // namespace qmhub::blueprint::testing
