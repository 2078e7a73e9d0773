// Encodings: base64, hex, JSON, YAML, URL queries and URIs.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>

#include "jsonschema/schema.h"
#include "jsonschema/value.h"
#include "kit/encoding.h"
#include "kit/json.h"
#include "kit/text.h"
#include "kit/yaml_scalar.h"
#include "rego/builtins.h"
#include "rego/builtins_codec_json.h"

namespace qmhub::rego::internal {

namespace {

using Args = std::span<const Value>;
using Out = std::optional<Value>;

// ---- JSON writing ----

std::string keyJSON(const Value& k) {
  // A text key stands as it is; another key becomes its JSON text, so the number 1 and the text
  // "1" both give 1. The JSON writer, the schema conversion and the YAML writer share this, which
  // keeps their member names alike.
  if (k.IsString()) return k.AsString();
  auto s = EncodeJSON(k);
  return s ? *s : std::string();
}

// Writes v and what it holds, depth first. False means that v cannot be written, for instance
// because it nests deeper than kMaxCodecDepth or holds a number that is not finite. The writer
// then holds half a document, so the caller must drop it, as EncodeJSON does.
bool writeJSON(JsonWriter& w, const Value& v, int depth) {
  if (depth > kMaxCodecDepth) return false;
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      return true;
    case Value::Kind::kBool:
      w.Bool(v.AsBool());
      return true;
    case Value::Kind::kNumber:
      if (v.IsInt()) {
        w.Int(v.AsInt());
      } else if (v.IsBig()) {
        w.Raw((v.BigNegative() ? "-" : "") + v.BigDigits());
      } else {
        if (!std::isfinite(v.AsDouble())) return false;
        w.Double(v.AsDouble());
      }
      return true;
    case Value::Kind::kString:
      w.String(v.AsString());
      return true;
    case Value::Kind::kArray:
    case Value::Kind::kSet: {
      w.BeginArray();
      // A set has no JSON form of its own and is written as an array in its element order.
      for (const auto& e : v.IsArray() ? v.AsArray() : v.AsSet()) {
        if (!writeJSON(w, e, depth + 1)) return false;
      }
      w.EndArray();
      return true;
    }
    case Value::Kind::kObject: {
      // Keys in the byte order of their texts; of two keys with the same
      // text the later one in the value order wins.
      std::map<std::string, const Value*> members;
      for (const auto& [k, e] : v.AsObject()) {
        if (!k.IsString() && depth + 1 > kMaxCodecDepth) return false;
        members[keyJSON(k)] = &e;
      }
      w.BeginObject();
      for (const auto& [k, e] : members) {
        w.Key(k);
        if (!writeJSON(w, *e, depth + 1)) return false;
      }
      w.EndObject();
      return true;
    }
  }
  return false;
}

// ---- JSON reading ----

// A JSON number text as a value: exact when it is an integer of at most
// kMaxDigits digits, else a double.
constexpr size_t kMaxDigits = 400;

// Gathers the digits without the point and counts those behind it, so the number is the digits
// times ten to the power exp. For 1.50e1 the digits are 150, two of them behind the point, and exp
// is 1 - 2 = -1; dropping the trailing zero gives 15 and exp 0, hence the exact integer 15. For
// 0.25 exp stays at -2 and a double is read. The syntax is not checked here, so the caller must
// pass a text that is already a number.
std::optional<Value> numberFromText(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  size_t i = neg ? 1 : 0;
  std::string digits;
  int64_t frac = 0;
  bool point = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      point = true;
    } else {
      digits += s[i];
      if (point) ++frac;
    }
  }
  int64_t exp = 0;
  if (i < s.size()) {
    auto e = ParseInt(s.substr(i + 1), 10, 64);
    if (!e || *e > 100000 || *e < -100000) {
      exp = 1 << 30;  // beyond any exact integer: read as a double below
    } else {
      exp = *e;
    }
  }
  exp -= frac;
  // Trailing zeros of the digits move into the exponent.
  while (!digits.empty() && digits.back() == '0' && exp < 0) {
    digits.pop_back();
    ++exp;
  }
  size_t nz = digits.find_first_not_of('0');
  // No digit but zeros: 0.00, -0 and 0e999 all become the integer 0, whatever the exponent.
  if (nz == std::string::npos) return Value::Int(0);
  // The sign of exp is tested first, because the cast would turn a negative one into a huge size.
  // Leading zeros are not counted. 1e399 has 400 digits and stays exact; 1e400 would need 401 and
  // goes on to strtod.
  if (exp >= 0 && digits.size() - nz + static_cast<size_t>(exp) <= kMaxDigits) {
    digits.append(static_cast<size_t>(exp), '0');
    return Value::BigInt(neg, digits);
  }
  std::string text(s);
  double d = std::strtod(text.c_str(), nullptr);
  // A number too large for a double, such as 1e400, has no value here, and that fails the document
  // it stands in.
  if (!std::isfinite(d)) return std::nullopt;
  return Value::Float(d);
}

