/*
 * Finds the host's `ip` tool, runs it and turns its JSON answers into checked C++ values. An IP
 * object looks the tool up once and gives the module's own error on each run when it is missing.
 * Answer text goes through FirstElement, and the field readers then take single members from that
 * object; GetLink chains all of this for one device. CanonicalCIDR gives addresses one fixed
 * spelling, so that callers can compare them as plain text.
 */
#include "statemgmt/modules/nettool/nettool.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "kit/dynamic_json.h"
#include "kit/json_value.h"
#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::nettool {

IP::IP(std::shared_ptr<const host::Host> h, const Sentinel& missing)
    : host_(std::move(h)), missing_(&missing) {
  path_ = skel::FindTool(*host_, "ip");
}

// An empty path_ is the sole mark of a missing tool, so the error is the caller's sentinel and not
// one from a failed start.
Status IP::Need() const {
  if (path_.empty()) return Unexpected(*missing_);
  return Ok();
}

Result<std::string> IP::Run(const Context& ctx, std::vector<std::string> args) const {
  if (auto st = Need(); !st) return Unexpected(st.error());
  return host::RunCommand(ctx, *host_, host::Command{.program = path_, .args = std::move(args)});
}

Status IP::Change(const Context& ctx, std::vector<std::string> args) const {
  auto out = Run(ctx, std::move(args));
  if (!out) return Unexpected(out.error());
  return Ok();
}

// Matches on message text, so it works only on errors that carry the tool's own output. The two
// phrases are alternatives; one is enough.
bool IsNotFound(const Error& err) {
  const std::string& m = err.message();
  return m.find("does not exist") != std::string::npos ||
         m.find("Cannot find device") != std::string::npos;
}

namespace {

// The deepest nesting of arrays and objects, strings skipped; stops as
// soon as the limit is passed.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, most = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string and
        // brackets after it are still skipped.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
      // The result is then limit + 1, enough for the caller's comparison without reading the rest.
      // For example, [[1]] gives 2, while ["[["] gives 1.
      if (most > limit) return most;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return most;
}

Error kindError(std::string_view key, std::string_view want, const Dynamic& got) {
  return Errorf("{}: expected {}, got {}", key, want, got.TypeName());
}

}  // namespace

Result<std::optional<Dynamic>> FirstElement(std::string_view text) {
  // Runs on the raw text before parsing, so an answer nested too deeply never reaches ParseJSON.
  if (nestingDepth(text, kMaxDepth) > kMaxDepth) {
    return Unexpected(Errorf("json: nested deeper than {} levels", kMaxDepth));
  }
  auto doc = ParseJSON(text);
  if (!doc) return Unexpected(doc.error());
  if (!doc->is_array()) {
    return Unexpected(Errorf("json: expected an array, got {}", doc->type_name()));
  }
  if (doc->empty()) return std::optional<Dynamic>();
  // Only element 0 is converted and checked; later elements may be of any kind without causing an
  // error.
  auto first = DynamicFromJSON((*doc)[0]);
  if (!first) return Unexpected(first.error());
  if (!first->IsMap()) {
    return Unexpected(Errorf("json: expected an object, got {}", first->TypeName()));
  }
  return std::optional<Dynamic>(std::move(*first));
}

// A caller cannot tell a missing member from an empty string; both come back as "".
Result<std::string> StringField(const Dynamic& obj, std::string_view key) {
  const Dynamic* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) return Unexpected(kindError(key, "string", *v));
  return v->AsString();
}

Result<int64_t> IntField(const Dynamic& obj, std::string_view key) {
  const Dynamic* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return int64_t{0};
  // No conversion is tried: a number given as the string "1500" is an error, not 1500.
  if (v->IsInt()) return v->AsInt();
  return Unexpected(kindError(key, "integer", *v));
}

Result<std::vector<std::string>> StringsField(const Dynamic& obj, std::string_view key) {
  std::vector<std::string> out;
  const Dynamic* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return out;
  if (!v->IsList()) return Unexpected(kindError(key, "list", *v));
  for (const auto& e : v->AsList()) {
    // One wrong element fails the whole list, and the error names that element's type, not the
    // list's.
    if (!e.IsString()) return Unexpected(kindError(key, "list of strings", e));
    out.push_back(e.AsString());
  }
  return out;
}

Result<std::vector<Dynamic>> ObjectsField(const Dynamic& obj, std::string_view key) {
  std::vector<Dynamic> out;
  const Dynamic* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return out;
  if (!v->IsList()) return Unexpected(kindError(key, "list", *v));
  for (const auto& e : v->AsList()) {
    if (!e.IsMap()) return Unexpected(kindError(key, "list of objects", e));
    out.push_back(e);
  }
  return out;
}

