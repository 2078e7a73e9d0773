#pragma once

// Join tokens: short-lived bearer secrets with which an operator lets one
// named agent enrol. A token is the scheme prefix "qmhub-join-" followed by
// 40 base62 characters (51 in all). The plain token is handed out once, at
// minting; stores keep only the look-up prefix (its first 20 characters), a
// fresh 16-byte salt and SHA-256(salt || token).
//
// JoinTokenStore is the contract of the two stores: InMemoryJoinTokenStore
// (process memory, lost at restart) and StateJoinTokenStore (the state
// store's join_tokens table, join_token_state_store.h). Both re-check the
// remaining uses in MarkUsed, which is what keeps concurrent attestations
// within MaxUses.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::identity {

// The scheme prefix of every join token.
inline constexpr std::string_view kJoinTokenScheme = "qmhub-join-";
// Random characters after the scheme prefix.
inline constexpr size_t kJoinTokenBodyLength = 40;
// Length of the look-up prefix (the token's first characters).
inline constexpr size_t kJoinTokenPrefixLength = 20;
inline constexpr size_t kJoinTokenSaltLength = 16;

struct JoinToken {
  // Random version-4 UUID.
  std::string ID;
  // The plain token: set only in the record answered at minting, empty in
  // every stored or listed record.
  std::string Token;
  // SHA-256 over Salt then Token (32 bytes), and the 16-byte salt.
  std::string Hash;
  std::string Salt;
  // The token's first 20 characters; unique among stored tokens.
  std::string Prefix;
  // The agent the token is bound to.
  std::string AgentID;
  Duration TTL{0};
  Time CreatedAt;
  // CreatedAt + TTL; the token is expired from this instant on.
  Time ExpiresAt;
  // The last counted use.
  std::optional<Time> UsedAt;
  // Uses allowed (at least 1 at creation) and counted so far.
  int64_t MaxUses = 0;
  int64_t UsedCount = 0;
  // Operator labels; also turned into selectors.
  std::map<std::string, std::string> Metadata;
};

struct ListJoinTokensFilter {
  // Empty: any agent.
  std::string AgentID;
  // Only tokens with uses left.
  bool Unused = false;
  // Non-zero: only tokens whose ExpiresAt is after it.
  Time UnexpiredAt;
};

class JoinTokenStore {
 public:
  virtual ~JoinTokenStore() = default;
  // Removes the tokens whose ExpiresAt is at or before now; answers how many.
  virtual Result<int64_t> Cleanup(const Context& ctx, const Time& now) = 0;
  // Stores the record without its plain token.
  virtual Status Create(const Context& ctx, const JoinToken& token) = 0;
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  virtual Result<JoinToken> Get(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<JoinToken>> List(const Context& ctx,
                                              const ListJoinTokensFilter& filter) = 0;
  // By look-up prefix.
  virtual Result<JoinToken> Lookup(const Context& ctx, std::string_view prefix) = 0;
  // Counts one use at the time, only while uses remain (kErrJoinTokenExhausted
  // otherwise).
  virtual Status MarkUsed(const Context& ctx, std::string_view id, const Time& used_at) = 0;
};

// ---- helpers of minting and checking ----

// n characters drawn uniformly from 0-9A-Za-z with the system's
// cryptographic random source.
Result<std::string> randomBase62(int n);
// 16 fresh random bytes.
Result<std::string> randomSalt();
// SHA-256 over salt followed by token (32 bytes).
std::string saltedHash(std::string_view salt, std::string_view token);
// "join_token:<prefix>", "agent:<agent id>" and "<key>:<value>" per metadata
// entry, sorted in ascending byte order.
std::vector<std::string> buildSelectors(const JoinToken& token);
// What both stores check first in Create (errors wrap kErrInvalidJoinToken).
Status validateJoinTokenForCreate(const JoinToken& token);
// Byte equality in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// ---- the in-memory store ----

class InMemoryJoinTokenStore final : public JoinTokenStore {
 public:
  InMemoryJoinTokenStore() = default;

  Result<int64_t> Cleanup(const Context& ctx, const Time& now) override;
  Status Create(const Context& ctx, const JoinToken& token) override;
  Status Delete(const Context& ctx, std::string_view id) override;
  Result<JoinToken> Get(const Context& ctx, std::string_view id) override;
  // Oldest CreatedAt first, then by ID.
  Result<std::vector<JoinToken>> List(const Context& ctx,
                                      const ListJoinTokensFilter& filter) override;
  Result<JoinToken> Lookup(const Context& ctx, std::string_view prefix) override;
  // A MaxUses of 0 or below counts without limit.
  Status MarkUsed(const Context& ctx, std::string_view id, const Time& used_at) override;

 private:
  mutable std::shared_mutex mu_;
  // Both maps share each record.
  std::map<std::string, std::shared_ptr<JoinToken>, std::less<>> by_id_;
  std::map<std::string, std::shared_ptr<JoinToken>, std::less<>> by_prefix_;
};

}  // namespace qmhub::identity
