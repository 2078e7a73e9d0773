#pragma once

// The fixed errors of the secrets component. Callers decide by these values
// (qmhub::Is walks the wrapping), never by the text. Every configuration,
// routing, capability and file error wraps kErrInvalidBackend first and a more
// specific value second where there is one.

#include "kit/error.h"

namespace qmhub::secrets {

inline const Sentinel kErrInvalidBackend{"secrets: invalid backend"};
inline const Sentinel kErrBackendNotStarted{"secrets: backend not started"};
inline const Sentinel kErrSecretNotFound{"secrets: secret not found"};
inline const Sentinel kErrLeaseNotFound{"secrets: lease not found"};
inline const Sentinel kErrLeaseExpired{"secrets: lease expired"};
inline const Sentinel kErrLeaseNotRenewable{"secrets: lease not renewable"};

}  // namespace qmhub::secrets
