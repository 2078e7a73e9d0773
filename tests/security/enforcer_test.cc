/*
 * Tests the policy check that decides whether a command request may run, together with how the
 * checking object is built. A policy is first validated and completed with defaults, which yields
 * either an enforcer or an error naming the bad setting. Requests are then signed with the
 * enforcer's own key, optionally altered, and passed to Validate, which reports the first failed
 * check as a sentinel error and logs the outcome. The signature is checked before the principal,
 * and the command rules before the argument size. One enforcer is also shared by several threads,
 * which sign and validate without a lock.
 */
#include "security/enforcer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>

#include "glob/glob.h"
#include "kit/json_value.h"
#include "logging/logger.h"

namespace qmhub::security {
namespace {

using namespace std::string_literals;

logging::Logger quiet() { return logging::Logger::Discard(); }

// For policies expected to be valid. A failure is recorded and nullptr returned, since an ASSERT
// cannot be used in a function that returns a value; a caller has to check the pointer itself if
// it wants to stop there.
std::unique_ptr<SecurityEnforcer> mustNew(SecurityPolicy policy, logging::Logger logger = quiet()) {
  auto e = NewSecurityEnforcer(std::move(policy), std::move(logger));
  EXPECT_TRUE(e.has_value()) << e.error().message();
  return e ? std::move(*e) : nullptr;
}

// The result is unsigned. Under a policy with a key, the caller must fill the signature after its
// last edit to the other members.
CommandRequest request(std::string command, std::vector<std::string> args,
                       std::string principal = "ops") {
  CommandRequest r;
  r.message_id = "0b7c3c52-3b59-4b53-9d2b-6f3b8c1d2e4f";
  r.principal = std::move(principal);
  r.command = std::move(command);
  r.args = std::move(args);
  r.timeout_seconds = 30;
  return r;
}

// Gives a policy a key and, unless one is set, the default "allow", so that a case without command
// rules gets past them and tests something else. Callers that want "deny" assign it afterwards.
// The key starts with a zero byte, hence the s suffix.
SecurityPolicy keyed(SecurityPolicy p = {}) {
  p.hmac_secret = "\x00\xff"s;
  if (p.default_policy.empty()) p.default_policy = "allow";
  return p;
}

// Each case changes as little as possible from a request that would pass, so that the sentinel
// returned points to a single check. Where two checks would fail, the expected sentinel shows
// which one runs first.
TEST(Validate, Table) {
  using Edit = std::function<void(CommandRequest&)>;
  struct Case {
    const char* name;
    SecurityPolicy policy;
    CommandRequest req;
    // Applied after the request was signed with the policy's key.
    Edit after_signing;
    const Sentinel* want;  // nullptr: accepted
  };
  const Edit none = [](CommandRequest&) {};
  // Upper-cases the hex digits a to f, to show that the signature is compared by its decoded bytes
  // and not as text. The lambda takes unsigned char because toupper is undefined for negative
  // values.
  auto upper = [](CommandRequest& r) {
    std::transform(r.signature.begin(), r.signature.end(), r.signature.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  };
  // Every command matches the allow regex ".*", so a rejection of "rm" proves that deny rules win.
  // "/bin/rm" passes, because the glob "rm" must match the command as given and not just its last
  // path part.
  SecurityPolicy deny_rm_allow_all = keyed();
  deny_rm_allow_all.command_rules.deny_globs = {"rm"};
  deny_rm_allow_all.command_rules.allow_regexes = {".*"};
  SecurityPolicy allow_ls = keyed();
  allow_ls.default_policy = "deny";
  allow_ls.command_rules.allow_globs = {"ls"};
  // Regexes see the command and its arguments joined by spaces. For "ls" with "-la" and "/" the
  // line is "ls -la /", which "^ls -la$" does not match, so the default "deny" applies.
  SecurityPolicy allow_anchored = keyed();
  allow_anchored.default_policy = "deny";
  allow_anchored.command_rules.allow_regexes = {"^ls -la$"};
  SecurityPolicy allow_unanchored = allow_anchored;
  // Without anchors the same words are found anywhere in the line, so "ls -la /" is now allowed. A
  // regex rule has to carry its own ^ and $ to limit the arguments.
  allow_unanchored.command_rules.allow_regexes = {"ls -la"};
  SecurityPolicy deny_regex_over_args = keyed();
  deny_regex_over_args.command_rules.allow_globs = {"rm"};
  // In "rm -rf x" the pattern finds "-rf" followed by a word boundary, so the deny regex overrides
  // the allow glob on "rm". The line "rm x" has no such option and stays allowed.
  deny_regex_over_args.command_rules.deny_regexes = {"-r?f\\b"};
  SecurityPolicy ops_only = keyed();
  ops_only.principal_allowlist = {"ops", "deploy"};
  SecurityPolicy no_rules_deny = keyed();
  no_rules_deny.default_policy = "deny";
  SecurityPolicy small_args = keyed();
  // Only the argument bytes count, not the command or the joining spaces: "ab" and "c" make 3 and
  // pass, "ab" and "cd" make 4 and fail. The limit itself is still accepted.
  small_args.max_args_bytes = 3;
  // Built without keyed(), so there is no key and the signature member is not looked at, even when
  // it isn't hex.
  SecurityPolicy no_key = {};
  no_key.default_policy = "allow";

  // A signature is 64 hex digits for 32 bytes. Cutting it to 62 leaves 31 bytes and appending "00"
  // makes 33, both valid hex, so these cases reach the length rule and not the decoding. The
  // changed last digit turns '0' into '1' and anything else into '0', so it differs whatever the
  // digest was. For the default limit, 65535 + 2 = 65537 is one byte too many.
  const std::vector<Case> cases = {
      {"signed request", keyed(), request("ls", {"-l"}), none, nullptr},
      {"upper-case hex signature", keyed(), request("ls", {"-l"}), upper, nullptr},
      {"odd-length signature", keyed(), request("ls", {"-l"}),
       [](CommandRequest& r) { r.signature.pop_back(); }, &kErrInvalidSignature},
      {"non-hex character", keyed(), request("ls", {"-l"}),
       [](CommandRequest& r) { r.signature[10] = 'g'; }, &kErrInvalidSignature},
      {"31 bytes", keyed(), request("ls", {"-l"}),
       [](CommandRequest& r) { r.signature.resize(62); }, &kErrInvalidSignature},
      {"33 bytes", keyed(), request("ls", {"-l"}), [](CommandRequest& r) { r.signature += "00"; },
       &kErrInvalidSignature},
      {"empty signature with a key", keyed(), request("ls", {"-l"}),
       [](CommandRequest& r) { r.signature.clear(); }, &kErrInvalidSignature},
      {"one digit changed", keyed(), request("ls", {"-l"}),
       [](CommandRequest& r) { r.signature[63] = r.signature[63] == '0' ? '1' : '0'; },
       &kErrInvalidSignature},
      {"argument changed after signing", keyed(), request("ls", {"-l"}),
       [](CommandRequest& r) { r.args[0] = "-la"; }, &kErrInvalidSignature},
      {"working dir set after signing", keyed(), request("ls", {"-l"}),
       [](CommandRequest& r) { r.working_dir = "/"; }, &kErrInvalidSignature},
      {"no key: empty signature", no_key, request("ls", {}),
       [](CommandRequest& r) { r.signature.clear(); }, nullptr},
      {"no key: garbage signature", no_key, request("ls", {}),
       [](CommandRequest& r) { r.signature = "zz"; }, nullptr},
      {"listed principal", ops_only, request("ls", {}, "deploy"), none, nullptr},
      {"principal is case-sensitive", ops_only, request("ls", {}, "Ops"), none,
       &kErrPrincipalNotAllowed},
      {"signature is checked before the principal", ops_only, request("ls", {}, "Ops"),
       [](CommandRequest& r) { r.signature.clear(); }, &kErrInvalidSignature},
      {"deny glob sees the command", deny_rm_allow_all, request("rm", {"-rf", "/tmp/x"}), none,
       &kErrCommandBlocked},
      {"deny glob does not see a path", deny_rm_allow_all, request("/bin/rm", {"-rf", "/tmp/x"}),
       none, nullptr},
      {"allow glob sees only the command", allow_ls, request("ls", {"-la", "/"}), none, nullptr},
      {"allow glob, other command, default deny", allow_ls, request("cat", {"/etc/passwd"}), none,
       &kErrCommandBlocked},
      {"anchored allow regex spans the whole line", allow_anchored, request("ls", {"-la", "/"}),
       none, &kErrCommandBlocked},
      {"anchored allow regex, exact line", allow_anchored, request("ls", {"-la"}), none, nullptr},
      {"unanchored allow regex is a search", allow_unanchored, request("ls", {"-la", "/"}), none,
       nullptr},
      {"deny regex over the arguments beats an allow glob", deny_regex_over_args,
       request("rm", {"-rf", "x"}), none, &kErrCommandBlocked},
      {"allow glob when no deny rule matches", deny_regex_over_args, request("rm", {"x"}), none,
       nullptr},
      {"no rules, default deny", no_rules_deny, request("true", {}), none, &kErrCommandBlocked},
      {"no rules, default allow", keyed(), request("true", {}), none, nullptr},
      {"arguments summing to the limit", small_args, request("echo", {"ab", "c"}), none, nullptr},
      {"arguments over the limit", small_args, request("echo", {"ab", "cd"}), none,
       &kErrArgsTooLarge},
      {"default limit 65536, at it", keyed(), request("echo", {std::string(65536, 'x')}), none,
       nullptr},
      {"default limit 65536, over it", keyed(), request("echo", {std::string(65535, 'x'), "yy"}),
       none, &kErrArgsTooLarge},
      {"command rules are checked before the size",
       [&] {
         // The four bytes of "abcd" exceed the limit of 3 and the default "deny" blocks the
         // command too. Getting the blocked error shows that the rules come first.
         SecurityPolicy p = small_args;
         p.default_policy = "deny";
         return p;
       }(),
       request("echo", {"abcd"}), none, &kErrCommandBlocked},
  };

  for (const auto& c : cases) {
    auto e = mustNew(c.policy);
    ASSERT_NE(e, nullptr) << c.name;
    CommandRequest r = c.req;
    // Signing must come before the edit. The other way round the signature would cover the changed
    // request, and the tampering cases would be accepted.
    r.signature = e->ComputeHMAC(r);
    c.after_signing(r);
    Status st = e->Validate(Context::Background(), r);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    // Is checks the identity of the error and the next line its exact text, so a sentinel wrapped
    // with extra context would fail here.
    EXPECT_TRUE(Is(st, *c.want)) << c.name << ": " << st.error().message();
    EXPECT_EQ(st.error().message(), c.want->text()) << c.name;
  }
}

// The table above compares messages with the constants' own text, so it would not notice a
// reworded constant. These literals do.
TEST(Validate, SentinelTexts) {
  EXPECT_STREQ(kErrInvalidSignature.text(), "security: invalid HMAC signature");
  EXPECT_STREQ(kErrPrincipalNotAllowed.text(), "security: principal not in allowlist");
  EXPECT_STREQ(kErrCommandBlocked.text(), "security: command blocked by policy");
  EXPECT_STREQ(kErrArgsTooLarge.text(), "security: command args exceed MaxArgsBytes");
}

TEST(Validate, LogsEveryOutcome) {
  // The test keeps its own share of the writer so that it can read the lines back after the logger
  // has written them.
  auto out = std::make_shared<logging::MemoryWriter>();
  auto log = logging::New("info", "json", out);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  SecurityPolicy p = keyed();
  p.principal_allowlist = {"ops"};
  auto e = mustNew(p, *log);
  ASSERT_NE(e, nullptr);

  CommandRequest ok = request("ls", {"-l"});
  ok.signature = e->ComputeHMAC(ok);
  ASSERT_TRUE(e->Validate(Context::Background(), ok).has_value());
  CommandRequest bad = request("ls", {"-l"}, "eve");
  // Signed with the right key after the principal was set to "eve", so the signature check passes
  // and the allowlist is what rejects the request.
  bad.signature = e->ComputeHMAC(bad);
  ASSERT_FALSE(e->Validate(Context::Background(), bad).has_value());

  const auto lines = out->Lines();
  // One line per call to Validate, in call order. ASSERT is needed because the lines are indexed
  // next.
  ASSERT_EQ(lines.size(), 2u) << out->Contents();
  auto accepted = ParseJSON(lines[0]);
  auto rejected = ParseJSON(lines[1]);
  ASSERT_TRUE(accepted.has_value() && rejected.has_value()) << out->Contents();
  EXPECT_EQ((*accepted)["level"], "INFO");
  EXPECT_EQ((*accepted)["msg"], "security: command allowed");
  EXPECT_EQ((*accepted)["principal"], "ops");
  EXPECT_EQ((*accepted)["command"], "ls");
  EXPECT_EQ((*accepted)["message_id"], ok.message_id);
  // The reason member exists only on rejections, where it carries the sentinel's text.
  EXPECT_FALSE(accepted->contains("reason"));
  EXPECT_EQ((*rejected)["level"], "WARN");
  EXPECT_EQ((*rejected)["msg"], "security: command rejected");
  EXPECT_EQ((*rejected)["principal"], "eve");
  EXPECT_EQ((*rejected)["command"], "ls");
  EXPECT_EQ((*rejected)["message_id"], bad.message_id);
  EXPECT_EQ((*rejected)["reason"], "security: principal not in allowlist");
}

// Building stops at the first bad setting. Patterns are tried in the order allow regexes, deny
// regexes, allow globs, deny globs; the cases with two bad patterns prove each step of that order.
// Fields not filled in keep their defaults, which are valid.
TEST(NewSecurityEnforcer, Errors) {
  struct Case {
    const char* name;
    std::function<void(SecurityPolicy&)> fill;
    std::string want;
    bool bad_glob;
  };
  const std::vector<Case> cases = {
      {"capitalised policy", [](SecurityPolicy& p) { p.default_policy = "Deny"; },
       R"(security: DefaultPolicy "Deny" (must be allow or deny))", false},
      {"unknown policy", [](SecurityPolicy& p) { p.default_policy = "maybe"; },
       R"(security: DefaultPolicy "maybe" (must be allow or deny))", false},
      {"bad allow regex",
       [](SecurityPolicy& p) {
         // The first regex compiles, so the message has to quote the pattern that failed and not
         // simply the first of the list.
         p.command_rules.allow_regexes = {"^ls$", "(ls"};
       },
       R"(security: AllowRegexes: compile "(ls": missing ): (ls)", false},
      {"allow regexes compile before deny regexes",
       [](SecurityPolicy& p) {
         p.command_rules.allow_regexes = {"ok", "a**"};
         p.command_rules.deny_regexes = {"(ls"};
       },
       R"(security: AllowRegexes: compile "a**": bad repetition operator: **)", false},
      {"bad deny regex", [](SecurityPolicy& p) { p.command_rules.deny_regexes = {"[z-a]"}; },
       R"(security: DenyRegexes: compile "[z-a]": invalid character class range: z-a)", false},
      {"regexes before globs",
       [](SecurityPolicy& p) {
         p.command_rules.allow_globs = {"["};
         p.command_rules.deny_regexes = {"("};
       },
       R"(security: DenyRegexes: compile "(": missing ): ()", false},
      {"bad allow glob",
       [](SecurityPolicy& p) {
         p.command_rules.allow_globs = {"ls", "[a"};
       },
       R"(security: AllowGlobs["[a"]: glob: syntax error in pattern: unterminated character class at offset 0)",
       true},
      {"allow globs before deny globs",
       [](SecurityPolicy& p) {
         // The C++ literal is the two-character pattern x\, with the backslash at offset 1. The
         // message shows it doubled because patterns are quoted with escapes.
         p.command_rules.allow_globs = {"x\\"};
         p.command_rules.deny_globs = {"["};
       },
       R"(security: AllowGlobs["x\\"]: glob: syntax error in pattern: trailing backslash at offset 1)",
       true},
      {"bad deny glob", [](SecurityPolicy& p) { p.command_rules.deny_globs = {"[]"}; },
       R"(security: DenyGlobs["[]"]: glob: syntax error in pattern: empty character class at offset 0)",
       true},
  };
  for (const auto& c : cases) {
    SecurityPolicy p;
    c.fill(p);
    auto e = NewSecurityEnforcer(p, quiet());
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().message(), c.want) << c.name;
    // For glob errors the added prefix must keep the glob library's sentinel detectable; regex and
    // default-policy errors must not match it.
    EXPECT_EQ(Is(e.error(), glob::kErrBadPattern), c.bad_glob) << c.name;
  }
}

TEST(NewSecurityEnforcer, Defaults) {
  // An empty policy is accepted and blocks by default: policy() returns it with the missing values
  // filled in, not as it was passed.
  auto e = mustNew({});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->policy().max_args_bytes, 65536);
  EXPECT_EQ(e->policy().default_policy, "deny");
  EXPECT_FALSE(e->SigningEnabled());
  // No key: still the 64-character HMAC under the empty key.
  CommandRequest r = request("ls", {});
  // ComputeHMAC works without a key, so SigningEnabled, not an empty result, is how a caller
  // learns whether signatures are enforced.
  EXPECT_EQ(e->ComputeHMAC(r), ComputeHMAC("", r));
  EXPECT_EQ(e->ComputeHMAC(r).size(), 64u);

  auto signing = mustNew(keyed());
  ASSERT_NE(signing, nullptr);
  EXPECT_TRUE(signing->SigningEnabled());
  EXPECT_EQ(signing->ComputeHMAC(r), ComputeHMAC("\x00\xff"s, r));
}

// The result is the overlap of the request's env and the allowlist. PATH is dropped as unlisted,
// "lang" because names are case-sensitive, and TZ gets no entry because the request does not set
// it. An empty allowlist lets nothing through.
TEST(AppliedEnv, OnlyAllowListedNames) {
  CommandRequest r = request("env", {});
  r.env = {{"PATH", "/bin"}, {"LANG", "C"}, {"lang", "x"}};

  auto none = mustNew({});
  EXPECT_TRUE(none->AppliedEnv(r).empty());

  SecurityPolicy p;
  p.env_var_allowlist = {"LANG", "TZ"};
  auto e = mustNew(p);
  EXPECT_EQ(e->AppliedEnv(r), (std::map<std::string, std::string>{{"LANG", "C"}}));
  EXPECT_TRUE(e->AppliedEnv(request("env", {})).empty());
}

TEST(SecurityEnforcer, ConcurrentUse) {
  SecurityPolicy p = keyed();
  // Matches none of the echo commands, so they stay accepted, but makes the threads run the same
  // compiled regex at once.
  p.command_rules.deny_regexes = {"shutdown"};
  auto e = mustNew(p);
  ASSERT_NE(e, nullptr);
  std::vector<CommandRequest> reqs;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    reqs.push_back(request("echo", {std::to_string(i)}));
    // Computed up front on one thread with the free function, which gives a reference that does
    // not depend on the shared enforcer.
    want.push_back(ComputeHMAC("\x00\xff"s, reqs.back()));
  }
  // Threads only count mismatches, and the single assertion runs on the main thread after the
  // joins.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int n = 0; n < 300; ++n) {
        // The offset t makes threads at the same step work on different requests: at n = 7, thread
        // 0 takes request 7 and thread 1 takes request 0. State leaking between calls would then
        // show up as a wrong signature.
        const size_t i = static_cast<size_t>(n + t) % reqs.size();
        // A private copy, since writing the signature into the shared vector would be a data race.
        CommandRequest r = reqs[i];
        r.signature = e->ComputeHMAC(r);
        if (r.signature != want[i] || !e->Validate(Context::Background(), r).has_value()) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace qmhub::security
