/*
 * Renders gathered families as Prometheus text. FormatText calls AppendText for each family; that
 * writes the header lines and sends every sample through appendSeries, once for a plain value and
 * several times for a histogram or summary. Label values and help text are repaired to valid UTF-8
 * and escaped on the way out, while metric and label names are copied as they are and so must
 * already satisfy the name checks defined here. Gatherer joins this rendering to a registry's
 * collector set.
 */
#include "metrics/exposition.h"

#include <cmath>

#include "kit/text.h"
#include "metrics/family.h"

namespace qmhub::metrics {

// There is no default case, so a compiler can warn when a new type is not handled. A value outside
// the enum falls out of the switch and reads "untyped".
std::string_view TypeText(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// ---- UTF-8 ----

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t validSequence(std::string_view s, size_t i) {
  // Plain char may be signed, in which case bytes from 0x80 up would be negative and fail the
  // range tests below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 could only begin overlong forms, so they end in the final else, together with
  // stray continuation bytes. The bytes C3 A9 pass here with length 2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the bytes after the first are read: a sequence cut off by the end of the text
  // counts as invalid.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII, the common case, is passed over without a call.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = validSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = validSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Moving on by a single byte keeps a good character that follows a broken one: E2 then "A"
      // gives U+FFFD and "A". A sequence cut short after E2 82 therefore gives two replacements,
      // one for each byte.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- names ----

namespace {
// Explicit ranges keep the answer independent of the locale, unlike isalpha. The underscore counts
// as a letter for both kinds of name.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// A digit may not come first: "a:b9" passes and "9a" does not.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isLetter(c) || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

// Same rule as for metric names, but without the colon.
bool IsValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isLetter(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

// ---- text format ----

std::string FormatNumber(double v) {
  // NaN fails all three comparisons and reaches FormatFloat.
  if (v == 0) return "0";  // negative zero too
  if (v == 1) return "1";
  if (v == -1) return "-1";
  return FormatFloat(v);  // shortest digits; "NaN", "+Inf", "-Inf"
}

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quote_too) {
  const bool valid = IsValidUTF8(s);
  // Lives at function scope because s may become a view of it for the loop below. Valid text is
  // not copied.
  std::string clean;
  if (!valid) {
    clean = SanitizeUTF8(s);
    s = clean;
  }
  // Working byte by byte cannot split a character, since every byte of a multi-byte UTF-8 sequence
  // is 0x80 or above and matches none of these cases.
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // Quotes delimit label values and must be escaped there; help text runs to the end of its
        // line and keeps them.
        if (quote_too) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// name{labels...,extra_name="extra"} value
void appendSeries(std::string& out, std::string_view name, std::string_view suffix, const Sample& s,
                  std::string_view extra_name, const std::string* extra_value, double value) {
  out.append(name);
  out.append(suffix);
  // A series without labels gets no braces at all. A null extra_value means there is no additional
  // label.
  if (!s.labels.empty() || extra_value != nullptr) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : s.labels) {
      if (!first) out += ',';
      first = false;
      out.append(k);
      out += "=\"";
      appendEscaped(out, v, true);
      out += '"';
    }
    if (extra_value != nullptr) {
      if (!first) out += ',';
      out.append(extra_name);
      out += "=\"";
      // Written unescaped, which holds as long as callers pass formatted numbers such as "0.5" or
      // "+Inf". Label a="b" with le 0.5 and value 3 gives name_bucket{a="b",le="0.5"} 3.
      out.append(*extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out.append(FormatNumber(value));
  out += '\n';
}

}  // namespace

void AppendText(std::string& out, const MetricFamily& fam) {
  // The header is written even for a family that has no samples yet.
  out += "# HELP ";
  out += fam.name;
  out += ' ';
  appendEscaped(out, fam.help, false);
  out += "\n# TYPE ";
  out += fam.name;
  out += ' ';
  out.append(TypeText(fam.type));
  out += '\n';
  for (const Sample& s : fam.samples) {
    switch (fam.type) {
      case MetricType::kCounter:
      case MetricType::kGauge:
      case MetricType::kUntyped:
        appendSeries(out, fam.name, "", s, "", nullptr, s.value);
        break;
      case MetricType::kHistogram: {
        std::string le;
        // The bucket counts arrive already cumulative, so they are written as they are and not
        // added up again.
        for (const Bucket& b : s.buckets) {
          le = FormatNumber(b.upper_bound);
          appendSeries(out, fam.name, "_bucket", s, "le", &le,
                       static_cast<double>(b.cumulative_count));
        }
        // The +Inf bucket is not stored in the sample. Writing it from count makes it equal the
        // _count line by construction.
        le = "+Inf";
        appendSeries(out, fam.name, "_bucket", s, "le", &le, static_cast<double>(s.count));
        appendSeries(out, fam.name, "_sum", s, "", nullptr, s.sum);
        appendSeries(out, fam.name, "_count", s, "", nullptr, static_cast<double>(s.count));
        break;
      }
      case MetricType::kSummary: {
        std::string q;
        // Quantile lines carry the bare family name; only the sum and count get a suffix.
        for (const QuantileValue& qv : s.quantiles) {
          q = FormatNumber(qv.quantile);
          appendSeries(out, fam.name, "", s, "quantile", &q, qv.value);
        }
        appendSeries(out, fam.name, "_sum", s, "", nullptr, s.sum);
        appendSeries(out, fam.name, "_count", s, "", nullptr, static_cast<double>(s.count));
        break;
      }
    }
  }
}

std::string FormatText(const std::vector<MetricFamily>& families) {
  std::string out;
  size_t series = 0;
  for (const auto& f : families) series += f.samples.size();
  // An estimate to spare reallocations; longer output still fits because the string grows.
  out.reserve(families.size() * 128 + series * 64);
  for (const auto& f : families) AppendText(out, f);
  return out;
}

std::vector<MetricFamily> Gatherer::Gather() const {
  // A default-constructed Gatherer has no set: it gathers nothing and exposes an empty string.
  if (!set_) return {};
  return set_->Gather();
}

std::string Gatherer::Expose() const { return FormatText(Gather()); }

}  // namespace qmhub::metrics
