// The size probes and growers behind `resize_fs`: whether a file system
// already fills its device, and growing it when it does not. ext grows
// through the device, xfs and btrfs only while mounted (by mount point),
// f2fs only while unmounted. Every size sum and product is done in unsigned
// 64-bit arithmetic and refused when it would wrap.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/text.h"
#include "statemgmt/modules/disk/disk.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::disk {

namespace {

// Splits one line on spaces, tabs and carriage returns. Runs of separators collapse, so no field
// is empty. The views point into `s`, which must outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r') ++j;
    // After trailing blanks `i` is already at the end and `j` equals it; the test keeps an empty
    // last field out.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// a*b+c, refused when it wraps.
Result<uint64_t> mulAdd(uint64_t a, uint64_t b, uint64_t c, std::string_view what) {
  uint64_t prod = 0, sum = 0;
  // The product is tested first, and the short circuit means a wrapped `prod` is never added to.
  if (__builtin_mul_overflow(a, b, &prod) || __builtin_add_overflow(prod, c, &sum)) {
    return Unexpected(Errorf("{}: size {} × {} + {} overflows 64 bits", what, a, b, c));
  }
  return sum;
}

// Reads four bytes, lowest first: 10 20 F5 F2 gives 0xF2F52010. The cast through unsigned char
// stops a byte above 0x7F from sign-extending over the others. There is no bounds check, so the
// caller must ensure that `off + 3` lies inside `b`.
uint32_t le32(std::string_view b, size_t off) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[off])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[off + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[off + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[off + 3])) << 24;
}

// The low word comes first. Needs eight bytes from `off`, under the same caller-checked bounds as
// le32.
uint64_t le64(std::string_view b, size_t off) {
  return static_cast<uint64_t>(le32(b, off)) | static_cast<uint64_t>(le32(b, off + 4)) << 32;
}

// Turns an empty tool path into an error naming the tool. Callers test this before `run`, so an
// empty program path is never executed.
Status missing(const std::string& path, std::string_view name) {
  if (!path.empty()) return Ok();
  return Unexpected(Errorf("{} ({} missing)", kErrResizeToolNotFound, name));
}

// These three share one pair of tools, dumpe2fs to probe and resize2fs to grow.
bool isExt(std::string_view fstype) {
  return fstype == "ext2" || fstype == "ext3" || fstype == "ext4";
}

constexpr uint32_t kF2fsMagic = 0xF2F52010;
// The end of the last field parseF2fsSuperblock reads: eight bytes at offset 36. Reading a field
// further on means raising this too.
constexpr size_t kF2fsMinBytes = 44;

}  // namespace

// The first line starting with `prefix` decides the result; if its number does not parse, the
// field counts as not found and later lines are not tried. Matching at the line's start keeps
// "Reserved block count:" from answering for "Block count:".
Dumpe2fsField parseDumpe2fsField(std::string_view report, std::string_view prefix) {
  for (auto line : hostfiles::Lines(report)) {
    std::string_view t = TrimSpace(line);
    if (!t.starts_with(prefix)) continue;
    auto n = ParseUint(TrimSpace(t.substr(prefix.size())), 10, 64);
    if (!n) return {};
    return {*n, true};
  }
  return {};
}

// The file system fills the device when less than one whole block is left over, since a partial
// block cannot be used. With 262144 blocks of 4096 bytes the limit is 1073741824 + 4096 =
// 1073745920: a device one byte smaller than that is full, one of exactly that size can still
// grow.
Result<bool> extFillsDevice(std::string_view report, uint64_t deviceSize) {
  auto count = parseDumpe2fsField(report, "Block count:");
  if (!count.found) return Unexpected(Error("dumpe2fs: Block count not found"));
  auto size = parseDumpe2fsField(report, "Block size:");
  if (!size.found || size.value == 0) return Unexpected(Error("dumpe2fs: Block size not found"));
  auto limit = mulAdd(count.value, size.value, size.value, "dumpe2fs");
  if (!limit) return Unexpected(limit.error());
  return deviceSize < *limit;
}

// Reads the digits right after the first occurrence of `tag`, stopping at the first non-digit:
// "blocks=262144," gives 262144. Zero stands for a missing tag, no digits or overflow, so callers
// cannot tell these from a real zero.
uint64_t parseTaggedUint(std::string_view line, std::string_view tag) {
  size_t at = line.find(tag);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = line.substr(at + tag.size());
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return 0;
  auto v = ParseUint(rest.substr(0, n), 10, 64);
  // A run of digits too long for 64 bits reads as no number at all.
  return v ? *v : 0;
}

