/*
 * Runs the built-in step types as free functions that read a step's rendered config, call a
 * collaborator where one is needed, and turn its answer into an output map. RegisterAll puts them
 * into a registry; functions that take Deps are wrapped in a BoundStep, which hands them its own
 * copy on Execute. The cfg readers check settings before the collaborator is called, so an error
 * from them comes before side effects. Failures travel back as error values, and outputs are
 * returned only on success. The functions keep no state between executions; what executions share
 * is the objects behind the pointers in Deps.
 */
#include "runbook/steps/steps.h"

#include <cctype>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "kit/text.h"

namespace qmhub::runbook::steps {

namespace {

// The detail goes in as an argument and is not spliced into the format, so braces in a key or
// value from the config come out as written.
Error invalid(std::string_view what) { return Errorf("{}: {}", kErrInvalidStepConfig, what); }

Error notConfigured(std::string_view type) {
  return Errorf("{}: {}", kErrStepTypeNotConfigured, type);
}

// Gives a pointer into cfg, not a copy, so it holds only while cfg lives and the entry stays in
// place. Null means the key is absent; a key that is present with a null value still gives a
// pointer, and the callers' kind checks must deal with it.
const Dynamic* find(const Dynamic::Map& cfg, std::string_view key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? nullptr : &it->second;
}

// A text setting with a default for absent values, other kinds and the
// empty text.
std::string textOr(const Dynamic::Map& cfg, std::string_view key, std::string fallback) {
  const Dynamic* v = find(cfg, key);
  if (v == nullptr || !v->IsString() || v->AsString().empty()) return fallback;
  return v->AsString();
}

// A step type bound to its own copy of the collaborators.
class BoundStep : public StepExecutor {
 public:
  using Fn = Result<StepOutput> (*)(const Deps&, const Context&, const StepContext&);
  // Copying Deps duplicates the shared pointers, not the collaborators. Changing the caller's Deps
  // later does not reach a step that is already registered, while every copy still works on the
  // same runner, notifier or client object.
  BoundStep(Deps deps, Fn fn) : deps_(std::move(deps)), fn_(fn) {}
  Result<StepOutput> Execute(const Context& ctx, const StepContext& sc) override {
    return fn_(deps_, ctx, sc);
  }

