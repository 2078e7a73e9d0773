#pragma once

// The roll-back executor of type "git": one new commit on top of the
// branch head whose tree is the target revision's, pushed to the remote.
// History is kept; the roll-back is a forward commit. It reaches git only
// through the GitClient contract (gitops/gitexec.h implements it).

#include <memory>
#include <string>

#include "gitops/rollback.h"

namespace qmhub::gitops::rollback {

struct GitRevertRequest {
  std::string RepoURL;
  std::string Branch;
  std::string ToRevision;  // a revision expression the clone can resolve
  std::string Message;     // without its final line feed
  std::string AuthToken;   // empty: anonymous
};

// Commit hashes, 40 lower-case hex digits each.
struct GitRevertResult {
  std::string FromRevision;  // the branch head before the new commit
  std::string ToRevision;    // the target commit
  std::string NewCommit;
};

class GitClient {
 public:
  virtual ~GitClient() = default;
  virtual qmhub::Result<std::string> LastKnownGood(const Context& ctx, const std::string& repo_url,
                                                   const std::string& branch,
                                                   const std::string& token) = 0;
  virtual qmhub::Result<std::string> PreviousRevision(const Context& ctx,
                                                      const std::string& repo_url,
                                                      const std::string& branch,
                                                      const std::string& token) = 0;
  virtual qmhub::Result<GitRevertResult> Revert(const Context& ctx,
                                                const GitRevertRequest& request) = 0;
};

struct GitSettings {
  std::string RepoURL;
  std::string Branch;
  std::string Token;
};

// repo_url (required), branch ("main" unless a non-empty text) and
// auth_token (anonymous unless a non-empty text).
qmhub::Result<GitSettings> gitCfg(const Config& config);

class GitRevertExecutor final : public Executor {
 public:
  explicit GitRevertExecutor(std::shared_ptr<GitClient> client) : client_(std::move(client)) {}

  rollback::Result Execute(const Context& ctx, const Config& config,
                           const Request& request) override;
  qmhub::Result<std::string> GetLastKnownGood(const Context& ctx, const Config& config,
                                              const Request& request) override;
  qmhub::Result<std::string> GetPreviousRevision(const Context& ctx, const Config& config,
                                                 const Request& request) override;
  std::string Type() const override { return "git"; }

 private:
  std::shared_ptr<GitClient> client_;
};

}  // namespace qmhub::gitops::rollback
