#pragma once

// The fixed errors of the secrets component. Callers decide by these values
// (qmhub::Is walks the wrapping), never by the text. Every configuration,
// routing and capability error wraps kErrInvalidBackend first and a more
// specific value second where there is one. A backend that could not do its
// part (its file could not be written or read: a full disk, an I/O error;
// a remote store that did not answer or answered with a failure of its
// own) wraps kErrBackendUnavailable: a fault of the server's side, never
// the caller's.

#include "kit/error.h"

namespace qmhub::secrets {

inline const Sentinel kErrInvalidBackend{"secrets: invalid backend"};
inline const Sentinel kErrBackendNotStarted{"secrets: backend not started"};
inline const Sentinel kErrBackendUnavailable{"secrets: backend unavailable"};
inline const Sentinel kErrSecretNotFound{"secrets: secret not found"};
inline const Sentinel kErrLeaseNotFound{"secrets: lease not found"};
inline const Sentinel kErrLeaseExpired{"secrets: lease expired"};
inline const Sentinel kErrLeaseNotRenewable{"secrets: lease not renewable"};

}  // namespace qmhub::secrets
