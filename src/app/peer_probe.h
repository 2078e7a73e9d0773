#pragma once

// One TLS handshake with a peer server's coordination listener, made to tell
// why the two cannot talk: the peer's certificate as this server's own peer
// check sees it, then the peer's verdict on this server's certificate (the
// alert it answers with). gRPC reports a failed handshake without its
// reason; this is what the start-up warning names.

#include <string>

#include "grpcserver/coordination.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::app {

enum class PeerProbeOutcome {
  kVerified,      // both certificates pass (or the peer did not object in time)
  kUnreachable,   // nothing answers at the address: not a certificate matter
  kPeerRejected,  // this server's check refuses the peer's certificate
  kSelfRejected,  // the peer refuses this server's certificate
  kHandshake,     // the handshake failed otherwise
};

struct PeerProbeResult {
  PeerProbeOutcome outcome = PeerProbeOutcome::kVerified;
  std::string reason;  // empty when verified
};

// addr is "host:port" (IPv6 hosts in brackets). Bounded by timeout for the
// connection and for each read.
PeerProbeResult ProbePeerTLS(const std::string& addr, const grpcserver::ClientTLSSource& tls,
                             Duration timeout);

}  // namespace qmhub::app