// Turns the exact reader's tree into a value, taking each number by its text so that
// numberFromText can keep large integers exact. One part without a value makes the whole tree
// nullopt; nothing is left out silently.
std::optional<Value> fromSchemaValue(const jsonschema::Value& j) {
  switch (j.kind()) {
    case jsonschema::Value::Kind::kNull:
      return Value();
    case jsonschema::Value::Kind::kBool:
      return Value::Bool(j.boolean());
    case jsonschema::Value::Kind::kNumber:
      return numberFromText(j.number().String());
    case jsonschema::Value::Kind::kString:
      return Value::String(j.string());
    case jsonschema::Value::Kind::kArray: {
      Array a;
      a.reserve(j.items().size());
      for (const auto& e : j.items()) {
        auto v = fromSchemaValue(e);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Value::FromArray(std::move(a));
    }
    case jsonschema::Value::Kind::kObject: {
      Object o;
      o.reserve(j.members().size());
      for (const auto& [k, e] : j.members()) {
        auto v = fromSchemaValue(e);
        if (!v) return std::nullopt;
        o.emplace_back(Value::String(k), std::move(*v));
      }
      return Value::FromObject(std::move(o));
    }
  }
  return std::nullopt;
}

// A value as the schema validator's JSON; nullopt for what JSON cannot hold.
std::optional<jsonschema::Value> toSchemaValue(const Value& v, int depth) {
  if (depth > jsonschema::kMaxDepth) return std::nullopt;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return jsonschema::Value::Null();
    case Value::Kind::kBool:
      return jsonschema::Value::Bool(v.AsBool());
    case Value::Kind::kNumber: {
      // The number crosses over as its JSON text, which keeps large integers exact; a number
      // without such a text, like an infinity, fails here.
      auto text = EncodeJSON(v);
      jsonschema::Decimal d;
      if (!text || !jsonschema::Decimal::FromText(*text, d)) return std::nullopt;
      return jsonschema::Value::Number(d);
    }
    case Value::Kind::kString:
      return jsonschema::Value::String(v.AsString());
    case Value::Kind::kArray:
    case Value::Kind::kSet: {
      std::vector<jsonschema::Value> items;
      for (const auto& e : v.IsArray() ? v.AsArray() : v.AsSet()) {
        auto j = toSchemaValue(e, depth + 1);
        if (!j) return std::nullopt;
        items.push_back(std::move(*j));
      }
      return jsonschema::Value::Array(std::move(items));
    }
    case Value::Kind::kObject: {
      std::map<std::string, const Value*> sorted;
      // The same names, and the same winner among equal ones, as in writeJSON, so a schema judges
      // the object that marshalling would give.
      for (const auto& [k, e] : v.AsObject()) sorted[keyJSON(k)] = &e;
      std::vector<jsonschema::Value::Member> members;
      for (const auto& [k, e] : sorted) {
        auto j = toSchemaValue(*e, depth + 1);
        if (!j) return std::nullopt;
        members.emplace_back(k, std::move(*j));
      }
      return jsonschema::Value::Object(std::move(members));
    }
  }
  return std::nullopt;
}

// ---- base64 and hex ----

Out bBase64Encode(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::String(Base64Encode(a[0].AsString(), Base64Variant::kStd));
}

Out bBase64Decode(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto d = Base64Decode(a[0].AsString(), Base64Variant::kStd);
  if (!d) return std::nullopt;
  return Value::String(std::move(*d));
}

Out bBase64IsValid(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::Bool(Base64Decode(a[0].AsString(), Base64Variant::kStd).has_value());
}

Out bBase64URLEncode(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::String(Base64Encode(a[0].AsString(), Base64Variant::kURL));
}

Out bBase64URLEncodeNoPad(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::String(Base64Encode(a[0].AsString(), Base64Variant::kRawURL));
}

// Padded or not.
Out bBase64URLDecode(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  const std::string& s = a[0].AsString();
  // Padded text has a length that is a multiple of four: "YWI=" takes the padded variant and "YWI"
  // the raw one. "YWJj" needs no padding and reads the same in both, so the length alone can
  // decide.
  auto d = Base64Decode(s, s.size() % 4 == 0 ? Base64Variant::kURL : Base64Variant::kRawURL);
  if (!d) return std::nullopt;
  return Value::String(std::move(*d));
}

