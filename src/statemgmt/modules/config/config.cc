/*
 * Manages one key's line in a config file by editing the file's text. PlannerFor yields a planner
 * that parses and validates the declaration, reads the file and hands its text to reconcile, which
 * works out the new text and the diff; the plan's action then replaces the file. The editing
 * functions touch no file: locate finds the key's lines and the place for a new one, and get, set
 * and del all build on it, so they agree on which line counts. Validation has to come first,
 * because it refuses keys and values that would not read back as they were written.
 */
#include "statemgmt/modules/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "kit/files.h"
#include "kit/text.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"
#include "statemgmt/modules/keepfile/keepfile.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::config {

namespace {

// Built on first use and never deleted, so no destructor runs at exit while the set may still be
// in use. A new param has to be added here, in parseParams and in Doc.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys = new skel::KeySet{
      "key", "value", "format", "section", "space_around_separator", "create"};
  return *keys;
}

// The blanks that parseKV strips, and so the ones validate refuses at a value's edges.
bool blankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanksRight(std::string_view s) {
  while (!s.empty() && blankOrTab(s.back())) s.remove_suffix(1);
  return s;
}

bool isBlank(std::string_view line) { return TrimSpace(line).empty(); }

bool hasEdgeBlanks(std::string_view s) {
  return !s.empty() && (blankOrTab(s.front()) || blankOrTab(s.back()));
}

// Used for added lines only; a line that already exists keeps its own separator, whatever
// spaceAround says.
std::string newLine(std::string_view key, std::string_view value, bool spaceAround) {
  std::string l(key);
  l += spaceAround ? " = " : "=";
  l += value;
  return l;
}

}  // namespace

// Gives the text that is written and compared, so the number 8080 and the string "8080" declare
// the same value.
Result<std::string> coerceString(const Dynamic& v) {
  if (const auto* s = v.IfString()) return *s;
  if (const auto* i = v.IfInt()) return std::to_string(*i);
  if (const auto* b = v.IfBool()) return std::string(*b ? "true" : "false");
  if (const auto* f = v.IfFloat()) {
    // Whole numbers inside the 64-bit range read as integers: 8080.0 is 8080.
    if (std::isfinite(*f) && std::trunc(*f) == *f && *f >= -9223372036854775808.0 &&
        *f < 9223372036854775808.0) {
      // The bounds tested above are -2^63, which an int64_t holds, and 2^63, which it doesn't and
      // which is therefore excluded, so the cast can't overflow.
      return std::to_string(static_cast<int64_t>(*f));
    }
    return FormatFloat(*f);
  }
  return Unexpected(Errorf("expected a string, number or bool, got {}", v.TypeName()));
}

// Checks types only; the state and the combination of params are left to validate.
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Path = decl->Name;
  p.State = decl->State;
  // Records which keys were given, so that validate can tell an explicit `space_around_separator:
  // false` from the default.
  for (const auto& [k, _] : decl->Params) p.seen.insert(k);
  in.String("key", &p.Key);
  if (!in.ok()) return Unexpected(in.error());
  if (const Dynamic* v = in.Find("value")) {
    auto s = coerceString(*v);
    if (!s) return Unexpected(Wrap(s.error(), "value"));
    p.Value = std::move(*s);
    // Kept apart from Value because an empty value is a legal one and must not look like a missing
    // param.
    p.HasValue = true;
  }
  if (const Dynamic* v = in.Find("format")) {
    const auto* s = v->IfString();
    if (s == nullptr) {
      return Unexpected(Errorf("format: expected {} or {}, got {}", Quote("keyvalue"),
                               Quote("ini"), v->TypeName()));
    }
    // An empty format leaves the default in place.
    if (!s->empty()) p.Format = *s;
  }
  in.String("section", &p.Section)
      .Bool("space_around_separator", &p.SpaceAround)
      .Bool("create", &p.Create);
  if (!in.ok()) return Unexpected(in.error());
  return p;
}

