/*
 * Renders the templates in a state file's declarations and supplies the text functions those
 * templates can call. RenderStateFile builds one data value from variables and facts, then passes
 * each declaration through renderDeclaration, which sends names and states to RenderString and
 * parameters to the recursive renderAny. Each step returns the first error upwards, so a caller
 * gets a complete new file or none. The template functions check the number and types of their
 * arguments before they call the plain C++ functions that do the work.
 */
#include "statemgmt/renderer.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include <memory>
#include <utility>

#include "kit/text.h"
#include "kit/utf8.h"

namespace qmhub::statemgmt {

namespace {

// The character-class locale for case mapping, made once and never freed.
// The process locale is left alone: it decides number and text forms
// elsewhere. Null when the C library has no UTF-8 locale; case mapping then
// covers ASCII only.
locale_t caseLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes one character at a time, maps it and encodes the result again. A mapped character may
// take a different number of bytes, so the reserved size is only a first estimate.
template <class Map>
std::string mapCase(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, n] = DecodeRune(text);
    if (r == kRuneError && n <= 1) {
      // Not UTF-8 (or a literal U+FFFD of one byte, which cannot occur):
      // the byte stays.
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    AppendRune(out, map(r));
    text.remove_prefix(n);
  }
  return out;
}

// Without the locale only a to z change: 'b' - 'a' + 'A' gives 'B', and a letter such as é stays
// as it is.
char32_t toUpper(char32_t r) {
  if (locale_t loc = caseLocale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
  return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
}

char32_t toLower(char32_t r) {
  if (locale_t loc = caseLocale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
  return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r;
}

bool titleSpace(unsigned char b) {
  return (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0x85 || b == 0xA0;
}

// Has to run before textArg, which indexes args without a bounds check.
Status wantArgs(std::string_view fn, const tmpl::Args& args, size_t n) {
  if (args.size() != n) {
    return Unexpected(Errorf("{}: want {} argument{}, got {}", fn, n, n == 1 ? "" : "s", args.size()));
  }
  return Ok();
}

// The index counts from zero but the message counts from one: i = 0 is reported as argument 1.
Result<std::string> textArg(std::string_view fn, const tmpl::Args& args, size_t i) {
  const Dynamic& v = args[i];
  if (!v.IsString()) {
    return Unexpected(Errorf("{}: argument {}: expected string, got {}", fn, i + 1, v.TypeName()));
  }
  return v.AsString();
}

// A function of one text argument giving a text.
template <class F>
tmpl::Func textFunc(std::string name, F f) {
  // The name is moved into the closure because the function outlives this call and needs it for
  // its error messages.
  return [name = std::move(name), f](const tmpl::Args& args) -> Result<Dynamic> {
    if (auto st = wantArgs(name, args, 1); !st) return Unexpected(st.error());
    auto s = textArg(name, args, 0);
    if (!s) return Unexpected(s.error());
    return Dynamic(f(*s));
  };
}

}  // namespace

std::string asciiTitle(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    // Looking back at out instead of text is fine, since the loop changes only letters and never a
    // white-space byte. "web server" becomes "Web Server": w at 0 starts the text, s at 4 follows
    // a space.
    if (b >= 'a' && b <= 'z' && (i == 0 || titleSpace(static_cast<unsigned char>(out[i - 1])))) {
      out[i] = static_cast<char>(b - 'a' + 'A');
    }
  }
  return out;
}

std::string unicodeUpper(std::string_view text) { return mapCase(text, toUpper); }
std::string unicodeLower(std::string_view text) { return mapCase(text, toLower); }

// Values before first are passed over, which lets the caller hand in its arguments with the
// separator still in front: {"-", "a", "b"} with first = 1 gives "a-b". Nothing from first onwards
// gives the empty text.
std::string joinFunc(std::string_view sep, const tmpl::Args& args, size_t first) {
  std::string out;
  for (size_t i = first; i < args.size(); ++i) {
    if (i > first) out += sep;
    out += args[i].Plain();
  }
  return out;
}

Dynamic::List splitFunc(std::string_view sep, std::string_view text) {
  Dynamic::List out;
  if (text.empty()) {
    out.emplace_back(std::string());
    return out;
  }
  // Needs its own branch: find would match an empty separator at 0 each time and remove nothing,
  // so the loop below would never end.
  if (sep.empty()) {
    while (!text.empty()) {
      size_t n = DecodeRune(text).second;
      // Keeps the loop moving, since removing zero bytes would repeat it forever.
      if (n == 0) n = 1;
      out.emplace_back(std::string(text.substr(0, n)));
      text.remove_prefix(n);
    }
    return out;
  }
  // Adjacent and trailing separators give empty pieces. "a,,b" is cut at 1 into "a", then ",b" at
  // 0 into "", and the rest "b" is the last piece; "a," gives "a" and "".
  for (;;) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      out.emplace_back(std::string(text));
      return out;
    }
    out.emplace_back(std::string(text.substr(0, at)));
    text.remove_prefix(at + sep.size());
  }
}

