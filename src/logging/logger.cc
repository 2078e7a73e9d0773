/*
 * Formats log records as JSON objects or key=value lines and writes them to a shared sink.
 * LogAttrs drops records below the level and passes the rest to emit, which takes the time, looks
 * up the correlation id in the context, builds the whole line and only then locks the sink to
 * write it. Derived loggers copy the Handler and extend the copy, so a Handler in use does not
 * change and needs no lock, while the copies keep pointing to the same Sink. The parsing functions
 * and New turn configuration texts into such a Handler.
 */
#include "logging/logger.h"

#include <cctype>
#include <utility>

#include "kit/ids.h"
#include "kit/json.h"
#include "kit/text.h"

namespace qmhub::logging {

namespace detail {

// The writer and the one lock every logger derived from the same New shares.
struct Sink {
  // Held for the write alone, so lines of related loggers do not mix. Separate calls of New get
  // separate locks even when given the same writer.
  std::mutex mu;
  std::shared_ptr<Writer> writer;
};

// Fixed attributes of a derived logger, in the group they were added in.
// segments[0] is the top level; each later segment opens one group.
struct Segment {
  std::string group;
  std::vector<Attr> attrs;
};

struct Handler {
  Format format = Format::kJSON;
  Level level = Level::kInfo;
  std::shared_ptr<Sink> sink;
  // When empty, emit takes the current time itself.
  Clock clock;
  // Starts with the unnamed top level and is never empty, which withAttrs relies on when it
  // appends to the last segment.
  std::vector<Segment> segments{Segment{}};
  // The last segment holding fixed attributes (0 when none has any), so a
  // record knows at once whether an open group would stay empty.
  size_t last_filled = 0;
};

}  // namespace detail

namespace {

using detail::Handler;
using detail::Segment;

// Private to this file: no other component can read or set the id.
const ContextKey<std::string> kCorrelationKey{"correlation_id"};

// The cast to unsigned char matters because tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- key=value quoting ----

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 (advancing one byte) for invalid input.
int32_t decodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 0;
  int32_t r = 0;
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    r = b0 & 0x0F;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else {
    ++i;
    return -1;
  }
  // The sequence would run past the end of the text. Here as in the other failures only one byte
  // is skipped, so decoding can resume at the next one.
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 82 hex and ends as 20AC
    // hex, the euro sign.
    r = (r << 6) | (b & 0x3F);
  }
  // Two-byte overlong forms need no test here, since the lead bytes C0 and C1 are already refused
  // above.
  const bool overlong = (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return r;
}

// A bare value must survive a split at blanks and at the first '=': quote
// empty texts, blanks, '=', '"', control and non-printing characters, and
// invalid UTF-8.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII is decided without decoding; the comparison with the blank covers the control
    // characters below it as well.
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const int32_t r = decodeRune(s, i);
    if (r < 0 || !IsPrint(static_cast<char32_t>(r))) return true;
  }
  return false;
}

// Used for keys as well as values, so a key with a blank or '=' is quoted too.
void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

// ---- JSON ----

void writeJSONAttr(JsonWriter& w, const Attr& a);

void writeJSONValue(JsonWriter& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      w.String(v.str());
      break;
    case Value::Kind::kInt:
      w.Int(v.int_value());
      break;
    case Value::Kind::kUint:
      w.Uint(v.uint_value());
      break;
    case Value::Kind::kFloat: {
      const double f = v.float_value();
      // f differs from itself only for NaN, and the bounds are the largest finite doubles, so
      // whatever lies beyond them is infinite.
      if (f != f || f > 1.7976931348623157e308 || f < -1.7976931348623157e308) {
        w.String(FormatFloat(f));  // JSON has no NaN or infinities
      } else {
        w.Double(f);
      }
      break;
    }
    case Value::Kind::kBool:
      w.Bool(v.bool_value());
      break;
    case Value::Kind::kDuration:
      w.String(FormatDuration(v.duration()));
      break;
    case Value::Kind::kTime:
      w.String(FormatRFC3339Nano(v.time()));
      break;
    case Value::Kind::kList:
      w.BeginArray();
      for (const auto& item : v.list()) w.String(item);
      w.EndArray();
      break;
    case Value::Kind::kGroup:
      w.BeginObject();
      // Members go back through writeJSONAttr, so nested groups follow the same rules at any
      // depth.
      for (const auto& a : v.group()) writeJSONAttr(w, a);
      w.EndObject();
      break;
  }
}

