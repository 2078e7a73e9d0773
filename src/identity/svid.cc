/*
 * Decides when an SVID is due for renewal and builds X.509 SVIDs from an ID, a chain and a key
 * after checking them against each other. NewX509SVID makes its checks before it fills in the
 * result, so a caller gets either a complete SVID or the first error. The issue and expiry times
 * come from the leaf, not from the caller.
 */
#include "identity/svid.h"

#include "identity/errors.h"
#include "kit/text.h"

namespace qmhub::identity {

bool PastHalfLife(const Time& issued_at, const Time& expires_at, const Time& now) {
  Duration lifetime = expires_at.Sub(issued_at);
  if (lifetime <= Duration::zero()) return true;
  Duration elapsed = now.Sub(issued_at);
  if (elapsed < Duration::zero()) return false;
  // 2 * elapsed >= lifetime, without doubling (which could overflow).
  Duration half_up = lifetime / 2 + lifetime % 2;
  // A lifetime of 5 units gives half_up 2 + 1 = 3: at 2 elapsed the answer is false (4 < 5), at 3
  // it is true (6 >= 5).
  return elapsed >= half_up;
}

bool X509SVID::Equal(const X509SVID& other) const {
  return id_ == other.id_ && issued_at_ == other.issued_at_ && expires_at_ == other.expires_at_ &&
         hint_ == other.hint_;
}

Result<X509SVID> NewX509SVID(const SPIFFEID& id, const std::vector<Certificate>& chain,
                             const PrivateKey& key, std::string hint) {
  if (id.IsZero()) return Unexpected(Errorf("{}: SPIFFE ID is required", kErrInvalidX509SVID));
  if (chain.empty()) return Unexpected(Errorf("{}: chain is empty", kErrInvalidX509SVID));
  // An empty entry anywhere is refused, so code that later walks the chain, such as
  // certificateFrom, need not test for one.
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!chain[i]) return Unexpected(Errorf("{}: chain[{}] is nil", kErrInvalidX509SVID, i));
  }
  const Certificate& leaf = chain.front();
  std::vector<std::string> uris = leaf.URIs();
  if (uris.size() != 1) {
    return Unexpected(Errorf("{}: leaf must carry exactly one URI SAN, got {}", kErrInvalidX509SVID,
                             uris.size()));
  }
  auto parsed = ParseSPIFFEID(uris.front());
  if (!parsed) {
    return Unexpected(Errorf("{}: leaf URI SAN {}: {}", kErrInvalidX509SVID, Quote(uris.front()),
                             parsed.error().message()));
  }
  if (!parsed->Equal(id)) {
    return Unexpected(Errorf("{}: leaf URI SAN {} does not match id {}", kErrInvalidX509SVID,
                             Quote(uris.front()), Quote(id.String())));
  }
  if (!key) return Unexpected(Errorf("{}: private key is required", kErrInvalidX509SVID));
  // A key that does not belong to the leaf would otherwise show up only later, when a handshake
  // has to prove possession of it.
  if (!key.Public().Equal(leaf.PublicKey())) {
    return Unexpected(Errorf("{}: private key's public half does not match leaf certificate",
                             kErrInvalidX509SVID));
  }
  Time not_before = leaf.NotBefore();
  Time not_after = leaf.NotAfter();
  // Equal times pass; PastHalfLife then answers true at once for the zero lifetime.
  if (not_after.Before(not_before)) {
    return Unexpected(Errorf("{}: leaf NotAfter {} is before NotBefore {}", kErrInvalidX509SVID,
                             FormatDisplay(not_after), FormatDisplay(not_before)));
  }
  X509SVID out;
  out.id_ = id;
  out.chain_ = chain;
  out.key_ = key;
  out.issued_at_ = not_before;
  out.expires_at_ = not_after;
  out.hint_ = std::move(hint);
  return out;
}

}  // namespace qmhub::identity
