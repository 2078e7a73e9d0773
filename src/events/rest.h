#pragma once

// The REST face of the event bus under /api/v1/events: list and fetch
// stored events, publish one, and read the canonical type list and the
// per-type and per-severity counts. Either collaborator may be absent (its
// switch in the events section is off): the routes that need it answer 503,
// the type list always works.
//
//   RESTHandler h(runtime->Store, runtime->Publisher);
//   h.Register(router);   // the "events" slot of server::DomainResources

#include <memory>

#include "events/publisher.h"
#include "events/store.h"
#include "http/http.h"
#include "kit/error.h"

namespace qmhub::events {

class RESTHandler {
 public:
  RESTHandler(std::shared_ptr<EventStore> store, std::shared_ptr<EventPublisher> publisher);

  // "GET /api/v1/events/types", "GET /api/v1/events/stats",
  // "GET /api/v1/events/{id}", "GET /api/v1/events", "POST /api/v1/events".
  Status Register(http::Router& r) const;

  void List(http::Request& req, http::Response& res) const;
  void Get(http::Request& req, http::Response& res) const;
  void Publish(http::Request& req, http::Response& res) const;
  void Types(http::Request& req, http::Response& res) const;
  void Stats(http::Request& req, http::Response& res) const;

 private:
  std::shared_ptr<EventStore> store_;
  std::shared_ptr<EventPublisher> publisher_;
};

// The HTTP status of a store or publisher failure: 404 not found, 400 an
// invalid event or filter, 503 a part not started, 429 a full queue, else
// 500.
int HTTPStatusOf(const Error& err);

}  // namespace qmhub::events
