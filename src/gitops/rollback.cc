// The roll-back engine: the transition table, the drive of one record, the
// executor registry and the record's JSON form.
#include "gitops/rollback.h"

#include "kit/ids.h"
#include "kit/text.h"
#include "statemachine/statemachine.h"

namespace qmhub::gitops::rollback {

// States with no way out in newMachine's table. Completed is not among them because the verify
// event still leads on from it, even though drive stops there when the engine has no verifier.
bool IsTerminal(std::string_view state) {
  return state == kStateRejected || state == kStateFailed || state == kStateVerified ||
         state == kStateVerificationFailed;
}

// Accepts the same three strategies that resolveTarget handles, by exact match, so an empty string
// is not valid. A new strategy has to be added in both places.
bool Valid(std::string_view strategy) {
  return strategy == kStrategyPrevious || strategy == kStrategySpecific ||
         strategy == kStrategyLastKnownGood;
}

// The local flag selects the local-time form; stamps made by the engine set it.
std::string Timestamp::Text() const {
  return local ? FormatLocal(At, RFC3339Layout::kNanos) : FormatRFC3339Nano(At);
}

// ---- JSON form ----

namespace {

void writeResult(JsonWriter& w, const Result& res) {
  w.BeginObject();
  w.Member("Success", res.Success);
  w.Member("Message", res.Message);
  w.Member("FromRevision", res.FromRevision);
  w.Member("ToRevision", res.ToRevision);
  w.Key("Data");
  // The result object keeps all its keys: absent data is written as null, not left out.
  if (res.Data) {
    WriteJSON(w, Dynamic(*res.Data));
  } else {
    w.Null();
  }
  w.Member("Duration", static_cast<int64_t>(res.Duration.count()));
  w.Key("Error");
  // The error shows only as null or an empty object. Its text reaches the reader through the
  // record's own error member, which drive fills from it.
  if (res.Error.empty()) {
    w.Null();
  } else {
    w.BeginObject().EndObject();
  }
  w.EndObject();
}

}  // namespace

void WriteJSON(JsonWriter& w, const Rollback& r) {
  // Leaves a member out when its string is empty, so a reader must take a missing key as not set.
  auto omissible = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Member(key, v);
  };
  w.BeginObject();
  w.Member("id", r.ID);
  w.Member("application", r.Application);
  w.Member("executor_type", r.ExecutorType);
  w.Member("strategy", r.Strategy);
  omissible("revision", r.Revision);
  omissible("reason", r.Reason);
  w.Member("require_approval", r.RequireApproval);
  w.Member("state", r.State);
  // The token is removed from a copy because the record itself must keep it: ApproveRollback later
  // builds the executor's config from r.Config. A config that held nothing else loses its config
  // member altogether.
  Config shown = r.Config;
  shown.erase("auth_token");
  if (!shown.empty()) {
    w.Key("config");
    WriteJSON(w, Dynamic(std::move(shown)));
  }
  omissible("from_revision", r.FromRevision);
  omissible("to_revision", r.ToRevision);
  if (r.Result) {
    w.Key("result");
    writeResult(w, *r.Result);
  }
  omissible("approver", r.Approver);
  omissible("error", r.Error);
  if (!r.Transitions.empty()) {
    w.Key("transitions").BeginArray();
    for (const auto& t : r.Transitions) {
      w.BeginObject()
          .Member("from", t.From)
          .Member("to", t.To)
          .Member("event", t.Event)
          .Member("at", t.At.Text())
          .EndObject();
    }
    w.EndArray();
  }
  w.Member("created_at", r.CreatedAt.Text());
  w.Member("updated_at", r.UpdatedAt.Text());
  w.EndObject();
}

qmhub::Result<std::string> MarshalJSON(const Rollback& r) {
  JsonWriter w;
  WriteJSON(w, r);
  return w.Finish();
}

// ---- registry ----

