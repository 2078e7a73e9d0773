#include "kit/json_value.h"

#include <exception>

namespace qmhub {

namespace json_internal {
std::string prepareForParse(std::string_view src);  // json.cc
}  // namespace json_internal

namespace {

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

}  // namespace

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
  std::string prepared = json_internal::prepareForParse(text);
  try {
    return nlohmann::ordered_json::parse(prepared);
  } catch (const std::exception& e) {
    return Unexpected(Error(std::string("json: ") + e.what()));
  }
}

Result<nlohmann::ordered_json> ParseFirstJSON(std::string_view text) {
  auto first = FirstJSONValue(text);
  if (!first) return Unexpected(Error("json: " + first.error().message()));
  return ParseJSON(*first);
}

}  // namespace qmhub
