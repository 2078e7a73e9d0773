/*
 * Unpacks a tar or zip archive, entry by entry, into a target directory that must already exist.
 * extract picks one of two loops by format; both read headers through libarchive, turn the entry
 * name into components with sanitizeEntryPath and pass directories and file data to a Writer. The
 * Writer walks down from an open descriptor of the target, one component at a time. For zip,
 * readZipCentral runs first, because type and permission bits come from the central directory
 * through zipEntryMode, not from libarchive. The first error ends the run, and entries written
 * before it stay on disk.
 */
#include "statemgmt/modules/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "kit/files.h"
#include "kit/text.h"
#include "statemgmt/modules/host/fd.h"

namespace qmhub::statemgmt::archive {

namespace {

// Entry data is copied in chunks of this size.
constexpr size_t kChunk = 64 * 1024;

using host::Fd;

// archive_read_free also closes a reader that is still open, so the early returns in the extract
// loops need no cleanup of their own.
struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
Error archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return Error(s != nullptr ? std::string(s) : std::string("unknown archive error"));
}

Status cancelled(const Context& ctx) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  return Ok();
}

// Reads up to n bytes of the current entry: the count (0 at its end) or an
// error.
using ChunkReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Writes entries below one target directory without following any link
// below it.
class Writer {
 public:
  // Keeps a reference to the context, so a Writer must not outlive it. Open has to succeed before
  // Dir or File is called.
  Writer(const Context& ctx, std::string target) : ctx_(ctx), target_(std::move(target)) {}

  // Opens the target without creating it. All later lookups start from this descriptor, so
  // renaming the target path during a run does not redirect the remaining entries.
  Status Open() {
    target_fd_ = Fd(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target_fd_.ok()) {
      return Unexpected(Errorf("mkdir {}: {}", target_, PathError("open", target_, errno)));
    }
    return Ok();
  }

  // Builds a path for messages only; files and directories are opened relative to a directory
  // descriptor, never by this string.
  std::string PathOf(const std::vector<std::string>& comps, size_t n) const {
    std::string p = target_;
    for (size_t i = 0; i < n; ++i) p += "/" + comps[i];
    return p;
  }

