/*
 * Implements the run-time value as a variant whose alternative tells both the kind and whether the
 * data is owned, shared or only pointed to. The accessors hide that difference: elements of bound
 * data are wrapped by FromDynamic as they are read, so nested lists and maps stay views. Lookup,
 * comparison and conversion are built on these accessors. Compare settles scalars, while Equal
 * walks lists and maps and hands the remaining kinds to Compare.
 */
#include "cel/value.h"

#include <cmath>

#include <fmt/format.h>

#include "cel/numbers.h"
#include "kit/text.h"

namespace qmhub::cel {

namespace {

using internal::CompareDoubles;
using internal::CompareIntDouble;
using internal::CompareIntUint;
using internal::CompareUintDouble;

// Needs only operator<. Operands that are not ordered would come out as 0, that is equal, so
// Compare sorts out NaN before calling it.
template <class T>
int three(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

bool isNumber(Value::Kind k) {
  return k == Value::Kind::kInt || k == Value::Kind::kUint || k == Value::Kind::kDouble;
}

}  // namespace

// The items are frozen behind a shared pointer to const, so copying a list value shares them
// instead of copying each one.
Value Value::List(ValueList items) {
  return Value(Rep(std::make_shared<const ValueList>(std::move(items))));
}

// Entries keep the order they are given in, and duplicates are not looked for: MapGet would return
// the first match while MapSize counts both.
Value Value::Map(ValueEntries entries) {
  return Value(Rep(std::make_shared<const ValueEntries>(std::move(entries))));
}

Value Value::TypeValue(Type t) { return Value(Rep(std::make_shared<const Type>(std::move(t)))); }

Value Value::FromDynamic(const Dynamic& d) {
  switch (d.kind()) {
    case Dynamic::Kind::kNull: return Value();
    case Dynamic::Kind::kBool: return Bool(d.AsBool());
    case Dynamic::Kind::kInt: return Int(d.AsInt());
    case Dynamic::Kind::kFloat: return Double(d.AsFloat());
    // The language has no integer past 64 bits: a wider one is the double
    // nearest to it, as such a number of a JSON document is.
    case Dynamic::Kind::kBigInt: return Double(*d.ToFloat());
    // Keeps the address of d, so d must not be a temporary. kind() later asks d whether it is a
    // list or a string and takes everything else for a map.
    default: return Value(Rep(&d));
  }
}

Value Value::Owned() const {
  // The case numbers are positions in Rep, here as in kind() and MapGet. Reordering the variant
  // means changing all of them together.
  switch (rep_.index()) {
    // A bound string is copied out, but a bound list or map is returned as the same view and still
    // depends on the caller's data.
    case 11:
      return kind() == Kind::kString ? String(AsString()) : *this;
    case 14:
      return String(AsString());
    // The shared list is const and may have other holders, so a new one is built from owned items,
    // recursively. A borrowed string deep inside nested lists is reached this way too.
    case 9: {
      ValueList items;
      for (const Value& v : *std::get<std::shared_ptr<const ValueList>>(rep_)) {
        items.push_back(v.Owned());
      }
      return List(std::move(items));
    }
    case 10: {
      ValueEntries entries;
      for (const auto& [k, v] : *std::get<std::shared_ptr<const ValueEntries>>(rep_)) {
        entries.emplace_back(k.Owned(), v.Owned());
      }
      return Map(std::move(entries));
    }
    // Scalars own their data already. The two map views also end here and go on referring to their
    // maps.
    default:
      return *this;
  }
}

// The value must be a list. For a kind held in another alternative, std::get throws
// std::bad_variant_access.
size_t Value::ListSize() const {
  if (auto* l = std::get_if<std::shared_ptr<const ValueList>>(&rep_)) return (*l)->size();
  return std::get<const Dynamic*>(rep_)->AsList().size();
}

// The index must be below ListSize(): the shared vector is read without a range check. An item of
// bound data is wrapped on each call, and a string, list or map among them points into that data.
Value Value::ListAt(size_t i) const {
  if (auto* l = std::get_if<std::shared_ptr<const ValueList>>(&rep_)) return (**l)[i];
  return FromDynamic(std::get<const Dynamic*>(rep_)->AsList()[i]);
}

using StringMap = std::map<std::string, std::string>;

// A map has four representations: shared entries, two kinds of view, and a bound Dynamic, which
// itself holds either text keys or a mapping with keys of other types.
size_t Value::MapSize() const {
  if (auto* m = std::get_if<std::shared_ptr<const ValueEntries>>(&rep_)) return (*m)->size();
  if (auto* m = std::get_if<const StringMap*>(&rep_)) return (*m)->size();
  if (auto* m = std::get_if<const Dynamic::Map*>(&rep_)) return (*m)->size();
  const Dynamic* d = std::get<const Dynamic*>(rep_);
  return d->IsMap() ? d->AsMap().size() : d->AsMapping().size();
}

// Looks up a text key without first making a Value of it, where the representation allows that.
// The other cases go through the general overload below.
std::optional<Value> Value::MapGet(std::string_view key) const {
  switch (rep_.index()) {
    case 10:
      // The entries are a plain vector, so this is a linear scan. The kind is checked first
      // because AsString() throws on a key that is, say, an int.
      for (const auto& [k, v] : *std::get<std::shared_ptr<const ValueEntries>>(rep_)) {
        if (k.kind() == Kind::kString && k.AsString() == key) return v;
      }
      return std::nullopt;
    case 11: {
      const Dynamic* d = std::get<const Dynamic*>(rep_);
      // A mapping with keys of other types has no look-up by text, so it leaves the switch for the
      // general overload.
      if (!d->IsMap()) break;
      if (const Dynamic* v = d->Find(key)) return FromDynamic(*v);
      return std::nullopt;
    }
    case 15: {
      const StringMap& m = *std::get<const StringMap*>(rep_);
      // std::map<std::string, std::string> has no look-up by a view.
      if (auto it = m.find(std::string(key)); it != m.end()) return BorrowedString(it->second);
      return std::nullopt;
    }
    case 16: {
      const Dynamic::Map& m = *std::get<const Dynamic::Map*>(rep_);
      if (auto it = m.find(key); it != m.end()) return FromDynamic(it->second);
      return std::nullopt;
    }
    default:
      break;
  }
  // This cannot recurse without end: the general overload calls back only for the two map views,
  // and those have been answered above.
  return MapGet(String(std::string(key)));
}

// Keys match by the language's equality where entries are scanned, so a map with the int key 1
// also answers to 1u and 1.0. A key of an unsuitable kind is simply absent, not an error.
std::optional<Value> Value::MapGet(const Value& key) const {
  if (auto* m = std::get_if<std::shared_ptr<const ValueEntries>>(&rep_)) {
    for (const auto& [k, v] : **m) {
      if (Equal(k, key)) return v;
    }
    return std::nullopt;
  }
  if (rep_.index() == 15 || rep_.index() == 16) {
    // These maps hold text keys only, so no other kind of key can be present.
    if (key.kind() != Kind::kString) return std::nullopt;
    return MapGet(std::string_view(key.AsString()));
  }
  const Dynamic* d = std::get<const Dynamic*>(rep_);
  if (d->IsMap()) {
    if (key.kind() != Kind::kString) return std::nullopt;
    if (const Dynamic* v = d->Find(key.AsString())) return FromDynamic(*v);
    return std::nullopt;
  }
  for (const auto& [k, v] : d->AsMapping()) {
    // The wrapped key lives only for the comparison, but the returned value refers to the
    // mapping's own v and stays usable as long as the bound data does.
    if (Equal(FromDynamic(k), key)) return FromDynamic(v);
  }
  return std::nullopt;
}

// Keys come in the order of the underlying container, which for shared entries is the order they
// were given in. Keys taken from the two map views borrow their text, so the map must outlive
// them.
ValueList Value::MapKeys() const {
  ValueList keys;
  if (auto* m = std::get_if<std::shared_ptr<const ValueEntries>>(&rep_)) {
    for (const auto& entry : **m) keys.push_back(entry.first);
    return keys;
  }
  if (auto* m = std::get_if<const StringMap*>(&rep_)) {
    for (const auto& entry : **m) keys.push_back(BorrowedString(entry.first));
    return keys;
  }
  if (auto* m = std::get_if<const Dynamic::Map*>(&rep_)) {
    for (const auto& entry : **m) keys.push_back(BorrowedString(entry.first));
    return keys;
  }
  const Dynamic* d = std::get<const Dynamic*>(rep_);
  if (d->IsMap()) {
    for (const auto& entry : d->AsMap()) keys.push_back(String(entry.first));
  } else {
    for (const auto& entry : d->AsMapping()) keys.push_back(FromDynamic(entry.first));
  }
  return keys;
}

// Elements are not inspected, so each list is list(dyn) and each map is map(dyn, dyn): [1] and
// ["a"] have equal run-time types.
Type Value::RuntimeType() const {
  switch (kind()) {
    case Kind::kNull: return Type::Null();
    case Kind::kBool: return Type::Bool();
    case Kind::kInt: return Type::Int();
    case Kind::kUint: return Type::Uint();
    case Kind::kDouble: return Type::Double();
    case Kind::kString: return Type::String();
    case Kind::kBytes: return Type::Bytes();
    case Kind::kTimestamp: return Type::Timestamp();
    case Kind::kDuration: return Type::Duration();
    case Kind::kList: return Type::List(Type::Dyn());
    case Kind::kMap: return Type::Map(Type::Dyn(), Type::Dyn());
    case Kind::kType: return Type::TypeOf();
    case Kind::kError: return Type::Error();
  }
  return Type::Dyn();
}

// Lists, maps and types are named here without their parameters, giving "list" where
// RuntimeType().Name() would give "list(dyn)".
std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kType: return "type";
    case Kind::kError: return "error";
    default: return RuntimeType().Name();
  }
}

