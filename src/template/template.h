#pragma once

// Text templates with {{ }} actions, executed against a dynamic value.
//
//   auto t = tmpl::Parse("statemgmt", "{{ .Vars.pkg }}-{{ printf \"%d\" .Vars.port }}",
//                        {.funcs = myFuncs});
//   if (!t) ...                       // "statemgmt:1:12: function \"x\" not defined"
//   auto text = t->Execute(data);     // "nginx-8080", or an error and no text
//
// The language: text and actions; trim markers "{{- " and " -}}"; comments
// {{/* */}}; pipelines "a | b" (the piped value is the last argument of b);
// variables ($x := ..., $x = ..., $ for the data root); field and key
// chains (.Vars.port, $v.name, (...).x); literals ("text" with escapes,
// `raw`, 'c', 42, 0x2A, 1.5, 1e3, true, false, nil); if / else if / else,
// range (lists in order, maps in key order, one or two variables, else,
// break, continue), with / else with / else, define, template, block.
// Built-in functions: and, or, not, eq, ne, lt, le, gt, ge, len, index,
// print, printf, println. Values print in the dynamic value's plain form.
//
// A parsed Template is immutable and cheap to copy; it may be executed from
// many threads at once (the functions of its map must allow that too).

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/dynamic.h"
#include "kit/error.h"

namespace qmhub::tmpl {

// A limit of Options was passed (nesting, calls, steps, output size).
inline const Sentinel kErrLimit{"template: limit exceeded"};
// A map had no entry for a key that a field or index named.
inline const Sentinel kErrMissingKey{"template: missing key"};

// The arguments of a function call, in order (a piped value last).
class Args {
 public:
  explicit Args(std::span<const Dynamic* const> items) : items_(items) {}
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Dynamic& operator[](size_t i) const { return *items_[i]; }

 private:
  std::span<const Dynamic* const> items_;
};

// A template function: any number of values in, a value or an error out.
using Func = std::function<Result<Dynamic>(const Args&)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

enum class MissingKey {
  kError,  // naming a key a map lacks fails the execution
  kNull,   // it yields null
};

struct Options {
  // Functions besides the built-in ones (a name here hides a built-in).
  FuncMap funcs;
  MissingKey missing_key = MissingKey::kError;
  // Nesting of actions and parentheses in the source.
  int max_depth = 256;
  // Nesting of control structures, parentheses and {{template}} calls while
  // executing, and of {{template}} calls alone.
  int max_exec_depth = 1000;
  int max_call_depth = 100;
  // Nodes executed, counting each range iteration.
  size_t max_steps = 50'000'000;
  // Bytes of output.
  size_t max_output = 64u << 20;
};

class Template {
 public:
  // The name given to Parse; errors begin with it.
  const std::string& Name() const;
  // Whether a template of that name was defined (the main one included).
  bool Has(std::string_view name) const;

  // Runs the main template with data as dot and $. Answers the whole text,
  // or an error and no text.
  Result<std::string> Execute(const Dynamic& data) const;
  // The same for a template made by define or block.
  Result<std::string> ExecuteTemplate(std::string_view name, const Dynamic& data) const;

  struct Impl;

 private:
  friend Result<Template> Parse(std::string name, std::string_view text, Options options);
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Parses text as a template called name. Errors read
// "<name>:<line>:<column>: <reason>", the column counting the bytes before
// the place on its line; an unknown function is a parse error.
Result<Template> Parse(std::string name, std::string_view text, Options options = {});

}  // namespace qmhub::tmpl
