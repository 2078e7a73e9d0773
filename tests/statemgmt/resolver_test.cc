#include "statemgmt/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statemgmt/parser.h"

namespace qmhub::statemgmt {
namespace {

using Map = Dynamic::Map;
using List = Dynamic::List;

// A file of cmd declarations: each entry is a name and its requisites as
// (key, names) pairs.
struct Decl {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string>>> reqs;
};

StateFile file(const std::vector<Decl>& decls) {
  StateFile f;
  for (const Decl& d : decls) {
    Map params;
    for (const auto& [key, names] : d.reqs) {
      List list;
      for (const std::string& n : names) {
        Map entry;
        entry.emplace("cmd", Dynamic(n));
        list.emplace_back(std::move(entry));
      }
      params.emplace(key, std::move(list));
    }
    f.Declarations.push_back(NewDeclaration("cmd", d.name, "present", std::move(params)));
  }
  return f;
}

std::vector<std::string> names(const std::vector<DeclarationPtr>& order) {
  std::vector<std::string> out;
  for (const auto& d : order) out.push_back(d->Name);
  return out;
}

TEST(ResolverTest, Orders) {
  struct Case {
    std::string what;
    std::vector<Decl> decls;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"no requisites: file order", {{"a", {}}, {"b", {}}, {"c", {}}}, {"a", "b", "c"}},
      {"a requires c", {{"a", {{"require", {"c"}}}}, {"b", {}}, {"c", {}}}, {"b", "c", "a"}},
      {"c require_in a", {{"a", {}}, {"b", {}}, {"c", {{"require_in", {"a"}}}}}, {"b", "c", "a"}},
      {"released ones wait behind the queue",
       {{"p", {{"require", {"s"}}}}, {"q", {}}, {"r", {{"require", {"q"}}}}, {"s", {}}},
       {"q", "s", "r", "p"}},
      {"released together in file order",
       {{"c", {{"require", {"a"}}}}, {"b", {{"require", {"a"}}}}, {"a", {}}},
       {"a", "c", "b"}},
      {"unknown identifiers add no edge", {{"a", {{"require", {"zzz"}}}}, {"b", {}}}, {"a", "b"}},
      {"repeated edges are kept",
       {{"a", {{"require", {"b", "b"}}, {"watch", {"b"}}}}, {"b", {}}},
       {"b", "a"}},
  };
  // Every other key orders like require, its _in form like require_in.
  for (std::string key : {"watch", "prereq", "onchanges"}) {
    cases.push_back({key, {{"a", {{key, {"c"}}}}, {"b", {}}, {"c", {}}}, {"b", "c", "a"}});
    cases.push_back({key + "_in", {{"a", {}}, {"b", {}}, {"c", {{key + "_in", {"a"}}}}}, {"b", "c", "a"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StateFile f = file(c.decls);
    auto order = Resolver().Resolve(f);
    ASSERT_TRUE(order) << order.error().message();
    EXPECT_EQ(names(*order), c.want);
  }
}

TEST(ResolverTest, Cycles) {
  struct Case {
    std::vector<Decl> decls;
    std::vector<std::string> path;
    std::string text;
  };
  const Case cases[] = {
      {{{"a", {{"require", {"b"}}}}, {"b", {{"require", {"a"}}}}},
       {"cmd:a", "cmd:b", "cmd:a"},
       "statemgmt: resolve: cycle: cmd:a \u2192 cmd:b \u2192 cmd:a"},
      {{{"x", {}}, {"a", {{"require", {"a"}}}}}, {"cmd:a", "cmd:a"}, "statemgmt: resolve: cycle: cmd:a \u2192 cmd:a"},
      // The path starts at the node the cycle closes on, not at the start
      // of the search.
      {{{"a", {{"require_in", {"b"}}}}, {"b", {{"require_in", {"c"}}}}, {"c", {{"require_in", {"b"}}}}},
       {"cmd:b", "cmd:c", "cmd:b"},
       "statemgmt: resolve: cycle: cmd:b \u2192 cmd:c \u2192 cmd:b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StateFile f = file(c.decls);
    auto order = Resolver().Order(&f);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().Path, c.path);
    auto r = Resolver().Resolve(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(Is(r.error(), kErrCycle));
  }
}

TEST(ResolverTest, EmptyAndDuplicateInputs) {
  auto none = Resolver().Resolve(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(Resolver().Resolve(StateFile{})->empty());

  // A repeated identifier (the validator was skipped): both run when
  // nothing requires it, only the first when something does; its
  // successors are released once, by the first.
  StateFile free = file({{"d", {}}, {"z", {{"require", {"d"}}}}, {"d", {}}});
  free.Declarations.insert(free.Declarations.begin() + 1, nullptr);
  auto o1 = Resolver().Resolve(free);
  ASSERT_TRUE(o1) << o1.error().message();
  ASSERT_EQ(o1->size(), 3u);
  EXPECT_EQ(names(*o1), (std::vector<std::string>{"d", "d", "z"}));
  EXPECT_EQ((*o1)[0], free.Declarations[0]);

  const StateFile held = file({{"a", {{"require_in", {"d"}}}}, {"d", {}}, {"d", {}}});
  auto o2 = Resolver().Resolve(held);
  ASSERT_TRUE(o2);
  ASSERT_EQ(o2->size(), 2u);
  EXPECT_EQ((*o2)[1], held.Declarations[1]);
}

TEST(ResolverTest, LongChainsStayWithinTheStack) {
  // Each declaration requires the next one, so the search goes 200,000
  // deep and the order is the reverse of the file.
  constexpr int kN = 200'000;
  StateFile f;
  f.Declarations.reserve(kN);
  for (int i = 0; i < kN; ++i) {
    Map params;
    if (i + 1 < kN) params["require"] = List{Map{{"cmd", std::to_string(i + 1)}}};
    f.Declarations.push_back(NewDeclaration("cmd", std::to_string(i), "present", std::move(params)));
  }
  auto order = Resolver().Resolve(f);
  ASSERT_TRUE(order) << order.error().message();
  ASSERT_EQ(order->size(), static_cast<size_t>(kN));
  EXPECT_EQ(order->front()->Name, std::to_string(kN - 1));
  EXPECT_EQ(order->back()->Name, "0");

  // Closing the chain makes a cycle through all of it.
  f.Declarations.back() = NewDeclaration("cmd", std::to_string(kN - 1), "present",
                                         Map{{"require", List{Map{{"cmd", "0"}}}}});
  auto cycle = Resolver().Order(&f);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().Path.size(), static_cast<size_t>(kN + 1));
}

}  // namespace
}  // namespace qmhub::statemgmt
