/*
 * Brings one service, port or rich rule in a firewalld zone to the declared state by running
 * firewall-cmd against the permanent configuration. Validate, Check and Apply first send the
 * declaration through parseParams and then validate; Check and Apply next ask the provider whether
 * the item is enabled. Check stops at reporting that answer, while Apply adds or removes the item
 * if it differs from the wanted state and then reloads if asked. Rich rules are looked up by
 * listing the zone's rules and comparing canonical text, the other kinds by a direct query. The
 * module holds no firewall state between calls, so the host is queried afresh each time.
 */
#include "statemgmt/modules/firewalld/firewalld.h"

#include <algorithm>

#include "kit/text.h"
#include "kit/time.h"
#include "kit/utf8.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::firewalld {

namespace {

// Allocated once on first use and deliberately not freed, so no destructor runs at exit. A
// parameter added to parseParams has to be added here too.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"zone", "service", "port", "rich_rule", "reload"};
  return *keys;
}

// Empty input counts as not numeric, which is what makes portOK refuse a half-open range such as
// "80-/tcp" or "-90/tcp".
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// PORT[-PORT]/{tcp,udp,sctp,dccp}
bool portOK(std::string_view s) {
  // For "1000-2000/tcp" the slash at index 9 splits off "tcp", and the dash at index 4 leaves
  // "1000" and "2000" to be tested separately. Splitting at the first slash and first dash refuses
  // extra ones: "80/tcp/udp" yields the protocol "tcp/udp", and "1-2-3/tcp" yields the non-numeric
  // half "2-3".
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view proto = s.substr(slash + 1);
  if (proto != "tcp" && proto != "udp" && proto != "sctp" && proto != "dccp") return false;
  const std::string_view ports = s.substr(0, slash);
  const size_t dash = ports.find('-');
  if (dash == std::string_view::npos) return allDigits(ports);
  return allDigits(ports.substr(0, dash)) && allDigits(ports.substr(dash + 1));
}

// Kind carries the hyphenated spelling that firewall-cmd options use, while declarations write
// rich_rule; error messages go through here so that they name the key the user typed.
std::string keyOf(const Item& item) { return item.Kind == "rich-rule" ? "rich_rule" : item.Kind; }

std::string describe(const params& p) {
  return fmt::format("{} {} on zone {}", p.item.Kind, Quote(p.item.Value), Quote(p.Zone));
}

// Item.Kind is pasted directly into the option name (--query-, --add-, --remove-), so a new kind
// must be spelled as firewall-cmd spells it.
class linuxProvider final : public Provider {
 public:
  explicit linuxProvider(std::shared_ptr<const host::Host> h)
      : host_(std::move(h)), cmd_(*host_, "firewall-cmd", skel::kErrNoFirewallCmd) {}

  Status Add(const Context& ctx, const std::string& zone, const Item& item) override {
    return mutate(ctx, "add", zone, item);
  }
  Status Remove(const Context& ctx, const std::string& zone, const Item& item) override {
    return mutate(ctx, "remove", zone, item);
  }

  // Only firewall-cmd's "no" (exit status 1) means not enabled: a stopped
  // daemon or an unknown zone is an error, never a converged "absent".
  Result<bool> Has(const Context& ctx, const std::string& zone, const Item& item) override {
    if (auto st = cmd_.Need(); !st) return Unexpected(st.error());
    // Execute is used here instead of the run helper because the exit status is needed to tell
    // "not enabled" from a real failure.
    auto out =
        host::Execute(ctx, *host_,
                      host::Command{.program = cmd_.path,
                                    .args = {"--permanent", "--zone=" + zone,
                                             fmt::format("--query-{}={}", item.Kind, item.Value)}});
    if (out.ok()) return true;
    // exit_code may be unset, so it is tested before being read; that case falls through to the
    // error below.
    if (out.exit_code && *out.exit_code == 1) return false;
    return Unexpected(out.err);
  }

