/*
 * Groups database writes made on one thread into a shared commit and runs queued callbacks once
 * its outcome is known. Constructing either type makes it the thread's current one and remembers
 * the one before, so nested objects form a stack that must be unwound in reverse order on the same
 * thread. Finish commits, restores the previous object and then runs the callbacks; the
 * destructors call it too, dropping the status.
 */
#include "controlplane/reply_commit.h"

#include <utility>

#include "dbutil/db.h"

namespace qmhub::controlplane {

namespace {
thread_local ReplyCommit* current_reply_commit = nullptr;
thread_local DispatchCommit* current_dispatch_commit = nullptr;
}  // namespace

ReplyCommit::ReplyCommit(std::unique_ptr<dbutil::CommitScope> scope)
    : scope_(std::move(scope)), previous_(current_reply_commit) {
  current_reply_commit = this;
}

ReplyCommit::~ReplyCommit() { (void)Finish(); }

ReplyCommit* ReplyCommit::Current() { return current_reply_commit; }

Context ReplyCommit::Bind(const Context& ctx) const {
  return scope_ ? scope_->Bind(ctx) : ctx;
}

void ReplyCommit::After(std::function<void(const Status&)> fn) {
  if (fn) after_.push_back(std::move(fn));
}

Status ReplyCommit::Finish() {
  if (!open_) return Ok();
  // Cleared before the commit, so a repeated Finish, such as the destructor's, returns Ok and runs
  // nothing twice.
  open_ = false;
  Status committed = scope_ ? scope_->Commit() : Status(Ok());
  // Restored before the callbacks run, so one that calls Current() gets the enclosing commit, not
  // this finished one.
  if (current_reply_commit == this) current_reply_commit = previous_;
  // An after may queue more afters on a commit of its own; these are ours.
  auto afters = std::move(after_);
  after_.clear();
  for (auto& fn : afters) fn(committed);
  return committed;
}

DispatchCommit::DispatchCommit(Together together, dbutil::DeferredFlush& flush)
    : together_(std::move(together)), flush_(flush), previous_(current_dispatch_commit) {
  current_dispatch_commit = this;
}

DispatchCommit::~DispatchCommit() { (void)Finish(Context::Background()); }

DispatchCommit* DispatchCommit::Current() { return current_dispatch_commit; }

void DispatchCommit::First(Write w) {
  if (w) first_.push_back(std::move(w));
}

// Runs at most once: a later call returns the stored outcome and does not run its own write. The
// queued writes go first, in order, then own; the first failure stops the rest, so with A and B
// queued and B failing, own never runs.
Status DispatchCommit::Commit(const Context& ctx, const Write& own) {
  if (outcome_) return *outcome_;
  auto writes = std::move(first_);
  first_.clear();
  const Write all = [&](const Context& in) -> Status {
    for (const auto& w : writes) {
      if (auto st = w(in); !st) return st;
    }
    if (own) return own(in);
    return Ok();
  };
  // Returns at the commit; the flush is due later.
  const Context later = flush_.Bind(ctx);
  outcome_ = together_ ? together_(later, all) : all(later);
  return *outcome_;
}

void DispatchCommit::After(std::function<void(const Status&)> fn) {
  if (!fn) return;
  // Once finished, the callback runs at once with the stored outcome; between Commit and Finish it
  // is still queued.
  if (!open_) {
    fn(outcome_.value_or(Ok()));
    return;
  }
  after_.push_back(std::move(fn));
}

Status DispatchCommit::Finish(const Context& ctx) {
  if (!open_) return outcome_.value_or(Ok());
  // The empty Write adds nothing of its own: this commits writes still queued by First, or fetches
  // the outcome if Commit has already run.
  Status committed = Commit(ctx, Write());
  open_ = false;
  if (current_dispatch_commit == this) current_dispatch_commit = previous_;
  auto afters = std::move(after_);
  after_.clear();
  for (auto& fn : afters) fn(committed);
  return committed;
}

}  // namespace qmhub::controlplane
