/*
 * Checks how envelopes are written to JSON, read back and validated, mostly by comparing exact
 * bytes and error texts. Envelopes come from valid, New or Unmarshal; the payload is carried as
 * raw JSON text and is compacted only by Marshal. Marshal and Unmarshal apply the same rules as
 * Validate and report a broken rule in the same words, while input that cannot be decoded gets the
 * prefix "envelope: unmarshal: " and a bad payload "envelope: marshal: ". The last test joins both
 * directions on randomly damaged documents and requires that encoding again gives the same bytes.
 */
#include "envelope/envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kit/ids.h"

namespace qmhub::envelope {
namespace {

constexpr char kCommandID[] = "0b6f3d2e-5a41-4c8e-9d27-3f1a6c5b8e90";

// The required members and nothing else, so it passes validation as it is. Tests change one field
// at a time, and the resulting error or output can then be put down to that change.
Envelope valid() {
  Envelope e;
  e.MessageID = "m-1";
  e.Priority = kPriorityHigh;
  e.ClusterPrefix = "qmhub.default";
  return e;
}

// Gives a marker text on success, so that a test expecting an error fails with a readable
// difference and does not read an error that is not there.
std::string errorText(const Status& st) { return st ? std::string("<ok>") : st.error().message(); }
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(EnvelopeMarshalTest, CommandEnvelopeHasTheWireBytes) {
  Envelope e = New(R"({"example":true})", "qmhub.default", WithMessageID(kCommandID),
                   WithCorrelationID(kCommandID));
  auto out = e.Marshal();
  ASSERT_TRUE(out) << errorText(out);
  // Compared as bytes and not as parsed JSON, so a member that moves or a stray space fails the
  // test. The priority is the default set by New, and the zero TTL is left out.
  EXPECT_EQ(*out,
            R"({"message_id":"0b6f3d2e-5a41-4c8e-9d27-3f1a6c5b8e90",)"
            R"("correlation_id":"0b6f3d2e-5a41-4c8e-9d27-3f1a6c5b8e90",)"
            R"("priority":"normal","cluster_prefix":"qmhub.default","payload":{"example":true}})");
}

TEST(EnvelopeMarshalTest, PayloadIsOnlyCompacted) {
  struct Case {
    std::string payload;
    std::string want;
  };
  // The long number fits no 64-bit integer and no double holds it exactly, so it survives only if
  // the payload is never turned into numbers. The same goes for 1.50, which would lose its last
  // zero.
  const std::vector<Case> cases = {
      {R"({ "a" : 1 })", R"({"a":1})"},
      // Number texts and escapes stay as sent.
      {"[1.50, 1e3, -0, 12345678901234567890123]", "[1.50,1e3,-0,12345678901234567890123]"},
      {R"({"s": "\u00e9\/\n", "t": "é"})", R"({"s":"\u00e9\/\n","t":"é"})"},
      // HTML-sensitive characters in strings are escaped like in any output.
      {R"({"html": "<a href='x'>&</a>"})",
       R"({"html":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})"},
      {"\n\t\"text\"  \r\n", R"("text")"},
  };
  for (const auto& c : cases) {
    Envelope e = valid();
    e.Payload = c.payload;
    auto out = e.Marshal();
    ASSERT_TRUE(out) << c.payload << ": " << errorText(out);
    EXPECT_EQ(*out, R"({"message_id":"m-1","priority":"high","cluster_prefix":"qmhub.default",)"
                    R"("payload":)" +
                        c.want + "}")
        << c.payload;
  }
}

TEST(EnvelopeMarshalTest, OptionalMembersAndStringEscapes) {
  Envelope e = valid();
  e.TTLMillis = 1500;
  e.CorrelationID = "c<1>&";
  e.ClusterPrefix = "qmhub.\"a\"";
  auto out = e.Marshal();
  ASSERT_TRUE(out) << errorText(out);
  EXPECT_EQ(*out,
            R"({"message_id":"m-1","correlation_id":"c\u003c1\u003e\u0026","priority":"high",)"
            R"("ttl_ms":1500,"cluster_prefix":"qmhub.\"a\""})");
}

TEST(EnvelopeMarshalTest, RefusesInvalidEnvelopesAndPayloads) {
  // New takes the empty prefix without complaint; the error first appears when the envelope is
  // encoded.
  Envelope no_prefix = New("{}", "");
  EXPECT_EQ(errorText(no_prefix.Marshal()), "envelope: cluster_prefix must not be empty");

  // Covers a cut-off object, a missing value, a bare word, blanks alone and two values in a row.
  // Blanks are not the same as an empty payload, which is valid and simply left out. Only the
  // start of the message is compared, since the rest varies with the input.
  for (std::string bad : {"{", "{\"a\":}", "nope", "   ", "{} {}"}) {
    Envelope e = valid();
    e.Payload = bad;
    std::string text = errorText(e.Marshal());
    EXPECT_TRUE(text.starts_with("envelope: marshal: ")) << bad << " -> " << text;
  }
}

TEST(EnvelopeValidateTest, RulesInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Envelope&)> edit;
    std::string want;
  };
  // The index in the messages is a byte offset from 0: in "abc def" the space is at 3, and in
  // "idé" the first of the two bytes of é is at 2. A space counts as non-printable here. The
  // priority is matched with its case and shown quoted, with a newline written as \n.
  const std::vector<Case> cases = {
      {"empty id", [](Envelope& e) { e.MessageID.clear(); },
       "envelope: message_id must not be empty"},
      {"space in id", [](Envelope& e) { e.MessageID = "abc def"; },
       "envelope: message_id contains non-printable byte at index 3"},
      {"tab in id", [](Envelope& e) { e.MessageID = "\tx"; },
       "envelope: message_id contains non-printable byte at index 0"},
      {"DEL in id", [](Envelope& e) { e.MessageID = "ab\x7f"; },
       "envelope: message_id contains non-printable byte at index 2"},
      {"UTF-8 in id", [](Envelope& e) { e.MessageID = "idé"; },
       "envelope: message_id contains non-printable byte at index 2"},
      {"control in correlation id", [](Envelope& e) { e.CorrelationID = "ok\x01"; },
       "envelope: correlation_id contains non-printable byte at index 2"},
      {"empty priority", [](Envelope& e) { e.Priority = ""; },
       R"(envelope: priority "" (must be one of low|normal|high|critical))"},
      {"capitalised priority", [](Envelope& e) { e.Priority = "Normal"; },
       R"(envelope: priority "Normal" (must be one of low|normal|high|critical))"},
      {"priority with escapes", [](Envelope& e) { e.Priority = "hi\n"; },
       R"(envelope: priority "hi\n" (must be one of low|normal|high|critical))"},
      {"negative ttl", [](Envelope& e) { e.TTLMillis = -1; },
       "envelope: ttl_ms must not be negative, got -1"},
      {"empty prefix", [](Envelope& e) { e.ClusterPrefix.clear(); },
       "envelope: cluster_prefix must not be empty"},
      {"first rule wins",
       [](Envelope& e) {
         // Breaks three rules at once; the message names only the first, so the order of the
         // checks is part of what is tested.
         e.MessageID.clear();
         e.TTLMillis = -5;
         e.ClusterPrefix.clear();
       },
       "envelope: message_id must not be empty"},
  };
  for (const auto& c : cases) {
    Envelope e = valid();
    c.edit(e);
    EXPECT_EQ(errorText(e.Validate()), c.want) << c.name;
    // Encoding reports a broken rule in the same words as Validate, without a prefix of its own.
    EXPECT_EQ(errorText(e.Marshal()), c.want) << c.name;
  }
  for (const Priority& p : {kPriorityLow, kPriorityNormal, kPriorityHigh, kPriorityCritical}) {
    EXPECT_TRUE(p.Validate()) << p.str();
  }
}

