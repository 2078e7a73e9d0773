// What the identity component reads from peers and files: certificates in
// PEM and DER, public keys, PKCS #8 private keys, SPIFFE IDs, certificate
// chains, and the verification of the chain an agent presents.
//
// An input with a NUL byte is "<authorities PEM>\0<subject>": the
// certificates of the first part are the trust bundle's authorities, and the
// chain of the second part is judged against them. Without one, the whole
// input is the subject and the bundle is empty.

#include "fuzz/fuzz_input.h"
#include "identity/crypto.h"
#include "identity/spiffe_id.h"
#include "identity/tls_config.h"
#include "identity/trust_bundle.h"
#include "identity/verify.h"

namespace {

using namespace qmhub;
using namespace qmhub::identity;

// Reads everything a certificate tells; what comes out of DER() reads back
// as the same certificate.
void inspect(const Certificate& cert) {
  (void)cert.PEM();
  (void)cert.PublicKey().Algorithm();
  (void)cert.SubjectCommonName();
  (void)cert.IssuerCommonName();
  (void)cert.SerialHex();
  (void)cert.NotBefore();
  (void)cert.NotAfter();
  (void)cert.HasBasicConstraints();
  (void)cert.IsCA();
  (void)cert.MaxPathLen();
  (void)cert.KeyUsage();
  (void)cert.ExtKeyUsage();
  for (const auto& uri : cert.URIs()) (void)ParseSPIFFEID(uri);
  (void)cert.DNSNames();
  (void)cert.IPAddresses();
  auto again = Certificate::FromDER(cert.DER());
  if (!again || !again->Equal(cert)) __builtin_trap();
}

void publicKey(const PublicKey& key) {
  (void)key.Algorithm();
  (void)key.PEM();
  auto again = PublicKey::FromDER(key.DER());
  if (!again || !again->Equal(key)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, std::min(size, fuzz::kMaxInput));
  std::string_view roots, subject = in;
  if (in.find('\0') != std::string_view::npos) {
    auto f = fuzz::Fields(in, 2);
    roots = f[0];
    subject = f[1];
  }

  if (auto c = Certificate::FromPEM(subject)) inspect(*c);
  if (auto c = Certificate::FromDER(subject)) inspect(*c);
  if (auto k = PublicKey::FromPEM(subject)) publicKey(*k);
  if (auto k = PublicKey::FromDER(subject)) publicKey(*k);
  if (auto k = PrivateKey::ParsePKCS8(subject)) {
    (void)k->Algorithm();
    (void)k->CanSign();
    publicKey(k->Public());
    auto der = k->MarshalPKCS8();
    if (der && !PrivateKey::ParsePKCS8(*der)) __builtin_trap();
    (void)k->MarshalPKCS8PEM();
  }
  if (auto id = ParseSPIFFEID(subject)) {
    auto again = ParseSPIFFEID(id->String());
    if (!again || !again->Equal(*id)) __builtin_trap();
    (void)id->Segments();
    (void)id->MemberOf(id->TrustDomain());
  }
  (void)ParseTrustDomain(subject);

  auto chain = ParseCertificateChainPEM(subject);
  if (chain) {
    for (const auto& c : *chain) inspect(c);
  }
  auto bundle = NewTrustBundle("example.org");
  if (!bundle) __builtin_trap();
  if (auto authorities = ParseCertificateChainPEM(roots)) {
    for (const auto& c : *authorities) (void)bundle->AddX509Authority(c);
  }
  // Before, inside and after the usual validity of the seeds' leaves.
  for (const char* at : {"2020-01-01T00:00:00Z", "2030-06-01T12:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto now = ParseRFC3339(at);
    if (!now) __builtin_trap();
    (void)VerifyAgentCert(subject, &*bundle, "example.org", *now);
  }
  return 0;
}
