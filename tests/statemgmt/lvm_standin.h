#pragma once

// Stateful stand-ins of the twelve LVM tools and of blkid: one shell script
// under every tool name keeps the PVs, the VGs with their members and the
// LVs with their sizes in a state directory, answers the listing forms the
// lvm module asks for, and appends each call ("vgextend data /dev/sdc") to a
// log. A tool named in Fail() exits 5 after logging its call. An LV's device
// is /dev/<vg>/<lv> unless SetLVPath names another; blkid finds what
// SetSignature put on a device, and nothing (exit 2) elsewhere.

#include <filesystem>
#include <string>
#include <vector>

#include "statemgmt/host_testing.h"

namespace qmhub::statemgmt::testing {

class LvmStandins {
 public:
  explicit LvmStandins(StandinTools& tools) : tools_(tools) {
    std::filesystem::create_directories(dir_ / "pv");
    std::filesystem::create_directories(dir_ / "vg");
    std::filesystem::create_directories(dir_ / "lv");
    std::filesystem::create_directories(dir_ / "fail");
    for (const char* d : {"lvpath", "open", "sig", "pvlv"}) std::filesystem::create_directories(dir_ / d);
    WriteAll(dir_ / "log", "");
    const std::string script =
        "#!/bin/sh\n"
        "s='" + dir_.path() + "'\n"
        "t=$(/usr/bin/basename \"$0\")\n"
        "echo \"$t $*\" >> \"$s/log\"\n"
        "[ -e \"$s/fail/$t\" ] && { echo \"$t: scripted failure\" >&2; exit 5; }\n"
        "enc() { printf %s \"$1\" | /usr/bin/tr / _; }\n"
        "last() { for a in \"$@\"; do l=$a; done; printf %s \"$l\"; }\n"
        "bytes() { case $1 in *G) echo $(( ${1%G} * 1073741824 ));; *M) echo $(( ${1%M} * 1048576 ));;"
        " *) echo $(( $1 * 1048576 ));; esac; }\n"
        "case $t in\n"
        "pvs) d=$(last \"$@\"); [ -e \"$s/pv/$(enc \"$d\")\" ] || { echo \"Failed to find physical volume $d\" >&2; exit 5; }\n"
        "  case \"$*\" in *--segments*) echo '  '; if [ -e \"$s/pvlv/$(enc \"$d\")\" ]; then /bin/sed 's/^/  /' \"$s/pvlv/$(enc \"$d\")\"; fi;; *) echo \"  $d\";; esac;;\n"
        "blkid) d=$(last \"$@\"); f=\"$s/sig/$(enc \"$d\")\"; [ -e \"$f\" ] || exit 2; /bin/cat \"$f\";;\n"
        "pvcreate) : > \"$s/pv/$(enc \"$1\")\";;\n"
        "pvremove) /bin/rm -f \"$s/pv/$(enc \"$1\")\";;\n"
        "vgs) v=$(last \"$@\"); [ -e \"$s/vg/$v\" ] || { echo \"Volume group $v not found\" >&2; exit 5; }\n"
        "  if [ \"$3\" = pv_name ]; then /bin/sed 's/^/  /' \"$s/vg/$v\"; else echo \"  $v\"; fi;;\n"
        "vgcreate) v=$1; shift; : > \"$s/vg/$v\"; for d in \"$@\"; do echo \"$d\" >> \"$s/vg/$v\"; done;;\n"
        "vgextend) v=$1; shift; for d in \"$@\"; do echo \"$d\" >> \"$s/vg/$v\"; done;;\n"
        "vgreduce) v=$1; shift; for d in \"$@\"; do /bin/grep -vxF \"$d\" \"$s/vg/$v\" > \"$s/vg/.$v\"; /bin/mv \"$s/vg/.$v\" \"$s/vg/$v\"; done;;\n"
        "vgremove) /bin/rm -f \"$s/vg/$2\" \"$s/lv/$2_\"*;;\n"
        "lvs) l=$(last \"$@\")\n"
        "  case $l in */*) ;; *) [ -e \"$s/vg/$l\" ] || { echo \"Volume group $l not found\" >&2; exit 5; }\n"
        "    for f in \"$s/lv/${l}_\"*; do [ -e \"$f\" ] && echo \"  ${f##*/${l}_}\"; done; exit 0;; esac\n"
        "  e=$(enc \"$l\"); f=\"$s/lv/$e\"; [ -e \"$f\" ] || { echo \"Failed to find logical volume $l\" >&2; exit 5; }\n"
        "  case \"$*\" in *lv_size*) echo \"  $(/bin/cat \"$f\")\";;\n"
        "    *lv_path*) if [ -e \"$s/lvpath/$e\" ]; then echo \"  $(/bin/cat \"$s/lvpath/$e\")\"; else echo \"  /dev/$l\"; fi;;\n"
        "    *lv_attr*) if [ -e \"$s/open/$e\" ]; then echo '  -wi-ao----'; else echo '  -wi-a-----'; fi;;\n"
        "    *) echo \"  ${l#*/}\";; esac;;\n"
        "lvcreate) n=$3; if [ \"$4\" = -L ]; then b=$(bytes \"$5\"); else b=0; fi; echo $b > \"$s/lv/$6_$n\";;\n"
        "lvextend) b=$(bytes \"$2\"); echo $b > \"$s/lv/$(enc \"$(last \"$@\")\")\";;\n"
        "lvremove) /bin/rm -f \"$s/lv/$(enc \"$2\")\";;\n"
        "esac\n";
    for (const char* t : {"pvcreate", "pvremove", "pvs", "vgcreate", "vgremove", "vgextend",
                          "vgreduce", "vgs", "lvcreate", "lvremove", "lvextend", "lvs", "blkid"}) {
      tools_.AddScript(t, script);
    }
  }

