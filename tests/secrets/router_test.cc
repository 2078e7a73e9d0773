/*
 * Checks the prefix table that NewRouter builds from a list of routes, and the errors it returns
 * for lists it refuses. The first test reads a built table through Routes, Len and Lookup; the
 * second compares whole error texts, so a change of wording in the router breaks it. Each router
 * is built on the spot, so no state passes between cases.
 */
#include "secrets/router.h"

#include <gtest/gtest.h>

#include "secrets/errors.h"

namespace qmhub::secrets {
namespace {

TEST(RouterTest, SortsLongestFirstAndMatchesBytes) {
  // Given shortest first, so the expected order can only come from sorting in NewRouter.
  auto r = NewRouter({{"a", "C"}, {"app/", "A"}, {"app/db/", "B"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Routes(), (std::vector<Route>{{"app/db/", "B"}, {"app/", "A"}, {"a", "C"}}));
  EXPECT_EQ(r->Len(), 3u);
  // "app/db/x" fits all three prefixes and the longest wins. "apple" lacks the slash of "app/", so
  // it falls through to "a".
  const std::pair<const char*, const char*> cases[] = {
      {"app/db/x", "B"}, {"app/x", "A"}, {"apple", "C"}, {"b/x", nullptr}};
  for (auto [path, backend] : cases) {
    auto m = r->Lookup(path);
    if (backend == nullptr) {
      EXPECT_FALSE(m) << path;
    } else {
      ASSERT_TRUE(m) << path;
      EXPECT_EQ(m->Backend, backend) << path;
    }
  }
  EXPECT_EQ(r->Lookup("app/db/x")->Prefix, "app/db/");

  // Equal lengths are ordered by the prefix text, not by input order.
  auto same = NewRouter({{"ab", "X"}, {"aa", "Y"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Routes()[0].Prefix, "aa");

  auto empty = NewRouter({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Lookup("anything"));
  EXPECT_FALSE(Router().Lookup(""));
}

TEST(RouterTest, Refusals) {
  struct Case {
    std::vector<Route> routes;
    std::string want;
  };
  const std::string ws = "contains whitespace or non-printable character";
  // Checks on single routes win over the duplicate check: the list with two "x/" and an empty
  // prefix reports only index 2.
  const Case cases[] = {
      {{{"x/", "A"}, {"y/", "B"}, {"x/", "C"}},
       R"(secrets: invalid backend: routing: duplicate prefix(es): "x/" at indices [0 2])"},
      {{{"b", "A"}, {"a", "B"}, {"b", "C"}, {"a", "D"}, {"a", "E"}},
       R"(secrets: invalid backend: routing: duplicate prefix(es): "a" at indices [1 3 4], "b" at indices [0 2])"},
      {{{"/db", "A"}},
       R"(secrets: invalid backend: routing[0]: prefix "/db" must not start with "/")"},
      {{{"ok", "A"}, {"a\tb", "A"}}, "secrets: invalid backend: routing[1]: prefix \"a\\tb\" " + ws},
      {{{"a b", "A"}}, "secrets: invalid backend: routing[0]: prefix \"a b\" " + ws},
      {{{"a\u00a0b", "A"}}, "secrets: invalid backend: routing[0]: prefix \"a\\u00a0b\" " + ws},
      {{{"a\x01" "b", "A"}}, "secrets: invalid backend: routing[0]: prefix \"a\\x01b\" " + ws},
      {{{"x/", "A"}, {"x/", "B"}, {"", "C"}},
       "secrets: invalid backend: routing[2]: prefix is required"},
      {{{"x/", ""}}, "secrets: invalid backend: routing[0]: backend is required"},
  };
  for (const auto& c : cases) {
    auto r = NewRouter(c.routes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(Is(r.error(), kErrInvalidBackend));
  }
  // An accented letter and an invalid byte (read as U+FFFD) are printable.
  EXPECT_TRUE(NewRouter({{"caf\u00e9/", "A"}, {"x\xff", "B"}}));
  // Whether the backend exists is the broker's concern.
  EXPECT_TRUE(NewRouter({{"x/", "nobody"}}));
}

}  // namespace
}  // namespace qmhub::secrets
