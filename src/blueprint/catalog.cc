/*
 * Builds an in-memory catalog of blueprints from the subdirectories of one directory and answers
 * lookups from it. NewFSBlueprintCatalog lists the names, skips what is not a plain directory and
 * stores each manifest that loads under the name it declares, not under its directory's name. Get
 * and List then hand out copies from the finished map, so they need neither the disk nor a lock.
 */
#include "blueprint/catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "kit/files.h"
#include "kit/text.h"

namespace qmhub::blueprint {

namespace {

// The entry names of dir, "." and ".." left out, sorted by bytes.
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call. The loop body may allocate and thereby change errno.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno. A listing that broke off halfway is an
  // error, not a shorter catalog.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Unexpected(PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Whether path is a directory itself; a symbolic link is not, whatever it
// points to.
bool isPlainDirectory(const std::string& path) {
  // lstat looks at the link itself where stat would follow it. An entry that cannot be examined,
  // perhaps because it has just vanished, counts as no directory.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> EntrypointNames(const Manifest& m) {
  std::vector<std::string> out;
  if (!m.Entrypoints.Default.empty()) out.emplace_back("default");
  if (!m.Entrypoints.Rollback.empty()) out.emplace_back("rollback");
  for (const auto& [name, file] : m.Entrypoints.Named) out.push_back(name);
  return out;
}

std::vector<std::string> ParameterNames(const Manifest& m) {
  std::vector<std::string> out;
  out.reserve(m.Parameters.size());
  for (const auto& [name, spec] : m.Parameters) out.push_back(name);
  return out;
}

std::vector<std::string> FeatureNames(const Manifest& m) {
  std::vector<std::string> out;
  out.reserve(m.Features.size());
  for (const auto& [name, f] : m.Features) out.push_back(name);
  return out;
}

Result<Manifest> FSBlueprintCatalog::Get(const Context&, std::string_view name) const {
  auto it = manifests_.find(name);
  if (it == manifests_.end()) return Unexpected(Errorf("blueprint {} not found", QuoteInput(name)));
  return it->second;
}

Result<std::vector<Manifest>> FSBlueprintCatalog::List(const Context&) const {
  std::vector<Manifest> out;
  out.reserve(manifests_.size());
  for (const auto& [name, m] : manifests_) out.push_back(m);
  return out;
}

Result<std::shared_ptr<FSBlueprintCatalog>> NewFSBlueprintCatalog(std::string_view dir,
                                                                  const logging::Logger& log) {
  const std::string root(dir);
  auto names = readDirNames(root);
  if (!names) return Unexpected(Errorf("blueprint catalog {}: {}", Quote(root), names.error()));
  auto catalog = std::shared_ptr<FSBlueprintCatalog>(new FSBlueprintCatalog());
  // The names are sorted, so which manifest survives a shared name does not depend on the file
  // system's order: with "a" and "b" both declaring "web", the one from "b" stays.
  for (const auto& name : *names) {
    std::string sub = root;
    if (!sub.ends_with('/')) sub += '/';
    sub += name;
    if (!isPlainDirectory(sub)) continue;
    auto m = Load(sub);
    if (!m) {
      if (Is(m.error(), kErrManifestNotFound)) continue;
      log.Warn("blueprint catalog: skip invalid", logging::Str("dir", sub),
               logging::Str("err", m.error().message()));
      continue;
    }
    std::string key = m->Metadata.Name;
    catalog->manifests_.insert_or_assign(std::move(key), std::move(*m));
  }
  return catalog;
}

}  // namespace qmhub::blueprint
