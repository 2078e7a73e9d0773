/*
 * Pins down the text rules of SPIFFE IDs: what ParseSPIFFEID accepts and refuses, how NewSPIFFEID,
 * AgentID and ServerID assemble an ID from parts, and how an ID compares, tests membership and
 * passes through text and JSON. Refusals are mostly compared as whole messages, so rewording one
 * breaks the tests here. The larger tests are tables whose loops print the input that failed. The
 * tests share nothing but the message constants and can run in any order.
 */
#include "identity/spiffe_id.h"

#include <gtest/gtest.h>

#include "identity/errors.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;

// These constants hold complete messages, prefix included, because the tests compare them for
// equality.
constexpr char kScheme[] = "identity: invalid SPIFFE ID: scheme is missing or invalid";
constexpr char kTDChars[] =
    "identity: invalid SPIFFE ID: trust domain characters are limited to lowercase letters, "
    "numbers, dots, dashes, and underscores";
constexpr char kTDMissing[] = "identity: invalid SPIFFE ID: trust domain is missing";
constexpr char kPathChars[] =
    "identity: invalid SPIFFE ID: path segment characters are limited to letters, numbers, dots, "
    "dashes, and underscores";
constexpr char kEmptySeg[] = "identity: invalid SPIFFE ID: path cannot contain empty segments";
constexpr char kDotSeg[] = "identity: invalid SPIFFE ID: path cannot contain dot segments";
constexpr char kTrailing[] = "identity: invalid SPIFFE ID: path cannot have a trailing slash";

TEST(SPIFFEIDParse, RefusesWithTheReasonOfTheFirstBrokenRule) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "identity: invalid SPIFFE ID: empty string"},
      {"spiffe:/", kScheme},
      {"SPIFFE://example.org/a", kScheme},
      {"Spiffe://example.org", kScheme},
      {"https://example.org/a", kScheme},
      {"example.org/agent/a", kScheme},
      {"spiffe://", kTDMissing},
      {"spiffe:///agent/a", kTDMissing},
      {"spiffe://Example.org/a", kTDChars},
      {"spiffe://example.ORG", kTDChars},
      {"spiffe://example.org:8443/a", kTDChars},
      {"spiffe://user@example.org/a", kTDChars},
      {"spiffe://exa%41mple.org", kTDChars},
      {"spiffe://ex\xc3\xa4mple.org", kTDChars},
      {"spiffe://example.org//a", kEmptySeg},
      {"spiffe://example.org/a//b", kEmptySeg},
      {"spiffe://example.org/./a", kDotSeg},
      {"spiffe://example.org/a/..", kDotSeg},
      {"spiffe://example.org/a/../b", kDotSeg},
      {"spiffe://example.org/", kTrailing},
      {"spiffe://example.org/agent/", kTrailing},
      {"spiffe://example.org/a?b=c", kPathChars},
      {"spiffe://example.org/a#frag", kPathChars},
      {"spiffe://example.org/a%2Fb", kPathChars},
      {"spiffe://example.org/a b", kPathChars},
  };
  for (const auto& c : cases) {
    auto id = ParseSPIFFEID(c.text);
    // Has to be an ASSERT, since the next lines read an error that exists only when parsing
    // failed.
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().message(), c.want) << c.text;
    EXPECT_TRUE(Is(id.error(), kErrInvalidSPIFFEID)) << c.text;
  }
}

// Capitals are allowed in the path though not in the trust domain. Only segments that are exactly
// "." or ".." are refused, so "..x" and ".y" pass.
TEST(SPIFFEIDParse, KeepsValidTextsAndSplitsThem) {
  struct Case {
    const char* text;
    const char* td;
    const char* path;
    // The path split at its slashes, without the leading one; an ID with no path has no segments.
    std::vector<std::string> segments;
  } cases[] = {
      {"spiffe://example.org", "example.org", "", {}},
      {"spiffe://a", "a", "", {}},
      {"spiffe://qmhub.local/agent/web-01", "qmhub.local", "/agent/web-01", {"agent", "web-01"}},
      {"spiffe://td_1-x.y/Server/Control.Plane_2/..x/.y",
       "td_1-x.y",
       "/Server/Control.Plane_2/..x/.y",
       {"Server", "Control.Plane_2", "..x", ".y"}},
  };
  for (const auto& c : cases) {
    auto id = ParseSPIFFEID(c.text);
    ASSERT_TRUE(id.has_value()) << c.text << ": " << ErrText(id);
    EXPECT_EQ(id->String(), c.text);
    EXPECT_EQ(id->TrustDomain(), c.td);
    EXPECT_EQ(id->Path(), c.path);
    EXPECT_EQ(id->Segments(), c.segments);
    EXPECT_FALSE(id->IsZero());
    auto uri = id->URI();
    ASSERT_TRUE(uri.has_value());
    // The URI path keeps its leading slash, and is empty when the ID has no path.
    EXPECT_EQ(*uri, (URI{"spiffe", c.td, c.path}));
    EXPECT_EQ(uri->String(), c.text);
  }
}

// The third ID differs only in the case of its last letter. Nothing is folded or normalised before
// comparing.
TEST(SPIFFEIDParse, EqualityIsExactText) {
  auto a = ParseSPIFFEID("spiffe://example.org/agent/A");
  auto b = ParseSPIFFEID("spiffe://example.org/agent/A");
  auto c = ParseSPIFFEID("spiffe://example.org/agent/a");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(a->Equal(*c));
}

