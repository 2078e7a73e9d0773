/*
 * Answers the runbook routes by turning each request into one provider call and the provider's
 * answer into a JSON body. Register binds the routes to free functions that receive the providers
 * as an argument and keep nothing between requests. Each function checks its own provider before
 * anything else. A run and a later lookup of an execution both go through executionDocument, so
 * clients see one shape for the record. Only a run decodes a body, and a malformed one is refused
 * before the runner is called.
 */
#include "runbook/rest.h"

#include <string>
#include <utility>

#include "http/rest.h"
#include "kit/dynamic_json.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "server/http_handler.h"

namespace qmhub::runbook {

namespace {

// Writes one complete object into w, so the same code gives an array element in list and the whole
// body in get. Steps appear by name only, in document order, and the array is present even when it
// is empty.
void writeRunbook(JsonWriter& w, const Runbook& rb) {
  w.BeginObject().Member("name", rb.Metadata.Name);
  if (!rb.Metadata.Namespace.empty()) w.Member("namespace", rb.Metadata.Namespace);
  if (!rb.Metadata.Version.empty()) w.Member("version", rb.Metadata.Version);
  w.Key("steps").BeginArray();
  for (const auto& s : rb.Spec.Steps) w.String(s.Name);
  w.EndArray().EndObject();
}

std::string executionDocument(const Execution& e) {
  JsonWriter w;
  w.BeginObject()
      .Member("id", e.ID)
      .Member("runbook", e.Runbook)
      .Member("status", StatusText(e.Status));
  w.Key("steps").BeginArray();
  for (const auto& s : e.Steps) {
    w.BeginObject()
        .Member("name", s.Name)
        .Member("type", s.Type)
        .Member("status", StatusText(s.Status));
    // Zero attempts leaves the key out, and an error without text is treated like no error, so
    // clients must take both keys as optional.
    if (s.Attempts != 0) w.Member("attempts", s.Attempts);
    if (!s.Error.empty() && !s.Error.message().empty()) w.Member("error", s.Error.message());
    w.EndObject();
  }
  w.EndArray();
  if (!e.Error.empty() && !e.Error.message().empty()) w.Member("error", e.Error.message());
  w.EndObject();
  return w.Take();
}

// Every number as a double, as the inputs of a run are documented to be.
Dynamic numbersAsFloats(Dynamic v) {
  // An integer 3 becomes 3.0. Lists and maps are converted in place at every depth, so both
  // numbers in {"n": [1, {"m": 2}]} change; other values come back as they were.
  if (const int64_t* i = v.IfInt()) return Dynamic(static_cast<double>(*i));
  if (auto* l = v.IfList()) {
    for (auto& item : *l) item = numbersAsFloats(std::move(item));
  } else if (auto* m = v.IfMap()) {
    for (auto& [k, item] : *m) item = numbersAsFloats(std::move(item));
  }
  return v;
}

// Inputs keeps "none given" apart from "empty": a missing or null key leaves it unset, while {}
// gives a present, empty map. The runner receives that difference unchanged.
struct ExecuteRequest {
  std::string Runbook;
  std::optional<Dynamic::Map> Inputs;
};

// The first JSON value of the body; keys other than the two are ignored.
Result<ExecuteRequest> decodeExecuteRequest(std::string_view body) {
  auto doc = ParseFirstJSON(body);
  if (!doc) return Unexpected(doc.error());
  ExecuteRequest out;
  // A body of null decodes to an empty Runbook, which execute then answers with 400 for the
  // required field.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Unexpected(Error("the body must be a JSON object"));
  for (const auto& [key, v] : doc->items()) {
    if (key == "runbook") {
      if (v.is_null()) continue;
      if (!v.is_string()) return Unexpected(Error("field \"runbook\" must be a string"));
      out.Runbook = v.get<std::string>();
    } else if (key == "inputs") {
      if (v.is_null()) continue;
      if (!v.is_object()) return Unexpected(Error("field \"inputs\" must be an object"));
      auto dyn = DynamicFromJSON(v);
      if (!dyn) return Unexpected(dyn.error());
      out.Inputs = std::move(numbersAsFloats(std::move(*dyn)).AsMap());
    }
  }
  return out;
}

void list(const RESTProviders& p, http::Request& req, http::Response& res) {
  if (!p.Catalog) return server::WriteJSONError(res, 503, kRESTNotWired);
  auto all = p.Catalog->List(req.context);
  if (!all) return server::WriteJSONError(res, 500, all.error().message());
  JsonWriter w;
  w.BeginObject().Key("runbooks").BeginArray();
  for (const auto& rb : *all) writeRunbook(w, rb);
  w.EndArray().Member("total_count", static_cast<int64_t>(all->size())).EndObject();
  server::WriteJSON(res, 200, w.Take());
}

void get(const RESTProviders& p, http::Request& req, http::Response& res) {
  if (!p.Catalog) return server::WriteJSONError(res, 503, kRESTNotWired);
  auto rb = p.Catalog->Get(req.context, req.PathValue("id"));
  if (!rb) return server::WriteJSONError(res, 404, rb.error().message());
  JsonWriter w;
  writeRunbook(w, *rb);
  server::WriteJSON(res, 200, w.Take());
}

void execute(const RESTProviders& p, http::Request& req, http::Response& res) {
  if (!p.Runner) return server::WriteJSONError(res, 503, kRESTNotWired);
  auto body = decodeExecuteRequest(req.body);
  if (!body) {
    return server::WriteJSONError(res, 400, http::InvalidJSONBody(body.error()));
  }
  if (body->Runbook.empty()) {
    return server::WriteJSONError(res, 400, "field \"runbook\" is required");
  }
  RunOutcome out = p.Runner->Execute(req.context, body->Runbook, body->Inputs);
  // With an error other than kErrExecutionFailed a record is dropped and the error text answers
  // 500. The same 500 follows when kErrExecutionFailed comes without a record.
  if (out.Execution && (out.Error.empty() || Is(out.Error, kErrExecutionFailed))) {
    return server::WriteJSON(res, 200, executionDocument(*out.Execution));
  }
  if (out.Error.empty()) {
    // A runner that breaks its contract and gives neither.
    return server::WriteJSONError(res, 500, "runbook: runner returned no execution");
  }
  server::WriteJSONError(res, 500, out.Error.message());
}

void execution(const RESTProviders& p, http::Request& req, http::Response& res) {
  if (!p.Store) return server::WriteJSONError(res, 503, kRESTNotWired);
  auto e = p.Store->Get(req.context, req.PathValue("id"));
  if (!e) return server::WriteJSONError(res, 404, e.error().message());
  server::WriteJSON(res, 200, executionDocument(*e));
}

}  // namespace

qmhub::Status RESTHandler::Register(http::Router& r) const {
  // The routes share one const copy of the providers made here, not a reference to p_.
  return http::HandleWith(r, std::make_shared<const RESTProviders>(p_),
                          {
                              {"GET /api/v1/runbooks", list},
                              {"GET /api/v1/runbooks/{id}", get},
                              {"POST /api/v1/runbooks", execute},
                              {"GET /api/v1/executions/{id}", execution},
                          });
}

}  // namespace qmhub::runbook
