/*
 * Reads and rolls back remote branches through libgit2, with a fresh clone in a temporary
 * directory for each operation and no state kept between operations but the options. cloneBranch
 * checks the URL, sets up the library and clones; the public methods then work on that clone, and
 * its directory goes when they return. A Session travels with the clone as the payload of the
 * libgit2 callbacks: through it they see the caller's context end, supply the token and report a
 * refused ref. Nothing changes on the remote before the push at the end of Revert.
 */
#include "gitops/gitexec.h"

#include <git2.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "kit/text.h"

namespace qmhub::gitops::gitexec {

namespace {

constexpr const char* kCABundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kUser = "quillmar";

// libgit2 must be initialised before any other call into it, so cloneBranch runs this ahead of its
// first one. Concurrent first callers wait in call_once until the setup is complete.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Debian's libgit2 verifies TLS against the locations it is given only.
    std::error_code ec;
    if (std::filesystem::exists(kCABundle, ec)) {
      git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, kCABundle, nullptr);
    }
  });
}

// Makes a libgit2 free function the deleter of a unique_ptr. Raw out-pointers are wrapped as soon
// as their call has succeeded, so that every later early return releases them.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Repo = Owned<git_repository, git_repository_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Object = Owned<git_object, git_object_free>;
using Remote = Owned<git_remote, git_remote_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Odb = Owned<git_odb, git_odb_free>;

std::string hex(const git_oid* oid) {
  // One byte more than the hex digits, for the terminating NUL; git_oid_tostr would otherwise cut
  // off the last digit.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return buf;
}

// What a per-operation callback needs: the caller's context, the token, and
// how often credentials were asked for (a refused token is not retried).
struct Session {
  Context ctx;
  std::string token;
  int cred_calls = 0;
  std::string refused;  // a ref the remote refused, with its reason
};

// The libgit2 error of rc, or the context's error when it ended.
Error gitError(int rc, const Session* s) {
  // The context comes first because a callback that stops a transfer makes libgit2 fail with an
  // error of its own, which would hide the cancellation or deadline. Call this straight after the
  // failing call: libgit2 keeps only the last error of the thread.
  if (s != nullptr && s->ctx.Done()) return s->ctx.Err();
  const git_error* e = git_error_last();
  std::string msg = e != nullptr && e->message != nullptr ? e->message : "";
  if (msg.empty()) msg = "libgit2 error " + std::to_string(rc);
  return Error(msg);
}

int credentials(git_credential** out, const char*, const char*, unsigned int allowed,
                void* payload) {
  auto* s = static_cast<Session*>(payload);
  if (s->ctx.Done()) return GIT_EUSER;
  // Passing through makes libgit2 go on as if no credentials callback were set: a public
  // repository still works, one that demands a login fails.
  if (s->token.empty() || (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) == 0) {
    return GIT_PASSTHROUGH;
  }
  // libgit2 asks again after the server rejects what it was given. The first call raises the count
  // to 1 and supplies the token; a second raises it to 2 and fails here, where the same token
  // would otherwise be offered over and over.
  if (++s->cred_calls > 1) {
    git_error_set_str(GIT_ERROR_NET, "authentication failed: the token was refused");
    return GIT_EAUTH;
  }
  return git_credential_userpass_plaintext_new(out, kUser, s->token.c_str());
}

int transferProgress(const git_indexer_progress*, void* payload) {
  // A non-zero return makes libgit2 abort the transfer; this is how an ended context stops a fetch
  // that is already running.
  return static_cast<Session*>(payload)->ctx.Done() ? GIT_EUSER : 0;
}

int sidebandProgress(const char*, int, void* payload) {
  return static_cast<Session*>(payload)->ctx.Done() ? GIT_EUSER : 0;
}

int pushProgress(unsigned int, unsigned int, size_t, void* payload) {
  return static_cast<Session*>(payload)->ctx.Done() ? GIT_EUSER : 0;
}

int pushUpdateReference(const char* refname, const char* status, void* payload) {
  // A null status means the remote accepted the ref. A refusal is only noted here, since returning
  // 0 lets the push finish normally; Revert has to look at the note afterwards.
  if (status != nullptr) {
    auto* s = static_cast<Session*>(payload);
    s->refused = std::string(refname) + ": " + status;
  }
  return 0;
}

