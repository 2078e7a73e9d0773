// The GitOps runtime at start-up and shutdown: both stores under "data", the
// receiver on a loopback port, and what a failed start leaves behind.

#include "app/gitops_startup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/app_testing.h"
#include "config/events.h"
#include "kit/proc_testing.h"
#include "logging/capture_testing.h"

namespace qmhub::app {
namespace {

using qmhub::testing::CapturedLog;
using qmhub::testing::TempDir;
using testing::InDir;
using testing::ModeOf;

// How many of this process's descriptors refer to the file.
int openDescriptors(const std::string& path) {
  // The links under /proc/self/fd hold absolute paths, so the relative names the tests pass are
  // made absolute first.
  const auto want = std::filesystem::absolute(path);
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    // A descriptor can be gone between the listing and the reading of its link; such an entry is
    // skipped. Sockets and pipes have targets like "socket:[123]", which match no path.
    if (!ec && target == want) ++n;
  }
  return n;
}

// A socket bound and listening on a loopback port until destroyed.
class TakenPort {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. If a step fails port_ stays 0, which the test checks before using it.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool canBind(const std::string& hostport) {
  const int port = std::stoi(hostport.substr(hostport.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Connections lingering from a closed listener would otherwise make the bind fail. On Linux a
  // socket still listening on the port refuses it even with this option.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Leaves the sources empty, so a receiver built from this has no provider it could authenticate.
config::GitOpsWebhookConfig enabled(std::string addr) {
  config::GitOpsWebhookConfig c;
  c.Enabled = true;
  c.Addr = std::move(addr);
  c.Path = "/webhooks";
  return c;
}

TEST(GitOpsStartup, DisabledBuildsNothing) {
  InDir in;
  auto rt = startGitOps(Context::Background(), config::GitOpsWebhookConfig{}, nullptr,
                        logging::Logger::Discard());
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_FALSE(*rt);
  // The switch is looked at before anything touches the disk: not even the directory is made.
  EXPECT_FALSE(std::filesystem::exists("data"));
}

TEST(GitOpsStartup, StartsAndStops) {
  InDir in;
  CapturedLog cap;
  // Port 0 lets the kernel choose, so parallel runs do not collide. The real address is then read
  // from the log line.
  auto started = startGitOps(Context::Background(), enabled("127.0.0.1:0"), nullptr, cap.log);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(*started);
  gitOpsRuntime& rt = **started;
  EXPECT_EQ(ModeOf("data"), 0750);
  EXPECT_EQ(ModeOf("data/rollback.db"), 0600);
  EXPECT_TRUE(std::filesystem::exists("data/verifications.db"));
  ASSERT_TRUE(rt.Rollback && rt.Verifications && rt.WebhookReceiver);

  auto line = cap.Records("gitops webhook receiver started");
  ASSERT_EQ(line.size(), 1u);
  const std::string addr = line[0].value("addr", "");
  EXPECT_EQ(addr, rt.WebhookReceiver->Addr());
  EXPECT_NE(addr, "127.0.0.1:0");
  EXPECT_EQ(line[0]["path"], "/webhooks");
  // The counterpart of the check after stop: the port is refused while the receiver runs, so being
  // able to bind it later shows that it was released.
  EXPECT_FALSE(canBind(addr));

  // No sources: every provider is refused.
  http::Request req;
  req.method = "POST";
  req.path = req.target = "/webhooks";
  req.headers.Set("X-GitHub-Event", "push");
  req.body = "{}";
  http::Response res;
  // Calls the handler directly, without a connection, so only its answer is tested.
  rt.WebhookReceiver->Handle(req, res);
  EXPECT_EQ(res.status, 401);

  rt.stop(Context::Background(), cap.log);
  EXPECT_TRUE(canBind(addr));
  // Both stores must be closed when stop returns, not at some later time when the runtime is
  // destroyed; rt is still alive here.
  EXPECT_EQ(openDescriptors("data/rollback.db"), 0);
  EXPECT_EQ(openDescriptors("data/verifications.db"), 0);
  EXPECT_TRUE(cap.Records("gitops webhook: stop").empty());
}

TEST(GitOpsStartup, TakenPortLeavesNothingOpen) {
  InDir in;
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  auto failed =
      startGitOps(Context::Background(), enabled("127.0.0.1:" + std::to_string(taken.port())),
                  nullptr, logging::Logger::Discard());
  // The port is held by a listening socket, so the receiver cannot bind. The error must carry the
  // prefix that names the failing step.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("gitops webhook: start: "))
      << failed.error().message();
  // There is no runtime to call stop on after a failure, so startGitOps itself must have closed
  // whatever it opened.
  EXPECT_EQ(openDescriptors("data/rollback.db"), 0);
  EXPECT_EQ(openDescriptors("data/verifications.db"), 0);

  // A second start in the same directory must succeed, so the failed one may leave neither a lock
  // nor a half-made file in its way.
  auto again = startGitOps(Context::Background(), enabled("127.0.0.1:0"), nullptr,
                           logging::Logger::Discard());
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().message());
  // Also shows that openDescriptors can see these files, which gives the zero counts above their
  // meaning.
  EXPECT_GT(openDescriptors("data/rollback.db"), 0);
  EXPECT_GT(openDescriptors("data/verifications.db"), 0);
  (*again)->stop(Context::Background(), logging::Logger::Discard());
}

TEST(GitOpsStartup, SourcesBecomeAuthSpecs) {
  for (const char* name : {"argocd", "flux", "github", "gitlab"}) {
    auto p = providerFromString(name);
    ASSERT_TRUE(p) << name;
    // The round trip back to the same text catches a name mapped to the wrong provider.
    EXPECT_EQ(p->String(), name);
  }
  // Names match exactly: a different case or an empty name is refused, and the message quotes the
  // name as given.
  for (const char* name : {"GitHub", "", "bitbucket"}) {
    auto p = providerFromString(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().message(),
              std::string("gitops webhook: unknown provider \"") + name + "\"");
  }
  std::map<std::string, config::GitOpsSourceAuthConfig> sources;
  // Each text field has a value of its own, so two fields swapped in the conversion would show.
  sources["github"] = {.Method = "HMAC",
                       .Secret = "s",
                       .SignatureHeader = "X-Sig",
                       .HeaderPrefix = "p=",
                       .RequireScheme = true};
  auto specs = authSpecsFromConfig(sources);
  ASSERT_TRUE(specs);
  const auto& s = specs->at(gitops::kProviderGitHub);
  EXPECT_EQ(s.Method, "HMAC");  // case kept
  EXPECT_EQ(s.Secret, "s");
  EXPECT_EQ(s.SignatureHeader, "X-Sig");
  EXPECT_EQ(s.HeaderPrefix, "p=");
  EXPECT_TRUE(s.RequireScheme);
  // The valid github entry is still in the map: one unknown name fails the whole conversion
  // instead of being skipped.
  sources["svn"] = {};
  auto bad = authSpecsFromConfig(sources);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "gitops webhook: unknown provider \"svn\"");
}

}  // namespace
}  // namespace qmhub::app
