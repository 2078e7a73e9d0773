/*
 * Brings a target directory in line with an archive file: it parses the declaration, decides
 * whether extraction is due, unpacks, and records what was unpacked. Check and Apply both go
 * through parsedAndValid and checkConverged, and Test goes through Check, so a preview and a real
 * run decide by the same rule. Memory between runs lives on disk, either as a marker file in the
 * target holding the archive's size and modification time, or as the user's creates path, in which
 * case the marker is neither read nor written. Apply writes the marker last, so an extraction that
 * fails is tried again next time.
 */
#include "statemgmt/modules/archive/archive.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <map>

#include "kit/encoding.h"
#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/archive/extract.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::archive {

namespace {

// Allocated once and never freed, so the reference stays valid even while other static objects are
// being destroyed.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"target", "format", "creates", "strip_components"};
  return *keys;
}

// Maps each accepted spelling to its canonical name, e.g. "tgz" to "tar.gz". A new format also
// needs an entry in validate and, for auto to find it, in detectFormat's suffix table.
const std::map<std::string, std::string, std::less<>>& formats() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"auto", "auto"},       {"tar", "tar"},         {"tar.gz", "tar.gz"}, {"tgz", "tar.gz"},
      {"tar.bz2", "tar.bz2"}, {"tbz2", "tar.bz2"},    {"tbz", "tar.bz2"},   {"zip", "zip"},
  };
  return *table;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes above 127 would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// readSentinel demands this exact first line. Changing it makes existing markers unreadable, so
// archives tracked by them are extracted once more.
constexpr std::string_view kSentinelHeader = "quillmar-archive v1";

}  // namespace

// Normalises by text alone, without touching the file system or resolving links.
// "/opt/app/../x//y/." becomes "/opt/x/y", "a/.." becomes "." and "/.." becomes "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool abs = path.front() == '/';
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound is inclusive so that an empty last piece, as after a trailing slash, is still
  // visited and skipped; start then passes size() and the loop ends.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    start = slash + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // ".." cancels the component before it unless that is itself a kept "..". With nothing to
      // cancel, a relative path keeps it and an absolute one drops it, so "../a/../.." becomes
      // "../..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back(c);
      }
      continue;
    }
    out.push_back(c);
  }
  std::string s = abs ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

// The reader's state is checked again after each group of String calls, so a bad value ends
// parsing before later parameters are looked at. Format ends up as a canonical name; when it is
// not given, the default in params stays.
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Archive = decl->Name;
  p.State = decl->State;
  std::string format;
  in.String("target", &p.Target).String("format", &format);
  if (!in.ok()) return Unexpected(in.error());
  if (!format.empty()) {
    // The look-up ignores letter case, but the error quotes the spelling the user wrote.
    auto it = formats().find(lower(format));
    if (it == formats().end()) {
      return Unexpected(Errorf(
          "format: unknown value {} (want auto, tar, tar.gz, tar.bz2 or zip)", Quote(format)));
    }
    p.Format = it->second;
  }
  in.String("creates", &p.Creates);
  if (!in.ok()) return Unexpected(in.error());
  if (const Dynamic* v = in.Find("strip_components")) {
    auto n = skel::ToInt(*v);
    if (!n) return Unexpected(Wrap(n.error(), "strip_components"));
    if (*n < 0) return Unexpected(Errorf("strip_components: must be >= 0, got {}", *n));
    p.StripComponents = *n;
  }
  return p;
}

// Checks the rules that need the finished params. Format must already be canonical here: "tgz" is
// accepted only because parseParams has turned it into "tar.gz".
Status validate(const params& p) {
  if (p.Archive.empty()) {
    return Unexpected(Error("archive file path (the declaration name) is required"));
  }
  if (p.State != "present") {
    return Unexpected(Errorf(
        "invalid state {} (only {} is supported; use the file module's state=absent to remove an "
        "extracted tree)",
        Quote(p.State), Quote("present")));
  }
  if (TrimSpace(p.Target).empty()) return Unexpected(Error("target is required"));
  if (p.Creates.find_first_of("\r\n") != std::string::npos) {
    return Unexpected(Error("creates must be a single line"));
  }
  if (p.Format != "auto" && p.Format != "tar" && p.Format != "tar.gz" && p.Format != "tar.bz2" &&
      p.Format != "zip") {
    return Unexpected(Errorf("format: unknown value {}", Quote(p.Format)));
  }
  return Ok();
}

