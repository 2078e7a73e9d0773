// The iptables and nftables modules over stand-in tools on a temporary
// search path: what a real tool cannot show (a rule that keeps matching,
// missing tools, a held lock), the parameter refusals and the save files.
// The machine's own rule sets are never read or touched.
#include "statemgmt/modules/firewall/firewall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "statemgmt/firewall_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/firewalld/firewalld.h"
#include "statemgmt/modules/iptables/iptables.h"
#include "statemgmt/modules/nftables/nftables.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt {
namespace {

using testing::ReadAll;
using testing::RuleDecl;
using testing::StandinTools;
using testing::TempDir;
using testing::WriteAll;

// A temporary's address, for the parsers that take a pointer.
const Declaration* ptr(const Declaration& d) { return &d; }

// Copies the system host and replaces only its search path, so the shared original is unchanged. A
// tool that the test has not added is therefore missing for the module, even if the machine has it
// installed.
std::shared_ptr<host::Host> hostOver(const StandinTools& tools) {
  auto h = std::make_shared<host::Host>(*host::SystemHost());
  h->path = tools.bin();
  return h;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so results
// compare with plain octal modes such as 0640. If stat fails, the failure is recorded and the
// zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A rule tool that keeps how many copies of "the" rule the chain holds:
// -C matches while there is one, -A/-I add one, -D takes one away (or none
// with `endless`). Every call is one line of its log.
class RuleTool {
 public:
  // Each call of the tool is a new process, so its state lives in files under dir_, whose path is
  // written into the script. The arguments are scanned from the left and the first known action
  // decides: "-t filter -C INPUT ..." passes over "-t" and "filter" and stops at -C. A missing
  // count file reads as 0, and a call without a known action exits with 2.
  explicit RuleTool(StandinTools& tools, const std::string& name = "iptables") {
    tools.AddScript(name,
                    "#!/bin/sh\n"
                    "d='" +
                        dir_.path() +
                        "'\n"
                        "echo \"$*\" >> \"$d/log\"\n"
                        "n=$(/bin/cat \"$d/count\" 2>/dev/null || echo 0)\n"
                        "for a in \"$@\"; do case \"$a\" in\n"
                        "  -C) [ \"$n\" -gt 0 ] && exit 0; echo 'iptables: Bad rule (does a "
                        "matching rule exist in that chain?).' >&2; exit 1;;\n"
                        "  -D) [ -f \"$d/endless\" ] || echo $((n-1)) > \"$d/count\"; exit 0;;\n"
                        "  -A|-I) echo $((n+1)) > \"$d/count\"; exit 0;;\n"
                        "esac; done\n"
                        "exit 2\n");
  }
  // Sets the count that the script reads at its next call. Without it the chain starts empty.
  void SetCopies(int n) { WriteAll(dir_ / "count", std::to_string(n) + "\n"); }
  // Only the file's existence matters. From then on -D still exits with 0 but leaves the count
  // alone, so -C goes on matching.
  void Endless() { WriteAll(dir_ / "endless", ""); }
  // One entry per call, oldest first, with the arguments joined by blanks. The loop relies on each
  // entry ending in a newline, which the script's echo writes. Blanks inside an argument cannot be
  // told from those between arguments.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    std::string s = ReadAll(dir_ / "log");
    size_t start = 0;
    while (start < s.size()) {
      size_t nl = s.find('\n', start);
      out.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // Counts calls, not occurrences. The blanks on both sides make the flag match as a whole word,
  // so it must be neither first nor last in the line; the module's leading "-t filter" sees to the
  // former.
  int Count(std::string_view flag) const {
    int n = 0;
    for (const auto& l : Log())
      n += l.find(std::string(" ") + std::string(flag) + " ") != std::string::npos;
    return n;
  }

 private:
  TempDir dir_;
};

const Params kSSH{{"chain", "INPUT"}, {"rule", "-p tcp --dport 22 -j ACCEPT"}};

TEST(IptablesParamsTest, RefusalsAndForms) {
  // The expected text is the complete message, compared for equality, so any change of wording in
  // the module has to be made here too.
  struct Case {
    std::string state;
    Params params;
    std::string want;
  } cases[] = {
      {"present",
       {{"chain", "INPUT"}, {"rule", "-A INPUT -j ACCEPT"}},
       "rule must not contain \"-A\" (the module supplies the table and the action; rule is the "
       "match spec + target only)"},
      {"present",
       {{"chain", "INPUT"}, {"rule", "-j ACCEPT --policy"}},
       "rule must not contain \"--policy\" (the module supplies the table and the action; rule "
       "is the match spec + target only)"},
      {"absent",
       {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"position", 0}},
       "state=absent cannot carry position (it only affects adding a rule)"},
      {"present", {{"chain", " INPUT"}, {"rule", "-j ACCEPT"}}, "invalid chain name \" INPUT\""},
      {"present",
       {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"table", "NAT"}},
       "table: must be one of filter, nat, mangle, raw, security; got \"NAT\""},
      {"present",
       {{"chain", "INPUT"}},
       "rule is required (the match spec + target, e.g. \"-p tcp --dport 22 -j ACCEPT\")"},
      {"present",
       {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"position", 2.5}},
       "position: expected a whole number, got 2.5"},
      {"present",
       {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"position", -1}},
       "position: must be >= 0, got -1"},
      {"present",
       {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"position", "x"}},
       "position: expected an integer, got \"x\""},
      {"present",
       {{"chain", "INPUT"}, {"rule", Dynamic::List{"-j", 1}}},
       "rule: element 1: expected string, got int"},
      {"present",
       {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"save", "rules.v4"}},
       "save \"rules.v4\" must be an absolute path"},
      {"present",
       {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"family", 4}},
       "family: expected \"ipv4\" or \"ipv6\", got int"},
  };
  // These run against the module's default host, yet each one ends in a parameter error, so the
  // refusal takes precedence over whatever a tool would say. Two cases are easy to misread:
  // position 0 with absent is refused because the key is present, not because of its value, and
  // "element 1" counts from zero, so it is the integer after "-j".
  for (const auto& c : cases) {
    auto st =
        iptables::New()->Check(Context::Background(), RuleDecl("iptables", c.state, c.params));
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Accepted forms: a flag joined to its value, the family in capitals, a
  // position as text with blanks.
  auto p = iptables::parseParams(ptr(RuleDecl("iptables", "present",
                                              {{"chain", "INPUT"},
                                               {"rule", "--table=nat -j ACCEPT"},
                                               {"family", "IPv6"},
                                               {"position", " 3 "}})));
  ASSERT_TRUE(p) << p.error().message();
  // Parsing and validation are separate steps, so the accepted forms must pass both. The values
  // seen afterwards are normalised: "IPv6" has become "ipv6" and " 3 " the number 3.
  EXPECT_TRUE(iptables::validate(*p));
  EXPECT_EQ(p->Family, "ipv6");
  EXPECT_EQ(p->Position, 3);
}

