#pragma once

// A small in-memory state::JoinTokenStore that keeps the state store's
// contract for the join-token table: unique id and prefix (a duplicate
// wraps state::kErrDuplicateRecord), kErrNotFound from reads, a conditional
// use count that changes nothing once max_uses is reached, newest-first
// listings and deletion of rows expiring at or before a time. It stands in
// for the SQL bodies where those are not available, and can be told to
// fail an operation.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "kit/text.h"
#include "state/store.h"

namespace qmhub::identity::testing {

class FakeStateJoinTokens : public state::JoinTokenStore {
 public:
  Status CreateJoinToken(const Context&, const state::JoinTokenRecord* r) override {
    if (r == nullptr) return Unexpected(Error("state: CreateJoinToken: nil record"));
    if (r->ID.empty() || r->Prefix.empty() || r->Hash.empty() || r->Salt.empty() ||
        r->ExpiresAt.IsZero() || r->MaxUses <= 0) {
      return Unexpected(Error("state: CreateJoinToken: invalid record"));
    }
    std::lock_guard lock(mu_);
    for (const auto& [id, row] : rows_) {
      if (id == r->ID || row.Prefix == r->Prefix) {
        return Unexpected(Errorf("state: CreateJoinToken: {}", state::kErrDuplicateRecord));
      }
    }
    state::JoinTokenRecord row = *r;
    if (!row.Metadata) row.Metadata = state::StringMap{};
    rows_[row.ID] = row;
    return Ok();
  }

  Result<int64_t> DeleteExpiredJoinTokens(const Context&, Time now) override {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (!it->second.ExpiresAt.After(now)) {
        it = rows_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  Status DeleteJoinToken(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    if (rows_.erase(std::string(id)) == 0) return Unexpected(Error(state::kErrNotFound));
    return Ok();
  }

  Result<state::JoinTokenRecord> GetJoinToken(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    if (get_fails) return Unexpected(Error("state: GetJoinToken: connection lost"));
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) return Unexpected(Error(state::kErrNotFound));
    return it->second;
  }

  Result<std::vector<state::JoinTokenRecord>> ListJoinTokens(
      const Context&, const state::JoinTokenFilter& f) override {
    std::lock_guard lock(mu_);
    std::vector<state::JoinTokenRecord> out;
    for (const auto& [id, row] : rows_) {
      if (!f.AgentID.empty() && row.AgentID != f.AgentID) continue;
      if (f.Unused && row.UsedCount >= row.MaxUses) continue;
      if (!f.UnexpiredAt.IsZero() && !row.ExpiresAt.After(f.UnexpiredAt)) continue;
      out.push_back(row);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
    return out;
  }

  Result<state::JoinTokenRecord> LookupJoinTokenByPrefix(const Context&,
                                                         std::string_view prefix) override {
    std::lock_guard lock(mu_);
    for (const auto& [id, row] : rows_) {
      if (row.Prefix == prefix) return row;
    }
    return Unexpected(Error(state::kErrNotFound));
  }

  Status MarkJoinTokenUsed(const Context&, std::string_view id, Time used_at) override {
    std::lock_guard lock(mu_);
    if (mark_used_override) return mark_used_override();
    auto it = rows_.find(std::string(id));
    if (it == rows_.end() || it->second.UsedCount >= it->second.MaxUses) {
      return Unexpected(Error(state::kErrNotFound));
    }
    ++it->second.UsedCount;
    it->second.UsedAt = used_at;
    return Ok();
  }

  // Every stored row, as the table holds it.
  std::vector<state::JoinTokenRecord> Rows() {
    std::lock_guard lock(mu_);
    std::vector<state::JoinTokenRecord> out;
    for (const auto& [id, row] : rows_) out.push_back(row);
    return out;
  }

  // Fault injection, set before use.
  std::function<Status()> mark_used_override;
  bool get_fails = false;

 private:
  std::mutex mu_;
  std::map<std::string, state::JoinTokenRecord> rows_;
};

}  // namespace qmhub::identity::testing
