#include "dbutil/sqlite_wal_vfs.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace qmhub::dbutil {

namespace {

constexpr const char* kName = "qmhub-wal";
// Gathered bytes past this are written at once (a large transaction spills
// pages to the log before its commit).
constexpr size_t kMaxGathered = size_t{4} << 20;
constexpr int kFrameHeader = 24;
// The most one write of the platform VFS takes: it writes the length modulo
// 128 KiB, so a longer one goes out in pieces below that.
constexpr size_t kMaxWrite = 0x1f000;
// A log file grows by this much at a time, in zeros written past the end of
// the write that reaches beyond it: the commits that follow then overwrite
// blocks the file system has already allocated and written, and their
// flushes carry no change of the file's size or extents (on ext4 about a
// third of an appending flush's time). The zeros never read as frames
// (a frame of page number zero is invalid), so SQLite takes the tail for
// the end of the log, as it does the stale frames it leaves after a reset.
constexpr sqlite3_int64 kGrowBy = sqlite3_int64{1} << 20;
// On a file system with less room than this the log grows only as SQLite
// writes it: no room is taken ahead of need, and a full disk shows at the
// write that wants the room, as without the growth.
constexpr uint64_t kGrowWithRoom = uint64_t{64} << 20;

// What is gathered of one log file: bytes for the contiguous region that
// starts at `off`.
struct Gathered {
  unsigned char* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  sqlite3_int64 off = 0;
  // The last frame header gathered was a commit frame's: its page, the
  // next write, completes the commit.
  bool commit_pending = false;
  // The file's size as this handle last knew it (-1: to be asked again).
  sqlite3_int64 size = -1;
  // The file's path (SQLite keeps it until the close).
  const char* path = nullptr;

  ~Gathered() { std::free(data); }
  bool append(const void* p, size_t n) {
    if (len + n > cap) {
      size_t want = cap == 0 ? size_t{256} << 10 : cap;
      while (want < len + n) want *= 2;
      auto* grown = static_cast<unsigned char*>(std::realloc(data, want));
      if (grown == nullptr) return false;
      data = grown;
      cap = want;
    }
    std::memcpy(data + len, p, n);
    len += n;
    return true;
  }
};

// Our file: the default VFS's file follows it in the same allocation.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  Gathered* gathered;  // log files only
};

// Where the real file starts behind ours (8-byte aligned).
constexpr size_t kHeaderSize = (sizeof(File) + 7) / 8 * 8;

