/*
 * Checks the byte layout that command signatures are computed over, the signatures themselves and
 * the JSON encoding of a command request. A request filled in memory is turned into canonical
 * bytes, those bytes are hashed with a key, and the hex result is compared with stored fixtures, a
 * local openssl run or literals. The signature member stays outside the signed bytes, so it can be
 * stored in the request after it was computed. The JSON tests then show that a request survives
 * encoding and decoding with its signature still valid.
 */
#include "security/command.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/encoding.h"
#include "kit/files.h"
#include "kit/process.h"
#include "kit/service_testing.h"

namespace qmhub::security {
namespace {

using namespace std::string_literals;

// message id m1, principal p, command ls, argument -l, env A=1, timeout 30.
CommandRequest workedExample() {
  // The fixtures and the literal digests and JSON texts below were made for exactly these values,
  // so changing one member here means regenerating them. The working directory and the user stay
  // empty on purpose, which lets other tests show the effect of setting them.
  CommandRequest r;
  r.message_id = "m1";
  r.principal = "p";
  r.command = "ls";
  r.args = {"-l"};
  r.env = {{"A", "1"}};
  r.timeout_seconds = 30;
  return r;
}

// The fixtures under testdata/:
//   worked_example.hex  canonical form (hex, 32 bytes a line) of the command
//                       message_id "m1", principal "p", command "ls", args
//                       ["-l"], env {"A": "1"}, no working directory, no user,
//                       timeout 30 (108 bytes);
//   worked_example.sig  its HMAC-SHA256 under the two-byte key 00 ff, as
//                       `openssl dgst -sha256 -mac HMAC -macopt hexkey:00ff`
//                       prints it.
// Blanks and line ends are dropped on reading.
std::string testdata(const std::string& name) {
  auto text = ReadFile(std::string(QMHUB_SECURITY_TESTDATA) + "/" + name);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. After a failed read the function goes on and returns an empty
  // text, which the callers' comparisons then reject.
  EXPECT_TRUE(text.has_value()) << name << ": " << text.error().message();
  std::string out;
  for (char c : text.value_or("")) {
    if (c != '\n' && c != ' ') out.push_back(c);
  }
  return out;
}

TEST(CanonicalForm, WorkedExampleMatchesFixture) {
  auto want = HexDecode(testdata("worked_example.hex"));
  ASSERT_TRUE(want.has_value());
  // The sum by member, with labels and line feeds: 13 + 12 + 11 + 12 + 6 for the five texts, 20
  // for the timeout, 16 for Args (count 4, length 4, "-l" 2) and 18 for Env (count 4, then 4 + 1
  // for the name and 4 + 1 for the value), which gives 108.
  ASSERT_EQ(want->size(), 108u);
  const std::string got = CanonicalForm(workedExample());
  EXPECT_EQ(HexEncode(got), HexEncode(*want));
  // The s suffix is needed: as a plain C string the key would end at its leading zero byte and be
  // empty.
  EXPECT_EQ(ComputeHMAC("\x00\xff"s, workedExample()), testdata("worked_example.sig"));
}

TEST(CanonicalForm, OpensslAgreesWithSignature) {
  auto openssl = LookPath("openssl");
  QMHUB_NEED(openssl, "openssl not on PATH: " << openssl.error().message());
  auto bytes = HexDecode(testdata("worked_example.hex"));
  ASSERT_TRUE(bytes.has_value());

  RunOptions opts;
  opts.program = *openssl;
  opts.args = {"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:00ff"};
  // The child gets the decoded bytes, not the hex text, since the signature covers the raw
  // canonical form.
  opts.stdin_data = *bytes;
  opts.timeout = std::chrono::seconds(60);
  // Qualified, because a test body is a member of a class derived from testing::Test, and an
  // unqualified Run would find that class's own private method first.
  auto run = qmhub::Run(Context::Background(), opts);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->Success()) << run->ExitText() << ": " << run->stderr_data;
  // "HMAC-SHA2-256(stdin)= <hex>" (the name before '=' varies by version).
  const std::string& out = run->stdout_data;
  // Searching from the end finds the separator in front of the digest whatever the label before it
  // looks like, as hex digits contain no '='.
  const auto eq = out.rfind("= ");
  ASSERT_NE(eq, std::string::npos) << out;
  std::string digest = out.substr(eq + 2);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();