Out bHexEncode(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::String(HexEncode(a[0].AsString()));
}

Out bHexDecode(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto d = HexDecode(a[0].AsString());
  if (!d) return std::nullopt;
  return Value::String(std::move(*d));
}

// ---- JSON ----

Out bJSONMarshal(BuiltinHost&, Args a) {
  auto s = EncodeJSON(a[0]);
  if (!s) return std::nullopt;
  return Value::String(std::move(*s));
}

// Options: "pretty" (a boolean), "indent" and "prefix" (texts). Pretty
// output is the default once indent or prefix is given; indent defaults to
// a tab. pretty false gives compact output whatever else is given.
Out bJSONMarshalWithOptions(BuiltinHost&, Args a) {
  if (!a[1].IsObject()) return std::nullopt;
  std::optional<bool> pretty;
  std::optional<std::string> indent, prefix;
  for (const auto& [k, v] : a[1].AsObject()) {
    if (!k.IsString()) return std::nullopt;
    const std::string& name = k.AsString();
    if (name == "pretty" && v.IsBool()) {
      pretty = v.AsBool();
    } else if (name == "indent" && v.IsString()) {
      indent = v.AsString();
    } else if (name == "prefix" && v.IsString()) {
      prefix = v.AsString();
    } else {
      // An unknown option, or one of the wrong type, makes the call undefined instead of being
      // passed over.
      return std::nullopt;
    }
  }
  // An explicit pretty wins. Otherwise an indent or a prefix alone turns pretty output on, and an
  // empty options object leaves it off.
  bool on = pretty.value_or(indent.has_value() || prefix.has_value());
  JsonOptions o;
  if (on) {
    o.indent = indent.value_or("\t");
    o.prefix = prefix.value_or("");
    // The writer keeps compact output for two empty texts.
    if (o.indent.empty() && o.prefix.empty()) {
      auto compact = EncodeJSON(a[0]);
      if (!compact) return std::nullopt;
      auto pretty_text = IndentJSON(*compact, "", "");
      if (!pretty_text) return std::nullopt;
      return Value::String(std::move(*pretty_text));
    }
  }
  auto s = EncodeJSON(a[0], o);
  if (!s) return std::nullopt;
  return Value::String(std::move(*s));
}

Out bJSONUnmarshal(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return DecodeJSON(a[0].AsString());
}

Out bJSONIsValid(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::Bool(ValidJSON(a[0].AsString()));
}

// A schema or document given as JSON text or as a value.
std::optional<jsonschema::Value> schemaInput(const Value& v) {
  if (v.IsString()) {
    auto j = jsonschema::ParseJSON(v.AsString());
    if (!j) return std::nullopt;
    return std::move(*j);
  }
  // Besides texts, only objects and booleans can be schemas, so other values stop here.
  if (!v.IsObject() && !v.IsBool()) return std::nullopt;
  return toSchemaValue(v, 0);
}

Out bJSONVerifySchema(BuiltinHost&, Args a) {
  // An argument of another type is undefined, while one of the right type that cannot be read
  // gives [false, message]. The test here keeps the two apart, as schemaInput gives nullopt for
  // both.
  if (!a[0].IsString() && !a[0].IsObject() && !a[0].IsBool()) return std::nullopt;
  auto doc = schemaInput(a[0]);
  if (!doc) {
    return Value::FromArray({Value::Bool(false), Value::String("schema is not valid JSON")});
  }
  auto s = jsonschema::Compile(*doc);
  if (!s) return Value::FromArray({Value::Bool(false), Value::String(s.error().message())});
  return Value::FromArray({Value::Bool(true), Value()});
}

// The error type names of the reference's result objects, by keyword.
std::string_view errorType(std::string_view keyword) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes = {{
      {"type", "invalid_type"},
      {"required", "required"},
      {"enum", "enum"},
      {"minimum", "number_gte"},
      {"maximum", "number_lte"},
      {"pattern", "pattern"},
      {"additionalProperties", "additional_property_not_allowed"},
      {"properties", "false"},
  }};
  // A keyword without a row is its own type name, so minLength stays minLength.
  for (const auto& [k, t] : kTypes) {
    if (k == keyword) return t;
  }
  return keyword;
}

