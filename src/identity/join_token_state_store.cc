/*
 * Adapts the state store's join-token table to the JoinTokenStore contract. Each method makes its
 * database call, converts between JoinToken and the row type, and turns the state store's
 * not-found and duplicate errors into this package's fixed errors, so callers need not know which
 * store they hold. MarkUsed relies on the database call to enforce the limit and reads the row
 * afterwards only to explain a refusal.
 */
#include "identity/join_token_state_store.h"

#include "identity/errors.h"
#include "kit/text.h"

namespace qmhub::identity {

namespace {

// Consumes the row: its strings are moved out. Token stays empty, since rows hold no plain token.
JoinToken fromRecord(state::JoinTokenRecord&& r) {
  JoinToken t;
  t.ID = std::move(r.ID);
  t.Hash = std::move(r.Hash);
  t.Salt = std::move(r.Salt);
  t.Prefix = std::move(r.Prefix);
  t.AgentID = std::move(r.AgentID);
  t.TTL = r.TTL;
  t.CreatedAt = r.CreatedAt;
  t.ExpiresAt = r.ExpiresAt;
  // A zero time in the row means never used and becomes an empty optional; Create does the
  // reverse.
  if (!r.UsedAt.IsZero()) t.UsedAt = r.UsedAt;
  t.MaxUses = r.MaxUses;
  t.UsedCount = r.UsedCount;
  // A row without metadata leaves the map empty.
  if (r.Metadata) t.Metadata = std::move(*r.Metadata);
  return t;
}

// Not-found becomes kErrJoinTokenNotFound naming the key; other failures
// pass through wrapped.
Error readError(const Error& err, std::string_view key) {
  if (Is(err, state::kErrNotFound)) return Errorf("{}: {}", kErrJoinTokenNotFound, QuoteInput(key));
  return Errorf("state-backed: {}", err);
}

}  // namespace

Result<std::unique_ptr<StateJoinTokenStore>> NewStateJoinTokenStore(
    std::shared_ptr<state::JoinTokenStore> store) {
  // Checked once here, so the methods can use store_ without a null check.
  if (!store) {
    return Unexpected(Errorf("{}: state.JoinTokenStore is required", kErrInvalidProvider));
  }
  return std::unique_ptr<StateJoinTokenStore>(new StateJoinTokenStore(std::move(store)));
}

Status StateJoinTokenStore::Create(const Context& ctx, const JoinToken& token) {
  // Applies the same check as the in-memory store, before the database is reached.
  if (auto st = validateJoinTokenForCreate(token); !st) return st;
  // The plain token has no column.
  state::JoinTokenRecord r;
  r.ID = token.ID;
  r.Hash = token.Hash;
  r.Salt = token.Salt;
  r.Prefix = token.Prefix;
  r.AgentID = token.AgentID;
  r.TTL = token.TTL;
  r.CreatedAt = token.CreatedAt;
  r.ExpiresAt = token.ExpiresAt;
  r.UsedAt = token.UsedAt.value_or(Time());
  r.MaxUses = token.MaxUses;
  r.UsedCount = token.UsedCount;
  r.Metadata = token.Metadata;
  if (auto st = store_->CreateJoinToken(ctx, &r); !st) {
    // Uniqueness is left to the database: there is no look-up beforehand, which could race with
    // another server's insert.
    if (Is(st.error(), state::kErrDuplicateRecord)) {
      return Unexpected(Errorf("{}: {}", kErrJoinTokenExists, st.error().message()));
    }
    return Unexpected(Errorf("state-backed create: {}", st.error()));
  }
  return Ok();
}

Result<JoinToken> StateJoinTokenStore::Get(const Context& ctx, std::string_view id) {
  auto r = store_->GetJoinToken(ctx, id);
  if (!r) return Unexpected(readError(r.error(), id));
  return fromRecord(std::move(*r));
}

Result<JoinToken> StateJoinTokenStore::Lookup(const Context& ctx, std::string_view prefix) {
  auto r = store_->LookupJoinTokenByPrefix(ctx, prefix);
  if (!r) return Unexpected(readError(r.error(), prefix));
  return fromRecord(std::move(*r));
}

Result<std::vector<JoinToken>> StateJoinTokenStore::List(const Context& ctx,
                                                         const ListJoinTokensFilter& filter) {
  // Filtering happens in the state store; rows come back in its order and are not sorted again
  // here.
  state::JoinTokenFilter f;
  f.AgentID = filter.AgentID;
  f.Unused = filter.Unused;
  f.UnexpiredAt = filter.UnexpiredAt;
  auto rows = store_->ListJoinTokens(ctx, f);
  if (!rows) return Unexpected(Errorf("state-backed list: {}", rows.error()));
  std::vector<JoinToken> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(fromRecord(std::move(r)));
  return out;
}

Status StateJoinTokenStore::MarkUsed(const Context& ctx, std::string_view id, const Time& used_at) {
  // The use is counted in this single call. Reading the count first and writing it back would let
  // two servers both spend the last use.
  auto st = store_->MarkJoinTokenUsed(ctx, id, used_at);
  if (st) return Ok();
  if (!Is(st.error(), state::kErrNotFound)) {
    return Unexpected(Errorf("state-backed mark used: {}", st.error()));
  }
  // No row changed: an unknown token, or one whose uses are spent.
  auto r = store_->GetJoinToken(ctx, id);
  if (!r) {
    if (Is(r.error(), state::kErrNotFound)) {
      return Unexpected(Errorf("{}: id={}", kErrJoinTokenNotFound, QuoteInput(id)));
    }
    return Unexpected(Errorf("state-backed mark used (post-fail get): {}", r.error()));
  }
  // With MaxUses 3, a row at UsedCount 3 is reported as exhausted. A row at 2 falls through to the
  // error below: this read is separate from the update, so the two may see different states.
  if (r->UsedCount >= r->MaxUses) {
    return Unexpected(Errorf("{}: id={}", kErrJoinTokenExhausted, QuoteInput(id)));
  }
  return Unexpected(
      Error("state-backed mark used: UPDATE returned 0 rows but record not exhausted"));
}

Status StateJoinTokenStore::Delete(const Context& ctx, std::string_view id) {
  auto st = store_->DeleteJoinToken(ctx, id);
  // An unknown ID is an error, not a silent success, as in the in-memory store.
  if (!st) return Unexpected(readError(st.error(), id));
  return Ok();
}

Result<int64_t> StateJoinTokenStore::Cleanup(const Context& ctx, const Time& now) {
  auto n = store_->DeleteExpiredJoinTokens(ctx, now);
  if (!n) return Unexpected(Errorf("state-backed cleanup: {}", n.error()));
  return n;
}

}  // namespace qmhub::identity