// Only null and the empty text count as unset; zero, false and empty lists are kept as real
// values.
Dynamic defaultFunc(const Dynamic& fallback, const Dynamic& value) {
  if (value.IsNull()) return fallback;
  if (const std::string* s = value.IfString(); s && s->empty()) return fallback;
  return value;
}

tmpl::FuncMap TemplateFuncs() {
  tmpl::FuncMap m;
  m["upper"] = textFunc("upper", [](const std::string& s) { return unicodeUpper(s); });
  m["lower"] = textFunc("lower", [](const std::string& s) { return unicodeLower(s); });
  m["title"] = textFunc("title", [](const std::string& s) { return asciiTitle(s); });
  m["trim"] = textFunc("trim", [](const std::string& s) { return std::string(TrimSpace(s)); });
  // The separator is required and must be text; the values after it may be of any type and any
  // number, including none.
  m["join"] = [](const tmpl::Args& args) -> Result<Dynamic> {
    if (args.empty()) return Unexpected(Error("join: want a separator"));
    auto sep = textArg("join", args, 0);
    if (!sep) return Unexpected(sep.error());
    return Dynamic(joinFunc(*sep, args, 1));
  };
  m["split"] = [](const tmpl::Args& args) -> Result<Dynamic> {
    if (auto st = wantArgs("split", args, 2); !st) return Unexpected(st.error());
    auto sep = textArg("split", args, 0);
    if (!sep) return Unexpected(sep.error());
    auto text = textArg("split", args, 1);
    if (!text) return Unexpected(text.error());
    return Dynamic(splitFunc(*sep, *text));
  };
  // The fallback comes first and the value second, and neither has to be text.
  m["default"] = [](const tmpl::Args& args) -> Result<Dynamic> {
    if (auto st = wantArgs("default", args, 2); !st) return Unexpected(st.error());
    return defaultFunc(args[0], args[1]);
  };
  return m;
}

Renderer NewRenderer() { return Renderer(TemplateFuncs()); }
Renderer NewRenderer(tmpl::FuncMap funcs) { return Renderer(std::move(funcs)); }

// The text is parsed anew on each call and nothing is cached. A missing key stops execution, so a
// misspelled variable cannot slip into a rendered value.
Result<std::string> Renderer::RenderString(std::string_view text, const Dynamic& data) const {
  auto t = tmpl::Parse("statemgmt", text,
                       tmpl::Options{.funcs = funcs_, .missing_key = tmpl::MissingKey::kError});
  if (!t) return Unexpected(Errorf("statemgmt: render: parse: {}", t.error()));
  auto out = t->Execute(data);
  if (!out) return Unexpected(Errorf("statemgmt: render: execute: {}", out.error()));
  return out;
}

