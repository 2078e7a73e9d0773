/*
 * Keeps one tagged job in a user's crontab by working on the crontab text as a whole. A
 * declaration is parsed and validated, the user's crontab is read through a Provider, and
 * reconcile compares it with the wanted line and yields the new text and a diff. The planner
 * bundles these steps into a plan whose single action writes that text back. The text functions do
 * no I/O and find a job by its marker line, so they must agree on how a marker is recognised.
 * Which provider is used is settled when the module is built, by whether the crontab tool was
 * found.
 */
#include "statemgmt/modules/cron/cron.h"

#include <array>

#include "kit/text.h"
#include "kit/utf8.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::cron {

namespace {

// Allocated on first use and not freed, so the returned reference stays valid even while other
// static objects are being destroyed.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys = new skel::KeySet{"command", "schedule", "user"};
  return *keys;
}

constexpr std::array<std::string_view, 8> kShortcuts = {
    "@reboot", "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly",
};

// Text for the error message; validUser makes the check by hand and has to accept the same names.
constexpr std::string_view kUserPattern = "^[a-zA-Z0-9_][a-zA-Z0-9_-]*$";

// The text split at runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view s) {
  // The views point into s, so they must not outlive its text.
  std::vector<std::string_view> out;
  // npos means that no field is open; any other value is the offset where the current field began.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A length of zero would leave i in place and loop forever, so at least one byte is consumed.
    if (n == 0) n = 1;
    if (IsSpace(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A field that runs up to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// The name becomes part of a one-line marker. A line break in it would split that marker in two,
// and findJob, which compares line by line, would not find the job again.
bool validID(std::string_view id) {
  if (id.empty() || id.front() == '#') return false;
  return id.find_first_of("\r\n") == std::string_view::npos;
}

// The first character has stricter rules than the rest: "app-1" passes, "-app" and "app.1" do not.
bool validUser(std::string_view u) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (u.empty() || !word(u.front())) return false;
  for (char c : u.substr(1)) {
    if (!word(c) && c != '-') return false;
  }
  return true;
}

// The line without the blanks and tabs at its end.
std::string_view trimBlanksRight(std::string_view line) {
  // Leading blanks stay, so a marker that was indented by hand does not compare equal to the built
  // one.
  size_t end = line.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// The exact line that ties a job to its declaration: the name "backup" gives "# quillmar-cron:
// backup". With another prefix, entries already written would no longer be found, and the next
// apply would add second copies.
std::string marker(std::string_view id) { return std::string(kMarkerPrefix) + std::string(id); }

// The crontab of every user reads as empty; nothing can be installed.
class noCrontabProvider final : public Provider {
 public:
  // Succeeding with an empty text lets a comparison run without the tool: an absent job matches, a
  // present one shows as missing.
  Result<std::string> Read(const Context&, const std::string&) override { return std::string(); }
  Status Write(const Context&, const std::string&, const std::string&) override {
    return Unexpected(kErrNoCrontab);
  }
};

class linuxProvider final : public Provider {
 public:
  linuxProvider(std::string crontab, std::shared_ptr<const host::Host> h)
      : crontab_(std::move(crontab)), host_(std::move(h)) {}

  Result<std::string> Read(const Context& ctx, const std::string& user) override {
    auto out = host::RunCommand(ctx, *host_,
                                host::Command{.program = crontab_, .args = {"-l", "-u", user}});
    // Listing fails for a user without a crontab, which is a normal state here, so the error text
    // is looked at before the failure is passed on.
    if (!out) {
      // The tool's own words for a user who has none yet.
      if (out.error().message().find("no crontab") != std::string::npos) return std::string();
      // Other failures must not read as empty: the following write would then replace the whole
      // crontab with this one job.
      return Unexpected(out.error());
    }
    return std::move(*out);
  }

  Status Write(const Context& ctx, const std::string& user, const std::string& content) override {
    // The final "-" makes the tool take the new table from standard input and replace the old one,
    // so content has to carry every line that should survive.
    host::Command cmd{.program = crontab_, .args = {"-u", user, "-"}};
    if (!content.empty()) cmd.stdin_data = content;
    return host::RunAction(ctx, *host_, cmd);
  }

 private:
  std::string crontab_;
  std::shared_ptr<const host::Host> host_;
};

}  // namespace

Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  // Nothing below runs on a declaration the reader has refused.
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.ID = decl->Name;
  p.State = decl->State;
  std::string user;
  in.String("command", &p.Command).String("schedule", &p.Schedule).String("user", &user);
  if (!in.ok()) return Unexpected(in.error());
  // An empty user keeps the default that params sets, root.
  if (!user.empty()) p.User = user;
  return p;
}

