#pragma once

// The at module: a one-shot job in the host's `at` queue, found again by the
// marker line "# quillmar-at: <name>" at the top of its script. "present"
// queues the job when no tagged job is queued; "absent" removes every
// tagged job. A job that has run leaves the queue, so the next apply of a
// "present" declaration queues it again.
//
//   at:
//     remind:
//       state: present
//       command: echo hi
//       time: now + 1 hour
//       queue: b              # "a" by default

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::at {

inline constexpr std::string_view kMarkerPrefix = "# quillmar-at: ";

// The host's queue.
class Provider {
 public:
  virtual ~Provider() = default;
  // The job's script as the queue keeps it.
  virtual Result<std::string> JobScript(const Context& ctx, const std::string& job) = 0;
  // The queued job numbers, in listing order.
  virtual Result<std::vector<std::string>> ListJobs(const Context& ctx) = 0;
  virtual Status Remove(const Context& ctx, const std::string& job) = 0;
  virtual Status Submit(const Context& ctx, const std::string& queue, const std::string& time,
                        const std::string& script) = 0;
};

class AtModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit AtModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "at"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
};

// The factory registered as "at": the real machine.
std::unique_ptr<Module> New();
// Over a host's search path and seams: `at` looked up there now, the stub
// provider when it is missing.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

struct params {
  std::string ID;
  std::string State;
  std::string Command;
  std::string Time;
  std::string Queue = "a";
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
// The job numbers of an `at -l` listing: lines whose first field is all digits.
std::vector<std::string> parseAtq(std::string_view listing);
// The trimmed command, or its first line and " …" when it has several.
std::string oneline(std::string_view command);
// The marker line, the command without its final line feeds, one line feed.
std::string jobScript(const params& p);

}  // namespace qmhub::statemgmt::at
