// The outbound webhook subscriptions resource on a body pair: the first
// body creates a subscription, the second (after a NUL byte) changes it,
// both through the REST handlers over a real SQLite store; then it is
// deleted again. What the store gives back must be what the handler answered
// when it wrote it.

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

// One store for the process (a new database for each input would cost more
// than the requests); what an input created is deleted through the resource
// afterwards, and the store must then hold no subscription, so that every
// input meets the same empty store.
struct Fixture {
  std::shared_ptr<webhook::SubscriptionStore> store;
  std::unique_ptr<webhook::Handler> handler;
};

Fixture* fixture() {
  static const fuzz::TempDir dir("webhook");
  static Fixture* f = [] {
    auto store = webhook::NewSQLiteStore((dir.path() / "subs.db").string());
    if (!store) __builtin_trap();
    auto* fx = new Fixture;
    fx->store = std::move(*store);
    fx->handler = std::make_unique<webhook::Handler>(
        webhook::Providers{.Store = fx->store, .Manager = nullptr});
    auto clock = ParseRFC3339("2026-12-15T09:00:00.123456789Z");
    if (!clock) __builtin_trap();
    fx->handler->Now = [t = *clock] { return t; };
    fx->handler->NewID = [] { return std::string("sub-1"); };
    return fx;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture* fx = fixture();
  const webhook::Handler& h = *fx->handler;
  auto fields = fuzz::Fields(fuzz::Text(data, std::min(size, fuzz::kMaxInput)), 2);

  auto created = call(&webhook::Handler::Create, h, "", fields[0]);
  if (created.status == 201) {
    if (call(&webhook::Handler::Get, h, "sub-1", "").body != created.body) __builtin_trap();
    auto changed = call(&webhook::Handler::Patch, h, "sub-1", fields[1]);
    if (changed.status == 200 &&
        call(&webhook::Handler::Get, h, "sub-1", "").body != changed.body) {
      __builtin_trap();
    }
    (void)call(&webhook::Handler::List, h, "", "");
    if (call(&webhook::Handler::Delete, h, "sub-1", "").status != 204) __builtin_trap();
  } else if (created.status != 400) {
    __builtin_trap();
  }
  auto left = fx->store->ListSubscriptions(Context::Background());
  if (!left || !left->empty()) __builtin_trap();
  return 0;
}
