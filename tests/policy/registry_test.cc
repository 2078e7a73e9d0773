// The registry: admission rules, exact look-ups, sorted copies, bindings for
// a resource, and concurrent readers beside a registering thread.

#include "policy/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/result_testing.h"
#include "kit/text.h"
#include "policy_fixtures.h"

namespace qmhub::policy {
namespace {

using qmhub::testing::errText;

// Keeps the order of the records, so comparing the result with a literal list checks both which
// records came back and how they were sorted.
template <class T>
std::vector<std::string> ids(const std::vector<T>& recs) {
  std::vector<std::string> out;
  for (const T& r : recs) out.push_back(r.ID);
  return out;
}

TEST(RegistryTest, PolicyRegistration) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->RegisterPolicy(testPolicy("p1")));
  // Same identifier but a different name, so the look-up below can tell which of the two records
  // the registry kept.
  Policy other = testPolicy("p1");
  other.Name = "another";
  auto dup = reg->RegisterPolicy(other);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "policy: duplicate id: policy \"p1\"");
  EXPECT_TRUE(Is(dup.error(), kErrDuplicateID));
  EXPECT_EQ(reg->GetPolicy("p1")->Name, "name of p1");  // the first stays

  Policy invalid = testPolicy("p2");
  invalid.Name = "";
  EXPECT_EQ(errText(reg->RegisterPolicy(invalid)), "policy: invalid policy: Name is required");
  // A rejected policy must leave nothing behind: p2 failed validation and is missing from the
  // list.
  EXPECT_EQ(ids(reg->ListPolicies()), std::vector<std::string>{"p1"});

  // A disabled policy is stored as it came.
  Policy off = testPolicy("p3");
  off.Enabled = false;
  ASSERT_TRUE(reg->RegisterPolicy(off));
  EXPECT_FALSE(reg->GetPolicy("p3")->Enabled);
}

TEST(RegistryTest, ExactLookups) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->RegisterPolicy(testPolicy("p1")));
  // Near misses of "p1": a trailing space, another case and nothing at all. A look-up that trimmed
  // or folded case would find the policy for the first two.
  for (std::string_view id : {"p1 ", "P1", ""}) {
    auto p = reg->GetPolicy(id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().message(), "policy: not found: policy " + Quote(id));
    EXPECT_TRUE(Is(p.error(), kErrPolicyNotFound));
  }
  // "p1" exists, but only as a policy. Sets and bindings are looked up among their own kind, and
  // the message names the kind that was asked for.
  EXPECT_EQ(errText(reg->GetPolicySet("p1")), "policy: not found: policy set \"p1\"");
  EXPECT_EQ(errText(reg->GetBinding("p1")), "policy: not found: binding \"p1\"");
  EXPECT_TRUE(Is(reg->GetBinding("x").error(), kErrPolicyNotFound));
}

TEST(RegistryTest, SetRegistration) {
  auto reg = NewRegistry();
  // Neither member exists yet. The error names m1, the first missing one in member order.
  auto early = reg->RegisterPolicySet(testSet("s", {"m1", "m2"}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "policy: dangling reference: policy set \"s\" references unregistered policy \"m1\"");
  EXPECT_TRUE(Is(early.error(), kErrDanglingReference));
  ASSERT_TRUE(reg->RegisterPolicy(testPolicy("m1")));
  // The same set again with m1 in place now stops at m2. That it isn't called a duplicate shows
  // the failed attempt above did not reserve the identifier "s".
  EXPECT_EQ(errText(reg->RegisterPolicySet(testSet("s", {"m1", "m2"}))),
            "policy: dangling reference: policy set \"s\" references unregistered policy \"m2\"");
  Policy m2 = testPolicy("m2");
  m2.Enabled = false;  // a disabled policy counts as registered
  ASSERT_TRUE(reg->RegisterPolicy(m2));
  ASSERT_TRUE(reg->RegisterPolicySet(testSet("s", {"m1", "m2"})));

  // The duplicate is reported before the missing members.
  auto dup = reg->RegisterPolicySet(testSet("s", {"missing"}));
  EXPECT_EQ(errText(dup), "policy: duplicate id: policy set \"s\"");
  EXPECT_TRUE(Is(dup, kErrDuplicateID));
  // Validation comes before everything.
  EXPECT_EQ(errText(reg->RegisterPolicySet(testSet("s", {}))),
            "policy: invalid policy: PolicySet \"s\" has no member policies");
  // A set may share an identifier with a policy.
  ASSERT_TRUE(reg->RegisterPolicySet(testSet("m1", {"m1"})));
  // m1 was registered after s but is listed first, so the order comes from the identifiers and not
  // from registration.
  EXPECT_EQ(ids(reg->ListPolicySets()), (std::vector<std::string>{"m1", "s"}));
}

TEST(RegistryTest, BindingRegistration) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->RegisterPolicy(testPolicy("p1")));
  // The policy identifier is left empty so that the binding points at a set only.
  Binding toSet = testBinding("b1", "");
  toSet.PolicySetID = "p1";  // registered only as a policy
  auto st = reg->RegisterBinding(toSet);
  EXPECT_EQ(errText(st),
            "policy: dangling reference: binding \"b1\" references unregistered policy set \"p1\"");
  EXPECT_TRUE(Is(st, kErrDanglingReference));
  // b1 was refused a moment ago, so its identifier is still free and the complaint is about p9.
  EXPECT_EQ(errText(reg->RegisterBinding(testBinding("b1", "p9"))),
            "policy: dangling reference: binding \"b1\" references unregistered policy \"p9\"");
  ASSERT_TRUE(reg->RegisterBinding(testBinding("b1", "p1")));
  // p9 is still unregistered, yet the duplicate is what gets reported: the identifier is checked
  // before the reference.
  EXPECT_EQ(errText(reg->RegisterBinding(testBinding("b1", "p9"))),
            "policy: duplicate id: binding \"b1\"");
  ASSERT_TRUE(reg->RegisterPolicySet(testSet("s", {"p1"})));
  // The binding that was refused above is reused under a new identifier, now pointing at a set
  // that exists.
  toSet.ID = "b2";
  toSet.PolicySetID = "s";
  ASSERT_TRUE(reg->RegisterBinding(toSet));
  EXPECT_TRUE(reg->GetBinding("b2")->TargetsSet());
  EXPECT_FALSE(reg->GetBinding("b1")->TargetsSet());
}

