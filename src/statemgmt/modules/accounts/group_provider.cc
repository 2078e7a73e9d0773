/*
 * Turns group changes into argument lists for the host's command-line tools and hands them to
 * host::RunAction, while look-ups go to the account database. defaultProvider probes the search
 * path once and returns one of three Provider implementations, so a tool installed later is not
 * noticed by a provider that already exists. The three share osLookup, so reading a group works
 * the same whichever tools are found. Each provider holds the host by shared pointer and caches no
 * group data.
 */
#include "statemgmt/modules/accounts/group_provider.h"

#include <vector>

#include "kit/process.h"
#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::group {

namespace {

// Only kErrUnknownGroup becomes an empty optional. Other errors are passed on with the quoted
// name, so a caller cannot take a failing database for a missing group.
Result<std::optional<GroupInfo>> osLookup(const host::Host& h, const std::string& name) {
  auto g = h.accounts->GroupByName(name);
  if (!g) {
    if (Is(g.error(), host::kErrUnknownGroup)) return std::optional<GroupInfo>();
    return Unexpected(Errorf("lookup group {}: {}", Quote(name), g.error()));
  }
  return std::optional<GroupInfo>(GroupInfo{g->name, g->gid});
}

class shadowProvider final : public Provider {
 public:
  explicit shadowProvider(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}

  Status Add(const Context& ctx, const std::string& name, std::optional<int64_t> gid,
             bool system) override {
    std::vector<std::string> args;
    // Options come first and the name last: gid 990 with system set gives "groupadd --gid 990
    // --system web". Without a gid, groupadd picks the number.
    if (gid) args.insert(args.end(), {"--gid", std::to_string(*gid)});
    if (system) args.emplace_back("--system");
    args.push_back(name);
    return host::RunAction(ctx, *host_, "groupadd", std::move(args));
  }
  Status Del(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, "groupdel", {name});
  }
  Result<std::optional<GroupInfo>> Lookup(const std::string& name) override {
    return osLookup(*host_, name);
  }
  Status Mod(const Context& ctx, const std::string& name, int64_t gid) override {
    return host::RunAction(ctx, *host_, "groupmod", {"--gid", std::to_string(gid), name});
  }

 private:
  std::shared_ptr<const host::Host> host_;
};

// Keeps the addgroup path that LookPath found at detection; delgroup is passed by its bare name.
class busyboxProvider final : public Provider {
 public:
  busyboxProvider(std::shared_ptr<const host::Host> h, std::string addgroup)
      : host_(std::move(h)), addgroup_(std::move(addgroup)) {}

  Status Add(const Context& ctx, const std::string& name, std::optional<int64_t> gid,
             bool system) override {
    std::vector<std::string> args;
    if (gid) args.insert(args.end(), {"-g", std::to_string(*gid)});
    if (system) args.emplace_back("-S");
    args.push_back(name);
    return host::RunAction(ctx, *host_, addgroup_, std::move(args));
  }
  Status Del(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, "delgroup", {name});
  }
  Result<std::optional<GroupInfo>> Lookup(const std::string& name) override {
    return osLookup(*host_, name);
  }
  // Runs nothing: there is no applet to change a GID, so the caller gets the sentinel at once.
  Status Mod(const Context&, const std::string&, int64_t) override {
    return Unexpected(Error(kErrModUnsupported));
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string addgroup_;
};

class undetectedProvider final : public Provider {
 public:
  explicit undetectedProvider(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}

  Status Add(const Context&, const std::string&, std::optional<int64_t>, bool) override {
    return fail();
  }
  Status Del(const Context&, const std::string&) override { return fail(); }
  Result<std::optional<GroupInfo>> Lookup(const std::string& name) override {
    return osLookup(*host_, name);
  }
  Status Mod(const Context&, const std::string&, int64_t) override { return fail(); }

 private:
  static Status fail() { return Unexpected(Error(kErrNoProvider)); }
  std::shared_ptr<const host::Host> host_;
};

}  // namespace

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  std::optional<std::string_view> path;
  // path is a view into the string owned by *h, so h may be moved only once no further LookPath is
  // needed.
  if (h->path) path = *h->path;
  // groupadd has to be tried first: some distributions ship both tools, and there addgroup is a
  // different program that does not take the BusyBox flags.
  if (LookPath("groupadd", path)) return std::make_shared<shadowProvider>(std::move(h));
  if (auto addgroup = LookPath("addgroup", path)) {
    return std::make_shared<busyboxProvider>(std::move(h), *addgroup);
  }
  return std::make_shared<undetectedProvider>(std::move(h));
}

}  // namespace qmhub::statemgmt::group