// Needs an open object in w. An empty group writes nothing, not even its key, and a group without
// a key puts its members straight into the enclosing object. A named group whose only member is an
// empty group still appears as {}.
void writeJSONAttr(JsonWriter& w, const Attr& a) {
  if (a.value.kind() == Value::Kind::kGroup) {
    if (a.value.group().empty()) return;
    if (a.key.empty()) {
      for (const auto& m : a.value.group()) writeJSONAttr(w, m);
      return;
    }
  }
  w.Key(a.key);
  writeJSONValue(w, a.value);
}

// ---- key=value ----

void appendKVValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      appendText(out, v.str());
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.int_value());
      break;
    case Value::Kind::kUint:
      out += std::to_string(v.uint_value());
      break;
    case Value::Kind::kFloat:
      out += FormatFloat(v.float_value());
      break;
    case Value::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      break;
    case Value::Kind::kDuration:
      out += FormatDuration(v.duration());
      break;
    case Value::Kind::kTime:
      out += FormatRFC3339Milli(v.time());
      break;
    case Value::Kind::kList:
      // The list is joined into one text first and quoted as a whole, so it stays a single value.
      appendText(out, FormatList(v.list()));
      break;
    case Value::Kind::kGroup:
      break;  // flattened by the caller
  }
}

// prefix holds the open groups as "a.b."; top tells a top-level attribute,
// whose "time" the text format writes in its own form.
void appendKVAttr(std::string& out, const std::string& prefix, const Attr& a, bool top,
                  Format format) {
  if (a.value.kind() == Value::Kind::kGroup) {
    if (a.value.group().empty()) return;
    // The group's name goes into the prefix: with prefix "a.", a group "req" holding id 7 is
    // written as a.req.id=7.
    const std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    // Members of an unnamed group at the top level still count as top level, so a "time" among
    // them keeps its special form.
    const bool inner_top = top && a.key.empty();
    for (const auto& m : a.value.group()) appendKVAttr(out, inner, m, inner_top, format);
    return;
  }
  out += ' ';
  if (prefix.empty()) {
    appendText(out, a.key);
  } else {
    // Prefix and key are quoted together, so the quotes enclose the full dotted name.
    appendText(out, prefix + a.key);
  }
  out += '=';
  // Only this case is written to the second; other times go through appendKVValue with
  // milliseconds.
  if (format == Format::kText && top && a.key == "time" && a.value.kind() == Value::Kind::kTime) {
    out += FormatRFC3339(a.value.time());
  } else {
    appendKVValue(out, a.value);
  }
}

// ---- records ----

std::string jsonLine(const Handler& h, qmhub::Time now, Level level, std::string_view msg,
                     std::span<const Attr* const> attrs, const std::string* corr) {
  JsonWriter w;
  w.BeginObject();
  w.Key("time").String(FormatLocal(now, RFC3339Layout::kNanos));
  w.Key("level").String(LevelName(level));
  w.Key("msg").String(msg);
  // Attributes are counted, not what they print: one that is an empty group still makes the open
  // groups appear.
  const bool record_has = !attrs.empty() || corr != nullptr;
  size_t opened = 0;
  bool complete = true;
  for (size_t i = 0; i < h.segments.size(); ++i) {
    const Segment& seg = h.segments[i];
    if (i > 0) {
      // A group that nothing would go into is left out.
      if (!record_has && i > h.last_filled) {
        // With segments "", "req" and "db", last_filled 1 and a record without attributes or id,
        // "req" is written and the loop stops before "db". Later segments hold nothing either, as
        // last_filled marks the last one that does.
        complete = false;
        break;
      }
      w.Key(seg.group).BeginObject();
      ++opened;
    }
    for (const auto& a : seg.attrs) writeJSONAttr(w, a);
  }
  if (complete) {
    for (const Attr* a : attrs) writeJSONAttr(w, *a);
    // The id is written like a record attribute, so it lands inside the innermost open group and
    // not at the top level.
    if (corr != nullptr) w.Key("correlation_id").String(*corr);
  }
  // Closes exactly the groups opened above; the outer object is closed separately.
  for (size_t i = 0; i < opened; ++i) w.EndObject();
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

std::string kvLine(const Handler& h, qmhub::Time now, Level level, std::string_view msg,
                   std::span<const Attr* const> attrs, const std::string* corr) {
  std::string out;
  out.reserve(128);
  out += "time=";
  if (h.format == Format::kText) {
    out += FormatRFC3339(now);  // UTC, to the second
  } else {
    out += FormatLocal(now, RFC3339Layout::kMillis);
  }
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  appendText(out, msg);
  std::string prefix;
  for (size_t i = 0; i < h.segments.size(); ++i) {
    const Segment& seg = h.segments[i];
    // The prefix grows with each group, and an empty group leaves no trace because only attributes
    // print it.
    if (i > 0) prefix += seg.group + ".";
    for (const auto& a : seg.attrs) appendKVAttr(out, prefix, a, prefix.empty(), h.format);
  }
  for (const Attr* a : attrs) appendKVAttr(out, prefix, *a, prefix.empty(), h.format);
  if (corr != nullptr) {
    out += ' ';
    // As in the JSON form, the id belongs to the innermost group, for example a.b.correlation_id.
    appendText(out, prefix + "correlation_id");
    out += '=';
    appendText(out, *corr);
  }
  out += '\n';
  return out;
}

// Borrows the FILE and does not close it, so the stream must outlive the writer.
class StdioWriter : public Writer {
 public:
  explicit StdioWriter(std::FILE* f) : f_(f) {}
  qmhub::Status Write(std::string_view line) override {
    if (f_ == nullptr) return Unexpected(qmhub::Error("logging: no output stream"));
    const size_t n = std::fwrite(line.data(), 1, line.size(), f_);
    // Flushing after each line keeps records from waiting in the stdio buffer. It is attempted
    // after a short write too, and either failure is reported.
    const bool flushed = std::fflush(f_) == 0;
    if (n != line.size() || !flushed) return Unexpected(qmhub::Error("logging: write failed"));
    return Ok();
  }

 private:
  std::FILE* f_;
};

}  // namespace

