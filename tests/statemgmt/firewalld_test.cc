// The firewalld module over a stateful stand-in firewall-cmd (zones with
// their services, ports and rich rules, queries, reload, --state), and the
// backend-neutral firewall module over stand-in backends and a services
// file under a temporary root. No firewalld daemon is involved.
#include "statemgmt/modules/firewalld/firewalld.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "statemgmt/firewall_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/modules/firewall/firewall.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt {
namespace {

using testing::ReadAll;
using testing::RuleDecl;
using testing::StandinTools;
using testing::TempDir;
using testing::TempRoot;
using testing::WriteAll;

// Checks two modules by the texts they return and by what the scripts behind them recorded. A test
// makes a StandinTools, adds shell scripts to it and hands its directory to a module through
// hostOver, so that the module's commands run those scripts. The scripts keep rules and call logs
// in files of a temporary directory, which the test can fill beforehand and read back after Check
// or Apply. Order matters: a control file such as query_exit has to be written before the module
// call it should affect. The parameter tests need no scripts and go straight to Validate or Parse.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    // The last line may lack its newline: nl then becomes the size and start ends one past it,
    // which stops the loop. A closing newline adds no empty entry, so "a\nb\n" gives two lines,
    // while "a\n\n" gives "a" and an empty one.
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// firewall-cmd keeping zones as directories of item lists. A file
// "query_exit" makes every query fail with that status; "state_exit" does
// the same for --state.
class FirewallCmd {
 public:
  // The script has this object's directory written into its text, so the object must live as long
  // as a module may still call firewall-cmd.
  explicit FirewallCmd(StandinTools& tools) {
    // Writing an empty item file is what makes the zone exist: the script looks for the zone's
    // directory and ends with INVALID_ZONE and status 112 without it.
    WriteAll(dir_ / "zones/public/service", "");
    WriteAll(dir_ / "zones/trusted/service", "");
    // Each call is logged before its arguments are read, so --state, --reload and failing calls
    // show up too. An option such as --query-service=ssh leaves kv as "service=ssh", split at the
    // first equals sign into the file name service and the item ssh; a rich rule thus keeps the
    // equals signs of its own text. Items match as whole literal lines, a query answers no with
    // status 1, and a remove drops each equal line. An add does not look for duplicates, so adding
    // twice shows as two lines in Items.
    tools.AddScript(
        "firewall-cmd",
        "#!/bin/sh\n"
        "d='" +
            dir_.path() +
            "'\n"
            "printf '%s\\n' \"$*\" >> \"$d/log\"\n"
            "z=public; op=; kv=\n"
            "for a in \"$@\"; do case \"$a\" in\n"
            "  --state) [ -f \"$d/state_exit\" ] && { echo 'not running' >&2; exit $(cat "
            "\"$d/state_exit\"); }; echo running; exit 0;;\n"
            "  --reload) echo success; exit 0;;\n"
            "  --permanent) ;;\n"
            "  --zone=*) z=\"${a#--zone=}\";;\n"
            "  --list-rich-rules) op=list;;\n"
            "  --query-*) op=query; kv=\"${a#--query-}\";;\n"
            "  --add-*) op=add; kv=\"${a#--add-}\";;\n"
            "  --remove-*) op=remove; kv=\"${a#--remove-}\";;\n"
            "esac; done\n"
            "[ -d \"$d/zones/$z\" ] || { echo \"Error: INVALID_ZONE: $z\" >&2; exit 112; }\n"
            "k=\"${kv%%=*}\"; v=\"${kv#*=}\"; f=\"$d/zones/$z/$k\"; touch \"$f\"\n"
            "case $op in\n"
            "  list) cat \"$d/zones/$z/rich-rule\" 2>/dev/null; exit 0;;\n"
            "  query) [ -f \"$d/query_exit\" ] && { echo 'FirewallD is not running' >&2; exit "
            "$(cat \"$d/query_exit\"); }\n"
            "         grep -qxF -- \"$v\" \"$f\" && { echo yes; exit 0; }; echo no; exit 1;;\n"
            "  add) printf '%s\\n' \"$v\" >> \"$f\"; echo success;;\n"
            "  remove) grep -vxF -- \"$v\" \"$f\" > \"$f.new\"; mv \"$f.new\" \"$f\"; echo "
            "success;;\n"
            "  *) echo usage >&2; exit 2;;\n"
            "esac\n");
  }
  // One entry per call with the arguments joined by spaces, so an argument that holds spaces reads
  // the same here as several arguments.
  std::vector<std::string> Log() const { return lines(ReadAll(dir_ / "log")); }
  std::string Items(const std::string& zone, const std::string& kind) const {
    return ReadAll(dir_ / ("zones/" + zone + "/" + kind));
  }
  // The file is relative to the script's directory, so the same call sets a control file
  // ("state_exit") or a zone's stored items ("zones/public/rich-rule").
  void Set(const std::string& file, const std::string& text) { WriteAll(dir_ / file, text); }

