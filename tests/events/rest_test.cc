// The events REST resource over a SQLite event store and a publisher on a
// nats-server child, served through its router without a network.

#include "events/rest.h"

#include <gtest/gtest.h>

#include "events/bus_fixture.h"
#include "events/publisher.h"
#include "http/request_testing.h"
#include "kit/json_value.h"
#include "state/store.h"

namespace qmhub::events {
namespace {

using testing::Borrow;
using testing::errText;
using testing::SQLiteEvents;

// Holds copies of the response parts the tests compare, so an Answer stays usable after the
// http::Response it came from is gone.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Each test gets its own store, publisher, router and handler. A request runs through call to the
// router, then to the handler, which reads from the store or hands the event to the publisher. The
// publisher writes to the same store that the handler reads, so a test can post an event and then
// look it up with GET.
class RESTTest : public testing::BrokerSuiteTest {
 protected:
  void SetUp() override {
    BrokerSuiteTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before broker_ is used.
    if (HasFatalFailure()) return;
    publisher_ =
        NewJetStreamPublisher(broker_->JetStream(), "default", {WithStore(db_.events.get())});
    ASSERT_TRUE(publisher_->Start(Context::Background()));
    mount(Borrow(db_.events.get()), publisher_);
  }
  // The publisher's background work writes to the store: it ends while db_
  // lives.
  void TearDown() override {
    // publisher_ is still null when SetUp returned early. The result is dropped because a test may
    // already have stopped the publisher itself.
    if (publisher_) (void)publisher_->Stop(Context::Background());
  }

  // Also called from inside tests, to swap in null or stopped parts. The router is replaced before
  // the handler, so the old routes are gone by the time the old handler is destroyed. The ASSERT
  // returns only from mount, not from the test that called it.
  void mount(std::shared_ptr<EventStore> store, std::shared_ptr<EventPublisher> pub) {
    router_ = http::Router();
    handler_ = std::make_unique<RESTHandler>(std::move(store), std::move(pub));
    ASSERT_TRUE(handler_->Register(router_));
  }

  Answer call(std::string method, std::string target, std::string body = "") {
    const http::Response res =
        http::testing::Serve(router_, std::move(method), std::move(target), std::move(body));
    return {res.status, res.body, res.headers.Get("Content-Type")};
  }

  // Uses EXPECT because ASSERT needs a function that returns void. A body that isn't JSON, or has
  // no event_id, gives "", so later comparisons with the id fail instead of crashing.
  std::string publish(std::string body) {
    auto a = call("POST", "/api/v1/events", std::move(body));
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = ParseJSON(a.body);
    return j ? j->value("event_id", "") : "";
  }

