// A REST body whose free-form object has a million members, sent to the real
// executable: it is read whole and answered in seconds. Reading it member by
// member into an ordered tree took more than ten minutes and held a worker.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>

#include "app/server_process_testing.h"
#include "kit/files.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

using qmhub::testing::FreePort;
using qmhub::testing::TempDir;
using qmhub::app::testing::DevelopmentKey;
using qmhub::app::testing::plainDevConfig;
using qmhub::app::testing::ServerProcess;

TEST(LargeBodyTest, AMillionMemberInputIsReadWholeAndAnsweredInSeconds) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  TempDir dir;
  const int grpc = FreePort(), http = FreePort(), nats = FreePort();
  const std::string config = dir.path() + "/config.yaml";
  ASSERT_TRUE(WriteFile(config, plainDevConfig(dir.path(), grpc, http, nats), 0600));
  ServerProcess srv(dir.path(), config, 1);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();

  // About 20 MB, under the 32 MiB body limit. The catalogue is empty, so
  // the answer, after the whole input has been decoded, is not found.
  std::string body = R"({"policy_id":"large-input","input":{"action":"read","resource":{)";
  for (int i = 0; i < 1'000'000; ++i) {
    if (i != 0) body += ',';
    body += "\"member-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  body += "}}}";
  ASSERT_TRUE(ValidJSON(body));

  httplib::Client cli("127.0.0.1", http);
  // Generous: only a hang (or a relapse to minutes) fails it.
  cli.set_read_timeout(120, 0);
  cli.set_write_timeout(120, 0);
  const auto start = std::chrono::steady_clock::now();
  auto res = cli.Post("/api/v1/policies/evaluate", {{"Authorization", "Bearer " + key}}, body,
                      "application/json");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 404) << res->body;
  EXPECT_NE(res->body.find("policy: not found"), std::string::npos) << res->body;
  EXPECT_LT(took, std::chrono::seconds(120));

  // A mistake at the very end of the same body is found: the reader reads it
  // all, and the server still answers.
  body.back() = ',';
  res = cli.Post("/api/v1/policies/evaluate", {{"Authorization", "Bearer " + key}}, body,
                 "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 400) << res->body;

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

}  // namespace
}  // namespace qmhub::app
