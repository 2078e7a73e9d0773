// The conformance suite over the engine's stand-in module: the suite itself
// runs, and the stand-in the other engine tests use keeps the contract.

#include "statemgmt/module_conformance.h"
#include "statemgmt/standin_module.h"

namespace qmhub::statemgmt::testing {
namespace {

struct StandinTraits {
  using Type = StandinModule;
  static constexpr std::string_view kName = "standin";
  static std::unique_ptr<Module> New() { return StandinFactory("standin")(); }
  static DeclarationPtr Valid() {
    return NewDeclaration("standin", "greeting", "present", Params{{"value", "hello"}});
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Standin, ModuleConformanceTest, ::testing::Types<StandinTraits>);

// Check of the stand-in leaves its host alone; each real module shows the
// same over its own host seam.
TEST(StandinModuleTest, CheckChangesNothingAndApplyConverges) {
  auto host = std::make_shared<StandinHost>();
  auto m = StandinFactory("standin", host)();
  auto decl = NewDeclaration("standin", "greeting", "present", Params{{"value", "hello"}});
  auto ctx = Context::Background();

  auto c = m->Check(ctx, *decl);
  ASSERT_TRUE(c && c->has_value());
  EXPECT_FALSE((*c)->Matches);
  EXPECT_EQ((*c)->Diff, "absent → present");
  EXPECT_TRUE(host->values.empty());

  auto a = m->Apply(ctx, *decl);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.Result->Changed);
  EXPECT_EQ(*m->Test(ctx, *decl), true);
  auto again = m->Apply(ctx, *decl);
  EXPECT_FALSE(again.Result->Changed);
  EXPECT_EQ(again.Result->Comment, "already converged");
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
