#pragma once

// The bounded YAML reading behind every document the server decodes besides
// its configuration: state files here, runbooks and blueprint manifests
// elsewhere. It includes yaml-cpp, so only .cc files include it.
//
//   auto root = statemgmt::yamlread::LoadDocument(text, Documents::kFirst);
//   statemgmt::yamlread::Decoder dec(text.size());
//   auto value = dec.Decode(*root, 1);      // core-schema typed Dynamic
//
// What it guarantees: scalars are typed by the YAML 1.2 core schema
// (kit/yaml_scalar.h), a key repeated in one mapping is refused, nesting
// stops at kMaxDepth levels and alias expansion at kMaxAliasExpansion values
// beyond the size of the input, and the reader never spins on input it
// cannot get past. Messages carry no prefix: callers add their own.

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <expected>
#include <string_view>

#include "kit/dynamic.h"
#include "kit/error.h"
#include "statemgmt/parser.h"

namespace qmhub::statemgmt::yamlread {

// The bounds are the state-file parser's (statemgmt/parser.h).
inline constexpr int kMaxDepth = kMaxParseDepth;
inline constexpr size_t kMaxAliasExpansion = statemgmt::kMaxAliasExpansion;

// A failure of the decoder. fatal: a bound was crossed, and the message is
// final ("document nests deeper than 400 levels"); otherwise the message
// names a line and callers put their label in front of it.
struct DecodeError {
  Error err;
  bool fatal = false;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// The name of a node's kind in messages: "sequence", "mapping", "scalar" or
// "document". yaml-cpp hands out aliases as the nodes they name.
std::string_view KindName(const YAML::Node& n);
bool IsScalar(const YAML::Node& n);
// 1-based; 0 when the node has no mark.
int LineOf(const YAML::Node& n);

// Turns nodes of one document into Dynamic values. One decoder per
// document: the value budget covers every call on it.
class Decoder {
 public:
  explicit Decoder(size_t input_size);

  // Any node: null, a typed scalar, a list, a map (all keys text) or a
  // mapping (other keys, in document order).
  Decoded<Dynamic> Decode(const YAML::Node& n, int depth);
  // A mapping node whose keys are scalars, taken by their text.
  Decoded<Dynamic::Map> DecodeMap(const YAML::Node& n, int depth);
  // Counts one node at depth against the bounds. Callers that walk the
  // tree themselves count each node they visit, so aliases stay bounded.
  Decoded<void> Count(int depth);

 private:
  Decoded<Dynamic> decodeMapping(const YAML::Node& n, int depth);

  size_t values_ = 0;
  size_t max_values_;
};

enum class Documents {
  kOnlyOne,  // a second document is an error
  kFirst,    // a second document is not read
};

// The root of the stream's first document; an Undefined node when the
// stream holds no document at all. Errors: "expected a single YAML
// document" (kOnlyOne), "the YAML reader does not come to an end", or the
// reader's own message.
Result<YAML::Node> LoadDocument(std::string_view text, Documents documents);

}  // namespace qmhub::statemgmt::yamlread