  // Declared first so that it is destroyed last: the publisher and the handler below both refer to
  // this store without owning it.
  SQLiteEvents db_;
  std::shared_ptr<JetStreamPublisher> publisher_;
  http::Router router_;
  std::unique_ptr<RESTHandler> handler_;
};
TEST_F(RESTTest, AnEmptyStoreAndTheTypeList) {
  auto stats = call("GET", "/api/v1/events/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.content_type, "application/json");
  // The whole body is compared, which pins the key order, the closing newline, and empty groups
  // written as {} instead of being left out.
  EXPECT_EQ(stats.body, "{\"by_type\":{},\"by_severity\":{},\"total\":0}\n");
  EXPECT_EQ(call("GET", "/api/v1/events").body, "{\"events\":[]}\n");
  auto types = call("GET", "/api/v1/events/types");
  ASSERT_EQ(types.status, 200);
  auto j = ParseJSON(types.body);
  ASSERT_TRUE(j);
  // Must be an ASSERT, since index 29 below is read only if the list is that long. Adding a type
  // changes this count, and may also change which type is last.
  ASSERT_EQ((*j)["types"].size(), 30u);
  EXPECT_EQ((*j)["types"][0], "agent.connect");
  EXPECT_EQ((*j)["types"][29], "runbook.step.skip");
}

TEST_F(RESTTest, ListParametersAreCheckedInOrderWithTheirTexts) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // A query with two faults pins the order of the checks: min_severity=loud with limit=-1 must
  // report min_severity. The last two rows are accepted: an unknown type simply matches nothing,
  // and neither limit=0 nor desc=yes is an error.
  const Case cases[] = {
      {"?type=a.b&category=a", 400, R"({"error":"type and category are mutually exclusive"})"},
      {"?limit=-1", 400, R"({"error":"invalid limit \"-1\""})"},
      {"?limit=ten", 400, R"({"error":"invalid limit \"ten\""})"},
      {"?min_severity=loud&limit=-1", 400,
       R"({"error":"min_severity: events: invalid event: unknown severity \"loud\""})"},
      {"?since=yesterday", 400, "{\"error\":\"invalid since: ..."},
      {"?until=2024-13-01T00:00:00Z", 400, "{\"error\":\"invalid until: ..."},
      {"?since=2024-02-01T00:00:00Z&until=2024-01-01T00:00:00Z", 400,
       "{\"error\":\"events: invalid filter: Since ..."},
      {"?type=nonsense", 200, R"({"events":[]})"},
      {"?limit=0&desc=yes", 200, R"({"events":[]})"},
  };
  for (const auto& c : cases) {
    auto a = call("GET", "/api/v1/events" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query << " " << a.body;
    // A trailing "..." marks a prefix match, for texts whose tail comes from the time parser.
    // Cutting three characters turns {"error":"invalid since: ... into the start that the body
    // must have.
    if (c.body.ends_with("...")) {
      EXPECT_TRUE(a.body.starts_with(c.body.substr(0, c.body.size() - 3)))
          << c.query << " " << a.body;
    } else {
      // Responses end with a newline, which is added here so the table can leave it out.
      EXPECT_EQ(a.body, c.body + "\n") << c.query;
    }
  }
}

