/*
 * Serves secrets from one encrypted file, read whole into memory at Start and written whole again
 * after each change. Reads answer from the in-memory map under a shared hold of mu_; writes and
 * deletes hold it exclusively, change the map, persist it and undo the change if that fails. Start
 * locks a companion file before it touches the store, and the lock is kept until Stop or
 * destruction. A stopped backend cannot be started again.
 */
#include "secrets/file/backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "kit/files.h"
#include "kit/json_value.h"
#include "kit/text.h"
#include "secrets/file/envelope.h"
#include "secrets/json_read.h"

namespace qmhub::secrets::file {

namespace {

// The bytes are zeroed before clear, because clear drops the size and leaves the old content in
// the buffer.
void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

Error unsupported(BackendCapability c) {
  return Errorf("{}: file backend does not support capability {}", kErrInvalidBackend, String(c));
}

}  // namespace

// Resolves the master key here, so a bad key source fails at construction; the secrets file itself
// is not touched until Start.
Result<std::unique_ptr<Backend>> NewBackend(Config config) {
  if (config.Path.empty()) {
    return Unexpected(Errorf("{}: file backend: Path is required", kErrInvalidBackend));
  }
  if (config.MasterKeySource.empty()) {
    return Unexpected(Errorf("{}: file backend: MasterKeySource is required", kErrInvalidBackend));
  }
  auto key = masterkey::Resolve(config.MasterKeySource);
  if (!key) return Unexpected(Errorf("{}: {}", kErrInvalidBackend, key.error()));
  return std::unique_ptr<Backend>(new Backend(std::move(config), *key));
}

// The parameter has been moved from, so the other members read config_. Members are initialised in
// the order of their declaration, which means config_ must be declared before name_, logger_ and
// clock_.
Backend::Backend(Config config, masterkey::Key key)
    : config_(std::move(config)),
      key_(key),
      name_(config_.Name.empty() ? std::string(kDefaultName) : config_.Name),
      logger_(config_.Logger ? *config_.Logger : logging::Logger()),
      clock_(config_.Clock ? config_.Clock : std::function<Time()>([] { return Time::Now(); })) {
  // The master-key source may carry the key inline; keep no copy of it.
  wipe(config_.MasterKeySource);
}

// Covers a backend destroyed without Stop; after Stop the descriptor is already -1 and this does
// nothing.
Backend::~Backend() { unlockFile(); }

// Takes an exclusive flock on a file beside the store, not on the store itself. The lock file is
// left in place on release: deleting it would let two processes hold locks on different files of
// the same name.
Status Backend::lockFile() {
  const std::string lock_path = config_.Path + ".lock";
  // O_CLOEXEC keeps the descriptor out of programs this process executes, which would otherwise
  // hold the lock open after it is released here.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Unexpected(Errorf("{}: file backend: lock secrets file {}: open {}: {}",
                             kErrInvalidBackend, Quote(config_.Path), lock_path,
                             Error(std::strerror(errno))));
  }
  // LOCK_NB makes a held lock fail at once instead of blocking Start; only an interrupting signal
  // leads to another try.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close may overwrite errno.
    const int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) {
      return Unexpected(Errorf(
          "{}: file backend: secrets file {} is in use by another server (its lock {} is held); "
          "two servers on one file would lose each other's writes",
          kErrInvalidBackend, Quote(config_.Path), Quote(lock_path)));
    }
    return Unexpected(Errorf("{}: file backend: lock secrets file {}: flock {}: {}",
                             kErrInvalidBackend, Quote(config_.Path), lock_path,
                             Error(std::strerror(why))));
  }
  lock_fd_ = fd;
  return Ok();
}

void Backend::unlockFile() {
  if (lock_fd_ < 0) return;
  ::close(lock_fd_);  // the lock goes with the descriptor
  lock_fd_ = -1;
}

std::vector<BackendCapability> Backend::Capabilities() const {
  // Must agree with the operations below: the three for dynamic secrets and leases refuse every
  // call.
  return {BackendCapability::kKV, BackendCapability::kList};
}

// ---- the document ----

