#pragma once

// The GitOps webhook receiver: a small HTTP server of its own that accepts
// notifications from Argo CD, Flux, GitHub and GitLab, tells the provider by
// a request header, authenticates the body by the method configured for that
// provider, reads it into one normalised record and publishes it as a
// "gitops.<provider>.<subtype>" event.
//
//   auto auths = BuildAuthenticators({{Provider("github"), {"hmac", "s3cret"}}});
//   ReceiverConfig cfg{.Addr = ":8081", .Authenticators = *auths, .Emitter = emitter};
//   auto rx = Receiver::New(cfg, NewDefaultRegistry(), logger);
//   if (auto st = rx->Start(ctx); !st) ...
//   ...
//   rx->Stop(ctx);
//
// A request is answered 202 once it is authenticated and parsed and its
// event is on the bus (or there is no emitter); an event that cannot be
// built or published is answered 503 "event not published" (logged at
// warning), so that the provider sends it again; refusals are 400, 401,
// 413 and 422 in plain text.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.h"
#include "http/http.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::events {
class EventPublisher;
}

namespace qmhub::gitops {

inline const Sentinel kErrUnauthenticated{"gitops/webhook: request authentication failed"};
inline const Sentinel kErrNoProvider{"gitops/webhook: no provider header on request"};
inline const Sentinel kErrAmbiguousProvider{
    "gitops/webhook: ambiguous provider (multiple source headers present)"};

inline constexpr std::string_view kDefaultEventSource = "gitops-webhook";
inline constexpr std::string_view kDefaultPath = "/webhooks";
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{1} << 20;

// ---- providers and payloads ----

// A provider's name: "argocd", "flux", "github" or "gitlab".
class Provider {
 public:
  Provider() = default;
  Provider(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Provider(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  const std::string& String() const { return text_; }
  bool Valid() const;
  friend auto operator<=>(const Provider&, const Provider&) = default;

 private:
  std::string text_;
};

inline const Provider kProviderArgoCD{"argocd"};
inline const Provider kProviderFlux{"flux"};
inline const Provider kProviderGitHub{"github"};
inline const Provider kProviderGitLab{"gitlab"};

// One notification, normalised.
struct Event {
  std::string WebhookID;  // the provider's delivery id, when it sends one
  gitops::Provider Provider;
  std::string Application;
  std::string Namespace;
  std::string Revision;
  std::string Status;  // the provider's status word, lower-cased, not trimmed
  std::string Raw;     // a copy of the whole request body
};

// What one provider's requests look like.
class Handler {
 public:
  virtual ~Handler() = default;
  // The header whose presence names this provider.
  virtual std::string DetectHeader() const = 0;
  virtual Result<Event> Parse(const http::Request& req, std::string_view body) const = 0;
  virtual gitops::Provider Type() const = 0;
};

class ArgoCDHandler final : public Handler {
 public:
  std::string DetectHeader() const override { return "X-Argo-CD-Webhook"; }
  Result<Event> Parse(const http::Request& req, std::string_view body) const override;
  gitops::Provider Type() const override { return kProviderArgoCD; }
};

class FluxHandler final : public Handler {
 public:
  std::string DetectHeader() const override { return "X-Flux-Event"; }
  Result<Event> Parse(const http::Request& req, std::string_view body) const override;
  gitops::Provider Type() const override { return kProviderFlux; }
};

class GitHubHandler final : public Handler {
 public:
  std::string DetectHeader() const override { return "X-GitHub-Event"; }
  Result<Event> Parse(const http::Request& req, std::string_view body) const override;
  gitops::Provider Type() const override { return kProviderGitHub; }
};

class GitLabHandler final : public Handler {
 public:
  std::string DetectHeader() const override { return "X-Gitlab-Event"; }
  Result<Event> Parse(const http::Request& req, std::string_view body) const override;
  gitops::Provider Type() const override { return kProviderGitLab; }
};

// The event subtype (without the "gitops." category) and severity of a
// record, by its provider's status table.
std::pair<std::string, events::Severity> normalize(const Event& record);
// The text reduced to a-z, 0-9 and "_" (every other character one "_");
// "unknown" for the empty text.
std::string sanitizeSubtype(std::string_view text);
// The bus event of a record; source "gitops-webhook" when empty.
Result<events::Event> ToQmhubEvent(std::string_view source, const Event& record);

// ---- handler registry ----

class Registry {
 public:
  Status Register(std::shared_ptr<const Handler> handler);
  std::shared_ptr<const Handler> Lookup(const Provider& provider) const;
  // The one provider whose detect header the request carries (non-empty).
  Result<Provider> Detect(const http::Request& req) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<Provider, std::shared_ptr<const Handler>> handlers_;
};

// Registers the four built-in handlers: Argo CD, Flux, GitHub, GitLab.
Status RegisterAll(Registry& registry);
// A registry holding the four built-in handlers.
std::shared_ptr<Registry> NewDefaultRegistry();

// ---- authentication ----

using AuthMethod = std::string;
inline constexpr std::string_view kAuthNone = "none";
inline constexpr std::string_view kAuthHMAC = "hmac";
inline constexpr std::string_view kAuthBearer = "bearer";

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Ok when accepted; kErrUnauthenticated otherwise.
  virtual Status Authenticate(const http::Request& req, std::string_view body) const = 0;
  virtual AuthMethod Method() const = 0;
};

class NoneAuthenticator final : public Authenticator {
 public:
  Status Authenticate(const http::Request&, std::string_view) const override { return Ok(); }
  AuthMethod Method() const override { return AuthMethod(kAuthNone); }
};

// The hex HMAC-SHA256 of the body in a header, the prefix removed when
// present.
class HMACAuthenticator final : public Authenticator {
 public:
  HMACAuthenticator(std::string secret, std::string signature_header, std::string prefix);
  ~HMACAuthenticator() override;
  Status Authenticate(const http::Request& req, std::string_view body) const override;
  AuthMethod Method() const override { return AuthMethod(kAuthHMAC); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string header_;
  std::string prefix_;
};

// A shared token in a header, "Bearer " before it when RequireScheme.
class BearerAuthenticator final : public Authenticator {
 public:
  BearerAuthenticator(std::string header, std::string token, bool require_scheme)
      : header_(std::move(header)), token_(std::move(token)), require_scheme_(require_scheme) {}
  Status Authenticate(const http::Request& req, std::string_view body) const override;
  AuthMethod Method() const override { return AuthMethod(kAuthBearer); }