TEST_F(RESTTest, PublishedEventsAreListedFilteredPagedAndFetched) {
  // The only event with a fixed time, in 2024, and with a severity of its own. The time filters
  // and severity filters below rely on both.
  const std::string fatal = publish(
      R"({"type":"agent.connect","source":"curl","severity":"fatal","tags":{"env":"prod","dc":"x"},)"
      R"("data":{"n":3,"note":"<a&b>"},"correlation_id":"req-1","time":"2024-05-01T10:00:00.5Z"})");
  // Sends neither time nor severity. The checks below show it stored as info, with a time after
  // the start of 2025.
  const std::string info =
      publish(R"({"type":"agent.connect","source":"other","tags":{"env":"dev"}})");
  const std::string push = publish(R"({"type":"gitops.github.push","source":"hook"})");

  auto got = call("GET", "/api/v1/events/" + fatal);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(
      got.body,
      "{\"id\":\"" + fatal +
          "\",\"type\":\"agent.connect\",\"source\":\"curl\",\"severity\":\"critical\","
          "\"time\":\"2024-05-01T10:00:00.5Z\",\"correlation_id\":\"req-1\","
          "\"tags\":{\"dc\":\"x\",\"env\":\"prod\"},\"data\":{\"n\":3,\"note\":"
          "\"\\u003ca\\u0026b\\u003e\"},\"subject\":\"qmhub.default.events.agent.connect\"}\n");

  // Keeps the order of the response, so the comparisons below check sorting as well as filtering.
  auto ids = [&](const std::string& query) {
    auto a = call("GET", "/api/v1/events" + query);
    EXPECT_EQ(a.status, 200) << query << " " << a.body;
    std::vector<std::string> out;
    if (auto j = ParseJSON(a.body)) {
      for (const auto& e : (*j)["events"]) out.push_back(e["id"]);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(""), (V{fatal, info, push}));
  EXPECT_EQ(ids("?desc=true"), (V{push, info, fatal}));
  EXPECT_EQ(ids("?tag.env=prod&tag.env=dev"), (V{fatal})) << "the first value counts";
  // Different tag keys must all match: the first event has env=prod, but its dc is x, not y.
  EXPECT_EQ(ids("?tag.env=prod&tag.dc=y"), V{});
  EXPECT_EQ(ids("?category=gitops"), (V{push}));
  EXPECT_EQ(ids("?source=other"), (V{info}));
  EXPECT_EQ(ids("?correlation_id=req-1"), (V{fatal}));
  // The minimum is inclusive upwards: the critical event passes an error threshold, while the two
  // info events do not.
  EXPECT_EQ(ids("?min_severity=error"), (V{fatal}));
  EXPECT_EQ(ids("?until=2025-01-01T00:00:00Z"), (V{fatal}));

  auto page = call("GET", "/api/v1/events?limit=2");
  auto j = ParseJSON(page.body);
  ASSERT_TRUE(j);
  // The cursor is the id of the last event on the page. With three events and a limit of 2 that is
  // the second one, and the next request starts after it, returning just the third.
  EXPECT_EQ((*j)["next_cursor"], info);
  EXPECT_EQ(ids("?limit=2&cursor=" + info), (V{push}));

  auto stats = call("GET", "/api/v1/events/stats");
  EXPECT_EQ(stats.body,
            "{\"by_type\":{\"agent.connect\":2},\"by_severity\":{\"critical\":1,\"info\":2},"
            "\"total\":3}\n")
      << "the gitops type counts in total only";
  // The bound drops the 2024 event, so agent.connect falls from 2 to 1, the total from 3 to 2, and
  // critical disappears instead of showing 0.
  EXPECT_EQ(call("GET", "/api/v1/events/stats?since=2025-01-01T00:00:00Z").body,
            "{\"by_type\":{\"agent.connect\":1},\"by_severity\":{\"info\":2},\"total\":2}\n");
  EXPECT_TRUE(
      call("GET", "/api/v1/events/stats?since=x").body.starts_with("{\"error\":\"invalid since: "));

  auto missing = call("GET", "/api/v1/events/0193c0de-0000-7000-8000-000000000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"state: not found\"}\n");
}

TEST_F(RESTTest, PublishRefusesBadBodies) {
  struct Case {
    std::string body;
    std::string want;  // the error text, or its start when it ends in "..."
  };
  // The rows go from bodies that can't be decoded, through missing required fields, to events that
  // decode but fail validation. The first row shows that a client cannot choose the id: it is an
  // unknown field, not an ignored one.
  const Case cases[] = {
      {R"({"id":"x","type":"agent.connect","source":"me"})",
       "decode body: json: unknown field \"id\""},
      {"[1]", "decode body: ..."},
      {"", "decode body: ..."},
      {R"({"type":7,"source":"me"})", "decode body: ..."},
      {R"({"type":"agent.connect","source":"me","tags":{"a":1}})", "decode body: ..."},
      {R"({"type":"agent.connect","source":"me","time":"noon"})", "decode body: ..."},
      {R"({"source":"me"})", "type is required"},
      {R"({"type":"agent.connect"})", "source is required"},
      {R"({"type":"nothing.here","source":"me"})", "events: invalid event: ..."},
      {R"({"type":"agent.connect","source":"me","severity":"loud"})",
       "events: invalid event: unknown severity \"loud\""},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/v1/events", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    // Parsing the body undoes the JSON escapes, so the table can hold the plain text with ordinary
    // quotes.
    auto j = ParseJSON(a.body);
    ASSERT_TRUE(j) << a.body;
    const std::string text = (*j)["error"];
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << c.body << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.body;
    }
  }
  EXPECT_EQ(call("GET", "/api/v1/events").body, "{\"events\":[]}\n") << "nothing was stored";
}

