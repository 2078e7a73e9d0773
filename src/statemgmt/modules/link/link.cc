/*
 * Brings one path into its declared state: a symbolic link with an exact target text, a hard link
 * sharing an inode with its target, or nothing at all. parseParams reads the declaration and
 * validate checks it; checkLink and applyLink then each look at the path afresh through inspect,
 * the first to describe the difference, the second to remove it. The module's methods hand these
 * functions to the skel helpers and keep nothing between calls. Paths are examined with lstat, so
 * a link is judged itself and not by what it points at.
 */
#include "statemgmt/modules/link/link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::link {

namespace {

// Built on first use and never freed, so the set is still valid for code that runs while the
// program shuts down.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys = new skel::KeySet{"target", "kind", "force"};
  return *keys;
}

// The system's words for a failed link call: "symlink /opt/a /usr/bin/a:
// file exists".
Error linkCallError(std::string_view op, const std::string& target, const std::string& path,
                    int e) {
  return Error(fmt::format("{} {} {}: {}", op, target, path, ErrnoText(e)));
}

// unlink(2) of the path itself: never a directory, never what a link points
// at, never anything below the path.
Status removePath(const std::string& path, std::string_view what) {
  // ENOENT counts as success: the path may have gone since inspect looked, and its absence is what
  // the caller wants.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  // Kept in a local because building the message could change errno.
  const int e = errno;
  return Unexpected(Errorf("{} {}: {}", what, path, ErrnoText(e)));
}

// Clears the path for a forced replacement. Callers have checked `force` already, yet a directory
// is still refused; a regular file, a link, or another kind such as a socket goes to removePath.
Status removeForReplace(const std::string& path, const linkInfo& info) {
  switch (info.Kind) {
    case pathKind::kMissing:
      return Ok();
    case pathKind::kDirectory:
      return Unexpected(Errorf("refusing to replace directory {} with a link", path));
    default:
      return removePath(path, "remove");
  }
}

