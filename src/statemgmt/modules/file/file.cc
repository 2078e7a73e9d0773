/*
 * Brings one filesystem path to a declared state and reports how far it is from it. Check and
 * Apply both parse and validate the declaration, take a snapshot of the path, and turn the two
 * into a text of differences; an empty text means converged. Apply then hands the same snapshot to
 * an Applier, which picks its steps by state and sets ownership last. The snapshot is not
 * refreshed between steps, so decisions rest on what the path was before the change. Test reduces
 * the answer of Check to a bool.
 */
#include "statemgmt/modules/file/file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "kit/encoding.h"
#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"

namespace qmhub::statemgmt::file {

namespace {

// Stands for "no mode declared". parseMode returns at most 07777, so a declared mode cannot equal
// it, and a declared "0" stays distinct from a missing one.
constexpr uint32_t kNoMode = 0xFFFFFFFFu;
constexpr uint32_t kPermBits = 0777;
constexpr uint32_t kAllBits = 07777;

// The declaration after parsing. An empty Source, Owner, Group or Target counts as not declared,
// whereas Content needs its own flag because an empty string is a valid request for an empty file.
struct params {
  std::string Path;
  std::string State;
  std::string Content;
  bool HasContent = false;
  std::string Source;
  uint32_t Mode = kNoMode;
  std::string Owner;
  std::string Group;
  std::string Target;