// Checks the shape only: "0 3 * * *" has five fields and passes, and so would "a b c d e". A
// shortcut has to match as a whole and in lower case. An empty schedule has 0 fields and is
// refused.
Status validateSchedule(std::string_view schedule) {
  std::string_view s = TrimSpace(schedule);
  if (s.starts_with("@")) {
    for (auto sc : kShortcuts) {
      if (s == sc) return Ok();
    }
    return Unexpected(Errorf("unknown special schedule {}", Quote(s)));
  }
  const size_t n = fields(s).size();
  if (n != 5) return Unexpected(Errorf("expected 5 fields or an @-shortcut, got {}", n));
  return Ok();
}

// The first broken rule is the one reported: name and user are checked for either state, then the
// rules of the state itself.
Status validate(const params& p) {
  if (!validID(p.ID)) {
    return Unexpected(Errorf(
        "invalid cron job identifier {} (no newlines; must not start with '#')", Quote(p.ID)));
  }
  // The marker keeps the name as written while the search drops trailing
  // blanks from the line it reads, so such an entry could never be found
  // again and every apply would add one more.
  if (trimBlanksRight(p.ID).size() != p.ID.size()) {
    return Unexpected(
        Errorf("invalid cron job identifier {} (must not end in blanks or tabs)", Quote(p.ID)));
  }
  if (!validUser(p.User)) {
    return Unexpected(Errorf("invalid user {} (must match {})", Quote(p.User), kUserPattern));
  }
  // Text made of white space counts as not given.
  const bool hasCommand = !TrimSpace(p.Command).empty();
  const bool hasSchedule = !TrimSpace(p.Schedule).empty();
  if (p.State == "absent") {
    // An absent job is found by its name alone, so a command or schedule would have no effect.
    return skel::RefuseParams(p.State, "attribute",
                              {{"command", hasCommand}, {"schedule", hasSchedule}});
  }
  if (p.State == "present") {
    if (!hasCommand) return Unexpected(Error("state=present requires command"));
    if (!hasSchedule) return Unexpected(Error("state=present requires schedule"));
    if (auto st = validateSchedule(p.Schedule); !st)
      return Unexpected(Wrap(st.error(), "schedule"));
    // A line break would put the rest of the command on a crontab line of its own, outside the
    // marker and job pair. The untrimmed text is searched, so a trailing line break is refused
    // too.
    if (p.Command.find_first_of("\r\n") != std::string::npos) {
      return Unexpected(Error("command must be a single line"));
    }
    return Ok();
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

// Any run of white space, line breaks included, becomes one blank, so the result fits on one line:
// "0  3 * * *" gives "0 3 * * *".
std::string canonSchedule(std::string_view schedule) {
  std::string out;
  for (auto f : fields(schedule)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// Used both for comparing and for writing, so a line that was just installed compares equal on the
// next run.
std::string desiredLine(const params& p) {
  return canonSchedule(p.Schedule) + " " + std::string(TrimSpace(p.Command));
}

// The first matching marker wins, as in upsertJob, so the job compared is the one that would be
// replaced.
FoundJob findJob(std::string_view crontab, std::string_view id) {
  const std::string m = marker(id);
  auto lines = hostfiles::ContentLines(crontab);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trimBlanksRight(lines[i]) != m) continue;
    FoundJob f;
    f.Found = true;
    if (i + 1 < lines.size()) f.Line = lines[i + 1];
    return f;
  }
  return {};
}

// Replaces the line after the first matching marker, so the job keeps its place in the crontab.
// Without a marker, the marker and the job are appended as the last two lines.
std::string upsertJob(std::string_view crontab, std::string_view id, std::string_view job) {
  const std::string m = marker(id);
  auto lines = hostfiles::ContentLines(crontab);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trimBlanksRight(lines[i]) != m) continue;
    if (i + 1 < lines.size()) {
      lines[i + 1] = std::string(job);
    } else {
      // The marker is the last line, so it gets its job without a second marker being written.
      lines.emplace_back(job);
    }
    return hostfiles::JoinLines(lines);
  }
  lines.push_back(m);
  lines.emplace_back(job);
  return hostfiles::JoinLines(lines);
}

// Unlike upsertJob, this goes through the whole text: each matching marker is dropped with the
// line after it, so repeated copies of the entry go as well.
std::string removeJob(std::string_view crontab, std::string_view id) {
  const std::string m = marker(id);
  auto lines = hostfiles::ContentLines(crontab);
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trimBlanksRight(lines[i]) == m) {
      // With the marker on the last line this steps past the end and the loop stops.
      ++i;  // and the job line after it
      continue;
    }
    kept.push_back(std::move(lines[i]));
  }
  return hostfiles::JoinLines(kept);
}