Status Registry::Register(std::shared_ptr<Executor> executor) {
  if (!executor) return Unexpected(qmhub::Error("rollback: nil executor"));
  // Type is read before the executor is moved into the map and outside the lock, so an executor's
  // own code doesn't run while the registry is held.
  std::string type = executor->Type();
  if (type.empty()) return Unexpected(qmhub::Error("rollback: executor reports empty type"));
  std::unique_lock lk(mu_);
  // A second executor with the same type replaces the first.
  executors_[type] = std::move(executor);
  return Ok();
}

// Returns shared ownership, so an executor that is replaced in the registry during a run lives
// until that run ends. An unknown type gives null.
std::shared_ptr<Executor> Registry::Lookup(std::string_view type) const {
  std::shared_lock lk(mu_);
  auto it = executors_.find(type);
  return it == executors_.end() ? nullptr : it->second;
}

// ---- helpers for executors ----

qmhub::Result<std::string> cfgString(const Config& config, std::string_view key) {
  // A missing key, a value of another type and an empty string are three separate errors, all
  // built on kErrInvalidExecutorConfig.
  auto it = config.find(key);
  if (it == config.end()) {
    return Unexpected(Errorf("{}: {} is required", kErrInvalidExecutorConfig, Quote(key)));
  }
  const std::string* s = it->second.IfString();
  if (s == nullptr) {
    return Unexpected(Errorf("{}: {} must be a string, got {}", kErrInvalidExecutorConfig,
                             Quote(key), it->second.TypeName()));
  }
  if (s->empty()) {
    return Unexpected(Errorf("{}: {} must not be empty", kErrInvalidExecutorConfig, Quote(key)));
  }
  return *s;
}

// Turns the request's strategy into a revision. The previous and last-known-good strategies ask
// the executor; the specific one returns the request's revision as given, without asking the
// executor whether it exists, and refuses an empty one.
qmhub::Result<std::string> resolveTarget(const Context& ctx, Executor& executor,
                                         const Config& config, const Request& request) {
  if (request.Strategy == kStrategyPrevious) {
    return executor.GetPreviousRevision(ctx, config, request);
  }
  if (request.Strategy == kStrategySpecific) {
    if (request.Revision.empty()) {
      return Unexpected(
          Errorf("{}: strategy=specific requires a revision", kErrInvalidExecutorConfig));
    }
    return request.Revision;
  }
  if (request.Strategy == kStrategyLastKnownGood) {
    return executor.GetLastKnownGood(ctx, config, request);
  }
  return Unexpected(
      Errorf("{}: unknown strategy {}", kErrInvalidExecutorConfig, Quote(request.Strategy)));
}

Result failf(qmhub::Time start, qmhub::Error cause, std::string message) {
  Result r;
  r.Success = false;
  r.Message = std::move(message);
  // Measured with the system's Time::Now, not with a clock set through WithClock, so start must
  // come from the same source.
  r.Duration = qmhub::Time::Now().Sub(start);
  r.Error = std::move(cause);
  return r;
}

// ---- engine ----

EngineOption WithVerifier(std::shared_ptr<PostVerifier> verifier) {
  // The options copy their captured value into the engine and don't move it, so one option can be
  // applied to several engines.
  return [v = std::move(verifier)](Engine& e) { e.verifier_ = v; };
}
EngineOption WithClock(std::function<qmhub::Time()> now) {
  return [n = std::move(now)](Engine& e) { e.now_ = n; };
}
EngineOption WithIDGenerator(std::function<std::string()> id_gen) {
  return [g = std::move(id_gen)](Engine& e) { e.id_gen_ = g; };
}
EngineOption WithLogger(logging::Logger logger) {
  return [l = std::move(logger)](Engine& e) { e.log_ = l; };
}

