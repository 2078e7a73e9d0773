#include "events/filter.h"

#include <new>
#include <span>
#include <utility>
#include <vector>

#include "cel/cel.h"
#include "cel/program.h"
#include "kit/text.h"

namespace qmhub::events {
namespace {

constexpr std::string_view kAtLeastOverload = "string_at_least_string";

// ParseSeverity, without its trimming and lower-casing for the names as
// they are written.
Result<Severity> severityOf(std::string_view text) {
  static constexpr std::string_view kNames[] = {"debug", "info", "warn", "error", "critical"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (text == kNames[i]) return Severity(static_cast<uint8_t>(i + 1));
  }
  return ParseSeverity(text);
}

Result<cel::Value> atLeast(std::span<const cel::Value> args) {
  if (args.size() != 2 || args[0].kind() != cel::Value::Kind::kString) {
    return Unexpected(Error("at_least: receiver is not a string"));
  }
  if (args[1].kind() != cel::Value::Kind::kString) {
    return Unexpected(Error("at_least: threshold is not a string"));
  }
  auto recv = severityOf(args[0].AsString());
  if (!recv) {
    return Unexpected(
        Errorf("at_least: unknown severity {} on receiver", Quote(args[0].AsString())));
  }
  auto min = severityOf(args[1].AsString());
  if (!min) return Unexpected(Errorf("at_least: unknown threshold {}", Quote(args[1].AsString())));
  return cel::Value::Bool(recv->AtLeast(*min));
}

// The name of every severity value, made once: a match refers to it
// instead of making it.
const std::string& severityName(Severity s) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int v = 0; v <= 255; ++v) out.push_back(Severity(static_cast<uint8_t>(v)).String());
    return out;
  }();
  return names[s.value()];
}

// The receivers of at_least whose answers a filter computes at compilation,
// for a threshold given as a constant: the names of the known severities.
std::vector<std::string> severityNames() {
  std::vector<std::string> out;
  for (uint8_t v = kSeverityUnknown.value(); v <= kSeverityCritical.value(); ++v) {
    out.push_back(severityName(Severity(v)));
  }
  return out;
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

// The event fields that a filter's variables read.
enum class Field { kType, kSource, kSeverity, kTime, kCorrelationID, kSubject, kTags, kData };

std::optional<Field> fieldOf(std::string_view variable) {
  static const std::pair<std::string_view, Field> kFields[] = {
      {"type", Field::kType},
      {"source", Field::kSource},
      {"severity", Field::kSeverity},
      {"time", Field::kTime},
      {"correlation_id", Field::kCorrelationID},
      {"subject", Field::kSubject},
      {"tags", Field::kTags},
      {"data", Field::kData},
  };
  for (const auto& [name, field] : kFields) {
    if (name == variable) return field;
  }
  return std::nullopt;
}

// What an event without tags or data shows.
const Tags kNoTags;
const Data kNoData;

// Each filter reads at most the eight fields.
constexpr size_t kMaxSlots = 8;

// The values of one match, on the stack: only as many as the filter reads
// are made, each in place.
class SlotValues {
 public:
  SlotValues() = default;
  ~SlotValues() {
    for (size_t i = 0; i < n_; ++i) at(i).~Value();
  }
  SlotValues(const SlotValues&) = delete;
  SlotValues& operator=(const SlotValues&) = delete;

  // The next slot's value, made by make where it stays.
  template <class Make>
  void emplace(Make make) {
    new (&storage_[n_ * sizeof(cel::Value)]) cel::Value(make());
    ++n_;
  }
  std::span<const cel::Value> span() const {
    return {std::launder(reinterpret_cast<const cel::Value*>(storage_)), n_};
  }

 private:
  cel::Value& at(size_t i) {
    return *std::launder(reinterpret_cast<cel::Value*>(&storage_[i * sizeof(cel::Value)]));
  }
  alignas(cel::Value) unsigned char storage_[kMaxSlots * sizeof(cel::Value)];
  size_t n_ = 0;
};

}  // namespace

struct Filter::Impl {
  cel::Program program;
  // The field each of the program's variable slots reads.
  std::vector<Field> slots;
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
  auto program = cel::PlanProgram(
      *env, *ast,
      {{.overload_id = std::string(kAtLeastOverload), .impl = atLeast,
        .precomputed = severityNames()}});
  if (!program) {
    return Unexpected(Errorf("{}: plan: {}", kErrInvalidFilter, program.error().message()));
  }
  std::vector<Field> slots;
  for (const std::string& name : program->Variables()) {
    auto field = fieldOf(name);
    if (!field || slots.size() == kMaxSlots) {
      return Unexpected(Errorf("{}: plan: no event field for variable {}", kErrInvalidFilter,
                               Quote(name)));
    }
    slots.push_back(*field);
  }
  std::shared_ptr<Filter> f(new Filter());
  f->expr_ = std::string(expression);
  const cel::Ast::Shape shape = ast->Measure();
  f->light_ = shape.comprehension_depth == 0 && shape.nodes <= kLightFilterNodes;
  f->impl_ = std::make_unique<Filter::Impl>(
      Filter::Impl{.program = std::move(*program), .slots = std::move(slots)});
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
  // Only the fields the expression reads, each referred to where the event
  // keeps it (tags and data as views of its maps); e outlives the call.
  SlotValues values;
  for (const Field field : impl_->slots) {
    values.emplace([&] {
      switch (field) {
        case Field::kType: return cel::Value::BorrowedString(e.Type.String());
        case Field::kSource: return cel::Value::BorrowedString(e.Source);
        case Field::kSeverity: return cel::Value::BorrowedString(severityName(e.Severity));
        case Field::kTime: return cel::Value::Timestamp(e.Time);
        case Field::kCorrelationID: return cel::Value::BorrowedString(e.CorrelationID);
        case Field::kSubject: return cel::Value::BorrowedString(e.Subject);
        case Field::kTags: return cel::Value::MapView(e.Tags ? *e.Tags : kNoTags);
        case Field::kData: return cel::Value::MapView(e.Data ? *e.Data : kNoData);
      }
      return cel::Value();
    });
  }
  auto v = impl_->program.Eval(ctx, values.span(), {.max_steps = kFilterStepBudget});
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
