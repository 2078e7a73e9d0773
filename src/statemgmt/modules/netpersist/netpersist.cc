/*
 * Works out where the boot files of network devices live, and reads, compares, writes and removes
 * them there. Layout turns names into paths, the free functions handle one path or glob pattern at
 * a time, and NetdevPersist combines both for one virtual device. Its four operations branch on
 * Backend: netplan means a single file, networkd a .netdev file plus drop-ins for the interfaces
 * involved. Any other word, "auto" included, is an error there, so ResolveBackend has to come
 * first.
 */
#include "statemgmt/modules/netpersist/netpersist.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kit/files.h"
#include "kit/text.h"

namespace qmhub::statemgmt::netpersist {

Error UnsupportedBackend(std::string_view word) {
  return Errorf("unsupported persist backend {}", Quote(word));
}

bool ValidBackend(std::string_view word) {
  return word == kAuto || word == kNetplan || word == kNetworkd;
}

namespace {

// Trailing slashes are dropped because the fixed part starts with one: "/" and "" both give
// "/etc/netplan", and "/mnt/" gives "/mnt/etc/netplan".
std::string underRoot(std::string_view root, std::string_view fixed) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(fixed);
}

}  // namespace

Layout::Layout(const host::Host& h)
    : netplan_(h.Path(kNetplanDir)), networkd_(h.Path(kNetworkdDir)) {}

Layout::Layout(std::string_view root)
    : netplan_(underRoot(root, kNetplanDir)), networkd_(underRoot(root, kNetworkdDir)) {}

std::string Layout::NetplanPath(std::string_view iface) const {
  return netplan_ + "/90-qmhub-" + std::string(iface) + ".yaml";
}

// The kind is part of this name but not of NetdevPath: a bond called bond0 maps to
// 90-qmhub-bond-bond0.yaml here and to 10-qmhub-bond0.netdev there.
std::string Layout::NetplanDevicePath(std::string_view kind, std::string_view name) const {
  return netplan_ + "/90-qmhub-" + std::string(kind) + "-" + std::string(name) + ".yaml";
}

std::string Layout::NetplanRoutePath(std::string_view slug) const {
  return netplan_ + "/90-qmhub-route-" + std::string(slug) + ".yaml";
}

std::string Layout::NetworkPath(std::string_view iface) const {
  return networkd_ + "/10-qmhub-" + std::string(iface) + ".network";
}

std::string Layout::NetworkDropinPath(std::string_view iface, std::string_view slug) const {
  return networkd_ + "/10-qmhub-" + std::string(iface) + ".network.d/" + std::string(slug) +
         ".conf";
}

std::string Layout::NetdevPath(std::string_view name) const {
  return networkd_ + "/10-qmhub-" + std::string(name) + ".netdev";
}

std::string DetectBackend(const Layout& at) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as netplan, while a plain file of
  // that name does not.
  if (::stat(at.NetplanDir().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::string(kNetplan);
  }
  return std::string(kNetworkd);
}

std::string ResolveBackend(const Layout& at, std::string_view word) {
  if (word == kAuto) return DetectBackend(at);
  return std::string(word);
}

// ---- files ----

Result<FileText> Read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is turned into an absent one; a permission error, for instance, stays an
    // error. An existing empty file differs from a missing one through `present`.
    if (errno == ENOENT) return FileText{};
    return Unexpected(Errorf("read {}: {}", path, ErrnoText(errno)));
  }
  FileText out;
  out.present = true;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return Unexpected(Errorf("read {}: {}", path, ErrnoText(e)));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status Write(const std::string& path, std::string_view text) {
  host::ReplaceOptions o;
  // The suffix comes after the real extension, so a leftover temporary file does not end in .conf
  // and DropinGlob does not match it.
  o.temp_suffix = std::string(kTempSuffix);
  o.parent_mode = 0755;
  return host::ReplaceFile(path, text, 0644, o);
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Unexpected(Errorf("remove {}: {}", path, ErrnoText(errno)));
  }
  return Ok();
}

