/*
 * Builds and searches the table that leads a path to its backend. NewRouter checks the routes,
 * refuses duplicates and sorts them; Lookup depends on that order, because in a longest-first list
 * the first hit is also the longest match.
 */
#include "secrets/router.h"

#include <algorithm>
#include <map>

#include "kit/text.h"
#include "kit/utf8.h"
#include "secrets/errors.h"

namespace qmhub::secrets {

namespace {

bool printableWithoutSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    // An invalid byte reads as U+FFFD, which is printable.
    if (IsSpace(r) || !IsPrint(r)) return false;
  }
  return true;
}

Status validateRoute(const Route& r, size_t i) {
  if (r.Prefix.empty()) {
    return Unexpected(Errorf("{}: routing[{}]: prefix is required", kErrInvalidBackend, i));
  }
  if (r.Prefix.front() == '/') {
    return Unexpected(Errorf("{}: routing[{}]: prefix {} must not start with {}",
                             kErrInvalidBackend, i, Quote(r.Prefix), Quote("/")));
  }
  if (!printableWithoutSpace(r.Prefix)) {
    return Unexpected(
        Errorf("{}: routing[{}]: prefix {} contains whitespace or non-printable character",
               kErrInvalidBackend, i, Quote(r.Prefix)));
  }
  if (r.Backend.empty()) {
    return Unexpected(Errorf("{}: routing[{}]: backend is required", kErrInvalidBackend, i));
  }
  return Ok();
}

}  // namespace

Result<Router> NewRouter(std::vector<Route> routes) {
  // Collects the indices of every prefix, so that one error can name all duplicates. The ordered
  // map keeps its text the same for the same routes.
  std::map<std::string, std::vector<size_t>> seen;  // byte order
  for (size_t i = 0; i < routes.size(); ++i) {
    if (auto st = validateRoute(routes[i], i); !st) return Unexpected(st.error());
    seen[routes[i].Prefix].push_back(i);
  }
  std::string dups;
  for (const auto& [prefix, indices] : seen) {
    if (indices.size() < 2) continue;
    if (!dups.empty()) dups += ", ";
    dups += Quote(prefix) + " at indices " + FormatList(indices);
  }
  if (!dups.empty()) {
    return Unexpected(Errorf("{}: routing: duplicate prefix(es): {}", kErrInvalidBackend, dups));
  }
  // Puts "app/db" ahead of "app", so the path "app/db/x" reaches the backend of "app/db". With the
  // shorter prefix first, Lookup would stop there and never see the longer one.
  std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) {
    if (a.Prefix.size() != b.Prefix.size()) return a.Prefix.size() > b.Prefix.size();
    return a.Prefix < b.Prefix;
  });
  Router r;
  r.routes_ = std::move(routes);
  return r;
}

std::optional<RouteMatch> Router::Lookup(std::string_view path) const {
  for (const Route& r : routes_) {
    if (path.starts_with(r.Prefix)) return RouteMatch{r.Prefix, r.Backend};
  }
  return std::nullopt;
}

}  // namespace qmhub::secrets
