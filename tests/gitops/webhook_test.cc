// The receiver driven over HTTP on a loopback port, and the provider
// payload readers on their own.
// Case tables leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gitops/webhook.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include "kit/encoding.h"
#include "kit/json.h"
#include "security/command.h"

namespace qmhub::gitops {
namespace {

// Drives the webhook receiver with raw HTTP requests over loopback sockets, then checks its parts
// without a network. In the socket tests request() builds the bytes, roundTrip() sends them and
// splits the answer, and Fixture supplies a running receiver whose log lines and published events
// stay in memory for checking. A request passes provider detection, authentication, payload
// parsing and publishing, and the tests stop it at each stage by its status code. Later tests call
// the authenticators, the registry, the payload handlers and the event mapping directly.
struct Reply {
  // Stays 0 when the connection fails or no complete header block arrives, which the stop test
  // uses to recognise a closed port.
  int status = 0;
  std::string head;
  std::string body;
};

// One request over a fresh connection; the whole answer up to the close.
Reply roundTrip(int port, const std::string& raw) {
  Reply out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return out;
  }
  size_t off = 0;
  // send may take only part of the buffer, so the loop continues from the first unsent byte.
  // MSG_NOSIGNAL turns a peer that closed early into an error return instead of a SIGPIPE that
  // would end the test process. After such an error the answer is still read, since a receiver may
  // reply before taking the whole body.
  while (off < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string all;
  char buf[8192];
  // Reads until the peer closes, without looking at Content-Length. A connection kept open by the
  // receiver would therefore block here, which is why request() asks for a close.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t sep = all.find("\r\n\r\n");
  // In "HTTP/1.1 202" the code takes positions 9 to 11, so at least 12 bytes are needed before the
  // substr below.
  if (all.size() < 12 || sep == std::string::npos) return out;
  out.status = std::stoi(all.substr(9, 3));
  out.head = all.substr(0, sep);
  out.body = all.substr(sep + 4);
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Content-Length is computed from the body and written last, so callers must not pass it in
// headers. A test that needs chunked framing has to write its request by hand.
std::string request(std::string_view method, std::string_view path, const HeaderList& headers,
                    std::string_view body) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n";
  r += "Connection: close\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

class FakeEmitter : public EventEmitter {
 public:
  // Stores the event before looking at fail, so a refused publish still shows up in got.
  Status Publish(const Context&, const events::Event& ev) override {
    std::lock_guard lk(mu);
    got.push_back(ev);
    if (fail) return Unexpected(Error("bus down"));
    return Ok();
  }
  std::mutex mu;
  std::vector<events::Event> got;
  bool fail = false;
};

// The digest as `openssl dgst -sha256 -hmac <key>` prints it.
std::string opensslHMAC(const std::string& key, const std::string& body) {
  // mkstemp rewrites the X characters in place, so the template must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/gitops-hmac-XXXXXX";
  int fd = ::mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  // The key stands between single quotes in a shell command, so it must not contain a single quote
  // itself. With -r the output starts with the digest followed by a space, which is where the
  // result is cut.
  std::string cmd = "openssl dgst -sha256 -hmac '" + key + "' -r " + tmpl;
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[256] = {0};
  std::string out;
  if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) out = line;
  if (p != nullptr) ::pclose(p);
  ::unlink(tmpl);
  // If openssl could not be run, the result is an empty string, and the caller's check for 64
  // digits reports it.
  return out.substr(0, out.find(' '));
}

// The arguments are positional: method, secret, header, prefix, scheme. An empty header leaves the
// choice to the provider's default, such as X-Hub-Signature-256 for GitHub.
AuthSpec Spec(std::string method, std::string secret = "", std::string header = "",
              std::string prefix = "", bool scheme = false) {
  AuthSpec a;
  a.Method = std::move(method);
  a.Secret = std::move(secret);
  a.SignatureHeader = std::move(header);
  a.HeaderPrefix = std::move(prefix);
  a.RequireScheme = scheme;
  return a;
}
using Specs = std::map<Provider, AuthSpec>;

// Owns a started receiver together with the log and emitter it writes to. The receiver is declared
// after both, so it is destroyed before the fixture drops its own references to them.
struct Fixture {
  std::shared_ptr<logging::MemoryWriter> logs = std::make_shared<logging::MemoryWriter>();
  std::shared_ptr<FakeEmitter> emitter = std::make_shared<FakeEmitter>();
  std::unique_ptr<Receiver> rx;
  int port = 0;

