#pragma once

// The batch executor over NATS: runs one command on one agent for the batch
// dispatcher by dispatching it, waiting for the agent's reply (up to 300 s,
// or the command's own time limit and a margin)
// through the response router, and turning the outcome into a batch agent
// result.
//
//   auto ex = NewNATSBatchExecutor(dispatcher, router);
//   auto r = (*ex)->Execute(ctx, batch_id, "a1", "uptime", {});
//
// An error comes back only when dispatching failed; a time-out, a
// cancellation or a stopped router is a result record with Success false.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/agent_response.h"
#include "controlplane/dispatcher.h"
#include "controlplane/response_router.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "state/store.h"

namespace qmhub::controlplane {

// How the command runs on each agent: its environment, working directory,
// account and time limit in seconds (0: the dispatcher's default).
struct CommandOptions {
  std::map<std::string, std::string> Env{};
  std::string WorkingDir{};
  std::string User{};
  int64_t TimeoutSeconds = 0;
};

// What the batch dispatcher asks of an executor for each agent.
class BatchExecutor {
 public:
  using Done = std::function<void(Result<state::BatchAgentResultRecord>)>;

  virtual ~BatchExecutor() = default;
  virtual Result<state::BatchAgentResultRecord> Execute(const Context& ctx,
                                                        std::string_view batch_id,
                                                        std::string_view agent_id,
                                                        std::string_view command,
                                                        const std::vector<std::string>& args,
                                                        const CommandOptions& opts = {}) = 0;

  // The same outcome handed to done, called exactly once, on any thread
  // (the caller's, the response router's, the deadline timer's); done must
  // not block. The batch dispatcher runs agents through this, so that an
  // executor whose wait is a callback holds no thread while it waits. By
  // default: done(Execute(...)) on the calling thread.
  virtual void ExecuteAsync(const Context& ctx, std::string_view batch_id,
                            std::string_view agent_id, std::string_view command,
                            const std::vector<std::string>& args, const CommandOptions& opts,
                            Done done) {
    done(Execute(ctx, batch_id, agent_id, command, args, opts));
  }

  // Whether ExecuteAsync, called on the caller's thread while a
  // DispatchCommit is open there, stores what that commit holds together
  // with its command before anything leaves (the NATS executor's dispatch
  // does). Only then does a batch of one leave the write of its job to that
  // commit; otherwise the job is stored before the executor is asked.
  virtual bool StoresWithItsCommand() const { return false; }
};

inline constexpr Duration kBatchReplyTimeout = 300 * kSecond;
// How long past a command's own time limit the executor still waits for the
// reply: an agent that stops the command at the limit reports that with its
// output, and by then the dispatcher's sweep has marked a silent one.
inline constexpr Duration kBatchReplyMargin = 2 * kSecond;

class NATSBatchExecutor final : public BatchExecutor {
 public:
  NATSBatchExecutor(std::shared_ptr<CommandDispatcher> dispatcher,
                    std::shared_ptr<ResponseRouter> router, Duration timeout = kBatchReplyTimeout)
      : dispatcher_(std::move(dispatcher)), router_(std::move(router)), timeout_(timeout) {}

  // Waits for the reply up to the executor's timeout when the command has
  // the dispatcher's default limit, else up to its own limit plus the margin.
  Result<state::BatchAgentResultRecord> Execute(const Context& ctx, std::string_view batch_id,
                                                std::string_view agent_id, std::string_view command,
                                                const std::vector<std::string>& args,
                                                const CommandOptions& opts = {}) override;
  // Dispatches on the calling thread; the wait for the reply is a callback
  // of the response router and of the reply deadline, not a thread.
  void ExecuteAsync(const Context& ctx, std::string_view batch_id, std::string_view agent_id,
                    std::string_view command, const std::vector<std::string>& args,
                    const CommandOptions& opts, Done done) override;

  bool StoresWithItsCommand() const override { return true; }

  Duration Timeout() const { return timeout_; }
  // The reply wait for a command with this time limit.
  Duration ReplyWait(int64_t timeout_seconds) const;

 private:
  struct Pending;
  const std::shared_ptr<CommandDispatcher> dispatcher_;
  const std::shared_ptr<ResponseRouter> router_;
  const Duration timeout_;
};

// "controlplane: NATSBatchExecutor requires a CommandDispatcher",
// "controlplane: NATSBatchExecutor requires a ResponseRouter". The timeout
// is 300 s unless a test passes another.
Result<std::unique_ptr<NATSBatchExecutor>> NewNATSBatchExecutor(
    std::shared_ptr<CommandDispatcher> dispatcher, std::shared_ptr<ResponseRouter> router,
    Duration timeout = kBatchReplyTimeout);

// The batch agent result a reply stands for; CompletedAt is now.
state::BatchAgentResultRecord responseToBatchResult(std::string_view batch_id,
                                                    std::string_view agent_id, Time started_at,
                                                    const AgentResponsePayload& p);

}  // namespace qmhub::controlplane
