#pragma once

// The key under which an evaluator keeps a policy's compiled form: the
// policy identifier, ":", and the SHA-256 digest of the code in 64
// lower-case hexadecimal digits. A policy whose code changes gets a new key;
// two policies with one code keep two entries.

#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub::policy {

// Fails only when the crypto library cannot digest, wrapping
// kErrInvalidPolicy.
Result<std::string> CacheKey(std::string_view policy_id, std::string_view code);

}  // namespace qmhub::policy
