/*
 * Checks how subjects are built for one cluster and which ones may be published. The cluster name
 * is tested once, when the builder is made, and a refused name yields an error instead of a
 * builder. The building methods then put identifiers in as they are, and Validate is the separate
 * step that refuses a bad subject before publishing.
 */
#include "nats/subjects.h"

#include <gtest/gtest.h>

namespace qmhub::nats {
namespace {

struct RuleCase {
  std::string subject;
  std::string want;  // empty: accepted
};

TEST(SubjectBuilderTest, PublishRule) {
  auto sb = NewSubjectBuilder("default");
  ASSERT_TRUE(sb) << sb.error().message();
  // The index in a message counts bytes from 0. The text "qmhub.default." fills 0 to 13, so in
  // "qmhub.default.a b" the letter is at 14 and the space at 15, and a two-byte character placed
  // there is reported at 14, its first byte. The quoted subject shows the byte 7f as an escape but
  // keeps the two-byte character as it is.
  const RuleCase cases[] = {
      {"qmhub.default", ""},
      {"qmhub.default.agent.a1.command", ""},
      {"", "nats: subject must not be empty"},
      {"qmhub.defaultx.agent",
       R"(nats: subject "qmhub.defaultx.agent" must start with "qmhub.default.")"},
      {"default.agent.a1", R"(nats: subject "default.agent.a1" must start with "qmhub.default.")"},
      {"qmhub.default.", ""},  // prefix and point: the prefix test passes
      {"qmhub.default.agent.*.response",
       R"(nats: subject "qmhub.default.agent.*.response" contains wildcard ('*' or '>'); illegal in publish)"},
      {"qmhub.default.events.>",
       R"(nats: subject "qmhub.default.events.>" contains wildcard ('*' or '>'); illegal in publish)"},
      // The wildcard rule comes before the byte rule.
      {"qmhub.default.a b*",
       R"(nats: subject "qmhub.default.a b*" contains wildcard ('*' or '>'); illegal in publish)"},
      {"qmhub.default.a b",
       R"(nats: subject "qmhub.default.a b" contains non-printable byte at index 15)"},
      {"qmhub.default.ab\x7f",
       R"(nats: subject "qmhub.default.ab\x7f" contains non-printable byte at index 16)"},
      {"qmhub.default.\xc3\xa9",
       "nats: subject \"qmhub.default.\xc3\xa9\" contains non-printable byte at index 14"},
  };
  for (const auto& c : cases) {
    auto st = sb->Validate(c.subject);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted subject.
      EXPECT_TRUE(st) << c.subject << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.subject;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(SubjectBuilderTest, ClusterNameTokenRule) {
  // A plain space counts as a forbidden character, while tab, carriage return and line feed are
  // reported as whitespace. The inputs hold the real control bytes and the raw strings hold a
  // backslash and a letter, so the message must escape them.
  const RuleCase cases[] = {
      {"prod-eu_1", ""},
      {"eu/west#1", ""},
      {"", "nats: cluster name must not be empty"},
      {"a.b", R"(nats: cluster name: token "a.b" contains forbidden character)"},
      {"a b", R"(nats: cluster name: token "a b" contains forbidden character)"},
      {"a*", R"(nats: cluster name: token "a*" contains forbidden character)"},
      {"a>", R"(nats: cluster name: token "a>" contains forbidden character)"},
      {"a\tb", R"(nats: cluster name: token "a\tb" contains whitespace)"},
      {"a\r\n", R"(nats: cluster name: token "a\r\n" contains whitespace)"},
  };
  for (const auto& c : cases) {
    auto sb = NewSubjectBuilder(c.subject);
    if (c.want.empty()) {
      EXPECT_TRUE(sb) << c.subject;
    } else {
      ASSERT_FALSE(sb) << c.subject;
      EXPECT_EQ(sb.error().message(), c.want);
    }
  }
}

TEST(SubjectBuilderTest, AgentProtocolSubjects) {
  auto sb = NewSubjectBuilder("c1");
  ASSERT_TRUE(sb);
  const Subjects& s = *sb;  // the face the command and bootstrap parts hold
  EXPECT_EQ(s.Prefix(), "qmhub.c1");
  EXPECT_EQ(s.Cluster(), "c1");
  // The heartbeat subject has no agent token, unlike the command and response subjects.
  EXPECT_EQ(s.AgentHeartbeat(), "qmhub.c1.agent.heartbeat");
  EXPECT_EQ(s.AgentCommand("a1"), "qmhub.c1.agent.a1.command");
  EXPECT_EQ(s.AgentResponsePattern(), "qmhub.c1.agent.*.response");
  EXPECT_EQ(s.BootstrapRegisterPattern(), "qmhub.c1.bootstrap.*.register");
  EXPECT_EQ(s.BootstrapResponse("a1"), "qmhub.c1.bootstrap.a1.response");
  EXPECT_EQ(sb->AgentResponse("a1"), "qmhub.c1.agent.a1.response");
  EXPECT_EQ(sb->BootstrapRegister("a1"), "qmhub.c1.bootstrap.a1.register");
  EXPECT_EQ(sb->FilesRequest("x"), "qmhub.c1.files.request.x");
  EXPECT_EQ(sb->FilesRequestPattern(), "qmhub.c1.files.request.*");
  // Identifiers go in unchecked; only publishing refuses a wildcard.
  EXPECT_EQ(sb->AgentCommand("*"), "qmhub.c1.agent.*.command");
  EXPECT_FALSE(sb->Validate(sb->AgentCommand("*")));
}

}  // namespace
}  // namespace qmhub::nats
