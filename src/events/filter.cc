#include "events/filter.h"

#include <span>
#include <utility>
#include <vector>

#include "cel/cel.h"
#include "cel/program.h"
#include "kit/text.h"

namespace qmhub::events {
namespace {

constexpr std::string_view kAtLeastOverload = "string_at_least_string";

Result<cel::Value> atLeast(std::span<const cel::Value> args) {
  if (args.size() != 2 || args[0].kind() != cel::Value::Kind::kString) {
    return Unexpected(Error("at_least: receiver is not a string"));
  }
  if (args[1].kind() != cel::Value::Kind::kString) {
    return Unexpected(Error("at_least: threshold is not a string"));
  }
  auto recv = ParseSeverity(args[0].AsString());
  if (!recv) {
    return Unexpected(
        Errorf("at_least: unknown severity {} on receiver", Quote(args[0].AsString())));
  }
  auto min = ParseSeverity(args[1].AsString());
  if (!min) return Unexpected(Errorf("at_least: unknown threshold {}", Quote(args[1].AsString())));
  return cel::Value::Bool(recv->AtLeast(*min));
}

// The one environment of every filter, built on first use.
const Result<cel::Env>& filterEnv() {
  static const Result<cel::Env> env = [] {
    cel::EnvOptions o;
    o.variables = {
        {"type", cel::Type::String()},
        {"source", cel::Type::String()},
        {"severity", cel::Type::String()},
        {"time", cel::Type::Timestamp()},
        {"correlation_id", cel::Type::String()},
        {"subject", cel::Type::String()},
        {"tags", cel::Type::Map(cel::Type::String(), cel::Type::String())},
        {"data", cel::Type::Map(cel::Type::String(), cel::Type::Dyn())},
    };
    o.functions = {{"at_least",
                    {cel::ReceiverOverload(std::string(kAtLeastOverload), cel::Type::String(),
                                           {cel::Type::String()}, cel::Type::Bool())}}};
    return cel::NewEnv(std::move(o));
  }();
  return env;
}

// The expression as a log line shows it: at most its first 256 bytes.
std::string shownExpression(std::string_view expr) {
  if (expr.size() <= kQuoteInputLimit) return std::string(expr);
  size_t cut = kQuoteInputLimit;
  while (cut > 0 && (static_cast<unsigned char>(expr[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", expr.substr(0, cut), expr.size());
}

// The estimated cost of evaluating ast once: its nodes, times the assumed
// range of a comprehension for every level of nesting; saturates.
uint64_t estimatedCost(const cel::Ast& ast) {
  const cel::Ast::Shape shape = ast.Measure();
  uint64_t cost = shape.nodes;
  for (int i = 0; i < shape.comprehension_depth; ++i) {
    if (cost > kMaxFilterCost) break;
    cost *= kFilterRangeEstimate;
  }
  return cost;
}

}  // namespace

struct Filter::Impl {
  cel::Program program;
};

Filter::~Filter() = default;

Result<std::shared_ptr<const Filter>> CompileFilter(std::string_view expression,
                                                    std::optional<logging::Logger> logger,
                                                    Metrics metrics) {
  if (TrimSpace(expression).empty()) {
    return Unexpected(Errorf("{}: expression is empty (pass nil to WithFilter for no-filter)",
                             kErrInvalidFilter));
  }
  if (expression.size() > kMaxFilterBytes) {
    return Unexpected(Errorf("{}: expression of {} bytes is longer than {}", kErrInvalidFilter,
                             expression.size(), kMaxFilterBytes));
  }
  const auto& env = filterEnv();
  if (!env) return Unexpected(Errorf("{}: env: {}", kErrInvalidFilter, env.error().message()));
  auto ast = env->Compile(expression);
  if (!ast) return Unexpected(Errorf("{}: {}", kErrInvalidFilter, ast.error().message()));
  if (!ast->IsBool()) {
    return Unexpected(Errorf("{}: expression must return bool, got {}", kErrInvalidFilter,
                             ast->OutputTypeName()));
  }
  if (const uint64_t cost = estimatedCost(*ast); cost > kMaxFilterCost) {
    const cel::Ast::Shape shape = ast->Measure();
    return Unexpected(Errorf(
        "{}: expression too costly: {} nodes with comprehensions nested {} deep (cost limit {})",
        kErrInvalidFilter, shape.nodes, shape.comprehension_depth, kMaxFilterCost));
  }
  auto program = cel::PlanProgram(*env, *ast, {{std::string(kAtLeastOverload), atLeast}});
  if (!program) {
    return Unexpected(Errorf("{}: plan: {}", kErrInvalidFilter, program.error().message()));
  }
  std::shared_ptr<Filter> f(new Filter());
  f->expr_ = std::string(expression);
  f->impl_ = std::make_unique<Filter::Impl>(Filter::Impl{std::move(*program)});
  if (logger) f->logger_ = *logger;
  f->metrics_ = std::move(metrics);
  return std::shared_ptr<const Filter>(std::move(f));
}

void Filter::failed(const Event& e, std::string_view msg, logging::Attr why) const {
  metrics_.RecordFilterFailure();
  // One line per filter (one subscription); the rest are only counted.
  if (logged_.exchange(true)) return;
  logger_.Warn(msg, logging::Str("event_id", e.ID),
               logging::Str("expression", shownExpression(expr_)), std::move(why));
}

bool Filter::Match(const Event& e, const Context& ctx) const {
  cel::Activation act;
  act.Bind("type", cel::Value::String(e.Type.String()));
  act.Bind("source", cel::Value::String(e.Source));
  act.Bind("severity", cel::Value::String(e.Severity.String()));
  act.Bind("time", cel::Value::Timestamp(e.Time));
  act.Bind("correlation_id", cel::Value::String(e.CorrelationID));
  act.Bind("subject", cel::Value::String(e.Subject));
  cel::ValueEntries tags;
  if (e.Tags) {
    tags.reserve(e.Tags->size());
    for (const auto& [k, v] : *e.Tags)
      tags.emplace_back(cel::Value::String(k), cel::Value::String(v));
  }
  act.Bind("tags", cel::Value::Map(std::move(tags)));
  // The data's values are referred to, not copied; e outlives the call.
  cel::ValueEntries data;
  if (e.Data) {
    data.reserve(e.Data->size());
    for (const auto& [k, v] : *e.Data) {
      data.emplace_back(cel::Value::String(k), cel::Value::FromDynamic(v));
    }
  }
  act.Bind("data", cel::Value::Map(std::move(data)));

  auto v = impl_->program.Eval(ctx, act, {.max_steps = kFilterStepBudget});
  if (!v) {
    failed(e, "events: filter eval failed (excluding event)", logging::Err("error", v.error()));
    return false;
  }
  if (!v->IsBool()) {
    failed(e, "events: filter returned non-bool (excluding event)",
           logging::Str("got_type", v->TypeName()));
    return false;
  }
  return v->AsBool();
}

}  // namespace qmhub::events
