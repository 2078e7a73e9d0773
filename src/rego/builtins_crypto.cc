// Crypto: hashes, HMACs, certificates and keys.

#include "rego/builtins.h"

namespace qmhub::rego::internal {

std::span<const BuiltinInfo> CryptoBuiltins() { return {}; }

}  // namespace qmhub::rego::internal