  bool HasMode() const { return Mode != kNoMode; }
};

enum class fileType { missing, regular, directory, symlink, other };

std::string_view typeText(fileType t) {
  switch (t) {
    case fileType::missing: return "missing";
    case fileType::regular: return "regular";
    case fileType::directory: return "directory";
    case fileType::symlink: return "symlink";
    case fileType::other: return "other";
  }
  return "other";
}

// Snapshot of the path, with defaults that describe a missing one. SHA256 is filled for regular
// files and SymlinkTarget for links; otherwise they stay empty.
struct meta {
  fileType Type = fileType::missing;
  // Permission bits with the set-id and sticky bits (masked when compared).
  uint32_t Mode = 0;
  long long UID = -1;
  long long GID = -1;
  std::string OwnerName;
  std::string GroupName;
  std::string SHA256;
  std::string SymlinkTarget;
};

// Used for the error text alone. The test itself runs on the vector in parseParams, so a new param
// has to be added in both places.
constexpr std::string_view kAllowed = "content, source, mode, owner, group, target, severity";

// Turns the raw params into typed fields and stops at the first problem. Value types and the mode
// syntax are checked here, while rules that depend on the state are left to validate.
Result<params> parseParams(const Declaration* decl) {
  if (decl == nullptr) return Unexpected(Error("nil declaration"));
  static const std::vector<std::string_view> allowed = {"content", "source", "mode",    "owner",
                                                        "group",   "target", "severity"};
  // Unknown keys are refused before a value is read, so a misspelt "onwer" is reported instead of
  // being ignored. "severity" is accepted but not stored in params.
  for (const auto& [key, value] : decl->Params) {
    bool known = false;
    for (auto a : allowed) known = known || a == key;
    if (!known) {
      return Unexpected(Errorf("unknown param {} (allowed: {})", Quote(key), kAllowed));
    }
  }
  params p;
  p.Path = decl->Name;
  p.State = decl->State;
  // Copies one optional string param. An absent key succeeds and leaves *out and *given untouched,
  // so the defaults of params hold; a value of another type is an error that names the key.
  auto str = [&](std::string_view key, std::string* out, bool* given) -> Status {
    auto it = decl->Params.find(key);
    if (it == decl->Params.end()) return Ok();
    const Dynamic* v = &it->second;
    if (!v->IsString()) {
      return Unexpected(Errorf("{}: expected string, got {}", key, v->TypeName()));
    }
    *out = v->AsString();
    if (given != nullptr) *given = true;
    return Ok();
  };
  if (auto st = str("content", &p.Content, &p.HasContent); !st) return Unexpected(st.error());
  if (auto st = str("source", &p.Source, nullptr); !st) return Unexpected(st.error());
  if (auto it = decl->Params.find("mode"); it != decl->Params.end()) {
    // Numbers are refused rather than converted: a bare 644 could be meant as decimal or octal,
    // while a string keeps the digits as written for parseMode.
    if (!it->second.IsString()) {
      return Unexpected(Errorf("mode: expected octal string (e.g. \"0644\"), got {}",
                               it->second.TypeName()));
    }
    auto m = parseMode(it->second.AsString());
    if (!m) return Unexpected(Errorf("mode: {}", m.error()));
    p.Mode = *m;
  }
  if (auto st = str("owner", &p.Owner, nullptr); !st) return Unexpected(st.error());
  if (auto st = str("group", &p.Group, nullptr); !st) return Unexpected(st.error());
  if (auto st = str("target", &p.Target, nullptr); !st) return Unexpected(st.error());
  return p;
}

// Checks the params against the state without touching the disk. Check and Apply run it as well,
// so later steps can rely on its rules, for example that a symlink has a non-empty target.
Status validate(const params& p) {
  if (p.State == "present") {
    // Having neither is valid too: the content of an existing file is then left alone, and a
    // missing file is created empty.
    if (p.HasContent && !p.Source.empty()) {
      return Unexpected(Error("content and source are mutually exclusive"));
    }
    return Ok();
  }
  if (p.State == "symlink") {
    if (p.Target.empty()) return Unexpected(Error("symlink state requires target"));
    if (p.HasContent || !p.Source.empty()) {
      return Unexpected(Error("symlink state does not accept content/source"));
    }
    if (p.HasMode()) {
      return Unexpected(
          Error("symlink state does not accept mode (symlink perms are filesystem-ignored)"));
    }
    return Ok();
  }
  if (p.State == "directory") {
    if (p.HasContent || !p.Source.empty()) {
      return Unexpected(Error("directory state does not accept content/source"));
    }
    if (!p.Target.empty()) return Unexpected(Error("directory state does not accept target"));
    return Ok();
  }
  if (p.State == "absent") {
    // Gathers the offending params first, so that one error names them together: a declaration
    // with mode and owner gets both in the list.
    std::vector<std::string> attrs;
    if (p.HasContent) attrs.emplace_back("content");
    if (!p.Source.empty()) attrs.emplace_back("source");
    if (p.HasMode()) attrs.emplace_back("mode");
    if (!p.Owner.empty()) attrs.emplace_back("owner");
    if (!p.Group.empty()) attrs.emplace_back("group");
    if (!p.Target.empty()) attrs.emplace_back("target");
    if (!attrs.empty()) {
      return Unexpected(
          Errorf("state=absent cannot carry attribute params: {}", FormatList(attrs)));
    }
    return Ok();
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

// Streams the file through SHA-256; the lower-case hex digest.
Result<std::string> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Errorf("open {}: {}", path, PathError("open", path, errno)));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  // Not zero-filled: most files fit one read, and a big one streams
  // through in chunks.
  unsigned char buf[64 * 1024];
  // A read failure is kept apart from a digest failure and is built while errno still belongs to
  // read. Both kinds leave the loop and share the cleanup below.
  Error readErr;
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before data arrived. The digest is unchanged, so the read is
      // simply repeated.
      if (errno == EINTR) continue;
      readErr = PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(md, buf, static_cast<size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising is skipped after a failure, so the digest of a partly read file cannot be returned.
  if (ok && readErr.empty()) ok = EVP_DigestFinal_ex(md, digest, &len) == 1;
  // Freeing a null context does nothing, so this also covers a failed allocation.
  EVP_MD_CTX_free(md);
  ::close(fd);
  if (!readErr.empty()) return Unexpected(Errorf("hash {}: {}", path, readErr));
  if (!ok) return Unexpected(Errorf("hash {}: sha256 failed", path));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// One-shot digest for data already in memory. It has to keep the same hash and hex form as
// hashFile, because diffAttributes compares the two results as strings.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Loads a source file whole into memory. The open follows links, so unlike the managed path a
// source may be a symlink to the real file.
Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the code of the failed read is saved first.
      int e = errno;
      ::close(fd);
      return Unexpected(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Builds the snapshot. A path that does not exist is a normal result with the default values;
// other lstat failures, such as a parent that may not be searched, are returned as errors.
Result<meta> readMeta(const host::Accounts* accounts, const std::string& path) {
  meta m;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return m;
    return Unexpected(Errorf("lstat {}: {}", path, PathError("lstat", path, errno)));
  }
  m.Mode = st.st_mode & kAllBits;
  if (S_ISLNK(st.st_mode)) {
    m.Type = fileType::symlink;
    // Room for the reported length plus one byte. readlink cuts a long target silently, so a
    // result counts as complete only when it is shorter than the buffer: an 11-byte target gets 12
    // bytes, n is 11, and the loop ends. Some special filesystems report size 0, and then the
    // first try has 257 bytes.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) {
        return Unexpected(Errorf("readlink {}: {}", path, PathError("readlink", path, errno)));
      }
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      // A full buffer may mean a cut target, for example when the link was changed after lstat.
      // The size doubles until at least one byte stays spare.
      target.resize(target.size() * 2);
    }
    m.SymlinkTarget = std::move(target);
  } else if (S_ISDIR(st.st_mode)) {
    m.Type = fileType::directory;
  } else if (S_ISREG(st.st_mode)) {
    m.Type = fileType::regular;
    auto sum = hashFile(path);
    if (!sum) return Unexpected(sum.error());
    m.SHA256 = std::move(*sum);
  } else {
    m.Type = fileType::other;
  }
  m.UID = st.st_uid;
  m.GID = st.st_gid;
  // Without a database or a matching entry the names stay empty. An owner declared by name then
  // shows as a difference, while one declared by number still compares by id.
  if (accounts != nullptr) {
    if (auto u = accounts->UserByID(st.st_uid)) m.OwnerName = u->name;
    if (auto g = accounts->GroupByID(st.st_gid)) m.GroupName = g->name;
  }
  return m;
}

// Succeeds only if the text is a number up to its last character: "1000" is an id, while "1000x"
// fails and is taken as a name by the callers. Empty text and values too large for long long fail
// as well.
bool parseDecimal(std::string_view s, long long* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A declared mode carrying set-id or sticky bits is compared with them; any
// other mode on the nine permission bits only, so a set-uid file declared
// "0755" matches and keeps its bit.
uint32_t comparedBits(uint32_t declared) { return declared > kPermBits ? kAllBits : kPermBits; }

// The # flag adds the leading zero, so 420 prints as "0644" in the form a declaration uses.
std::string octal(uint32_t v) { return fmt::format("{:#o}", v); }

// Lists differences in the order mode, owner, group, content, joined by "; ". diffCheck reads an
// empty result as a match, so a mismatch that adds no line would go unnoticed and Apply would skip
// it.
std::string diffAttributes(const params& p, const meta& m, bool withContent) {
  std::vector<std::string> lines;
  if (p.HasMode()) {
    uint32_t mask = comparedBits(p.Mode);
    // A file with 0600 and a declared "0644" gives "mode 0600 → 0644". A declared "2755" widens
    // the mask to 07777, so a file with 0755 differs by its absent set-gid bit.
    if ((m.Mode & mask) != p.Mode) {
      lines.push_back(fmt::format("mode {} → {}", octal(m.Mode & mask), octal(p.Mode)));
    }
  }
  auto ident = [&](std::string_view what, const std::string& declared, long long id,
                   const std::string& name) {
    if (declared.empty()) return;
    long long want = 0;
    // A numeric declaration is compared by id, so "0" matches uid 0 whatever its name is. An
    // account whose name consists of digits can therefore not be addressed by that name.
    bool same = parseDecimal(declared, &want) ? want == id : declared == name;
    if (!same) lines.push_back(fmt::format("{} {} → {}", what, name, declared));
  };
  ident("owner", p.Owner, m.UID, m.OwnerName);
  ident("group", p.Group, m.GID, m.GroupName);
  if (withContent) {
    std::optional<std::string> want;
    if (p.HasContent) {
      want = sha256Hex(p.Content);
    } else if (!p.Source.empty()) {
      auto data = readWhole(p.Source);
      // An unreadable source becomes a difference rather than an error, so Check can still answer.
      // Apply then tries the read again and fails with the cause.
      if (!data) {
        lines.push_back(fmt::format("source error: {}", data.error()));
      } else {
        want = sha256Hex(*data);
      }
    }
    // want is unset when no content was declared or the source could not be read, and no hash is
    // compared then. The comparison uses the full digest; the message shows its first eight
    // digits.
    if (want && *want != m.SHA256) {
      lines.push_back(fmt::format("content sha {} → {}", m.SHA256.substr(0, 8), want->substr(0, 8)));
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "; ";
    out += lines[i];
  }
  return out;
}

// Judges the type before the attributes. A missing path or one of the wrong type gives a single
// line, since mode, owner or content of the wrong kind of object would not help to reach the
// state.
ModuleCheckResult diffCheck(const params& p, const meta& m) {
  auto attrs = [&](bool withContent) {
    std::string d = diffAttributes(p, m, withContent);
    return ModuleCheckResult{d.empty(), d};
  };
  auto differs = [](std::string d) { return ModuleCheckResult{false, std::move(d)}; };
  if (p.State == "present") {
    if (m.Type == fileType::missing) return differs("missing; want present");
    if (m.Type == fileType::regular) return attrs(true);
    return differs(fmt::format("type {}; want regular file", typeText(m.Type)));
  }
  if (p.State == "directory") {
    if (m.Type == fileType::missing) return differs("missing; want directory");
    // The snapshot holds no hash for a directory, so the content part is left out; the same goes
    // for a link below.
    if (m.Type == fileType::directory) return attrs(false);
    return differs(fmt::format("type {}; want directory", typeText(m.Type)));
  }
  if (p.State == "symlink") {
    if (m.Type == fileType::missing) return differs("missing; want symlink");
    if (m.Type == fileType::symlink) {
      if (m.SymlinkTarget == p.Target) return attrs(false);
      return differs(fmt::format("symlink target {} → {}", Quote(m.SymlinkTarget), Quote(p.Target)));
    }
    return differs(fmt::format("type {}; want symlink", typeText(m.Type)));
  }
  if (p.State == "absent") {
    if (m.Type == fileType::missing) return ModuleCheckResult{true, ""};
    return differs(fmt::format("exists as {}; want absent", typeText(m.Type)));
  }
  return differs("unknown state");
}

// Carries out the change for one declaration. It holds references to the caller's context, host,
// params and snapshot, so it must not outlive them, and h.files must be set because the
// constructor dereferences it.
class Applier {
 public:
  Applier(const Context& ctx, const host::Host& h, const host::Accounts* accounts,
          const params& p, const meta& m)
      : ctx_(ctx), h_(h), accounts_(accounts), ops_(*h.files), p_(p), m_(m) {}

  Status run() {
    if (p_.State == "present") return applyPresent();
    if (p_.State == "directory") return applyDirectory();
    if (p_.State == "symlink") return applySymlink();
    if (p_.State == "absent") return applyAbsent();
    return Unexpected(Errorf("apply: unknown state {}", Quote(p_.State)));
  }

 private:
  Status chmodPath(uint32_t mode) {
    if (ops_.Chmod(p_.Path, mode) != 0) {
      return Unexpected(Errorf("chmod {}: {}", p_.Path, PathError("chmod", p_.Path, errno)));
    }
    return Ok();
  }

  // The same test as in diffAttributes, and the two have to agree. With a declared "0755" a file
  // at 04755 does not differ, so no chmod runs and its set-uid bit survives.
  bool modeDiffers() const {
    return p_.HasMode() && (m_.Mode & comparedBits(p_.Mode)) != p_.Mode;
  }

  // Creates or updates a regular file. Another kind of object at the path is an error, so a wrong
  // declaration does not replace a directory or a link.
  Status applyPresent() {
    if (m_.Type != fileType::missing && m_.Type != fileType::regular) {
      return Unexpected(Errorf("cannot create regular file at {}: exists as {}", p_.Path,
                               typeText(m_.Type)));
    }
    uint32_t mode = p_.HasMode() ? p_.Mode : 0644;
    std::optional<std::string> data;
    if (p_.HasContent) {
      data = p_.Content;
    } else if (!p_.Source.empty()) {
      auto d = readWhole(p_.Source);
      if (!d) return Unexpected(Errorf("read source {}: {}", p_.Source, d.error()));
      data = std::move(*d);
    }
    // Declared content is written anew whenever this point is reached, even if the owner alone has
    // drifted, and the write sets the mode too. Without declared content an existing file gets at
    // most a chmod, and a missing one is created empty.
    if (data || m_.Type == fileType::missing) {
      if (auto st = writeFileAtomic(data.value_or(std::string()), mode); !st) return st;
    } else if (modeDiffers()) {
      if (auto st = chmodPath(p_.Mode); !st) return st;
    }
    // Ownership comes after the write because the rename puts a new inode at the path; an owner
    // set earlier would be lost with the old file.
    return applyOwnership();
  }

  // Writes a temporary file and renames it over the path, so that a reader opens either the old
  // file or the complete new one. A failure after the open removes the temporary file again.
  Status writeFileAtomic(const std::string& data, uint32_t mode) {
    unsigned char suffix[8];
    if (!h_.random) return Unexpected(Error("random suffix: no random source"));
    if (auto st = h_.random(suffix, sizeof suffix); !st) {
      return Unexpected(Errorf("random suffix: {}", st.error()));
    }
    std::string dir, base = p_.Path;
    if (auto slash = p_.Path.rfind('/'); slash != std::string::npos) {
      dir = p_.Path.substr(0, slash + 1);
      base = p_.Path.substr(slash + 1);
    }
    // The temporary file sits in the target's own directory, since rename cannot cross
    // filesystems. "/etc/app/app.toml" becomes "/etc/app/.app.toml.tmp." followed by 16 hex digits
    // from the 8 random bytes.
    std::string tmp = dir + "." + base + ".tmp." +
                      HexEncode(std::string_view(reinterpret_cast<const char*>(suffix), 8));
    int fd = ops_.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return Unexpected(Errorf("open tmp: {}", PathError("open", tmp, errno)));
    // The caller passes errno as an argument, so it is read before Close and Remove can change it.
    // close is false once Close has been called, because a second close could hit a descriptor
    // that was opened in the meantime under the same number.
    auto fail = [&](std::string_view step, std::string_view op, int err, bool close) {
      if (close) ops_.Close(fd);
      ops_.Remove(tmp);
      return Unexpected(Errorf("{} tmp: {}", step, PathError(op, tmp, err)));
    };
    size_t done = 0;
    // A write may take only part of the data, so the loop goes on from the first byte not yet
    // written. Empty data skips it and leaves an empty file.
    while (done < data.size()) {
      ssize_t n = ops_.Write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", "write", errno, true);
      }
      // No progress without an error would repeat forever, so it is turned into an I/O error.
      if (n == 0) return fail("write", "write", EIO, true);
      done += static_cast<size_t>(n);
    }
    // A file that replaces another is on disk before its rename, so that
    // a crash leaves the old content or the new one. A new file's flush
    // may wait for the run's end, which flushes all of them together: the
    // disk's writeback starts now.
    const bool deferred = m_.Type == fileType::missing && host::InRunSync(ctx_);
    if (deferred) {
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    } else if (ops_.Fsync(fd) != 0) {
      return fail("fsync", "fsync", errno, true);
    }
    if (ops_.Close(fd) != 0) return fail("close", "close", errno, false);
    // The umask reduced the mode given to Open: with umask 022 a wanted 0664 became 0644. Setting
    // it before the rename lets the file appear at the path with its final bits.
    if (ops_.Chmod(tmp, mode) != 0) return fail("chmod", "chmod", errno, false);
    if (ops_.Rename(tmp, p_.Path) != 0) {
      int err = errno;
      ops_.Remove(tmp);
      return Unexpected(Errorf("rename tmp → {}: {}", p_.Path, PathError("rename", tmp, err)));
    }
    // Registered after the rename, since only then does the file exist under its final name.
    if (deferred) (void)host::DeferSync(ctx_, h_.files, p_.Path);
    return Ok();
  }

  // The default 0755 is used for a new directory only. An existing one without a declared mode
  // keeps the bits it has.
  Status applyDirectory() {
    if (m_.Type != fileType::missing && m_.Type != fileType::directory) {
      return Unexpected(Errorf("cannot create directory at {}: exists as {}", p_.Path,
                               typeText(m_.Type)));
    }
    uint32_t mode = p_.HasMode() ? p_.Mode : 0755;
    if (m_.Type == fileType::missing) {
      if (auto st = mkdirAll(p_.Path, mode); !st) return st;
      // mkdir applied the umask, so the exact mode is set here. This touches the last directory
      // alone; parents created on the way keep the reduced mode.
      if (auto st = chmodPath(mode); !st) return st;
    } else if (modeDiffers()) {
      if (auto st = chmodPath(p_.Mode); !st) return st;
    }
    return applyOwnership();
  }

  // Creates the path and every missing parent, each with the mode (reduced
  // by the umask).
  Status mkdirAll(const std::string& path, uint32_t mode) {
    // Walks up from the path to the first existing ancestor and notes what is missing. For
    // "/srv/app/data" with just /srv present, the list is /srv/app/data, /srv/app, and the loop
    // below runs it backwards so that parents come first.
    std::vector<std::string> missing;
    std::string cur = path;
    while (!cur.empty()) {
      while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
      struct stat st {};
      // stat follows links here, so a symlink to a directory is accepted as a parent.
      if (::stat(cur.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          return Unexpected(Errorf("mkdir {}: {}", path, PathError("mkdir", cur, ENOTDIR)));
        }
        break;
      }
      missing.push_back(cur);
      auto slash = cur.rfind('/');
      // Without a slash the path is relative and its parent is the working directory; a slash at
      // index 0 means the parent is the root. Neither has to be created.
      if (slash == std::string::npos || slash == 0) break;
      cur = cur.substr(0, slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (ops_.Mkdir(*it, mode & kAllBits) != 0) {
        // The entry appeared after the walk above, perhaps made by another process, so this step
        // has nothing left to do.
        if (errno == EEXIST) continue;
        return Unexpected(Errorf("mkdir {}: {}", path, PathError("mkdir", *it, errno)));
      }
      // Its entry in the parent is flushed with the run's new files.
      (void)host::DeferSync(ctx_, h_.files, *it);
    }
    return Ok();
  }

  Status applySymlink() {
    if (m_.Type != fileType::missing && m_.Type != fileType::symlink) {
      return Unexpected(Errorf("cannot create symlink at {}: exists as {}", p_.Path,
                               typeText(m_.Type)));
    }
    // The link already points to the right place, so ownership is what differs and the link is not
    // recreated.
    if (m_.Type == fileType::symlink && m_.SymlinkTarget == p_.Target) return applyOwnership();
    // symlink fails on an existing name, so the old link has to go first.
    if (m_.Type == fileType::symlink && ops_.Remove(p_.Path) != 0) {
      return Unexpected(
          Errorf("remove old symlink {}: {}", p_.Path, PathError("remove", p_.Path, errno)));
    }
    if (ops_.Symlink(p_.Target, p_.Path) != 0) {
      return Unexpected(Errorf("symlink {} → {}: {}", p_.Path, p_.Target,
                               PathError("symlink", p_.Path, errno)));
    }
    return applyOwnership();
  }

  // A missing path is success. A directory is refused before the remove call, so its contents stay
  // untouched.
  Status applyAbsent() {
    if (m_.Type == fileType::missing) return Ok();
    if (m_.Type == fileType::directory) {
      return Unexpected(
          Errorf("cannot remove {}: is a directory (recursive remove is v1.x)", p_.Path));
    }
    if (ops_.Remove(p_.Path) != 0) return Unexpected(PathError("remove", p_.Path, errno));
    return Ok();
  }

  // Resolves both ids before the single lchown call, so an unknown group leaves the owner
  // unchanged as well.
  Status applyOwnership() {
    if (p_.Owner.empty() && p_.Group.empty()) return Ok();
    // An id of -1 tells lchown to leave that side as it is, so declaring just a group does not
    // alter the owner.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    long long id = 0;
    if (!p_.Owner.empty()) {
      if (parseDecimal(p_.Owner, &id)) {
        uid = static_cast<uid_t>(id);
      } else {
        if (accounts_ == nullptr) {
          return Unexpected(Errorf("user {}: no user database", Quote(p_.Owner)));
        }
        auto u = accounts_->UserByName(p_.Owner);
        if (!u) return Unexpected(Errorf("user {}: {}", Quote(p_.Owner), u.error()));
        uid = u->uid;
      }
    }
    if (!p_.Group.empty()) {
      if (parseDecimal(p_.Group, &id)) {
        gid = static_cast<gid_t>(id);
      } else {
        if (accounts_ == nullptr) {
          return Unexpected(Errorf("group {}: no group database", Quote(p_.Group)));
        }
        auto g = accounts_->GroupByName(p_.Group);
        if (!g) return Unexpected(Errorf("group {}: {}", Quote(p_.Group), g.error()));
        gid = g->gid;
      }
    }
    if (ops_.Lchown(p_.Path, uid, gid) != 0) {
      int err = errno;
      Error cause = PathError("lchown", p_.Path, err);
      if (err == EPERM || err == EACCES) {
        return Unexpected(
            Errorf("chown {}: {} (chown typically requires root)", p_.Path, cause));
      }
      return Unexpected(Errorf("chown {}: {}", p_.Path, cause));
    }
    return Ok();
  }

  const Context& ctx_;
  const host::Host& h_;
  const host::Accounts* accounts_;
  host::FileOps& ops_;
  const params& p_;
  const meta& m_;
};

}  // namespace

// Requires every character to be an octal digit: "0644" gives 420, while "0o644" stops at the "o"
// and is refused. A sign is refused too, because from_chars takes none for an unsigned value.
Result<uint32_t> parseMode(std::string_view text) {
  if (text.empty()) return Unexpected(Error("empty"));
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 8);
  // "10000" parses to 4096, one above 07777, and is reported as out of range. Text too large for
  // 32 bits comes through the same branch but gets the other message.
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && ptr == text.data() + text.size() && v > kAllBits)) {
    // Out of 32 bits is not a number in base 8 that fits.
    if (ec == std::errc::result_out_of_range) {
      return Unexpected(Errorf("not octal: {}", Quote(text)));
    }
    return Unexpected(Errorf("out of range: {}", Quote(text)));
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Unexpected(Errorf("not octal: {}", Quote(text)));
  }
  return v;
}

