// The event record: types, severities, subjects, validation and JSON.

#include "events/event.h"

#include <gtest/gtest.h>

#include "kit/ids.h"
#include "kit/result_testing.h"

namespace qmhub::events {
namespace {

using qmhub::testing::errText;

// Pins down the event record on its own, without a broker or store: which type strings are
// accepted, how severities parse and compare, how a subject is built from cluster and type, and
// what the JSON form keeps. Refusals are compared by their full text, so rewording a message in
// the implementation breaks these tests. NewEvent yields a record that already validates, and the
// tests then alter single members to reach the failures. The JSON test fills an Event by hand
// instead, because a generated id and time could not be compared with fixed text.
TEST(EventTypeTest, ParsingAndConstruction) {
  struct Case {
    std::string type, source, want;
  };
  const Case cases[] = {
      {"Agent.connect", "x",
       "events: invalid event: unknown category \"Agent\" in event type \"Agent.connect\" (known: "
       "[agent job state system user policy runbook gitops])"},
      {"agent.connect", "", "events: invalid event: source is required"},
      {"", "x", "events: invalid event: event type is empty"},
      {"agent", "x",
       "events: invalid event: event type \"agent\" must have shape <category>.<subtype>"},
      {"agent.", "x",
       "events: invalid event: event type \"agent.\" must have shape <category>.<subtype>"},
      {".agent", "x",
       "events: invalid event: event type \".agent\" must have shape <category>.<subtype>"},
      {"agent.a b", "x",
       "events: invalid event: subtype \"a b\" in event type \"agent.a b\" contains whitespace"},
      {"agent.a\u2003b", "x",
       "events: invalid event: subtype \"a\\u2003b\" in event type \"agent.a\\u2003b\" "
       "contains whitespace"},
      {"agent..x", "x", "ok"},
      {"runbook.step.start", "x", "ok"},
      {"gitops.Push!", "x", "ok"},
  };
  for (const auto& c : cases) {
    auto e = NewEvent(c.type, c.source);
    EXPECT_EQ(errText(e), c.want) << c.type;
    if (!e) {
      EXPECT_TRUE(Is(e.error(), kErrInvalidEvent));
    }
  }

  auto e = NewEvent("state.apply.start", "engine");
  ASSERT_TRUE(e);
  // An id that does not parse as a UUID gives 0 here, so it fails like a wrong version.
  EXPECT_EQ(UUIDVersion(e->ID).value_or(0), 7);
  EXPECT_EQ(e->Severity, kSeverityInfo);
  EXPECT_FALSE(e->Time.IsZero());
  EXPECT_FALSE(e->Tags || e->Data || !e->Subject.empty() || !e->CorrelationID.empty());
  EXPECT_TRUE(e->Validate());
  EXPECT_EQ(e->Type.Category().String(), "state");
  EXPECT_EQ(e->Type.Subtype(), "apply.start");
  // Constructing an EventType directly checks nothing, so the accessors must cope with a missing
  // half and return it as empty.
  EXPECT_EQ(EventType(".x").Category().String(), "");
  EXPECT_EQ(EventType("x.").Subtype(), "");

  // The size and both ends are fixed here, so adding a canonical type or reordering the list at
  // either end means updating these lines.
  ASSERT_EQ(CanonicalEventTypes().size(), 30u);
  EXPECT_EQ(CanonicalEventTypes().front().String(), "agent.connect");
  EXPECT_EQ(CanonicalEventTypes().back().String(), "runbook.step.skip");
  for (const auto& t : CanonicalEventTypes()) EXPECT_TRUE(t.IsValid()) << t.String();
}

TEST(EventSeverityTest, NamesAliasesAndValidation) {
  struct Case {
    std::string in, want;
  };
  // Input is trimmed and case-folded before aliases apply: " WARNING " becomes "warning", then
  // "warn". The name "unknown" is refused although severity 0 prints that way, and blank input has
  // its own message.
  const Case cases[] = {
      {" WARNING ", "warn"},
      {"warn", "warn"},
      {"Fatal", "critical"},
      {"debug", "debug"},
      {"\tinfo", "info"},
      {"ERROR", "error"},
      {"unknown", "events: invalid event: unknown severity \"unknown\""},
      {" ", "events: invalid event: severity is empty"},
  };
  for (const auto& c : cases) {
    auto s = ParseSeverity(c.in);
    EXPECT_EQ(s ? s->String() : s.error().message(), c.want) << c.in;
  }
  // String gives text even for a value out of range, whereas MarshalText refuses it, so such a
  // value is not written out.
  EXPECT_EQ(Severity(9).String(), "severity(9)");
  EXPECT_EQ(errText(Severity(6).MarshalText()),
            "events: invalid event: severity value 6 out of range");
  EXPECT_TRUE(Severity(5).AtLeast(3));
  // By number alone 0 >= 0 and 6 >= 1 would hold, but a severity outside 1 to 5 reaches no
  // threshold.
  EXPECT_FALSE(Severity(0).AtLeast(0));
  EXPECT_FALSE(Severity(6).AtLeast(1));

  auto e = NewEvent("agent.connect", "x");
  ASSERT_TRUE(e);
  e->Severity = 0;
  EXPECT_EQ(errText(e->Validate()),
            "events: invalid event: severity unknown is not a valid emission level");
  e->Severity = 9;
  EXPECT_EQ(errText(e->Validate()),
            "events: invalid event: severity severity(9) is not a valid emission level");
  // Earlier faults are left in place: severity is still 9, yet the time is reported, and then the
  // id ahead of both. This fixes the order of the checks as id, time, severity.
  e->Time = Time{};
  EXPECT_EQ(errText(e->Validate()), "events: invalid event: time is zero");
  e->ID.clear();
  EXPECT_EQ(errText(e->Validate()), "events: invalid event: id is required");
}

TEST(EventSubjectTest, ClusterNameRule) {
  EXPECT_EQ(SubjectFor("default", "state.apply.done").value_or("?"),
            "qmhub.default.events.state.apply.done");
  // Letters and digits are judged by Unicode, so a u with diaeresis and, below, an Arabic-Indic
  // digit are allowed.
  EXPECT_EQ(SubjectFor("z\u00fcrich-1", "agent.connect").value_or("?"),
            "qmhub.z\u00fcrich-1.events.agent.connect");
  EXPECT_EQ(SubjectFor("\u0663_x", "agent.connect").value_or("?"),
            "qmhub.\u0663_x.events.agent.connect");
  struct Case {
    std::string cluster, want;
  };
  // In NATS a dot separates subject tokens and '>' is a wildcard, so either one in a cluster name
  // would change what the subject means.
  const Case cases[] = {
      {"a.b",
       "events: invalid event: cluster name \"a.b\" contains illegal character '.' (allowed: "
       "alphanumeric, '-', '_')"},
      {"a b",
       "events: invalid event: cluster name \"a b\" contains illegal character ' ' (allowed: "
       "alphanumeric, '-', '_')"},
      {"a>",
       "events: invalid event: cluster name \"a>\" contains illegal character '>' (allowed: "
       "alphanumeric, '-', '_')"},
      {"", "events: invalid event: cluster name is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(SubjectFor(c.cluster, "agent.x")), c.want);
  // The type is checked here as well, not only in NewEvent.
  EXPECT_EQ(errText(SubjectFor("ok", "bad")),
            "events: invalid event: event type \"bad\" must have shape <category>.<subtype>");

  auto e = NewEvent("agent.connect", "x");
  ASSERT_TRUE(e);
  // A refused stamp leaves Subject as it was, with no partial value.
  EXPECT_FALSE(e->StampSubject("a.b"));
  EXPECT_EQ(e->Subject, "");
  EXPECT_EQ(e->StampSubject("c1").value_or("?"), "qmhub.c1.events.agent.connect");
  EXPECT_EQ(e->Subject, "qmhub.c1.events.agent.connect");
}

TEST(EventJSONTest, RoundTripAndLeftOutMembers) {
  Event e;
  e.ID = "0190f3b2-0000-7000-8000-000000000001";
  e.Type = "agent.connect";
  e.Source = "cm";
  // Half a second in nanoseconds; the JSON time drops trailing zeros and shows ".5Z".
  e.Time = Time::Date(2024, 5, 1, 10, 0, 0, 500000000);
  e.Severity = kSeverityWarn;
  EXPECT_EQ(MarshalJSON(e).value_or("?"),
            R"({"id":"0190f3b2-0000-7000-8000-000000000001","type":"agent.connect",)"
            R"("source":"cm","time":"2024-05-01T10:00:00.5Z","severity":"warn"})");
  // A tag map that is present but empty is left out of the JSON, just like an absent one.
  e.Tags = Tags{};
  e.Data = Data{};
  EXPECT_EQ(MarshalJSON(e)->find("tags"), std::string::npos);

  e.CorrelationID = "c-1";
  e.Tags = Tags{{"env", "prod"}};
  // Numbers are given as floating point because that is how they read back, which the round-trip
  // equality relies on. In the text 3.0 appears as 3.
  e.Data = Data{{"n", 3.0}, {"nested", Dynamic::Map{{"list", Dynamic::List{1.5, "x", true}}}}};
  e.Subject = "qmhub.c.events.agent.connect";
  auto text = MarshalJSON(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"0190f3b2-0000-7000-8000-000000000001","type":"agent.connect",)"
                   R"("source":"cm","time":"2024-05-01T10:00:00.5Z","severity":"warn",)"
                   R"("correlation_id":"c-1","tags":{"env":"prod"},)"
                   R"("data":{"n":3,"nested":{"list":[1.5,"x",true]}},)"
                   R"("subject":"qmhub.c.events.agent.connect"})");
  auto back = UnmarshalEvent(*text);
  ASSERT_TRUE(back) << errText(back);
  EXPECT_EQ(*back, e);

  // Integers come back as floating point; a missing severity reads as 0.
  auto n = UnmarshalEvent(R"({"data":{"n":2},"type":"agent.x"})");
  // Reading does not validate: this text has no id, source or time and is still accepted.
  ASSERT_TRUE(n) << errText(n);
  EXPECT_TRUE(n->Data->at("n").IsFloat());
  EXPECT_EQ(n->Severity, kSeverityUnknown);
  EXPECT_EQ(errText(UnmarshalEvent(R"({"severity":"unknown"})")),
            "events: invalid event: unknown severity \"unknown\"");

  Event copy = e.Clone();
  // The change is made two levels down, so a clone that shared its nested list with the original
  // would still compare equal.
  copy.Data->at("nested").AsMap().at("list").AsList().push_back(1);
  EXPECT_NE(copy, e);
  EXPECT_TRUE(Event{}.IsZero());
  EXPECT_FALSE(copy.IsZero());
}

}  // namespace
}  // namespace qmhub::events