Status RemoveMatching(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  if (rc == GLOB_NOMATCH) {
    ::globfree(&g);
    return Ok();
  }
  if (rc != 0) {
    ::globfree(&g);
    return Unexpected(
        Errorf("glob {}: {}", pattern, rc == GLOB_NOSPACE ? "out of memory" : "read error"));
  }
  // The paths belong to the glob result, so they are copied out before it is freed. Removal stops
  // at the first failure and leaves the later matches in place for another call.
  std::vector<std::string> matches(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  ::globfree(&g);
  for (const auto& m : matches) {
    if (auto st = Remove(m); !st) return st;
  }
  return Ok();
}

namespace {

Result<bool> anyMatch(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  // Read before globfree, which releases the result.
  size_t n = g.gl_pathc;
  ::globfree(&g);
  if (rc == GLOB_NOMATCH) return false;
  if (rc != 0) {
    return Unexpected(
        Errorf("glob {}: {}", pattern, rc == GLOB_NOSPACE ? "out of memory" : "read error"));
  }
  return n > 0;
}

}  // namespace

Result<bool> FileDrift(const std::string& path, std::string_view want) {
  auto f = Read(path);
  if (!f) return Unexpected(f.error());
  // A missing file is drift even when the wanted text is empty. A failed read is passed on as an
  // error and not taken for drift.
  return !f->present || f->text != want;
}

// ---- bodies ----

std::string MinimalBase(std::string_view iface) {
  return std::string(kHeader) + "\n[Match]\nName=" + std::string(iface) + "\n";
}

std::string RenderNetdev(std::string_view name, std::string_view kind, std::string_view sections) {
  return std::string(kHeader) + "\n[NetDev]\nName=" + std::string(name) + "\nKind=" +
         std::string(kind) + "\n" + std::string(sections);
}

std::string RenderEnslave(std::string_view key, std::string_view name) {
  return std::string(kHeader) + "\n[Network]\n" + std::string(key) + "=" + std::string(name) +
         "\n";
}

// ---- virtual devices ----

std::string NetdevPersist::DropinSlug() const { return "qmhub-" + Kind + "-" + Name; }

// The star stands for the interface, so drop-ins are found without knowing the members. The slug
// is matched up to `.conf`, which keeps bond1 from also matching bond10.
std::string NetdevPersist::DropinGlob(const Layout& at) const {
  return at.NetworkdDir() + "/10-qmhub-*.network.d/" + DropinSlug() + ".conf";
}

Result<bool> NetdevPersist::PresentDrift(const Layout& at) const {
  if (Backend == kNetplan) return FileDrift(at.NetplanDevicePath(Kind, Name), NetplanBody);
  if (Backend != kNetworkd) return Unexpected(UnsupportedBackend(Backend));
  auto d = FileDrift(at.NetdevPath(Name), NetdevBody);
  // Returns d itself, which at this point is either the error or true; later files are not looked
  // at.
  if (!d || *d) return d;
  for (const auto& e : Enslaves) {
    d = FileDrift(at.NetworkDropinPath(e.Iface, DropinSlug()), e.Body);
    if (!d || *d) return d;
    auto base = Read(at.NetworkPath(e.Iface));
    if (!base) return Unexpected(base.error());
    // Only the presence of the member's .network file counts. Write leaves an existing one alone,
    // so comparing its text would report drift that Write could not clear.
    if (!base->present) return true;
  }
  return false;
}

Status NetdevPersist::Write(const Layout& at) const {
  if (Backend == kNetplan) return netpersist::Write(at.NetplanDevicePath(Kind, Name), NetplanBody);
  if (Backend != kNetworkd) return Unexpected(UnsupportedBackend(Backend));
  // The namespace is needed because the member Write hides the free function. The files are
  // written one after another with no rollback; after a failure, calling again goes through all of
  // them afresh.
  if (auto st = netpersist::Write(at.NetdevPath(Name), NetdevBody); !st) return st;
  for (const auto& e : Enslaves) {
    const std::string base = at.NetworkPath(e.Iface);
    auto f = Read(base);
    if (!f) return Unexpected(f.error());
    // networkd applies a .network.d directory only together with the .network file it belongs to,
    // so the stub is made before the drop-in.
    if (!f->present) {
      if (auto st = netpersist::Write(base, MinimalBase(e.Iface)); !st) return st;
    }
    if (auto st = netpersist::Write(at.NetworkDropinPath(e.Iface, DropinSlug()), e.Body); !st) {
      return st;
    }
  }
  return Ok();
}

Result<bool> NetdevPersist::AbsentDrift(const Layout& at) const {
  if (Backend == kNetplan) {
    auto f = Read(at.NetplanDevicePath(Kind, Name));
    if (!f) return Unexpected(f.error());
    return f->present;
  }
  if (Backend != kNetworkd) return Unexpected(UnsupportedBackend(Backend));
  auto f = Read(at.NetdevPath(Name));
  if (!f) return Unexpected(f.error());
  // One leftover is enough, so the drop-ins are searched only when the .netdev file is gone.
  if (f->present) return true;
  return anyMatch(DropinGlob(at));
}

Status NetdevPersist::Remove(const Layout& at) const {
  if (Backend == kNetplan) return netpersist::Remove(at.NetplanDevicePath(Kind, Name));
  if (Backend != kNetworkd) return Unexpected(UnsupportedBackend(Backend));
  // Members' .network files stay, stubs included, as they may carry drop-ins of other devices;
  // AbsentDrift does not count them either. If removing the drop-ins fails, the ones left behind
  // still show up there as drift.
  if (auto st = netpersist::Remove(at.NetdevPath(Name)); !st) return st;
  return RemoveMatching(DropinGlob(at));
}

}  // namespace qmhub::statemgmt::netpersist
