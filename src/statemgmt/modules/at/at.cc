/*
 * Keeps one-shot `at` jobs in line with a declaration, using a marker line in the job script as
 * the only record of which job belongs to it. A declaration is parsed and validated first;
 * findJobs then lists the queue and reads the scripts to collect the jobs with that marker. Check
 * reports the difference from that list, and Apply submits a job or removes the ones found. The
 * queue is reached through a Provider, which either runs `at` or, where the tool is missing,
 * stands for an empty queue.
 */
#include "statemgmt/modules/at/at.h"

#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::at {

namespace {

// Allocated once and never freed, so the set remains usable while other static objects are being
// destroyed. The name and state come from the declaration itself and are not keys.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys = new skel::KeySet{"command", "time", "queue"};
  return *keys;
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool blankOrTab(char c) { return c == ' ' || c == '\t'; }

// {"3", "7"} becomes "3, 7"; an empty list gives an empty string.
std::string joinNumbers(const std::vector<std::string>& jobs) {
  std::string out;
  for (const auto& j : jobs) {
    if (!out.empty()) out += ", ";
    out += j;
  }
  return out;
}

// Splits on runs of white space, so "  12\tMon " gives "12" and "Mon" with no empty fields. The
// results are views into line and must not outlive it.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    // After trailing white space the second scan moves nowhere, and the test keeps that empty
    // field out.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Every read finds an empty queue; nothing can be read, queued or removed.
class noAtProvider final : public Provider {
 public:
  // findJobs does not get here, since the list is empty. State absent therefore succeeds without a
  // change, while present fails at Submit.
  Result<std::string> JobScript(const Context&, const std::string&) override {
    return Unexpected(skel::kErrNoAt);
  }
  Result<std::vector<std::string>> ListJobs(const Context&) override {
    return std::vector<std::string>{};
  }
  Status Remove(const Context&, const std::string&) override { return Unexpected(skel::kErrNoAt); }
  Status Submit(const Context&, const std::string&, const std::string&,
                const std::string&) override {
    return Unexpected(skel::kErrNoAt);
  }
};

class linuxProvider final : public Provider {
 public:
  linuxProvider(std::string at, std::shared_ptr<const host::Host> h)
      : at_(std::move(at)), host_(std::move(h)) {}

  Result<std::string> JobScript(const Context& ctx, const std::string& job) override {
    // `at -c` prints the job as the shell will run it, with the environment set up ahead of the
    // submitted text.
    return run(ctx, {"-c", job});
  }
  Result<std::vector<std::string>> ListJobs(const Context& ctx) override {
    auto out = run(ctx, {"-l"});
    if (!out) return Unexpected(out.error());
    return parseAtq(*out);
  }
  Status Remove(const Context& ctx, const std::string& job) override {
    auto out = run(ctx, {"-r", job});
    if (!out) return Unexpected(out.error());
    return Ok();
  }
  Status Submit(const Context& ctx, const std::string& queue, const std::string& time,
                const std::string& script) override {
    // The time is one argument, spaces included, as in "now + 1 hour"; the script goes to standard
    // input, where `at` reads the job from.
    auto out = run(ctx, {"-q", queue, time}, script);
    if (!out) return Unexpected(out.error());
    return Ok();
  }

 private:
  Result<std::string> run(const Context& ctx, std::vector<std::string> args,
                          const std::string& input = {}) {
    host::Command cmd{.program = at_, .args = std::move(args)};
    // Standard input is set only for Submit, whose script always holds at least the marker line.
    if (!input.empty()) cmd.stdin_data = input;
    return host::RunCommand(ctx, *host_, cmd);
  }