Status validate(const params& p) {
  if (p.Path.empty()) return Unexpected(Error("config file path (the declaration name) is required"));
  if (p.Format != "keyvalue" && p.Format != "ini") {
    return Unexpected(Errorf("format: must be {} or {}, got {}", Quote("keyvalue"), Quote("ini"),
                             Quote(p.Format)));
  }
  if (p.Key.empty()) return Unexpected(Error("key is required"));
  // parseKV splits at the first "=", so key `a=b` with value 1 would be written as `a=b=1` and
  // read back as key `a`. Values may contain "=" for the same reason.
  if (p.Key.find_first_of("\r\n=") != std::string::npos) {
    return Unexpected(Error("key must not contain newlines or '='"));
  }
  // parseKV trims the key it reads, so a key padded with blanks would never match its own line and
  // would be added again on every apply.
  if (TrimSpace(p.Key).size() != p.Key.size()) {
    return Unexpected(Error("key must not have leading or trailing whitespace"));
  }
  if (p.Key.front() == '#' || p.Key.front() == ';' || p.Key.front() == '[') {
    return Unexpected(Error(
        "key must not start with '#', ';' or '[' (those would be parsed as a comment or section "
        "header)"));
  }
  // Asks whether section was given, not what it holds, so even an empty one is refused for
  // keyvalue.
  if (p.seen.contains("section") && p.Format != "ini") {
    return Unexpected(Error("section is only valid with format: ini"));
  }
  // Header names are trimmed when read, so such a section would never match
  // its own header and be appended again on every apply.
  if (TrimSpace(p.Section).size() != p.Section.size()) {
    return Unexpected(Error("section must not have leading or trailing whitespace"));
  }
  // These params have no effect on a removal. create is let through, but planFor looks at it only
  // for present.
  if (p.State == "absent") {
    return skel::RefuseParams(
        p.State, "attribute",
        {{"value", p.HasValue},
         {"space_around_separator", p.seen.contains("space_around_separator")}});
  }
  if (p.State == "present") {
    if (!p.HasValue) return Unexpected(Error("state=present requires value"));
    if (p.Value.find_first_of("\r\n") != std::string::npos) {
      return Unexpected(Error("value must be a single line"));
    }
    // The separator takes up the blanks after "=" and the value drops those
    // at the line's end: such a value never reads back equal.
    if (hasEdgeBlanks(p.Value)) {
      return Unexpected(Error("value must not have leading or trailing blanks or tabs"));
    }
    return Ok();
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

std::vector<std::string> splitLines(std::string_view text) { return hostfiles::ContentLines(text); }

// Only whole-line comments count. In `a=1 # x` the value is `1 # x`.
bool isComment(std::string_view line) {
  std::string_view t = TrimSpace(line);
  return !t.empty() && (t.front() == '#' || t.front() == ';');
}

// Reads `[ server ]` as `server`. Text after the bracket, as in `[server] # x`, makes the line no
// header. name may be null when only the answer matters, and is left alone on false.
bool sectionName(std::string_view line, std::string* name) {
  std::string_view t = TrimSpace(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  if (name != nullptr) *name = std::string(TrimSpace(t.substr(1, t.size() - 2)));
  return true;
}

// Splits a line so that set can put it together again around a new value. For `  port = 80` the
// indent ends at 2 and "=" is at 7, so Key is `port`, sepStart is 6, valStart is 9, Separator is `
// = ` and Value is `80`. Blank lines, comments, lines without "=" and lines with nothing before it
// give false and leave *out alone.
bool parseKV(std::string_view line, KeyLine* out) {
  if (isBlank(line) || isComment(line)) return false;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  size_t i = 0;
  while (i < eq && blankOrTab(line[i])) ++i;
  std::string_view key = trimBlanksRight(line.substr(i, eq - i));
  if (key.empty()) return false;
  size_t valStart = eq + 1;
  while (valStart < line.size() && blankOrTab(line[valStart])) ++valStart;
  const size_t sepStart = i + key.size();
  if (out != nullptr) {
    out->Indent = line.substr(0, i);
    out->Key = key;
    out->Separator = line.substr(sepStart, valStart - sepStart);
    out->Value = trimBlanksRight(line.substr(valStart));
  }
  return true;
}

// Matches comes out in ascending order, which del relies on. Insert is the index a new line would
// take. SectionMissing means that no header names the section, so set has to add one before the
// key.
Located locate(const std::vector<std::string>& lines, bool ini, std::string_view section,
               std::string_view key) {
  Located loc;
  size_t begin = 0;
  size_t end = lines.size();
  if (ini) {
    // The scope: the body of the section's last header, or the lines before
    // the first header for the implicit top section.
    std::optional<size_t> header;
    std::optional<size_t> firstHeader;
    std::string name;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!sectionName(lines[i], &name)) continue;
      if (!firstHeader) firstHeader = i;
      if (!section.empty() && name == section) header = i;
    }
    if (section.empty()) {
      end = firstHeader.value_or(lines.size());
    } else if (!header) {
      loc.SectionMissing = true;
      loc.Insert = lines.size();
      return loc;
    } else {
      begin = *header + 1;
      end = begin;
      while (end < lines.size() && !sectionName(lines[end], nullptr)) ++end;
    }
  }
  KeyLine kv;
  for (size_t i = begin; i < end; ++i) {
    if (parseKV(lines[i], &kv) && kv.Key == key) loc.Matches.push_back(i);
  }
  if (!ini) {
    // In a flat file the scope is the whole text, and a new key goes to its very end.
    loc.Insert = lines.size();
    return loc;
  }
  // Steps back over the blank lines that end the scope, so a new key joins the section's last
  // entries. With the lines `[a]`, `x=1`, an empty one and `[b]`, section a has begin 1 and end 3,
  // and Insert becomes 2, right below `x=1`. A body of blank lines only keeps begin, the line
  // under the header.
  loc.Insert = begin;
  for (size_t i = end; i > begin; --i) {
    if (!isBlank(lines[i - 1])) {
      loc.Insert = i;
      break;
    }
  }
  return loc;
}

// Reads the first match, the same line that set rewrites, so what set wrote is what the next get
// sees. On false *value is left alone.
bool get(std::string_view content, bool ini, std::string_view section, std::string_view key,
         std::string* value) {
  auto lines = splitLines(content);
  Located loc = locate(lines, ini, section, key);
  if (loc.Matches.empty()) return false;
  KeyLine kv;
  parseKV(lines[loc.Matches.front()], &kv);
  if (value != nullptr) *value = std::string(kv.Value);
  return true;
}

// Rewrites the first match if there is one, else inserts a line in the scope, else appends the
// section with the key. Later duplicates of the key stay as they are.
Edited set(std::string_view content, bool ini, std::string_view section, std::string_view key,
           std::string_view value, bool spaceAround) {
  auto lines = splitLines(content);
  Located loc = locate(lines, ini, section, key);
  if (!loc.Matches.empty()) {
    std::string& line = lines[loc.Matches.front()];
    KeyLine kv;
    parseKV(line, &kv);
    // Returns the original text and not the rejoined lines, so an unchanged file keeps its exact
    // bytes.
    if (kv.Value == value) return {std::string(content), false};
    std::string rewritten;
    // Indent and separator are carried over: `  port = 80` set to 81 becomes `  port = 81`. Blanks
    // after the old value are not kept.
    rewritten.append(kv.Indent).append(kv.Key).append(kv.Separator).append(value);
    line = std::move(rewritten);
  } else if (!loc.SectionMissing) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(loc.Insert),
                 newLine(key, value, spaceAround));
  } else {
    // An empty line sets the new section off, unless there are no lines or the last is blank
    // already. `a=1` with section s, key k and value v becomes `a=1`, an empty line, `[s]` and
    // `k=v`.
    if (!lines.empty() && !isBlank(lines.back())) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(newLine(key, value, spaceAround));
  }
  return {hostfiles::JoinLines(lines), true};
}

