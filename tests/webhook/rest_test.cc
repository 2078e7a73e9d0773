/*
 * Sends requests through a router to the real Handler, which works on a real SQLite store and a
 * running manager. call() gives the HTTP answer, stored() reads the row behind it, and a counting
 * wrapper shows whether the manager was told to reload. Tests compare these three views, so a
 * refused request has to leave rows and reload count alone. The clock and the id source are
 * fixture members, which lets whole JSON bodies be compared as text.
 */
#include "webhook/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "http/request_testing.h"
#include "httpclient/receiver_testing.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"

namespace qmhub::webhook {
namespace {

using qmhub::testing::errText;
using qmhub::testing::Receiver;
using qmhub::testing::TempDir;
using ::testing::HasSubstr;

// The real manager, with its reloads counted.
class CountingManager final : public WebhookManager {
 public:
  // Keeps a reference, so the wrapped Manager has to outlive it; in the fixture manager_ is
  // declared before counting_ and handler_ and is therefore destroyed after them.
  explicit CountingManager(Manager& m) : m_(m) {}
  Status Refresh(const Context& ctx) override {
    // Counted before the call is passed on, so a reload that fails counts too.
    refreshes++;
    return m_.Refresh(ctx);
  }
  Result<DeliveryRecord> TestSubscription(const Context& ctx, std::string_view id) override {
    return m_.TestSubscription(ctx, id);
  }
  std::atomic<int> refreshes{0};

 private:
  Manager& m_;
};

struct Answer {
  int status;
  std::string body;
  std::string content_type;
};

class RESTTest : public ::testing::Test {
 protected:
  // The manager gets its store and dispatcher before Start, and the handler is mounted last. A
  // failed ASSERT here returns from SetUp, and GoogleTest then skips the test body.
  void SetUp() override {
    auto s = NewSQLiteStore(dir_ / "webhooks.db");
    ASSERT_TRUE(s) << errText(s);
    store_ = std::move(*s);
    manager_.Store = store_;
    manager_.Dispatcher = std::make_shared<HTTPDispatcher>();
    ASSERT_TRUE(manager_.Start(Context::Background()));
    counting_ = std::make_shared<CountingManager>(manager_);
    mount({store_, counting_});
  }
  void TearDown() override { (void)manager_.Stop(Context::Background()); }

  // A test can call this again to start over with other providers. The old routes are dropped
  // before their Handler is replaced. Now and NewID read the fixture at each call, so assigning
  // now_ moves the clock, and ids run sub-1, sub-2 and on.
  void mount(Providers p) {
    router_ = http::Router();
    handler_ = std::make_unique<Handler>(std::move(p));
    handler_->Now = [this] { return now_; };
    handler_->NewID = [this] { return "sub-" + std::to_string(++ids_); };
    ASSERT_TRUE(handler_->Register(router_));
  }

  Answer call(std::string method, std::string target, std::string body = "") {
    const http::Response res =
        http::testing::Serve(router_, std::move(method), std::move(target), std::move(body));
    return {res.status, res.body, res.headers.Get("Content-Type")};
  }

  // Returns the new id, or an empty string when the answer does not parse or has no id. A failed
  // create is reported, but the test goes on.
  std::string create(const std::string& body) {
    auto a = call("POST", kBase, body);
    EXPECT_EQ(a.status, 201) << a.body;
    auto j = ParseJSON(a.body);
    return j ? j->value("id", "") : "";
  }
  // Reads the row past the HTTP layer, where the secret is not masked. A failed query and a row
  // that is not there both record a failure and give an empty Subscription, so callers can compare
  // members directly.
  Subscription stored(const std::string& id) {
    auto s = store_->GetSubscription(Context::Background(), id);
    EXPECT_TRUE(s && *s) << errText(s);
    return s && *s ? **s : Subscription{};
  }

