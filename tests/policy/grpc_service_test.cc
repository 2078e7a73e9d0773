// The PolicyService over a real listener: collaborator checks, evaluations
// and their audit entries, catalogue pages, the violation list and the audit
// log over the SQLite audit store, compliance reports, and the conversions.

#include "policy/grpc_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api_fixtures.h"
#include "quillmar/hub/v1/policy.grpc.pb.h"

namespace qmhub::policy {
namespace {

namespace v1 = quillmar::hub::v1;
using testing::codedPolicy;
using Stub = v1::PolicyService::Stub;

// Each test first fills the engine_, auditor_ and store_ that come from the base fixture, then
// calls Serve, which puts the service on a local port, and last sends real RPCs through Call.
// server_ and stub_ belong together: a new Serve replaces both, so a stub never outlives the setup
// it was made for.
class PolicyServiceTest : public testing::PolicyAPIFixture {
 protected:
  // The server goes down before the base fixture does, because its service table was built from
  // engine_, reports_, store_ and auditor_. A test that never called Serve has no server_, hence
  // the check.
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(5));
    PolicyAPIFixture::TearDown();
  }

  // An empty optional leaves the policy table unset, so the service is not registered at all,
  // while a default PolicyGRPCServer registers it with nothing behind it. The assertions leave
  // this function only, not the calling test, which then goes on with whatever stub_ it had.
  void Serve(std::optional<PolicyGRPCServer> s) {
    // A second Serve in the same test stops the earlier listener before its replacement is built.
    if (server_) server_->Stop(std::chrono::seconds(5));
    grpcserver::ServerOptions so;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The number is
    // known only once the server listens, which is why Port() is read after Start.
    so.listen_addr = "127.0.0.1:0";
    auto server = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(server) << testing::errText(server);
    server_ = std::move(*server);
    grpcserver::APIServices services;
    if (s) services.policy = NewPolicyServiceTable(std::move(*s));
    // Services are registered before Start, since a gRPC server takes its services before it
    // begins to serve.
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)));
    ASSERT_TRUE(server_->Start());
    stub_ = v1::PolicyService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  // The full setup: store_ is what the violation list and the audit log read, while auditor_
  // collects the entries that evaluations write. Policies are added before this call in the tests
  // here.
  void Serve() {
    Serve(PolicyGRPCServer{
        .Engine = engine_, .Reports = reports_, .AuditLog = store_, .Auditor = auditor_});
  }

  // Req and Resp are deduced from the stub method passed in, so one helper serves each unary RPC
  // and a mismatched request type does not compile.
  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req, Resp* resp) {
    // A ClientContext is good for one call only, so each call makes its own.
    grpc::ClientContext ctx;
    // With a deadline, a handler that hangs turns into a DEADLINE_EXCEEDED status instead of
    // blocking the test run.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ((*stub_).*rpc)(&ctx, req, resp);
  }

  // Joins code and message so that one comparison covers both and a failure prints both, as in "5
  // policy: not found: policy "x"" for NOT_FOUND.
  static std::string statusText(const grpc::Status& st) {
    return std::to_string(st.error_code()) + " " + st.error_message();
  }

  // Fetches one page of policies and returns their ids. After a failed call next and total are
  // still written, from the response as it stands.
  std::vector<std::string> pageIDs(int32_t size, std::string token, std::string* next,
                                   int32_t* total) {
    v1::ListPoliciesRequest req;
    req.set_page_size(size);
    req.set_page_token(token);
    v1::ListPoliciesResponse resp;
    auto st = Call(&Stub::ListPolicies, req, &resp);
    // A fatal assertion needs a function returning void, so this one only records the failure and
    // goes on.
    EXPECT_TRUE(st.ok()) << statusText(st);
    std::vector<std::string> ids;
    for (const auto& p : resp.policies()) ids.push_back(p.id());
    *next = resp.next_page_token();
    *total = resp.total_count();
    return ids;
  }

  // Null until the first Serve, which TearDown and Serve itself both check.
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<Stub> stub_;
};

// Gives the numeric prefix that statusText writes, for example "14" for UNAVAILABLE, so expected
// texts can be put together from the named code.
std::string code(grpc::StatusCode c) { return std::to_string(c); }