TEST(SPIFFEIDBuild, BuildsFromTrustDomainAndSegments) {
  struct Case {
    const char* td;
    std::vector<std::string> segments;
    const char* want;  // the ID text, or the error text
    bool ok;
  } cases[] = {
      {"example.org", {}, "spiffe://example.org", true},
      {"example.org", {"agent", "a1"}, "spiffe://example.org/agent/a1", true},
      {"spiffe://example.org/old/path", {"server", "x"}, "spiffe://example.org/server/x", true},
      {"spiffe://example.org/old/path", {}, "spiffe://example.org", true},
      {"", {"a"}, "identity: invalid SPIFFE ID: trust domain: trust domain is missing", false},
      {"Example.org",
       {"a"},
       "identity: invalid SPIFFE ID: trust domain: trust domain characters are limited to "
       "lowercase letters, numbers, dots, dashes, and underscores",
       false},
      {"spiffe://example.org/a/",
       {"a"},
       "identity: invalid SPIFFE ID: trust domain: path cannot have a trailing slash",
       false},
      {"example.org", {"a", ""}, kEmptySeg, false},
      {"example.org", {".."}, kDotSeg, false},
      {"example.org", {"a/b"}, kPathChars, false},
  };
  for (const auto& c : cases) {
    auto id = NewSPIFFEID(c.td, c.segments);
    if (c.ok) {
      ASSERT_TRUE(id.has_value()) << c.td << ": " << ErrText(id);
      EXPECT_EQ(id->String(), c.want);
    } else {
      ASSERT_FALSE(id.has_value()) << c.td;
      EXPECT_EQ(id.error().message(), c.want) << c.td;
      EXPECT_TRUE(Is(id.error(), kErrInvalidSPIFFEID));
    }
  }
}

TEST(SPIFFEIDBuild, AgentAndServerIDs) {
  auto agent = AgentID("qmhub.local", "web-01");
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->String(), "spiffe://qmhub.local/agent/web-01");
  auto server = ServerID("spiffe://qmhub.local", "control-plane");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->String(), "spiffe://qmhub.local/server/control-plane");

  // The empty second argument is reported before the (bad) trust domain.
  EXPECT_EQ(ErrText(AgentID("BAD", "")), "identity: invalid SPIFFE ID: agent id is required");
  EXPECT_EQ(ErrText(ServerID("BAD", "")), "identity: invalid SPIFFE ID: server name is required");
  // The agent id is one segment.
  EXPECT_EQ(ErrText(AgentID("qmhub.local", "a/b")), kPathChars);
}

TEST(SPIFFEIDMembership, MemberOfComparesTrustDomains) {
  auto id = ParseSPIFFEID("spiffe://example.org/agent/a");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->MemberOf("example.org"));
  EXPECT_TRUE(id->MemberOf("spiffe://example.org/server/x"));
  EXPECT_FALSE(id->MemberOf("other.org"));
  EXPECT_FALSE(id->MemberOf("Example.org"));
  EXPECT_FALSE(id->MemberOf(""));
  EXPECT_FALSE(id->MemberOf("spiffe://example.org/"));
  // The zero ID has no trust domain and so is no member.
  EXPECT_FALSE(SPIFFEID().MemberOf("example.org"));
}

TEST(SPIFFEIDForms, ZeroValue) {
  SPIFFEID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(zero.TrustDomain(), "");
  EXPECT_EQ(zero.Path(), "");
  EXPECT_TRUE(zero.Segments().empty());
  // There is nothing to build a URI from, so the result is an error and not an empty URI.
  EXPECT_FALSE(zero.URI().has_value());
  EXPECT_EQ(zero.MarshalText(), "");
  // JSON writes the zero ID as null, while the text form writes an empty string. Both read back as
  // zero, as the next test shows.
  EXPECT_EQ(zero.MarshalJSON(), "null");
}

TEST(SPIFFEIDForms, TextAndJSON) {
  auto id = ParseSPIFFEID("spiffe://example.org/agent/a");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->MarshalJSON(), "\"spiffe://example.org/agent/a\"");

  SPIFFEID back;
  ASSERT_TRUE(back.UnmarshalJSON(id->MarshalJSON()));
  EXPECT_EQ(back, *id);
  ASSERT_TRUE(back.UnmarshalText(id->MarshalText()));
  EXPECT_EQ(back, *id);

  // null and the empty string reset to the zero ID.
  for (const char* json : {"null", "\"\""}) {
    // Starts from a non-zero copy, so that a decode which left the target alone would be noticed.
    SPIFFEID v = *id;
    ASSERT_TRUE(v.UnmarshalJSON(json)) << json;
    EXPECT_TRUE(v.IsZero()) << json;
  }
  SPIFFEID v = *id;
  ASSERT_TRUE(v.UnmarshalText(""));
  EXPECT_TRUE(v.IsZero());

  // Texts go through the parser, whose error comes back unchanged.
  SPIFFEID w;
  // The message has no "json: " part: the JSON was a proper string, and only its content was
  // refused.
  EXPECT_EQ(ErrText(w.UnmarshalJSON("\"spiffe://example.org/\"")), kTrailing);
  EXPECT_EQ(ErrText(w.UnmarshalText("spiffe://EXAMPLE")), kTDChars);

  // Anything but a string or null is a json error.
  for (const char* json : {"42", "{}", "[\"spiffe://a\"]", "nul", "\"unterminated"}) {
    auto st = w.UnmarshalJSON(json);
    ASSERT_FALSE(st.has_value()) << json;
    // Only the prefix is fixed here; the words after it are left open.
    EXPECT_TRUE(st.error().message().starts_with("identity: invalid SPIFFE ID: json: "))
        << st.error().message();
    EXPECT_TRUE(Is(st.error(), kErrInvalidSPIFFEID));
  }
  // None of the failed decodes above left a partial ID behind in w.
  EXPECT_TRUE(w.IsZero());
}

}  // namespace
}  // namespace qmhub::identity
