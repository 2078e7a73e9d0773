#pragma once

// The git module: a working tree at a path, cloned from a URL, its remote
// pointing at that URL, and with "latest" checked out at the commit a
// revision names on the remote. It drives the host's `git` program; without
// it, trees can still be read (as far as the file system tells) and removed.
//
//   git:
//     /srv/app:
//       state: latest
//       url: https://git.example.com/app.git
//       rev: main          # "HEAD": the remote's default branch
//       depth: 1           # 0: a full clone
//       force: true        # "latest": reset hard (the default) or fast-forward only

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::git {

inline const Sentinel kErrNotARepo{"git: directory exists but is not a git repository"};

struct RepoState {
  bool Exists = false;
  std::string RemoteURL;
  std::string HeadSHA;
};

struct CloneOptions {
  std::string URL, Dir, Rev;
  int64_t Depth = 0;
  std::string Remote;
};

struct SyncOptions {
  std::string Dir, Rev;
  int64_t Depth = 0;
  std::string Remote;
  bool Force = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status Clone(const Context& ctx, const CloneOptions& o) = 0;
  // Never fails: what cannot be read stays empty.
  virtual Result<RepoState> Inspect(const Context& ctx, const std::string& dir,
                                    const std::string& remote) = 0;
  virtual Result<std::string> RemoteSHA(const Context& ctx, const std::string& dir,
                                        const std::string& remote, const std::string& rev) = 0;
  virtual Status Remove(const std::string& dir) = 0;
  virtual Status Sync(const Context& ctx, const SyncOptions& o) = 0;
};

class GitModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit GitModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "git"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "latest", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
};

// The factory registered as "git": the real machine.
std::unique_ptr<Module> New();
// Over a host: `git` looked up on its search path now (the stub provider
// when missing); childEnv ("KEY=value") goes on top of every git child's
// environment, for example a HOME of its own.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h,
                            std::vector<std::string> childEnv = {});
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h,
                                          std::vector<std::string> childEnv = {});

struct params {
  std::string Dir;
  std::string State;
  std::string URL;
  std::string Rev = "HEAD";
  int64_t Depth = 0;
  std::string Remote = "origin";
  bool Force = false;
  bool forceSet = false;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
// The commit of an ls-remote answer for rev: the remote's HEAD for "HEAD",
// else a peeled tag's commit, else the first id; empty when none.
std::string parseLsRemote(std::string_view output, std::string_view rev);
bool isFullCommitID(std::string_view rev);

}  // namespace qmhub::statemgmt::git