// Starts from "no change" with the text as it was read, so a return without a change hands back
// the original content.
Reconciled reconcile(std::string_view crontab, const params& p) {
  Reconciled r;
  r.Content = std::string(crontab);
  const FoundJob found = findJob(crontab, p.ID);
  if (p.State == "present") {
    const std::string want = desiredLine(p);
    // Blanks around the existing line are forgiven, but not other spacing inside it: "0 3  * * *
    // job" differs from "0 3 * * * job" and is rewritten in canonical form.
    if (found.Found && TrimSpace(found.Line) == want) return r;
    r.Changed = true;
    r.Content = upsertJob(crontab, p.ID, want);
    r.Diff = found.Found ? fmt::format("job {}: {} → {}", Quote(p.ID), Quote(TrimSpace(found.Line)),
                                       Quote(want))
                         : fmt::format("job {}: missing → {}", Quote(p.ID), Quote(want));
    return r;
  }
  if (p.State == "absent" && found.Found) {
    r.Changed = true;
    r.Content = removeJob(crontab, p.ID);
    r.Diff =
        fmt::format("job {} present ({}); want absent", Quote(p.ID), Quote(TrimSpace(found.Line)));
  }
  return r;
}

namespace {

// Parse, validate, read the crontab and compare; the action installs the
// reconciled text.
skel::Planner planFor(Provider& provider, const Declaration& decl) {
  // The provider and the declaration are captured by reference, so both must be alive when the
  // planner runs.
  return [&provider, &decl](const Context& ctx) -> Result<skel::Plan> {
    auto p = parseParams(&decl);
    if (!p) return Unexpected(p.error());
    if (auto st = validate(*p); !st) return Unexpected(st.error());
    auto current = provider.Read(ctx, p->User);
    if (!current) return Unexpected(current.error());
    Reconciled r = reconcile(*current, *p);
    skel::Plan plan;
    plan.Matches = !r.Changed;
    plan.Diff = r.Diff;
    // The action owns its user and text, because p and r are gone once the planner returns; the
    // provider must still exist. It is added even when the plan matches, and then carries the text
    // that was read.
    plan.Actions.push_back([&provider, user = p->User, content = std::move(r.Content)](
                               const Context& c) { return provider.Write(c, user, content); });
    return plan;
  };
}

}  // namespace

// The flag is ignored, so a check and an apply get the same plan. The planner refers to the
// module's provider and must not outlive the module.
skel::Planner CronModule::PlannerFor(const Declaration& decl, bool) const {
  return planFor(*provider_, decl);
}

// Uses the same parsing and rules as the planner but does not read the crontab.
Status CronModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parseParams(&decl), validate);
}

statemgmt::DriftSeverity CronModule::DriftSeverity(const Declaration& decl,
                                                   const ModuleCheckResult&) const {
  return skel::SeverityByState(&decl);
}

// The default user shown here repeats the one in params, so the two have to change together.
ModuleDoc CronModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a single per-user crontab entry, identified by the declaration name and tagged "
      "with a marker comment so only that entry is owned. Idempotent: re-applying an unchanged "
      "declaration reports no change.";
  d.Category = std::string(skel::kCategoryScheduled);
  d.States = {
      {"present",
       "The user's crontab has an entry tagged with the declaration name, carrying the declared "
       "schedule and command."},
      {"absent",
       "The user's crontab has no entry tagged with the declaration name; an existing tagged "
       "entry is removed."},
  };
  d.Params = {
      {"command", "string", true, "",
       "The command line to run (single line). Required for state `present`; rejected for "
       "`absent`."},
      {"schedule", "string", true, "",
       "A five-field cron spec (`*/5 * * * *`) or an `@`-shortcut (`@daily`, `@reboot`, …). "
       "Required for state `present`; rejected for `absent`."},
      {"user", "string", false, "root", "Owner of the crontab to manage."},
  };
  d.Examples = {
      {"Run a nightly backup", "Root's crontab runs the backup at 03:00 every day.",
       "cron:\n  nightly-backup:\n    state: present\n    schedule: \"0 3 * * *\"\n"
       "    command: /usr/local/bin/backup --all\n"},
      {"Per-user job with an @-shortcut", "The app user's crontab cleans its cache every hour.",
       "cron:\n  cache-clean:\n    state: present\n    user: app\n    schedule: \"@hourly\"\n"
       "    command: /usr/bin/find /srv/app/cache -mtime +1 -delete\n"},
      {"Remove a job", "The tagged entry goes; every other line of the crontab stays.",
       "cron:\n  nightly-backup:\n    state: absent\n"},
  };
  d.Notes = {
      "Linux only; needs the `crontab` tool on the server's PATH.",
      "Manages exactly the entry tagged with its marker comment and never touches other "
      "crontab lines.",
      "`command` and `schedule` are required for `present` and refused for `absent`.",
      "The schedule is not validated field by field: only its field count and the known "
      "@-shortcuts are checked.",
      "Per-field schedule parameters, drop-in files under /etc/cron.d and environment lines are "
      "out of scope.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  // The search has to come before h is moved into the provider. It is done once, so a tool
  // installed later is not noticed by this provider.
  std::string crontab = skel::FindTool(*h, "crontab");
  if (crontab.empty()) return std::make_shared<noCrontabProvider>();
  return std::make_shared<linuxProvider>(std::move(crontab), std::move(h));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<CronModule>(defaultProvider(std::move(h)));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::cron
