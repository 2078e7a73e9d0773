/*
 * Keeps a git working tree at a path in its declared state by running the host's git program.
 * Check and Apply both go through gitSteps, which hands the parsed and validated params to check
 * or apply; these ask a Provider what is on disk and decide from the answer. The provider is
 * picked once, when the module is built: one runs git, the other can only look at trees and delete
 * them. apply inspects the tree itself and takes nothing over from check. Tracking a revision
 * needs the remote, while the check for "present" stays local.
 */
#include "statemgmt/modules/git/git.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::git {

namespace {

// Allocated once and never freed, so the set stays usable even while other statics are destroyed
// at exit.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys = new skel::KeySet{"url", "rev", "depth", "remote", "force"};
  return *keys;
}

// Tests only that something named .git exists, be it a directory or the plain file that linked
// worktrees and submodules have there. A stat that fails for another reason, such as a denied
// permission, also counts as no repository. Both providers use this test, so they agree on which
// trees exist.
bool repoDirExists(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/.git").c_str(), &st) == 0;
}

// Deletes the whole directory, uncommitted work included. A path that is already gone counts as
// removed, so repeating a removal succeeds.
Status removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Unexpected(Errorf("remove {}: {}", dir, ec.message()));
  }
  return Ok();
}

// Reads what needs no tool; every change but a removal fails.
class notInstalledProvider final : public Provider {
 public:
  Status Clone(const Context&, const CloneOptions&) override { return Unexpected(skel::kErrNoGit); }
  Result<RepoState> Inspect(const Context&, const std::string& dir, const std::string&) override {
    // Reading the URL and the head takes git, so both stay empty. For an existing tree check then
    // reports a differing remote url, and apply refuses to touch it.
    return RepoState{repoDirExists(dir), {}, {}};
  }
  Result<std::string> RemoteSHA(const Context&, const std::string&, const std::string&,
                                const std::string&) override {
    return Unexpected(skel::kErrNoGit);
  }
  Status Remove(const std::string& dir) override { return removeTree(dir); }
  Status Sync(const Context&, const SyncOptions&) override { return Unexpected(skel::kErrNoGit); }
};

// Runs one git child for each step, all through run. Every command except clone gets the tree
// through -C, so git acts as if started there.
class cliProvider final : public Provider {
 public:
  cliProvider(std::string git, std::shared_ptr<const host::Host> h, std::vector<std::string> env)
      : git_(std::move(git)), host_(std::move(h)), env_(std::move(env)) {}

  Status Clone(const Context& ctx, const CloneOptions& o) override {
    std::vector<std::string> args{"clone"};
    if (o.Depth > 0) {
      args.emplace_back("--depth");
      args.push_back(std::to_string(o.Depth));
    }
    // git calls the remote origin by itself, so the option is needed only for another name.
    // Inspect later reads the URL under the same name.
    if (!o.Remote.empty() && o.Remote != "origin") {
      args.emplace_back("--origin");
      args.push_back(o.Remote);
    }
    // clone --branch takes a branch or tag name, not a commit id, so a full id is held back here
    // and checked out after the clone. With rev v1.2 and depth 1 the arguments become clone
    // --depth 1 --branch v1.2 -- URL DIR; with HEAD there is no --branch and git takes the
    // remote's default branch.
    const bool commit = isFullCommitID(o.Rev);
    if (!o.Rev.empty() && o.Rev != "HEAD" && !commit) {
      args.emplace_back("--branch");
      args.push_back(o.Rev);
    }
    // Ends the options, so a URL or path beginning with a dash is still read as an operand.
    args.emplace_back("--");
    args.push_back(o.URL);
    args.push_back(o.Dir);
    if (auto r = run(ctx, std::move(args)); !r) return Unexpected(Wrap(r.error(), "git clone"));
    if (commit) {
      // Checking out a commit id detaches HEAD. A failure here is returned with the clone left on
      // disk.
      if (auto r = run(ctx, {"-C", o.Dir, "checkout", o.Rev}); !r) {
        return Unexpected(Errorf("git checkout {}: {}", o.Rev, r.error()));
      }
    }
    return Ok();
  }

