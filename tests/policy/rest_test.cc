// The policy REST resource through its router, over a filled registry and
// the SQLite audit store: bodies, pages, evaluations and their audit
// entries, the audit log and violation list, reports, and 503 answers.

#include "policy/rest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api_fixtures.h"
#include "http/http.h"
#include "http/request_testing.h"
#include "kit/json_value.h"

namespace qmhub::policy {
namespace {

using testing::codedPolicy;

// Holds by value the parts of a response that the tests compare, so an Answer can be kept and
// checked after the response it came from is gone.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string allow;
};

// Mounting is lazy. A test first fills the registry or the store and then sends requests, and the
// first request mounts the default handler. A test that wants other collaborators must call the
// three-argument mount itself before its first call.
class PolicyRESTTest : public testing::PolicyAPIFixture {
 protected:
  // Replaces router and handler together, so a test may mount twice: the emptied router drops the
  // routes of the earlier handler before the new one registers its own. The ASSERT inside returns
  // from this function only, so after a failed registration the calling test runs on.
  void mount(std::shared_ptr<Engine> engine, std::shared_ptr<ReportGenerator> reports,
             std::shared_ptr<audit::AuditStore> log) {
    router_ = http::Router();
    handler_ = std::make_unique<Handler>(std::move(engine), std::move(reports), std::move(log),
                                         auditor_);
    ASSERT_TRUE(handler_->Register(router_));
  }
  // Uses the engine, report generator and store of the base fixture, so each collaborator is
  // present.
  void mount() { mount(engine_, reports_, store_); }

  Answer call(std::string method, std::string target, std::string body = "") {
    // A null handler_ means nothing has been mounted yet. A handler mounted earlier by the test,
    // even one with null collaborators, is kept.
    if (!handler_) mount();
    const http::Response res =
        http::testing::Serve(router_, std::move(method), std::move(target), std::move(body));
    return {res.status, res.body, res.headers.Get("Content-Type"), res.headers.Get("Allow")};
  }

  // A body that is not JSON fails the test without stopping it and yields a null value. Callers
  // keep the result in a non-const variable because operator[] on a missing key then inserts null
  // instead of being undefined, so a missing list reads as an empty loop.
  nlohmann::ordered_json doc(const Answer& a) {
    auto j = ParseJSON(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : nlohmann::ordered_json();
  }

  // Builds the expected error body with JsonWriter, so quotes inside the text are escaped and the
  // test can write the message plainly. For example, err("x") gives {"error":"x"} followed by the
  // newline that ends the body.
  static std::string err(std::string_view text) {
    JsonWriter w;
    w.BeginObject().Member("error", text).EndObject();
    return w.Take() + "\n";
  }

  http::Router router_;
  // Stays null until the first mount, which is how call knows that it still has to mount.
  std::unique_ptr<Handler> handler_;
};

TEST_F(PolicyRESTTest, EmptyCatalogueAndMethods) {
  Answer a = call("GET", "/api/v1/policies");
  EXPECT_EQ(a.status, 200);
  // An empty catalogue answers with an empty array, not null, and without a next_page_token
  // member.
  EXPECT_EQ(a.body, "{\"policies\":[],\"total_count\":0}\n");
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(call("GET", "/api/v1/policy-sets").body, "{\"policy_sets\":[],\"total_count\":0}\n");
  EXPECT_EQ(call("HEAD", "/api/v1/policies").status, 200);
  Answer put = call("PUT", "/api/v1/policies");
  EXPECT_EQ(put.status, 405);
  // Only the presence of the Allow header is checked, so adding a method to this route does not
  // break the test.
  EXPECT_FALSE(put.allow.empty());
  Answer missing = call("GET", "/api/v1/policies/p1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, err("policy: not found: policy \"p1\""));
  EXPECT_EQ(call("GET", "/api/v1/policy-sets/s1").body,
            err("policy: not found: policy set \"s1\""));
}

TEST_F(PolicyRESTTest, PageBounds) {
  // Seven policies make two full pages of three and a last page of one. The single-digit names
  // sort the same way as text and as numbers, so the expected order is plain; a p10 would come
  // before p2 in text order.
  for (int i = 1; i <= 7; ++i) add(codedPolicy("p" + std::to_string(i), "allow"));
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> ids;
    std::string next;
    std::string error;
  };
  // The token is an offset into the list: size 3 with token 3 skips p1 to p3, returns p4 to p6 and
  // hands out 6, while token 6 leaves only p7 and hands out nothing. An offset past the end is an
  // empty page, not an error. The +3 case shows only that the sign is accepted, since one policy
  // is left at that offset anyway. In the last case both values are bad and the size is the one
  // reported.
  const Case cases[] = {
      {"page_size=3", 200, {"p1", "p2", "p3"}, "3", ""},
      {"page_size=3&page_token=3", 200, {"p4", "p5", "p6"}, "6", ""},
      {"page_size=+3&page_token=6", 200, {"p7"}, "", ""},
      {"page_token=100", 200, {}, "", ""},
      {"page_size=1000", 200, {"p1", "p2", "p3", "p4", "p5", "p6", "p7"}, "", ""},
      {"page_size=0", 400, {}, "", "page_size must be a positive integer"},
      {"page_size=abc", 400, {}, "", "page_size must be a positive integer"},
      {"page_token=x", 400, {}, "", "page_token must be a non-negative offset"},
      {"page_token=-1", 400, {}, "", "page_token must be a non-negative offset"},
      {"page_size=-2&page_token=x", 400, {}, "", "page_size must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = call("GET", "/api/v1/policies?" + c.query);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.body, err(c.error));
      continue;
    }
    auto j = doc(a);
    std::vector<std::string> ids;
    for (const auto& p : j["policies"]) ids.push_back(p["id"]);
    EXPECT_EQ(ids, c.ids);
    // The default makes a missing token and an empty one look alike here, so the next check also
    // requires that the member is left out on the last page.
    EXPECT_EQ(j.value("next_page_token", ""), c.next);
    EXPECT_EQ(j.contains("next_page_token"), !c.next.empty());
    // The total counts the whole catalogue, not the page, and stays 7 even for the offset past the
    // end.
    EXPECT_EQ(j["total_count"], 7);
  }
}

