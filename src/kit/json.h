#pragma once

// The one JSON writer of the server. Every component that produces JSON uses
// it, so that all output has the system's own form:
//   - object members in the order they are written (map helpers sort keys);
//   - strings escaped the system's way: '"' '\\' \n \r \t as short escapes,
//     other control characters (\b and \f included) as \u00XX, '<' '>' '&'
//     as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, and invalid
//     UTF-8 replaced by \ufffd;
//   - integers exactly; doubles in the shortest text that reads back to the
//     same value ("1", "0.6", "1e+21", "1e-7"); NaN and infinities are errors;
//   - raw embedded JSON validated and compacted, otherwise kept byte for byte
//     (number texts and escapes untouched; '<' '>' '&' and U+2028/U+2029 in
//     its strings are escaped as in written strings).
//
//   JsonWriter w;
//   w.BeginObject().Member("id", id).Key("tags").BeginArray();
//   for (auto& t : tags) w.String(t);
//   w.EndArray().MemberRaw("spec", spec_json).EndObject();
//   Result<std::string> text = w.Finish();

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/error.h"

namespace qmhub {

struct JsonOptions {
  // Pretty output: every element on its own line starting with prefix and
  // one indent per level; ": " after keys; empty {} and [] stay on one line.
  // Both empty: compact output.
  std::string prefix;
  std::string indent;
  // Escape '<', '>' and '&' (in written strings and in raw JSON).
  bool escape_html = true;

  static JsonOptions Indented() { return JsonOptions{"", "  ", true}; }
};

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(JsonOptions options) : options_(std::move(options)) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's name; must be followed by exactly one value.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  // A 32-bit float, in the shortest text that reads back to the same float.
  JsonWriter& Float(float v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Bytes as a string in standard padded base64.
  JsonWriter& Bytes(std::string_view data);
  // Embedded JSON text, validated and compacted. The empty text stands for
  // an absent value and is written as null.
  JsonWriter& Raw(std::string_view raw);

  // Value(v) picks the writer for v's type: bool, integers, floating point,
  // strings, nullptr, and std::optional of those (empty -> null).
  template <class T>
  JsonWriter& Value(const T& v);

  template <class T>
  JsonWriter& Member(std::string_view key, const T& v) {
    Key(key);
    return Value(v);
  }
  JsonWriter& MemberRaw(std::string_view key, std::string_view raw) {
    Key(key);
    return Raw(raw);
  }

  // {"k":"v",...} with keys in byte order.
  JsonWriter& StringMap(const std::map<std::string, std::string>& m);
  JsonWriter& StringArray(const std::vector<std::string>& v);

  // Ok, or the first problem: a NaN or infinite number ("json: unsupported
  // value: NaN"), invalid raw JSON, or misuse (a value where a key belongs,
  // unbalanced Begin/End, unfinished document). Bad values are written as
  // null so the text stays well formed, but it is not what was meant.
  Status Error() const;
  bool ok() const { return err_.empty(); }

  // The document, or the error. Resets the writer for reuse.
  Result<std::string> Finish();
  // The document text regardless of errors (check Error() first where values
  // may be bad). Resets the writer for reuse.
  std::string Take();

 private:
  enum class Frame : uint8_t { kObject, kArray };
  struct Level {
    Frame frame;
    bool has_items = false;
    bool key_pending = false;  // object: a Key was written, its value not yet
  };

  bool beginValue();  // separator and state checks before any value
  void fail(qmhub::Error e);
  void reset();

  JsonOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool top_written_ = false;
  qmhub::Error err_;
};

template <class T>
JsonWriter& JsonWriter::Value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Bool(v);
  } else if constexpr (std::is_same_v<U, char>) {
    static_assert(!std::is_same_v<U, char>, "write a char as String or Int explicitly");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    return Float(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Null();
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return String(std::string_view(v));
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (!v.has_value()) return Null();
    return Value(*v);
  } else {
    static_assert(sizeof(U) == 0, "JsonWriter::Value: unsupported type");
  }
}

// Appends s as a JSON string (with quotes) in the system's escaping.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
// Appends a number in the system's float form; false (nothing appended) for
// NaN and infinities. bits is 64 for double, 32 for float values.
bool AppendJSONFloat(std::string& out, double v, int bits = 64);

// Sorted-key object of strings as a complete document.
std::string WriteStringMap(const std::map<std::string, std::string>& m);

// Removes insignificant whitespace; everything else is kept byte for byte.
// Errors are the syntax texts ("invalid character 'x' looking for beginning
// of value", "unexpected end of JSON input", ...).
Result<std::string> CompactJSON(std::string_view text);
// Re-indents valid JSON (see JsonOptions for the layout).
Result<std::string> IndentJSON(std::string_view text, std::string_view prefix = "",
                               std::string_view indent = "  ");
// Ok when text is one valid JSON value (surrounding whitespace allowed).
Status ValidateJSON(std::string_view text);
bool ValidJSON(std::string_view text);
// The leading part of text that holds its first JSON value (with the
// whitespace before it); what follows is not looked at. Errors as for
// ValidateJSON ("unexpected end of JSON input" for blank text).
Result<std::string_view> FirstJSONValue(std::string_view text);

}  // namespace qmhub