// The bus's payload limit (the broker's 1 MiB by default) holds for the
// whole message the publisher sends: past it the event is refused with 413
// naming the limit, and nothing of it is stored, so a retry stores nothing
// either. An event within it is stored once.
TEST_F(RESTTest, AnEventPastTheBusLimitIsRefusedBeforeItIsStored) {
  // The blob is 2 << 20 = 2097152 bytes, already twice the limit of 1048576 before the other
  // fields are added.
  const std::string big =
      R"({"type":"system.big","source":"me","data":{"blob":")" + std::string(2 << 20, 'x') + "\"}}";
  // The second round is the retry, which must be refused in the same way as the first.
  for (int i = 0; i < 2; ++i) {
    auto a = call("POST", "/api/v1/events", big);
    EXPECT_EQ(a.status, 413) << a.body.substr(0, 200);
    auto j = ParseJSON(a.body);
    ASSERT_TRUE(j) << a.body.substr(0, 200);
    const std::string text = (*j)["error"];
    // Only the start and the end of the text are fixed. The size between them covers the whole
    // message, not just the blob, so it isn't spelled out here.
    EXPECT_TRUE(text.starts_with("events: event too large: the message is ")) << text;
    EXPECT_TRUE(text.ends_with(" bytes, the bus takes at most 1048576")) << text;
  }
  auto none = ParseJSON(call("GET", "/api/v1/events").body);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["events"].size(), 0u) << "nothing was stored";

  // 900 << 10 = 921600 bytes leaves 126976 bytes below the limit for the rest of the message.
  const std::string id = publish(R"({"type":"system.fits","source":"me","data":{"blob":")" +
                                 std::string(900 << 10, 'x') + "\"}}");
  auto listed = ParseJSON(call("GET", "/api/v1/events").body);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["events"].size(), 1u);
  EXPECT_EQ((*listed)["events"][0]["id"], id);
}

TEST_F(RESTTest, AbsentPartsAnswer503AndTheTypesStillWork) {
  // Without a publisher only posting is refused; the store still answers reads.
  mount(Borrow(db_.events.get()), nullptr);
  auto post = call("POST", "/api/v1/events", R"({"type":"agent.connect","source":"me"})");
  EXPECT_EQ(post.status, 503);
  EXPECT_EQ(post.body, "{\"error\":\"events publisher disabled\"}\n");
  EXPECT_EQ(call("GET", "/api/v1/events").status, 200);

  mount(nullptr, nullptr);
  // All three paths need the store, and "x" gives 503 instead of 404 because the missing store is
  // noticed before any lookup.
  for (std::string path : {"/api/v1/events", "/api/v1/events/stats", "/api/v1/events/x"}) {
    auto a = call("GET", path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, "{\"error\":\"events disabled\"}\n") << path;
  }
  EXPECT_EQ(call("GET", "/api/v1/events/types").status, 200);

  // A publisher that was stopped.
  ASSERT_TRUE(publisher_->Stop(Context::Background()));
  // This publisher is present but stopped, so the 503 carries the publisher's own error instead of
  // the "disabled" text used for a null one.
  mount(Borrow(db_.events.get()), publisher_);
  auto stopped = call("POST", "/api/v1/events", R"({"type":"agent.connect","source":"me"})");
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, "{\"error\":\"events: publisher not started\"}\n");
}

TEST(RESTErrorMappingTest, StatusesByIdentityFirstMatchWins) {
  struct Case {
    Error err;
    int want;
  };
  // The match is on the sentinel inside the error, so wrapping it or formatting it into a longer
  // message keeps the status. In the joined case the buffer error (429) stands first, yet 404
  // wins: the order of the mapping decides, not the order within the join.
  const Case cases[] = {
      {Wrap(Error(state::kErrNotFound), "state: GetEvent"), 404},
      {Error(kErrEventNotFound), 404},
      {Wrap(Error(kErrInvalidEvent), "x"), 400},
      {Error(kErrInvalidFilter), 400},
      {Error(kErrPublisherNotStarted), 503},
      {Error(kErrSubscriberNotStarted), 503},
      {Error(kErrPublisherBufferFull), 429},
      {Errorf("{}: 2000000 bytes", kErrEventTooLarge), 413},
      {Wrap(Error(state::kErrDuplicateRecord), "state: CreateEvent"), 409},
      {Error("events: invalid event"), 500},  // the same text is not the sentinel
      {Join({Error(kErrPublisherBufferFull), Error(state::kErrNotFound)}), 404},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPStatusOf(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace qmhub::events