  Result<std::vector<std::string>> ListRichRules(const Context& ctx,
                                                 const std::string& zone) override {
    auto out = run(ctx, {"--permanent", "--zone=" + zone, "--list-rich-rules"});
    if (!out) return Unexpected(out.error());
    std::vector<std::string> rules;
    size_t start = 0;
    while (start < out->size()) {
      // The last line may lack a newline; nl then becomes the size, and start ends up past it,
      // which ends the loop. Blank lines are dropped, so empty output gives an empty list.
      size_t nl = out->find('\n', start);
      if (nl == std::string::npos) nl = out->size();
      auto line = TrimSpace(std::string_view(*out).substr(start, nl - start));
      if (!line.empty()) rules.emplace_back(line);
      start = nl + 1;
    }
    return rules;
  }

  // Permanent changes do not touch the running firewall until firewalld reloads, so this is the
  // step that makes them active.
  Status Reload(const Context& ctx) override {
    auto out = run(ctx, {"--reload"});
    if (!out) return Unexpected(out.error());
    return Ok();
  }

 private:
  // The verb and the kind together form the option: "add" with a port item of value 8080/tcp gives
  // --add-port=8080/tcp. A rich rule stays a single element of the argument list, spaces and
  // quotes included.
  Status mutate(const Context& ctx, std::string_view verb, const std::string& zone,
                const Item& item) {
    auto out = run(ctx, {"--permanent", "--zone=" + zone,
                         fmt::format("--{}-{}={}", verb, item.Kind, item.Value)});
    if (!out) return Unexpected(out.error());
    return Ok();
  }

  Result<std::string> run(const Context& ctx, std::vector<std::string> args) {
    if (auto st = cmd_.Need(); !st) return Unexpected(st.error());
    return host::RunCommand(ctx, *host_,
                            host::Command{.program = cmd_.path, .args = std::move(args)});
  }

  // Must stay declared before cmd_: members are initialised in declaration order, and cmd_ is
  // built from *host_.
  std::shared_ptr<const host::Host> host_;
  skel::Tool cmd_;
};

// The common entry for Validate, Check and Apply, so code after it can rely on a non-empty zone,
// exactly one item and a state of present or absent.
Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

// A rich rule can be written with other spacing, quoting or attribute order than the listing
// shows, so both sides are canonicalised before comparing. A failed listing is returned as an
// error, not as "not enabled".
Result<bool> has(const Context& ctx, Provider& provider, const params& p) {
  if (p.item.Kind != "rich-rule") return provider.Has(ctx, p.Zone, p.item);
  auto rules = provider.ListRichRules(ctx, p.Zone);
  if (!rules) return Unexpected(rules.error());
  const std::string want = canonicalizeRichRule(p.item.Value);
  for (const auto& r : *rules) {
    if (canonicalizeRichRule(r) == want) return true;
  }
  return false;
}

// name=value, the name of ASCII letters, digits, "_" and "-"; the value
// without its surrounding quotes.
bool splitAttr(const std::string& tok, std::string* name, std::string* value) {
  const size_t eq = tok.find('=');
  // A token without "=" or with nothing before it is a bare word, and the caller keeps it as it
  // stands. The outputs are written only once the name has passed.
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    const char c = tok[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  *name = tok.substr(0, eq);
  std::string_view v = std::string_view(tok).substr(eq + 1);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  *value = std::string(v);
  return true;
}

}  // namespace

