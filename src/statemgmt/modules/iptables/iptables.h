#pragma once

// The iptables module: one netfilter rule present in, or absent from, one
// chain of one table, through iptables (IPv4) or ip6tables (IPv6). A rule
// is known by its whole text (matches and target); whether it is there is the tool's
// own "-C" answer.
//
//   iptables:
//     allow-ssh:
//       state: present
//       chain: INPUT
//       rule: "-p tcp --dport 22 -j ACCEPT"
//       save: /etc/iptables/rules.v4     # iptables-save output after a change

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dynamic.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::iptables {

// The host's rule and save tools.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status AddRule(const Context& ctx, const std::string& family, const std::string& table,
                         const std::string& chain, int64_t position,
                         const std::vector<std::string>& rule) = 0;
  virtual Status DeleteRule(const Context& ctx, const std::string& family, const std::string& table,
                            const std::string& chain, const std::vector<std::string>& rule) = 0;
  virtual Result<bool> HasRule(const Context& ctx, const std::string& family,
                               const std::string& table, const std::string& chain,
                               const std::vector<std::string>& rule) = 0;
  virtual Status Save(const Context& ctx, const std::string& family, const std::string& path) = 0;
};

class IptablesModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit IptablesModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "iptables"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
};

// The factory registered as "iptables": the real machine.
std::unique_ptr<Module> New();
// Over a host: the four tools looked up on its search path now.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

// The most "-D" runs one Apply makes for a rule that keeps matching.
inline constexpr int kMaxDeletions = 100;

struct params {
  std::string Label;
  std::string State;
  std::string Chain;
  std::vector<std::string> Rule;
  std::string Table = "filter";
  std::string Family = "ipv4";
  int64_t Position = 0;
  std::string Save;
  std::set<std::string, std::less<>> seen;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);

// A rule as a string split at runs of white space (no quoting) or as a list
// of strings kept as given; shared with the nftables module, which also
// refuses a ";" in any argument (`noSeparator`).
Result<std::vector<std::string>> parseRule(const Dynamic& v, bool noSeparator = false);
// An integer, a whole float or a trimmed decimal text; never negative.
Result<int64_t> parsePosition(const Dynamic& v);

// Small text helpers of the firewall modules.
std::string ToLowerASCII(std::string_view s);
// Split at runs of Unicode white space.
std::vector<std::string> SplitFields(std::string_view s);
std::string JoinArgs(const std::vector<std::string>& args, std::string_view sep = " ");

// Writes a rule-set dump to `path` through the shared file writer: an
// existing file keeps its permission bits, a new one gets 0600.
Status WriteSaveFile(const std::string& path, std::string_view data);

}  // namespace qmhub::statemgmt::iptables