TEST(EnvelopeUnmarshalTest, RefusesInvalidEnvelopesWithoutPrefix) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"message_id":"abc def","priority":"low","cluster_prefix":"p"})",
       "envelope: message_id contains non-printable byte at index 3"},
      {R"({"message_id":"ab\u0080","priority":"low","cluster_prefix":"p"})",
       "envelope: message_id contains non-printable byte at index 2"},
      {R"({"message_id":"m","cluster_prefix":"p"})",
       R"(envelope: priority "" (must be one of low|normal|high|critical))"},
      {R"({"message_id":"m","priority":null,"cluster_prefix":"p"})",
       R"(envelope: priority "" (must be one of low|normal|high|critical))"},
      {R"({"message_id":"m","priority":"Normal","cluster_prefix":"p"})",
       R"(envelope: priority "Normal" (must be one of low|normal|high|critical))"},
      {R"({"message_id":"m","priority":"low","ttl_ms":-1,"cluster_prefix":"p"})",
       "envelope: ttl_ms must not be negative, got -1"},
      {R"({"message_id":"m","priority":"low"})", "envelope: cluster_prefix must not be empty"},
      {"{}", "envelope: message_id must not be empty"},
      {"null", "envelope: message_id must not be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(Unmarshal(c.in)), c.want) << c.in;
  }
}