Result<Dynamic> Value::ToDynamic() const {
  switch (kind()) {
    case Kind::kNull: return Dynamic();
    case Kind::kBool: return Dynamic(AsBool());
    case Kind::kInt: return Dynamic(AsInt());
    case Kind::kUint:
      // The native form has no unsigned integer. 9223372036854775807 still becomes an int, while
      // 9223372036854775808 becomes a double, which loses low digits for many values of that size.
      if (AsUint() > static_cast<uint64_t>(INT64_MAX)) return Dynamic(static_cast<double>(AsUint()));
      return Dynamic(static_cast<int64_t>(AsUint()));
    case Kind::kDouble: return Dynamic(AsDouble());
    case Kind::kString: return Dynamic(AsString());
    case Kind::kBytes: return Dynamic(AsBytes());
    case Kind::kTimestamp: return Dynamic(FormatRFC3339Nano(AsTimestamp()));
    case Kind::kDuration: return Dynamic(FormatDuration(AsDuration()));
    case Kind::kType: return Dynamic(AsType().Name());
    case Kind::kError: return Unexpected(AsError());
    case Kind::kList: {
      // Bound data is already in native form, so it is copied whole instead of item by item.
      if (auto* p = std::get_if<const Dynamic*>(&rep_)) return **p;
      Dynamic::List out;
      for (size_t i = 0; i < ListSize(); ++i) {
        auto v = ListAt(i).ToDynamic();
        // The first item that is an error value, at whatever depth, ends the conversion and
        // becomes the result.
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return Dynamic(std::move(out));
    }
    case Kind::kMap: {
      if (auto* p = std::get_if<const Dynamic*>(&rep_)) return **p;
      if (auto* p = std::get_if<const Dynamic::Map*>(&rep_)) return Dynamic(**p);
      if (auto* p = std::get_if<const StringMap*>(&rep_)) {
        Dynamic::Map out;
        for (const auto& [k, v] : **p) out.emplace(k, Dynamic(v));
        return Dynamic(std::move(out));
      }
      // Which native map to build is known only after the last key, so the converted pairs are
      // collected first. {"a": 1, 2: 3} becomes a mapping because of the key 2; an empty map
      // counts as having text keys.
      Dynamic::Mapping pairs;
      bool textKeys = true;
      for (const auto& [k, v] : *std::get<std::shared_ptr<const ValueEntries>>(rep_)) {
        auto dk = k.ToDynamic();
        if (!dk) return dk;
        auto dv = v.ToDynamic();
        if (!dv) return dv;
        textKeys = textKeys && dk->IsString();
        pairs.emplace_back(std::move(*dk), std::move(*dv));
      }
      if (!textKeys) return Dynamic::FromMapping(std::move(pairs));
      Dynamic::Map out;
      for (auto& [k, v] : pairs) out.emplace(k.AsString(), std::move(v));
      return Dynamic(std::move(out));
    }
  }
  return Dynamic();
}

std::string Value::DebugString() const {
  switch (kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(AsInt());
    // The suffix tells the uint 1u from the int 1 in messages.
    case Kind::kUint: return std::to_string(AsUint()) + "u";
    case Kind::kDouble: return FormatFloat(AsDouble());
    case Kind::kString: return Quote(AsString());
    case Kind::kBytes: return "b" + Quote(AsBytes());
    case Kind::kTimestamp: return FormatRFC3339Nano(AsTimestamp());
    case Kind::kDuration: return FormatDuration(AsDuration());
    case Kind::kType: return AsType().Name();
    case Kind::kError: return AsError().message();
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < ListSize(); ++i) out += (i ? ", " : "") + ListAt(i).DebugString();
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      bool first = true;
      // Prints in the order of MapKeys() and looks each value up again, which for shared entries
      // means one scan per key.
      for (const Value& k : MapKeys()) {
        out += (first ? "" : ", ") + k.DebugString() + ": " + MapGet(k)->DebugString();
        first = false;
      }
      return out + "}";
    }
  }
  return "";
}

