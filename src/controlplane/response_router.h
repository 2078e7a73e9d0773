#pragma once

// The response router: subscribes to the responses of all agents, has the
// command dispatcher record each reply exactly once, and hands the reply to
// the executor waiting for that command.
//
//   auto r = NewResponseRouter({.Subscriber = nats, .Subjects = subjects,
//                               .Dispatcher = dispatcher});
//   (*r)->Start(ctx);
//   auto [waiter, cancel] = (*r)->Register(command_id, agent_id);
//   auto reply = waiter->Receive(ctx);      // kErrChannelClosed once stopped
//   cancel();
//   (*r)->Stop();
//
// Each waiter is filed with the agent the command went to; a reply that
// arrives on another agent's response subject reaches neither the store nor
// the waiter. The mutex guards the waiters, the subscription and the flags;
// it is never held while the dispatcher records a result or while
// subscribing and unsubscribing. Replies are handled on the router's lanes
// (see ResponseRouterConfig::Lanes); Stop handles what they still hold
// before it closes the waiters.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "controlplane/agent_response.h"
#include "controlplane/dispatcher.h"
#include "envelope/envelope.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "nats/subjects.h"
#include "nats/transport.h"

namespace qmhub::controlplane {

// A queue of capacity 1 holding the first reply to one command.
using ResponseWaiter = Channel<AgentResponsePayload>;

// Called with a reply that the dispatcher recorded but no waiter took: the
// command was put in flight by a restart, after the batch that sent it had
// ended. It runs on the lane that handled the reply.
using LateReplyFunc = std::function<void(const Context& ctx, const std::string& command_id,
                                         const AgentResponsePayload& reply)>;

struct ResponseRouterConfig {
  std::shared_ptr<nats::Subscriber> Subscriber{};
  std::shared_ptr<const nats::Subjects> Subjects{};
  std::shared_ptr<CommandDispatcher> Dispatcher{};  // required
  logging::Logger Logger{};
  // Replies are recorded on this many threads of the router's own; each
  // lane stores the replies it holds at once in one commit, and the lanes'
  // commits overlap. The replies to one command always take the same lane,
  // in the order they arrived. 0 or 1: each reply is handled on the
  // subscription's thread, in a commit of its own. So is a reply to the
  // only command in flight whose lane holds nothing: no other reply waits
  // for that thread, and the lane is not woken for it.
  size_t Lanes = 4;
  LateReplyFunc LateReply{};  // optional
};

class ResponseRouter {
 public:
  ~ResponseRouter();
  ResponseRouter(const ResponseRouter&) = delete;
  ResponseRouter& operator=(const ResponseRouter&) = delete;

  // Subscribes to every agent's response subject. A failed Start may be
  // tried again; a started router does nothing.
  Status Start(const Context& ctx);
  // Unsubscribes and closes every waiter, present and future. Always Ok.
  Status Stop();

  // A waiter for the reply to command_id from agent_id, and the function
  // that removes it again (only while it is still this waiter).
  // correlation_id (may be empty) is the one of the call the command runs
  // for: the records logged for its reply carry it.
  std::pair<std::shared_ptr<ResponseWaiter>, std::function<void()>> Register(
      const std::string& command_id, const std::string& agent_id,
      std::string correlation_id = "");

  // The same without a queue: on_reply is called once with the first reply
  // from agent_id, or with kErrChannelClosed when the router stops (at once
  // when it has stopped already), unless the returned function removed it
  // first. It runs on the thread that handles the reply (or the stopping
  // one) with no lock held, and must not block. A reply reaches it inside
  // the reply's commit (ReplyCommit::Current()): what it writes through
  // that commit is stored with the command's result, and what must follow
  // the commit it queues there.
  using ReplyFunc = std::function<void(Result<AgentResponsePayload>)>;
  std::function<void()> OnReply(const std::string& command_id, const std::string& agent_id,
                                ReplyFunc on_reply, std::string correlation_id = "");

  // The handler of the response subscription; always Ok. The reply's
  // writes (the command's result, its audit entry, what the waiter stores
  // with them) commit once; a queue waiter hears the reply after that
  // commit.
  Status Handle(const Context& ctx, std::string_view subject, const envelope::Envelope& env);

  // Waiters currently filed.
  size_t Waiters() const;

 private:
  friend Result<std::unique_ptr<ResponseRouter>> NewResponseRouter(ResponseRouterConfig cfg);
  explicit ResponseRouter(ResponseRouterConfig cfg);

  // A queue (waiter) or a callback (on_reply), never both.
  struct Entry {
    std::shared_ptr<ResponseWaiter> waiter;
    std::string agent_id;
    std::shared_ptr<ReplyFunc> on_reply{};
    std::string correlation_id{};
  };

  // One reply on its way from the subscription to a lane.
  struct Delivery {
    std::string subject;
    envelope::Envelope env;
  };
  using Lane = Channel<Delivery>;

  std::string agentOf(std::string_view subject) const;
  // Handles one reply inside the open commit rc.
  void handleOne(class ReplyCommit& rc, const Context& ctx, std::string_view subject,
                 const envelope::Envelope& env);
  // Hands a reply to its lane, or handles it here when there are none or
  // they are closing.
  Status route(const Context& ctx, std::string_view subject, const envelope::Envelope& env);
  void startLanes();
  // Closes the lanes and waits until every queued reply was handled.
  void drainLanes();

  const std::shared_ptr<nats::Subscriber> subscriber_;
  const std::shared_ptr<const nats::Subjects> subjects_;
  const std::shared_ptr<CommandDispatcher> dispatcher_;
  const logging::Logger log_;
  const LateReplyFunc late_reply_;
  const size_t lane_count_;

  // Written only by Start (before subscribing) and drainLanes (after
  // unsubscribing); guarded by lanes_mu_ for Stop racing a failed Start.
  std::mutex lanes_mu_;
  std::vector<std::shared_ptr<Lane>> lanes_;
  std::vector<std::thread> lane_threads_;

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> waiters_;
  std::unique_ptr<nats::Subscription> sub_;
  bool started_ = false;
  bool closed_ = false;
};

// "controlplane: ResponseRouter requires a CommandDispatcher" (also for a
// missing subscriber or subjects, named in the same way).
Result<std::unique_ptr<ResponseRouter>> NewResponseRouter(ResponseRouterConfig cfg);

}  // namespace qmhub::controlplane