  // The directory made of the first n components, created where missing.
  Result<Fd> Dirs(std::string_view entry, const std::vector<std::string>& comps, size_t n) {
    // The duplicate gives the caller a descriptor of its own even when n is 0, as for a file
    // directly in the target, while target_fd_ stays open for the next entry.
    Fd cur(::dup(target_fd_.get()));
    if (!cur.ok()) return Unexpected(PathError("dup", target_, errno));
    for (size_t i = 0; i < n; ++i) {
      const char* name = comps[i].c_str();
      // O_NOFOLLOW covers just the last component of a path, which is why the walk opens one name
      // at a time instead of the joined path.
      int fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        // EEXIST means something created the name since the failed open. That is accepted, because
        // the second open below still refuses it if it is a link or not a directory.
        if (::mkdirat(cur.get(), name, 0755) != 0 && errno != EEXIST) {
          const std::string p = PathOf(comps, i + 1);
          return Unexpected(Errorf("mkdir {}: {}", p, PathError("mkdir", p, errno)));
        }
        fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        // errno is saved first because the fstatat in linkError may overwrite it.
        const int e = errno;
        const std::string p = PathOf(comps, i + 1);
        if (auto link = linkError(cur.get(), name, entry, p)) return Unexpected(*link);
        return Unexpected(Errorf("mkdir {}: {}", p, PathError("mkdir", p, e)));
      }
      // Assigning the new descriptor closes the parent, so a deep path holds one descriptor and
      // not one per level.
      cur = Fd(fd);
    }
    return cur;
  }

  // Creates the directory with its parents, then sets its bits on the descriptor, since mkdir's
  // mode is cut by the umask and does not touch a directory that already existed. A perm of 0
  // means no usable bits were archived and leaves the mode as it is.
  Status Dir(std::string_view entry, const std::vector<std::string>& comps, mode_t perm) {
    auto fd = Dirs(entry, comps, comps.size());
    if (!fd) return Unexpected(fd.error());
    if (perm != 0 && ::fchmod(fd->get(), perm) != 0) {
      const std::string p = PathOf(comps, comps.size());
      return Unexpected(Errorf("chmod {}: {}", p, PathError("chmod", p, errno)));
    }
    return Ok();
  }

  // Copies one regular file. read supplies the data, and readFailure words an error from the
  // archive side, so that the tar and zip loops can report it differently from a failed write.
  // comps must not be empty: its last element is the file and the others are its parents.
  Status File(std::string_view entry, const std::vector<std::string>& comps, mode_t perm,
              const ChunkReader& read, const std::function<Error(Error)>& readFailure) {
    auto parent = Dirs(entry, comps, comps.size() - 1);
    if (!parent) return Unexpected(parent.error());
    const std::string dest = PathOf(comps, comps.size());
    const mode_t bits = perm == 0 ? 0644 : perm;
    const char* leaf = comps.back().c_str();
    // An existing file is truncated and rewritten in place. O_NONBLOCK keeps the open from hanging
    // on a FIFO that has no reader; without it the regular-file test below would never be reached.
    Fd fd(::openat(parent->get(), leaf,
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, bits));
    if (!fd.ok()) {
      const int e = errno;
      if (auto link = linkError(parent->get(), leaf, entry, dest)) return Unexpected(*link);
      return Unexpected(Errorf("create {}: {}", dest, PathError("create", dest, e)));
    }
    struct stat st {};
    // The open can also succeed on something like a device node, so the type is checked on the
    // descriptor before any data is written.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Unexpected(Errorf("create {}: not a regular file", dest));
    }
    std::unique_ptr<char[]> buf(new char[kChunk]);
    while (true) {
      if (auto c = cancelled(ctx_); !c) return c;
      auto n = read(buf.get(), kChunk);
      if (!n) return Unexpected(readFailure(n.error()));
      if (*n == 0) break;
      size_t off = 0;
      // write may take fewer bytes than asked, so the rest is offered again: with 65536 bytes read
      // and 40000 taken, the next call starts at offset 40000 with 25536 left.
      while (off < *n) {
        ssize_t w = ::write(fd.get(), buf.get() + off, *n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Unexpected(Errorf("write {}: {}", dest, PathError("write", dest, errno)));
        }
        off += static_cast<size_t>(w);
      }
    }
    // The mode given to openat is reduced by the umask and ignored for an existing file, so the
    // bits are set again here. Coming after the copy, this also lets a read-only file such as 0444
    // be filled through the open descriptor.
    if (::fchmod(fd.get(), bits) != 0) {
      return Unexpected(Errorf("chmod {}: {}", dest, PathError("chmod", dest, errno)));
    }
    // Some file systems report a failed write only at close, so the result is checked. release
    // gives up ownership first, which keeps the destructor from closing the same number twice.
    if (::close(fd.release()) != 0) {
      return Unexpected(Errorf("close {}: {}", dest, PathError("close", dest, errno)));
    }
    return Ok();
  }

 private:
  // The error for a link met below the target, if that is what is there.
  static std::optional<Error> linkError(int dirfd, const char* name, std::string_view entry,
                                        const std::string& path) {
    // Looks at the name itself instead of relying on errno, since a refused link can show up as
    // ELOOP or as ENOTDIR depending on the open flags. It runs only after a failed open and serves
    // the message.
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Errorf("archive entry {}: {} is a symbolic link; links inside the target are not "
                    "followed",
                    Quote(entry), path);
    }
    return std::nullopt;
  }

  const Context& ctx_;
  // Used in messages and in Open.
  std::string target_;
  Fd target_fd_;
};

// Feeds libarchive from a descriptor, the bytes already read first.
struct streamSource {
  // Borrowed: the Fd in extractTar owns it and must stay open as long as the reader is in use.
  int fd = -1;
  std::string prefix;
  bool prefixGiven = false;
  // Handed to libarchive by pointer, so each block stays valid only until the next Read call
  // overwrites it.
  std::unique_ptr<char[]> buf{new char[kChunk]};

  static la_ssize_t Read(struct archive* a, void* self, const void** out) {
    auto* s = static_cast<streamSource*>(self);
    // Returning 0 bytes would tell libarchive that the input has ended, so an empty prefix, as
    // with plain tar and bzip2, is passed over and the descriptor is read at once.
    if (!s->prefixGiven && !s->prefix.empty()) {
      s->prefixGiven = true;
      *out = s->prefix.data();
      return static_cast<la_ssize_t>(s->prefix.size());
    }
    while (true) {
      ssize_t n = ::read(s->fd, s->buf.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        archive_set_error(a, errno, "read: %s", ErrnoText(errno).c_str());
        return -1;
      }
      *out = s->buf.get();
      return n;
    }
  }
};