std::optional<int> Compare(const Value& a, const Value& b) {
  Value::Kind ka = a.kind(), kb = b.kind();
  // Numbers of different kinds go to helpers, because a plain cast misleads: -1 cast to uint64_t
  // is 18446744073709551615, and large integers lose digits as doubles.
  if (isNumber(ka) && isNumber(kb) && ka != kb) {
    using K = Value::Kind;
    if (ka == K::kInt && kb == K::kUint) return CompareIntUint(a.AsInt(), b.AsUint());
    // The helpers take the int first, so the operands are swapped and the sign turned back. For 3u
    // against -1, the helper compares -1 with 3, gives -1, and the result is 1.
    if (ka == K::kUint && kb == K::kInt) return -CompareIntUint(b.AsInt(), a.AsUint());
    if (ka == K::kInt) return CompareIntDouble(a.AsInt(), b.AsDouble());
    if (kb == K::kInt) {
      auto c = CompareIntDouble(b.AsInt(), a.AsDouble());
      // An empty result means NaN was involved and must stay empty, so only a present sign is
      // negated.
      return c ? std::optional<int>(-*c) : std::nullopt;
    }
    if (ka == K::kUint) return CompareUintDouble(a.AsUint(), b.AsDouble());
    auto c = CompareUintDouble(b.AsUint(), a.AsDouble());
    return c ? std::optional<int>(-*c) : std::nullopt;
  }
  if (ka != kb) return std::nullopt;
  switch (ka) {
    case Value::Kind::kBool: return three(a.AsBool(), b.AsBool());
    case Value::Kind::kInt: return three(a.AsInt(), b.AsInt());
    case Value::Kind::kUint: return three(a.AsUint(), b.AsUint());
    case Value::Kind::kDouble:
      if (std::isnan(a.AsDouble()) || std::isnan(b.AsDouble())) return std::nullopt;
      return three(a.AsDouble(), b.AsDouble());
    case Value::Kind::kString: return three(a.AsString(), b.AsString());
    case Value::Kind::kBytes: return three(a.AsBytes(), b.AsBytes());
    case Value::Kind::kTimestamp: return three(a.AsTimestamp(), b.AsTimestamp());
    case Value::Kind::kDuration: return three(a.AsDuration(), b.AsDuration());
    // Nulls, lists, maps, types and errors have no order, even against their own kind.
    default: return std::nullopt;
  }
}

