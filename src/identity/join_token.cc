/*
 * Mints and checks the parts of join tokens and keeps token records in process memory. The free
 * functions supply random text, salts, hashes, selectors and the check that Create runs before it
 * takes the lock. The store indexes one shared record by ID and by prefix, and mu_ guards both
 * maps and the records they point to. Reads take the lock shared and answer copies; Create,
 * MarkUsed, Delete and Cleanup take it exclusively, so the two indexes change together.
 */
#include "identity/join_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>

#include "identity/errors.h"
#include "kit/ids.h"
#include "kit/text.h"

namespace qmhub::identity {

namespace {

// The order sets which character a byte maps to; the length must stay 62 to match the modulus and
// the cut-off of 248 in randomBase62.
constexpr std::string_view kBase62 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Conditions combine with AND, and an unset filter field accepts any record.
bool passes(const JoinToken& t, const ListJoinTokensFilter& f) {
  if (!f.AgentID.empty() && t.AgentID != f.AgentID) return false;
  if (f.Unused && !(t.MaxUses <= 0 || t.UsedCount < t.MaxUses)) return false;
  // Strict comparison: a token expiring exactly at UnexpiredAt is left out, which matches Cleanup
  // removing it at that instant.
  if (!f.UnexpiredAt.IsZero() && !t.ExpiresAt.After(f.UnexpiredAt)) return false;
  return true;
}

// Stored records never carry the plain token.
JoinToken storedCopy(const JoinToken& t) {
  JoinToken out = t;
  out.Token.clear();
  return out;
}

}  // namespace

Result<std::string> randomBase62(int n) {
  if (n <= 0) return Unexpected(Errorf("identity: randomBase62 n must be > 0, got {}", n));
  std::string out;
  out.reserve(static_cast<size_t>(n));
  // Rejection sampling keeps every character equally likely: bytes from 248
  // (4 * 62) up are drawn again.
  while (out.size() < static_cast<size_t>(n)) {
    // Asks for 8 bytes more than are missing, so rejected bytes seldom force another round: for n
    // = 40 the first draw is 48 bytes. If more than 8 are rejected, the loop draws again for the
    // rest.
    auto bytes = RandomBytes(static_cast<size_t>(n) - out.size() + 8);
    if (!bytes) return Unexpected(Errorf("identity: random source: {}", bytes.error()));
    for (unsigned char b : *bytes) {
      if (b >= 248) continue;
      // Four byte values lead to each character: 0, 62, 124 and 186 all give '0', and 247 gives
      // index 61, 'z'.
      out += kBase62[b % 62];
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

Result<std::string> randomSalt() {
  auto salt = RandomBytes(kJoinTokenSaltLength);
  if (!salt) return Unexpected(Errorf("identity: random salt: {}", salt.error()));
  return salt;
}

// Salt goes in before token with no separator. Order and digest are part of what is stored, so
// changing either would stop existing hashes from matching.
std::string saltedHash(std::string_view salt, std::string_view token) {
  std::string out(32, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
            EVP_DigestUpdate(ctx, token.data(), token.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &n) == 1;
  EVP_MD_CTX_free(ctx);
  // SHA-256 of memory does not fail short of allocation failure; an empty
  // answer then never equals a stored 32-byte hash.
  if (!ok) return {};
  return out;
}

std::vector<std::string> buildSelectors(const JoinToken& token) {
  std::vector<std::string> out;
  out.reserve(2 + token.Metadata.size());
  out.push_back("join_token:" + token.Prefix);
  out.push_back("agent:" + token.AgentID);
  for (const auto& [key, value] : token.Metadata) out.push_back(key + ":" + value);
  // Sorting makes the result independent of the order of insertion above; equal entries are kept.
  std::sort(out.begin(), out.end());
  return out;
}

Status validateJoinTokenForCreate(const JoinToken& token) {
  // The chain stops at the first missing field, so the error names one field even when several are
  // empty.
  const char* missing = token.ID.empty()           ? "ID"
                        : token.Prefix.empty()     ? "Prefix"
                        : token.Hash.empty()       ? "Hash"
                        : token.Salt.empty()       ? "Salt"
                        : token.ExpiresAt.IsZero() ? "ExpiresAt"
                                                   : nullptr;
  if (missing != nullptr) {
    return Unexpected(Errorf("{}: {} is required", kErrInvalidJoinToken, missing));
  }
  if (token.MaxUses <= 0)
    return Unexpected(Errorf("{}: MaxUses must be > 0", kErrInvalidJoinToken));
  return Ok();
}

// Unequal lengths return early, which reveals only the length. Equal lengths go through
// CRYPTO_memcmp, whose running time does not depend on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- InMemoryJoinTokenStore ----

Status InMemoryJoinTokenStore::Create(const Context&, const JoinToken& token) {
  if (auto st = validateJoinTokenForCreate(token); !st) return st;
  std::unique_lock lock(mu_);
  // Both keys are checked before either map is touched, so a refused Create leaves the store
  // unchanged.
  if (by_id_.contains(token.ID)) {
    return Unexpected(Errorf("{}: id={}", kErrJoinTokenExists, Quote(token.ID)));
  }
  if (by_prefix_.contains(token.Prefix)) {
    return Unexpected(Errorf("{}: prefix={}", kErrJoinTokenExists, Quote(token.Prefix)));
  }
  // One record goes into both maps, so a use counted through by_id_ also shows in Lookup.
  auto record = std::make_shared<JoinToken>(storedCopy(token));
  by_id_.emplace(record->ID, record);
  by_prefix_.emplace(record->Prefix, record);
  return Ok();
}

Result<JoinToken> InMemoryJoinTokenStore::Get(const Context&, std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) {
    return Unexpected(Errorf("{}: id={}", kErrJoinTokenNotFound, QuoteInput(id)));
  }
  // Returned by value while the lock is held; the caller's copy does not follow later MarkUsed
  // calls.
  return *it->second;
}

Result<JoinToken> InMemoryJoinTokenStore::Lookup(const Context&, std::string_view prefix) {
  std::shared_lock lock(mu_);
  auto it = by_prefix_.find(prefix);
  if (it == by_prefix_.end()) {
    return Unexpected(Errorf("{}: prefix={}", kErrJoinTokenNotFound, QuoteInput(prefix)));
  }
  return *it->second;
}

Result<std::vector<JoinToken>> InMemoryJoinTokenStore::List(const Context&,
                                                            const ListJoinTokensFilter& filter) {
  std::vector<JoinToken> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, record] : by_id_) {
      if (passes(*record, filter)) out.push_back(*record);
    }
  }
  // Sorting works on the copies after the lock is released. The ID breaks ties, so tokens created
  // at the same instant keep a stable order.
  std::sort(out.begin(), out.end(), [](const JoinToken& a, const JoinToken& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  return out;
}

Status InMemoryJoinTokenStore::MarkUsed(const Context&, std::string_view id, const Time& used_at) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) {
    return Unexpected(Errorf("{}: id={}", kErrJoinTokenNotFound, QuoteInput(id)));
  }
  JoinToken& record = *it->second;
  // Check and increment share one exclusive lock. With MaxUses 1 and two callers, the first raises
  // UsedCount to 1 and the second finds 1 >= 1 and is refused. Expiry is not looked at here.
  if (record.MaxUses > 0 && record.UsedCount >= record.MaxUses) {
    return Unexpected(Errorf("{}: id={}", kErrJoinTokenExhausted, QuoteInput(id)));
  }
  ++record.UsedCount;
  record.UsedAt = used_at;
  return Ok();
}

Status InMemoryJoinTokenStore::Delete(const Context&, std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) {
    return Unexpected(Errorf("{}: id={}", kErrJoinTokenNotFound, QuoteInput(id)));
  }
  // The prefix entry goes first because its key is read through the iterator that the next line
  // invalidates.
  by_prefix_.erase(it->second->Prefix);
  by_id_.erase(it);
  return Ok();
}

Result<int64_t> InMemoryJoinTokenStore::Cleanup(const Context&, const Time& now) {
  std::unique_lock lock(mu_);
  int64_t removed = 0;
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    // A token whose ExpiresAt equals now counts as expired and is removed.
    if (!it->second->ExpiresAt.After(now)) {
      by_prefix_.erase(it->second->Prefix);
      // erase answers the next iterator, so the loop advances only in the other branch.
      it = by_id_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace qmhub::identity