Status extractTar(const Context& ctx, const std::string& path, const std::string& target,
                  std::string_view format, int64_t strip) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.ok()) return Unexpected(Errorf("open {}: {}", path, PathError("open", path, errno)));
  // The stream is read once, front to back (a pipe will do): the bytes
  // looked at for the gzip header are handed to the reader first.
  auto src = std::make_unique<streamSource>();
  src->fd = file.get();
  if (format == "tar.gz") {
    char magic[2];
    size_t got = 0;
    // A pipe may deliver the two bytes one at a time, hence the loop. Input that ends early leaves
    // got below 2 and is refused as an invalid header.
    while (got < 2) {
      ssize_t n = ::read(file.get(), magic + got, 2 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Unexpected(Errorf("gzip {}: {}", path, ErrnoText(errno)));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // These bytes are gone from the descriptor and cannot be sought back on a pipe, so Read has to
    // replay them before anything else.
    src->prefix.assign(magic, got);
    if (got != 2 || static_cast<unsigned char>(magic[0]) != 0x1f ||
        static_cast<unsigned char>(magic[1]) != 0x8b) {
      return Unexpected(Errorf("gzip {}: invalid header", path));
    }
  }
  // Declared after the file and the source so that it is destroyed first; the reader holds
  // pointers into both.
  ArchivePtr a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (format == "tar.gz") archive_read_support_filter_gzip(a.get());
  if (format == "tar.bz2") archive_read_support_filter_bzip2(a.get());
  if (archive_read_open(a.get(), src.get(), nullptr, &streamSource::Read, nullptr) != ARCHIVE_OK) {
    return Unexpected(Errorf("tar read: {}", archiveError(a.get())));
  }
  Writer w(ctx, target);
  if (auto st = w.Open(); !st) return st;
  while (true) {
    if (auto c = cancelled(ctx); !c) return c;
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Ok();
    // A warning still comes with a usable entry, so it is processed; any other code ends the
    // extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Unexpected(Errorf("tar read: {}", archiveError(a.get())));
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    // The name is checked before the type, so a ".." in the name of a link or device fails the
    // archive although that entry would have been skipped.
    auto comps = sanitizeEntryPath(name, strip);
    if (!comps) return Unexpected(comps.error());
    if (!comps->has_value()) continue;
    // The mask drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
    const mode_t perm = archive_entry_perm(e) & 0777;
    const mode_t type = archive_entry_filetype(e);
    // A hard link can be reported with the regular file type, so the link name is tested as well;
    // otherwise it would be written as a file of its own.
    if (type == AE_IFDIR) {
      if (auto st = w.Dir(name, **comps, perm); !st) return st;
    } else if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
      const std::string dest = w.PathOf(**comps, (*comps)->size());
      ChunkReader read = [&a](char* buf, size_t n) -> Result<size_t> {
        la_ssize_t got = archive_read_data(a.get(), buf, n);
        if (got < 0) return Unexpected(archiveError(a.get()));
        return static_cast<size_t>(got);
      };
      auto failure = [&dest](Error cause) { return Errorf("write {}: {}", dest, cause); };
      if (auto st = w.File(name, **comps, perm, read, failure); !st) return st;
    }
    // Links, devices, FIFOs and the rest are skipped.
  }
}

// These helpers assemble little-endian values byte by byte, so neither the host's byte order nor
// alignment matters. The bytes 50 4b 05 06 give 0x06054b50 in le32.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Fills buf completely or fails: a file that ends before n bytes is an error, so callers never
// parse a partly filled buffer. A length of 0 succeeds without reading.
Status preadAll(int fd, unsigned char* buf, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error(ErrnoText(errno)));
    }
    if (r == 0) return Unexpected(Error("unexpected end of file"));
    done += static_cast<size_t>(r);
  }
  return Ok();
}

