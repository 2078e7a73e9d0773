// Identity at start-up: the server on its defaults serving gRPC over TLS from
// the identity provider, the refused TLS settings, and the live TLS material
// of a listener (rotation, renewal, the server-to-server channel).

#include "app/identity_startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_testing.h"
#include "config/config.h"
#include "grpcserver/coordination.h"
#include "identity/errors.h"
#include "kit/files.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

using qmhub::testing::Eventually;
using qmhub::testing::TempDir;

// A listening loopback socket on a kernel-chosen port.
int listenLoopback(int* port) {
  // sin_port stays 0 from a{}, which is what makes bind pick a free port. CLOEXEC keeps the
  // descriptor out of any program started later from this process.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  // len goes in as the size of the buffer and comes out as the size written, so it must be set
  // before getsockname, which reads back the port the kernel picked.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  // The socket is already listening, so a client may connect before a server accepts on it; the
  // connection waits in the backlog.
  return fd;
}

// One TLS handshake as a plain OpenSSL client (no certificate checks): the
// chain the server presented, or none when the handshake failed.
struct Handshake {
  bool ok = false;
  // In the order the server sent them, leaf at index 0. Stays empty unless ok is true.
  std::vector<identity::Certificate> chain;
};

// A max_version of 0 leaves OpenSSL's own upper limit; otherwise it is a protocol constant such as
// TLS1_2_VERSION. Failures to connect or to shake hands come back as ok == false and not as a test
// failure, so callers can poll this inside Eventually.
Handshake handshake(int port, int max_version = 0) {
  Handshake out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each read during the handshake, so a peer that accepts the connection but never answers
  // can't hang a poll.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The issuing root is in no trust store here. The server's chain still arrives and can be read,
  // and the tests compare it themselves.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx, max_version);
  // ALPN's wire form is a length byte followed by the name, so the leading 2 counts the two
  // letters of h2, the protocol gRPC runs on.
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    out.ok = true;
    // On the client side this list includes the leaf. It is borrowed from ssl, so it isn't freed
    // here and must be read before SSL_free; it can be null, which the loop condition covers.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      // i2d_X509 allocates the buffer only when it is handed a null pointer, so der is reset for
      // each certificate and released with OPENSSL_free below.
      unsigned char* der = nullptr;
      int n = i2d_X509(sk_X509_value(chain, i), &der);
      if (n > 0) {
        auto c = identity::Certificate::FromDER(
            std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
        // A certificate that doesn't parse is left out, so the size of the chain counts the parsed
        // ones.
        if (c) out.chain.push_back(*c);
      }
      OPENSSL_free(der);
    }
  }
  // SSL_set_fd doesn't hand over the descriptor, so freeing ssl leaves the socket open and it is
  // closed separately.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// Returns the first record whose msg is exactly this text. The file is read afresh on each call,
// so a test can poll it while the server is still writing.
std::optional<nlohmann::ordered_json> record(const std::string& path, std::string_view msg) {
  for (auto& r : qmhub::testing::ReadLogRecords(path)) {
    // The contains check comes first because indexing a mutable JSON object with a missing key
    // would add that key.
    if (r.contains("msg") && r["msg"] == msg) return r;
  }
  return std::nullopt;
}

// Asked by the tests that start the real executable; the in-process ones run without the broker.
bool haveBroker() { return LookPath("nats-server").has_value(); }

// The environment that keeps a defaults run off other tests' ports.
std::vector<std::string> portEnv(int grpc, int http, int nats) {
  // Plain NAME=value strings, which fit both putenv in a forked child and RunOptions::extra_env.
  return {"QMHUB_SERVER_GRPCPORT=" + std::to_string(grpc),
          "QMHUB_SERVER_HTTPPORT=" + std::to_string(http),
          "QMHUB_NATS_EMBEDDED_PORT=" + std::to_string(nats)};
}

