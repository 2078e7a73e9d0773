#pragma once

// The file module: one filesystem path on the server's host, kept as a
// regular file with its content, a directory, a symbolic link, or absent,
// each with owner, group and permission bits. A link at the managed path is
// never followed: it is inspected, replaced and re-owned itself.
//
// Paths named by declarations are used as given (not under the host root);
// the host seam supplies the account databases, the random source and the
// file operations.

#include <memory>
#include <string>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::file {

class FileModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit FileModule(std::shared_ptr<const host::Host> h);

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "file"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override;
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<const host::Host> host_;
};

// The module over the real machine: the factory registered as "file".
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

// Parses a declared mode: octal digits, at most 07777. Errors: "empty",
// "not octal: \"0o644\"", "out of range: \"10000\"".
Result<uint32_t> parseMode(std::string_view text);

}  // namespace qmhub::statemgmt::file
