#pragma once

// Rewriting a host file whole the way the config, timer and certificate
// modules do: a temporary "<path>.quillmar.tmp" beside it, renamed over the
// target. The file keeps its permission bits and its owner and group; a new
// file gets the mode asked for and the writer's owner.
//
//   if (auto st = keepfile::Replace(path, text, 0644); !st) return st;
//   // "write tmp: open /etc/app/x.quillmar.tmp: no such file or directory"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub::statemgmt::keepfile {

inline constexpr std::string_view kTempSuffix = ".quillmar.tmp";

// What stands at a path now: the permission bits and the owner of a
// regular file (following links); unset when nothing can be looked up.
struct Existing {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<Existing> Stat(const std::string& path);

// Replaces path with data. The mode is the existing file's nine permission
// bits, or newMode for a new file. The existing file's owner and group are
// given to the temporary before the rename. Failures, the temporary removed:
// "write tmp: <cause>" (creating, owning or writing it), "chmod tmp:
// <cause>", "rename <tmp> → <path>: <cause>".
Status Replace(const std::string& path, std::string_view data, mode_t newMode);

// The same with the mode chosen by the caller (the existing owner is still
// kept).
Status ReplaceWithMode(const std::string& path, std::string_view data, mode_t mode);

// Replace for a file holding a secret (a private key): the mode Replace
// would give, with every group and other bit cleared, so an existing file
// left readable by others does not hand them the new secret. An existing
// 0644 key becomes 0600, an existing 0400 stays 0400.
Status ReplacePrivate(const std::string& path, std::string_view data, mode_t newMode);

}  // namespace qmhub::statemgmt::keepfile
