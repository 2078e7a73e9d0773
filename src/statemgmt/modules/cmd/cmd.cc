/*
 * Parses a declaration into params, refuses what it can't run, asks the guards and runs the
 * command through /bin/sh. Validate, Check, Test and Apply each parse afresh, so no parsed state
 * passes between calls. Guards and command go through the same runShell and so get the same
 * directory, environment and time-out; evaluateGuards turns the outcome into run or skip, Apply
 * turns it into success or an error. The one shared state is the set ran_ behind its mutex, which
 * Apply fills and Test empties for declarations guarded by onlyif alone, so Apply has to come
 * first and on the same instance.
 */
#include "statemgmt/modules/cmd/cmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>

#include "kit/files.h"
#include "kit/process.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::cmd {

namespace {

// Also what a timeout_seconds of 0 means: runShell swaps 0 for this value and doesn't run without
// a limit.
constexpr int64_t kDefaultTimeout = 60;
constexpr int64_t kMaxTimeout = 3600;
constexpr std::string_view kShell = "/bin/sh";
// Text for the unknown-param error only. The check itself uses the list in parseParams, so a new
// param has to be added in both places.
constexpr std::string_view kAllowed =
    "command, cwd, env, timeout_seconds, unless, onlyif, creates, shell, severity";

// The defaults are what an absent key means, as parseParams writes a field only when its key is
// given. An empty guard string counts as no guard.
struct params {
  std::string Command;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  int64_t TimeoutSeconds = kDefaultTimeout;
  std::string Unless;
  std::string OnlyIf;
  std::string Creates;
  std::string Shell = std::string(kShell);

  // Test and Apply must both decide by this, or a key stored by one would not be looked up by the
  // other.
  bool onlyIfAlone() const { return !OnlyIf.empty() && Unless.empty() && Creates.empty(); }
};

// Takes a float without a fraction as an integer: 30.0 becomes 30, while 1.5 is refused.
Result<int64_t> coerceInt(const Dynamic& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsFloat()) {
    double f = v.AsFloat();
    // 9.2e18 lies just under 2^63, about 9.223e18, so the cast can't overflow. NaN and the
    // infinities drop out at isfinite.
    if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 9.2e18) {
      return static_cast<int64_t>(f);
    }
    return Unexpected(Errorf("expected integer, got {}", v.Plain()));
  }
  return Unexpected(Errorf("expected integer, got {}", v.TypeName()));
}

Result<params> parseParams(const Declaration* decl) {
  if (decl == nullptr) return Unexpected(Error("nil declaration"));
  static const std::vector<std::string_view> allowed = {"command",         "cwd",    "env",
                                                        "timeout_seconds", "unless", "onlyif",
                                                        "creates",         "shell",  "severity"};
  // Unknown keys fail before a value is read, so a misspelt guard such as `only_if` is an error
  // and not a silently missing guard.
  for (const auto& [key, value] : decl->Params) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return Unexpected(Errorf("unknown param {} (allowed: {})", Quote(key), kAllowed));
    }
  }
  params p;
  // Leaves *out alone when the key is absent, which is how Shell keeps its default. Other types
  // are refused, not converted, so a guard that arrives as a bool is an error.
  auto str = [&](std::string_view key, std::string* out) -> Status {
    const Dynamic* v = decl->Params.count(key) ? &decl->Params.find(key)->second : nullptr;
    if (v == nullptr) return Ok();
    if (!v->IsString())
      return Unexpected(Errorf("{}: expected string, got {}", key, v->TypeName()));
    *out = v->AsString();
    return Ok();
  };
  if (auto st = str("command", &p.Command); !st) return Unexpected(st.error());
  if (auto st = str("cwd", &p.Cwd); !st) return Unexpected(st.error());
  if (auto it = decl->Params.find("env"); it != decl->Params.end()) {
    if (!it->second.IsMap()) {
      return Unexpected(Errorf("env: expected map, got {}", it->second.TypeName()));
    }
    for (const auto& [k, v] : it->second.AsMap()) {
      if (!v.IsString()) {
        return Unexpected(Errorf("env[{}]: expected string value, got {}", k, v.TypeName()));
      }
      p.Env[k] = v.AsString();
    }
  }
  if (auto it = decl->Params.find("timeout_seconds"); it != decl->Params.end()) {
    auto n = coerceInt(it->second);
    if (!n) return Unexpected(Errorf("timeout_seconds: {}", n.error()));
    p.TimeoutSeconds = *n;
  }
  if (auto st = str("unless", &p.Unless); !st) return Unexpected(st.error());
  if (auto st = str("onlyif", &p.OnlyIf); !st) return Unexpected(st.error());
  if (auto st = str("creates", &p.Creates); !st) return Unexpected(st.error());
  if (auto st = str("shell", &p.Shell); !st) return Unexpected(st.error());
  return p;
}