TEST_F(PolicyRESTTest, EvaluateBodies) {
  // This policy must exist so that the cases naming it can only fail on their bad input, not on
  // the look-up.
  add(codedPolicy("deny-all", "deny"));
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: only the status and its prefix matter
  };
  const std::string one = "exactly one of policy_id or policy_set_id is required";
  // A JSON null counts as an empty object, and text after the first complete object is ignored, so
  // the junk case gets as far as the look-up. Ids are not trimmed: two spaces count as a given id,
  // which clashes with a set id beside it, and alone they are looked up and quoted back in the
  // 404.
  const Case cases[] = {
      {"{}", 400, one},
      {"null", 400, one},
      {R"({"policy_id":"a","policy_set_id":"b"})", 400, one},
      {R"({"policy_id":"  ","policy_set_id":"b"})", 400, one},
      {R"({"policy_id":"x"})", 404, "policy: not found: policy \"x\""},
      {R"({"policy_id":"x"} junk)", 404, "policy: not found: policy \"x\""},
      {R"({"policy_id":"  "})", 404, "policy: not found: policy \"  \""},
      {"", 400, "invalid JSON body: json: unexpected end of JSON input"},
      {"{", 400, "invalid JSON body: json: unexpected end of JSON input"},
      {"[1]", 400, "invalid JSON body: json: cannot unmarshal array into object"},
      {R"({"policy_id":7})", 400, ""},
      {R"({"policy_id":"deny-all","input":{"timestamp":"yesterday"}})", 400, ""},
      {R"({"policy_id":"deny-all","input":{"resource":[1]}})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/api/v1/policies/evaluate", c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, err(c.error));
    } else {
      EXPECT_TRUE(a.body.starts_with("{\"error\":\"invalid JSON body: ")) << a.body;
    }
  }
  // A refused request must leave no trace, neither in the auditor's own list nor in the store.
  EXPECT_TRUE(auditor_->Entries().empty());
  EXPECT_EQ(stored("policy.evaluate"), 0);
}

