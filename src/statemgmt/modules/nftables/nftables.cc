/*
 * Keeps one nftables rule in or out of an existing chain by driving the nft command line.
 * Validate, Check and Apply share one path: the declaration becomes params, validate refuses bad
 * ones, and the chain is then listed and searched for the rule's text. Check stops at that answer,
 * while Apply goes on to add the rule or to delete its matches by handle, and then writes the
 * ruleset to a file if asked. No handle is kept between calls, so each call judges the chain by a
 * fresh listing. The nft calls sit behind Provider, and the parsing functions work on plain text.
 */
#include "statemgmt/modules/nftables/nftables.h"

#include <array>

#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/iptables/iptables.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::nftables {

namespace {

using iptables::JoinArgs;
using iptables::ToLowerASCII;

// Built on the first call and deliberately left allocated, so no destructor runs at exit while
// another static object might still use it. A new parameter needs its key here as well as its read
// in parseParams.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"family", "table", "chain", "rule", "index", "save"};
  return *keys;
}

// Lower case, because parseParams lowers the family before validate compares it. The error text in
// validate spells the same six names out by hand, so the two lists have to change together.
constexpr std::array<std::string_view, 6> kFamilies = {"ip",  "ip6",    "inet",
                                                       "arp", "bridge", "netdev"};

// First words that would make the rule another nft command.
constexpr std::array<std::string_view, 20> kRefusedFirst = {
    "add",    "insert", "delete",  "replace", "create", "destroy", "rule",
    "table",  "chain",  "set",     "map",     "flush",  "list",    "reset",
    "rename", "nft",    "include", "define",  "import", "export"};

// nft joins its arguments and parses them as one command text, so a blank, brace or semicolon in a
// table or chain name would change the command. Only ASCII letters, digits, '_', '.' and '-' pass:
// "my_chain" does, "input;" does not. An empty name fails too, though validate reports that case
// with its own message first.
bool nameOK(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Tells a missing table or chain from other failures by the wording of the error, in lower case so
// that capitals do not matter. ListRuleHandles depends on it to turn that one failure into an
// empty list.
bool isMissingObject(const Error& err) {
  const std::string m = ToLowerASCII(err.message());
  return m.find("no such file or directory") != std::string::npos ||
         m.find("does not exist") != std::string::npos;
}

class linuxProvider final : public Provider {
 public:
  explicit linuxProvider(std::shared_ptr<const host::Host> h)
      : host_(std::move(h)), nft_(*host_, "nft", skel::kErrNoNft) {}

  Status AddRule(const Context& ctx, const std::string& family, const std::string& table,
                 const std::string& chain, int64_t index,
                 const std::vector<std::string>& rule) override {
    std::vector<std::string> args;
    // A negative index means append. Otherwise nft's insert places the rule before the one now at
    // that position, counted from 0: index 0 gives "insert rule ip filter input index 0" followed
    // by the rule's words, and the rule becomes the first of the chain.
    if (index < 0) {
      args = {"add", "rule", family, table, chain};
    } else {
      args = {"insert", "rule", family, table, chain, "index", std::to_string(index)};
    }
    args.insert(args.end(), rule.begin(), rule.end());
    auto out = run(ctx, std::move(args));
    if (!out) return Unexpected(out.error());
    return Ok();
  }

  Status DeleteRule(const Context& ctx, const std::string& family, const std::string& table,
                    const std::string& chain, int64_t handle) override {
    // nft deletes a rule by its handle, not by its text, which is why a listing has to come first.
    // A handle belongs to one chain's table, so family and table must be those that were listed.
    auto out = run(ctx, {"delete", "rule", family, table, chain, "handle", std::to_string(handle)});
    if (!out) return Unexpected(out.error());
    return Ok();
  }

  Result<std::vector<RuleHandle>> ListRuleHandles(const Context& ctx, const std::string& family,
                                                  const std::string& table,
                                                  const std::string& chain) override {
    // Without --handle nft leaves out the " # handle N" endings, and parseChainRules would then
    // find no rules at all.
    auto out = run(ctx, {"--handle", "list", "chain", family, table, chain});
    if (!out) {
      // A missing nft is ruled out first, so that it stays an error whatever its message says. For
      // a missing table or chain the empty list means state absent is already met, while state
      // present goes on to AddRule.
      if (!Is(out.error(), skel::kErrNoNft) && isMissingObject(out.error())) {
        return std::vector<RuleHandle>{};
      }
      return Unexpected(out.error());
    }
    return parseChainRules(*out);
  }

  Status SaveRuleset(const Context& ctx, const std::string& path) override {
    // This method builds its own command instead of using run, because it needs a different
    // capture, so it has to check for nft itself before nft_.path is used.
    if (auto st = nft_.Need(); !st) return st;
    // Standard output only, so that a warning never lands in the file.
    auto out = host::RunCommand(
        ctx, *host_,
        host::Command{
            .program = nft_.path, .args = {"list", "ruleset"}, .capture = host::Capture::kStdout});
    if (!out) return Unexpected(Wrap(out.error(), "nft list ruleset"));
    return iptables::WriteSaveFile(path, *out);
  }

 private:
  Result<std::string> run(const Context& ctx, std::vector<std::string> args) {
    if (auto st = nft_.Need(); !st) return Unexpected(st.error());
    return host::RunCommand(ctx, *host_,
                            host::Command{.program = nft_.path, .args = std::move(args)});
  }

  // Must stay declared before nft_: members are initialised in declaration order, and nft_ is
  // built from *host_.
  std::shared_ptr<const host::Host> host_;
  skel::Tool nft_;
};

// The common entry of Validate, Check and Apply, so that a declaration refused by one is refused
// by the others with the same error.
Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

std::string place(const params& p) { return p.Family + " " + p.Table + "/" + p.Chain; }

// An empty result means the rule is not in the chain, and more than one handle means it is there
// several times. Check and Apply both decide from this, and Apply calls it again after each
// deletion.
Result<std::vector<int64_t>> matching(const Context& ctx, Provider& provider, const params& p) {
  auto rules = provider.ListRuleHandles(ctx, p.Family, p.Table, p.Chain);
  if (!rules) return Unexpected(rules.error());
  return matchRule(*rules, p.Rule);
}

}  // namespace

