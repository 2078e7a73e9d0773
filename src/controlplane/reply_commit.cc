#include "controlplane/reply_commit.h"

#include <utility>

#include "dbutil/db.h"

namespace qmhub::controlplane {

namespace {
thread_local ReplyCommit* current_reply_commit = nullptr;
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

}  // namespace qmhub::controlplane