Result<XfsSize> parseXfsInfoBytes(std::string_view report) {
  for (auto raw : hostfiles::Lines(report)) {
    std::string_view line = TrimSpace(raw);
    // The log section also reports bsize and blocks, so the line's leading word must pick out the
    // data section.
    if (!(line.starts_with("data ") || line.starts_with("data="))) continue;
    if (line.find("bsize=") == std::string_view::npos ||
        line.find("blocks=") == std::string_view::npos) {
      continue;
    }
    const uint64_t bsize = parseTaggedUint(line, "bsize=");
    const uint64_t blocks = parseTaggedUint(line, "blocks=");
    // Zero is parseTaggedUint's failure value, and no usable file system has a zero here, so both
    // cases are refused together.
    if (bsize == 0 || blocks == 0) {
      return Unexpected(Errorf("xfs_info: could not parse bsize/blocks from {}", Quote(line)));
    }
    auto bytes = mulAdd(blocks, bsize, 0, "xfs_info");
    if (!bytes) return Unexpected(bytes.error());
    // The block size travels with the total because xfsFillsDevice uses it as its tolerance.
    return XfsSize{*bytes, bsize};
  }
  return Unexpected(Error("xfs_info: data section line not found"));
}

// Takes the size from lines such as "devid 1 size 1073741824 used 2097152 path /dev/vdb", where
// field 3 is the size and field 7 the path. An exact path match wins over the single-device
// fallback.
Result<uint64_t> parseBtrfsShowBytes(std::string_view report, std::string_view device) {
  size_t lines = 0;
  uint64_t only = 0;
  bool matched = false;
  uint64_t match = 0;
  for (auto raw : hostfiles::Lines(report)) {
    auto f = splitFields(raw);
    if (f.size() < 8 || f[0] != "devid" || f[2] != "size" || f[6] != "path") continue;
    auto n = ParseUint(f[3], 10, 64);
    // One unreadable size fails the whole report, even when the line belongs to another device.
    if (!n) return Unexpected(Errorf("btrfs show: bad size {}: {}", Quote(f[3]), n.error()));
    ++lines;
    only = *n;
    if (f[7] == device) {
      matched = true;
      match = *n;
    }
  }
  if (matched) return match;
  // With a single device there is no ambiguity, so its size is accepted even if btrfs prints a
  // different path for it than the declared one.
  if (lines == 1) return only;
  if (lines > 1) {
    return Unexpected(
        Errorf("btrfs filesystem show: {} devices, none matching {} (multi-device resize is V1X)",
               lines, device));
  }
  return Unexpected(Errorf("btrfs filesystem show: no devid line for {}", device));
}

Result<F2fsGeometry> parseF2fsSuperblock(std::string_view b) {
  if (b.size() < kF2fsMinBytes) {
    return Unexpected(Errorf("f2fs superblock too short: {} bytes", b.size()));
  }
  const uint32_t magic = le32(b, 0);
  if (magic != kF2fsMagic) {
    return Unexpected(Errorf("f2fs superblock magic = {:#x}, want {:#x}", magic, kF2fsMagic));
  }
  const uint32_t logBlock = le32(b, 16), logPerSeg = le32(b, 20), segsPerSec = le32(b, 24);
  // The caps keep the shifts below defined and their results inside 64 bits. Refusing zero
  // segments per section keeps blocksPerSection non-zero, which f2fsFills divides by.
  if (logBlock > 30 || logPerSeg > 30 || segsPerSec == 0) {
    return Unexpected(Errorf(
        "f2fs superblock geometry implausible (log_blocksize={} log_blocks_per_seg={} "
        "segs_per_sec={})",
        logBlock, logPerSeg, segsPerSec));
  }
  // For example, logs of 12 and 9 with one segment per section give 4096-byte blocks and 512
  // blocks per section, or 2 MiB.
  F2fsGeometry g;
  g.blockCount = le64(b, 36);
  g.blockSize = uint64_t{1} << logBlock;
  // At most 2^32 × 2^30: always inside 64 bits.
  g.blocksPerSection = uint64_t{segsPerSec} << logPerSeg;
  return g;
}

// Both divisions round down, so a tail shorter than a section does not count as room to grow. With
// 4096-byte blocks and 512 per section, a device of 1 GiB + 1 MiB holds 262400 blocks but 512
// whole sections, so 262144 blocks already fill it. Block size and blocks per section must be
// non-zero, as parseF2fsSuperblock ensures.
bool f2fsFills(const F2fsGeometry& g, uint64_t deviceSize) {
  const uint64_t sections = deviceSize / g.blockSize / g.blocksPerSection;
  // sections × blocksPerSection ≤ deviceSize / blockSize: no wrap.
  return g.blockCount >= sections * g.blocksPerSection;
}

