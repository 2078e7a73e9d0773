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
  open_ = false;
  Status committed = scope_ ? scope_->Commit() : Status(Ok());
  if (current_reply_commit == this) current_reply_commit = previous_;
  // An after may queue more afters on a commit of its own; these are ours.
  auto afters = std::move(after_);
  after_.clear();
  for (auto& fn : afters) fn(committed);
  return committed;
}

DispatchCommit::DispatchCommit(std::unique_ptr<dbutil::CommitScope> scope,
                               dbutil::DeferredFlush& flush)
    : scope_(std::move(scope)), flush_(flush), previous_(current_dispatch_commit) {
  current_dispatch_commit = this;
}

DispatchCommit::~DispatchCommit() { (void)Finish(Context::Background()); }

DispatchCommit* DispatchCommit::Current() { return current_dispatch_commit; }

void DispatchCommit::First(Write w) {
  if (w) first_.push_back(std::move(w));
}

Status DispatchCommit::Commit(const Context& ctx, const Write& own) {
  if (outcome_) return *outcome_;
  // The writes join the scope's one transaction and the flush is due
  // later; without a scope each commits on its own with its flush due
  // later too.
  const Context in = flush_.Bind(scope_ ? scope_->Bind(ctx) : ctx);
  Status st = Ok();
  auto writes = std::move(first_);
  first_.clear();
  for (const auto& w : writes) {
    if (st = w(in); !st) break;
  }
  if (st && own) st = own(in);
  if (scope_) {
    if (st) {
      st = scope_->CommitDeferred(flush_);
    } else {
      // Nothing of a failed commit is kept: the scope rolls back what it
      // holds (undoing after a failure: the first failure is the one
      // reported).
      scope_.reset();
    }
  }
  outcome_ = st;
  return st;
}

void DispatchCommit::After(std::function<void(const Status&)> fn) {
  if (!fn) return;
  if (!open_) {
    fn(outcome_.value_or(Ok()));
    return;
  }
  after_.push_back(std::move(fn));
}

Status DispatchCommit::Finish(const Context& ctx) {
  if (!open_) return outcome_.value_or(Ok());
  Status committed = Commit(ctx, Write());
  open_ = false;
  if (current_dispatch_commit == this) current_dispatch_commit = previous_;
  auto afters = std::move(after_);
  after_.clear();
  for (auto& fn : afters) fn(committed);
  return committed;
}

}  // namespace qmhub::controlplane
