/*
 * Builds and filters the table of permitted built-ins, and turns a module's text into a
 * PreparedQuery. Prepare checks the size, then lexes, parses and compiles, each stage working on
 * the result of the one before, and the first failure ends the run with kErrCompile in front of
 * its message. The comments the lexer collects go to the parser along with the tokens.
 */
#include "rego/rego.h"

#include "rego/builtins.h"
#include "rego/compiler.h"
#include "rego/lexer.h"
#include "rego/parser.h"

namespace qmhub::rego {

Capabilities Capabilities::Full() {
  Capabilities c;
  for (const auto& b : internal::AllBuiltins()) {
    c.builtins.push_back(BuiltinDecl{std::string(b.name), b.arity});
  }
  return c;
}

// A linear scan that returns a pointer into builtins, so a later change to that vector can
// invalidate it; null means not found.
const BuiltinDecl* Capabilities::Find(std::string_view name) const {
  for (const auto& b : builtins) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

void Capabilities::RemoveIf(const std::function<bool(const BuiltinDecl&)>& pred) {
  std::erase_if(builtins, pred);
}

Result<PreparedQuery> Prepare(const Context& ctx, std::string_view query, const Module& module,
                              const CompileOptions& options) {
  auto wrap = [](Error e) { return Unexpected(Errorf("{}: {}", kErrCompile, e)); };
  // Checked before lexing; a module of exactly the limit passes.
  if (module.source.size() > options.limits.max_module_bytes) {
    return wrap(Errorf("{}: module of {} bytes exceeds the limit of {}", module.filename,
                       module.source.size(), options.limits.max_module_bytes));
  }
  std::vector<internal::Comment> comments;
  auto tokens = internal::Lex(ctx, module.filename, module.source, &comments);
  if (!tokens) return wrap(tokens.error());
  auto ast = internal::Parse(ctx, module.filename, *tokens, options.limits, &comments);
  if (!ast) return wrap(ast.error());
  auto prog = internal::CompileModule(ctx, module.filename, std::move(*ast), query,
                                      options.capabilities, options.limits);
  if (!prog) return wrap(prog.error());
  return PreparedQuery(std::move(*prog));
}

}  // namespace qmhub::rego
