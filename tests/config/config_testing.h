#pragma once

// Helpers shared by the configuration tests: YAML files in a private
// directory, and the text form of one field of a loaded record.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/field_table.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/text.h"

namespace qmhub::config::testing {

// Writes YAML files under a directory of its own (a unique name), removed
// with it.
class YAMLFiles {
 public:
  std::string Write(const std::string& name, const std::string& yaml) {
    std::string path = dir_ / name;
    EXPECT_TRUE(WriteFile(path, yaml, 0600)) << path;
    return path;
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  qmhub::testing::TempDir dir_;
};

// A field's value as text: durations with units, lists as "[a b]", mappings
// as "map[k:v]", records inside lists and mappings as "{k:v k:v}" (their
// durations as nanoseconds), everything else as the key tree holds it.
inline std::string RenderValue(const detail::Value& v) {
  using detail::Value;
  switch (v.kind) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kSeq: {
      std::vector<std::string> items;
      for (const Value& item : v.items) items.push_back(RenderValue(item));
      return FormatList(items);
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ' ';
        out += v.members[i].first + ":" + RenderValue(v.members[i].second);
      }
      return out + "}";
    }
    default:
      return v.text;
  }
}

inline std::string Render(const detail::Leaf& leaf) {
  using detail::FieldKind;
  using detail::Value;
  const Value& v = leaf.value;
  switch (leaf.kind) {
    case FieldKind::kDuration:
      return FormatDuration(Duration{v.i});
    case FieldKind::kMapping: {
      std::string out = "map[";
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ' ';
        out += v.members[i].first + ":" + RenderValue(v.members[i].second);
      }
      return out + "]";
    }
    default:
      return RenderValue(v);
  }
}

// Every field of the record by key path, rendered.
inline std::map<std::string, std::string> Fields(const Config& c) {
  std::map<std::string, std::string> out;
  for (const auto& leaf : detail::Walk(c)) out[leaf.path] = Render(leaf);
  return out;
}

}  // namespace qmhub::config::testing