Result<std::string> CanonicalCIDR(std::string_view text, bool bare) {
  const std::string t(text);
  const size_t slash = t.find('/');
  if (slash == std::string::npos && !bare) {
    return Unexpected(Errorf("{}: no '/'", Quote(t)));
  }
  // Without a slash, npos makes substr take the whole text, which is the bare case.
  const std::string addr = t.substr(0, slash);
  // Tested before inet_pton so that fe80::1%eth0/64 gets the message about zones and not a general
  // parse error.
  if (addr.find('%') != std::string::npos) {
    return Unexpected(Errorf("{}: IPv6 zones cannot be present in a prefix", Quote(t)));
  }
  unsigned char buf[16];
  int family = 0;
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    family = AF_INET;
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    family = AF_INET6;
  } else {
    return Unexpected(Errorf("{}: ParseAddr({}): unable to parse IP", Quote(t), Quote(addr)));
  }
  const int maxBits = family == AF_INET ? 32 : 128;
  int bits = maxBits;
  if (slash != std::string::npos) {
    const std::string len = t.substr(slash + 1);
    // At most three digits keeps std::stoi within range, so it cannot throw here.
    bool digits = !len.empty() && len.size() <= 3 &&
                  std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) bits = std::stoi(len);
    // For IPv4, /33 is too long; /024 is refused for its leading zero, while a plain /0 passes.
    if (!digits || bits > maxBits || (len.size() > 1 && len[0] == '0')) {
      return Unexpected(Errorf("{}: bad bits after slash: {}", Quote(t), Quote(len)));
    }
  }
  char out[INET6_ADDRSTRLEN];
  // Printing from the parsed bytes is what removes differences in spelling: 2001:DB8:0:0::5/64
  // becomes 2001:db8::5/64. No mask is applied to the bytes, so host bits survive.
  if (::inet_ntop(family, buf, out, sizeof out) == nullptr) {
    return Unexpected(Errorf("{}: unable to print the address", Quote(t)));
  }
  return fmt::format("{}/{}", out, bits);
}

// Works on the address alone, since the length is cut off after parsing; bare addresses are
// accepted too.
bool IsLinkLocal(std::string_view cidr) {
  auto c = CanonicalCIDR(cidr, true);
  if (!c) return false;
  const std::string addr = c->substr(0, c->find('/'));
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) return buf[0] == 169 && buf[1] == 254;
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    // The mask keeps the top two bits of the second byte, which gives the /10: fe80 to febf match,
    // while fec0 does not (0xc0 & 0xc0 is 0xc0).
    return buf[0] == 0xfe && (buf[1] & 0xc0) == 0x80;
  }
  return false;
}

Result<std::optional<Link>> GetLink(const Context& ctx, const IP& ip, std::string_view name) {
  auto out = ip.Run(ctx, {"-d", "-j", "link", "show", "dev", std::string(name)});
  if (!out) {
    // An absent device is an answer, not a failure, so callers must test the optional as well as
    // the result.
    if (IsNotFound(out.error())) return std::optional<Link>();
    return Unexpected(out.error());
  }
  // Used for errors in reading the answer only; errors from running the command are passed on
  // unchanged.
  auto wrap = [&](const Error& e) {
    return Unexpected(Errorf("parse `ip -d -j link show dev {}`: {}", name, e));
  };
  auto first = FirstElement(*out);
  if (!first) return wrap(first.error());
  if (!first->has_value()) return std::optional<Link>();
  const Dynamic& o = **first;
  Link l;
  auto n = StringField(o, "ifname");
  if (!n) return wrap(n.error());
  l.Name = *n;
  auto m = StringField(o, "master");
  if (!m) return wrap(m.error());
  l.Master = *m;
  auto flags = StringsField(o, "flags");
  if (!flags) return wrap(flags.error());
  // Compares whole flags, so LOWER_UP alone does not count as UP.
  l.Up = std::find(flags->begin(), flags->end(), "UP") != flags->end();
  // A missing linkinfo, or one that is not an object, leaves Kind empty instead of failing.
  if (const Dynamic* li = o.Find("linkinfo"); li != nullptr && li->IsMap()) {
    auto k = StringField(*li, "info_kind");
    if (!k) return wrap(k.error());
    l.Kind = *k;
  }
  return std::optional<Link>(std::move(l));
}

}  // namespace qmhub::statemgmt::nettool