// The string form is split at blanks only, and quote characters are ordinary text. The quoted
// comment thus falls into "\"allow" and "ssh\"", giving seven words, while the list keeps "allow
// ssh" whole and has six. A value with a blank in it has to be given as a list.
TEST(IptablesParamsTest, QuotedCommentSplitsFromTheStringButNotFromTheList) {
  auto fromString = iptables::parseRule(Dynamic("-m comment --comment \"allow ssh\" -j ACCEPT"));
  ASSERT_TRUE(fromString);
  EXPECT_EQ(*fromString, (std::vector<std::string>{"-m", "comment", "--comment", "\"allow", "ssh\"",
                                                   "-j", "ACCEPT"}));
  auto fromList = iptables::parseRule(
      Dynamic::Strings({"-m", "comment", "--comment", "allow ssh", "-j", "ACCEPT"}));
  ASSERT_TRUE(fromList);
  EXPECT_EQ(fromList->size(), 6u);
  EXPECT_EQ((*fromList)[3], "allow ssh");
}

// Deletion by rule text removes one copy per call, so the module has to repeat check and delete
// until the check fails.
TEST(IptablesStandinTest, ThreeCopiesAreDeletedOneByOne) {
  StandinTools tools;
  RuleTool ipt(tools);
  ipt.SetCopies(3);
  auto m = iptables::New(hostOver(tools));
  auto r = m->Apply(Context::Background(), RuleDecl("iptables", "absent", kSSH));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_TRUE(r.Result->Changed);
  EXPECT_EQ(r.Result->Diff, "removed rule from filter/INPUT");
  EXPECT_EQ(ipt.Count("-D"), 3);
  // The calls run C D C D C D C: each of three checks finds a copy and is followed by a deletion,
  // and the fourth finds none and ends the loop.
  EXPECT_EQ(ipt.Count("-C"), 4);
  // Pins the order of the command line: table, action, chain, then the words of the rule.
  EXPECT_EQ(ipt.Log().front(), "-t filter -C INPUT -p tcp --dport 22 -j ACCEPT");
}

