#include "kit/json_value.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <numeric>
#include <utility>
#include <vector>

namespace qmhub {

namespace json_internal {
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

// Objects this small are checked for repeated names pair by pair; larger
// ones sort an index of their names once, so that no object costs more than
// n log n name comparisons however its names are chosen.
constexpr size_t kPairwiseMembers = 16;

// A strict order of names that is cheap to compute: length, then bytes.
// Only equality matters to the caller; any strict total order does.
bool nameBefore(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

bool pairwiseDistinct(const JsonMembers& m) {
  for (size_t i = 1; i < m.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (m[j].first == m[i].first) return false;
    }
  }
  return true;
}

// Folds repeated names in place: each name keeps the place of its first
// occurrence and the value of its last, the rest keep their order.
void foldRepeated(JsonMembers& m) {
  const size_t n = m.size();
  if (n < 2) return;
  if (n <= kPairwiseMembers && pairwiseDistinct(m)) return;
  // Names in ascending byte order (a sorted map's members) are distinct.
  bool ascending = true;
  for (size_t i = 1; i < n && ascending; ++i) ascending = m[i - 1].first < m[i].first;
  if (ascending) return;

  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (nameBefore(m[a].first, m[b].first)) return true;
    if (nameBefore(m[b].first, m[a].first)) return false;
    return a < b;  // equal names: by place, so a run starts at the first
  });
  std::vector<bool> dropped;
  for (size_t s = 0; s < n;) {
    size_t e = s + 1;
    while (e < n && m[order[e]].first == m[order[s]].first) ++e;
    if (e - s > 1) {
      if (dropped.empty()) dropped.assign(n, false);
      m[order[s]].second = std::move(m[order[e - 1]].second);
      for (size_t k = s + 1; k < e; ++k) dropped[order[k]] = true;
    }
    s = e;
  }
  if (dropped.empty()) return;
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (dropped[i]) continue;
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.resize(out);
}

// Builds an ordered tree from the parser's events bottom-up. Members of an
// object are collected in a vector whose elements move cheaply and become
// the object when it closes, so that neither a repeated-name search per
// member (the tree's own insertion) nor deep copies when the members grow
// make a large object cost more than linear time.
class TreeBuilder {
 public:
  bool null() { return put(OrderedJson(nullptr)); }
  bool boolean(bool b) { return put(OrderedJson(b)); }
  bool number_integer(OrderedJson::number_integer_t v) { return put(OrderedJson(v)); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return put(OrderedJson(v)); }
  bool number_float(OrderedJson::number_float_t v, const std::string&) {
    return put(OrderedJson(v));
  }
  bool string(std::string& s) { return put(OrderedJson(std::move(s))); }
  bool binary(OrderedJson::binary_t& b) { return put(OrderedJson::binary(std::move(b))); }

  bool start_object(std::size_t) {
    frames_.emplace_back();
    frames_.back().object = true;
    return true;
  }
  bool key(std::string& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    JsonMembers members = std::move(frames_.back().members);
    frames_.pop_back();
    return put(JsonObjectOf(std::move(members)));
  }
  bool start_array(std::size_t) {
    frames_.emplace_back();
    return true;
  }
  bool end_array() {
    OrderedJson arr(OrderedJson::value_t::array);
    *arr.get_ptr<OrderedJson::array_t*>() = std::move(frames_.back().items);
    frames_.pop_back();
    return put(std::move(arr));
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

  OrderedJson& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object = false;
    std::string key;        // object: the name of the member being read
    JsonMembers members;    // object
    std::vector<OrderedJson> items;  // array
  };

  bool put(OrderedJson v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> frames_;
  OrderedJson root_;
  std::string error_;
};

// Runs nlohmann's parser over text (which must hold exactly one value) into
// an ordered tree; the error is the parser's own text.
Result<OrderedJson> buildTree(std::string_view text) {
  TreeBuilder builder;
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
  foldRepeated(members);
  OrderedJson obj(OrderedJson::value_t::object);
  // Constructed at its final size from moved members: the tree's own
  // elements have a const name and would be copied, values and all, if the
  // vector grew element by element.
  *obj.get_ptr<OrderedJson::object_t*>() = OrderedJson::object_t(
      std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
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
  return buildTree(json_internal::prepareForParse(text));
}

Result<nlohmann::ordered_json> ParseFirstJSON(std::string_view text) {
  auto first = FirstJSONValue(text);
  if (!first) return Unexpected(Error("json: " + first.error().message()));
  return ParseJSON(*first);
}

Result<nlohmann::ordered_json> ParseStrictJSON(std::string_view text) { return buildTree(text); }

}  // namespace qmhub