// identity.root_ca_dir: a server whose storage has no root yet takes the
// named root (and makes its own signing CA under it); a storage whose root
// is another one, a signing CA without its root, or a directory without a
// root are refused with the key and the reason.
TEST(SharedRootTest, AStorageWithoutARootTakesTheNamedOne) {
  TempDir dir;
  const std::string first = dir.path() + "/first";
  auto log = logging::Logger::Discard();
  auto a = newCAStorage(log, testing::TestIdentityConfig(first));
  ASSERT_TRUE(a);
  // After this start and stop, first holds a root and a signing CA with their keys. The rest of
  // the test names it as root_ca_dir, compares with its files and copies from them.
  auto pa = startIdentityProvider(Context::Background(), nullptr, log,
                                  testing::TestIdentityConfig(first));
  ASSERT_TRUE(pa) << pa.error().message();
  (void)(*pa)->Stop(Context::Background());

  auto cfg = testing::TestIdentityConfig(dir.path() + "/second");
  cfg.RootCADir = first;
  for (int run = 0; run < 2; ++run) {  // the second start finds the same root
    auto pb = startIdentityProvider(Context::Background(), nullptr, log, cfg);
    ASSERT_TRUE(pb) << pb.error().message();
    (void)(*pb)->Stop(Context::Background());
  }
  // Equal bytes show that the very same root certificate was taken over, not a new one made under
  // the same name.
  EXPECT_EQ(*ReadFile(dir.path() + "/second/root-cert.pem"), *ReadFile(first + "/root-cert.pem"));
  EXPECT_NE(*ReadFile(dir.path() + "/second/signing-cert.pem"),
            *ReadFile(first + "/signing-cert.pem"))
      << "each server keeps a signing CA of its own";

  // Goes no further than newCAStorage, so the refusals come from opening the storage, before a
  // provider exists. Success is turned into the word "accepted", which lets one string comparison
  // cover both outcomes.
  auto refused = [&](std::string storage, std::string root_dir) {
    auto c = testing::TestIdentityConfig(std::move(storage));
    c.RootCADir = std::move(root_dir);
    auto st = newCAStorage(log, c);
    return st ? std::string("accepted") : st.error().message();
  };
  // Started without RootCADir, so this storage makes a root of its own that differs from the one
  // in first.
  auto own = startIdentityProvider(Context::Background(), nullptr, log,
                                   testing::TestIdentityConfig(dir.path() + "/own"));
  ASSERT_TRUE(own);
  (void)(*own)->Stop(Context::Background());
  // The orphan's signing pair comes from first itself, so it is refused even though the root it
  // belongs to is the one being named.
  std::filesystem::create_directories(dir.path() + "/orphan");
  std::filesystem::copy_file(first + "/signing-cert.pem", dir.path() + "/orphan/signing-cert.pem");
  std::filesystem::copy_file(first + "/signing-key.pem", dir.path() + "/orphan/signing-key.pem");
  // This directory exists but has no files, while "/none" below is never created; the two give
  // different reasons.
  std::filesystem::create_directories(dir.path() + "/empty");
  const std::string q = "identity.root_ca_dir \"";
  EXPECT_EQ(refused(dir.path() + "/own", first),
            q + first + "\": the root CA in \"" + dir.path() +
                "/own\" is another one; a server that made a root of its own must start from "
                "an empty storage_path to take the cluster's");
  EXPECT_EQ(refused(dir.path() + "/orphan", first),
            q + first + "\": \"" + dir.path() +
                "/orphan\" holds a signing CA but no root; remove signing-cert.pem and "
                "signing-key.pem from it");
  EXPECT_EQ(refused(dir.path() + "/third", dir.path() + "/empty"),
            q + dir.path() + "/empty\": holds no root CA (root-cert.pem and root-key.pem)");
  EXPECT_EQ(refused(dir.path() + "/third", dir.path() + "/none"),
            q + dir.path() + "/none\": not a directory");
  EXPECT_EQ(refused(first, first), "accepted") << "naming its own directory changes nothing";
}