// Splits on spaces and tabs outside double quotes and keeps the quotes in the token: log prefix="a
// b" drop gives three tokens, log, prefix="a b" and drop. An unclosed quote makes the rest of the
// rule one token.
std::vector<std::string> tokenizeRichRule(std::string_view rule) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  size_t i = 0;
  while (i < rule.size()) {
    auto [r, n] = DecodeRune(rule.substr(i));
    // Guarantees progress, since a zero length would loop forever.
    if (n == 0) n = 1;
    if (r == '"') {
      cur += '"';
      quoted = !quoted;
    } else if ((r == ' ' || r == '\t') && !quoted) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // collected.
      cur.clear();
    } else {
      cur.append(rule.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Sorts each run of adjacent attributes while bare words keep their places. For example, port
// protocol=tcp port=8080 accept becomes port port="8080" protocol="tcp" accept.
std::string canonicalizeRichRule(std::string_view rule) {
  std::vector<std::string> out;
  std::vector<std::string> run;
  auto flush = [&] {
    std::sort(run.begin(), run.end());
    for (auto& a : run) out.push_back(std::move(a));
    run.clear();
  };
  for (const auto& tok : tokenizeRichRule(rule)) {
    std::string name, value;
    if (splitAttr(tok, &name, &value)) {
      // Quotes are put back uniformly, so family=ipv4 and family="ipv4" compare equal.
      run.push_back(name + "=\"" + value + "\"");
      continue;
    }
    // The run is flushed before the word is added, so attributes cannot move across it to another
    // element of the rule.
    flush();
    out.push_back(tok);
  }
  // A rule may end in attributes, which no following word would flush.
  flush();
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) s += ' ';
    s += out[i];
  }
  return s;
}

Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  // decl is dereferenced only after the reader has reported ok.
  p.Label = decl->Name;
  p.State = decl->State;
  std::string zone;
  in.String("zone", &zone).Bool("reload", &p.Reload);
  if (!in.ok()) return Unexpected(in.error());
  // An empty zone keeps the default in params. A zone of blanks is not empty here, so it replaces
  // the default with "" and validate then refuses it.
  if (!zone.empty()) p.Zone = std::string(TrimSpace(zone));
  int given = 0;
  struct Key {
    std::string_view key;
    std::string_view kind;
  };
  for (const Key& k :
       {Key{"service", "service"}, Key{"port", "port"}, Key{"rich_rule", "rich-rule"}}) {
    std::string v;
    bool set = false;
    in.String(k.key, &v, &set);
    if (!in.ok()) return Unexpected(in.error());
    // Counting goes by the set flag and not by the text, so a key that is set but blank still
    // fixes the kind and gets validate's "value is empty" message.
    if (set) {
      ++given;
      p.item = Item{std::string(k.kind), std::string(TrimSpace(v))};
    }
  }
  // Only a surplus is refused here; with none given, Kind stays empty and validate reports it.
  if (given > 1) {
    return Unexpected(
        Errorf("exactly one of service / port / rich_rule must be set (got {})", given));
  }
  return p;
}

Status validate(const params& p) {
  if (p.Zone.empty()) return Unexpected(Error("zone is required"));
  if (!skel::PlainName(p.Zone)) return Unexpected(Errorf("invalid zone name {}", Quote(p.Zone)));
  if (p.item.Kind.empty()) {
    return Unexpected(Error("exactly one of service / port / rich_rule is required"));
  }
  const std::string key = keyOf(p.item);
  if (p.item.Value.empty()) return Unexpected(Errorf("{} value is empty", key));
  // The explicit length 3 is needed because a plain literal would end at the NUL. ListRichRules
  // splits on newlines, so a rule containing one could not match any listed rule.
  if (p.item.Value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Unexpected(Errorf("{} value contains a newline or NUL", key));
  }
  if (p.item.Kind == "service" && !skel::PlainName(p.item.Value)) {
    return Unexpected(Errorf("invalid service name {}", Quote(p.item.Value)));
  }
  if (p.item.Kind == "port" && !portOK(p.item.Value)) {
    return Unexpected(
        Errorf("invalid port {} (want PORT[-PORT]/{{tcp,udp,sctp,dccp}})", Quote(p.item.Value)));
  }
  if (p.State == "present" || p.State == "absent") return Ok();
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

Status FirewalldModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(decl));
}

Result<std::optional<ModuleCheckResult>> FirewalldModule::Check(const Context& ctx,
                                                                const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  auto present = has(ctx, *provider_, *p);
  if (!present) return Unexpected(present.error());
  // The first message is for an item that is enabled but unwanted, the second for one that is
  // missing.
  return skel::PresenceCheck(p->State, *present, describe(*p) + " enabled; want absent",
                             describe(*p) + " not enabled \u2192 add");
}

