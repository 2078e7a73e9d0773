#pragma once

// Correlation ids: every API call gets one, taken from the caller when it is
// acceptable and made anew otherwise. It is echoed to the caller (gRPC
// trailer "x-correlation-id", HTTP response header "X-Correlation-ID") and
// travels in the request Context, where the logger picks it up.

#include <string>
#include <string_view>

#include "grpcserver/server.h"
#include "http/http.h"

namespace qmhub::server {

inline constexpr std::string_view kCorrelationMetadataKey = "x-correlation-id";
inline constexpr std::string_view kCorrelationHeader = "X-Correlation-ID";
inline constexpr size_t kMaxCorrelationIDBytes = 128;

// Whether a caller's id is used as it is: 1 to 128 bytes, no control byte
// (below 0x20, or 0x7F) and no white space (Unicode's included) at either end.
bool AcceptableCorrelationID(std::string_view id);

// The id of a call whose caller sent incoming (nullptr: nothing sent): the
// caller's when acceptable, else 32 fresh lower-case hex characters.
std::string ResolveCorrelationID(const std::string* incoming);

// gRPC: reads the first "x-correlation-id" value, sets the trailer before the
// rest of the chain runs and passes the call on with the id in its Context.
// The unary one acts on unary calls only and the stream one on streaming
// calls only; each passes the other kind through untouched, so the chain
// holds both.
grpcserver::Interceptor UnaryCorrelationInterceptor();
grpcserver::Interceptor StreamCorrelationInterceptor();

// HTTP: reads "X-Correlation-ID", sets it on the response before passing the
// request on (so inner refusals carry it too) and puts it in the request
// Context.
http::Middleware HTTPCorrelationMiddleware();

}  // namespace qmhub::server
