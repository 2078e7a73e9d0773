/*
 * Builds the declarations that the compile and evaluation tests share: each function fills an
 * EnvOptions, moves it into NewEnv and returns a copy of the environment. Only names, types and
 * overload ids are fixed here; values and implementations are supplied by the tests that plan and
 * evaluate.
 */
#pragma once

// The two environments the server builds: the event filter's and the
// policy evaluator's.

#include <gtest/gtest.h>

#include "cel/cel.h"

namespace qmhub::cel::testing {

inline Env EventEnv() {
  EnvOptions options;
  options.variables = {
      {"type", Type::String()},
      {"source", Type::String()},
      {"severity", Type::String()},
      {"time", Type::Timestamp()},
      {"correlation_id", Type::String()},
      {"subject", Type::String()},
      {"tags", Type::Map(Type::String(), Type::String())},
      {"data", Type::Map(Type::String(), Type::Dyn())},
  };
  // Planning finds the implementation by this overload id, so it must stay the same as the id that
  // tests pass to PlanProgram.
  options.functions = {{"at_least",
                        {ReceiverOverload("string_at_least_string", Type::String(),
                                          {Type::String()}, Type::Bool())}}};
  auto env = NewEnv(std::move(options));
  EXPECT_TRUE(env.has_value()) << env.error().message();
  return *env;
}

inline Env PolicyEnv() {
  EnvOptions options;
  Type object = Type::Map(Type::String(), Type::Dyn());
  options.variables = {{"input", object},
                       {"resource", object},
                       {"action", Type::String()},
                       {"user", Type::String()},
                       {"context", object}};
  auto env = NewEnv(std::move(options));
  EXPECT_TRUE(env.has_value()) << env.error().message();
  return *env;
}

}  // namespace qmhub::cel::testing
