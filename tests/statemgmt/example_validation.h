#pragma once

// The usage examples of a module's documentation, checked as the engine
// would check a state file a user sends.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/parser.h"
#include "statemgmt/registry.h"
#include "statemgmt/validator.h"

namespace qmhub::statemgmt::testing {

// A module that an example declares beside the one it documents: it takes
// the states the example gives it and checks no parameters.
class ExampleNeighbour final : public Module {
 public:
  ExampleNeighbour(std::string name, std::vector<std::string> states)
      : name_(std::move(name)), states_(std::move(states)) {}
  ApplyReply Apply(const Context&, const Declaration&) override { return {}; }
  Result<std::optional<ModuleCheckResult>> Check(const Context&, const Declaration&) override {
    return std::optional<ModuleCheckResult>();
  }
  std::string Name() const override { return name_; }
  Result<bool> Test(const Context&, const Declaration&) override { return false; }
  std::vector<std::string> ValidStates() const override { return states_; }

 private:
  std::string name_;
  std::vector<std::string> states_;
};

// The examples of a module's doc are state files that name the module and
// pass the validator as they stand: states, requisite lists and references,
// and the module's own parameter checks (factory makes the module). A module
// an example declares beside this one (the package a service needs, say)
// stands in with the states the example gives it; its own suite checks its
// examples.
inline void ExpectExamplesValidate(std::string_view name, const Factory& factory,
                                   const ModuleDoc& doc) {
  ASSERT_FALSE(doc.Examples.empty()) << name;
  for (const auto& ex : doc.Examples) {
    SCOPED_TRACE(ex.Title);
    EXPECT_FALSE(ex.Title.empty());
    auto file = Parse(ex.YAML);
    ASSERT_TRUE(file) << file.error().message();
    bool names_module = false;
    for (const auto& d : file->Declarations) names_module |= d->Module == name;
    EXPECT_TRUE(names_module) << ex.YAML;

    Registry reg;
    ASSERT_TRUE(reg.Register(name, factory));
    std::map<std::string, std::vector<std::string>> neighbours;
    for (const auto& d : file->Declarations) {
      if (d->Module != name) neighbours[d->Module].push_back(d->State);
    }
    for (const auto& [other, states] : neighbours) {
      ASSERT_TRUE(reg.Register(other, [other, states] {
        return std::make_unique<ExampleNeighbour>(other, states);
      }));
    }
    auto valid = Validator(&reg).Validate(*file);
    EXPECT_TRUE(valid) << valid.error().message() << "\n" << ex.YAML;
  }
}

}  // namespace qmhub::statemgmt::testing