TEST(IptablesStandinTest, ARuleThatKeepsMatchingStopsAfterAHundredDeletions) {
  StandinTools tools;
  RuleTool ipt(tools);
  ipt.SetCopies(1);
  // With one copy that is never taken away, each check after a deletion matches again, and only
  // the module's own limit can end the loop.
  ipt.Endless();
  auto r = iptables::New(hostOver(tools))
               ->Apply(Context::Background(), RuleDecl("iptables", "absent", kSSH));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(),
            "rule still matches after 100 deletions of filter/INPUT \u2014 giving up");
  // The error comes together with a result marked as failed, so a caller gets both.
  ASSERT_TRUE(r.Result);
  EXPECT_FALSE(r.Result->Success);
  EXPECT_EQ(ipt.Count("-D"), 100);
}

TEST(IptablesStandinTest, PositionInsertsAndNoPositionAppends) {
  StandinTools tools;
  RuleTool ipt(tools);
  // Works on a copy, as kSSH is shared by the tests and constant.
  Params at2 = kSSH;
  at2["position"] = 2;
  ASSERT_TRUE(iptables::New(hostOver(tools))
                  ->Apply(Context::Background(), RuleDecl("iptables", "present", at2))
                  .ok());
  // The last call is the one that changes the chain; the check came before it. The position stands
  // between the chain and the words of the rule.
  EXPECT_EQ(ipt.Log().back(), "-t filter -I INPUT 2 -p tcp --dport 22 -j ACCEPT");
}

// Only "no such rule" (exit 1) is absence: a held lock must not read as a
// converged "absent" nor lead "present" to append a duplicate.
TEST(IptablesStandinTest, AFailedCheckIsAnErrorNotAnAbsentRule) {
  StandinTools tools;
  tools.Add("iptables",
            {.err = "Another app is currently holding the xtables lock.\n", .exit_code = 4});
  auto m = iptables::New(hostOver(tools));
  auto c = m->Check(Context::Background(), RuleDecl("iptables", "absent", kSSH));
  ASSERT_FALSE(c);
  // Both the exit code and the tool's own message must reach the caller, otherwise a held lock
  // could not be told from other failures.
  EXPECT_NE(
      c.error().message().find(": exit 4: Another app is currently holding the xtables lock."),
      std::string::npos)
      << c.error().message();
  auto r = m->Apply(Context::Background(), RuleDecl("iptables", "present", kSSH));
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.Result);
  EXPECT_FALSE(r.Result->Success);
  auto calls = tools.Calls("iptables");
  // Looks at each argument of each call, so an append would be found wherever the flag stood.
  for (const auto& call : calls) {
    for (const auto& a : call.args) EXPECT_NE(a, "-A");
  }
  // One from Check and one from Apply. Apply has to stop at its failed check instead of going on
  // to a change.
  EXPECT_EQ(calls.size(), 2u);  // the two -C runs
}

TEST(IptablesStandinTest, MissingToolsNameTheFamily) {
  StandinTools tools;
  RuleTool ipt(tools);  // iptables only
  Params v6 = kSSH;
  v6["family"] = "ipv6";
  // Family ipv6 needs ip6tables, which is not on this search path. The module must report that,
  // not fall back to the iptables that is there.
  auto c = iptables::New(hostOver(tools))
               ->Check(Context::Background(), RuleDecl("iptables", "present", v6));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "iptables: the iptables/ip6tables binary was not found on PATH (family ipv6)");
  // The message carries the family as detail, so callers recognise the case by the error's
  // identity rather than by its text.
  EXPECT_TRUE(Is(c.error(), skel::kErrNoIptables));

  // A save path without the save tool: the rule is changed, then the save fails.
  TempDir files;
  Params saved = kSSH;
  saved["save"] = files / "rules.v4";
  auto r = iptables::New(hostOver(tools))
               ->Apply(Context::Background(), RuleDecl("iptables", "present", saved));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(), "save ruleset to " + (files / "rules.v4") +
                                 ": iptables: the iptables/ip6tables binary was not found on "
                                 "PATH (no iptables-save tool)");
  // The one append shows that the rule was added before the save was tried and that the failed
  // save did not undo or repeat it. The caller therefore sees an error although the chain has
  // changed.
  EXPECT_EQ(ipt.Count("-A"), 1);
}