// An explicit format wins over the file name. Under auto the suffix decides, ignoring case, so
// "APP.TAR.GZ" gives "tar.gz" while "app.tar.xz" is an error. No suffix in the table is the ending
// of another, so their order does not matter.
Result<std::string> detectFormat(const std::string& archive, const std::string& format) {
  if (format != "auto") return format;
  const std::string l = lower(archive);
  static const std::pair<std::string_view, std::string_view> kSuffixes[] = {
      {".tar.gz", "tar.gz"}, {".tgz", "tar.gz"}, {".tar.bz2", "tar.bz2"}, {".tbz2", "tar.bz2"},
      {".tbz", "tar.bz2"},   {".tar", "tar"},    {".zip", "zip"},
  };
  for (const auto& [suffix, f] : kSuffixes) {
    if (l.ends_with(suffix)) return std::string(f);
  }
  return Unexpected(
      Errorf("cannot infer archive format from {}; set format: explicitly", Quote(archive)));
}

// Uses stat, which follows symbolic links, so a linked archive is identified by the file it points
// to.
Result<identity> sourceIdentity(const std::string& archive) {
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) {
    // errno is saved first, because the calls that build the message may overwrite it.
    const int e = errno;
    if (e == ENOENT) return Unexpected(Errorf("archive file {} does not exist", archive));
    return Unexpected(Errorf("archive {}: {}", archive, PathError("stat", archive, e)));
  }
  if (S_ISDIR(st.st_mode)) {
    return Unexpected(Errorf("archive {}: {}", archive,
                             Errorf("{} is a directory, not an archive file", archive)));
  }
  // Seconds and nanoseconds are joined into one count: 1700000000 s and 5 ns give
  // 1700000000000000005.
  return identity{static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The suffix is the first 4 bytes of the SHA-256 of the archive's path, not of its content,
// written as 8 hex digits. Archives with different paths can thus share a target with a marker
// each, while a new version at the same path meets the old marker and is compared with it. The
// path is hashed as written, so another spelling of it gives another marker name.
std::string sentinelPath(const std::string& target, const std::string& archive) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), digest);
  const std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 4));
  return cleanPath(target + "/.quillmar-archive." + hex);
}

// Returns nothing when the file cannot be read, the header differs or either number is missing.
// checkConverged treats that as "not yet extracted", so a damaged marker costs one more extraction
// rather than an error. Unknown keys such as source are skipped, and the last valid value of a
// repeated key counts.
std::optional<identity> readSentinel(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return std::nullopt;
  std::string_view text = TrimSpace(*content);
  std::optional<int64_t> size, mtime;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    if (first) {
      if (line != kSentinelHeader) return std::nullopt;
      first = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view val = TrimSpace(line.substr(eq + 1));
    if (key != "size" && key != "mtime") continue;
    std::string_view digits = val;
    // Lets through only an optional sign and decimal digits before ParseInt sees the value, so
    // "0x1f" or "12_000" is skipped. The sign is stripped from this copy alone; a file time before
    // 1970 is negative and must keep it.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto n = ParseInt(val, 10, 64);
    if (!n) continue;
    (key == "size" ? size : mtime) = *n;
  }
  if (!size || !mtime) return std::nullopt;
  return identity{*size, *mtime};
}

// Writes the header, then source, size and mtime on a line each. readSentinel uses only the last
// two; source tells a person which archive the hashed file name belongs to.
Status writeSentinel(const std::string& path, const std::string& archive, const identity& id) {
  const std::string text = fmt::format("{}\nsource={}\nsize={}\nmtime={}\n", kSentinelHeader,
                                       archive, id.Size, id.MtimeNs);
  host::ReplaceOptions o;
  o.temp_suffix = ".tmp";
  if (auto st = host::ReplaceFile(path, text, 0644, o); !st) {
    return Unexpected(Wrap(st.error(), "write sentinel"));
  }
  return Ok();
}