TEST_F(PolicyServiceTest, AbsentCollaboratorsAndUnbuiltMethods) {
  // The service is registered but has no collaborators, so the answers below come from the
  // methods' own checks.
  Serve(PolicyGRPCServer{});
  struct Case {
    std::string name;
    grpc::Status st;
    grpc::StatusCode code;
    std::string text;
  };
  v1::EvaluatePolicyResponse e;
  v1::EvaluatePolicySetResponse es;
  v1::GetPolicyResponse g;
  v1::ListPoliciesResponse l;
  v1::GetPolicySetResponse gs;
  v1::ListPolicySetsResponse ls;
  v1::ListViolationsResponse v;
  v1::GetAuditLogResponse a;
  v1::GetComplianceReportResponse r;
  v1::CreatePolicyResponse c;
  v1::UpdatePolicyResponse u;
  v1::DeletePolicyResponse d;
  // A request with content shows that the UNIMPLEMENTED answer does not depend on an empty
  // message.
  v1::CreatePolicyRequest create;
  create.mutable_policy()->set_id("p1");
  // The calls run while this array is built; the loop below only compares. The evaluation requests
  // are empty on purpose: the answer is UNAVAILABLE and not "policy_id is required", so the engine
  // check comes before the argument check.
  const Case cases[] = {
      {"EvaluatePolicy", Call(&Stub::EvaluatePolicy, v1::EvaluatePolicyRequest(), &e),
       grpc::UNAVAILABLE, "policy engine not configured"},
      {"EvaluatePolicySet", Call(&Stub::EvaluatePolicySet, v1::EvaluatePolicySetRequest(), &es),
       grpc::UNAVAILABLE, "policy engine not configured"},
      {"GetPolicy", Call(&Stub::GetPolicy, v1::GetPolicyRequest(), &g), grpc::UNAVAILABLE,
       "policy engine not configured"},
      {"ListPolicies", Call(&Stub::ListPolicies, v1::ListPoliciesRequest(), &l),
       grpc::UNAVAILABLE, "policy engine not configured"},
      {"GetPolicySet", Call(&Stub::GetPolicySet, v1::GetPolicySetRequest(), &gs),
       grpc::UNAVAILABLE, "policy engine not configured"},
      {"ListPolicySets", Call(&Stub::ListPolicySets, v1::ListPolicySetsRequest(), &ls),
       grpc::UNAVAILABLE, "policy engine not configured"},
      {"ListViolations", Call(&Stub::ListViolations, v1::ListViolationsRequest(), &v),
       grpc::UNAVAILABLE, "audit store not configured"},
      {"GetAuditLog", Call(&Stub::GetAuditLog, v1::GetAuditLogRequest(), &a), grpc::UNAVAILABLE,
       "audit store not configured"},
      {"GetComplianceReport",
       Call(&Stub::GetComplianceReport, v1::GetComplianceReportRequest(), &r), grpc::UNAVAILABLE,
       "report generator not configured"},
      {"CreatePolicy", Call(&Stub::CreatePolicy, create, &c), grpc::UNIMPLEMENTED,
       "method CreatePolicy not implemented"},
      {"UpdatePolicy", Call(&Stub::UpdatePolicy, v1::UpdatePolicyRequest(), &u),
       grpc::UNIMPLEMENTED, "method UpdatePolicy not implemented"},
      {"DeletePolicy", Call(&Stub::DeletePolicy, v1::DeletePolicyRequest(), &d),
       grpc::UNIMPLEMENTED, "method DeletePolicy not implemented"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(statusText(cs.st), code(cs.code) + " " + cs.text);
  }

  // Without a table the service is not there at all.
  Serve(std::nullopt);
  // The code is UNIMPLEMENTED here too, as for CreatePolicy above. Only the text tells a service
  // that is not registered from a method that is not built.
  auto st = Call(&Stub::ListPolicies, v1::ListPoliciesRequest(), &l);
  EXPECT_EQ(statusText(st),
            code(grpc::UNIMPLEMENTED) + " unknown service quillmar.hub.v1.PolicyService");
}

// A 100 KB id is quoted cut to its first 256 bytes and its length, so the
// answer stays small whatever the caller sent.
TEST_F(PolicyServiceTest, LongIdsAreCutInTheAnswer) {
  Serve();
  const std::string id(100000, 'p');
  // The closing quote stands after the 256 kept bytes, and the count is that of the whole id, not
  // of the part shown.
  const std::string cut = "\"" + std::string(256, 'p') + "\"... (100000 bytes)";
  v1::EvaluatePolicyRequest ev;
  ev.set_policy_id(id);
  v1::EvaluatePolicyResponse evr;
  EXPECT_EQ(statusText(Call(&Stub::EvaluatePolicy, ev, &evr)),
            code(grpc::NOT_FOUND) + " policy: not found: policy " + cut);
  // The set lookup writes its own message, so the cut is checked on that path as well.
  v1::GetPolicySetRequest gs;
  gs.set_id(id);
  v1::GetPolicySetResponse gsr;
  EXPECT_EQ(statusText(Call(&Stub::GetPolicySet, gs, &gsr)),
            code(grpc::NOT_FOUND) + " policy: not found: policy set " + cut);
}

TEST_F(PolicyServiceTest, EvaluatePolicy) {
  add(codedPolicy("deny-all", "deny"));
  // The third argument turns the policy off. It exists but may not be evaluated, which gives
  // FAILED_PRECONDITION below rather than NOT_FOUND.
  add(codedPolicy("off", "allow", false));
  add(codedPolicy("broken", "fail"));
  Serve();
  v1::EvaluatePolicyResponse resp;

  v1::EvaluatePolicyRequest req;
  // An empty id is refused before any lookup. GetPolicySet differs: there an empty id is looked up
  // and ends as NOT_FOUND.
  EXPECT_EQ(statusText(Call(&Stub::EvaluatePolicy, req, &resp)),
            code(grpc::INVALID_ARGUMENT) + " policy_id is required");
  req.set_policy_id("x");
  EXPECT_EQ(statusText(Call(&Stub::EvaluatePolicy, req, &resp)),
            code(grpc::NOT_FOUND) + " policy: not found: policy \"x\"");
  req.set_policy_id("off");
  EXPECT_EQ(Call(&Stub::EvaluatePolicy, req, &resp).error_code(), grpc::FAILED_PRECONDITION);
  req.set_policy_id("broken");
  EXPECT_EQ(statusText(Call(&Stub::EvaluatePolicy, req, &resp)),
            code(grpc::INTERNAL) + " evaluator broke");
  // Four failed calls precede this check: empty id, unknown id, disabled policy and failing
  // evaluator. The empty log also makes entries[0] further down the entry of the one successful
  // call.
  EXPECT_TRUE(auditor_->Entries().empty()) << "failed evaluations are not audited";

  req.set_policy_id("deny-all");
  auto* in = req.mutable_input();
  in->set_user("alice");
  in->set_action("deploy");
  (*in->mutable_resource()->mutable_fields())["replicas"].set_number_value(3);
  // 1714521600 is 2024-05-01T00:00:00Z. The 5 nanoseconds show that the time is carried at full
  // resolution and not cut to seconds.
  in->mutable_timestamp()->set_seconds(1714521600);
  in->mutable_timestamp()->set_nanos(5);
  auto st = Call(&Stub::EvaluatePolicy, req, &resp);
  ASSERT_TRUE(st.ok()) << statusText(st);
  const auto& r = resp.result();
  EXPECT_EQ(r.policy_id(), "deny-all");
  // A denial is a successful RPC: the status is OK and the verdict stands in the result.
  EXPECT_FALSE(r.allowed());
  ASSERT_EQ(r.violations_size(), 1);
  EXPECT_EQ(r.violations(0).severity(), "high");
  // The message equals the user set above, and evaluated_at equals the input's timestamp, so the
  // request's input did reach the evaluation.
  EXPECT_EQ(r.message(), "alice");
  EXPECT_EQ(r.duration_ns(), 1500);
  EXPECT_EQ(r.evaluated_at().seconds(), 1714521600);
  EXPECT_EQ(r.evaluated_at().nanos(), 5);

  // One evaluation leaves one entry, with the user from the input and the same high severity as
  // the violation in the result.
  auto entries = auditor_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "policy.evaluate");
  EXPECT_EQ(entries[0].PolicyID, "deny-all");
  EXPECT_EQ(entries[0].PolicyType, audit::kPolicyTypeBuiltin);
  EXPECT_EQ(entries[0].User, "alice");
  EXPECT_FALSE(entries[0].Allowed);
  EXPECT_EQ(entries[0].Severity, audit::kSeverityHigh);
}

