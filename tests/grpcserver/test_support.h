#pragma once

// Shared pieces of the serving-layer tests: a started gate on a free local
// port, a typed client channel, the probe as a child process, and a one-shot
// flag to wait on.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpcserver/server.h"
#include "kit/files.h"
#include "kit/pki_testing.h"
#include "kit/process.h"

namespace qmhub::grpcserver::testing {

inline constexpr auto kLongWait = std::chrono::seconds(30);

// Set once, waited on with a generous limit.
class Flag {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::nanoseconds limit = kLongWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Options for a plain listener on a free local port.
inline ServerOptions Local(std::vector<Interceptor> interceptors = {}) {
  ServerOptions opts;
  opts.listen_addr = "127.0.0.1:0";
  opts.interceptors = std::move(interceptors);
  return opts;
}

inline std::unique_ptr<Server> StartServer(std::vector<ServiceTable> tables,
                                           std::vector<Interceptor> interceptors = {},
                                           std::optional<TLSOptions> tls = std::nullopt) {
  ServerOptions opts;
  opts.listen_addr = "127.0.0.1:0";
  opts.interceptors = std::move(interceptors);
  opts.tls = std::move(tls);
  auto server = Server::New(std::move(opts));
  EXPECT_TRUE(server.has_value()) << server.error().message();
  if (!server) return nullptr;
  for (auto& t : tables) {
    auto st = (*server)->Register(std::move(t));
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  auto st = (*server)->Start();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return std::move(*server);
}

// A server of one service.
inline std::unique_ptr<Server> StartServer(ServiceTable table,
                                           std::vector<Interceptor> interceptors = {}) {
  std::vector<ServiceTable> tables;
  tables.push_back(std::move(table));
  return StartServer(std::move(tables), std::move(interceptors));
}

inline std::string Target(const Server& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

inline std::shared_ptr<grpc::Channel> Dial(const Server& s) {
  return grpc::CreateChannel(Target(s), grpc::InsecureChannelCredentials());
}

inline std::unique_ptr<grpc::ClientContext> CallContext(
    std::chrono::nanoseconds timeout = kLongWait) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  return ctx;
}

struct ProbeResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  // The last line: the status.
  std::string StatusLine() const {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    auto nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
  }
};

#ifdef QMHUB_RPC_PROBE
inline ProbeResult RunProbe(const Server& s, std::vector<std::string> args) {
  RunOptions ro;
  ro.program = QMHUB_RPC_PROBE;
  ro.args = {"--addr", Target(s), "--timeout", "30s"};
  ro.args.insert(ro.args.end(), args.begin(), args.end());
  ro.timeout = std::chrono::seconds(60);
  auto r = Run(Context::Background(), ro);
  ProbeResult out;
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return out;
  out.exit_code = r->exit_code;
  out.out = r->stdout_data;
  out.err = r->stderr_data;
  return out;
}
#endif

// A CA and two certificates it issued, "server" and "client", both for
// localhost, 127.0.0.1 and ::1 and both TLS usages, made with the openssl
// command in a temporary directory: ca.pem, server.pem/.key, client.pem/.key.
class TestCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/grpcserver-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto r = qmhub::testing::MakeTestPKI(dir_, "DNS:localhost,IP:127.0.0.1,IP:::1");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->Success()) << r->stdout_data;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string read(const std::string& name) const {
    auto data = ReadFile(path(name));
    EXPECT_TRUE(data.has_value());
    return data ? *data : "";
  }

  std::string dir_;
};

}  // namespace qmhub::grpcserver::testing
