// What the receiver knows of each provider: the four payload readers and the
// status table that turns a record into an event of the bus.
#include <array>

#include "gitops/webhook.h"
#include "kit/json_value.h"
#include "kit/text.h"
#include "kit/utf8.h"

namespace qmhub::gitops {

namespace {

using Json = nlohmann::ordered_json;

// Only the bytes A to Z change, whatever the locale. The bytes of a multi-byte UTF-8 character lie
// above 0x7F and pass through, so folding cannot damage such text.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// The lengths are compared first, which keeps b[i] in range. Folding is ASCII only: "Ref" equals
// "REF", while letters outside ASCII must match byte for byte.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// The event names GitHub sends in X-GitHub-Event. The header is not covered
// by the body's signature and becomes the event's subtype, so anything else
// is refused.
constexpr std::array<std::string_view, 72> kGitHubEvents = {
    "branch_protection_configuration", "branch_protection_rule", "check_run", "check_suite",
    "code_scanning_alert", "commit_comment", "create", "custom_property", "custom_property_values",
    "delete", "dependabot_alert", "deploy_key", "deployment", "deployment_protection_rule",
    "deployment_review", "deployment_status", "discussion", "discussion_comment", "fork",
    "github_app_authorization", "gollum", "installation", "installation_repositories",
    "installation_target", "issue_comment", "issues", "label", "marketplace_purchase", "member",
    "membership", "merge_group", "meta", "milestone", "org_block", "organization", "package",
    "page_build", "personal_access_token_request", "ping", "project", "project_card",
    "project_column", "projects_v2", "projects_v2_item", "public", "pull_request",
    "pull_request_review", "pull_request_review_comment", "pull_request_review_thread", "push",
    "registry_package", "release", "repository", "repository_advisory", "repository_dispatch",
    "repository_import", "repository_ruleset", "repository_vulnerability_alert",
    "secret_scanning_alert", "secret_scanning_alert_location", "security_advisory",
    "security_and_analysis", "sponsorship", "star", "status", "team", "team_add", "watch",
    "workflow_dispatch", "workflow_job", "workflow_run", "sub_issues"};

// Matching ignores case, so a header of "Push" is known. The header's own spelling goes on into
// the record, and finish lowers it there.
bool knownGitHubEvent(std::string_view name) {
  for (std::string_view k : kGitHubEvents) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

// The longest subtype made from a provider's status word; longer words
// are cut, so that body text cannot grow the event's subject.
constexpr size_t kMaxStatusSubtypeBytes = 64;

// These words appear only in decode errors. The integer, unsigned and floating types of the JSON
// library share the default branch, since the difference does not matter to the reader of a
// message.
std::string_view kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Reads named members of one JSON object into a payload record: names match
// without regard to letter case (a later member wins over an earlier one),
// null leaves the target as it was, and a value of the wrong type fails the
// whole decode.
class Reader {
 public:
  // The Reader does not own the JSON, so the document must outlive every Reader made from it. A
  // null obj stands for a missing object: reads on it succeed and find nothing.
  explicit Reader(const Json* obj, std::string path = "") : obj_(obj), path_(std::move(path)) {}

  // The text under name.
  Status Text(std::string_view name, std::string* out) const {
    if (obj_ == nullptr) return Ok();
    for (const auto& [key, value] : obj_->items()) {
      // The loop goes on after a match, which is what lets a later member win:
      // {"ref":"a","REF":"b"} gives "b". It also means that a wrongly typed member fails the read
      // even when another spelling holds a good string.
      if (!equalFold(key, name)) continue;
      // Skipping null keeps what an earlier spelling gave: {"ref":"a","Ref":null} still gives "a".
      if (value.is_null()) continue;
      if (!value.is_string()) return mismatch(name, value, "string");
      *out = value.get_ref<const std::string&>();
    }
    return Ok();
  }

  // The object under name; *present tells whether it was there (and not
  // null).
  Result<Reader> Object(std::string_view name, bool* present = nullptr) const {
    // Only the last matching object is kept and nothing is merged. With {"app":{"x":1},"APP":{}}
    // the result is the empty object.
    const Json* found = nullptr;
    if (obj_ != nullptr) {
      for (const auto& [key, value] : obj_->items()) {
        if (!equalFold(key, name)) continue;
        if (value.is_null()) continue;
        if (!value.is_object()) return Unexpected(mismatch(name, value, "object").error());
        found = &value;
      }
    }
    // Set only when the read succeeds; a member of the wrong type returns earlier and leaves
    // *present as it was.
    if (present != nullptr) *present = found != nullptr;
    // An absent object still gives a usable Reader, one over null, so a chain of calls needs no
    // presence checks. It carries the longer path for the error texts of deeper reads.
    return Reader(found, field(name));
  }

 private:
  // The root has an empty path, so its fields get no leading dot: "sync" under "app.status"
  // becomes "app.status.sync", and "ref" at the root stays "ref".
  std::string field(std::string_view name) const {
    return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
  }
  // The message uses the name asked for, not the payload's spelling. A number at app.metadata.name
  // gives "json: cannot unmarshal number into field app.metadata.name of type string".
  Status mismatch(std::string_view name, const Json& v, std::string_view want) const {
    return Unexpected(
        Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(v), field(name), want));
  }

  const Json* obj_;
  std::string path_;
};

// One JSON document that is an object (or null, read as an empty one).
Result<Json> decodeDocument(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc) return Unexpected(doc.error());
  // A null document passes because iterating over it visits no members. The handler then reports
  // its first missing required field instead of a type error.
  if (!doc->is_object() && !doc->is_null()) {
    return Unexpected(Errorf("json: cannot unmarshal {} into a payload object", kindOf(*doc)));
  }
  return doc;
}

// Walks a dotted path of objects and reads the text at its end.
Status textAt(const Reader& root, std::initializer_list<std::string_view> path, std::string* out) {
  // The path needs at least one name, because the last one is read after the loop. For
  // {"app","metadata","name"} the loop takes two Object steps and Text reads "name". If a step is
  // absent the result is still Ok and *out is unchanged.
  Reader cur = root;
  auto it = path.begin();
  for (size_t i = 0; i + 1 < path.size(); ++i, ++it) {
    auto next = cur.Object(*it);
    if (!next) return Unexpected(next.error());
    // Reassigning is fine here: a Reader holds just a pointer into the document and its path, so
    // nothing refers back to the Reader being replaced.
    cur = *next;
  }
  return cur.Text(*it, out);
}

// Puts the provider in front, so a failed parse reads like "flux: decode payload: ..." in the
// receiver's log.
Error decodeError(const Provider& p, const Error& cause) {
  return Errorf("{}: decode payload: {}", p.String(), cause);
}

// The last step of each Parse. Lowering the status here gives the tags and data one spelling,
// "OutOfSync" becoming "outofsync". The body is copied unaltered because the view belongs to the
// request and the record may outlive it.
Event finish(Event ev, const Provider& p, std::string_view body) {
  ev.Status = lower(ev.Status);
  ev.Raw = std::string(body);
  ev.Provider = p;
  return ev;
}

}  // namespace