  void SetVG(const std::string& vg, const std::vector<std::string>& members) {
    std::string text;
    for (const auto& m : members) text += m + "\n";
    WriteAll(dir_ / ("vg/" + vg), text);
  }
  std::vector<std::string> VG(const std::string& vg) const {
    std::vector<std::string> out;
    std::string text = ReadAll(dir_ / ("vg/" + vg));
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  void SetLV(const std::string& vg, const std::string& lv, const std::string& sizeText) {
    WriteAll(dir_ / ("lv/" + vg + "_" + lv), sizeText);
  }
  void AddPV(const std::string& device) { WriteAll(dir_ / ("pv/" + enc(device)), ""); }
  std::string Bin() const { return tools_.bin(); }
  void Fail(const std::string& tool) { WriteAll(dir_ / ("fail/" + tool), ""); }
  // The device LVM names for an LV.
  void SetLVPath(const std::string& vg, const std::string& lv, const std::string& device) {
    WriteAll(dir_ / ("lvpath/" + vg + "_" + lv), device);
  }
  void SetOpen(const std::string& vg, const std::string& lv) {
    WriteAll(dir_ / ("open/" + vg + "_" + lv), "");
  }
  // The signature blkid finds on a device ("xfs").
  void SetSignature(const std::string& device, const std::string& type) {
    WriteAll(dir_ / ("sig/" + enc(device)), type + "\n");
  }
  // The LVs with extents on a PV.
  void SetPVLVs(const std::string& device, const std::vector<std::string>& lvs) {
    std::string text;
    for (const auto& l : lvs) text += l + "\n";
    WriteAll(dir_ / ("pvlv/" + enc(device)), text);
  }
  // The calls so far, one "tool args" line each.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    std::string text = ReadAll(dir_ / "log");
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // The calls of the tools that change something.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (auto& l : Log()) {
      if (!l.starts_with("pvs ") && !l.starts_with("vgs ") && !l.starts_with("lvs ") &&
          !l.starts_with("blkid ")) {
        out.push_back(l);
      }
    }
    return out;
  }

 private:
  static std::string enc(std::string device) {
    for (auto& c : device) {
      if (c == '/') c = '_';
    }
    return device;
  }

  StandinTools& tools_;
  TempDir dir_;
};

}  // namespace qmhub::statemgmt::testing
