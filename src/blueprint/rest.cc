/*
 * Answers three HTTP routes for blueprints by translating between JSON and two providers: Catalog
 * lists and looks up manifests, Applier runs one. Each handler first answers 503 if its provider
 * is not set, then calls it with the request's context and writes the reply through the server's
 * JSON helpers. apply also decodes the body into ApplyOptions, and a failure there ends the
 * request with 400 before the Applier is called.
 */
#include "blueprint/rest.h"

#include <string>
#include <utility>
#include <vector>

#include "http/rest.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "server/http_handler.h"

namespace qmhub::blueprint {

namespace {

// Used by both list and get, so a change here shows in both replies. Parameters, features and
// entrypoints appear as names alone; their defaults and paths are not sent.
void writeManifest(JsonWriter& w, const Manifest& m) {
  w.BeginObject().Member("name", m.Metadata.Name).Member("version", m.Metadata.Version);
  if (!m.Metadata.Description.empty()) w.Member("description", m.Metadata.Description);
  w.Key("parameters").StringArray(ParameterNames(m));
  w.Key("features").StringArray(FeatureNames(m));
  w.Key("entrypoints").StringArray(EntrypointNames(m));
  w.EndObject();
}

std::string resultDocument(const ApplyResult& r) {
  JsonWriter w;
  w.BeginObject().Member("run_id", r.RunID).Member("status", r.Status);
  // The key is left out when outputs are absent or empty, so a client cannot tell the two apart.
  // The report is written in either case.
  if (r.Outputs && !r.Outputs->empty()) w.Key("outputs").StringMap(*r.Outputs);
  w.Key("report")
      .BeginObject()
      .Member("total", r.Report.Total)
      .Member("changed", r.Report.Changed)
      .Member("failed", r.Report.Failed)
      .EndObject();
  w.EndObject();
  return w.Take();
}

// Whether the request carries a body to decode: a declared length other
// than zero, or a body sent without a declared length (chunked).
bool hasBody(const http::Request& req) {
  if (!req.headers.Get("Transfer-Encoding").empty()) return true;
  std::string length = req.headers.Get("Content-Length");
  if (length.empty()) return false;
  // A length made of zeros alone, such as 0 or 000, means no body. Other text, even if it is not a
  // number, counts as a body and is left to the decoder.
  return length.find_first_not_of('0') != std::string::npos;
}

Result<std::vector<std::string>> stringList(const nlohmann::ordered_json& v, std::string_view key) {
  std::vector<std::string> out;
  // null reads as an empty list rather than an error. One item of another kind, by contrast, fails
  // the whole list.
  if (v.is_null()) return out;
  if (!v.is_array()) return Unexpected(Errorf("field \"{}\" must be a list of strings", key));
  for (const auto& item : v) {
    if (!item.is_string()) {
      return Unexpected(Errorf("field \"{}\" must be a list of strings", key));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::string> optionalString(const nlohmann::ordered_json& v, std::string_view key) {
  // As with lists, null is accepted and gives the empty value.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Unexpected(Errorf("field \"{}\" must be a string", key));
  return v.get<std::string>();
}

// The first JSON value of the body as apply options; keys other than the
// five are ignored.
Result<ApplyOptions> decodeApplyRequest(std::string_view body) {
  auto doc = ParseFirstJSON(body);
  if (!doc) return Unexpected(doc.error());
  ApplyOptions opts;
  // A body of null gives the default options, just as a request without a body does.
  if (doc->is_null()) return opts;
  if (!doc->is_object()) return Unexpected(Error("the body must be a JSON object"));
  for (const auto& [key, v] : doc->items()) {
    if (key == "params") {
      if (v.is_null()) continue;
      if (!v.is_object()) return Unexpected(Error("field \"params\" must be an object of strings"));
      for (const auto& [name, value] : v.items()) {
        // Inputs are text, which coerce types by the parameter's declaration, so "8443" is
        // accepted for a port and the bare number 8443 is refused.
        if (!value.is_string()) {
          return Unexpected(Errorf("field \"params\": value of \"{}\" must be a string", name));
        }
        opts.Inputs.insert_or_assign(name, value.get<std::string>());
      }
    } else if (key == "enable" || key == "disable") {
      auto list = stringList(v, key);
      if (!list) return Unexpected(list.error());
      (key == "enable" ? opts.Enable : opts.Disable) = std::move(*list);
    } else if (key == "as" || key == "entrypoint") {
      auto text = optionalString(v, key);
      if (!text) return Unexpected(text.error());
      (key == "as" ? opts.As : opts.Entrypoint) = std::move(*text);
    }
  }
  return opts;
}

void list(const RESTProviders& p, http::Request& req, http::Response& res) {
  if (!p.Catalog) return server::WriteJSONError(res, 503, kRESTNotWired);
  auto all = p.Catalog->List(req.context);
  if (!all) return server::WriteJSONError(res, 500, all.error().message());
  JsonWriter w;
  w.BeginObject().Key("blueprints").BeginArray();
  for (const auto& m : *all) writeManifest(w, m);
  // total_count is the length of the array just written; the list is sent whole, without paging.
  w.EndArray().Member("total_count", static_cast<int64_t>(all->size())).EndObject();
  server::WriteJSON(res, 200, w.Take());
}

void get(const RESTProviders& p, http::Request& req, http::Response& res) {
  if (!p.Catalog) return server::WriteJSONError(res, 503, kRESTNotWired);
  auto m = p.Catalog->Get(req.context, req.PathValue("name"));
  // A failure of Get is reported as 404 whatever its cause; the provider's message is what tells
  // the causes apart.
  if (!m) return server::WriteJSONError(res, 404, m.error().message());
  JsonWriter w;
  writeManifest(w, *m);
  server::WriteJSON(res, 200, w.Take());
}

void apply(const RESTProviders& p, http::Request& req, http::Response& res) {
  if (!p.Applier) return server::WriteJSONError(res, 503, kRESTNotWired);
  ApplyOptions opts;
  // Without a body opts keeps its defaults, so a bare POST is a valid apply.
  if (hasBody(req)) {
    auto decoded = decodeApplyRequest(req.body);
    if (!decoded) {
      return server::WriteJSONError(res, 400, http::InvalidJSONBody(decoded.error()));
    }
    opts = std::move(*decoded);
  }
  ApplyOutcome out = p.Applier->Apply(req.context, req.PathValue("name"), opts);
  // A result takes precedence over an error: with both, the reply is 409 and carries the run's
  // document, not the error text, so the client still gets the run id and the report counts. The
  // result's Status plays no part in choosing the code.
  if (out.Result)
    return server::WriteJSON(res, out.Error.empty() ? 200 : 409, resultDocument(*out.Result));
  // An error alone leaves no run to describe, so here its message is the reply.
  if (!out.Error.empty()) return server::WriteJSONError(res, 500, out.Error.message());
  // Neither a result nor an error: an empty result without a report.
  JsonWriter w;
  w.BeginObject().Member("run_id", "").Member("status", "").EndObject();
  server::WriteJSON(res, 200, w.Take());
}

}  // namespace

Status RESTHandler::Register(http::Router& r) const {
  // The handlers get their own copy of the providers record, which can outlive this RESTHandler.
  // The wildcard in the routes must stay called name, since get and apply read the path value by
  // that name.
  return http::HandleWith(r, std::make_shared<const RESTProviders>(p_),
                          {
                              {"GET /api/v1/blueprints", list},
                              {"GET /api/v1/blueprints/{name}", get},
                              {"POST /api/v1/blueprints/{name}/apply", apply},
                          });
}

}  // namespace qmhub::blueprint