Status extractZip(const Context& ctx, const std::string& path, const std::string& target,
                  int64_t strip) {
  auto central = readZipCentral(path);
  if (!central) return Unexpected(Errorf("open zip {}: {}", path, central.error()));
  // The records by name, in central-directory order, for the entries as
  // the reader hands them out.
  std::map<std::string, std::deque<const zipCentralEntry*>, std::less<>> byName;
  // The queues point into central, which must stay unchanged while the loop runs.
  for (const auto& c : *central) byName[c.Name].push_back(&c);

  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), kChunk) != ARCHIVE_OK) {
    return Unexpected(Errorf("open zip {}: {}", path, archiveError(a.get())));
  }
  Writer w(ctx, target);
  if (auto st = w.Open(); !st) return st;
  size_t index = 0;
  while (true) {
    if (auto c = cancelled(ctx); !c) return c;
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Unexpected(Errorf("open zip {}: {}", path, archiveError(a.get())));
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    const zipCentralEntry* rec = nullptr;
    // Each match is used up, so when a name occurs twice the first header gets the first record
    // and the second header the second. A name that libarchive returns in another spelling is not
    // found and falls back to the record at the same position.
    if (auto it = byName.find(name); it != byName.end() && !it->second.empty()) {
      rec = it->second.front();
      it->second.pop_front();
    } else if (index < central->size()) {
      rec = &(*central)[index];
    }
    // Counted for every header, including those skipped further down, to keep the position in step
    // with the central directory.
    ++index;
    zipCentralEntry unknown;
    unknown.Name = name;
    // High byte 255 matches no system known to zipEntryMode, so an entry without a record gets
    // Perm 0 and the Writer's defaults apply. The field's own default of 0 would be taken for
    // MS-DOS.
    unknown.VersionMadeBy = 0xff00;
    const zipMode mode = zipEntryMode(rec != nullptr ? *rec : unknown);
    auto comps = sanitizeEntryPath(name, strip);
    if (!comps) return Unexpected(comps.error());
    if (!comps->has_value() || mode.Skip) continue;
    if (mode.Dir) {
      if (auto st = w.Dir(name, **comps, mode.Perm); !st) return st;
      continue;
    }
    const std::string dest = w.PathOf(**comps, (*comps)->size());
    bool started = false;
    ChunkReader read = [&a, &started](char* buf, size_t n) -> Result<size_t> {
      la_ssize_t got = archive_read_data(a.get(), buf, n);
      if (got < 0) return Unexpected(archiveError(a.get()));
      started = true;
      return static_cast<size_t>(got);
    };
    // The first data read also opens the entry's compressed stream, so a failure before any read
    // has succeeded is reported as an open error and a later one as a write error.
    auto failure = [&](Error cause) {
      if (!started) return Errorf("open zip entry {}: {}", Quote(name), cause);
      return Errorf("write {}: {}", dest, cause);
    };
    if (auto st = w.File(name, **comps, mode.Perm, read, failure); !st) return st;
  }
}

}  // namespace

// Turns "/app-1.4/./bin//run" with strip 1 into bin, run: the leading slash, "." and empty parts
// go first, then the first strip components. A ".." is refused wherever it stands, even in
// "a/../b" or in a part that strip would remove.
Result<std::optional<std::vector<std::string>>> sanitizeEntryPath(std::string_view name,
                                                                  int64_t strip) {
  std::string n(TrimSpace(name));
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = n;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string> comps;
  size_t start = 0;
  // The end position is included so that an empty rest or a trailing slash takes one last round,
  // which yields an empty part and is dropped.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view c = rest.substr(start, slash - start);
    start = slash + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      return Unexpected(
          Errorf("archive entry {} contains a '..' path component", Quote(name)));
    }
    comps.emplace_back(c);
  }
  if (comps.empty()) return std::optional<std::vector<std::string>>();
  if (strip > 0) {
    // Entries no deeper than strip have nothing left to name: "app-1.4/" with strip 1 is skipped.
    if (static_cast<uint64_t>(comps.size()) <= static_cast<uint64_t>(strip)) {
      return std::optional<std::vector<std::string>>();
    }
    comps.erase(comps.begin(), comps.begin() + strip);
  }
  return std::optional<std::vector<std::string>>(std::move(comps));
}

// extract does not create its target, so a caller whose target may be missing has to run this
// first.
Status ensureDir(const std::string& path) {
  if (auto st = MakeDirs(path, 0755); !st) {
    return Unexpected(Errorf("mkdir {}: {}", path, st.error()));
  }
  return Ok();
}