 private:
  const Deps deps_;
  Fn fn_;
};

// An outputs value that is not a map is ignored, and the step still succeeds with empty outputs.
Result<StepOutput> noopStep(const Context&, const StepContext& sc) {
  StepOutput out;
  if (const Dynamic* o = find(sc.Config, "outputs"); o != nullptr && o->IsMap()) {
    out.Outputs = o->AsMap();
  }
  return out;
}

// Both paths return an error. A configured message becomes the whole error text, with no prefix;
// an absent, non-text or empty one gives the fixed text.
Result<StepOutput> failStep(const Context&, const StepContext& sc) {
  if (const Dynamic* m = find(sc.Config, "message"); m != nullptr && m->IsString() &&
                                                     !m->AsString().empty()) {
    return Unexpected(Error(m->AsString()));
  }
  return Unexpected(Error("runbook: fail step"));
}

Result<StepOutput> waitStep(const Deps& deps, const Context& ctx, const StepContext& sc) {
  auto d = cfgDurationOpt(sc.Config, "duration");
  if (!d) return Unexpected(d.error());
  // cfgDurationOpt gives zero for an absent, empty or non-text value, so this one test covers
  // those as well as zero and negative durations. A bare number such as duration: 5 is not text
  // and ends up here too.
  if (*d <= Duration::zero()) {
    return Unexpected(invalid(fmt::format("{} is required and must be > 0", Quote("duration"))));
  }
  // Going through Deps lets a supplied Sleep stand in for real waiting. Its error is passed on
  // unchanged, without a prefix.
  if (auto st = deps.sleep(ctx, *d); !st) return Unexpected(st.error());
  return StepOutput{Dynamic::Map{{"waited", FormatDuration(*d)}}};
}

Result<StepOutput> commandStep(const Deps& deps, const Context& ctx, const StepContext& sc) {
  // Tested before the config is read, so an absent runner is reported even when settings are wrong
  // as well.
  if (!deps.Command) return Unexpected(notConfigured("command"));
  auto command = cfgString(sc.Config, "command");
  if (!command) return Unexpected(command.error());
  auto args = cfgStringSlice(sc.Config, "args");
  if (!args) return Unexpected(args.error());
  auto env = cfgStringMap(sc.Config, "env");
  if (!env) return Unexpected(env.error());
  auto timeout = cfgDurationOpt(sc.Config, "timeout");
  if (!timeout) return Unexpected(timeout.error());
  std::string dir;
  // A working_dir of another kind counts as absent here, whereas args and env of the wrong kind
  // are errors.
  if (const Dynamic* wd = find(sc.Config, "working_dir"); wd != nullptr && wd->IsString()) {
    dir = wd->AsString();
  }
  // Each reader's result has two layers: the Result was checked above, and the optional inside it
  // is empty when the key is absent, which value_or turns into an empty list or map.
  return runCommand(ctx, *deps.Command, std::move(*command), args->value_or(std::vector<std::string>{}),
                    env->value_or(std::map<std::string, std::string>{}), std::move(dir), "",
                    *timeout);
}

Result<StepOutput> scriptStep(const Deps& deps, const Context& ctx, const StepContext& sc) {
  if (!deps.Command) return Unexpected(notConfigured("script"));
  auto script = cfgString(sc.Config, "script");
  if (!script) return Unexpected(script.error());
  std::string interpreter = textOr(sc.Config, "interpreter", "sh");
  auto interpreter_args = cfgStringSlice(sc.Config, "interpreter_args");
  if (!interpreter_args) return Unexpected(interpreter_args.error());
  auto timeout = cfgDurationOpt(sc.Config, "timeout");
  if (!timeout) return Unexpected(timeout.error());
  // A given interpreter_args replaces the default -c and is not added to it. With script "echo hi"
  // the default runs sh, -c, "echo hi"; with interpreter_args [-e, -c] it runs sh, -e, -c, "echo
  // hi". A list that is given but empty leaves the script text as the sole argument.
  std::vector<std::string> args = interpreter_args->value_or(std::vector<std::string>{"-c"});
  // The script must come last, since an interpreter option such as -c takes the argument after it
  // as the program text.
  args.push_back(std::move(*script));
  return runCommand(ctx, *deps.Command, std::move(interpreter), std::move(args), {}, "", "",
                    *timeout);
}

Result<StepOutput> stateStep(const Deps& deps, const Context& ctx, const StepContext& sc) {
  if (!deps.State) return Unexpected(notConfigured("state"));
  auto source = cfgString(sc.Config, "state");
  if (!source) return Unexpected(source.error());
  auto res = deps.State->Apply(ctx, StateRequest{std::move(*source)});
  if (!res) return Unexpected(Errorf("steps: state apply: {}", res.error()));
  // Apply can succeed as a call and still report failed declarations, so the step has to turn that
  // count into an error itself. On success the failed output is therefore not above zero.
  if (res->Failed > 0) {
    // The outputs that go with this failure are dropped by the executor.
    return Unexpected(Errorf("steps: state apply: {} declaration(s) failed", res->Failed));
  }
  return StepOutput{Dynamic::Map{
      {"changed", res->Changed}, {"failed", res->Failed}, {"summary", res->Summary}}};
}

// Accepts the characters of an HTTP token. The parameter is unsigned because std::isalnum is
// undefined for negative values, which a plain char above 0x7F can be.
bool tokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The shared client, bounded by the step's context.
class DefaultClient : public HTTPClient {
 public:
  Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& req) override {
    return httpclient::Do(ctx, req);
  }
};

Result<StepOutput> apiStep(const Deps& deps, const Context& ctx, const StepContext& sc) {
  auto url = cfgString(sc.Config, "url");
  if (!url) return Unexpected(url.error());
  std::string method = textOr(sc.Config, "method", "GET");
  // Upper-cased before the check below, so "post" is sent as POST and a rejected method is quoted
  // in its upper-case form. textOr has already replaced an empty method with GET, so the check
  // never sees an empty name.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string body;
  if (const Dynamic* b = find(sc.Config, "body"); b != nullptr && b->IsString()) {
    body = b->AsString();
  }
  for (char c : method) {
    if (!tokenChar(static_cast<unsigned char>(c))) {
      return Unexpected(invalid(fmt::format("build request: invalid method {}", Quote(method))));
    }
  }
  auto headers = cfgStringMap(sc.Config, "headers");
  if (!headers) return Unexpected(headers.error());
  // Canonical names; a later entry of the same name replaces an earlier one.
  std::map<std::string, std::string> canonical;
  // The source map iterates in byte order, where capitals sort before small letters. If
  // Content-Type and content-type are both given and share a canonical name, the small-letter
  // entry comes second and its value is the one sent.
  for (const auto& [name, value] : headers->value_or(std::map<std::string, std::string>{})) {
    canonical.insert_or_assign(httpclient::CanonicalHeaderKey(name), value);
  }

  httpclient::Request req;
  req.method = method;
  req.url = *url;
  req.headers.assign(canonical.begin(), canonical.end());
  req.body = body;
  // One byte past the kept body tells whether there was more.
  req.max_body_bytes = kMaxAPIBody + 1;
  req.stop_at_cap = true;
  req.max_redirects = 0;

  // Declared in this scope so that the reference below stays valid through the request when no
  // client was supplied.
  DefaultClient fallback;
  HTTPClient& client = deps.HTTP ? *deps.HTTP : fallback;
  auto resp = client.Do(ctx, req);
  if (!resp) return Unexpected(Errorf("steps: api request: {}", resp.error()));

  // Must be worked out before the resize, which removes the evidence. A body of exactly 1048576
  // bytes is kept whole and not marked by the size test; one of 1048577 bytes is cut by one byte
  // and marked.
  const bool truncated = resp->body_truncated || resp->body.size() > kMaxAPIBody;
  if (resp->body.size() > kMaxAPIBody) resp->body.resize(kMaxAPIBody);
  const int64_t status = resp->status;
  StepOutput out{Dynamic::Map{
      {"status", status}, {"body", std::move(resp->body)}, {"body_truncated", truncated}}};

  // The outputs that go with the failures below are dropped by the executor.
  if (const Dynamic* want = find(sc.Config, "expect_status"); want != nullptr) {
    int64_t expected = 0;
    if (want->IsInt()) {
      expected = want->AsInt();
    } else if (want->IsFloat() && std::isfinite(want->AsFloat()) &&
               std::fabs(want->AsFloat()) < 9.2e18) {
      // Rounds toward zero, so 200.0 and 200.9 both expect 200. The bound of 9.2e18 lies just
      // under the int64 limit of about 9.22e18, which keeps the cast defined; NaN and infinities
      // take the error branch.
      expected = static_cast<int64_t>(std::trunc(want->AsFloat()));
    } else {
      return Unexpected(
          invalid(fmt::format("expect_status must be an integer, got {}", want->TypeName())));
    }
    if (status != expected) {
      return Unexpected(Errorf("steps: api: status {}, expected {}", status, expected));
    }
  }
  return out;
}

Result<StepOutput> notificationStep(const Deps& deps, const Context& ctx, const StepContext& sc) {
  if (!deps.Notifier) return Unexpected(notConfigured("notification"));
  auto channel = cfgString(sc.Config, "channel");
  if (!channel) return Unexpected(channel.error());
  auto message = cfgString(sc.Config, "message");
  if (!message) return Unexpected(message.error());
  Notification n;
  if (const Dynamic* f = find(sc.Config, "fields"); f != nullptr) {
    if (!f->IsMap()) {
      return Unexpected(invalid(fmt::format("fields must be a map, got {}", f->TypeName())));
    }
    n.Fields = f->AsMap();
  }
  // Copied and not moved, because the channel is needed again for the outputs after the
  // notification is sent.
  n.Channel = *channel;
  n.Message = std::move(*message);
  n.Severity = textOr(sc.Config, "severity", "info");
  if (auto st = deps.Notifier->Notify(ctx, n); !st) {
    return Unexpected(Errorf("steps: notify: {}", st.error()));
  }
  return StepOutput{Dynamic::Map{{"channel", std::move(*channel)}, {"delivered", true}}};
}

Result<StepOutput> queryStep(const Deps& deps, const Context& ctx, const StepContext& sc) {
  if (!deps.Querier) return Unexpected(notConfigured("query"));
  auto query = cfgString(sc.Config, "query");
  if (!query) return Unexpected(query.error());
  Dynamic::List args;
  if (const Dynamic* a = find(sc.Config, "args"); a != nullptr) {
    if (!a->IsList()) {
      return Unexpected(invalid(fmt::format("args must be a list, got {}", a->TypeName())));
    }
    // Query arguments keep their dynamic kinds, so numbers and booleans reach the querier as such
    // and are not forced into text.
    args = a->AsList();
  }
  auto rows = deps.Querier->Query(ctx, *query, args);
  if (!rows) return Unexpected(Errorf("steps: query: {}", rows.error()));
  Dynamic::List list;
  list.reserve(rows->size());
  for (Dynamic::Map& row : *rows) list.emplace_back(std::move(row));
  // Taken before the list is moved into the output map, since its size cannot be relied on
  // afterwards.
  const int64_t count = static_cast<int64_t>(list.size());
  return StepOutput{Dynamic::Map{{"rows", std::move(list)}, {"count", count}}};
}

}  // namespace