 private:
  TempDir dir_;
};

// The result of AsValidatable is used unchecked, so m has to be a module that offers Validate.
// Passing a temporary New() is fine, as it lives until the call returns.
Status validate(const std::unique_ptr<Module>& m, const Declaration& d) {
  return AsValidatable(*m)->Validate(d);
}

// Works on a copy of the system host, so the changed path does not leak into other users of
// SystemHost. The path holds the scripts' directory alone, which keeps the machine's real firewall
// tools out of the lookup.
std::shared_ptr<host::Host> hostOver(const StandinTools& tools) {
  auto h = std::make_shared<host::Host>(*host::SystemHost());
  h->path = tools.bin();
  return h;
}

// Uses one module and one script state for three steps: add, converge, remove. Each step relies on
// what the one before left in the zone, so they cannot be reordered.
TEST(FirewalldTest, ServiceAddedThenReloaded) {
  StandinTools tools;
  FirewallCmd fw(tools);
  auto m = firewalld::New(hostOver(tools));
  const Params p{{"service", "ssh"}};
  auto c = m->Check(Context::Background(), RuleDecl("firewalld", "present", p));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff, "service \"ssh\" on zone \"public\" not enabled \u2192 add");
  auto r = m->Apply(Context::Background(), RuleDecl("firewalld", "present", p));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "added service \"ssh\" on zone \"public\"");
  // The first query comes from Check and the second from Apply, which looks again for itself
  // instead of relying on an earlier Check. The reload comes after the add because --permanent
  // changes the stored configuration, which a running firewalld takes up on reload.
  EXPECT_EQ(fw.Log(),
            (std::vector<std::string>{"--permanent --zone=public --query-service=ssh",
                                      "--permanent --zone=public --query-service=ssh",
                                      "--permanent --zone=public --add-service=ssh", "--reload"}));
  EXPECT_EQ(fw.Items("public", "service"), "ssh\n");

  // Converged: no reload.
  r = m->Apply(Context::Background(), RuleDecl("firewalld", "present", p));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Comment, "already converged");
  // A query as the last entry shows that Apply stopped there: an add or a reload would have been
  // logged after it.
  EXPECT_EQ(fw.Log().back(), "--permanent --zone=public --query-service=ssh");

  // reload false: the change runs no reload.
  r = m->Apply(Context::Background(),
               RuleDecl("firewalld", "absent", {{"service", "ssh"}, {"reload", false}}));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "removed service \"ssh\" on zone \"public\"");
  // The remove is the last entry, so no reload followed it.
  EXPECT_EQ(fw.Log().back(), "--permanent --zone=public --remove-service=ssh");
}

// A query that fails for another reason than "no" is an error, not an item
// that is missing (firewalld stopped must not read as converged "absent").
TEST(FirewalldTest, AFailedQueryIsAnError) {
  StandinTools tools;
  FirewallCmd fw(tools);
  // Status 252 differs from the 1 that the script returns together with "no". The error must carry
  // both the status and the text from stderr.
  fw.Set("query_exit", "252\n");
  auto m = firewalld::New(hostOver(tools));
  auto c = m->Check(Context::Background(), RuleDecl("firewalld", "absent", {{"port", "80/tcp"}}));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("exit 252: FirewallD is not running"), std::string::npos)
      << c.error().message();
  // The opposite state guards the other mistake: reading the failed query as "missing" would lead
  // Apply on to an add, which the loop over the log rules out.
  auto r = m->Apply(Context::Background(), RuleDecl("firewalld", "present", {{"port", "80/tcp"}}));
  ASSERT_FALSE(r.ok());
  // A failed Apply still returns a Result next to its Err, and that Result must not claim success.
  EXPECT_FALSE(r.Result->Success);
  for (const auto& l : fw.Log()) EXPECT_EQ(l.find("--add-"), std::string::npos) << l;

  // No firewall-cmd at all.
  StandinTools none;
  auto c2 =
      firewalld::New(hostOver(none))
          ->Check(Context::Background(), RuleDecl("firewalld", "present", {{"service", "ssh"}}));
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().message(), "firewalld: the firewall-cmd binary was not found on PATH");
}