TEST_F(PolicyServiceTest, EvaluatePolicySetAuditsEachResultInOrder) {
  add(codedPolicy("a", "allow"));
  add(codedPolicy("b", "allow"));
  add(codedPolicy("d", "deny"));
  add(codedPolicy("f", "fail"));
  // The members stand in reverse id order and reverse order of adding, so a result of b, a can
  // only come from the order of the set.
  add(testSet("allowing", {"b", "a"}));
  add(testSet("mixed", {"a", "d"}));
  add(testSet("failing", {"a", "f"}));
  PolicySet off = testSet("off", {"d"});
  // A disabled set is answered without evaluating its members: d would deny, yet allowed_all is
  // true and there are no results.
  off.Enabled = false;
  add(off);
  Serve();

  struct Case {
    std::string set;
    bool allowed_all;
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"allowing", true, {"b", "a"}},
      {"mixed", false, {"a", "d"}},
      {"off", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // The auditor keeps its entries across the cases, so those from this index on belong to the
    // current call.
    const size_t before = auditor_->Entries().size();
    v1::EvaluatePolicySetRequest req;
    req.set_policy_set_id(c.set);
    v1::EvaluatePolicySetResponse resp;
    auto st = Call(&Stub::EvaluatePolicySet, req, &resp);
    ASSERT_TRUE(st.ok()) << statusText(st);
    EXPECT_EQ(resp.allowed_all(), c.allowed_all);
    std::vector<std::string> got, audited;
    for (const auto& r : resp.results()) got.push_back(r.policy_id());
    auto entries = auditor_->Entries();
    for (size_t i = before; i < entries.size(); ++i) audited.push_back(entries[i].PolicyID);
    EXPECT_EQ(got, c.results);
    // The audit entries follow the results one for one and in the same order; for the disabled set
    // both are empty.
    EXPECT_EQ(audited, c.results);
  }

  const size_t before = auditor_->Entries().size();
  v1::EvaluatePolicySetRequest req;
  v1::EvaluatePolicySetResponse resp;
  EXPECT_EQ(statusText(Call(&Stub::EvaluatePolicySet, req, &resp)),
            code(grpc::INVALID_ARGUMENT) + " policy_set_id is required");
  // Member a allows before f fails. Its entry is still missing afterwards, so a partly evaluated
  // set leaves no trace in the audit log.
  req.set_policy_set_id("failing");
  EXPECT_EQ(Call(&Stub::EvaluatePolicySet, req, &resp).error_code(), grpc::INTERNAL);
  EXPECT_EQ(auditor_->Entries().size(), before) << "a failing set audits none of its members";
}