// Finds the end record, takes count, size and offset of the directory from it, then walks the
// records. Those three values are checked against the file size before memory is reserved from
// them.
Result<std::vector<zipCentralEntry>> readZipCentral(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Unexpected(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 22) return Unexpected(Error("not a zip archive (no end of central directory)"));
  // The end record has 22 bytes and its comment at most 65535; the 20 more make room for a ZIP64
  // locator in front of it.
  const uint64_t tailLen = std::min<uint64_t>(size, 22 + 65535 + 20);
  std::vector<unsigned char> tail(tailLen);
  if (auto r = preadAll(fd.get(), tail.data(), tailLen, size - tailLen); !r) {
    return Unexpected(r.error());
  }
  // The end-of-central-directory record, searched from the end.
  int64_t eocd = -1;
  // Starts at the last position where a whole record fits: with a 100-byte file that is 78.
  for (int64_t i = static_cast<int64_t>(tailLen) - 22; i >= 0; --i) {
    if (le32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) return Unexpected(Error("not a zip archive (no end of central directory)"));
  uint64_t count = le16(&tail[eocd + 10]);
  uint64_t cdSize = le32(&tail[eocd + 12]);
  uint64_t cdOffset = le32(&tail[eocd + 16]);
  // A field filled with ones says that the real value did not fit. All three are then taken from
  // the ZIP64 record, even if only one overflowed.
  if (count == 0xffff || cdSize == 0xffffffff || cdOffset == 0xffffffff) {
    // The ZIP64 locator sits right before the record.
    if (eocd < 20 || le32(&tail[eocd - 20]) != 0x07064b50) {
      return Unexpected(Error("corrupt central directory (zip64 locator missing)"));
    }
    const uint64_t z64 = le64(&tail[eocd - 20 + 8]);
    unsigned char rec[56];
    if (z64 + 56 > size || !preadAll(fd.get(), rec, 56, z64) || le32(rec) != 0x06064b50) {
      return Unexpected(Error("corrupt central directory (bad zip64 record)"));
    }
    count = le64(rec + 32);
    cdSize = le64(rec + 40);
    cdOffset = le64(rec + 48);
  }
  // The offset is tested first so that size - cdOffset cannot wrap. A record takes at least 46
  // bytes, so a directory of 100 bytes allows a count of at most 100 / 46 + 1 = 3, which keeps
  // reserve from being asked for an absurd amount.
  if (cdOffset > size || cdSize > size - cdOffset || count > cdSize / 46 + 1) {
    return Unexpected(Error("corrupt central directory (out of bounds)"));
  }
  std::vector<unsigned char> cd(cdSize);
  if (auto r = preadAll(fd.get(), cd.data(), cdSize, cdOffset); !r) return Unexpected(r.error());
  std::vector<zipCentralEntry> out;
  out.reserve(count);
  uint64_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 46 > cdSize || le32(&cd[p]) != 0x02014b50) {
      return Unexpected(Errorf("corrupt central directory (record {})", i));
    }
    const uint64_t nameLen = le16(&cd[p + 28]);
    const uint64_t extraLen = le16(&cd[p + 30]);
    const uint64_t commentLen = le16(&cd[p + 32]);
    // The three lengths are 16 bits each and are added as 64-bit values, so the sum cannot
    // overflow before it is compared.
    if (p + 46 + nameLen + extraLen + commentLen > cdSize) {
      return Unexpected(Errorf("corrupt central directory (record {})", i));
    }
    zipCentralEntry e;
    e.VersionMadeBy = le16(&cd[p + 4]);
    e.ExternalAttrs = le32(&cd[p + 38]);
    e.Name.assign(reinterpret_cast<const char*>(&cd[p + 46]), nameLen);
    e.RecordOffset = cdOffset + p;
    out.push_back(std::move(e));
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

zipMode zipEntryMode(const zipCentralEntry& e) {
  zipMode m;
  // The high byte names the system that made the entry, which decides how the attributes are read.
  // Made-by 0x031e gives 3, and attributes 0x81a40000 then hold the mode 0100644: a regular file
  // with bits 0644.
  const unsigned sys = e.VersionMadeBy >> 8;
  if (sys == 3 || sys == 19) {
    const mode_t unixMode = e.ExternalAttrs >> 16;
    const mode_t type = unixMode & S_IFMT;
    m.Dir = type == S_IFDIR;
    // A type of 0 counts as a regular file, since some archivers store only the permission bits. A
    // symbolic link such as 0120777 is skipped.
    m.Skip = type != 0 && type != S_IFDIR && type != S_IFREG;
    m.Perm = unixMode & 0777;
  } else if (sys == 0 || sys == 11 || sys == 14) {
    if (e.ExternalAttrs & 0x10) {
      m.Dir = true;
      m.Perm = 0755;
    } else {
      m.Perm = (e.ExternalAttrs & 0x01) ? 0444 : 0644;
    }
  }
  // Comes last because a trailing slash outranks the stored type: such an entry is a directory
  // even if its attributes said otherwise.
  if (e.Name.ends_with('/')) {
    m.Dir = true;
    m.Skip = false;
  }
  return m;
}

// Everything except "zip" goes to the tar reader, so format has to be resolved beforehand; "auto"
// would be read as uncompressed tar.
Status extract(const Context& ctx, const std::string& path, const std::string& target,
               std::string_view format, int64_t strip) {
  if (format == "zip") return extractZip(ctx, path, target, strip);
  return extractTar(ctx, path, target, format, strip);
}

}  // namespace qmhub::statemgmt::archive
