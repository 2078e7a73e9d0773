// The audit entry model: enumerations and their text forms, the
// constructor's defaults, validation, and the JSON form.

#include "audit/entry.h"

#include <gtest/gtest.h>

#include <functional>

#include "kit/ids.h"
#include "kit/result_testing.h"

namespace qmhub::audit {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in
// qmhub::audit itself; inside the anonymous namespace below they would not be found. String() also
// accepts values outside the table, so a failed comparison against a bad value still prints
// something readable, such as "severity(9)".
void PrintTo(const Severity& s, std::ostream* os) { *os << s.String(); }
void PrintTo(const EnforcementMode& m, std::ostream* os) { *os << m.String(); }

namespace {

using qmhub::testing::errText;

// The result is checked with EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that
// returns a value. If the constructor fails, the caller gets a default entry, which Validate
// refuses.
AuditEntry validEntry() {
  // The enforcement mode comes before the severity. Both also accept plain integers, as the calls
  // below show, so swapping two numbers there would still compile.
  auto e = NewAuditEntry("p-1", "no-root", kPolicyTypeCEL, "user", false, 1500 * kMicrosecond, {},
                         kEnforcementModeEnforce, kSeverityHigh, "alice", "state.apply", {});
  EXPECT_TRUE(e) << errText(e);
  return e ? *e : AuditEntry{};
}

TEST(AuditEntryTest, NewAuditEntryDefaultsAndShapes) {
  Metadata md{{"module", "file"}};
  std::vector<Violation> vs{{"r1", "bad", kSeverityMedium, "/etc/x", "", "", ""}};
  // Taken before the call, this is a lower bound for the timestamp. The check further down is "not
  // before" rather than "after", so two readings of the same clock value still pass.
  const Time before = Time::Now();
  // The two zeros are the mode and the severity. Zero is the "unknown" value, which Validate
  // refuses, so the constructor has to replace both for the entry to pass the Validate check
  // below.
  auto e = NewAuditEntry("", "", "", "file", true, kSecond, vs, 0, 0, "", "state.apply", md);
  ASSERT_TRUE(e) << errText(e);
  EXPECT_EQ(e->Severity, kSeverityLow);
  EXPECT_EQ(e->EnforcementMode, kEnforcementModeAudit);
  EXPECT_TRUE(e->Validate()) << errText(e->Validate());
  // An id that does not parse becomes version 0 and fails the comparison, so no error result is
  // dereferenced. A version 7 UUID starts with its creation time in milliseconds, which is the
  // basis of the ordering check at the end of this test.
  EXPECT_EQ(UUIDVersion(e->ID).value_or(0), 7) << e->ID;
  EXPECT_FALSE(e->Timestamp.Before(before));
  EXPECT_EQ(e->Violations, vs);
  EXPECT_EQ(e->Metadata, md);
  EXPECT_EQ(e->Duration, kSecond);

  // Out of range on the high side falls back the same way; valid values stay.
  auto high = NewAuditEntry("", "", "", "", false, {}, {}, 4, 5, "", "x", {});
  // The mode table ends at 3 and the severity table at 4, so the 4 and 5 passed here are the first
  // values past each end.
  ASSERT_TRUE(high);
  EXPECT_EQ(high->Severity, kSeverityLow);
  EXPECT_EQ(high->EnforcementMode, kEnforcementModeAudit);
  // Warn and critical differ from the fallbacks audit and low, so a constructor that wrote the
  // fallbacks regardless of its arguments would fail here.
  auto kept = NewAuditEntry("", "", "", "", false, {}, {}, kEnforcementModeWarn, kSeverityCritical,
                            "", "x", {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Severity, kSeverityCritical);
  EXPECT_EQ(kept->EnforcementMode, kEnforcementModeWarn);

  // Ids made one after the other sort in creation order.
  auto next = NewAuditEntry("", "", "", "", false, {}, {}, 0, 0, "", "x", {});
  ASSERT_TRUE(next);
  // Both ids can fall within the same millisecond, so the time part alone does not guarantee this
  // order. The store tests depend on it too: they expect seeded entries back by id in the order
  // they were made.
  EXPECT_LT(kept->ID, next->ID);
}

// A bad severity or mode is replaced by a fallback, but a missing action or an unknown policy type
// is refused with an error.
TEST(AuditEntryTest, NewAuditEntryRefusals) {
  struct Case {
    PolicyType type;
    std::string action;
    std::string want;
  };
  const Case cases[] = {
      {"", "", "audit: invalid audit entry: action is required"},
      {"OPA", "", "audit: invalid audit entry: action is required"},  // action is checked first
      {"OPA", "policy.eval", "audit: invalid audit entry: unknown policy_type \"OPA\""},
      {" opa", "policy.eval", "audit: invalid audit entry: unknown policy_type \" opa\""},
      {"rego", "policy.eval", "audit: invalid audit entry: unknown policy_type \"rego\""},
  };
  for (const auto& c : cases) {
    // Mode and severity are both 1, which is in range, so only the type or the action can cause
    // the refusal. The type is compared exactly here: " opa" and "OPA" fail although
    // ParsePolicyType accepts both, so outside text has to go through the parser first.
    auto e = NewAuditEntry("p", "n", c.type, "", false, {}, {}, 1, 1, "", c.action, {});
    ASSERT_FALSE(e) << c.want;
    EXPECT_EQ(e.error().message(), c.want);
    EXPECT_TRUE(Is(e.error(), kErrInvalidAuditEntry));
  }
  // The empty type is accepted along with the three names, because an entry need not come from a
  // policy.
  for (const char* t : {"opa", "cel", "builtin", ""}) {
    EXPECT_TRUE(NewAuditEntry("p", "n", t, "", false, {}, {}, 1, 1, "", "a", {})) << t;
  }
}

TEST(AuditEntryTest, ParsersTrimLowerCaseAndQuoteTheInputAsGiven) {
  struct Case {
    // Each lambda below has its own closure type; std::function gives them one common type so that
    // they fit in a single table.
    std::function<std::string(std::string_view)> parse;
    std::string in;
    std::string want;  // the value's text, or the error
  };
  auto sev = [](std::string_view s) {
    auto r = ParseSeverity(s);
    return r ? r->String() : r.error().message();
  };
  auto mode = [](std::string_view s) {
    auto r = ParseEnforcementMode(s);
    return r ? r->String() : r.error().message();
  };
  // The brackets make an accepted empty type visible as "[]", which cannot be confused with an
  // error message or a blank result.
  auto type = [](std::string_view s) {
    auto r = ParsePolicyType(s);
    return r ? "[" + r->String() + "]" : r.error().message();
  };
  // Trimming covers Unicode spaces as well: the fourth row has an em space before the word and a
  // no-break space after it. Errors quote the untrimmed input with escapes, so a trailing tab
  // shows as \t. Blank text is an error for severity and mode but a valid value for the policy
  // type, and the word "unknown" is refused although String() prints it for zero.
  const Case cases[] = {
      {sev, " High ", "high"},
      {sev, "\tCRITICAL\n", "critical"},
      {sev, "low", "low"},
      {sev, "\u2003medium\u00a0", "medium"},
      {sev, "", "audit: invalid audit entry: severity is empty"},
      {sev, "  ", "audit: invalid audit entry: severity is empty"},
      {sev, "unknown", "audit: invalid audit entry: unknown severity \"unknown\""},
      {sev, " severe\t", "audit: invalid audit entry: unknown severity \" severe\\t\""},
      {mode, " Enforce", "enforce"},
      {mode, "WARN", "warn"},
      {mode, "audit", "audit"},
      {mode, "", "audit: invalid audit entry: enforcement_mode is empty"},
      {mode, "unknown", "audit: invalid audit entry: unknown enforcement_mode \"unknown\""},
      {type, "OPA", "[opa]"},
      {type, " Cel ", "[cel]"},
      {type, "builtin", "[builtin]"},
      {type, "", "[]"},
      {type, " ", "[]"},
      {type, "Rego",
       "audit: invalid audit entry: unknown policy_type \"Rego\" (known: opa, cel, builtin, or "
       "empty for non-policy)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.in), c.want) << "input " << c.in;
  EXPECT_TRUE(Is(ParseSeverity("x").error(), kErrInvalidAuditEntry));
  EXPECT_TRUE(Is(ParseEnforcementMode("x").error(), kErrInvalidAuditEntry));
  EXPECT_TRUE(Is(ParsePolicyType("x").error(), kErrInvalidAuditEntry));
}

// String() and MarshalText differ on values past the table: String() prints the number in
// parentheses and cannot fail, while MarshalText returns an error. Both write zero as "unknown".
TEST(AuditEntryTest, EnumerationTextForms) {
  EXPECT_EQ(Severity(0).String(), "unknown");
  EXPECT_EQ(Severity(4).String(), "critical");
  EXPECT_EQ(Severity(9).String(), "severity(9)");
  EXPECT_EQ(EnforcementMode(0).String(), "unknown");
  EXPECT_EQ(EnforcementMode(3).String(), "enforce");
  EXPECT_EQ(EnforcementMode(4).String(), "enforcement_mode(4)");

  EXPECT_EQ(Severity(0).MarshalText().value_or("?"), "unknown");
  EXPECT_EQ(errText(Severity(5).MarshalText()),
            "audit: invalid audit entry: severity 5 out of range");
  EXPECT_EQ(EnforcementMode(0).MarshalText().value_or("?"), "unknown");
  EXPECT_EQ(errText(EnforcementMode(200).MarshalText()),
            "audit: invalid audit entry: enforcement_mode 200 out of range");

  // Starting from high makes the reset visible: empty text succeeds and sets the value to unknown,
  // whereas ParseSeverity treats empty text as an error.
  Severity s = kSeverityHigh;
  ASSERT_TRUE(s.UnmarshalText(""));
  EXPECT_EQ(s, kSeverityUnknown);
  // MarshalText writes zero as "unknown", but reading that word back is refused. A zero value
  // therefore does not survive a round trip through its own text.
  EXPECT_EQ(errText(s.UnmarshalText("unknown")),
            "audit: invalid audit entry: unknown severity \"unknown\"");
  EXPECT_TRUE(s.UnmarshalText(" Medium"));
  EXPECT_EQ(s, kSeverityMedium);
  EnforcementMode m = kEnforcementModeWarn;
  ASSERT_TRUE(m.UnmarshalText(""));
  EXPECT_EQ(m, kEnforcementModeUnknown);

  // IsKnown is an exact match with no trimming or case folding. The empty type is not known
  // either, so code that accepts entries without a policy has to allow for it separately.
  EXPECT_TRUE(PolicyType("cel").IsKnown());
  EXPECT_FALSE(PolicyType("CEL").IsKnown());
  EXPECT_FALSE(PolicyType("").IsKnown());
  EXPECT_FALSE(PolicyType("cel ").IsKnown());
}

TEST(AuditEntryTest, AtLeastNeedsTwoValidLevels) {
  struct Case {
    uint8_t value, min;
    bool want;
  };
  // Both sides must lie between 1 and 4 before they are compared, so this is not a plain >=. 4
  // against 1 holds and 2 against 3 does not; 0 against 0 and 9 against 9 are false despite being
  // equal, and 5 against 1 is false because 5 is past the end.
  const Case cases[] = {
      {3, 3, true},  {4, 1, true},  {2, 3, false}, {0, 0, false}, {0, 1, false},
      {1, 0, false}, {5, 1, false}, {4, 5, false}, {9, 9, false}, {255, 0, false},
  };
  for (const auto& c : cases) {
    // The casts to int matter because a uint8_t is streamed as a character, which would make the
    // failure text unreadable.
    EXPECT_EQ(Severity(c.value).AtLeast(c.min), c.want) << int(c.value) << " >= " << int(c.min);
  }
}

TEST(AuditEntryTest, ValidateReportsTheFirstFailingCheck) {
  struct Case {
    void (*edit)(AuditEntry&);
    std::string want;
  };
  // Several edits break two neighbouring checks at once, and the message shows which one ran
  // first. Together they fix the order: id, action, timestamp, severity, enforcement mode, policy
  // type. The doubled words in "severity severity(9)" come from putting the String() form after
  // the field name.
  const Case cases[] = {
      {[](AuditEntry& e) { e.ID.clear(), e.Action.clear(); },
       "audit: invalid audit entry: id is required"},
      {[](AuditEntry& e) { e.Action.clear(), e.Timestamp = Time{}; },
       "audit: invalid audit entry: action is required"},
      {[](AuditEntry& e) { e.Timestamp = Time{}, e.Severity = 0; },
       "audit: invalid audit entry: timestamp is required"},
      {[](AuditEntry& e) { e.Severity = 0, e.EnforcementMode = 0; },
       "audit: invalid audit entry: severity unknown is not a valid level"},
      {[](AuditEntry& e) { e.Severity = 9; },
       "audit: invalid audit entry: severity severity(9) is not a valid level"},
      {[](AuditEntry& e) { e.EnforcementMode = 0, e.PolicyType = "x"; },
       "audit: invalid audit entry: enforcement_mode unknown is not a valid value"},
      {[](AuditEntry& e) { e.EnforcementMode = 7; },
       "audit: invalid audit entry: enforcement_mode enforcement_mode(7) is not a valid value"},
      {[](AuditEntry& e) { e.PolicyType = "OPA"; },
       "audit: invalid audit entry: unknown policy_type \"OPA\""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh entry that is first shown to be valid, so edits do not pile up
    // and the failure can only come from this one.
    AuditEntry e = validEntry();
    ASSERT_TRUE(e.Validate()) << errText(e.Validate());
    c.edit(e);
    auto st = e.Validate();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(Is(st.error(), kErrInvalidAuditEntry));
  }
}

TEST(AuditEntryTest, IsZeroLooksAtEveryField) {
  AuditEntry only_metadata;
  // A metadata map that is present but empty does not count as content.
  only_metadata.Metadata = Metadata{};
  EXPECT_TRUE(only_metadata.IsZero());

  // There is one edit per field, many of them as close to zero as a set value can be: the Unix
  // epoch differs from the zero Time, which lies in year 1, and a default violation or an empty
  // metadata value still counts because its container is no longer empty. A new field needs its
  // own edit here, since the loop cannot notice one that is missing.
  const std::function<void(AuditEntry&)> edits[] = {
      [](AuditEntry& e) { e.ID = "x"; },
      [](AuditEntry& e) { e.Timestamp = Time::FromUnix(0); },
      [](AuditEntry& e) { e.PolicyID = "x"; },
      [](AuditEntry& e) { e.PolicyName = "x"; },
      [](AuditEntry& e) { e.PolicyType = "cel"; },
      [](AuditEntry& e) { e.ResourceType = "x"; },
      [](AuditEntry& e) { e.Allowed = true; },
      [](AuditEntry& e) { e.Duration = kNanosecond; },
      [](AuditEntry& e) { e.Violations.push_back({}); },
      [](AuditEntry& e) { e.EnforcementMode = 1; },
      [](AuditEntry& e) { e.Severity = 1; },
      [](AuditEntry& e) { e.User = "x"; },
      [](AuditEntry& e) { e.Action = "x"; },
      [](AuditEntry& e) { e.Metadata["k"] = ""; },
  };
  for (size_t i = 0; i < std::size(edits); ++i) {
    AuditEntry e;
    edits[i](e);
    EXPECT_FALSE(e.IsZero()) << "edit " << i;
  }
}

TEST(AuditEntryJSONTest, EntryMembersInOrderWithEmptyOptionalsLeftOut) {
  AuditEntry e;
  e.ID = "0190f3b2-0000-7000-8000-000000000001";
  // The last argument is nanoseconds: 120000000 is 0.12 s, and the text form drops the trailing
  // zeros to give "10:00:00.12Z".
  e.Timestamp = Time::Date(2024, 5, 1, 10, 0, 0, 120000000);
  e.Allowed = false;
  // Durations are written as whole nanoseconds, so 1500 microseconds become 1500000 in the JSON.
  e.Duration = 1500 * kMicrosecond;
  e.EnforcementMode = kEnforcementModeAudit;
  e.Severity = kSeverityLow;
  e.Action = "auth.decision";
  EXPECT_EQ(MarshalJSON(e).value_or("?"),
            R"({"id":"0190f3b2-0000-7000-8000-000000000001","timestamp":"2024-05-01T10:00:00.12Z",)"
            R"("allowed":false,"duration":1500000,"enforcement_mode":"audit","severity":"low",)"
            R"("action":"auth.decision"})");

  e.PolicyID = "p-1";
  e.PolicyName = "no <root>";
  e.PolicyType = kPolicyTypeBuiltin;
  e.ResourceType = "user";
  e.Violations = {{"r1", "uid 0", kSeverityCritical, "", "", "", ""},
                  {"r2", "shell", kSeverityMedium, "/shell", "/bin/sh", "/bin/zsh", "set it"}};
  e.User = "alice";
  // The keys are given out of order on purpose: the expected text has "a" before "z", so the
  // output does not depend on the order of insertion.
  e.Metadata = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(
      MarshalJSON(e).value_or("?"),
      R"({"id":"0190f3b2-0000-7000-8000-000000000001","timestamp":"2024-05-01T10:00:00.12Z",)"
      R"("policy_id":"p-1","policy_name":"no \u003croot\u003e","policy_type":"builtin",)"
      R"("resource_type":"user","allowed":false,"duration":1500000,"violations":[)"
      R"({"rule":"r1","message":"uid 0","severity":"critical"},)"
      R"({"rule":"r2","message":"shell","severity":"medium","path":"/shell",)"
      R"("expected":"/bin/sh","actual":"/bin/zsh","remediation":"set it"}],)"
      R"("enforcement_mode":"audit","severity":"low","user":"alice","action":"auth.decision",)"
      R"("metadata":{"a":"2","z":"1"}})");

  auto back = UnmarshalAuditEntry(*MarshalJSON(e));
  ASSERT_TRUE(back) << errText(back);
  EXPECT_EQ(*back, e);

  // The zero entry still writes its enumerations, as "unknown".
  EXPECT_EQ(MarshalJSON(AuditEntry{}).value_or("?"),
            R"({"id":"","timestamp":"0001-01-01T00:00:00Z","allowed":false,"duration":0,)"
            R"("enforcement_mode":"unknown","severity":"unknown","action":""})");
}

TEST(AuditEntryJSONTest, EnumerationsTravelAsNames) {
  Violation v{"r", "m", kSeverityUnknown, "", "", "", ""};
  EXPECT_EQ(MarshalJSON(v).value_or("?"), R"({"rule":"r","message":"m","severity":"unknown"})");

  struct Case {
    std::string json;
    std::string want;  // the severity read, or the error
  };
  // An empty, absent or null severity reads as unknown, but the word "unknown" is refused, as is a
  // number even when it is in range.
  const Case cases[] = {
      {R"({"rule":"r","severity":""})", "unknown"},
      {R"({"rule":"r"})", "unknown"},
      {R"({"rule":"r","severity":null})", "unknown"},
      {R"({"rule":"r","severity":"HIGH"})", "high"},
      {R"({"rule":"r","severity":"unknown"})",
       "audit: invalid audit entry: unknown severity \"unknown\""},
      {R"({"rule":"r","severity":3})",
       "json: cannot unmarshal number into violation member \"severity\""},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalViolation(c.json);
    EXPECT_EQ(got ? got->Severity.String() : got.error().message(), c.want) << c.json;
  }

  // Writing a value outside the table fails rather than inventing a name.
  AuditEntry e = validEntry();
  e.Violations = {{"r", "m", 7, "", "", "", ""}};
  EXPECT_EQ(errText(MarshalJSON(e)), "audit: invalid audit entry: severity 7 out of range");
  // The bad violation has to go first, or its severity error could hide the mode error this step
  // is after. Mode 4 is the first value past enforce.
  e.Violations.clear();
  e.EnforcementMode = 4;
  EXPECT_EQ(errText(MarshalJSON(e)), "audit: invalid audit entry: enforcement_mode 4 out of range");
}

TEST(AuditEntryJSONTest, ReadingRefusesWrongShapes) {
  struct Case {
    std::string json;
    std::string want;
  };
  // A duration must be a whole number, so 1.5 is refused with the same wording as a wrong JSON
  // type.
  const Case cases[] = {
      {R"({"duration":1.5})", "json: cannot unmarshal number into audit entry member \"duration\""},
      {R"({"allowed":"yes"})", "json: cannot unmarshal string into audit entry member \"allowed\""},
      {R"({"violations":{}})", "json: cannot unmarshal object into a list of violations"},
      {R"({"metadata":{"k":1}})",
       "json: cannot unmarshal number into audit entry metadata member \"k\""},
      {R"([1])", "json: cannot unmarshal array into an audit entry"},
      {R"({"id":)", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(UnmarshalAuditEntry(c.json)), c.want) << c.json;

  // Members the model does not know are skipped.
  auto e = UnmarshalAuditEntry(R"({"action":"x","extra":[1,2],"duration":-5})");
  // Reading does not validate: this entry has no id or timestamp and a negative duration, yet it
  // decodes. A caller that needs a valid entry has to call Validate itself.
  ASSERT_TRUE(e) << errText(e);
  EXPECT_EQ(e->Action, "x");
  EXPECT_EQ(e->Duration, -5 * kNanosecond);

  // An empty list is written as "[]" rather than null, while reading accepts null as an empty
  // list.
  EXPECT_EQ(MarshalViolations({}).value_or("?"), "[]");
  auto none = UnmarshalViolations("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qmhub::audit