bool splitHandle(std::string_view line, std::string* text, int64_t* handle) {
  constexpr std::string_view kMark = " # handle ";
  // The last mark counts, since a rule's own comment may hold the same words: a line ending in
  // comment "x # handle 9" # handle 4 gives handle 4 and keeps the comment in the text.
  const size_t at = line.rfind(kMark);
  if (at == std::string_view::npos) return false;
  const std::string_view num = TrimSpace(line.substr(at + kMark.size()));
  if (num.empty()) return false;
  // Accepts digits with at most one leading sign, and a sign alone fails through the size test.
  // Whatever else follows the mark makes the line one without a handle. The two outputs are
  // written only after ParseInt has succeeded, so on false they keep their old values.
  for (size_t i = 0; i < num.size(); ++i) {
    const char c = num[i];
    if (!((c >= '0' && c <= '9') || (i == 0 && (c == '+' || c == '-') && num.size() > 1))) {
      return false;
    }
  }
  auto n = ParseInt(num, 10, 64);
  if (!n) return false;
  *text = std::string(TrimSpace(line.substr(0, at)));
  *handle = *n;
  return true;
}

std::vector<RuleHandle> parseChainRules(std::string_view listing) {
  std::vector<RuleHandle> out;
  bool inChain = false;
  size_t start = 0;
  // The last line may lack a newline: nl then becomes the size and start one more than it, which
  // ends the loop. For "a\nb" (size 3) start runs 0, 2, 4.
  while (start <= listing.size()) {
    size_t nl = listing.find('\n', start);
    if (nl == std::string_view::npos) nl = listing.size();
    const std::string_view line = TrimSpace(listing.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    std::string text;
    int64_t handle = 0;
    const bool withHandle = splitHandle(line, &text, &handle);
    if (!inChain) {
      // With --handle the chain's opening line can itself end in a handle, as in "chain input { #
      // handle 1". Splitting it off first lets the test for the closing brace character work with
      // and without it. Lines before the chain, such as the table's opening line, are skipped.
      const std::string_view head = withHandle ? std::string_view(text) : line;
      if (head.starts_with("chain ") && head.ends_with("{")) inChain = true;
      continue;
    }
    // Tested before the handle check, because the closing brace carries no handle and would
    // otherwise be skipped as an ordinary line, letting the scan run past the chain.
    if (line == "}") break;
    if (!withHandle) continue;
    // A base chain's line such as "type filter hook input priority 0" is not a rule. Both parts
    // are required, so that a rule which merely begins with "type " is kept.
    if (text.starts_with("type ") && text.find("hook ") != std::string::npos) continue;
    out.push_back(RuleHandle{std::move(text), handle});
  }
  return out;
}

std::vector<int64_t> matchRule(const std::vector<RuleHandle>& rules,
                               const std::vector<std::string>& rule) {
  // The comparison is exact, including letter case and quotes. The words tcp, dport, 22, accept
  // become "tcp dport 22 accept". Identical rules each give their handle, in chain order.
  const std::string want = JoinArgs(rule);
  std::vector<int64_t> out;
  for (const auto& r : rules) {
    if (r.Text == want) out.push_back(r.Handle);
  }
  return out;
}

Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  // Nothing is read from decl directly until the reader has accepted it.
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Label = decl->Name;
  p.State = decl->State;
  std::string family;
  in.String("family", &family);
  if (!in.ok()) return Unexpected(in.error());
  // An absent or empty family leaves the default "inet" from params in place; "IP6" becomes "ip6".
  if (!family.empty()) p.Family = ToLowerASCII(TrimSpace(family));
  in.String("table", &p.Table).String("chain", &p.Chain);
  if (!in.ok()) return Unexpected(in.error());
  // Blanks around the names are dropped before validate, whose nameOK would refuse "filter " for
  // its blank.
  p.Table = std::string(TrimSpace(p.Table));
  p.Chain = std::string(TrimSpace(p.Chain));
  if (const Dynamic* v = in.Find("rule")) {
    auto r = iptables::parseRule(*v, /*noSeparator=*/true);
    if (!r) return Unexpected(Wrap(r.error(), "rule"));
    p.Rule = std::move(*r);
  }
  if (const Dynamic* v = in.Find("index")) {
    auto n = iptables::parsePosition(*v);
    if (!n) return Unexpected(Wrap(n.error(), "index"));
    p.Index = *n;
    // Recorded apart from Index so that validate can tell a declared index from the default of -1
    // and refuse it for state absent.
    p.indexSet = true;
  }
  in.String("save", &p.Save);
  if (!in.ok()) return Unexpected(in.error());
  return p;
}