git_remote_callbacks callbacks(Session* s) {
  git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
  cb.credentials = credentials;
  cb.transfer_progress = transferProgress;
  cb.sideband_progress = sidebandProgress;
  cb.push_transfer_progress = pushProgress;
  cb.push_update_reference = pushUpdateReference;
  cb.payload = s;
  return cb;
}

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. The path
    // is empty when Make failed or was not called, and then there is nothing to remove.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Status Make() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "qmhub-gitexec-XXXXXX").string();
    // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards, and creates the
    // directory for the owner alone.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Unexpected(
          Errorf("tempdir: {}", std::error_code(errno, std::generic_category()).message()));
    }
    path_ = tmpl;
    return Ok();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One clone and its directory; the directory goes with it.
struct Clone {
  TempDir dir;  // declared first, destroyed last
  Repo repo;
  // On the heap because the callbacks keep its raw address, which must stay valid for the clone
  // and for a later push.
  std::unique_ptr<Session> session;
};

int remoteCreate(git_remote** out, git_repository* repo, const char* name, const char* url,
                 void* payload) {
  // Called by git_clone in place of its own creation of the remote, to narrow the fetch to one
  // branch. The payload points to a local string of cloneBranch, which outlives the call.
  const auto* spec = static_cast<const std::string*>(payload);
  return git_remote_create_with_fetchspec(out, repo, name, url, spec->c_str());
}

bool schemeIs(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

Status checkURL(const std::string& url, bool allow_insecure) {
  // The prefix alone is 8 characters long, so a longer URL has at least something after it.
  if (schemeIs(url, "https://") && url.size() > 8) return Ok();
  if (allow_insecure && (schemeIs(url, "http://") || schemeIs(url, "file://") ||
                         url.find("://") == std::string::npos)) {
    return Ok();
  }
  return Unexpected(
      Errorf("{}: repo_url must be an https:// URL", rollback::kErrInvalidExecutorConfig));
}

qmhub::Result<std::unique_ptr<Clone>> cloneBranch(const Context& ctx, const std::string& url,
                                                  const std::string& branch,
                                                  const std::string& token, bool allow_insecure) {
  if (auto st = checkURL(url, allow_insecure); !st) return Unexpected(st.error());
  initOnce();
  auto c = std::make_unique<Clone>();
  if (auto st = c->dir.Make(); !st) return Unexpected(st.error());
  c->session = std::make_unique<Session>(Session{ctx, token, 0, {}});
  // Local transports report no progress; a context that has already ended
  // must not start a clone at all.
  if (ctx.Done()) return Unexpected(Errorf("clone {}#{}: {}", url, branch, ctx.Err()));
  std::string ref = "refs/heads/" + branch;
  // For the branch main this is "+refs/heads/main:refs/remotes/origin/main": other branches are
  // not fetched.
  std::string fetchspec = "+" + ref + ":refs/remotes/origin/" + branch;
  git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
  opts.checkout_branch = branch.c_str();
  opts.fetch_opts.callbacks = callbacks(c->session.get());
  // All tags are needed, also those off the branch: LastKnownGood chooses among them and Revert
  // may be given one as its target.
  opts.fetch_opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  opts.remote_cb = remoteCreate;
  opts.remote_cb_payload = &fetchspec;
  git_repository* raw = nullptr;
  int rc = git_clone(&raw, url.c_str(), c->dir.path().c_str(), &opts);
  c->repo.reset(raw);
  if (rc != 0) {
    Error cause = gitError(rc, c->session.get());
    return Unexpected(Errorf("clone {}#{}: {}", url, branch, cause));
  }
  return c;
}

qmhub::Result<git_oid> resolveHead(git_repository* repo, const Session* s) {
  git_oid oid;
  // After the clone HEAD stands for the branch that was checked out, so this is the remote
  // branch's tip at the time of cloning.
  if (int rc = git_reference_name_to_id(&oid, repo, "HEAD"); rc != 0) {
    return Unexpected(Errorf("head: {}", gitError(rc, s)));
  }
  return oid;
}

qmhub::Result<std::string> previousOf(Clone& c, const std::string& branch) {
  auto head = resolveHead(c.repo.get(), c.session.get());
  if (!head) return Unexpected(head.error());
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, c.repo.get(), &*head); rc != 0) {
    return Unexpected(Errorf("head commit: {}", gitError(rc, c.session.get())));
  }
  Commit commit(raw);
  if (git_commit_parentcount(commit.get()) == 0) {
    return Unexpected(Errorf("branch {} has no previous commit", Quote(branch)));
  }
  git_commit* praw = nullptr;
  // Parent 0 is the first parent; for a merge commit that is the side merged into, not the branch
  // that was merged.
  if (int rc = git_commit_parent(&praw, commit.get(), 0); rc != 0) {
    return Unexpected(Errorf("parent: {}", gitError(rc, c.session.get())));
  }
  Commit parent(praw);
  return hex(git_commit_id(parent.get()));
}

}  // namespace