// symlink(2) does not overwrite: if something has appeared at the path since it was inspected or
// cleared, the call fails with EEXIST and that is reported. The target need not exist. A call
// interrupted by a signal is repeated.
Status makeSymlink(const std::string& path, const std::string& target) {
  int rc;
  do {
    rc = ::symlink(target.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Ok();
  return Unexpected(
      Errorf("symlink {} → {}: {}", path, target, linkCallError("symlink", target, path, errno)));
}

// The remark about filesystems follows whatever cause is reported, not just EXDEV, the error for a
// link across two of them.
Status makeHardLink(const std::string& path, const std::string& target) {
  int rc;
  do {
    rc = ::link(target.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Ok();
  return Unexpected(Errorf("hard link {} → {}: {} (hard links must be on the same filesystem)",
                           path, target, linkCallError("link", target, path, errno)));
}

// A symbolic link with the wrong target is replaced without `force`, because only the pointer is
// lost; anything else at the path needs `force`, and a directory is refused even then.
Status applySymlink(const params& p, const linkInfo& info) {
  if (info.Kind == pathKind::kSymlink) {
    // Compared as text, unresolved: a stored `../app` differs from a declared `/opt/app` even when
    // both lead to the same file, and the link is then remade.
    if (info.SymlinkTarget == p.Target) return Ok();
    if (auto st = removePath(p.Path, "remove old symlink"); !st) return st;
  } else if (info.Kind != pathKind::kMissing) {
    if (!p.Force) {
      return Unexpected(Errorf("cannot create symlink at {}: exists as {} (set force: true to replace)",
                               p.Path, kindText(info.Kind)));
    }
    if (auto st = removeForReplace(p.Path, info); !st) return st;
  }
  return makeSymlink(p.Path, p.Target);
}

// The target is examined before the path is touched, so a missing target fails while the old file
// is still in place.
Status applyHardLink(const params& p, const linkInfo& info) {
  struct stat st {};
  if (::lstat(p.Target.c_str(), &st) != 0) {
    return Unexpected(Errorf("hard-link target {}: {}", p.Target, PathError("lstat", p.Target, errno)));
  }
  if (info.Kind == pathKind::kRegular) {
    auto same = sameInode(p.Path, p.Target);
    if (!same) return Unexpected(same.error());
    // The two names already share an inode. Removing and relinking would change nothing, so this
    // also keeps a repeated apply from needing `force`.
    if (*same) return Ok();
    if (!p.Force) {
      return Unexpected(Errorf(
          "cannot create hard link at {}: a different regular file is there (set force: true to "
          "replace)",
          p.Path));
    }
    if (auto r = removePath(p.Path, "remove"); !r) return r;
  } else if (info.Kind != pathKind::kMissing) {
    if (!p.Force) {
      return Unexpected(Errorf(
          "cannot create hard link at {}: exists as {} (set force: true to replace)", p.Path,
          kindText(info.Kind)));
    }
    if (auto r = removeForReplace(p.Path, info); !r) return r;
  }
  return makeHardLink(p.Path, p.Target);
}

}  // namespace

std::string_view kindText(pathKind k) {
  switch (k) {
    case pathKind::kMissing:
      return "missing";
    case pathKind::kSymlink:
      return "symlink";
    case pathKind::kRegular:
      return "regular file";
    case pathKind::kDirectory:
      return "directory";
    default:
      return "non-regular file";
  }
}

// Reads the declaration without judging values; its name is the path. An absent `kind` or `force`
// leaves the default set in `params`, so `kind` is `symlink` unless stated.
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Path = decl->Name;
  p.State = decl->State;
  in.String("target", &p.Target);
  if (!in.ok()) return Unexpected(in.error());
  // Fetched by hand so that a value of the wrong type is answered with the two accepted words.
  if (const Dynamic* v = in.Find("kind")) {
    const auto* s = v->IfString();
    if (s == nullptr) {
      return Unexpected(Errorf("kind: expected {} or {}, got {}", Quote("symlink"), Quote("hard"),
                               v->TypeName()));
    }
    p.Kind = *s;
  }
  in.Bool("force", &p.Force);
  if (!in.ok()) return Unexpected(in.error());
  return p;
}

// `target` is required for both kinds of link. An unknown `kind` is caught here and not later,
// where checkLink and applyLink treat everything but `hard` as a symbolic link.
Status validate(const params& p) {
  if (p.State == "present") {
    if (p.Target.empty()) return Unexpected(Error("state=present requires target"));
    if (p.Kind != "symlink" && p.Kind != "hard") {
      return Unexpected(Errorf("kind: must be {} or {}, got {}", Quote("symlink"), Quote("hard"),
                               Quote(p.Kind)));
    }
    return Ok();
  }
  if (p.State == "absent") {
    // `kind` counts as given when it differs from its default, so an explicit `kind: symlink`
    // passes under `absent` while `kind: hard` is refused.
    return skel::RefuseParams(p.State, "attribute",
                              {{"target", !p.Target.empty()}, {"kind", p.Kind != "symlink"}});
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

Result<linkInfo> inspect(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is an answer and not a failure: the default linkInfo says kMissing.
    if (errno == ENOENT) return linkInfo{};
    return Unexpected(PathError("lstat", path, errno));
  }
  linkInfo info;
  if (S_ISLNK(st.st_mode)) {
    info.Kind = pathKind::kSymlink;
    // One byte more than the reported length lets a complete read be told from a cut one. For the
    // target `/opt/app`, 8 bytes, the buffer is 9 and readlink returns 8, which is less, so the
    // text is whole. Some filesystems report a size of 0; 256 is the start then.
    std::string buf(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
    while (true) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return Unexpected(PathError("readlink", path, errno));
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        break;
      }
      // A full buffer may mean a truncated target, for example when the link was replaced by a
      // longer one after lstat. Double it and read again.
      buf.resize(buf.size() * 2);
    }
    info.SymlinkTarget = std::move(buf);
  } else if (S_ISDIR(st.st_mode)) {
    info.Kind = pathKind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    info.Kind = pathKind::kRegular;
  } else {
    info.Kind = pathKind::kOther;
  }
  return info;
}

// The two paths are not treated alike: a missing target is an error, since there is nothing to
// compare with, while a missing path simply means not the same.
Result<bool> sameInode(const std::string& path, const std::string& target) {
  struct stat t {};
  if (::lstat(target.c_str(), &t) != 0) {
    return Unexpected(
        Errorf("lstat hard-link target {}: {}", target, PathError("lstat", target, errno)));
  }
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) {
    if (errno == ENOENT) return false;
    return Unexpected(PathError("lstat", path, errno));
  }
  // Inode numbers are unique within one filesystem only, so the device must match as well.
  return s.st_dev == t.st_dev && s.st_ino == t.st_ino;
}

// Compares without changing anything. For a hard link a missing target makes the check fail
// instead of producing a diff, as sameInode reports it as an error.
Result<ModuleCheckResult> checkLink(const params& p) {
  auto info = inspect(p.Path);
  if (!info) return Unexpected(info.error());
  ModuleCheckResult r;
  if (p.State == "absent") {
    r.Matches = info->Kind == pathKind::kMissing;
    if (!r.Matches) r.Diff = fmt::format("exists as {}; want absent", kindText(info->Kind));
    return r;
  }
  if (p.Kind == "hard") {
    auto same = sameInode(p.Path, p.Target);
    if (!same) return Unexpected(same.error());
    if (*same) {
      r.Matches = true;
      return r;
    }
    switch (info->Kind) {
      case pathKind::kMissing:
        r.Diff = "missing; want hard link → " + p.Target;
        break;
      case pathKind::kRegular:
        r.Diff = fmt::format("regular file, not a hard link to {}", p.Target);
        break;
      default:
        r.Diff = fmt::format("exists as {}; want hard link → {}", kindText(info->Kind), p.Target);
    }
    return r;
  }
  switch (info->Kind) {
    case pathKind::kSymlink:
      r.Matches = info->SymlinkTarget == p.Target;
      if (!r.Matches) {
        r.Diff = fmt::format("symlink target {} → {}", Quote(info->SymlinkTarget), Quote(p.Target));
      }
      break;
    case pathKind::kMissing:
      r.Diff = "missing; want symlink → " + p.Target;
      break;
    default:
      r.Diff = fmt::format("exists as {}; want symlink → {}", kindText(info->Kind), p.Target);
  }
  return r;
}

// Inspects the path again instead of relying on an earlier check, which may be out of date by now.
Status applyLink(const params& p) {
  auto info = inspect(p.Path);
  if (!info) return Unexpected(info.error());
  if (p.State == "absent") {
    if (info->Kind == pathKind::kMissing) return Ok();
    if (info->Kind == pathKind::kDirectory) {
      return Unexpected(Errorf("refusing to remove directory {}; use the file module", p.Path));
    }
    // `absent` removes a regular file or other non-directory as readily as a link, and does not
    // ask for `force`.
    return removePath(p.Path, "remove");
  }
  if (p.Kind == "hard") return applyHardLink(p, *info);
  return applySymlink(p, *info);
}

namespace {

Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

// A failed reading of the link is no applied run.
skel::Steps linkSteps(const Declaration& decl) {
  // Check and Apply are both built from these steps, so they parse, validate and compare in the
  // same way.
  auto steps = skel::StepsOf<params>(decl, parseParams, validate, checkLink,
                                     [](const Context&, const params& p) { return applyLink(p); });
  steps.resultOnFailedCompare = false;
  return steps;
}

}  // namespace

Result<std::optional<ModuleCheckResult>> LinkModule::Check(const Context&,
                                                           const Declaration& decl) {
  return skel::Check(linkSteps(decl));
}

ApplyReply LinkModule::Apply(const Context& ctx, const Declaration& decl) {
  return skel::Apply(ctx, linkSteps(decl));
}

// Derived from Check, so the two cannot give different verdicts.
Result<bool> LinkModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

Status LinkModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(decl));
}

