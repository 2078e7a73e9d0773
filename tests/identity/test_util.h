#pragma once

// Shared pieces of the identity tests: a scratch directory, the openssl
// command-line tool, and small certificate builders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "identity/crypto.h"
#include "kit/context.h"
#include "kit/process.h"

namespace qmhub::identity::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("identity_test." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path() const { return path_.string(); }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct CliResult {
  int exit_code = -1;
  std::string out;  // standard output and error together
};

// Runs the openssl command-line tool.
inline CliResult OpenSSLCli(const std::vector<std::string>& args) {
  RunOptions opts;
  opts.program = "openssl";
  opts.args = args;
  opts.combine_output = true;
  opts.timeout = 60 * kSecond;
  auto r = Run(Context::Background(), opts);
  if (!r) return {-1, r.error().message()};
  return {r->exit_code, r->stdout_data};
}

// A self-signed CA certificate for a fresh key of the given type.
struct TestCA {
  Certificate cert;
  PrivateKey key;
};

inline TestCA MakeSelfSigned(std::string_view key_type, std::string cn = "test CA") {
  auto key = PrivateKey::Generate(key_type);
  EXPECT_TRUE(key.has_value()) << key.error().message();
  auto serial = RandomSerial();
  CertificateTemplate tmpl;
  tmpl.CommonName = std::move(cn);
  tmpl.Serial = *serial;
  tmpl.NotBefore = Time::Now();
  tmpl.NotAfter = tmpl.NotBefore + 24 * kHour;
  tmpl.KeyUsage = kKeyUsageCertSign | kKeyUsageCRLSign;
  tmpl.BasicConstraintsValid = true;
  tmpl.IsCA = true;
  auto der = CreateCertificate(tmpl, key->Public(), Certificate(), *key);
  EXPECT_TRUE(der.has_value()) << der.error().message();
  auto cert = Certificate::FromDER(*der);
  EXPECT_TRUE(cert.has_value()) << cert.error().message();
  return {*cert, *key};
}

inline std::string ErrText(const Status& st) { return st ? "<ok>" : st.error().message(); }
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "<ok>" : r.error().message();
}

}  // namespace qmhub::identity::testing