// An exact, case-sensitive match against the providers that have a handler and rows in the status
// table. Registry::Register refuses a handler whose type fails this test, so a new provider has to
// be added here too.
bool Provider::Valid() const {
  return text_ == "argocd" || text_ == "flux" || text_ == "github" || text_ == "gitlab";
}

// The body alone decides the result; the request is not used. Everything is decoded before the
// required name is checked, so a type error is reported ahead of a missing name.
Result<Event> ArgoCDHandler::Parse(const http::Request&, std::string_view body) const {
  auto doc = decodeDocument(body);
  if (!doc) return Unexpected(decodeError(Type(), doc.error()));
  Reader root(&*doc);
  std::string name, ns, sync, revision, health;
  // Each read runs only while st is good, so the first failure is the one reported and later reads
  // cannot overwrite it.
  Status st = textAt(root, {"app", "metadata", "name"}, &name);
  if (st) st = textAt(root, {"app", "metadata", "namespace"}, &ns);
  if (st) st = textAt(root, {"app", "status", "sync", "status"}, &sync);
  if (st) st = textAt(root, {"app", "status", "sync", "revision"}, &revision);
  if (st) st = textAt(root, {"app", "status", "health", "status"}, &health);
  if (!st) return Unexpected(decodeError(Type(), st.error()));
  // An absent name, a null one and an empty string all end up here, since the first two leave the
  // variable empty.
  if (name.empty()) return Unexpected(Error("argocd: payload missing app.metadata.name"));
  Event ev;
  ev.Application = name;
  ev.Namespace = ns;
  ev.Revision = revision;
  // Health counts only when there is no sync status: "OutOfSync" with "Healthy" gives outofsync,
  // while an empty sync status with "Degraded" gives degraded.
  ev.Status = sync.empty() ? health : sync;
  return finish(std::move(ev), Type(), body);
}

