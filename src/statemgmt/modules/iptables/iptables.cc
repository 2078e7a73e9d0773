/*
 * Adds, finds and deletes one iptables or ip6tables rule, known by its full argument list within a
 * table and chain. A declaration is parsed and validated into params, the Provider asks the tool
 * whether the rule exists, and Apply acts only when the answer differs from the wanted state.
 * After a change the ruleset can be written to a save file. The Linux provider looks up its tools
 * once, when it is built, and keeps their paths by family. Rules are handed over as separate
 * arguments, so each argument reaches the tool as it was parsed.
 */
#include "statemgmt/modules/iptables/iptables.h"

#include <sys/stat.h>

#include <array>
#include <map>

#include "kit/text.h"
#include "kit/time.h"
#include "kit/utf8.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::iptables {

namespace {

// Built on first use and never destroyed, so the set stays usable while other static objects are
// torn down at exit.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"chain", "rule", "table", "family", "position", "save"};
  return *keys;
}

// The tables validate accepts, compared case for case. Its error message and the text in Doc spell
// out the same five names and must change with this list.
constexpr std::array<std::string_view, 5> kTables = {"filter", "nat", "mangle", "raw", "security"};

// Whole arguments a rule may not hold: the module supplies table and action.
constexpr std::array<std::string_view, 16> kRefusedFlags = {
    "-t", "--table", "-A", "--append",  "-I", "--insert",    "-D", "--delete",
    "-C", "--check", "-R", "--replace", "-N", "--new-chain", "-P", "--policy"};

