/*
 * Decides whether a signed command may run under a security policy, and which of its environment
 * variables apply. NewSecurityEnforcer fills in defaults and compiles the rules once, so a bad
 * pattern fails at construction and not during a check. Validate then tests signature, principal,
 * command and argument size in that order, stops at the first failure and logs the outcome. The
 * checking methods are const and work on the prepared rules and the keyed MAC.
 */
#include "security/enforcer.h"

#include <openssl/crypto.h>
#include <re2/re2.h>

#include <utility>

#include "kit/encoding.h"
#include "kit/text.h"

namespace qmhub::security {

namespace {

Result<std::vector<std::shared_ptr<const re2::RE2>>> compileAll(
    const std::vector<std::string>& exprs) {
  re2::RE2::Options options;
  // RE2 would otherwise log a bad expression itself; here the error goes back to the caller with
  // the expression quoted.
  options.set_log_errors(false);
  std::vector<std::shared_ptr<const re2::RE2>> out;
  out.reserve(exprs.size());
  for (const auto& expr : exprs) {
    auto re = std::make_shared<const re2::RE2>(expr, options);
    if (!re->ok()) return Unexpected(Errorf("compile {}: {}", Quote(expr), Error(re->error())));
    out.push_back(std::move(re));
  }
  return out;
}

Result<std::vector<glob::Pattern>> checkGlobs(const std::vector<std::string>& patterns,
                                              std::string_view field) {
  std::vector<glob::Pattern> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    auto compiled = glob::Pattern::Compile(p, glob::Dialect::kPath);
    if (!compiled) {
      return Unexpected(Errorf("security: {}[{}]: {}", field, Quote(p), compiled.error()));
    }
    out.push_back(std::move(*compiled));
  }
  return out;
}

}  // namespace

// The MAC key is read from policy_, since the parameter has been moved from by then. Members are
// initialised in declaration order, so the class must declare policy_ before mac_.
SecurityEnforcer::SecurityEnforcer(SecurityPolicy policy, logging::Logger logger)
    : policy_(std::move(policy)),
      logger_(std::move(logger)),
      mac_(std::make_unique<HmacSha256>(policy_.hmac_secret)) {}

SecurityEnforcer::~SecurityEnforcer() = default;

Result<std::unique_ptr<SecurityEnforcer>> NewSecurityEnforcer(SecurityPolicy policy,
                                                              logging::Logger logger) {
  // Zero stands for "not set" and becomes the default limit, so it cannot be used to forbid
  // arguments. An empty default policy becomes deny.
  if (policy.max_args_bytes == 0) policy.max_args_bytes = kDefaultMaxArgsBytes;
  if (policy.default_policy.empty()) policy.default_policy = Policy(kPolicyDeny);
  if (policy.default_policy != kPolicyAllow && policy.default_policy != kPolicyDeny) {
    return Unexpected(
        Errorf("security: DefaultPolicy {} (must be allow or deny)", Quote(policy.default_policy)));
  }

  auto allow_res = compileAll(policy.command_rules.allow_regexes);
  if (!allow_res) return Unexpected(Wrap(allow_res.error(), "security: AllowRegexes"));
  auto deny_res = compileAll(policy.command_rules.deny_regexes);
  if (!deny_res) return Unexpected(Wrap(deny_res.error(), "security: DenyRegexes"));
  auto allow_globs = checkGlobs(policy.command_rules.allow_globs, "AllowGlobs");
  if (!allow_globs) return Unexpected(allow_globs.error());
  auto deny_globs = checkGlobs(policy.command_rules.deny_globs, "DenyGlobs");
  if (!deny_globs) return Unexpected(deny_globs.error());

  // The policy is moved only after the rules have compiled, because the steps above still read it.
  // A failure there returns before an enforcer exists.
  std::unique_ptr<SecurityEnforcer> e(new SecurityEnforcer(std::move(policy), std::move(logger)));
  e->allow_regexes_ = std::move(*allow_res);
  e->deny_regexes_ = std::move(*deny_res);
  e->allow_globs_ = std::move(*allow_globs);
  e->deny_globs_ = std::move(*deny_globs);
  return e;
}