// "/a/b~1c" as "a.b/c"; the root as "(root)".
std::string fieldName(std::string_view pointer) {
  if (pointer.empty()) return "(root)";
  std::string out;
  for (size_t i = 1; i < pointer.size(); ++i) {
    char c = pointer[i];
    if (c == '/') {
      out += '.';
    } else if (c == '~' && i + 1 < pointer.size()) {
      // Takes the character after the tilde as well: ~1 is a slash and ~0 a tilde. The slash is
      // written straight out, so it is not mistaken for a separator.
      out += pointer[++i] == '1' ? '/' : '~';
    } else {
      out += c;
    }
  }
  return out;
}

Out bJSONMatchSchema(BuiltinHost&, Args a) {
  for (int i = 0; i < 2; ++i) {
    if (!a[i].IsString() && !a[i].IsObject()) return std::nullopt;
  }
  std::optional<jsonschema::Value> doc;
  if (a[0].IsString()) {
    auto j = jsonschema::ParseJSON(a[0].AsString());
    if (j) doc = std::move(*j);
  } else {
    doc = toSchemaValue(a[0], 0);
  }
  auto schema_doc = schemaInput(a[1]);
  // A document or schema that cannot be read makes the call undefined, as does a schema that does
  // not compile; false is only for a document that breaks the schema.
  if (!doc || !schema_doc) return std::nullopt;
  auto schema = jsonschema::Compile(*schema_doc);
  if (!schema) return std::nullopt;
  auto violations = schema->Violations(*doc);
  Array errors;
  for (const auto& v : violations) {
    std::string field = fieldName(v.instance_location);
    errors.push_back(Value::FromObject({
        {Value::String("desc"), Value::String(v.message)},
        {Value::String("error"), Value::String(field + ": " + v.message)},
        {Value::String("field"), Value::String(field)},
        {Value::String("type"), Value::String(std::string(errorType(v.keyword)))},
    }));
  }
  // Braced lists are evaluated from left to right, so errors.empty() is read before errors is
  // moved away. As plain function arguments the two could run in either order.
  return Value::FromArray({Value::Bool(errors.empty()), Value::FromArray(std::move(errors))});
}

// ---- YAML ----

// An alias may point back at its own ancestor, and aliases can multiply a
// small document into a huge tree: both are bounded.
constexpr int kMaxYAMLDepth = 200;

// Turns a yaml-cpp tree into a value while it watches the depth, the number of nodes visited and,
// through Check, the end of the evaluation. One reader serves one document, since nodes_ runs on
// across the whole walk.
class YAMLReader {
 public:
  explicit YAMLReader(BuiltinHost& host) : host_(host), max_nodes_(host.limits().max_collection) {}

  std::optional<Value> read(const YAML::Node& n, int depth) {
    // Nodes are counted on each visit, not once each, so a node reached through ten aliases counts
    // ten times. That is what bounds a small text that unfolds into a huge tree.
    if (depth > kMaxYAMLDepth || ++nodes_ > max_nodes_) return std::nullopt;
    // Asks every 4096 nodes, so that a long document can be stopped without the cost of a check at
    // each node.
    if ((nodes_ & 4095) == 0) host_.Check();
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return scalar(n);
      case YAML::NodeType::Sequence: {
        Array a;
        for (const auto& item : n) {
          auto v = read(item, depth + 1);
          if (!v) return std::nullopt;
          a.push_back(std::move(*v));
        }
        return Value::FromArray(std::move(a));
      }
      case YAML::NodeType::Map: {
        Object o;
        for (auto it = n.begin(); it != n.end(); ++it) {
          const YAML::Node key = it->first;
          const YAML::Node value = it->second;
          // Keys become texts, as in JSON; a key that is a collection is refused.
          std::string name;
          if (key.Type() == YAML::NodeType::Scalar) {
            // The key keeps its written text and is not resolved: the keys 1 and true become the
            // texts "1" and "true", and 0x10 stays "0x10".
            name = key.Scalar();
          } else if (key.Type() == YAML::NodeType::Null) {
            name = "null";
          } else {
            return std::nullopt;
          }
          auto v = read(value, depth + 1);
          if (!v) return std::nullopt;
          o.emplace_back(Value::String(std::move(name)), std::move(*v));
        }
        // Duplicate keys are an error.
        return Value::MakeObject(std::move(o)).and_then([&](Value v) -> std::optional<Value> {
          // An object holds a name once, so fewer members than the node has pairs means that a key
          // was repeated.
          if (v.AsObject().size() != static_cast<size_t>(n.size())) return std::nullopt;
          return v;
        });
      }
    }
    return std::nullopt;
  }

 private:
  static std::optional<Value> scalar(const YAML::Node& n) {
    const std::string& s = n.Scalar();
    // The tag has to go along: yaml-cpp gives the same Scalar() text for a plain 12 and a quoted
    // "12", and only the tag tells them apart.
    YAMLScalar r = ResolveYAMLScalar(s, n.Tag());
    switch (r.kind) {
      case YAMLScalar::Kind::kNull:
        return Value();
      case YAMLScalar::Kind::kBool:
        return Value::Bool(r.b);
      case YAMLScalar::Kind::kInt:
        if (r.int_fits) return Value::Int(r.i);
        // An integer that does not fit is read from its digits, but only in decimal:
        // numberFromText knows no hexadecimal or octal, so such a number is refused.
        if (s.find_first_of("xXoO") == std::string::npos) {
          std::string_view digits = TrimSpace(s);
          // numberFromText expects at most a minus sign in front; it would take a plus for a
          // digit.
          if (digits.starts_with("+")) digits.remove_prefix(1);
          return numberFromText(digits);
        }
        return std::nullopt;
      case YAMLScalar::Kind::kFloat:
        // JSON has no infinities or NaN.
        if (!std::isfinite(r.f)) return std::nullopt;
        // A whole number up to 2^53 becomes an integer, so 1e3 and 1000.0 give 1000. Beyond that a
        // double no longer holds every integer, and the value stays a double.
        if (std::trunc(r.f) == r.f && std::fabs(r.f) <= 9007199254740992.0) {
          return Value::Int(static_cast<int64_t>(r.f));
        }
        return Value::Float(r.f);
      case YAMLScalar::Kind::kText:
        return Value::String(s);
    }
    return std::nullopt;
  }

  BuiltinHost& host_;
  int64_t max_nodes_;
  int64_t nodes_ = 0;
};