bool multiLine(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Turns each request into one command line for the family's tool. A tool that was not found is no
// error at construction: its path stays empty, and the call that needs it fails, so a host without
// ip6tables can still manage IPv4 rules.
class linuxProvider final : public Provider {
 public:
  explicit linuxProvider(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {
    bin_["ipv4"] = skel::FindTool(*host_, "iptables");
    bin_["ipv6"] = skel::FindTool(*host_, "ip6tables");
    saveBin_["ipv4"] = skel::FindTool(*host_, "iptables-save");
    saveBin_["ipv6"] = skel::FindTool(*host_, "ip6tables-save");
  }

  // The rule follows the action and chain: position 0 gives "-t filter -A INPUT -p tcp -j ACCEPT",
  // and position 2 gives "-t filter -I INPUT 2 -p tcp -j ACCEPT". It does not look for an existing
  // copy, so a caller that wants no duplicate asks HasRule first.
  Status AddRule(const Context& ctx, const std::string& family, const std::string& table,
                 const std::string& chain, int64_t position,
                 const std::vector<std::string>& rule) override {
    auto bin = binFor(family);
    if (!bin) return Unexpected(bin.error());
    std::vector<std::string> args{"-t", table};
    if (position > 0) {
      args.insert(args.end(), {"-I", chain, std::to_string(position)});
    } else {
      args.insert(args.end(), {"-A", chain});
    }
    args.insert(args.end(), rule.begin(), rule.end());
    return run(ctx, *bin, std::move(args));
  }

  // Given a rule by its arguments, -D removes one matching copy per run, which is why Apply calls
  // this in a loop.
  Status DeleteRule(const Context& ctx, const std::string& family, const std::string& table,
                    const std::string& chain, const std::vector<std::string>& rule) override {
    auto bin = binFor(family);
    if (!bin) return Unexpected(bin.error());
    std::vector<std::string> args{"-t", table, "-D", chain};
    args.insert(args.end(), rule.begin(), rule.end());
    return run(ctx, *bin, std::move(args));
  }

  // Only the tool's "no such rule" answer (exit status 1) means absent: a
  // held lock, a missing table or chain or a tool that cannot start is an
  // error, never a rule to add again.
  Result<bool> HasRule(const Context& ctx, const std::string& family, const std::string& table,
                       const std::string& chain, const std::vector<std::string>& rule) override {
    auto bin = binFor(family);
    if (!bin) return Unexpected(bin.error());
    std::vector<std::string> args{"-t", table, "-C", chain};
    args.insert(args.end(), rule.begin(), rule.end());
    // Execute is used instead of RunCommand because the exit status is needed as well as the
    // error. An unset status (nothing ran), -1 (a signal) or 2 and above all go to the error
    // return.
    auto out = host::Execute(ctx, *host_, host::Command{.program = *bin, .args = std::move(args)});
    if (out.ok()) return true;
    if (out.exit_code && *out.exit_code == 1) return false;
    return Unexpected(out.err);
  }

  // The save tool is run without a table argument, so the file receives the family's ruleset and
  // not just the rule or table declared. A failed run returns before the write, which leaves an
  // earlier save file as it was.
  Status Save(const Context& ctx, const std::string& family, const std::string& path) override {
    const std::string& bin = saveBin_[family];
    if (bin.empty()) {
      return Unexpected(Errorf("{} (no {}-save tool)", skel::kErrNoIptables,
                               family == "ipv6" ? "ip6tables" : "iptables"));
    }
    // Standard output only: a warning on standard error must not end up in
    // a file the boot restore reads.
    auto out = host::RunCommand(ctx, *host_,
                                host::Command{.program = bin, .capture = host::Capture::kStdout});
    if (!out) return Unexpected(Errorf("{}: {}", bin, out.error()));
    return WriteSaveFile(path, *out);
  }

 private:
  // The subscript adds an empty entry for a family not seen before, so an unknown family ends in
  // the same error as a tool that was not found.
  Result<std::string> binFor(const std::string& family) {
    const std::string& p = bin_[family];
    if (p.empty()) return Unexpected(Errorf("{} (family {})", skel::kErrNoIptables, family));
    return p;
  }

  // For actions whose output does not matter: the text of a success is dropped, while a failure
  // keeps the command line and the tool's message in its error.
  Status run(const Context& ctx, const std::string& bin, std::vector<std::string> args) {
    auto out =
        host::RunCommand(ctx, *host_, host::Command{.program = bin, .args = std::move(args)});
    if (!out) return Unexpected(out.error());
    return Ok();
  }

  std::shared_ptr<const host::Host> host_;
  // Keyed by "ipv4" and "ipv6", the two values validate lets through for Family; an empty path
  // means the tool was not found. saveBin_ follows the same rule.
  std::map<std::string, std::string> bin_;
  std::map<std::string, std::string> saveBin_;
};

// Validate, Check and Apply each start here, so Check and Apply hold to the same rules without
// relying on an earlier Validate.
Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

// Names the spot in messages and diffs, such as "filter/INPUT".
std::string place(const params& p) { return p.Table + "/" + p.Chain; }

}  // namespace

// Changes the 26 ASCII capitals and nothing else, whatever the locale: "IPv6" becomes "ipv6", and
// bytes of multi-byte characters stay as they are.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits on white space decoded as Unicode, so a wide blank separates too. Quotes have no meaning
// here: --comment "a b" becomes three fields, the quote marks kept in the last two. An argument
// with a blank inside needs the list form of the rule.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A decoded length of 0 would leave i where it is and loop without end, so at least one byte
    // is consumed.
    if (n == 0) n = 1;
    if (IsSpace(r)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is cleared before the next field is
      // gathered.
      cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The separator depends on the index and not on the text so far, so empty items keep their place:
// "a", "", "b" joined by "," gives "a,,b".
std::string JoinArgs(const std::vector<std::string>& args, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += sep;
    out += args[i];
  }
  return out;
}

// A new file is readable by its owner alone, as a ruleset describes the host's filtering. An
// existing file keeps its permission bits, with the set-id and sticky bits included in the 07777
// mask.
Status WriteSaveFile(const std::string& path, std::string_view data) {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto w = host::ReplaceFile(path, data, mode); !w) {
    return Unexpected(Errorf("write {}: {}", path, w.error()));
  }
  return Ok();
}