sqlite3_vfs* realVFS(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
File* asFile(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* realMethods(File* f) { return f->real->pMethods; }

// Writes n bytes at off in pieces the platform VFS takes whole.
int writeAll(File* f, const unsigned char* p, size_t n, sqlite3_int64 off) {
  int rc = SQLITE_OK;
  for (size_t done = 0; done < n && rc == SQLITE_OK;) {
    const size_t k = std::min(n - done, kMaxWrite);
    rc = realMethods(f)->xWrite(f->real, p + done, static_cast<int>(k),
                                off + static_cast<sqlite3_int64>(done));
    done += k;
  }
  return rc;
}

// Whether the file system of path has room enough to grow a log ahead.
bool roomToGrow(const char* path) {
  struct statvfs fs {};
  if (path == nullptr || ::statvfs(path, &fs) != 0) return false;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= kGrowWithRoom;
}

// Writes what is gathered, in one call; its outcome. A write that reaches
// past the end of the file grows it to the next multiple of kGrowBy. The
// writer holds the log's write lock, so nothing past the end of what it
// writes there is part of the log.
int flush(File* f) {
  Gathered* g = f->gathered;
  if (g == nullptr || g->len == 0) return SQLITE_OK;
  const sqlite3_int64 end = g->off + static_cast<sqlite3_int64>(g->len);
  if (end > g->size) {
    // Another connection may have grown the file meanwhile.
    if (realMethods(f)->xFileSize(f->real, &g->size) != SQLITE_OK) g->size = -1;
  }
  const bool grows = g->size >= 0 && end > g->size && roomToGrow(g->path);
  int rc = writeAll(f, g->data, g->len, g->off);
  g->len = 0;
  g->commit_pending = false;
  if (rc != SQLITE_OK || !grows) return rc;
  static const unsigned char kZeros[kMaxWrite] = {};
  const sqlite3_int64 to = (end + kGrowBy - 1) / kGrowBy * kGrowBy;
  for (sqlite3_int64 at = end; at < to && rc == SQLITE_OK;) {
    const auto n = static_cast<size_t>(std::min<sqlite3_int64>(to - at, kMaxWrite));
    rc = writeAll(f, kZeros, n, at);
    at += static_cast<sqlite3_int64>(n);
  }
  // A failed growth leaves the log as it was written: it is asked again.
  g->size = rc == SQLITE_OK ? to : -1;
  return SQLITE_OK;
}

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int xClose(sqlite3_file* pf) {
  File* f = asFile(pf);
  const int flushed = flush(f);
  const int rc = realMethods(f)->xClose(f->real);
  delete f->gathered;
  f->gathered = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

int xRead(sqlite3_file* pf, void* buf, int n, sqlite3_int64 off) {
  File* f = asFile(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xRead(f->real, buf, n, off);
}

int xWrite(sqlite3_file* pf, const void* buf, int n, sqlite3_int64 off) {
  File* f = asFile(pf);
  Gathered* g = f->gathered;
  if (g == nullptr || n <= 0) return realMethods(f)->xWrite(f->real, buf, n, off);
  if (g->len > 0 && off != g->off + static_cast<sqlite3_int64>(g->len)) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (g->len + static_cast<size_t>(n) > kMaxGathered) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return realMethods(f)->xWrite(f->real, buf, n, off);
  }
  if (g->len == 0) g->off = off;
  if (!g->append(buf, static_cast<size_t>(n))) {
    // No memory to gather: this write and what came before go out now.
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return realMethods(f)->xWrite(f->real, buf, n, off);
  }
  if (n == kFrameHeader) {
    // A frame header (the log's own header is 32 bytes, a page at least
    // 512): its second word is the database size after a commit, zero in
    // every other frame.
    g->commit_pending = bigEndian32(static_cast<const unsigned char*>(buf) + 4) != 0;
    return SQLITE_OK;
  }
  // The commit frame's page: the commit is complete and goes out before
  // SQLite publishes it.
  if (g->commit_pending) return flush(f);
  return SQLITE_OK;
}

int xTruncate(sqlite3_file* pf, sqlite3_int64 size) {
  File* f = asFile(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  if (f->gathered != nullptr) f->gathered->size = -1;
  return realMethods(f)->xTruncate(f->real, size);
}

int xSync(sqlite3_file* pf, int flags) {
  File* f = asFile(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xSync(f->real, flags);
}

int xFileSize(sqlite3_file* pf, sqlite3_int64* size) {
  File* f = asFile(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xFileSize(f->real, size);
}

int xLock(sqlite3_file* pf, int level) {
  File* f = asFile(pf);
  return realMethods(f)->xLock(f->real, level);
}

int xUnlock(sqlite3_file* pf, int level) {
  File* f = asFile(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xUnlock(f->real, level);
}

int xCheckReservedLock(sqlite3_file* pf, int* out) {
  File* f = asFile(pf);
  return realMethods(f)->xCheckReservedLock(f->real, out);
}

int xFileControl(sqlite3_file* pf, int op, void* arg) {
  File* f = asFile(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* pf) {
  File* f = asFile(pf);
  return realMethods(f)->xSectorSize(f->real);
}

int xDeviceCharacteristics(sqlite3_file* pf) {
  File* f = asFile(pf);
  return realMethods(f)->xDeviceCharacteristics(f->real);
}

int xShmMap(sqlite3_file* pf, int region, int size, int extend, void volatile** out) {
  File* f = asFile(pf);
  if (realMethods(f)->iVersion < 2 || realMethods(f)->xShmMap == nullptr) return SQLITE_IOERR;
  return realMethods(f)->xShmMap(f->real, region, size, extend, out);
}

int xShmLock(sqlite3_file* pf, int offset, int n, int flags) {
  File* f = asFile(pf);
  if (realMethods(f)->iVersion < 2 || realMethods(f)->xShmLock == nullptr) return SQLITE_IOERR;
  return realMethods(f)->xShmLock(f->real, offset, n, flags);
}

void xShmBarrier(sqlite3_file* pf) {
  File* f = asFile(pf);
  if (realMethods(f)->iVersion >= 2 && realMethods(f)->xShmBarrier != nullptr) {
    realMethods(f)->xShmBarrier(f->real);
  }
}

int xShmUnmap(sqlite3_file* pf, int del) {
  File* f = asFile(pf);
  if (realMethods(f)->iVersion < 2 || realMethods(f)->xShmUnmap == nullptr) return SQLITE_OK;
  return realMethods(f)->xShmUnmap(f->real, del);
}

int xFetch(sqlite3_file* pf, sqlite3_int64 off, int n, void** out) {
  File* f = asFile(pf);
  *out = nullptr;
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  if (realMethods(f)->iVersion < 3 || realMethods(f)->xFetch == nullptr) return SQLITE_OK;
  return realMethods(f)->xFetch(f->real, off, n, out);
}

int xUnfetch(sqlite3_file* pf, sqlite3_int64 off, void* p) {
  File* f = asFile(pf);
  if (realMethods(f)->iVersion < 3 || realMethods(f)->xUnfetch == nullptr) return SQLITE_OK;
  return realMethods(f)->xUnfetch(f->real, off, p);
}

const sqlite3_io_methods kMethods = {
    3,           xClose,     xRead,         xWrite,     xTruncate,
    xSync,       xFileSize,  xLock,         xUnlock,    xCheckReservedLock,
    xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock,
    xShmBarrier, xShmUnmap,  xFetch,        xUnfetch,
};

int xOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* pf, int flags, int* out_flags) {
  File* f = asFile(pf);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeaderSize);
  f->gathered = nullptr;
  sqlite3_vfs* real = realVFS(vfs);
  const int rc = real->xOpen(real, name, f->real, flags, out_flags);
  // Our methods stand whenever the real file has its own (xClose then
  // closes it), even after a failed open.
  if (f->real->pMethods == nullptr) return rc;
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0) {
    f->gathered = new (std::nothrow) Gathered();  // none: written as they come
    if (f->gathered != nullptr) f->gathered->path = name;
  }
  f->base.pMethods = &kMethods;
  return rc;
}

// The rest forwards to the default VFS, under its own pointer.
int xDelete(sqlite3_vfs* v, const char* name, int sync_dir) {
  return realVFS(v)->xDelete(realVFS(v), name, sync_dir);
}
int xAccess(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return realVFS(v)->xAccess(realVFS(v), name, flags, out);
}
int xFullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return realVFS(v)->xFullPathname(realVFS(v), name, n, out);
}
void* xDlOpen(sqlite3_vfs* v, const char* name) { return realVFS(v)->xDlOpen(realVFS(v), name); }
void xDlError(sqlite3_vfs* v, int n, char* msg) { realVFS(v)->xDlError(realVFS(v), n, msg); }
void (*xDlSym(sqlite3_vfs* v, void* h, const char* sym))(void) {
  return realVFS(v)->xDlSym(realVFS(v), h, sym);
}
void xDlClose(sqlite3_vfs* v, void* h) { realVFS(v)->xDlClose(realVFS(v), h); }
int xRandomness(sqlite3_vfs* v, int n, char* out) {
  return realVFS(v)->xRandomness(realVFS(v), n, out);
}
int xSleep(sqlite3_vfs* v, int us) { return realVFS(v)->xSleep(realVFS(v), us); }
int xCurrentTime(sqlite3_vfs* v, double* out) {
  return realVFS(v)->xCurrentTime(realVFS(v), out);
}
int xGetLastError(sqlite3_vfs* v, int n, char* out) {
  return realVFS(v)->xGetLastError ? realVFS(v)->xGetLastError(realVFS(v), n, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
  return realVFS(v)->xCurrentTimeInt64(realVFS(v), out);
}
int xSetSystemCall(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr p) {
  return realVFS(v)->xSetSystemCall(realVFS(v), name, p);
}
sqlite3_syscall_ptr xGetSystemCall(sqlite3_vfs* v, const char* name) {
  return realVFS(v)->xGetSystemCall(realVFS(v), name);
}
const char* xNextSystemCall(sqlite3_vfs* v, const char* name) {
  return realVFS(v)->xNextSystemCall(realVFS(v), name);
}

sqlite3_vfs* registerVFS() {
  // No allocation statistics: nothing reads them, and keeping them takes
  // one mutex of the whole library around every allocation, which the
  // writer, the readers and every statement of every thread then queue
  // for. Only possible before the library is initialised (else refused,
  // and the statistics stay on).
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  // Needs the calls of version 3 (the platform VFS has them).
  if (real == nullptr || real->iVersion < 3) return nullptr;
  static sqlite3_vfs vfs;
  vfs = *real;
  vfs.iVersion = 3;
  vfs.szOsFile = static_cast<int>(kHeaderSize) + real->szOsFile;
  vfs.pNext = nullptr;
  vfs.zName = kName;
  vfs.pAppData = real;
  vfs.xOpen = xOpen;
  vfs.xDelete = xDelete;
  vfs.xAccess = xAccess;
  vfs.xFullPathname = xFullPathname;
  vfs.xDlOpen = xDlOpen;
  vfs.xDlError = xDlError;
  vfs.xDlSym = xDlSym;
  vfs.xDlClose = xDlClose;
  vfs.xRandomness = xRandomness;
  vfs.xSleep = xSleep;
  vfs.xCurrentTime = xCurrentTime;
  vfs.xGetLastError = xGetLastError;
  vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
  vfs.xSetSystemCall = xSetSystemCall;
  vfs.xGetSystemCall = xGetSystemCall;
  vfs.xNextSystemCall = xNextSystemCall;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return &vfs;
}

}  // namespace

const char* CoalescingWALVFS() {
  static sqlite3_vfs* vfs = registerVFS();
  return vfs != nullptr ? vfs->zName : nullptr;
}

}  // namespace qmhub::dbutil