std::optional<Value> parseYAML(BuiltinHost& h, const std::string& text) {
  // Only the library's exceptions are caught: the evaluation's end, which
  // Check raises, passes through.
  try {
    YAML::Node root = YAML::Load(text);
    YAMLReader r(h);
    return r.read(root, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Out bYAMLUnmarshal(BuiltinHost& h, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return parseYAML(h, a[0].AsString());
}

Out bYAMLIsValid(BuiltinHost& h, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  // Valid means that yaml.unmarshal would give a value: a repeated key, a collection as a key, an
  // infinity or a document over the bounds is false as well.
  return Value::Bool(parseYAML(h, a[0].AsString()).has_value());
}

// Whether a text can be written as a plain scalar and read back as the same
// text (by YAML 1.2 and by the older readers that take yes/no/on/off as
// booleans).
bool plainSafe(std::string_view s) {
  // An empty plain scalar would read back as null.
  if (s.empty()) return false;
  // Texts such as true, null, 12 or 1.5 would come back as another type.
  if (ResolvePlainYAMLScalar(s).kind != YAMLScalar::Kind::kText) return false;
  static constexpr std::array<std::string_view, 18> kOldWords = {
      "y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no", "No",
      "NO", "on", "On",  "ON",  "off", "Off", "OFF", "<<", "="};
  for (auto w : kOldWords) {
    if (s == w) return false;
  }
  // These characters can start something else in YAML, such as a list item, an anchor, a tag, a
  // comment or a quoted text. The test looks at the first character alone, so a harmless text like
  // -a is quoted too.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(s[0]) != std::string_view::npos) {
    return false;
  }
  // Blanks at the end would be trimmed away, and a colon there would make the text a key.
  if (s.back() == ' ' || s.back() == ':' || s.back() == '\t') return false;
  // Inside a text, a colon with a space starts a value and a space with a hash starts a comment;
  // a:b and a#b pass this test.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // Numbers in the older forms (1_000, 0b1, 1:30, 0777) stay texts only
  // when quoted.
  bool numeric = s.find_first_of("0123456789") != std::string_view::npos;
  // Numeric means at least one digit and no character outside this set: 1:30, 1_000, 1.2.3 and
  // 2024-05-01 are quoted, while v1 and 12px are not.
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' ||
          c == '+' || c == '-' || c == 'b' || c == 'e' || c == 'E')) {
      numeric = false;
      break;
    }
  }
  return !numeric;
}

