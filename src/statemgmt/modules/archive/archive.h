#pragma once

// The archive module: one archive file (the declaration's name) extracted
// into a target directory once, and again only when the archive changes.
// A sentinel in the target, named by the archive path, records the size and
// modification time of the archive last extracted; a `creates` path can
// stand in for it.
//
//   archive:
//     /srv/dl/app-1.4.tar.gz:
//       target: /opt/app
//       strip_components: 1

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"

namespace qmhub::statemgmt::archive {

class ArchiveModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "archive"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;
};

std::unique_ptr<Module> New();

struct params {
  std::string Archive;
  std::string State;
  std::string Target;
  std::string Format = "auto";
  std::string Creates;
  int64_t StripComponents = 0;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
// A canonical format other than "auto".
Result<std::string> detectFormat(const std::string& archive, const std::string& format);

struct identity {
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  bool operator==(const identity&) const = default;
};
Result<identity> sourceIdentity(const std::string& archive);
std::string sentinelPath(const std::string& target, const std::string& archive);
std::optional<identity> readSentinel(const std::string& path);
Status writeSentinel(const std::string& path, const std::string& archive, const identity& id);

struct convergence {
  bool Converged = false;
  std::string Diff;
};
Result<convergence> checkConverged(const params& p);

// Lexical clean of a path: repeated separators, "." and ".." resolved.
std::string cleanPath(std::string_view path);

}  // namespace qmhub::statemgmt::archive
