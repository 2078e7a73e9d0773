/*
 * Turns HTTP requests for roll-backs and verification results into calls on the rollback engine
 * and the result store, and their results into JSON answers. Each handler first answers 503 if its
 * provider is null, then decodes the body where the route has one, calls the provider and maps
 * errors to a status. A start without approval and an approval go through driveWithBudget, which
 * runs the engine on a detached thread; the other calls stay on the request's own thread. The
 * state that requests share here is the rollbacksRunning counter, which caps those threads.
 */
#include "gitops/rest.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/text.h"

#include "kit/dynamic_json.h"
#include "kit/json.h"
#include "server/http_handler.h"
#include "server/json_body.h"

namespace qmhub::gitops::rest {

namespace {

constexpr std::string_view kNoEngine = "rollback engine not configured";
constexpr std::string_view kNoStore = "verification result store not configured";

void writeError(http::Response& res, int status, std::string_view text) {
  server::WriteJSONError(res, status, text);
}

// Writes the document, or 500 with the writer's failure.
void answer(http::Response& res, int status, JsonWriter& w) {
  // Finish comes before anything is put in the response, so a writer failure can still become a
  // clean 500 and not a half-written document.
  auto doc = w.Finish();
  if (!doc) return writeError(res, 500, doc.error().message());
  server::WriteJSON(res, status, std::move(*doc));
}

void answerRollback(http::Response& res, int status, const rollback::Rollback& r) {
  JsonWriter w;
  rollback::WriteJSON(w, r);
  answer(res, status, w);
}

// A missing member and an explicit null both read as false. Other types are refused, not
// converted: the string "true" or the number 1 gives an error.
Result<bool> boolMember(const nlohmann::ordered_json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return Unexpected(
        Errorf("json: cannot unmarshal {} into member \"{}\" of type bool", it->type_name(), name));
  }
  return it->get<bool>();
}

Result<rollback::RollbackSpec> decodeRollbackRequest(std::string_view body) {
  auto obj = server::DecodeStrictObject(body, {"executor_type", "application", "strategy",
                                               "revision", "reason", "require_approval", "config"});
  if (!obj) return Unexpected(obj.error());
  rollback::RollbackSpec spec;
  auto text = [&](std::string_view name, std::string* out) -> Status {
    auto v = server::StringMember(*obj, name);
    if (!v) return Unexpected(v.error());
    *out = std::move(*v);
    return Ok();
  };
  // Each step runs only if the one before succeeded, so the error returned is that of the first
  // bad member in this order.
  Status st = text("executor_type", &spec.ExecutorType);
  if (st) st = text("application", &spec.Request.Application);
  if (st) st = text("strategy", &spec.Request.Strategy);
  if (st) st = text("revision", &spec.Request.Revision);
  if (st) st = text("reason", &spec.Request.Reason);
  if (!st) return Unexpected(st.error());
  auto approval = boolMember(*obj, "require_approval");
  if (!approval) return Unexpected(approval.error());
  spec.RequireApproval = *approval;
  auto config = server::ObjectMember(*obj, "config");
  if (!config) return Unexpected(config.error());
  // Without a config object spec.Config keeps its default, and the conversion to a dynamic map is
  // skipped.
  if (*config) {
    auto d = DynamicFromJSON(**config);
    if (!d) return Unexpected(d.error());
    spec.Config = d->AsMap();
  }
  return spec;
}

// The approver and, for a rejection, the reason.
struct Decision {
  std::string Approver;
  std::string Reason;
};

// with_reason selects the member list handed to the strict decoder as well as whether Reason is
// read; for an approval Reason stays empty.
Result<Decision> decodeDecision(std::string_view body, bool with_reason) {
  auto obj = with_reason ? server::DecodeStrictObject(body, {"approver", "reason"})
                         : server::DecodeStrictObject(body, {"approver"});
  if (!obj) return Unexpected(obj.error());
  Decision d;
  auto approver = server::StringMember(*obj, "approver");
  if (!approver) return Unexpected(approver.error());
  d.Approver = std::move(*approver);
  if (with_reason) {
    auto reason = server::StringMember(*obj, "reason");
    if (!reason) return Unexpected(reason.error());
    d.Reason = std::move(*reason);
  }
  return d;
}

// The answer of an approval or a rejection.
void answerDecision(http::Response& res, const rollback::Outcome& out) {
  // Only an Outcome that carries an error gets an error status. Approving a roll-back already in
  // the rejected state finds no transition and gives 409, while one whose executor fails comes
  // back without an error and is answered 200 with the failed state in its record.
  if (!out.ok()) {
    int status = 500;
    if (Is(out.Err, rollback::kErrRollbackNotFound)) {
      status = 404;
    } else if (Is(out.Err, rollback::kErrInvalidStateTransition)) {
      status = 409;
    }
    return writeError(res, status, out.Err.message());
  }
  if (!out.Record) return writeError(res, 500, "rollback: no record returned");
  answerRollback(res, 200, *out.Record);
}

// Roll-backs that run git on a thread of their own because their remote may
// stall; the request waits for them at most its budget.
std::atomic<int> rollbacksRunning{0};

// Hand-over point between the worker thread and the waiting request. out stays empty until the
// worker has finished, and mu guards it.
struct PendingOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<rollback::Outcome> out;
};

