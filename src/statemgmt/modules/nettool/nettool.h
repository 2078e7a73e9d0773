#pragma once

// How the network modules use the host's iproute2 `ip`: found on the
// search path when a module is built, run without a shell, its JSON answers
// ("-j") read as an array of which only the first element counts and only
// the keys a module names are looked at. A change is judged by the exit
// status alone; nothing is retried.
//
//   nettool::IP ip(host, skel::kErrNoIPNetwork);
//   auto out = ip.Run(ctx, {"-j", "addr", "show", "dev", "eth0"});
//   if (!out && nettool::IsNotFound(out.error())) ...   // no such device
//   auto first = nettool::FirstElement(*out);           // nullopt: empty array

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::nettool {

// The deepest nesting a JSON answer may have; ip's own answers stay far
// below it.
inline constexpr int kMaxDepth = 64;

class IP {
 public:
  // `ip` looked up on the host's search path now; `missing` is the module's
  // not-found error.
  IP(std::shared_ptr<const host::Host> h, const Sentinel& missing);

  bool found() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The module's not-found error when `ip` was missing.
  Status Need() const;
  // Both streams of a successful run; the runner's error otherwise (the
  // not-found error first when `ip` is missing).
  Result<std::string> Run(const Context& ctx, std::vector<std::string> args) const;
  // A change: success is exit status zero.
  Status Change(const Context& ctx, std::vector<std::string> args) const;

 private:
  std::shared_ptr<const host::Host> host_;
  std::string path_;
  const Sentinel* missing_;
};

// The tool's words for a device that is not there.
bool IsNotFound(const Error& err);

// The first element of a JSON array; nullopt for an empty array. Not an
// array, not JSON, or nested deeper than kMaxDepth: an error.
Result<std::optional<Dynamic>> FirstElement(std::string_view text);

// Members of one element. A missing member (or null) gives the zero value;
// one of another kind fails with "<key>: expected <kind>, got <type>".
Result<std::string> StringField(const Dynamic& obj, std::string_view key);
Result<int64_t> IntField(const Dynamic& obj, std::string_view key);
Result<std::vector<std::string>> StringsField(const Dynamic& obj, std::string_view key);
// A list of objects.
Result<std::vector<Dynamic>> ObjectsField(const Dynamic& obj, std::string_view key);

// An address with its prefix length in its standard text: IPv4 dotted,
// IPv6 in the compressed lower-case form; host bits stay (10.0.0.5/24).
// A zone is refused. With `bare`, an address without a length is taken as
// a host prefix (/32, /128).
Result<std::string> CanonicalCIDR(std::string_view text, bool bare = false);
// 169.254.0.0/16 or fe80::/10; false for a text that does not parse.
bool IsLinkLocal(std::string_view cidr);

// The link of a device with its kind, as the device modules read it with
// `ip -d -j link show dev <name>`; nullopt when there is no such device.
struct Link {
  std::string Name;
  std::string Kind;  // linkinfo.info_kind; empty for a plain device
  std::string Master;
  bool Up = false;
};
Result<std::optional<Link>> GetLink(const Context& ctx, const IP& ip, std::string_view name);

}  // namespace qmhub::statemgmt::nettool