// Decides whether extraction is due and words the reason as the diff. The creates path is tested
// before the archive is looked at, so a host whose archive was deleted after unpacking still
// counts as converged. When extraction is due, a missing archive is an error and not a diff.
Result<convergence> checkConverged(const params& p) {
  if (!p.Creates.empty()) {
    // A relative path is taken from the target: "bin/tool" under /opt/tool becomes
    // /opt/tool/bin/tool.
    const std::string cp =
        p.Creates.front() == '/' ? p.Creates : cleanPath(p.Target + "/" + p.Creates);
    struct stat st {};
    if (::stat(cp.c_str(), &st) == 0) return convergence{true, ""};
    // Only ENOENT means missing. Other failures, such as a denied directory, are reported, since
    // guessing "missing" would extract over a tree that may be complete.
    if (errno != ENOENT) {
      return Unexpected(Errorf("stat creates path {}: {}", cp, PathError("stat", cp, errno)));
    }
  }
  auto id = sourceIdentity(p.Archive);
  if (!id) return Unexpected(id.error());
  if (!p.Creates.empty()) {
    return convergence{false,
                       fmt::format("creates path missing → extract {} into {}", p.Archive, p.Target)};
  }
  auto recorded = readSentinel(sentinelPath(p.Target, p.Archive));
  if (!recorded) {
    return convergence{false,
                       fmt::format("not yet extracted → extract {} into {}", p.Archive, p.Target)};
  }
  // Equality is asked for, not "newer than", so putting back an older archive also leads to
  // extraction.
  if (*recorded == *id) return convergence{true, ""};
  return convergence{
      false, fmt::format("archive changed (size/mtime) → re-extract {} into {}", p.Archive, p.Target)};
}

namespace {

Result<params> parsedAndValid(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

}  // namespace

Result<std::optional<ModuleCheckResult>> ArchiveModule::Check(const Context&,
                                                              const Declaration& decl) {
  auto p = parsedAndValid(decl);
  if (!p) return Unexpected(p.error());
  auto c = checkConverged(*p);
  if (!c) return Unexpected(c.error());
  return std::optional<ModuleCheckResult>(ModuleCheckResult{c->Converged, c->Diff});
}

// Failures up to the convergence check return an error without a StateResult; later ones go
// through failed and also carry the diff and the time spent.
ApplyReply ArchiveModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsedAndValid(decl);
  if (!p) return {std::nullopt, p.error()};
  auto c = checkConverged(*p);
  if (!c) return {std::nullopt, c.error()};
  StateResult r;
  if (c->Converged) {
    return skel::Converged(started);
  }
  r.Diff = c->Diff;
  // Captures r by reference, so a field set just before the call, as Changed is below, is part of
  // the returned result.
  auto failed = [&](Error e) -> ApplyReply {
    r.Duration = Time::Now() - started;
    return {r, std::move(e)};
  };
  auto format = detectFormat(p->Archive, p->Format);
  if (!format) return failed(format.error());
  // The identity is taken before the archive is unpacked. If the file is replaced meanwhile, the
  // marker holds the old values and the next check sees a difference; taken afterwards, it would
  // vouch for content that was never extracted.
  auto id = sourceIdentity(p->Archive);
  if (!id) return failed(Errorf("archive {}: {}", p->Archive, id.error()));
  if (auto st = ensureDir(p->Target); !st) return failed(st.error());
  if (auto st = extract(ctx, p->Archive, p->Target, *format, p->StripComponents); !st) {
    return failed(st.error());
  }
  if (p->Creates.empty()) {
    if (auto st = writeSentinel(sentinelPath(p->Target, p->Archive), p->Archive, *id); !st) {
      // The files are already unpacked at this point, so the failure is reported together with a
      // change. With no up-to-date marker, the next run extracts again.
      r.Changed = true;
      return failed(Wrap(st.error(), "write extraction marker"));
    }
  }
  r.Success = true;
  r.Changed = true;
  r.Comment = "extracted";
  r.Duration = Time::Now() - started;
  return {r, {}};
}

