#pragma once

// The link module: one symbolic or hard link at a path, or nothing at the
// path. It makes and removes links with the file-system calls themselves;
// a directory at the path is never removed or replaced.
//
//   link:
//     /usr/local/bin/app:
//       state: present
//       target: /opt/app/current/bin/app    # stored as written
//       kind: symlink                         # or hard
//       force: false                          # replace a file standing there

#include <memory>
#include <string>
#include <vector>

#include "statemgmt/module.h"

namespace qmhub::statemgmt::link {

class LinkModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "link"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;
};

// The factory registered as "link".
std::unique_ptr<Module> New();

struct params {
  std::string Path;
  std::string State;
  std::string Target;
  std::string Kind = "symlink";
  bool Force = false;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);

enum class pathKind { kMissing = 0, kSymlink = 1, kRegular = 2, kDirectory = 3, kOther = 4 };
std::string_view kindText(pathKind k);

struct linkInfo {
  pathKind Kind = pathKind::kMissing;
  std::string SymlinkTarget;
};
// What is at the path, a final link not followed: "lstat <path>: <cause>".
Result<linkInfo> inspect(const std::string& path);
// Whether path and target are one inode on one device, neither followed.
Result<bool> sameInode(const std::string& path, const std::string& target);

Result<ModuleCheckResult> checkLink(const params& p);
Status applyLink(const params& p);

}  // namespace qmhub::statemgmt::link