  Result<RepoState> Inspect(const Context& ctx, const std::string& dir,
                            const std::string& remote) override {
    RepoState s;
    if (!repoDirExists(dir)) return s;
    s.Exists = true;
    // The error for a missing key is dropped and the URL stays empty, which check then shows as a
    // difference.
    if (auto r = run(ctx, {"-C", dir, "config", "--get", "remote." + remote + ".url"})) {
      s.RemoteURL = std::string(TrimSpace(*r));
    }
    // A repository without commits has no HEAD to resolve; its id stays empty and appears as
    // "(none)" in the diff.
    if (auto r = run(ctx, {"-C", dir, "rev-parse", "HEAD"})) s.HeadSHA = std::string(TrimSpace(*r));
    return s;
  }

  Result<std::string> RemoteSHA(const Context& ctx, const std::string& dir,
                                const std::string& remote, const std::string& rev) override {
    // With the revision alone as a pattern git prints no peeled line for an
    // annotated tag ("refs/tags/v1^{}" does not match "v1"), so the tag's
    // own id would be taken for its commit: the peeled form is asked too.
    auto out = run(ctx, {"-C", dir, "ls-remote", remote, rev, rev + "^{}"});
    if (!out) return Unexpected(Errorf("git ls-remote {} {}: {}", remote, rev, out.error()));
    std::string sha = parseLsRemote(*out, rev);
    // git ls-remote exits successfully even when nothing matches, so an unknown revision shows
    // itself only by this empty result.
    if (sha.empty()) {
      return Unexpected(Errorf("could not resolve {} on remote {}", Quote(rev), Quote(remote)));
    }
    return sha;
  }

  Status Remove(const std::string& dir) override { return removeTree(dir); }

  Status Sync(const Context& ctx, const SyncOptions& o) override {
    // Fetching the one revision records it in FETCH_HEAD, and the reset or merge below takes it
    // from there. The fetch must therefore come first, and no local branch named after the
    // revision is needed.
    std::vector<std::string> args{"-C", o.Dir, "fetch"};
    if (o.Depth > 0) {
      args.emplace_back("--depth");
      args.push_back(std::to_string(o.Depth));
    }
    args.insert(args.end(), {"--", o.Remote, o.Rev});
    if (auto r = run(ctx, std::move(args)); !r) {
      return Unexpected(Errorf("git fetch {} {}: {}", o.Remote, o.Rev, r.error()));
    }
    // The hard reset moves the current branch, whatever it is called, and discards changes to
    // tracked files and local commits on it. Untracked files are not cleaned up.
    if (o.Force) {
      if (auto r = run(ctx, {"-C", o.Dir, "reset", "--hard", "FETCH_HEAD"}); !r) {
        return Unexpected(Wrap(r.error(), "git reset --hard FETCH_HEAD"));
      }
      return Ok();
    }
    // Without force the branch moves only when its commit is an ancestor of the fetched one. A
    // diverged history, or local changes the update would overwrite, makes git refuse.
    if (auto r = run(ctx, {"-C", o.Dir, "merge", "--ff-only", "FETCH_HEAD"}); !r) {
      return Unexpected(
          Wrap(r.error(), "git merge --ff-only FETCH_HEAD (local changes present? set force: true)"));
    }
    return Ok();
  }

 private:
  // Standard error is kept apart so that git's warnings do not mix into the output that Inspect
  // and RemoteSHA parse.
  Result<std::string> run(const Context& ctx, std::vector<std::string> args) {
    return host::RunCommand(ctx, *host_,
                            host::Command{.program = git_,
                                          .args = std::move(args),
                                          .extra_env = env_,
                                          .capture = host::Capture::kStdoutErrApart});
  }

  std::string git_;
  std::shared_ptr<const host::Host> host_;
  std::vector<std::string> env_;
};

// Shortens ids for the diff text only; check compares them in full. An id of fewer than 8
// characters comes back whole, because substr stops at the end.
std::string short8(const std::string& sha) {
  if (sha.empty()) return "(none)";
  return sha.substr(0, 8);
}

// Serves Validate; the other entry points pass the same two functions to skel::StepsOf.
Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

