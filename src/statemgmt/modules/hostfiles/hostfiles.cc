/*
 * Runs look-up tools, replaces host files through a temporary and edits line-based text such as
 * /etc/fstab. Edits work on whole contents in memory: ContentLines cuts the text into lines, a
 * LineMatch picks those to change, and JoinLines puts them back with one newline each. The
 * resulting string goes to WriteFstab, at once or later through FstabWriter. No state is kept
 * between calls; the Host passed in decides where paths and tools are found.
 */
#include "statemgmt/modules/hostfiles/hostfiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "kit/files.h"
#include "kit/process.h"
#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::hostfiles {

QueryResult Query(const Context& ctx, const std::string& program, std::vector<std::string> args) {
  RunOptions opts;
  opts.program = program;
  opts.args = std::move(args);
  opts.env = host::ChildEnvironment();
  QueryResult out;
  auto r = Run(ctx, opts);
  // Both early returns leave code at its initial -1 and the texts empty, so runErr must be looked
  // at before code: a tool that ran and failed has an empty runErr and its own status.
  if (!r) {
    out.runErr = r.error();
    return out;
  }
  if (r->timed_out || r->canceled) {
    out.runErr = r->kill_reason;
    return out;
  }
  out.out = std::move(r->stdout_data);
  out.err = std::move(r->stderr_data);
  out.code = r->signal != 0 ? -1 : r->exit_code;
  return out;
}

Status WriteViaTmp(const host::Host& h, const std::string& path, std::string_view data) {
  host::FileOps& ops = *h.files;
  // The temporary sits beside the target, so the rename stays within one directory and readers of
  // path see either the old content or the whole new one.
  const std::string tmp = path + std::string(kTmpSuffix);
  auto writeTmp = [&]() -> Status {
    int fd = ops.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return Unexpected(PathError("open", tmp, errno));
    size_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from done: 10 bytes taken as 6
    // and then 4 need two rounds. Empty data skips the loop and leaves an empty file.
    while (done < data.size()) {
      ssize_t n = ops.Write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The close that follows may overwrite errno, so the cause is saved first; the failed
        // rename below does the same before its Remove.
        int e = errno;
        ops.Close(fd);
        return Unexpected(PathError("write", tmp, e));
      }
      done += static_cast<size_t>(n);
    }
    if (ops.Close(fd) != 0) return Unexpected(PathError("close", tmp, errno));
    return Ok();
  };
  if (auto st = writeTmp(); !st) return Unexpected(Errorf("write tmp: {}", st.error()));
  if (ops.Rename(tmp, path) != 0) {
    int e = errno;
    ops.Remove(tmp);
    return Unexpected(Errorf("rename {}: {}", path, ErrnoText(e)));
  }
  return Ok();
}

std::string LookTool(const host::Host& h, std::string_view tool) {
  auto p = LookPath(tool, h.path ? std::optional<std::string_view>(*h.path) : std::nullopt);
  return p ? *p : std::string();
}

// The views point into text, which must outlive them. Since start may equal the size, "" still
// gives one empty piece, and a final newline gives an empty last one.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Blanks at either end or in a row give no empty fields: " a  b " yields "a" and "b". The results
// are views into line.
std::vector<std::string_view> Fields(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  size_t i = 0;
  while ((i = line.find_first_not_of(kSpace, i)) != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string JoinFindings(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

Result<std::string> ReadFstab(const host::Host& h) {
  const std::string path = h.Path("/etc/fstab");
  auto content = ReadFile(path);
  if (!content) {
    // Only a missing file counts as empty; another read error is passed on, so that a caller does
    // not rebuild the table from nothing.
    if (IsNotExist(content.error())) return std::string();
    return Unexpected(Errorf("read {}: {}", path, content.error()));
  }
  return std::move(*content);
}

Status WriteFstab(const host::Host& h, std::string_view content) {
  const std::string path = h.Path("/etc/fstab");
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  return host::ReplaceFile(path, content, mode);
}

// Unlike Lines, this returns owned strings and drops the blank end: "a\n\nb\n\n" gives "a", "",
// "b", while "\n\n" gives nothing. Blank lines in the middle survive an edit.
std::vector<std::string> ContentLines(std::string_view content) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  std::vector<std::string> out;
  if (content.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(content.substr(start));
      break;
    }
    out.emplace_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Later lines that match stay as they are. With content "a\nb" and a match on "a", the line "c"
// gives "c\nb\n"; with no match it gives "a\nb\nc\n".
std::string ReplaceOrAppendLine(std::string_view content, const LineMatch& match,
                                const std::string& line) {
  auto lines = ContentLines(content);
  auto it =
      std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return match(l); });
  if (it != lines.end()) {
    *it = line;
  } else {
    lines.push_back(line);
  }
  return JoinLines(lines);
}

std::string RemoveLines(std::string_view content, const LineMatch& match) {
  std::vector<std::string> kept;
  for (auto& line : ContentLines(content)) {
    if (!match(line)) kept.push_back(std::move(line));
  }
  return JoinLines(kept);
}

// The returned action holds a pointer to h, so the host must outlive it; content is owned by the
// action and fixed when it is built.
std::function<Status(const Context&)> FstabWriter(const host::Host& h, std::string content) {
  return
      [hp = &h, content = std::move(content)](const Context&) { return WriteFstab(*hp, content); };
}

namespace {

std::vector<std::string> splitOpts(std::string_view opts) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= opts.size()) {
    size_t comma = opts.find(',', start);
    if (comma == std::string_view::npos) comma = opts.size();
    std::string_view item = TrimSpace(opts.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Sorting makes the order irrelevant but keeps repeats: "rw, noatime" equals "noatime,,rw", while
// "rw,rw" differs from "rw" by its count.
bool OptionSetsEqual(std::string_view a, std::string_view b) {
  auto x = splitOpts(a);
  auto y = splitOpts(b);
  if (x.size() != y.size()) return false;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace qmhub::statemgmt::hostfiles
