#pragma once

// Typing of YAML scalars by the YAML 1.2 core schema, shared by every YAML
// reader of the server. It needs no YAML library: the reader hands over a
// scalar's text and tag as written.
//
//   plain ~, null, Null, NULL or empty       null
//   plain true/True/TRUE, false/False/FALSE  bool (yes, no, on, off are text)
//   plain [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+  int (0755 is 755)
//   plain decimals, [-+].inf, .nan           float
//   anything else, and every quoted scalar   text
//
// Tags: "?" (a plain scalar without a tag) and the explicit core tags !!int,
// !!float, !!bool and !!null resolve as above; "!" (quoted or block
// scalars), !!str and every other tag give text.

#include <cstdint>
#include <string_view>

#include "kit/dynamic.h"

namespace qmhub {

struct YAMLScalar {
  enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kText };

  Kind kind = Kind::kNull;
  bool b = false;
  // kInt: the value, when int_fits; an integer beyond 64 bits keeps kInt
  // with int_fits false (its digits are the scalar's text).
  int64_t i = 0;
  bool int_fits = true;
  // kFloat: the value; a decimal too large for a double is infinite.
  double f = 0;

  // The value as a Dynamic; text is the scalar's text (kept for kText, read
  // as a double for an integer beyond 64 bits).
  Dynamic ToDynamic(std::string_view text) const;
};

// The core-schema type of a scalar with the given text and tag.
YAMLScalar ResolveYAMLScalar(std::string_view text, std::string_view tag);
// The same for a plain scalar without a tag.
YAMLScalar ResolvePlainYAMLScalar(std::string_view text);

}  // namespace qmhub
