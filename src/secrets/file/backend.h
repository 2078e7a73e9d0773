#pragma once

// The encrypted file backend: the secrets of one named backend in one local
// encrypted file. After Start the whole document lives in memory under one
// reader-writer lock; every write or delete changes the memory copy, reseals
// the whole document and replaces the file atomically, and undoes the memory
// change when the file could not be written. It offers kv and list only.
//
// From Start to Stop the backend holds an exclusive lock on "<path>.lock"
// beside the file (flock, taken without waiting), so that a second backend
// on the same file, in this process or another server, refuses to start
// instead of overwriting the first one's secrets; the lock goes with the
// process, also when it dies.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kit/time.h"
#include "logging/logger.h"
#include "masterkey/masterkey.h"
#include "secrets/secret.h"

namespace qmhub::secrets::file {

struct Config {
  std::string Path{};             // required: the file
  std::string MasterKeySource{};  // required: "env:", "file:" or "inline:"
  std::string Name{};             // empty: "file"
  std::function<Time()> Clock{};  // absent: the current UTC time
  std::optional<logging::Logger> Logger{};  // absent: the process logger
  bool EnsureParentDir = false;
};

inline constexpr std::string_view kDefaultName = "file";
inline constexpr int64_t kSchemaVersion = 1;

class Backend final : public SecretBackend {
 public:
  ~Backend() override;

  std::vector<BackendCapability> Capabilities() const override;
  Status DeleteSecret(const Context& ctx, const DeleteSecretRequest& req) override;
  Result<Secret> GetSecret(const Context& ctx, const GetSecretRequest& req) override;
  Status Health(const Context& ctx) override;
  Result<Secret> IssueDynamicSecret(const Context& ctx,
                                    const IssueDynamicSecretRequest& req) override;
  Result<ListSecretsResponse> ListSecrets(const Context& ctx,
                                          const ListSecretsRequest& req) override;
  std::string Name() const override { return name_; }
  Result<LeaseInfo> RenewLease(const Context& ctx, const RenewLeaseRequest& req) override;
  Status RevokeLease(const Context& ctx, const RevokeLeaseRequest& req) override;
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  Result<Secret> WriteSecret(const Context& ctx, const WriteSecretRequest& req) override;

 private:
  friend Result<std::unique_ptr<Backend>> NewBackend(Config config);
  struct StoredSecret {
    std::optional<DataMap> Data;
    std::optional<StringMap> Metadata;
    uint64_t Version = 0;
    Time CreatedAt;
    Time UpdatedAt;
  };
  struct FileState {
    int64_t Version = kSchemaVersion;
    std::map<std::string, StoredSecret, std::less<>> Secrets;
  };

  Backend(Config config, masterkey::Key key);
  bool running() const { return started_ && !stopped_; }
  Status persistLocked();
  Status loadLocked(const Context& ctx);
  Status lockFile();
  void unlockFile();
  static Secret toSecret(const std::string& path, const StoredSecret& s);

  Config config_;
  masterkey::Key key_;
  std::string name_;
  logging::Logger logger_;
  std::function<Time()> clock_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<FileState> state_;
  int lock_fd_ = -1;  // the held lock file while running
  bool started_ = false;
  bool stopped_ = false;
};

// Checks Path and MasterKeySource and resolves the key once; the file is not
// touched. Every error wraps kErrInvalidBackend.
Result<std::unique_ptr<Backend>> NewBackend(Config config);

}  // namespace qmhub::secrets::file