TEST(IptablesStandinTest, SaveFilesKeepTheirModeAndOnlyStandardOutput) {
  StandinTools tools;
  RuleTool ipt(tools);
  // Writes the ruleset to standard output and a warning to standard error. The warning must not
  // get into the file, where it would not be valid ruleset text.
  tools.AddScript("iptables-save",
                  "#!/bin/sh\nprintf '*filter\\n-A INPUT -j ACCEPT\\nCOMMIT\\n'\n"
                  "echo 'warning: legacy tables present' >&2\n");
  TempDir files;
  const std::string existing = files / "rules.v4";
  // The file exists beforehand with mode 0640, which differs from the 0600 that a new file gets
  // below, so a save that simply replaced it with a default mode would be noticed.
  WriteAll(existing, "old\n");
  ::chmod(existing.c_str(), 0640);
  Params p = kSSH;
  p["save"] = existing;
  auto m = iptables::New(hostOver(tools));
  auto r = m->Apply(Context::Background(), RuleDecl("iptables", "present", p));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(ReadAll(existing), "*filter\n-A INPUT -j ACCEPT\nCOMMIT\n");
  EXPECT_EQ(modeOf(existing), 0640u);

  // Converged: the file is left alone.
  WriteAll(existing, "untouched\n");
  // The first Apply raised the tool's count to 1, so the check now matches, nothing changes and no
  // save takes place.
  r = m->Apply(Context::Background(), RuleDecl("iptables", "present", p));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Comment, "already converged");
  EXPECT_EQ(ReadAll(existing), "untouched\n");

  const std::string fresh = files / "new.v4";
  p["save"] = fresh;
  // Removing the one copy is a change again, so this run does save. The path is new, so the file
  // gets the mode for rulesets that had none before: readable and writable by the owner only.
  r = m->Apply(Context::Background(), RuleDecl("iptables", "absent", p));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(modeOf(fresh), 0600u);
}

// ---- nftables ----

constexpr std::string_view kListing =
    "table inet filter {\n"
    "\tchain input { # handle 1\n"
    "\t\ttype filter hook input priority filter; policy accept;\n"
    "\t\ttcp dport 22 accept # handle 4\n"
    "\t\tip saddr 10.0.0.0/8 drop # handle 5\n"
    "\t\ttcp dport 22 accept # handle 7\n"
    "\t}\n"
    "\ttcp dport 99 accept # handle 9\n"
    "}\n";

// Only lines inside the chain's braces that carry a handle are rules. In kListing the chain's own
// line (handle 1) and the line after its closing brace (handle 9) are left out. The equal rules
// with handles 4 and 7 both stay, in listing order, because each needs its own handle to be
// deleted.
TEST(NftablesListingTest, RulesAndHandles) {
  auto rules = nftables::parseChainRules(kListing);
  EXPECT_EQ(rules, (std::vector<nftables::RuleHandle>{{"tcp dport 22 accept", 4},
                                                      {"ip saddr 10.0.0.0/8 drop", 5},
                                                      {"tcp dport 22 accept", 7}}));
  // A base chain's type line never counts, even with a handle comment.
  auto typed = nftables::parseChainRules(
      "table ip t {\n chain c { # handle 2\n type filter hook input priority 0; # handle 3\n"
      " counter # handle 8\n }\n}\n");
  EXPECT_EQ(typed, (std::vector<nftables::RuleHandle>{{"counter", 8}}));

  std::string text;
  int64_t h = 0;
  // The handle has to be a number; with "x" the line is not accepted as a rule.
  EXPECT_FALSE(nftables::splitHandle("tcp dport 22 accept # handle x", &text, &h));
  ASSERT_TRUE(nftables::splitHandle("tcp dport 22 accept # handle 4", &text, &h));
  EXPECT_EQ(text, "tcp dport 22 accept");
  EXPECT_EQ(h, 4);

  auto spaced = nftables::parseParams(
      ptr(RuleDecl("nftables", "present",
                   {{"table", "filter"}, {"chain", "input"}, {"rule", "tcp  dport 22\taccept"}})));
  ASSERT_TRUE(spaced);
  // The declared rule was split at its double blank and tab, so its spacing does not matter when
  // it is compared with the listing. Both equal rules are found.
  EXPECT_EQ(nftables::matchRule(rules, spaced->Rule), (std::vector<int64_t>{4, 7}));
  // Rules are compared as text: the listing says 22, so "ssh" does not match, although nft would
  // take both for the same port. A rule has to be declared in the form nft prints it.
  EXPECT_EQ(nftables::matchRule(rules, {"tcp", "dport", "ssh", "accept"}), std::vector<int64_t>{});
}

