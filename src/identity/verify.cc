#include "identity/verify.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "identity/openssl_util.h"
#include "identity/spiffe_id.h"

namespace qmhub::identity {

using namespace detail;

namespace {

using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// Every "CERTIFICATE" block of the text, in order.
Result<std::vector<Certificate>> parseChainPEM(std::string_view pem) {
  std::vector<Certificate> certs;
  BioPtr bio = MemBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();  // the end of the text (or trailing garbage)
      break;
    }
    std::string type(name);
    std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (type != "CERTIFICATE") continue;
    auto cert = Certificate::FromDER(der);
    if (!cert) return Unexpected(Errorf("identity: VerifyAgentCert: parse cert: {}", cert.error()));
    certs.push_back(std::move(*cert));
  }
  if (certs.empty()) return Unexpected(Error("identity: VerifyAgentCert: no certificate in chain"));
  return certs;
}

// Whether leaf chains to one of roots through intermediates at the time.
// The library's own time check treats a certificate as expired at its
// NotAfter instant; validity here includes both ends of the window, so the
// chain is built without time checks and every certificate on it is then
// checked against the window itself.
bool chainsAt(const Certificate& leaf, const std::vector<Certificate>& intermediates,
              const std::vector<Certificate>& roots, const Time& at) {
  if (roots.empty()) return false;
  StorePtr store(X509_STORE_new());
  CertStackPtr untrusted(sk_X509_new_null());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) {
    ERR_clear_error();
    return false;
  }
  for (const auto& root : roots) {
    if (X509_STORE_add_cert(store.get(), root.native()) != 1) ERR_clear_error();
  }
  for (const auto& cert : intermediates) {
    if (sk_X509_push(untrusted.get(), cert.native()) <= 0) {
      ERR_clear_error();
      return false;
    }
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.native(), untrusted.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Any authority of the bundle anchors a chain, self-signed or not; no
  // purpose is set, so no extended key usage is required.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  if (!ok) return false;

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* x = sk_X509_value(chain, i);
    Certificate cert;
    for (const auto* pool : {&roots, &intermediates}) {
      for (const auto& c : *pool) {
        if (c.native() == x) cert = c;
      }
    }
    if (x == leaf.native()) cert = leaf;
    if (!cert) {
      X509_up_ref(x);
      auto adopted = Certificate::Adopt(x);
      if (!adopted) return false;
      cert = *adopted;
    }
    if (at.Before(cert.NotBefore()) || at.After(cert.NotAfter())) return false;
  }
  return true;
}

}  // namespace

Result<AgentCertVerification> VerifyAgentCert(std::string_view chain_pem, const TrustBundle* bundle,
                                              std::string_view trust_domain, const Time& now) {
  if (bundle == nullptr) return Unexpected(Error("identity: VerifyAgentCert: nil trust bundle"));
  auto certs = parseChainPEM(chain_pem);
  if (!certs) return Unexpected(certs.error());
  const Certificate& leaf = certs->front();
  std::vector<Certificate> intermediates(certs->begin() + 1, certs->end());
  std::vector<Certificate> roots = bundle->X509Authorities();

  AgentCertVerification out;
  Time not_before = leaf.NotBefore();
  Time not_after = leaf.NotAfter();
  out.Expired = now.After(not_after);
  out.NotYetValid = now.Before(not_before);
  out.ExpiresAt = not_after;

  out.ChainValid = chainsAt(leaf, intermediates, roots, now);
  if (!out.ChainValid && (out.Expired || out.NotYetValid)) {
    Time midpoint = not_before + not_after.Sub(not_before) / 2;
    out.ChainValid = chainsAt(leaf, intermediates, roots, midpoint);
  }

  for (const auto& uri : leaf.URIs()) {
    size_t colon = uri.find(':');
    if (colon == std::string::npos || uri.substr(0, colon) != "spiffe") continue;
    out.SpiffeID = uri;
    auto id = ParseSPIFFEID(uri);
    if (id && id->TrustDomain() == trust_domain) {
      auto segments = id->Segments();
      out.SpiffeMatch = !segments.empty() && segments.front() == "agent";
    }
    break;
  }
  return out;
}

}  // namespace qmhub::identity
