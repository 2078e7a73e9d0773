#pragma once

// Roll-backs of an application to an earlier revision: a persisted record
// that moves along a fixed transition table from "pending" through an
// optional approval to its execution by a pluggable executor (the git revert
// executor writes one commit restoring the target's tree and pushes it).
//
//   auto engine = rollback::NewEngine(store);
//   engine->RegisterExecutor(std::make_shared<GitRevertExecutor>(client));
//   auto out = engine->Execute(ctx, spec);   // driven at once unless
//                                            // spec.RequireApproval
//   auto later = engine->ApproveRollback(ctx, id, "alice");
//
// Everything runs on the caller's thread, the executor's clone and push
// included. Operations on one roll-back id are serialised by the engine.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::gitops::rollback {

inline const Sentinel kErrRollbackNotFound{"rollback: not found"};
inline const Sentinel kErrInvalidExecutorConfig{"rollback: invalid executor config"};
inline const Sentinel kErrUnknownExecutorType{"rollback: unknown executor type"};
inline const Sentinel kErrExecutorClientNotConfigured{"rollback: executor client not configured"};
inline const Sentinel kErrInvalidStateTransition{"rollback: invalid state transition"};

// ---- vocabulary ----

using RollbackState = std::string;
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateApproved = "approved";
inline constexpr std::string_view kStateRejected = "rejected";
inline constexpr std::string_view kStateInProgress = "in_progress";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateVerifying = "verifying";
inline constexpr std::string_view kStateVerified = "verified";
inline constexpr std::string_view kStateVerificationFailed = "verification_failed";
// "rejected", "failed", "verified" and "verification_failed" ("completed"
// is not, although nothing moves a roll-back out of it without a verifier).
bool IsTerminal(std::string_view state);

using RollbackEvent = std::string;
inline constexpr std::string_view kEventApprove = "approve";
inline constexpr std::string_view kEventReject = "reject";
inline constexpr std::string_view kEventStart = "start";
inline constexpr std::string_view kEventComplete = "complete";
inline constexpr std::string_view kEventFail = "fail";
inline constexpr std::string_view kEventVerify = "verify";
inline constexpr std::string_view kEventVerifyOK = "verify_ok";
inline constexpr std::string_view kEventVerifyFail = "verify_fail";

// How the target revision is chosen.
using Strategy = std::string;
inline constexpr std::string_view kStrategyPrevious = "previous";
inline constexpr std::string_view kStrategySpecific = "specific";
inline constexpr std::string_view kStrategyLastKnownGood = "last-known-good";
// True for exactly the three strategies (case-sensitive).
bool Valid(std::string_view strategy);

// Executor settings of one roll-back (for git: repo_url, branch,
// auth_token), stored with it and handed to the executor unchanged.
using Config = Dynamic::Map;

struct Request {
  std::string Application;
  rollback::Strategy Strategy;
  std::string Revision;  // the target for "specific"
  std::string Reason;
};

struct RollbackSpec {
  std::string ExecutorType;
  rollback::Config Config;
  rollback::Request Request;
  bool RequireApproval = false;
};

// What an executor reports; a failure is reported inside it.
struct Result {
  bool Success = false;
  std::string Message;
  std::string FromRevision;
  std::string ToRevision;
  std::optional<Dynamic::Map> Data;
  qmhub::Duration Duration{0};
  qmhub::Error Error;  // empty on success
};

// An instant and where it came from: the server's clock (written with the
// server's zone offset) or the store (written in UTC).
struct Timestamp {
  qmhub::Time At;
  bool local = false;
  // RFC 3339 with up to nine fraction digits.
  std::string Text() const;
  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.At == b.At; }
};

struct TransitionRecord {
  RollbackState From;
  RollbackState To;
  RollbackEvent Event;
  Timestamp At;
};

struct Rollback {
  std::string ID;
  std::string Application;
  std::string ExecutorType;
  rollback::Strategy Strategy;
  std::string Revision;
  std::string Reason;
  bool RequireApproval = false;
  RollbackState State;
  rollback::Config Config;  // the whole config; its JSON form leaves auth_token out
  std::string FromRevision;
  std::string ToRevision;
  std::optional<rollback::Result> Result;
  std::string Approver;
  std::string Error;
  std::vector<TransitionRecord> Transitions;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  // The config's auth_token was held in the memory of an earlier run of the
  // server (no master key to seal it) and is gone: the roll-back cannot run
  // with the credentials it was requested with, and fails with
  // kTokenLostAtRestart instead of running without them.
  bool TokenLost = false;
};

// Why a roll-back whose token was lost fails.
inline constexpr std::string_view kTokenLostAtRestart =
    "the git access token (auth_token) of this roll-back was lost when the server restarted: "
    "without a master key it is held in memory only; set identity.encryption_key (or a file "
    "secrets backend's master_key) so that tokens are sealed at rest and kept across restarts, "
    "then request the roll-back again";

