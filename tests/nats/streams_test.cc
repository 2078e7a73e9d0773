/*
 * Checks the stream definitions made from a subject builder and a set of limits: the commands
 * stream comes first and the events stream second. The cluster name goes into both the stream
 * names and the subjects, but it is sanitised in the names alone. The limits reach both streams
 * unchanged.
 */
#include "nats/streams.h"

#include <gtest/gtest.h>

namespace qmhub::nats {
namespace {

TEST(StreamDefsTest, DefaultCluster) {
  auto sb = NewSubjectBuilder("default");
  ASSERT_TRUE(sb);
  // The four limits differ from each other, so two swapped fields would fail the loop below: age
  // 24 hours, 1048576 bytes, 500 messages, 3 replicas.
  StreamLimits limits{24 * kHour, 1 << 20, 500, 3};
  auto defs = DefaultStreamDefs(*sb, limits);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Name, "QMHUB_COMMANDS_default");
  EXPECT_EQ(defs[0].Config.Name, defs[0].Name);
  EXPECT_EQ(defs[0].Config.Subjects, std::vector<std::string>{"qmhub.default.agent.*.command"});
  EXPECT_EQ(defs[0].Config.Description, "Quillmar Hub commands stream (Epic 05 task 8)");
  EXPECT_EQ(defs[1].Name, "QMHUB_EVENTS_default");
  EXPECT_EQ(defs[1].Config.Subjects, std::vector<std::string>{"qmhub.default.events.>"});
  EXPECT_EQ(defs[1].Config.Description,
            "Quillmar Hub events stream (Epic 11 task 3) \xe2\x80\x94 qmhub.<cluster>.events.>");
  for (const auto& d : defs) {
    EXPECT_EQ(d.Config.Retention, "limits");
    EXPECT_EQ(d.Config.Storage, "file");
    EXPECT_EQ(d.Config.Discard, "new");
    EXPECT_EQ(d.Config.MaxAge, 24 * kHour);
    EXPECT_EQ(d.Config.MaxBytes, 1 << 20);
    EXPECT_EQ(d.Config.MaxMsgs, 500);
    EXPECT_EQ(d.Config.Replicas, 3);
  }
}

TEST(StreamDefsTest, NamesAreSanitisedBytewiseSubjectsAreNot) {
  EXPECT_EQ(SanitizeStreamToken("eu/west#1"), "eu_west_1");
  EXPECT_EQ(SanitizeStreamToken("A-z_09"), "A-z_09");
  EXPECT_EQ(SanitizeStreamToken("caf\xc3\xa9"), "caf__");  // two bytes, two marks
  auto sb = NewSubjectBuilder("eu/west#1");
  ASSERT_TRUE(sb);
  auto defs = DefaultStreamDefs(*sb, StreamLimits{});
  EXPECT_EQ(defs[0].Name, "QMHUB_COMMANDS_eu_west_1");
  EXPECT_EQ(defs[1].Name, "QMHUB_EVENTS_eu_west_1");
  // The slash and the hash stay in the subject, so it cannot be rebuilt from the stream name.
  EXPECT_EQ(defs[0].Config.Subjects[0], "qmhub.eu/west#1.agent.*.command");
  EXPECT_EQ(defs[1].Config.Subjects[0], "qmhub.eu/west#1.events.>");
}

}  // namespace
}  // namespace qmhub::nats