Result<Event> FluxHandler::Parse(const http::Request&, std::string_view body) const {
  auto doc = decodeDocument(body);
  if (!doc) return Unexpected(decodeError(Type(), doc.error()));
  Reader root(&*doc);
  std::string kind, ns, name, severity, reason, revision;
  Status st = textAt(root, {"involvedObject", "kind"}, &kind);
  if (st) st = textAt(root, {"involvedObject", "namespace"}, &ns);
  if (st) st = textAt(root, {"involvedObject", "name"}, &name);
  if (st) st = textAt(root, {"severity"}, &severity);
  if (st) st = textAt(root, {"reason"}, &reason);
  if (st) st = textAt(root, {"metadata", "revision"}, &revision);
  if (!st) return Unexpected(decodeError(Type(), st.error()));
  if (name.empty()) return Unexpected(Error("flux: payload missing involvedObject.name"));
  Event ev;
  ev.Application = name;
  ev.Namespace = ns;
  ev.Revision = revision;
  // The reason is preferred because it says more than the severity. "ReconciliationFailed"
  // contains "failed" and maps to flux.reconciliation_failed; without a reason, a severity of
  // "error" reaches the same subtype through the equality row.
  ev.Status = reason.empty() ? severity : reason;
  return finish(std::move(ev), Type(), body);
}

Result<Event> GitHubHandler::Parse(const http::Request& req, std::string_view body) const {
  std::string kind = req.Header("X-GitHub-Event");
  if (kind.empty()) return Unexpected(Error("github: missing X-GitHub-Event header"));
  // Checked before the body is decoded, because the name may become the status and from there part
  // of the event type.
  if (!knownGitHubEvent(kind)) {
    return Unexpected(Errorf("github: unknown X-GitHub-Event {}", QuoteInput(kind)));
  }
  auto doc = decodeDocument(body);
  if (!doc) return Unexpected(decodeError(Type(), doc.error()));
  Reader root(&*doc);
  std::string ref, after, full_name, dep_state, dep_sha, dep_env, run_sha, run_status, run_concl;
  bool has_dep_status = false, has_dep = false, has_run = false;
  Status st = root.Text("ref", &ref);
  if (st) st = root.Text("after", &after);
  if (st) st = textAt(root, {"repository", "full_name"}, &full_name);
  if (st) {
    // On a type error ds holds no Reader and must not be dereferenced, hence the conditional. An
    // absent deployment_status is no error: dep_state stays empty and has_dep_status stays false.
    auto ds = root.Object("deployment_status", &has_dep_status);
    st = ds ? ds->Text("state", &dep_state) : Status(Unexpected(ds.error()));
  }
  if (st) {
    auto d = root.Object("deployment", &has_dep);
    // The error goes into st first, so the guards on the next two lines keep d from being
    // dereferenced when it holds no Reader. The workflow_run block works the same way.
    if (!d) st = Unexpected(d.error());
    if (st) st = d->Text("sha", &dep_sha);
    if (st) st = d->Text("environment", &dep_env);
  }
  if (st) {
    auto w = root.Object("workflow_run", &has_run);
    if (!w) st = Unexpected(w.error());
    if (st) st = w->Text("head_sha", &run_sha);
    if (st) st = w->Text("status", &run_status);
    if (st) st = w->Text("conclusion", &run_concl);
  }
  if (!st) return Unexpected(decodeError(Type(), st.error()));
  if (full_name.empty()) return Unexpected(Error("github: payload missing repository.full_name"));
  Event ev;
  ev.Application = full_name;
  ev.WebhookID = req.Header("X-GitHub-Delivery");
  // The order of these branches decides what a payload means: a deployment status first, then a
  // workflow run, then the bare event name. A push has neither object, so its status is "push" and
  // its revision is the "after" commit.
  if (has_dep_status) {
    ev.Status = dep_state;
    ev.Revision = has_dep ? dep_sha : std::string();
  } else if (has_run) {
    // A run without a conclusion is judged by its status. Status "completed" with conclusion
    // "success" gives success; status "in_progress" with a null conclusion gives in_progress.
    ev.Status = run_concl.empty() ? run_status : run_concl;
    ev.Revision = run_sha;
  } else {
    ev.Status = kind;
    ev.Revision = after;
  }
  return finish(std::move(ev), Type(), body);
}