  static constexpr const char* kBase = "/api/v1/webhooks/subscriptions";
  TempDir dir_;
  Receiver rx_;
  std::shared_ptr<SQLiteStore> store_;
  Manager manager_;
  std::shared_ptr<CountingManager> counting_;
  http::Router router_;
  std::unique_ptr<Handler> handler_;
  Time now_ = Time::Date(2026, 12, 15, 9, 0, 0);
  int ids_ = 0;
};

TEST_F(RESTTest, WithoutTheirPartsEveryRouteAnswers503) {
  // Empty providers: neither a store nor a manager. The test route reports the missing manager,
  // the other six the missing store.
  mount({});
  const std::string store_off = "{\"error\":\"subscription store not configured\"}\n";
  const struct {
    std::string method, target, body;
  } cases[] = {
      {"GET", kBase, store_off},
      {"POST", kBase, store_off},
      {"GET", std::string(kBase) + "/s1", store_off},
      {"PATCH", std::string(kBase) + "/s1", store_off},
      {"DELETE", std::string(kBase) + "/s1", store_off},
      {"POST", std::string(kBase) + "/s1/test", "{\"error\":\"webhook manager not configured\"}\n"},
      {"GET", std::string(kBase) + "/s1/deliveries", store_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The body is broken JSON on purpose: a 503 instead of a 400 shows that the missing part is
    // reported before the body is parsed.
    auto a = call(c.method, c.target, "{not read");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.content_type, "application/json");
  }
}

TEST_F(RESTTest, CreateAndRead) {
  EXPECT_EQ(call("GET", kBase).body, "[]\n");

  // The enabled member is left out and comes back true, the two negative limits come back as 0,
  // and the secret comes back only as the mask.
  auto a = call("POST", kBase,
                R"({"name":"n","url":"http://h/x","secret":"s","events":["agent.*"],)"
                R"("headers":{"X-Team":"ops"},"max_retries":-3,"timeout_sec":-1})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body,
            R"({"id":"sub-1","name":"n","url":"http://h/x","secret":"***","events":["agent.*"],)"
            R"("enabled":true,"headers":{"X-Team":"ops"},"max_retries":0,"timeout_sec":0,)"
            R"("created_at":"2026-12-15T09:00:00Z","updated_at":"2026-12-15T09:00:00Z"})"
            "\n");
  EXPECT_EQ(stored("sub-1").Secret, "s");
  EXPECT_EQ(counting_->refreshes, 1);

  create(R"({"name":"off","url":"http://h/y","enabled":false,"max_retries":2})");
  EXPECT_FALSE(stored("sub-2").Enabled);
  EXPECT_EQ(stored("sub-2").MaxRetries, 2);

  EXPECT_EQ(call("GET", std::string(kBase) + "/sub-1").body, a.body);
  auto list = call("GET", kBase);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.substr(0, 19), R"([{"id":"sub-1","nam)");
  // The url is followed directly by enabled: an empty secret and an empty events list are left out
  // of the JSON instead of being written as empty values.
  EXPECT_THAT(list.body,
              HasSubstr(R"({"id":"sub-2","name":"off","url":"http://h/y","enabled":false,)"));

  auto missing = call("GET", std::string(kBase) + "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"subscription not found\"}\n");
}

// The first body has an unknown member and also lacks a name, and the answer names the unknown
// member: decoding errors win over the check for required members. An empty url counts as a
// missing one.
TEST_F(RESTTest, CreateRefusals) {
  const struct {
    std::string body, error;
  } cases[] = {
      {R"({"nmae":"n","url":"u"})", R"(json: unknown field \"nmae\")"},
      {R"({"url":"u"})", "name and url are required"},
      {R"({"name":"n","url":""})", "name and url are required"},
      {R"({"name":"n","url":"u","enabled":"yes"})",
       R"(json: cannot unmarshal string into member \"enabled\" of type bool)"},
      {R"({"name":"n","url":"u","max_retries":1.5})",
       R"(json: cannot unmarshal number into member \"max_retries\" of type int)"},
      {R"({"name":"n","url":"u","events":"agent.*"})",
       R"(json: cannot unmarshal string into member \"events\" of type array of strings)"},
      {R"(["n"])", "json: cannot unmarshal array into object"},
      {R"({"name":"n","url":"u","timeout_sec":61})",
       "timeout_sec 61 is above the maximum of 60 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = call("POST", kBase, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  // No refused body may leave a row or cause a reload.
  EXPECT_EQ(call("GET", kBase).body, "[]\n");
  EXPECT_EQ(counting_->refreshes, 0);
}

TEST_F(RESTTest, Patch) {
  const std::string id = create(
      R"({"name":"n","url":"http://h/x","secret":"s","events":["agent.*"],"max_retries":1})");
  const std::string path = std::string(kBase) + "/" + id;
  // An hour after the create, so a changed updated_at can be told from a kept created_at.
  now_ = Time::Date(2026, 12, 15, 10, 0, 0);

  // What was read, written back: the mask does not replace the secret.
  auto back = call("PATCH", path, R"({"secret":"***","name":"renamed"})");
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_THAT(back.body, HasSubstr(R"("name":"renamed","url":"http://h/x","secret":"***")"));
  EXPECT_THAT(back.body, HasSubstr(R"("updated_at":"2026-12-15T10:00:00Z")"));
  EXPECT_EQ(stored(id).Secret, "s");
  EXPECT_EQ(stored(id).CreatedAt, Time::Date(2026, 12, 15, 9, 0, 0));

  EXPECT_EQ(call("PATCH", path, R"({"secret":"t2","max_retries":-3,"timeout_sec":-4})").status,
            200);
  EXPECT_EQ(stored(id).Secret, "t2");
  EXPECT_EQ(stored(id).MaxRetries, 0);
  EXPECT_EQ(stored(id).TimeoutSec, 0);
  // The per-attempt time-out has a maximum.
  EXPECT_EQ(call("PATCH", path, R"({"timeout_sec":60})").status, 200);
  auto too_long = call("PATCH", path, R"({"timeout_sec":3600,"name":"x"})");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, "{\"error\":\"timeout_sec 3600 is above the maximum of 60 seconds\"}\n");
  EXPECT_EQ(stored(id).TimeoutSec, 60);
  EXPECT_EQ(call("PATCH", path, R"({"timeout_sec":-4})").status, 200);

  // null leaves a member as it is; an empty list clears.
  EXPECT_EQ(call("PATCH", path, R"({"events":null})").status, 200);
  EXPECT_EQ(stored(id).Events, std::vector<std::string>{"agent.*"});
  auto cleared = call("PATCH", path, R"({"events":[],"enabled":false})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_THAT(cleared.body, ::testing::Not(HasSubstr("events")));
  EXPECT_TRUE(stored(id).Events.empty());
  EXPECT_FALSE(stored(id).Enabled);

  // {} changes only the time.
  Subscription before = stored(id);
  now_ = Time::Date(2026, 12, 15, 11, 0, 0);
  EXPECT_EQ(call("PATCH", path, "{}").status, 200);
  Subscription after = stored(id);
  EXPECT_EQ(after.UpdatedAt, now_);
  // With the time put back, one comparison covers the rest of the subscription.
  after.UpdatedAt = before.UpdatedAt;
  EXPECT_EQ(after, before);
  // One reload for the create and one for each of the seven patches answered 200; the refused 3600
  // adds none.
  EXPECT_EQ(counting_->refreshes, 1 + 7);

  auto bad = call("PATCH", path, R"({"secrte":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"json: unknown field \\\"secrte\\\"\"}\n");
  // An unknown id is 404 before the body is read.
  auto missing = call("PATCH", std::string(kBase) + "/nope", "{bad");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"subscription not found\"}\n");
}

// A change is held to the rules of a create: what one stores or refuses,
// the other does too. The changed subscription starts with 2 retries and a
// 10 s time-out; a create leaves out members as 0.
TEST_F(RESTTest, CreateAndPatchApplyTheSameLimits) {
  struct Want {
    int64_t max_retries, timeout_sec;
  };
  const struct {
    std::string members;
    bool refused;
    // The limits stored after the POST and after the PATCH. When the case is refused, created is
    // not looked at and changed holds the untouched 2 and 10.
    Want created, changed;
  } cases[] = {
      {R"("max_retries":-3,"timeout_sec":-5)", false, {0, 0}, {0, 0}},
      {R"("max_retries":-1)", false, {0, 0}, {0, 10}},
      {R"("timeout_sec":-60)", false, {0, 0}, {2, 0}},
      {R"("max_retries":5,"timeout_sec":60)", false, {5, 60}, {5, 60}},
      {R"("timeout_sec":61)", true, {}, {2, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto made = call("POST", kBase, R"({"name":"n","url":"http://h/x",)" + c.members + "}");
    ASSERT_EQ(made.status, c.refused ? 400 : 201) << made.body;
    if (!c.refused) {
      auto j = ParseJSON(made.body);
      ASSERT_TRUE(j);
      Subscription s = stored(j->value("id", ""));
      EXPECT_EQ(s.MaxRetries, c.created.max_retries);
      EXPECT_EQ(s.TimeoutSec, c.created.timeout_sec);
    }

    // A fresh subscription for each case, so no change carries over. With max_retries -1 alone,
    // the create ends at 0 and 0, but the patch at 0 and 10, because a member it does not name is
    // kept.
    const std::string id =
        create(R"({"name":"p","url":"http://h/x","max_retries":2,"timeout_sec":10})");
    auto changed = call("PATCH", std::string(kBase) + "/" + id, "{" + c.members + "}");
    EXPECT_EQ(changed.status, c.refused ? 400 : 200) << changed.body;
    EXPECT_EQ(stored(id).MaxRetries, c.changed.max_retries);
    EXPECT_EQ(stored(id).TimeoutSec, c.changed.timeout_sec);
  }
}

TEST_F(RESTTest, Delete) {
  const std::string id = create(R"({"name":"n","url":"http://h/x"})");
  auto gone = call("DELETE", std::string(kBase) + "/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // The create and the delete reloaded the manager once each; the second delete finds no row and
  // adds nothing.
  EXPECT_EQ(counting_->refreshes, 2);
  auto again = call("DELETE", std::string(kBase) + "/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"outbound: subscription not found\"}\n");
  EXPECT_EQ(counting_->refreshes, 2);
}

TEST_F(RESTTest, TestDeliveryAndTheDeliveryLog) {
  // Disabled on purpose: a test delivery goes out even though the subscription is off.
  const std::string id = create(R"({"name":"n","url":")" + rx_.URL() +
                                R"(","secret":"s","enabled":false,"events":["*"]})");
  auto missing = call("POST", std::string(kBase) + "/nope/test");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"outbound: subscription \\\"nope\\\" not found\"}\n");

  auto sent = call("POST", std::string(kBase) + "/" + id + "/test");
  EXPECT_EQ(sent.status, 200) << sent.body;
  auto j = ParseJSON(sent.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["subscription_id"], id);
  EXPECT_EQ((*j)["event_type"], "webhook.test");
  EXPECT_EQ((*j)["event_id"], "test-" + id);
  EXPECT_EQ((*j)["status"], "success");
  EXPECT_EQ((*j)["status_code"], 200);
  EXPECT_EQ((*j)["attempt"], 1);
  EXPECT_FALSE(j->contains("error"));
  ASSERT_EQ(rx_.Requests().size(), 1u);

  // The two queued answers are used up by the two test calls below, so the log ends up as one
  // success followed by two failures. The earlier call got a 200 without any answer queued.
  rx_.Push({500, "no"});
  rx_.Push({500, "no"});
  call("POST", std::string(kBase) + "/" + id + "/test");
  call("POST", std::string(kBase) + "/" + id + "/test");
  // Limits of 0, below 0 or not a number do not fail the request; they give the three rows there
  // are, as with no limit at all.
  const struct {
    std::string query;
    size_t rows;
  } cases[] = {{"", 3},          {"?limit=2", 2}, {"?limit=0", 3},
               {"?limit=-1", 3}, {"?limit=x", 3}, {"?limit=1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = call("GET", std::string(kBase) + "/" + id + "/deliveries" + c.query);
    EXPECT_EQ(a.status, 200);
    auto list = ParseJSON(a.body);
    ASSERT_TRUE(list && list->is_array()) << a.body;
    ASSERT_EQ(list->size(), c.rows);
    EXPECT_EQ((*list)[0]["status"], "success");  // the oldest first
  }
  auto log = ParseJSON(call("GET", std::string(kBase) + "/" + id + "/deliveries").body);
  EXPECT_EQ((*log)[1]["error"], "dispatcher: http 500: no");
  // The log of an unknown id is an empty list, where the test route answers 404.
  EXPECT_EQ(call("GET", std::string(kBase) + "/nope/deliveries").body, "[]\n");
}

}  // namespace
}  // namespace qmhub::webhook