TEST_F(PolicyServiceTest, CataloguePages) {
  for (int i = 0; i < 120; ++i) {
    char id[8];
    // Padding to three digits makes text order equal number order, so p049 is the fiftieth policy
    // of a sorted catalogue.
    std::snprintf(id, sizeof id, "p%03d", i);
    add(codedPolicy(id, "allow"));
  }
  Serve();
  // One page request with the expected first and last id, length and next token. A token is an
  // offset written as text.
  struct Case {
    int32_t size;
    std::string token;
    std::string first, last;
    size_t count;
    std::string next;
  };
  // Sizes of 0 and below mean the default of 50: with token "50" the page holds p050 to p099 and
  // names "100" as next. An offset past the end, such as 500, gives an empty page and not an
  // error. The last page has an empty token.
  const Case cases[] = {
      {0, "", "p000", "p049", 50, "50"},
      {-3, "50", "p050", "p099", 50, "100"},
      {0, "100", "p100", "p119", 20, ""},
      {0, "500", "", "", 0, ""},
      {1000, "", "p000", "p119", 120, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + c.token);
    std::string next;
    int32_t total = 0;
    auto ids = pageIDs(c.size, c.token, &next, &total);
    // Fatal, because front and back of an empty vector are undefined.
    ASSERT_EQ(ids.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(ids.front(), c.first);
      EXPECT_EQ(ids.back(), c.last);
    }
    EXPECT_EQ(next, c.next);
    // The total counts the whole catalogue, also on a page past its end.
    EXPECT_EQ(total, 120);
  }
  // The offset must be a non-negative number that takes up the whole token, so "3x" is refused and
  // not read as 3. Policy sets go through the same rule as policies.
  for (std::string bad : {"-1", "x", "3x"}) {
    v1::ListPolicySetsRequest req;
    req.set_page_token(bad);
    v1::ListPolicySetsResponse resp;
    EXPECT_EQ(statusText(Call(&Stub::ListPolicySets, req, &resp)),
              code(grpc::INVALID_ARGUMENT) + " page_token \"" + bad + "\" is not a valid offset");
  }

  v1::GetPolicyRequest get;
  get.set_id("p007");
  v1::GetPolicyResponse got;
  ASSERT_TRUE(Call(&Stub::GetPolicy, get, &got).ok());
  EXPECT_EQ(got.policy().severity(), "medium");
  EXPECT_EQ(got.policy().enforcement_mode(), "enforce");
  EXPECT_FALSE(got.policy().has_created_at()) << "a zero creation time is left out";
  v1::GetPolicySetRequest get_set;
  v1::GetPolicySetResponse got_set;
  EXPECT_EQ(statusText(Call(&Stub::GetPolicySet, get_set, &got_set)),
            code(grpc::NOT_FOUND) + " policy: not found: policy set \"\"");
}