  explicit Fixture(std::map<Provider, AuthSpec> specs, int64_t max_body = 0,
                   bool with_emitter = true) {
    auto auths = BuildAuthenticators(specs);
    // EXPECT is used in this constructor because the ASSERT macros return from the function, which
    // a constructor does not allow.
    EXPECT_TRUE(auths) << auths.error().message();
    ReceiverConfig cfg;
    // Port 0 lets the system pick a free port, so several fixtures can run side by side. The
    // chosen number is read back from Addr() once Start has bound the socket.
    cfg.Addr = "127.0.0.1:0";
    // Zero does not mean an empty limit: fixtures built with the default still accept the 80-byte
    // push body.
    cfg.MaxBodyBytes = max_body;
    cfg.Authenticators = *auths;
    if (with_emitter) cfg.Emitter = emitter;
    // The json format matters because records() searches for the literal "msg" field, and the
    // debug level keeps low-level lines available to it.
    auto lg = logging::New("debug", "json", logs);
    auto r = Receiver::New(cfg, NewDefaultRegistry(), *lg);
    EXPECT_TRUE(r);
    rx = std::move(*r);
    auto st = rx->Start(Context::Background());
    EXPECT_TRUE(st) << st.error().message();
    port = std::stoi(rx->Addr().substr(rx->Addr().rfind(':') + 1));
  }
  Reply post(const HeaderList& headers, std::string_view body,
             std::string_view path = "/webhooks") {
    return roundTrip(port, request("POST", path, headers, body));
  }
  // Log lines (JSON) whose message is msg.
  std::vector<std::string> records(std::string_view msg) const {
    std::vector<std::string> out;
    for (auto& l : logs->Lines()) {
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// A push body that yields a complete event: application acme/web, revision abc123. It is 80 bytes
// long, which the body limit test relies on when padding.
const std::string kPush =
    R"({"ref":"refs/heads/main","after":"abc123","repository":{"full_name":"acme/web"}})";

TEST(WebhookReceiverTest, RoutingAndProviderDetection) {
  Fixture f(Specs{{kProviderGitHub, Spec("none")}});
  // A missing provider header, an empty one and two at once give the same 400 answer. Each leaves
  // one log line, hence the 3 below.
  struct Case {
    std::string name;
    HeaderList headers;
  } cases[] = {
      {"no provider header", {}},
      {"empty github header", {{"X-GitHub-Event", ""}}},
      {"two providers", {{"X-GitHub-Event", "push"}, {"X-Gitlab-Event", "Push Hook"}}},
  };
  for (const auto& c : cases) {
    Reply r = f.post(c.headers, kPush);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "provider detection failed\n") << c.name;
  }
  EXPECT_EQ(f.records("gitops webhook provider-detect failed").size(), 3u);

  // The method is checked on the webhook path and the answer names POST as allowed, while an
  // unknown path gives 404 even with a valid header and body.
  Reply get = roundTrip(f.port, request("GET", "/webhooks", {{"X-GitHub-Event", "push"}}, ""));
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(get.head.find("Allow: POST"), std::string::npos) << get.head;
  Reply other = f.post({{"X-GitHub-Event", "push"}}, kPush, "/other");
  EXPECT_EQ(other.status, 404);
  EXPECT_TRUE(f.emitter->got.empty());
}

TEST(WebhookReceiverTest, BracesInThePathAreLiteral) {
  ReceiverConfig cfg;
  cfg.Addr = "127.0.0.1:0";
  // The braces look like a route parameter but must match only themselves. /hooks/7 therefore
  // gives 404, while %7B and %7D decode to the braces and reach the handler.
  cfg.Path = "/hooks/{id}";
  cfg.Authenticators = *BuildAuthenticators(Specs{{kProviderGitHub, Spec("none")}});
  auto rx = Receiver::New(cfg, NewDefaultRegistry(), logging::Logger::Discard());
  ASSERT_TRUE(rx);
  ASSERT_TRUE((*rx)->Start(Context::Background()));
  int port = std::stoi((*rx)->Addr().substr((*rx)->Addr().rfind(':') + 1));
  EXPECT_EQ(
      roundTrip(port, request("POST", "/hooks/7", {{"X-GitHub-Event", "push"}}, kPush)).status,
      404);
  EXPECT_EQ(roundTrip(port, request("POST", "/hooks/%7Bid%7D", {{"X-GitHub-Event", "push"}}, kPush))
                .status,
            202);
}

TEST(WebhookReceiverTest, BodyLimit) {
  const int64_t limit = 128;
  Fixture f(Specs{{kProviderGitHub, Spec("none")}}, limit);
  // Pads the 80-byte push with 48 spaces to exactly 128 bytes. Trailing whitespace is still valid
  // JSON, so the body passes and shows that the limit is inclusive.
  std::string exact = kPush + std::string(limit - kPush.size(), ' ');
  ASSERT_EQ(exact.size(), static_cast<size_t>(limit));
  EXPECT_EQ(f.post({{"X-GitHub-Event", "push"}}, exact).status, 202);

  std::string over = exact + " ";
  Reply r = f.post({{"X-GitHub-Event", "push"}}, over);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large\n");
  EXPECT_NE(r.head.find("text/plain"), std::string::npos) << r.head;

  // Chunked framing announces no total length, so the limit has to be applied while the body is
  // being read rather than from a header.
  std::string chunked =
      "POST /webhooks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "X-GitHub-Event: push\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Splits the 129 bytes into chunks of 40, 40, 40 and 9, whose sizes are written in hex as 28,
  // 28, 28 and 9.
  for (size_t i = 0; i < over.size(); i += 40) {
    std::string piece = over.substr(i, 40);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  Reply rc = roundTrip(f.port, chunked);
  EXPECT_EQ(rc.status, 413);
  EXPECT_EQ(rc.body, "request body too large\n");
  // The refusal of an oversized body leaves no record.
  EXPECT_TRUE(f.records("gitops webhook body read failed").empty());
  // Only the body of exactly 128 bytes produced an event; both oversized ones were refused before
  // publishing.
  EXPECT_EQ(f.emitter->got.size(), 1u);

  // A broken chunked body is a read failure, with one record.
  Reply broken = roundTrip(f.port,
                           "POST /webhooks HTTP/1.1\r\nHost: x\r\nX-GitHub-Event: push\r\n"
                           "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "failed to read request body\n");
  auto recs = f.records("gitops webhook body read failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find("\"provider\":\"github\""), std::string::npos) << recs[0];
}

TEST(WebhookReceiverTest, Authentication) {
  // The expected signature comes from the openssl tool, so the receiver's HMAC is compared with an
  // independent implementation.
  std::string sig = opensslHMAC("s", kPush);
  ASSERT_EQ(sig.size(), 64u);
  std::string upper = sig;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The HMAC rows show that the sha256= prefix may be left out and that hex case does not matter,
  // but a digest one digit short fails. With RequireScheme the header must read "Bearer x" in that
  // exact case. Without it the whole value is compared with the secret, so "Bearer x" is refused.
  struct Case {
    std::string name;
    AuthSpec spec;
    HeaderList headers;
    int want;
  } cases[] = {
      {"hmac with prefix", Spec("hmac", "s"), {{"X-Hub-Signature-256", "sha256=" + sig}}, 202},
      {"hmac bare upper case", Spec("hmac", "s"), {{"X-Hub-Signature-256", upper}}, 202},
      {"hmac 63 digits",
       Spec("hmac", "s"),
       {{"X-Hub-Signature-256", "sha256=" + sig.substr(1)}},
       401},
      {"hmac wrong key", Spec("hmac", "t"), {{"X-Hub-Signature-256", "sha256=" + sig}}, 401},
      {"hmac missing", Spec("hmac", "s"), {}, 401},
      {"hmac own header", Spec("hmac", "s", "X-Sig", "v1="), {{"X-Sig", "v1=" + sig}}, 202},
      {"none", Spec("none"), {}, 202},
      {"bearer scheme lower case",
       Spec("bearer", "x", "X-Token", "", true),
       {{"X-Token", "bearer x"}},
       401},
      {"bearer scheme", Spec("bearer", "x", "X-Token", "", true), {{"X-Token", "Bearer x"}}, 202},
      {"bearer bare", Spec("bearer", "x"), {{"X-Hub-Signature-256", "x"}}, 202},
      {"bearer bare with scheme", Spec("bearer", "x"), {{"X-Hub-Signature-256", "Bearer x"}}, 401},
  };
  for (const auto& c : cases) {
    AuthSpec spec = c.spec;
    // Each case gets its own receiver and log, so exactly one failure record can be expected
    // below.
    Fixture f(Specs{{kProviderGitHub, spec}});
    HeaderList h = c.headers;
    // Added to every case so that provider detection succeeds; without it the answer would be 400
    // before authentication is tried.
    h.emplace_back("X-GitHub-Event", "push");
    Reply r = f.post(h, kPush);
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(r.body, "unauthorized\n") << c.name;
      auto recs = f.records("gitops webhook authentication failed");
      ASSERT_EQ(recs.size(), 1u) << c.name;
      EXPECT_NE(recs[0].find("\"method\":\"" + spec.Method + "\""), std::string::npos) << recs[0];
      EXPECT_EQ(recs[0].find(spec.Secret + "\""), std::string::npos) << recs[0];
    }
  }
  // A provider without a source entry is refused.
  Fixture f(Specs{{kProviderGitLab, Spec("none")}});
  Reply r = f.post({{"X-GitHub-Event", "push"}}, kPush);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "unauthorized\n");
}

TEST(WebhookReceiverTest, EventsReachTheEmitter) {
  Fixture f(Specs{{kProviderGitHub, Spec("none")},
                  {kProviderArgoCD, Spec("none")},
                  {kProviderGitLab, Spec("none")}});
  ASSERT_EQ(f.post({{"X-GitHub-Event", "push"}, {"X-GitHub-Delivery", "d1"}}, kPush).status, 202);
  ASSERT_EQ(
      f.post({{"X-Argo-CD-Webhook", "1"}},
             R"({"app":{"metadata":{"name":"web"},"status":{"sync":{"status":"OutOfSync"}}}})")
          .status,
      202);
  ASSERT_EQ(f.post({{"X-GitHub-Event", "deployment_status"}},
                   R"({"repository":{"full_name":"a/b"},"deployment_status":{"state":"Error!"}})")
                .status,
            202);
  ASSERT_EQ(
      f.post(
           {{"X-Gitlab-Event", "Pipeline Hook"}},
           R"({"object_kind":"Pipeline","checkout_sha":"c1","project":{"path_with_namespace":"g/p"}})")
          .status,
      202);
  // Stops the test before the indexed reads below if an event is missing. Events stand in the
  // order the requests were sent.
  ASSERT_EQ(f.emitter->got.size(), 4u);

  const events::Event& push = f.emitter->got[0];
  EXPECT_EQ(push.Type.String(), "gitops.github.push");
  EXPECT_EQ(push.Source, "gitops-webhook");
  EXPECT_EQ(push.Severity, events::kSeverityInfo);
  EXPECT_EQ(push.CorrelationID, "d1");
  // Tags leave out empty values while Data keeps them: the push has no namespace, so the key is
  // absent here but present as an empty string in Data.
  events::Tags want_tags{{"provider", "github"},
                         {"application", "acme/web"},
                         {"revision", "abc123"},
                         {"status", "push"},
                         {"webhook_id", "d1"}};
  EXPECT_EQ(push.Tags, want_tags);
  events::Data want_data{{"provider", Dynamic("github")},
                         {"application", Dynamic("acme/web")},
                         {"namespace", Dynamic("")},
                         {"revision", Dynamic("abc123")},
                         {"status", Dynamic("push")}};
  EXPECT_EQ(push.Data, want_data);
  EXPECT_TRUE(push.Subject.empty());

  // OutOfSync becomes the subtype out_of_sync with a warning, while the status tag is merely
  // lower-cased to outofsync. No delivery id was sent, so the correlation id and the webhook_id
  // tag are missing.
  const events::Event& argo = f.emitter->got[1];
  EXPECT_EQ(argo.Type.String(), "gitops.argocd.out_of_sync");
  EXPECT_EQ(argo.Severity, events::kSeverityWarn);
  EXPECT_TRUE(argo.CorrelationID.empty());
  EXPECT_EQ(
      argo.Tags,
      (events::Tags{{"provider", "argocd"}, {"application", "web"}, {"status", "outofsync"}}));

  // A state without a mapping of its own becomes the subtype after cleaning: "Error!" is
  // lower-cased and its last character replaced by an underscore.
  EXPECT_EQ(f.emitter->got[2].Type.String(), "gitops.github.error_");
  // The kind is "Pipeline" with a capital, which is not treated as a pipeline event. The kind
  // itself then serves as the status and is lower-cased. The payload table shows that lower-case
  // "pipeline" without attributes gives unknown instead.
  EXPECT_EQ(f.emitter->got[3].Type.String(), "gitops.gitlab.pipeline");
  EXPECT_EQ(f.records("gitops webhook accepted").size(), 4u);
}

TEST(WebhookReceiverTest, RefusedBodiesAnswer422) {
  Fixture f(Specs{{kProviderGitHub, Spec("none")}});
  // The ping is a known event, but its body names no repository. The client gets a general
  // message, and the log carries the exact reason.
  Reply ping = f.post({{"X-GitHub-Event", "ping"}}, R"({"zen":"hi"})");
  EXPECT_EQ(ping.status, 422);
  EXPECT_EQ(ping.body, "failed to process webhook\n");
  auto recs = f.records("gitops webhook parse failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find("github: payload missing repository.full_name"), std::string::npos);

  // An array, two objects in a row and plain text are each refused. Together with the ping that
  // makes the 4 parse failures counted below.
  for (std::string body : {std::string("[1,2]"), kPush + kPush, std::string("not json")}) {
    EXPECT_EQ(f.post({{"X-GitHub-Event", "push"}}, body).status, 422) << body;
  }
  EXPECT_EQ(f.records("gitops webhook parse failed").size(), 4u);
  EXPECT_TRUE(f.emitter->got.empty());
}

TEST(WebhookReceiverTest, PublishFailureAnswers503AndNoEmitterStillAccepts) {
  {
    Fixture f(Specs{{kProviderGitHub, Spec("none")}});
    // The emitter's error changes the answer to 503, so the sender learns that the event did not
    // get through. Its text goes to the log and not into the reply.
    f.emitter->fail = true;
    Reply r = f.post({{"X-GitHub-Event", "push"}}, kPush);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "event not published\n");
    auto recs = f.records("gitops webhook event publish failed");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].find("\"type\":\"gitops.github.push\""), std::string::npos) << recs[0];
    EXPECT_NE(recs[0].find("bus down"), std::string::npos) << recs[0];
  }
  {
    // Here cfg.Emitter stays null. A receiver without an emitter still answers 202 and does not
    // count the absence as a publish failure.
    Fixture f(Specs{{kProviderGitHub, Spec("none")}}, 0, /*with_emitter=*/false);
    EXPECT_EQ(f.post({{"X-GitHub-Event", "push"}}, kPush).status, 202);
    EXPECT_TRUE(f.emitter->got.empty());
    EXPECT_TRUE(f.records("gitops webhook event publish failed").empty());
  }
}

TEST(WebhookReceiverTest, StartAndStopTakeEffectOnce) {
  Fixture f(Specs{{kProviderGitHub, Spec("none")}});
  std::string addr = f.rx->Addr();
  // A second Start succeeds without binding again: the address is unchanged and the listening line
  // appears once.
  EXPECT_TRUE(f.rx->Start(Context::Background()));
  EXPECT_EQ(f.rx->Addr(), addr);
  EXPECT_EQ(f.records("gitops webhook receiver listening").size(), 1u);
  EXPECT_TRUE(f.rx->Stop(Context::Background()));
  EXPECT_TRUE(f.rx->Stop(Context::Background()));
  // After Stop the port no longer answers, and roundTrip reports that as status 0.
  EXPECT_EQ(roundTrip(f.port, request("POST", "/webhooks", {}, "")).status, 0);

  // A taken port: Start fails with the listen error, and keeps failing.
  Fixture busy(Specs{{kProviderGitHub, Spec("none")}});
  ReceiverConfig cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(busy.port);
  auto rx = Receiver::New(cfg, NewDefaultRegistry(), logging::Logger::Discard());
  ASSERT_TRUE(rx);
  auto st = (*rx)->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("listen tcp4 127.0.0.1:"), std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos);
  // Start remembers its first outcome, so a failed receiver returns the same error again. Trying
  // once more needs a new receiver.
  auto again = (*rx)->Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), st.error().message());
  // Nothing was bound, so Addr() still gives the configured address. Stop succeeds all the same.
  EXPECT_EQ((*rx)->Addr(), cfg.Addr);
  EXPECT_TRUE((*rx)->Stop(Context::Background()));
}

