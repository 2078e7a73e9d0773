/*
 * Rewrites a file whole by looking up the mode and owner now at the path, choosing the mode for
 * the new copy and passing these with the data to one helper. The entry points differ just in the
 * mode; the helper settles ownership, calls the host's writer and rewords its failures by step.
 */
#include "statemgmt/modules/keepfile/keepfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::keepfile {

std::optional<Existing> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the set-user, set-group and sticky bits: 04755 is kept as 0755.
  return Existing{static_cast<mode_t>(st.st_mode & 0777), st.st_uid, st.st_gid};
}

namespace {

Status replace(const std::string& path, std::string_view data, mode_t mode,
               const std::optional<Existing>& old) {
  host::ReplaceOptions opts;
  opts.temp_suffix = std::string(kTempSuffix);
  // Only an owner that differs is asked for, so a writer that is not root
  // can still rewrite its own files.
  if (old && old->uid != ::geteuid()) opts.owner = old->uid;
  if (old && old->gid != ::getegid()) opts.group = old->gid;
  auto st = host::ReplaceFile(path, data, mode, opts);
  if (st) return Ok();
  const Error& err = st.error();
  const std::string& msg = err.message();
  // The failed step is told from the first word of the writer's message, so these prefixes must
  // follow its wording.
  if (msg.starts_with("chmod ")) return Unexpected(Wrap(err, "chmod tmp"));
  if (msg.starts_with("rename ")) {
    // The writer's own text names both paths; keep only its cause.
    Error cause = err.causes().empty() ? err : err.causes().front();
    std::string why = cause.message();
    if (auto p = why.rfind(": "); p != std::string::npos) why = why.substr(p + 2);
    return Unexpected(Error(
        fmt::format("rename {}{} → {}: {}", path, kTempSuffix, path, why), {err}));
  }
  return Unexpected(Wrap(err, "write tmp"));
}

}  // namespace

Status Replace(const std::string& path, std::string_view data, mode_t newMode) {
  auto old = Stat(path);
  return replace(path, data, old ? old->mode : newMode, old);
}

Status ReplacePrivate(const std::string& path, std::string_view data, mode_t newMode) {
  auto old = Stat(path);
  // The mask covers newMode too: 0640 asked for a new file gives 0600.
  return replace(path, data, (old ? old->mode : newMode) & 0700, old);
}

Status ReplaceWithMode(const std::string& path, std::string_view data, mode_t mode) {
  return replace(path, data, mode, Stat(path));
}

}  // namespace qmhub::statemgmt::keepfile
