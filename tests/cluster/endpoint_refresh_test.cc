// The external client's endpoint refresh against real etcd members that
// advertise client URLs other than the one the client was given: an address
// nothing listens on, or another member that later goes away.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/etcd_testing.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "kit/result_testing.h"
#include "logging/capture_testing.h"
#include "kit/service_testing.h"

namespace qmhub::cluster {
namespace {

using qmhub::testing::CapturedLog;
using qmhub::testing::errText;
using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::testing::TempDir;

std::string loopbackURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

class EndpointRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMHUB_NEED(LookPath("etcd") && LookPath("etcdctl"), "etcd or etcdctl not on PATH");
  }
  void TearDown() override {
    for (auto& m : members_) {
      if (m) (void)m->Stop(Context::Clock::now() + 10 * kSecond);
    }
  }
  // A started external client on endpoint with the given refresh interval.
  std::unique_ptr<EtcdClient> client(const std::string& endpoint, Duration interval) {
    auto cfg = qmhub::testing::ExternalConfig(endpoint, cap_.log);
    cfg.AutoSyncInterval = interval;
    auto c = EtcdClient::New(cfg);
    EXPECT_TRUE(c) << errText(c);
    if (!c) return nullptr;
    auto st = (*c)->Start(Context::Background());
    EXPECT_TRUE(st) << errText(st);
    if (!st) return nullptr;
    return std::move(*c);
  }

  TempDir dir_;
  CapturedLog cap_;
  std::vector<std::unique_ptr<Supervisor>> members_;
};

// Zero keeps the configured endpoint, with no refresh task; the defaults
// fill only a negative interval.
TEST_F(EndpointRefreshTest, ZeroTurnsTheRefreshOff) {
  EtcdConfig neg = qmhub::testing::ExternalConfig("http://127.0.0.1:1", cap_.log);
  neg.AutoSyncInterval = -kSecond;
  EXPECT_EQ(WithDefaults(neg).AutoSyncInterval, 5 * kMinute);
  EtcdConfig zero = neg;
  zero.AutoSyncInterval = Duration::zero();
  EXPECT_EQ(WithDefaults(zero).AutoSyncInterval, Duration::zero());
  EXPECT_EQ(EtcdConfig{}.AutoSyncInterval, 5 * kMinute);

  const int port = FreePort();
  members_.push_back(
      qmhub::testing::StartEtcdMember(dir_.path(), "off", port, loopbackURL(FreePort())));
  ASSERT_TRUE(members_.back());
  auto c = client(loopbackURL(port), Duration::zero());
  ASSERT_TRUE(c);
  auto started = cap_.Records("etcd client started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].value("auto_sync_interval", ""), "0s");
  EXPECT_TRUE(c->Put(Context::Background(), qmhub::testing::TestPrefix(), "v"));
  EXPECT_EQ(c->Endpoints(), std::vector<std::string>{loopbackURL(port)});
  ASSERT_TRUE(c->Stop(Context::Background()));
  EXPECT_TRUE(cap_.Records("etcd endpoints refreshed").empty());
  EXPECT_TRUE(cap_.Records("etcd endpoint refresh: no advertised endpoint answers").empty());
}

// A member advertising an address nothing listens on: each refresh finds no
// advertised endpoint answering and the client stays on the configured one,
// whose calls and lease keep working.
TEST_F(EndpointRefreshTest, AnUnreachableAdvertisedAddressLeavesTheConfiguredEndpoint) {
  const int port = FreePort();
  const std::string nowhere = loopbackURL(FreePort());
  members_.push_back(qmhub::testing::StartEtcdMember(dir_.path(), "nat", port, nowhere));
  ASSERT_TRUE(members_.back());
  auto c = client(loopbackURL(port), 100 * kMillisecond);
  ASSERT_TRUE(c);
  auto lease = c->GrantLease(Context::Background(), 3 * kSecond);
  ASSERT_TRUE(lease) << errText(lease);
  ASSERT_TRUE(c->KeepAlive(*lease));

  ASSERT_TRUE(Eventually([&] {
    return cap_.Records("etcd endpoint refresh: no advertised endpoint answers").size() >= 3;
  }));
  auto warned = cap_.Records("etcd endpoint refresh: no advertised endpoint answers");
  EXPECT_EQ(warned[0]["advertised"], nlohmann::json::array({nowhere}));
  EXPECT_EQ(c->Endpoints(), std::vector<std::string>{loopbackURL(port)});
  auto put = c->Put(Context::Background(), qmhub::testing::TestPrefix(), "v");
  EXPECT_TRUE(put) << errText(put);
  auto ttl = c->TimeToLive(Context::Background(), *lease);
  ASSERT_TRUE(ttl) << errText(ttl);
  EXPECT_GT(ttl->ttl, 0);
  EXPECT_EQ(c->KeepAliveFailures(), 0);
  EXPECT_TRUE(cap_.Records("etcd endpoints refreshed").empty());
  ASSERT_TRUE(c->Stop(Context::Background()));
}

// A refresh that moved the client to another member, which then goes away:
// the client is logged onto the advertised list, and once every endpoint of
// it fails, back onto the configured one, and its calls answer.
TEST_F(EndpointRefreshTest, WhenEveryRefreshedEndpointFailsTheConfiguredOnesAreUsedAgain) {
  const int first = FreePort(), second = FreePort();
  members_.push_back(
      qmhub::testing::StartEtcdMember(dir_.path(), "second", second, loopbackURL(second)));
  ASSERT_TRUE(members_.back());
  members_.push_back(
      qmhub::testing::StartEtcdMember(dir_.path(), "first", first, loopbackURL(second)));
  ASSERT_TRUE(members_.back());
  auto c = client(loopbackURL(first), 100 * kMillisecond);
  ASSERT_TRUE(c);
  // The list from the first member's advertised URL: the second member.
  ASSERT_TRUE(
      Eventually([&] { return c->Endpoints() == std::vector<std::string>{loopbackURL(second)}; }));
  auto refreshed = cap_.Records("etcd endpoints refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0]["endpoints"], nlohmann::json::array({loopbackURL(second)}));

  ASSERT_TRUE(members_.front()->Stop(Context::Clock::now() + 10 * kSecond));
  members_.front().reset();
  auto put = c->Put(Context::Background(), qmhub::testing::TestPrefix(), "v");
  EXPECT_TRUE(put) << errText(put);
  EXPECT_EQ(c->Endpoints(), std::vector<std::string>{loopbackURL(first)});
  auto back = cap_.Records("etcd endpoints back to the configured ones");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["endpoints"], nlohmann::json::array({loopbackURL(first)}));
  ASSERT_TRUE(c->Stop(Context::Background()));
}

}  // namespace
}  // namespace qmhub::cluster