TEST(IdentityServingTest, DefaultsCreateTheCAAndServeGRPCOverTLS13) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  TempDir dir;
  // The ports are picked before the fork, so parent and child agree on them.
  const int grpc = qmhub::testing::FreePort(), http = qmhub::testing::FreePort(), nats = qmhub::testing::FreePort();
  const std::string out = dir / "out.log", err = dir / "err.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The default storage path is relative, so this puts the server's data directory inside the
    // temporary one, where id_dir later finds it.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // putenv keeps the pointer it is given and doesn't copy the text, so each string needs memory
    // that outlives the loop; exec then replaces the whole process image.
    for (const auto& kv : portEnv(grpc, http, nats)) ::putenv(::strdup(kv.c_str()));
    ::execl(QMHUB_SERVER_BINARY, "qmhub-server", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed ASSERT returns from the test early, and this destructor then kills and collects the
  // server. The test for pid > 0 matters twice: a failed fork gives -1, and kill with -1 would
  // signal every process it may reach.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};
  ASSERT_TRUE(Eventually([&] { return record(out, "grpc TLS enabled").has_value(); },
                         std::chrono::seconds(60)))
      << ReadFile(out).value_or("") << ReadFile(err).value_or("");
  // The log line alone isn't taken as proof that the port answers, so a real handshake is polled
  // before anything else is checked.
  ASSERT_TRUE(Eventually([&] { return handshake(grpc).ok; }));
  // The listener's line names the version and mode by their numbers.
  auto listener = record(out, "grpc TLS enabled");
  // 0x0304 is the number TLS 1.3 has on the wire; the record checked further down spells the same
  // version as text.
  EXPECT_EQ((*listener)["min_version"], 0x0304);
  EXPECT_EQ((*listener)["client_auth"], 3);  // verify if given

  // The CA directory and its four files.
  const std::string id_dir = dir / "data/identity";
  struct stat st {};
  ASSERT_EQ(::stat(id_dir.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: full access for the
  // owner, none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"root-cert.pem", "root-key.pem", "signing-cert.pem", "signing-key.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(id_dir + "/" + f)) << f;
  }
  // directory_iterator skips the dot entries, so a count of four, with the four names found above,
  // means that nothing else was written there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(id_dir),
                          std::filesystem::directory_iterator()),
            4);

  auto started = record(out, "identity provider started");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["trust_domain"], "qmhub.local");
  EXPECT_EQ((*started)["storage_path"], "./data/identity");
  EXPECT_EQ((*started)["key_type"], "ecdsa-p256");
  EXPECT_EQ((*started)["tokens_in_memory"], false);
  auto built = record(out, "identity-sourced TLS config built");
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["role"], "control-plane");
  EXPECT_EQ((*built)["min_version"], "TLS 1.3");
  EXPECT_EQ((*built)["client_auth"], "verify-if-given (mTLS + API-key fallback)");

  // TLS 1.2 is refused; TLS 1.3 shows [leaf, signing CA].
  EXPECT_FALSE(handshake(grpc, TLS1_2_VERSION).ok);
  Handshake h = handshake(grpc);
  ASSERT_TRUE(h.ok);
  // The root is not sent. A client has to hold it already, which is why rpc below passes
  // root-cert.pem as its CA file.
  ASSERT_EQ(h.chain.size(), 2u);
  EXPECT_EQ(h.chain[0].URIs(), std::vector<std::string>{"spiffe://qmhub.local/server/control-plane"});
  EXPECT_EQ(h.chain[0].DNSNames(), std::vector<std::string>{"localhost"});
  EXPECT_EQ(h.chain[0].IPAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  auto signing = identity::Certificate::FromPEM(*ReadFile(id_dir + "/signing-cert.pem"));
  ASSERT_TRUE(signing);
  EXPECT_TRUE(h.chain[1].Equal(*signing));

  // A client without a certificate authenticates with the API key.
  std::string key;
  {
    std::istringstream lines(ReadFile(err).value_or(""));
    std::string line;
    // Set by the heading line, so the key is taken from the line after it without its leading
    // spaces: a heading followed by "  abc" gives "abc".
    bool next = false;
    while (std::getline(lines, line)) {
      if (next) {
        key = line.substr(line.find_first_not_of(' '));
        break;
      }
      next = line.find("Development API key") != std::string::npos;
    }
  }
  ASSERT_FALSE(key.empty());
  // The extra arguments go in before the method path, which stays last. Output and run errors both
  // come back as text, so the callers search one string.
  auto rpc = [&](std::vector<std::string> extra) {
    RunOptions ro;
    ro.program = QMHUB_RPC_BINARY;
    ro.args = {"--addr", "127.0.0.1:" + std::to_string(grpc), "--ca-file",
               id_dir + "/root-cert.pem"};
    ro.args.insert(ro.args.end(), extra.begin(), extra.end());
    ro.args.push_back("/quillmar.hub.v1.ControlPlaneService/ListAgents");
    ro.timeout = 60 * kSecond;
    auto r = qmhub::Run(Context::Background(), ro);
    return r ? r->stdout_data : r.error().message();
  };
  // Looks for OK on a line of its own, so the same letters inside the response can't match.
  std::string with_key = rpc({"-H", "authorization=Bearer " + key});
  EXPECT_NE(with_key.find("\nOK\n"), std::string::npos) << with_key;
  // The handshake needs no client certificate, so this call gets through TLS and is turned away
  // with an RPC status, not a connection error.
  std::string without = rpc({});
  EXPECT_NE(without.find("UNAUTHENTICATED"), std::string::npos) << without;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has been collected and its pid may be reused, so Reap must not signal it any more.
  reap.pid = -1;
  // A server killed by the signal itself fails WIFEXITED; it has to handle SIGTERM and exit with
  // 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err).value_or("");
}