Engine::Engine(std::shared_ptr<RollbackStore> store, const std::vector<EngineOption>& options)
    : store_(std::move(store)),
      now_([] { return qmhub::Time::Now(); }),
      id_gen_([] { return NewUUIDv4(); }),
      log_(logging::Logger::Default()) {
  // Options run after the defaults are in place and in the order given, so a later one overrides
  // an earlier one. Empty options are skipped.
  for (const auto& o : options) {
    if (o) o(*this);
  }
}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<RollbackStore> store,
                                  const std::vector<EngineOption>& options) {
  return std::make_unique<Engine>(std::move(store), options);
}

// Holds the per-id lock from the load to the last save, so two operations on
// one roll-back run one after the other.
class Engine::IDLock {
 public:
  IDLock(Engine& e, std::string id) : e_(e), id_(std::move(id)) {
    {
      // The user is counted under locks_mu_ before waiting on the entry, so the current holder
      // can't erase an entry that someone is waiting for.
      std::lock_guard lk(e_.locks_mu_);
      auto& slot = e_.locks_[id_];
      if (!slot) slot = std::make_shared<LockEntry>();
      entry_ = slot;
      ++entry_->users;
    }
    // Taken after locks_mu_ is released; otherwise waiting for one busy roll-back would hold up
    // operations on every other id.
    entry_->mu.lock();
  }
  ~IDLock() {
    entry_->mu.unlock();
    std::lock_guard lk(e_.locks_mu_);
    // The last user removes the entry, which keeps the map from growing with each id. With one
    // holder and one waiter users is 2: the holder leaves 1 and the entry stays, then the waiter
    // leaves 0 and it goes.
    if (--entry_->users == 0) e_.locks_.erase(id_);
  }
  IDLock(const IDLock&) = delete;
  IDLock& operator=(const IDLock&) = delete;

 private:
  Engine& e_;
  std::string id_;
  std::shared_ptr<LockEntry> entry_;
};

Timestamp Engine::stamp() const { return Timestamp{now_(), true}; }

namespace {

using Machine = statemachine::Machine<std::string, std::string>;

// Builds a fresh machine that starts in the record's saved state, so no machine has to be kept
// between calls and a record loaded from the store can go on where it stopped.
qmhub::Result<std::unique_ptr<Machine>> newMachine(const std::string& state) {
  auto b = statemachine::NewBuilder<std::string, std::string>();
  b.Initial(state);
  b.State(std::string(kStateRejected), std::string(kStateFailed), std::string(kStateVerified),
          std::string(kStateVerificationFailed));
  struct T {
    std::string_view from, event, to;
  };
  // The whole set of allowed moves. A pending roll-back can only be approved or rejected, and
  // failing is possible only from in progress, which is why drive fires start before it reports an
  // early failure.
  static constexpr T kTable[] = {
      {kStatePending, kEventApprove, kStateApproved},
      {kStatePending, kEventReject, kStateRejected},
      {kStateApproved, kEventStart, kStateInProgress},
      {kStateInProgress, kEventComplete, kStateCompleted},
      {kStateInProgress, kEventFail, kStateFailed},
      {kStateCompleted, kEventVerify, kStateVerifying},
      {kStateVerifying, kEventVerifyOK, kStateVerified},
      {kStateVerifying, kEventVerifyFail, kStateVerificationFailed},
  };
  for (const T& t : kTable)
    b.Transition(std::string(t.from), std::string(t.event), std::string(t.to));
  return b.Build();
}

}  // namespace

