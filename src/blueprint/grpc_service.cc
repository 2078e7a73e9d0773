/*
 * Translates between the protobuf messages of the blueprint service and the catalog and applier
 * interfaces. A handler makes sure that its collaborator is present, refuses an empty name where
 * the request carries one, makes a single call and copies the answer into the response message.
 * Failures come back as RPC errors that carry the collaborator's own text. Nothing is kept between
 * calls here.
 */
#include "blueprint/grpc_service.h"

#include <cstdint>
#include <string>
#include <utility>

#include "quillmar/hub/v1/blueprint.pb.h"

namespace qmhub::blueprint {

namespace v1 = ::quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;

namespace {

constexpr std::string_view kCatalogNotWired = "blueprint: catalog not wired";
constexpr std::string_view kApplierNotWired = "blueprint: applier not wired";
constexpr std::string_view kNameRequired = "name is required";

// The response counts are 32-bit fields; a count keeps its value through the cast up to
// 2147483647.
int32_t count32(int64_t n) { return static_cast<int32_t>(n); }

// Appends and never clears, so blueprintToProto needs a fresh message: filling the same one twice
// would list each name twice.
template <class Repeated>
void addAll(Repeated* out, const std::vector<std::string>& names) {
  for (const auto& n : names) out->Add(std::string(n));
}

RpcResult<v1::ListBlueprintsResponse> listBlueprints(const BlueprintGRPCServer& s,
                                                     const Context& ctx) {
  if (!s.Catalog) return RpcError(Code::kUnavailable, std::string(kCatalogNotWired));
  auto all = s.Catalog->List(ctx);
  // A failed listing gives no partial response.
  if (!all) return RpcError(Code::kInternal, all.error().message());
  v1::ListBlueprintsResponse resp;
  for (const auto& m : *all) blueprintToProto(m, resp.add_blueprints());
  // The listing is not paged, so the total equals the number of entries in this response.
  resp.set_total_count(count32(resp.blueprints_size()));
  return resp;
}

RpcResult<v1::GetBlueprintResponse> getBlueprint(const BlueprintGRPCServer& s, const Context& ctx,
                                                 const v1::GetBlueprintRequest& req) {
  if (!s.Catalog) return RpcError(Code::kUnavailable, std::string(kCatalogNotWired));
  if (req.name().empty()) return RpcError(Code::kInvalidArgument, std::string(kNameRequired));
  auto m = s.Catalog->Get(ctx, req.name());
  // Any error from Get is answered as NotFound, whatever its cause; the text alone tells causes
  // apart.
  if (!m) return RpcError(Code::kNotFound, m.error().message());
  v1::GetBlueprintResponse resp;
  blueprintToProto(*m, resp.mutable_blueprint());
  return resp;
}

RpcResult<v1::ApplyBlueprintResponse> applyBlueprint(const BlueprintGRPCServer& s,
                                                     const Context& ctx,
                                                     const v1::ApplyBlueprintRequest& req) {
  if (!s.Applier) return RpcError(Code::kUnavailable, std::string(kApplierNotWired));
  if (req.name().empty()) return RpcError(Code::kInvalidArgument, std::string(kNameRequired));
  ApplyOptions opts;
  // Keys of a protobuf map are unique and Inputs starts empty, so emplace drops nothing.
  for (const auto& [k, v] : req.params()) opts.Inputs.emplace(k, v);
  opts.Enable.assign(req.enable().begin(), req.enable().end());
  opts.Disable.assign(req.disable().begin(), req.disable().end());
  opts.As = req.as();
  opts.Entrypoint = req.entrypoint();
  ApplyOutcome out = s.Applier->Apply(ctx, req.name(), opts);
  // The result decides, not the error: a run with 2 failed declarations and an error set still
  // passes this block, and the caller receives its counts. The last return covers an outcome with
  // neither.
  if (!out.Result) {
    if (!out.Error.empty()) return RpcError(Code::kInternal, out.Error.message());
    return RpcError(Code::kInternal, "blueprint: apply returned no result");
  }
  // An error that comes with a result shows in the result's status.
  const ApplyResult& r = *out.Result;
  v1::ApplyBlueprintResponse resp;
  resp.set_run_id(r.RunID);
  resp.set_status(r.Status);
  // Works on a copy, so the values can be moved out while the outcome stays intact.
  if (auto outputs = stringifyMap(r.Outputs)) {
    for (auto& [k, v] : *outputs) (*resp.mutable_outputs())[k] = std::move(v);
  }
  // Taken unconditionally, so the response has a report even when the counts are all zero.
  auto* report = resp.mutable_report();
  report->set_total(count32(r.Report.Total));
  report->set_changed(count32(r.Report.Changed));
  report->set_failed(count32(r.Report.Failed));
  return resp;
}

}  // namespace

void blueprintToProto(const Manifest& m, v1::BlueprintSummary* out) {
  out->set_name(m.Metadata.Name);
  out->set_version(m.Metadata.Version);
  out->set_description(m.Metadata.Description);
  addAll(out->mutable_parameters(), ParameterNames(m));
  addAll(out->mutable_features(), FeatureNames(m));
  addAll(out->mutable_entrypoints(), EntrypointNames(m));
}

// The values are text already, so nothing is converted; an empty map becomes nullopt to leave
// callers one case to test.
std::optional<std::map<std::string, std::string>> stringifyMap(
    const std::optional<std::map<std::string, std::string>>& values) {
  if (!values || values->empty()) return std::nullopt;
  return values;
}

grpcserver::ServiceTable BlueprintGRPCServer::Table() const {
  grpcserver::ServiceTable table{std::string(grpcserver::kBlueprintService)};
  // The handlers may outlive the object Table was called on, so they share a copy of it instead of
  // capturing this. A Catalog or Applier set on the original afterwards does not reach a table
  // already built.
  auto self = std::make_shared<const BlueprintGRPCServer>(*this);
  table.Unary<v1::ListBlueprintsRequest, v1::ListBlueprintsResponse>(
      "ListBlueprints", [self](const Context& ctx, const v1::ListBlueprintsRequest&) {
        return listBlueprints(*self, ctx);
      });
  table.Unary<v1::GetBlueprintRequest, v1::GetBlueprintResponse>(
      "GetBlueprint", [self](const Context& ctx, const v1::GetBlueprintRequest& req) {
        return getBlueprint(*self, ctx, req);
      });
  table.Unary<v1::ApplyBlueprintRequest, v1::ApplyBlueprintResponse>(
      "ApplyBlueprint", [self](const Context& ctx, const v1::ApplyBlueprintRequest& req) {
        return applyBlueprint(*self, ctx, req);
      });
  return table;
}

}  // namespace qmhub::blueprint
