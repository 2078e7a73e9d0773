/*
 * Checks and completes the backend's settings, and turns failed Vault calls into sentinel errors.
 * A configuration passes through the address, the renewal fraction, the auth block and then the
 * mounts; the first failure ends the run, and success returns a completed copy, so callers must go
 * on with the returned Config rather than their own. Failed calls enter at translateError, which
 * splits on whether the server answered: without an answer the backend counts as unavailable, with
 * one translateResponseError sorts by status and message text. No state is kept between calls.
 */
#include "secrets/vault/config.h"

#include <fmt/format.h>

#include "kit/text.h"

namespace qmhub::secrets::vault {

Error errInvalid(std::string_view detail) {
  return Errorf("{}: vault: {}", kErrInvalidBackend, detail);
}

// Built directly rather than through errInvalid, so that the cause is handed over beside the
// sentinel and not just as text.
Error errBackend(std::string_view detail, const Error& cause) {
  return Error(fmt::format("{}: vault: {}: {}", kErrInvalidBackend.text(), detail, cause.message()),
               {Error(kErrInvalidBackend), cause});
}

namespace {

// substr clamps its length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Takes off one slash at most: "kv/" gives "kv", "kv//" gives "kv/". The result is a view into the
// argument's characters.
std::string_view trimOneSlash(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The leading space is part of the result, so an empty subject leaves no gap between the label and
// the colon after it.
std::string subjectPart(std::string_view subject) {
  return subject.empty() ? std::string() : " " + QuoteInput(subject);
}

}  // namespace

// Each method checks its own block before the foreign ones: "token" with an LDAP block and no
// Token block reports the missing Token. Method names compare exactly, so "Token" ends at the last
// error.
Status validate(const AuthConfig& a) {
  auto fail = [](std::string_view m) { return Unexpected(errInvalid(m)); };
  const std::string& m = a.Method;
  if (m.empty()) return fail("Auth.Method is required (one of token, approle, kubernetes, ldap)");
  if (m == "token") {
    if (!a.Token) return fail("Auth.Method=token requires Auth.Token");
    if (a.Token->Token.empty()) return fail("Auth.Token.Token is required for the token auth method");
    if (a.AppRole || a.Kubernetes || a.LDAP)
      return fail("Auth.Method=token must not also set AppRole / Kubernetes / LDAP");
    return Ok();
  }
  if (m == "approle") {
    if (!a.AppRole) return fail("Auth.Method=approle requires Auth.AppRole");
    if (a.AppRole->RoleID.empty()) return fail("Auth.AppRole.RoleID is required");
    if (a.AppRole->SecretID.empty()) return fail("Auth.AppRole.SecretID is required");
    if (a.Token || a.Kubernetes || a.LDAP)
      return fail("Auth.Method=approle must not also set Token / Kubernetes / LDAP");
    return Ok();
  }
  if (m == "kubernetes") {
    if (!a.Kubernetes) return fail("Auth.Method=kubernetes requires Auth.Kubernetes");
    if (a.Kubernetes->Role.empty()) return fail("Auth.Kubernetes.Role is required");
    if (a.Token || a.AppRole || a.LDAP)
      return fail("Auth.Method=kubernetes must not also set Token / AppRole / LDAP");
    return Ok();
  }
  if (m == "ldap") {
    if (!a.LDAP) return fail("Auth.Method=ldap requires Auth.LDAP");
    if (a.LDAP->Username.empty()) return fail("Auth.LDAP.Username is required");
    if (a.LDAP->Password.empty()) return fail("Auth.LDAP.Password is required");
    if (a.Token || a.AppRole || a.Kubernetes)
      return fail("Auth.Method=ldap must not also set Token / AppRole / Kubernetes");
    return Ok();
  }
  return fail(fmt::format(
      "Auth.Method {} is not supported (v1.0 supports token, approle, kubernetes, ldap; AWS IAM "
      "is gate-v1.0 ROADMAP)",
      Quote(m)));
}

Result<Config> validate(const Config& c) {
  auto fail = [](std::string_view m) { return Unexpected(errInvalid(m)); };
  if (c.Address.empty()) return fail("Config.Address is required");
  if (!hasPrefix(c.Address, "http://") && !hasPrefix(c.Address, "https://")) {
    return fail(fmt::format("Config.Address {} must start with http:// or https://", Quote(c.Address)));
  }
  // Both ends are allowed. A 0 passes here and becomes 0.5 in withDefaults.
  if (c.TokenRenewalEarlyFraction < 0 || c.TokenRenewalEarlyFraction > 1) {
    return fail(fmt::format("Config.TokenRenewalEarlyFraction = {}, must be in [0, 1]",
                            FormatFloat(c.TokenRenewalEarlyFraction)));
  }
  if (auto st = validate(c.Auth); !st) return Unexpected(st.error());
  for (size_t i = 0; i < c.Mounts.size(); ++i) {
    const MountConfig& m = c.Mounts[i];
    if (m.Path.empty()) return fail(fmt::format("Config.Mounts[{}].Path is required", i));
    if (m.KVVersion != 0 && m.KVVersion != 1 && m.KVVersion != 2) {
      return fail(fmt::format("Config.Mounts[{}].KVVersion = {}, must be 1 or 2 (or 0 for default)",
                              i, m.KVVersion));
    }
    // Looks back at earlier entries, so the message carries the later index: "kv" at 0 and "kv/"
    // at 1 reports Mounts[1].
    for (size_t j = 0; j < i; ++j) {
      if (trimOneSlash(c.Mounts[j].Path) == trimOneSlash(m.Path)) {
        return fail(fmt::format("Config.Mounts[{}].Path {} is a duplicate", i, Quote(m.Path)));
      }
    }
  }
  // Defaults come after the checks, so the messages above quote what the caller set.
  return withDefaults(c);
}

// Fills just the fields left zero, empty or absent; a negative MaxRetries passes through
// unchanged. The KV and lease functions call Clock and dereference Logger without testing them, so
// they need a Config that went through here.
Config withDefaults(Config c) {
  if (c.Name.empty()) c.Name = std::string(kDefaultName);
  if (c.Timeout == qmhub::Duration::zero()) c.Timeout = kDefaultTimeout;
  if (c.MaxRetries == 0) c.MaxRetries = kDefaultMaxRetries;
  if (c.TokenRenewalEarlyFraction == 0) c.TokenRenewalEarlyFraction = 0.5;
  if (!c.Logger) c.Logger = logging::Logger::Default();
  if (!c.Clock) c.Clock = [] { return Time::Now().UTC(); };
  return c;
}

bool containsAny(std::string_view text, const std::vector<std::string_view>& needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

Error translateError(std::string_view label, std::string_view subject, const CallError& err) {
  // The presence of a response decides; its status and messages are then used in place of err.Err.
  if (err.Response) return translateResponseError(label, subject, *err.Response);
  // No answer at all (refused, reset, timed out): Vault is out of reach,
  // which is no fault of the caller's request.
  return Error(fmt::format("{}: vault: {}{}: {}", kErrBackendUnavailable.text(), label,
                           subjectPart(subject), err.Err.message()),
               {Error(kErrBackendUnavailable), err.Err});
}

Error translateResponseError(std::string_view label, std::string_view subject,
                             const ResponseError& err) {
  // Two messages "a" and "b" become "a; b", and the text matching below runs on this joined
  // string.
  std::string joined;
  for (size_t i = 0; i < err.Errors.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += err.Errors[i];
  }
  std::string sub = subjectPart(subject);
  auto plain = [&](const Sentinel& s) {
    return Errorf("{}: vault: {}{}: {}", s, label, sub, joined);
  };
  auto withStatus = [&] {
    return Errorf("{}: vault: {}{}: HTTP {}: {}", kErrInvalidBackend, label, sub, err.Status, joined);
  };
  switch (err.Status) {
    // The status alone does not tell lease problems apart, so the wording decides and the first
    // match wins. revokeLease relies on the first two sentinels; wording that matches nothing
    // stays an invalid-backend error.
    case 400:
      if (containsAny(joined, {"lease not found", "lease not exist"})) return plain(kErrLeaseNotFound);
      if (containsAny(joined, {"lease expired", "lease has expired"})) return plain(kErrLeaseExpired);
      if (containsAny(joined, {"not renewable", "is not renewable"}))
        return plain(kErrLeaseNotRenewable);
      return withStatus();
    case 403:
      return Errorf("{}: vault: {}{}: permission denied: {}", kErrInvalidBackend, label, sub, joined);
    case 404:
      return plain(kErrSecretNotFound);
    default:
      // Vault's own failures (sealed, standby, internal error) are not the
      // caller's.
      if (err.Status >= 500) {
        // A 503 with "Vault is sealed" ends in "HTTP 503: Vault is sealed" under the unavailable
        // sentinel.
        return Errorf("{}: vault: {}{}: HTTP {}: {}", kErrBackendUnavailable, label, sub,
                      err.Status, joined);
      }
      return withStatus();
  }
}

}  // namespace qmhub::secrets::vault
