/*
 * Checks how declarations are written to JSON and read back, and which texts outcomes and drift
 * states are stored as. The write tests compare exact text, while the read tests accept any member
 * order and spacing. Values that JSON has no form for must be refused when writing, and numbers
 * change type on the way through, so a round trip is not an exact copy.
 */
#include "statemgmt/records.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qmhub::statemgmt {
namespace {

// Members are written in the fixed order ID, Module, State, Name, Params, but the keys inside
// Params are sorted: mode is given first and after comes out first. A declaration without params
// gets null and not {}, and an empty list gives "[]".
TEST(DeclarationsJSONTest, Form) {
  auto file = NewDeclaration("file", "/etc/motd", "present",
                             {{"mode", 420}, {"content", "hi \"there\"\n"}, {"after", true}});
  auto bare = NewDeclaration("service", "nginx", "running");
  auto text = declarationsToJSON({file, bare});
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            R"([{"ID":"file:/etc/motd","Module":"file","State":"present","Name":"/etc/motd",)"
            R"("Params":{"after":true,"content":"hi \"there\"\n","mode":420}},)"
            R"({"ID":"service:nginx","Module":"service","State":"running","Name":"nginx",)"
            R"("Params":null}])");
  auto none = declarationsToJSON({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "[]");
}

// JSON object keys can only be texts and JSON has no NaN, so writing fails instead of changing the
// value. The nested row shows that the check reaches through lists and maps.
TEST(DeclarationsJSONTest, ValuesJSONCannotHold) {
  const std::pair<std::string, Dynamic> cases[] = {
      {"mapping", Dynamic::FromMapping({{Dynamic(1), Dynamic("one")}})},
      {"nested mapping", Dynamic::List{Dynamic::Map{{"k", Dynamic::FromMapping({{true, 1}})}}}},
      {"NaN", std::nan("")},
  };
  for (const auto& [name, value] : cases) {
    auto text = declarationsToJSON({NewDeclaration("file", "x", "present", {{"v", value}})});
    EXPECT_FALSE(text.has_value()) << name << ": " << (text ? *text : "");
  }
}

TEST(DeclarationsJSONTest, RoundTrip) {
  auto d = NewDeclaration(
      "file", "/etc/motd", "present",
      {{"mode", 420},
       {"owners", Dynamic::List{"root", 0}},
       {"require", Dynamic::List{Dynamic::Map{{"pkg", "motd"}}}}});
  auto text = declarationsToJSON({d});
  ASSERT_TRUE(text.has_value());
  auto back = unmarshalDeclarations(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  const Declaration& got = *(*back)[0];
  EXPECT_EQ(got.ID, "file:/etc/motd");
  EXPECT_EQ(got.Module, "file");
  EXPECT_EQ(got.State, "present");
  EXPECT_EQ(got.Name, "/etc/motd");
  // Numbers come back as doubles.
  EXPECT_EQ(got.Params.at("mode"), Dynamic(420.0));
  EXPECT_EQ(got.Params.at("owners"), Dynamic(Dynamic::List{"root", 0.0}));
  // Holds only texts, so it can be compared with the original directly, unlike mode and owners,
  // whose integers became doubles.
  EXPECT_EQ(got.Params.at("require"), d->Params.at("require"));
}

TEST(DeclarationsJSONTest, Decoding) {
  struct Case {
    std::string text;
    // Looked at only when error is empty, which is also what marks a row as one that must decode.
    size_t count;
    std::string error;  // a prefix
  };
  // Empty text decodes to no declarations, just like "[]". Errors inside an element name its
  // index, and the field where one is known, as in "declarations[0].Params".
  const Case cases[] = {
      {"", 0, ""},
      {"[]", 0, ""},
      {" [ ] ", 0, ""},
      // Member order and spacing as another store gives them back.
      {R"([{"Name": "a", "Params": {"z": 1, "a": 2}, "State": "present", "ID": "m:a", "Module": "m"}])",
       1, ""},
      {R"([{"ID": "m:a", "Module": "m", "State": "present", "Name": "a", "Params": null}])", 1, ""},
      {"{}", 0, "statemgmt: decode declarations: expected an array"},
      {"[1]", 0, "statemgmt: decode declarations: declarations[0]: expected an object"},
      {R"([{"ID": 5}])", 0, "statemgmt: declarations[0].ID: expected string"},
      {R"([{"ID": "a", "Params": [1]}])", 0,
       "statemgmt: decode declarations: declarations[0].Params: expected an object"},
      {"[", 0, "statemgmt: decode declarations: "},
  };
  for (const auto& c : cases) {
    auto got = unmarshalDeclarations(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.count) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  // Picks the row with the shuffled members by its position, so a row added before it would shift
  // this index.
  auto sorted = unmarshalDeclarations(cases[3].text);
  ASSERT_TRUE(sorted && sorted->size() == 1);
  EXPECT_EQ((*sorted)[0]->Params.at("z"), Dynamic(1.0));
  EXPECT_EQ((*sorted)[0]->ID, "m:a");
}

// The casts make values that are no enumerator; they must map to "unknown" so that a stored text
// exists for whatever number comes in.
TEST(StoredOutcomeTest, Texts) {
  EXPECT_EQ(storedOutcome(Outcome::kNoOp), "no-op");
  EXPECT_EQ(storedOutcome(static_cast<Outcome>(42)), "unknown");
  const std::pair<DriftState, std::string> drift[] = {
      {DriftState::kInSync, "unchanged"}, {DriftState::kDrifted, "drift-detected"},
      {DriftState::kError, "failed"},     {DriftState::kSkipped, "skipped"},
      {static_cast<DriftState>(9), "unknown"},
  };
  for (const auto& [s, want] : drift) EXPECT_EQ(storedDriftOutcome(s), want);
}

}  // namespace
}  // namespace qmhub::statemgmt