Client::Client(ClientOptions options) : opts_(std::move(options)) {}

std::string Client::authorName() const {
  return opts_.AuthorName.empty() ? "quillmar-hub" : opts_.AuthorName;
}
std::string Client::authorEmail() const {
  return opts_.AuthorEmail.empty() ? "quillmar-hub@localhost" : opts_.AuthorEmail;
}

qmhub::Result<std::string> Client::PreviousRevision(const Context& ctx, const std::string& url,
                                                    const std::string& branch,
                                                    const std::string& token) {
  auto c = cloneBranch(ctx, url, branch, token, opts_.AllowInsecureTransports);
  if (!c) return Unexpected(c.error());
  return previousOf(**c, branch);
}

// Takes the tagged commit with the latest commit time, wherever its tag points, and without any
// candidate falls back to the parent of the branch head. Tags on commits of times 100, 300 and 200
// give the one of 300; the time at which a tag was made plays no part.
qmhub::Result<std::string> Client::LastKnownGood(const Context& ctx, const std::string& url,
                                                 const std::string& branch,
                                                 const std::string& token) {
  struct Candidate {
    std::string hash;
    git_time_t when;
  };
  std::vector<Candidate> found;
  {
    auto c = cloneBranch(ctx, url, branch, token, opts_.AllowInsecureTransports);
    if (!c) return Unexpected(c.error());
    git_repository* repo = (*c)->repo.get();
    git_strarray names{};
    if (int rc = git_tag_list(&names, repo); rc != 0) {
      return Unexpected(Errorf("tags: {}", gitError(rc, (*c)->session.get())));
    }
    for (size_t i = 0; i < names.count; ++i) {
      git_oid oid;
      std::string ref = std::string("refs/tags/") + names.strings[i];
      if (git_reference_name_to_id(&oid, repo, ref.c_str()) != 0) break;  // the walk ends
      git_object* oraw = nullptr;
      if (git_object_lookup(&oraw, repo, &oid, GIT_OBJECT_ANY) != 0) continue;
      Object obj(oraw);
      git_object_t type = git_object_type(obj.get());
      // A tag may also name a tree or a blob, which has no commit time. An annotated tag gets
      // through here, and the peel below drops it if it does not lead to a commit.
      if (type != GIT_OBJECT_TAG && type != GIT_OBJECT_COMMIT) continue;
      git_object* peeled = nullptr;
      if (git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT) != 0) continue;
      Object commit(peeled);
      const auto* cm = reinterpret_cast<const git_commit*>(commit.get());
      found.push_back({hex(git_commit_id(cm)), git_commit_time(cm)});
    }
    git_strarray_dispose(&names);
  }  // the first clone is gone before a fallback clones again
  if (found.empty()) return PreviousRevision(ctx, url, branch, token);
  // The stable sort leaves commits of equal time in the order in which libgit2 listed their tags.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.when > b.when; });
  return found.front().hash;
}