std::string SecurityEnforcer::ComputeHMAC(const CommandRequest& req) const {
  const auto sum = mac_->Sum(CanonicalForm(req));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

bool SecurityEnforcer::signatureValid(const CommandRequest& req) const {
  auto given = HexDecode(req.signature);
  // The size test must come first: the comparison below reads a full digest from both buffers, so
  // a shorter signature would be read past its end. Text that is not hex or is empty also fails
  // here.
  if (!given || given->size() != HmacSha256::kSize) return false;
  const auto want = mac_->Sum(CanonicalForm(req));
  // Compares in constant time, so the duration does not show how many leading bytes matched.
  return CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
}

bool SecurityEnforcer::commandAllowed(const CommandRequest& req) const {
  // The regexes see the command and its args joined by single spaces: "/bin/ls" with the arg "-l"
  // is tested as "/bin/ls -l". The globs see the command alone.
  std::string line = req.command;
  for (const auto& a : req.args) line.append(" ").append(a);

  // Both deny lists run before the allow lists, so a command that matches one of each is refused.
  for (const auto& g : deny_globs_) {
    if (g.Match(req.command)) return false;
  }
  for (const auto& re : deny_regexes_) {
    if (re2::RE2::PartialMatch(line, *re)) return false;
  }
  for (const auto& g : allow_globs_) {
    if (g.Match(req.command)) return true;
  }
  for (const auto& re : allow_regexes_) {
    // A partial match is enough, so an expression that must cover the whole line needs its own ^
    // and $.
    if (re2::RE2::PartialMatch(line, *re)) return true;
  }
  return policy_.default_policy == kPolicyAllow;
}

Status SecurityEnforcer::Validate(const Context& ctx, const CommandRequest& req) const {
  const Sentinel* failed = nullptr;
  // An empty secret turns the signature check off, just as an empty principal allowlist below
  // admits every principal.
  if (!policy_.hmac_secret.empty() && !signatureValid(req)) {
    failed = &kErrInvalidSignature;
  }
  if (failed == nullptr && !policy_.principal_allowlist.empty()) {
    bool listed = false;
    for (const auto& p : policy_.principal_allowlist) {
      if (p == req.principal) {
        listed = true;
        break;
      }
    }
    if (!listed) failed = &kErrPrincipalNotAllowed;
  }
  if (failed == nullptr && !commandAllowed(req)) failed = &kErrCommandBlocked;
  if (failed == nullptr) {
    int64_t sum = 0;
    for (const auto& a : req.args) {
      sum += static_cast<int64_t>(a.size());
      // Args adding up to exactly the limit pass. Only their own bytes count, without separators
      // or the command, and the loop stops as soon as the sum goes over.
      if (sum > policy_.max_args_bytes) {
        failed = &kErrArgsTooLarge;
        break;
      }
    }
  }

  if (failed == nullptr) {
    logger_.Info(ctx, "security: command allowed", logging::Str("principal", req.principal),
                 logging::Str("command", req.command), logging::Str("message_id", req.message_id));
    return Ok();
  }
  logger_.Warn(ctx, "security: command rejected", logging::Str("principal", req.principal),
               logging::Str("command", req.command), logging::Str("message_id", req.message_id),
               logging::Str("reason", failed->text()));
  // The caller gets the sentinel of the first failed check, the same one whose text was logged as
  // the reason.
  return Unexpected(Error(*failed));
}

std::map<std::string, std::string> SecurityEnforcer::AppliedEnv(const CommandRequest& req) const {
  std::map<std::string, std::string> out;
  // An empty allowlist lets no variable through, unlike the empty principal allowlist in Validate.
  if (policy_.env_var_allowlist.empty() || req.env.empty()) return out;
  for (const auto& name : policy_.env_var_allowlist) {
    auto it = req.env.find(name);
    // Listed names that the request does not set are skipped, and a name listed twice is inserted
    // once.
    if (it != req.env.end()) out.insert(*it);
  }
  return out;
}

}  // namespace qmhub::security
