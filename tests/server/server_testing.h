#pragma once

// Shared pieces of the API host tests: a SQLite store in a temporary
// directory with keys of each role, and a way to answer one request through
// a handler without a network.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "auth/auth.h"
#include "http/http.h"
#include "kit/context.h"
#include "kit/proc_testing.h"
#include "kit/time.h"
#include "state/store.h"

namespace qmhub::server::testing {

inline constexpr const char* kAdminKey = "srvAdminKey0123456789abcdefghijklmnopqrstuvw";
inline constexpr const char* kReadOnlyKey = "srvReadonlyKey0123456789abcdefghijklmnopqrst";

using qmhub::testing::TempDir;

// A SQLite store holding an admin and a readonly key.
class KeyStore {
 public:
  KeyStore() {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir_.path() + "/quillmar.db";
    auto s = state::NewStore(&cfg);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) return;
    store_ = std::move(*s);
    add("admin-1", kAdminKey, "admin");
    add("readonly-1", kReadOnlyKey, "readonly");
  }
  ~KeyStore() {
    if (store_) (void)store_->Close();
  }
  state::Store& operator*() { return *store_; }
  state::Store* get() { return store_.get(); }
  const std::string& path() const { return dir_.path(); }

 private:
  void add(const std::string& id, const std::string& key, const std::string& role) {
    state::APIKeyRecord rec;
    rec.ID = id;
    rec.Name = id;
    rec.KeyHash = auth::HashAPIKey(key);
    rec.Role = role;
    rec.CreatedAt = Time::Date(2024, 1, 1);
    auto st = store_->CreateAPIKey(Context::Background(), &rec);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  TempDir dir_;
  std::unique_ptr<state::Store> store_;
};

// Answers one request through h, as the serving layer would hand it over.
inline http::Response Serve(const http::Handler& h, std::string method, std::string path,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  req.body = std::move(body);
  req.remote_addr = "127.0.0.1";
  req.remote_port = 40000;
  req.context = Context::Background();
  http::Response res;
  h(req, res);
  return res;
}

inline std::vector<std::pair<std::string, std::string>> Bearer(const std::string& key) {
  return {{"Authorization", "Bearer " + key}};
}

}  // namespace qmhub::server::testing