TEST(EnvelopeUnmarshalTest, DecodingFailuresCarryThePrefix) {
  // The TTL has to be written as a plain integer: 1e3 is refused although it equals 1000, and
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. Text after the closing
  // brace, a wrong member type, and an array or string in place of the object fail as well.
  const std::vector<std::string> inputs = {
      "",
      "not json",
      "{\"message_id\":\"m\"",
      R"({"message_id":"m","priority":"low","cluster_prefix":"p"} x)",
      R"({"message_id":"m","priority":"low","ttl_ms":1.5,"cluster_prefix":"p"})",
      R"({"message_id":"m","priority":"low","ttl_ms":1e3,"cluster_prefix":"p"})",
      R"({"message_id":"m","priority":"low","ttl_ms":"5","cluster_prefix":"p"})",
      R"({"message_id":"m","priority":"low","ttl_ms":9223372036854775808,"cluster_prefix":"p"})",
      R"({"message_id":7,"priority":"low","cluster_prefix":"p"})",
      R"({"message_id":"m","priority":["low"],"cluster_prefix":"p"})",
      R"({"message_id":"m","priority":"low","cluster_prefix":true})",
      R"(["message_id"])",
      R"("envelope")",
  };
  for (const auto& in : inputs) {
    std::string text = errorText(Unmarshal(in));
    EXPECT_TRUE(text.starts_with("envelope: unmarshal: ")) << in << " -> " << text;
  }
  // The n can only begin null, so the o in second place is the first wrong character, and the
  // message says which letter was due.
  EXPECT_EQ(errorText(Unmarshal("nope")),
            "envelope: unmarshal: invalid character 'o' in literal null (expecting 'u')");
}

TEST(EnvelopeUnmarshalTest, DecodesFieldsAndKeepsPayloadBytes) {
  // Uneven spaces, 2.0e1 and an escaped < are there so that any tidying of the payload while
  // decoding would show.
  const std::string payload = "{ \"x\" : [1, 2.0e1, \"\\u003c\"] }";
  // The unknown member holds a closing brace inside a string, so it can only be skipped correctly
  // by following the strings and not by counting braces. The message id has an escaped hyphen and
  // must decode to m-1, and blanks around the whole document are allowed.
  const std::string in = R"( {"extra":{"nested":[1,{"a":"}"}]},"message_id":"m\u002d1",)"
                         R"("correlation_id":"","priority":"critical","ttl_ms":2500,)"
                         R"("cluster_prefix":"qmhub.east","payload":)" +
                         payload + "} ";
  auto e = Unmarshal(in);
  ASSERT_TRUE(e) << errorText(e);
  EXPECT_EQ(e->MessageID, "m-1");
  EXPECT_EQ(e->CorrelationID, "");
  EXPECT_EQ(e->Priority, kPriorityCritical);
  EXPECT_EQ(e->TTLMillis, 2500);
  EXPECT_EQ(e->TTL(), std::chrono::milliseconds(2500));
  EXPECT_EQ(e->ClusterPrefix, "qmhub.east");
  EXPECT_EQ(e->Payload, payload);

  // Re-encoding leaves the empty correlation id out and compacts the payload.
  auto out = e->Marshal();
  ASSERT_TRUE(out) << errorText(out);
  EXPECT_EQ(*out, R"({"message_id":"m-1","priority":"critical","ttl_ms":2500,)"
                  R"("cluster_prefix":"qmhub.east","payload":{"x":[1,2.0e1,"\u003c"]}})");
}

