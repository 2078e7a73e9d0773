#pragma once

// The ssh module: one entry of one user's ~/.ssh/authorized_keys, found by
// its key material (key type and blob); its options and comment are
// rewritten to match the declaration and every other line stays as it is.
// The user comes from the passwd file under the host's root.
//
//   ssh:
//     deploy-bot:
//       state: present
//       user: deploy
//       key: "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5... bot@ci"
//       options: [no-pty, no-agent-forwarding]
//
// The module runs as root inside a directory its user controls, so nothing
// is opened by path below the home directory: ~/.ssh is opened without
// following a link (and refused when it is one, or owned by someone other
// than the user or root), authorized_keys is read relative to that
// descriptor without following a link, and the new file is written under a
// random exclusive name beside it and renamed into place.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dynamic.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::ssh {

class SSHModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit SSHModule(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "ssh"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<const host::Host> host_;
};

std::unique_ptr<Module> New();
// Over a host's seams: users from root + "/etc/passwd".
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

struct params {
  std::string Label;
  std::string State;
  std::string User;
  std::string KeyType;
  std::string Blob;
  std::string Options;
  // As declared; compared and written with runs of white space as one blank
  // and the ends trimmed, the form in which lines are read back.
  std::string Comment;
  std::set<std::string, std::less<>> seen;
};

struct parsedKey {
  std::string KeyType;
  std::string Blob;
  std::string Comment;
};

Result<params> parseParams(const Declaration* decl);
Result<parsedKey> parseKeyParam(std::string_view key);
Result<std::string> parseOptions(const Dynamic& v);
Status validate(const params& p);

struct authKey {
  std::string Options;
  std::string KeyType;
  std::string Blob;
  std::string Comment;

  std::string render() const;
};

std::optional<authKey> parseAuthLine(std::string_view line);
std::optional<authKey> findLine(std::string_view content, std::string_view keyType,
                                std::string_view blob);
std::string upsertLine(std::string_view content, const authKey& want);
std::string removeLines(std::string_view content, std::string_view keyType,
                        std::string_view blob);

struct userInfo {
  std::string Home;
  uid_t UID = 0;
  gid_t GID = 0;
};
Result<userInfo> userLookup(const host::Host& h, const std::string& name);

}  // namespace qmhub::statemgmt::ssh
