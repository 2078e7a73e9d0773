#pragma once

// The enrolment exchange as it travels over NATS, inside an envelope each:
//
//   request, on qmhub.<cluster>.bootstrap.<agent id>.register
//     {"agent_id": "a1", "proof": "<hex>", "agent": {"hostname": ..., ...}}
//   reply, on qmhub.<cluster>.bootstrap.<agent id>.response
//     {"api_key": ..., "agent_id": ..., "issued_at": "<RFC 3339, UTC>",
//      "cert_chain_pem": ..., "private_key_pem": ..., "trust_bundle_pem": ...}
//
// The reply's three PEM members are left out when empty (pre-shared-key
// enrolment answers with the API key alone). The reply carries credentials
// in clear: it must never be logged.
//
// This header depends on the kit alone, so the test agent can speak the
// same format without pulling in the server side.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::bootstrap {

// "agent" of the request: what the agent says about itself. Every member is
// left out of the JSON form when empty.
struct AgentMetadata {
  std::string Hostname{};                       // "hostname"
  std::string OS{};                             // "os"
  std::string Architecture{};                   // "architecture"
  std::string PlatformVersion{};                // "platform_version"
  std::string AgentVersion{};                   // "agent_version"
  std::map<std::string, std::string> Labels{};  // "labels"

  friend bool operator==(const AgentMetadata&, const AgentMetadata&) = default;
};

struct BootstrapRequest {
  std::string AgentID{};                 // "agent_id"; empty: the subject's agent id
  std::string Proof{};                   // "proof": the proof bytes in hexadecimal, either case
  std::optional<AgentMetadata> Agent{};  // "agent", may be left out

  friend bool operator==(const BootstrapRequest&, const BootstrapRequest&) = default;
};

struct AgentCredentials {
  std::string APIKey{};          // "api_key": the key in clear, its only appearance
  std::string AgentID{};         // "agent_id"
  Time IssuedAt{};               // "issued_at"
  std::string CertChainPEM{};    // "cert_chain_pem": leaf, then the signing CA
  std::string PrivateKeyPEM{};   // "private_key_pem": one PKCS#8 "PRIVATE KEY" block
  std::string TrustBundlePEM{};  // "trust_bundle_pem": the bundle's X.509 authorities

  friend bool operator==(const AgentCredentials&, const AgentCredentials&) = default;
};

std::string MarshalBootstrapRequest(const BootstrapRequest& req);
// Reads one request object. A member of the wrong type fails the whole
// request; unknown members and null values are ignored; JSON null is the
// empty request. Errors read "bootstrap: request: ...".
Result<BootstrapRequest> UnmarshalBootstrapRequest(std::string_view payload);

// The reply object, members in the order above.
std::string MarshalCredentials(const AgentCredentials& creds);
// Reads one reply object (for agents and tests); "issued_at" must be
// RFC 3339. Errors read "bootstrap: credentials: ..." and never quote the
// payload.
Result<AgentCredentials> UnmarshalCredentials(std::string_view payload);

}  // namespace qmhub::bootstrap