// Runs drive (which may run git against a remote) off the request's worker
// and waits for it at most budget. Past the budget the request answers 503
// and the roll-back goes on; its record shows where it ends. The request's
// context is the server's, so a shutdown still cancels the git work.
void driveWithBudget(http::Response& res, std::chrono::nanoseconds budget,
                     std::function<rollback::Outcome()> drive,
                     const std::function<void(http::Response&, const rollback::Outcome&)>& answer) {
  // fetch_add returns the count before the addition, so adding and checking is one atomic claim on
  // a slot. With 7 running it returns 7 and the request goes on as the eighth; the next one gets
  // 8, gives its slot back and is answered 503.
  if (rollbacksRunning.fetch_add(1) >= kMaxRollbacksBehindRequests) {
    rollbacksRunning.fetch_sub(1);
    res.headers.Set("Retry-After", "5");
    return writeError(res, 503,
                      fmt::format("gitops: server busy: {} roll-backs are waiting on git",
                                  kMaxRollbacksBehindRequests));
  }
  // Shared ownership is needed because the request may time out and return while the thread still
  // has to lock and fill this object.
  auto pending = std::make_shared<PendingOutcome>();
  // The thread can outlive the request, so drive must own whatever it uses; a reference to the
  // request, the response or the handler would dangle after a timeout.
  std::thread([pending, drive = std::move(drive)] {
    rollback::Outcome out = drive();
    {
      std::lock_guard lock(pending->mu);
      pending->out = std::move(out);
    }
    pending->cv.notify_all();
    // The slot is released when the work ends, not when the request stops waiting. Roll-backs
    // whose requests have already had their 503 therefore still count against the limit.
    rollbacksRunning.fetch_sub(1);
  }).detach();
  std::unique_lock lock(pending->mu);
  // The predicate covers a result that arrives before the wait begins, as well as spurious
  // wake-ups. It returns false only if out is still empty when the budget has passed.
  if (!pending->cv.wait_for(lock, budget, [&] { return pending->out.has_value(); })) {
    res.headers.Set("Retry-After", "5");
    return writeError(
        res, 503,
        fmt::format("gitops: the git remote did not answer within {}; the roll-back goes on and "
                    "its record shows how it ends",
                    FormatDuration(budget)));
  }
  // answer is the callback parameter here, which hides the function of the same name above. The
  // lock is still held while it reads the outcome.
  answer(res, *pending->out);
}

}  // namespace

Status Handler::Register(http::Router& r) const {
  using Method = void (Handler::*)(http::Request&, http::Response&) const;
  const std::pair<std::string_view, Method> routes[] = {
      {"POST /api/v1/gitops/rollback", &Handler::rollbackExecute},
      {"GET /api/v1/gitops/rollbacks", &Handler::rollbackList},
      {"GET /api/v1/gitops/rollbacks/{id}", &Handler::rollbackGet},
      {"POST /api/v1/gitops/rollbacks/{id}/approve", &Handler::rollbackApprove},
      {"POST /api/v1/gitops/rollbacks/{id}/reject", &Handler::rollbackReject},
      {"GET /api/v1/gitops/verifications", &Handler::verificationList},
      {"GET /api/v1/gitops/verifications/{id}", &Handler::verificationGet},
  };
  for (const auto& [pattern, method] : routes) {
    // Each route holds its own copy of the providers, so the routes outlive
    // this handler.
    auto st = r.Handle(pattern, [h = *this, method](http::Request& req, http::Response& res) {
      (h.*method)(req, res);
    });
    // Stops at the first pattern the router refuses; the routes added before it are not taken back
    // here.
    if (!st) return st;
  }
  return Ok();
}

