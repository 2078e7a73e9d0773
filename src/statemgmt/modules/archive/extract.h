#pragma once

// Extraction of tar (ustar, PAX, GNU), gzip- or bzip2-compressed tar and zip
// archives under a target directory, in-process and streamed: every entry
// is copied in bounded chunks, and the context is checked between entries
// and chunks. Regular files and directories are written; links, devices
// and other entries are skipped.
//
// No entry lands outside the target: names with a ".." component are
// refused, absolute names and backslashes are made relative, and below the
// target every directory is walked and every file opened without
// following a link, so a link planted inside the target fails the entry
// (naming the link) rather than carrying it elsewhere. The target itself is
// followed.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::statemgmt::archive {

// Writes the entries of the archive at `path` under `target`; `format` is
// one of "tar", "tar.gz", "tar.bz2", "zip".
Status extract(const Context& ctx, const std::string& path, const std::string& target,
               std::string_view format, int64_t strip);

// The path components of an entry under the target (never empty); none when
// the entry is skipped.
Result<std::optional<std::vector<std::string>>> sanitizeEntryPath(std::string_view name,
                                                                  int64_t strip);

// Creates a directory and its missing parents (0755 before the umask).
Status ensureDir(const std::string& path);

// One record of a zip archive's central directory, as stored.
struct zipCentralEntry {
  std::string Name;
  uint16_t VersionMadeBy = 0;
  uint32_t ExternalAttrs = 0;
  // Where the record starts in the file.
  uint64_t RecordOffset = 0;
};
Result<std::vector<zipCentralEntry>> readZipCentral(const std::string& path);

struct zipMode {
  bool Dir = false;
  // Neither a regular file nor a directory (a link, a device...): skipped.
  bool Skip = false;
  mode_t Perm = 0;
};
// The type and bits of a zip entry. Unix-made entries keep their archived
// type and bits; entries made on MS-DOS, NTFS or VFAT get 0644 (0444 when
// read-only) and directories 0755; other systems 0644.
zipMode zipEntryMode(const zipCentralEntry& e);

}  // namespace qmhub::statemgmt::archive
