#pragma once

// The authentication chain as middleware of the HTTP router.

#include "auth/chain.h"
#include "http/http.h"
#include "kit/error.h"

namespace qmhub::auth {

// Prepares the request (its "Authorization" header becomes the Context's
// "authorization" metadata; its remote address the Context's peer, so that
// the lockout keys HTTP clients by address), runs the chain with the method
// key "/HTTP <METHOD> <path>" and on success passes the request on with the
// returned Context. A refusal is answered in plain text: 401
// (Unauthenticated), 403 (PermissionDenied), 429 ("auth: rate limited"),
// 500 otherwise. Fails as Chain::New does.
Result<http::Middleware> NewHTTPMiddleware(InterceptorConfig cfg);

// The same over an already built chain.
http::Middleware HTTPMiddleware(Chain chain);

// The Context the chain sees for req (exposed for tests).
Context PrepareHTTPContext(const http::Request& req);

}  // namespace qmhub::auth