// Drops every match in the scope, because a duplicate left behind would be found by the next get
// and the key would still count as present.
Edited del(std::string_view content, bool ini, std::string_view section, std::string_view key) {
  auto lines = splitLines(content);
  Located loc = locate(lines, ini, section, key);
  if (loc.SectionMissing || loc.Matches.empty()) return {std::string(content), false};
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  size_t m = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (m < loc.Matches.size() && loc.Matches[m] == i) {
      ++m;
      continue;
    }
    kept.push_back(std::move(lines[i]));
  }
  return {hostfiles::JoinLines(kept), true};
}

// Decides from the text, whether the file exists and the params alone. Content starts as the old
// text and stays so on the paths that return without Changed.
Reconciled reconcile(std::string_view content, bool exists, const params& p) {
  const bool ini = p.Format == "ini";
  Reconciled r;
  r.Content = std::string(content);
  std::string current;
  const bool found = exists && get(content, ini, p.Section, p.Key, &current);
  if (p.State == "absent") {
    // A missing file has no key either, so absent is met and there is nothing to remove.
    if (!found) return r;
    r.Content = del(content, ini, p.Section, p.Key).Content;
    r.Changed = true;
    r.Diff = fmt::format("{} present; want absent", p.Key);
    return r;
  }
  if (!exists) {
    // A missing file is edited as empty text, so set adds the section header too when one is
    // named. create isn't looked at here.
    r.Content = set("", ini, p.Section, p.Key, p.Value, p.SpaceAround).Content;
    r.Changed = true;
    r.Diff = fmt::format("file missing; want {}={}", p.Key, Quote(p.Value));
    return r;
  }
  // The comparison is by text: `8080.0` in the file differs from a declared 8080 and is rewritten.
  if (found && current == p.Value) return r;
  r.Content = set(content, ini, p.Section, p.Key, p.Value, p.SpaceAround).Content;
  r.Changed = true;
  r.Diff = found ? fmt::format("{}: {} → {}", p.Key, Quote(current), Quote(p.Value))
                 : fmt::format("{}: missing → {}", p.Key, Quote(p.Value));
  return r;
}