TEST_F(PolicyRESTTest, EvaluateAuditsEachReturnedResult) {
  // The code text picks the outcome of the test evaluator: allow and deny give a result, while
  // fail makes the evaluation itself break.
  add(codedPolicy("a", "allow"));
  add(codedPolicy("d", "deny"));
  add(codedPolicy("f", "fail"));
  add(testSet("mixed", {"a", "d"}));
  // The working member comes first, so its result already exists when the second one breaks. That
  // is what makes the audit check on this set meaningful.
  add(testSet("failing", {"a", "f"}));
  // The only member denies, so an answer of allowed_all true can come only from the set being
  // skipped, not from evaluating it.
  PolicySet off = testSet("off", {"d"});
  off.Enabled = false;
  add(off);

  Answer a = call("POST", "/api/v1/policies/evaluate",
                  R"({"policy_id":"d","input":{"user":"alice","action":"deploy",)"
                  R"("resource":{"replicas":3},"timestamp":"2024-05-01T00:00:00.5Z"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The whole body is compared, which pins member order and number formats as well as values. The
  // evaluated_at value repeats the timestamp of the input, with the half second written as .5 and
  // no padding zeros.
  EXPECT_EQ(a.body,
            "{\"result\":{\"policy_id\":\"d\",\"policy_name\":\"name of d\",\"allowed\":false,"
            "\"violations\":[{\"rule\":\"r1\",\"message\":\"denied\",\"severity\":\"high\"}],"
            "\"message\":\"alice\",\"duration_ns\":1500,"
            "\"evaluated_at\":\"2024-05-01T00:00:00.5Z\"}}\n");
  auto entries = auditor_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "policy.evaluate");
  EXPECT_EQ(entries[0].User, "alice");
  EXPECT_EQ(entries[0].PolicyType, audit::kPolicyTypeBuiltin);
  EXPECT_EQ(stored("policy.evaluate"), 1);

  Answer disabled = call("POST", "/api/v1/policies/evaluate", R"({"policy_set_id":"off"})");
  EXPECT_EQ(disabled.status, 200);
  // With nothing evaluated the results member is left out altogether, and the entry count below
  // stays at 1.
  EXPECT_EQ(disabled.body, "{\"allowed_all\":true}\n");
  EXPECT_EQ(auditor_->Entries().size(), 1u);

  Answer failing = call("POST", "/api/v1/policies/evaluate", R"({"policy_set_id":"failing"})");
  EXPECT_EQ(failing.status, 500);
  EXPECT_EQ(failing.body,
            err("policy set \"failing\": member \"f\": evaluator broke"));
  EXPECT_EQ(auditor_->Entries().size(), 1u) << "not even the first member is audited";

  Answer mixed = call("POST", "/api/v1/policies/evaluate",
                      R"({"policy_set_id":"mixed","input":{"user":"bob"}})");
  ASSERT_EQ(mixed.status, 200);
  auto j = doc(mixed);
  EXPECT_EQ(j["allowed_all"], false);
  ASSERT_EQ(j["results"].size(), 2u);
  // The earlier variable is a copy, so the list has to be fetched again. It now holds three
  // entries: the single evaluation of d from the start, then one for each member of the mixed set
  // in member order, a before d.
  entries = auditor_->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].PolicyID, "a");
  EXPECT_EQ(entries[2].PolicyID, "d");
  EXPECT_EQ(entries[2].User, "bob");

  // A disabled policy is a conflict.
  add(codedPolicy("quiet", "allow", false));
  EXPECT_EQ(call("POST", "/api/v1/policies/evaluate", R"({"policy_id":"quiet"})").status, 409);
}

