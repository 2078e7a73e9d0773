#include "kit/json_value.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace qmhub {

namespace json_internal {
bool needsPreparation(std::string_view src);         // json.cc
std::string prepareForParse(std::string_view src);  // json.cc
}  // namespace json_internal

namespace {

using OrderedJson = nlohmann::ordered_json;

template <class J>
void writeTree(JsonWriter& w, const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        writeTree(w, it.value());
      }
      w.EndObject();
      return;
    case value_t::array:
      w.BeginArray();
      for (const auto& item : v) writeTree(w, item);
      w.EndArray();
      return;
    case value_t::string:
      w.String(v.template get_ref<const typename J::string_t&>());
      return;
    case value_t::boolean:
      w.Bool(v.template get<bool>());
      return;
    case value_t::number_integer:
      w.Int(v.template get<typename J::number_integer_t>());
      return;
    case value_t::number_unsigned:
      w.Uint(v.template get<typename J::number_unsigned_t>());
      return;
    case value_t::number_float:
      w.Double(v.template get<typename J::number_float_t>());
      return;
    case value_t::binary: {
      const auto& bin = v.get_binary();
      w.Bytes(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      return;
    }
    case value_t::null:
    case value_t::discarded:
      w.Null();
      return;
  }
  w.Null();
}

template <class J>
Result<std::string> marshalTree(const J& v, const JsonOptions& options) {
  JsonWriter w(options);
  writeTree(w, v);
  return w.Finish();
}

template <class J>
std::string treeText(const J& v, const JsonOptions& options) {
  JsonWriter w(options);
  writeTree(w, v);
  return w.Take();
}

// Objects this small are checked for repeated names pair by pair. Larger
// ones sort their (name hash, place) pairs once and compare names only where
// hashes agree, so that no object costs more than n log n name comparisons
// however its names are chosen.
constexpr size_t kPairwiseMembers = 16;

// A member's name hash (high half) and place (low half): sorted, the
// members of one hash are together and by place.
using HashedPlace = uint64_t;
uint32_t placeOf(HashedPlace h) { return static_cast<uint32_t>(h); }
uint32_t hashOf(HashedPlace h) { return static_cast<uint32_t>(h >> 32); }

// Finds repeated names among the members m (pairs of name and value, in
// their order): each name keeps the place of its first occurrence and takes
// the value of its last. Answers the places to drop, or an empty vector when
// all names are distinct.
template <class Members>
std::vector<bool> foldRepeated(Members& m) {
  const size_t n = m.size();
  if (n < 2) return {};
  // By place: the tree's object has a name-keyed operator[] of its own.
  auto at = [&](size_t i) -> auto& { return *(m.begin() + static_cast<std::ptrdiff_t>(i)); };
  auto name = [&](size_t i) -> const std::string& { return at(i).first; };
  if (n <= kPairwiseMembers) {
    bool distinct = true;
    for (size_t i = 1; i < n && distinct; ++i) {
      for (size_t j = 0; j < i && distinct; ++j) distinct = name(j) != name(i);
    }
    if (distinct) return {};
  }
  // Names in ascending order (a sorted map's) are distinct; the check stops
  // at the first pair out of order.
  bool ascending = true;
  for (size_t i = 1; i < n && ascending; ++i) ascending = name(i - 1) < name(i);
  if (ascending) return {};

  std::vector<HashedPlace> order(n);
  const std::hash<std::string_view> hash;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = hash(name(i));
    order[i] = (static_cast<uint64_t>(static_cast<uint32_t>(h ^ (h >> 32))) << 32) | i;
  }
  std::sort(order.begin(), order.end());
  std::vector<bool> dropped;
  for (size_t s = 0; s < n;) {
    size_t e = s + 1;
    while (e < n && hashOf(order[e]) == hashOf(order[s])) ++e;
    if (e - s > 1) {
      // Names of one hash, by place: sorted by name (stable, so that equal
      // names stay by place) each run of equal names folds into its first.
      std::stable_sort(order.begin() + s, order.begin() + e, [&](HashedPlace a, HashedPlace b) {
        return name(placeOf(a)) < name(placeOf(b));
      });
      for (size_t r = s; r < e;) {
        size_t q = r + 1;
        while (q < e && name(placeOf(order[q])) == name(placeOf(order[r]))) ++q;
        if (q - r > 1) {
          at(placeOf(order[r])).second = std::move(at(placeOf(order[q - 1])).second);
          if (dropped.empty()) dropped.assign(n, false);
          for (size_t k = r + 1; k < q; ++k) dropped[placeOf(order[k])] = true;
        }
        r = q;
      }
    }
    s = e;
  }
  return dropped;
}

// Folds repeated names of a tree's object in place.
void foldObject(OrderedJson::object_t& obj) {
  std::vector<bool> dropped = foldRepeated(obj);
  if (dropped.empty()) return;
  // The tree's members have const names: the kept ones move into a new
  // object (names copied; only documents that repeat names get here).
  OrderedJson::object_t kept;
  kept.reserve(obj.size());
  size_t i = 0;
  for (auto& [name, value] : obj) {
    if (!dropped[i++]) kept.emplace_back(name, std::move(value));
  }
  obj = std::move(kept);
}