FileModule::FileModule(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<FileModule>(std::move(h));
}

std::vector<std::string> FileModule::ValidStates() const {
  return {"present", "absent", "directory", "symlink"};
}

Status FileModule::Validate(const Declaration& decl) const {
  auto p = parseParams(&decl);
  if (!p) return Unexpected(p.error());
  return validate(*p);
}

Result<std::optional<ModuleCheckResult>> FileModule::Check(const Context& ctx,
                                                           const Declaration& decl) {
  auto p = parseParams(&decl);
  if (!p) return Unexpected(p.error());
  if (auto st = validate(*p); !st) return Unexpected(st.error());
  // This local owns what accounts.get() lends to readMeta, so it has to stay alive until the
  // snapshot is built.
  const auto accounts = host::AccountsFor(ctx, *host_);
  auto m = readMeta(accounts.get(), p->Path);
  if (!m) return Unexpected(m.error());
  return diffCheck(*p, *m);
}

// A failed Check stays an error and is not reported as a mismatch, so false means that the path
// was inspected and differs.
Result<bool> FileModule::Test(const Context& ctx, const Declaration& decl) {
  auto r = Check(ctx, decl);
  if (!r) return Unexpected(r.error());
  return r->has_value() && (*r)->Matches;
}

// Errors before the change return no Result at all. Once the Applier has run, a failure returns
// both a Result, with the intended Diff, and the error.
ApplyReply FileModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time start = Time::Now();
  ApplyReply reply;
  auto p = parseParams(&decl);
  if (!p) return ApplyReply{std::nullopt, p.error()};
  if (auto st = validate(*p); !st) return ApplyReply{std::nullopt, st.error()};
  // Has to live until the Applier is done, because applyOwnership still looks up names through the
  // borrowed pointer.
  const auto accounts = host::AccountsFor(ctx, *host_);
  auto m = readMeta(accounts.get(), p->Path);
  if (!m) return ApplyReply{std::nullopt, m.error()};
  ModuleCheckResult check = diffCheck(*p, *m);
  StateResult res;
  // Nothing is written for a matching path, which is what makes a repeated Apply of the same
  // declaration harmless.
  if (check.Matches) {
    res.Success = true;
    res.Comment = "already converged";
    res.Duration = Time::Now().Sub(start);
    reply.Result = res;
    return reply;
  }
  Applier applier(ctx, *host_, accounts.get(), *p, *m);
  auto st = applier.run();
  res.Diff = check.Diff;
  if (!st) {
    res.Duration = Time::Now().Sub(start);
    reply.Result = res;
    reply.Err = st.error();
    return reply;
  }
  res.Success = true;
  res.Changed = true;
  res.Comment = "applied";
  res.Duration = Time::Now().Sub(start);
  reply.Result = res;
  return reply;
}