Status Backend::persistLocked() {
  // Writes the complete state each time, so the cost of one change grows with the whole store. The
  // caller holds mu_ exclusively and has state_ set.
  JsonWriter w;
  w.BeginObject().Member("version", state_->Version).Key("secrets").BeginObject();
  for (const auto& [path, s] : state_->Secrets) {
    w.Key(path).BeginObject();
    // Absent and empty maps are both left out, so the difference between them does not survive a
    // restart.
    if (s.Data && !s.Data->empty()) {
      w.Key("data");
      qmhub::WriteJSON(w, Dynamic(*s.Data));
    }
    if (s.Metadata && !s.Metadata->empty()) w.Key("metadata").StringMap(*s.Metadata);
    w.Member("version", s.Version)
        .Member("created_at", FormatRFC3339Nano(s.CreatedAt))
        .Member("updated_at", FormatRFC3339Nano(s.UpdatedAt))
        .EndObject();
  }
  w.EndObject().EndObject();
  auto doc = w.Finish();
  if (!doc) {
    return Unexpected(Errorf("{}: file backend: marshal state: {}", kErrInvalidBackend, doc.error()));
  }
  auto sealed = encode(*doc, key_);
  // The clear document is wiped before the result is looked at, so a failed sealing does not leave
  // it behind.
  wipe(*doc);
  if (!sealed) return Unexpected(sealed.error());
  return writeAtomic(config_.Path, *sealed);
}

Status Backend::loadLocked(const Context& ctx) {
  auto data = ReadFile(config_.Path);
  if (!data) {
    // Only a missing file may lead to a new store. Treating any other read error that way would
    // let the empty state overwrite existing secrets.
    if (!IsNotExist(data.error())) {
      return Unexpected(Errorf("{}: file backend: read {}: {}", kErrBackendUnavailable,
                               Quote(config_.Path), data.error()));
    }
    logger_.Info(ctx, "file backend: initializing empty store", logging::Str("path", config_.Path),
                 logging::Str("backend", name_), logging::Str("key_fp", key_.Fingerprint()));
    // The empty store is written at once, so a path that cannot be written fails Start and not the
    // first WriteSecret. On failure state_ is reset, leaving the backend as it was before.
    state_ = std::make_unique<FileState>();
    if (auto st = persistLocked(); !st) {
      state_.reset();
      return st;
    }
    return Ok();
  }
  auto plain = decode(*data, key_);
  if (!plain) return Unexpected(plain.error());
  auto doc = ParseJSON(*plain);
  wipe(*plain);
  auto parseError = [&](const Error& cause) {
    return Unexpected(Errorf("{}: file backend: parse state {}: {}", kErrInvalidBackend,
                             Quote(config_.Path), cause));
  };
  if (!doc) return parseError(doc.error());
  if (!doc->is_object()) return parseError(Error("json: document is not an object"));
  // Filled in a local object and moved into state_ only after every entry has parsed, so a damaged
  // document never leaves a partial store.
  auto state = std::make_unique<FileState>();
  detail::Reader top(*doc);
  top.Int("version", state->Version);
  if (!top.err.empty()) return parseError(top.err);
  // The version must match exactly; an older or newer document is refused, not converted. This
  // comes before the entries are read, since their layout depends on it.
  if (state->Version != kSchemaVersion) {
    return Unexpected(Errorf("{}: file backend: state schema version {}, want {}",
                             kErrInvalidBackend, state->Version, kSchemaVersion));
  }
  // A document without "secrets" loads as an empty store, but one where it is not an object is an
  // error.
  if (const detail::Json* secrets = detail::member(*doc, "secrets")) {
    if (!secrets->is_object()) return parseError(Error("json: \"secrets\" is not an object"));
    for (auto it = secrets->begin(); it != secrets->end(); ++it) {
      if (!it->is_object()) {
        return parseError(Errorf("json: secret {} is not an object", Quote(it.key())));
      }
      StoredSecret s;
      detail::Reader r(*it);
      r.AnyMap("data", s.Data);
      r.StringMap("metadata", s.Metadata);
      r.Uint("version", s.Version);
      r.Time("created_at", s.CreatedAt);
      r.Time("updated_at", s.UpdatedAt);
      // One bad entry fails the whole load. Skipping it would lose it for good at the next
      // persist, which writes only what is in memory.
      if (!r.err.empty()) return parseError(r.err);
      state->Secrets.insert_or_assign(it.key(), std::move(s));
    }
  }
  logger_.Info(ctx, "file backend: started", logging::Str("path", config_.Path),
               logging::Str("backend", name_), logging::Str("key_fp", key_.Fingerprint()),
               logging::Int("secrets", static_cast<int64_t>(state->Secrets.size())));
  state_ = std::move(state);
  return Ok();
}

// ---- lifecycle ----

