/*
 * Manages one LVM object per declaration, a physical volume, a volume group or a logical volume,
 * by running the LVM command-line tools. parseParams picks the kind of object from the keys given,
 * validate checks the values before they reach a command line, and small helpers turn the result
 * into calls on a Provider. Check and Apply both ask first whether the object exists and, if it
 * should, how far it has drifted; Apply then acts on the answer. A removal must first get past
 * refuseDataLoss. linuxProvider keeps tool paths but no LVM state, so each question is put to the
 * host anew.
 */
#include "statemgmt/modules/lvm/lvm.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "kit/files.h"
#include "kit/text.h"
#include "statemgmt/modules/disk/disk.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::lvm {

namespace {

// The keys of all three kinds of object together; parseParams then refuses those that do not fit
// the kind at hand.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"pv", "vg", "pvs", "lv", "size", "extents", "resize_fs", "force"};
  return *keys;
}

// A plain range test, which unlike std::isdigit is defined for negative char values, as bytes
// outside ASCII can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z0-9_+.-]+$
bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' ||
                    c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isUnit(char c) { return std::string_view("KMGTPkmgtp").find(c) != std::string_view::npos; }

// ^\d+[KMGTPkmgtp]?$
bool validSize(std::string_view s) {
  // `10G` loses its unit and `1024` stays whole. A lone `G` leaves nothing and is refused by the
  // next test.
  if (!s.empty() && isUnit(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// ^\d+%(FREE|VG|PVS|ORIGIN)$
bool validExtents(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  // Refuses `%FREE`, where i is 0, and `50`, where the digits run to the end. For `50%FREE` i is 2
  // and the word compared is `FREE`.
  if (i == 0 || i >= s.size() || s[i] != '%') return false;
  std::string_view w = s.substr(i + 1);
  return w == "FREE" || w == "VG" || w == "PVS" || w == "ORIGIN";
}

// Gives `[/dev/sdb /dev/sdc]`, or `[]` for an empty list, so a diff shows plainly which side has
// nothing to do.
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// The non-empty lines of a listing, trimmed, each once, in order.
std::vector<std::string> listedNames(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    if (!line.empty() && std::find(out.begin(), out.end(), line) == out.end()) {
      out.emplace_back(line);
    }
    // The last line had no newline. Without this stop, nl + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The Provider that works through command-line tools. defaultProvider fills the fields before the
// first call. Commands run for their effect go through exec, those whose text is needed through
// output, and questions of existence through has; Signature runs blkid directly, as it is not
// among the LVM tools in `bins`.
class linuxProvider final : public Provider {
 public:
  // Tool name to program path, empty when the tool was not found. std::less<> lets bin search with
  // a string_view without building a string.
  std::map<std::string, std::string, std::less<>> bins;
  commandRunner run;
  // blkid, looked up beside the LVM tools; empty when not found.
  std::string blkid;
  // The host's mount table.
  std::string mounts;

  // Follows symbolic links, so that two names of one device compare equal. A path that cannot be
  // resolved, such as that of a device now gone, comes back unchanged and is then compared by its
  // text.
  std::string Canonicalize(const Context&, const std::string& path) override {
    std::error_code ec;
    auto c = std::filesystem::canonical(path, ec);
    if (ec) return path;
    return c.lexically_normal().string();
  }
  Status CreateLV(const Context& ctx, const std::string& vg, const std::string& lv,
                  const std::string& size, const std::string& extents) override {
    // -L takes a size such as 10G, -l a share such as 100%FREE. Only one may be passed, and the
    // size wins. The -y answers lvcreate's questions, for example about wiping an old signature.
    if (!size.empty()) return exec(ctx, "lvcreate", {"-y", "-n", lv, "-L", size, vg});
    return exec(ctx, "lvcreate", {"-y", "-n", lv, "-l", extents, vg});
  }
  Status CreatePV(const Context& ctx, const std::string& device) override {
    return exec(ctx, "pvcreate", {device});
  }
  Status CreateVG(const Context& ctx, const std::string& vg,
                  const std::vector<std::string>& devices) override {
    return exec(ctx, "vgcreate", withFront(vg, devices));
  }
  Status ExtendLV(const Context& ctx, const std::string& vg, const std::string& lv,
                  const std::string& size, bool resizeFS) override {
    // Without a plus sign lvextend reads the size as the new total, not as an increment. It is
    // called after lvSizeDrift has found the volume to be smaller than that.
    std::vector<std::string> args{"-L", size};
    if (resizeFS) args.emplace_back("--resizefs");
    args.push_back(vg + "/" + lv);
    return exec(ctx, "lvextend", args);
  }
  Status ExtendVG(const Context& ctx, const std::string& vg,
                  const std::vector<std::string>& devices) override {
    return exec(ctx, "vgextend", withFront(vg, devices));
  }
  Result<uint64_t> GetLVSize(const Context& ctx, const std::string& vg,
                             const std::string& lv) override {
    // Bytes without a unit letter give a bare integer, which can be compared exactly with the
    // result of sizeToBytes.
    auto out = output(ctx, "lvs",
                      {"--noheadings", "--nosuffix", "--units", "b", "-o", "lv_size", vg + "/" + lv});
    if (!out) return Unexpected(out.error());
    std::string_view t = TrimSpace(*out);
    auto n = ParseUint(t, 10, 64);
    if (!n) return Unexpected(Errorf("unexpected lvs size output {}: {}", Quote(t), n.error()));
    return *n;
  }
  // Returns the paths as LVM prints them, which may differ from the declared spelling; vgPVDrift
  // makes both sides canonical.
  Result<std::vector<std::string>> GetVGPVs(const Context& ctx, const std::string& vg) override {
    auto out = output(ctx, "vgs", {"--noheadings", "-o", "pv_name", vg});
    if (!out) return Unexpected(out.error());
    std::vector<std::string> pvs;
    std::string_view rest = *out;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      if (!line.empty()) pvs.emplace_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return pvs;
  }
  Result<bool> HasLV(const Context& ctx, const std::string& vg, const std::string& lv) override {
    return has(ctx, "lvs", {"--noheadings", "-o", "lv_name", vg + "/" + lv});
  }
  Result<bool> HasPV(const Context& ctx, const std::string& device) override {
    return has(ctx, "pvs", {"--noheadings", "-o", "pv_name", device});
  }
  Result<bool> HasVG(const Context& ctx, const std::string& vg) override {
    return has(ctx, "vgs", {"--noheadings", "-o", "vg_name", vg});
  }
  Status ReduceVG(const Context& ctx, const std::string& vg,
                  const std::vector<std::string>& devices) override {
    return exec(ctx, "vgreduce", withFront(vg, devices));
  }
  Status RemoveLV(const Context& ctx, const std::string& vg, const std::string& lv) override {
    // The -y answers lvremove's confirmation, so the question whether the volume holds data has to
    // be settled before, in refuseDataLoss.
    return exec(ctx, "lvremove", {"-y", vg + "/" + lv});
  }
  Status RemovePV(const Context& ctx, const std::string& device) override {
    return exec(ctx, "pvremove", {device});
  }
  Status RemoveVG(const Context& ctx, const std::string& vg) override {
    // With -y vgremove also takes the logical volumes still in the group without asking, which is
    // why Apply looks for them first.
    return exec(ctx, "vgremove", {"-y", vg});
  }
  Result<std::string> LVPath(const Context& ctx, const std::string& vg,
                             const std::string& lv) override {
    auto out = output(ctx, "lvs", {"--noheadings", "-o", "lv_path", vg + "/" + lv});
    if (!out) return Unexpected(out.error());
    std::string_view path = TrimSpace(*out);
    // Falls back on the usual device name, `/dev/data/app` for volume `app` in group `data`.
    if (path.empty()) return "/dev/" + vg + "/" + lv;
    return std::string(path);
  }
  Result<bool> LVOpen(const Context& ctx, const std::string& vg, const std::string& lv) override {
    auto out = output(ctx, "lvs", {"--noheadings", "-o", "lv_attr", vg + "/" + lv});
    if (!out) return Unexpected(out.error());
    std::string_view attr = TrimSpace(*out);
    // The sixth character of lv_attr is the open flag: `-wi-ao----` has `o` at index 5, while
    // `-wi-a-----` is not open. An answer too short to hold it is an error and is not taken as
    // closed.
    if (attr.size() < 6) return Unexpected(Errorf("unexpected lvs lv_attr output {}", Quote(attr)));
    return attr[5] == 'o';
  }
  Result<std::vector<std::string>> ListLVs(const Context& ctx, const std::string& vg) override {
    auto out = output(ctx, "lvs", {"--noheadings", "-o", "lv_name", vg});
    if (!out) return Unexpected(out.error());
    return listedNames(*out);
  }
  Result<std::vector<std::string>> PVLVs(const Context& ctx, const std::string& device) override {
    // With --segments there is one line per stretch of the device: a volume in two pieces appears
    // twice and free space gives a blank name. listedNames drops both, so lines `app`, blank,
    // `app`, `db` become [app, db].
    auto out = output(ctx, "pvs", {"--noheadings", "--segments", "-o", "lv_name", device});
    if (!out) return Unexpected(out.error());
    return listedNames(*out);
  }
  Result<std::string> Signature(const Context& ctx, const std::string& device) override {
    // An error and not an empty answer, because dataHeld takes an empty answer to mean that the
    // volume holds nothing.
    if (blkid.empty()) return Unexpected(Error("blkid not found on PATH"));
    // -p probes the device itself and bypasses blkid's cache, which could still describe earlier
    // contents.
    auto out = run(ctx, blkid, {"-p", "-o", "value", "-s", "TYPE", device});
    if (out) return std::string(TrimSpace(*out));
    // blkid's exit status 2: no signature at all.
    if (out.error().message().find("exit 2:") != std::string::npos) return std::string();
    return Unexpected(out.error());
  }
  Result<std::string> MountPoint(const Context& ctx, const std::string& device) override {
    auto text = ReadFile(mounts);
    if (!text) {
      if (IsNotExist(text.error())) return std::string();
      return Unexpected(text.error());
    }
    // The mount table may say `/dev/mapper/data-app` where LVM says `/dev/data/app`. Both are
    // usually links to one device node, so both sides are resolved before they are compared.
    const std::string want = Canonicalize(ctx, device);
    for (const auto& line : listedNames(*text)) {
      const size_t sp = line.find(' ');
      // Entries such as proc or tmpfs have no device path in their first field and cannot match.
      if (sp == std::string::npos || line[0] != '/') continue;
      const size_t end = line.find(' ', sp + 1);
      if (Canonicalize(ctx, line.substr(0, sp)) == want) {
        // The second field is the mount point. In `/dev/mapper/data-app /srv xfs rw 0 0` sp is 20
        // and end is 25, so 4 characters are taken: `/srv`.
        return line.substr(sp + 1, end == std::string::npos ? end : end - sp - 1);
      }
    }
    return std::string();
  }

 private:
  // vgcreate, vgextend and vgreduce expect the group's name ahead of the devices: `data` with
  // [/dev/sdb] becomes [data, /dev/sdb].
  static std::vector<std::string> withFront(const std::string& first,
                                            const std::vector<std::string>& rest) {
    std::vector<std::string> out{first};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // A tool not in the map and one with an empty path give the same error, which names the tool.
  Result<std::string> bin(std::string_view name) const {
    auto it = bins.find(name);
    if (it == bins.end() || it->second.empty()) {
      return Unexpected(Errorf("{} ({} missing)", kErrLVMToolNotFound, name));
    }
    return it->second;
  }
  Result<std::string> output(const Context& ctx, std::string_view tool,
                             const std::vector<std::string>& args) {
    auto path = bin(tool);
    if (!path) return Unexpected(path.error());
    return run(ctx, *path, args);
  }
  Status exec(const Context& ctx, std::string_view tool, const std::vector<std::string>& args) {
    auto out = output(ctx, tool, args);
    if (!out) return Unexpected(out.error());
    return Ok();
  }
  // Any failure of the listing means "not there"; only a missing tool is an
  // error.
  Result<bool> has(const Context& ctx, std::string_view tool,
                   const std::vector<std::string>& args) {
    auto path = bin(tool);
    if (!path) return Unexpected(path.error());
    auto out = run(ctx, *path, args);
    if (!out) return false;
    return !TrimSpace(*out).empty();
  }
};

}  // namespace

std::string_view ToString(Op op) {
  switch (op) {
    case Op::kPV: return "pv";
    case Op::kVG: return "vg";
    case Op::kLV: return "lv";
    default: return "unknown";
  }
}

// Units are powers of two in either letter case: `10G` is 10 * 2^30 = 10737418240 bytes. Without a
// unit the number is in MiB, so `1024` is 1024 * 2^20 = 1073741824 bytes.
Result<uint64_t> sizeToBytes(std::string_view size) {
  if (size.empty()) return Unexpected(Error("empty size"));
  uint64_t unit = uint64_t{1} << 20;
  std::string_view digits = size;
  switch (size.back()) {
    case 'K': case 'k': unit = uint64_t{1} << 10; break;
    case 'M': case 'm': unit = uint64_t{1} << 20; break;
    case 'G': case 'g': unit = uint64_t{1} << 30; break;
    case 'T': case 't': unit = uint64_t{1} << 40; break;
    case 'P': case 'p': unit = uint64_t{1} << 50; break;
    // Zero marks that there is no unit letter to cut off; the real unit is set just below.
    default: unit = 0; break;
  }
  if (unit != 0) {
    digits.remove_suffix(1);
  } else {
    // MiB is also what lvcreate and lvextend assume for a bare -L number, and they get the size as
    // written. Another unit here would make lvSizeDrift compare against a different size from the
    // one LVM applies.
    unit = uint64_t{1} << 20;
  }
  // Tested apart from ParseUint, so that bare decimal digits are required whatever else that
  // parser may accept.
  bool plain = !digits.empty();
  for (char c : digits) plain = plain && isDigit(c);
  auto n = ParseUint(digits, 10, 64);
  if (!n) return Unexpected(Errorf("invalid size {}: {}", Quote(size), n.error()));
  if (!plain) return Unexpected(Errorf("invalid size {}: not a decimal number", Quote(size)));
  uint64_t bytes = 0;
  // `16383P` still fits. `16384P` is 2^14 * 2^50 = 2^64, one more than the type can hold, and
  // would otherwise wrap to 0.
  if (__builtin_mul_overflow(*n, unit, &bytes)) {
    return Unexpected(Errorf("invalid size {}: more than 2^64-1 bytes", Quote(size)));
  }
  return bytes;
}

// Decides which object is meant, reads the keys that belong to it and refuses the others. Values
// are left for validate to judge, apart from their types and blank elements in `pvs`.
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Label = decl->Name;
  p.State = decl->State;
  // The presence of a key counts, not its value: an `lv` key with an empty string still selects a
  // logical volume and is then refused by validate.
  const bool hasPV = in.Find("pv") != nullptr, hasVG = in.Find("vg") != nullptr,
             hasLV = in.Find("lv") != nullptr;
  // `lv` is tested first because `vg` beside it only names the parent. With `vg` first, each
  // logical volume declaration would be taken for one about the whole group.
  if (hasLV) {
    if (hasPV) return Unexpected(Error("lv and pv are mutually exclusive"));
    if (!hasVG) return Unexpected(Error("lv requires vg (the parent volume group)"));
    p.Op = Op::kLV;
  } else if (hasVG) {
    if (hasPV) return Unexpected(Error("vg and pv are mutually exclusive"));
    p.Op = Op::kVG;
  } else if (hasPV) {
    p.Op = Op::kPV;
  } else {
    return Unexpected(Error("exactly one of pv / vg / lv must be set"));
  }
  in.Bool("force", &p.Force);
  if (!in.ok()) return Unexpected(in.error());
  auto trim = [](std::string& s) { s = std::string(TrimSpace(s)); };
  switch (p.Op) {
    case Op::kPV:
      in.String("pv", &p.Device);
      if (!in.ok()) return Unexpected(in.error());
      trim(p.Device);
      // These are refused by presence, so even `resize_fs: false` is an error on a physical
      // volume.
      for (auto k : {"pvs", "size", "extents", "resize_fs"}) {
        if (in.Find(k) != nullptr) {
          return Unexpected(
              Error("pv takes no auxiliary params (pvs/size/extents/resize_fs are for vg/lv)"));
        }
      }
      break;
    case Op::kVG: {
      in.String("vg", &p.VGName);
      if (!in.ok()) return Unexpected(in.error());
      trim(p.VGName);
      for (auto k : {"size", "extents", "resize_fs"}) {
        if (in.Find(k) != nullptr) {
          return Unexpected(Error("size / extents / resize_fs are only valid with lv"));
        }
      }
      // Read element by element so that the error can say which one is wrong, counting from 0:
      // [/dev/sdb, 5] fails at element 1.
      if (const Dynamic* v = in.Find("pvs")) {
        if (!v->IsList()) {
          return Unexpected(Errorf("pvs: expected a list of strings, got {}", v->TypeName()));
        }
        const auto& list = v->AsList();
        for (size_t i = 0; i < list.size(); ++i) {
          if (!list[i].IsString()) {
            return Unexpected(
                Errorf("pvs: element {}: expected string, got {}", i, list[i].TypeName()));
          }
          std::string_view t = TrimSpace(list[i].AsString());
          if (t.empty()) return Unexpected(Errorf("pvs: element {}: empty", i));
          p.VGPVs.emplace_back(t);
        }
      }
      break;
    }
    case Op::kLV:
      in.String("lv", &p.LVName).String("vg", &p.VGName);
      if (!in.ok()) return Unexpected(in.error());
      if (in.Find("pvs") != nullptr) {
        return Unexpected(Error("pvs is only valid with vg (a VG op), not lv"));
      }
      in.String("size", &p.Size).String("extents", &p.Extents).Bool("resize_fs", &p.ResizeFS);
      if (!in.ok()) return Unexpected(in.error());
      // Trimmed before validate runs, so a size with stray blanks around `10G` is accepted and
      // reaches lvcreate as `10G`.
      trim(p.LVName);
      trim(p.VGName);
      trim(p.Size);
      trim(p.Extents);
      break;
    case Op::kNone: break;
  }
  return p;
}

// Checks the values, mostly those that end up on a command line. `present` needs all that creation
// takes, while `absent` needs just what identifies the object.
Status validate(const params& p) {
  if (p.State != "present" && p.State != "absent") {
    return Unexpected(Errorf("invalid state {}", Quote(p.State)));
  }
  const bool present = p.State == "present";
  switch (p.Op) {
    case Op::kPV:
      if (p.Device.empty()) return Unexpected(Error("pv: empty device path"));
      if (!disk::validDevicePath(p.Device)) {
        return Unexpected(Errorf("pv: {} is not a /dev/ path or contains invalid characters",
                                 Quote(p.Device)));
      }
      return Ok();
    case Op::kVG:
      if (p.VGName.empty()) return Unexpected(Error("vg: empty name"));
      if (!validName(p.VGName)) return Unexpected(Errorf("vg: invalid name {}", Quote(p.VGName)));
      // validName allows a leading dash, and the LVM tools receive this name as a bare argument,
      // where `-y` would be read as an option.
      if (auto st = host::RefuseOptionLike("vg name", p.VGName); !st) return st;
      // Removal needs only the group's name, so `pvs` is neither required nor checked for
      // `absent`.
      if (!present) return Ok();
      if (p.VGPVs.empty()) return Unexpected(Error("vg: present requires pvs (at least one device)"));
      for (const auto& d : p.VGPVs) {
        if (!disk::validDevicePath(d)) {
          return Unexpected(
              Errorf("pvs: {} is not a /dev/ path or contains invalid characters", Quote(d)));
        }
      }
      return Ok();
    case Op::kLV:
      if (p.LVName.empty()) return Unexpected(Error("lv: empty name"));
      if (!validName(p.LVName)) return Unexpected(Errorf("lv: invalid name {}", Quote(p.LVName)));
      if (p.VGName.empty()) return Unexpected(Error("vg: empty parent name"));
      if (!validName(p.VGName)) {
        return Unexpected(Errorf("vg: invalid parent name {}", Quote(p.VGName)));
      }
      // The VG's name leads the "vg/lv" argument of the LV tools.
      if (auto st = host::RefuseOptionLike("vg name", p.VGName); !st) return st;
      if (!present) return Ok();
      // Together with the next test this leaves exactly one of the two set, which create and
      // lvSizeDrift rely on when they choose by whether Size is empty.
      if (p.Size.empty() && p.Extents.empty()) {
        return Unexpected(Error("lv present requires exactly one of size / extents"));
      }
      if (!p.Size.empty() && !p.Extents.empty()) {
        return Unexpected(Error("lv: size and extents are mutually exclusive"));
      }
      if (!p.Size.empty()) {
        if (!validSize(p.Size)) {
          return Unexpected(Errorf("size: {} is not a valid LVM size (e.g. 10G, 500M, 1T, 1024)",
                                   Quote(p.Size)));
        }
        // The digits are unbounded: a size past 64 bits is refused here
        // rather than wrapped into a small one.
        if (auto b = sizeToBytes(p.Size); !b) {
          return Unexpected(Errorf("size: {} is too large (more than 2^64-1 bytes)", Quote(p.Size)));
        }
      }
      if (!p.Extents.empty() && !validExtents(p.Extents)) {
        return Unexpected(Errorf(
            "extents: {} is not a valid LVM extent spec (e.g. 50%FREE, 100%VG)", Quote(p.Extents)));
      }
      return Ok();
    case Op::kNone: break;
  }
  return Unexpected(Error("exactly one of pv / vg / lv must be set"));
}

namespace {

// The object's name in diffs and errors: `PV /dev/sdb`, `VG data` or `LV data/app`.
std::string locator(const params& p) {
  switch (p.Op) {
    case Op::kPV: return "PV " + p.Device;
    case Op::kVG: return "VG " + p.VGName;
    case Op::kLV: return "LV " + p.VGName + "/" + p.LVName;
    default: return "<unknown>";
  }
}

Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

// Passes a provider error on instead of reading it as absence, so a missing tool does not lead
// Apply to create something.
Result<bool> has(const Context& ctx, Provider& pr, const params& p) {
  switch (p.Op) {
    case Op::kPV: return pr.HasPV(ctx, p.Device);
    case Op::kVG: return pr.HasVG(ctx, p.VGName);
    case Op::kLV: return pr.HasLV(ctx, p.VGName, p.LVName);
    default: return Unexpected(Error("exactly one of pv / vg / lv must be set"));
  }
}

Status create(const Context& ctx, Provider& pr, const params& p) {
  switch (p.Op) {
    case Op::kPV: return pr.CreatePV(ctx, p.Device);
    case Op::kVG: return pr.CreateVG(ctx, p.VGName, p.VGPVs);
    case Op::kLV:
      // validate has ruled this out already; the guard keeps lvcreate from being run with an empty
      // -l.
      if (p.Size.empty() && p.Extents.empty()) {
        return Unexpected(Error("internal: CreateLV called with neither size nor extents"));
      }
      return pr.CreateLV(ctx, p.VGName, p.LVName, p.Size, p.Size.empty() ? p.Extents : "");
    default: return Unexpected(Error("exactly one of pv / vg / lv must be set"));
  }
}

// What an LV, or a VG or PV, still holds that its removal would destroy: one
// text per finding ("/dev/data/app holds a xfs file system", "it is open",
// "it still holds logical volumes [app]"). A question the host cannot
// answer is a finding too, so nothing is removed on a guess.
std::vector<std::string> dataHeld(const Context& ctx, Provider& pr, const params& p) {
  std::vector<std::string> found;
  // Shared by the physical volume and volume group cases, which differ only in how the logical
  // volumes are listed.
  auto holdsLVs = [&found](const Result<std::vector<std::string>>& lvs) {
    if (!lvs) {
      found.push_back(fmt::format("its logical volumes cannot be listed ({})", lvs.error()));
    } else if (!lvs->empty()) {
      found.push_back("it still holds logical volumes " + listText(*lvs));
    }
  };
  switch (p.Op) {
    case Op::kPV: holdsLVs(pr.PVLVs(ctx, p.Device)); break;
    case Op::kVG: holdsLVs(pr.ListLVs(ctx, p.VGName)); break;
    case Op::kLV: {
      auto dev = pr.LVPath(ctx, p.VGName, p.LVName);
      if (!dev) {
        found.push_back(fmt::format("its device cannot be found ({})", dev.error()));
        // Without a device path neither blkid nor the mount table can be asked, and this finding
        // is enough to stop the removal.
        break;
      }
      // All three questions are asked whatever the earlier answers, so the refusal can name each
      // reason at once: a mounted volume normally shows a file system, an open device and a mount
      // point.
      if (auto sig = pr.Signature(ctx, *dev); !sig) {
        found.push_back(fmt::format("{} cannot be probed for a file system ({})", *dev, sig.error()));
      } else if (!sig->empty()) {
        // Whatever type blkid reports counts, so swap space or an encrypted container is a finding
        // as well.
        found.push_back(fmt::format("{} holds a {} file system", *dev, *sig));
      }
      if (auto open = pr.LVOpen(ctx, p.VGName, p.LVName); !open) {
        found.push_back(fmt::format("whether it is open cannot be told ({})", open.error()));
      } else if (*open) {
        found.push_back("it is open");
      }
      if (auto at = pr.MountPoint(ctx, *dev); !at) {
        found.push_back(fmt::format("whether it is mounted cannot be told ({})", at.error()));
      } else if (!at->empty()) {
        found.push_back(fmt::format("it is mounted at {}", *at));
      }
      break;
    }
    case Op::kNone: break;
  }
  return found;
}

Status refuseDataLoss(const Context& ctx, Provider& pr, const params& p) {
  // `force` skips the questions altogether, so a forced removal does not depend on blkid or the
  // mount table.
  if (p.Force) return Ok();
  auto found = dataHeld(ctx, pr, p);
  if (found.empty()) return Ok();
  std::string text;
  // Findings are joined with commas, as in `/dev/data/app holds a xfs file system, it is open`.
  for (const auto& f : found) text += (text.empty() ? "" : ", ") + f;
  return Unexpected(Errorf(
      "{}; removing it would destroy data; set `force: true` to proceed", text));
}

// Looks at nothing the object holds; a caller must have passed refuseDataLoss first.
Status remove(const Context& ctx, Provider& pr, const params& p) {
  switch (p.Op) {
    case Op::kPV: return pr.RemovePV(ctx, p.Device);
    case Op::kVG: return pr.RemoveVG(ctx, p.VGName);
    case Op::kLV: return pr.RemoveLV(ctx, p.VGName, p.LVName);
    default: return Unexpected(Error("exactly one of pv / vg / lv must be set"));
  }
}

// A device path as declared or listed, with its resolved form. `canon` is what gets compared;
// `orig` is what is shown and handed to the tools.
struct pvRef {
  std::string orig;
  std::string canon;
};

std::vector<pvRef> canonRefs(const Context& ctx, Provider& pr,
                             const std::vector<std::string>& paths) {
  std::vector<pvRef> out;
  for (const auto& p : paths) out.push_back({p, pr.Canonicalize(ctx, p)});
  return out;
}

// The difference between an existing object and its declaration. `add` and `remove` are filled for
// a volume group only, and `text` is the diff that both Check and Apply report.
struct Drift {
  bool drift = false;
  std::string text;
  std::vector<std::string> add, remove;
};

// Each reference of `from` whose canonical form `against` lacks, by its own
// path, once per canonical form.
std::vector<std::string> missingFrom(const std::vector<pvRef>& from,
                                     const std::vector<pvRef>& against) {
  std::vector<std::string> out, seen;
  for (const auto& r : from) {
    bool there = false;
    for (const auto& a : against) there = there || a.canon == r.canon;
    if (there) continue;
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == r.canon;
    if (dup) continue;
    seen.push_back(r.canon);
    out.push_back(r.orig);
  }
  return out;
}

// Compares the declared devices with the live ones as sets, so neither order nor spelling matters.
Result<Drift> vgPVDrift(const Context& ctx, Provider& pr, const params& p) {
  Drift d;
  // With nothing declared there is nothing to reconcile; going on would put each live device into
  // `remove`.
  if (p.VGPVs.empty()) return d;
  auto live = pr.GetVGPVs(ctx, p.VGName);
  if (!live) return Unexpected(live.error());
  auto declared = canonRefs(ctx, pr, p.VGPVs);
  auto listed = canonRefs(ctx, pr, *live);
  // Declared [/dev/sdb, /dev/sdc] against live [/dev/sdb, /dev/sdd] gives add [/dev/sdc] and
  // remove [/dev/sdd].
  d.add = missingFrom(declared, listed);
  d.remove = missingFrom(listed, declared);
  if (d.add.empty() && d.remove.empty()) return d;
  d.drift = true;
  d.text = fmt::format("VG {} PV set: add {}, remove {}", p.VGName, listText(d.add),
                       listText(d.remove));
  return d;
}

// Only a volume declared by `size` can drift. One declared by `extents` is left alone once it
// exists, since its share was worked out at creation.
Result<Drift> lvSizeDrift(const Context& ctx, Provider& pr, const params& p) {
  Drift d;
  if (p.Size.empty()) return d;
  auto want = sizeToBytes(p.Size);
  if (!want) return Unexpected(want.error());
  auto cur = pr.GetLVSize(ctx, p.VGName, p.LVName);
  if (!cur) return Unexpected(cur.error());
  // The size is a minimum. For `10G`, 10737418240 bytes, a volume of 8589934592 bytes drifts and
  // one of 12884901888 matches. An exact comparison would also fail on volumes that LVM rounded up
  // to whole extents.
  if (*cur >= *want) return d;
  d.drift = true;
  d.text = fmt::format("LV {}/{}: {} → at least {} bytes (grow to {})", p.VGName, p.LVName, *cur,
                       *want, p.Size);
  return d;
}

// A physical volume has nothing to reconcile, so its existence alone is a match.
Result<Drift> existingDrift(const Context& ctx, Provider& pr, const params& p) {
  if (p.Op == Op::kVG) return vgPVDrift(ctx, pr, p);
  if (p.Op == Op::kLV) return lvSizeDrift(ctx, pr, p);
  return Drift{};
}

}  // namespace

// Asks the provider questions only and changes nothing.
Result<std::optional<ModuleCheckResult>> LvmModule::Check(const Context& ctx,
                                                          const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  auto exists = has(ctx, *provider_, *p);
  if (!exists) return Unexpected(exists.error());
  ModuleCheckResult r;
  if (p->State == "absent") {
    r.Matches = !*exists;
    if (*exists) r.Diff = locator(*p) + " present; want absent";
    return std::optional<ModuleCheckResult>(r);
  }
  if (!*exists) {
    r.Diff = locator(*p) + " not present → create";
    return std::optional<ModuleCheckResult>(r);
  }
  // Reached only for an object that exists: asking for the devices of a missing group or the size
  // of a missing volume would end in an error instead of a diff.
  auto d = existingDrift(ctx, *provider_, *p);
  if (!d) return Unexpected(d.error());
  r.Matches = !d->drift;
  r.Diff = d->text;
  return std::optional<ModuleCheckResult>(r);
}

ApplyReply LvmModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsed(decl);
  // A declaration that cannot be used yields no result at all, whereas a failure from here on
  // carries one with the time spent.
  if (!p) return {std::nullopt, p.error()};
  auto fail = [&](Error err) -> ApplyReply {
    StateResult f;
    f.Duration = Time::Now() - started;
    return {f, std::move(err)};
  };
  auto result = [&](bool changed, std::string diff, std::string_view comment) -> ApplyReply {
    StateResult r;
    r.Success = true;
    r.Changed = changed;
    r.Diff = std::move(diff);
    r.Comment = std::string(comment);
    r.Duration = Time::Now() - started;
    return {r, {}};
  };
  Provider& pr = *provider_;
  // Asked again and not taken from an earlier Check, as the host may have changed in between.
  auto exists = has(ctx, pr, *p);
  if (!exists) return fail(exists.error());
  const std::string loc = locator(*p);
  if (p->State == "absent") {
    if (!*exists) return result(false, "", skel::kConverged);
    // Must come before remove, whose commands answer LVM's own confirmations with -y.
    if (auto st = refuseDataLoss(ctx, pr, *p); !st) {
      return fail(Errorf("remove {}: {}", loc, st.error()));
    }
    if (auto st = remove(ctx, pr, *p); !st) return fail(Errorf("remove {}: {}", loc, st.error()));
    return result(true, "removed " + loc, skel::kApplied);
  }
  if (!*exists) {
    if (auto st = create(ctx, pr, *p); !st) return fail(Errorf("create {}: {}", loc, st.error()));
    // Returns without a drift check, since creation has just used the declared devices or size.
    return result(true, "created " + loc, skel::kApplied);
  }
  if (p->Op == Op::kVG) {
    auto d = vgPVDrift(ctx, pr, *p);
    if (!d) return fail(d.error());
    if (d->drift) {
      // Extending comes before reducing because vgreduce cannot take the last device out of a
      // group: moving from [/dev/sdb] to [/dev/sdc] works only once /dev/sdc is in. If the
      // reduction fails, the added devices stay, and the next run computes what is left to do.
      if (!d->add.empty()) {
        if (auto st = pr.ExtendVG(ctx, p->VGName, d->add); !st) {
          return fail(Errorf("extend {}: {}", loc, st.error()));
        }
      }
      if (!d->remove.empty()) {
        if (auto st = pr.ReduceVG(ctx, p->VGName, d->remove); !st) {
          return fail(Errorf("reduce {}: {}", loc, st.error()));
        }
      }
      return result(true, d->text, "reconciled");
    }
  } else if (p->Op == Op::kLV) {
    auto d = lvSizeDrift(ctx, pr, *p);
    if (!d) return fail(d.error());
    if (d->drift) {
      if (auto st = pr.ExtendLV(ctx, p->VGName, p->LVName, p->Size, p->ResizeFS); !st) {
        return fail(Errorf("resize {}: {}", loc, st.error()));
      }
      return result(true, d->text, "resized");
    }
  }
  // Reached by a physical volume that exists, and by a group or volume without drift.
  return result(false, "", skel::kConverged);
}

// Takes its verdict from Check, so the two agree on what counts as a match.
Result<bool> LvmModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

Status LvmModule::Validate(const Declaration& decl) const {
  // Runs the parser and the value checks alone, without a provider, so it works on a host that
  // lacks the LVM tools.
  return skel::ParsedStatus(parseParams(&decl), validate);
}

statemgmt::DriftSeverity LvmModule::DriftSeverity(const Declaration& decl,
                                                  const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

// Describes behaviour that is coded elsewhere: the grow-only size in lvSizeDrift, the refusals in
// dataHeld and the excluded key pairs in parseParams and validate. A change there needs one here.
ModuleDoc LvmModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages one LVM object per declaration — a Physical Volume (`pv`), a Volume Group (`vg`), "
      "or a Logical Volume (`lv`). Idempotent: re-applying an unchanged declaration reports no "
      "change, and a size-based LV or a VG's PV set is reconciled in place.";
  d.Category = std::string(skel::kCategoryStorage);
  d.States = {
      {"present",
       "The object exists; an existing size-based LV below its declared size is grown, and an "
       "existing VG whose live PV set differs from `pvs` is extended or reduced."},
      {"absent",
       "The object does not exist; an existing PV, VG or LV is removed. Without `force: true` an "
       "LV that holds a file system (blkid) or is open or mounted, and a VG or PV that still "
       "holds LVs, is refused with an error naming what was found."},
  };
  d.Params = {
      {"pv", "string", false, "", "Device path for a PV operation; excludes `vg` and `lv`."},
      {"vg", "string", false, "",
       "VG name; alone it is a VG operation, with `lv` it names the LV's parent VG."},
      {"pvs", "list", false, "",
       "Member device paths of a VG, reconciled on an existing VG. VG operations only; required "
       "for a VG in state `present`."},
      {"lv", "string", false, "", "LV name for an LV operation; requires `vg`."},
      {"size", "string", false, "",
       "LV size (for example 10G, 500M, 1T; no unit means MiB); grow-only, \"at least\"; excludes "
       "`extents`."},
      {"extents", "string", false, "",
       "LV size as a percentage (for example 100%FREE, 50%VG); create-only; excludes `size`."},
      {"resize_fs", "bool", false, "false",
       "Pass `--resizefs` to `lvextend` so that the contained filesystem grows with a size-based "
       "LV."},
      {"force", "bool", false, "false",
       "State `absent`: remove the object even when it still holds data (a file system, an open "
       "or mounted LV, LVs in a VG or on a PV). No force option is passed to LVM itself."},
  };
  d.Examples = {
      {"Build a stack: PV, then VG, then LV",
       "The `require` requisites order each object after its dependency.",
       "lvm:\n  pv-sdb:\n    state: present\n    pv: /dev/sdb\n  data:\n    state: present\n"
       "    vg: data\n    pvs: [/dev/sdb]\n    require: [{lvm: pv-sdb}]\n"
       "  app:\n    state: present\n"
       "    vg: data\n    lv: app\n    size: 10G\n    require: [{lvm: data}]\n"},
      {"Grow a logical volume and its filesystem", "The LV and its filesystem grow to 20G.",
       "lvm:\n  app:\n    state: present\n    vg: data\n    lv: app\n    size: 20G\n"
       "    resize_fs: true\n"},
      {"Consume all free space, and remove an old PV",
       "An LV takes the VG's free space; a retired PV goes.",
       "lvm:\n  scratch:\n    state: present\n    vg: data\n    lv: scratch\n"
       "    extents: 100%FREE\n  old-pv:\n    state: absent\n    pv: /dev/sdd\n"},
  };
  d.Notes = {
      "Linux only: the LVM command-line tools must be on the search path.",
      "Exactly one of `pv`, `vg`, `lv` per declaration; the operation follows from which one.",
      "A VG in state present requires `pvs` (at least one device); its live PV set is reconciled "
      "(added with `vgextend`, removed with `vgreduce`).",
      "`size` and `extents` are mutually exclusive on an LV; `size` is grow-only and never "
      "shrinks; `extents` LVs are create-only.",
      "Drift severity is high because LVM objects carry data. No force option is ever passed to "
      "LVM, and `absent` refuses to remove an LV holding a file system or in use, or a VG or PV "
      "still holding LVs, unless the declaration sets `force: true`.",
      "Out of scope and planned: LV shrinking, extents-based resizing, thin, cache and snapshot "
      "volumes, RAID, PV metadata, allocation policy.",
      "The `disk` module creates a filesystem on the resulting device.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  auto p = std::make_shared<linuxProvider>();
  // Tools are looked up once, here. One that is not found leaves an empty path, which turns into
  // an error when it is first needed, so building the module does not fail on a host without LVM.
  for (auto t : kLvmTools) p->bins[std::string(t)] = skel::FindTool(*h, t);
  p->blkid = skel::FindTool(*h, "blkid");
  p->mounts = h->Path("/proc/mounts");
  // The lambda holds its own reference to the host, which therefore lives as long as the provider.
  p->run = [h](const Context& ctx, const std::string& program,
               const std::vector<std::string>& args) -> Result<std::string> {
    return host::RunCommand(ctx, *h, host::Command{.program = program, .args = args});
  };
  return p;
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<LvmModule>(defaultProvider(std::move(h)));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::lvm
