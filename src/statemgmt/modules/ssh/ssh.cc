/*
 * Keeps one public key entry in a user's authorized_keys file in line with a declaration, either
 * present with given options and comment or absent. Check and Apply share a path: the declaration
 * is parsed and validated, then observe looks up the user, opens ~/.ssh, reads the file and finds
 * the entry by key type and blob. Check compares the rendered lines; Apply edits the text it read
 * and replaces the file through the directory descriptor that observe opened. That descriptor,
 * held in observed, ties the checks on the directory to the later write, so the directory has to
 * be opened or created before anything is written.
 */
#include "statemgmt/modules/ssh/ssh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/fd.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::ssh {

namespace {

// The set is allocated once and never freed, so no destructor runs at exit and a late caller can
// still read it.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys = new skel::KeySet{"key", "user", "options", "comment"};
  return *keys;
}

constexpr std::string_view kSpace = " \t\n\r\v\f";
// Backed by a literal and so null-terminated, which openat needs when it is given kFile.data().
constexpr std::string_view kFile = "authorized_keys";

// The results are views into s, so the text behind s must outlive them. Empty words are never
// produced, and blank input gives an empty vector.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t end = s.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// Joins the words from `from` up to but not including `to`. An empty range gives an empty string,
// which is how a key without a comment comes out: two words, from 2 to 2.
std::string joinWords(const std::vector<std::string_view>& w, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += w[i];
  }
  return out;
}

// Runs of white space as one blank, the ends trimmed.
std::string normalise(std::string_view s) {
  auto w = words(s);
  return joinWords(w, 0, w.size());
}

bool lowerWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// ^(ssh-|ecdsa-|sk-)[a-z0-9.-]*(@[a-z0-9.-]+)?$
bool isKeyType(std::string_view w) {
  // n first skips the matched prefix, then the lower-case run after it. For "sk-x@y" it goes from
  // 3 to 4, meets the '@', and the loop below tests "y"; "sk-x@" fails because nothing follows the
  // '@'. A bare prefix such as "ssh-" is accepted.
  size_t n = 0;
  for (std::string_view p : {"ssh-", "ecdsa-", "sk-"}) {
    if (w.starts_with(p)) {
      n = p.size();
      break;
    }
  }
  if (n == 0) return false;
  while (n < w.size() && lowerWordChar(w[n])) ++n;
  if (n == w.size()) return true;
  if (w[n] != '@' || n + 1 == w.size()) return false;
  for (size_t i = n + 1; i < w.size(); ++i) {
    if (!lowerWordChar(w[i])) return false;
  }
  return true;
}

// ^[A-Za-z0-9+/]+={0,2}$
bool isBlob(std::string_view w) {
  // n counts the leading base64 characters and the rest must be at most two '='. "AAAA=" passes
  // with n = 4 and one pad; "AA=A" fails because an 'A' follows the '='. The total length is not
  // checked against a multiple of four.
  size_t n = 0;
  auto b64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
  };
  while (n < w.size() && b64(w[n])) ++n;
  if (n == 0) return false;
  size_t pad = w.size() - n;
  if (pad > 2) return false;
  for (size_t i = n; i < w.size(); ++i) {
    if (w[i] != '=') return false;
  }
  return true;
}

