#pragma once

// Private helpers of the secrets component for reading its JSON records.
// Pulls in nlohmann/json.hpp: include only from .cc files of this component.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::secrets::detail {

using Json = nlohmann::ordered_json;

// Parses JSON that this process wrote itself with the kit's writer (valid
// UTF-8, no duplicate members), without the general reader's extra pass.
Result<Json> parseOwnJSON(std::string_view text);

// A member of obj, or nullptr when absent or null.
const Json* member(const Json& obj, std::string_view name);

Result<std::string> readString(const Json& obj, std::string_view name);
Result<bool> readBool(const Json& obj, std::string_view name);
Result<int64_t> readInt(const Json& obj, std::string_view name);
Result<uint64_t> readUint(const Json& obj, std::string_view name);
Result<Time> readTime(const Json& obj, std::string_view name);
Result<std::optional<std::map<std::string, std::string>>> readStringMap(const Json& obj,
                                                                        std::string_view name);
// An object member as a payload map; every number reads as a float, as a
// generic JSON reader gives it.
Result<std::optional<Dynamic::Map>> readAnyMap(const Json& obj, std::string_view name);
Result<Dynamic> toDynamic(const Json& v);

// Reads members of one object into fields, keeping the first error; absent
// and null members leave the field's zero value.
struct Reader {
  explicit Reader(const Json& o) : obj(o) {}
  const Json& obj;
  Error err;

  template <class T, class Fn>
  void take(std::string_view name, T& out, Fn fn) {
    if (!err.empty()) return;
    auto v = fn(obj, name);
    if (!v) {
      err = v.error();
      return;
    }
    out = std::move(*v);
  }
  void String(std::string_view n, std::string& out) { take(n, out, readString); }
  void Bool(std::string_view n, bool& out) { take(n, out, readBool); }
  void Int(std::string_view n, int64_t& out) { take(n, out, readInt); }
  void Uint(std::string_view n, uint64_t& out) { take(n, out, readUint); }
  void Time(std::string_view n, qmhub::Time& out) { take(n, out, readTime); }
  void StringMap(std::string_view n, std::optional<std::map<std::string, std::string>>& out) {
    take(n, out, readStringMap);
  }
  void AnyMap(std::string_view n, std::optional<Dynamic::Map>& out) { take(n, out, readAnyMap); }
};

}  // namespace qmhub::secrets::detail
