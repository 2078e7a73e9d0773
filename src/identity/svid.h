#pragma once

// X.509-SVIDs: a leaf certificate chain (leaf first, as the certificate
// authority issues it: [leaf, signing CA]) with the leaf's private key,
// proving one SPIFFE ID. Values are immutable once built by NewX509SVID and
// hand out copies of their chain.
//
//   auto issued = ca->IssueCertificate(req);
//   auto svid = NewX509SVID(req.ID, issued->Chain, key, "agent enrolment");
//   if (svid->ShouldRotate(Time::Now())) ...   // past half of its life
//
// Every error of NewX509SVID wraps kErrInvalidX509SVID.

#include <string>
#include <vector>

#include "identity/crypto.h"
#include "identity/spiffe_id.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::identity {

// The half-life rule of both SVID kinds: true when the lifetime is not
// positive, else when now is at or after issued_at and at least half of the
// lifetime has passed. A time before issued_at gives false.
bool PastHalfLife(const Time& issued_at, const Time& expires_at, const Time& now);

class X509SVID {
 public:
  // The zero SVID (no ID, no chain).
  X509SVID() = default;

  identity::SPIFFEID SPIFFEID() const { return id_; }
  // The first certificate; none when the chain is empty.
  Certificate Leaf() const { return chain_.empty() ? Certificate() : chain_.front(); }
  // A new copy of the chain, leaf first.
  std::vector<Certificate> Chain() const { return chain_; }
  identity::PrivateKey PrivateKey() const { return key_; }
  // The leaf's NotBefore and NotAfter.
  Time IssuedAt() const { return issued_at_; }
  Time ExpiresAt() const { return expires_at_; }
  Duration Lifetime() const { return expires_at_ - issued_at_; }
  const std::string& Hint() const { return hint_; }
  bool IsZero() const { return id_.IsZero() && chain_.empty(); }

  // Same ID, issue and expiry instants and hint; chains and keys are not
  // compared.
  bool Equal(const X509SVID& other) const;
  // Expired from exactly its NotAfter on.
  bool Expired(const Time& now) const { return !now.Before(expires_at_); }
  bool ShouldRotate(const Time& now) const { return PastHalfLife(issued_at_, expires_at_, now); }

 private:
  friend Result<X509SVID> NewX509SVID(const identity::SPIFFEID& id,
                                      const std::vector<Certificate>& chain,
                                      const identity::PrivateKey& key, std::string hint);

  identity::SPIFFEID id_;
  std::vector<Certificate> chain_;
  identity::PrivateKey key_;
  Time issued_at_;
  Time expires_at_;
  std::string hint_;
};

// Checks that chain, key and ID belong together and builds the SVID: the
// leaf carries exactly one URI SAN, which is id; key's public half is the
// leaf's key; the leaf's validity is not reversed. The chain is not
// verified against any CA and the leaf's usages are not examined.
Result<X509SVID> NewX509SVID(const SPIFFEID& id, const std::vector<Certificate>& chain,
                             const PrivateKey& key, std::string hint = {});

}  // namespace qmhub::identity
