#pragma once

// The server's structured logger.
//
// A Logger is a cheap copyable handle. Every record becomes one line on the
// logger's writer, as JSON (the default), "text" or "logfmt" key=value pairs:
//
//   Result<logging::Logger> log = logging::New("info", "json", logging::FileWriter(stdout));
//   log->Info("agent connected", logging::Str("agent_id", id), logging::Int("shard", 3));
//   log->Warn(ctx, "publish failed", logging::Err(err));   // adds "correlation_id"
//   logging::Logger sub = log->With(logging::Str("component", "nats")).WithGroup("conn");
//
// A default-constructed Logger is the process default logger (info level,
// text lines on standard error), so a component built without a logger still
// logs somewhere sensible. Loggers and everything derived from them may be
// used from any number of threads: each record is formatted on the calling
// thread and written whole under one lock shared with the writer.

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::logging {

// ---- levels and formats ----

enum class Level : int8_t {
  kDebug = -4,
  kInfo = 0,
  kWarn = 4,
  kError = 8,
};

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// "debug", "info", "warn" or "error" in any letter case. Anything else fails
// with `level: "<text>" (must be debug, info, warn, or error)`.
qmhub::Result<Level> ParseLevel(std::string_view text);

enum class Format : uint8_t { kJSON, kText, kLogfmt };

// "json", "text" or "logfmt" in any letter case. Anything else fails with
// `format: "<text>" (must be json, logfmt, or text)`.
qmhub::Result<Format> ParseFormat(std::string_view text);

// ---- attributes ----

struct Attr;

// The value of an attribute. Build values through the attribute helpers
// below (Str, Int, ...); the accessors serve the handlers and tests.
class Value {
 public:
  enum class Kind : uint8_t {
    kString,
    kInt,
    kUint,
    kFloat,
    kBool,
    kDuration,
    kTime,
    kGroup,
    kList
  };

  Value() = default;
  static Value String(std::string s);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Float(double v);
  static Value Bool(bool v);
  static Value Dur(qmhub::Duration d);
  static Value Time(const qmhub::Time& t);
  static Value Group(std::vector<Attr> attrs);
  static Value List(std::vector<std::string> items);

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t int_value() const { return num_.i; }
  uint64_t uint_value() const { return num_.u; }
  double float_value() const { return num_.f; }
  bool bool_value() const { return num_.i != 0; }
  qmhub::Duration duration() const { return qmhub::Duration(num_.i); }
  const qmhub::Time& time() const { return time_; }
  const std::vector<Attr>& group() const { return group_; }
  const std::vector<std::string>& list() const { return list_; }

 private:
  Kind kind_ = Kind::kString;
  union Num {
    int64_t i;
    uint64_t u;
    double f;
  } num_{0};
  std::string str_;
  qmhub::Time time_;
  std::vector<Attr> group_;
  std::vector<std::string> list_;
};

// One key and its value. Keys are snake_case by convention.
struct Attr {
  std::string key;
  Value value;
};

inline Attr Str(std::string_view key, std::string_view v) {
  return Attr{std::string(key), Value::String(std::string(v))};
}
inline Attr Int(std::string_view key, int64_t v) { return Attr{std::string(key), Value::Int(v)}; }
inline Attr Uint(std::string_view key, uint64_t v) {
  return Attr{std::string(key), Value::Uint(v)};
}
inline Attr Float(std::string_view key, double v) {
  return Attr{std::string(key), Value::Float(v)};
}
// Only a real bool: a pointer or a number would otherwise turn into one.
template <class B>
requires std::same_as<B, bool>
inline Attr Bool(std::string_view key, B v) { return Attr{std::string(key), Value::Bool(v)}; }
// Printed in the duration text form ("1.5s", "500ms").
inline Attr Dur(std::string_view key, qmhub::Duration d) {
  return Attr{std::string(key), Value::Dur(d)};
}
// Printed as RFC 3339 in UTC (JSON: up to nine fraction digits; key=value:
// three).
inline Attr Time(std::string_view key, const qmhub::Time& t) {
  return Attr{std::string(key), Value::Time(t)};
}
// The error's message under "err".
inline Attr Err(const qmhub::Error& err) { return Attr{"err", Value::String(err.message())}; }
// The error's message under another key.
inline Attr Err(std::string_view key, const qmhub::Error& err) {
  return Attr{std::string(key), Value::String(err.message())};
}
// A list of texts: a JSON array, or "[a b c]" in key=value form.
inline Attr Strs(std::string_view key, std::vector<std::string> items) {
  return Attr{std::string(key), Value::List(std::move(items))};
}
// A nested group: a JSON object, or "key.member=..." in key=value form. An
// empty group is left out; a group with an empty key is inlined.
inline Attr Group(std::string_view key, std::vector<Attr> attrs) {
  return Attr{std::string(key), Value::Group(std::move(attrs))};
}
template <class... A>
requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) inline Attr
    Group(std::string_view key, A&&... attrs) {
  std::vector<Attr> v;
  v.reserve(sizeof...(A));
  (v.push_back(std::forward<A>(attrs)), ...);
  return Group(key, std::move(v));
}

// ---- writers ----