TEST(WebhookReceiverTest, EmptyHostListensOnBothFamilies) {
  ReceiverConfig cfg;
  // An empty host means no particular address, so the same port must be reachable over IPv4 and
  // IPv6.
  cfg.Addr = ":0";
  cfg.Authenticators = *BuildAuthenticators(Specs{{kProviderGitHub, Spec("none")}});
  auto rx = Receiver::New(cfg, NewDefaultRegistry(), logging::Logger::Discard());
  ASSERT_TRUE(rx);
  auto st = (*rx)->Start(Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  int port = std::stoi((*rx)->Addr().substr((*rx)->Addr().rfind(':') + 1));
  EXPECT_EQ(
      roundTrip(port, request("POST", "/webhooks", {{"X-GitHub-Event", "push"}}, kPush)).status,
      202);
  // And over IPv6 loopback.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  sa.sin6_addr = in6addr_loopback;
  // A successful connect is proof enough that the port listens, so no request is sent. On a
  // refusal the test is skipped, after the IPv4 half has already been checked.
  bool v6 = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(v6);
}

TEST(BuildAuthenticatorsTest, MethodsAndDefaults) {
  // Method names are case-sensitive, so "HMAC" is unknown although "hmac" works. The error names
  // the source and the accepted words, which helps to find the wrong configuration entry.
  auto bad = BuildAuthenticators(Specs{{kProviderGitHub, Spec("HMAC", "s")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      "gitops/webhook: source \"github\": unknown auth method \"HMAC\" (want none|hmac|bearer)");
  auto empty = BuildAuthenticators(Specs{{kProviderFlux, Spec("hmac", "")}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "gitops/webhook: source \"flux\": hmac requires a non-empty secret");
  auto nob = BuildAuthenticators(Specs{{kProviderFlux, Spec("bearer", "")}});
  ASSERT_FALSE(nob);
  EXPECT_EQ(nob.error().message(),
            "gitops/webhook: source \"flux\": bearer requires a non-empty secret");

  // Default headers per provider: gitlab without a prefix, argocd with one.
  auto auths = BuildAuthenticators(
      Specs{{kProviderGitLab, Spec("hmac", "k")}, {kProviderArgoCD, Spec("hmac", "k")}});
  ASSERT_TRUE(auths);
  ASSERT_EQ(auths->size(), 2u);
  security::HmacSha256 mac("k");
  auto d = mac.Sum("{}");
  // Sum returns raw bytes, while the headers carry hex text, so the digest is viewed as characters
  // and encoded first.
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  http::Request gl;
  gl.headers.Set("X-Gitlab-Token", hex);
  EXPECT_TRUE(auths->at(kProviderGitLab)->Authenticate(gl, "{}"));
  http::Request argo;
  argo.headers.Set("X-Signature", "sha256=" + hex);
  EXPECT_TRUE(auths->at(kProviderArgoCD)->Authenticate(argo, "{}"));
  // The signature covers the exact body bytes. "{ }" is the same JSON value as "{}" but has
  // another digest, so it is refused.
  EXPECT_TRUE(
      Is(auths->at(kProviderArgoCD)->Authenticate(argo, "{ }").error(), kErrUnauthenticated));
}

TEST(RegistryTest, RegisterRefusesBadHandlers) {
  Registry r;
  EXPECT_EQ(r.Register(nullptr).error().message(), "gitops/webhook: nil handler");
  // Reports "GitHub" with capitals, which is not a valid provider name; the built-in ones are
  // lower case, such as github.
  struct Odd : Handler {
    std::string DetectHeader() const override { return "X-Odd"; }
    Result<Event> Parse(const http::Request&, std::string_view) const override { return Event{}; }
    Provider Type() const override { return "GitHub"; }
  };
  EXPECT_EQ(r.Register(std::make_shared<Odd>()).error().message(),
            "gitops/webhook: handler reports invalid provider \"GitHub\"");
  http::Request req;
  req.headers.Set("X-Flux-Event", "x");
  // The refused handlers left nothing behind, so detection finds no provider until RegisterAll
  // adds the built-in handlers. The same request is then recognised as flux.
  EXPECT_TRUE(Is(r.Detect(req).error(), kErrNoProvider));
  ASSERT_TRUE(RegisterAll(r));
  EXPECT_EQ(r.Detect(req)->String(), "flux");
}

// ---- payloads and mapping ----

struct MapCase {
  std::string name;
  std::shared_ptr<Handler> handler;
  HeaderList headers;
  std::string body;
  std::string type;  // empty: Parse fails
  // Rows that expect a parse failure pass {} here as a filler, since the loop never compares it
  // for them.
  events::Severity severity = events::kSeverityInfo;
  // Compared with the parsed event and with the Data of the mapped one, so it holds the
  // lower-cased text before any cleaning for the type name.
  std::string status;
  std::string revision;
  std::string error;  // when Parse fails
};

TEST(PayloadTest, HandlersAndMapping) {
  auto argo = std::make_shared<ArgoCDHandler>();
  auto flux = std::make_shared<FluxHandler>();
  auto gh = std::make_shared<GitHubHandler>();
  auto gl = std::make_shared<GitLabHandler>();
  // The rows fix which field wins. Flux takes reason and falls back to severity; a GitHub workflow
  // run takes conclusion and falls back to status when that is empty. Argo field names match in
  // any letter case. " Synced " maps to sync_succeeded although its spaces stay in the status.
  // Words without a mapping, such as timed_out, become the subtype at info severity.
  MapCase cases[] = {
      {"argo degraded",
       argo,
       {},
       R"({"app":{"metadata":{"name":"w"},"status":{"health":{"status":"Degraded"}}}})",
       "gitops.argocd.health_degraded",
       events::kSeverityError,
       "degraded"},
      {"argo unknown",
       argo,
       {},
       R"({"APP":{"Metadata":{"NAME":"w"},"status":{"sync":{"status":"Unknown","revision":"r9"}}}})",
       "gitops.argocd.unknown",
       events::kSeverityInfo,
       "unknown",
       "r9"},
      {"argo synced with spaces",
       argo,
       {},
       R"({"app":{"metadata":{"name":"w"},"status":{"sync":{"status":" Synced "}}}})",
       "gitops.argocd.sync_succeeded",
       events::kSeverityInfo,
       " synced "},
      {"argo null", argo, {}, "null", "", {}, "", "", "argocd: payload missing app.metadata.name"},
      {"argo wrong type",
       argo,
       {},
       R"({"app":{"metadata":{"name":5}}})",
       "",
       {},
       "",
       "",
       "argocd: decode payload: "},
      {"flux succeeded",
       flux,
       {},
       R"({"involvedObject":{"name":"k"},"reason":"ReconciliationSucceeded","metadata":{"revision":"m@1"}})",
       "gitops.flux.reconciliation_succeeded",
       events::kSeverityInfo,
       "reconciliationsucceeded",
       "m@1"},
      {"flux failed",
       flux,
       {},
       R"({"involvedObject":{"name":"k"},"reason":"HealthCheckFailed"})",
       "gitops.flux.reconciliation_failed",
       events::kSeverityError,
       "healthcheckfailed"},
      {"flux severity",
       flux,
       {},
       R"({"involvedObject":{"name":"k"},"severity":"info"})",
       "gitops.flux.info",
       events::kSeverityInfo,
       "info"},
      {"flux missing name",
       flux,
       {},
       R"({"involvedObject":{}})",
       "",
       {},
       "",
       "",
       "flux: payload missing involvedObject.name"},
      {"github ping",
       gh,
       {{"X-GitHub-Event", "ping"}},
       R"({"repository":{"full_name":"a/b"}})",
       "gitops.github.ping",
       events::kSeverityInfo,
       "ping",
       ""},
      {"github run completed",
       gh,
       {{"X-GitHub-Event", "workflow_run"}},
       R"({"repository":{"full_name":"a/b"},"workflow_run":{"status":"completed","conclusion":"","head_sha":"h1"}})",
       "gitops.github.completed",
       events::kSeverityInfo,
       "completed",
       "h1"},
      {"github run timed out",
       gh,
       {{"X-GitHub-Event", "workflow_run"}},
       R"({"repository":{"full_name":"a/b"},"workflow_run":{"status":"completed","conclusion":"timed_out"}})",
       "gitops.github.timed_out",
       events::kSeverityInfo,
       "timed_out"},
      {"github deployment failure",
       gh,
       {{"X-GitHub-Event", "deployment_status"}},
       R"({"repository":{"full_name":"a/b"},"deployment_status":{"state":"failure"},"deployment":{"sha":"d9","environment":"prod"}})",
       "gitops.github.failure",
       events::kSeverityError,
       "failure",
       "d9"},
      {"github null objects",
       gh,
       {{"X-GitHub-Event", "push"}},
       R"({"repository":{"full_name":"a/b"},"deployment_status":null,"workflow_run":null,"after":"a1"})",
       "gitops.github.push",
       events::kSeverityInfo,
       "push",
       "a1"},
      {"github no header", gh, {}, kPush, "", {}, "", "", "github: missing X-GitHub-Event header"},
      {"gitlab pipeline without attributes",
       gl,
       {},
       R"({"object_kind":"pipeline","project":{"path_with_namespace":"g/p"}})",
       "gitops.gitlab.unknown",
       events::kSeverityInfo,
       ""},
      {"gitlab pipeline failed",
       gl,
       {},
       R"({"object_kind":"pipeline","project":{"path_with_namespace":"g/p"},"object_attributes":{"status":"failed","sha":"s1"}})",
       "gitops.gitlab.failed",
       events::kSeverityError,
       "failed",
       "s1"},
      {"gitlab deployment",
       gl,
       {},
       R"({"object_kind":"deployment","status":"running","sha":"s2","project":{"path_with_namespace":"g/p"}})",
       "gitops.gitlab.running",
       events::kSeverityInfo,
       "running",
       "s2"},
      {"gitlab no kind",
       gl,
       {},
       R"({"project":{"path_with_namespace":"g/p"}})",
       "",
       {},
       "",
       "",
       "gitlab: payload missing object_kind"},
      {"gitlab no project",
       gl,
       {},
       R"({"object_kind":"push"})",
       "",
       {},
       "",
       "",
       "gitlab: payload missing project.path_with_namespace"},
      {"gitlab array", gl, {}, "[]", "", {}, "", "", "gitlab: decode payload: "},
      // The event header is not signed: only GitHub's own event names pass.
      {"github unknown event header",
       gh,
       {{"X-GitHub-Event", std::string(5000, 'e')}},
       R"({"repository":{"full_name":"a/b"}})",
       "",
       {},
       "",
       "",
       "github: unknown X-GitHub-Event \"eee"},
      // A status word of any length gives a subtype of at most 64 bytes.
      {"gitlab long object kind",
       gl,
       {},
       R"({"object_kind":")" + std::string(5000, 'k') + R"(","project":{"path_with_namespace":"g/p"}})",
       "gitops.gitlab." + std::string(64, 'k'),
       events::kSeverityInfo,
       std::string(5000, 'k'),
       ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    auto ev = c.handler->Parse(req, c.body);
    if (c.type.empty()) {
      ASSERT_FALSE(ev) << c.name;
      // Compares only the start, because decode errors end with details from the JSON reader that
      // the table does not fix.
      EXPECT_TRUE(ev.error().message().starts_with(c.error))
          << c.name << ": " << ev.error().message();
      // A refused payload has no event to map, so the remaining checks do not apply.
      continue;
    }
    ASSERT_TRUE(ev) << c.name << ": " << ev.error().message();
    EXPECT_EQ(ev->Status, c.status) << c.name;
    EXPECT_EQ(ev->Revision, c.revision) << c.name;
    // Raw keeps the body byte for byte, including its spacing and field order.
    EXPECT_EQ(ev->Raw, c.body) << c.name;
    auto bus = ToQmhubEvent("", *ev);
    ASSERT_TRUE(bus) << c.name;
    // The type shortens the status word to 64 bytes while Data keeps it whole: 5000 letters k give
    // a subtype of 64 but a status of 5000.
    EXPECT_EQ(bus->Type.String(), c.type) << c.name;
    EXPECT_EQ(bus->Severity, c.severity) << c.name;
    EXPECT_EQ(bus->Data->at("status"), Dynamic(c.status)) << c.name;
  }
}

TEST(PayloadTest, SanitizeSubtype) {
  EXPECT_EQ(sanitizeSubtype(""), "unknown");
  EXPECT_EQ(sanitizeSubtype("Error!"), "error_");
  // Each replaced character gives its own underscore, so two spaces become two and runs are not
  // merged.
  EXPECT_EQ(sanitizeSubtype("a  b-c.d"), "a__b_c_d");
  EXPECT_EQ(sanitizeSubtype("h\xc3\xa9llo"), "h_llo");  // one "_" per character
  // A byte that is not valid UTF-8 counts as one character and also becomes an underscore.
  EXPECT_EQ(sanitizeSubtype("x\xff"), "x_");
}

// Bounded random corpus: the four readers must neither crash nor accept a
// body that is not one JSON object.
TEST(PayloadTest, DecodersSurviveHostileBodies) {
  // The long runs of brackets nest 100000 levels deep, enough to exhaust the stack of a reader
  // that recurses without a depth limit. Other entries are cut off early, hold broken UTF-8 or a
  // number too large for a double.
  std::vector<std::string> corpus = {
      "",
      "null",
      "{",
      "[",
      "\"",
      "{\"app\":",
      std::string(100000, '['),
      std::string(100000, '{'),
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
      "{\"repository\":{\"full_name\":\"\xff\xfe\"},\"object_kind\":\"\xc3\"}",
      "\x00\x01",
      "1e999",
  };
  // Opens 100000 nested objects under a key the Argo reader knows, so the depth lies inside a
  // field it decodes rather than one it could skip.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"app\":";
  corpus.push_back(deep);
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string seeds[] = {
      kPush, R"({"app":{"metadata":{"name":"web"},"status":{"sync":{"status":"OutOfSync"}}}})",
      R"({"object_kind":"pipeline","project":{"path_with_namespace":"g/p"}})"};
  for (int i = 0; i < 300; ++i) {
    std::string s = seeds[static_cast<size_t>(i) % 3];
    // The new length runs from 0 up to the full size, so both an empty body and an uncut one can
    // occur.
    s.resize(rng() % (s.size() + 1));  // truncated
    // Every second body also gets one byte overwritten with a random value. The check for empty
    // prevents a modulo by zero.
    if (i % 2 == 0 && !s.empty()) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    corpus.push_back(s);
  }
  std::shared_ptr<Handler> handlers[] = {
      std::make_shared<ArgoCDHandler>(), std::make_shared<FluxHandler>(),
      std::make_shared<GitHubHandler>(), std::make_shared<GitLabHandler>()};
  http::Request req;
  // The GitHub handler refuses a request without this header, so it is set to let the body decide
  // the outcome.
  req.headers.Set("X-GitHub-Event", "push");
  for (const auto& body : corpus) {
    for (const auto& h : handlers) {
      auto ev = h->Parse(req, body);
      if (ev) {
        // The check goes one way: whatever a handler accepts must be valid JSON, while a refusal
        // is always allowed here. Accepted events are mapped too, so that odd field values also
        // pass through ToQmhubEvent.
        EXPECT_TRUE(ValidJSON(body)) << h->Type().String();
        (void)ToQmhubEvent("", *ev);
      }
    }
  }
}

}  // namespace
}  // namespace qmhub::gitops