qmhub::Status Deps::sleep(const Context& ctx, Duration d) const {
  return Sleep ? Sleep(ctx, d) : ContextSleep(ctx, d);
}

// Stops at the first type the registry refuses and returns that error; types registered before it
// are not taken back here. Absent collaborators do not matter at this point, because the steps
// look for them only when executed.
qmhub::Status RegisterAll(Registry& registry, const Deps& deps) {
  struct Entry {
    const char* type;
    BoundStep::Fn fn;
  };
  if (auto st = registry.Register("noop", std::make_shared<StepFunc>(noopStep)); !st) return st;
  if (auto st = registry.Register("fail", std::make_shared<StepFunc>(failStep)); !st) return st;
  for (const Entry& e : {
           Entry{"wait", waitStep},
           Entry{"command", commandStep},
           Entry{"script", scriptStep},
           Entry{"state", stateStep},
           Entry{"api", apiStep},
           Entry{"notification", notificationStep},
           Entry{"query", queryStep},
       }) {
    if (auto st = registry.Register(e.type, std::make_shared<BoundStep>(deps, e.fn)); !st) return st;
  }
  return Ok();
}

// Only absence and kind are checked: an empty text passes and reaches the collaborator as it is.
Result<std::string> cfgString(const Dynamic::Map& cfg, std::string_view key) {
  const Dynamic* v = find(cfg, key);
  if (v == nullptr) return Unexpected(invalid(fmt::format("{} is required", Quote(key))));
  if (!v->IsString()) {
    return Unexpected(
        invalid(fmt::format("{} must be a string, got {}", Quote(key), v->TypeName())));
  }
  return v->AsString();
}

