/*
 * Builds the list of standard function signatures once and hands out references to it. build()
 * registers overloads through a Builder, which gathers those that share a name into one Function,
 * and then moves the Functions out in the order in which their names first appeared. The overload
 * ids written here are also what StandardImpl() in stdlib_impl.cc takes, so adding or renaming one
 * usually means a change in both places. TypeIdentifier() works apart from this, on a static table
 * of its own.
 */
#include "cel/stdlib.h"

#include <map>
#include <string>

#include "cel/ast.h"

namespace qmhub::cel::internal {

namespace {

// Collects overloads by function name. The map finds a name again when a later overload arrives,
// and order remembers when it was first seen; fn() adds to both together, so they hold the same
// names.
struct Builder {
  std::map<std::string, Function> fns;
  std::vector<std::string> order;

  // Returns the Function for name, creating it on first use. The reference stays good while more
  // names are added, because std::map does not move its nodes.
  Function& fn(const std::string& name) {
    auto [it, fresh] = fns.try_emplace(name);
    if (fresh) {
      it->second.name = name;
      order.push_back(name);
    }
    return it->second;
  }
  void global(const std::string& name, std::string id, std::vector<Type> params, Type result) {
    fn(name).overloads.push_back(GlobalOverload(std::move(id), std::move(params), std::move(result)));
  }
  // args leaves out the receiver, although the implementation gets it as the first argument:
  // contains is declared with one string here and reads a[0] and a[1] when it runs.
  void receiver(const std::string& name, std::string id, Type recv, std::vector<Type> args,
                Type result) {
    fn(name).overloads.push_back(
        ReceiverOverload(std::move(id), std::move(recv), std::move(args), std::move(result)));
  }
};

struct Named {
  const char* word;
  Type type;
};

std::vector<Function> build() {
  const Type kBool = Type::Bool(), kInt = Type::Int(), kUint = Type::Uint(),
             kDouble = Type::Double(), kString = Type::String(), kBytes = Type::Bytes(),
             kTs = Type::Timestamp(), kDur = Type::Duration(), kDyn = Type::Dyn();
  // A parameter used twice in one signature ties those places together: index_map takes a map from
  // K to V and a key of type K, and gives a V.
  const Type A = Type::Param("A"), K = Type::Param("K"), V = Type::Param("V");
  const Type listA = Type::List(A), mapKV = Type::Map(K, V);
  Builder b;

  // Logic and the conditional.
  b.global(kNot, "logical_not", {kBool}, kBool);
  // StandardImpl() gives null for logical_and, logical_or, not_strictly_false and conditional; of
  // this group it has a function for logical_not alone.
  b.global(kAnd, "logical_and", {kBool, kBool}, kBool);
  b.global(kOr, "logical_or", {kBool, kBool}, kBool);
  b.global(kNotStrictlyFalse, "not_strictly_false", {kBool}, kBool);
  b.global(kConditional, "conditional", {kBool, A, A}, A);

  // Equality holds between values of one type; ordering per type, and across
  // the three numeric types.
  b.global(kEq, "equals", {A, A}, kBool);
  b.global(kNe, "not_equals", {A, A}, kBool);
  const std::vector<Named> ordered = {{"bool", kBool},     {"int", kInt},        {"uint", kUint},
                                      {"double", kDouble}, {"string", kString},  {"bytes", kBytes},
                                      {"timestamp", kTs},  {"duration", kDur}};
  const std::vector<Named> numeric = {{"int", kInt}, {"uint", kUint}, {"double", kDouble}};
  // Borrows Named for its word; the type is left at its default and is not read. The entries run
  // parallel to relationFns, so both lists must keep the same order: index 1 pairs less_equals
  // with kLe.
  const std::vector<Named> relations = {
      {"less", {}}, {"less_equals", {}}, {"greater", {}}, {"greater_equals", {}}};
  const char* relationFns[] = {kLt, kLe, kGt, kGe};
  // Each relation gets 14 overloads, 8 within one type and 6 across two numeric types, which makes
  // 56 in all. StandardImpl() picks the operator from the leading word of these ids, so the
  // relation has to come first in them.
  for (size_t r = 0; r < relations.size(); ++r) {
    std::string word = relations[r].word;
    for (const Named& t : ordered) {
      b.global(relationFns[r], word + "_" + t.word, {t.type, t.type}, kBool);
    }
    for (const Named& x : numeric) {
      for (const Named& y : numeric) {
        // Both loops walk the same vector, so equal addresses mean the same type. That pair was
        // already declared above, as less_int for example, and would otherwise come back as
        // less_int_int.
        if (&x == &y) continue;
        b.global(relationFns[r], word + "_" + x.word + "_" + y.word, {x.type, y.type}, kBool);
      }
    }
  }

  // Arithmetic.
  for (const Named& t : numeric) {
    std::string w = t.word;
    b.global(kAdd, "add_" + w, {t.type, t.type}, t.type);
    b.global(kSub, "subtract_" + w, {t.type, t.type}, t.type);
    b.global(kMul, "multiply_" + w, {t.type, t.type}, t.type);
    b.global(kDiv, "divide_" + w, {t.type, t.type}, t.type);
    // Modulo exists for int and uint; a modulo_double id would find no implementation.
    if (t.type.kind() != Kind::kDouble) b.global(kMod, "modulo_" + w, {t.type, t.type}, t.type);
  }
  b.global(kNeg, "negate_int", {kInt}, kInt);
  b.global(kNeg, "negate_double", {kDouble}, kDouble);
  b.global(kAdd, "add_string", {kString, kString}, kString);
  b.global(kAdd, "add_bytes", {kBytes, kBytes}, kBytes);
  b.global(kAdd, "add_list", {listA, listA}, listA);
  b.global(kAdd, "add_timestamp_duration", {kTs, kDur}, kTs);
  b.global(kAdd, "add_duration_timestamp", {kDur, kTs}, kTs);
  b.global(kAdd, "add_duration_duration", {kDur, kDur}, kDur);
  b.global(kSub, "subtract_timestamp_timestamp", {kTs, kTs}, kDur);
  b.global(kSub, "subtract_timestamp_duration", {kTs, kDur}, kTs);
  b.global(kSub, "subtract_duration_duration", {kDur, kDur}, kDur);

  // Indexing and membership.
  b.global(kIndex, "index_list", {listA, kInt}, A);
  // The container is the first argument when indexing but the second for the in operator, and the
  // implementations read a[0] and a[1] accordingly.
  b.global(kIndex, "index_map", {mapKV, K}, V);
  b.global(kIn, "in_list", {A, listA}, kBool);
  b.global(kIn, "in_map", {K, mapKV}, kBool);

  // Sizes.
  b.global("size", "size_string", {kString}, kInt);
  b.global("size", "size_bytes", {kBytes}, kInt);
  b.global("size", "size_list", {listA}, kInt);
  b.global("size", "size_map", {mapKV}, kInt);
  // The method form has an id of its own, so size_string and string_size each need an entry in the
  // implementation table even though they compute the same.
  b.receiver("size", "string_size", kString, {}, kInt);
  b.receiver("size", "bytes_size", kBytes, {}, kInt);
  b.receiver("size", "list_size", listA, {}, kInt);
  b.receiver("size", "map_size", mapKV, {}, kInt);

  // Strings.
  b.receiver("contains", "string_contains_string", kString, {kString}, kBool);
  b.receiver("startsWith", "string_starts_with_string", kString, {kString}, kBool);
  b.receiver("endsWith", "string_ends_with_string", kString, {kString}, kBool);
  b.receiver("matches", "string_matches_string", kString, {kString}, kBool);
  b.global("matches", "matches_string_string", {kString, kString}, kBool);

  // Conversions.
  b.global("int", "int_from_int", {kInt}, kInt);
  b.global("int", "int_from_uint", {kUint}, kInt);
  b.global("int", "int_from_double", {kDouble}, kInt);
  b.global("int", "int_from_string", {kString}, kInt);
  b.global("int", "int_from_timestamp", {kTs}, kInt);
  b.global("uint", "uint_from_uint", {kUint}, kUint);
  b.global("uint", "uint_from_int", {kInt}, kUint);
  b.global("uint", "uint_from_double", {kDouble}, kUint);
  b.global("uint", "uint_from_string", {kString}, kUint);
  b.global("double", "double_from_double", {kDouble}, kDouble);
  b.global("double", "double_from_int", {kInt}, kDouble);
  b.global("double", "double_from_uint", {kUint}, kDouble);
  b.global("double", "double_from_string", {kString}, kDouble);
  b.global("string", "string_from_string", {kString}, kString);
  b.global("string", "string_from_int", {kInt}, kString);
  b.global("string", "string_from_uint", {kUint}, kString);
  b.global("string", "string_from_double", {kDouble}, kString);
  b.global("string", "string_from_bool", {kBool}, kString);
  b.global("string", "string_from_bytes", {kBytes}, kString);
  b.global("string", "string_from_timestamp", {kTs}, kString);
  b.global("string", "string_from_duration", {kDur}, kString);
  b.global("bytes", "bytes_from_bytes", {kBytes}, kBytes);
  b.global("bytes", "bytes_from_string", {kString}, kBytes);
  b.global("bool", "bool_from_bool", {kBool}, kBool);
  b.global("bool", "bool_from_string", {kString}, kBool);
  // Changes the static type alone: the implementation returns its argument as it is.
  b.global("dyn", "to_dyn", {A}, kDyn);
  b.global("type", "type_of", {A}, Type::TypeOf(A));
  b.global("timestamp", "timestamp_from_timestamp", {kTs}, kTs);
  b.global("timestamp", "timestamp_from_string", {kString}, kTs);
  b.global("timestamp", "timestamp_from_int", {kInt}, kTs);
  b.global("duration", "duration_from_duration", {kDur}, kDur);
  b.global("duration", "duration_from_string", {kString}, kDur);

  // Timestamp accessors, in UTC or in a named zone or fixed offset; duration
  // accessors give whole units.
  const char* tsAccessors[] = {"getFullYear", "getMonth",   "getDayOfYear", "getDayOfMonth",
                               "getDate",     "getDayOfWeek", "getHours",   "getMinutes",
                               "getSeconds",  "getMilliseconds"};
  for (const char* name : tsAccessors) {
    std::string id = std::string("timestamp_") + name;
    // One name yields two ids, such as timestamp_getHours and timestamp_getHours_with_tz.
    // StandardImpl() strips the suffix and uses one function for both, which tells them apart by
    // the number of arguments.
    b.receiver(name, id, kTs, {}, kInt);
    b.receiver(name, id + "_with_tz", kTs, {kString}, kInt);
  }
  const char* durAccessors[] = {"getHours", "getMinutes", "getSeconds", "getMilliseconds"};
  for (const char* name : durAccessors) {
    // These names were already registered for timestamps, so the overloads join the same Functions
    // and differ by receiver type.
    b.receiver(name, std::string("duration_") + name, kDur, {}, kInt);
  }

  std::vector<Function> out;
  out.reserve(b.order.size());
  // Walking order instead of the map keeps the order of registration rather than the alphabetical
  // one. Each name has its entry, so the subscript finds it and does not create an empty Function.
  for (const std::string& name : b.order) out.push_back(std::move(b.fns[name]));
  return out;
}

}  // namespace

const std::vector<Function>& StandardFunctions() {
  // Initialised on the first call, which the language makes safe when several threads arrive
  // together; the reference stays valid until the program ends.
  static const std::vector<Function> fns = build();
  return fns;
}

const Type* TypeIdentifier(std::string_view name) {
  // The values are types of types, because the identifier int is itself a value, whose type is
  // type(int). std::less<> lets find() take the string_view without building a string. There is no
  // entry for timestamp or duration, so both give null.
  static const std::map<std::string, Type, std::less<>> types = {
      {"bool", Type::TypeOf(Type::Bool())},
      {"int", Type::TypeOf(Type::Int())},
      {"uint", Type::TypeOf(Type::Uint())},
      {"double", Type::TypeOf(Type::Double())},
      {"string", Type::TypeOf(Type::String())},
      {"bytes", Type::TypeOf(Type::Bytes())},
      {"null_type", Type::TypeOf(Type::Null())},
      {"list", Type::TypeOf(Type::List(Type::Dyn()))},
      {"map", Type::TypeOf(Type::Map(Type::Dyn(), Type::Dyn()))},
      {"dyn", Type::TypeOf(Type::Dyn())},
      {"type", Type::TypeOf(Type::TypeOf())},
  };
  auto it = types.find(name);
  return it == types.end() ? nullptr : &it->second;
}

}  // namespace qmhub::cel::internal
