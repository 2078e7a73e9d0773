#pragma once

// The REST face of GitOps under /api/v1/gitops: start a roll-back, list and
// show roll-backs, approve or reject one that waits for approval, and list
// and show stored verification results. Either provider may be absent (the
// GitOps runtime is off): its routes answer 503 then.
//
//   gitops::rest::Handler h({.Rollback = rt->Rollback, .Verifications = rt->Verifications});
//   h.Register(router);   // the "gitops" slot of server::DomainResources

#include <chrono>
#include <memory>

#include "gitops/rollback.h"
#include "gitops/verification.h"
#include "http/http.h"
#include "kit/error.h"

namespace qmhub::gitops::rest {

struct Providers {
  std::shared_ptr<rollback::Engine> Rollback;
  std::shared_ptr<verification::ResultStore> Verifications;
  // How long a request that drives a roll-back (a start without approval,
  // an approval) waits for its git work. A remote that stalls past it gets
  // the request a 503 while the roll-back goes on behind it and ends in its
  // record; at most kMaxRollbacksBehindRequests run that way at once.
  std::chrono::nanoseconds GitBudget = std::chrono::seconds(20);
};

inline constexpr int kMaxRollbacksBehindRequests = 8;

class Handler {
 public:
  explicit Handler(Providers p) : p_(std::move(p)) {}

  // "POST /api/v1/gitops/rollback", "GET /api/v1/gitops/rollbacks",
  // "GET /api/v1/gitops/rollbacks/{id}", "POST .../rollbacks/{id}/approve",
  // "POST .../rollbacks/{id}/reject", "GET /api/v1/gitops/verifications",
  // "GET /api/v1/gitops/verifications/{id}".
  Status Register(http::Router& r) const;

  void rollbackExecute(http::Request& req, http::Response& res) const;
  void rollbackList(http::Request& req, http::Response& res) const;
  void rollbackGet(http::Request& req, http::Response& res) const;
  void rollbackApprove(http::Request& req, http::Response& res) const;
  void rollbackReject(http::Request& req, http::Response& res) const;
  void verificationList(http::Request& req, http::Response& res) const;
  void verificationGet(http::Request& req, http::Response& res) const;

 private:
  Providers p_;
};

}  // namespace qmhub::gitops::rest