// ---- levels and formats ----

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a value outside the named levels, which is shown as INFO.
  return "INFO";
}

// Case does not matter, so "WARN" is accepted, but "warning" and an empty text are errors. The
// message quotes the text as it was given, not in lower case.
qmhub::Result<Level> ParseLevel(std::string_view text) {
  const std::string l = lower(text);
  if (l == "debug") return Level::kDebug;
  if (l == "info") return Level::kInfo;
  if (l == "warn") return Level::kWarn;
  if (l == "error") return Level::kError;
  return Unexpected(
      qmhub::Error("level: " + Quote(text) + " (must be debug, info, warn, or error)"));
}

qmhub::Result<Format> ParseFormat(std::string_view text) {
  const std::string f = lower(text);
  if (f == "json") return Format::kJSON;
  if (f == "text") return Format::kText;
  if (f == "logfmt") return Format::kLogfmt;
  return Unexpected(qmhub::Error("format: " + Quote(text) + " (must be json, logfmt, or text)"));
}

// ---- values ----

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.str_ = std::move(s);
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.num_.i = i;
  return v;
}
Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.num_.u = u;
  return v;
}
Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.num_.f = f;
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  // A bool has no member of its own and is kept as 1 or 0 in the integer.
  v.num_.i = b ? 1 : 0;
  return v;
}
Value Value::Dur(qmhub::Duration d) {
  Value v;
  v.kind_ = Kind::kDuration;
  // Only the tick count is stored; the unit is that of qmhub::Duration.
  v.num_.i = d.count();
  return v;
}
Value Value::Time(const qmhub::Time& t) {
  Value v;
  v.kind_ = Kind::kTime;
  v.time_ = t;
  return v;
}
Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.group_ = std::move(attrs);
  return v;
}
Value Value::List(std::vector<std::string> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(items);
  return v;
}

// ---- writers ----

std::shared_ptr<Writer> FileWriter(std::FILE* file) { return std::make_shared<StdioWriter>(file); }

qmhub::Status MemoryWriter::Write(std::string_view line) {
  // The sink's lock covers writes through one logger family only. This one also protects against
  // readers such as Contents and Lines, and against writes from other loggers.
  std::lock_guard lock(mu_);
  data_.append(line);
  return Ok();
}

std::string MemoryWriter::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data_.size()) {
    size_t end = data_.find('\n', start);
    // An unfinished last line is returned as well. "a\n\nb" gives "a", an empty line and "b",
    // while a final newline adds no empty line.
    if (end == std::string::npos) end = data_.size();
    lines.emplace_back(data_, start, end - start);
    start = end + 1;
  }
  return lines;
}

void MemoryWriter::Clear() {
  std::lock_guard lock(mu_);
  data_.clear();
}

// ---- logger ----

Logger::Logger() : Logger(Default()) {}

