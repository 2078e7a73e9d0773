#pragma once

// Strict decoding of fixed YAML records (runbooks, blueprint manifests) on
// the state engine's bounded YAML reading. A record names its keys; any
// other key is an error, as is a repeated key. Scalars are read as the field
// wants them (text takes any scalar's written text, so version: 1.10 stays
// "1.10"; integers and booleans by the YAML core schema). Free values keep
// the kinds the core schema gives them. An absent or null value leaves the
// field as it was. Only the first document of the text is read.
//
//   Status st = yamlrec::DecodeFirstDocument(text, [&](const yamlrec::Node& root) {
//     return root.Record({
//         yamlrec::Text("name", &m.Name),
//         yamlrec::Nested("spec", [&](const yamlrec::Node& n) { return decodeSpec(n, s); }),
//     });
//   });
//
// Messages name the line and the key path: `line 4: unknown key "retry" in
// spec.steps[0]`, `line 2: spec.max_retries: cannot read "x" as an integer`.
// The header needs no YAML library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dynamic.h"
#include "kit/error.h"

namespace qmhub::runbook::yamlrec {

class Node;

// One key of a record and how its value is read.
struct Field {
  std::string_view key;
  std::function<Status(const Node&)> decode;
};

// A node of the document being decoded; valid only inside the callback that
// received it.
class Node {
 public:
  struct Impl;
  explicit Node(const Impl* impl) : impl_(impl) {}

  // Absent, or written as null (~, null, or nothing).
  bool IsNull() const;
  int Line() const;
  // Where the node sits: "spec.steps[1].config"; empty for the root.
  const std::string& Path() const;

  // The node as a record with these keys, read in document order. A null
  // node is an empty record.
  Status Record(const std::vector<Field>& fields) const;
  // A sequence, element by element (a null node has none).
  Status Each(const std::function<Status(const Node& item, size_t index)>& fn) const;

  // Typed scalars; a null node gives the empty value.
  Result<std::string> Text() const;
  Result<int64_t> Int() const;
  Result<bool> Bool() const;
  // A sequence of scalars, each as its text.
  Result<std::vector<std::string>> Texts() const;
  // A mapping of free keys to scalars taken as text.
  Result<std::map<std::string, std::string>> TextMap() const;
  // Any value, typed by the core schema.
  Result<Dynamic> Any() const;
  // A mapping of free text keys to values of any kind.
  Result<Dynamic::Map> AnyMap() const;

 private:
  const Impl* impl_;
};

// Fields that store into a member; null leaves the member unchanged.
Field Text(std::string_view key, std::string* out);
Field Int(std::string_view key, int64_t* out);
Field Bool(std::string_view key, bool* out);
Field Texts(std::string_view key, std::vector<std::string>* out);
Field TextMap(std::string_view key, std::map<std::string, std::string>* out);
Field Any(std::string_view key, Dynamic* out);
Field AnyMap(std::string_view key, Dynamic::Map* out);
// A field whose value the callback reads (a nested record or a list).
Field Nested(std::string_view key, std::function<Status(const Node&)> decode);

// Reads the text's first YAML document and hands its root to fn. A text
// with no document at all fails with "end of input: no YAML document".
Status DecodeFirstDocument(std::string_view text, const std::function<Status(const Node&)>& fn);

}  // namespace qmhub::runbook::yamlrec