 private:
  std::string header_;
  std::string token_;
  bool require_scheme_;
};

struct AuthSpec {
  AuthMethod Method;
  std::string Secret;
  std::string SignatureHeader;  // empty: the provider's default header
  std::string HeaderPrefix;     // empty: the provider's default prefix
  bool RequireScheme = false;   // bearer only
};

using Authenticators = std::map<Provider, std::shared_ptr<const Authenticator>>;

// One authenticator per given provider, with the provider's default header
// and prefix where the given settings leave them empty.
Result<Authenticators> BuildAuthenticators(const std::map<Provider, AuthSpec>& specs);

// ---- the receiver ----

// Where accepted notifications go; called from many request threads at once.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual Status Publish(const Context& ctx, const events::Event& event) = 0;
};

// Publishes through the event bus's publisher (not owned; it must outlive
// the emitter), which stores the event before the bus publish.
class PublisherEmitter final : public EventEmitter {
 public:
  explicit PublisherEmitter(events::EventPublisher* publisher) : publisher_(publisher) {}
  Status Publish(const Context& ctx, const events::Event& event) override;

 private:
  events::EventPublisher* publisher_;
};

struct ReceiverConfig {
  std::string Addr;          // host:port; ":8081" listens on IPv4 and IPv6
  std::string Path;          // "/webhooks" when empty
  int64_t MaxBodyBytes = 0;  // 1 MiB when zero or negative
  gitops::Authenticators Authenticators;
  std::shared_ptr<EventEmitter> Emitter;  // absent: nothing is published
  std::string EventSource;                // "gitops-webhook" when empty
};

class Receiver {
 public:
  // Fails only for a path the router cannot take as one literal route.
  static Result<std::unique_ptr<Receiver>> New(ReceiverConfig config,
                                               std::shared_ptr<Registry> registry,
                                               std::optional<logging::Logger> logger = {});
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Listens and serves. Only the first call does anything; every call
  // returns the first one's result.
  Status Start(const Context& ctx);
  // The bound address once listening (the chosen port for port 0), else the
  // configured one.
  std::string Addr() const;
  // Stops accepting and waits for running requests until ctx's deadline
  // (5 s when it has none). Only the first call does anything.
  Status Stop(const Context& ctx);

  // Answers one request as the listener would (the body limit aside).
  void Handle(http::Request& req, http::Response& res) const;

 private:
  Receiver() = default;
  // False when the event could not be built or published.
  bool emit(const Context& ctx, const Event& record) const;
  void onRefusal(const http::Request& req, http::Response& res) const;

  ReceiverConfig cfg_;
  std::shared_ptr<Registry> registry_;
  logging::Logger log_;
  http::Router router_;
  std::vector<std::unique_ptr<http::Server>> servers_;
  std::string bound_addr_;
  std::once_flag start_once_;
  std::once_flag stop_once_;
  Status start_err_;
  Status stop_err_;
};

}  // namespace qmhub::gitops