// A null handler makes a logger that discards records, with 127 as its threshold. min_ is computed
// from h_, since h has been moved from, so h_ must be declared before min_ in the class.
Logger::Logger(std::shared_ptr<const detail::Handler> h)
    : h_(std::move(h)), min_(h_ ? h_->level : static_cast<Level>(127)) {}

Logger Logger::Default() {
  // Never destroyed, so it serves during static destruction too.
  static const Logger* const def = [] {
    auto h = std::make_shared<Handler>();
    h->format = Format::kText;
    h->level = Level::kInfo;
    h->sink = std::make_shared<detail::Sink>();
    h->sink->writer = FileWriter(stderr);
    return new Logger(std::shared_ptr<const Handler>(std::move(h)));
  }();
  return *def;
}

Logger Logger::Discard() { return Logger(std::shared_ptr<const Handler>()); }

// Dereferences h_ without a check, so callers must have passed the level test first, as LogAttrs
// does.
void Logger::emit(const qmhub::Context* ctx, Level level, std::string_view msg,
                  std::span<const Attr* const> attrs) const {
  const Handler& h = *h_;
  const qmhub::Time now = h.clock ? h.clock() : qmhub::Time::Now();
  const std::string* corr = nullptr;
  if (ctx != nullptr) {
    corr = ctx->Value(kCorrelationKey);
    // An empty id counts as none, so no empty correlation_id is written.
    if (corr != nullptr && corr->empty()) corr = nullptr;
  }
  // Formatting happens before the lock is taken, so a slow or large record does not hold up other
  // threads.
  const std::string line = h.format == Format::kJSON ? jsonLine(h, now, level, msg, attrs, corr)
                                                     : kvLine(h, now, level, msg, attrs, corr);
  std::lock_guard lock(h.sink->mu);
  (void)h.sink->writer->Write(line);  // a lost record is not the caller's problem
}

void Logger::LogAttrs(const qmhub::Context* ctx, Level level, std::string_view msg,
                      std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  // emit takes pointers so that attributes need not be copied. They stay valid because the
  // caller's span outlives this call.
  std::vector<const Attr*> list;
  list.reserve(attrs.size());
  for (const auto& a : attrs) list.push_back(&a);
  emit(ctx, level, msg, list);
}

Logger Logger::withAttrs(std::vector<Attr> attrs) const {
  if (!h_ || attrs.empty()) return *this;
  // The copy leaves this logger and its other descendants untouched, and it shares their sink.
  auto h = std::make_shared<Handler>(*h_);
  for (auto& a : attrs) h->segments.back().attrs.push_back(std::move(a));
  // The attributes went into the innermost segment, so that is now the last filled one: with three
  // segments the index is 2.
  h->last_filled = h->segments.size() - 1;
  return Logger(std::shared_ptr<const Handler>(std::move(h)));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!h_ || name.empty()) return *this;
  auto h = std::make_shared<Handler>(*h_);
  // last_filled stays as it is, so in JSON the new group appears only once an attribute or a
  // record puts something into it.
  h->segments.push_back(Segment{std::string(name), {}});
  return Logger(std::shared_ptr<const Handler>(std::move(h)));
}

// Both texts are checked before anything is built, level first, so if both are wrong only the
// level error is returned.
qmhub::Result<Logger> New(std::string_view level, std::string_view format,
                          std::shared_ptr<Writer> writer, Clock clock) {
  auto lv = ParseLevel(level);
  if (!lv) return Unexpected(lv.error());
  auto fm = ParseFormat(format);
  if (!fm) return Unexpected(fm.error());
  auto h = std::make_shared<Handler>();
  h->format = *fm;
  h->level = *lv;
  h->sink = std::make_shared<detail::Sink>();
  // Without a writer the output goes to stdout, unlike the default logger, which uses stderr.
  h->sink->writer = writer ? std::move(writer) : FileWriter(stdout);
  h->clock = std::move(clock);
  return Logger(std::shared_ptr<const Handler>(std::move(h)));
}

// ---- correlation ids ----

std::string NewCorrelationID() { return qmhub::NewCorrelationID(); }

qmhub::Context WithCorrelationID(const qmhub::Context& ctx, std::string id) {
  return WithValue(ctx, kCorrelationKey, std::move(id));
}

// Returns a copy, so the result may outlive the context; a missing id and an empty one look the
// same to the caller.
std::string CorrelationIDFromContext(const qmhub::Context& ctx) {
  const std::string* id = ctx.Value(kCorrelationKey);
  return id != nullptr ? *id : std::string();
}

}  // namespace qmhub::logging
