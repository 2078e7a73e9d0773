#pragma once

// PEM texts of the enrolment reply and what the server reads back from an
// issued chain.

#include <string>
#include <string_view>
#include <vector>

#include "identity/crypto.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::bootstrap {

// One "CERTIFICATE" block per certificate, in order; none entries are
// skipped. Errors: "empty cert slice", "pem encode cert[%d]: %w",
// "encoded chain has no CERTIFICATE blocks".
Result<std::string> EncodeCertificatesPEM(const std::vector<identity::Certificate>& certs);

// The key's PKCS#8 form as one "PRIVATE KEY" block. Errors: "nil private
// key", "marshal pkcs8: %w", "pem encode key: %w".
Result<std::string> EncodePrivateKeyPEM(const identity::PrivateKey& key);

// What the agent record keeps of the first certificate of a chain.
struct LeafMetadata {
  std::string Fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
  Time NotAfter;
  std::string SPIFFEID;  // the first URI name with the scheme "spiffe"; may be empty
};

// Decodes the first PEM block of the text whatever its type ("no PEM
// CERTIFICATE block" when there is none) and parses it as a certificate
// ("parse leaf: %w").
Result<LeafMetadata> ReadLeafMetadata(std::string_view chain_pem);

}  // namespace qmhub::bootstrap
