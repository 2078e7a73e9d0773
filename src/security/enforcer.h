#pragma once

// The command security enforcer: the server signs every command it sends to
// an agent with ComputeHMAC; an agent checks a received command with
// Validate (signature, principal, command rules, argument size) and applies
// only the environment AppliedEnv lets through. Both sides share the one
// message definition and canonical form of security/command.h.
//
// The enforcer is immutable after construction and safe to use from any
// number of threads at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glob/glob.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "security/command.h"

namespace re2 {
class RE2;
}

namespace qmhub::security {

inline const Sentinel kErrInvalidSignature{"security: invalid HMAC signature"};
inline const Sentinel kErrPrincipalNotAllowed{"security: principal not in allowlist"};
inline const Sentinel kErrCommandBlocked{"security: command blocked by policy"};
inline const Sentinel kErrArgsTooLarge{"security: command args exceed MaxArgsBytes"};

// The text start-up logs (at warn, in every mode) when no signing key is
// configured, i.e. when SigningEnabled() is false.
inline constexpr std::string_view kUnsignedCommandsWarning =
    "security: no command signing key (security.hmacsecret is empty); agents cannot verify "
    "command signatures";

// The decision when no rule matched: "allow" or "deny".
using Policy = std::string;
inline constexpr std::string_view kPolicyAllow = "allow";
inline constexpr std::string_view kPolicyDeny = "deny";

inline constexpr int64_t kDefaultMaxArgsBytes = 65536;

struct CommandRules {
  // Globs (path dialect) over the command alone, as written in the request.
  std::vector<std::string> allow_globs;
  // Regular expressions searched for anywhere in the command line (command,
  // then the arguments, all joined by single spaces).
  std::vector<std::string> allow_regexes;
  std::vector<std::string> deny_globs;
  std::vector<std::string> deny_regexes;
};

struct SecurityPolicy {
  // Raw HMAC key bytes; empty means no key (signatures are not checked).
  std::string hmac_secret;
  // Principals allowed to run commands; empty means any principal.
  std::vector<std::string> principal_allowlist;
  CommandRules command_rules;
  // Environment variable names a command may set; empty means none.
  std::vector<std::string> env_var_allowlist;
  // Limit on the summed byte length of the arguments; 0 means 65536.
  int64_t max_args_bytes = 0;
  // "allow" or "deny"; empty means "deny".
  Policy default_policy;
};

class SecurityEnforcer {
 public:
  ~SecurityEnforcer();
  SecurityEnforcer(const SecurityEnforcer&) = delete;
  SecurityEnforcer& operator=(const SecurityEnforcer&) = delete;

  // The lower-case hex HMAC-SHA256 of the request's canonical form under the
  // policy's key (the empty key when none is configured). The request's own
  // signature member is ignored. Never fails.
  std::string ComputeHMAC(const CommandRequest& req) const;

  // Ok when the command may run; otherwise the sentinel of the first check
  // that failed: kErrInvalidSignature, kErrPrincipalNotAllowed,
  // kErrCommandBlocked or kErrArgsTooLarge. Every outcome is logged.
  Status Validate(const Context& ctx, const CommandRequest& req) const;

  // The environment the agent applies: the request's entries whose names are
  // on the allow list (none when the list or the request's env is empty).
  std::map<std::string, std::string> AppliedEnv(const CommandRequest& req) const;

  // Whether a signing key is configured. Without one, signatures are not
  // verified; start-up warns with kUnsignedCommandsWarning.
  bool SigningEnabled() const { return !policy_.hmac_secret.empty(); }

  // The policy after defaults (max_args_bytes and default_policy filled in).
  const SecurityPolicy& policy() const { return policy_; }

 private:
  friend Result<std::unique_ptr<SecurityEnforcer>> NewSecurityEnforcer(SecurityPolicy policy,
                                                                       logging::Logger logger);
  SecurityEnforcer(SecurityPolicy policy, logging::Logger logger);

  bool signatureValid(const CommandRequest& req) const;
  bool commandAllowed(const CommandRequest& req) const;

  SecurityPolicy policy_;
  logging::Logger logger_;
  std::unique_ptr<HmacSha256> mac_;
  std::vector<glob::Pattern> allow_globs_;
  std::vector<glob::Pattern> deny_globs_;
  std::vector<std::shared_ptr<const re2::RE2>> allow_regexes_;
  std::vector<std::shared_ptr<const re2::RE2>> deny_regexes_;
};

// Builds an enforcer; without a logger it logs to the process default
// logger. Validate logs acceptances at info ("security: command allowed") and
// rejections at warn ("security: command rejected", with "reason"), both
// with "principal", "command" and "message_id". Errors, the
// first failure ending construction:
//   security: DefaultPolicy "x" (must be allow or deny)
//   security: AllowRegexes: compile "(": <compiler error>
//   security: DenyRegexes: compile "(": <compiler error>
//   security: AllowGlobs["["]: <glob error wrapping glob::kErrBadPattern>
//   security: DenyGlobs["["]: <glob error>
Result<std::unique_ptr<SecurityEnforcer>> NewSecurityEnforcer(
    SecurityPolicy policy, logging::Logger logger = logging::Logger::Default());

}  // namespace qmhub::security