TEST(EnvelopeUnmarshalTest, AbsentMembersStayEmpty) {
  auto e = Unmarshal(R"({"message_id":"m","priority":"low","cluster_prefix":"p"})");
  ASSERT_TRUE(e) << errorText(e);
  EXPECT_EQ(e->TTLMillis, 0);
  EXPECT_EQ(e->TTL(), Duration::zero());
  EXPECT_TRUE(e->Payload.empty());
  // With the optional members absent, decoding and encoding give back the input byte for byte.
  EXPECT_EQ(*e->Marshal(), R"({"message_id":"m","priority":"low","cluster_prefix":"p"})");

  // A later duplicate member wins; a null payload is kept as the value null.
  auto d = Unmarshal(
      R"({"message_id":"a","message_id":"b","priority":"low","cluster_prefix":"p","payload":null})");
  ASSERT_TRUE(d) << errorText(d);
  EXPECT_EQ(d->MessageID, "b");
  // An explicit null stays as the text null, which keeps it apart from an absent payload, held as
  // an empty string.
  EXPECT_EQ(d->Payload, "null");
}

// Member strings, plain or escaped, ASCII or not, decode to their text; a
// byte that is not UTF-8 becomes U+FFFD.
TEST(EnvelopeUnmarshalTest, StringMembersDecodeToTheirText) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The literal with \xff is split in two because b is a hex digit and would otherwise be read as
  // part of the escape. The last case ends after the first byte of a two-byte character, and that
  // lone byte becomes one replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {R"("cmd-1.a_b")", "cmd-1.a_b"},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("tab\there")", "tab\there"},
      {R"("\u00e9t\u00e9")", "\xc3\xa9t\xc3\xa9"},
      {"\"\xc3\xa9t\xc3\xa9\"", "\xc3\xa9t\xc3\xa9"},
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xc3\"", fffd},
  };
  for (const auto& [token, want] : cases) {
    // The strings go into cluster_prefix because a message id with a tab or a non-ASCII byte would
    // be refused by validation.
    auto e = Unmarshal(R"({"message_id":"m","priority":"low","cluster_prefix":)" + token + "}");
    ASSERT_TRUE(e) << token << ": " << errorText(e);
    EXPECT_EQ(e->ClusterPrefix, want) << token;
  }
}