// Rebuilds lists and maps around their rendered texts. A rendered text stays a text: "{{
// .Vars.port }}" with port 80 gives the string "80", not a number.
Result<Dynamic> Renderer::renderAny(const Dynamic& value, const Dynamic& data) const {
  switch (value.kind()) {
    case Dynamic::Kind::kString: {
      const std::string& s = value.AsString();
      if (s.empty()) return value;
      auto out = RenderString(s, data);
      if (!out) return Unexpected(out.error());
      return Dynamic(std::move(*out));
    }
    case Dynamic::Kind::kList: {
      Dynamic::List out;
      out.reserve(value.AsList().size());
      for (const Dynamic& item : value.AsList()) {
        auto r = renderAny(item, data);
        if (!r) return Unexpected(r.error());
        out.push_back(std::move(*r));
      }
      return Dynamic(std::move(out));
    }
    case Dynamic::Kind::kMap: {
      Dynamic::Map out;
      for (const auto& [k, v] : value.AsMap()) {
        auto r = renderAny(v, data);
        if (!r) return Unexpected(r.error());
        // Keys are copied without rendering and arrive in the source map's order, so each new one
        // belongs at the end and the hint spares a search.
        out.emplace_hint(out.end(), k, std::move(*r));
      }
      return Dynamic(std::move(out));
    }
    default:
      // Null, numbers, booleans and mappings with keys that are not text.
      return value;
  }
}

// Expects a declaration that is not null; RenderStateFile filters out the others.
Result<DeclarationPtr> Renderer::renderDeclaration(const DeclarationPtr& decl,
                                                   const Dynamic& data) const {
  // Messages quote the identifier from before rendering, since the new one is not known until the
  // name has been rendered.
  auto declErr = [&](std::string_view field, const Error& cause) {
    return Unexpected(Errorf("statemgmt: render: declaration {}: {}: {}", Quote(decl->ID), field, cause));
  };
  auto out = std::make_shared<Declaration>();
  out->Module = decl->Module;
  if (!decl->Name.empty()) {
    auto r = RenderString(decl->Name, data);
    if (!r) return declErr("Name", r.error());
    out->Name = std::move(*r);
  }
  if (!decl->State.empty()) {
    auto r = RenderString(decl->State, data);
    if (!r) return declErr("State", r.error());
    out->State = std::move(*r);
  }
  // The requisite lists are parameters too, so templates in them are expanded here and can match
  // the identifiers rebuilt below.
  for (const auto& [k, v] : decl->Params) {
    auto r = renderAny(v, data);
    if (!r) return declErr("Params", r.error());
    out->Params.emplace_hint(out->Params.end(), k, std::move(*r));
  }
  // Rebuilt because the old identifier may hold the unrendered name: module "pkg" with name "{{
  // .Vars.app }}" and app "nginx" becomes "pkg:nginx". The resolver looks up requisites by this
  // value.
  out->ID = out->Module + ":" + out->Name;
  return DeclarationPtr(std::move(out));
}

Result<StateFile> Renderer::RenderStateFile(const StateFile& file, const Dynamic::Map& facts) const {
  // A file without variables still gets an empty map, so .Vars is a map in either case.
  const Dynamic data(Dynamic::Map{
      {"Vars", file.Variables ? Dynamic(*file.Variables) : Dynamic(Dynamic::Map{})},
      {"Facts", Dynamic(facts)},
  });
  StateFile out;
  out.Metadata = file.Metadata;
  out.Includes = file.Includes;
  out.Variables = file.Variables;
  out.Declarations.reserve(file.Declarations.size());
  for (const DeclarationPtr& decl : file.Declarations) {
    // Null entries are kept, so positions in the result match those in the input.
    if (!decl) {
      out.Declarations.push_back(nullptr);
      continue;
    }
    auto r = renderDeclaration(decl, data);
    if (!r) return Unexpected(r.error());
    out.Declarations.push_back(std::move(*r));
  }
  return out;
}

// Keeps a missing file apart from a failed render: the first is a success holding an empty
// optional, the second an error.
Result<std::optional<StateFile>> Renderer::RenderStateFile(const StateFile* file,
                                                           const Dynamic::Map& facts) const {
  if (file == nullptr) return std::optional<StateFile>();
  auto r = RenderStateFile(*file, facts);
  if (!r) return Unexpected(r.error());
  return std::optional<StateFile>(std::move(*r));
}

}  // namespace qmhub::statemgmt