TEST(IdentityServingTest, RefusedTLSSettingsExitWithTheirTexts) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"certificate and key files",
       {"QMHUB_SERVER_TLS_CERTFILE=/nonexistent/server.pem",
        "QMHUB_SERVER_TLS_KEYFILE=/nonexistent/server.key"},
       "error: identity tls config: identity tls: file-sourced TLS (CertFile + KeyFile) is not "
       "yet wired; leave both empty to derive from the identity provider\n"},
      {"identity off, TLS on",
       {"QMHUB_IDENTITY_ENABLED=false"},
       "error: identity tls config: identity tls: cfg.Server.TLS.Enabled requires either "
       "CertFile/KeyFile OR cfg.Identity.Enabled=true\n"},
  };
  for (const auto& tc : cases) {
    // A fresh directory for each case, so that no files from the one before affect the start.
    TempDir dir;
    RunOptions ro;
    ro.program = QMHUB_SERVER_BINARY;
    ro.dir = dir.path();
    ro.extra_env = portEnv(qmhub::testing::FreePort(), qmhub::testing::FreePort(), qmhub::testing::FreePort());
    ro.extra_env.insert(ro.extra_env.end(), tc.env.begin(), tc.env.end());
    ro.timeout = 120 * kSecond;
    auto r = qmhub::Run(Context::Background(), ro);
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r->exit_code, 1) << tc.name;
    const std::string& e = r->stderr_data;
    // Must come before the substr: with a shorter stderr the unsigned subtraction would wrap round
    // to a huge offset.
    ASSERT_GE(e.size(), tc.want.size()) << tc.name << ": " << e;
    // Only the end is compared, since other output may come before the error; the text must be the
    // last thing written.
    EXPECT_EQ(e.substr(e.size() - tc.want.size()), tc.want) << tc.name << ": " << e;
  }
}

// ---- a listener over the live material, in-process ----

class LiveTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = startIdentityProvider(Context::Background(), nullptr, logging::Logger::Discard(),
                                   testing::TestIdentityConfig(dir_ / "identity"));
    ASSERT_TRUE(p) << p.error().message();
    provider_ = std::move(*p);
  }
  void TearDown() override {
    // The order is server, then TLS configurations, then provider, so each part stops before the
    // one it draws on. server_ is null in a test that never got as far as serve.
    if (server_) server_->Stop(std::chrono::seconds(5));
    for (auto& c : cancels_) c();
    (void)provider_->Stop(Context::Background());
  }

  // Serves tls (and the coordination service) on a fresh loopback port.
  int serve(grpcserver::TLSOptions tls) {
    int port = 0;
    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    // The socket is opened here and handed over, so the port is known before the server starts.
    so.listener_fds = {listenLoopback(&port)};
    so.tls = std::move(tls);
    so.logger = logging::Logger::Discard();
    // Records for each call whether the peer's certificate was verified, then passes the call on
    // unchanged. It captures the fixture, which outlives the server because TearDown stops it.
    so.interceptors.push_back([this](const Context& ctx, grpcserver::Call& call,
                                     const grpcserver::Next& next) {
      verified_ = call.PeerInfo().cert_verified;
      return next(ctx);
    });
    auto made = grpcserver::Server::New(std::move(so));
    EXPECT_TRUE(made) << made.error().message();
    server_ = std::move(*made);
    // The stub service answers kUnimplemented, so a caller that sees this code knows its call
    // passed TLS and reached the service.
    EXPECT_TRUE(grpcserver::RegisterCoordinationServiceServer(
        *server_, std::make_shared<grpcserver::UnimplementedCoordinationServiceServer>()));
    EXPECT_TRUE(server_->Start());
    return port;
  }

  // Takes the options by value so that it can set the logger, and keeps Cancel for TearDown, which
  // leaves the returned configuration live for the whole test.
  std::shared_ptr<identity::ServerTLSConfig> serverConfig(identity::ServerTLSOptions o) {
    o.Logger = logging::Logger::Discard();
    auto b = identity::BuildServerTLSConfig(Context::Background(), provider_,
                                            identity::ServerTLSRole::kControlPlane, &o);
    EXPECT_TRUE(b) << b.error().message();
    cancels_.push_back(b->Cancel);
    return b->Config;
  }

  TempDir dir_;
  std::shared_ptr<identity::EmbeddedProvider> provider_;
  std::unique_ptr<grpcserver::Server> server_;
  std::vector<identity::TLSCancelFunc> cancels_;
  // Atomic because the interceptor writes it while serving a call and the test body reads it.
  std::atomic<bool> verified_{false};
};

TEST_F(LiveTLSTest, NewHandshakesPresentTheLeafOfTheRotatedSigningCA) {
  config::ServerConfig sc;
  sc.TLS.Enabled = true;
  auto tls = buildIdentityTLSConfig(Context::Background(), provider_, logging::Logger::Discard(), sc);
  ASSERT_TRUE(tls) << tls.error().message();
  cancels_.push_back(tls->Cancel);
  // This one listener serves the whole test, so the new chain has to show without a restart.
  int port = serve(GRPCTLSOptions(tls->Config));
  Handshake before = handshake(port);
  ASSERT_TRUE(before.ok);
  ASSERT_EQ(before.chain.size(), 2u);

  ASSERT_TRUE(provider_->RotateSigningCA(Context::Background()));
  const identity::Certificate signing = provider_->Manager()->SigningCA().Cert;
  // If the rotated CA equalled the old one, the poll below would succeed on the old chain and
  // prove nothing.
  ASSERT_FALSE(signing.Equal(before.chain[1]));
  Handshake after;
  // The new leaf need not be in place when RotateSigningCA returns, so handshakes are repeated
  // until the second certificate is the new CA.
  ASSERT_TRUE(Eventually([&] {
    after = handshake(port);
    return after.ok && after.chain.size() == 2 && after.chain[1].Equal(signing);
  }));
  EXPECT_EQ(after.chain[0].IssuerCommonName(), signing.SubjectCommonName());
  EXPECT_FALSE(after.chain[0].Equal(before.chain[0]));
}