Result<Event> GitLabHandler::Parse(const http::Request& req, std::string_view body) const {
  auto doc = decodeDocument(body);
  if (!doc) return Unexpected(decodeError(Type(), doc.error()));
  Reader root(&*doc);
  std::string kind, ref, checkout_sha, status, sha, path, attr_status, attr_sha;
  // All eight fields are read whatever the kind, so a wrong type in one of them fails the payload
  // even if this kind would not use it.
  Status st = root.Text("object_kind", &kind);
  if (st) st = root.Text("ref", &ref);
  if (st) st = root.Text("checkout_sha", &checkout_sha);
  if (st) st = root.Text("status", &status);
  if (st) st = root.Text("sha", &sha);
  if (st) st = textAt(root, {"project", "path_with_namespace"}, &path);
  if (st) st = textAt(root, {"object_attributes", "status"}, &attr_status);
  if (st) st = textAt(root, {"object_attributes", "sha"}, &attr_sha);
  if (!st) return Unexpected(decodeError(Type(), st.error()));
  if (kind.empty()) return Unexpected(Error("gitlab: payload missing object_kind"));
  if (path.empty()) {
    return Unexpected(Error("gitlab: payload missing project.path_with_namespace"));
  }
  Event ev;
  ev.Application = path;
  ev.WebhookID = req.Header("X-Gitlab-Event-UUID");
  // The kind selects where status and revision come from: object_attributes for a pipeline, the
  // top level for a deployment. Other kinds use the kind itself as status, so a "push" maps to
  // gitlab.push with checkout_sha as its revision.
  if (kind == "pipeline") {
    ev.Status = attr_status;
    ev.Revision = attr_sha;
  } else if (kind == "deployment") {
    ev.Status = status;
    ev.Revision = sha;
  } else {
    ev.Status = kind;
    ev.Revision = checkout_sha;
  }
  return finish(std::move(ev), Type(), body);
}

// ---- mapping ----

namespace {

// One rule of the status table. Unused slots in words hold the empty kNone, which normalize skips.
struct Row {
  std::string_view provider;
  bool contains;  // containment rather than equality
  std::array<std::string_view, 3> words;
  std::string_view subtype;
  events::Severity severity;
};

// First matching row wins; the Flux "equals error" alternative is its own
// row right after the containment test for "failed".
constexpr std::string_view kNone{};
// Words must be in lower case, because normalize compares them with a lowered status. A status
// without a row is not lost; it gets a subtype made from its own text.
const Row kStatusTable[] = {
    {"argocd", false, {"synced", kNone, kNone}, "argocd.sync_succeeded", events::kSeverityInfo},
    {"argocd", false, {"outofsync", kNone, kNone}, "argocd.out_of_sync", events::kSeverityWarn},
    {"argocd", false, {"degraded", kNone, kNone}, "argocd.health_degraded", events::kSeverityError},
    {"argocd", false, {"progressing", kNone, kNone}, "argocd.progressing", events::kSeverityInfo},
    {"argocd", false, {"failed", "error", kNone}, "argocd.sync_failed", events::kSeverityError},
    {"flux",
     true,
     {"succeeded", kNone, kNone},
     "flux.reconciliation_succeeded",
     events::kSeverityInfo},
    {"flux", true, {"failed", kNone, kNone}, "flux.reconciliation_failed", events::kSeverityError},
    {"flux", false, {"error", kNone, kNone}, "flux.reconciliation_failed", events::kSeverityError},
    {"github", false, {"push", kNone, kNone}, "github.push", events::kSeverityInfo},
    {"github", false, {"success", kNone, kNone}, "github.success", events::kSeverityInfo},
    {"github", false, {"failure", "error", kNone}, "github.failure", events::kSeverityError},
    {"github",
     false,
     {"queued", "pending", "in_progress"},
     "github.in_progress",
     events::kSeverityInfo},
    {"gitlab", false, {"push", kNone, kNone}, "gitlab.push", events::kSeverityInfo},
    {"gitlab", false, {"success", kNone, kNone}, "gitlab.success", events::kSeverityInfo},
    {"gitlab", false, {"failed", kNone, kNone}, "gitlab.failed", events::kSeverityError},
    {"gitlab", false, {"pending", "running", kNone}, "gitlab.running", events::kSeverityInfo},
};

}  // namespace

