#pragma once

// The command dispatcher: runs one command on one agent up to the point
// where the agent's answer is awaited, and finalises it exactly once.
//
//   auto d = NewDispatcher({.Store = store, .Agents = registry, .Publisher = nats,
//                           .Subjects = subjects, .Signer = signer,
//                           .OnTerminal = hook});
//   (*d)->Start(ctx);
//   auto id = (*d)->Dispatch(ctx, {.AgentID = "a1", .Command = "uptime"});
//   (*d)->RecordResult(ctx, *id, "a1", result);   // from the response router
//   (*d)->Stop(ctx);
//
// Dispatch stores the command "pending", signs it, marks it "running", puts
// it in flight with its deadline, lets the caller register its reply waiter
// (BeforePublish) and only then publishes the envelope, so a reply however
// fast always finds the command in flight.
//
// The command is stored running in one write, committed before the publish;
// the publish does not wait for that commit's flush to disk (a process that
// dies keeps a committed record; a power loss within the flush may not).
// On the thread of an open DispatchCommit (a batch of one) the command's
// write joins the writes queued there (its batch job) and the caller waits
// for the flush before it names the batch; otherwise the store's flusher
// flushes it, and the write that records the command's outcome, flushed
// before anyone hears of it, covers it too.
//
// Exactly one of the reply (RecordResult), the time-out sweep and a
// dispatch failure claims a command and writes its terminal status; the
// terminal hook runs once per finalised command. The one mutex is never held
// across a store call, a publish, BeforePublish or the hook.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controlplane/common.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "nats/subjects.h"
#include "nats/transport.h"
#include "state/store.h"

namespace qmhub::security {
class SecurityEnforcer;
}
namespace qmhub::dbutil {
class CommitScope;
}