// A string is split at white space, while list elements are taken whole, so an element may contain
// blanks. Both forms then go through the same checks. With noSeparator set, a ";" anywhere in an
// argument is refused as well.
Result<std::vector<std::string>> parseRule(const Dynamic& v, bool noSeparator) {
  std::vector<std::string> out;
  if (v.IsString()) {
    out = SplitFields(v.AsString());
  } else if (v.IsList()) {
    const auto& list = v.AsList();
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].IsString()) {
        return Unexpected(Errorf("element {}: expected string, got {}", i, list[i].TypeName()));
      }
      out.push_back(list[i].AsString());
    }
  } else {
    return Unexpected(Errorf("expected a string or a list of strings, got {}", v.TypeName()));
  }
  // Catches a blank string as well as an empty list, since "   " splits into no fields.
  if (out.empty()) return Unexpected(Error("empty"));
  for (const auto& a : out) {
    // These two checks matter for the list form: splitting a string already removes blank fields
    // and treats a newline as a separator, but a list element can be " " or hold a line break.
    if (TrimSpace(a).empty()) return Unexpected(Error("empty argument"));
    if (multiLine(a)) return Unexpected(Errorf("argument {} contains a newline", Quote(a)));
    if (noSeparator && a.find(';') != std::string::npos) {
      return Unexpected(
          Errorf("argument {} contains {} (statement separator not allowed in a single-rule spec)",
                 Quote(a), Quote(";")));
    }
  }
  return out;
}

// 0 is allowed and means append, the same as leaving the position out; AddRule inserts only for
// values above 0.
Result<int64_t> parsePosition(const Dynamic& v) {
  auto n = skel::ToInt(v, skel::IntText::kTrimmed);
  if (!n) return Unexpected(n.error());
  if (*n < 0) return Unexpected(Errorf("must be >= 0, got {}", *n));
  return *n;
}

// Reads the parameters one after another and stops at the first that has the wrong type, so a
// declaration with several mistakes reports one at a time. Only types and number forms are settled
// here; whether the values make sense together is left to validate.
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  // Records which keys were written, because the values alone cannot tell: "position: 0" and no
  // position both leave Position at 0 or its default, yet validate treats them differently for
  // state absent.
  for (const auto& [k, v] : decl->Params) p.seen.insert(k);
  p.Label = decl->Name;
  p.State = decl->State;
  in.String("chain", &p.Chain);
  if (!in.ok()) return Unexpected(in.error());
  if (const Dynamic* v = in.Find("rule")) {
    auto r = parseRule(*v);
    if (!r) return Unexpected(Wrap(r.error(), "rule"));
    p.Rule = std::move(*r);
  }
  // Read into a local so that an empty string does not replace the default already in p.Table; an
  // empty family is skipped for the same reason.
  std::string table;
  in.String("table", &table);
  if (!in.ok()) return Unexpected(in.error());
  if (!table.empty()) p.Table = table;
  if (const Dynamic* v = in.Find("family")) {
    if (!v->IsString()) {
      return Unexpected(
          Errorf("family: expected {} or {}, got {}", Quote("ipv4"), Quote("ipv6"), v->TypeName()));
    }
    // The family is accepted in any case, so "IPv6" works; table and chain names keep their case,
    // as iptables tells upper from lower case in them.
    if (!v->AsString().empty()) p.Family = ToLowerASCII(v->AsString());
  }
  if (const Dynamic* v = in.Find("position")) {
    auto n = parsePosition(*v);
    if (!n) return Unexpected(Wrap(n.error(), "position"));
    p.Position = *n;
  }
  in.String("save", &p.Save);
  if (!in.ok()) return Unexpected(in.error());
  return p;
}