TEST(RegistryTest, ListsSortByteOrder) {
  auto reg = NewRegistry();
  // In byte order upper case sorts before lower case, so C (0x43) precedes a (0x61). An order that
  // ignored case would give a, b, C.
  for (const char* id : {"b", "a", "C"}) ASSERT_TRUE(reg->RegisterPolicy(testPolicy(id)));
  EXPECT_EQ(ids(reg->ListPolicies()), (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_TRUE(reg->ListBindings().empty());
  EXPECT_TRUE(NewRegistry()->ListPolicies().empty());
}

TEST(RegistryTest, CopiesInAndOut) {
  auto reg = NewRegistry();
  Policy p = testPolicy("a");
  p.Tags = Tags{"t1"};
  p.Metadata = Metadata{{"k", "v"}};
  ASSERT_TRUE(reg->RegisterPolicy(p));
  // Changes the caller's record after registration. The checks at the end fail if the registry
  // shared the tags with it instead of holding its own.
  p.Tags->push_back("after");
  p.Name = "changed original";

  auto got = reg->GetPolicy("a");
  ASSERT_TRUE(got);
  // Changes nested values of a returned record, not just plain fields, because a shallow copy
  // would let exactly these leak back into the registry. The listed copies get the same treatment
  // below.
  got->Tags->push_back("mine");
  (*got->Metadata)["k"] = "mine";
  auto listed = reg->ListPolicies();
  listed[0].Tags->clear();
  listed[0].Name = "changed copy";

  auto again = reg->GetPolicy("a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, "name of a");
  EXPECT_EQ(*again->Tags, Tags{"t1"});
  EXPECT_EQ(again->Metadata->at("k"), "v");
}

// Four bindings to one policy, each differing in one respect: b2 needs a label, b1 needs an
// action, b0 is disabled and b3 is for another resource type. An empty action or a missing
// selector on a binding restricts nothing.
TEST(RegistryTest, BindingsForResource) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->RegisterPolicy(testPolicy("p1")));
  Binding web = testBinding("b2", "p1");
  web.Selector = Labels{{"tier", "web"}};
  Binding run = testBinding("b1", "p1");
  run.Action = "run";
  Binding off = testBinding("b0", "p1");
  off.Enabled = false;
  Binding other = testBinding("b3", "p1");
  other.ResourceType = "agent";
  // Registered as b2, b1, b0, b3, so the expected b1, b2 below also shows that the result is
  // sorted.
  for (const Binding& b : {web, run, off, other}) ASSERT_TRUE(reg->RegisterBinding(b));

  EXPECT_EQ(ids(reg->BindingsForResource("host", "run", {{"tier", "web"}})),
            (std::vector<std::string>{"b1", "b2"}));
  // Another action drops b1, which is bound to "run". b2 names no action and stays.
  EXPECT_EQ(ids(reg->BindingsForResource("host", "stop", {{"tier", "web"}})),
            std::vector<std::string>{"b2"});
  EXPECT_TRUE(reg->BindingsForResource("switch", "run", {}).empty());
  EXPECT_EQ(ids(reg->BindingsForResource("agent", "", {})), std::vector<std::string>{"b3"});
}

// Readers and one registering thread at once; run under the thread sanitizer
// (QMHUB_TSAN) for the race check.
TEST(RegistryTest, ConcurrentReadersAndWriter) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->RegisterPolicy(testPolicy("seed")));
  constexpr int kWrites = 100, kReads = 100;
  std::vector<std::thread> readers;
  // The readers only count problems here, and the test thread checks the total once they have
  // finished.
  std::atomic<int> bad{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        auto list = reg->ListPolicies();
        for (size_t k = 1; k < list.size(); ++k) {
          // Strictly ascending, so a list caught in mid-change with a repeated identifier counts
          // as bad too.
          if (!(list[k - 1].ID < list[k].ID)) bad++;
        }
        if (!reg->GetPolicy("seed")) bad++;
        // The result is dropped; the call is here to read the bindings while the other thread adds
        // to them.
        reg->BindingsForResource("host", "", {});
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(reg->RegisterPolicy(testPolicy("p" + std::to_string(i))));
    // Points at "seed", which was registered before any thread started, so the reference can't
    // dangle.
    ASSERT_TRUE(reg->RegisterBinding(testBinding("b" + std::to_string(i), "seed")));
  }
  // The final figures are read only after every reader has ended.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The 100 written policies plus the seed make 101.
  EXPECT_EQ(reg->ListPolicies().size(), static_cast<size_t>(kWrites + 1));
  EXPECT_EQ(reg->BindingsForResource("host", "", {}).size(), static_cast<size_t>(kWrites));
}

}  // namespace
}  // namespace qmhub::policy