  // The exact comparison also fixes the output as lower-case hex, the way openssl prints it.
  EXPECT_EQ(ComputeHMAC("\x00\xff"s, workedExample()), digest);
  EXPECT_EQ(digest, testdata("worked_example.sig"));
}

// Pins the layout byte by byte. Numbers, counts and lengths are four bytes, most significant
// first, so 30 becomes 00 00 00 1e. Texts up to User follow their label without a length, while
// arguments and env names and values each carry one.
TEST(CanonicalForm, Table) {
  struct Case {
    const char* name;
    std::function<void(CommandRequest&)> fill;
    std::string want;
  };
  // Stops after "User:" without a line feed, so each expected text starts its next part with
  // "\nTimeoutSeconds:".
  const std::string empty_head = "MessageID:\nPrincipal:\nCommand:\nWorkingDir:\nUser:"s;
  // The expected texts need the s suffix to keep their zero bytes. They are split in places
  // because a hex escape takes as many hex digits as follow: "\x01" directly before "B" would be
  // read as the single escape \x01B.
  const std::vector<Case> cases = {
      {"empty members keep their labels and zero counts", [](CommandRequest&) {},
       empty_head + "\nTimeoutSeconds:\0\0\0\0\nArgs:\0\0\0\0\nEnv:\0\0\0\0"s},
      {"negative timeout is two's complement", [](CommandRequest& r) { r.timeout_seconds = -1; },
       empty_head + "\nTimeoutSeconds:\xff\xff\xff\xff\nArgs:\0\0\0\0\nEnv:\0\0\0\0"s},
      {"timeout above 32 bits keeps the low 32",
       [](CommandRequest& r) { r.timeout_seconds = (int64_t{1} << 32) + 30; },
       empty_head + "\nTimeoutSeconds:\0\0\0\x1e\nArgs:\0\0\0\0\nEnv:\0\0\0\0"s},
      {"env keys in byte order, not insertion order",
       [](CommandRequest& r) {
         // Expected order is B (42), a (61), then c3 a9, which holds only if bytes compare as
         // unsigned; as signed chars c3 would be negative and come first.
         r.env.emplace("a", "1");
         r.env.emplace("\xc3\xa9", "3");  // sorts after every ASCII key
         r.env.emplace("B", "22");
       },
       empty_head + "\nTimeoutSeconds:\0\0\0\0\nArgs:\0\0\0\0\nEnv:\0\0\0\x03"s + "\0\0\0\x01"s +
           "B" + "\0\0\0\x02"s + "22" +                 //
           "\0\0\0\x01"s + "a" + "\0\0\0\x01"s + "1" +  //
           "\0\0\0\x02"s + "\xc3\xa9" + "\0\0\0\x01"s + "3"},
      {"args keep their order, empty ones included",
       [](CommandRequest& r) {
         r.args = {"x", "", "yz"};
       },
       empty_head + "\nTimeoutSeconds:\0\0\0\0\nArgs:\0\0\0\x03"s + "\0\0\0\x01x"s + "\0\0\0\0"s +
           "\0\0\0\x02yz"s + "\nEnv:\0\0\0\0"s},
      {"texts are raw bytes, no escaping",
       [](CommandRequest& r) {
         r.command = "a\nb\"c";
         r.working_dir = "/tmp";
         r.user = "root";
       },
       "MessageID:\nPrincipal:\nCommand:a\nb\"c\nWorkingDir:/tmp\nUser:root"s +
           "\nTimeoutSeconds:\0\0\0\0\nArgs:\0\0\0\0\nEnv:\0\0\0\0"s},
  };
  for (const auto& c : cases) {
    CommandRequest r;
    c.fill(r);
    // Both sides are hex-encoded so that a failure prints zero and non-ASCII bytes readably.
    EXPECT_EQ(HexEncode(CanonicalForm(r)), HexEncode(c.want)) << c.name;
  }
}

// Shows both directions: changing the signature leaves the signed bytes alone, and each listed
// edit of another member changes the bytes and the HMAC.
TEST(CanonicalForm, CoversEveryMemberButTheSignature) {
  const CommandRequest base = workedExample();
  const std::string form = CanonicalForm(base);

  CommandRequest resigned = base;
  resigned.signature = "deadbeef";
  EXPECT_EQ(CanonicalForm(resigned), form);
  EXPECT_EQ(ComputeHMAC("k", resigned), ComputeHMAC("k", base));

  // Each edit starts from the worked example, so args[0] exists. The empty additions matter as
  // well: an extra "" argument raises the count from 1 to 2 and adds a zero length, though it
  // contributes no text.
  const std::vector<std::pair<const char*, std::function<void(CommandRequest&)>>> changes = {
      {"message_id", [](CommandRequest& r) { r.message_id = "m2"; }},
      {"principal", [](CommandRequest& r) { r.principal = "q"; }},
      {"command", [](CommandRequest& r) { r.command = "lt"; }},
      {"working_dir empty to set", [](CommandRequest& r) { r.working_dir = "/"; }},
      {"user", [](CommandRequest& r) { r.user = "u"; }},
      {"timeout", [](CommandRequest& r) { r.timeout_seconds = 31; }},
      {"an argument", [](CommandRequest& r) { r.args[0] = "-a"; }},
      {"an extra empty argument", [](CommandRequest& r) { r.args.push_back(""); }},
      {"an env value", [](CommandRequest& r) { r.env["A"] = "2"; }},
      {"an extra env entry", [](CommandRequest& r) { r.env["B"] = ""; }},
      // Length prefixes keep the boundary between members.
      {"bytes moved between arguments",
       [](CommandRequest& r) {
         // "-l" is encoded as count 1, length 2, "-l"; the split pair as count 2, length 1, "-",
         // length 1, "l". Plain concatenation would give "-l" for both, and one signature would
         // fit two different commands.
         r.args = {"-", "l"};
       }},
  };
  for (const auto& [name, change] : changes) {
    CommandRequest r = base;
    change(r);
    EXPECT_NE(CanonicalForm(r), form) << name;
    EXPECT_NE(ComputeHMAC("k", r), ComputeHMAC("k", base)) << name;
  }
}

TEST(ComputeHMAC, EmptyKeyStillSigns) {
  const std::string sig = ComputeHMAC("", workedExample());
  EXPECT_EQ(sig, "34cd85454ab036a1abd6d4c47f3f82b6345c25a191f6012634208639c4b6f249");
  // The well-known HMAC-SHA256 of empty data under the empty key.
  EXPECT_EQ(
      HexEncode(std::string(reinterpret_cast<const char*>(HmacSha256("").Sum("").data()), 32)),
      "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Args, env, working_dir and user disappear when empty, while the ids, the command, the timeout
// and the signature are written even when empty or zero. The member order is not that of the
// canonical form: here args and env come before working_dir.
TEST(CommandJSON, MembersInOrderAndEmptyOnesLeftOut) {
  CommandRequest r = workedExample();
  r.signature = "ab";
  EXPECT_EQ(MarshalCommandRequest(r),
            R"({"message_id":"m1","principal":"p","command":"ls","args":["-l"],"env":{"A":"1"},)"
            R"("timeout_seconds":30,"signature":"ab"})");

  CommandRequest full = r;
  full.working_dir = "/srv";
  full.user = "deploy";
  full.timeout_seconds = -5;
  full.env = {{"b", "<&>"}, {"B", "x"}};
  EXPECT_EQ(MarshalCommandRequest(full),
            R"({"message_id":"m1","principal":"p","command":"ls","args":["-l"],)"
            R"("env":{"B":"x","b":"\u003c\u0026\u003e"},"working_dir":"/srv","user":"deploy",)"
            R"("timeout_seconds":-5,"signature":"ab"})");

  CommandRequest bare;
  EXPECT_EQ(MarshalCommandRequest(bare),
            R"({"message_id":"","principal":"","command":"","timeout_seconds":0,"signature":""})");
}

TEST(CommandJSON, RoundTripAndDecodeErrors) {
  CommandRequest r = workedExample();
  r.working_dir = "/srv";
  r.user = "deploy";
  r.args = {"a b", "\"q\"", "\xc3\xa9"};
  // 2^40 has its low 32 bits all zero, so the canonical form holds 0 for it. The HMAC comparison
  // below would miss a timeout cut down to 32 bits; the comparison of the whole requests catches
  // it.
  r.timeout_seconds = (int64_t{1} << 40);
  // Computed after the other members are set, as a later edit to one of them would make the
  // signature stale.
  r.signature = ComputeHMAC("k", r);
  auto back = UnmarshalCommandRequest(MarshalCommandRequest(r));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(ComputeHMAC("k", *back), r.signature);

  // Decoding tolerates a null array, which becomes empty, an unknown member, which is ignored, and
  // missing members.
  auto lenient = UnmarshalCommandRequest(
      R"({"message_id":"m","args":null,"extra":{"x":1},"timeout_seconds":7})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().message();
  EXPECT_EQ(lenient->message_id, "m");
  EXPECT_TRUE(lenient->args.empty());
  EXPECT_EQ(lenient->timeout_seconds, 7);

  // A member of the wrong type is an error that names the member, not a silent default. The last
  // number is 2^64 - 1, an integer that does not fit the signed 64-bit timeout.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"[]", "security: decode command: not a JSON object"},
      {R"({"command":1})", "security: decode command: member \"command\" must be a string"},
      {R"({"args":"ls"})", "security: decode command: member \"args\" must be an array"},
      {R"({"args":[1]})", "security: decode command: member \"args\" must hold only strings"},
      {R"({"env":{"A":1}})", "security: decode command: env \"A\" must be a string"},
      {R"({"timeout_seconds":1.5})",
       "security: decode command: member \"timeout_seconds\" must be an integer"},
      {R"({"timeout_seconds":18446744073709551615})",
       "security: decode command: member \"timeout_seconds\" out of range"},
  };
  for (const auto& [json, want] : bad) {
    auto got = UnmarshalCommandRequest(json);
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_EQ(got.error().message(), want);
  }
  auto syntax = UnmarshalCommandRequest("{");
  ASSERT_FALSE(syntax.has_value());
  // Compares the start only, because the text after this prefix comes from the JSON parser. rfind
  // with position 0 can match nowhere but at the beginning.
  EXPECT_EQ(syntax.error().message().rfind("security: decode command: json: ", 0), 0u)
      << syntax.error().message();
}

}  // namespace
}  // namespace qmhub::security
