#pragma once

// The REST face of the outbound webhooks under /api/v1/webhooks/subscriptions:
// list, create, read, change and delete subscriptions, send a test delivery
// and read a subscription's delivery log. Both collaborators are absent
// while outbound webhooks are off; the routes that need one answer 503.
// Secrets are never shown: every answer writes a stored secret as "***".
//
//   Handler h({.Store = runtime->Store, .Manager = runtime->Manager});
//   h.Register(router);   // the "webhooks" slot of server::DomainResources

#include <functional>
#include <memory>
#include <string>

#include "http/http.h"
#include "kit/error.h"
#include "kit/time.h"
#include "webhook/manager.h"
#include "webhook/store.h"

namespace qmhub::webhook {

// What a secret is shown as.
inline constexpr std::string_view kSecretMask = "***";

struct Providers {
  std::shared_ptr<SubscriptionStore> Store;
  std::shared_ptr<WebhookManager> Manager;
};

class Handler {
 public:
  explicit Handler(Providers providers);

  // The clock (the system clock) and the id generator (random UUIDs) of
  // new subscriptions; tests set their own.
  std::function<Time()> Now;
  std::function<std::string()> NewID;

  // The seven routes, in this order: list, create, read, change, delete,
  // test delivery, delivery log.
  Status Register(http::Router& r) const;

  void List(http::Request& req, http::Response& res) const;
  void Create(http::Request& req, http::Response& res) const;
  void Get(http::Request& req, http::Response& res) const;
  void Patch(http::Request& req, http::Response& res) const;
  void Delete(http::Request& req, http::Response& res) const;
  void Test(http::Request& req, http::Response& res) const;
  void Deliveries(http::Request& req, http::Response& res) const;

 private:
  Providers p_;
};

}  // namespace qmhub::webhook