// The number of members or items of every object and array of a valid JSON
// text, in the order they open, so that the tree reserves each container at
// its final size: its members then never move (a tree's members have const
// names, so a growing object would copy them, values and all).
std::vector<uint32_t> containerSizes(std::string_view text) {
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> open;
  bool opened = false;  // the innermost container has just opened
  const char* p = text.data();
  const char* end = p + text.size();
  for (; p < end; ++p) {
    const char c = *p;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (opened) {
      opened = false;
      if (c != '}' && c != ']') sizes[open.back()] = 1;
    }
    switch (c) {
      case '"':
        for (++p; p < end && *p != '"'; ++p) {
          if (*p == '\\') ++p;
        }
        break;
      case '{':
      case '[':
        open.push_back(static_cast<uint32_t>(sizes.size()));
        sizes.push_back(0);
        opened = true;
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        if (!open.empty()) ++sizes[open.back()];
        break;
      default:
        break;
    }
  }
  return sizes;
}

// Builds an ordered tree from the parser's events, as the tree library's own
// builder does, except that every container is reserved at its final size
// (sizes from containerSizes) and a member is appended without searching the
// members before it: repeated names are folded once the object closes.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::vector<uint32_t> sizes) : sizes_(std::move(sizes)) {}

  bool null() { return put(OrderedJson(nullptr)) != nullptr; }
  bool boolean(bool b) { return put(OrderedJson(b)) != nullptr; }
  bool number_integer(OrderedJson::number_integer_t v) { return put(OrderedJson(v)) != nullptr; }
  bool number_unsigned(OrderedJson::number_unsigned_t v) {
    return put(OrderedJson(v)) != nullptr;
  }
  bool number_float(OrderedJson::number_float_t v, const std::string&) {
    return put(OrderedJson(v)) != nullptr;
  }
  bool string(std::string& s) { return put(OrderedJson(std::move(s))) != nullptr; }
  bool binary(OrderedJson::binary_t& b) {
    return put(OrderedJson::binary(std::move(b))) != nullptr;
  }

  bool start_object(std::size_t) {
    OrderedJson* obj = put(OrderedJson(OrderedJson::value_t::object));
    obj->get_ptr<OrderedJson::object_t*>()->reserve(nextSize());
    stack_.push_back(obj);
    return true;
  }
  bool key(std::string& k) {
    auto* obj = stack_.back()->get_ptr<OrderedJson::object_t*>();
    obj->emplace_back(std::move(k), nullptr);
    member_ = &obj->back().second;
    return true;
  }
  bool end_object() {
    foldObject(*stack_.back()->get_ptr<OrderedJson::object_t*>());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    OrderedJson* arr = put(OrderedJson(OrderedJson::value_t::array));
    arr->get_ptr<OrderedJson::array_t*>()->reserve(nextSize());
    stack_.push_back(arr);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

  OrderedJson& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  size_t nextSize() { return next_ < sizes_.size() ? sizes_[next_++] : 0; }

  // Places v where the document has it; the place, for containers.
  OrderedJson* put(OrderedJson&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    OrderedJson* top = stack_.back();
    if (top->is_array()) {
      auto* arr = top->get_ptr<OrderedJson::array_t*>();
      arr->push_back(std::move(v));
      return &arr->back();
    }
    *member_ = std::move(v);
    return member_;
  }

  std::vector<uint32_t> sizes_;
  size_t next_ = 0;
  std::vector<OrderedJson*> stack_;
  OrderedJson* member_ = nullptr;  // the value of the member being read
  OrderedJson root_;
  std::string error_;
};

// Runs nlohmann's parser over text, which must be one valid JSON value
// (ValidateJSON), into an ordered tree; the error is the parser's own text.
Result<OrderedJson> buildTree(std::string_view text) {
  TreeBuilder builder(containerSizes(text));
  try {
    if (!OrderedJson::sax_parse(text.begin(), text.end(), &builder)) {
      return Unexpected(Error("json: " + builder.error()));
    }
  } catch (const std::exception& e) {
    return Unexpected(Error(std::string("json: ") + e.what()));
  }
  return std::move(builder.root());
}

}  // namespace

OrderedJson JsonObjectOf(JsonMembers members) {
  std::vector<bool> dropped = foldRepeated(members);
  OrderedJson obj(OrderedJson::value_t::object);
  auto* out = obj.get_ptr<OrderedJson::object_t*>();
  out->reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (dropped.empty() || !dropped[i]) {
      out->emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
  }
  return obj;
}

void WriteJSON(JsonWriter& w, const nlohmann::ordered_json& v) { writeTree(w, v); }
void WriteJSON(JsonWriter& w, const nlohmann::json& v) { writeTree(w, v); }

std::string ToJSON(const nlohmann::ordered_json& v, const JsonOptions& options) {
  return treeText(v, options);
}
std::string ToJSON(const nlohmann::json& v, const JsonOptions& options) {
  return treeText(v, options);
}

Result<std::string> MarshalJSON(const nlohmann::ordered_json& v, const JsonOptions& options) {
  return marshalTree(v, options);
}
Result<std::string> MarshalJSON(const nlohmann::json& v, const JsonOptions& options) {
  return marshalTree(v, options);
}

Result<nlohmann::ordered_json> ParseJSON(std::string_view text) {
  // The syntax check gives the system's own error texts; the tree parser then
  // only sees valid documents.
  if (auto st = ValidateJSON(text); !st) return Unexpected(Error("json: " + st.error().message()));
  if (!json_internal::needsPreparation(text)) return buildTree(text);
  return buildTree(json_internal::prepareForParse(text));
}

Result<nlohmann::ordered_json> ParseFirstJSON(std::string_view text) {
  auto first = FirstJSONValue(text);
  if (!first) return Unexpected(Error("json: " + first.error().message()));
  return ParseJSON(*first);
}

Result<nlohmann::ordered_json> ParseStrictJSON(std::string_view text) {
  if (auto st = ValidateJSON(text); !st) return Unexpected(Error("json: " + st.error().message()));
  return buildTree(text);
}

}  // namespace qmhub