// The size of `buf` is the number of bytes wanted; it is not resized. `n` stays valid alongside an
// error, so a caller can still use a partial read.
ReadOutcome deviceReadAt(const std::string& path, uint64_t offset, std::string& buf) {
  ReadOutcome r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = Errorf("open {}: {}", path, std::strerror(errno));
    return r;
  }
  // A read may return fewer bytes than asked, so the loop continues from `offset + n` until the
  // buffer is full.
  while (r.n < buf.size()) {
    ssize_t got = ::pread(fd, buf.data() + r.n, buf.size() - r.n, static_cast<off_t>(offset + r.n));
    if (got < 0) {
      // A signal interrupted the call before it read anything; the same range is tried again.
      if (errno == EINTR) continue;
      r.err = Errorf("read {}: {}", path, std::strerror(errno));
      break;
    }
    // Ending before the buffer is full is an error, but the bytes already read remain counted in
    // `n`.
    if (got == 0) {
      r.err = Errorf("read {}: unexpected end of file", path);
      break;
    }
    r.n += static_cast<size_t>(got);
  }
  ::close(fd);
  return r;
}

// The size in bytes as blockdev prints it, trimmed of its newline before parsing.
Result<uint64_t> linuxProvider::deviceSize(const Context& ctx, const std::string& device) {
  if (auto st = missing(blockdevBin, "blockdev"); !st) return Unexpected(st.error());
  auto out = run(ctx, blockdevBin, {"--getsize64", device});
  if (!out) return Unexpected(Errorf("blockdev --getsize64 {}: {}", device, out.error()));
  std::string_view t = TrimSpace(*out);
  auto n = ParseUint(t, 10, 64);
  if (!n) return Unexpected(Errorf("parse device size {}: {}", Quote(t), n.error()));
  return *n;
}

Result<std::string> linuxProvider::mountpointOf(const Context& ctx, const std::string& device) {
  if (auto st = missing(findmntBin, "findmnt"); !st) return Unexpected(st.error());
  auto out = run(ctx, findmntBin, {"-n", "-o", "TARGET", "--source", device});
  // findmnt exits non-zero when nothing matches, so a failed run is returned as an empty string,
  // meaning not mounted. Only a missing findmnt is an error here.
  if (!out) return std::string();
  std::string_view t = TrimSpace(*out);
  // A device mounted in several places yields one line for each; the first is enough, as any of
  // them reaches the same file system.
  size_t nl = t.find('\n');
  if (nl != std::string_view::npos) t = TrimSpace(t.substr(0, nl));
  return std::string(t);
}

Result<bool> linuxProvider::FilesystemFillsDevice(const Context& ctx, const std::string& device,
                                                  const std::string& fstype) {
  // The size is read before the type is looked at, so every type needs blockdev, even f2fs, which
  // otherwise runs no tool.
  auto size = deviceSize(ctx, device);
  if (!size) return Unexpected(size.error());
  if (isExt(fstype)) {
    if (auto st = missing(dumpe2fsBin, "dumpe2fs"); !st) return Unexpected(st.error());
    auto out = run(ctx, dumpe2fsBin, {"-h", device});
    if (!out) return Unexpected(Errorf("dumpe2fs -h {}: {}", device, out.error()));
    return extFillsDevice(*out, *size);
  }
  if (fstype == "xfs") return xfsFillsDevice(ctx, device, *size);
  if (fstype == "btrfs") return btrfsFillsDevice(ctx, device, *size);
  if (fstype == "f2fs") return f2fsFillsDevice(device, *size);
  return Unexpected(Errorf("resize not supported for fstype {}", Quote(fstype)));
}

Result<bool> linuxProvider::xfsFillsDevice(const Context& ctx, const std::string& device,
                                           uint64_t size) {
  auto mp = mountpointOf(ctx, device);
  if (!mp) return Unexpected(mp.error());
  if (auto st = missing(xfsInfoBin, "xfs_info"); !st) return Unexpected(st.error());
  // A mounted file system is queried through its mount point, an unmounted one through the device
  // itself.
  const std::string target = mp->empty() ? device : *mp;
  auto out = run(ctx, xfsInfoBin, {target});
  if (!out) return Unexpected(Errorf("xfs_info {}: {}", target, out.error()));
  auto fs = parseXfsInfoBytes(*out);
  if (!fs) return Unexpected(fs.error());
  // Multiplying by 1 makes this a checked addition. As with ext, a remainder smaller than one
  // block counts as full.
  auto limit = mulAdd(1, fs->bytes, fs->blockSize, "xfs_info");
  if (!limit) return Unexpected(limit.error());
  return size < *limit;
}