// Reports the first rule broken, in a fixed order: chain, table, family, rule, save path, then
// state. It takes a parsed params and touches neither the host nor the tools.
Status validate(const params& p) {
  if (TrimSpace(p.Chain).empty()) return Unexpected(Error("chain is required"));
  if (!skel::PlainName(p.Chain)) return Unexpected(Errorf("invalid chain name {}", Quote(p.Chain)));
  bool tableOK = false;
  for (auto t : kTables) tableOK = tableOK || t == p.Table;
  if (!tableOK) {
    return Unexpected(
        Errorf("table: must be one of filter, nat, mangle, raw, security; got {}", Quote(p.Table)));
  }
  if (p.Family != "ipv4" && p.Family != "ipv6") {
    return Unexpected(
        Errorf("family: must be {} or {}, got {}", Quote("ipv4"), Quote("ipv6"), Quote(p.Family)));
  }
  if (p.Rule.empty()) {
    return Unexpected(
        Error("rule is required (the match spec + target, e.g. \"-p tcp --dport 22 -j ACCEPT\")"));
  }
  // The provider already puts the table and one action in front of the rule, so a rule such as "-A
  // INPUT -j DROP" would give the tool a second action. Arguments are compared whole: "-A" is
  // refused, but a longer text that merely contains it is not.
  for (const auto& a : p.Rule) {
    for (auto f : kRefusedFlags) {
      if (a == f) {
        return Unexpected(Errorf(
            "rule must not contain {} (the module supplies the table and the action; rule is "
            "the match spec + target only)",
            Quote(a)));
      }
    }
  }
  if (multiLine(p.Save)) return Unexpected(Error("save must be a single line"));
  // A relative path would depend on the working directory of the server, so the path has to begin
  // with "/". Empty means that nothing is saved.
  if (!p.Save.empty() && p.Save[0] != '/') {
    return Unexpected(Errorf("save {} must be an absolute path", Quote(p.Save)));
  }
  if (p.State == "absent") {
    // Looks at the key and not the value, so even "position: 0" is refused for absent.
    if (p.seen.contains("position")) {
      return Unexpected(
          Error("state=absent cannot carry position (it only affects adding a rule)"));
    }
    return Ok();
  }
  if (p.State == "present") return Ok();
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

Status IptablesModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(decl));
}

// Asks the tool and changes nothing. A failed query is returned as an error and not as drift, so a
// held lock is not reported as a missing rule.
Result<std::optional<ModuleCheckResult>> IptablesModule::Check(const Context& ctx,
                                                               const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  auto has = provider_->HasRule(ctx, p->Family, p->Table, p->Chain, p->Rule);
  if (!has) return Unexpected(has.error());
  return skel::PresenceCheck(p->State, *has,
                             fmt::format("rule present in {}; want absent", place(*p)),
                             fmt::format("rule not present in {} \u2192 add", place(*p)));
}

// Looks at the host again instead of relying on an earlier Check, since the rules may have changed
// in between. Failures after parsing carry the time spent; a declaration that does not parse has
// no result at all, as no work was started.
ApplyReply IptablesModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsed(decl);
  if (!p) return {std::nullopt, p.error()};
  auto has = provider_->HasRule(ctx, p->Family, p->Table, p->Chain, p->Rule);
  if (!has) return {skel::DurationOnly(started), has.error()};
  const bool present = p->State == "present";
  // Covers both settled cases, wanted and there or unwanted and gone. It returns before the save
  // step, so the save file is written only after a change.
  if (present == *has) {
    return skel::Converged(started);
  }
  std::string diff;
  if (present) {
    if (auto st = provider_->AddRule(ctx, p->Family, p->Table, p->Chain, p->Position, p->Rule);
        !st) {
      return {skel::DurationOnly(started), Wrap(st.error(), "add rule")};
    }
    diff = "added rule to " + place(*p);
  } else {
    bool still = true;
    int n = 0;
    // Each round deletes one copy and asks again, so duplicates go too: three copies take three
    // rounds, and the third query ends the loop. Asking before the next deletion avoids a delete
    // that would fail because nothing is left. The bound ends the loop if something else keeps
    // adding the rule back.
    while (n < kMaxDeletions) {
      if (auto st = provider_->DeleteRule(ctx, p->Family, p->Table, p->Chain, p->Rule); !st) {
        return {skel::DurationOnly(started), Wrap(st.error(), "delete rule")};
      }
      auto again = provider_->HasRule(ctx, p->Family, p->Table, p->Chain, p->Rule);
      if (!again) return {skel::DurationOnly(started), again.error()};
      ++n;
      still = *again;
      if (!still) break;
    }
    // still holds the last answer, so a final allowed round that removes the last copy counts as
    // success; the count alone could not tell the two apart.
    if (still) {
      return {skel::DurationOnly(started),
              Errorf("rule still matches after {} deletions of {} \u2014 giving up", kMaxDeletions,
                     place(*p))};
    }
    diff = "removed rule from " + place(*p);
  }
  // Runs after the change so that the file holds the new ruleset. A failed save is reported as an
  // error although the rule change itself is already in effect.
  if (!p->Save.empty()) {
    if (auto st = provider_->Save(ctx, p->Family, p->Save); !st) {
      return {skel::DurationOnly(started), Errorf("save ruleset to {}: {}", p->Save, st.error())};
    }
  }
  return skel::Changed(std::move(diff), started);
}

