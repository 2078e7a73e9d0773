#pragma once

// Bounds on caller-supplied text that becomes part of a NATS protocol line
// (a subject token, a consumer or queue group name). The broker closes a
// connection whose control line passes its limit (4 KiB by default), which
// would take every command and event down with one request, so such text
// is checked here, before any client call.

#include <cstddef>
#include <string_view>

#include "kit/error.h"

namespace qmhub::nats {

// A whole subject the server publishes on.
inline constexpr std::size_t kMaxSubjectBytes = 1024;
// Caller text put into a subject (an event type, an agent id).
inline constexpr std::size_t kMaxSubjectTextBytes = 256;
// A queue group or a consumer made from one.
inline constexpr std::size_t kMaxNameBytes = 64;

// Text that becomes one or more subject tokens: at most max bytes, no
// control byte, space, '*' or '>'. Errors name the field:
// "<field>: 5000 bytes, at most 256".
Status CheckSubjectText(std::string_view field, std::string_view text,
                        std::size_t max = kMaxSubjectTextBytes);
// A queue group or consumer name: not empty, at most max bytes of
// printable ASCII without space, '.', '*', '>', '/' or '\'.
Status CheckName(std::string_view field, std::string_view text, std::size_t max = kMaxNameBytes);

}  // namespace qmhub::nats
