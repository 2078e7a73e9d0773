#pragma once

// Shared pieces of the access-control tests: a SQLite store in a temporary
// directory with helpers to add keys, a clock the test moves by hand, and
// request contexts carrying an "authorization" value and a peer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "auth/auth.h"
#include "grpcserver/call.h"
#include "kit/clock_testing.h"
#include "kit/context.h"
#include "kit/proc_testing.h"
#include "kit/time.h"
#include "state/store.h"

namespace qmhub::auth::testing {

using qmhub::testing::TempDir;

// A SQLite store under its own temporary directory.
class SQLiteStore {
 public:
  SQLiteStore() {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir_.path() + "/quillmar.db";
    auto s = state::NewStore(&cfg);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (s) store_ = std::move(*s);
  }
  ~SQLiteStore() {
    if (store_) (void)store_->Close();
  }
  state::Store& operator*() { return *store_; }
  state::Store* operator->() { return store_.get(); }
  state::Store* get() { return store_.get(); }

  // Stores a key record under the hash of key; returns the record's id.
  std::string AddKey(const std::string& key, const std::string& role, Time expires = Time(),
                     std::string id = "") {
    state::APIKeyRecord rec;
    rec.ID = id.empty() ? "key-" + std::to_string(++seq_) : std::move(id);
    rec.Name = "name-of-" + rec.ID;
    rec.KeyHash = HashAPIKey(key);
    rec.Role = role;
    rec.CreatedAt = Time::Date(2024, 1, 1);
    rec.ExpiresAt = expires;
    auto st = store_->CreateAPIKey(Context::Background(), &rec);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return rec.ID;
  }

 private:
  TempDir dir_;
  std::unique_ptr<state::Store> store_;
  int seq_ = 0;
};

// A clock that only moves when told to.
class FakeClock : public qmhub::testing::SettableClock {
 public:
  explicit FakeClock(Time start = Time::Date(2024, 6, 1, 12)) : SettableClock(start) {}
};

// A request context as the serving layer makes it: the metadata values given
// under "authorization", and a peer when an address is given.
inline Context RequestContext(std::vector<std::string> authorization,
                              std::string peer_address = "") {
  Context ctx = Context::Background();
  grpcserver::Metadata md;
  for (auto& v : authorization) md.emplace_back("authorization", std::move(v));
  ctx = grpcserver::WithIncomingMetadata(ctx, std::move(md));
  if (!peer_address.empty()) {
    grpcserver::Peer peer;
    peer.address = std::move(peer_address);
    ctx = grpcserver::WithPeer(ctx, std::move(peer));
  }
  return ctx;
}

inline Context BearerContext(const std::string& key, std::string peer_address = "") {
  return RequestContext({"Bearer " + key}, std::move(peer_address));
}

}  // namespace qmhub::auth::testing
