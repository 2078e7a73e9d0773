#pragma once

// What the engine relies on of every module, as a typed test suite that
// each module's tests instantiate once per test executable:
//
//   struct FileTraits {
//     using Type = file::FileModule;                  // the concrete class
//     static constexpr std::string_view kName = "file"; // its table key
//     static std::unique_ptr<Module> New() { return file::New(); }
//     // A declaration that Validate accepts as it stands.
//     static DeclarationPtr Valid() { return NewDeclaration("file", "/tmp/x", "present"); }
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(File, ModuleConformanceTest, ::testing::Types<FileTraits>);
//
// A module that reaches the host through the host seam also shows that
// Check and Test leave a temporary root as they found it; its traits then
// offer
//
//     // Lays out the root (files, links, account files) and names the
//     // declarations to check against it.
//     static std::vector<DeclarationPtr> OnRoot(const TempRoot& root);
//     // The module over a host for that root.
//     static std::unique_ptr<Module> NewOnRoot(const TempRoot& root);
//
// and the type, mode, owner and content of every path under the root are
// compared before and after. Traits without them skip that test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "statemgmt/example_validation.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module.h"
#include "statemgmt/parser.h"
#include "statemgmt/registry.h"

namespace qmhub::statemgmt::testing {

template <class Traits>
class ModuleConformanceTest : public ::testing::Test {
 protected:
  static DeclarationPtr withParam(const DeclarationPtr& d, const std::string& key, Dynamic v) {
    Params p = d->Params;
    p[key] = std::move(v);
    return NewDeclaration(d->Module, d->Name, d->State, std::move(p));
  }
};

TYPED_TEST_SUITE_P(ModuleConformanceTest);

TYPED_TEST_P(ModuleConformanceTest, FactoryGivesFreshInstancesNamedByTheirKey) {
  auto a = TypeParam::New();
  auto b = TypeParam::New();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(dynamic_cast<typename TypeParam::Type*>(a.get()), nullptr);
  EXPECT_EQ(a->Name(), TypeParam::kName);

  // Through a registry as the engine looks it up.
  Registry reg;
  ASSERT_TRUE(reg.Register(TypeParam::kName, [] { return TypeParam::New(); }));
  auto got1 = reg.Get(TypeParam::kName);
  auto got2 = reg.Get(TypeParam::kName);
  ASSERT_TRUE(got1 && got2);
  EXPECT_NE(got1->get(), got2->get());
  EXPECT_EQ((*got1)->Name(), TypeParam::kName);
}

TYPED_TEST_P(ModuleConformanceTest, ValidStatesAreNamedOnce) {
  auto m = TypeParam::New();
  auto states = m->ValidStates();
  ASSERT_FALSE(states.empty());
  std::set<std::string> seen;
  for (const auto& s : states) {
    EXPECT_FALSE(s.empty());
    EXPECT_TRUE(seen.insert(s).second) << "state listed twice: " << s;
  }
}

TYPED_TEST_P(ModuleConformanceTest, OffersBothCapabilities) {
  auto m = TypeParam::New();
  EXPECT_NE(AsValidatable(*m), nullptr);
  EXPECT_NE(AsDriftSeverity(*m), nullptr);
}

TYPED_TEST_P(ModuleConformanceTest, ValidateAcceptsSeverityAndRefusesUnknownParams) {
  auto m = TypeParam::New();
  const ValidatableModule* v = AsValidatable(*m);
  ASSERT_NE(v, nullptr);
  auto valid = TypeParam::Valid();
  ASSERT_NE(valid, nullptr);
  auto st = v->Validate(*moduleView(valid));
  ASSERT_TRUE(st) << st.error().message();

  for (const char* sev : {"low", "high", "critical"}) {
    auto withSev = this->withParam(valid, "severity", sev);
    auto s = v->Validate(*moduleView(withSev));
    EXPECT_TRUE(s) << sev << ": " << s.error().message();
  }

  auto unknown = this->withParam(valid, "conformance_unknown_param", "x");
  auto u = v->Validate(*moduleView(unknown));
  ASSERT_FALSE(u);
  // A module whose message names no allowed keys says so in its traits
  // (static constexpr bool kUnknownParamListsKeys = false).
  if constexpr (requires { TypeParam::kUnknownParamListsKeys; }) {
    if (!TypeParam::kUnknownParamListsKeys) {
      EXPECT_EQ(u.error().message(), "unknown param \"conformance_unknown_param\"");
      return;
    }
  }
  EXPECT_THAT(u.error().message(),
              ::testing::HasSubstr("unknown param \"conformance_unknown_param\" (allowed: "));
}

TYPED_TEST_P(ModuleConformanceTest, DriftSeverityIsASeverity) {
  auto m = TypeParam::New();
  const DriftSeverityModule* d = AsDriftSeverity(*m);
  ASSERT_NE(d, nullptr);
  auto decl = moduleView(TypeParam::Valid());
  for (bool matches : {false, true}) {
    auto s = d->DriftSeverity(*decl, ModuleCheckResult{matches, matches ? "" : "a → b"});
    EXPECT_GE(static_cast<int>(s), static_cast<int>(DriftSeverity::kNone));
    EXPECT_LE(static_cast<int>(s), static_cast<int>(DriftSeverity::kCritical));
  }
}

TYPED_TEST_P(ModuleConformanceTest, DocIsFilled) {
  auto m = TypeParam::New();
  auto* concrete = dynamic_cast<typename TypeParam::Type*>(m.get());
  ASSERT_NE(concrete, nullptr);
  const ModuleDoc doc = concrete->Doc();
  EXPECT_FALSE(doc.Summary.empty());
  EXPECT_FALSE(doc.Category.empty());

  // Every valid state is documented, and nothing else is.
  std::set<std::string> documented;
  for (const auto& s : doc.States) {
    EXPECT_FALSE(s.Desc.empty()) << s.Name;
    documented.insert(s.Name);
  }
  auto states = m->ValidStates();
  EXPECT_EQ(documented, std::set<std::string>(states.begin(), states.end()));

  for (const auto& p : doc.Params) {
    EXPECT_FALSE(p.Name.empty());
    EXPECT_FALSE(p.Type.empty()) << p.Name;
  }

  ExpectExamplesValidate(TypeParam::kName, [] { return TypeParam::New(); }, doc);
}

template <class Traits>
concept RootedTraits = requires(const TempRoot& root) {
  { Traits::OnRoot(root) } -> std::convertible_to<std::vector<DeclarationPtr>>;
  { Traits::NewOnRoot(root) } -> std::convertible_to<std::unique_ptr<Module>>;
};

TYPED_TEST_P(ModuleConformanceTest, CheckLeavesTheRootUnchanged) {
  if constexpr (!RootedTraits<TypeParam>) {
    GTEST_SKIP() << "the module's traits name no temporary root";
  } else {
    TempRoot root;
    auto decls = TypeParam::OnRoot(root);
    auto m = TypeParam::NewOnRoot(root);
    ASSERT_FALSE(decls.empty());
    const auto before = SnapshotTree(root.root());
    for (const auto& d : decls) {
      SCOPED_TRACE(d->ID + " " + d->State);
      auto c = m->Check(Context::Background(), *moduleView(d));
      EXPECT_TRUE(c) << c.error().message();
      auto t = m->Test(Context::Background(), *moduleView(d));
      EXPECT_TRUE(t) << t.error().message();
    }
    EXPECT_EQ(SnapshotTree(root.root()), before);
  }
}

REGISTER_TYPED_TEST_SUITE_P(ModuleConformanceTest, FactoryGivesFreshInstancesNamedByTheirKey,
                            ValidStatesAreNamedOnce, OffersBothCapabilities,
                            ValidateAcceptsSeverityAndRefusesUnknownParams,
                            DriftSeverityIsASeverity, DocIsFilled, CheckLeavesTheRootUnchanged);

// A module test on a temporary root with stand-in tools: p() maps a fixed
// path into the root, host() is the host over both.
class RootedModuleTest : public ::testing::Test {
 protected:
  std::string p(const std::string& fixed) const { return root_.path(fixed); }
  std::shared_ptr<host::Host> host() { return root_.Host(&tools_); }
  ModuleCheckResult check(Module& m, const DeclarationPtr& d) {
    auto r = m.Check(Context::Background(), *d);
    EXPECT_TRUE(r) << r.error().message();
    return r && r->has_value() ? **r : ModuleCheckResult{};
  }

  TempRoot root_;
  StandinTools tools_;
};

}  // namespace qmhub::statemgmt::testing