  std::string at_;
  std::shared_ptr<const host::Host> host_;
};

// Returns the numbers of all queued jobs carrying the marker for id, in listing order. The whole
// queue has to be read, because the listing shows no script text.
Result<std::vector<std::string>> findJobs(const Context& ctx, Provider& provider,
                                          const std::string& id) {
  const std::string marker = std::string(kMarkerPrefix) + id;
  auto jobs = provider.ListJobs(ctx);
  if (!jobs) return Unexpected(jobs.error());
  std::vector<std::string> found;
  for (const auto& job : *jobs) {
    auto script = provider.JobScript(ctx, job);
    // An unreadable script fails the search instead of counting as no match; otherwise state
    // present could queue a second job beside the existing one.
    if (!script) return Unexpected(Errorf("read at-job {}: {}", job, script.error()));
    std::string_view s = *script;
    size_t start = 0;
    while (start <= s.size()) {
      size_t nl = s.find('\n', start);
      if (nl == std::string_view::npos) nl = s.size();
      // The whole trimmed line has to be equal, so the tag "web" does not match a job tagged
      // "web2". Leaving the loop at the first hit lists a job once even if its command repeats the
      // marker.
      if (TrimSpace(s.substr(start, nl - start)) == marker) {
        found.push_back(job);
        break;
      }
      start = nl + 1;
    }
  }
  return found;
}

// The default value means that nothing had to be done.
struct Outcome {
  bool Changed = false;
  std::string Diff;
};

// Expects validated params: any state other than present is handled as absent. The queue is
// searched again here, so the decision does not depend on an earlier Check.
Result<Outcome> applyJobs(const Context& ctx, Provider& provider, const params& p) {
  auto found = findJobs(ctx, provider, p.ID);
  if (!found) return Unexpected(found.error());
  Outcome o;
  if (p.State == "present") {
    // One tagged job is enough, whatever its time or command; this is what makes a second run a
    // no-op.
    if (!found->empty()) return o;
    if (auto st = provider.Submit(ctx, p.Queue, p.Time, jobScript(p)); !st) {
      return Unexpected(Wrap(st.error(), "submit at-job"));
    }
    o.Changed = true;
    o.Diff = fmt::format("queued at-job tagged {} for {}", Quote(p.ID), Quote(p.Time));
    return o;
  }
  if (found->empty()) return o;
  for (const auto& job : *found) {
    // A failure stops the loop, and the jobs removed so far stay removed. The next run finds only
    // the rest.
    if (auto st = provider.Remove(ctx, job); !st) {
      return Unexpected(Errorf("remove at-job {}: {}", job, st.error()));
    }
  }
  o.Changed = true;
  o.Diff = fmt::format("removed at-job(s) {} tagged {}", joinNumbers(*found), Quote(p.ID));
  return o;
}

// Used by Check, Apply and Validate alike, so a declaration accepted by one is not refused by
// another.
Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

}  // namespace

// decl must not be null. Only the types are checked here; ranges and combinations are left to
// validate.
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.ID = decl->Name;
  p.State = decl->State;
  in.String("command", &p.Command).String("time", &p.Time);
  if (!in.ok()) return Unexpected(in.error());
  // Read by hand to give a wrong type its own message. A missing or empty queue leaves the default
  // of params in place.
  if (const Dynamic* v = in.Find("queue")) {
    const auto* s = v->IfString();
    if (s == nullptr) {
      return Unexpected(Errorf("queue: expected a single letter, got {}", v->TypeName()));
    }
    if (!s->empty()) p.Queue = *s;
  }
  return p;
}

Status validate(const params& p) {
  // A line break would split the marker over two script lines: the search compares single lines
  // and would miss the job, and the second half would run as part of the script. The emptiness
  // test comes first because front and, further down, back need a character.
  if (p.ID.empty() || p.ID.front() == '#' || p.ID.find_first_of("\r\n") != std::string::npos) {
    return Unexpected(Errorf(
        "invalid at job identifier {} (no newlines; must not start with '#')", Quote(p.ID)));
  }
  // Script lines are trimmed before they are compared with the marker, so
  // a job tagged with such a name could never be found again.
  if (blankOrTab(p.ID.back())) {
    return Unexpected(
        Errorf("invalid at job identifier {} (must not end in blanks or tabs)", Quote(p.ID)));
  }
  // Checked for both states, although only a submission uses the queue. The size test protects the
  // index behind it.
  if (p.Queue.size() != 1 || !asciiLetter(p.Queue[0])) {
    return Unexpected(Errorf("invalid queue {} (must be a single letter)", Quote(p.Queue)));
  }
  // A command or time made only of white space counts as not given, so present refuses it and
  // absent tolerates it.
  const bool hasCommand = !TrimSpace(p.Command).empty();
  const bool hasTime = !TrimSpace(p.Time).empty();
  if (p.State == "absent") {
    return skel::RefuseParams(p.State, "attribute", {{"command", hasCommand}, {"time", hasTime}});
  }
  if (p.State == "present") {
    if (!hasCommand) return Unexpected(Error("state=present requires command"));
    if (!hasTime) return Unexpected(Error("state=present requires time"));
    if (p.Time.find_first_of("\r\n") != std::string::npos) {
      return Unexpected(Error("time must be a single line"));
    }
    // at reads the time from its arguments, where "-f /path" would be an
    // option naming the job's script.
    return host::RefuseOptionLike("time", p.Time);
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

// Takes the first field of each line when it is all digits: "7\tTue ... a root" gives "7". Blank
// lines and lines starting with other text are ignored, and an empty listing gives no jobs.
std::vector<std::string> parseAtq(std::string_view listing) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < listing.size()) {
    size_t nl = listing.find('\n', start);
    if (nl == std::string_view::npos) nl = listing.size();
    auto f = splitFields(listing.substr(start, nl - start));
    if (!f.empty() && f[0].find_first_not_of("0123456789") == std::string_view::npos) {
      out.emplace_back(f[0]);
    }
    start = nl + 1;
  }
  return out;
}