// Shows the limits of the word checks: a verb is refused only as the first word but in any case, a
// semicolon is refused even at the end of a word, and a family of blanks is trimmed to nothing and
// then refused instead of taking the default.
TEST(NftablesParamsTest, Refusals) {
  struct Case {
    std::string state;
    Params params;
    std::string want;
  } cases[] = {
      {"present",
       {{"table", "filter"}, {"chain", "input"}, {"rule", "Insert tcp dport 22 accept"}},
       "rule must not begin with \"Insert\" (the module supplies the add/insert verb and the "
       "family/table/chain; rule is the match + statement only)"},
      {"present",
       {{"table", "filter"}, {"chain", "input"}, {"rule", "tcp dport 22 accept;"}},
       "rule: argument \"accept;\" contains \";\" (statement separator not allowed in a "
       "single-rule spec)"},
      {"absent",
       {{"table", "filter"}, {"chain", "input"}, {"rule", "accept"}, {"index", 0}},
       "state=absent cannot carry index (it only affects adding a rule)"},
      {"present",
       {{"table", "my table"}, {"chain", "input"}, {"rule", "accept"}},
       "invalid table name \"my table\""},
      {"present",
       {{"family", "  "}, {"table", "t"}, {"chain", "input"}, {"rule", "accept"}},
       "family: must be one of ip, ip6, inet, arp, bridge, netdev; got \"\""},
      {"present",
       {{"table", "filter"}, {"chain", "input"}},
       "rule is required (the rule expression, e.g. \"tcp dport 22 accept\")"},
  };
  // The message must be equal in full, and it comes from Check, so bad parameters are refused
  // without an Apply.
  for (const auto& c : cases) {
    auto st =
        nftables::New()->Check(Context::Background(), RuleDecl("nftables", c.state, c.params));
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto ok =
      nftables::parseParams(new Declaration(RuleDecl("nftables", "present",
                                                     {{"family", " INET "},
                                                      {"table", "my.table"},
                                                      {"chain", "input"},
                                                      {"rule", "tcp dport 22 counter insert"}})));
  ASSERT_TRUE(ok);
  // The word "insert" is accepted here because it comes last, and a table name may contain a dot.
  // The family was trimmed and put in small letters, from " INET " to "inet".
  EXPECT_TRUE(nftables::validate(*ok));
  EXPECT_EQ(ok->Family, "inet");
}

// An nft that lists a fixed chain and records each call.
std::string nftScript(const std::string& logDir, const std::string& listing) {
  // Only a call whose first argument is --handle prints the listing; any other call, deletions
  // included, exits with 0 and changes nothing. Both texts are placed between single quotes in the
  // script, so neither may contain one. The listing is passed to printf as data, so a percent sign
  // in it would be printed as it is.
  return "#!/bin/sh\n"
         "echo \"$*\" >> '" +
         logDir +
         "/log'\n"
         "[ \"$1\" = --handle ] && { printf '%s' '" +
         listing +
         "'; exit 0; }\n"
         "exit 0\n";
}

// A deletion succeeds here but the listing stays the same, so the module finds the rule again each
// time and has to stop by its own limit.
TEST(NftablesStandinTest, ARuleThatKeepsBeingListedStopsAfterAHundredDeletions) {
  StandinTools tools;
  TempDir logs;
  tools.AddScript("nft", nftScript(logs.path(), std::string(kListing)));
  auto r =
      nftables::New(hostOver(tools))
          ->Apply(
              Context::Background(),
              RuleDecl("nftables", "absent",
                       {{"table", "filter"}, {"chain", "input"}, {"rule", "tcp dport 22 accept"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(),
            "rule still matches after 100 deletions in inet filter/input \u2014 giving up");
  std::string log = ReadAll(logs / "log");
  size_t deletions = 0;
  // Each search starts one character after the last match, so the loop counts each logged deletion
  // once.
  for (size_t at = log.find("delete rule"); at != std::string::npos;
       at = log.find("delete rule", at + 1))
    ++deletions;
  EXPECT_EQ(deletions, 100u);
  // Deletion goes by handle, and 4 is the first match in kListing. The newline in the searched
  // text makes sure that the number is complete and not the start of, say, 40.
  EXPECT_NE(log.find("delete rule inet filter input handle 4\n"), std::string::npos);
}

TEST(NftablesStandinTest, MissingToolAndMissingChain) {
  StandinTools tools;
  const Params p{{"table", "filter"}, {"chain", "input"}, {"rule", "tcp dport 22 accept"}};
  // No tool has been added yet, so the search path is empty and even a check must fail with the
  // missing binary.
  auto c = nftables::New(hostOver(tools))
               ->Check(Context::Background(), RuleDecl("nftables", "present", p));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "nftables: the nft binary was not found on PATH");

  // From here nft exists, but each call fails as it does for a table or chain that is not there.
  tools.Add("nft", {.err = "Error: No such file or directory\nlist chain inet filter input\n",
                    .exit_code = 1});
  auto m = nftables::New(hostOver(tools));
  auto r = m->Apply(Context::Background(), RuleDecl("nftables", "absent", p));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  // A chain that does not exist cannot hold the rule, so the failed listing counts as absence and
  // nothing needs to be done.
  EXPECT_EQ(r.Result->Comment, "already converged");
  // "present" tries the add, and its failure is reported.
  r = m->Apply(Context::Background(), RuleDecl("nftables", "present", p));
  ASSERT_FALSE(r.ok());
  // The missing chain is again read as "no such rule", so the module goes on to the add. That
  // fails too, and the prefix shows that the error comes from that step and not from the listing.
  EXPECT_TRUE(r.Err.message().starts_with("add rule: ")) << r.Err.message();
}

}  // namespace
}  // namespace qmhub::statemgmt

// ---- what the engine relies on ----

namespace qmhub::statemgmt {
namespace {

// What the shared conformance suite needs to know of a module: its type, its registered name, a
// way to make it and a declaration it accepts. The four structs offer the same members, so the
// same tests run over each module.
struct IptablesTraits {
  using Type = iptables::IptablesModule;
  static constexpr std::string_view kName = "iptables";
  static std::unique_ptr<Module> New() { return iptables::New(); }
  static DeclarationPtr Valid() {
    return NewDeclaration("iptables", "ssh", "present",
                          {{"chain", "INPUT"}, {"rule", "-p tcp --dport 22 -j ACCEPT"}});
  }
};
struct NftablesTraits {
  using Type = nftables::NftablesModule;
  static constexpr std::string_view kName = "nftables";
  static std::unique_ptr<Module> New() { return nftables::New(); }
  // Holds just the parameters this module requires, and leaves the family to its default.
  static DeclarationPtr Valid() {
    return NewDeclaration(
        "nftables", "ssh", "present",
        {{"table", "filter"}, {"chain", "input"}, {"rule", "tcp dport 22 accept"}});
  }
};
struct FirewalldTraits {
  using Type = firewalld::FirewalldModule;
  static constexpr std::string_view kName = "firewalld";
  static std::unique_ptr<Module> New() { return firewalld::New(); }
  // A service name is enough here; no table, chain or rule is needed.
  static DeclarationPtr Valid() {
    return NewDeclaration("firewalld", "ssh", "present", {{"service", "ssh"}});
  }
};
struct FirewallTraits {
  using Type = firewall::FirewallModule;
  static constexpr std::string_view kName = "firewall";
  static std::unique_ptr<Module> New() { return firewall::New(); }
  // No backend is named, unlike in the end-to-end tests, so the declaration has to be valid
  // without one.
  static DeclarationPtr Valid() {
    return NewDeclaration("firewall", "ssh", "present", {{"service", "ssh"}});
  }
};

}  // namespace
}  // namespace qmhub::statemgmt

namespace qmhub::statemgmt::testing {
// The suite belongs to this namespace, so it is instantiated here. The traits are reachable by
// their qualified names although they sit in an unnamed namespace, because that namespace is
// visible in the enclosing one within this translation unit. Each module has its own instantiation
// with a single type, so its prefix appears in the test names; one shared list would only number
// the modules.
INSTANTIATE_TYPED_TEST_SUITE_P(Iptables, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::IptablesTraits>);
INSTANTIATE_TYPED_TEST_SUITE_P(Nftables, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::NftablesTraits>);
INSTANTIATE_TYPED_TEST_SUITE_P(Firewalld, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::FirewalldTraits>);
INSTANTIATE_TYPED_TEST_SUITE_P(Firewall, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::FirewallTraits>);
}  // namespace qmhub::statemgmt::testing