// Checks values and their combination once parseParams has checked the types. Check, Test and
// Apply return its error before a shell is started.
Status validate(const params& p) {
  if (p.Command.empty()) return Unexpected(Error("command is required"));
  if (p.TimeoutSeconds < 0 || p.TimeoutSeconds > kMaxTimeout) {
    return Unexpected(
        Errorf("timeout_seconds out of range [0, {}]: {}", kMaxTimeout, p.TimeoutSeconds));
  }
  if (p.Shell != kShell) {
    return Unexpected(Errorf("shell {} not supported in v1.0; only {} (alternate shells are v1.x)",
                             Quote(p.Shell), Quote(kShell)));
  }
  // lstat would resolve a relative path against this process's directory and not against cwd,
  // which only the child gets.
  if (!p.Creates.empty() && p.Creates.front() != '/') {
    return Unexpected(Errorf("creates must be an absolute path; got {}", Quote(p.Creates)));
  }
  if (p.Unless.empty() && p.OnlyIf.empty() && p.Creates.empty()) {
    return Unexpected(
        Error("state=run requires at least one guard (unless / onlyif / creates) for idempotency; "
              "use `onlyif: /bin/true` to opt into always-run"));
  }
  return Ok();
}

// Output that just fills the cap looks the same as output that was cut, so 65,536 bytes get the
// marker either way and 65,535 don't.
std::string captured(const std::string& data) {
  if (data.size() >= kOutputCap) return data + "\n[output truncated]";
  return data;
}

// err is for runs without a usable exit code, such as a failed start or a time-out. A command that
// exits non-zero leaves it empty, and so does a cancelled run, whose ExitCode stays -1.
struct runResult {
  commandOutcome outcome;
  Error err;
};

// One run of text through /bin/sh -c under the declaration's directory,
// environment and time-out.
runResult runShell(const Context& ctx, const params& p, const std::string& text) {
  const Duration timeout =
      std::chrono::seconds(p.TimeoutSeconds > 0 ? p.TimeoutSeconds : kDefaultTimeout);
  auto [child, cancel] = WithTimeout(ctx, timeout);
  // Calls cancel on both return paths below. It holds a reference, so cancel has to be declared
  // before it.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  RunOptions opts;
  opts.program = text;
  opts.use_shell = true;
  opts.dir = p.Cwd;
  // The server's environment without its own settings and secrets.
  opts.env = host::ChildEnvironment();
  for (const auto& [k, v] : p.Env) opts.extra_env.push_back(k + "=" + v);
  opts.stdin_data = std::string();
  opts.max_output_bytes = kOutputCap;

  runResult out;
  // A time-out can surface as an error from Run or as a flag on its result, and both have to read
  // the same. The text names the limit in force, so the default where the declaration gave 0.
  const Error timedOut = Errorf("command timed out after {}", FormatDuration(timeout));
  auto r = Run(child, opts);
  if (!r) {
    if (Is(r.error(), kErrDeadlineExceeded)) {
      out.outcome.TimedOut = true;
      out.err = timedOut;
    } else if (Is(r.error(), kErrCanceled)) {
      // The caller gave up: no outcome to report.
    } else if (IsNotExist(r.error())) {
      out.err = Errorf("exec setup: {}", r.error());
    } else {
      out.err = Errorf("exec: {}", r.error());
    }
    return out;
  }
  // The streams are copied before the time-out is looked at, so a run with timed_out set still
  // shows what it had printed.
  out.outcome.Stdout = captured(r->stdout_data);
  out.outcome.Stderr = captured(r->stderr_data);
  if (r->timed_out) {
    out.outcome.TimedOut = true;
    out.err = timedOut;
  } else if (!r->canceled) {
    // A child ended by a signal counts as -1 and so fails like any non-zero exit. Timed-out and
    // cancelled runs don't get here and keep the -1 that commandOutcome starts with.
    out.outcome.ExitCode = r->signal != 0 ? -1 : r->exit_code;
  }
  return out;
}

struct verdict {
  bool skip = false;
  std::string reason;
};