// Goes from cheap to costly: existence, then the remote's URL, then, for "latest", the commit. The
// first difference ends the check, so the diff names just that one.
Result<ModuleCheckResult> check(const Context& ctx, Provider& provider, const params& p) {
  auto s = provider.Inspect(ctx, p.Dir, p.Remote);
  if (!s) return Unexpected(s.error());
  ModuleCheckResult r;
  if (p.State == "absent") {
    r.Matches = !s->Exists;
    if (s->Exists) r.Diff = "repo present; want absent";
    return r;
  }
  if (!s->Exists) {
    r.Diff = "not cloned; want " + p.URL;
    return r;
  }
  // The URLs are compared as text, so two spellings of one repository, say with and without a
  // trailing .git, count as different.
  if (s->RemoteURL != p.URL) {
    r.Diff = fmt::format("remote url {} → {}", Quote(s->RemoteURL), Quote(p.URL));
    return r;
  }
  // The revision is deliberately left out for "present": a tree that has moved on since its first
  // clone still matches, and no network is needed.
  if (p.State == "present") {
    r.Matches = true;
    return r;
  }
  std::string want = p.Rev;
  // A full commit id is its own answer, and ls-remote, which matches ref names, could not look it
  // up. Anything else, such as main, costs a request to the remote; if that fails the whole check
  // fails instead of claiming a match.
  if (!isFullCommitID(p.Rev)) {
    auto sha = provider.RemoteSHA(ctx, p.Dir, p.Remote, p.Rev);
    if (!sha) return Unexpected(sha.error());
    want = std::move(*sha);
  }
  if (s->HeadSHA == want) {
    r.Matches = true;
    return r;
  }
  r.Diff = fmt::format("HEAD {} → {} ({})", short8(s->HeadSHA), short8(want), p.Rev);
  return r;
}

// A missing directory gives true as well, since git clone can create it. So does a plain file or
// an unreadable directory, which leaves it to git clone to report the problem.
bool emptyOrUnlistable(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Inspects afresh, then takes one way out: remove, do nothing, sync, clone or refuse.
Status apply(const Context& ctx, Provider& provider, const params& p) {
  auto s = provider.Inspect(ctx, p.Dir, p.Remote);
  if (!s) return Unexpected(s.error());
  if (p.State == "absent") {
    // Only a path holding .git is deleted, so an ordinary directory there survives "absent".
    if (s->Exists) return provider.Remove(p.Dir);
    return Ok();
  }
  // Sync runs for "latest" without comparing commits first; if the tree is already at the fetched
  // commit, HEAD does not move.
  if (s->Exists && s->RemoteURL == p.URL) {
    if (p.State == "present") return Ok();
    return provider.Sync(ctx, {.Dir = p.Dir, .Rev = p.Rev, .Depth = p.Depth, .Remote = p.Remote,
                               .Force = p.Force});
  }
  // A tree with another remote is neither re-pointed nor replaced, since it may hold work found
  // nowhere else.
  if (s->Exists) {
    return Unexpected(Errorf(
        "repo at {} has remote {}, want {} (resolve manually or declare it absent first)", p.Dir,
        Quote(s->RemoteURL), Quote(p.URL)));
  }
  // git clone would refuse a non-empty target anyway; testing first gives an error that says what
  // to do about it.
  if (!emptyOrUnlistable(p.Dir)) {
    return Unexpected(Errorf("{}: {} (move it aside first)", kErrNotARepo, p.Dir));
  }
  return provider.Clone(ctx, {.URL = p.URL, .Dir = p.Dir, .Rev = p.Rev, .Depth = p.Depth,
                              .Remote = p.Remote});
}

}  // namespace