// A path that should be gone but exists weighs more than one whose content or attributes have
// drifted.
statemgmt::DriftSeverity FileModule::DriftSeverity(const Declaration& decl,
                                                   const ModuleCheckResult&) const {
  return decl.State == "absent" ? DriftSeverity::kHigh : DriftSeverity::kMedium;
}

ModuleDoc FileModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a single filesystem path — a regular file (content from inline text or a "
      "source), a directory, or a symlink — along with its owner, group, and mode. "
      "Idempotent: re-applying an unchanged declaration reports no change.";
  d.Category = "System & core";
  d.States = {
      {"present",
       "A regular file exists with the declared content (or copied from `source`), owner, "
       "group, and mode."},
      {"directory", "A directory exists with the declared owner, group, and mode."},
      {"symlink", "A symlink exists at the declared path pointing at `target`."},
      {"absent", "The path does not exist; a file, directory, or symlink there is removed."},
  };
  d.Params = {
      {"content", "string", false, "",
       "Inline file content (state `present`). Mutually exclusive with `source`."},
      {"source", "string", false, "",
       "Path to copy content from (state `present`). Mutually exclusive with `content`."},
      {"mode", "string", false, "", "Permission bits in octal, quoted, e.g. `\"0644\"`."},
      {"owner", "string", false, "", "Owning user (name or numeric uid)."},
      {"group", "string", false, "", "Owning group (name or numeric gid)."},
      {"target", "string", true, "", "Symlink target (state `symlink` only)."},
  };
  d.Examples = {
      {"Write a config file", "",
       "file:\n"
       "  /etc/app/app.toml:\n"
       "    state: present\n"
       "    owner: root\n"
       "    group: app\n"
       "    mode: \"0640\"\n"
       "    content: |\n"
       "      [server]\n"
       "      listen = \"0.0.0.0:8080\"\n"},
      {"Ensure a directory, then a file inside it",
       "The `require` requisite orders the file after the directory.",
       "file:\n"
       "  /srv/app:\n"
       "    state: directory\n"
       "    mode: \"0750\"\n"
       "  /srv/app/VERSION:\n"
       "    state: present\n"
       "    content: \"1.4.2\\n\"\n"
       "    require:\n"
       "      - file: /srv/app\n"},
      {"Symlink and removal", "",
       "file:\n"
       "  /usr/local/bin/app:\n"
       "    state: symlink\n"
       "    target: /opt/app/bin/app\n"
       "  /etc/app/old.conf:\n"
       "    state: absent\n"},
  };
  d.Notes = {"Linux has the full provider; other operating systems get a reduced one.",
             "`content` and `source` are mutually exclusive on a `present` file."};
  return d;
}

}  // namespace qmhub::statemgmt::file