// Moves the record by one event and saves it. A refused event leaves the record untouched; if the
// save fails, the record in memory already has the new state while the error goes back to the
// caller.
Status Engine::fire(const Context& ctx, Rollback& r, std::string_view event) {
  auto m = newMachine(r.State);
  if (!m) return Unexpected(m.error());
  std::string ev(event);
  if (auto st = (*m)->Fire(ctx, ev); !st) {
    // Both machine errors become one, which drive and the REST layer recognise with Is, so the
    // sentinel must stay in the message's arguments.
    if (Is(st.error(), statemachine::kErrNoTransition) ||
        Is(st.error(), statemachine::kErrEventNotDefined)) {
      return Unexpected(
          Errorf("{}: state={} event={}", kErrInvalidStateTransition, r.State, event));
    }
    return st;
  }
  RollbackState from = r.State;
  r.State = (*m)->Current();
  // One stamp serves both fields, so updated_at equals the time of the last transition.
  Timestamp t = stamp();
  r.UpdatedAt = t;
  r.Transitions.push_back(TransitionRecord{from, r.State, ev, t});
  return store_->Save(ctx, r);
}

Outcome Engine::Execute(const Context& ctx, const RollbackSpec& spec) {
  // Checked before an id is made or anything is saved, so an unknown type leaves no record behind.
  if (!reg_.Lookup(spec.ExecutorType)) {
    return Outcome{std::nullopt,
                   Errorf("{}: {}", kErrUnknownExecutorType, Quote(spec.ExecutorType))};
  }
  Timestamp t = stamp();
  Rollback r;
  r.ID = id_gen_();
  r.Application = spec.Request.Application;
  r.ExecutorType = spec.ExecutorType;
  r.Strategy = spec.Request.Strategy;
  r.Revision = spec.Request.Revision;
  r.Reason = spec.Request.Reason;
  r.RequireApproval = spec.RequireApproval;
  r.State = std::string(kStatePending);
  r.Config = spec.Config;
  r.CreatedAt = t;
  r.UpdatedAt = t;
  // The lock keeps its own copy of the id, which matters because r is moved into the Outcome
  // before the lock is released.
  IDLock lock(*this, r.ID);
  // The pending state is saved first, so the record can be looked up before any executor work
  // begins.
  if (auto st = store_->Save(ctx, r); !st) return Outcome{std::nullopt, st.error()};
  if (spec.RequireApproval) return Outcome{std::move(r), {}};
  // Without approval the engine fires the approve event itself and leaves Approver empty. With a
  // verifier, a successful run makes six saves: pending, approved, in progress, completed,
  // verifying and verified.
  if (auto st = fire(ctx, r, kEventApprove); !st) return Outcome{std::move(r), st.error()};
  Status st = drive(ctx, r, spec);
  return Outcome{std::move(r), st ? qmhub::Error() : st.error()};
}

// Runs an approved roll-back to its end. A refused transition ends it
// quietly; a failed save ends it and is returned, since the store then keeps
// an earlier state than the record.
Status Engine::drive(const Context& ctx, Rollback& r, const RollbackSpec& spec) {
  // Logs a failed save but not a refused transition, and returns both so the caller can stop.
  auto step = [&](std::string_view event) -> Status {
    Status st = fire(ctx, r, event);
    if (st || Is(st.error(), kErrInvalidStateTransition)) return st;
    log_.Error("rollback: save failed during drive", logging::Str("id", r.ID),
               logging::Str("state", r.State), logging::Str("event", std::string(event)),
               logging::Str("error", st.error().message()));
    return st;
  };
  // Separates the two failures for the caller: a refused transition becomes success, a failed save
  // is passed on.
  auto stop = [](const Status& st) -> Status {
    if (st || Is(st.error(), kErrInvalidStateTransition)) return Ok();
    return st;
  };

  if (auto st = step(kEventStart); !st) return stop(st);
  if (r.TokenLost) {
    r.Error = std::string(kTokenLostAtRestart);
    return stop(step(kEventFail));
  }
  // Looked up again because an approval can come long after Execute made its check, and the
  // registry may differ by then. The failure ends up in the record, not in the returned status.
  auto executor = reg_.Lookup(r.ExecutorType);
  if (!executor) {
    r.Error = fmt::format("{}: {}", kErrUnknownExecutorType, Quote(r.ExecutorType));
    return stop(step(kEventFail));
  }
  Result res = executor->Execute(ctx, spec.Config, spec.Request);
  // The revisions and the result are set before the next transition, so the same save stores them,
  // for a failed run too.
  r.FromRevision = res.FromRevision;
  r.ToRevision = res.ToRevision;
  r.Result = res;
  if (res.Success) {
    if (auto st = step(kEventComplete); !st) return stop(st);
    // Without a verifier the roll-back ends in the completed state.
    if (!verifier_) return Ok();
    if (auto st = step(kEventVerify); !st) return stop(st);
    // An error and a plain false both end in verification failed, but only the error leaves a text
    // in r.Error.
    auto ok = verifier_->Verify(ctx, r);
    if (!ok) {
      r.Error = "verification error: " + ok.error().message();
      return stop(step(kEventVerifyFail));
    }
    return stop(step(*ok ? kEventVerifyOK : kEventVerifyFail));
  }
  // The error's text takes precedence over the message. If both are empty, r.Error stays as it
  // was.
  if (!res.Error.empty()) {
    r.Error = res.Error.message();
  } else if (!res.Message.empty()) {
    r.Error = res.Message;
  }
  return stop(step(kEventFail));
}

