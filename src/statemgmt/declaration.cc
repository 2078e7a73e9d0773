/*
 * Builds declarations and derives the reduced copies that modules receive. Declarations are shared
 * through pointers to const, so a reduced view is a new object and the original stays untouched.
 */
#include "statemgmt/declaration.h"

#include <algorithm>

namespace qmhub::statemgmt {

DeclarationPtr NewDeclaration(std::string module, std::string name, std::string state,
                              Params params) {
  auto d = std::make_shared<Declaration>();
  // Must run before the moves below, which leave module and name with unspecified contents.
  d->ID = module + ":" + name;
  d->Module = std::move(module);
  d->State = std::move(state);
  d->Name = std::move(name);
  d->Params = std::move(params);
  return d;
}

bool IsRequisiteKey(std::string_view key) {
  return std::find(requisiteKeys.begin(), requisiteKeys.end(), key) != requisiteKeys.end();
}

DeclarationPtr moduleView(const DeclarationPtr& decl) {
  if (decl == nullptr) return nullptr;
  const bool any = std::any_of(decl->Params.begin(), decl->Params.end(),
                               [](const auto& kv) { return IsRequisiteKey(kv.first); });
  // With nothing to strip, the caller gets the same shared object and no parameters are copied.
  if (!any) return decl;
  auto view = std::make_shared<Declaration>();
  view->ID = decl->ID;
  view->Module = decl->Module;
  view->State = decl->State;
  view->Name = decl->Name;
  for (const auto& [k, v] : decl->Params) {
    if (!IsRequisiteKey(k)) view->Params.emplace_hint(view->Params.end(), k, v);
  }
  return view;
}

}  // namespace qmhub::statemgmt
