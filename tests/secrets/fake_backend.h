/*
 * Implements the backend interface over a map from path to secret. Operations other than
 * Capabilities and Name first pass through call, which logs them and looks for a configured
 * failure, so a failed call is logged but leaves the stored secrets and the lease counter alone.
 * The mutex is not recursive: call releases it before an operation locks it again for the data.
 * The public settings are not covered by that lock on the test's side, so set them before other
 * threads use the backend.
 */
#pragma once

// A backend held in memory for broker and lease-manager tests: it records the
// calls it gets, can be told to fail any of them, and issues leases.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "secrets/errors.h"
#include "secrets/secret.h"

namespace qmhub::secrets::testing {

class FakeBackend : public SecretBackend {
 public:
  explicit FakeBackend(std::string name,
                       std::vector<BackendCapability> caps = {
                           BackendCapability::kKV, BackendCapability::kList,
                           BackendCapability::kDynamic, BackendCapability::kLeaseRenew,
                           BackendCapability::kLeaseRevoke})
      : name_(std::move(name)), caps_(std::move(caps)) {}

  // Failures to answer, by operation name ("start", "get", "write", ...).
  std::map<std::string, Error> fail;
  // The answer of RenewLease when it does not fail.
  std::function<Result<LeaseInfo>(const RenewLeaseRequest&)> renew;
  // The issued lease's term.
  Duration lease_duration = kHour;
  // Applies to issued leases only; the default answer of RenewLease says renewable regardless.
  bool lease_renewable = true;
  // Calls in order, each "op:arg".
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The colon makes the whole operation name match, so count("re") finds neither "renew:..." nor
  // "revoke:...".
  int count(const std::string& op) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.starts_with(op + ":") ? 1 : 0;
    return n;
  }
  // Puts a secret in place without a call being recorded.
  void seed(const std::string& path, uint64_t version, DataMap data) {
    std::lock_guard l(mu_);
    secrets_[path] = Secret{.Path = path, .Data = std::move(data), .Version = version};
  }

  std::vector<BackendCapability> Capabilities() const override { return caps_; }
  std::string Name() const override { return name_; }
  Status Start(const Context&) override { return call("start", ""); }
  Status Stop(const Context&) override { return call("stop", ""); }
  Status Health(const Context&) override { return call("health", ""); }
  Result<Secret> GetSecret(const Context&, const GetSecretRequest& req) override {
    // The log holds path and requested version, so a request for "app/db" with version 0 appears
    // as "get:app/db@0".
    if (auto st = call("get", req.Path + "@" + std::to_string(req.Version)); !st) {
      return Unexpected(st.error());
    }
    std::lock_guard l(mu_);
    auto it = secrets_.find(req.Path);
    if (it == secrets_.end()) {
      return Unexpected(Errorf("{}: \"{}\"", kErrSecretNotFound, req.Path));
    }
    Secret s = it->second;
    // Asking for version 7 returns the current data labelled 7, even if no such version was
    // written.
    if (req.Version != 0) s.Version = req.Version;  // history kept by version number only
    return s;
  }
  Result<Secret> WriteSecret(const Context&, const WriteSecretRequest& req) override {
    if (auto st = call("write", req.Path); !st) return Unexpected(st.error());
    std::lock_guard l(mu_);
    Secret& s = secrets_[req.Path];
    s.Path = req.Path;
    s.Data = req.Data;
    // Writing continues from the seeded number: a secret seeded at version 4 becomes 5.
    s.Version++;
    return s;
  }
  Result<ListSecretsResponse> ListSecrets(const Context&, const ListSecretsRequest& req) override {
    if (auto st = call("list", req.Prefix); !st) return Unexpected(st.error());
    return ListSecretsResponse{};
  }
  Status DeleteSecret(const Context&, const DeleteSecretRequest& req) override {
    if (auto st = call("delete", req.Path); !st) return st;
    std::lock_guard l(mu_);
    // Deleting an absent path succeeds too.
    secrets_.erase(req.Path);
    return Ok();
  }
  Result<Secret> IssueDynamicSecret(const Context&, const IssueDynamicSecretRequest& req) override {
    if (auto st = call("issue", req.Path); !st) return Unexpected(st.error());
    std::lock_guard l(mu_);
    return Secret{.Path = req.Path,
                  .Data = DataMap{{"username", "v-user"}, {"password", "v-pass"}},
                  .LeaseID = req.Path + "/lease-" + std::to_string(++issued_),
                  .LeaseDuration = lease_duration,
                  .Renewable = lease_renewable};
  }
  Result<LeaseInfo> RenewLease(const Context&, const RenewLeaseRequest& req) override {
    if (auto st = call("renew", req.LeaseID); !st) return Unexpected(st.error());
    // The hook runs with the mutex free, so it may itself use calls or count.
    if (renew) return renew(req);
    return LeaseInfo{.ID = req.LeaseID, .Duration = lease_duration, .Renewable = true};
  }
  Status RevokeLease(const Context&, const RevokeLeaseRequest& req) override {
    // Issued leases are not tracked, so an unknown or already revoked ID is accepted as well.
    return call("revoke", req.LeaseID);
  }

 private:
  // Must be entered without the mutex held, or it would deadlock. Logging comes before the failure
  // check so that tests can count failed attempts.
  Status call(const std::string& op, const std::string& arg) {
    std::lock_guard l(mu_);
    calls_.push_back(op + ":" + arg);
    // A failure is not used up: it answers each such call until the test removes it.
    if (auto it = fail.find(op); it != fail.end()) return Unexpected(it->second);
    return Ok();
  }

  std::string name_;
  std::vector<BackendCapability> caps_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, Secret> secrets_;
  int issued_ = 0;
};

}  // namespace qmhub::secrets::testing
