// The receiver's HTTP side, the handler registry and the authenticators.
#include <openssl/crypto.h>

#include <cstdlib>
#include <iostream>

#include "config/url.h"
#include "events/publisher.h"
#include "gitops/webhook.h"
#include "kit/dynamic.h"
#include "kit/encoding.h"
#include "kit/text.h"
#include "security/command.h"
#include "server/listeners.h"

namespace qmhub::gitops {

namespace {

constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
// Applies only when the context given to Stop has no deadline of its own.
constexpr auto kDefaultStopTimeout = std::chrono::seconds(5);

// The comparison takes the same time wherever the first difference lies, which an ordinary string
// compare does not promise. Unequal lengths must be refused first, since CRYPTO_memcmp reads
// a.size() bytes from both sides.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ---- registry ----

Status Registry::Register(std::shared_ptr<const Handler> handler) {
  if (!handler) return Unexpected(Error("gitops/webhook: nil handler"));
  // The type is read before the handler is moved into the map, and checked before the lock is
  // taken.
  Provider p = handler->Type();
  if (!p.Valid()) {
    return Unexpected(
        Errorf("gitops/webhook: handler reports invalid provider {}", Quote(p.String())));
  }
  std::unique_lock lk(mu_);
  // Assignment replaces a handler already registered for this provider.
  handlers_[p] = std::move(handler);
  return Ok();
}

// The shared pointer is copied under the lock, so the caller's handler stays alive even if
// Register replaces it afterwards. Null means that no handler is registered.
std::shared_ptr<const Handler> Registry::Lookup(const Provider& provider) const {
  std::shared_lock lk(mu_);
  auto it = handlers_.find(provider);
  return it == handlers_.end() ? nullptr : it->second;
}

// Exactly one registered provider must find its header in the request. With none or several it
// returns an error, so the choice never depends on the order of the map. This only selects a
// provider; the authenticator is what checks the sender.
Result<Provider> Registry::Detect(const http::Request& req) const {
  std::shared_lock lk(mu_);
  int found = 0;
  Provider last;
  for (const auto& [p, h] : handlers_) {
    // A header that is present but empty counts as absent.
    if (req.headers.Get(h->DetectHeader()).empty()) continue;
    ++found;
    last = p;
  }
  if (found == 0) return Unexpected(Error(kErrNoProvider));
  if (found > 1) return Unexpected(Error(kErrAmbiguousProvider));
  return last;
}

Status RegisterAll(Registry& registry) {
  std::shared_ptr<const Handler> handlers[] = {
      std::make_shared<ArgoCDHandler>(), std::make_shared<FluxHandler>(),
      std::make_shared<GitHubHandler>(), std::make_shared<GitLabHandler>()};
  for (auto& h : handlers) {
    // Stops at the first failure; handlers registered before it stay in the registry.
    if (auto st = registry.Register(h); !st) return st;
  }
  return Ok();
}

// Ends the process if a built-in handler is refused. Their types are fixed in the code, so that
// would be a programming error rather than something a caller could handle.
std::shared_ptr<Registry> NewDefaultRegistry() {
  auto r = std::make_shared<Registry>();
  if (auto st = RegisterAll(*r); !st) {
    std::cerr << "gitops/webhook: built-in handler registration failed: " << st.error().message()
              << std::endl;
    std::abort();
  }
  return r;
}

// ---- authenticators ----

struct HMACAuthenticator::Impl {
  explicit Impl(std::string_view secret) : mac(secret) {}
  security::HmacSha256 mac;
};

HMACAuthenticator::HMACAuthenticator(std::string secret, std::string signature_header,
                                     std::string prefix)
    : impl_(std::make_unique<Impl>(secret)),
      header_(std::move(signature_header)),
      prefix_(std::move(prefix)) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and Impl is known only in
// this source file.
HMACAuthenticator::~HMACAuthenticator() = default;

// The HMAC covers the body exactly as received, so the body must not be changed or re-encoded
// before this call. Each kind of failure returns the same error, which tells the sender nothing
// about the step that failed.
Status HMACAuthenticator::Authenticate(const http::Request& req, std::string_view body) const {
  std::string value = req.headers.Get(header_);
  if (value.empty()) return Unexpected(Error(kErrUnauthenticated));
  std::string_view sig = value;
  // The prefix is optional: "sha256=" followed by hex digits and the bare digits decode to the
  // same bytes.
  if (!prefix_.empty() && sig.starts_with(prefix_)) sig.remove_prefix(prefix_.size());
  auto given = HexDecode(sig);
  if (!given) return Unexpected(Error(kErrUnauthenticated));
  security::HmacSha256::Digest want = impl_->mac.Sum(body);
  std::string_view want_view(reinterpret_cast<const char*>(want.data()), want.size());
  // Decoded bytes are compared, not text. SHA-256 gives 32 bytes, so a signature cut short fails
  // on its length.
  if (!constantTimeEqual(*given, want_view)) return Unexpected(Error(kErrUnauthenticated));
  return Ok();
}

Status BearerAuthenticator::Authenticate(const http::Request& req, std::string_view) const {
  std::string value = req.headers.Get(header_);
  if (value.empty()) return Unexpected(Error(kErrUnauthenticated));
  std::string_view token = value;
  if (require_scheme_) {
    if (!token.starts_with("Bearer ")) return Unexpected(Error(kErrUnauthenticated));
    // Seven is the length of "Bearer " with its space. The scheme is matched with exact case; when
    // it is not required, the whole header value is the token.
    token.remove_prefix(7);
  }
  if (!constantTimeEqual(token, token_)) return Unexpected(Error(kErrUnauthenticated));
  return Ok();
}

// One bad entry fails the whole call, so a caller never gets a partly filled map. An HMAC or
// bearer entry with an empty secret is refused here.
Result<Authenticators> BuildAuthenticators(const std::map<Provider, AuthSpec>& specs) {
  Authenticators out;
  for (const auto& [provider, spec] : specs) {
    // The defaults serve ArgoCD and Flux; GitHub changes the header, and GitLab changes the header
    // and drops the prefix.
    std::string header = "X-Signature", prefix = "sha256=";
    if (provider == kProviderGitHub) {
      header = "X-Hub-Signature-256";
    } else if (provider == kProviderGitLab) {
      header = "X-Gitlab-Token";
      prefix.clear();
    }
    if (!spec.SignatureHeader.empty()) header = spec.SignatureHeader;
    // An empty setting means keep the default, not remove the prefix. Only the HMAC branch uses
    // the prefix.
    if (!spec.HeaderPrefix.empty()) prefix = spec.HeaderPrefix;
    std::string name = Quote(provider.String());
    if (spec.Method == kAuthHMAC) {
      if (spec.Secret.empty()) {
        return Unexpected(
            Errorf("gitops/webhook: source {}: hmac requires a non-empty secret", name));
      }
      out[provider] = std::make_shared<HMACAuthenticator>(spec.Secret, header, prefix);
    } else if (spec.Method == kAuthBearer) {
      if (spec.Secret.empty()) {
        return Unexpected(
            Errorf("gitops/webhook: source {}: bearer requires a non-empty secret", name));
      }
      out[provider] =
          std::make_shared<BearerAuthenticator>(header, spec.Secret, spec.RequireScheme);
    } else if (spec.Method == kAuthNone) {
      // Running without authentication needs this explicit entry: Handle answers 401 for a
      // provider that is not in the map.
      out[provider] = std::make_shared<NoneAuthenticator>();
    } else {
      return Unexpected(
          Errorf("gitops/webhook: source {}: unknown auth method {} (want none|hmac|bearer)", name,
                 Quote(spec.Method)));
    }
  }
  return out;
}

// ---- receiver ----

Status PublisherEmitter::Publish(const Context& ctx, const events::Event& event) {
  // A missing publisher is reported as an error, not ignored, so Handle answers 503 and the
  // notification is not counted as accepted.
  if (publisher_ == nullptr) return Unexpected(Error(events::kErrPublisherNotStarted));
  return publisher_->Publish(ctx, event);
}

Result<std::unique_ptr<Receiver>> Receiver::New(ReceiverConfig config,
                                                std::shared_ptr<Registry> registry,
                                                std::optional<logging::Logger> logger) {
  std::unique_ptr<Receiver> r(new Receiver());
  if (config.Path.empty()) config.Path = std::string(kDefaultPath);
  // Zero and negative limits both select the default, so the later cast to size_t in Start sees a
  // positive number.
  if (config.MaxBodyBytes <= 0) config.MaxBodyBytes = kDefaultMaxBodyBytes;
  if (config.EventSource.empty()) config.EventSource = std::string(kDefaultEventSource);
  r->cfg_ = std::move(config);
  // Without a registry the receiver gets an empty one, not the built-in handlers. Detection then
  // fails with 400 for each request.
  r->registry_ = registry ? std::move(registry) : std::make_shared<Registry>();
  r->log_ = logger ? *logger : logging::Logger::Default();
  // The route keeps this raw pointer, so the receiver must stay at its address. Holding it in a
  // unique_ptr allows ownership to move without moving the object.
  Receiver* self = r.get();
  auto st = r->router_.HandleLiteral(
      "POST", r->cfg_.Path,
      [self](http::Request& req, http::Response& res) { self->Handle(req, res); });
  if (!st)
    return Unexpected(Errorf("gitops/webhook: route {}: {}", Quote(r->cfg_.Path), st.error()));
  return r;
}

// Shutting down here, before the members are destroyed, matters because the servers' callbacks use
// the receiver.
Receiver::~Receiver() { (void)Stop(Context::Background()); }  // a destructor has nobody to tell

// The body runs once. Later calls return the stored outcome, so a failed start is not tried again;
// that takes a new Receiver. The context is not used.
Status Receiver::Start(const Context&) {
  std::call_once(start_once_, [this] {
    std::string host;
    int port = 0;
    // With no address the host stays empty and the port 0; an address without a port also leaves
    // the port at 0.
    if (!cfg_.Addr.empty()) {
      auto hp = config::detail::SplitHostPort(cfg_.Addr);
      if (!hp) {
        start_err_ = Unexpected(Errorf("listen tcp {}: {}", cfg_.Addr, hp.error()));
        return;
      }
      host = hp->host;
      if (!hp->port.empty()) {
        auto p = ParseInt(hp->port, 10, 32);
        // Fitting in 32 bits is not enough for a port: "70000" parses but is refused here, as is
        // "-1".
        if (!p || *p < 0 || *p > 65535) {
          start_err_ =
              Unexpected(Errorf("listen tcp {}: invalid port {}", cfg_.Addr, Quote(hp->port)));
          return;
        }
        port = static_cast<int>(*p);
      }
    }
    auto listeners = server::Listen(host, port);
    if (!listeners) {
      start_err_ = Unexpected(listeners.error());
      return;
    }
    std::vector<std::unique_ptr<http::Server>> servers;
    std::string first_addr;
    // One server for each listening socket, all sharing the router. None is started in this loop,
    // so a failure on a later socket returns before an earlier one has begun to serve.
    for (auto& l : *listeners) {
      http::ServerOptions so;
      so.listener_fd = l.Release();
      so.read_header_timeout = kReadHeaderTimeout;
      so.threads = 4;  // pushes from a few forges; each hand-over is short
      so.max_body_bytes = static_cast<size_t>(cfg_.MaxBodyBytes);
      // The layer refuses a body over the limit itself, before routing;
      // the answer is the receiver's own plain text.
      // The layer refuses a request it could not read before routing: a
      // body over the limit, a broken or too slow body. Those that would
      // have reached the handler get the receiver's own plain answers.
      so.on_refusal = [this](const http::Request& req, http::Response& res) {
        onRefusal(req, res);
      };
      // The logger is copied into the callback, so reporting an error does not reach back into the
      // receiver, unlike on_refusal above.
      so.on_serve_error = [log = log_](const Error& err) {
        log.Error("gitops webhook receiver serve failed", logging::Str("error", err.message()));
      };
      auto srv = http::Server::New(router_.AsHandler(), std::move(so));
      if (!srv) {
        start_err_ = Unexpected(srv.error());
        return;
      }
      if (auto st = (*srv)->Listen(); !st) {
        start_err_ = st;
        return;
      }
      // Only the first server's address is kept, and it is what Addr reports.
      if (first_addr.empty()) first_addr = (*srv)->Addr();
      servers.push_back(std::move(*srv));
    }
    for (auto& s : servers) {
      // If one server fails to start, those already started must not go on serving, so the whole
      // set is shut down.
      if (auto st = s->Start(); !st) {
        // the failure being returned is the one to report
        for (auto& o : servers) (void)o->Shutdown(Context::Background());
        start_err_ = st;
        return;
      }
    }
    // Filled only after every server has started. After a failed start Stop finds an empty list
    // and has nothing to do.
    servers_ = std::move(servers);
    bound_addr_ = first_addr;
    log_.Info("gitops webhook receiver listening", logging::Str("addr", bound_addr_),
              logging::Str("path", cfg_.Path));
  });
  return start_err_;
}

// Before a successful Start this is the configured address, which may lack the real port;
// afterwards it is the address the first server reported.
std::string Receiver::Addr() const { return bound_addr_.empty() ? cfg_.Addr : bound_addr_; }

// Works once; a later call shuts nothing down and returns Ok, so an error from the shutdown
// reaches only the call that did it.
Status Receiver::Stop(const Context& ctx) {
  Status out = Ok();
  std::call_once(stop_once_, [&] {
    Context c = ctx;
    CancelFunc cancel;
    // A deadline set by the caller is respected. Otherwise the five seconds are shared by all
    // servers, not granted to each.
    if (!ctx.Deadline()) std::tie(c, cancel) = WithTimeout(ctx, kDefaultStopTimeout);
    for (auto& s : servers_) {
      auto st = s->Shutdown(c);
      // Keeps the first error but goes on, so that one failing server does not leave the others
      // running.
      if (!st && out) out = st;
    }
    // Empty when the caller's own deadline was used, and calling an empty function would throw.
    if (cancel) cancel();
  });
  return out;
}

// Rewrites the serving layer's refusals so that a sender sees the same answers as from Handle.
// Refusals it does not recognise keep the layer's answer.
void Receiver::onRefusal(const http::Request& req, http::Response& res) const {
  // Applies to any method and path, unlike the case below, because the size limit is enforced
  // before routing.
  if (res.status == 413) {
    res.headers = http::Headers();
    res.Error(413, "request body too large");
    return;
  }
  // Only a POST to the receiver's path would have reached Handle. For those, a 408 also becomes a
  // 400.
  if ((res.status != 400 && res.status != 408) || req.method != "POST" || req.path != cfg_.Path) {
    return;
  }
  // The reason must be taken before the response is overwritten. A JSON body with a string under
  // "error" gives that string, any other body is used whole, and the text goes only to the log.
  std::string why = res.body;
  if (auto doc = ParseDynamicJSON(res.body);
      doc && doc->Find("error") && doc->Find("error")->IsString()) {
    why = doc->Find("error")->AsString();
  }
  // The old headers described the answer being replaced, so they are dropped along with it.
  res.headers = http::Headers();
  // Detection is repeated so that a request without a clear provider gets the same message as in
  // Handle, whatever went wrong with its body.
  auto provider = registry_->Detect(req);
  if (!provider) {
    log_.Warn("gitops webhook provider-detect failed",
              logging::Str("error", provider.error().message()));
    res.Error(400, "provider detection failed");
    return;
  }
  log_.Warn("gitops webhook body read failed", logging::Str("provider", provider->String()),
            logging::Str("error", why));
  res.Error(400, "failed to read request body");
}

// The steps run in a fixed order: detect, look up, check size, authenticate, parse, publish.
// Parsing must stay behind authentication, so that the handlers only see bodies whose sender was
// accepted. The answers are short fixed texts, with details kept for the log.
void Receiver::Handle(http::Request& req, http::Response& res) const {
  auto provider = registry_->Detect(req);
  if (!provider) {
    log_.Warn("gitops webhook provider-detect failed",
              logging::Str("error", provider.error().message()));
    res.Error(400, "provider detection failed");
    return;
  }
  const std::string& pname = provider->String();
  auto handler = registry_->Lookup(*provider);
  if (!handler) {
    log_.Warn("gitops webhook no handler for provider", logging::Str("provider", pname));
    res.Error(400, "unsupported provider");
    return;
  }
  // The serving layer has read the whole body within the limit by now.
  std::string_view body = req.body;
  // A body of exactly MaxBodyBytes passes. The size is cast to a signed type to match the limit.
  if (static_cast<int64_t>(body.size()) > cfg_.MaxBodyBytes) {
    res.Error(413, "request body too large");
    return;
  }
  auto auth = cfg_.Authenticators.find(*provider);
  // A provider without an authenticator is refused rather than let through, so forgetting to
  // configure one cannot open the endpoint.
  if (auth == cfg_.Authenticators.end() || !auth->second) {
    log_.Warn("gitops webhook authentication failed", logging::Str("provider", pname));
    res.Error(401, "unauthorized");
    return;
  }
  if (auto st = auth->second->Authenticate(req, body); !st) {
    log_.Warn("gitops webhook authentication failed", logging::Str("provider", pname),
              logging::Str("method", auth->second->Method()));
    res.Error(401, "unauthorized");
    return;
  }
  auto record = handler->Parse(req, body);
  // A payload that cannot be decoded or lacks a required field gets 422, which sets it apart from
  // the 400 for an unclear provider.
  if (!record) {
    log_.Warn("gitops webhook parse failed", logging::Str("provider", pname),
              logging::Str("error", record.error().message()));
    res.Error(422, "failed to process webhook");
    return;
  }
  log_.Info("gitops webhook accepted", logging::Str("provider", pname),
            logging::Str("application", record->Application),
            logging::Str("status", record->Status));
  // An event that did not reach the bus is not accepted: the provider
  // sends the notification again.
  if (!emit(req.context, *record)) {
    res.Error(503, "event not published");
    return;
  }
  // Reached once the event is published, or when no emitter is configured.
  res.status = 202;
}

// Returns whether the notification may be accepted. Both failures, building and publishing, give
// false, so Handle answers 503 for either and only the log tells them apart.
bool Receiver::emit(const Context& ctx, const Event& record) const {
  // Without an emitter there is nothing to publish, so the notification counts as accepted and
  // leaves just its log line.
  if (!cfg_.Emitter) return true;
  auto ev = ToQmhubEvent(cfg_.EventSource, record);
  if (!ev) {
    log_.Warn("gitops webhook event build failed",
              logging::Str("provider", record.Provider.String()),
              logging::Str("error", ev.error().message()));
    return false;
  }
  if (auto st = cfg_.Emitter->Publish(ctx, *ev); !st) {
    log_.Warn("gitops webhook event publish failed", logging::Str("type", ev->Type.String()),
              logging::Str("error", st.error().message()));
    return false;
  }
  return true;
}

}  // namespace qmhub::gitops