// Shortens a command for the drift message: "backup\nsync" becomes "backup …". Trimming first
// means that a leading line break does not leave an empty text before the ellipsis.
std::string oneline(std::string_view command) {
  std::string_view c = TrimSpace(command);
  size_t cut = c.find_first_of("\r\n");
  if (cut == std::string_view::npos) return std::string(c);
  return std::string(TrimSpace(c.substr(0, cut))) + " …";
}

// Puts the marker on a line of its own ahead of the command and ends with exactly one newline:
// "echo hi\n\n" is stored as "echo hi\n". The marker has to be built as in findJobs; if the two
// differ, jobs already queued are no longer found.
std::string jobScript(const params& p) {
  std::string_view cmd = p.Command;
  while (!cmd.empty() && cmd.back() == '\n') cmd.remove_suffix(1);
  std::string s(kMarkerPrefix);
  s += p.ID;
  s += '\n';
  s += cmd;
  s += '\n';
  return s;
}

// Only lists and reads jobs. Both messages are built before PresenceCheck gets them, so the first
// is also formatted when no job was found and its number list is empty.
Result<std::optional<ModuleCheckResult>> AtModule::Check(const Context& ctx,
                                                         const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  auto found = findJobs(ctx, *provider_, p->ID);
  if (!found) return Unexpected(found.error());
  return skel::PresenceCheck(
      p->State, !found->empty(),
      fmt::format("at-job(s) {} tagged {} queued; want absent", joinNumbers(*found), Quote(p->ID)),
      fmt::format("no at-job tagged {} queued → submit {} at {}", Quote(p->ID),
                  Quote(oneline(p->Command)), Quote(p->Time)));
}

ApplyReply AtModule::Apply(const Context& ctx, const Declaration& decl) {
  // Taken before parsing so that the start time covers the whole call.
  const Time started = Time::Now();
  auto p = parsed(decl);
  if (!p) return {std::nullopt, p.error()};
  return skel::ReplyOf(applyJobs(ctx, *provider_, *p), started);
}

// Derived from Check, so the two cannot disagree about the same queue.
Result<bool> AtModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

// Works on the declaration alone, without the provider, so it gives the same answer on a machine
// without `at`.
Status AtModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(decl));
}

// Depends on the declared state only; the check result is ignored.
statemgmt::DriftSeverity AtModule::DriftSeverity(const Declaration& decl,
                                                 const ModuleCheckResult&) const {
  return skel::SeverityByState(&decl);
}

// Written by hand and not derived from the parser, so a key added to allowedKeys or a rule changed
// in validate needs its entry here as well.
ModuleDoc AtModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages one-shot scheduled jobs via the Linux `at` toolchain. The declaration name tags "
      "the job with a marker comment so the module can find its own jobs in the queue. "
      "Idempotent: re-applying a declaration whose tagged job is already queued reports no "
      "change.";
  d.Category = std::string(skel::kCategoryScheduled);
  d.States = {
      {"present",
       "A job tagged with the declaration name is queued; if none is, one is submitted running "
       "the command at the time. Jobs run once and leave the queue, so a later run queues it "
       "again."},
      {"absent",
       "No job tagged with the declaration name is queued; any matching jobs are removed."},
  };
  d.Params = {
      {"command", "string", false, "", "Command to run; required for state `present`."},
      {"time", "string", false, "",
       "The `at` time spec, passed verbatim (e.g. `now + 1 hour`, `10:30 PM`, `2026-06-01 "
       "09:00`). Required for state `present`; must be a single line."},
      {"queue", "string", false, "a", "The `at` queue letter (a single ASCII letter `a`–`z`)."},
  };
  d.Examples = {
      {"Schedule a one-shot reminder", "Queued once; queued again after it has run.",
       "at:\n  remind:\n    state: present\n    command: echo hi | wall\n"
       "    time: now + 1 hour\n"},
      {"Queue a job on a specific queue letter", "Later letters run with a higher niceness.",
       "at:\n  reindex:\n    state: present\n    command: /usr/local/bin/reindex\n"
       "    time: \"02:00\"\n    queue: z\n"},
      {"Remove any queued jobs with this tag", "Every job carrying the marker goes.",
       "at:\n  remind:\n    state: absent\n"},
  };
  d.Notes = {
      "Linux only, through the `at` tools; changes fail when `at` is missing.",
      "Jobs run once and do not recur: the cron and systemd_timer modules serve recurring "
      "schedules.",
      "The command and time of a job already queued with the marker are not compared; a "
      "different job needs a new declaration name or a removal first.",
      "Replacing a job on change, per-user queues and the low-load batch mode are not "
      "supported.",
  };
  return d;
}

// The choice is made once, when the module is built: an `at` installed later is noticed only by a
// new module. The lookup has to come before h is moved into the provider.
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  std::string at = skel::FindTool(*h, "at");
  if (at.empty()) return std::make_shared<noAtProvider>();
  return std::make_shared<linuxProvider>(std::move(at), std::move(h));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<AtModule>(defaultProvider(std::move(h)));
}

// Uses the real system; the overload above takes another host.
std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::at
