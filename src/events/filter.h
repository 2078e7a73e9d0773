#pragma once

// Boolean expressions in the expression language over an event's fields,
// compiled once per subscription and evaluated for every candidate event:
//
//   auto f = CompileFilter("severity.at_least('warn') && tags['env'] == 'prod'");
//   sub->Subscribe(ctx, pattern, handler,
//                  {WithFilter([f = *f](const Event& e) { return f->Match(e); })});
//
// The variables: type, source, severity (the name), time (a timestamp),
// correlation_id and subject (empty text when none), tags (map of string to
// string) and data (map of string to dyn), both empty maps when absent. The
// id is not available. severity.at_least('warn') compares severity names
// ("warning" and "fatal" are accepted too). An expression that cannot be
// evaluated for an event excludes that event.
//
// Work is bounded: an expression longer than kMaxFilterBytes, or whose
// estimated cost (its nodes times kFilterRangeEstimate for every level of
// nested comprehension) passes kMaxFilterCost, is refused at compilation;
// one evaluation takes at most kFilterStepBudget steps (more excludes the
// event) and stops when the context it is given ends. The first failed
// evaluation of a filter is logged at warning (the expression cut to its
// first 256 bytes); every one is counted in qmhub_events_filter_failures_total.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/event.h"
#include "events/publisher.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::events {

inline constexpr std::size_t kMaxFilterBytes = 4096;
inline constexpr uint64_t kFilterRangeEstimate = 100;
inline constexpr uint64_t kMaxFilterCost = 1'000'000;
inline constexpr uint64_t kFilterStepBudget = 100'000;
// The most nodes of an expression without comprehensions that Light calls
// light.
inline constexpr std::size_t kLightFilterNodes = 32;

class Filter {
 public:
  ~Filter();
  // True when the expression evaluates to true for e; false also when the
  // evaluation fails, runs out of steps or ctx ends.
  bool Match(const Event& e) const { return Match(e, Context::Background()); }
  bool Match(const Event& e, const Context& ctx) const;
  // The expression exactly as compiled.
  const std::string& Expression() const { return expr_; }
  // Without comprehensions and of at most kLightFilterNodes nodes: each
  // node is evaluated once, so a match costs about as much as a structured
  // filter's, little enough for a thread that hands every event to many
  // subscriptions.
  bool Light() const { return light_; }

  struct Impl;

 private:
  friend Result<std::shared_ptr<const Filter>> CompileFilter(std::string_view,
                                                             std::optional<logging::Logger>,
                                                             Metrics);
  Filter() = default;
  void failed(const Event& e, std::string_view msg, logging::Attr why) const;
  std::string expr_;
  bool light_ = false;
  std::unique_ptr<Impl> impl_;
  logging::Logger logger_;
  Metrics metrics_;
  mutable std::atomic<bool> logged_{false};
};

// Failures wrap kErrInvalidFilter: an empty (all blank) expression, an
// environment that cannot be built, a parse or type error (the compiler's
// report), a result type other than bool, a program that cannot be planned.
// The expression is compiled as given, surrounding blanks included. No
// logger: the process's default one.
// A too long or too costly expression fails too, wrapping kErrInvalidFilter.
// metrics: where failed evaluations are counted.
Result<std::shared_ptr<const Filter>> CompileFilter(
    std::string_view expression, std::optional<logging::Logger> logger = std::nullopt,
    Metrics metrics = {});

}  // namespace qmhub::events
