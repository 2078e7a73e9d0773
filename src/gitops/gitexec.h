#pragma once

// The git client of the revert executor, over libgit2. Every operation
// clones the branch (its whole history and all tags) into a fresh private
// directory under the system's temporary directory, named "qmhub-gitexec-*",
// works there and removes it before returning, on every path. Nothing is
// kept between calls, so one Client serves any number of calls at once.
//
// Remotes are https:// URLs only, so a token is never sent in the clear and
// a caller cannot point the server at local files or other transports;
// anything else fails as an invalid executor config before any clone.

#include <functional>
#include <string>

#include "gitops/git_executor.h"

namespace qmhub::gitops::gitexec {

struct ClientOptions {
  std::string AuthorName;   // "quillmar-hub" when empty
  std::string AuthorEmail;  // "quillmar-hub@localhost" when empty
  // Tests only: also admit http://, file:// and plain paths.
  bool AllowInsecureTransports = false;
  // Tests only: runs in Revert after the local ref moved, before the push.
  std::function<void()> BeforePush;
};

class Client final : public rollback::GitClient {
 public:
  explicit Client(ClientOptions options = {});

  qmhub::Result<std::string> LastKnownGood(const Context& ctx, const std::string& repo_url,
                                           const std::string& branch,
                                           const std::string& token) override;
  qmhub::Result<std::string> PreviousRevision(const Context& ctx, const std::string& repo_url,
                                              const std::string& branch,
                                              const std::string& token) override;
  qmhub::Result<rollback::GitRevertResult> Revert(
      const Context& ctx, const rollback::GitRevertRequest& request) override;

  std::string authorName() const;
  std::string authorEmail() const;

 private:
  ClientOptions opts_;
};

}  // namespace qmhub::gitops::gitexec
