#pragma once

// File operations with the server's error texts: every failure reads
// "<op> <path>: <reason>" with the reason in lower case
// ("open /x: no such file or directory"), and the common reasons stay
// recognisable by identity (IsNotExist and friends).

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub {

inline const Sentinel kErrNotExist{"files: file does not exist"};
inline const Sentinel kErrExist{"files: file already exists"};
inline const Sentinel kErrPermission{"files: permission denied"};

// The lower-case text of an errno value: "no such file or directory".
std::string ErrnoText(int errnum);

// "<op> <path>: <ErrnoText(errnum)>". ENOENT wraps kErrNotExist, EEXIST
// kErrExist, and EACCES/EPERM kErrPermission, without changing the text.
Error PathError(std::string_view op, std::string_view path, int errnum);

inline bool IsNotExist(const Error& err) { return Is(err, kErrNotExist); }
inline bool IsNotExist(const Status& st) { return Is(st, kErrNotExist); }

struct AtomicReplaceOptions {
  // When set, the parent directory and missing ancestors are made first,
  // with this mode (as MakeDirs does). Unset: the parent must exist.
  std::optional<mode_t> parent_mode;
  // Stands in for ::write(2) on the temporary file (same contract: returns
  // the bytes written or -1 with errno set). Lets tests fail a write midway.
  std::function<ssize_t(int fd, const void* buf, size_t n)> write_fn;
  // The temporary is path + temp_suffix.
  std::string temp_suffix = ".tmp";
  // When set, the temporary is given this owner (group) before the rename.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
};

// Replaces the file at path with data so that readers (and a crash) see
// either the old content or the new content, never a part:
//   1. "<path>.tmp" (or the suffix of the options) is created exclusively
//      (O_CREAT|O_EXCL, no symlink followed), set to exactly `mode` (the
//      umask does not apply) and given the owner and group asked for;
//   2. data is written whole and flushed to disk (fsync);
//   3. the temporary is renamed over path and the directory is flushed.
// On any failure before the rename the temporary is removed and the old file
// is left as it was.
//
// A leftover "<path>.tmp" (from a crash mid-write) that is a regular file is
// removed and the replace goes on; one that is anything else (directory,
// symlink, device) is not touched and the replace fails naming it. Writers
// hold an advisory lock on their temporary while they work, so a live
// writer's temporary is never mistaken for a leftover: concurrent replaces of
// one path (threads or processes) are serialised and the last rename wins.
//
// The directory flush after the rename is best effort: once the rename has
// happened the new content is in place, and its failure is not reported.
Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode,
                     const AtomicReplaceOptions& opts = {});

// Like `mkdir -p`: makes path and every missing ancestor, giving each created
// directory exactly `mode`; directories that exist keep their mode. A
// component that exists and is not a directory fails ("mkdir /a/f: not a
// directory").
Status MakeDirs(const std::string& path, mode_t mode);

// The whole content of the file ("open ...", "read ..." errors).
Result<std::string> ReadFile(const std::string& path);

// Writes data to path in place: created when missing, truncated otherwise.
// The file ends with exactly `mode` also when it existed with another one, so
// a key written with 0600 never keeps a wider mode from before.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Whether something exists at path (following symbolic links).
bool FileExists(const std::string& path);

// The path made absolute against the working directory and cleaned, without
// a trailing slash ("./a/../x.yaml" -> "/cwd/x.yaml"); nothing needs to exist
// there. Fails only when the working directory cannot be read.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace qmhub
