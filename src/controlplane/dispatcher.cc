#include "controlplane/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "controlplane/reply_commit.h"
#include "dbutil/db.h"
#include "envelope/envelope.h"
#include "kit/ids.h"
#include "kit/json.h"
#include "kit/text.h"
#include "security/command.h"
#include "security/enforcer.h"

namespace qmhub::controlplane {

namespace {

security::CommandRequest toRequest(const CommandMessage& m) {
  security::CommandRequest r;
  r.message_id = m.MessageID;
  r.principal = m.Principal;
  r.command = m.Command;
  r.args = m.Args;
  r.env = m.Env;
  r.working_dir = m.WorkingDir;
  r.user = m.User;
  r.timeout_seconds = m.TimeoutSeconds;
  r.signature = m.Signature;
  return r;
}

class EnforcerSigner final : public Signer {
 public:
  explicit EnforcerSigner(std::shared_ptr<const security::SecurityEnforcer> e) : e_(std::move(e)) {}
  std::string SignCommand(const CommandMessage& msg) const override {
    return e_->ComputeHMAC(toRequest(msg));
  }

 private:
  std::shared_ptr<const security::SecurityEnforcer> e_;
};

// Length of the valid UTF-8 sequence at s[i] (no NUL, no surrogates, no
// overlong forms), or 0 when none starts there.
size_t validSequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool IsTerminalCommandStatus(std::string_view s) {
  return s == kCommandCompleted || s == kCommandFailed || s == kCommandTimeout ||
         s == kCommandCancelled;
}

bool IsStorableText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = validSequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string StorableText(std::string_view text) {
  if (IsStorableText(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const size_t n = validSequence(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string MarshalCommandMessage(const CommandMessage& msg) {
  return security::MarshalCommandRequest(toRequest(msg));
}

std::shared_ptr<Signer> NewEnforcerSigner(std::shared_ptr<const security::SecurityEnforcer> e) {
  return std::make_shared<EnforcerSigner>(std::move(e));
}

Result<std::unique_ptr<CommandDispatcher>> NewDispatcher(DispatcherConfig cfg) {
  if (!cfg.Store) return Unexpected(Error("controlplane: dispatcher Store is required"));
  if (!cfg.Agents) return Unexpected(Error("controlplane: dispatcher Agents is required"));
  if (!cfg.Publisher) return Unexpected(Error("controlplane: dispatcher Publisher is required"));
  if (!cfg.Subjects) return Unexpected(Error("controlplane: dispatcher Subjects is required"));
  if (!cfg.Signer) return Unexpected(Error("controlplane: dispatcher Signer is required"));
  if (cfg.RetentionWindow < Duration::zero()) {
    return Unexpected(Errorf("controlplane: RetentionWindow must be >= 0, got {}",
                             FormatDuration(cfg.RetentionWindow)));
  }
  if (cfg.RetentionInterval < Duration::zero()) {
    return Unexpected(Errorf("controlplane: RetentionInterval must be >= 0, got {}",
                             FormatDuration(cfg.RetentionInterval)));
  }
  if (cfg.TimeoutCheckInterval < Duration::zero()) {
    return Unexpected(Errorf("controlplane: TimeoutCheckInterval must be >= 0, got {}",
                             FormatDuration(cfg.TimeoutCheckInterval)));
  }
  if (cfg.DefaultTimeoutSeconds < 0) {
    return Unexpected(Errorf("controlplane: DefaultTimeoutSeconds must be >= 0, got {}",
                             cfg.DefaultTimeoutSeconds));
  }
  if (cfg.DefaultTimeoutSeconds == 0) cfg.DefaultTimeoutSeconds = kDefaultTimeoutSeconds;
  if (cfg.RetentionWindow == Duration::zero()) cfg.RetentionWindow = kDefaultRetentionWindow;
  if (cfg.RetentionInterval == Duration::zero()) cfg.RetentionInterval = kDefaultRetentionInterval;
  if (cfg.TimeoutCheckInterval == Duration::zero()) {
    cfg.TimeoutCheckInterval = kDefaultTimeoutCheckInterval;
  }
  if (!cfg.Clock) cfg.Clock = [] { return Time::Now(); };
  if (!cfg.NewID) cfg.NewID = [] { return NewUUIDv7(); };
  return std::unique_ptr<CommandDispatcher>(new CommandDispatcher(std::move(cfg)));
}

CommandDispatcher::CommandDispatcher(DispatcherConfig cfg)
    : store_(std::move(cfg.Store)),
      agents_(std::move(cfg.Agents)),
      publisher_(std::move(cfg.Publisher)),
      subjects_(std::move(cfg.Subjects)),
      signer_(std::move(cfg.Signer)),
      log_(std::move(cfg.Logger)),
      default_timeout_(cfg.DefaultTimeoutSeconds),
      retention_window_(cfg.RetentionWindow),
      retention_interval_(cfg.RetentionInterval),
      timeout_check_interval_(cfg.TimeoutCheckInterval),
      now_(std::move(cfg.Clock)),
      new_id_(std::move(cfg.NewID)),
      on_terminal_(std::move(cfg.OnTerminal)),
      node_id_(std::move(cfg.NodeID)) {}

CommandDispatcher::~CommandDispatcher() {
  CancelFunc cancel;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    cancel = cancel_;
    // A record still in line publishes through this one.
    stores_cv_.wait(lk, [this] { return stores_under_way_ == 0; });
  }
  if (cancel) cancel();
  if (loop_thread_.joinable()) loop_thread_.join();
}

Status CommandDispatcher::Start(const Context& ctx) {
  Context loop_ctx;
  {
    std::lock_guard lk(mu_);
    if (start_ran_) return Ok();
    if (closed_) return Unexpected(kErrClosed);
    start_ran_ = true;
    started_ = true;
    auto [c, cancel] = WithCancel(Context::Background());
    loop_ctx = c;
    cancel_ = cancel;
  }
  recoverUnfinished(ctx);
  loop_thread_ = std::jthread([this, loop_ctx] { loop(loop_ctx); });
  log_.Info("controlplane: command dispatcher started",
            logging::Str("cluster", subjects_->Cluster()),
            logging::Dur("retention_window", retention_window_),
            logging::Dur("retention_interval", retention_interval_),
            logging::Dur("timeout_check_interval", timeout_check_interval_));
  return Ok();
}

Status CommandDispatcher::Stop(const Context& ctx) {
  CancelFunc cancel;
  bool started;
  {
    std::lock_guard lk(mu_);
    if (stop_ran_) return Ok();
    stop_ran_ = true;
    closed_ = true;
    cancel = cancel_;
    started = started_;
  }
  if (cancel) cancel();
  if (!started) return Ok();
  // Wait for the loop, or for ctx; the loop ends promptly once cancelled.
  // Registered before done_mu_ is taken (and dropped after it is released):
  // an ended ctx runs the callback at once, on this thread.
  auto reg = ctx.OnDone([this] {
    std::lock_guard g(done_mu_);
    done_cv_.notify_all();
  });
  bool finished;
  {
    std::unique_lock lk(done_mu_);
    done_cv_.wait(lk, [&] { return loops_done_ || ctx.Done(); });
    finished = loops_done_;
  }
  if (!finished) return Unexpected(Errorf("controlplane: dispatcher stop: {}", ctx.Err()));
  return Ok();
}

void CommandDispatcher::recoverUnfinished(const Context& ctx) {
  // Commands a previous run left unfinished get their old deadline back: a
  // reply before it is recorded as usual, after it the sweep times them out.
  std::vector<state::CommandRecord> left;
  for (std::string_view status : {kCommandPending, kCommandRunning}) {
    state::CommandFilter f;
    f.Status = std::string(status);
    if (node_id_) f.NodeIDs = {*node_id_, ""};
    auto list = store_->ListCommands(ctx, f);
    if (!list) {
      log_.Warn("controlplane: recover unfinished commands failed",
                logging::Str("status", status), logging::Err(list.error()));
      continue;
    }
    for (auto& rec : *list) left.push_back(std::move(rec));
  }
  int64_t recovered = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& rec : left) {
      const int64_t timeout = rec.TimeoutSeconds == 0 ? default_timeout_ : rec.TimeoutSeconds;
      auto [it, added] = inflight_.try_emplace(
          rec.ID, InFlightCommand{rec.AgentID, rec.StartedAt.Add(timeout * kSecond), false,
                                  std::make_shared<state::CommandRecord>(rec), ""});
      if (added) ++recovered;
    }
  }
  if (recovered > 0) {
    log_.Info("controlplane: recovered unfinished commands", logging::Int("count", recovered));
  }
}

void CommandDispatcher::loop(Context ctx) {
  using SteadyClock = std::chrono::steady_clock;
  auto next_timeout = SteadyClock::now() + timeout_check_interval_;
  auto next_retention = SteadyClock::now() + retention_interval_;
  for (;;) {
    const auto wake = std::min(next_timeout, next_retention);
    const auto wait = std::max<std::chrono::nanoseconds>(wake - SteadyClock::now(), {});
    if (ctx.WaitFor(wait)) break;
    const auto now = SteadyClock::now();
    if (now >= next_timeout) {
      SweepTimeouts();
      next_timeout += timeout_check_interval_;
      if (next_timeout < now) next_timeout = now + timeout_check_interval_;
    }
    if (now >= next_retention) {
      SweepRetention();
      next_retention += retention_interval_;
      if (next_retention < now) next_retention = now + retention_interval_;
    }
  }
  std::lock_guard lk(done_mu_);
  loops_done_ = true;
  done_cv_.notify_all();
}

Status CommandDispatcher::openCheck() const {
  std::lock_guard lk(mu_);
  if (closed_) return Unexpected(kErrClosed);
  if (!started_) return Unexpected(kErrNotStarted);
  return Ok();
}

std::unique_ptr<dbutil::CommitScope> CommandDispatcher::NewCommitScope() const {
  return store_->NewCommitScope();
}

size_t CommandDispatcher::InFlight() const {
  std::lock_guard lk(mu_);
  return inflight_.size();
}

void CommandDispatcher::runHook(const Context& ctx, std::string_view principal,
                                const state::CommandRecord& rec,
                                const state::CommandResult& result) {
  if (on_terminal_) on_terminal_(ctx, principal, rec, result);
}

Result<CommandDispatcher::Prepared> CommandDispatcher::prepare(const Context& ctx,
                                                                const DispatchRequest& req) {
  if (auto st = openCheck(); !st) return Unexpected(st.error());
  if (req.AgentID.empty()) {
    return Unexpected(Errorf("{}: AgentID is required", kErrInvalidDispatchRequest));
  }
  if (req.Command.empty()) {
    return Unexpected(Errorf("{}: Command is required", kErrInvalidDispatchRequest));
  }
  auto agent = agents_->Get(ctx, req.AgentID);
  if (!agent) {
    return Unexpected(Errorf("{}: {}", kErrAgentUnreachable, agent.error().message()));
  }
  if (agent->Status == kAgentStatusDisabled) {
    return Unexpected(Errorf("{}: agent {} is disabled", kErrAgentUnreachable, QuoteInput(req.AgentID)));
  }
  const int64_t timeout = req.TimeoutSeconds == 0 ? default_timeout_ : req.TimeoutSeconds;

  Prepared p;
  state::CommandRecord& rec = p.rec;
  rec.ID = new_id_();
  rec.AgentID = req.AgentID;
  rec.Command = req.Command;
  rec.Args = req.Args;
  rec.Env = state::StringMap(req.Env.begin(), req.Env.end());
  rec.WorkingDir = req.WorkingDir;
  rec.User = req.User;
  rec.Principal = req.Principal;
  rec.TimeoutSeconds = timeout;
  rec.StartedAt = now_();
  rec.NodeID = node_id_.value_or("");

  p.subject = subjects_->AgentCommand(req.AgentID);
  p.before_publish = req.BeforePublish;

  CommandMessage msg;
  msg.MessageID = rec.ID;
  msg.Principal = req.Principal;
  msg.Command = req.Command;
  msg.Args = req.Args;
  msg.Env = req.Env;
  msg.WorkingDir = req.WorkingDir;
  msg.User = req.User;
  msg.TimeoutSeconds = timeout;
  msg.Signature = signer_->SignCommand(msg);
  // The security encoder writes through the kit's JSON writer and cannot
  // fail for these member types; the payload is still checked before it
  // goes out, since a broken message must end the command, not hang it.
  p.payload = MarshalCommandMessage(msg);
  if (!ValidJSON(p.payload)) {
    // The command never left: it is stored already ended, with the cause.
    const Error err("security: encode command: invalid JSON");
    state::CommandResult failed = dispatchFailure("dispatch: marshal: " + err.message());
    rec.Status = failed.Status;
    rec.ExitCode = failed.ExitCode;
    rec.Stderr = failed.Stderr;
    rec.CompletedAt = failed.CompletedAt;
    if (auto st = store_->CreateCommand(ctx, &rec); !st) {
      return Unexpected(Errorf("controlplane: persist command: {}", st.error()));
    }
    runHook(ctx, rec.Principal, rec, failed);
    return Unexpected(Errorf("controlplane: marshal command: {}", err));
  }

  // Stored already running, in one write: nothing reaches the agent before
  // the record is committed, and there is no pending record to move on.
  // The publish does not wait for the commit's flush to disk: a committed
  // record survives the end of the process, and the store's flusher
  // flushes it a little later, unless the flush of the answer covers it
  // first (which saves a flush beside the round trip). Nobody outside
  // hears of the command before a flush covers it: its outcome is told
  // only once the write that records it is flushed, which covers this
  // commit too (the log is flushed in order), and a dispatch inside its
  // caller's commit (a batch of one: the job and the command in one
  // commit) leaves the flush to that caller, who waits for it before it
  // names the batch.
  rec.Status = std::string(kCommandRunning);
  return p;
}

Result<std::string> CommandDispatcher::Dispatch(const Context& ctx, const DispatchRequest& req) {
  auto p = prepare(ctx, req);
  if (!p) return Unexpected(p.error());
  dbutil::DeferredFlush flush(dbutil::DeferredFlush::Mode::kBackground);
  DispatchCommit* dc = DispatchCommit::Current();
  if (dc != nullptr && dc->Done()) dc = nullptr;
  state::CommandRecord& rec = p->rec;
  Status created =
      dc != nullptr
          ? dc->Commit(ctx, [&](const Context& c) { return store_->CreateCommand(c, &rec); })
          : store_->CreateCommand(flush.Bind(ctx), &rec);
  if (!created) return Unexpected(Errorf("controlplane: persist command: {}", created.error()));
  return publishStored(ctx, std::move(*p));
}

void CommandDispatcher::DispatchThen(const Context& ctx, const DispatchRequest& req,
                                     std::function<void(Result<std::string>)> done) {
  // Inside its caller's commit the command is stored with it, here.
  if (DispatchCommit* dc = DispatchCommit::Current(); dc != nullptr && !dc->Done()) {
    done(Dispatch(ctx, req));
    return;
  }
  auto p = prepare(ctx, req);
  if (!p) {
    done(Unexpected(p.error()));
    return;
  }
  auto held = std::make_shared<Prepared>(std::move(*p));
  {
    std::lock_guard lk(mu_);
    ++stores_under_way_;
  }
  // While the store is busy with another group, this thread goes on and
  // the thread that commits the record publishes it.
  store_->CreateCommandThen(
      ctx, held->rec, [this, ctx, held, done = std::move(done)](Status created) mutable {
        if (!created) {
          done(Unexpected(Errorf("controlplane: persist command: {}", created.error())));
        } else {
          done(publishStored(ctx, std::move(*held)));
        }
        std::lock_guard lk(mu_);
        if (--stores_under_way_ == 0) stores_cv_.notify_all();
      });
}

Result<std::string> CommandDispatcher::publishStored(const Context& ctx, Prepared p) {
  const state::CommandRecord& rec = p.rec;
  auto stored = std::make_shared<const state::CommandRecord>(rec);
  {
    std::lock_guard lk(mu_);
    inflight_[rec.ID] =
        InFlightCommand{rec.AgentID, rec.StartedAt.Add(rec.TimeoutSeconds * kSecond), false,
                        std::move(stored), logging::CorrelationID(ctx)};
  }

  if (p.before_publish) p.before_publish(rec.ID);

  envelope::Envelope env =
      envelope::New(std::move(p.payload), subjects_->Prefix(), envelope::WithMessageID(rec.ID),
                    envelope::WithCorrelationID(rec.ID));
  env.Priority = envelope::kPriorityNormal;
  if (auto st = publisher_->PublishEnvelope(ctx, p.subject, env); !st) {
    finalizeDispatchFailure(ctx, rec, "dispatch: publish: " + st.error().message(), true);
    return Unexpected(Errorf("{}: publish: {}", kErrAgentUnreachable, st.error().message()));
  }

  log_.Debug(ctx, "controlplane: command dispatched", logging::Str("command_id", rec.ID),
             logging::Str("agent_id", rec.AgentID), logging::Str("subject", p.subject),
             logging::Int("timeout_seconds", rec.TimeoutSeconds));
  return rec.ID;
}

state::CommandResult CommandDispatcher::dispatchFailure(const std::string& cause) {
  state::CommandResult failed;
  failed.Status = std::string(kCommandFailed);
  failed.ExitCode = -1;
  failed.Stderr = cause;
  failed.CompletedAt = now_();
  return failed;
}

void CommandDispatcher::finalizeDispatchFailure(const Context& ctx, const state::CommandRecord& rec,
                                                const std::string& cause, bool entered) {
  {
    // Claim the entry first so that no reply can finalise the command while
    // the failure is being written; a finaliser already holding it decides.
    // An entered command whose entry is gone was finalised already (a reply
    // or the time-out sweep got there before the publish failed).
    std::lock_guard lk(mu_);
    auto it = inflight_.find(rec.ID);
    if (it != inflight_.end()) {
      if (it->second.finalizing) return;
      it->second.finalizing = true;
    } else if (entered) {
      return;
    }
  }
  state::CommandResult failed = dispatchFailure(cause);
  if (auto st = writeResult(ctx, rec.ID, &failed); !st) {
    log_.Warn("controlplane: record dispatch failure", logging::Str("command_id", rec.ID),
              logging::Err(st.error()));
  }
  {
    std::lock_guard lk(mu_);
    inflight_.erase(rec.ID);
  }
  runHook(ctx, rec.Principal, rec, failed);
}

Status CommandDispatcher::writeResult(const Context& ctx, std::string_view id,
                                      state::CommandResult* result, bool unfinished_only) {
  const auto write = [&](const state::CommandResult& r) {
    return unfinished_only ? store_->FinishCommand(ctx, id, r)
                           : store_->UpdateCommandResult(ctx, id, r);
  };
  auto st = write(*result);
  if (st) return st;
  // A database whose text columns refuse NUL bytes or invalid UTF-8 must not
  // turn a finished command into a lost one: store the output in a form
  // every column holds. Output that was storable already is kept exact.
  if (IsStorableText(result->Stdout) && IsStorableText(result->Stderr)) return st;
  state::CommandResult clean = *result;
  clean.Stdout = StorableText(result->Stdout);
  clean.Stderr = StorableText(result->Stderr);
  auto retry = write(clean);
  if (!retry) return st;
  log_.Warn(ctx, "controlplane: command output stored with replacement characters",
            logging::Str("command_id", id), logging::Err(st.error()));
  *result = std::move(clean);
  return Ok();
}

Status CommandDispatcher::RecordResult(const Context& ctx, std::string_view command_id,
                                       std::string_view replying_agent,
                                       const state::CommandResult& result) {
  if (command_id.empty()) {
    return Unexpected(Error("controlplane: RecordResult requires a command ID"));
  }
  if (auto st = openCheck(); !st) return st;

  bool in_flight = false;
  std::shared_ptr<const state::CommandRecord> record;
  {
    std::lock_guard lk(mu_);
    auto it = inflight_.find(command_id);
    if (it != inflight_.end()) {
      // The agent is checked before the claim: a stray reply must never hold
      // the claim while the right agent's reply arrives.
      if (!replying_agent.empty() && replying_agent != it->second.agent_id) {
        return Unexpected(kErrAgentMismatch);
      }
      if (it->second.finalizing) return Unexpected(kErrCommandAlreadyFinalized);
      it->second.finalizing = true;
      in_flight = true;
      record = it->second.record;
    } else {
      if (store_claims_.contains(command_id)) return Unexpected(kErrCommandAlreadyFinalized);
      store_claims_.emplace(command_id);
    }
  }
  // Gives the claim up: a command that has ended (here or through another
  // writer of the store) leaves the in-flight set, one still open stays
  // there for its reply or its time-out.
  const auto settle = [&](bool ended) {
    std::lock_guard lk(mu_);
    if (!in_flight) {
      store_claims_.erase(std::string(command_id));
      return;
    }
    settleLocked(command_id, ended);
  };

  // Looks the command up in the store, for a command this dispatcher has
  // no record of, or to tell why the store refused a result.
  const auto lookup = [&]() -> Status {
    auto rec = store_->GetCommand(ctx, command_id);
    if (!rec) {
      if (Is(rec.error(), state::kErrNotFound)) return Unexpected(kErrCommandNotFound);
      return Unexpected(
          Errorf("controlplane: lookup command {}: {}", QuoteInput(command_id), rec.error()));
    }
    if (!replying_agent.empty() && replying_agent != rec->AgentID) {
      return Unexpected(kErrAgentMismatch);
    }
    if (IsTerminalCommandStatus(rec->Status)) return Unexpected(kErrCommandAlreadyFinalized);
    record = std::make_shared<const state::CommandRecord>(std::move(*rec));
    return Ok();
  };
  // A command in flight here is known already: its result is written over
  // it only while it has not ended, in the same statement, instead of a
  // look-up first.
  const bool known = record != nullptr;
  if (!known) {
    if (auto st = lookup(); !st) {
      settle(false);
      return st;
    }
  }
  state::CommandResult res = result;
  if (res.CompletedAt.IsZero()) res.CompletedAt = now_();
  if (auto st = writeResult(ctx, command_id, &res, known); !st) {
    // Ended or removed meanwhile by another writer of the same store?
    Status why = known && Is(st.error(), state::kErrNotFound) ? lookup() : Status(Ok());
    settle(!why &&
           (Is(why.error(), kErrCommandAlreadyFinalized) || Is(why.error(), kErrCommandNotFound)));
    if (!why) return why;
    return Unexpected(
        Errorf("controlplane: update result for {}: {}", QuoteInput(command_id), st.error()));
  }
  settle(true);
  if (auto* scope = dbutil::CommitScope::Bound(ctx); scope != nullptr && scope->active()) {
    // Written into the caller's commit: when that commit fails the result
    // is lost, and the command goes back in flight for another reply or
    // its time-out.
    scope->OnFailure([this, id = std::string(command_id), record,
                      correlation_id = logging::CorrelationID(ctx)](const Error& err) {
      const Context lctx = correlation_id.empty()
                               ? Context::Background()
                               : logging::WithCorrelationID(Context::Background(), correlation_id);
      log_.Warn(lctx, "controlplane: command result lost with its commit",
                logging::Str("command_id", id), logging::Err(err));
      const int64_t timeout =
          record->TimeoutSeconds == 0 ? default_timeout_ : record->TimeoutSeconds;
      std::lock_guard lk(mu_);
      if (closed_) return;
      inflight_.try_emplace(id, InFlightCommand{record->AgentID,
                                                record->StartedAt.Add(timeout * kSecond), false,
                                                record, correlation_id});
    });
  }
  runHook(ctx, record->Principal, *record, res);
  return Ok();
}

void CommandDispatcher::settleLocked(std::string_view id, bool ended) {
  auto it = inflight_.find(id);
  if (it == inflight_.end()) return;
  if (ended) {
    inflight_.erase(it);
  } else {
    it->second.finalizing = false;
  }
}

void CommandDispatcher::SweepTimeouts() {
  const Time now = now_();
  std::vector<std::pair<std::string, std::string>> due;  // id, correlation id
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : inflight_) {
      if (!e.finalizing && now > e.deadline) {
        e.finalizing = true;
        due.emplace_back(id, e.correlation_id);
      }
    }
  }
  for (const auto& [id, correlation_id] : due) {
    const Context ctx = correlation_id.empty()
                            ? Context::Background()
                            : logging::WithCorrelationID(Context::Background(), correlation_id);
    state::CommandResult res;
    res.Status = std::string(kCommandTimeout);
    res.ExitCode = -1;
    res.Stderr = std::string(kTimeoutStderr);
    res.CompletedAt = now;
    // Only over a command that has not ended: one that another writer of
    // the store has finished or removed keeps what it has.
    if (auto st = store_->FinishCommand(ctx, id, res); !st) {
      const bool ended = Is(st.error(), state::kErrNotFound);
      if (ended) {
        log_.Debug(ctx, "controlplane: timed-out command had ended already",
                   logging::Str("command_id", id));
      } else {
        log_.Warn(ctx, "controlplane: mark timeout failed", logging::Str("command_id", id),
                  logging::Err(st.error()));
      }
      std::lock_guard lk(mu_);
      settleLocked(id, ended);
      continue;
    }
    {
      std::lock_guard lk(mu_);
      inflight_.erase(id);
    }
    log_.Info(ctx, "controlplane: command timed out", logging::Str("command_id", id));
    if (!on_terminal_) continue;
    auto rec = store_->GetCommand(ctx, id);
    if (!rec) continue;
    runHook(ctx, rec->Principal, *rec, res);
  }
}

void CommandDispatcher::SweepRetention() {
  const Time cutoff = now_() - retention_window_;
  auto n =
      store_->DeleteCommandsBefore(Context::Background(), cutoff,
                                   {std::string(kCommandCompleted), std::string(kCommandFailed),
                                    std::string(kCommandTimeout), std::string(kCommandCancelled)});
  if (!n) {
    log_.Warn("controlplane: retention sweep failed", logging::Err(n.error()));
    return;
  }
  if (*n > 0) {
    log_.Info("controlplane: retention sweep", logging::Int("deleted", *n),
              logging::Time("cutoff", cutoff));
  }
}

}  // namespace qmhub::controlplane
