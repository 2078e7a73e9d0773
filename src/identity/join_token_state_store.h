#pragma once

// StateJoinTokenStore keeps join tokens in the state store's join_tokens
// table through its narrow JoinTokenStore interface. It holds no lock and no
// copy of its own: the database's conditional update keeps the use count
// within MaxUses, also across servers sharing one database.

#include <memory>

#include "identity/join_token.h"
#include "kit/error.h"
#include "state/store.h"

namespace qmhub::identity {

class StateJoinTokenStore final : public JoinTokenStore {
 public:
  Result<int64_t> Cleanup(const Context& ctx, const Time& now) override;
  Status Create(const Context& ctx, const JoinToken& token) override;
  Status Delete(const Context& ctx, std::string_view id) override;
  Result<JoinToken> Get(const Context& ctx, std::string_view id) override;
  // Newest CreatedAt first (the state store's order).
  Result<std::vector<JoinToken>> List(const Context& ctx,
                                      const ListJoinTokensFilter& filter) override;
  Result<JoinToken> Lookup(const Context& ctx, std::string_view prefix) override;
  // When the store changes no row, the record is read again to tell an
  // unknown token (kErrJoinTokenNotFound) from a spent one
  // (kErrJoinTokenExhausted).
  Status MarkUsed(const Context& ctx, std::string_view id, const Time& used_at) override;

 private:
  friend Result<std::unique_ptr<StateJoinTokenStore>> NewStateJoinTokenStore(
      std::shared_ptr<state::JoinTokenStore> store);
  explicit StateJoinTokenStore(std::shared_ptr<state::JoinTokenStore> store)
      : store_(std::move(store)) {}

  const std::shared_ptr<state::JoinTokenStore> store_;
};

// store is required ("...: state.JoinTokenStore is required", wrapping
// kErrInvalidProvider).
Result<std::unique_ptr<StateJoinTokenStore>> NewStateJoinTokenStore(
    std::shared_ptr<state::JoinTokenStore> store);

}  // namespace qmhub::identity
