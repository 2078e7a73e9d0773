// Aggregates: count, sum, product, max, min, sort, all, any.

#include <algorithm>
#include <array>

#include "kit/utf8.h"
#include "rego/builtins_util.h"

namespace qmhub::rego::internal {

namespace {

// Counts, folds, orders and tests the elements of one collection argument. The functions reach
// those elements through Elements, and a null pointer from it ends in nullopt, which makes the
// calling expression undefined instead of raising an error. Sum and product share one fold that
// starts exact and may drop to doubles; the others lean on the value order or on a boolean test.
// kTable binds the functions to their names, and AggregateBuiltins hands that table out.
Out bCount(BuiltinHost&, Args a) {
  if (a[0].IsString()) return Value::Int(static_cast<int64_t>(RuneCount(a[0].AsString())));
  if (a[0].IsObject()) return Value::Int(static_cast<int64_t>(a[0].AsObject().size()));
  if (const auto* e = Elements(a[0])) return Value::Int(static_cast<int64_t>(e->size()));
  return std::nullopt;
}

// Sums or multiplies exactly while the operands are exact numbers (integers
// of any size, decimals) within the arithmetic's limit, in doubles otherwise.
Out fold(Args a, char op) {
  const auto* e = Elements(a[0]);
  if (!e) return std::nullopt;
  // The neutral element, so an empty collection sums to 0 and multiplies to 1.
  Value acc = Value::Int(op == '+' ? 0 : 1);
  bool exact = true;
  double d = op == '+' ? 0 : 1;
  for (const auto& v : *e) {
    if (!v.IsNumber()) return std::nullopt;
    if (exact) {
      // A double operand, or a result that DecimalArith declines, ends the exact work; acc then
      // still holds the exact total of the elements before this one.
      if (auto r = v.IsDouble() ? std::nullopt : DecimalArith(op, acc, v)) {
        acc = std::move(*r);
        continue;
      }
      exact = false;
      // The exact total moves into d once, and the same element is then applied below, so none is
      // lost or counted twice. With 1, 2 and the double 0.5, d becomes 3 and then 3.5.
      d = acc.AsDouble();
    }
    d = op == '+' ? d + v.AsDouble() : d * v.AsDouble();
  }
  if (exact) return acc;
  return Number(d);
}

Out bSum(BuiltinHost&, Args a) { return fold(a, '+'); }
Out bProduct(BuiltinHost&, Args a) { return fold(a, '*'); }

Out bMax(BuiltinHost&, Args a) {
  const auto* e = Elements(a[0]);
  // An empty collection has no maximum, and max_element would give end(), which must not be
  // dereferenced.
  if (!e || e->empty()) return std::nullopt;
  return *std::max_element(e->begin(), e->end());
}

Out bMin(BuiltinHost&, Args a) {
  const auto* e = Elements(a[0]);
  if (!e || e->empty()) return std::nullopt;
  return *std::min_element(e->begin(), e->end());
}

Out bSort(BuiltinHost& h, Args a) {
  const auto* e = Elements(a[0]);
  if (!e) return std::nullopt;
  if (e->size() > 10000) h.Check();
  Array out = *e;
  // A set's elements already stand in the value order, so only an array needs sorting.
  if (a[0].IsArray()) std::sort(out.begin(), out.end());
  return Value::FromArray(std::move(out));
}

// all: every element is true; any: some element is.
Out bAll(BuiltinHost&, Args a) {
  const auto* e = Elements(a[0]);
  if (!e) return std::nullopt;
  // True for an empty collection. An element that is no boolean counts as not true; it does not
  // make the call undefined.
  return Value::Bool(
      std::all_of(e->begin(), e->end(), [](const Value& v) { return v.IsBool() && v.AsBool(); }));
}

Out bAny(BuiltinHost&, Args a) {
  const auto* e = Elements(a[0]);
  if (!e) return std::nullopt;
  return Value::Bool(
      std::any_of(e->begin(), e->end(), [](const Value& v) { return v.IsBool() && v.AsBool(); }));
}

constexpr std::array kTable = {
    BuiltinInfo{"all", 1, bAll, "(array[any]|set[any]) -> boolean"},
    BuiltinInfo{"any", 1, bAny, "(array[any]|set[any]) -> boolean"},
    BuiltinInfo{"count", 1, bCount, "(string|array[any]|object[any: any]|set[any]) -> number"},
    BuiltinInfo{"max", 1, bMax, "(array[any]|set[any]) -> any"},
    BuiltinInfo{"min", 1, bMin, "(array[any]|set[any]) -> any"},
    BuiltinInfo{"product", 1, bProduct, "(array[number]|set[number]) -> number"},
    BuiltinInfo{"sort", 1, bSort, "(array[any]|set[any]) -> array[any]"},
    BuiltinInfo{"sum", 1, bSum, "(array[number]|set[number]) -> number"},
};

}  // namespace

std::span<const BuiltinInfo> AggregateBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