// Built on Check, so the two cannot disagree about what counts as a match.
Result<bool> IptablesModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

// The outcome of the check plays no part; the declaration alone is handed on.
statemgmt::DriftSeverity IptablesModule::DriftSeverity(const Declaration& decl,
                                                       const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

// This text restates rules enforced above: the keys of allowedKeys, the tables of kTables, the
// refused flags and the ban on position with absent. A change to one of them needs a change here.
ModuleDoc IptablesModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a single iptables (or ip6tables) rule, identified by its full spec (chain + "
      "match args + target) rather than a name. Idempotent: a rule is only appended/inserted "
      "or deleted when its presence differs from the declared state.";
  d.Category = std::string(skel::kCategoryFirewall);
  d.States = {{"present",
               "the rule exists in the chain; appended (or inserted at position) "
               "when missing"},
              {"absent", "no copy of the rule is left in the chain"}};
  d.Params = {
      {"chain", "string", true, "", "target chain, built-in or custom (e.g. INPUT, POSTROUTING)"},
      {"rule", "string", true, "",
       "match spec + target only, as one string or a list of arguments; no -t/-A/-I/-D/-C/-R/"
       "-N/-P"},
      {"table", "string", false, "filter", "filter, nat, mangle, raw or security"},
      {"family", "string", false, "ipv4", "ipv4 (iptables) or ipv6 (ip6tables)"},
      {"position", "int", false, "", "insert position for -I, from 1; 0 appends; present only"},
      {"save", "string", false, "",
       "absolute path that receives the save tool's output after a "
       "change"},
  };
  d.Examples = {
      {"Allow inbound SSH", "A string rule in the INPUT chain.",
       "iptables:\n  allow-ssh:\n    state: present\n    chain: INPUT\n    rule: \"-p tcp "
       "--dport 22 -j ACCEPT\"\n"},
      {"Insert an IPv6 NAT rule and persist the ruleset",
       "position 1 inserts at the head of the chain; save writes the ip6tables-save output.",
       "iptables:\n  v6-masq:\n    state: present\n    table: nat\n    family: ipv6\n    chain: "
       "POSTROUTING\n    rule: [\"-o\", \"eth0\", \"-j\", \"MASQUERADE\"]\n    position: 1\n    "
       "save: /etc/iptables/rules.v6\n"},
      {"Remove a blocked source", "",
       "iptables:\n  unblock:\n    state: absent\n    chain: INPUT\n    rule: \"-s 203.0.113.7 "
       "-j DROP\"\n    save: /etc/iptables/rules.v4\n"},
  };
  d.Notes = {
      "Linux only; works through the iptables and ip6tables tools.",
      "A rule has no name, and the module never moves an existing rule (no order management).",
      "Out of scope: a structured rule model, ordering guarantees, both families in one "
      "declaration, distribution persistence beyond a plain save file, choosing between the "
      "two iptables implementations, chain creation and chain policies (see the nftables "
      "module for nft).",
  };
  return d;
}

// Building the provider searches for the tools at once, so the host's search path must be settled
// by then; a tool installed later is found only by a new provider.
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxProvider>(std::move(h));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<IptablesModule>(defaultProvider(std::move(h)));
}

// Uses the real machine's host, while the overload above lets a caller supply another one.
std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::iptables