void Handler::rollbackExecute(http::Request& req, http::Response& res) const {
  if (!p_.Rollback) return writeError(res, 503, kNoEngine);
  auto spec = decodeRollbackRequest(req.body);
  if (!spec) return writeError(res, 400, spec.error().message());
  // Checked before the engine is called, so a request lacking one of these creates no record.
  if (spec->ExecutorType.empty() || spec->Request.Application.empty() ||
      spec->Request.Strategy.empty()) {
    return writeError(res, 400, "executor_type, application and strategy are required");
  }
  // Answers 202 with the record in whatever state it has reached, such as pending when it waits
  // for approval or failed when the executor failed. An unknown executor type comes from the
  // request's own data, hence 400.
  auto answerStarted = [](http::Response& res, const rollback::Outcome& out) {
    if (!out.ok()) {
      const int status = Is(out.Err, rollback::kErrUnknownExecutorType) ? 400 : 500;
      return writeError(res, status, out.Err.message());
    }
    if (!out.Record) return writeError(res, 500, "rollback: no record returned");
    answerRollback(res, 202, *out.Record);
  };
  // One that waits for approval runs no git now.
  if (spec->RequireApproval) return answerStarted(res, p_.Rollback->Execute(req.context, *spec));
  // The closure takes a shared pointer to the engine and its own context and spec, so the work can
  // go on after this handler has returned.
  driveWithBudget(
      res, p_.GitBudget,
      [engine = p_.Rollback, ctx = req.context, spec = std::move(*spec)] {
        return engine->Execute(ctx, spec);
      },
      answerStarted);
}

// An engine without roll-backs gives an empty array, not null or 404.
void Handler::rollbackList(http::Request& req, http::Response& res) const {
  if (!p_.Rollback) return writeError(res, 503, kNoEngine);
  auto list = p_.Rollback->ListRollbacks(req.context);
  if (!list) return writeError(res, 500, list.error().message());
  JsonWriter w;
  w.BeginArray();
  for (const auto& r : *list) rollback::WriteJSON(w, r);
  w.EndArray();
  answer(res, 200, w);
}

void Handler::rollbackGet(http::Request& req, http::Response& res) const {
  if (!p_.Rollback) return writeError(res, 503, kNoEngine);
  auto got = p_.Rollback->GetRollback(req.context, req.PathValue("id"));
  if (!got) return writeError(res, 500, got.error().message());
  // The lookup has two layers: the outer result reports a store failure as 500, the inner optional
  // is empty for an unknown id and gives 404.
  if (!*got) return writeError(res, 404, "rollback not found");
  answerRollback(res, 200, **got);
}

void Handler::rollbackApprove(http::Request& req, http::Response& res) const {
  if (!p_.Rollback) return writeError(res, 503, kNoEngine);
  auto d = decodeDecision(req.body, false);
  if (!d) return writeError(res, 400, d.error().message());
  // The id and the approver are moved or copied into strings the closure owns, since the request
  // may be gone before the engine reads them.
  driveWithBudget(
      res, p_.GitBudget,
      [engine = p_.Rollback, ctx = req.context, id = std::string(req.PathValue("id")),
       approver = std::move(d->Approver)] { return engine->ApproveRollback(ctx, id, approver); },
      answerDecision);
}

void Handler::rollbackReject(http::Request& req, http::Response& res) const {
  if (!p_.Rollback) return writeError(res, 503, kNoEngine);
  auto d = decodeDecision(req.body, true);
  if (!d) return writeError(res, 400, d.error().message());
  // A rejection fires a single transition and runs no executor, so it needs neither the thread nor
  // the budget.
  answerDecision(
      res, p_.Rollback->RejectRollback(req.context, req.PathValue("id"), d->Approver, d->Reason));
}

void Handler::verificationList(http::Request& req, http::Response& res) const {
  if (!p_.Verifications) return writeError(res, 503, kNoStore);
  auto list = p_.Verifications->List(req.context);
  if (!list) return writeError(res, 500, list.error().message());
  JsonWriter w;
  w.BeginArray();
  for (const auto& v : *list) verification::WriteJSON(w, v);
  w.EndArray();
  answer(res, 200, w);
}

// Same two layers as rollbackGet: a store error is 500, an empty optional 404.
void Handler::verificationGet(http::Request& req, http::Response& res) const {
  if (!p_.Verifications) return writeError(res, 503, kNoStore);
  auto got = p_.Verifications->Get(req.context, req.PathValue("id"));
  if (!got) return writeError(res, 500, got.error().message());
  if (!*got) return writeError(res, 404, "verification not found");
  JsonWriter w;
  verification::WriteJSON(w, **got);
  answer(res, 200, w);
}

}  // namespace qmhub::gitops::rest