// Writes s plain when plainSafe allows it, else in double quotes, the YAML style that has escapes.
// Text values and map keys both come through here, so a key like true or 1 is quoted and reads
// back as a text.
void yamlScalarText(std::string& out, std::string_view s) {
  if (plainSafe(s)) {
    out += s;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Other control bytes take YAML's form with two hex digits: the byte 0x1B becomes \x1B.
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes a value as block YAML by recursion: map and seq write the key or the dash, and after
// decides whether the item goes on the same line or below and calls map or seq again. For {"a":
// [1, {"b": 2, "c": 3}]} the lines are "a:", "- 1", "- b: 2" and "  c: 3". They all append to
// out_, and a false from one of them leaves it half written.
class YAMLWriter {
 public:
  bool value(const Value& v) {
    if (inlineForm(v)) {
      if (!scalar(v)) return false;
      out_ += '\n';
      return true;
    }
    if (v.IsObject()) return map(v, 0, false, 0);
    return seq(v, 0, false, 0);
  }
  std::string take() { return std::move(out_); }

 private:
  static const std::vector<Value>& items(const Value& v) {
    return v.IsArray() ? v.AsArray() : v.AsSet();
  }
  static bool inlineForm(const Value& v) {
    // An empty collection has no entries to put on lines of their own, so it has to stand as {} or
    // [] beside its key or dash.
    if (v.IsObject()) return v.AsObject().empty();
    if (v.IsArray() || v.IsSet()) return items(v).empty();
    return true;
  }

  bool scalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        out_ += "null";
        return true;
      case Value::Kind::kBool:
        out_ += v.AsBool() ? "true" : "false";
        return true;
      case Value::Kind::kNumber: {
        auto s = EncodeJSON(v);
        if (!s) return false;
        out_ += *s;
        return true;
      }
      case Value::Kind::kString:
        yamlScalarText(out_, v.AsString());
        return true;
      // Reached only for empty collections, as both callers test inlineForm first.
      case Value::Kind::kArray:
      case Value::Kind::kSet:
        out_ += "[]";
        return true;
      case Value::Kind::kObject:
        out_ += "{}";
        return true;
    }
    return false;
  }

  // After "key:" or "- ": an inline value, or a collection on the next
  // lines. A sequence under a key starts at the key's own column.
  bool after(const Value& v, int ind, bool in_seq, int depth) {
    if (inlineForm(v)) {
      out_ += ' ';
      if (!scalar(v)) return false;
      out_ += '\n';
      return true;
    }
    if (in_seq) {
      out_ += ' ';
      // The item goes on behind its dash, and ind + 2 is the column after "- ", where its further
      // lines must line up.
      return v.IsObject() ? map(v, ind + 2, true, depth + 1) : seq(v, ind + 2, true, depth + 1);
    }
    out_ += '\n';
    return v.IsObject() ? map(v, ind + 2, false, depth + 1) : seq(v, ind, false, depth + 1);
  }

  bool map(const Value& v, int ind, bool first_inline, int depth) {
    if (depth > kMaxCodecDepth) return false;
    std::map<std::string, const Value*> members;
    for (const auto& [k, e] : v.AsObject()) members[keyJSON(k)] = &e;
    bool first = true;
    for (const auto& [k, e] : members) {
      // With first_inline the first entry continues a line begun with "- " and must not be
      // indented again; the later entries start lines of their own.
      if (!first || !first_inline) out_.append(static_cast<size_t>(ind), ' ');
      first = false;
      yamlScalarText(out_, k);
      out_ += ':';
      if (!after(*e, ind, false, depth)) return false;
    }
    return true;
  }

  bool seq(const Value& v, int ind, bool first_inline, int depth) {
    if (depth > kMaxCodecDepth) return false;
    bool first = true;
    for (const auto& e : items(v)) {
      // As in map: [[1, 2]] gives "- - 1" and then "  - 2".
      if (!first || !first_inline) out_.append(static_cast<size_t>(ind), ' ');
      first = false;
      out_ += '-';
      if (!after(e, ind, true, depth)) return false;
    }
    return true;
  }

  std::string out_;
};

Out bYAMLMarshal(BuiltinHost&, Args a) {
  YAMLWriter w;
  if (!w.value(a[0])) return std::nullopt;
  return Value::String(w.take());
}

// ---- URL queries ----

Out bURLQueryEncode(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::String(QueryEscape(a[0].AsString()));
}

Out bURLQueryDecode(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto d = QueryUnescape(a[0].AsString());
  if (!d) return std::nullopt;
  return Value::String(std::move(*d));
}