TEST(EnvelopeNewTest, DefaultsAndOptionsInOrder) {
  Envelope e = New("[1]", "qmhub.default");
  EXPECT_TRUE(IsValidUUID(e.MessageID)) << e.MessageID;
  EXPECT_EQ(*UUIDVersion(e.MessageID), 4);
  // Lowers a copy of the id and compares, which fails if the id has a capital letter. The cast to
  // unsigned char is needed because tolower is undefined for negative values.
  EXPECT_EQ(e.MessageID, [&] {
    std::string lower = e.MessageID;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
  EXPECT_EQ(e.CorrelationID, "");
  EXPECT_EQ(e.Priority, kPriorityNormal);
  EXPECT_EQ(e.TTLMillis, 0);
  EXPECT_EQ(e.ClusterPrefix, "qmhub.default");
  EXPECT_EQ(e.Payload, "[1]");
  EXPECT_NE(New("[1]", "p").MessageID, e.MessageID);

  // Options are applied from left to right, so the second message id replaces the first and the
  // correlation id between them is untouched.
  Envelope o =
      New("not json", "p", WithMessageID("first"), WithCorrelationID("c"), WithMessageID("second"));
  EXPECT_EQ(o.MessageID, "second");
  EXPECT_EQ(o.CorrelationID, "c");
  EXPECT_EQ(o.Payload, "not json");  // not validated by New
}

// Malformed input of every kind must give an error or a valid envelope,
// never a crash, a hang or a read out of bounds (run under the sanitizers).
TEST(EnvelopeFuzzTest, MalformedInputNeverCrashes) {
  const std::vector<std::string> seeds = {
      R"({"message_id":"m","correlation_id":"c","priority":"low","ttl_ms":5,"cluster_prefix":"p","payload":{"a":[1,"x\"y",null]}})",
      R"({"message_id":"m","priority":"normal","cluster_prefix":"p","payload":"\ud83d\ude00"})",
      R"({"payload":[[[{"k":"\\"}]]],"message_id":"m","priority":"high","cluster_prefix":"q"})",
  };
  // Mostly characters that mean something in JSON, so that a changed document often stays close to
  // valid and gets past the first few bytes. A control byte and two bytes above ASCII are mixed
  // in.
  const std::string alphabet = "{}[]\",:\\ \t\nnull0123456789-+.eEtrufalsx\x80\xff\x01u";
  // The fixed seed makes a failing run repeatable with the same standard library; another library
  // may draw other numbers from the same seed, because the standard does not fix how the
  // distribution works.
  std::mt19937 rng(20240611);
  // Gives an index from 0 to n - 1. It must not be called with 0, where n - 1 would wrap around;
  // this is why the edit loop below stops once the string is empty.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  size_t accepted = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    std::string s = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(6));
    for (int k = 0; k < edits && !s.empty(); ++k) {
      switch (pick(5)) {
        case 0:  // replace a byte
          s[pick(s.size())] = alphabet[pick(alphabet.size())];
          break;
        case 1:  // insert a byte
          // One more than the size, so that a byte can also be added at the very end.
          s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)),
                   alphabet[pick(alphabet.size())]);
          break;
        case 2:  // delete a byte
          s.erase(pick(s.size()), 1);
          break;
        case 3:  // truncate
          // May cut the string down to nothing, which ends the edits for this round.
          s.resize(pick(s.size() + 1));
          break;
        default:  // duplicate a slice
          // Copies up to 15 bytes, fewer near the end where substr stops by itself. The slice is a
          // separate string, so inserting it into its own source does no harm.
          if (size_t at = pick(s.size()); at < s.size()) s.insert(at, s.substr(at, pick(16)));
      }
    }
    auto e = Unmarshal(s);
    // A refusal is a proper outcome here; only documents that are accepted go through the round
    // trip.
    if (!e) continue;
    ++accepted;
    // Whatever decodes also encodes, and encoding is stable.
    auto once = e->Marshal();
    ASSERT_TRUE(once) << s << ": " << errorText(once);
    auto again = Unmarshal(*once);
    ASSERT_TRUE(again) << *once << ": " << errorText(again);
    auto twice = again->Marshal();
    ASSERT_TRUE(twice) << *once << ": " << errorText(twice);
    // The two encodings are compared with each other and not with the input, which may differ in
    // spaces, member order, duplicates or unknown members.
    ASSERT_EQ(*twice, *once);
  }
  // Deep nesting and raw random bytes.
  EXPECT_FALSE(Unmarshal(std::string(200000, '[')));
  EXPECT_FALSE(Unmarshal("{\"payload\":" + std::string(100000, '[') + std::string(100000, ']')));
  for (int iter = 0; iter < 2000; ++iter) {
    // Between 0 and 63 arbitrary bytes, with the result ignored: the call only has to return.
    std::string s(pick(64), '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    (void)Unmarshal(s);
  }
  EXPECT_GT(accepted, 0u);  // the mutations also reach the decoding of valid documents
}

}  // namespace
}  // namespace qmhub::envelope