Status validate(const params& p) {
  bool famOK = false;
  for (auto f : kFamilies) famOK = famOK || f == p.Family;
  if (!famOK) {
    return Unexpected(Errorf("family: must be one of ip, ip6, inet, arp, bridge, netdev; got {}",
                             Quote(p.Family)));
  }
  if (p.Table.empty()) return Unexpected(Error("table is required"));
  if (!nameOK(p.Table)) return Unexpected(Errorf("invalid table name {}", Quote(p.Table)));
  if (p.Chain.empty()) return Unexpected(Error("chain is required"));
  if (!nameOK(p.Chain)) return Unexpected(Errorf("invalid chain name {}", Quote(p.Chain)));
  if (p.Rule.empty()) {
    return Unexpected(
        Error("rule is required (the rule expression, e.g. \"tcp dport 22 accept\")"));
  }
  // Only the first word is checked, in lower case: "Add" is refused, while "meta mark set 1"
  // passes although set is on the list.
  const std::string first = ToLowerASCII(p.Rule[0]);
  for (auto w : kRefusedFirst) {
    if (first == w) {
      return Unexpected(
          Errorf("rule must not begin with {} (the module supplies the add/insert verb and the "
                 "family/table/chain; rule is the match + statement only)",
                 Quote(p.Rule[0])));
    }
  }
  // An empty save means that no file is written and passes both tests here; the second reads the
  // first character only once the path is known not to be empty.
  if (p.Save.find_first_of("\r\n") != std::string::npos) {
    return Unexpected(Error("save must be a single line"));
  }
  if (!p.Save.empty() && p.Save[0] != '/') {
    return Unexpected(Errorf("save {} must be an absolute path", Quote(p.Save)));
  }
  if (p.State == "absent") {
    if (p.indexSet) {
      return Unexpected(Error("state=absent cannot carry index (it only affects adding a rule)"));
    }
    return Ok();
  }
  if (p.State == "present") return Ok();
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

Status NftablesModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(decl));
}

Result<std::optional<ModuleCheckResult>> NftablesModule::Check(const Context& ctx,
                                                               const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  auto m = matching(ctx, *provider_, *p);
  if (!m) return Unexpected(m.error());
  // Both messages are built up front, and PresenceCheck gets the wanted state and whether a match
  // was found. The chain is only read here.
  return skel::PresenceCheck(p->State, !m->empty(),
                             fmt::format("rule present in {}; want absent", place(*p)),
                             fmt::format("rule not present in {} \u2192 add", place(*p)));
}