qmhub::Result<Rollback> Engine::load(const Context& ctx, std::string_view id) {
  auto got = store_->Get(ctx, id);
  if (!got) return Unexpected(got.error());
  // The store reports an unknown id as an empty optional; here it becomes kErrRollbackNotFound,
  // which the REST layer answers with 404.
  if (!*got) return Unexpected(Errorf("{}: {}", kErrRollbackNotFound, QuoteInput(id)));
  return std::move(**got);
}

Outcome Engine::ApproveRollback(const Context& ctx, std::string_view id,
                                std::string_view approver) {
  IDLock lock(*this, std::string(id));
  auto loaded = load(ctx, id);
  if (!loaded) return Outcome{std::nullopt, loaded.error()};
  Rollback r = std::move(*loaded);
  // Set before the transition so that its save stores the approver too. If the approval is refused
  // nothing is saved, and the stored record keeps its old approver.
  r.Approver = std::string(approver);
  if (auto st = fire(ctx, r, kEventApprove); !st) return Outcome{std::move(r), st.error()};
  // The original spec is gone by now, so it is rebuilt from the stored record. The record's
  // RequireApproval stays true; only this spec has it false.
  RollbackSpec spec;
  spec.ExecutorType = r.ExecutorType;
  spec.Config = r.Config;
  spec.Request = Request{r.Application, r.Strategy, r.Revision, r.Reason};
  spec.RequireApproval = false;
  Status st = drive(ctx, r, spec);
  return Outcome{std::move(r), st ? qmhub::Error() : st.error()};
}

Outcome Engine::RejectRollback(const Context& ctx, std::string_view id, std::string_view approver,
                               std::string_view reason) {
  IDLock lock(*this, std::string(id));
  auto loaded = load(ctx, id);
  if (!loaded) return Outcome{std::nullopt, loaded.error()};
  Rollback r = std::move(*loaded);
  r.Approver = std::string(approver);
  // The reason goes into the error member with a prefix: "wrong app" is stored as "rejected: wrong
  // app". An empty reason leaves the member alone, and the requester's own Reason is not touched.
  if (!reason.empty()) r.Error = "rejected: " + std::string(reason);
  Status st = fire(ctx, r, kEventReject);
  return Outcome{std::move(r), st ? qmhub::Error() : st.error()};
}

qmhub::Result<std::optional<Rollback>> Engine::GetRollback(const Context& ctx,
                                                           std::string_view id) {
  // Reads don't take the per-id lock, so they return at once during a drive and show the last
  // saved state, such as in progress.
  return store_->Get(ctx, id);
}

qmhub::Result<std::vector<Rollback>> Engine::ListRollbacks(const Context& ctx) {
  return store_->List(ctx);
}

}  // namespace qmhub::gitops::rollback