Result<bool> ArchiveModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

// Covers parsing and the parameter rules only; whether the archive exists is found out by Check
// and Apply.
Status ArchiveModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsedAndValid(decl));
}

statemgmt::DriftSeverity ArchiveModule::DriftSeverity(const Declaration&,
                                                      const ModuleCheckResult&) const {
  return DriftSeverity::kMedium;
}

// The parameter list and format names here are written by hand and must be kept in step with
// allowedKeys, formats and detectFormat.
ModuleDoc ArchiveModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Extracts an archive (tar, tar.gz, tar.bz2, or zip) into a target directory. Idempotent: "
      "a sentinel recording the archive's size and mtime (or a `creates` path) lets re-applying "
      "an unchanged declaration report no change.";
  d.Category = std::string(skel::kCategoryFiles);
  d.States = {
      {"present",
       "The archive's entries have been extracted under `target`; the module extracts again when "
       "the archive's size or modification time differs from what the sentinel records, or, "
       "with `creates`, only when the `creates` path is missing."},
  };
  d.Params = {
      {"target", "string", true, "",
       "Directory to extract into, created with mode 0755 when missing. The declaration name is "
       "the archive file path."},
      {"format", "string", false, "auto",
       "Archive format: auto, tar, tar.gz (tgz), tar.bz2 (tbz2, tbz) or zip, in any letter case; "
       "auto infers the format from the file name extension."},
      {"creates", "string", false, "",
       "Idempotency short cut: when this path exists (absolute or relative to `target`), the "
       "archive counts as extracted and is never read."},
      {"strip_components", "int", false, "0",
       "Leading path components stripped from each entry, as tar's option of that purpose "
       "does."},
  };
  d.Examples = {
      {"Extract a tarball into a directory", "The release tarball is unpacked under /opt/app.",
       "archive:\n  /srv/dl/app-1.4.tar.gz:\n    state: present\n    target: /opt/app\n"
       "    strip_components: 1\n"},
      {"Copy then extract, with a creates guard",
       "The `require` orders the extraction after the file copy; `creates` skips re-extraction "
       "once the marker exists.",
       "file:\n  /srv/dl/tool.tgz:\n    state: present\n    source: /mnt/releases/tool-2.0.tgz\n"
       "archive:\n  /srv/dl/tool.tgz:\n    state: present\n    target: /opt/tool\n"
       "    creates: bin/tool\n"
       "    require:\n      - file: /srv/dl/tool.tgz\n"},
      {"Unzip a bundle", "A zip bundle is unpacked into the web root.",
       "archive:\n  /srv/dl/site.zip:\n    state: present\n    target: /var/www/site\n"
       "    format: zip\n"},
  };
  d.Notes = {
      "Extraction happens in-process; no external tar or unzip program is needed.",
      "The module only extracts: its sole state is `present`; removing an extracted tree is the "
      "business of the `file` module with state absent on the target.",
      "Formats: tar, tar.gz (tgz), tar.bz2 (tbz2, tbz) and zip; .tar.xz, .tar.zst and .7z are "
      "not supported.",
      "Every entry path is checked to stay inside `target` (zip-slip and `..` names), links "
      "inside the target are never followed, and symbolic-link, hard-link and device entries "
      "are skipped, not created.",
      "Re-extraction overwrites archived files in place and leaves files that are not in the "
      "archive untouched (no clean mode); the identity is size plus modification time, not a "
      "content hash, so touching the archive causes a needless re-extraction.",
      "Owner, group and modification-time preservation of the extracted tree, and limits on "
      "extracted size or entry count, are out of scope.",
  };
  return d;
}

std::unique_ptr<Module> New() { return std::make_unique<ArchiveModule>(); }

}  // namespace qmhub::statemgmt::archive
