#pragma once

// API keys are made here: the key generator (used by the REST resource, the
// development-mode bootstrap and the agent bootstrap), the REST resource
// "/api/v1/apikeys" and the development key.
//
// A key is 32 random bytes written in base 62 (0-9, a-z, A-Z), at least 32
// and usually 43 characters, without prefix. Only its lower-case hex SHA-256
// is stored; the cleartext is shown once, to whoever created the key.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "state/store.h"

namespace qmhub::apikeys {

// The name of the admin key that development mode creates once.
inline constexpr std::string_view kDevKeyName = "pfn-ouvynnj";

using Clock = std::function<Time()>;

struct GeneratedKey {
  std::string ID;         // random UUID, 36 characters
  std::string Name;       // as given
  std::string Role;       // canonical: "readonly", "operator" or "admin"
  std::string Cleartext;  // the key itself; never stored
  std::string KeyHash;    // HashAPIKey of the cleartext
  Time CreatedAt;         // the clock's time, UTC
  Time ExpiresAt;         // zero: never expires

  // The record to store: everything but the cleartext; LastUsed zero.
  state::APIKeyRecord Record() const;
};

// Writes 32 key bytes (big-endian) in the key format.
std::string FormatKey(std::string_view bytes32);

// Checks, in order: empty name "apikeys: Name is required"; a role text that
// ParseRole refuses "apikeys: auth: unknown role %q"; an empty role
// "apikeys: Role is required". Then draws the key ("apikeys: random: %w")
// and the id, hashes the key and reads the clock once (system clock when
// empty). The expiry is not checked.
Result<GeneratedKey> generateAt(std::string_view name, std::string_view role, Time expires,
                                const Clock& clock);

struct DevKey {
  std::string cleartext;  // empty when nothing was created
  bool created = false;
};

// Creates the admin key kDevKeyName unless a key of that name exists.
// Failures: "apikeys: list for dev-key check: %w", "apikeys: generate dev
// key: %w", "apikeys: persist dev key: %w".
Result<DevKey> EnsureDevKey(const Context& ctx, state::APIKeyStore& store);

// What start-up runs in development mode: EnsureDevKey, and when it created
// the key, the key once on out (standard error in the server), never in the
// log, plus a warning record with only its name and role.
Result<DevKey> BootstrapDevKey(const Context& ctx, state::APIKeyStore& store,
                               const logging::Logger& logger, std::FILE* out);

// The REST resource. Routes (all behind authentication):
//   POST   /api/v1/apikeys       201 with the key's fields and "key"
//   GET    /api/v1/apikeys       200 {"apikeys": [...]}, newest first
//   GET    /api/v1/apikeys/{id}  200 the key's fields
//   DELETE /api/v1/apikeys/{id}  204
// Errors are {"error": text}.
class Handler {
 public:
  // The store must outlive the routes; clock: system clock when empty.
  explicit Handler(state::APIKeyStore& store, Clock clock = {});
  Status Register(http::Router& router) const;

 private:
  state::APIKeyStore* store_;
  Clock clock_;
};

}  // namespace qmhub::apikeys