TEST_F(PolicyRESTTest, AuditLogAndViolations) {
  // The four entries are allowed, denied, allowed and denied, in that order; the last two share an
  // action and only the last is critical. Each filter below therefore has a known answer.
  auto first = record(true);
  record(false);
  record(true, "command.finished");
  auto last = record(false, "command.finished", audit::kSeverityCritical);

  // Fetches a list and keeps only the ids, in the order of the answer, so that order and filtering
  // can be compared directly.
  auto ids = [&](const std::string& target) {
    Answer a = call("GET", target);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    auto j = doc(a);
    for (const auto& e : j["entries"]) out.push_back(e["id"]);
    return out;
  };
  auto all = ids("/api/v1/policies/audit");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.front(), first.ID);
  // Upper-case TRUE is neither an error nor a request for descending order, so the oldest entry
  // still comes first. The severity name below is treated more loosely: a leading space and upper
  // case are both accepted.
  EXPECT_EQ(ids("/api/v1/policies/audit?desc=TRUE").front(), first.ID);
  EXPECT_EQ(ids("/api/v1/policies/audit?desc=true").front(), last.ID);
  EXPECT_EQ(ids("/api/v1/policies/audit?min_severity= CRITICAL"),
            std::vector<std::string>{last.ID});

  // Two entries have this action, but one of them was allowed, so the violation list must combine
  // its own condition with the caller's filter and return one.
  Answer v = call("GET", "/api/v1/policies/violations?action=command.finished");
  ASSERT_EQ(v.status, 200);
  auto vj = doc(v);
  ASSERT_EQ(vj["entries"].size(), 1u);
  EXPECT_EQ(vj["entries"][0]["allowed"], false);
  EXPECT_EQ(ids("/api/v1/policies/violations").size(), 2u);
  Answer page = call("GET", "/api/v1/policies/audit?limit=2");
  // The cursor is the id of the last entry on the page, not of the first one on the next: with
  // limit 2 the page holds all[0] and all[1], and the cursor is all[1].
  EXPECT_EQ(doc(page)["next_cursor"], all[1]);

  struct Case {
    std::string query, error;
  };
  // Cases with two bad values fix which one is reported: since comes before limit, and the
  // severity before since. The last case shows that equal bounds are refused, because since must
  // lie strictly before until.
  const Case bad[] = {
      {"limit=-1", "limit must be a non-negative integer"},
      {"limit=two", "limit must be a non-negative integer"},
      {"since=yesterday&limit=-1", "since must be RFC3339"},
      {"until=noon", "until must be RFC3339"},
      {"min_severity=urgent&since=x", "audit: invalid audit entry: unknown severity \"urgent\""},
      {"since=2024-01-01T00:00:00Z&until=2024-01-01T00:00:00Z",
       "audit: invalid audit entry: Since (2024-01-01 00:00:00 +0000 UTC) must be before Until "
       "(2024-01-01 00:00:00 +0000 UTC)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.query);
    Answer a = call("GET", "/api/v1/policies/audit?" + c.query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(doc(a)["error"], c.error);
  }
}

TEST_F(PolicyRESTTest, ComplianceReport) {
  // One allowed and one denied entry give a compliance rate of 1/2, the 0.5 expected below.
  record(true);
  record(false);
  struct Case {
    std::string query;
    int status;
  };
  // A negative top_n and a zero bucket_interval are accepted, and a leading space in the framework
  // name is ignored. The empty query fails because since is required.
  const Case cases[] = {
      {"since=2024-01-01T00:00:00Z&top_n=-5", 200},
      {"since=2024-01-01T00:00:00Z&framework= HIPAA&bucket_interval=0", 200},
      {"", 400},
      {"since=2024-01-01T00:00:00Z&bucket_interval=abc", 400},
      {"since=2024-01-01T00:00:00Z&framework=nonsense", 400},
      {"since=2024-01-01T00:00:00Z&top_n=1.5", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(call("GET", "/api/v1/policies/compliance?" + c.query).status, c.status);
  }
  auto j = doc(call("GET", "/api/v1/policies/compliance?since=2024-01-01T00:00:00Z"));
  EXPECT_EQ(j["total_evaluations"], 2);
  EXPECT_EQ(j["compliance_rate"], 0.5);
  // Only severities that occur are listed, with no zero counts for the others, and the allowed
  // entry adds nothing.
  EXPECT_EQ(j["violations_by_severity"].dump(), R"({"low":1})");
  EXPECT_EQ(j["period_start"], "2024-01-01T00:00:00Z");
  // The query asks for no bucket_interval, so the trend is left out rather than sent empty.
  EXPECT_FALSE(j.contains("trend"));
  EXPECT_EQ(doc(call("GET", "/api/v1/policies/compliance"))["error"],
            "policy: invalid policy: ReportQuery.Since is required");
  EXPECT_NE(doc(call("GET",
                     "/api/v1/policies/compliance?since=2024-01-01T00:00:00Z&bucket_interval=x"))
                    ["error"]
                        .get<std::string>()
                        .find("24h"),
            std::string::npos);
  // This query also lacks since, yet the framework is what gets reported, so the name is checked
  // before the required start time.
  EXPECT_TRUE(doc(call("GET", "/api/v1/policies/compliance?framework=nonsense"))["error"]
                  .get<std::string>()
                  .starts_with("policy: invalid policy: unknown framework \"nonsense\""));
}

TEST_F(PolicyRESTTest, PolicyBodies) {
  // Collects the values that are easy to encode wrongly: markup characters, metadata keys given
  // out of order and a fractional second.
  Policy p = codedPolicy("odd", "allow");
  p.Name = "<b>bold</b> & more";
  p.Tags = Tags{"t1"};
  p.Metadata = Metadata{{"z", "1"}, {"a", "2"}};
  // The duration counts nanoseconds, so 120000000 is 0.12 s, printed below as .12 without trailing
  // zeros.
  p.UpdatedAt = Time::Date(2024, 5, 1, 12, 0, 0) + qmhub::Duration{120000000};
  add(p);
  PolicySet s = testSet("s", {"odd"});
  s.EnforcementOverride = audit::kEnforcementModeWarn;
  add(s);
  EXPECT_EQ(call("GET", "/api/v1/policies/odd").body,
            "{\"id\":\"odd\",\"name\":\"\\u003cb\\u003ebold\\u003c/b\\u003e \\u0026 more\","
            "\"type\":\"builtin\",\"category\":\"security\",\"severity\":\"medium\","
            "\"enforcement_mode\":\"enforce\",\"code\":\"allow\",\"enabled\":true,"
            "\"tags\":[\"t1\"],\"metadata\":{\"a\":\"2\",\"z\":\"1\"},"
            "\"created_at\":\"0001-01-01T00:00:00Z\","
            "\"updated_at\":\"2024-05-01T12:00:00.12Z\"}\n");
  EXPECT_EQ(call("GET", "/api/v1/policy-sets/s").body,
            "{\"id\":\"s\",\"name\":\"set s\",\"policy_ids\":[\"odd\"],"
            "\"enforcement_override\":\"warn\",\"enabled\":true,"
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}\n");

  // The registry refuses such values; the body still names them.
  p.Severity = audit::Severity(9);
  p.EnforcementMode = audit::EnforcementMode(5);
  JsonWriter w;
  writePolicyDTO(w, p);
  const std::string body = w.Take();
  EXPECT_NE(body.find("\"severity\":\"severity(9)\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"enforcement_mode\":\"enforcement_mode(5)\""), std::string::npos);
}

TEST_F(PolicyRESTTest, AbsentCollaboratorsAnswer503) {
  record(false);
  // Only the store is given, so routes that need the engine or the report generator must refuse
  // while the audit and violation lists go on answering 200.
  mount(nullptr, nullptr, store_);
  const std::string no_engine = err("policy engine not configured");
  for (auto [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
           {"POST", "/api/v1/policies/evaluate"},
           {"GET", "/api/v1/policies/p1"},
           {"GET", "/api/v1/policies"},
           {"GET", "/api/v1/policy-sets/s1"},
           {"GET", "/api/v1/policy-sets"}}) {
    SCOPED_TRACE(path);
    // The body is broken JSON and the ids do not exist, so a 503 instead of a 400 or 404 proves
    // that the missing engine is noticed before the request is looked at.
    Answer a = call(method, path, "{not read");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, no_engine);
  }
  Answer report = call("GET", "/api/v1/policies/compliance?since=nonsense");
  EXPECT_EQ(report.status, 503);
  EXPECT_EQ(report.body, err("report generator not configured"));
  EXPECT_EQ(call("GET", "/api/v1/policies/audit").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/policies/violations").status, 200);

  // Mounts again in the same test, now with only the store missing. The negative limit would be a
  // 400 if a store were present, so the 503 shows that the store is checked first.
  mount(engine_, reports_, nullptr);
  Answer v = call("GET", "/api/v1/policies/violations?limit=-1");
  EXPECT_EQ(v.status, 503);
  EXPECT_EQ(v.body, err("audit store not configured"));
  EXPECT_EQ(call("GET", "/api/v1/policies/audit").body, err("audit store not configured"));
}

}  // namespace
}  // namespace qmhub::policy
