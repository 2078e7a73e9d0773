/*
 * Makes API keys and sets up the development key. generateAt validates the input, draws the secret
 * and returns both the cleartext and its hash; Record then drops the cleartext, and that record is
 * what goes to the store. BootstrapDevKey calls EnsureDevKey and prints the key just when this
 * call created it, because the stored hash cannot give the cleartext back later.
 */
#include "apikeys/apikeys.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "auth/auth.h"
#include "kit/ids.h"

namespace qmhub::apikeys {
namespace {

constexpr std::string_view kDigits =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kKeyBytes = 32;
constexpr size_t kMinKeyLength = 32;

}  // namespace

state::APIKeyRecord GeneratedKey::Record() const {
  state::APIKeyRecord rec;
  rec.ID = ID;
  rec.Name = Name;
  rec.KeyHash = KeyHash;
  rec.Role = Role;
  rec.CreatedAt = CreatedAt;
  rec.ExpiresAt = ExpiresAt;
  return rec;
}

std::string FormatKey(std::string_view bytes) {
  std::vector<uint8_t> n(bytes.begin(), bytes.end());
  std::string out;
  // Long division by 62, least significant digit first.
  auto is_zero = [&] { return std::all_of(n.begin(), n.end(), [](uint8_t b) { return b == 0; }); };
  while (!is_zero()) {
    unsigned rem = 0;
    // One pass divides the whole big-endian number by 62 in place and leaves one digit in rem. For
    // the bytes 01 00 (256) the first pass leaves 00 04 with remainder 8, the second 00 00 with
    // remainder 4, which reads "48" once reversed. cur is at most 61 * 256 + 255 = 15871, so the
    // quotient fits a byte.
    for (auto& b : n) {
      unsigned cur = rem * 256 + b;
      b = static_cast<uint8_t>(cur / 62);
      rem = cur % 62;
    }
    out.push_back(kDigits[rem]);
  }
  while (out.size() < kMinKeyLength) out.push_back('0');
  // The padding was added at the most significant end, so the reversal turns it into leading
  // zeros.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<GeneratedKey> generateAt(std::string_view name, std::string_view role, Time expires,
                                const Clock& clock) {
  if (name.empty()) return Unexpected(Error("apikeys: Name is required"));
  Result<auth::Role> parsed = auth::ParseRole(role);
  if (!parsed) return Unexpected(Wrap(parsed.error(), "apikeys"));
  // Tested apart from ParseRole's verdict, so an empty role cannot pass as a default one.
  if (role.empty()) return Unexpected(Error("apikeys: Role is required"));

  Result<std::string> secret = RandomBytes(kKeyBytes);
  if (!secret) return Unexpected(Wrap(secret.error(), "apikeys: random"));
  GeneratedKey k;
  k.ID = NewUUIDv4();
  if (k.ID.empty()) return Unexpected(Error("apikeys: id: no UUID"));
  k.Name = std::string(name);
  // Keeps the name of the parsed role, not the caller's spelling.
  k.Role = std::string(auth::RoleName(*parsed));
  k.Cleartext = FormatKey(*secret);
  k.KeyHash = auth::HashAPIKey(k.Cleartext);
  k.CreatedAt = clock ? clock() : Time::Now();
  k.ExpiresAt = expires;
  return k;
}

Result<DevKey> EnsureDevKey(const Context& ctx, state::APIKeyStore& store) {
  auto keys = store.ListAPIKeys(ctx, state::APIKeyFilter{});
  if (!keys) return Unexpected(Wrap(keys.error(), "apikeys: list for dev-key check"));
  for (const auto& k : *keys) {
    // The name alone decides. The cleartext of an existing key is not known here, so the result is
    // empty with created false.
    if (k.Name == kDevKeyName) return DevKey{};
  }
  auto key = generateAt(kDevKeyName, "admin", Time(), Clock());
  if (!key) return Unexpected(Wrap(key.error(), "apikeys: generate dev key"));
  state::APIKeyRecord rec = key->Record();
  if (auto st = store.CreateAPIKey(ctx, &rec); !st) {
    return Unexpected(Wrap(st.error(), "apikeys: persist dev key"));
  }
  return DevKey{key->Cleartext, true};
}

Result<DevKey> BootstrapDevKey(const Context& ctx, state::APIKeyStore& store,
                               const logging::Logger& logger, std::FILE* out) {
  auto dev = EnsureDevKey(ctx, store);
  if (!dev) return dev;
  if (!dev->created) return dev;
  if (out != nullptr) {
    std::fprintf(out,
                 "\nDevelopment API key (admin), shown once and not stored in the clear:\n"
                 "  %s\n"
                 "Use it as \"Authorization: Bearer <key>\". Delete the key \"%s\" to have a new "
                 "one made at the next start.\n\n",
                 dev->cleartext.c_str(), std::string(kDevKeyName).c_str());
    std::fflush(out);
  }
  logger.Warn(ctx, "development API key created", logging::Str("name", kDevKeyName),
              logging::Str("role", "admin"));
  return dev;
}

}  // namespace qmhub::apikeys