statemgmt::DriftSeverity LinkModule::DriftSeverity(const Declaration& decl,
                                                   const ModuleCheckResult&) const {
  return skel::SeverityByState(&decl);
}

ModuleDoc LinkModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a symbolic or hard link at a path. Complements the `file` module by adding "
      "dedicated hard-link support and a focused two-state model when the link itself is the "
      "resource. Idempotent: re-applying an unchanged declaration reports no change.";
  d.Category = std::string(skel::kCategoryStorage);
  d.States = {
      {"present",
       "A link exists at the path and points at `target`: a symbolic link whose stored target is "
       "exactly `target`, or a hard link sharing its device and inode with `target`."},
      {"absent",
       "Nothing exists at the path; an existing link or file is removed. A directory is left in "
       "place and the apply fails: use the `file` module for directories."},
  };
  // The defaults written here repeat those of the `params` members Kind and Force; a change to one
  // needs the other.
  d.Params = {
      {"target", "string", true, "",
       "What the link points at. A symbolic link's target is stored and compared verbatim, never "
       "resolved against the link's directory. Required for `present`, refused for `absent`."},
      {"kind", "string", false, "symlink",
       "`symlink` or `hard`; meaningful only with `present`. A hard-link target must exist and "
       "be on the same filesystem."},
      {"force", "bool", false, "false",
       "Replace an existing non-matching file at the path; a directory is never removed."},
  };
  d.Examples = {
      {"Symbolic link", "The current release's binary on the search path.",
       "link:\n  /usr/local/bin/app:\n    state: present\n    target: /opt/app/current/bin/app\n"},
      {"Hard link, replacing any existing file",
       "The target must exist and live on the same filesystem.",
       "link:\n  /srv/data/latest.tar:\n    state: present\n    kind: hard\n"
       "    target: /srv/data/2024-01-01.tar\n    force: true\n"},
      {"Remove a link", "The link goes; what it pointed at stays.",
       "link:\n  /usr/local/bin/old-app:\n    state: absent\n"},
  };
  d.Notes = {
      "Does not depend on the kind of filesystem; serves Linux and macOS, Windows links are out "
      "of scope.",
      "`target` is required for `present` and refused for `absent`.",
      "Symbolic-link targets are compared and stored verbatim; relative targets are neither "
      "normalised nor made canonical.",
      "Owner and group of the link itself are the `file` module's business (its `symlink` "
      "state).",
  };
  return d;
}

std::unique_ptr<Module> New() { return std::make_unique<LinkModule>(); }

}  // namespace qmhub::statemgmt::link