// Adds one commit whose parent is the branch head and whose tree is the target's. With history A,
// B, C and target A, the new commit D follows C and has the files of A, so B and C are undone
// together. A target equal to the head still gives a new commit, with an unchanged tree.
qmhub::Result<rollback::GitRevertResult> Client::Revert(const Context& ctx,
                                                        const rollback::GitRevertRequest& req) {
  auto cl = cloneBranch(ctx, req.RepoURL, req.Branch, req.AuthToken, opts_.AllowInsecureTransports);
  if (!cl) return Unexpected(cl.error());
  Clone& c = **cl;
  git_repository* repo = c.repo.get();
  Session* s = c.session.get();

  auto head = resolveHead(repo, s);
  if (!head) return Unexpected(head.error());
  git_object* traw = nullptr;
  if (int rc = git_revparse_single(&traw, repo, req.ToRevision.c_str()); rc != 0) {
    return Unexpected(Errorf("resolve {}: {}", Quote(req.ToRevision), gitError(rc, s)));
  }
  Object target_obj(traw);
  git_object* peeled = nullptr;
  // The expression may name an annotated tag, which is an object of its own; peeling follows it to
  // the commit and fails for a tree or blob.
  if (int rc = git_object_peel(&peeled, target_obj.get(), GIT_OBJECT_COMMIT); rc != 0) {
    return Unexpected(Errorf("resolve {}: {}", Quote(req.ToRevision), gitError(rc, s)));
  }
  Object target_commit_obj(peeled);
  git_oid target = *git_object_id(target_commit_obj.get());
  git_commit* tcraw = nullptr;
  if (int rc = git_commit_lookup(&tcraw, repo, &target); rc != 0) {
    return Unexpected(Errorf("commit {}: {}", hex(&target), gitError(rc, s)));
  }
  Commit target_commit(tcraw);
  git_commit* hraw = nullptr;
  if (int rc = git_commit_lookup(&hraw, repo, &*head); rc != 0) {
    return Unexpected(Errorf("commit {}: {}", hex(&*head), gitError(rc, s)));
  }
  Commit head_commit(hraw);
  git_tree* tree_raw = nullptr;
  if (int rc = git_commit_tree(&tree_raw, target_commit.get()); rc != 0) {
    return Unexpected(Errorf("commit {}: {}", hex(&target), gitError(rc, s)));
  }
  Owned<git_tree, git_tree_free> tree(tree_raw);

  git_signature* sraw = nullptr;
  std::string name = authorName(), email = authorEmail();
  if (int rc = git_signature_now(&sraw, name.c_str(), email.c_str()); rc != 0) {
    return Unexpected(Errorf("encode commit: {}", gitError(rc, s)));
  }
  Signature sig(sraw);
  std::string message = req.Message + "\n";
  // Having the cloned head as its only parent makes the new commit a fast-forward of the remote
  // branch, which an unforced push requires.
  const git_commit* parents[] = {head_commit.get()};
  git_buf buf = GIT_BUF_INIT;
  // Only encodes the commit into buf; the object exists in the clone once git_odb_write has stored
  // these bytes and returned their hash.
  if (int rc = git_commit_create_buffer(&buf, repo, sig.get(), sig.get(), nullptr, message.c_str(),
                                        tree.get(), 1, parents);
      rc != 0) {
    return Unexpected(Errorf("encode commit: {}", gitError(rc, s)));
  }
  git_odb* odb_raw = nullptr;
  git_oid new_oid;
  int rc = git_repository_odb(&odb_raw, repo);
  Odb odb(odb_raw);
  if (rc == 0) rc = git_odb_write(&new_oid, odb.get(), buf.ptr, buf.size, GIT_OBJECT_COMMIT);
  // Released before rc is examined, so that success and failure both free the buffer.
  git_buf_dispose(&buf);
  if (rc != 0) return Unexpected(Errorf("store commit: {}", gitError(rc, s)));

  std::string ref = "refs/heads/" + req.Branch;
  git_reference* rraw = nullptr;
  // The 1 forces the update: the clone has already created this branch, and without it libgit2
  // would report that the ref exists. Only the clone's ref moves here.
  if (int rc2 = git_reference_create(&rraw, repo, ref.c_str(), &new_oid, 1, "rollback"); rc2 != 0) {
    return Unexpected(Errorf("update ref: {}", gitError(rc2, s)));
  }
  Reference moved(rraw);

  if (opts_.BeforePush) opts_.BeforePush();
  git_remote* remote_raw = nullptr;
  if (int rc2 = git_remote_lookup(&remote_raw, repo, "origin"); rc2 != 0) {
    return Unexpected(Errorf("push: {}", gitError(rc2, s)));
  }
  Remote remote(remote_raw);
  // Without a leading "+" the push is not forced. If the remote branch has gained a commit since
  // the clone, the push fails and that commit stays in place.
  std::string spec = ref + ":" + ref;
  char* specs[] = {spec.data()};
  git_strarray refspecs{specs, 1};
  git_push_options popts = GIT_PUSH_OPTIONS_INIT;
  popts.callbacks = callbacks(s);
  // The clone may already have used the one permitted request for credentials. Without the reset
  // the push's first request would count as the second and be turned down as a refused token.
  s->cred_calls = 0;
  if (int rc2 = git_remote_push(remote.get(), &refspecs, &popts); rc2 != 0) {
    return Unexpected(Errorf("push: {}", gitError(rc2, s)));
  }
  // git_remote_push can return 0 although the server rejected the ref, for instance through a
  // hook, so success also needs an empty note from pushUpdateReference.
  if (!s->refused.empty()) {
    return Unexpected(Errorf("push: remote refused {}", s->refused));
  }
  return rollback::GitRevertResult{hex(&*head), hex(&target), hex(&new_oid)};
}

}  // namespace qmhub::gitops::gitexec