ApplyReply FirewalldModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsed(decl);
  if (!p) return {std::nullopt, p.error()};
  auto present = has(ctx, *provider_, *p);
  if (!present) return {skel::DurationOnly(started), present.error()};
  const bool want = p->State == "present";
  // Nothing is changed when the state already matches, so the reload is skipped as well.
  if (want == *present) {
    return skel::Converged(started);
  }
  const std::string what = describe(*p);
  std::string diff;
  if (want) {
    if (auto st = provider_->Add(ctx, p->Zone, p->item); !st) {
      return {skel::DurationOnly(started), Errorf("add {}: {}", what, st.error())};
    }
    diff = "added " + what;
  } else {
    if (auto st = provider_->Remove(ctx, p->Zone, p->item); !st) {
      return {skel::DurationOnly(started), Errorf("remove {}: {}", what, st.error())};
    }
    diff = "removed " + what;
  }
  // Runs after the add or remove so that the reload picks it up. If it fails, the permanent change
  // has already been made and the call still returns an error.
  if (p->Reload) {
    if (auto st = provider_->Reload(ctx); !st) {
      return {skel::DurationOnly(started), Wrap(st.error(), "reload firewalld")};
    }
  }
  return skel::Changed(std::move(diff), started);
}

// Derived from Check, so both judge the declaration by the same lookup.
Result<bool> FirewalldModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

statemgmt::DriftSeverity FirewalldModule::DriftSeverity(const Declaration& decl,
                                                        const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

// The parameter names, defaults and port syntax are repeated here as text, so changes to
// allowedKeys, params or portOK must be carried over by hand.
ModuleDoc FirewalldModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages one item \u2014 a service, a port, or a rich rule \u2014 in a firewalld zone via "
      "`firewall-cmd --permanent`, reloading so the change takes effect. Idempotent: "
      "re-applying an unchanged declaration reports no change.";
  d.Category = std::string(skel::kCategoryFirewall);
  d.States = {{"present", "the item is enabled on the zone"},
              {"absent", "the item is not enabled on the zone"}};
  d.Params = {
      {"zone", "string", false, "public", "the target zone, which must exist"},
      {"service", "string", false, "", "a firewalld service name"},
      {"port", "string", false, "", "PORT[-PORT]/PROTOCOL, protocol tcp, udp, sctp or dccp"},
      {"rich_rule", "string", false, "", "a firewalld rich rule, compared by canonical form"},
      {"reload", "bool", false, "true", "reload firewalld after a change"},
  };
  d.Examples = {
      {"Allow the ssh service on the public zone", "",
       "firewalld:\n  ssh:\n    state: present\n    service: ssh\n"},
      {"Open a port on a specific zone", "",
       "firewalld:\n  web:\n    state: present\n    zone: trusted\n    port: 8080/tcp\n"},
      {"Add a rich rule, and remove a service",
       "Rich rules are matched by canonical form, so reformatting them does not cause drift.",
       "firewalld:\n  drop-private:\n    state: present\n    rich_rule: 'rule family=\"ipv4\" "
       "source address=\"10.0.0.0/8\" drop'\n  no-cockpit:\n    state: absent\n    service: "
       "cockpit\n"},
  };
  d.Notes = {
      "Linux only; works by running firewall-cmd.",
      "Always works on the permanent configuration; reload true (the default) makes a change "
      "active in the running firewalld.",
      "Exactly one of service, port and rich_rule per declaration.",
      "Rich-rule matching is syntactic only and does not normalise values (no lower-casing of "
      "MAC addresses, no address-range canonicalisation): write values as firewalld stores "
      "them.",
      "Out of scope: whole-zone management and zone creation, interface and source binding, "
      "the default zone and zone targets, masquerading, port forwarding, ICMP switches, "
      "direct rules, IP sets, runtime-only changes, lockdown and panic mode.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxProvider>(std::move(h));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<FirewalldModule>(defaultProvider(std::move(h)));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::firewalld