// ^[a-zA-Z0-9_][a-zA-Z0-9_.-]*\$?$
bool isUserName(std::string_view u) {
  auto first = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (u.empty() || !first(u.front())) return false;
  // The first character has already passed and cannot be '$', so a trailing '$' means at least two
  // characters. The name is therefore still non-empty here and substr(1) stays in range.
  if (u.back() == '$') u.remove_suffix(1);
  for (char c : u.substr(1)) {
    if (!first(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// An entry is exactly one line of the file, so a break inside a parameter would turn one entry
// into two lines. The parameter checks use this to refuse it.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

using host::Fd;

// The comparison is with the ids of this process, not with the present owner of fd. Both user and
// group must match for the call to be skipped, so a process with the right user but another group
// still calls fchown.
Status chownIfNeeded(int fd, const std::string& path, uid_t uid, gid_t gid) {
  if (::getuid() == uid && ::getgid() == gid) return Ok();
  int rc;
  do {
    rc = ::fchown(fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Ok();
  const int e = errno;
  // Giving a file to another user is a privileged operation, so these two errors get a hint about
  // root that other failures do not.
  if (e == EPERM || e == EACCES) {
    return Unexpected(Errorf("chown {} to {}:{}: {} (managing another user's keys needs root)",
                             path, uid, gid, PathError("chown", path, e)));
  }
  return Unexpected(Errorf("chown {}: {}", path, PathError("chown", path, e)));
}

// The user's ~/.ssh, opened without following a link; none when it is not
// there. A link, a non-directory, or a directory owned by anyone but the
// user, root or this process is refused.
Result<Fd> openSSHDir(const std::string& dir, uid_t uid) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    // Saved first because the lstat below may overwrite errno. The lstat is needed since a link
    // opened with both O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR, which alone would be
    // reported as a plain non-directory.
    const int e = errno;
    if (e == ENOENT) return Fd();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Unexpected(Errorf("refusing {}: it is a symbolic link", dir));
    }
    if (e == ENOTDIR) return Unexpected(Errorf("refusing {}: not a directory", dir));
    return Unexpected(Errorf("open {}: {}", dir, PathError("open", dir, e)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(PathError("stat", dir, errno));
  // The owner comes from fstat on the open descriptor, so it belongs to the directory that will be
  // used even if the path is changed meanwhile.
  if (st.st_uid != uid && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Unexpected(
        Errorf("refusing {}: owned by uid {}, neither the user ({}) nor root", dir, st.st_uid, uid));
  }
  return fd;
}

// The defaults describe a missing file: no text, and 0600 as the mode.
struct fileState {
  std::string Text;
  bool Exists = false;
  mode_t Mode = 0600;
};

// authorized_keys relative to the ~/.ssh descriptor, never through a link.
Result<fileState> readAuthKeys(const Fd& dir, const std::string& path) {
  fileState out;
  // Without ~/.ssh there can be no file, so this gives the same result as a missing file and not
  // an error. Callers then see empty text and no matching key.
  if (!dir.ok()) return out;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the S_ISREG test below then
  // refuses it before any read.
  Fd fd(::openat(dir.get(), kFile.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    const int e = errno;
    if (e == ENOENT) return out;
    if (e == ELOOP) return Unexpected(Errorf("refusing {}: it is a symbolic link", path));
    return Unexpected(Errorf("read {}: {}", path, PathError("open", path, e)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Unexpected(Errorf("read {}: {}", path, PathError("stat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return Unexpected(Errorf("refusing {}: not a regular file", path));
  out.Exists = true;
  // Keeps the permission bits along with setuid, setgid and sticky, and drops the file type:
  // 0100644 becomes 0644.
  out.Mode = st.st_mode & 07777;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Errorf("read {}: {}", path, PathError("read", path, errno)));
    }
    if (n == 0) break;
    out.Text.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Creates ~/.ssh when missing (opened as above), then sets it to exactly
// 0700 and hands it to the user.
Status ensureSSHDir(Fd* dir, const std::string& home, uid_t uid, gid_t gid) {
  const std::string path = home + "/.ssh";
  if (!dir->ok()) {
    // The new directory is opened through openSSHDir and not taken on trust, so a link or a
    // foreign directory that appeared at the path in the meantime is still refused.
    if (auto st = MakeDirs(path, 0700); !st) {
      return Unexpected(Errorf("mkdir {}: {}", path, st.error()));
    }
    auto fd = openSSHDir(path, uid);
    if (!fd) return Unexpected(fd.error());
    if (!fd->ok()) return Unexpected(Errorf("mkdir {}: {}", path, PathError("open", path, ENOENT)));
    *dir = std::move(*fd);
  }
  // The mode passed at creation is subject to the umask and an existing directory may have any
  // mode, so it is set explicitly. Working on the descriptor affects the directory that was
  // checked, whatever the path now names.
  if (::fchmod(dir->get(), 0700) != 0) {
    return Unexpected(Errorf("chmod {}: {}", path, PathError("chmod", path, errno)));
  }
  return chownIfNeeded(dir->get(), path, uid, gid);
}

Status writeAuthKeys(const Fd& dir, const std::string& dirPath, std::string_view text,
                     const fileState& before, uid_t uid, gid_t gid) {
  host::ReplaceAtOptions o;
  // Ownership is set on the temporary file through its descriptor. uid and gid are captured by
  // value, so the hook does not depend on this function's parameters staying alive.
  o.prepare = [uid, gid](int fd, const std::string& tmpPath) {
    return chownIfNeeded(fd, tmpPath, uid, gid);
  };
  // An existing file keeps its permission bits but not setuid, setgid or sticky: 04644 is passed
  // on as 0644. A new file gets 0600.
  return host::ReplaceFileAt(dir.get(), dirPath, std::string(kFile), text,
                             before.Exists ? (before.Mode & 0777) : 0600, o);
}

// The comment is normalised because parseAuthLine rebuilds comments with single blanks. Without
// this, a declared "nightly  backup" with two blanks would never equal the line read back, and
// each run would report a change.
authKey declared(const params& p) {
  return authKey{p.Options, p.KeyType, p.Blob, normalise(p.Comment)};
}

// What Check and Apply read of the host.
struct observed {
  userInfo user;
  std::string dirPath;
  std::string filePath;
  // Not open when ~/.ssh is missing. Apply has ensureSSHDir fill it in before writing a present
  // entry.
  Fd dir;
  fileState file;
  // The first line with the declared key material, or none. It reflects the file before any write.
  std::optional<authKey> found;
};

Result<observed> observe(const host::Host& h, const params& p) {
  // The steps build on one another: the account gives the home and uid, these decide which
  // directory is opened and whose it may be, and the file is then read relative to that
  // descriptor. Nothing on the host is changed here, so Check can use it as well as Apply.
  observed o;
  auto u = userLookup(h, p.User);
  if (!u) return Unexpected(u.error());
  o.user = *u;
  o.dirPath = o.user.Home + "/.ssh";
  o.filePath = o.dirPath + "/" + std::string(kFile);
  auto dir = openSSHDir(o.dirPath, o.user.UID);
  if (!dir) return Unexpected(dir.error());
  o.dir = std::move(*dir);
  auto file = readAuthKeys(o.dir, o.filePath);
  if (!file) return Unexpected(file.error());
  o.file = std::move(*file);
  o.found = findLine(o.file.Text, p.KeyType, p.Blob);
  return o;
}

Result<params> parsedAndValid(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

}  // namespace

// ---- parameters ----

Result<parsedKey> parseKeyParam(std::string_view key) {
  // Tested before splitting, because words treats line breaks as ordinary white space and would
  // hide them.
  if (hasLineBreak(key)) return Unexpected(Error("must be a single line"));
  auto w = words(key);
  if (w.size() < 2) {
    return Unexpected(Errorf("expected at least \"<keytype> <blob>\", got {}", Quote(key)));
  }
  // The type has to be the first word, so a key pasted with an options prefix is refused here;
  // options have their own parameter.
  if (!isKeyType(w[0])) return Unexpected(Errorf("unrecognised key type {}", Quote(w[0])));
  if (!isBlob(w[1])) return Unexpected(Error("key blob is not valid base64"));
  return parsedKey{std::string(w[0]), std::string(w[1]), joinWords(w, 2, w.size())};
}

Result<std::string> parseOptions(const Dynamic& v) {
  std::string out;
  if (v.IsString()) {
    // A string is taken as already comma-separated and only trimmed. A list such as [no-pty,
    // no-agent-forwarding] becomes "no-pty,no-agent-forwarding".
    out = std::string(TrimSpace(v.AsString()));
  } else if (v.IsList()) {
    const auto& list = v.AsList();
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].IsString()) {
        return Unexpected(Errorf("element {}: expected string, got {}", i, list[i].TypeName()));
      }
      std::string_view t = TrimSpace(list[i].AsString());
      if (t.empty()) return Unexpected(Errorf("element {}: empty", i));
      if (i > 0) out += ',';
      out += t;
    }
  } else {
    return Unexpected(Errorf("expected a string or a list of strings, got {}", v.TypeName()));
  }
  // Reached by a blank string and by an empty list. To have no options, the parameter must be left
  // out.
  if (out.empty()) return Unexpected(Error("empty"));
  if (hasLineBreak(out)) return Unexpected(Error("must be a single line"));
  // The test covers the whole text, so a blank inside a quoted option value is refused too.
  if (out.find_first_of(" \t") != std::string::npos) {
    return Unexpected(Error("must not contain spaces (use commas to separate options)"));
  }
  return out;
}

Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Label = decl->Name;
  p.State = decl->State;
  // Records names whatever their values, so validate can tell `comment: ""` from a comment that
  // was not given.
  for (const auto& [k, v] : decl->Params) p.seen.insert(k);
  in.String("user", &p.User);
  std::string key;
  bool hasKey = false;
  in.String("key", &key, &hasKey);
  // Type errors from the reads so far are reported before the key text is parsed.
  if (!in.ok()) return Unexpected(in.error());
  std::string keyComment;
  if (hasKey) {
    auto k = parseKeyParam(key);
    if (!k) return Unexpected(Wrap(k.error(), "key"));
    p.KeyType = k->KeyType;
    p.Blob = k->Blob;
    keyComment = k->Comment;
  }
  if (const Dynamic* o = in.Find("options")) {
    auto opts = parseOptions(*o);
    if (!opts) return Unexpected(Wrap(opts.error(), "options"));
    p.Options = *opts;
  }
  bool hasComment = false;
  in.String("comment", &p.Comment, &hasComment);
  if (!in.ok()) return Unexpected(in.error());
  // Only a missing comment falls back to the one carried in the key. With the key "ssh-ed25519
  // AAAA bot", no comment parameter gives "bot", while an explicit empty one gives none.
  if (!hasComment) p.Comment = keyComment;
  return p;
}

Status validate(const params& p) {
  if (TrimSpace(p.User).empty()) return Unexpected(Error("user is required"));
  if (!isUserName(p.User)) return Unexpected(Errorf("invalid user {}", Quote(p.User)));
  // parseKeyParam never succeeds with an empty type or blob, so after parseParams this means that
  // the key was not given.
  if (p.KeyType.empty() || p.Blob.empty()) {
    return Unexpected(Error("key is required (a \"<keytype> <blob>\" public key)"));
  }
  if (hasLineBreak(p.Comment)) return Unexpected(Error("comment must be a single line"));
  if (p.State == "absent") {
    // Collects the offending names first so that one error lists them together. A comment carried
    // inside the key itself is not counted, since only parameter names are in seen.
    std::vector<std::string> carried;
    for (const char* k : {"options", "comment"}) {
      if (p.seen.contains(std::string_view(k))) carried.emplace_back(k);
    }
    if (!carried.empty()) {
      return Unexpected(Errorf(
          "state=absent cannot carry these params (only the key material identifies the entry): "
          "{}",
          FormatList(carried)));
    }
    return Ok();
  }
  if (p.State == "present") return Ok();
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

// ---- the file ----

std::string authKey::render() const {
  // Empty options or comment add no blank, so equal fields give equal text. Check and Apply rely
  // on this when they compare entries as strings.
  std::string out;
  if (!Options.empty()) out = Options + " ";
  out += KeyType + " " + Blob;
  if (!Comment.empty()) out += " " + Comment;
  return out;
}

// Looks for the first key type directly followed by a blob; words before the pair become the
// options and words after it the comment. "no-pty ssh-ed25519 AAAA bob" matches at i = 1, giving
// options "no-pty" and comment "bob". Blank lines, lines starting with '#' and lines without such
// a pair give none.
std::optional<authKey> parseAuthLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  auto w = words(t);
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (isKeyType(w[i]) && isBlob(w[i + 1])) {
      return authKey{joinWords(w, 0, i), std::string(w[i]), std::string(w[i + 1]),
                     joinWords(w, i + 2, w.size())};
    }
  }
  return std::nullopt;
}

namespace {
// Options and comment are left out on purpose: a line that differs only in those is the same
// entry, to be updated and not added again.
bool sameKey(const std::optional<authKey>& k, std::string_view type, std::string_view blob) {
  return k && k->KeyType == type && k->Blob == blob;
}
}  // namespace

// Stops at the first match, so if the key occurs twice, only the earlier line's options and
// comment are compared.
std::optional<authKey> findLine(std::string_view content, std::string_view keyType,
                                std::string_view blob) {
  for (const auto& line : hostfiles::ContentLines(content)) {
    auto k = parseAuthLine(line);
    if (sameKey(k, keyType, blob)) return k;
  }
  return std::nullopt;
}

namespace {
// Matches the lines of one key.
hostfiles::LineMatch keyLines(std::string_view type, std::string_view blob) {
  // The matcher captures views, not copies, so the strings behind type and blob must live as long
  // as it does. Both callers use it up within a single call.
  return [type, blob](std::string_view line) { return sameKey(parseAuthLine(line), type, blob); };
}
}  // namespace

// The match uses only the key material while the replacement is the full rendered line, which is
// how changed options or a changed comment reach an existing entry.
std::string upsertLine(std::string_view content, const authKey& want) {
  return hostfiles::ReplaceOrAppendLine(content, keyLines(want.KeyType, want.Blob), want.render());
}

std::string removeLines(std::string_view content, std::string_view keyType,
                        std::string_view blob) {
  return hostfiles::RemoveLines(content, keyLines(keyType, blob));
}

Result<userInfo> userLookup(const host::Host& h, const std::string& name) {
  auto u = host::FileAccounts(h.root)->UserByName(name);
  if (!u) return Unexpected(Errorf("look up user {}: {}", Quote(name), u.error()));
  // With an empty home the path would become "/.ssh" at the root of the file system.
  if (u->home.empty()) return Unexpected(Errorf("user {} has no home directory", Quote(name)));
  return userInfo{u->home, u->uid, u->gid};
}

// ---- the operations ----

Result<std::optional<ModuleCheckResult>> SSHModule::Check(const Context&, const Declaration& decl) {
  auto p = parsedAndValid(decl);
  if (!p) return Unexpected(p.error());
  auto o = observe(*host_, *p);
  if (!o) return Unexpected(o.error());
  ModuleCheckResult r;
  if (p->State == "absent") {
    r.Matches = !o->found;
    if (o->found) r.Diff = fmt::format("key present in {}'s authorized_keys; want absent", p->User);
  } else if (!o->found) {
    r.Diff = fmt::format("key not present in {}'s authorized_keys → add", p->User);
  } else {
    // Rendered from the parsed fields and not taken from the raw line, so extra blanks or tabs in
    // the file do not count as a difference.
    const std::string have = o->found->render();
    const std::string want = declared(*p).render();
    r.Matches = have == want;
    if (!r.Matches) {
      r.Diff = fmt::format("authorized_keys line differs: {} → {}", Quote(have), Quote(want));
    }
  }
  return std::optional<ModuleCheckResult>(std::move(r));
}

ApplyReply SSHModule::Apply(const Context&, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsedAndValid(decl);
  // A declaration that cannot be parsed yields an error without a state result. Later failures go
  // through failed, which returns a result with its duration next to the error.
  if (!p) return {std::nullopt, p.error()};
  StateResult r;
  auto failed = [&](Error e) -> ApplyReply {
    r.Duration = Time::Now() - started;
    return {r, std::move(e)};
  };
  auto o = observe(*host_, *p);
  if (!o) return failed(o.error());
  const authKey want = declared(*p);
  // The same test as in Check; the two must agree, or Apply would change what Check reports as
  // matching. When it holds, nothing is written.
  const bool converged =
      p->State == "absent" ? !o->found : (o->found && o->found->render() == want.render());
  if (converged) {
    return skel::Converged(started);
  }
  if (p->State == "absent") {
    // Not being converged means that a matching line was found, so the directory is open and the
    // file exists; nothing has to be created on this branch.
    if (auto st = writeAuthKeys(o->dir, o->dirPath, removeLines(o->file.Text, p->KeyType, p->Blob),
                                o->file, o->user.UID, o->user.GID);
        !st) {
      return failed(st.error());
    }
    r.Diff = fmt::format("removed authorized_keys line for {}", p->User);
  } else {
    // Must come before the write, which needs an open descriptor: when ~/.ssh was missing, this
    // call creates it and stores the descriptor in o->dir.
    if (auto st = ensureSSHDir(&o->dir, o->user.Home, o->user.UID, o->user.GID); !st) {
      return failed(st.error());
    }
    if (auto st = writeAuthKeys(o->dir, o->dirPath, upsertLine(o->file.Text, want), o->file,
                                o->user.UID, o->user.GID);
        !st) {
      return failed(st.error());
    }
    // o->found still holds what was seen before the write, which is what separates an update from
    // an addition.
    r.Diff = fmt::format("{} authorized_keys line for {}", o->found ? "updated" : "added", p->User);
  }
  r.Success = true;
  r.Changed = true;
  r.Comment = std::string(skel::kApplied);
  r.Duration = Time::Now() - started;
  return {r, {}};
}

Result<bool> SSHModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

// Runs the same parsing and checks that Check and Apply start with, but does not look at the host,
// so an unknown user is not noticed here.
Status SSHModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsedAndValid(decl));
}

statemgmt::DriftSeverity SSHModule::DriftSeverity(const Declaration& decl,
                                                  const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

// Several of these texts restate rules kept elsewhere, such as the ban on options with `absent` in
// validate and the 0700 mode in ensureSSHDir. A change there needs the wording here changed as
// well.
ModuleDoc SSHModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a single entry in a user's ~/.ssh/authorized_keys — the classic "
      "authorized_key.present / .absent. The entry is identified by its key material (keytype "
      "+ blob); its options and comment are rewritten to match the declaration. Idempotent: "
      "re-applying an unchanged declaration reports no change.";
  d.Category = std::string(skel::kCategorySecurity);
  d.States = {
      {"present",
       "The user's authorized_keys contains the line for `key`; the .ssh directory (0700) and "
       "authorized_keys (0600) are ensured (an existing authorized_keys keeps its own mode), and "
       "a matching entry's options and comment are rewritten in place."},
      {"absent",
       "No line with that key material is present; all matching lines are removed, the file and "
       "directory being otherwise left alone."},
  };
  d.Params = {
      {"key", "string", true, "",
       "The public key: `<keytype> <blob> [comment]`, without an options prefix."},
      {"user", "string", true, "", "The account whose authorized_keys is managed."},
      {"options", "list", false, "",
       "The options prefix, as one comma-separated string or a list of options; `present` "
       "only."},
      {"comment", "string", false, "",
       "The comment of the managed line; replaces the comment carried in `key`, an empty string "
       "meaning none; `present` only."},
      {"severity", "string", false, "",
       "Overrides the drift severity reported for this entry, which defaults to high."},
  };
  d.Examples = {
      {"Authorize a deploy bot's key", "The deploy user accepts the bot's key.",
       "ssh:\n  deploy-bot:\n    state: present\n    user: deploy\n"
       "    key: \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample bot@ci\"\n"},
      {"Restrict a key with options and a comment",
       "`options` may be a list, joined into the comma-separated prefix.",
       "ssh:\n  backup:\n    state: present\n    user: backup\n"
       "    key: \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBackup\"\n"
       "    options: [no-pty, no-agent-forwarding]\n    comment: nightly backup\n"},
      {"Revoke a key",
       "Only the key material identifies the entry; `options` and `comment` are not allowed "
       "with `absent`.",
       "ssh:\n  old-laptop:\n    state: absent\n    user: alice\n"
       "    key: \"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ\"\n"},
  };
  d.Notes = {
      "Works on any POSIX host; users are looked up in the passwd file, without a name service.",
      "Managing another user's keys needs root, or running the agent as that user; the "
      "ownership step says so when it is refused.",
      "Out of scope: checking that the blob is a well-formed public key (only its characters "
      "are tested), comparing option sets, and managing the whole file.",
      "`absent` cannot carry `options` or `comment`.",
      "A link at ~/.ssh or at authorized_keys is refused, and so is a ~/.ssh owned by anyone "
      "but the user or root.",
  };
  return d;
}

// The module shares ownership of the host. Accounts are looked up under that host's root, whereas
// ~/.ssh is opened at the home path just as the account gives it.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<SSHModule>(std::move(h));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::ssh