// Page sizes up to 500; more than 500 policies to see the cut.
TEST(PolicyPaginate, SizeIsCutTo500) {
  // With 1200 items and a wish for 1000, the span is 0 to 500 with End exclusive, and the next
  // page starts at offset 500.
  auto span = paginate(1200, 1000, "");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->End - span->Start, 500u);
  EXPECT_EQ(span->NextToken, "500");
}

TEST_F(PolicyServiceTest, ViolationsAndAuditLog) {
  // Even numbers are allowed, so 65 of the 130 entries are denials. The high-severity denial after
  // the loop makes 66 denials among 131 entries.
  for (int i = 0; i < 130; ++i) record(i % 2 == 0);
  record(false, "command.finished", audit::kSeverityHigh);
  Serve();

  v1::ListViolationsRequest vreq;
  v1::ListViolationsResponse vresp;
  ASSERT_TRUE(Call(&Stub::ListViolations, vreq, &vresp).ok());
  EXPECT_EQ(vresp.entries_size(), 66);
  EXPECT_EQ(vresp.next_cursor(), "") << "no cursor on a page that is not full";
  for (const auto& e : vresp.entries()) EXPECT_FALSE(e.allowed());
  vreq.set_limit(10);
  ASSERT_TRUE(Call(&Stub::ListViolations, vreq, &vresp).ok());
  ASSERT_EQ(vresp.entries_size(), 10);
  // A full page names its last entry as the cursor, so the cursor is an entry id and not an offset
  // like the catalogue's tokens.
  EXPECT_EQ(vresp.next_cursor(), vresp.entries(9).id());
  // A negative limit is an error here, whereas the catalogue calls take a negative page size as
  // the default.
  vreq.set_limit(-1);
  EXPECT_EQ(statusText(Call(&Stub::ListViolations, vreq, &vresp)),
            code(grpc::INVALID_ARGUMENT) +
                " audit: invalid audit entry: Limit must be non-negative, got -1");

  v1::GetAuditLogRequest areq;
  v1::GetAuditLogResponse aresp;
  ASSERT_TRUE(Call(&Stub::GetAuditLog, areq, &aresp).ok());
  // Without a limit the page holds 100 of the 131 entries. It is full, so it carries a cursor.
  EXPECT_EQ(aresp.entries_size(), 100);
  EXPECT_EQ(aresp.next_cursor(), aresp.entries(99).id());
  // Blanks and case do not matter in the severity name. Just one entry was recorded as high.
  areq.set_min_severity(" HIGH ");
  ASSERT_TRUE(Call(&Stub::GetAuditLog, areq, &aresp).ok());
  ASSERT_EQ(aresp.entries_size(), 1);
  EXPECT_EQ(aresp.entries(0).action(), "command.finished");
  EXPECT_EQ(aresp.entries(0).severity(), "high");
  EXPECT_EQ(aresp.entries(0).enforcement_mode(), "enforce");
  EXPECT_TRUE(aresp.entries(0).has_timestamp());
  areq.set_min_severity("urgent");
  EXPECT_EQ(statusText(Call(&Stub::GetAuditLog, areq, &aresp)),
            code(grpc::INVALID_ARGUMENT) +
                " audit: invalid audit entry: unknown severity \"urgent\"");
  // The bad severity is cleared first, so that the next refusal can only come from the time range.
  // Since equal to until is an empty range and is refused.
  areq.set_min_severity("");
  areq.mutable_since()->set_seconds(1000);
  areq.mutable_until()->set_seconds(1000);
  EXPECT_EQ(Call(&Stub::GetAuditLog, areq, &aresp).error_code(), grpc::INVALID_ARGUMENT);
}

