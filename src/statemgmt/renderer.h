#pragma once

// Renderer: expands the {{ }} actions of a state file's resource names,
// states and text parameters against the file's variables and the caller's
// facts, before the file is validated and ordered.
//
//   auto r = NewRenderer();                       // the usual function map
//   auto out = r.RenderStateFile(file, facts);    // new declarations
//   auto s = r.RenderString("{{ .Vars.pkg | upper }}", data);
//
// Templates see .Vars (the file's variables) and .Facts (the facts). A key
// that a map lacks is an error, also in front of default. The input file
// and its declarations are never changed.

#include <optional>
#include <string>
#include <string_view>

#include "kit/dynamic.h"
#include "kit/error.h"
#include "statemgmt/declaration.h"
#include "statemgmt/parser.h"
#include "template/template.h"

namespace qmhub::statemgmt {

class Renderer {
 public:
  // funcs may be empty: the engine's built-in functions remain.
  explicit Renderer(tmpl::FuncMap funcs = {}) : funcs_(std::move(funcs)) {}

  const tmpl::FuncMap& Funcs() const { return funcs_; }

  // One text as a fresh template named "statemgmt" with this renderer's
  // functions; "statemgmt: render: parse: <cause>" or
  // "statemgmt: render: execute: <cause>", never partial text.
  Result<std::string> RenderString(std::string_view text, const Dynamic& data) const;

  // A new file with the same metadata, includes and variables and one
  // rendered declaration per declaration, in order. The first failure is
  // returned as it is. No file: none and no error.
  Result<std::optional<StateFile>> RenderStateFile(const StateFile* file,
                                                   const Dynamic::Map& facts) const;
  Result<StateFile> RenderStateFile(const StateFile& file, const Dynamic::Map& facts) const;

 private:
  Result<DeclarationPtr> renderDeclaration(const DeclarationPtr& decl, const Dynamic& data) const;
  Result<Dynamic> renderAny(const Dynamic& value, const Dynamic& data) const;

  tmpl::FuncMap funcs_;
};

// The functions every renderer of the server gets: upper, lower, title,
// trim, join, split and default.
tmpl::FuncMap TemplateFuncs();
// The same map, under the name the blueprint code knows it by.
inline tmpl::FuncMap defaultFuncMap() { return TemplateFuncs(); }

// A renderer with TemplateFuncs.
Renderer NewRenderer();
// A renderer with a function map of the caller's.
Renderer NewRenderer(tmpl::FuncMap funcs);

// ---- the functions themselves ----

// Upper-cases each a-z byte at the start of the text or after a white-space
// byte (0x09-0x0D, 0x20, 0x85, 0xA0); every other byte stays as it is.
std::string asciiTitle(std::string_view text);
// Every character by its Unicode upper (lower) case form, one for one, so
// that ß stays ß. Bytes that are not UTF-8 are copied.
std::string unicodeUpper(std::string_view text);
std::string unicodeLower(std::string_view text);
// Each value in its plain form, joined with sep.
std::string joinFunc(std::string_view sep, const tmpl::Args& args, size_t first);
// The pieces of text between occurrences of sep; an empty sep cuts after
// each UTF-8 character. The empty text gives one empty piece.
Dynamic::List splitFunc(std::string_view sep, std::string_view text);
// fallback when value is null or the empty text, else value.
Dynamic defaultFunc(const Dynamic& fallback, const Dynamic& value);

}  // namespace qmhub::statemgmt
