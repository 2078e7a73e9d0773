/*
 * Builds, prints and converts a loosely typed value held in one variant. Integers given as decimal
 * text settle on a plain int64 or on exact digits. JSON comes in by way of an nlohmann tree, which
 * one recursive template turns into values for both tree types. On the way out, three recursive
 * walks switch on the kind: one appends the plain text form, one drives a JSON writer and one
 * builds an ordered tree. Both JSON walks name a mapping's members by the plain form of its keys,
 * so changing that form changes JSON output too.
 */
#include "kit/dynamic.h"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "kit/dynamic_json.h"
#include "kit/encoding.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub {

Dynamic Dynamic::FromMapping(Mapping m) {
  Dynamic d;
  // Dynamic has no constructor for a Mapping, so the variant is assigned directly. The pairs are
  // neither sorted nor checked for repeated keys.
  d.v_ = std::move(m);
  return d;
}

Dynamic Dynamic::Strings(const std::vector<std::string>& items) {
  List l;
  l.reserve(items.size());
  for (const auto& s : items) l.emplace_back(s);
  return Dynamic(std::move(l));
}

Dynamic Dynamic::Integer(bool negative, std::string_view digits) {
  // Null is the signal for bad digits, and ParseInteger turns it into nullopt. A sign inside
  // digits is refused as well: for "--5" ParseInteger strips one '-' and the other fails here.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Dynamic();
  }
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string_view::npos) return Dynamic(int64_t{0});
  // Without leading zeros the length test below compares magnitudes, and a big integer has a
  // single spelling, which its member-by-member == relies on.
  digits.remove_prefix(lead);
  // The int64 range is -9223372036854775808 to 9223372036854775807.
  constexpr std::string_view kMaxMagnitude = "9223372036854775807";
  constexpr std::string_view kMinMagnitude = "9223372036854775808";
  std::string_view limit = negative ? kMinMagnitude : kMaxMagnitude;
  // Both limits have 19 digits. A shorter number fits, and between texts of equal length byte
  // order is numeric order, so the range is settled before any arithmetic could overflow.
  // 9223372036854775808 is refused when positive and accepted when negative.
  if (digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit)) {
    uint64_t u = 0;
    for (char c : digits) u = u * 10 + static_cast<uint64_t>(c - '0');
    // The negation is unsigned because the magnitude 2^63 has no positive int64. For it ~u + 1 is
    // 2^63 again, which converts to the smallest int64; for u = 5 it is 2^64 - 5, which converts
    // to -5.
    return Dynamic(negative ? static_cast<int64_t>(~u + 1) : static_cast<int64_t>(u));
  }
  Dynamic d;
  d.v_ = BigInt{negative, std::string(digits)};
  return d;
}

std::optional<Dynamic> Dynamic::ParseInteger(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  Dynamic d = Integer(negative, text);
  if (d.IsNull()) return std::nullopt;
  return d;
}

std::optional<double> Dynamic::ToFloat() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(AsInt());
    case Kind::kFloat:
      return AsFloat();
    case Kind::kBigInt:
      // strtod rounds decimal text to the nearest double (HUGE_VAL past the
      // range, which is the infinity of the right sign).
      return std::strtod(AsBigInt().Text().c_str(), nullptr);
    default:
      return std::nullopt;
  }
}

const Dynamic* Dynamic::Find(std::string_view key) const {
  const Map* m = IfMap();
  if (m == nullptr) return nullptr;
  // Map's std::less<> comparator takes the string_view as it is, with no temporary std::string.
  // The pointer returned refers into this value, so it is good only while the member exists.
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

std::string_view Dynamic::KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kMapping:
      return "mapping";
    case Kind::kBigInt:
      return "int";
  }
  return "<nil>";
}

std::string_view Dynamic::TypeName() const { return KindName(kind()); }

