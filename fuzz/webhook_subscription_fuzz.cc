// The outbound webhook subscriptions resource on a body pair: the first
// body creates a subscription, the second (after a NUL byte) changes it,
// both through the REST handlers over a real SQLite store. What the store
// gives back must be what the handler answered when it wrote it.

#include <string>

#include "fuzz/fuzz_input.h"
#include "http/http.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "webhook/rest.h"
#include "webhook/store.h"

namespace {

using namespace qmhub;

http::Response call(void (webhook::Handler::*fn)(http::Request&, http::Response&) const,
                    const webhook::Handler& h, std::string_view id, std::string_view body) {
  http::Request req;
  req.context = Context::Background();
  req.body = std::string(body);
  if (!id.empty()) req.path_values.emplace_back("id", std::string(id));
  http::Response res;
  (h.*fn)(req, res);
  // Every answer is one JSON document (204 has none).
  if (res.status != 204 && !ValidateJSON(res.body)) __builtin_trap();
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::TempDir dir("webhook");
  static int runs = 0;
  auto fields = fuzz::Fields(fuzz::Text(data, std::min(size, fuzz::kMaxInput)), 2);
  const std::string path = (dir.path() / ("subs-" + std::to_string(runs++) + ".db")).string();
  {
    auto store = webhook::NewSQLiteStore(path);
    if (!store) __builtin_trap();
    webhook::Handler h(webhook::Providers{.Store = std::move(*store), .Manager = nullptr});
    auto clock = ParseRFC3339("2026-12-15T09:00:00.123456789Z");
    if (!clock) __builtin_trap();
    h.Now = [t = *clock] { return t; };
    h.NewID = [] { return std::string("sub-1"); };

    auto created = call(&webhook::Handler::Create, h, "", fields[0]);
    if (created.status == 201) {
      if (call(&webhook::Handler::Get, h, "sub-1", "").body != created.body) __builtin_trap();
      auto changed = call(&webhook::Handler::Patch, h, "sub-1", fields[1]);
      if (changed.status == 200 &&
          call(&webhook::Handler::Get, h, "sub-1", "").body != changed.body) {
        __builtin_trap();
      }
      (void)call(&webhook::Handler::List, h, "", "");
    } else if (created.status != 400) {
      __builtin_trap();
    }
  }
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path + suffix, ec);
  }
  return 0;
}