TEST_F(LiveTLSTest, AShortLivedServedLeafIsRenewedBeforeItExpires) {
  identity::ServerTLSOptions o;
  // Eight seconds is short enough for a renewal to fall well within the 60-second poll.
  o.ServerSVIDLifetime = 8 * kSecond;
  int port = serve(GRPCTLSOptions(serverConfig(o)));
  Handshake first = handshake(port);
  ASSERT_TRUE(first.ok);
  Handshake later;
  ASSERT_TRUE(Eventually(
      [&] {
        // Kept outside the lambda so that the last handshake can be checked after the poll; a
        // failed one just counts as not yet.
        later = handshake(port);
        return later.ok && !later.chain.empty() && !later.chain[0].Equal(first.chain[0]);
      },
      std::chrono::seconds(60)));
  // Issued while the first leaf was still valid.
  EXPECT_TRUE(later.chain[0].NotBefore().Before(first.chain[0].NotAfter()));
}

TEST_F(LiveTLSTest, ServerToServerChannelChecksBothSides) {
  identity::ClientTLSOptions co;
  co.Logger = logging::Logger::Discard();
  auto client = identity::BuildClientTLSConfig(Context::Background(), provider_, &co);
  ASSERT_TRUE(client) << client.error().message();
  cancels_.push_back(client->Cancel);

  // Opens a new connection for each call, so each one makes its own handshake with whichever
  // server is on that port. The 20-second limit keeps a refused handshake from stalling the test.
  auto call = [&](int port) {
    auto conn = grpcserver::DialMutualTLS("127.0.0.1:" + std::to_string(port),
                                          CoordinationClientTLS(client->Config));
    EXPECT_TRUE(conn) << conn.error().message();
    auto c = grpcserver::NewCoordinationServiceClient(*conn);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto r = c->NodeHeartbeat(ctx, {});
    cancel();
    // Success becomes a default RpcStatus, so both outcomes have one type and the checks below can
    // compare codes.
    return r ? grpcserver::RpcStatus() : r.error();
  };

  // A control-plane peer that verifies client certificates when given: the
  // call reaches the service, and the client's certificate counts as verified.
  {
    identity::ServerTLSOptions o;
    int port = serve(GRPCTLSOptions(serverConfig(o)));
    grpcserver::RpcStatus st = call(port);
    EXPECT_EQ(st.code(), grpcserver::Code::kUnimplemented) << st.message();
    EXPECT_TRUE(verified_.load());
    // The first server is stopped and dropped before serve puts another in server_.
    server_->Stop(std::chrono::seconds(5));
    server_.reset();
  }
  // A peer presenting an agent identity is refused by the client.
  {
    // The same provider issues this certificate, so the peer differs from a proper one in its
    // identity, not in its issuer.
    auto agent = provider_->IssueX509SVID(
        Context::Background(), {.ID = *identity::ParseSPIFFEID("spiffe://example.org/agent/a1")});
    ASSERT_TRUE(agent);
    grpcserver::TLSOptions t;
    // Joins the whole chain into one PEM text, in the order Chain() gives. This server gets fixed
    // material, not a live configuration.
    for (const auto& c : agent->Chain()) t.cert_chain_pem += c.PEM();
    t.private_key_pem = *agent->PrivateKey().MarshalPKCS8PEM();
    t.min_version = grpcserver::TLSOptions::Version::kTLS13;
    int port = serve(t);
    grpcserver::RpcStatus st = call(port);
    // The channel never comes up, so the code is kUnavailable; a client that accepted the agent
    // would get kUnimplemented from the stub, as above.
    EXPECT_EQ(st.code(), grpcserver::Code::kUnavailable) << st.message();
  }
}

}  // namespace
}  // namespace qmhub::app