// Asks creates, onlyif and unless in that order and stops at the first that says skip, so later
// guard commands aren't run. The command may run only if all given guards agree. An error means
// that a guard could not be evaluated, which is neither run nor skip.
Result<verdict> evaluateGuards(const Context& ctx, const params& p) {
  std::vector<std::string> reasons;
  if (!p.Creates.empty()) {
    struct stat st {};
    // lstat doesn't follow a final symlink, so a dangling link counts as existing.
    if (::lstat(p.Creates.c_str(), &st) == 0) {
      return verdict{true, fmt::format("creates {} exists", Quote(p.Creates))};
    }
    // Only ENOENT means missing. Another error, say EACCES on a parent directory, leaves the
    // question open and must not be read as leave to run.
    if (errno != ENOENT) {
      return Unexpected(Errorf("creates: {}", PathError("lstat", p.Creates, errno)));
    }
    reasons.push_back(fmt::format("creates {} missing", Quote(p.Creates)));
  }
  if (!p.OnlyIf.empty()) {
    auto r = runShell(ctx, p, p.OnlyIf);
    // A time-out is not returned as an error but judged by its exit code of -1, so onlyif counts
    // as failed and the command is skipped.
    if (!r.err.empty() && !r.outcome.TimedOut) return Unexpected(Errorf("onlyif: {}", r.err));
    if (r.outcome.ExitCode != 0) {
      return verdict{true, fmt::format("onlyif failed (exit={})", r.outcome.ExitCode)};
    }
    reasons.emplace_back("onlyif passed");
  }
  if (!p.Unless.empty()) {
    auto r = runShell(ctx, p, p.Unless);
    if (!r.err.empty() && !r.outcome.TimedOut) return Unexpected(Errorf("unless: {}", r.err));
    // Here the -1 of a time-out works the other way: it isn't 0, so the guard counts as failed and
    // doesn't hold the command back.
    if (r.outcome.ExitCode == 0) return verdict{true, "unless succeeded (already converged)"};
    reasons.push_back(fmt::format("unless failed (exit={})", r.outcome.ExitCode));
  }
  std::string joined;
  for (const auto& r : reasons) {
    if (!joined.empty()) joined += "; ";
    joined += r;
  }
  return verdict{false, joined};
}

std::string streamText(std::string_view name, const std::string& data) {
  std::string_view t = TrimSpace(data);
  if (t.empty()) return {};
  std::string shown(t);
  // 197 bytes and three dots make 200, so text of 200 bytes stays whole and text of 201 is cut.
  if (shown.size() > 200) shown = shown.substr(0, 197) + "...";
  return fmt::format(" {}={}", name, Quote(shown));
}

// What identifies a declaration for the onlyif-alone rule.
std::string ranKey(const Declaration& decl, const params& p) {
  // The NUL bytes keep the fields apart. Without them command `ab` with onlyif `c` and command `a`
  // with onlyif `bc` would share a key.
  return decl.ID + '\0' + p.Command + '\0' + p.OnlyIf + '\0' + p.Cwd;
}

}  // namespace

std::string commandOutcome::String() const {
  std::string out = fmt::format("exit={}", ExitCode);
  if (TimedOut) out += " (timed out)";
  out += streamText("stdout", Stdout);
  out += streamText("stderr", Stderr);
  return out;
}

std::unique_ptr<Module> New() { return std::make_unique<CmdModule>(); }

Status CmdModule::Validate(const Declaration& decl) const {
  auto p = parseParams(&decl);
  if (!p) return Unexpected(p.error());
  return validate(*p);
}

// Skip becomes Matches, so guards that say run are reported as drift, with their reasons as the
// text. The guard commands really run here.
Result<std::optional<ModuleCheckResult>> CmdModule::Check(const Context& ctx,
                                                          const Declaration& decl) {
  auto p = parseParams(&decl);
  if (!p) return Unexpected(p.error());
  if (auto st = validate(*p); !st) return Unexpected(st.error());
  auto v = evaluateGuards(ctx, *p);
  if (!v) return Unexpected(v.error());
  return std::optional<ModuleCheckResult>(ModuleCheckResult{v->skip, v->reason});
}

Result<bool> CmdModule::Test(const Context& ctx, const Declaration& decl) {
  auto p = parseParams(&decl);
  if (!p) return Unexpected(p.error());
  if (auto st = validate(*p); !st) return Unexpected(st.error());
  if (p->onlyIfAlone()) {
    std::lock_guard lock(mu_);
    // erase both asks and forgets: one successful Apply vouches for one Test, and the next Test
    // goes back to the guards. The lock ends with this block, before Check starts guard commands
    // that may take long.
    if (ran_.erase(ranKey(decl, *p)) > 0) return true;
  }
  auto r = Check(ctx, decl);
  if (!r) return Unexpected(r.error());
  return r->has_value() && (*r)->Matches;
}

