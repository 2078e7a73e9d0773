/*
 * Renders the collected issues as one text. Report sorts a copy by source offset, then prints each
 * message and, where sourceLine finds a usable line, that line with a caret beneath it.
 */
#include "cel/issues.h"

#include <algorithm>

#include <fmt/format.h>

namespace qmhub::cel::internal {

namespace {

// The text of line n (from 1), without its line break.
std::string_view sourceLine(std::string_view source, int n) {
  size_t start = 0;
  for (int line = 1; line < n; ++line) {
    size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = source.find('\n', start);
  if (end == std::string_view::npos) end = source.size();
  std::string_view text = source.substr(start, end - start);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string Issues::Report(std::string_view source) const {
  std::vector<Issue> sorted = items_;
  // Issues at the same offset stay in the order they were added.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Issue& a, const Issue& b) {
    return a.pos.offset < b.pos.offset;
  });
  std::string out;
  for (const Issue& issue : sorted) {
    if (!out.empty()) out += '\n';
    out += fmt::format("ERROR: <input>:{}:{}: {}", issue.pos.line, issue.pos.column, issue.message);
    std::string_view line = sourceLine(source, issue.pos.line);
    // Long lines would drown the message; the position says enough.
    if (line.empty() || line.size() > 200) continue;
    out += "\n | ";
    out += line;
    out += "\n | ";
    // Columns count from 1, so column 5 gets four dots. The clamp stops column 0 from turning into
    // a huge size_t.
    out.append(static_cast<size_t>(std::max(0, issue.pos.column - 1)), '.');
    out += '^';
  }
  return out;
}

}  // namespace qmhub::cel::internal