// True for exactly 40 hex digits in either case, the length of a SHA-1 id. A shortened id such as
// 1a2b3c4 gives false and is then handled like a branch or tag name, by Clone through --branch and
// by check through ls-remote.
bool isFullCommitID(std::string_view rev) {
  if (rev.size() != 40) return false;
  for (char c : rev) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Each line holds an id, a tab and a ref name. One pass collects three candidates and the choice
// is made at the end. For rev v1, a line aaa with refs/tags/v1 and a line bbb with refs/tags/v1^{}
// give first = aaa and peeled = bbb; bbb is returned, being the commit the annotated tag points
// to.
std::string parseLsRemote(std::string_view output, std::string_view rev) {
  std::string head, first, peeled;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    // A last line without a newline runs to the end of the output; start then lies past the end
    // and the loop stops.
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = TrimSpace(output.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view id = TrimSpace(line.substr(0, tab));
    std::string_view ref = line.substr(tab + 1);
    if (ref == "HEAD") head = std::string(id);
    if (first.empty() && !id.empty()) first = std::string(id);
    if (ref.ends_with("^{}")) peeled = std::string(id);
  }
  // Asking for HEAD can also match refs such as refs/remotes/origin/HEAD, so the line named
  // exactly HEAD goes first.
  if (rev == "HEAD" && !head.empty()) return head;
  if (!peeled.empty()) return peeled;
  return first;
}

Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Dir = decl->Name;
  p.State = decl->State;
  // Read into locals so that an empty string leaves the defaults HEAD and origin in place.
  std::string rev, remote;
  in.String("url", &p.URL).String("rev", &rev).String("remote", &remote);
  if (!in.ok()) return Unexpected(in.error());
  if (!rev.empty()) p.Rev = rev;
  if (!remote.empty()) p.Remote = remote;
  // When depth is left out it stays 0. Negative numbers end here, so Clone and Sync need only tell
  // zero from positive.
  if (const Dynamic* v = in.Find("depth")) {
    auto n = skel::ToInt(*v);
    if (!n) return Unexpected(Wrap(n.error(), "depth"));
    if (*n < 0) return Unexpected(Errorf("depth: must be >= 0 (0 = full clone), got {}", *n));
    p.Depth = *n;
  }
  in.Bool("force", &p.Force, &p.forceSet);
  if (!in.ok()) return Unexpected(in.error());
  // The default depends on the state, and only forceSet tells an omitted force from an explicit
  // false. With "latest" and force: false, Force stays false and Sync merely fast-forwards.
  if (p.State == "latest" && !p.forceSet) p.Force = true;
  return p;
}