namespace {

// Appends to one shared buffer, recursing into containers. Texts go in unquoted, so the result
// cannot be parsed back: a list holding "a b" and a list holding "a" and "b" both print as [a b].
void appendPlain(std::string& out, const Dynamic& v) {
  switch (v.kind()) {
    case Dynamic::Kind::kNull:
      out += "<nil>";
      return;
    case Dynamic::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Dynamic::Kind::kInt:
      out += std::to_string(v.AsInt());
      return;
    case Dynamic::Kind::kFloat:
      out += FormatFloat(v.AsFloat());
      return;
    case Dynamic::Kind::kString:
      out += v.AsString();
      return;
    case Dynamic::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        appendPlain(out, item);
      }
      out += ']';
      return;
    }
    case Dynamic::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendPlain(out, item);
      }
      out += ']';
      return;
    }
    case Dynamic::Kind::kMapping: {
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.AsMapping()) {
        if (!first) out += ' ';
        first = false;
        // A mapping key may be of any kind, even a list, so it is printed by recursion and not
        // appended as text.
        appendPlain(out, k);
        out += ':';
        appendPlain(out, item);
      }
      out += ']';
      return;
    }
    case Dynamic::Kind::kBigInt:
      out += v.AsBigInt().Text();
      return;
  }
}

// The object key a mapping key is written under: its plain form.
std::string mappingKey(const Dynamic& k) { return k.IsString() ? k.AsString() : k.Plain(); }

}  // namespace

std::string Dynamic::Plain() const {
  std::string out;
  appendPlain(out, *this);
  return out;
}

// Walks the value depth first and returns nothing: a failure is held by the writer, and
// MarshalJSON gets it from Finish().
void WriteJSON(JsonWriter& w, const Dynamic& v) {
  switch (v.kind()) {
    case Dynamic::Kind::kNull:
      w.Null();
      return;
    case Dynamic::Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case Dynamic::Kind::kInt:
      w.Int(v.AsInt());
      return;
    case Dynamic::Kind::kFloat:
      w.Double(v.AsFloat());
      return;
    case Dynamic::Kind::kString:
      w.String(v.AsString());
      return;
    case Dynamic::Kind::kList:
      w.BeginArray();
      for (const auto& item : v.AsList()) WriteJSON(w, item);
      w.EndArray();
      return;
    case Dynamic::Kind::kMap:
      w.BeginObject();
      for (const auto& [k, item] : v.AsMap()) {
        w.Key(k);
        WriteJSON(w, item);
      }
      w.EndObject();
      return;
    case Dynamic::Kind::kMapping:
      w.BeginObject();
      for (const auto& [k, item] : v.AsMapping()) {
        w.Key(mappingKey(k));
        WriteJSON(w, item);
      }
      w.EndObject();
      return;
    case Dynamic::Kind::kBigInt:
      // The digits are a JSON number as they stand; they pass through exact.
      w.Raw(v.AsBigInt().Text());
      return;
  }
}

Result<std::string> MarshalJSON(const Dynamic& v, const JsonOptions& options) {
  JsonWriter w(options);
  WriteJSON(w, v);
  return w.Finish();
}