// Keys in byte order, each value as key=value; several values of one key
// in their order (a set's in the value order).
Out bURLQueryEncodeObject(BuiltinHost&, Args a) {
  if (!a[0].IsObject()) return std::nullopt;
  std::string out;
  for (const auto& [k, v] : a[0].AsObject()) {
    if (!k.IsString()) return std::nullopt;
    // Writes one pair; false for an element that is no text, which makes the whole call undefined.
    // Name and value are both escaped, so an ampersand or equals sign in them cannot split the
    // pair.
    auto one = [&](const Value& e) {
      if (!e.IsString()) return false;
      if (!out.empty()) out += '&';
      out += QueryEscape(k.AsString());
      out += '=';
      out += QueryEscape(e.AsString());
      return true;
    };
    if (v.IsString()) {
      if (!one(v)) return std::nullopt;
    } else if (v.IsArray() || v.IsSet()) {
      // An empty array or set writes nothing, so its key is missing from the result. {"a": ["1",
      // "3"], "b": "2"} gives a=1&a=3&b=2.
      for (const auto& e : v.IsArray() ? v.AsArray() : v.AsSet()) {
        if (!one(e)) return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return Value::String(std::move(out));
}

// "a=1&b=2&a=3" as {"a": ["1", "3"], "b": ["2"]}. A semicolon in a pair
// or a bad escape fails, as the reference's query parser has it.
Out bURLQueryDecodeObject(BuiltinHost& h, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  std::string_view s = a[0].AsString();
  std::map<std::string, Array> m;
  int64_t n = 0;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    // Looks at the raw pair before unescaping, so %3B in a value is allowed.
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    if (pair.empty()) continue;
    // Counts pairs, not keys, since the values of one repeated key grow an array as well.
    if (++n > h.limits().max_collection) return std::nullopt;
    // Splits at the first equals sign: a=b=c has the value b=c, and a alone has an empty value.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto val =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !val) return std::nullopt;
    m[*key].push_back(Value::String(std::move(*val)));
  }
  Object o;
  for (auto& [k, v] : m) o.emplace_back(Value::String(k), Value::FromArray(std::move(v)));
  return Value::FromObject(std::move(o));
}

// ---- URIs (RFC 3986) ----

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }

// Every character is unreserved, a sub-delimiter, one of extra, or part of
// a well-formed %XX escape.
bool wellFormed(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // An escape needs two characters behind the percent sign, so %4 at the end of the text
      // fails.
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c)) continue;
    if (extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// The parts as written: escapes stay undecoded, and a host in brackets keeps them.
struct URIParts {
  std::string scheme, userinfo, host, port, path, query, fragment;
  bool has_authority = false, has_query = false, has_fragment = false;
};

// An absolute URI: a scheme, then the hierarchical part, query and fragment.
std::optional<URIParts> parseURI(std::string_view s) {
  URIParts p;
  size_t colon = s.find(':');
  // A colon in first place would leave an empty scheme, whose first character is read below.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  p.scheme = std::string(s.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(p.scheme[0]))) return std::nullopt;
  for (unsigned char c : p.scheme) {
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = s.substr(colon + 1);
  // The fragment is cut off first and the query second, because a fragment may hold a question
  // mark and both may hold slashes. In s:/p?a/b#c?d the fragment is c?d, the query a/b and the
  // path /p.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    p.has_fragment = true;
    rest = rest.substr(0, hash);
    if (!wellFormed(p.fragment, ":@/?")) return std::nullopt;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    p.has_query = true;
    rest = rest.substr(0, q);
    if (!wellFormed(p.query, ":@/?")) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    p.has_authority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last @ ends the user information; an earlier one stays in it and is refused, as
    // wellFormed takes only a colon as an extra there.
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      p.userinfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
      if (!wellFormed(p.userinfo, ":")) return std::nullopt;
    }
    std::string_view host = auth;
    // An address in brackets holds colons of its own, so the port is looked for only behind the
    // closing bracket: [a::b]:80 gives the host [a::b] and the port 80.
    if (auth.starts_with("[")) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = auth.substr(0, close + 1);
      for (char c : host.substr(1, host.size() - 2)) {
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
          return std::nullopt;
        }
      }
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        p.port = std::string(after.substr(1));
      }
    } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
      // Cut at the last colon: a:b:80 leaves the host a:b, which wellFormed refuses below for its
      // colon.
      host = auth.substr(0, c);
      p.port = std::string(auth.substr(c + 1));
    }
    for (char c : p.port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    p.host = std::string(host);
    if (!host.starts_with("[") && !wellFormed(host, "")) return std::nullopt;
  }
  p.path = std::string(rest);
  // Without an authority all that is left is the path, so mailto:x has the path x.
  if (!wellFormed(p.path, ":@/")) return std::nullopt;
  return p;
}

