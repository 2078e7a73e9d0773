/*
 * Checks a state file's declarations without applying anything and gathers the problems into one
 * sorted list. Check first counts the identifiers of the whole file, then hands the sorted
 * identifiers to checkDeclaration for each declaration present; that one tests the fields, the
 * module, the state, the requisites and last the module's own validation. Problems are appended
 * and the work goes on, except that checks which need a module are left out when none was found.
 * Validate runs the same checks and turns the list into a single error.
 */
#include "statemgmt/validator.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "kit/text.h"

namespace qmhub::statemgmt {

std::string ValidationIssue::Text() const {
  if (DeclID.empty()) return Field + ": " + Message;
  if (Field.empty()) return DeclID + ": " + Message;
  return DeclID + " (" + Field + "): " + Message;
}

std::string ValidationError::Text() const {
  std::string out = kErrValidationFailed.text();
  if (Issues.empty()) return out;
  out += " (" + std::to_string(Issues.size()) + (Issues.size() == 1 ? " issue):" : " issues):");
  for (const ValidationIssue& issue : Issues) {
    out += "\n  \u2022 ";
    out += issue.Text();
  }
  return out;
}

qmhub::Error ValidationError::ToError() const {
  // The sentinel goes in as a wrapped cause, so callers can still match the failure with Is
  // although the text now lists the issues.
  return qmhub::Error(Text(), {qmhub::Error(kErrValidationFailed)});
}

RequisiteList parseRequisiteList(const Dynamic* value) {
  RequisiteList out;
  if (value == nullptr || value->IsNull()) return out;
  const Dynamic::List* list = value->IfList();
  if (list == nullptr) {
    out.Problems.push_back(fmt::format("expected a list of single-key maps, got {}", value->TypeName()));
    return out;
  }
  // A malformed entry adds a problem and is skipped, while the rest of the list is still read. For
  // [{cmd: x}, 5] the result is the ID cmd:x and one problem for entry 1, since entries are
  // numbered from 0.
  for (size_t i = 0; i < list->size(); ++i) {
    const Dynamic& entry = (*list)[i];
    const Dynamic::Map* m = entry.IfMap();
    if (m == nullptr) {
      out.Problems.push_back(
          fmt::format("entry {}: expected a single-key map, got {}", i, entry.TypeName()));
      continue;
    }
    if (m->size() != 1) {
      out.Problems.push_back(fmt::format("entry {}: expected exactly one key, got {}", i, m->size()));
      continue;
    }
    const auto& [k, v] = *m->begin();
    if (!v.IsString()) {
      out.Problems.push_back(fmt::format("entry {}: value for key {} must be a string, got {}", i,
                                         Quote(k), v.TypeName()));
      continue;
    }
    if (k.empty() || v.AsString().empty()) {
      out.Problems.push_back(fmt::format("entry {}: module and name must be non-empty", i));
      continue;
    }
    out.IDs.push_back(k + ":" + v.AsString());
  }
  return out;
}

const statemgmt::Registry& Validator::registry() const {
  return registry_ != nullptr ? *registry_ : DefaultRegistry();
}

// known must be sorted, because the requisite look-up is a binary search; decl must not be null.
void Validator::checkDeclaration(const DeclarationPtr& decl, const std::vector<std::string>& known,
                                 std::vector<ValidationIssue>& issues) const {
  auto add = [&](std::string field, std::string message) {
    issues.push_back({decl->ID, std::move(field), std::move(message)});
  };
  if (decl->Module.empty()) add("Module", "cannot be empty");
  if (decl->Name.empty()) add("Name", "cannot be empty");
  if (decl->State.empty()) add("State", "cannot be empty");
  // The ID is compared only when both parts are there; otherwise an empty Module or Name would
  // bring a second issue for the same mistake.
  if (!decl->Module.empty() && !decl->Name.empty()) {
    const std::string want = decl->Module + ":" + decl->Name;
    if (decl->ID != want) {
      add("ID", fmt::format("{} does not match {} (Module:Name)", Quote(decl->ID), Quote(want)));
    }
  }

  // Stays null when the module name is empty or the look-up fails; the state check and the
  // module's own validation then don't run.
  std::unique_ptr<Module> module;
  if (!decl->Module.empty()) {
    auto got = registry().Get(decl->Module);
    if (got) {
      module = std::move(*got);
    } else if (Is(got.error(), kErrModuleNotFound)) {
      add("Module", fmt::format("module {} not registered", Quote(decl->Module)));
    } else {
      add("Module", fmt::format("registry lookup failed: {}", got.error().message()));
    }
  }

  if (module && !decl->State.empty()) {
    const std::vector<std::string> states = module->ValidStates();
    if (std::find(states.begin(), states.end(), decl->State) == states.end()) {
      std::string joined;
      for (size_t i = 0; i < states.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += states[i];
      }
      add("State", fmt::format("{} not valid for module {} (valid: {})", Quote(decl->State),
                               Quote(decl->Module), joined));
    }
  }

  for (std::string_view key : requisiteKeys) {
    auto it = decl->Params.find(key);
    if (it == decl->Params.end()) continue;
    const std::string field = "Params." + std::string(key);
    RequisiteList list = parseRequisiteList(&it->second);
    for (std::string& problem : list.Problems) add(field, std::move(problem));
    for (const std::string& id : list.IDs) {
      if (!std::binary_search(known.begin(), known.end(), id)) {
        add(field, fmt::format("reference {} not found in state file", Quote(id)));
      }
    }
  }

  if (module) {
    if (const ValidatableModule* v = AsValidatable(*module)) {
      if (auto st = v->Validate(*moduleView(decl)); !st) add("Params", st.error().message());
    }
  }
}

std::optional<ValidationError> Validator::Check(const StateFile* file) const {
  if (file == nullptr) return std::nullopt;
  std::vector<ValidationIssue> issues;

  // Counting comes before the other checks so that a declaration can refer to one further down the
  // file, and so that a repeated ID gives a single issue with its count: three cmd:x entries give
  // one issue saying 3 times.
  std::map<std::string, int, std::less<>> counts;
  for (const DeclarationPtr& decl : file->Declarations) {
    if (decl) ++counts[decl->ID];
  }
  std::vector<std::string> known;
  known.reserve(counts.size());
  for (const auto& [id, n] : counts) {
    known.push_back(id);  // sorted, as the map is
    if (n > 1) {
      issues.push_back({id, "ID", fmt::format("declaration appears {} times; IDs must be unique", n)});
    }
  }

  for (const DeclarationPtr& decl : file->Declarations) {
    if (decl) checkDeclaration(decl, known, issues);
  }
  if (issues.empty()) return std::nullopt;
  // Issues arrive in the order the checks ran, repeated IDs first; sorting by ID, field and
  // message makes the output independent of the order of the declarations.
  std::stable_sort(issues.begin(), issues.end(), [](const ValidationIssue& a, const ValidationIssue& b) {
    return std::tie(a.DeclID, a.Field, a.Message) < std::tie(b.DeclID, b.Field, b.Message);
  });
  return ValidationError{std::move(issues)};
}

Status Validator::Validate(const StateFile* file) const {
  if (auto err = Check(file)) return Unexpected(err->ToError());
  return Ok();
}

}  // namespace qmhub::statemgmt