Status Backend::Start(const Context& ctx) {
  // The order is directory, lock, leftover temporary, load. A failed Start leaves started_ false
  // and can be tried again, whereas Stop is final, even on a backend that never started.
  std::unique_lock lock(mu_);
  if (stopped_) {
    return Unexpected(Errorf("{}: file backend: cannot Start after Stop", kErrInvalidBackend));
  }
  if (started_) return Unexpected(Errorf("{}: file backend: already started", kErrInvalidBackend));
  if (config_.EnsureParentDir) {
    if (auto st = ensureParentDir(config_.Path); !st) return st;
  }
  // Before anything touches the file: a leftover temporary may be another
  // server's write in progress.
  if (auto st = lockFile(); !st) return st;
  auto found = cleanupStaleTemp(config_.Path);
  if (!found) {
    // Each failure after lockFile gives the lock back. A retry opens a new descriptor, and flock
    // would refuse it while the old one is open, even within the same process.
    unlockFile();
    return Unexpected(found.error());
  }
  if (*found) {
    logger_.Info(ctx, "file backend: cleaned up leftover .tmp from previous crashed write",
                 logging::Str("path", config_.Path), logging::Str("backend", name_));
  }
  if (auto st = loadLocked(ctx); !st) {
    unlockFile();
    return st;
  }
  // Set last, when state_ is loaded and the lock is held, because the operations use state_ once
  // running() lets them through.
  started_ = true;
  return Ok();
}

Status Backend::Stop(const Context&) {
  // The exclusive hold waits for operations in progress, so no write of this backend is under way
  // when the file lock is released. A second Stop returns Ok without doing anything.
  std::unique_lock lock(mu_);
  if (stopped_) return Ok();
  state_.reset();
  unlockFile();
  stopped_ = true;
  return Ok();
}

Status Backend::Health(const Context&) {
  std::shared_lock lock(mu_);
  if (!running()) return Unexpected(Error(kErrBackendNotStarted));
  return Ok();
}

// ---- operations ----

Secret Backend::toSecret(const std::string& path, const StoredSecret& s) {
  // The result is used after mu_ is released, so it must not refer into state_; Data is cloned for
  // that reason.
  Secret out;
  out.Path = path;
  out.Data = cloneAnyMap(s.Data);
  out.Metadata = s.Metadata;
  out.Version = s.Version;
  out.CreatedAt = s.CreatedAt;
  out.UpdatedAt = s.UpdatedAt;
  return out;
}

Result<Secret> Backend::GetSecret(const Context&, const GetSecretRequest& req) {
  std::shared_lock lock(mu_);
  if (!running()) return Unexpected(Error(kErrBackendNotStarted));
  auto it = state_->Secrets.find(req.Path);
  if (it == state_->Secrets.end()) {
    return Unexpected(Errorf("{}: {}", kErrSecretNotFound, QuoteInput(req.Path)));
  }
  // Version 0 asks for whatever is current. Only one version is kept, so with version 3 stored a
  // request for 2 is answered as not found, although it once existed.
  if (req.Version != 0 && req.Version != it->second.Version) {
    return Unexpected(Errorf("{}: {} version {} (current {})", kErrSecretNotFound, QuoteInput(req.Path),
                             req.Version, it->second.Version));
  }
  return toSecret(it->first, it->second);
}