Out bURIIsValid(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::Bool(parseURI(a[0].AsString()).has_value());
}

Out bURIParse(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto p = parseURI(a[0].AsString());
  if (!p) return std::nullopt;
  auto s = [](const std::string& t) { return Value::String(t); };
  // A missing part is an empty text, so the object has the same seven members for each URI.
  return Value::FromObject({
      {s("fragment"), s(p->fragment)},
      {s("host"), s(p->host)},
      {s("path"), s(p->path)},
      {s("port"), s(p->port)},
      {s("query"), s(p->query)},
      {s("scheme"), s(p->scheme)},
      {s("userinfo"), s(p->userinfo)},
  });
}

// The functions index their arguments without looking at the count, so the arity in a row must
// cover what its function reads. The signature is the text that literal arguments are checked
// against at compile time.
constexpr std::array kTable = {
    BuiltinInfo{"base64.decode", 1, bBase64Decode, "(string) -> string"},
    BuiltinInfo{"base64.encode", 1, bBase64Encode, "(string) -> string"},
    BuiltinInfo{"base64.is_valid", 1, bBase64IsValid, "(string) -> boolean"},
    BuiltinInfo{"base64url.decode", 1, bBase64URLDecode, "(string) -> string"},
    BuiltinInfo{"base64url.encode", 1, bBase64URLEncode, "(string) -> string"},
    BuiltinInfo{"base64url.encode_no_pad", 1, bBase64URLEncodeNoPad, "(string) -> string"},
    BuiltinInfo{"hex.decode", 1, bHexDecode, "(string) -> string"},
    BuiltinInfo{"hex.encode", 1, bHexEncode, "(string) -> string"},
    BuiltinInfo{"json.is_valid", 1, bJSONIsValid, "(string) -> boolean"},
    BuiltinInfo{"json.marshal", 1, bJSONMarshal, "(any) -> string"},
    BuiltinInfo{"json.marshal_with_options", 2, bJSONMarshalWithOptions,
                "(any, object[string: any]{indent: string, prefix: string, pretty: boolean}) -> "
                "string"},
    BuiltinInfo{
        "json.match_schema", 2, bJSONMatchSchema,
        "(string|object[any: any], string|object[any: any]) -> [boolean, array[object{desc: "
        "string, error: string, field: string, type: string}]]"},
    BuiltinInfo{"json.unmarshal", 1, bJSONUnmarshal, "(string) -> any"},
    BuiltinInfo{"json.verify_schema", 1, bJSONVerifySchema,
                "(string|object[any: any]) -> [boolean, null|string]"},
    BuiltinInfo{"uri.is_valid", 1, bURIIsValid, "(string) -> boolean"},
    BuiltinInfo{"uri.parse", 1, bURIParse, "(string) -> object[string: string]"},
    BuiltinInfo{"urlquery.decode", 1, bURLQueryDecode, "(string) -> string"},
    BuiltinInfo{"urlquery.decode_object", 1, bURLQueryDecodeObject,
                "(string) -> object[string: array[string]]"},
    BuiltinInfo{"urlquery.encode", 1, bURLQueryEncode, "(string) -> string"},
    BuiltinInfo{"urlquery.encode_object", 1, bURLQueryEncodeObject,
                "(object[string: string|array[string]|set[string]]) -> string"},
    BuiltinInfo{"yaml.is_valid", 1, bYAMLIsValid, "(string) -> boolean"},
    BuiltinInfo{"yaml.marshal", 1, bYAMLMarshal, "(any) -> string"},
    BuiltinInfo{"yaml.unmarshal", 1, bYAMLUnmarshal, "(string) -> any"},
};

}  // namespace

// Writes through a fresh JsonWriter, which is dropped when writeJSON or Finish fails, so a partial
// text does not reach the caller.
std::optional<std::string> EncodeJSON(const Value& v, const JsonOptions& options) {
  JsonWriter w(options);
  if (!writeJSON(w, v, 0)) return std::nullopt;
  auto s = w.Finish();
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<Value> DecodeJSON(std::string_view text) {
  // The exact reader first; it refuses repeated member names, which JSON
  // permits (the last one wins), so those documents take the second reader.
  if (auto j = jsonschema::ParseJSON(text)) return fromSchemaValue(*j);
  // Reached only when the exact reader refused the text; a number that fromSchemaValue refuses has
  // already ended the call above.
  if (!ValidJSON(text)) return std::nullopt;
  auto d = ParseDynamicJSON(text);
  if (!d) return std::nullopt;
  return FromDynamic(*d);
}

std::span<const BuiltinInfo> CodecBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