Status validate(const params& p) {
  // The remote reaches `git ls-remote` as a word of its own, where one
  // beginning with "-" would be read as an option (--upload-pack=<command>).
  if (p.Remote.starts_with("-")) {
    return Unexpected(
        Errorf("invalid remote {} (must not begin with '-')", Quote(p.Remote)));
  }
  // So does the revision, after the remote.
  if (auto st = host::RefuseOptionLike("rev", p.Rev); !st) return st;
  // Values are compared with their defaults, so for "absent" depth: 0 or rev: HEAD passes, while
  // rev: main is refused. force is not among the refused ones.
  if (p.State == "absent") {
    return skel::RefuseParams(p.State, "attribute",
                              {{"url", !p.URL.empty()},
                               {"rev", p.Rev != "HEAD"},
                               {"depth", p.Depth != 0},
                               {"remote", p.Remote != "origin"}});
  }
  if (p.State == "present" || p.State == "latest") {
    if (p.URL.empty()) return Unexpected(Errorf("state={} requires url", p.State));
    if (p.Dir.empty()) {
      return Unexpected(
          Errorf("state={} requires a working-tree path (the declaration name)", p.State));
    }
    return Ok();
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

namespace {

// The module's steps under ctx; a failed inspection is no applied run.
skel::Steps gitSteps(const Context& ctx, Provider& provider, const Declaration& decl) {
  // The lambdas hold references to ctx and provider, so the returned steps must not outlive
  // either. The compare step uses the captured ctx, while the apply step is given one when it
  // runs.
  auto steps = skel::StepsOf<params>(
      decl, parseParams, validate,
      [&ctx, &provider](const params& p) { return check(ctx, provider, p); },
      [&provider](const Context& c, const params& p) { return apply(c, provider, p); });
  steps.resultOnFailedCompare = false;
  return steps;
}

}  // namespace

Result<std::optional<ModuleCheckResult>> GitModule::Check(const Context& ctx,
                                                          const Declaration& decl) {
  return skel::Check(gitSteps(ctx, *provider_, decl));
}

ApplyReply GitModule::Apply(const Context& ctx, const Declaration& decl) {
  return skel::Apply(ctx, gitSteps(ctx, *provider_, decl));
}

Result<bool> GitModule::Test(const Context& ctx, const Declaration& decl) {
  // Runs the full Check, so for "latest" it may contact the remote.
  return skel::Matches(Check(ctx, decl));
}

Status GitModule::Validate(const Declaration& decl) const {
  // No provider is called, so a declaration can be validated where git is not installed.
  return skel::ParsedStatus(parsed(decl));
}

statemgmt::DriftSeverity GitModule::DriftSeverity(const Declaration& decl,
                                                  const ModuleCheckResult& check) const {
  if (decl.State == "present" || decl.State == "absent") return DriftSeverity::kHigh;
  // The severity is read from the wording of the diff. "not cloned" and "remote url" must stay in
  // step with the messages built in check, or a missing tree would drop to medium, the level meant
  // for a HEAD that differs.
  if (decl.State == "latest" && (check.Diff.find("not cloned") != std::string::npos ||
                                 check.Diff.find("remote url") != std::string::npos)) {
    return DriftSeverity::kHigh;
  }
  return DriftSeverity::kMedium;
}

ModuleDoc GitModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a git working tree on the agent: clones a repository to a path and optionally "
      "tracks a revision on the remote. Idempotent: re-applying an unchanged declaration reports "
      "no change.";
  d.Category = std::string(skel::kCategoryFiles);
  d.States = {
      {"present",
       "A working tree exists at the path, cloned from `url`, with the named remote pointing at "
       "`url`; the revision is set from `rev` at the first clone and not enforced afterwards."},
      {"latest",
       "As `present`, and HEAD is the commit `rev` names on the remote (by default the remote's "
       "default branch); apply fetches and, with `force`, hard-resets the current branch to the "
       "fetched commit."},
      {"absent",
       "Nothing exists at the path; a directory at the path that is not a repository is left "
       "in place."},
  };
  // The defaults listed here repeat those in params and parseParams and have to be changed along
  // with them.
  d.Params = {
      {"url", "string", false, "",
       "Repository URL; required for `present` and `latest`, rejected for `absent`."},
      {"rev", "string", false, "HEAD",
       "Branch, tag or commit to track; `HEAD` means the remote's default branch."},
      {"depth", "int", false, "0", "Shallow-clone depth; 0 means a full clone."},
      {"remote", "string", false, "origin", "Name of the git remote."},
      {"force", "bool", false, "",
       "Lets `latest` discard local changes with a hard reset; true by default for `latest`, "
       "turned off with false (fast-forward only)."},
  };
  d.Examples = {
      {"Clone a repository once",
       "`present` clones if the tree is missing and does not enforce the revision thereafter.",
       "git:\n  /srv/tools:\n    state: present\n    url: https://git.example.com/ops/tools.git\n"},
      {"Track a branch on the remote",
       "`latest` fetches and hard-resets the current ref to match the remote.",
       "git:\n  /srv/app:\n    state: latest\n    url: https://git.example.com/app.git\n"
       "    rev: main\n    depth: 1\n"},
      {"Remove a working tree", "", "git:\n  /srv/old-app:\n    state: absent\n"},
  };
  d.Notes = {
      "Drives the host's git program; changing operations fail when git is not installed.",
      "`url` is required for `present` and `latest` and refused, with `rev`, `depth` and "
      "`remote`, for `absent`.",
      "On `latest`, `rev` moves the current branch and does not switch to a named local branch.",
      "Authentication (deploy keys, credential helpers, token rotation, host keys), submodules, "
      "sparse, partial and bare checkouts, and asking the remote during the `present` check are "
      "out of scope.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h,
                                          std::vector<std::string> childEnv) {
  // h is dereferenced here and must not be null. The look-up happens once, so a git installed
  // later is noticed only by a newly built module.
  std::string git = skel::FindTool(*h, "git");
  if (git.empty()) return std::make_shared<notInstalledProvider>();
  return std::make_shared<cliProvider>(std::move(git), std::move(h), std::move(childEnv));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h,
                            std::vector<std::string> childEnv) {
  return std::make_unique<GitModule>(defaultProvider(std::move(h), std::move(childEnv)));
}

// Relies on the header's empty default for childEnv, so git children get no extra variables.
std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::git