// The output sink. Write receives one whole line (ending in '\n') at a time,
// always under the logger's lock, so an implementation need not lock for the
// logger's sake. Write errors are dropped: a log call never fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual qmhub::Status Write(std::string_view line) = 0;
};

// Writes to a stdio stream (not owned; it must outlive the loggers) and
// flushes after every line.
std::shared_ptr<Writer> FileWriter(std::FILE* file);

// Keeps every line in memory; handy for tests of any component.
class MemoryWriter : public Writer {
 public:
  qmhub::Status Write(std::string_view line) override;
  // Everything written so far.
  std::string Contents() const;
  // The lines written so far, without their line ends.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// ---- the logger ----

// The clock a logger stamps its records with (the current time by default).
using Clock = std::function<qmhub::Time()>;

namespace detail {
struct Handler;
}

class Logger;

// Builds a logger. level and format are texts as the configuration gives
// them (any letter case); the level is checked first. An absent writer means
// standard output; an absent clock means the current time.
qmhub::Result<Logger> New(std::string_view level, std::string_view format,
                          std::shared_ptr<Writer> writer = nullptr, Clock clock = nullptr);

class Logger {
 public:
  // The process default logger.
  Logger();

  // The process default logger: level info, text lines on standard error.
  // The logger built from the configuration does not replace it.
  static Logger Default();
  // A logger that drops every record.
  static Logger Discard();

  // Whether a record at this level would be written.
  bool Enabled(Level level) const { return level >= min_; }

  template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) void Debug(std::string_view msg,
                                                                       A&&... attrs) const {
    log(nullptr, Level::kDebug, msg, attrs...);
  }
  template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) void Info(std::string_view msg,
                                                                      A&&... attrs) const {
    log(nullptr, Level::kInfo, msg, attrs...);
  }
  template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) void Warn(std::string_view msg,
                                                                      A&&... attrs) const {
    log(nullptr, Level::kWarn, msg, attrs...);
  }
  template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) void Error(std::string_view msg,
                                                                       A&&... attrs) const {
    log(nullptr, Level::kError, msg, attrs...);
  }

  // The same with a request context: a record logged with a context that
  // carries a correlation id gets the attribute "correlation_id".
  template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) void Debug(const qmhub::Context& ctx,
                                                                       std::string_view msg,
                                                                       A&&... attrs) const {
    log(&ctx, Level::kDebug, msg, attrs...);
  }
  template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) void Info(const qmhub::Context& ctx,
                                                                      std::string_view msg,
                                                                      A&&... attrs) const {
    log(&ctx, Level::kInfo, msg, attrs...);
  }
  template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) void Warn(const qmhub::Context& ctx,
                                                                      std::string_view msg,
                                                                      A&&... attrs) const {
    log(&ctx, Level::kWarn, msg, attrs...);
  }
  template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) void Error(const qmhub::Context& ctx,
                                                                       std::string_view msg,
                                                                       A&&... attrs) const {
    log(&ctx, Level::kError, msg, attrs...);
  }

  // Any level, with attributes collected at run time; ctx may be null.
  void LogAttrs(const qmhub::Context* ctx, Level level, std::string_view msg,
                std::span<const Attr> attrs) const;

  // A logger that adds these attributes to every record (inside the groups
  // opened so far).
  template <class... A>
  requires(std::same_as<std::remove_cvref_t<A>, Attr>&&...) Logger With(A&&... attrs)
  const {
    std::vector<Attr> v;
    v.reserve(sizeof...(A));
    (v.push_back(std::forward<A>(attrs)), ...);
    return withAttrs(std::move(v));
  }
  Logger With(std::span<const Attr> attrs) const {
    return withAttrs(std::vector<Attr>(attrs.begin(), attrs.end()));
  }
  // A logger whose later attributes (fixed and per record, the correlation id
  // included) go inside the group name. An empty name changes nothing.
  Logger WithGroup(std::string_view name) const;

 private:
  explicit Logger(std::shared_ptr<const detail::Handler> h);
  friend qmhub::Result<Logger> New(std::string_view, std::string_view, std::shared_ptr<Writer>,
                                   Clock);

  template <class... A>
  void log(const qmhub::Context* ctx, Level level, std::string_view msg, const A&... attrs) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      emit(ctx, level, msg, {});
    } else {
      const Attr* list[] = {&attrs...};
      emit(ctx, level, msg, std::span<const Attr* const>(list));
    }
  }
  void emit(const qmhub::Context* ctx, Level level, std::string_view msg,
            std::span<const Attr* const> attrs) const;
  Logger withAttrs(std::vector<Attr> attrs) const;

  std::shared_ptr<const detail::Handler> h_;  // null: discards everything
  Level min_ = static_cast<Level>(127);
};

// ---- correlation ids ----

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string NewCorrelationID();
// A child of ctx carrying id (stored as given; an empty id is never printed).
qmhub::Context WithCorrelationID(const qmhub::Context& ctx, std::string id);
// The id ctx carries, or the empty text.
std::string CorrelationIDFromContext(const qmhub::Context& ctx);
inline std::string CorrelationID(const qmhub::Context& ctx) {
  return CorrelationIDFromContext(ctx);
}

}  // namespace qmhub::logging