// The record's JSON form (the body of the REST answers).
void WriteJSON(JsonWriter& w, const Rollback& r);
qmhub::Result<std::string> MarshalJSON(const Rollback& r);

// ---- contracts ----

class Executor {
 public:
  virtual ~Executor() = default;
  virtual rollback::Result Execute(const Context& ctx, const Config& config,
                                   const Request& request) = 0;
  virtual qmhub::Result<std::string> GetLastKnownGood(const Context& ctx, const Config& config,
                                                      const Request& request) = 0;
  virtual qmhub::Result<std::string> GetPreviousRevision(const Context& ctx, const Config& config,
                                                         const Request& request) = 0;
  virtual std::string Type() const = 0;
};

// An optional check after a successful execution.
class PostVerifier {
 public:
  virtual ~PostVerifier() = default;
  virtual qmhub::Result<bool> Verify(const Context& ctx, const Rollback& rollback) = 0;
};

class RollbackStore {
 public:
  virtual ~RollbackStore() = default;
  // Empty (no error) for an id that is not stored.
  virtual qmhub::Result<std::optional<Rollback>> Get(const Context& ctx, std::string_view id) = 0;
  // Oldest first.
  virtual qmhub::Result<std::vector<Rollback>> List(const Context& ctx) = 0;
  // Inserts or replaces the record by id.
  virtual Status Save(const Context& ctx, const Rollback& record) = 0;
};

class Registry {
 public:
  // Files the executor under its type, replacing an earlier one.
  Status Register(std::shared_ptr<Executor> executor);
  std::shared_ptr<Executor> Lookup(std::string_view type) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Executor>, std::less<>> executors_;
};

// ---- helpers for executors ----

// The non-empty text under key; the errors wrap kErrInvalidExecutorConfig.
qmhub::Result<std::string> cfgString(const Config& config, std::string_view key);
// The target revision by the request's strategy.
qmhub::Result<std::string> resolveTarget(const Context& ctx, Executor& executor,
                                         const Config& config, const Request& request);
// A failed result with the message, the time since start and the cause.
rollback::Result failf(qmhub::Time start, qmhub::Error cause, std::string message);

// ---- the engine ----

// A record and an error, either or both: an operation can fail after the
// record has moved (the store keeps its last saved state then).
struct Outcome {
  std::optional<Rollback> Record;
  qmhub::Error Err;
  bool ok() const { return Err.empty(); }
};

class Engine;
using EngineOption = std::function<void(Engine&)>;

EngineOption WithVerifier(std::shared_ptr<PostVerifier> verifier);
EngineOption WithClock(std::function<qmhub::Time()> now);
EngineOption WithIDGenerator(std::function<std::string()> id_gen);
EngineOption WithLogger(logging::Logger logger);

class Engine {
 public:
  Engine(std::shared_ptr<RollbackStore> store, const std::vector<EngineOption>& options);

  Status RegisterExecutor(std::shared_ptr<Executor> executor) {
    return reg_.Register(std::move(executor));
  }

  // Creates and stores a roll-back; runs it at once unless approval is
  // required. An unknown executor type stores nothing.
  Outcome Execute(const Context& ctx, const RollbackSpec& spec);
  Outcome ApproveRollback(const Context& ctx, std::string_view id, std::string_view approver);
  Outcome RejectRollback(const Context& ctx, std::string_view id, std::string_view approver,
                         std::string_view reason);
  qmhub::Result<std::optional<Rollback>> GetRollback(const Context& ctx, std::string_view id);
  qmhub::Result<std::vector<Rollback>> ListRollbacks(const Context& ctx);

 private:
  friend EngineOption WithVerifier(std::shared_ptr<PostVerifier>);
  friend EngineOption WithClock(std::function<qmhub::Time()>);
  friend EngineOption WithIDGenerator(std::function<std::string()>);
  friend EngineOption WithLogger(logging::Logger);

  class IDLock;
  Status fire(const Context& ctx, Rollback& r, std::string_view event);
  Status drive(const Context& ctx, Rollback& r, const RollbackSpec& spec);
  qmhub::Result<Rollback> load(const Context& ctx, std::string_view id);
  Timestamp stamp() const;

  Registry reg_;
  std::shared_ptr<RollbackStore> store_;
  std::shared_ptr<PostVerifier> verifier_;
  std::function<qmhub::Time()> now_;
  std::function<std::string()> id_gen_;
  logging::Logger log_;

  struct LockEntry {
    std::mutex mu;
    int users = 0;
  };
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::shared_ptr<LockEntry>> locks_;
};

std::unique_ptr<Engine> NewEngine(std::shared_ptr<RollbackStore> store,
                                  const std::vector<EngineOption>& options = {});

}  // namespace qmhub::gitops::rollback
