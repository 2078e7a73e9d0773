// The verification result store on a real SQLite file.

#include "gitops/verification.h"

#include <gtest/gtest.h>

#include "gitops_testing.h"

namespace qmhub::gitops::verification {
namespace {

using testutil::TempDir;

// Saves, reads, lists and reopens verification results in a SQLite database inside a temporary
// directory, and checks both the values that come back and the text held in the table. The fixture
// opens a new store before each of its tests, and record() builds the sample rows they save. Where
// the store's own calls cannot show something, the tests go through db() to read columns or plant
// a damaged row. The reopen test works without the fixture because it must close one store and
// open a second on the same path.
class VerificationStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use store_ without
  // checking it.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto s = NewSQLiteResultStore(dir_.path() + "/verifications.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  // The 1500 ms duration is stored as 1500000000 ns, and the .25 fraction shows whether sub-second
  // time survives the round trip.
  static StoredVerification record(std::string id, std::string app, bool success) {
    StoredVerification v;
    v.ID = std::move(id);
    v.Application = std::move(app);
    v.Result.Name = "smoke";
    v.Result.Success = success;
    v.Result.Duration = std::chrono::milliseconds(1500);
    v.CreatedAt = *ParseRFC3339Nano("2026-03-01T10:00:00.25Z");
    return v;
  }

  // Members are destroyed in reverse order, so store_ goes before the directory that holds its
  // database file.
  TempDir dir_{"verification"};
  std::unique_ptr<SQLiteResultStore> store_;
  Context ctx_ = Context::Background();
};

TEST_F(VerificationStoreTest, SecondSaveKeepsSeqAndCreatedAt) {
  ASSERT_TRUE(store_->Save(ctx_, record("v1", "first", false)));
  ASSERT_TRUE(store_->Save(ctx_, record("v2", "other", true)));
  // Saving v1 again replaces its application, result and success. The new date must be ignored,
  // and v2 sits between the two saves so that a renumbered v1 would lose its first place.
  auto again = record("v1", "second", true);
  again.CreatedAt = *ParseRFC3339Nano("2027-01-01T00:00:00Z");
  again.Result.Name = "rerun";
  ASSERT_TRUE(store_->Save(ctx_, again));

  auto got = store_->Get(ctx_, "v1");
  // Get has two layers: the outer result tells of a failure, the inner optional tells whether the
  // id exists.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Application, "second");
  EXPECT_EQ((*got)->Result.Name, "rerun");
  EXPECT_TRUE((*got)->Result.Success);
  EXPECT_EQ(FormatRFC3339Nano((*got)->CreatedAt), "2026-03-01T10:00:00.25Z");

  auto list = store_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "v1");  // kept its place
  // Reads the columns directly, because the success column is kept apart from the result JSON and
  // has to change from 0 to 1 with the second save.
  auto rows =
      store_->db()->Query(ctx_, "SELECT seq, success FROM gitops_verifications WHERE id='v1'");
  ASSERT_TRUE(rows && rows->size() == 1);
  int64_t seq = 0, success = 0;
  ASSERT_TRUE((*rows)[0].Scan(&seq, &success));
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(success, 1);
}

TEST_F(VerificationStoreTest, StepsReadBackWithTheirErrors) {
  auto v = record("v1", "", false);
  // One failed step with its optional fields filled and one plain successful step, so that present
  // and absent Error and Data are both covered, along with the step order.
  StepResult failed;
  failed.Name = "probe";
  failed.Type = "http";
  failed.Optional = true;
  failed.Result.Error = Error("timeout");
  failed.Result.Retries = 2;
  failed.Result.Duration = std::chrono::seconds(3);
  failed.Result.Data = Dynamic::Map{{"code", 504}, {"url", "https://x/<a>"}};
  StepResult ok;
  ok.Name = "check";
  ok.Type = "cmd";
  ok.Result.Success = true;
  ok.Result.Message = "fine";
  v.Result.Steps = {failed, ok};
  ASSERT_TRUE(store_->Save(ctx_, v));

  auto got = store_->Get(ctx_, "v1");
  ASSERT_TRUE(got && *got);
  const auto& steps = (*got)->Result.Steps;
  ASSERT_EQ(steps.size(), 2u);
  ASSERT_TRUE(steps[0].Result.Error.has_value());
  EXPECT_EQ(steps[0].Result.Error->message(), "timeout");
  EXPECT_TRUE(steps[0].Optional);
  EXPECT_EQ(steps[0].Result.Retries, 2);
  EXPECT_EQ(steps[0].Result.Duration, std::chrono::seconds(3));
  ASSERT_TRUE(steps[0].Result.Data.has_value());
  EXPECT_EQ(steps[0].Result.Data->at("code").AsFloat(), 504.0);  // numbers come back as floats
  EXPECT_FALSE(steps[1].Result.Error.has_value());
  EXPECT_EQ(steps[1].Result.Message, "fine");
  EXPECT_EQ((*got)->Result.Duration, std::chrono::milliseconds(1500));

  // The REST form: field names, nanoseconds, an error as {} and none as null.
  JsonWriter w;
  WriteJSON(w, **got);
  auto doc = w.Finish();
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find(R"("id":"v1","result":{"Name":"smoke","Success":false,"Steps":[)"),
            std::string::npos)
      << *doc;
  // Three seconds become 3000000000 ns. The error text "timeout" comes back from Get but does not
  // appear here, since the error is written as an empty object.
  EXPECT_NE(doc->find(R"("Duration":3000000000,"Error":{},"Retries":2})"), std::string::npos);
  EXPECT_NE(doc->find(R"("Data":null,"Duration":0,"Error":null,"Retries":0})"), std::string::npos);
  EXPECT_NE(doc->find(R"(https://x/\u003ca\u003e)"), std::string::npos);
  EXPECT_EQ(doc->find("application"), std::string::npos);  // left out when empty
}