namespace {

// Recursive worker behind both DynamicFromJSON overloads and ParseDynamicJSON. The root is at
// depth 0 and a container's items are one deeper, so a node at depth 1000 is accepted and one at
// 1001 is refused. With numbers_as_float set, integer nodes become floats as well.
template <class J>
Result<Dynamic> fromTree(const J& j, int depth, bool numbers_as_float) {
  if (depth > kMaxDynamicJSONDepth) {
    return Unexpected(Errorf("json: exceeded max depth of {}", kMaxDynamicJSONDepth));
  }
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Dynamic();
    case nlohmann::json::value_t::boolean:
      return Dynamic(j.template get<bool>());
    case nlohmann::json::value_t::number_integer: {
      auto i = j.template get<int64_t>();
      // A double holds integers exactly up to 2^53; beyond that they may round, as
      // 9007199254740993 does to 9007199254740992.
      if (numbers_as_float) return Dynamic(static_cast<double>(i));
      return Dynamic(i);
    }
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.template get<uint64_t>();
      // nlohmann's parser stores non-negative integers as unsigned, so an ordinary 3 arrives here
      // and still has to become an int. From 2^63 up the cast to int64 would change the value, so
      // a float is used.
      if (numbers_as_float || u > static_cast<uint64_t>(INT64_MAX)) {
        return Dynamic(static_cast<double>(u));
      }
      return Dynamic(static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Dynamic(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Dynamic(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
      const auto& b = j.get_binary();
      return Dynamic(Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    case nlohmann::json::value_t::array: {
      Dynamic::List l;
      l.reserve(j.size());
      for (const auto& item : j) {
        auto v = fromTree(item, depth + 1, numbers_as_float);
        // The first item that fails ends the whole conversion; its error travels up and the partly
        // filled list is dropped.
        if (!v) return v;
        l.push_back(std::move(*v));
      }
      return Dynamic(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Dynamic::Map m;
      for (const auto& [k, item] : j.items()) {
        auto v = fromTree(item, depth + 1, numbers_as_float);
        if (!v) return v;
        // A repeated member keeps the last value, as JSON decoders do.
        m.insert_or_assign(k, std::move(*v));
      }
      return Dynamic(std::move(m));
    }
  }
  return Dynamic();
}

}  // namespace

Result<Dynamic> ParseDynamicJSON(std::string_view text) {
  auto tree = ParseJSON(text);
  if (!tree) return Unexpected(tree.error());
  // The flag makes numbers floats, so the text 3 gives float 3 here, while the same number in a
  // tree passed to DynamicFromJSON gives int 3. The two do not compare equal.
  return fromTree(*tree, 0, true);
}

Result<Dynamic> DynamicFromJSON(const nlohmann::ordered_json& j) { return fromTree(j, 0, false); }
Result<Dynamic> DynamicFromJSON(const nlohmann::json& j) { return fromTree(j, 0, false); }

nlohmann::ordered_json DynamicToJSON(const Dynamic& v) {
  switch (v.kind()) {
    case Dynamic::Kind::kNull:
      return nlohmann::ordered_json(nullptr);
    case Dynamic::Kind::kBool:
      return nlohmann::ordered_json(v.AsBool());
    case Dynamic::Kind::kInt:
      return nlohmann::ordered_json(v.AsInt());
    case Dynamic::Kind::kFloat:
      return nlohmann::ordered_json(v.AsFloat());
    case Dynamic::Kind::kString:
      return nlohmann::ordered_json(v.AsString());
    case Dynamic::Kind::kList: {
      // Starting from array() matters for an empty list: a default-constructed tree is null, and
      // the list must come out as [].
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : v.AsList()) {
        out.push_back(DynamicToJSON(item));
      }
      return out;
    }
    case Dynamic::Kind::kMap: {
      JsonMembers members;
      members.reserve(v.AsMap().size());
      // The map is sorted with unique keys, so members are gathered in key byte order and none
      // repeats.
      for (const auto& [k, item] : v.AsMap()) members.emplace_back(k, DynamicToJSON(item));
      return JsonObjectOf(std::move(members));
    }
    case Dynamic::Kind::kMapping: {
      // Keys whose plain forms agree fold into one member: the first place,
      // the last value.
      JsonMembers members;
      members.reserve(v.AsMapping().size());
      for (const auto& [k, item] : v.AsMapping()) {
        members.emplace_back(mappingKey(k), DynamicToJSON(item));
      }
      return JsonObjectOf(std::move(members));
    }
    case Dynamic::Kind::kBigInt: {
      const auto& b = v.AsBigInt();
      // Above int64 and within 20 digits: it may fit in 64 unsigned bits.
      if (!b.negative && b.digits.size() <= 20) {
        // strtoull reports overflow only through errno and does not clear it on success, so an old
        // value would be mistaken for a failure. The check is needed because 20 digits can exceed
        // 64 bits: 18446744073709551615 fits, 99999999999999999999 does not.
        errno = 0;
        char* end = nullptr;
        unsigned long long u = std::strtoull(b.digits.c_str(), &end, 10);
        if (errno == 0 && *end == '\0') return nlohmann::ordered_json(static_cast<uint64_t>(u));
      }
      // ToFloat has a value for every big integer, so the dereference holds. Negative ones land
      // here too: -9223372036854775809 becomes the double -9223372036854775808.
      return nlohmann::ordered_json(*v.ToFloat());
    }
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace qmhub
