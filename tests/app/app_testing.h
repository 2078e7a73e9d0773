#pragma once

// Helpers of the start-up tests: a working directory of the test's own, file
// modes, and the settings of an identity provider on a test CA.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "config/config.h"
#include "kit/proc_testing.h"

namespace qmhub::app::testing {

// Parts that keep their files under "data" in the working directory: the
// test runs in a directory of its own while one of these lives.
class InDir {
 public:
  InDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InDir() { std::filesystem::current_path(old_); }
  const qmhub::testing::TempDir& dir() const { return dir_; }

 private:
  qmhub::testing::TempDir dir_;
  std::filesystem::path old_;
};

// The permission bits of path, -1 when it cannot be read.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// An enabled identity provider of trust domain "example.org" with P-256
// keys, its CA kept in storage_path and its join tokens in memory.
inline config::IdentityConfig TestIdentityConfig(std::string storage_path) {
  config::IdentityConfig ic;
  ic.Enabled = true;
  ic.TrustDomain = "example.org";
  ic.StoragePath = std::move(storage_path);
  ic.KeyType = "ecdsa-p256";
  ic.JoinTokensInMemory = true;
  return ic;
}

}  // namespace qmhub::app::testing
