// The encoding, token, time and crypto built-ins, called from policies.
// Each row is a call, evaluated as `x := <call>`, and the answer the
// language's documentation gives for it, as JSON ("undefined" when the call
// leaves x undefined). Keys, certificates and tokens are fixed files under
// testdata/, made once with the openssl tool; policies reach them as input.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/dynamic.h"
#include "kit/encoding.h"
#include "rego/rego.h"

namespace qmhub::rego {
namespace {

std::string readTestdata(const std::string& name) {
  auto path = std::filesystem::path(QMHUB_REGO_TESTDATA) / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "ALG token" per line.
Dynamic::Map readTokens() {
  Dynamic::Map out;
  std::istringstream in(readTestdata("jwt_tokens.txt"));
  std::string alg, token;
  while (in >> alg >> token) out[alg] = token;
  return out;
}

// The input every row sees: the fixtures, and one value of each kind for
// the wrong-type rows (input.n, input.s, input.o, input.a, input.b).
const Dynamic& fixtures() {
  static const Dynamic input = [] {
    Dynamic::Map m;
    for (const char* f : {"x509_ca.pem",           "x509_leaf.pem",          "x509_leaf_key.pem",
                          "x509_other_ca.pem",     "x509_csr.pem",           "x509_leaf_der.b64",
                          "x509_intermediate.pem", "x509_leaf2.pem",         "jwt_rsa_key.pem",
                          "jwt_rsa_pub.pem",       "jwt_ec256_key.pem",      "jwt_ec256_pub.pem",
                          "jwt_ec384_key.pem",     "jwt_ec384_pub.pem",      "jwt_ec521_key.pem",
                          "jwt_ec521_pub.pem",     "jwt_ed25519_key.pem",    "jwt_ed25519_pub.pem",
                          "jwt_rsa_pub_jwks.json", "codec_rsa_pkcs1_key.pem"}) {
      std::string key = f;
      key = key.substr(0, key.find('.'));
      m[key] = readTestdata(f);
    }
    Dynamic::Map tokens = readTokens();
    // The RS256 token with another payload under the original signature.
    std::string rs = tokens["RS256"].AsString();
    size_t d1 = rs.find('.'), d2 = rs.rfind('.');
    tokens["tampered"] = rs.substr(0, d1 + 1) +
                         Base64Encode(R"({"aud":"api","sub":"mallory"})", Base64Variant::kRawURL) +
                         rs.substr(d2);
    m["tok"] = Dynamic(std::move(tokens));
    m["n"] = 1;
    m["s"] = "text";
    m["o"] = Dynamic::Map{};
    m["a"] = Dynamic::List{};
    m["b"] = true;
    return Dynamic(std::move(m));
  }();
  return input;
}

// The JSON of x := expr, "undefined", or the compile or evaluation error.
std::string eval(const std::string& expr, const std::string& extra_rules = "") {
  const std::string module = "package t\n" + extra_rules + "x := " + expr + "\n";
  auto q = Prepare(Context::Background(), "data.t.x", Module{"t.rego", module});
  if (!q) return "compile error: " + q.error().message();
  auto rs = q->Eval(Context::Background(), fixtures());
  if (!rs) return "error: " + rs.error().message();
  if (rs->empty()) return "undefined";
  auto s = MarshalJSON(rs->at(0).expressions.at(0));
  return s ? *s : "marshal error: " + s.error().message();
}

struct Row {
  std::string call;
  std::string want;
};

void runTable(const std::vector<Row>& rows) {
  for (const auto& r : rows) EXPECT_EQ(eval(r.call), r.want) << r.call;
}

TEST(BuiltinsCodecTest, Base64AndHex) {
  runTable({
      {R"(base64.encode("hello"))", R"("aGVsbG8=")"},
      {R"(base64.encode("??>"))", R"("Pz8+")"},
      {R"(base64.decode("aGVsbG8="))", R"("hello")"},
      {R"(base64.decode("aGVsbG8"))", "undefined"},  // padding required
      {R"(base64.is_valid("aGVsbG8="))", "true"},
      {R"(base64.is_valid("aGVsbG8"))", "false"},
      {R"(base64.is_valid("a$=="))", "false"},
      {R"(base64url.encode("??>"))", R"("Pz8-")"},
      {R"(base64url.encode("a"))", R"("YQ==")"},
      {R"(base64url.encode_no_pad("a"))", R"("YQ")"},
      {R"(base64url.decode("YQ"))", R"("a")"},
      {R"(base64url.decode("YQ=="))", R"("a")"},
      {R"(base64url.decode("Pz8-"))", R"("??\u003e")"},
      {R"(base64url.decode("Pz8+"))", "undefined"},
      {R"(hex.encode("hi"))", R"("6869")"},
      {R"(hex.decode("6869"))", R"("hi")"},
      {R"(hex.decode("6A6b"))", R"("jk")"},
      {R"(hex.decode("6G"))", "undefined"},
      {R"(hex.decode("686"))", "undefined"},
      // Wrong types.
      {"base64.encode(input.n)", "undefined"},
      {"base64.decode(input.a)", "undefined"},
      {"base64url.encode_no_pad(input.o)", "undefined"},
      {"hex.decode(input.b)", "undefined"},
  });
}

TEST(BuiltinsCodecTest, JSON) {
  runTable({
      {R"(json.marshal({"b": [1, 2], "a": {"c": null}}))", R"("{\"a\":{\"c\":null},\"b\":[1,2]}")"},
      {"json.marshal({3, 1, 2})", R"("[1,2,3]")"},
      {R"(json.marshal({1: "x", "k": true, [1, 2]: 0}))",
       R"("{\"1\":\"x\",\"[1,2]\":0,\"k\":true}")"},
      {R"(json.marshal("<a&b>"))", R"("\"\\u003ca\\u0026b\\u003e\"")"},
      {"json.marshal(12345678901234567890)", R"("12345678901234567890")"},
      {"json.marshal(1.5)", R"("1.5")"},
      {"json.marshal(null)", R"("null")"},
      {R"(json.marshal_with_options({"a": [1]}, {"pretty": true}))",
       R"("{\n\t\"a\": [\n\t\t1\n\t]\n}")"},
      {R"(json.marshal_with_options({"a": 1}, {"indent": "  ", "prefix": "> "}))",
       R"("{\n\u003e   \"a\": 1\n\u003e }")"},
      {R"(json.marshal_with_options({"a": 1}, {"pretty": false, "indent": "  "}))",
       R"("{\"a\":1}")"},
      {R"(json.marshal_with_options({"a": 1}, {}))", R"("{\"a\":1}")"},
      {R"(json.marshal_with_options({"a": 1}, {"colour": true}))", "undefined"},
      {R"(json.marshal_with_options({"a": 1}, {"indent": input.n}))", "undefined"},
      {R"(json.unmarshal("{\"a\": [1, 2.5, \"x\", null, true]}"))",
       R"({"a":[1,2.5,"x",null,true]})"},
      {R"(json.unmarshal("12345678901234567890") == 12345678901234567890)", "true"},
      {R"(json.unmarshal("1e2") == 100)", "true"},
      {R"(json.unmarshal("-1.5e40") == -15000000000000000000000000000000000000000)", "true"},
      {R"(json.unmarshal("[0.25, -0.0, 1.5e-30]"))", "[0.25,0,1.5e-30]"},
      {R"(json.unmarshal("{\"a\": 1, \"a\": 2}"))", R"({"a":2})"},
      {R"(json.unmarshal("{bad"))", "undefined"},
      {R"(json.unmarshal(""))", "undefined"},
      {R"(json.is_valid("[1, 2]"))", "true"},
      {R"(json.is_valid("[1,"))", "false"},
      {R"(json.is_valid("1 2"))", "false"},
      {"json.unmarshal(input.n)", "undefined"},
      {"json.is_valid(input.o)", "undefined"},
      {"json.marshal_with_options(input.o, input.s)", "undefined"},
  });
}

TEST(BuiltinsCodecTest, JSONSchema) {
  runTable({
      {R"(json.verify_schema({"type": "object", "required": ["name"]}))", "[true,null]"},
      {R"(json.verify_schema("{\"type\": \"string\"}"))", "[true,null]"},
      {R"(json.verify_schema("{\"type\": 12}")[0])", "false"},
      {R"(is_string(json.verify_schema("{\"type\": 12}")[1]))", "true"},
      {R"(json.verify_schema("{not json")[0])", "false"},
      {R"(json.match_schema({"name": "x"}, {"type": "object", "properties": {"name": {"type": "string"}}}))",
       "[true,[]]"},
      {R"(json.match_schema("{\"name\": \"x\"}", "{\"properties\": {\"name\": {\"type\": \"string\"}}}"))",
       "[true,[]]"},
      {R"(json.match_schema({"name": 5}, {"properties": {"name": {"type": "string"}}})[0])",
       "false"},
      {R"(json.match_schema({"name": 5}, {"properties": {"name": {"type": "string"}}})[1][0].field)",
       R"("name")"},
      {R"(json.match_schema({"name": 5}, {"properties": {"name": {"type": "string"}}})[1][0].type)",
       R"("invalid_type")"},
      {R"(object.keys(json.match_schema({"name": 5}, {"properties": {"name": {"type": "string"}}})[1][0]))",
       R"(["desc","error","field","type"])"},
      {R"(json.match_schema({}, {"required": ["name"]})[1][0].field)", R"x("(root)")x"},
      {R"(json.match_schema({}, {"required": ["name"]})[1][0].type)", R"("required")"},
      {R"(json.match_schema({"a": {"b": 1}}, {"properties": {"a": {"properties": {"b": {"maximum": 0}}}}})[1][0].field)",
       R"("a.b")"},
      // A schema the validator refuses, or a document that is not JSON.
      {R"(json.match_schema({}, {"type": 12}))", "undefined"},
      {R"(json.match_schema("{bad", {}))", "undefined"},
      {"json.match_schema(input.n, {})", "undefined"},
      {"json.verify_schema(input.n)", "undefined"},
  });
}

TEST(BuiltinsCodecTest, YAML) {
  runTable({
      {R"(yaml.marshal({"foo": [1, 2, 3]}))", R"("foo:\n- 1\n- 2\n- 3\n")"},
      {R"(yaml.marshal({"a": {"b": "yes", "c": ""}, "d": [{"e": 1, "f": [true]}, [1, 2]]}))",
       R"("a:\n  b: \"yes\"\n  c: \"\"\nd:\n- e: 1\n  f:\n  - true\n- - 1\n  - 2\n")"},
      {R"(yaml.marshal("text"))", R"("text\n")"},
      {R"(yaml.marshal("123"))", R"("\"123\"\n")"},
      {R"(yaml.marshal("a: b"))", R"("\"a: b\"\n")"},
      {R"(yaml.marshal("two\nlines"))", R"("\"two\\nlines\"\n")"},
      {R"(yaml.marshal({"e": {}, "l": [], "n": null, "s": {"z"}}))",
       R"("e: {}\nl: []\n\"n\": null\ns:\n- z\n")"},  // n is a boolean to older readers
      {R"(yaml.unmarshal(yaml.marshal({"a": {"b": "yes", "c": ["1", 1, "null", null]}})))",
       R"({"a":{"b":"yes","c":["1",1,"null",null]}})"},
      {R"(yaml.unmarshal("a: 1\nb: [x, 'true', true, 1.5]\nc: ~\n"))",
       R"({"a":1,"b":["x","true",true,1.5],"c":null})"},
      {R"(yaml.unmarshal("a: &x [1]\nb: *x\n"))", R"({"a":[1],"b":[1]})"},
      {R"(yaml.unmarshal("- 1\n- two\n"))", R"([1,"two"])"},
      {R"(yaml.unmarshal("n: +123456789012345678901234") == {"n": 123456789012345678901234})",
       "true"},
      {R"(yaml.unmarshal("a: 1\na: 2\n"))", "undefined"},
      {R"(yaml.unmarshal("a: ["))", "undefined"},
      {R"(yaml.unmarshal("a: .inf"))", "undefined"},
      {R"(yaml.is_valid("a: b"))", "true"},
      {R"(yaml.is_valid("a: ["))", "false"},
      {"yaml.unmarshal(input.o)", "undefined"},
      {"yaml.is_valid(input.n)", "undefined"},
  });
}

TEST(BuiltinsCodecTest, YAMLAliasExpansionIsBounded) {
  // Nine levels of ten aliases each stand for a billion nodes.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += (j ? ", " : "") + prev;
    doc += "]\n";
  }
  std::string quoted;
  for (char c : doc) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_EQ(eval("yaml.unmarshal(\"" + quoted + "\")"), "undefined");
  EXPECT_EQ(eval("yaml.is_valid(\"" + quoted + "\")"), "false");
}

TEST(BuiltinsCodecTest, URLQueryAndURI) {
  runTable({
      {R"(urlquery.encode("a b&c=d/é"))", R"("a+b%26c%3Dd%2F%C3%A9")"},
      {R"(urlquery.decode("a+b%26c"))", R"("a b\u0026c")"},
      {R"(urlquery.decode("%zz"))", "undefined"},
      {R"(urlquery.encode_object({"b": ["2", "1"], "a": "x y", "c": {"z", "y"}}))",
       R"("a=x+y\u0026b=2\u0026b=1\u0026c=y\u0026c=z")"},
      {R"(urlquery.encode_object({"a": input.n}))", "undefined"},
      {R"(urlquery.decode_object("a=1&b=2&a=3&c"))", R"({"a":["1","3"],"b":["2"],"c":[""]})"},
      {R"(urlquery.decode_object("q=%C3%A9+x"))", R"({"q":["é x"]})"},
      {R"(urlquery.decode_object("a=1;b=2"))", "undefined"},
      {R"(urlquery.decode_object("a=%zz"))", "undefined"},
      {R"(uri.parse("https://user@example.test:8443/p/a?q=1#frag"))",
       R"({"fragment":"frag","host":"example.test","path":"/p/a","port":"8443","query":"q=1","scheme":"https","userinfo":"user"})"},
      {R"(uri.parse("urn:isbn:0451450523").path)", R"("isbn:0451450523")"},
      {R"(uri.parse("http://[2001:db8::1]:80/").host)", R"("[2001:db8::1]")"},
      {R"(uri.parse("no scheme"))", "undefined"},
      {R"(uri.is_valid("urn:isbn:0451450523"))", "true"},
      {R"(uri.is_valid("https://example.test/a%20b"))", "true"},
      {R"(uri.is_valid("https://example.test/a b"))", "false"},
      {R"(uri.is_valid("http://x/%zz"))", "false"},
      {R"(uri.is_valid("http://x:port/"))", "false"},
      {R"(uri.is_valid("1http://x/"))", "false"},
      {"urlquery.encode(input.n)", "undefined"},
      {"urlquery.decode_object(input.a)", "undefined"},
      {"urlquery.encode_object(input.s)", "undefined"},
      {"uri.parse(input.o)", "undefined"},
  });
}

// 2026-12-16T07:30:00.5Z.
constexpr const char* kNs = "1797406200500000000";

std::string at(const std::string& call) {
  std::string out = call;
  for (size_t p; (p = out.find("NS")) != std::string::npos;) out.replace(p, 2, kNs);
  return out;
}

TEST(BuiltinsCodecTest, Time) {
  std::vector<Row> rows = {
      {R"(time.parse_rfc3339_ns("2026-12-16T08:30:00.5+01:00"))", kNs},
      {R"(time.parse_rfc3339_ns("2026-12-16 08:30:00Z"))", "undefined"},
      {R"(time.parse_ns("2006-01-02", "2026-03-01"))", "1772323200000000000"},
      {R"(time.parse_ns("02 Jan 06 15:04 MST", "16 Dec 26 08:30 UTC"))", "1797409800000000000"},
      {R"(time.parse_ns("RFC1123Z", "Wed, 16 Dec 2026 08:30:05 +0200"))", "1797402605000000000"},
      {R"(time.parse_ns("2006-01-02T15:04:05Z07:00", "2026-12-16T07:30:00.123Z"))",
       "1797406200123000000"},
      {R"(time.parse_ns("Jan _2 3:04:05.000PM 2006", "Dec 16 7:30:00.500AM 2026"))", kNs},
      {R"(time.parse_ns("January 2, 2006 15h04", "december 16, 2026 08h30"))",
       "1797409800000000000"},
      {R"(time.parse_ns("2006-01-02", "2026-02-30"))", "undefined"},
      {R"(time.parse_ns("2006-01-02", "26-02-03"))", "undefined"},
      {R"(time.parse_ns("2006-01-02", "2026-03-01 extra"))", "undefined"},
      {R"(time.parse_ns("15:04", "25:00"))", "undefined"},
      {R"(time.parse_ns("", "2026-12-16T07:30:00Z"))", "undefined"},
      {R"(time.parse_ns("RFC3339", "2026-12-16T08:30:00.5+01:00"))", kNs},
      {R"(time.parse_duration_ns("1h30m"))", "5400000000000"},
      {R"(time.parse_duration_ns("1.5s"))", "1500000000"},
      {R"(time.parse_duration_ns("-300ms"))", "-300000000"},
      {R"(time.parse_duration_ns("5 minutes"))", "undefined"},
      {"time.date(NS)", "[2026,12,16]"},
      {"time.clock(NS)", "[7,30,0]"},
      {"time.weekday(NS)", R"("Wednesday")"},
      {R"(time.date([1797390000000000000, "America/New_York"]))", "[2026,12,15]"},
      {R"(time.clock([1797390000000000000, "America/New_York"]))", "[22,0,0]"},
      {R"(time.clock([NS, "Asia/Kolkata"]))", "[13,0,0]"},
      {R"(time.weekday([1797390000000000000, "America/New_York"]))", R"("Tuesday")"},
      {R"(time.weekday([NS, "Pacific/Kiritimati"]))", R"("Wednesday")"},
      {R"(time.date([NS, ""]))", "[2026,12,16]"},
      {R"(time.date([NS, "Mars/Olympus"]))", "undefined"},
      {R"(time.date([NS, "../../etc/passwd"]))", "undefined"},
      // October 31 plus one month is December 1; January 31 plus one, March 3.
      {"time.add_date(1769817600000000000, 0, 1, 0)", "1772496000000000000"},
      {"time.add_date(1769817600000000000, 1, 0, 0)", "1801353600000000000"},
      {"time.add_date(1769817600000000000, 0, 0, -31)", "1767139200000000000"},
      {"time.add_date(NS, 500, 0, 0)", "undefined"},
      {"time.diff(1773568800000000000, 1706704245000000000)", "[2,1,14,21,29,15]"},
      {"time.diff(1706704245000000000, 1773568800000000000)", "[2,1,14,21,29,15]"},
      {"time.diff(NS, NS)", "[0,0,0,0,0,0]"},
      {"time.format(NS)", R"("2026-12-16T07:30:00.5Z")"},
      {R"(time.format([NS, "Europe/Berlin"]))", R"("2026-12-16T08:30:00.5+01:00")"},
      {R"(time.format([NS, "UTC", "Mon Jan _2 15:04:05.000 2006"]))",
       R"("Wed Dec 16 07:30:00.500 2026")"},
      {R"(time.format([NS, "Asia/Kolkata", "02/01/06 3:04PM -07:00"]))",
       R"("16/12/26 1:00PM +05:30")"},
      {R"(time.format([NS, "", "RFC1123"]))", R"("Wed, 16 Dec 2026 07:30:00 UTC")"},
      {R"(time.format([NS, "UTC", "2006-002 __2 Monday January"]))",
       R"("2026-350 350 Wednesday December")"},
      {R"(time.format([1797390000000000000, "UTC", "15:04:05.999 pm"]))", R"("03:00:00 am")"},
      {"time.now_ns() == time.now_ns()", "true"},
      {"time.now_ns() > 1797000000000000000", "true"},
      // Wrong types.
      {"time.date(input.s)", "undefined"},
      {R"(time.format([input.s, "UTC"]))", "undefined"},
      {R"(time.parse_ns(input.n, "x"))", "undefined"},
      {"time.add_date(input.s, 0, 0, 0)", "undefined"},
      {"time.parse_duration_ns(input.n)", "undefined"},
      {"time.diff(input.o, NS)", "undefined"},
  };
  for (auto& r : rows) r.call = at(r.call);
  runTable(rows);
}

TEST(BuiltinsCodecTest, DigestsAndHMACs) {
  const std::string fox = R"("The quick brown fox jumps over the lazy dog", "key")";
  runTable({
      {R"(crypto.md5("abc"))", R"("900150983cd24fb0d6963f7d28e17f72")"},
      {R"(crypto.sha1("abc"))", R"("a9993e364706816aba3e25717850c26c9cd0d89d")"},
      {R"(crypto.sha256("abc"))",
       R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")"},
      {R"(crypto.sha256(""))",
       R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"},
      {"crypto.hmac.md5(" + fox + ")", R"("80070713463e7749b90c2dc24911e275")"},
      {"crypto.hmac.sha1(" + fox + ")", R"("de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9")"},
      {"crypto.hmac.sha256(" + fox + ")",
       R"("f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8")"},
      {"crypto.hmac.sha512(" + fox + ")",
       R"("b42af09057bac1e2d41708e48a902e09b5ff7f12ab428a4fe86653c73dd248fb82f948a549f7b791a5b41915ee4d1ec3935357e4e2317250d0372afa2ebeeb3a")"},
      {R"(crypto.hmac.sha256("", ""))",
       R"("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad")"},
      {R"(crypto.hmac.equal("abc", "abc"))", "true"},
      {R"(crypto.hmac.equal("abc", "abd"))", "false"},
      {R"(crypto.hmac.equal("abc", "ab"))", "false"},
      {"crypto.md5(input.n)", "undefined"},
      {R"(crypto.hmac.sha256("x", input.o))", "undefined"},
      {R"(crypto.hmac.equal(input.a, "x"))", "undefined"},
  });
}

TEST(BuiltinsCodecTest, X509Certificates) {
  const std::string leaf = "crypto.x509.parse_certificates(input.x509_leaf)[0]";
  const std::string ca = "crypto.x509.parse_certificates(input.x509_ca)[0]";
  // Root first, leaf last.
  const std::string chain = R"(concat("", [input.x509_ca, input.x509_leaf]))";
  const std::string reversed = R"(concat("", [input.x509_leaf, input.x509_ca]))";
  const std::string other = R"(concat("", [input.x509_other_ca, input.x509_leaf]))";
  const std::string three =
      R"(concat("\n", [input.x509_ca, input.x509_intermediate, input.x509_leaf2]))";
  const std::string verify = "crypto.x509.parse_and_verify_certificates_with_options(" + chain;
  runTable({
      {leaf + ".Subject.CommonName", R"("svc.example.test")"},
      {leaf + ".Subject.Organization", R"(["Quillmar Test"])"},
      {leaf + ".Subject.OrganizationalUnit", R"(["Services"])"},
      {leaf + ".Subject.Country", "null"},
      {leaf + ".Subject.Names[2]", R"({"Type":[2,5,4,3],"Value":"svc.example.test"})"},
      {leaf + ".Issuer.CommonName", R"("Test Root CA")"},
      {leaf + ".Issuer.Country", R"(["DE"])"},
      {leaf + ".SerialNumber", "4660"},
      {leaf + ".Version", "3"},
      {leaf + ".NotAfter", R"("2126-11-22T07:49:05Z")"},
      {leaf + ".DNSNames", R"(["svc.example.test"])"},
      {leaf + ".IPAddresses", R"(["192.0.2.7"])"},
      {leaf + ".URIs", R"(["spiffe://example.test/svc"])"},
      {leaf + ".EmailAddresses", R"(["ops@example.test"])"},
      {leaf + ".KeyUsage", "5"},       // digital signature, key encipherment
      {leaf + ".ExtKeyUsage", "[1]"},  // server authentication
      {leaf + ".IsCA", "false"},
      {leaf + ".BasicConstraintsValid", "true"},
      {leaf + ".SignatureAlgorithm", "10"},  // ECDSA with SHA-256
      {leaf + ".PublicKeyAlgorithm", "1"},   // RSA
      {leaf + ".PublicKey.E", "65537"},
      {leaf + ".Raw == input.x509_leaf_der", "true"},
      {ca + ".IsCA", "true"},
      {ca + ".KeyUsage", "96"},  // certificate and CRL signing
      {ca + ".MaxPathLen", "-1"},
      {ca + ".PublicKeyAlgorithm", "3"},  // ECDSA
      {ca + ".SubjectKeyId == " + leaf + ".AuthorityKeyId", "true"},
      {"count(crypto.x509.parse_certificates(" + chain + "))", "2"},
      {"crypto.x509.parse_certificates(input.x509_leaf_der)[0].Subject.CommonName",
       R"("svc.example.test")"},
      {R"(crypto.x509.parse_certificates(base64.encode(input.x509_ca))[0].Subject.CommonName)",
       R"("Test Root CA")"},
      {R"(crypto.x509.parse_certificates("garbage"))", "undefined"},
      {R"(crypto.x509.parse_certificates(""))", "undefined"},
      {"crypto.x509.parse_certificates(input.n)", "undefined"},

      {"crypto.x509.parse_and_verify_certificates(" + chain + ")[0]", "true"},
      {"count(crypto.x509.parse_and_verify_certificates(" + chain + ")[1])", "2"},
      {"crypto.x509.parse_and_verify_certificates(" + chain + ")[1][1].Subject.CommonName",
       R"("svc.example.test")"},
      {"crypto.x509.parse_and_verify_certificates(" + other + ")", "[false,[]]"},
      {"crypto.x509.parse_and_verify_certificates(" + reversed + ")", "[false,[]]"},
      {"crypto.x509.parse_and_verify_certificates(" + three + ")[0]", "true"},
      {"crypto.x509.parse_and_verify_certificates(" + three + ")[1][1].MaxPathLen", "0"},
      {"crypto.x509.parse_and_verify_certificates(" + three + ")[1][1].MaxPathLenZero", "true"},
      {R"(crypto.x509.parse_and_verify_certificates(concat("", [input.x509_ca, input.x509_leaf2])))",
       "[false,[]]"},
      {"crypto.x509.parse_and_verify_certificates_with_options(" + three +
           R"(, {"KeyUsages": ["KeyUsageClientAuth"], "DNSName": "deep.example.test"})[0])",
       "true"},
      {"crypto.x509.parse_and_verify_certificates(input.x509_leaf)", "[false,[]]"},
      {verify + R"(, {"DNSName": "svc.example.test"})[0])", "true"},
      {verify + R"(, {"DNSName": "other.example.test"})[0])", "false"},
      {verify + R"(, {"KeyUsages": ["KeyUsageServerAuth"]})[0])", "true"},
      {verify + R"(, {"KeyUsages": ["KeyUsageClientAuth"]})[0])", "false"},
      {verify + R"(, {"KeyUsages": ["KeyUsageClientAuth", "KeyUsageAny"]})[0])", "true"},
      {verify + R"(, {"CurrentTime": 1893456000000000000})[0])", "true"},
      {verify + R"(, {"CurrentTime": 1577836800000000000})[0])", "false"},
      {verify + R"(, {"Bogus": 1}))", "undefined"},
      {verify + R"(, {"KeyUsages": ["KeyUsageTeleport"]}))", "undefined"},
      {"crypto.x509.parse_and_verify_certificates(input.o)", "undefined"},
  });
}

TEST(BuiltinsCodecTest, X509RequestsAndKeys) {
  const std::string csr = "crypto.x509.parse_certificate_request(input.x509_csr)";
  const std::string pair = "crypto.x509.parse_keypair(input.x509_leaf, input.x509_leaf_key)";
  runTable({
      {csr + ".Subject.CommonName", R"("req.example.test")"},
      {csr + ".Subject.Country", R"(["US"])"},
      {csr + ".DNSNames", R"(["req.example.test","alt.example.test"])"},
      {csr + ".PublicKeyAlgorithm", "4"},  // Ed25519
      {csr + ".SignatureAlgorithm", "16"},
      {"crypto.x509.parse_certificate_request(input.x509_leaf)", "undefined"},
      {"crypto.x509.parse_certificate_request(input.n)", "undefined"},

      {pair + ".Leaf.Subject.CommonName", R"("svc.example.test")"},
      {pair + ".Certificate[0] == input.x509_leaf_der", "true"},
      {pair + ".PrivateKey.kty", R"("RSA")"},
      {"crypto.x509.parse_keypair(input.x509_leaf, input.jwt_rsa_key)", "undefined"},
      {"crypto.x509.parse_keypair(input.x509_leaf, input.s)", "undefined"},

      {"object.keys(crypto.x509.parse_rsa_private_key(input.codec_rsa_pkcs1_key))",
       R"(["d","dp","dq","e","kty","n","p","q","qi"])"},
      {"crypto.x509.parse_rsa_private_key(input.codec_rsa_pkcs1_key).e", R"("AQAB")"},
      // The modulus as the openssl tool printed it into the key set.
      {"crypto.x509.parse_rsa_private_key(input.jwt_rsa_key).n == "
       "json.unmarshal(input.jwt_rsa_pub_jwks).keys[1].n",
       "true"},
      {"crypto.x509.parse_rsa_private_key(input.jwt_ec256_key)", "undefined"},
      {"crypto.x509.parse_rsa_private_key(input.n)", "undefined"},

      {R"([k.kty | some k in crypto.parse_private_keys(concat("\n", [input.jwt_rsa_key, input.jwt_ec384_key, input.jwt_ed25519_key]))])",
       R"(["RSA","EC","OKP"])"},
      {"crypto.parse_private_keys(input.jwt_ec384_key)[0].crv", R"("P-384")"},
      {"crypto.parse_private_keys(base64.encode(input.jwt_ec256_key))[0].crv", R"("P-256")"},
      {R"(crypto.parse_private_keys(""))", "[]"},
      {R"(crypto.parse_private_keys("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"))",
       "undefined"},
      {"crypto.parse_private_keys(input.b)", "undefined"},
  });
}

constexpr const char* kClaims =
    R"({"aud":"api","exp":4102444800,"iss":"https://issuer.example.test","nbf":1600000000,"sub":"alice"})";

TEST(BuiltinsCodecTest, JWTDecodeAndVerify) {
  const std::string claims = kClaims;
  runTable({
      {"io.jwt.decode(input.tok.RS256)[0]", R"({"alg":"RS256","typ":"JWT"})"},
      {"io.jwt.decode(input.tok.RS256)[1]", claims},
      {"count(io.jwt.decode(input.tok.RS256)[2])", "512"},  // 256 bytes in hex
      {R"(io.jwt.decode("a.b"))", "undefined"},
      {R"(io.jwt.decode("a.b.c.d"))", "undefined"},
      {R"(io.jwt.decode("e30.bm90IGpzb24.c2ln"))", "undefined"},
      {"io.jwt.decode(input.n)", "undefined"},

      {"io.jwt.verify_rs256(input.tok.RS256, input.jwt_rsa_pub)", "true"},
      {"io.jwt.verify_rs256(input.tok.RS256, input.jwt_rsa_pub_jwks)", "true"},
      {"io.jwt.verify_rs384(input.tok.RS384, input.jwt_rsa_pub)", "true"},
      {"io.jwt.verify_rs512(input.tok.RS512, input.jwt_rsa_pub)", "true"},
      {"io.jwt.verify_ps256(input.tok.PS256, input.jwt_rsa_pub)", "true"},
      {"io.jwt.verify_ps384(input.tok.PS384, input.jwt_rsa_pub)", "true"},
      {"io.jwt.verify_ps512(input.tok.PS512, input.jwt_rsa_pub)", "true"},
      {"io.jwt.verify_es256(input.tok.ES256, input.jwt_ec256_pub)", "true"},
      {"io.jwt.verify_es384(input.tok.ES384, input.jwt_ec384_pub)", "true"},
      {"io.jwt.verify_es512(input.tok.ES512, input.jwt_ec521_pub)", "true"},
      {"io.jwt.verify_eddsa(input.tok.EdDSA, input.jwt_ed25519_pub)", "true"},
      {R"(io.jwt.verify_hs256(input.tok.HS256, "jwt-test-secret"))", "true"},
      {R"(io.jwt.verify_hs512(input.tok.HS512, "jwt-test-secret"))", "true"},
      {R"(io.jwt.verify_hs256("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c", "your-256-bit-secret"))",
       "true"},
      // Wrong signatures, keys and algorithms.
      {"io.jwt.verify_rs256(input.tok.tampered, input.jwt_rsa_pub)", "false"},
      {R"(io.jwt.verify_hs256(input.tok.HS256, "jwt-test-secreT"))", "false"},
      {R"(io.jwt.verify_hs384(input.tok.HS256, "jwt-test-secret"))", "false"},
      {"io.jwt.verify_rs256(input.tok.PS256, input.jwt_rsa_pub)", "false"},
      {"io.jwt.verify_es256(input.tok.ES256, input.jwt_rsa_pub)", "false"},
      {"io.jwt.verify_es384(input.tok.ES256, input.jwt_ec256_pub)", "false"},
      {"io.jwt.verify_es256(input.tok.ES256, input.jwt_ec384_pub)", "false"},
      {"io.jwt.verify_rs256(input.tok.RS256, input.x509_ca)", "false"},
      {R"(io.jwt.verify_rs256(input.tok.RS256, "not a key"))", "undefined"},
      {R"(io.jwt.verify_hs256(input.n, "x"))", "undefined"},
      {"io.jwt.verify_rs256(input.tok.RS256, input.o)", "undefined"},
  });
}

TEST(BuiltinsCodecTest, JWTDecodeVerifyConstraints) {
  const std::string claims = kClaims;
  // 2030-01-01, inside the tokens' validity.
  const std::string t = R"("time": 1893456000000000000)";
  auto dv = [&](const std::string& tok, const std::string& constraints) {
    return "io.jwt.decode_verify(input.tok." + tok + ", {" + constraints + "})";
  };
  const std::string rsa = R"("cert": input.jwt_rsa_pub, )";
  runTable({
      {dv("RS256", rsa + R"("aud": "api", )" + t),
       R"([true,{"alg":"RS256","typ":"JWT"},)" + claims + "]"},
      {dv("RS256",
          rsa + R"("aud": "api", "iss": "https://issuer.example.test", "alg": "RS256", )" + t) +
           "[0]",
       "true"},
      {dv("ES256", R"("cert": input.jwt_ec256_pub, "aud": "api", )" + t) + "[0]", "true"},
      {dv("EdDSA", R"("cert": input.jwt_ed25519_pub, "aud": "api", )" + t) + "[0]", "true"},
      {dv("HS256", R"("secret": "jwt-test-secret", "aud": "api", )" + t) + "[0]", "true"},
      // The token names an audience: the constraints must hold it.
      {dv("RS256", rsa + t), "[false,{},{}]"},
      {dv("RS256", rsa + R"("aud": "other", )" + t), "[false,{},{}]"},
      {dv("RS256", rsa + R"("aud": "api", "iss": "https://evil.example.test", )" + t),
       "[false,{},{}]"},
      {dv("RS256", rsa + R"("aud": "api", "alg": "RS512", )" + t), "[false,{},{}]"},
      // Expired (2101) and not yet valid (2019).
      {dv("RS256", rsa + R"("aud": "api", "time": 4133980800000000000)"), "[false,{},{}]"},
      {dv("RS256", rsa + R"("aud": "api", "time": 1546300800000000000)"), "[false,{},{}]"},
      // Without a time the evaluation's clock decides.
      {dv("RS256", rsa + R"("aud": "api")") + "[0]", "true"},
      // An HMAC token does not verify with a public key, nor a signed one
      // with a secret.
      {dv("HS256", rsa + R"("aud": "api", )" + t), "[false,{},{}]"},
      {dv("RS256", R"("secret": "jwt-test-secret", "aud": "api", )" + t), "[false,{},{}]"},
      {dv("tampered", rsa + R"("aud": "api", )" + t), "[false,{},{}]"},
      {R"(io.jwt.decode_verify("garbage", {"secret": "x"}))", "[false,{},{}]"},
      // Bad constraints.
      {dv("RS256", t), "undefined"},
      {dv("RS256", rsa + R"("secret": "x")"), "undefined"},
      {dv("RS256", rsa + R"("bogus": 1)"), "undefined"},
      {dv("RS256", R"("cert": "not a key")"), "undefined"},
      {dv("RS256", rsa + R"("time": "now")"), "undefined"},
      {"io.jwt.decode_verify(input.n, {})", "undefined"},
  });
}

TEST(BuiltinsCodecTest, JWTSigning) {
  const std::string oct = R"({"kty": "oct", "k": "and0LXRlc3Qtc2VjcmV0"})";
  const std::string claims = kClaims;
  auto key = [](const std::string& pem) {
    return "crypto.parse_private_keys(input." + pem + ")[0]";
  };
  auto sign = [&](const std::string& alg, const std::string& pem) {
    return R"(io.jwt.encode_sign({"alg": ")" + alg + R"(", "typ": "JWT"}, )" + claims + ", " +
           key(pem) + ")";
  };
  runTable({
      {R"(io.jwt.encode_sign({"typ": "JWT", "alg": "HS256"}, {"sub": "alice"}, )" + oct + ")",
       R"("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJhbGljZSJ9.A6dSKqWNJnNiDFpw8A_8ZnpXnowRM1pbB8g8FkFiDrA")"},
      {R"(io.jwt.encode_sign_raw("{\"typ\":\"JWT\",\"alg\":\"HS256\"}", "{\"sub\":\"alice\"}", json.marshal()" +
           oct + "))",
       R"("eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.Hjw1tW8oXRH_Tp34eg34JOEP0MSIW_60FA5W_4ij8p0")"},
      // RS256 and EdDSA signatures are deterministic: the same as the
      // openssl tool made.
      {sign("RS256", "jwt_rsa_key") + " == input.tok.RS256", "true"},
      {sign("EdDSA", "jwt_ed25519_key") + " == input.tok.EdDSA", "true"},
      {"io.jwt.verify_ps384(" + sign("PS384", "jwt_rsa_key") + ", input.jwt_rsa_pub)", "true"},
      {"io.jwt.verify_es256(" + sign("ES256", "jwt_ec256_key") + ", input.jwt_ec256_pub)", "true"},
      {"io.jwt.verify_es512(" + sign("ES512", "jwt_ec521_key") + ", input.jwt_ec521_pub)", "true"},
      {"io.jwt.verify_rs256(" + sign("RS256", "x509_leaf_key") + ", input.x509_leaf)", "true"},
      // A key of the wrong kind or curve, a public key, no algorithm.
      {sign("ES384", "jwt_ec256_key"), "undefined"},
      {sign("RS256", "jwt_ec256_key"), "undefined"},
      {R"(io.jwt.encode_sign({"alg": "RS256"}, {}, json.unmarshal(input.jwt_rsa_pub_jwks).keys[1]))",
       "undefined"},
      {R"(io.jwt.encode_sign({"alg": "none"}, {}, )" + oct + ")", "undefined"},
      {R"(io.jwt.encode_sign({}, {}, )" + oct + ")", "undefined"},
      {R"(io.jwt.encode_sign({"alg": "HS256"}, {}, {"kty": "oct"}))", "undefined"},
      {R"(io.jwt.encode_sign_raw("not json", "{}", "{}"))", "undefined"},
      {"io.jwt.encode_sign(input.s, {}, {})", "undefined"},
      {"io.jwt.encode_sign_raw(input.n, input.n, input.n)", "undefined"},
  });
}

TEST(BuiltinsCodecTest, HostileInputNeverCrashes) {
  // Truncated and bit-flipped tokens, keys and certificates stay undefined
  // or false; nothing throws or aborts.
  const auto& in = fixtures();
  std::vector<std::string> texts = {in.Find("x509_leaf")->AsString(),
                                    in.Find("jwt_rsa_key")->AsString(),
                                    in.Find("tok")->Find("ES256")->AsString()};
  const std::vector<std::string> calls = {"crypto.x509.parse_certificates(input.v)",
                                          "crypto.parse_private_keys(input.v)",
                                          "io.jwt.decode(input.v)",
                                          R"(io.jwt.verify_es256(input.v, input.jwt_ec256_pub))",
                                          "yaml.unmarshal(input.v)",
                                          "json.unmarshal(input.v)"};
  for (const auto& text : texts) {
    for (size_t cut : {size_t{1}, text.size() / 3, text.size() / 2, text.size() - 2}) {
      for (bool flip : {false, true}) {
        std::string v = text.substr(0, cut);
        if (flip) v[v.size() / 2] ^= 0x04;
        Dynamic::Map m = in.AsMap();
        m["v"] = v;
        for (const auto& call : calls) {
          auto q = Prepare(Context::Background(), "data.t.x",
                           Module{"t.rego", "package t\nx := " + call + "\n"});
          ASSERT_TRUE(q.has_value()) << call;
          auto rs = q->Eval(Context::Background(), Dynamic(m));
          ASSERT_TRUE(rs.has_value()) << call << ": " << rs.error().message();
          if (!rs->empty()) {
            const Dynamic& got = rs->at(0).expressions.at(0);
            EXPECT_TRUE(got != Dynamic(true) || call.find("verify") == std::string::npos) << call;
          }
        }
      }
    }
  }
}

TEST(BuiltinsCodecTest, DeepValuesAreRefusedNotRecursedInto) {
  // Text nested far past every reader's limit, and a value nested past the
  // writers' limit.
  const std::string deep_text = std::string(100000, '[') + std::string(100000, ']');
  Dynamic deep = Dynamic::List{};
  for (int i = 0; i < 1500; ++i) deep = Dynamic::List{std::move(deep)};
  Dynamic::Map m = fixtures().AsMap();
  m["text"] = deep_text;
  m["deep"] = std::move(deep);
  for (const std::string call :
       {"json.unmarshal(input.text)", "yaml.unmarshal(input.text)", "json.marshal(input.deep)",
        "yaml.marshal(input.deep)", "json.match_schema(input.deep, {})",
        "io.jwt.encode_sign({\"alg\": \"HS256\"}, {\"d\": input.deep}, {\"kty\": \"oct\", \"k\": "
        "\"a2V5\"})"}) {
    auto q = Prepare(Context::Background(), "data.t.x",
                     Module{"t.rego", "package t\nx := " + call + "\n"});
    ASSERT_TRUE(q.has_value()) << call << ": " << q.error().message();
    auto rs = q->Eval(Context::Background(), Dynamic(m));
    ASSERT_TRUE(rs.has_value()) << call << ": " << rs.error().message();
    EXPECT_TRUE(rs->empty()) << call;
  }
}

}  // namespace
}  // namespace qmhub::rego