namespace qmhub::controlplane {

using Clock = std::function<Time()>;

inline const Sentinel kErrInvalidDispatchRequest{"controlplane: invalid dispatch request"};
inline const Sentinel kErrAgentUnreachable{"controlplane: agent unreachable"};
inline const Sentinel kErrCommandNotFound{"controlplane: command not found"};
inline const Sentinel kErrCommandAlreadyFinalized{"controlplane: command already finalized"};
inline const Sentinel kErrAgentMismatch{
    "controlplane: reply came from an agent other than the command's"};

// Command status words of the command record.
inline constexpr std::string_view kCommandPending = "pending";
inline constexpr std::string_view kCommandRunning = "running";
inline constexpr std::string_view kCommandCompleted = "completed";
inline constexpr std::string_view kCommandFailed = "failed";
inline constexpr std::string_view kCommandTimeout = "timeout";
inline constexpr std::string_view kCommandCancelled = "cancelled";
bool IsTerminalCommandStatus(std::string_view status);

// Standard error of a command that got no answer in time.
inline constexpr std::string_view kTimeoutStderr = "dispatch: agent did not reply within timeout";

inline constexpr int64_t kDefaultTimeoutSeconds = 300;
inline constexpr Duration kDefaultRetentionWindow = 7 * 24 * kHour;
inline constexpr Duration kDefaultRetentionInterval = kHour;
inline constexpr Duration kDefaultTimeoutCheckInterval = kSecond;

// The signed command message as the server builds it; its wire JSON and
// canonical form are those of security/command.h.
struct CommandMessage {
  std::string MessageID;
  std::string Principal;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string WorkingDir;
  std::string User;
  int64_t TimeoutSeconds = 0;
  std::string Signature;
};

// The wire JSON of the message.
std::string MarshalCommandMessage(const CommandMessage& msg);

class Signer {
 public:
  virtual ~Signer() = default;
  // The signature text of the message (its own Signature is ignored).
  virtual std::string SignCommand(const CommandMessage& msg) const = 0;
};

// A Signer over the enforcer's ComputeHMAC (the enforcer must outlive it).
std::shared_ptr<Signer> NewEnforcerSigner(std::shared_ptr<const security::SecurityEnforcer> e);

// Run once for every command that reaches a terminal status in this
// process: (context, principal, the record, the terminal result).
using TerminalCommandFunc =
    std::function<void(const Context& ctx, std::string_view principal,
                       const state::CommandRecord& record, const state::CommandResult& result)>;

class Metrics;

// One hook that calls the present ones of hooks in their order, each with the
// same arguments; an empty hook when none is present.
TerminalCommandFunc ChainTerminalCommandFuncs(std::vector<TerminalCommandFunc> hooks);

// A hook that counts each terminal command in the metric set (an absent set
// counts nothing); the principal is not used.
TerminalCommandFunc MetricsTerminalCommandFunc(Metrics metrics);

struct DispatchRequest {
  std::string AgentID{};
  std::string Command{};
  std::vector<std::string> Args{};
  std::map<std::string, std::string> Env{};
  std::string WorkingDir{};
  std::string User{};
  std::string Principal{};
  // 0: the dispatcher's default; any other value (negative too) as given.
  int64_t TimeoutSeconds = 0;
  // Called with the new command id after the command is in flight and
  // before it is published.
  std::function<void(const std::string& command_id)> BeforePublish{};
};

struct DispatcherConfig {
  std::shared_ptr<state::CommandStore> Store;          // required
  std::shared_ptr<AgentLookup> Agents;                 // required
  std::shared_ptr<nats::NATSPublisher> Publisher;      // required
  std::shared_ptr<const nats::Subjects> Subjects;      // required
  std::shared_ptr<const controlplane::Signer> Signer;  // required
  logging::Logger Logger{};                            // default: the process logger
  int64_t DefaultTimeoutSeconds = 0;                   // 0: 300
  Duration RetentionWindow{0};                         // 0: 7 days
  Duration RetentionInterval{0};                       // 0: 1 hour
  Duration TimeoutCheckInterval{0};                    // 0: 1 second
  controlplane::Clock Clock{};                         // default: the system clock
  // Default: a time-ordered UUID (v7), so that each new command's key
  // lands at the end of the id index instead of on a random page of it.
  std::function<std::string()> NewID{};
  TerminalCommandFunc OnTerminal{};                    // optional
  // With clustering, the member this server is: it is stored with every
  // command, and at start only this member's unfinished commands (and those
  // stored without a member) are put back in flight, since the other
  // members on the same database run theirs. Absent without clustering:
  // commands are stored without a member and every unfinished one is
  // this server's.
  std::optional<std::string> NodeID{};
};

class CommandDispatcher {
 public:
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Starts the sweep loop; effective once. kErrClosed after Stop. Commands
  // a previous run left "pending" or "running" (with clustering: this
  // member's, see DispatcherConfig::NodeID) are put back in flight with
  // their old deadline (start time plus time limit), so each still ends by
  // its reply or by the time-out sweep.
  Status Start(const Context& ctx);
  // Stops the loop and waits for it within ctx ("controlplane: dispatcher
  // stop: ..."). Effective once.
  Status Stop(const Context& ctx);

  // The new command's id, or the first failure (see the header comment).
  Result<std::string> Dispatch(const Context& ctx, const DispatchRequest& req);
  // Dispatch whose outcome goes to done. When the store is busy the call
  // may return first: the command is then published, and done runs, on
  // the thread that commits its record, so done and req.BeforePublish
  // must hold what they use and must not wait for the store.
  void DispatchThen(const Context& ctx, const DispatchRequest& req,
                    std::function<void(Result<std::string>)> done);
  // Records the terminal result of a reply; replying_agent may be empty.
  Status RecordResult(const Context& ctx, std::string_view command_id,
                      std::string_view replying_agent, const state::CommandResult& result);

  // A commit scope of the store (none when it cannot group writes): a
  // RecordResult under a context bound to it writes the result into it, and
  // a failed commit of the scope puts the command back in flight.
  std::unique_ptr<dbutil::CommitScope> NewCommitScope() const;

  // Commands published and not yet finalised.
  size_t InFlight() const;

  // One pass of each sweep, as the loop runs them.
  void SweepTimeouts();
  void SweepRetention();

  int64_t DefaultTimeoutSeconds() const { return default_timeout_; }
  Duration RetentionWindow() const { return retention_window_; }
  Duration RetentionInterval() const { return retention_interval_; }
  Duration TimeoutCheckInterval() const { return timeout_check_interval_; }