ApplyReply NftablesModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsed(decl);
  // A refused declaration returns no result at all, whereas failures from the listing onwards
  // carry the time spent.
  if (!p) return {std::nullopt, p.error()};
  auto m = matching(ctx, *provider_, *p);
  if (!m) return {skel::DurationOnly(started), m.error()};
  const bool present = p->State == "present";
  // Covers both settled cases: present with a match, and absent without one. Past this line,
  // present means there is no match, and absent means there is at least one.
  if (present == !m->empty()) {
    return skel::Converged(started);
  }
  std::string diff;
  if (present) {
    if (auto st = provider_->AddRule(ctx, p->Family, p->Table, p->Chain, p->Index, p->Rule); !st) {
      return {skel::DurationOnly(started), Wrap(st.error(), "add rule")};
    }
    diff = "added rule to " + place(*p);
  } else {
    std::vector<int64_t> current = std::move(*m);
    int n = 0;
    while (n < kMaxDeletions) {
      // The list is never empty here: the settled case has returned above, and the loop breaks as
      // soon as a new listing has no match.
      const int64_t h = current.front();
      if (auto st = provider_->DeleteRule(ctx, p->Family, p->Table, p->Chain, h); !st) {
        return {skel::DurationOnly(started), Errorf("delete rule (handle {}): {}", h, st.error())};
      }
      // Lists again after each deletion instead of walking the old handles, so the outcome rests
      // on what the chain holds now. With handles 4 and 9: delete 4, list 9, delete 9, list none,
      // stop after two rounds. The limit ends the loop if the rule keeps coming back.
      auto again = matching(ctx, *provider_, *p);
      if (!again) return {skel::DurationOnly(started), again.error()};
      current = std::move(*again);
      ++n;
      if (current.empty()) break;
    }
    // Reached with matches left only when the limit ran out. If the hundredth deletion clears the
    // chain, current is empty and the removal counts as done.
    if (!current.empty()) {
      return {skel::DurationOnly(started),
              Errorf("rule still matches after {} deletions in {} \u2014 giving up", kMaxDeletions,
                     place(*p))};
    }
    diff = "removed rule from " + place(*p);
  }
  // Settled runs have returned earlier, so the file is written only after a rule was added or
  // removed, and it then includes that change.
  if (!p->Save.empty()) {
    if (auto st = provider_->SaveRuleset(ctx, p->Save); !st) {
      return {skel::DurationOnly(started), Errorf("save ruleset to {}: {}", p->Save, st.error())};
    }
  }
  return skel::Changed(std::move(diff), started);
}

Result<bool> NftablesModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

statemgmt::DriftSeverity NftablesModule::DriftSeverity(const Declaration& decl,
                                                       const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

ModuleDoc NftablesModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a single nftables rule inside an existing chain, identified by its canonical "
      "text (`family` + `table` + `chain` + `rule`). Idempotent: re-applying an unchanged "
      "declaration reports no change.";
  d.Category = std::string(skel::kCategoryFirewall);
  d.States = {{"present", "the chain holds the rule; appended, or inserted at index"},
              {"absent", "every matching rule is deleted"}};
  // These entries repeat the keys of allowedKeys by hand, and "inet" repeats the default in
  // params; a change there has to be carried over here.
  d.Params = {
      {"table", "string", true, "", "existing table the chain lives in"},
      {"chain", "string", true, "", "existing chain that holds the rule"},
      {"rule", "list", true, "",
       "the rule expression only (match + statement), as nft prints it; a string is split at "
       "white space"},
      {"family", "string", false, "inet", "ip, ip6, inet, arp, bridge or netdev"},
      {"index", "int", false, "", "insert position from 0; present only"},
      {"save", "string", false, "", "absolute path for `nft list ruleset` after a change"},
  };
  d.Examples = {
      {"Allow inbound SSH", "",
       "nftables:\n  allow-ssh:\n    state: present\n    table: filter\n    chain: input\n    "
       "rule: \"tcp dport 22 accept\"\n"},
      {"Insert a rule at the top of the chain and persist the ruleset",
       "index 0 inserts before the existing rules; save dumps the full ruleset after the "
       "change.",
       "nftables:\n  drop-bad:\n    state: present\n    family: ip\n    table: filter\n    "
       "chain: input\n    rule: \"ip saddr 203.0.113.7 drop\"\n    index: 0\n    save: "
       "/etc/nftables.conf\n"},
      {"Remove a rule", "",
       "nftables:\n  no-telnet:\n    state: absent\n    table: filter\n    chain: input\n    "
       "rule: \"tcp dport 23 accept\"\n"},
  };
  d.Notes = {
      "Linux only; the nft-native sibling of the iptables module. The two manage different "
      "rulesets without coordination.",
      "Matching is against nft's canonical rendering: write the rule in canonical form (a "
      "service name instead of a port number never matches and is re-added every run).",
      "The table and chain must exist; the module manages neither them nor hooks, priorities, "
      "policies, sets, maps or flowtables.",
      "An existing rule is never moved; index only places a new rule and is refused with "
      "state absent.",
      "Out of scope: structured rule parameters, ordering and re-placement, table and chain "
      "management, matching by handle or comment.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxProvider>(std::move(h));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<NftablesModule>(defaultProvider(std::move(h)));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::nftables
