#pragma once

// The config module: one key of one configuration file, a flat key=value
// file or an INI file with [section] headers. Only the lines that define
// the key are touched; comments, blank lines and every other key stay in
// place. The declaration's name is the file's path, taken as written.
//
//   config:
//     /etc/app/app.ini:
//       state: present
//       format: ini
//       section: server
//       key: port
//       value: 8080

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dynamic.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::config {

class ConfigModule : public skel::PlannedModule, public DriftSeverityModule {
 public:
  // A failed change keeps the comparison's diff beside its error.
  ConfigModule() : PlannedModule(/*diffOnFailure=*/true) {}
  std::string Name() const override { return "config"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 protected:
  skel::Planner PlannerFor(const Declaration& decl, bool forApply) const override;
};

// The factory registered as "config".
std::unique_ptr<Module> New();

struct params {
  std::string Path;
  std::string State;
  std::string Key;
  std::string Value;
  bool HasValue = false;
  std::string Format = "keyvalue";
  std::string Section;
  bool SpaceAround = false;
  bool Create = true;
  std::set<std::string, std::less<>> seen;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
// A string as it is, integers in decimal, booleans as true/false, floats in
// their shortest form (whole ones as integers): "expected a string, number
// or bool, got list".
Result<std::string> coerceString(const Dynamic& v);

// ---- the line model ----

// The text without its final line feeds, split at each line feed.
std::vector<std::string> splitLines(std::string_view text);
bool isComment(std::string_view line);
// The trimmed name of a "[name]" header.
bool sectionName(std::string_view line, std::string* name);

struct KeyLine {
  std::string_view Indent, Key, Separator, Value;
};
// The four parts of a key line; false for anything else.
bool parseKV(std::string_view line, KeyLine* out);

struct Located {
  std::vector<size_t> Matches;
  // Where a new key line goes.
  size_t Insert = 0;
  bool SectionMissing = false;
};
Located locate(const std::vector<std::string>& lines, bool ini, std::string_view section,
               std::string_view key);

// The value of the first key line of the scope; false without one.
bool get(std::string_view content, bool ini, std::string_view section, std::string_view key,
         std::string* value);
struct Edited {
  std::string Content;
  bool Changed = false;
};
Edited set(std::string_view content, bool ini, std::string_view section, std::string_view key,
           std::string_view value, bool spaceAround);
Edited del(std::string_view content, bool ini, std::string_view section, std::string_view key);

struct Reconciled {
  std::string Content;
  bool Changed = false;
  std::string Diff;
};
Reconciled reconcile(std::string_view content, bool exists, const params& p);

}  // namespace qmhub::statemgmt::config
