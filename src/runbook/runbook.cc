/*
 * Turns YAML text into a Runbook, checks it and works out the order of its steps. Load reads a
 * file, hands the text to Decode and returns the result only if Validate finds no fault; Decode
 * alone leaves that check to its caller. The decode functions follow the nesting of the document,
 * each binding keys to fields of the record it is given. Validate covers names, types and limits,
 * while a cycle through several steps shows up only in resolveOrder, which CheckDAG runs just for
 * its error.
 */
#include "runbook/runbook.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <utility>

#include "kit/files.h"
#include "kit/text.h"
#include "runbook/yaml_record.h"

namespace qmhub::runbook {

namespace {

namespace yr = yamlrec;

qmhub::Status decodeInput(const yr::Node& n, InputSpec& in) {
  return n.Record({
      yr::Text("name", &in.Name),
      yr::Text("description", &in.Description),
      yr::Bool("required", &in.Required),
      yr::Any("default", &in.Default),
      yr::Bool("sensitive", &in.Sensitive),
  });
}

qmhub::Status decodeStep(const yr::Node& n, Step& s) {
  return n.Record({
      yr::Text("type", &s.Type),
      yr::Text("name", &s.Name),
      yr::Text("description", &s.Description),
      yr::Texts("depends_on", &s.DependsOn),
      yr::Text("condition", &s.Condition),
      yr::Text("timeout", &s.Timeout),
      yr::Int("retries", &s.Retries),
      yr::AnyMap("config", &s.Config),
  });
}

qmhub::Status decodeSpec(const yr::Node& n, Spec& spec) {
  return n.Record({
      yr::Nested("inputs",
                 [&](const yr::Node& list) {
                   return list.Each([&](const yr::Node& item, size_t) {
                     // The reference from emplace_back holds only until the vector grows again, so
                     // an item must be fully decoded before the next one is added. The steps below
                     // rely on the same order.
                     return decodeInput(item, spec.Inputs.emplace_back());
                   });
                 }),
      yr::Nested("steps",
                 [&](const yr::Node& list) {
                   return list.Each([&](const yr::Node& item, size_t) {
                     return decodeStep(item, spec.Steps.emplace_back());
                   });
                 }),
      yr::Texts("on_success", &spec.OnSuccess),
      yr::Texts("on_failure", &spec.OnFailure),
      yr::Text("timeout", &spec.Timeout),
      yr::Int("max_retries", &spec.MaxRetries),
  });
}

// Fills rb as it goes, so a failure can leave it half filled; Decode then returns the error and
// drops the record.
qmhub::Status decodeRunbook(const yr::Node& n, Runbook& rb) {
  Metadata& md = rb.Metadata;
  return n.Record({
      yr::Nested("metadata",
                 [&](const yr::Node& m) {
                   return m.Record({
                       yr::Text("name", &md.Name),
                       yr::Text("namespace", &md.Namespace),
                       yr::Text("version", &md.Version),
                       yr::TextMap("labels", &md.Labels),
                       yr::TextMap("annotations", &md.Annotations),
                   });
                 }),
      yr::Nested("spec", [&](const yr::Node& s) { return decodeSpec(s, rb.Spec); }),
  });
}

// The whole content of an absolute path, with the open failure told apart
// from the read failure (a directory opens, then fails to read).
struct FileText {
  std::string text;
  Error open_err;
  Error read_err;
};

// After a read failure, text still holds whatever was read before it, so a caller must look at
// both errors before using text.
FileText readFile(const std::string& path) {
  FileText out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.open_err = PathError("open", path, errno);
    return out;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, and the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.read_err = PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<Runbook> Decode(std::string_view text, std::string_view origin) {
  Runbook rb;
  auto st = yamlrec::DecodeFirstDocument(text, [&](const yr::Node& root) {
    return decodeRunbook(root, rb);
  });
  if (!st) return Unexpected(Errorf("runbook: decode {}: {}", origin, st.error()));
  return rb;
}

Result<Runbook> Load(std::string_view path) {
  if (path.empty()) return Unexpected(Error("runbook: resolve path: empty path"));
  auto abs = AbsolutePath(path);
  if (!abs) return Unexpected(Errorf("runbook: resolve path: {}", abs.error()));
  FileText file = readFile(*abs);
  if (!file.open_err.empty()) {
    // Only a missing file gets the sentinel, so callers can tell it from, say, a permission
    // failure, which keeps the plain "open" wording.
    if (IsNotExist(file.open_err)) {
      return Unexpected(Errorf("{}: {}", kErrRunbookFileNotFound, *abs));
    }
    return Unexpected(Errorf("runbook: open {}: {}", *abs, file.open_err));
  }
  if (!file.read_err.empty()) return Unexpected(Errorf("runbook: decode {}: {}", *abs, file.read_err));
  auto rb = Decode(file.text, *abs);
  if (!rb) return Unexpected(rb.error());
  if (auto st = rb->Validate(); !st) return Unexpected(st.error());
  return rb;
}

// Collects faults instead of stopping at the first. The steps are walked twice: the first pass
// gathers all names in known, so that the second accepts a dependency on a step written further
// down.
qmhub::Status Runbook::Validate() const {
  std::vector<Error> errs;
  auto add = [&](std::string msg) { errs.emplace_back(std::move(msg)); };

  if (Metadata.Name.empty()) add("metadata.name is required");
  if (Spec.Steps.empty()) add("spec.steps must contain at least one step");
  if (!Spec.Timeout.empty()) {
    if (auto d = ParseDuration(Spec.Timeout); !d) {
      add(fmt::format("spec.timeout {} is not a valid duration: {}", Quote(Spec.Timeout),
                      d.error().message()));
    }
  }
  if (Spec.MaxRetries < 0) add("spec.max_retries must be >= 0");

  std::set<std::string, std::less<>> known;
  // An unnamed step is labelled by its position from zero: the third one is "#2", matching
  // spec.steps[2] in the message about its missing name.
  auto label = [](const Step& s, size_t i) {
    return s.Name.empty() ? fmt::format("#{}", i) : s.Name;
  };
  for (size_t i = 0; i < Spec.Steps.size(); ++i) {
    const Step& s = Spec.Steps[i];
    const std::string l = label(s, i);
    if (s.Name.empty()) {
      // The insertion doubles as the duplicate test. An unnamed step never enters known, so an
      // empty name in depends_on counts as unknown.
      add(fmt::format("spec.steps[{}].name is required", i));
    } else if (!known.insert(s.Name).second) {
      add(fmt::format("spec.steps: duplicate step name {}", Quote(s.Name)));
    }
    if (s.Type.empty()) add(fmt::format("step {}: type is required", Quote(l)));
    if (s.Retries < 0) add(fmt::format("step {}: retries must be >= 0", Quote(l)));
    if (!s.Timeout.empty()) {
      if (auto d = ParseDuration(s.Timeout); !d) {
        add(fmt::format("step {}: timeout {} is not a valid duration: {}", Quote(l),
                        Quote(s.Timeout), d.error().message()));
      }
    }
  }
  for (size_t i = 0; i < Spec.Steps.size(); ++i) {
    const Step& s = Spec.Steps[i];
    const std::string l = label(s, i);
    for (const std::string& d : s.DependsOn) {
      if (!known.contains(d)) {
        add(fmt::format("step {}: depends_on unknown step {}", Quote(l), Quote(d)));
      }
      // A named step that lists itself is in known, so it gets this message and not the one about
      // an unknown step.
      if (d == s.Name) add(fmt::format("step {}: depends_on itself", Quote(l)));
    }
  }
  for (const std::string& name : Spec.OnSuccess) {
    if (!known.contains(name)) {
      add(fmt::format("spec.on_success references unknown step {}", Quote(name)));
    }
  }
  for (const std::string& name : Spec.OnFailure) {
    if (!known.contains(name)) {
      add(fmt::format("spec.on_failure references unknown step {}", Quote(name)));
    }
  }
  if (errs.empty()) return Ok();
  return Unexpected(Errorf("{} ({}): {}", kErrInvalidRunbook, Metadata.Name, Join(std::move(errs))));
}

qmhub::Status Runbook::CheckDAG() const {
  auto order = resolveOrder(Spec.Steps);
  if (!order) return Unexpected(order.error());
  return Ok();
}

// Walks depth first from each name in sorted order and emits a name once its dependencies are out.
// With steps a (needs c), b and c, the walk from a emits c, then a; b follows, and c is already
// done: c, a, b. The smallest ready name does not simply go first, or b would lead. Sorting names
// and dependencies makes the result independent of document order.
Result<std::vector<std::string>> resolveOrder(const std::vector<Step>& steps) {
  std::unordered_map<std::string, std::vector<std::string>> deps;
  std::vector<std::string> names;
  names.reserve(steps.size());
  for (const Step& s : steps) {
    std::vector<std::string> sorted = s.DependsOn;
    std::sort(sorted.begin(), sorted.end());
    // For a repeated name the last step's dependencies win. The name is then in names twice but is
    // emitted once, since the second visit finds it done.
    deps[s.Name] = std::move(sorted);
    names.push_back(s.Name);
  }
  std::sort(names.begin(), names.end());

  enum class Mark : uint8_t { kUnvisited, kInProgress, kDone };
  std::unordered_map<std::string, Mark> marks;
  static const std::vector<std::string> kNoDeps;
  std::vector<std::string> result;
  result.reserve(steps.size());

  // Depth first without recursion: each frame is a name in progress and
  // the position of the next dependency to visit.
  struct Frame {
    std::string name;
    // Points into the deps map or at kNoDeps. The map must not change once the walk has begun.
    const std::vector<std::string>* deps;
    size_t next = 0;
  };
  std::vector<Frame> stack;

  // Visits name; a cycle comes back as an error.
  auto visit = [&](const std::string& start) -> qmhub::Status {
    auto enter = [&](const std::string& name) -> qmhub::Status {
      Mark& m = marks[name];
      if (m == Mark::kDone) return Ok();
      if (m == Mark::kInProgress) {
        std::vector<std::string> path;
        // A name in progress is always on the stack, so the search succeeds. With a, b, c on the
        // stack and c needing b, the path starts at b and reads "b -> c -> b"; a only leads to the
        // cycle and is left out.
        auto first = std::find_if(stack.begin(), stack.end(),
                                  [&](const Frame& f) { return f.name == name; });
        for (auto it = first; it != stack.end(); ++it) path.push_back(it->name);
        path.push_back(name);
        std::string joined;
        for (size_t i = 0; i < path.size(); ++i) {
          if (i > 0) joined += " -> ";
          joined += path[i];
        }
        return Unexpected(Errorf("{}: {}", kErrStepDependencyCycle, joined));
      }
      m = Mark::kInProgress;
      auto it = deps.find(name);
      // A dependency that matches no step is taken as having none of its own and still lands in
      // the result; Validate is what reports such names.
      stack.push_back(Frame{name, it == deps.end() ? &kNoDeps : &it->second});
      return Ok();
    };
    if (auto st = enter(start); !st) return st;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.deps->size()) {
        // The position moves on before enter is called, because enter may push a frame and
        // reallocate the stack, which leaves top dangling. For the same reason the loop starts
        // over and fetches top anew.
        const std::string dep = (*top.deps)[top.next++];
        if (auto st = enter(dep); !st) return st;
        continue;
      }
      // The mark must be set before the next line moves the name out of the frame.
      marks[top.name] = Mark::kDone;
      result.push_back(std::move(top.name));
      stack.pop_back();
    }
    return Ok();
  };
  for (const std::string& name : names) {
    // An error leaves frames on the stack and names in progress, so the walk cannot go on to
    // another name and ends here.
    if (auto st = visit(name); !st) return Unexpected(st.error());
  }
  return result;
}

}  // namespace qmhub::runbook