Result<Secret> Backend::WriteSecret(const Context&, const WriteSecretRequest& req) {
  // The Vault backend's rule for paths, so that a path means the same on
  // both; entries written before the rule stay readable and deletable.
  if (auto st = CheckPath("kv: path", req.Path); !st) {
    return Unexpected(Errorf("{}: file backend: {}", kErrInvalidBackend, st.error().message()));
  }
  std::unique_lock lock(mu_);
  if (!running()) return Unexpected(Error(kErrBackendNotStarted));
  const Time now = clock_();
  auto it = state_->Secrets.find(req.Path);
  const bool existed = it != state_->Secrets.end();
  // A missing path counts as version 0, so a CAS of 0 means create only: it passes for a new path
  // and fails once version 1 is stored. Without a CAS the write goes through whatever the current
  // version is.
  const uint64_t current = existed ? it->second.Version : 0;
  if (req.CAS && *req.CAS != current) {
    return Unexpected(Errorf("{}: CAS mismatch for {} (expected version {}, current {})",
                             kErrInvalidBackend, QuoteInput(req.Path), *req.CAS, current));
  }
  // Built in full before the old entry is moved away, because CreatedAt is carried over from it.
  StoredSecret next;
  next.Data = cloneAnyMap(req.Data);
  next.Metadata = req.Metadata;
  next.Version = current + 1;
  next.CreatedAt = existed ? it->second.CreatedAt : now;
  next.UpdatedAt = now;

  // The old entry is kept for the undo. The map is changed before the file because persistLocked
  // writes out state_; mu_ stays exclusive throughout, so no reader sees a value that is then
  // taken back.
  std::optional<StoredSecret> old;
  if (existed) old = std::move(it->second);
  state_->Secrets.insert_or_assign(req.Path, std::move(next));
  if (auto st = persistLocked(); !st) {
    // Puts memory back as it was: a replaced entry returns with its old version, a new path
    // disappears.
    if (old) {
      state_->Secrets.insert_or_assign(req.Path, std::move(*old));
    } else {
      state_->Secrets.erase(req.Path);
    }
    return Unexpected(st.error());
  }
  // Looked up again because for a new path the earlier iterator is end().
  auto stored = state_->Secrets.find(req.Path);
  return toSecret(stored->first, stored->second);
}

Result<ListSecretsResponse> Backend::ListSecrets(const Context&, const ListSecretsRequest& req) {
  std::shared_lock lock(mu_);
  if (!running()) return Unexpected(Error(kErrBackendNotStarted));
  // The map is in byte order already: start at the prefix (or just past the
  // cursor, whichever is later) and walk while paths begin with the prefix.
  auto it = state_->Secrets.lower_bound(req.Prefix);
  if (!req.Cursor.empty()) {
    auto after = state_->Secrets.upper_bound(req.Cursor);
    if (after == state_->Secrets.end() ||
        (it != state_->Secrets.end() && after->first > it->first)) {
      it = after;
    }
  }
  ListSecretsResponse out;
  for (; it != state_->Secrets.end() && it->first.starts_with(req.Prefix); ++it) {
    // Tested before adding, when one more matching path is known to exist, so a page that ends
    // exactly at the last match gets no cursor. A limit of zero or less means no limit.
    if (req.Limit > 0 && out.Entries.size() == static_cast<size_t>(req.Limit)) {
      out.NextCursor = out.Entries.back().Path;
      break;
    }
    out.Entries.push_back(ListEntry{.Path = it->first,
                                    .Version = it->second.Version,
                                    .Metadata = it->second.Metadata,
                                    .UpdatedAt = it->second.UpdatedAt});
  }
  return out;
}

Status Backend::DeleteSecret(const Context&, const DeleteSecretRequest& req) {
  std::unique_lock lock(mu_);
  if (!running()) return Unexpected(Error(kErrBackendNotStarted));
  auto it = state_->Secrets.find(req.Path);
  // Deleting a missing path is an error, so a repeated delete does not report success.
  if (it == state_->Secrets.end()) {
    return Unexpected(Errorf("{}: {}", kErrSecretNotFound, QuoteInput(req.Path)));
  }
  // Version 0 deletes whatever is current; any other number must match the stored version.
  if (req.Version != 0 && req.Version != it->second.Version) {
    return Unexpected(Errorf("{}: CAS mismatch for delete {} (expected version {}, current {})",
                             kErrInvalidBackend, QuoteInput(req.Path), req.Version, it->second.Version));
  }
  StoredSecret old = std::move(it->second);
  // Nothing remains of the entry, not even its version, so a later write to the same path starts
  // again at 1.
  state_->Secrets.erase(it);
  if (auto st = persistLocked(); !st) {
    // The iterator died with the erase, so the entry is put back under the path of the request.
    state_->Secrets.insert_or_assign(req.Path, std::move(old));
    return st;
  }
  return Ok();
}

// This and the two lease operations answer without looking at the life-cycle state, so a caller
// gets the capability error even before Start.
Result<Secret> Backend::IssueDynamicSecret(const Context&, const IssueDynamicSecretRequest&) {
  return Unexpected(unsupported(BackendCapability::kDynamic));
}

Result<LeaseInfo> Backend::RenewLease(const Context&, const RenewLeaseRequest&) {
  return Unexpected(unsupported(BackendCapability::kLeaseRenew));
}

Status Backend::RevokeLease(const Context&, const RevokeLeaseRequest&) {
  return Unexpected(unsupported(BackendCapability::kLeaseRevoke));
}

}  // namespace qmhub::secrets::file
