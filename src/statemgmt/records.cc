/*
 * Turns a run's declarations into JSON text and back, and gives the texts stored for outcomes.
 * Encoding first walks each declaration's parameters for values that have no JSON form and only
 * then writes them. Decoding parses the whole text, checks the type of each member it reads and
 * builds new declarations from them. Both stop at the first failure and return its error instead
 * of a partial result.
 */
#include "statemgmt/records.h"

#include "kit/json.h"

namespace qmhub::statemgmt {

namespace {

// A mapping whose keys are not all text has no JSON object form; refuse it
// rather than write its keys' plain forms.
Status checkEncodable(const Dynamic& v, std::string_view path) {
  // Recurses through lists and text-keyed maps, growing the path as it goes, so an error points at
  // the exact value, such as declarations[2].Params.ports[0]. Other values pass here.
  if (v.IsMapping()) {
    return Unexpected(Errorf("{}: a mapping with keys that are not all text has no JSON form",
                             path));
  }
  if (const auto* list = v.IfList()) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (auto st = checkEncodable((*list)[i], fmt::format("{}[{}]", path, i)); !st) return st;
    }
  }
  if (const auto* map = v.IfMap()) {
    for (const auto& [k, item] : *map) {
      if (auto st = checkEncodable(item, fmt::format("{}.{}", path, k)); !st) return st;
    }
  }
  return Ok();
}

// A missing member and a null one both read as the empty text; only a value of another type is an
// error. The index i serves the message alone.
Result<std::string> memberString(const Dynamic& obj, std::string_view key, size_t i) {
  const Dynamic* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) {
    return Unexpected(Errorf("statemgmt: declarations[{}].{}: expected string, got {}", i, key,
                             v->TypeName()));
  }
  return v->AsString();
}

}  // namespace

Result<std::string> declarationsToJSON(const std::vector<DeclarationPtr>& decls) {
  JsonWriter w;
  w.BeginArray();
  for (size_t i = 0; i < decls.size(); ++i) {
    const auto& d = decls[i];
    // Null entries leave no trace in the output: {a, null, b} gives two objects. The index in an
    // error still counts positions in decls, so b is declarations[2].
    if (!d) continue;
    w.BeginObject();
    w.Member("ID", d->ID);
    w.Member("Module", d->Module);
    w.Member("State", d->State);
    w.Member("Name", d->Name);
    w.Key("Params");
    if (d->Params.empty()) {
      w.Null();
    } else {
      Dynamic params(d->Params);
      // Must come before the write, because WriteJSON gives no status here that could report such
      // a mapping.
      if (auto st = checkEncodable(params, fmt::format("declarations[{}].Params", i)); !st) {
        return Unexpected(Wrap(st.error(), "statemgmt: encode declarations"));
      }
      WriteJSON(w, params);
    }
    w.EndObject();
  }
  w.EndArray();
  auto text = w.Finish();
  // The writer calls above are not checked one by one; what the writer could not encode is
  // reported here.
  if (!text) return Unexpected(Wrap(text.error(), "statemgmt: encode declarations"));
  return text;
}

Result<std::vector<DeclarationPtr>> unmarshalDeclarations(std::string_view text) {
  std::vector<DeclarationPtr> out;
  // Empty text is not valid JSON, so it has to be answered before the parser sees it.
  if (text.empty()) return out;
  auto doc = ParseDynamicJSON(text);
  if (!doc) return Unexpected(Wrap(doc.error(), "statemgmt: decode declarations"));
  if (doc->IsNull()) return out;
  const auto* list = doc->IfList();
  if (list == nullptr) {
    return Unexpected(
        Errorf("statemgmt: decode declarations: expected an array, got {}", doc->TypeName()));
  }
  for (size_t i = 0; i < list->size(); ++i) {
    const Dynamic& item = (*list)[i];
    if (!item.IsMap()) {
      return Unexpected(Errorf("statemgmt: decode declarations: declarations[{}]: expected an "
                               "object, got {}",
                               i, item.TypeName()));
    }
    Declaration d;
    auto id = memberString(item, "ID", i);
    auto module = memberString(item, "Module", i);
    auto state = memberString(item, "State", i);
    auto name = memberString(item, "Name", i);
    // All four results are checked before any is moved from; with several bad members the first in
    // this order is reported.
    for (auto* r : {&id, &module, &state, &name}) {
      if (!*r) return Unexpected(r->error());
    }
    d.ID = std::move(*id);
    d.Module = std::move(*module);
    d.State = std::move(*state);
    d.Name = std::move(*name);
    // Absent and null parameters both leave Params empty, which matches the null written for an
    // empty map.
    if (const Dynamic* p = item.Find("Params"); p != nullptr && !p->IsNull()) {
      if (!p->IsMap()) {
        return Unexpected(Errorf("statemgmt: decode declarations: declarations[{}].Params: "
                                 "expected an object, got {}",
                                 i, p->TypeName()));
      }
      d.Params = p->AsMap();
    }
    out.push_back(std::make_shared<const Declaration>(std::move(d)));
  }
  return out;
}

std::string storedOutcome(Outcome o) {
  switch (o) {
    case Outcome::kUnchanged:
    case Outcome::kChanged:
    case Outcome::kNoOp:
    case Outcome::kFailed:
    case Outcome::kDriftDetected:
    case Outcome::kSkipped:
      return ToString(o);
  }
  // Reached only by a number that names no outcome. ToString would put that number in its text;
  // stored records get one fixed word.
  return "unknown";
}

// These words are the ones ToString gives for the matching outcomes, so drift checks and runs
// share one vocabulary in the history.
std::string storedDriftOutcome(DriftState s) {
  switch (s) {
    case DriftState::kInSync:
      return "unchanged";
    case DriftState::kDrifted:
      return "drift-detected";
    case DriftState::kError:
      return "failed";
    case DriftState::kSkipped:
      return "skipped";
  }
  return "unknown";
}

}  // namespace qmhub::statemgmt