// Keeps an absent key (no value) apart from an empty list (a value with no elements); scriptStep
// relies on this to decide whether its default applies. One element of the wrong kind rejects the
// whole list, named by its zero-based index: args [a, 5] fails at "args"[1].
Result<std::optional<std::vector<std::string>>> cfgStringSlice(const Dynamic::Map& cfg,
                                                               std::string_view key) {
  const Dynamic* v = find(cfg, key);
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  if (!v->IsList()) return Unexpected(invalid(fmt::format("{} must be a list", Quote(key))));
  std::vector<std::string> out;
  out.reserve(v->AsList().size());
  for (size_t i = 0; i < v->AsList().size(); ++i) {
    const Dynamic& item = v->AsList()[i];
    if (!item.IsString()) {
      return Unexpected(invalid(
          fmt::format("{}[{}] must be a string, got {}", Quote(key), i, item.TypeName())));
    }
    out.push_back(item.AsString());
  }
  return std::optional(std::move(out));
}

Result<std::optional<std::map<std::string, std::string>>> cfgStringMap(const Dynamic::Map& cfg,
                                                                       std::string_view key) {
  const Dynamic* v = find(cfg, key);
  if (v == nullptr) return std::optional<std::map<std::string, std::string>>();
  if (!v->IsMap()) return Unexpected(invalid(fmt::format("{} must be a map", Quote(key))));
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v->AsMap()) {
    if (!item.IsString()) {
      return Unexpected(invalid(fmt::format("{}[{}] must be a string, got {}", Quote(key),
                                            Quote(k), item.TypeName())));
    }
    // The hint only saves search time when keys arrive in ascending order; it does not affect
    // which entries are stored.
    out.emplace_hint(out.end(), k, item.AsString());
  }
  return std::optional(std::move(out));
}

// Zero stands for "not set", so callers that require a duration must test for it, as waitStep
// does. The sign is not checked here.
Result<Duration> cfgDurationOpt(const Dynamic::Map& cfg, std::string_view key) {
  const Dynamic* v = find(cfg, key);
  if (v == nullptr || !v->IsString() || v->AsString().empty()) return Duration::zero();
  auto d = ParseDuration(v->AsString());
  if (!d) {
    return Unexpected(invalid(
        fmt::format("{} is not a valid duration: {}", Quote(key), d.error().message())));
  }
  return *d;
}

Result<StepOutput> runCommand(const Context& ctx, CommandRunner& runner, std::string command,
                              std::vector<std::string> args,
                              std::map<std::string, std::string> env, std::string working_dir,
                              std::string stdin_text, Duration timeout) {
  // Filled by position, so the order must follow the members of CommandRequest. Command, working
  // directory and stdin are all strings, and the compiler would not notice a swap.
  CommandRequest req{std::move(command), std::move(args),      std::move(env),
                     std::move(working_dir), std::move(stdin_text), timeout};
  auto res = runner.Run(ctx, req);
  if (!res) return Unexpected(Errorf("steps: command runner: {}", res.error()));
  // A program that ran and exited non-zero is a successful Run, so it becomes a step failure only
  // here, with its stderr in the message. The exit_code output is therefore 0 whenever outputs are
  // returned.
  if (res->ExitCode != 0) {
    // The outputs that go with this failure are dropped by the executor.
    return Unexpected(Errorf("steps: command exited {}: {}", res->ExitCode, res->Stderr));
  }
  return StepOutput{Dynamic::Map{
      {"exit_code", res->ExitCode}, {"stdout", res->Stdout}, {"stderr", res->Stderr}}};
}

}  // namespace qmhub::runbook::steps
