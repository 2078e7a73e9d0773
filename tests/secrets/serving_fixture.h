#pragma once

// What the REST and gRPC tests of the secrets serving layer share: a broker
// over an encrypted file backend (the default backend), a lease manager on
// SQLite, and a Vault backend on the fake as the transit backend.

#include <gtest/gtest.h>

#include "fake_vault.h"
#include "kit/proc_testing.h"
#include "secrets/broker.h"
#include "secrets/file/backend.h"
#include "secrets/lease_manager.h"
#include "secrets/router.h"
#include "secrets/vault/backend.h"
#include "state/store.h"

namespace qmhub::secrets::testing {

class ServingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state::Config c;
    c.Backend = state::kBackendSQLite;
    c.SQLite.Path = dir_.path() + "/state.db";
    auto s = state::NewStore(&c);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    auto log = logging::Logger::Discard();
    auto fb = file::NewBackend(
        {.Path = dir_.path() + "/s.db",
         .MasterKeySource = "inline:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         .Logger = log});
    ASSERT_TRUE(fb);
    file_ = std::move(*fb);
    vault::Config vc;
    vc.Address = fake_.Address();
    vc.Auth = {.Method = "token", .Token = vault::TokenAuthConfig{"root-token"}};
    vc.Logger = log;
    auto vb = vault::NewBackend(vc);
    ASSERT_TRUE(vb);
    transit_ = std::move(*vb);
    leases_ = std::move(*NewLeaseManager({.Store = store_.get(), .Logger = log}));
    // Dynamic credentials come from Vault: "database/" routes there.
    broker_ = std::move(*NewBroker({.Router = *NewRouter({{"database/", "vault"}}),
                                    .Backends = {file_, transit_},
                                    .DefaultBackend = "file",
                                    .Leases = leases_,
                                    .Logger = log}));
    ASSERT_TRUE(broker_->Start(ctx_));
  }
  void TearDown() override {
    if (broker_) (void)broker_->Stop(ctx_);
  }
  // A lease record as the broker keeps one for an issued dynamic secret.
  void addLease(const std::string& id, Time expires, std::string backend = "file") {
    state::LeaseStoreRecord r;
    r.ID = id;
    r.Backend = backend;
    r.SecretPath = "db/creds/app";
    r.IssuedAt = Time::Date(2026, 1, 1, 0, 0, 0);
    r.ExpiresAt = expires;
    r.Duration = kHour;
    r.State = "active";
    r.Strategy = "lazy";
    r.IssuedFor = "agent-1";
    ASSERT_TRUE(store_->CreateLease(ctx_, &r));
  }

  qmhub::testing::TempDir dir_;
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<SecretBackend> file_;
  std::shared_ptr<LeaseManager> leases_;
  std::shared_ptr<Broker> broker_;
  std::shared_ptr<vault::Backend> transit_;
  vault::testing::FakeVault fake_;
  Context ctx_;
};

}  // namespace qmhub::secrets::testing
