#pragma once

// Small pieces that several system modules share on top of the host kit:
// the look-up query (standard output and exit status of a tool, read apart
// from the run that asked), the replace-by-rename write through
// "<target>.quillmar.tmp", and the joined form of a list of findings.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::hostfiles {

// The suffix of the temporary file a replace-by-rename write goes through.
inline constexpr std::string_view kTmpSuffix = ".quillmar.tmp";
// The first line of every file the modules own on the host.
inline constexpr std::string_view kManagedHeader = "# managed by quillmar-hub";

struct QueryResult {
  std::string out;
  std::string err;
  // The exit status; -1 for a signal or a tool that never ran.
  int code = -1;
  // Set when the tool could not be run at all.
  Error runErr;
};

// Runs program (a path) with args under ctx; standard output and standard
// error are kept apart.
QueryResult Query(const Context& ctx, const std::string& program, std::vector<std::string> args);

// Writes data to path + ".quillmar.tmp" (mode 0644 when new, truncated when
// left over; failure "write tmp: <cause>") and renames it over path; a
// failed rename removes the temporary and fails with "rename <path>: <cause>".
// Nothing is flushed to disk.
Status WriteViaTmp(const host::Host& h, const std::string& path, std::string_view data);

// The full path of a tool on the host's search path, or "" when it is not
// there.
std::string LookTool(const host::Host& h, std::string_view tool);

// The pieces of text between newlines, the last one kept even when empty:
// "a\nb\n" gives "a", "b", "".
std::vector<std::string_view> Lines(std::string_view text);

// The runs of text between ASCII white space (space, \t, \n, \v, \f, \r).
std::vector<std::string_view> Fields(std::string_view line);

// Findings joined by "; ".
std::string JoinFindings(const std::vector<std::string>& items);

// ---- /etc/fstab and its option lists ----

// The host's /etc/fstab; empty when it does not exist.
Result<std::string> ReadFstab(const host::Host& h);
// Replaces the host's /etc/fstab, keeping its mode (0644 when new).
Status WriteFstab(const host::Host& h, std::string_view content);
// The lines of content, its trailing newlines dropped: none for "".
std::vector<std::string> ContentLines(std::string_view content);
// Each line followed by a newline.
std::string JoinLines(const std::vector<std::string>& lines);
// Whether two comma-separated option lists hold the same options, in any
// order (blank items ignored).
bool OptionSetsEqual(std::string_view a, std::string_view b);

// ---- the lines a module owns in a shared file ----

// Whether a line of a file is the one a module looks after.
using LineMatch = std::function<bool(std::string_view line)>;
// The lines of content (as ContentLines) with the first one that matches
// replaced by line, or line added at the end when none does; each line
// followed by a newline.
std::string ReplaceOrAppendLine(std::string_view content, const LineMatch& match,
                                const std::string& line);
// The lines of content (as ContentLines) without every one that matches;
// each line followed by a newline.
std::string RemoveLines(std::string_view content, const LineMatch& match);
// The action that replaces the host's /etc/fstab with content.
std::function<Status(const Context&)> FstabWriter(const host::Host& h, std::string content);

}  // namespace qmhub::statemgmt::hostfiles
