#include "envelope/envelope.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "kit/ids.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::envelope {
namespace {

// Printable ASCII without the space; ids are meant to be safe in subjects,
// headers and log lines.
Status checkPrintable(std::string_view field, std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x21 || c > 0x7E) {
      return Unexpected(Errorf("envelope: {} contains non-printable byte at index {}", field, i));
    }
  }
  return Ok();
}

// ---- decoding ----
//
// The input has passed the syntax check before any of this runs, so the walk
// below only has to find where values begin and end. It still checks every
// bound, so a mistake here reports an error instead of reading past the end.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Walker {
 public:
  explicit Walker(std::string_view text) : s_(text) {}

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // The text of the value starting here; empty when the structure is not
  // what a valid document would have.
  std::string_view value() {
    const size_t start = pos_;
    if (atEnd()) return {};
    char c = s_[pos_];
    if (c == '"') {
      if (!skipString()) return {};
    } else if (c == '{' || c == '[') {
      if (!skipNested()) return {};
    } else {
      while (pos_ < s_.size() && !isSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '}' &&
             s_[pos_] != ']') {
        ++pos_;
      }
    }
    return s_.substr(start, pos_ - start);
  }

 private:
  bool skipString() {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '"') return true;
    }
    return false;
  }

  bool skipNested() {
    size_t depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

const char* kindOf(std::string_view value) {
  switch (value.empty() ? '\0' : value.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error typeError(std::string_view value, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(value), field, want);
}

// A string token of a document that passed ValidateJSON. Most are plain
// ASCII without escapes (ids, subjects, priorities): their text is the
// token's inside. The rest go through the parser, which reads escapes and
// makes U+FFFD of what is not UTF-8.
Result<std::string> decodeString(std::string_view token) {
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    const std::string_view inside = token.substr(1, token.size() - 2);
    const bool plain = std::ranges::all_of(inside, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x80 && c != '\\' && c != '"';
    });
    if (plain) return std::string(inside);
  }
  auto parsed = ParseJSON(token);
  if (!parsed) return Unexpected(parsed.error());
  if (!parsed->is_string()) return Unexpected(Error("json: expected a string"));
  return parsed->get<std::string>();
}

// Member values of a string field: a string, or null (which leaves the field
// as it was).
Status decodeStringField(std::string_view value, std::string_view field, std::string& out) {
  if (value == "null") return Ok();
  if (value.empty() || value.front() != '"') return Unexpected(typeError(value, field, "string"));
  auto s = decodeString(value);
  if (!s) return Unexpected(s.error());
  out = std::move(*s);
  return Ok();
}

// ttl_ms: a JSON number written as a whole number (no fraction, no exponent)
// that fits 64 bits, or null.
Status decodeTTL(std::string_view value, int64_t& out) {
  if (value == "null") return Ok();
  if (value.empty() || !(value.front() == '-' || (value.front() >= '0' && value.front() <= '9'))) {
    return Unexpected(typeError(value, "ttl_ms", "int64"));
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) {
    return Unexpected(
        Errorf("json: cannot unmarshal number {} into field ttl_ms of type int64", value));
  }
  out = n;
  return Ok();
}

Error structureError() { return Error("json: malformed document"); }