namespace {

// Exists keeps a missing file apart from an empty one, since create matters only for the first.
struct FileText {
  std::string Content;
  bool Exists = false;
};

Result<FileText> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means a missing file. Other errors have to end the plan, or a file that can't be
    // read would be taken for a missing one and replaced.
    if (errno == ENOENT) return FileText{};
    return Unexpected(PathError("read", path, errno));
  }
  FileText f;
  f.Exists = true;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before any byte has arrived; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is saved first.
      int e = errno;
      ::close(fd);
      return Unexpected(PathError("read", path, e));
    }
    if (n == 0) break;
    f.Content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return f;
}

// The planner holds decl by reference, so decl has to outlive it. Each call parses the declaration
// and reads the file anew.
skel::Planner planFor(const Declaration& decl) {
  return [&decl](const Context&) -> Result<skel::Plan> {
    auto p = parseParams(&decl);
    if (!p) return Unexpected(p.error());
    if (auto st = validate(*p); !st) return Unexpected(st.error());
    auto file = readFile(p->Path);
    if (!file) return Unexpected(file.error());
    Reconciled r = reconcile(file->Content, file->Exists, *p);
    skel::Plan plan;
    plan.Matches = !r.Changed;
    plan.Diff = r.Diff;
    // The refusal is carried into the action and not returned here, so a missing file with
    // `create: false` still gets a plan with its diff, and the error comes when the action runs.
    const bool refuse = !file->Exists && p->State == "present" && !p->Create;
    // The action owns what it needs, as p and r are gone once the planner returns. Content is
    // moved out of r, so Changed and Diff have to be taken before this.
    plan.Actions.push_back([refuse, path = p->Path, content = std::move(r.Content)](
                               const Context&) -> Status {
      if (refuse) {
        return Unexpected(
            Errorf("config file {} does not exist (set create: true to create it)", path));
      }
      return keepfile::Replace(path, content, 0644);
    });
    return plan;
  };
}

}  // namespace