// Maps a record to a subtype and a severity. For argocd, "synced" gives argocd.sync_succeeded at
// info; a word without a row, such as github's "release", gives github.release, also at info.
std::pair<std::string, events::Severity> normalize(const Event& record) {
  // Lowered and trimmed again so that a record not made by finish maps the same way: " Synced "
  // matches "synced". The record's own status is left as it was.
  std::string s = lower(TrimSpace(record.Status));
  for (const Row& row : kStatusTable) {
    if (row.provider != record.Provider.String()) continue;
    for (std::string_view w : row.words) {
      // This skip is essential: find on an empty word returns 0, so a containment row with a spare
      // slot would match every status.
      if (w.empty()) continue;
      bool hit = row.contains ? s.find(w) != std::string::npos : s == w;
      if (hit) return {std::string(row.subtype), row.severity};
    }
  }
  std::string word = sanitizeSubtype(s);
  // Cutting after sanitizing is sound because the word is pure ASCII by then, so no character can
  // be split. The provider prefix is not counted in the limit.
  if (word.size() > kMaxStatusSubtypeBytes) word.resize(kMaxStatusSubtypeBytes);
  return {record.Provider.String() + "." + word, events::kSeverityInfo};
}

// Gives one output byte for each decoded character, limited to a-z, 0-9 and underscore: "Sync-OK
// 2" becomes "sync_ok_2". Empty text becomes "unknown", so a subtype never ends in a bare dot.
std::string sanitizeSubtype(std::string_view text) {
  if (text.empty()) return "unknown";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, n] = DecodeRune(text);
    // Forces progress. A step of zero bytes would leave text unchanged and the loop would not end.
    if (n == 0) n = 1;
    text.remove_prefix(n);
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_';
    // The cast cannot lose anything, as a kept character is always ASCII; all others become an
    // underscore.
    out.push_back(keep ? static_cast<char>(r) : '_');
  }
  return out;
}

// Builds the bus event from a record. Status "outofsync" from argocd gives the type
// "gitops.argocd.out_of_sync" at warn severity. The raw body is not passed on.
Result<events::Event> ToQmhubEvent(std::string_view source, const Event& record) {
  auto [subtype, severity] = normalize(record);
  std::string type = "gitops." + subtype;
  auto ev = events::NewEvent(type, source.empty() ? kDefaultEventSource : source);
  if (!ev) return Unexpected(Errorf("gitops/webhook: build event: {}", ev.error()));
  ev->Severity = severity;
  // The delivery identifier ties the event to the provider's notification. The ArgoCD and Flux
  // handlers set none, so for their events this is skipped.
  if (!record.WebhookID.empty()) ev->CorrelationID = record.WebhookID;
  events::Tags tags;
  // Empty values get no tag, so a tag that is present has text. The data below differs: it always
  // holds its five keys, empty or not, and leaves out the webhook identifier.
  auto tag = [&tags](std::string_view key, const std::string& value) {
    if (!value.empty()) tags.emplace(std::string(key), value);
  };
  tag("provider", record.Provider.String());
  tag("application", record.Application);
  tag("namespace", record.Namespace);
  tag("revision", record.Revision);
  tag("status", record.Status);
  tag("webhook_id", record.WebhookID);
  ev->Tags = std::move(tags);
  events::Data data;
  data.emplace("provider", Dynamic(record.Provider.String()));
  data.emplace("application", Dynamic(record.Application));
  data.emplace("namespace", Dynamic(record.Namespace));
  data.emplace("revision", Dynamic(record.Revision));
  data.emplace("status", Dynamic(record.Status));
  ev->Data = std::move(data);
  return ev;
}

}  // namespace qmhub::gitops