TEST_F(VerificationStoreTest, StoredFormAndEmptySteps) {
  ASSERT_TRUE(store_->Save(ctx_, record("v1", "app", true)));
  auto rows = store_->db()->Query(ctx_, "SELECT result, created_at FROM gitops_verifications");
  ASSERT_TRUE(rows && rows->size() == 1);
  std::string result, created;
  ASSERT_TRUE((*rows)[0].Scan(&result, &created));
  // The stored form has its own lower-case keys, unlike the REST form's Name and Success, and no
  // steps are stored as [] rather than null. Changing these keys would affect reading existing
  // databases.
  EXPECT_EQ(result, R"({"name":"smoke","success":true,"steps":[],"duration_ns":1500000000})");
  EXPECT_EQ(created, "2026-03-01T10:00:00.25Z");
  auto got = store_->Get(ctx_, "v1");
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->Result.Steps.empty());
}

TEST_F(VerificationStoreTest, ListKeepsInsertionOrder) {
  auto empty = store_->List(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The ids are saved out of alphabetical order, so sorting by id would give a, b, c and fail.
  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(store_->Save(ctx_, record(id, "", true)));
  auto list = store_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "b");
  EXPECT_EQ((*list)[1].ID, "a");
  EXPECT_EQ((*list)[2].ID, "c");
}

TEST_F(VerificationStoreTest, MissingAndBadRows) {
  // An unknown id is a successful call with an empty optional, not an error.
  auto missing = store_->Get(ctx_, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto bad = store_->Save(ctx_, record("", "app", true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "verification: result store save: nil record or empty id");

  ASSERT_TRUE(store_->Save(ctx_, record("good", "", true)));
  // Planted through SQL because Save writes well-formed JSON. One unreadable row makes the whole
  // List fail, even though the good row precedes it.
  ASSERT_TRUE(store_->db()->Exec(ctx_,
                                 "INSERT INTO gitops_verifications (id, seq, result, created_at) "
                                 "VALUES ('broken', 9, 'not json', '2026-01-01T00:00:00Z')"));
  auto list = store_->List(ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("verification: unmarshal result: "))
      << list.error().message();

  // With '{}' the result now decodes, so Get reaches the date and fails there instead.
  ASSERT_TRUE(
      store_->db()->Exec(ctx_,
                         "UPDATE gitops_verifications SET result = '{}', created_at = 'yesterday' "
                         "WHERE id = 'broken'"));
  auto when = store_->Get(ctx_, "broken");
  ASSERT_FALSE(when);
  EXPECT_TRUE(when.error().message().starts_with("verification: parse created_at: "));
}

TEST(VerificationStoreOpen, SchemaAndReopen) {
  TempDir dir("verification-open");
  const std::string path = dir.path() + "/v.db";
  {
    auto s = NewSQLiteResultStore(path);
    ASSERT_TRUE(s);
    // Only the id is set, so a record with default values must also be saved and read back.
    StoredVerification r;
    r.ID = "kept";
    ASSERT_TRUE((*s)->Save(Context::Background(), r));
    ASSERT_TRUE((*s)->Close());
    ASSERT_TRUE((*s)->Close());  // a second close does nothing
  }
  auto s = NewSQLiteResultStore(path);
  ASSERT_TRUE(s);
  auto idx = (*s)->db()->Query(Context::Background(),
                               "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                               "name = 'idx_gitops_verifications_seq'");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->size(), 1u);
  auto got = (*s)->Get(Context::Background(), "kept");
  ASSERT_TRUE(got && *got);

  // The parent directory does not exist and opening the store does not create it, so the error
  // comes from the open step.
  auto nodir = NewSQLiteResultStore(dir.path() + "/missing/v.db");
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(nodir.error().message().starts_with("verification: open sqlite: "));
}

}  // namespace
}  // namespace qmhub::gitops::verification