// The flag is ignored; both of its values get the same plan.
skel::Planner ConfigModule::PlannerFor(const Declaration& decl, bool) const {
  return planFor(decl);
}

// Uses the same parse and rules as planFor, so both refuse the same declarations.
Status ConfigModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parseParams(&decl), validate);
}

// Goes by the declaration alone; the check's result plays no part.
statemgmt::DriftSeverity ConfigModule::DriftSeverity(const Declaration& decl,
                                                     const ModuleCheckResult&) const {
  return skel::SeverityByState(&decl);
}

// Params names the same keys as allowedKeys, and its defaults are plain text, so both have to be
// kept in step by hand.
ModuleDoc ConfigModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a single key/value entry inside a config file — a flat `keyvalue` file or an INI "
      "file — touching only the line that defines the key and leaving every comment, blank "
      "line, and other key untouched. Idempotent: re-applying an unchanged declaration reports "
      "no change.";
  d.Category = std::string(skel::kCategoryFiles);
  d.States = {
      {"present",
       "The key equals the value in the given section. An existing key's value is replaced in "
       "place; a missing key, section or file is created."},
      {"absent",
       "Every line defining the key in the given section is removed; the section header stays "
       "even if it is left empty."},
  };
  d.Params = {
      {"key", "string", true, "",
       "Config key to manage. Must not contain `=`, newlines, or start with `#`, `;`, or `[`."},
      {"value", "string", false, "",
       "Desired value (required for state `present`; rejected for `absent`). Numbers and bools "
       "are coerced to their string form; must be a single line."},
      {"format", "string", false, "keyvalue",
       "File shape: `keyvalue` (flat `key=value` lines) or `ini` (with `[section]` headers)."},
      {"section", "string", false, "",
       "The INI section the key belongs to; format `ini` only. The empty text stands for the "
       "implicit top section before any header."},
      {"space_around_separator", "bool", false, "false",
       "For newly written lines, emit `key = value` instead of `key=value`. Rejected for state "
       "`absent`."},
      {"create", "bool", false, "true",
       "For state `present`, create the file if it is missing. With `false`, a missing file is "
       "an error."},
  };
  d.Examples = {
      {"Set a key in a flat keyvalue file", "Only the line defining `port` is rewritten.",
       "config:\n  /etc/app/app.conf:\n    state: present\n    key: port\n    value: 8080\n"},
      {"Set a key in an INI section", "The key goes into the `server` section.",
       "config:\n  /etc/app/app.ini:\n    state: present\n    format: ini\n    section: server\n"
       "    key: listen\n    value: 0.0.0.0\n    space_around_separator: true\n"},
      {"Remove a key, refusing to create a missing file",
       "Every line defining `debug` goes; a missing file stays missing.",
       "config:\n  /etc/app/app.conf:\n    state: absent\n    key: debug\n    create: false\n"},
  };
  d.Notes = {
      "Works on file text only and knows no package or service.",
      "Complements the `file` module, which owns whole files, by touching only one key's line.",
      "Key matching is case-sensitive; `present` updates the first occurrence and `absent` "
      "removes all of them.",
      "Other formats, configurable separators, inline comments, updates that uncomment a line, "
      "repeated-key directives and creating parent directories are out of scope.",
  };
  return d;
}

std::unique_ptr<Module> New() { return std::make_unique<ConfigModule>(); }

}  // namespace qmhub::statemgmt::config