TEST(FirewalldTest, RichRuleAddedWithItsDeclaredText) {
  StandinTools tools;
  FirewallCmd fw(tools);
  auto m = firewalld::New(hostOver(tools));
  const std::string rule = "rule  family=ipv4 source address=10.0.0.0/8  drop";
  // The leading space is trimmed, but the double spaces and missing quotes inside the rule reach
  // firewall-cmd unchanged. The canonical form serves for comparing and is not what gets stored.
  auto r = m->Apply(Context::Background(),
                    RuleDecl("firewalld", "present", {{"rich_rule", " " + rule}}));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(fw.Items("public", "rich-rule"), rule + "\n");
  // Listed in firewalld's own quoting, the same rule is converged.
  fw.Set("zones/public/rich-rule", "rule family=\"ipv4\" source address=\"10.0.0.0/8\" drop\n");
  // The declared text and the stored line differ in spacing and quotes, so the script's whole-line
  // query would answer no. Convergence can be found here just by comparing canonical forms of the
  // listed rules.
  r = m->Apply(Context::Background(), RuleDecl("firewalld", "present", {{"rich_rule", rule}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Comment, "already converged");
}

TEST(FirewalldTest, RichRuleCanonicalForm) {
  using firewalld::canonicalizeRichRule;
  const std::string base = "rule family=\"ipv4\" source address=\"10.0.0.0/8\" drop";
  // The flag same tells whether other must share the canonical form of base. Spacing and optional
  // quotes may differ; the order of keywords and the letter case of values may not.
  struct Case {
    std::string other;
    bool same;
  } cases[] = {
      {"rule  family=ipv4 source address=10.0.0.0/8  drop", true},
      {"rule family=ipv4 source address=\"10.0.0.0/8\" drop ", true},
      {"source address=10.0.0.0/8 rule family=ipv4 drop", false},  // keyword order
      {"rule family=IPV4 source address=10.0.0.0/8 drop", false},  // letter case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalizeRichRule(c.other) == canonicalizeRichRule(base), c.same) << c.other;
  }
  // Attributes standing together compare as a set.
  EXPECT_EQ(canonicalizeRichRule("rule service name=ssh log prefix=x level=info accept"),
            canonicalizeRichRule("rule service name=ssh log level=info prefix=x accept"));
  // Spaces inside quotes do not split a token, and the quotes stay part of it.
  EXPECT_EQ(firewalld::tokenizeRichRule("rule log prefix=\"a b\" accept"),
            (std::vector<std::string>{"rule", "log", "prefix=\"a b\"", "accept"}));
  // A value runs from the first equals sign, so value=a=b becomes value="a=b". A token with an
  // empty key, or with a dot in its key, is not taken as an attribute and stays as written.
  EXPECT_EQ(canonicalizeRichRule("x value=a=b =y na.me=z"), "x value=\"a=b\" =y na.me=z");
}

TEST(FirewalldTest, ParameterTexts) {
  // Each row is a refused declaration with its exact message. An empty port still counts as set,
  // hence "got 2", whereas blank text counts as empty for zone and service. A bool given as a
  // string is not converted.
  struct Case {
    Params params;
    std::string want;
  } cases[] = {
      {{{"port", "80/TCP"}}, "invalid port \"80/TCP\" (want PORT[-PORT]/{tcp,udp,sctp,dccp})"},
      {{{"service", "ssh"}, {"port", ""}},
       "exactly one of service / port / rich_rule must be set (got 2)"},
      {{{"zone", "   "}, {"service", "ssh"}}, "zone is required"},
      {{}, "exactly one of service / port / rich_rule is required"},
      {{{"service", "  "}}, "service value is empty"},
      {{{"rich_rule", "rule\ndrop"}}, "rich_rule value contains a newline or NUL"},
      {{{"service", "ssh"}, {"reload", "true"}}, "reload: expected bool, got string"},
  };
  for (const auto& c : cases) {
    auto st = validate(firewalld::New(), RuleDecl("firewalld", "present", c.params));
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // These pass because the firewalld module checks the form of a port and not its range. The
  // firewall module below is stricter and refuses port 0.
  for (const char* port : {"8000-8010/udp", "0/tcp", "99999/tcp"}) {
    EXPECT_TRUE(validate(firewalld::New(), RuleDecl("firewalld", "present", {{"port", port}})))
        << port;
  }
}

// ---- the firewall module ----

// An iptables keeping rules as lines "<table> <chain> <rule>": -C looks the
// line up, -A/-I add it, -D removes one copy.
void addKeyedRuleTool(StandinTools& tools, const std::string& name, const std::string& dir) {
  // Relies on the call shape "-t TABLE OP CHAIN RULE...". For instance "-t filter -A INPUT -p udp
  // --dport 137 -j ACCEPT" is stored as "filter INPUT -p udp --dport 137 -j ACCEPT". -I carries a
  // position, dropped by the extra shift, and then appends like -A, so rule order is not modelled.
  // The rules file is named after the tool, which lets iptables and ip6tables share one directory.
  tools.AddScript(name,
                  "#!/bin/sh\n"
                  "f='" +
                      dir + "/" + name +
                      ".rules'; touch \"$f\"\n"
                      "t=$2; op=$3; c=$4; shift 4; [ \"$op\" = -I ] && shift\n"
                      "r=\"$t $c $*\"\n"
                      "case $op in\n"
                      "  -C) grep -qxF -- \"$r\" \"$f\" && exit 0; exit 1;;\n"
                      "  -A|-I) printf '%s\\n' \"$r\" >> \"$f\";;\n"
                      "  -D) awk -v r=\"$r\" '!done && $0 == r {done=1; next} {print}' \"$f\" > "
                      "\"$f.new\"; mv \"$f.new\" \"$f\";;\n"
                      "esac\n");
}

// Gives access to Parse, which the tests call to see the resolved ports. The reference stays valid
// as long as m does; another kind of module makes the cast throw std::bad_cast.
firewall::FirewallModule& asFirewall(const std::unique_ptr<Module>& m) {
  return dynamic_cast<firewall::FirewallModule&>(*m);
}

TEST(FirewallTest, SambaOnEachBackend) {
  auto m = firewall::New();
  const Declaration samba = RuleDecl("firewall", "present", {{"service", "samba"}});
  auto p = asFirewall(m).Parse(samba);
  ASSERT_TRUE(p) << p.error().message();
  std::vector<std::string> labels;
  for (const auto& s : firewall::buildSubDecls(samba, *p, "iptables")) labels.push_back(s.label);
  // Four ports give eight parts, because iptables needs a separate rule per address family. The
  // ipv4 part comes directly before its ipv6 twin, which is why index 1 is the ipv6 half in the
  // range check below.
  EXPECT_EQ(labels, (std::vector<std::string>{"ipv4 137/udp", "ipv6 137/udp", "ipv4 138/udp",
                                              "ipv6 138/udp", "ipv4 139/tcp", "ipv6 139/tcp",
                                              "ipv4 445/tcp", "ipv6 445/tcp"}));
  auto nft = firewall::buildSubDecls(samba, *p, "nftables");
  // Asserted, not just expected, since the lines after it index up to nft[3].
  ASSERT_EQ(nft.size(), 4u);
  EXPECT_EQ(nft[0].label, "137/udp");
  EXPECT_EQ(nft[3].decl.Params.at("rule"), Dynamic("tcp dport 445 accept"));
  EXPECT_EQ(firewall::buildSubDecls(samba, *p, "firewalld").size(), 4u);

  const Declaration range = RuleDecl("firewall", "present", {{"port", "1000-2000/udp"}});
  auto rp = asFirewall(m).Parse(range);
  ASSERT_TRUE(rp) << rp.error().message();
  auto ipt = firewall::buildSubDecls(range, *rp, "iptables");
  // iptables writes a range with a colon, so the declared 1000-2000 turns into 1000:2000. The
  // nftables rule further down keeps the dash.
  EXPECT_EQ(ipt[0].decl.Params.at("rule"),
            Dynamic::Strings({"-p", "udp", "--dport", "1000:2000", "-j", "ACCEPT"}));
  EXPECT_EQ(ipt[1].decl.Params.at("family"), Dynamic("ipv6"));
  // The ipv6 part is marked skippable, which lets a host without ip6tables still apply the ipv4
  // part.
  EXPECT_TRUE(ipt[1].skippable);
  auto one = firewall::buildSubDecls(range, *rp, "nftables");
  // A lone part has an empty label, so its text needs no prefix to tell it from others.
  EXPECT_EQ(one[0].label, "");
  EXPECT_EQ(one[0].decl.Params.at("rule"), Dynamic("udp dport 1000-2000 accept"));
}

TEST(FirewallTest, TheIPv6HalfIsSkippedWithoutIp6tables) {
  StandinTools tools;
  TempDir state;
  // iptables is added without ip6tables, so each ipv6 part finds its tool missing.
  addKeyedRuleTool(tools, "iptables", state.path());
  auto m = firewall::New(hostOver(tools));
  const Declaration samba =
      RuleDecl("firewall", "present", {{"service", "samba"}, {"backend", "iptables"}});
  auto r = m->Apply(Context::Background(), samba);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  // The skipped half does not make the whole fail, but both Diff and Comment must name it so that
  // the gap is visible.
  EXPECT_TRUE(r.Result->Success);
  EXPECT_TRUE(r.Result->Changed);
  EXPECT_TRUE(r.Result->Diff.starts_with(
      "ipv4 137/udp: added rule to filter/INPUT; ipv6 137/udp: SKIPPED (ip6tables absent); "))
      << r.Result->Diff;
  EXPECT_TRUE(r.Result->Comment.starts_with(
      "ipv4 137/udp: applied; ipv6 137/udp NOT APPLIED \u2014 ip6tables not found on host; "))
      << r.Result->Comment;
  EXPECT_EQ(ReadAll(state / "iptables.rules"),
            "filter INPUT -p udp --dport 137 -j ACCEPT\nfilter INPUT -p udp --dport 138 -j "
            "ACCEPT\nfilter INPUT -p tcp --dport 139 -j ACCEPT\nfilter INPUT -p tcp --dport 445 "
            "-j ACCEPT\n");
  auto c = m->Check(Context::Background(), samba);
  ASSERT_TRUE(c) << c.error().message();
  // Check must also pass over the ipv6 half. Otherwise it would report drift on each run that
  // Apply cannot mend on this host.
  EXPECT_TRUE((*c)->Matches);
  r = m->Apply(Context::Background(), samba);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.Result->Changed);
}

TEST(FirewallTest, Detection) {
  // firewall-cmd whose --state fails, with iptables: iptables serves.
  StandinTools tools;
  TempDir state;
  FirewallCmd fw(tools);
  // firewall-cmd is found on the path but its --state fails, so finding the binary is not enough
  // for detection to choose firewalld.
  fw.Set("state_exit", "252\n");
  addKeyedRuleTool(tools, "iptables", state.path());
  addKeyedRuleTool(tools, "ip6tables", state.path());
  auto m = firewall::New(hostOver(tools));
  auto c = m->Check(Context::Background(), RuleDecl("firewall", "present", {{"service", "ssh"}}));
  ASSERT_TRUE(c) << c.error().message();
  // Both halves appear, joined by "; ", because ip6tables exists here. The service name ssh has
  // been resolved to 22/tcp.
  EXPECT_EQ((*c)->Diff,
            "ipv4 22/tcp: rule not present in filter/INPUT \u2192 add; ipv6 22/tcp: rule not "
            "present in filter/INPUT \u2192 add");
  // A running firewalld is chosen first.
  StandinTools running;
  FirewallCmd fw2(running);
  // iptables is present as well, so choosing firewalld shows a preference and not the lack of
  // another tool.
  addKeyedRuleTool(running, "iptables", state.path());
  auto c2 =
      firewall::New(hostOver(running))
          ->Check(Context::Background(), RuleDecl("firewall", "present", {{"service", "ssh"}}));
  ASSERT_TRUE(c2) << c2.error().message();
  // firewalld gets the resolved port and not a service name, in zone public since none is
  // declared. One port means one part, hence no label.
  EXPECT_EQ((*c2)->Diff, "port \"22/tcp\" on zone \"public\" not enabled \u2192 add");

  StandinTools none;
  auto c3 =
      firewall::New(hostOver(none))
          ->Check(Context::Background(), RuleDecl("firewall", "present", {{"service", "ssh"}}));
  ASSERT_FALSE(c3);
  EXPECT_EQ(c3.error().message(),
            "detect firewall backend: firewall: no firewall backend found on PATH (firewall-cmd, "
            "iptables, or nft)");
}

TEST(FirewallTest, ParameterTexts) {
  // 0 and 65536 lie just outside the valid port range, and 80-80 fails because a range needs its
  // end above its start. The blank zone is trimmed first, which is why the message quotes an empty
  // string.
  struct Case {
    Params params;
    std::string want;
  } cases[] = {
      {{{"port", "80-80/tcp"}}, "port: port range must be ascending: 80-80"},
      {{{"port", "0/tcp"}}, "port: port out of range: 0"},
      {{{"port", "65536/tcp"}}, "port: port out of range: 65536"},
      {{{"port", "80/TCP"}}, "port: expected PORT[-PORT]/{tcp,udp,sctp,dccp}, got \"80/TCP\""},
      {{{"service", "ssh"}, {"port", "22/tcp"}},
       "exactly one of service / port must be set (got 2)"},
      {{}, "exactly one of service / port must be set (got 0)"},
      {{{"service", "  "}}, "service: empty"},
      {{{"service", "ssh"}, {"backend", "IPTABLES"}},
       "backend: must be one of iptables, nftables, firewalld; got \"IPTABLES\""},
      {{{"service", "ssh"}, {"zone", "  "}, {"backend", "nftables"}}, "invalid zone \"\""},
      {{{"service", "ssh"}, {"strict_catalog", "false"}},
       "strict_catalog: expected bool, got string"},
  };
  for (const auto& c : cases) {
    auto st = validate(firewall::New(), RuleDecl("firewall", "present", c.params));
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto unknown = validate(firewall::New(), RuleDecl("firewall", "present", {{"service", "foo"}}));
  ASSERT_FALSE(unknown);
  // Compares the start of the message, so catalogue names that sort later can change without
  // touching this test.
  EXPECT_TRUE(unknown.error().message().starts_with(
      "service \"foo\" is not in the catalog (catalog: cockpit, dhcp, dhcpv6-client, dns, "))
      << unknown.error().message();
  // Spaces around a backend name are trimmed, while the IPTABLES row above shows that letter case
  // is not folded.
  EXPECT_TRUE(validate(firewall::New(), RuleDecl("firewall", "present",
                                                 {{"service", "ssh"}, {"backend", " iptables "}})));
}

TEST(FirewallTest, ServicesFileFallback) {
  TempRoot root;
  // The service is looked up by its alias, not its first column. 9100/TCP is taken with its
  // protocol in lower case, port 0 and icmp are passed over, and the repeated 800/tcp counts once.
  // Three entries remain, returned sorted and not in file order.
  WriteAll(root.path("/etc/services"),
           "# comment line\n"
           "myapp   9100/udp   appalias   # trailing\n"
           "myapp   9100/TCP   appalias\n"
           "myapp   800/tcp    appalias\n"
           "myapp   0/tcp      appalias\n"
           "myapp   800/icmp   appalias\n"
           "myapp   800/tcp    appalias\n"
           "other   1/tcp\n");
  auto h = root.Host();
  auto m = firewall::New(h);
  auto p = asFirewall(m).Parse(
      RuleDecl("firewall", "present", {{"service", "appalias"}, {"strict_catalog", false}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Ports,
            (std::vector<firewall::portProto>{{"800", "tcp"}, {"9100", "tcp"}, {"9100", "udp"}}));
  // A catalogue name never reads the file.
  auto ssh = asFirewall(m).Parse(
      RuleDecl("firewall", "present", {{"service", "ssh"}, {"strict_catalog", false}}));
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->Ports, (std::vector<firewall::portProto>{{"22", "tcp"}}));
  // Upper-case SSH matches neither the catalogue nor the file, so names are case-sensitive in
  // both. The message ends with the path actually read, under the temporary root.
  auto missing = asFirewall(m).Parse(
      RuleDecl("firewall", "present", {{"service", "SSH"}, {"strict_catalog", false}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "service \"SSH\" is not in the catalog and the /etc/services fallback failed: "
            "service \"SSH\" not found in " +
                root.path("/etc/services"));

  // The middle line has 70 * 1024 = 71680 characters, and the wanted alias stands after it.
  // Reading must end in an error, neither skipping the line nor reporting the service as not
  // found.
  WriteAll(root.path("/etc/services"),
           "first 1/tcp\n" + std::string(70 * 1024, 'x') + "\nappalias 2/tcp\n");
  auto longLine = asFirewall(m).Parse(
      RuleDecl("firewall", "present", {{"service", "appalias"}, {"strict_catalog", false}}));
  ASSERT_FALSE(longLine);
  EXPECT_NE(
      longLine.error().message().find("fallback failed: read " + root.path("/etc/services") + ": "),
      std::string::npos)
      << longLine.error().message();
}

}  // namespace
}  // namespace qmhub::statemgmt