// Numbers are equal only if Compare can order them and yields 0. NaN is therefore unequal to
// itself, and so is a list that contains it.
bool Equal(const Value& a, const Value& b) {
  Value::Kind ka = a.kind(), kb = b.kind();
  if (isNumber(ka) && isNumber(kb)) {
    auto c = Compare(a, b);
    return c && *c == 0;
  }
  if (ka != kb) return false;
  switch (ka) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kType: return a.AsType() == b.AsType();
    // An error equals nothing, not even itself.
    case Value::Kind::kError: return false;
    case Value::Kind::kList: {
      size_t n = a.ListSize();
      if (n != b.ListSize()) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!Equal(a.ListAt(i), b.ListAt(i))) return false;
      }
      return true;
    }
    case Value::Kind::kMap: {
      // With equal sizes and distinct keys, finding each key of a in b is enough; b needs no
      // second pass. The order of the entries plays no part.
      if (a.MapSize() != b.MapSize()) return false;
      for (const Value& k : a.MapKeys()) {
        auto bv = b.MapGet(k);
        if (!bv || !Equal(*a.MapGet(k), *bv)) return false;
      }
      return true;
    }
    default: {
      // Reached by bool, string, bytes, timestamp and duration, which Compare can order within one
      // kind.
      auto c = Compare(a, b);
      return c && *c == 0;
    }
  }
}

}  // namespace qmhub::cel