 private:
  friend Result<std::unique_ptr<CommandDispatcher>> NewDispatcher(DispatcherConfig cfg);
  explicit CommandDispatcher(DispatcherConfig cfg);

  struct InFlightCommand {
    std::string agent_id;
    Time deadline;
    bool finalizing = false;
    // The command as stored when it went in flight, for the terminal hook.
    std::shared_ptr<const state::CommandRecord> record;
    // The call's correlation id, for the records of its time-out.
    std::string correlation_id{};
  };

  // A dispatch's command, message and subject before the record is stored.
  struct Prepared {
    state::CommandRecord rec;
    std::string subject;
    std::string payload;
    std::function<void(const std::string&)> before_publish;
  };
  // Checks req and makes its command (stored "running") and signed message;
  // a message that cannot be encoded ends the command here.
  Result<Prepared> prepare(const Context& ctx, const DispatchRequest& req);
  // Puts a stored command in flight and publishes it; its id.
  Result<std::string> publishStored(const Context& ctx, Prepared p);

  // Puts the commands left "pending" or "running" back in flight with the
  // deadline they had.
  void recoverUnfinished(const Context& ctx);
  Status openCheck() const;
  // The terminal result of a command whose dispatch failed for cause.
  state::CommandResult dispatchFailure(const std::string& cause);
  // entered: the command was already in flight when the dispatch failed.
  void finalizeDispatchFailure(const Context& ctx, const state::CommandRecord& rec,
                               const std::string& cause, bool entered);
  // unfinished_only: write only over a command that has not ended
  // (ErrNotFound otherwise).
  Status writeResult(const Context& ctx, std::string_view id, state::CommandResult* result,
                     bool unfinished_only = false);
  // Ends a claim on an in-flight command; mu_ is held. An ended command
  // leaves the in-flight set, an open one waits for its reply or time-out.
  void settleLocked(std::string_view id, bool ended);
  void loop(Context ctx);
  void runHook(const Context& ctx, std::string_view principal, const state::CommandRecord& rec,
               const state::CommandResult& result);

  const std::shared_ptr<state::CommandStore> store_;
  const std::shared_ptr<AgentLookup> agents_;
  const std::shared_ptr<nats::NATSPublisher> publisher_;
  const std::shared_ptr<const nats::Subjects> subjects_;
  const std::shared_ptr<const controlplane::Signer> signer_;
  const logging::Logger log_;
  const int64_t default_timeout_;
  const Duration retention_window_;
  const Duration retention_interval_;
  const Duration timeout_check_interval_;
  const controlplane::Clock now_;
  const std::function<std::string()> new_id_;
  const TerminalCommandFunc on_terminal_;
  const std::optional<std::string> node_id_;

  mutable std::mutex mu_;
  std::map<std::string, InFlightCommand, std::less<>> inflight_;
  // Commands not in flight that a RecordResult is finalising from the store.
  std::set<std::string, std::less<>> store_claims_;
  bool started_ = false;
  bool closed_ = false;
  bool start_ran_ = false;
  bool stop_ran_ = false;
  CancelFunc cancel_;
  // DispatchThen records still in the store's line; under mu_.
  int stores_under_way_ = 0;
  std::condition_variable stores_cv_;

  std::jthread loop_thread_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool loops_done_ = false;
};

// Checks cfg in order (the first failure is returned) and fills defaults:
//   controlplane: dispatcher Store is required
//   controlplane: dispatcher Agents is required
//   controlplane: dispatcher Publisher is required
//   controlplane: dispatcher Subjects is required
//   controlplane: dispatcher Signer is required
//   controlplane: RetentionWindow must be >= 0, got <d>
//   controlplane: RetentionInterval must be >= 0, got <d>
//   controlplane: TimeoutCheckInterval must be >= 0, got <d>
//   controlplane: DefaultTimeoutSeconds must be >= 0, got <n>
Result<std::unique_ptr<CommandDispatcher>> NewDispatcher(DispatcherConfig cfg);

// Output as the store's text columns can hold it everywhere: valid UTF-8
// with no NUL byte. Text that already is comes back unchanged; otherwise
// every NUL byte and every byte of an invalid sequence becomes U+FFFD.
std::string StorableText(std::string_view text);
bool IsStorableText(std::string_view text);

}  // namespace qmhub::controlplane
