// Access decisions as bus events.

#include "events/audit.h"

#include <gtest/gtest.h>

#include "events/bus_fixture.h"
#include "logging/capture_testing.h"

namespace qmhub::events {
namespace {

using testing::errText;

// Checks how an access decision is turned into a bus event, and how a failed publish is reported.
// Cases start from denied(), a minimal accepted input, and change a few members, so a difference
// in the result points to those members. The NewAuditEvent tests need no publisher. The
// AuditEmitter tests go through one: first a stopped publisher without a broker, then a running
// one with a store and a subscriber. Within each emitter test the steps share one emitter and its
// failure counter, so their order matters.
AuditEventInput denied() {
  AuditEventInput in;
  in.Source = "secrets";
  in.Action = "read";
  in.Outcome = "denied";
  return in;
}

TEST(NewAuditEventTest, DefaultsAndTags) {
  struct Case {
    const char* name;
    AuditEventInput in;
    std::string type;
    Severity severity;
    Tags tags;
  };
  AuditEventInput full = denied();
  full.Actor = "alice";
  full.Resource = "db/password";
  full.ResourceType = "secret";
  full.Reason = "no grant";
  full.CorrelationID = "req-7";
  // Two of these extras collide with tags built from the input's own members. The expected tags
  // keep "denied" and "alice", so an extra can add a tag such as env but cannot overwrite the
  // recorded decision.
  full.ExtraTags = {{"outcome", "allowed"}, {"env", "prod"}, {"actor", "mallory"}};
  AuditEventInput critical_pass = denied();
  critical_pass.Outcome = "allowed";
  // A severity within range wins over the default that the outcome would give, which is info for
  // "allowed".
  critical_pass.Severity = kSeverityCritical;
  AuditEventInput typed = denied();
  typed.Type = "user.access";
  // The default still follows the outcome when the type is the caller's own: "denied" gives warn.
  typed.Severity = 9;  // out of range: the default
  AuditEventInput allowed = denied();
  allowed.Outcome = "allowed";
  const Case cases[] = {
      {"denied, nothing optional", denied(), "policy.violation", kSeverityWarn,
       {{"action", "read"}, {"outcome", "denied"}}},
      {"every optional member and reserved extras",
       full,
       "policy.violation",
       kSeverityWarn,
       {{"actor", "alice"},
        {"action", "read"},
        {"env", "prod"},
        {"outcome", "denied"},
        {"reason", "no grant"},
        {"resource", "db/password"},
        {"resource_type", "secret"}}},
      {"allowed with severity 5", critical_pass, "policy.pass", kSeverityCritical,
       {{"action", "read"}, {"outcome", "allowed"}}},
      {"allowed", allowed, "policy.pass", kSeverityInfo,
       {{"action", "read"}, {"outcome", "allowed"}}},
      {"own type, severity out of range", typed, "user.access", kSeverityWarn,
       {{"action", "read"}, {"outcome", "denied"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewAuditEvent(c.in);
    ASSERT_TRUE(e) << errText(e);
    EXPECT_TRUE(e->Validate());
    EXPECT_EQ(e->Type.String(), c.type);
    EXPECT_EQ(e->Severity, c.severity);
    EXPECT_EQ(e->Source, "secrets");
    EXPECT_EQ(e->CorrelationID, c.in.CorrelationID);
    // Tags is optional, so the test must stop here if it is unset, before the next line
    // dereferences it.
    ASSERT_TRUE(e->Tags);
    EXPECT_EQ(*e->Tags, c.tags);
    // The input carries no cluster name, which a subject needs, so the subject is still empty at
    // this stage.
    EXPECT_EQ(e->Subject, "");
  }

  AuditEventInput with_data = denied();
  with_data.Data = Data{{"attempts", Dynamic(3)}};
  auto e = NewAuditEvent(with_data);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Data, with_data.Data);
}

TEST(NewAuditEventTest, Refusals) {
  AuditEventInput no_source = denied();
  no_source.Source.clear();
  AuditEventInput no_action = denied();
  no_action.Action.clear();
  no_action.Outcome = "maybe";  // the action is tested first
  AuditEventInput capital = denied();
  // Outcomes are compared exactly, with no case folding.
  capital.Outcome = "Allowed";
  AuditEventInput empty_outcome = denied();
  empty_outcome.Outcome = "";
  AuditEventInput bad_type = denied();
  // The other members are valid, so the refusal comes from the type check, and its text passes
  // through unchanged.
  bad_type.Type = "Agent.connect";
  const std::pair<AuditEventInput, std::string> cases[] = {
      {no_source, "events: invalid event: audit event source is required"},
      {no_action, "events: invalid event: audit event action is required"},
      {capital,
       "events: invalid event: audit event outcome \"Allowed\" is not \"allowed\" or \"denied\""},
      {empty_outcome,
       "events: invalid event: audit event outcome \"\" is not \"allowed\" or \"denied\""},
      {bad_type, "events: invalid event: unknown category \"Agent\" in event type "
                 "\"Agent.connect\" (known: [agent job state system user policy runbook gitops])"},
  };
  for (const auto& [in, want] : cases) {
    auto e = NewAuditEvent(in);
    ASSERT_FALSE(e) << want;
    EXPECT_EQ(e.error().message(), want);
    EXPECT_TRUE(Is(e.error(), kErrInvalidEvent));
  }
}

TEST(AuditEmitterTest, AStoppedPublisherIsACountedAndLoggedGap) {
  qmhub::testing::CapturedLog cap;
  // No JetStream context is needed, because the publisher is stopped before anything is emitted.
  auto pub = NewJetStreamPublisher(nullptr, "default");
  Context ctx;
  ASSERT_TRUE(pub->Start(ctx));
  ASSERT_TRUE(pub->Stop(ctx));
  AuditEmitter emitter(pub.get(), cap.log);

  AuditEventInput in = denied();
  in.Actor = "alice";
  in.Resource = "db/password";
  Status st = emitter.Emit(ctx, in);
  EXPECT_EQ(errText(st), "events: publisher not started");
  EXPECT_EQ(emitter.FailedPublishes(), 1u);
  auto lines = cap.Records("events: audit publish failed (compliance gap)");
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  EXPECT_EQ(l["level"], "ERROR");
  EXPECT_EQ(l["event_type"], "policy.violation");
  // A UUID's text form has 36 characters: 32 hex digits and 4 hyphens. A missing member reads as
  // "" and fails the comparison.
  EXPECT_EQ(l.value("event_id", "").size(), 36u);
  EXPECT_EQ(l["subject"], "");
  EXPECT_EQ(l["audit_actor"], "alice");
  EXPECT_EQ(l["audit_action"], "read");
  EXPECT_EQ(l["audit_resource"], "db/password");
  EXPECT_EQ(l["audit_outcome"], "denied");
  EXPECT_EQ(l["error"], "events: publisher not started");

  // Queued: the publisher's answer, nothing counted or logged here.
  EXPECT_EQ(errText(emitter.EmitAsync(ctx, in)), "events: publisher not started");
  EXPECT_EQ(emitter.FailedPublishes(), 1u);
  // This counts every captured line, so a log entry with any other text would fail too.
  EXPECT_EQ(cap.writer->Lines().size(), 1u);

  // A refused input is not a publish failure.
  in.Outcome = "Allowed";
  EXPECT_TRUE(Is(emitter.Emit(ctx, in), kErrInvalidEvent));
  EXPECT_EQ(emitter.FailedPublishes(), 1u);
}

TEST(AuditEmitterTest, EmitReachesStoreAndBus) {
  testing::Broker broker;
  ASSERT_EQ(broker.error, "");
  testing::SQLiteEvents db;
  // The watcher subscribes before the first emit, since a plain NATS subscription does not receive
  // earlier messages. The pattern covers both policy.violation and policy.pass.
  testing::Watcher watch(broker.URL(), "qmhub.default.events.policy.>");
  ASSERT_TRUE(watch.ok());
  Context ctx;
  // The publisher is given a raw store pointer. It is declared after db and so destroyed before
  // it.
  auto pub = NewJetStreamPublisher(broker.JetStream(), "default", {WithStore(db.events.get())});
  ASSERT_TRUE(pub->Start(ctx));
  AuditEmitter emitter(pub.get());

  AuditEventInput in = denied();
  in.ExtraTags = {{"env", "prod"}};
  ASSERT_TRUE(emitter.Emit(ctx, in));
  auto got = watch.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->subject, "qmhub.default.events.policy.violation");
  auto e = UnmarshalEvent(got->body);
  ASSERT_TRUE(e) << errText(e);
  EXPECT_EQ(e->Tags, (Tags{{"action", "read"}, {"env", "prod"}, {"outcome", "denied"}}));
  // The id comes from the bus message, so finding it in the store shows that both received the
  // same event.
  EXPECT_TRUE(db.events->Get(ctx, e->ID));

  in.Outcome = "allowed";
  ASSERT_TRUE(emitter.EmitAsync(ctx, in));
  // Success from EmitAsync only means the event was queued. Stopping before reading shows that a
  // queued event still reaches the bus.
  ASSERT_TRUE(pub->Stop(ctx));
  got = watch.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->subject, "qmhub.default.events.policy.pass");
  EXPECT_EQ(emitter.FailedPublishes(), 0u);
  EXPECT_EQ(pub->FailedPublishes(), 0u);
}

}  // namespace
}  // namespace qmhub::events