Result<bool> linuxProvider::btrfsFillsDevice(const Context& ctx, const std::string& device,
                                             uint64_t size) {
  if (auto st = missing(btrfsBin, "btrfs"); !st) return Unexpected(st.error());
  // `--raw` prints plain byte counts; suffixed sizes such as "1.00GiB" would not parse.
  auto out = run(ctx, btrfsBin, {"filesystem", "show", "--raw", device});
  if (!out) return Unexpected(Errorf("btrfs filesystem show {}: {}", device, out.error()));
  auto inside = parseBtrfsShowBytes(*out, device);
  if (!inside) return Unexpected(inside.error());
  // No tolerance here: a device even one byte larger than the recorded size is reported as not
  // filled.
  return *inside >= size;
}

Result<bool> linuxProvider::f2fsFillsDevice(const std::string& device, uint64_t size) {
  if (!readAt) return Unexpected(Errorf("{} (no device reader)", kErrResizeToolNotFound));
  std::string buf(64, '\0');
  // The f2fs superblock starts 1024 bytes into the device, so the parser's offsets count from
  // there.
  ReadOutcome r = readAt(device, 1024, buf);
  // A read error matters only if it left too few bytes for the parser; a later failure is ignored.
  if (!r.err.empty() && r.n < kF2fsMinBytes) {
    return Unexpected(Errorf("read f2fs superblock on {}: {}", device, r.err));
  }
  // Cuts off the zero padding that was never read, so the parser's length check sees the real
  // count. The minimum keeps a reader's oversized count from enlarging the buffer.
  buf.resize(std::min(r.n, buf.size()));
  auto g = parseF2fsSuperblock(buf);
  if (!g) return Unexpected(g.error());
  return f2fsFills(*g, size);
}

Status linuxProvider::ResizeFilesystem(const Context& ctx, const std::string& device,
                                       const std::string& fstype) {
  if (isExt(fstype)) {
    if (auto st = missing(resize2fsBin, "resize2fs"); !st) return st;
    // Given no size argument, resize2fs grows the file system to the device's size.
    auto out = run(ctx, resize2fsBin, {device});
    if (!out) return Unexpected(out.error());
    return Ok();
  }
  if (fstype == "f2fs") return resizeF2fs(ctx, device);
  if (fstype == "btrfs") {
    // The arguments come from a function because the mount point is known only once
    // growByMountpoint has looked it up.
    return growByMountpoint(ctx, device, "btrfs", btrfsBin, "btrfs", [](const std::string& mp) {
      return std::vector<std::string>{"filesystem", "resize", "max", mp};
    });
  }
  if (fstype == "xfs") {
    return growByMountpoint(ctx, device, "xfs", xfsGrowfsBin, "xfs_growfs",
                            [](const std::string& mp) { return std::vector<std::string>{mp}; });
  }
  return Unexpected(Errorf("resize not supported for fstype {}", Quote(fstype)));
}

Status linuxProvider::resizeF2fs(const Context& ctx, const std::string& device) {
  if (auto st = missing(resizeF2fsBin, "resize.f2fs"); !st) return st;
  // The mount check must come before the run, since resize.f2fs works offline. It also makes
  // findmnt a requirement for growing f2fs.
  auto mp = mountpointOf(ctx, device);
  if (!mp) return Unexpected(mp.error());
  if (!mp->empty()) {
    return Unexpected(
        Errorf("f2fs resize: {} is mounted at {} (resize.f2fs is offline — unmount it first)",
               device, *mp));
  }
  auto out = run(ctx, resizeF2fsBin, {device});
  if (!out) return Unexpected(out.error());
  return Ok();
}

// Checks the tool, then the mount, then runs, so nothing is changed when either is missing. `args`
// is called only with a non-empty mount point; `word` and `programName` serve the error texts
// alone.
Status linuxProvider::growByMountpoint(
    const Context& ctx, const std::string& device, std::string_view word,
    const std::string& program, std::string_view programName,
    const std::function<std::vector<std::string>(const std::string&)>& args) {
  if (auto st = missing(program, programName); !st) return st;
  auto mp = mountpointOf(ctx, device);
  if (!mp) return Unexpected(mp.error());
  if (mp->empty()) {
    return Unexpected(Errorf("{} resize: {} is not mounted ({} grows a mounted filesystem by "
                             "mountpoint)",
                             word, device, programName));
  }
  auto out = run(ctx, program, args(*mp));
  if (!out) return Unexpected(out.error());
  return Ok();
}

}  // namespace qmhub::statemgmt::disk
