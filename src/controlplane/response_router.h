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
// subscribing and unsubscribing.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

struct ResponseRouterConfig {
  std::shared_ptr<nats::Subscriber> Subscriber{};
  std::shared_ptr<const nats::Subjects> Subjects{};
  std::shared_ptr<CommandDispatcher> Dispatcher{};  // required
  logging::Logger Logger{};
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
  std::pair<std::shared_ptr<ResponseWaiter>, std::function<void()>> Register(
      const std::string& command_id, const std::string& agent_id);

  // The handler of the response subscription; always Ok.
  Status Handle(const Context& ctx, std::string_view subject, const envelope::Envelope& env);

  // Waiters currently filed.
  size_t Waiters() const;

 private:
  friend Result<std::unique_ptr<ResponseRouter>> NewResponseRouter(ResponseRouterConfig cfg);
  explicit ResponseRouter(ResponseRouterConfig cfg);

  struct Entry {
    std::shared_ptr<ResponseWaiter> waiter;
    std::string agent_id;
  };

  std::string agentOf(std::string_view subject) const;

  const std::shared_ptr<nats::Subscriber> subscriber_;
  const std::shared_ptr<const nats::Subjects> subjects_;
  const std::shared_ptr<CommandDispatcher> dispatcher_;
  const logging::Logger log_;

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
