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
#include <optional>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::dbutil {
class CommitScope;
class DeferredFlush;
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

// One commit for what a batch of one writes before its command goes out:
// the batch job and the command, both stored running. The batch dispatcher
// opens one on the caller's thread around the start of its one agent and
// queues the job's write in it (First); the command dispatcher, dispatching
// on that thread, makes those writes and the command's own as one write of
// the store (Commit) just before the publish, leaving its flush to disk to
// the caller's DeferredFlush, which the caller waits for before it names the
// batch to anyone. When no dispatch took it (the agent is unknown, the
// executor does not dispatch), Finish makes the queued writes itself. What
// must follow the job's commit (an outcome recorded against the job) is
// queued with After.
//
//   dbutil::DeferredFlush flush;
//   DispatchCommit dc(together, flush);
//   dc.First([&](const Context& c) { return store->CreateBatchJob(c, &job); });
//   ... dispatcher->Dispatch(ctx, req) ...   // on this thread
//   Status stored = dc.Finish(ctx);           // then flush.Wait()
class DispatchCommit {
 public:
  using Write = std::function<Status(const Context& ctx)>;
  // Runs its function with a context whose store writes are one write
  // (state::BatchJobStore::WriteTogether).
  using Together = std::function<Status(const Context& ctx, const Write& fn)>;

  // together may be empty: each write then commits on its own.
  DispatchCommit(Together together, dbutil::DeferredFlush& flush);
  // Finishes it when Finish was not called.
  ~DispatchCommit();
  DispatchCommit(const DispatchCommit&) = delete;
  DispatchCommit& operator=(const DispatchCommit&) = delete;

  // The one open on this thread (until Finish), or none.
  static DispatchCommit* Current();
  // Whether Commit has run (the dispatch took it, or Finish did).
  bool Done() const { return outcome_.has_value(); }

  // Queues a write that goes first into the commit.
  void First(Write w);
  // Makes the queued writes and then own (may be empty) as one write whose
  // flush is left to the DeferredFlush; a failing one undoes them all.
  // Once: a second call (or Finish after it) gives the first outcome and
  // writes nothing.
  Status Commit(const Context& ctx, const Write& own);
  // Queued to run after the commit with its outcome (at once when it is
  // closed already).
  void After(std::function<void(const Status& committed)> fn);
  // Commits what is still queued (nothing: Ok), closes, and runs the afters.
  // The commit's outcome.
  Status Finish(const Context& ctx);

 private:
  Together together_;
  dbutil::DeferredFlush& flush_;
  std::vector<Write> first_;
  std::vector<std::function<void(const Status&)>> after_;
  std::optional<Status> outcome_;
  DispatchCommit* previous_ = nullptr;
  bool open_ = true;
};

}  // namespace qmhub::controlplane
