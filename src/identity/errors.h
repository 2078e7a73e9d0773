/*
 * Gives failures that callers must tell apart a constant each. Being inline, every constant is one
 * object across the whole program, so an address such as &kErrInvalidJoinToken in the rule table
 * of MapIdentityErrorToStatus names the same object in each translation unit. That function picks
 * a specific status code for seven of them and leaves the rest at kInternal.
 */
#pragma once

// The fixed errors of the identity component. Callers test for them with
// qmhub::Is (also through wrapping); a message that wraps one begins with its
// text, a colon and a blank.

#include "kit/error.h"

namespace qmhub::identity {

inline const Sentinel kErrAttestationRejected{"identity: attestation rejected"};
inline const Sentinel kErrNoAttestorForType{"identity: no attestor configured for type"};
inline const Sentinel kErrInvalidCAConfig{"identity: invalid CA config"};
inline const Sentinel kErrNotEncryptedCAKey{"identity: key file is not an encrypted CA envelope"};
inline const Sentinel kErrCAStorageNotFound{"identity: CA storage not found"};
inline const Sentinel kErrInvalidCAStorage{"identity: invalid CA storage"};
inline const Sentinel kErrJoinTokenExpired{"identity: join token expired"};
inline const Sentinel kErrNoJoinTokenStore{"identity: provider has no JoinTokenStore configured"};
inline const Sentinel kErrJoinTokenNotFound{"identity: join token not found"};
inline const Sentinel kErrJoinTokenExhausted{"identity: join token exhausted"};
inline const Sentinel kErrInvalidJoinToken{"identity: invalid join token"};
inline const Sentinel kErrJoinTokenExists{"identity: join token already exists"};
inline const Sentinel kErrInvalidJWTSVID{"identity: invalid JWTSVID"};
inline const Sentinel kErrInvalidProvider{"identity: invalid Provider"};
// The RPC layer also appends this text to its own messages: a client calling a stopped provider
// reads "identity provider not running: identity: provider not running", so rewording it here
// changes that reply.
inline const Sentinel kErrProviderNotRunning{"identity: provider not running"};
inline const Sentinel kErrNoAttestors{"identity: no attestors registered"};
inline const Sentinel kErrInvalidCARotator{"identity: invalid CARotator"};
inline const Sentinel kErrInvalidSPIFFEID{"identity: invalid SPIFFE ID"};
inline const Sentinel kErrTLSConfig{"identity: TLS config"};
inline const Sentinel kErrInvalidTrustBundle{"identity: invalid TrustBundle"};
inline const Sentinel kErrInvalidX509SVID{"identity: invalid X509SVID"};

}  // namespace qmhub::identity