// A declaration that fails parsing or validation gives an error without a Result. Once a run was
// attempted the Result is set even beside an error, so the command's output isn't lost.
ApplyReply CmdModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time start = Time::Now();
  auto p = parseParams(&decl);
  if (!p) return ApplyReply{std::nullopt, p.error()};
  if (auto st = validate(*p); !st) return ApplyReply{std::nullopt, st.error()};
  auto run = runShell(ctx, *p, p->Command);
  StateResult res;
  res.Comment = run.outcome.String();
  res.Diff = res.Comment;
  ApplyReply reply;
  if (!run.err.empty()) {
    reply.Err = run.err;
  } else if (run.outcome.ExitCode != 0) {
    // A cancelled run has no err and ends here with -1, so it doesn't pass as a success.
    reply.Err = Errorf("command exited {}", run.outcome.ExitCode);
  } else {
    res.Success = true;
    res.Changed = true;
    if (p->onlyIfAlone()) {
      std::lock_guard lock(mu_);
      ran_.insert(ranKey(decl, *p));
    }
  }
  res.Duration = Time::Now().Sub(start);
  reply.Result = res;
  return reply;
}

statemgmt::DriftSeverity CmdModule::DriftSeverity(const Declaration&,
                                                  const ModuleCheckResult&) const {
  // Before `::` lookup skips functions, so this finds the type although the method of the same
  // name hides it in the class.
  return DriftSeverity::kMedium;
}

// The default of 60, the limit of 3600 and `/bin/sh` are written out as text here, so a change to
// the constants at the top has to be repeated.
ModuleDoc CmdModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Executes an arbitrary shell command via /bin/sh, gated by an idempotency guard "
      "(`creates`, `onlyif`, or `unless`). The mandatory guard keeps the declaration "
      "idempotent: once the command's work is done the guard flips to skip and re-applying "
      "reports no change.";
  d.Category = "System & core";
  d.States = {{"run",
               "Run `command` through /bin/sh unless its guard (`creates`/`onlyif`/`unless`) "
               "says the work is already done."}};
  d.Params = {
      {"command", "string", true, "", "The shell command to execute via `/bin/sh -c`."},
      {"creates", "string", false, "",
       "Absolute path; skip the command if this path already exists. Acts as the idempotency "
       "guard."},
      {"onlyif", "string", false, "", "Guard command; run `command` only if this exits zero."},
      {"unless", "string", false, "", "Guard command; run `command` only if this exits non-zero."},
      {"cwd", "string", false, "", "Working directory the command runs in."},
      {"env", "map", false, "",
       "Environment variables (string keys to string values) added to the command's "
       "environment."},
      {"timeout_seconds", "int", false, "60",
       "Kill the command after this many seconds. Range [0, 3600]."},
      {"shell", "string", false, "/bin/sh",
       "Shell interpreter. Only `/bin/sh` is supported in v1.0; alternate shells are v1.x."},
  };
  d.Examples = {
      {"Run once, guarded by a marker file",
       "`creates` makes the declaration idempotent: the command is skipped once the path "
       "exists.",
       "cmd:\n"
       "  init-app:\n"
       "    state: run\n"
       "    command: /opt/app/bin/init && touch /var/lib/app/.initialised\n"
       "    creates: /var/lib/app/.initialised\n"},
      {"Guard with onlyif and a working directory", "",
       "cmd:\n"
       "  rebuild-site:\n"
       "    state: run\n"
       "    command: make build\n"
       "    cwd: /srv/site\n"
       "    onlyif: test -f /srv/site/.dirty\n"
       "    timeout_seconds: 300\n"},
      {"Run after a package install, with env",
       "The `require` requisite orders this command after the package is present.",
       "package:\n"
       "  app-server:\n"
       "    state: installed\n"
       "cmd:\n"
       "  migrate-db:\n"
       "    state: run\n"
       "    command: /usr/bin/app-migrate up\n"
       "    unless: /usr/bin/app-migrate status --current\n"
       "    env:\n"
       "      APP_ENV: production\n"
       "    require:\n"
       "      - package: app-server\n"},
  };
  d.Notes = {
      "Linux and macOS only; the module is `/bin/sh`-based, so Windows / cmd.exe is v1.x.",
      "`state: run` requires at least one guard (`creates` / `onlyif` / `unless`) for "
      "idempotency; use `onlyif: /bin/true` to opt into always-run.",
      "`creates` must be an absolute path.",
      "A successful Apply always counts as a change; the engine only invokes Apply when Check "
      "reports the guards say \"run\".",
      "Out of scope for v0.1: `runas` (run as another user), non-POSIX shells, sandboxing "
      "(seccomp / namespaces), and command-policy integration.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::cmd
