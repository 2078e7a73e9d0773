#pragma once

// One commit for everything an agent's answer makes the server write: the
// command's result, its audit entry and, for a command of a batch, the
// agent's batch result, its count and the batch's end. The response router
// opens one around the handling of the answers it takes at once; while it
// is open on a thread, the code that the answer reaches on that thread
// (the dispatcher, the batch executor's callbacks, the batch dispatcher)
// writes through Bind and leaves what must follow the commit (telling a
// caller, starting the next agent of a batch) to After.
//
//   ReplyCommit rc(store->NewCommitScope());   // open on this thread
//   dispatcher->RecordResult(rc.Bind(ctx), ...);
//   ... ReplyCommit::Current()->After([](const Status& committed) { ... });
//   rc.Finish();                                 // commit, then the afters
//
// Without a scope (a store that cannot group writes) Bind gives ctx
// unchanged, every write commits on its own, and the afters run at Finish
// with success. What is queued with After runs once, in order, on the
// thread that calls Finish, after the current one is closed: an after may
// write again (on its own commits) or open a commit of its own.

#include <functional>
#include <memory>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::dbutil {
class CommitScope;
}  // namespace qmhub::dbutil

namespace qmhub::controlplane {

class ReplyCommit {
 public:
  explicit ReplyCommit(std::unique_ptr<dbutil::CommitScope> scope);
  // Finishes it when Finish was not called.
  ~ReplyCommit();
  ReplyCommit(const ReplyCommit&) = delete;
  ReplyCommit& operator=(const ReplyCommit&) = delete;

  // The one open on this thread, or none.
  static ReplyCommit* Current();

  // ctx carrying the scope, so that the store's writes of ctx join it.
  Context Bind(const Context& ctx) const;
  // Whether writes go into one commit here (a scope exists).
  bool Grouped() const { return scope_ != nullptr; }
  // Queued to run after the commit with its outcome.
  void After(std::function<void(const Status& committed)> fn);
  // Commits, closes, and runs the afters (each at most once). The commit's
  // outcome.
  Status Finish();

 private:
  std::unique_ptr<dbutil::CommitScope> scope_;
  std::vector<std::function<void(const Status&)>> after_;
  ReplyCommit* previous_ = nullptr;
  bool open_ = true;
};

}  // namespace qmhub::controlplane
