#include "rego/builtins.h"

#include <array>

namespace qmhub::rego::internal {

namespace {

constexpr std::array kTable = {
    BuiltinInfo{"abs", 1, nullptr},
    BuiltinInfo{"array.concat", 2, nullptr},
    BuiltinInfo{"concat", 2, nullptr},
    BuiltinInfo{"contains", 2, nullptr},
    BuiltinInfo{"count", 1, nullptr},
    BuiltinInfo{"endswith", 2, nullptr},
    BuiltinInfo{"format_int", 2, nullptr},
    BuiltinInfo{"http.send", 1, nullptr},
    BuiltinInfo{"indexof", 2, nullptr},
    BuiltinInfo{"intersection", 1, nullptr},
    BuiltinInfo{"is_array", 1, nullptr},
    BuiltinInfo{"is_boolean", 1, nullptr},
    BuiltinInfo{"is_null", 1, nullptr},
    BuiltinInfo{"is_number", 1, nullptr},
    BuiltinInfo{"is_object", 1, nullptr},
    BuiltinInfo{"is_set", 1, nullptr},
    BuiltinInfo{"is_string", 1, nullptr},
    BuiltinInfo{"lower", 1, nullptr},
    BuiltinInfo{"max", 1, nullptr},
    BuiltinInfo{"min", 1, nullptr},
    BuiltinInfo{"net.cidr_contains", 2, nullptr},
    BuiltinInfo{"net.cidr_contains_matches", 2, nullptr},
    BuiltinInfo{"net.cidr_expand", 1, nullptr},
    BuiltinInfo{"net.cidr_intersects", 2, nullptr},
    BuiltinInfo{"net.cidr_is_valid", 1, nullptr},
    BuiltinInfo{"net.cidr_merge", 1, nullptr},
    BuiltinInfo{"net.lookup_ip_addr", 1, nullptr},
    BuiltinInfo{"numbers.range", 2, nullptr},
    BuiltinInfo{"object.get", 3, nullptr},
    BuiltinInfo{"object.keys", 1, nullptr},
    BuiltinInfo{"opa.runtime", 0, nullptr},
    BuiltinInfo{"regex.match", 2, nullptr},
    BuiltinInfo{"replace", 3, nullptr},
    BuiltinInfo{"round", 1, nullptr},
    BuiltinInfo{"sort", 1, nullptr},
    BuiltinInfo{"split", 2, nullptr},
    BuiltinInfo{"sprintf", 2, nullptr},
    BuiltinInfo{"startswith", 2, nullptr},
    BuiltinInfo{"substring", 3, nullptr},
    BuiltinInfo{"sum", 1, nullptr},
    BuiltinInfo{"time.now_ns", 0, nullptr},
    BuiltinInfo{"time.parse_rfc3339_ns", 1, nullptr},
    BuiltinInfo{"to_number", 1, nullptr},
    BuiltinInfo{"trim", 2, nullptr},
    BuiltinInfo{"trim_space", 1, nullptr},
    BuiltinInfo{"type_name", 1, nullptr},
    BuiltinInfo{"union", 1, nullptr},
    BuiltinInfo{"upper", 1, nullptr},
};

}  // namespace

std::span<const BuiltinInfo> AllBuiltins() { return kTable; }

int FindBuiltin(std::string_view name) {
  for (size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace qmhub::rego::internal
