#pragma once

// Helpers of the cluster tests: the shared test etcd (QMHUB_TEST_ETCD_ENDPOINTS,
// set by scripts/start-etcd.sh through `make test` and .ci/run; without it a
// test skips with a visible reason, except under CI=true where it fails), a
// key prefix of each test's own, embedded-member configurations on free
// ports, and etcdctl.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/etcd_client.h"
#include "kit/ids.h"
#include "kit/proc_testing.h"
#include "kit/supervisor.h"
#include "logging/capture_testing.h"
#include "kit/service_testing.h"

namespace qmhub::testing {

inline std::optional<std::string> EtcdEndpoint() {
  const char* v = std::getenv("QMHUB_TEST_ETCD_ENDPOINTS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string s(v);
  if (auto comma = s.find(','); comma != std::string::npos) s.resize(comma);
  return s;
}

inline bool EtcdInCI() { return InCI(); }

// Declares `const std::string var` holding the test etcd's URL, or ends the
// test.
#define QMHUB_ETCD_OR_SKIP(var)                                                           \
  auto var##_found = ::qmhub::testing::EtcdEndpoint();                                    \
  QMHUB_NEED(var##_found, "QMHUB_TEST_ETCD_ENDPOINTS is not set (scripts/start-etcd.sh): " \
                          "etcd cases not run");                                          \
  const std::string var = *var##_found

// A key prefix no other test uses.
inline std::string TestPrefix() { return "/qmhub-test/" + NewUUIDv4(); }

inline cluster::EtcdConfig ExternalConfig(const std::string& endpoint, logging::Logger log) {
  cluster::EtcdConfig c;
  c.Mode = "external";
  c.Endpoints = {endpoint};
  c.Logger = std::move(log);
  return c;
}

// A member of its own on two free loopback ports, its data under dir.
inline cluster::EtcdConfig EmbeddedConfig(const std::string& dir, logging::Logger log,
                                          int client_port = 0) {
  cluster::EtcdConfig c;
  c.Mode = "embedded";
  c.Name = "qmhub-test";
  c.DataDir = dir + "/etcd";
  if (client_port == 0) client_port = FreePort();
  c.ClientURLs = {"http://127.0.0.1:" + std::to_string(client_port)};
  c.PeerURLs = {"http://127.0.0.1:" + std::to_string(FreePort())};
  c.Logger = std::move(log);
  return c;
}

// Runs etcdctl (v3 API) against endpoint; its standard output and error.
inline std::string Etcdctl(const std::string& endpoint, const std::string& args,
                           int* exit_code = nullptr) {
  std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint + " " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(p);
  if (exit_code) *exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// One etcd member of its own under dir (in dir/name), serving clients on
// 127.0.0.1:client_port and advertising advertised to them; nullptr when it
// does not come up. Stop it with Stop(deadline).
inline std::unique_ptr<Supervisor> StartEtcdMember(const std::string& dir, const std::string& name,
                                                   int client_port, const std::string& advertised) {
  const std::string client = "http://127.0.0.1:" + std::to_string(client_port);
  const std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
  SupervisorOptions so;
  so.name = "etcd";
  so.program = "etcd";
  so.args = {"--name",
             name,
             "--data-dir",
             dir + "/" + name,
             "--listen-client-urls",
             client,
             "--advertise-client-urls",
             advertised,
             "--listen-peer-urls",
             peer,
             "--initial-advertise-peer-urls",
             peer,
             "--initial-cluster",
             name + "=" + peer,
             "--initial-cluster-state",
             "new",
             "--log-level",
             "error"};
  // Ready once a client on the listening port reads a key.
  so.ready = [client] {
    int rc = -1;
    (void)Etcdctl(client, "get /ready", &rc);
    return rc == 0;
  };
  auto sup = Supervisor::New(std::move(so));
  if (!sup) return nullptr;
  if (!(*sup)->Start(Context::Background())) return nullptr;
  return std::move(*sup);
}

// A fixture on the shared test etcd: a started client logging into cap_, and
// a key prefix of the test's own that TearDown deletes. A fixture that owns
// parts using the client stops them first, then calls EtcdFixture::TearDown.
class EtcdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ep = EtcdEndpoint();
    QMHUB_NEED(ep, "QMHUB_TEST_ETCD_ENDPOINTS is not set: etcd cases not run");
    endpoint_ = *ep;
    auto c = cluster::EtcdClient::New(ExternalConfig(endpoint_, cap_.log));
    ASSERT_TRUE(c);
    client_ = std::move(*c);
    ASSERT_TRUE(client_->Start(ctx_));
  }
  void TearDown() override {
    if (client_) {
      (void)client_->Delete(ctx_, prefix_, cluster::OpOptions{.prefix = true});
      (void)client_->Stop(ctx_);
    }
  }
  // Whether SetUp got the client running (false after a skip or a failure).
  bool Ready() const { return client_ != nullptr && !IsSkipped() && !HasFatalFailure(); }

  CapturedLog cap_;
  Context ctx_ = Context::Background();
  std::string endpoint_;
  std::string prefix_ = TestPrefix();
  std::unique_ptr<cluster::EtcdClient> client_;
};

}  // namespace qmhub::testing
