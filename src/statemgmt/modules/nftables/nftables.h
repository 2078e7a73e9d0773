#pragma once

// The nftables module: one rule present in, or absent from, one existing
// chain of one existing table, through nft. A rule is known by its text as
// nft itself prints it in a chain listing, so it must be written in that
// canonical form (port numbers, not service names).
//
//   nftables:
//     allow-ssh:
//       state: present
//       table: filter
//       chain: input
//       rule: "tcp dport 22 accept"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::nftables {

// One rule of a chain listing.
struct RuleHandle {
  std::string Text;
  int64_t Handle = 0;
  friend bool operator==(const RuleHandle&, const RuleHandle&) = default;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status AddRule(const Context& ctx, const std::string& family, const std::string& table,
                         const std::string& chain, int64_t index,
                         const std::vector<std::string>& rule) = 0;
  virtual Status DeleteRule(const Context& ctx, const std::string& family, const std::string& table,
                            const std::string& chain, int64_t handle) = 0;
  // A table or chain that does not exist lists as a chain without rules.
  virtual Result<std::vector<RuleHandle>> ListRuleHandles(const Context& ctx,
                                                          const std::string& family,
                                                          const std::string& table,
                                                          const std::string& chain) = 0;
  virtual Status SaveRuleset(const Context& ctx, const std::string& path) = 0;
};

class NftablesModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit NftablesModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "nftables"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
};

std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

inline constexpr int kMaxDeletions = 100;

struct params {
  std::string Label;
  std::string State;
  std::string Family = "inet";
  std::string Table;
  std::string Chain;
  std::vector<std::string> Rule;
  int64_t Index = -1;
  std::string Save;
  bool indexSet = false;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);

// The rules of a `nft --handle list chain` listing, in order; the base
// chain's declaration line and everything after the chain's "}" are left out.
std::vector<RuleHandle> parseChainRules(std::string_view listing);
// "tcp dport 22 accept # handle 4" gives ("tcp dport 22 accept", 4).
bool splitHandle(std::string_view line, std::string* text, int64_t* handle);
// The handles whose text is the rule's words joined by single blanks.
std::vector<int64_t> matchRule(const std::vector<RuleHandle>& rules,
                               const std::vector<std::string>& rule);

}  // namespace qmhub::statemgmt::nftables
