#pragma once

// Archives made for the tests with libarchive's writer: tar in the three
// header forms, compressed or not, and zip; nothing binary is checked in.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace qmhub::statemgmt::testing {

struct ArchiveEntry {
  std::string name;
  // 'f' file, 'd' directory, 's' symbolic link, 'h' hard link, 'c' device.
  char type = 'f';
  mode_t mode = 0644;
  std::string data{};
  std::string link{};
};

// format: "ustar", "pax", "gnu" or "zip"; filter: "", "gzip" or "bzip2".
inline bool WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries,
                         const std::string& format = "pax", const std::string& filter = "") {
  struct archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else if (format == "ustar") {
    archive_write_set_format_ustar(a);
  } else if (format == "gnu") {
    archive_write_set_format_gnutar(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  if (filter == "bzip2") archive_write_add_filter_bzip2(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.type) {
      case 'd': archive_entry_set_filetype(en, AE_IFDIR); break;
      case 's':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    ok = ok && archive_write_header(a, en) == ARCHIVE_OK;
    if (e.type == 'f' && !e.data.empty()) {
      ok = ok && archive_write_data(a, e.data.data(), e.data.size()) ==
                     static_cast<la_ssize_t>(e.data.size());
    }
    archive_entry_free(en);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// Overwrites the version-made-by and external attributes of the central
// directory record at `offset` of a zip file.
inline void PatchZipRecord(const std::string& path, uint64_t offset, uint16_t madeBy,
                           uint32_t attrs) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char mb[2] = {static_cast<char>(madeBy & 0xff), static_cast<char>(madeBy >> 8)};
  f.seekp(static_cast<std::streamoff>(offset + 4));
  f.write(mb, 2);
  char at[4];
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((attrs >> (8 * i)) & 0xff);
  f.seekp(static_cast<std::streamoff>(offset + 38));
  f.write(at, 4);
}

}  // namespace qmhub::statemgmt::testing