TEST_F(PolicyServiceTest, ComplianceReport) {
  // The first entry is a denial and the other four are allowed, which gives the rate 4 / 5 = 0.8
  // below.
  for (int i = 0; i < 5; ++i) record(i != 0);
  Serve();
  v1::GetComplianceReportRequest req;
  v1::GetComplianceReportResponse resp;
  EXPECT_EQ(statusText(Call(&Stub::GetComplianceReport, req, &resp)),
            code(grpc::INVALID_ARGUMENT) +
                " policy: invalid policy: ReportQuery.Since is required");
  // Since is still missing, yet the framework is what gets reported, so it is checked first. No
  // framework at all is accepted, as the call above shows; one made of blanks is not.
  req.set_framework("   ");
  EXPECT_EQ(statusText(Call(&Stub::GetComplianceReport, req, &resp)),
            code(grpc::INVALID_ARGUMENT) + " policy: invalid policy: framework is empty");
  req.set_framework(" HIPAA ");
  // An hour back puts the entries recorded just now inside the period.
  req.mutable_since()->set_seconds(Time::Now().Unix() - 3600);
  auto st = Call(&Stub::GetComplianceReport, req, &resp);
  ASSERT_TRUE(st.ok()) << statusText(st);
  EXPECT_EQ(resp.total_evaluations(), 5);
  EXPECT_EQ(resp.non_compliant_evaluations(), 1);
  EXPECT_DOUBLE_EQ(resp.compliance_rate(), 0.8);
  EXPECT_EQ(resp.violations_by_severity().at("low"), 1);
  EXPECT_TRUE(resp.has_period_start());
}

TEST(PolicyConversions, CountsBeyond32BitsAreCappedNotWrapped) {
  ComplianceReport r;
  // The proto fields hold 32 bits. Wrapped, 3,000,000,000 would read as -1,294,967,296; capped, it
  // stays at the largest value, 2,147,483,647.
  r.TotalEvaluations = 3'000'000'000;
  r.CompliantEvaluations = 7;
  r.PolicyStats.push_back({"p", 3'000'000'000, 1, 2, 0.5});
  v1::GetComplianceReportResponse out;
  complianceReportToProto(r, &out);
  EXPECT_EQ(out.total_evaluations(), 2147483647);
  EXPECT_EQ(out.compliant_evaluations(), 7);
  EXPECT_EQ(out.policy_stats(0).evaluations(), 2147483647);
  EXPECT_EQ(out.violations_by_severity_size(), 0);
  EXPECT_FALSE(out.has_period_start());
  // The cap works on the negative side too.
  EXPECT_EQ(narrowCount(-3'000'000'000), -2147483648);
}

TEST(PolicyConversions, NamesOutsideTheTables) {
  Policy p = testPolicy("p");
  // Numbers without a name are written out with their value, so a bad record stays recognisable in
  // the answer instead of becoming an empty text.
  p.Severity = audit::Severity(9);
  p.EnforcementMode = audit::EnforcementMode(7);
  p.CreatedAt = Time::Date(2024, 5, 1, 0, 0, 0);
  v1::Policy out;
  policyToProto(p, &out);
  EXPECT_EQ(out.severity(), "severity(9)");
  EXPECT_EQ(out.enforcement_mode(), "enforcement_mode(7)");
  EXPECT_TRUE(out.has_created_at());
  // The update time was never set, and a zero time is left out of the message rather than sent as
  // a date.
  EXPECT_FALSE(out.has_updated_at());

  PolicySet s = testSet("s", {"p"});
  v1::PolicySet set_out;
  policySetToProto(s, &set_out);
  // No override is sent as an empty text; a set one is sent by its name.
  EXPECT_EQ(set_out.enforcement_override(), "");
  s.EnforcementOverride = audit::kEnforcementModeWarn;
  policySetToProto(s, &set_out);
  EXPECT_EQ(set_out.enforcement_override(), "warn");
}

}  // namespace
}  // namespace qmhub::policy
