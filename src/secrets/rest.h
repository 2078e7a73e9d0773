#pragma once

// The REST face of the secrets broker: /api/v1/secrets, /api/v1/leases and
// /api/v1/transit. Always mounted; a route whose part does not run answers
// 503 ("secrets disabled", "lease manager disabled", "transit disabled")
// before it reads the request.
//
// Lease ids may hold "/" (Vault's do: "database/creds/app/<id>"), so a lease
// route takes the rest of the path as the id, as written or percent-encoded:
// GET /api/v1/leases/{id...}, POST /api/v1/leases/{id...}/renew and
// POST /api/v1/leases/{id...}/revoke (the last segment names the action).
//
//   secrets::RESTHandler h(rt->Broker, rt->Transit, rt->LeaseMgr);  // each may be null
//   h.Register(router);   // the "secrets" slot of server::DomainResources

#include <memory>

#include "http/http.h"
#include "kit/error.h"
#include "secrets/broker.h"
#include "secrets/lease_manager.h"
#include "secrets/transit.h"

namespace qmhub::secrets {

class RESTHandler {
 public:
  RESTHandler(std::shared_ptr<Broker> broker, std::shared_ptr<TransitBackend> transit,
              std::shared_ptr<LeaseManager> leases);

  Status Register(http::Router& r) const;

 private:
  void listSecrets(http::Request& req, http::Response& res) const;
  void getSecret(http::Request& req, http::Response& res) const;
  void writeSecret(http::Request& req, http::Response& res) const;
  void deleteSecret(http::Request& req, http::Response& res) const;
  void listLeases(http::Request& req, http::Response& res) const;
  void getLease(http::Request& req, http::Response& res) const;
  // POST /api/v1/leases/{rest...}: "<id>/renew" or "<id>/revoke".
  void leaseAction(http::Request& req, http::Response& res) const;
  void renewLease(const std::string& id, http::Request& req, http::Response& res) const;
  void revokeLease(const std::string& id, http::Request& req, http::Response& res) const;
  void encrypt(http::Request& req, http::Response& res) const;
  void decrypt(http::Request& req, http::Response& res) const;
  void sign(http::Request& req, http::Response& res) const;
  void verify(http::Request& req, http::Response& res) const;

  std::shared_ptr<Broker> broker_;
  std::shared_ptr<TransitBackend> transit_;
  std::shared_ptr<LeaseManager> leases_;
};

// The status of a broker or transit failure by the first fixed error it
// wraps: not found 404, an expired or non-renewable lease 412, a backend
// not started 503, an invalid backend or request 400, else 500.
int HTTPStatusOf(const Error& err);

}  // namespace qmhub::secrets
