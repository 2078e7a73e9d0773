/*
 * Implements the core built-in functions, joins them with the other families into one table sorted
 * by name, and checks literal arguments against signature texts. FindBuiltin turns a name into an
 * index into that table by binary search, so it depends on the sort done in AllBuiltins. For a
 * type check, ArgTypeError cuts a parameter's type out of the signature with ArgType and passes it
 * to HasType, which works through the type text recursively along with the value.
 */
#include "rego/builtins.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kit/time.h"
#include "rego/builtins_util.h"

namespace qmhub::rego::internal {

namespace {

// ---- comparisons and membership as functions ----
template <bool (*F)(int)>
Out bCompare(BuiltinHost&, Args a) {
  // The test on the sign of Compare is a template argument, so each comparison is a plain function
  // that fits in the table. The two arguments are read unchecked and rely on the arity of 2 given
  // there.
  return Value::Bool(F(Compare(a[0], a[1])));
}
bool isEq(int c) { return c == 0; }
bool isNe(int c) { return c != 0; }
bool isLt(int c) { return c < 0; }
bool isLe(int c) { return c <= 0; }
bool isGt(int c) { return c > 0; }
bool isGe(int c) { return c >= 0; }

Out bMember(BuiltinHost&, Args a) {
  const Value& c = a[1];
  // Membership in an object looks at its values, not its keys: 1 is in {"a": 1}, "a" is not.
  if (c.IsObject()) {
    for (const auto& [k, v] : c.AsObject()) {
      if (v == a[0]) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  if (c.IsSet()) return Value::Bool(c.Contains(a[0]));
  if (c.IsArray()) {
    return Value::Bool(std::find(c.AsArray().begin(), c.AsArray().end(), a[0]) !=
                       c.AsArray().end());
  }
  // Anything that is not a collection gives false rather than no result.
  return Value::Bool(false);
}

Out bMemberKV(BuiltinHost&, Args a) {
  const Value &k = a[0], &v = a[1], &c = a[2];
  if (c.IsObject()) {
    const Value* m = c.Get(k);
    return Value::Bool(m && *m == v);
  }
  if (c.IsArray()) {
    auto i = Int(k);
    // The tests run from left to right, so the element is read only for an index in range. In an
    // array of three, the keys 3 and -1 and any key that is no integer give false.
    return Value::Bool(i && *i >= 0 && static_cast<size_t>(*i) < c.AsArray().size() &&
                       c.AsArray()[static_cast<size_t>(*i)] == v);
  }
  // A set element serves as its own key, so key and value must be equal.
  if (c.IsSet()) return Value::Bool(k == v && c.Contains(k));
  return Value::Bool(false);
}

// ---- types ----
template <Value::Kind K>
Out bIs(BuiltinHost&, Args a) {
  // Answers true or false for every value, whereas bCast gives no result for a value of another
  // kind.
  return Value::Bool(a[0].kind() == K);
}

Out bTypeName(BuiltinHost&, Args a) { return Value::String(std::string(a[0].TypeName())); }

// ---- conversions (deprecated): a value of the kind, or a set from an
// array and an array from a set ----
Out bCastArray(BuiltinHost&, Args a) {
  if (a[0].IsArray()) return a[0];
  if (a[0].IsSet()) return Value::FromArray(a[0].AsSet());
  return std::nullopt;
}

Out bCastSet(BuiltinHost&, Args a) {
  if (a[0].IsSet()) return a[0];
  if (a[0].IsArray()) return Value::FromSet(a[0].AsArray());
  return std::nullopt;
}

template <Value::Kind K>
Out bCast(BuiltinHost&, Args a) {
  if (a[0].kind() != K) return std::nullopt;
  return a[0];
}

// ---- tracing, printing and metadata ----
Out bTrue(BuiltinHost&, Args) { return Value::Bool(true); }

Out bTrace(BuiltinHost&, Args a) {
  // A message that is not a string gives no result; a string is accepted and dropped.
  if (!a[0].IsString()) return std::nullopt;
  return Value::Bool(true);
}

// Within a rule the compiler puts the rule's own annotations in place of
// these calls; what is left is a call outside every rule (in the query),
// which has no rule to describe.
Out bMetadataChain(BuiltinHost&, Args) { return Value::FromArray({}); }
Out bMetadataRule(BuiltinHost&, Args) { return Value::FromObject({}); }

// The order of the rows does not matter, as AllBuiltins sorts them. A nullptr row makes the name
// and arity known but has no function to call, so the pointer must be tested before use. A row
// without a signature gets no type check, because ArgType then returns an empty type.
constexpr std::array kTable = {
    BuiltinInfo{"assign", 2, bCompare<isEq>, "(any, any) -> boolean"},
    BuiltinInfo{"cast_array", 1, bCastArray, "(any) -> array[any]"},
    BuiltinInfo{"cast_boolean", 1, bCast<Value::Kind::kBool>, "(any) -> boolean"},
    BuiltinInfo{"cast_null", 1, bCast<Value::Kind::kNull>, "(any) -> null"},
    BuiltinInfo{"cast_object", 1, bCast<Value::Kind::kObject>, "(any) -> object[any: any]"},
    BuiltinInfo{"cast_set", 1, bCastSet, "(any) -> set[any]"},
    BuiltinInfo{"cast_string", 1, bCast<Value::Kind::kString>, "(any) -> string"},
    BuiltinInfo{"eq", 2, bCompare<isEq>, "(any, any) -> boolean"},
    BuiltinInfo{"equal", 2, bCompare<isEq>, "(any, any) -> boolean"},
    BuiltinInfo{"gt", 2, bCompare<isGt>, "(any, any) -> boolean"},
    BuiltinInfo{"gte", 2, bCompare<isGe>, "(any, any) -> boolean"},
    BuiltinInfo{"http.send", 1, nullptr},
    BuiltinInfo{"internal.member_2", 2, bMember, "(any, any) -> boolean"},
    BuiltinInfo{"internal.member_3", 3, bMemberKV, "(any, any, any) -> boolean"},
    BuiltinInfo{"internal.print", 1, bTrue, "(array[set[any]]) -> (no result)"},
    BuiltinInfo{"internal.test_case", 1, bTrue, "(array[any]) -> (no result)"},
    BuiltinInfo{"is_array", 1, bIs<Value::Kind::kArray>, "(any) -> boolean"},
    BuiltinInfo{"is_boolean", 1, bIs<Value::Kind::kBool>, "(any) -> boolean"},
    BuiltinInfo{"is_null", 1, bIs<Value::Kind::kNull>, "(any) -> boolean"},
    BuiltinInfo{"is_number", 1, bIs<Value::Kind::kNumber>, "(any) -> boolean"},
    BuiltinInfo{"is_object", 1, bIs<Value::Kind::kObject>, "(any) -> boolean"},
    BuiltinInfo{"is_set", 1, bIs<Value::Kind::kSet>, "(any) -> boolean"},
    BuiltinInfo{"is_string", 1, bIs<Value::Kind::kString>, "(any) -> boolean"},
    BuiltinInfo{"lt", 2, bCompare<isLt>, "(any, any) -> boolean"},
    BuiltinInfo{"lte", 2, bCompare<isLe>, "(any, any) -> boolean"},
    BuiltinInfo{"neq", 2, bCompare<isNe>, "(any, any) -> boolean"},
    BuiltinInfo{"net.cidr_contains", 2, nullptr},
    BuiltinInfo{"net.cidr_contains_matches", 2, nullptr},
    BuiltinInfo{"net.cidr_expand", 1, nullptr},
    BuiltinInfo{"net.cidr_intersects", 2, nullptr},
    BuiltinInfo{"net.cidr_is_valid", 1, nullptr},
    BuiltinInfo{"net.cidr_merge", 1, nullptr},
    BuiltinInfo{"net.cidr_overlap", 2, nullptr},
    BuiltinInfo{"net.lookup_ip_addr", 1, nullptr},
    BuiltinInfo{"opa.runtime", 0, nullptr},
    // print(...) is compiled as an expression of its own; the entry lets
    // the compiler name it.
    BuiltinInfo{"print", 1, bTrue},
    BuiltinInfo{"providers.aws.sign_req", 3, SignRequest,
                "(object[string: any], object[string: any], number) -> object[any: any]"},
    BuiltinInfo{"rego.metadata.chain", 0, bMetadataChain, "() -> array[any]"},
    BuiltinInfo{"rego.metadata.rule", 0, bMetadataRule, "() -> any"},
    BuiltinInfo{"rego.parse_module", 2, ParseModule, "(string, string) -> object[string: any]"},
    BuiltinInfo{"trace", 1, bTrace, "(string) -> boolean"},
    BuiltinInfo{"type_name", 1, bTypeName, "(any) -> string"},
};

// ---- signatures ----
// The parts of s separated by sep outside brackets and braces.
std::vector<std::string_view> splitTop(std::string_view s, char sep) {
  // depth counts open brackets of every sort, so `string, object[k: any, j: any]` split at commas
  // gives two parts, not three. There is always at least one part: an empty text gives one empty
  // part. The parts are views into s and must not outlive it.
  std::vector<std::string_view> out;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '[' || c == '{' || c == '(') ++depth;
    if (c == ']' || c == '}' || c == ')') --depth;
    if (c == sep && depth == 0) {
      out.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  out.push_back(s.substr(from));
  for (auto& p : out) {
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
  }
  return out;
}

// The text between the bracket at open and its match; npos when unmatched.
size_t closing(std::string_view s, size_t open) {
  // open must be the position of a bracket, which brings depth to 1. The result is the index of
  // the match: 5 for `(a[b]) -> c` from 0.
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '[' || s[i] == '{' || s[i] == '(') ++depth;
    if (s[i] == ']' || s[i] == '}' || s[i] == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Declared ahead because allHave and hasOne call each other for nested types.
bool hasOne(const Value& v, std::string_view t);

bool allHave(const std::vector<Value>& items, std::string_view t) {
  // Saves walking a large collection when any element would do.
  if (t == "any") return true;
  return std::all_of(items.begin(), items.end(), [&](const Value& e) { return hasOne(e, t); });
}

// One alternative: a scalar name, array[T], set[T], object[K: V] with
// optional {k: T, ...}, object{k: T, ...}, or a tuple [T1, T2].
bool hasOne(const Value& v, std::string_view t) {
  // An empty type means that none is known, so it accepts everything.
  if (t == "any" || t.empty()) return true;
  if (t == "string") return v.IsString();
  if (t == "number") return v.IsNumber();
  if (t == "boolean") return v.IsBool();
  if (t == "null") return v.IsNull();
  if (t.starts_with("array[") && t.back() == ']') {
    // 6 is the length of `array[` and 7 adds the closing bracket: `array[string]` has 13
    // characters, which leaves the 6 of `string`.
    return v.IsArray() && allHave(v.AsArray(), t.substr(6, t.size() - 7));
  }
  if (t.starts_with("set[") && t.back() == ']') {
    return v.IsSet() && allHave(v.AsSet(), t.substr(4, t.size() - 5));
  }
  if (t.starts_with("[") && t.back() == ']') {
    auto parts = splitTop(t.substr(1, t.size() - 2), ',');
    // The length must match exactly, and testing it first keeps the indexing below in range.
    // `[string, number]` takes ["a", 1] but not ["a"].
    if (!v.IsArray() || v.AsArray().size() != parts.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!HasType(v.AsArray()[i], parts[i])) return false;
    }
    return true;
  }
  if (t.starts_with("object")) {
    if (!v.IsObject()) return false;
    // A bare `object` keeps these defaults and accepts every object.
    std::string_view key = "any", val = "any", named;
    size_t at = 6;
    if (at < t.size() && t[at] == '[') {
      size_t end = closing(t, at);
      // A type text with an unmatched bracket accepts the object instead of refusing it.
      if (end == std::string_view::npos) return true;
      auto kv = splitTop(t.substr(at + 1, end - at - 1), ':');
      if (kv.size() == 2) {
        key = kv[0];
        val = kv[1];
      }
      at = end + 1;
    }
    if (at < t.size() && t[at] == '{') {
      size_t end = closing(t, at);
      if (end == std::string_view::npos) return true;
      named = t.substr(at + 1, end - at - 1);
    }
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    if (!named.empty()) {
      for (auto f : splitTop(named, ',')) {
        auto kv = splitTop(f, ':');
        // A field without exactly one top-level colon is passed over and puts no limit on the
        // value.
        if (kv.size() == 2) fields.emplace_back(kv[0], kv[1]);
      }
    }
    // A named field is held to its own type, and every other member to the key and value types.
    // With `object[string: number]{id: string}`, {"id": "x", "n": 1} passes and {"n": "x"} fails.
    // The loop follows the members of the value, so a named field that is absent is not an error.
    for (const auto& [k, m] : v.AsObject()) {
      bool done = false;
      if (k.IsString()) {
        for (const auto& [name, ft] : fields) {
          if (name == k.AsString()) {
            if (!HasType(m, ft)) return false;
            done = true;
          }
        }
      }
      if (!done && (!HasType(k, key) || !HasType(m, val))) return false;
    }
    return true;
  }
  return true;  // a form this checker does not know accepts everything
}

}  // namespace

// One matching alternative is enough. Only bars outside brackets separate alternatives at this
// level.
bool HasType(const Value& v, std::string_view t) {
  for (auto alt : splitTop(t, '|')) {
    if (hasOne(v, alt)) return true;
  }
  return false;
}

// Returns an empty view when the signature is missing or malformed or has no parameter i; callers
// treat that as any type. In `(any, number) -> boolean` the closing bracket is at 12, so the 11
// characters after the first are split and index 1 gives `number`. The view points into the
// signature of b.
std::string_view ArgType(const BuiltinInfo& b, size_t i) {
  std::string_view sig = b.sig;
  if (sig.empty() || sig.front() != '(') return {};
  size_t end = closing(sig, 0);
  if (end == std::string_view::npos) return {};
  auto args = splitTop(sig.substr(1, end - 1), ',');
  if (i >= args.size()) return {};
  return args[i];
}

// A null entry in literals is an argument whose value is not known yet; it is never wrong and is
// shown as `any`. The first loop only decides whether something fails, and the second then lists
// every argument, so the message shows the whole call: have (number), want (string) for a trace of
// 1.
std::optional<std::string> ArgTypeError(const BuiltinInfo& b,
                                        std::span<const Value* const> literals) {
  bool bad = false;
  for (size_t i = 0; i < literals.size(); ++i) {
    auto t = ArgType(b, i);
    if (literals[i] && !t.empty() && !HasType(*literals[i], t)) bad = true;
  }
  if (!bad) return std::nullopt;
  std::string have, want;
  for (size_t i = 0; i < literals.size(); ++i) {
    if (i) {
      have += ", ";
      want += ", ";
    }
    have += literals[i] ? literals[i]->TypeName() : "any";
    auto t = ArgType(b, i);
    want += t.empty() ? "any" : t;
  }
  return fmt::format("{}: invalid argument(s): have ({}), want ({})", b.name, have, want);
}

std::span<const BuiltinInfo> CoreBuiltins() { return kTable; }

std::span<const BuiltinInfo> AllBuiltins() {
  // Built on the first call, with the initialization guarded by the language against concurrent
  // callers, and never changed afterwards. Indexes from FindBuiltin and spans over the table
  // therefore stay valid.
  static const std::vector<BuiltinInfo> all = [] {
    std::vector<BuiltinInfo> v;
    for (auto family : {CoreBuiltins(), AggregateBuiltins(), NumberBuiltins(), CollectionBuiltins(),
                        StringBuiltins(), RegexBuiltins(), IdBuiltins(), CodecBuiltins(),
                        TokenBuiltins(), TimeBuiltins(), CryptoBuiltins(), GraphqlBuiltins()}) {
      v.insert(v.end(), family.begin(), family.end());
    }
    // Must order by name exactly as the search in FindBuiltin compares, or lookups would miss
    // entries.
    std::sort(v.begin(), v.end(),
              [](const BuiltinInfo& a, const BuiltinInfo& b) { return a.name < b.name; });
    return v;
  }();
  return all;
}

int FindBuiltin(std::string_view name) {
  auto all = AllBuiltins();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const BuiltinInfo& b, std::string_view n) { return b.name < n; });
  // lower_bound gives the first name not less than the one sought, which may be the end or merely
  // the next name, so both are tested before the index is returned. An unknown name gives -1.
  if (it == all.end() || it->name != name) return -1;
  return static_cast<int>(it - all.begin());
}

}  // namespace qmhub::rego::internal
