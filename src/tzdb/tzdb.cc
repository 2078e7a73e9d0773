/*
 * Resolves zone names to rules parsed from the embedded data and reads instants on a zone's wall
 * clock. Load sends ordinary names to embedded, which finds the blob through table, parses it on
 * first use and caches the rules for the whole process. "Local" tries the environment and the
 * host's files in turn, and fixedUTC backs both it and "UTC", so neither name can fail. The
 * resulting Zone shares the cached rules.
 */
#include "tzdb/tzdb.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "kit/text.h"
#include "kit/zoneinfo.h"
#include "tzdb/embedded.h"

namespace qmhub::tzdb {

namespace {

constexpr std::string_view kLocaltime = "/etc/localtime";

Error unknown(std::string_view name) { return Errorf("{} {}", kErrUnknownZone, Quote(name)); }

const std::unordered_map<std::string_view, size_t>& table() {
  // Built on the first call; the language makes this initialization thread-safe. The map is never
  // deleted, so views and references into it stay valid even during program exit.
  static const auto* t = [] {
    auto* m = new std::unordered_map<std::string_view, size_t>();
    for (size_t i = 0; i < detail::kZoneCount; ++i) {
      m->emplace(detail::kZones[i].name, detail::kZones[i].blob);
    }
    return m;
  }();
  return *t;
}

// UTC without any table: a zone with one type at offset 0.
std::shared_ptr<const qmhub::Zone> fixedUTC() {
  static const std::shared_ptr<const qmhub::Zone> utc = [] {
    // A TZif header is 44 bytes, with six big-endian counts from byte 20. Index 39 is the low byte
    // of the type count, index 43 that of the abbreviation length.
    std::string d(44, '\0');
    d.replace(0, 5, "TZif2");
    d[20 + 16 + 3] = 1;  // one type
    d[20 + 20 + 3] = 4;  // four bytes of abbreviations
    // Six zero bytes are the one type record: offset 0, no daylight saving, abbreviation index 0.
    // The explicit length 4 keeps the null in the string.
    d += std::string(6, '\0') + std::string("UTC\0", 4);
    std::string v2 = d;
    // Version 2 repeats header and data with 64-bit times. Without transitions both blocks are
    // identical, so a copy serves: 54 + 54 + 6 footer bytes make 114.
    d += v2 + "\nUTC0\n";
    auto z = qmhub::Zone::Parse("UTC", d);
    return z ? *z : nullptr;
  }();
  return utc;
}

// The parsed rules of an embedded name, parsed once.
Result<std::shared_ptr<const qmhub::Zone>> embedded(std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string_view, std::shared_ptr<const qmhub::Zone>> parsed;
  auto it = table().find(name);
  if (it == table().end()) return Unexpected(unknown(name));
  // The cache stores views, so the key must not refer to name, whose characters may belong to a
  // caller's temporary string.
  std::string_view key = it->first;  // points into the static table
  {
    std::lock_guard lock(mu);
    if (auto p = parsed.find(key); p != parsed.end()) return p->second;
  }
  auto rules = qmhub::Zone::Parse(std::string(key), detail::kBlobs[it->second]);
  if (!rules) return Unexpected(Errorf("{}: {}", unknown(name), rules.error()));
  std::lock_guard lock(mu);
  // Parsing runs outside the lock, so two threads may parse the same zone. try_emplace keeps the
  // first result and both callers get it.
  return parsed.try_emplace(key, *rules).first->second;
}

// The server's own zone; see the header for the order of the sources.
std::shared_ptr<const qmhub::Zone> local() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    // A TZ value that is not an embedded name is no error; the search moves on.
    if (auto z = embedded(name)) return *z;
  }
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(std::string(kLocaltime), ec);
  if (!ec) {
    const std::string s = target.string();
    if (auto pos = s.find("zoneinfo/"); pos != std::string::npos) {
      // Skips the 9 characters of "zoneinfo/": /usr/share/zoneinfo/Europe/Berlin yields
      // Europe/Berlin.
      if (auto z = embedded(std::string_view(s).substr(pos + 9))) return *z;
    }
  }
  // Reached when the path is no symbolic link or its target gives no embedded name; the file's
  // content is parsed instead.
  std::ifstream in(std::string(kLocaltime), std::ios::binary);
  if (in) {
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto z = qmhub::Zone::Parse("Local", data)) return *z;
  }
  return fixedUTC();
}

}  // namespace

Zone::Zone(std::string name, std::shared_ptr<const qmhub::Zone> rules)
    : name_(std::move(name)), rules_(std::move(rules)) {}

int Zone::OffsetAt(const Time& t) const { return rules_ ? rules_->OffsetAt(t.Unix()) : 0; }

CivilTime Zone::In(const Time& t) const {
  CivilTime c;
  c.offset = OffsetAt(t);
  // Shifts the instant so its fields read as local time: 02:00 UTC at offset -18000 becomes 21:00
  // on the previous day.
  const Time wall = t.Add(c.offset * kSecond);
  c.year = wall.Year();
  c.month = wall.Month();
  c.day = wall.Day();
  c.hour = wall.Hour();
  c.minute = wall.Minute();
  c.second = wall.Second();
  c.weekday = wall.Weekday();
  return c;
}

Result<std::shared_ptr<const Zone>> Load(std::string_view name) {
  if (name == "UTC") {
    auto rules = embedded(name);
    return std::make_shared<const Zone>("UTC", rules ? *rules : fixedUTC());
  }
  // The zone keeps the name "Local", whichever source supplied the rules. They are looked up again
  // on each call.
  if (name == "Local") return std::make_shared<const Zone>("Local", local());
  auto rules = embedded(name);
  if (!rules) return Unexpected(rules.error());
  return std::make_shared<const Zone>(std::string(name), *rules);
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  out.reserve(detail::kZoneCount);
  for (size_t i = 0; i < detail::kZoneCount; ++i) out.emplace_back(detail::kZones[i].name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view Version() { return detail::kVersion; }

}  // namespace qmhub::tzdb
