/*
 * Builds errors as trees of shared, immutable nodes: copying an Error shares its node, and an
 * empty Error has none. Wrapping and joining compose the whole message up front and keep the
 * originals as causes. The identity search walks those causes depth first, so a sentinel stays
 * reachable however deep it lies.
 */
#include "kit/error.h"

namespace qmhub {

struct Error::Node {
  std::string message;
  const Sentinel* sentinel = nullptr;
  std::vector<Error> causes;
};

namespace {
// Accessors return references, so an Error without a node needs a value that outlives the call.
const std::string& emptyString() {
  static const std::string s;
  return s;
}
const std::vector<Error>& emptyCauses() {
  static const std::vector<Error> v;
  return v;
}
}  // namespace

Error::Error(std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), nullptr, {}})) {}

Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<Node>(Node{sentinel.text(), &sentinel, {}})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(std::make_shared<Node>(Node{std::move(message), nullptr, std::move(causes)})) {}

const std::string& Error::message() const { return node_ ? node_->message : emptyString(); }

const Sentinel* Error::sentinel() const { return node_ ? node_->sentinel : nullptr; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : emptyCauses(); }

Error Error::Unwrap() const {
  const auto& c = causes();
  return c.empty() ? Error() : c.front();
}

bool Is(const Error& err, const Sentinel& target) {
  if (err.empty()) return false;
  if (err.sentinel() == &target) return true;
  for (const auto& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  std::vector<Error> causes;
  // Must follow the use of its message: the move leaves cause empty.
  causes.push_back(std::move(cause));
  return Error(std::move(msg), std::move(causes));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string msg;
  for (auto& e : errs) {
    if (e.empty()) continue;
    // Tests kept rather than the position, so skipped errors leave no blank line: empty, "a", "b"
    // gives "a\nb".
    if (!kept.empty()) msg += '\n';
    msg += e.message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error(std::move(msg), std::move(kept));
}

}  // namespace qmhub