Result<Envelope> decode(std::string_view data) {
  if (auto st = ValidateJSON(data); !st) return Unexpected(st.error());
  Envelope env;
  Walker w(data);
  w.skipSpace();
  if (w.peek() != '{') {
    std::string_view top = w.value();
    if (top == "null") return env;  // decodes to nothing, like an empty object
    return Unexpected(Errorf("json: cannot unmarshal {} into an envelope object", kindOf(top)));
  }
  w.consume('{');
  w.skipSpace();
  if (w.consume('}')) return env;
  for (;;) {
    w.skipSpace();
    std::string_view key_token = w.value();
    if (key_token.empty() || key_token.front() != '"') return Unexpected(structureError());
    auto key = decodeString(key_token);
    if (!key) return Unexpected(key.error());
    w.skipSpace();
    if (!w.consume(':')) return Unexpected(structureError());
    w.skipSpace();
    std::string_view value = w.value();
    if (value.empty()) return Unexpected(structureError());

    Status st = Ok();
    if (*key == "message_id") {
      st = decodeStringField(value, "message_id", env.MessageID);
    } else if (*key == "correlation_id") {
      st = decodeStringField(value, "correlation_id", env.CorrelationID);
    } else if (*key == "priority") {
      std::string p = env.Priority.str();
      st = decodeStringField(value, "priority", p);
      env.Priority = envelope::Priority(p);
    } else if (*key == "ttl_ms") {
      st = decodeTTL(value, env.TTLMillis);
    } else if (*key == "cluster_prefix") {
      st = decodeStringField(value, "cluster_prefix", env.ClusterPrefix);
    } else if (*key == "payload") {
      env.Payload.assign(value);  // the bytes as sent, null included
    }
    if (!st) return Unexpected(st.error());

    w.skipSpace();
    if (w.consume(',')) continue;
    if (w.consume('}')) break;
    return Unexpected(structureError());
  }
  return env;
}

}  // namespace

Status Priority::Validate() const {
  if (*this == kPriorityLow || *this == kPriorityNormal || *this == kPriorityHigh ||
      *this == kPriorityCritical) {
    return Ok();
  }
  return Unexpected(
      Errorf("envelope: priority {} (must be one of low|normal|high|critical)", Quote(value_)));
}

Status Envelope::Validate() const {
  if (MessageID.empty()) return Unexpected(Error("envelope: message_id must not be empty"));
  if (auto st = checkPrintable("message_id", MessageID); !st) return st;
  if (!CorrelationID.empty()) {
    if (auto st = checkPrintable("correlation_id", CorrelationID); !st) return st;
  }
  if (auto st = Priority.Validate(); !st) return st;
  if (TTLMillis < 0) {
    return Unexpected(Errorf("envelope: ttl_ms must not be negative, got {}", TTLMillis));
  }
  if (ClusterPrefix.empty()) return Unexpected(Error("envelope: cluster_prefix must not be empty"));
  return Ok();
}

Result<std::string> Envelope::Marshal() const {
  if (auto st = Validate(); !st) return Unexpected(st.error());
  JsonWriter w;
  w.BeginObject().Member("message_id", MessageID);
  if (!CorrelationID.empty()) w.Member("correlation_id", CorrelationID);
  w.Member("priority", Priority.str());
  if (TTLMillis != 0) w.Member("ttl_ms", TTLMillis);
  w.Member("cluster_prefix", ClusterPrefix);
  if (!Payload.empty()) w.MemberRaw("payload", Payload);
  w.EndObject();
  auto out = w.Finish();
  if (!out) return Unexpected(Wrap(out.error(), "envelope: marshal"));
  return out;
}

Duration Envelope::TTL() const {
  // Saturate instead of overflowing for ttls beyond about 292 years.
  constexpr int64_t kMaxMillis = Duration::max().count() / 1'000'000;
  if (TTLMillis > kMaxMillis) return Duration::max();
  if (TTLMillis < -kMaxMillis) return Duration::min();
  return std::chrono::milliseconds(TTLMillis);
}

Result<Envelope> Unmarshal(std::string_view data) {
  auto env = decode(data);
  if (!env) return Unexpected(Wrap(env.error(), "envelope: unmarshal"));
  if (auto st = env->Validate(); !st) return Unexpected(st.error());
  return env;
}

Option WithMessageID(std::string id) {
  return [id = std::move(id)](Envelope& e) { e.MessageID = id; };
}

Option WithCorrelationID(std::string id) {
  return [id = std::move(id)](Envelope& e) { e.CorrelationID = id; };
}

Envelope New(std::string payload, std::string cluster_prefix, std::span<const Option> options) {
  Envelope env;
  env.MessageID = NewUUIDv4();
  env.Priority = kPriorityNormal;
  env.ClusterPrefix = std::move(cluster_prefix);
  env.Payload = std::move(payload);
  for (const auto& opt : options) {
    if (opt) opt(env);
  }
  return env;
}

}  // namespace qmhub::envelope
