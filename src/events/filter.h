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
// evaluated for an event excludes that event, with one warning logged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/event.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::events {

class Filter {
 public:
  ~Filter();
  // True when the expression evaluates to true for e.
  bool Match(const Event& e) const;
  // The expression exactly as compiled.
  const std::string& Expression() const { return expr_; }

  struct Impl;

 private:
  friend Result<std::shared_ptr<const Filter>> CompileFilter(std::string_view,
                                                             std::optional<logging::Logger>);
  Filter() = default;
  std::string expr_;
  std::unique_ptr<Impl> impl_;
  logging::Logger logger_;
};

// Failures wrap kErrInvalidFilter: an empty (all blank) expression, an
// environment that cannot be built, a parse or type error (the compiler's
// report), a result type other than bool, a program that cannot be planned.
// The expression is compiled as given, surrounding blanks included. No
// logger: the process's default one.
Result<std::shared_ptr<const Filter>> CompileFilter(
    std::string_view expression, std::optional<logging::Logger> logger = std::nullopt);

}  // namespace qmhub::events
