/*
 * Builds the server's HTTP handler and runs it on one or more listeners. BuildHTTPHandler puts
 * health and metrics routes in one router and API routes in another, wraps only the API in
 * authentication and fencing, and joins both under a root router with the outer middleware around
 * it. The routes share one State, which the returned handler keeps alive. HTTPServers then gives
 * that handler to a server per listener: New binds them, Start serves and Shutdown stops them.
 */
#include "server/http_handler.h"

#include <malloc.h>

#include <fstream>
#include <map>
#include <utility>

#include "auth/http_middleware.h"
#include "health/health.h"
#include "kit/json.h"
#include "kit/text.h"
#include "kit/time.h"
#include "metrics/exposition.h"
#include "server/correlation.h"

namespace qmhub::server {
namespace {

// The "components" object of the health snapshot: per check name its
// outcome and latency.
void writeComponents(JsonWriter& w, const health::HealthReport& r) {
  // The map puts the components in name order whatever order the checks have. When two results
  // share a name the later one wins, so the object has no duplicate keys. The pointers refer into
  // r, which outlives them.
  std::map<std::string, const health::Result*> by_name;
  for (const auto& c : r.Results) by_name[c.Name] = &c;
  w.BeginObject();
  for (const auto& [name, c] : by_name) {
    w.Key(name)
        .BeginObject()
        .Member("status", c->Status == health::Status::kHealthy ? "ok" : "fail")
        .Member("latency_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(c->Latency).count());
    // Why a check fails, in its own words.
    if (c->Status != health::Status::kHealthy && !c->Err.empty()) {
      w.Member("error", c->Err.message());
    }
    w.EndObject();
  }
  w.EndObject();
}

// The health snapshot document.
void writeSnapshot(JsonWriter& w, const health::HealthReport& r) {
  w.BeginObject().Member("ready", r.Ready);
  // Left out when empty, so a reader must treat "reason" as optional.
  if (!r.ShutdownReason.empty()) w.Member("reason", r.ShutdownReason);
  w.Member("in_grace_period", r.InGrace)
      .Member("started_at", FormatRFC3339(r.StartedAt))
      .Member("uptime_seconds", std::chrono::duration<double>(r.Uptime).count());
  w.Key("components");
  writeComponents(w, r);
  w.EndObject();
}

// The process's threads, from the kernel's status file.
int64_t threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Threads:")) continue;
    // Skips the eight characters of "Threads:", then the blanks: "Threads:\t12" leaves "12".
    std::string_view v = std::string_view(line).substr(8);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    auto n = ParseInt(v);
    if (n && *n > 0) return *n;
  }
  // Reached when the file cannot be read or has no usable line; the calling thread at least
  // exists.
  return 1;
}

// Holds the options and routers for as long as the handler is in use. Route handlers keep a plain
// pointer to it, so it must stay at one address once routes are registered.
struct State {
  HTTPHandlerOptions opts;
  http::Router health;
  http::Router api;
  http::Router root;
  http::Handler handler;

  // The registry's last results: no check runs for a request.
  health::HealthReport snapshot() const { return opts.health->Latest(); }

  // Looks at no health result: being able to answer is the whole test, so a failing check does not
  // make the process look dead.
  void live(http::Request&, http::Response& res) const { res.status = 200; }

  void ready(http::Request&, http::Response& res) const {
    health::HealthReport r = snapshot();
    JsonWriter w;
    writeSnapshot(w, r);
    // The status code carries the verdict for probes that ignore the body.
    WriteJSON(res, r.Ready ? 200 : 503, w.Take());
  }

  void status(http::Request&, http::Response& res) const {
    health::HealthReport r = snapshot();
    JsonWriter w;
    writeSnapshot(w, r);
    // Sends the same document as ready but with 200 even when not ready; the "ready" member tells
    // the difference.
    WriteJSON(res, 200, w.Take());
  }

  void exposition(http::Request&, http::Response& res) const {
    res.status = 200;
    // Reads the optional registry without a test. BuildHTTPHandler registers this route only when
    // the registry has a value.
    res.SetBody(opts.registry->Gatherer().Expose(), metrics::kTextContentType);
  }

  void apiStatus(http::Request&, http::Response& res) const {
    health::HealthReport r = snapshot();
    // Both status callbacks may be unset; the counts then take their defaults and the endpoint
    // list stays empty.
    AgentCounts agents = opts.status.agents ? opts.status.agents() : AgentCounts{};
    std::vector<std::string> endpoints;
    if (opts.status.nats_endpoints) endpoints = opts.status.nats_endpoints();
    // glibc's allocator figures, used below: uordblks is the bytes in use, while arena and hblkhd
    // are the bytes obtained as heap and as separately mapped blocks.
    struct mallinfo2 mi = ::mallinfo2();

    JsonWriter w;
    w.BeginObject();
    w.Key("agents")
        .BeginObject()
        .Member("connected", agents.connected)
        .Member("disabled", agents.disabled)
        .Member("stale", agents.stale)
        .Member("total", agents.total)
        .EndObject();
    w.Member("auth_mode", opts.auth ? "enabled" : "disabled");
    w.Key("components");
    writeComponents(w, r);
    w.Key("nats_endpoints").BeginArray();
    // Written as it stands, without quoting, so each entry must already be a complete JSON value.
    for (const auto& e : endpoints) w.Raw(e);
    w.EndArray();
    w.Key("production_warnings").StringArray(opts.status.production_warnings);
    w.Member("ready", r.Ready);
    w.Key("runtime")
        .BeginObject()
        .Member("alloc_bytes", static_cast<uint64_t>(mi.uordblks))
        .Member("num_gc", 0)
        .Member("num_threads", threadCount())
        .Member("sys_bytes", static_cast<uint64_t>(mi.arena + mi.hblkhd))
        .EndObject();
    w.Member("started_at", FormatRFC3339(r.StartedAt));
    w.Member("uptime", FormatDuration(r.Uptime));
    w.Member("version", opts.status.version);
    w.EndObject();
    // Finish returns a Result, unlike the Take used for the other documents, so a document that
    // fails becomes a 500 instead of a broken 200.
    Result<std::string> doc = w.Finish();
    if (!doc) {
      WriteJSONError(res, 500, doc.error().message());
      return;
    }
    WriteJSON(res, 200, std::move(*doc));
  }
};

}  // namespace

void WriteJSON(http::Response& res, int status, std::string document) {
  res.status = status;
  // Ends the body with a newline, so callers must not add their own.
  document.push_back('\n');
  res.SetBody(std::move(document), "application/json");
}

void WriteJSONError(http::Response& res, int status, std::string_view text) {
  JsonWriter w;
  // The text goes in through the writer as a string member, so callers pass it plain and not as
  // JSON.
  w.BeginObject().Member("error", text).EndObject();
  WriteJSON(res, status, w.Take());
}

http::Middleware CORSMiddleware(config::CORSConfig cors) {
  return [cors = std::move(cors)](http::Handler next) -> http::Handler {
    return [cors, next = std::move(next)](http::Request& req, http::Response& res) {
      std::string origin = req.headers.Get("Origin");
      bool allowed = false;
      for (const auto& o : cors.AllowedOrigins) {
        if (o == "*" || o == origin) {
          allowed = true;
          break;
        }
      }
      // The request is still served. Without the CORS headers it is the browser that keeps the
      // answer from the calling page.
      if (origin.empty() || !allowed) {
        next(req, res);
        return;
      }
      // Browsers refuse a literal "*" together with credentials, so this branch sends no
      // credentials header.
      if (cors.AllowedOrigins.size() == 1 && cors.AllowedOrigins[0] == "*") {
        res.headers.Set("Access-Control-Allow-Origin", "*");
      } else {
        res.headers.Set("Access-Control-Allow-Origin", origin);
        // The answer now depends on the caller's origin, so a shared cache must not hand it to
        // another one.
        res.headers.Set("Vary", "Origin");
        res.headers.Set("Access-Control-Allow-Credentials", "true");
      }
      // Preflights carry no credentials and would fail authentication, so they are answered here
      // and never reach next. This holds for every OPTIONS request from an allowed origin.
      if (req.method == "OPTIONS") {
        auto join = [](const std::vector<std::string>& v) {
          std::string out;
          for (const auto& s : v) {
            if (!out.empty()) out += ", ";
            out += s;
          }
          return out;
        };
        res.headers.Set("Access-Control-Allow-Methods", join(cors.AllowedMethods));
        res.headers.Set("Access-Control-Allow-Headers", join(cors.AllowedHeaders));
        // In seconds: a browser may reuse the preflight answer for ten minutes.
        res.headers.Set("Access-Control-Max-Age", "600");
        res.status = 204;
        res.body.clear();
        return;
      }
      next(req, res);
    };
  };
}

// Fails on the first missing registry, bad route or authentication set-up error, so no partly
// wired handler is ever returned. The caller's options are moved into the State, and from then on
// only the reference o may be read.
Result<http::Handler> BuildHTTPHandler(HTTPHandlerOptions options) {
  if (!options.health) return Unexpected(Error("server: health registry is required"));
  auto st = std::make_shared<State>();
  st->opts = std::move(options);
  // Routes capture this plain pointer. Capturing st instead would make the State own handlers that
  // own the State, and it would never be freed.
  State* s = st.get();
  const HTTPHandlerOptions& o = s->opts;

  // 1. Health and metrics routes, never authenticated.
  auto add = [](http::Router& r, std::string_view pattern, http::Handler h) -> Status {
    return r.Handle(pattern, std::move(h));
  };
  // All three are needed: the switch, a registry to read and a path to serve it on.
  bool serve_metrics = o.metrics_enabled && o.registry.has_value() && !o.metrics_path.empty();
  // All three routes are added before the loop looks at the first result.
  for (auto r : {add(s->health, "GET /health/live", [s](auto& q, auto& a) { s->live(q, a); }),
                 add(s->health, "GET /health/ready", [s](auto& q, auto& a) { s->ready(q, a); }),
                 add(s->health, "GET /health/status",
                     [s](auto& q, auto& a) { s->status(q, a); })}) {
    if (!r) return Unexpected(r.error());
  }
  if (serve_metrics) {
    if (auto r = add(s->health, "GET " + o.metrics_path,
                     [s](auto& q, auto& a) { s->exposition(q, a); });
        !r) {
      return Unexpected(r.error());
    }
  }

  // 2. The API routes.
  if (auto r = add(s->api, "GET /api/status", [s](auto& q, auto& a) { s->apiStatus(q, a); }); !r) {
    return Unexpected(r.error());
  }
  if (auto r = RegisterDomainHandlers(s->api, o.apikeys, o.resources); !r) {
    return Unexpected(r.error());
  }
  // Copied only after the domain handlers have registered, so the list is complete. It covers the
  // API router alone, without health and metrics routes.
  if (o.api_routes != nullptr) *o.api_routes = s->api.Patterns();

  // 3, 4. Authentication outside fencing.
  std::vector<http::Middleware> api_chain;
  if (o.auth) {
    auto mw = auth::NewHTTPMiddleware(*o.auth);
    // Failing here stops start-up, where carrying on would serve the API without the
    // authentication that was asked for.
    if (!mw) return Unexpected(Wrap(mw.error(), "server: build auth HTTP middleware"));
    api_chain.push_back(std::move(*mw));
  }
  if (o.fencer) api_chain.push_back(fencingHTTPMiddleware(o.fencer));
  http::Handler api = http::Chain(s->api.AsHandler(), api_chain);

  // 5. The root router.
  http::Handler health = s->health.AsHandler();
  // The whole prefix goes to the health router, so an unknown path below it is answered there and
  // not by the authenticated API.
  if (auto r = s->root.Handle("/health/{rest...}", health); !r) return Unexpected(r.error());
  // A metrics path such as "/health/metrics" is already covered by the prefix above and needs no
  // root route of its own.
  if (serve_metrics && !o.metrics_path.starts_with("/health/")) {
    if (auto r = s->root.Handle(o.metrics_path, health); !r) return Unexpected(r.error());
  }
  // Takes whatever is left, so unknown paths also pass through authentication and fencing.
  if (auto r = s->root.Handle("/{rest...}", api); !r) return Unexpected(r.error());

  // 6-8. Metrics, CORS, correlation, outermost last.
  std::vector<http::Middleware> outer;
  // The first entry is the outermost. The correlation id is therefore set before CORS can answer a
  // preflight, and that answer carries it too, but the metrics middleware, further in, does not
  // see it.
  outer.push_back(HTTPCorrelationMiddleware());
  if (o.cors.Enabled) outer.push_back(CORSMiddleware(o.cors));
  if (o.metrics) outer.push_back(o.metrics->HTTPMiddleware());
  s->handler = http::Chain(s->root.AsHandler(), outer);

  // Captures the shared pointer, so the State lives as long as any copy of this handler.
  return http::Handler([st](http::Request& req, http::Response& res) { st->handler(req, res); });
}

// ---- HTTPServers ----

bool IsHealthProbe(const http::Request& r) {
  // Whole paths only and any method. New answers these on the reading thread, so a path added here
  // must have a handler that does not block.
  return r.path == "/health/live" || r.path == "/health/ready" || r.path == "/health/status";
}

// Sets apart threads for two kinds of request, so that metrics scrapes are not stuck behind other
// work and slow webhook tests do not use up the ordinary workers.
std::vector<http::ServerOptions::Lane> APIHTTPLanes(std::string metrics_path) {
  constexpr int kProbeThreads = 2;
  constexpr int kWaitingThreads = 4;
  std::vector<http::ServerOptions::Lane> lanes;
  // With an empty metrics path this lane matches nothing.
  lanes.push_back({.match =
                       [metrics_path = std::move(metrics_path)](const http::Request& r) {
                         return !metrics_path.empty() && r.path == metrics_path;
                       },
                   .threads = kProbeThreads});
  lanes.push_back({.match =
                       [](const http::Request& r) {
                         constexpr std::string_view kHead = "/api/v1/webhooks/subscriptions/";
                         constexpr std::string_view kTail = "/test";
                         // The length test keeps the subtraction below from wrapping.
                         // "/api/v1/webhooks/subscriptions/test" passes both other tests by
                         // sharing one slash, yet has 35 characters against 31 + 5 = 36.
                         if (r.method != "POST" || !r.path.starts_with(kHead) ||
                             !r.path.ends_with(kTail) ||
                             r.path.size() <= kHead.size() + kTail.size()) {
                           return false;
                         }
                         std::string_view id(r.path);
                         // Cuts out what lies between head and tail: a 38-character path ending in
                         // "/a1/test" leaves "a1".
                         id = id.substr(kHead.size(), id.size() - kHead.size() - kTail.size());
                         // A slash inside means a deeper path, which is not the test route.
                         return id.find('/') == std::string_view::npos;
                       },
                   .threads = kWaitingThreads,
                   .cancel_at_shutdown = true});
  return lanes;
}

// Makes and binds one server per listener, without serving yet. If one fails, the servers already
// made are shut down as the partly filled object is destroyed.
Result<std::unique_ptr<HTTPServers>> HTTPServers::New(
    std::vector<Listener> listeners, http::Handler handler, logging::Logger logger,
    std::vector<http::ServerOptions::Lane> lanes,
    std::function<std::string(const http::Request&)> resource_of) {
  if (!resource_of) resource_of = http::ResourceUnder("/api/v1");
  std::unique_ptr<HTTPServers> out(new HTTPServers());
  for (auto& l : listeners) {
    http::ServerOptions so;
    // Copied, not moved, because the next listener needs the lanes again; the handler and
    // resource_of are copied for the same reason.
    so.lanes = lanes;
    // The listener gives up its descriptor here, and the server options carry it from now on.
    so.listener_fd = l.Release();
    so.read_header_timeout = kReadHeaderTimeout;
    so.idle_timeout = kIdleTimeout;
    so.body_timeout = kBodyTimeout;
    so.threads = kWorkers;
    so.resource_of = resource_of;
    so.max_per_resource = kWorkersPerResource;
    so.resource_wait = kResourceWait;
    so.resource_queue = kResourceQueue;
    // The health endpoints answer from what the registry keeps: at once,
    // on the reading thread, never behind other requests.
    so.immediate = IsHealthProbe;
    // The listener's own refusals (400, 408, 413, 414, 431) never reach the
    // handler; they carry a correlation id like every other answer.
    so.on_refusal = [](const http::Request& req, http::Response& res) {
      std::string sent = req.headers.Get(kCorrelationHeader);
      res.headers.Set(kCorrelationHeader,
                      ResolveCorrelationID(req.headers.Has(kCorrelationHeader) ? &sent : nullptr));
    };
    std::string addr = l.Addr();
    // Captures by value because the callback outlives this loop and the local address.
    so.on_serve_error = [logger, addr](const Error& err) {
      logger.Error("server: HTTP serve failed", logging::Str("addr", addr), logging::Err(err));
    };
    auto srv = http::Server::New(handler, std::move(so));
    if (!srv) return Unexpected(srv.error());
    // Listening already here brings a failure out of New, before Start serves anything.
    if (auto st = (*srv)->Listen(); !st) return Unexpected(st.error());
    out->addrs_.push_back((*srv)->Addr());
    out->servers_.push_back(std::move(*srv));
  }
  return out;
}

// a destructor has nobody to tell
HTTPServers::~HTTPServers() { (void)Shutdown(Context::Background()); }

std::vector<std::string> HTTPServers::Running() const {
  std::vector<std::string> out;
  for (const auto& s : servers_) {
    auto r = s->Running();
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// Stops at the first failure and leaves the servers before it running; Shutdown or the destructor
// ends those.
Status HTTPServers::Start() {
  for (auto& s : servers_) {
    if (auto st = s->Start(); !st) return st;
  }
  return Ok();
}

// Goes on after a failure so that every server is told to stop, and returns the first error. The
// servers stop one after another under the same ctx, so a deadline in it covers them all together.
Status HTTPServers::Shutdown(const Context& ctx) {
  Status first = Ok();
  for (auto& s : servers_) {
    Status st = s->Shutdown(ctx);
    if (!st && first) first = std::move(st);
  }
  return first;
}

}  // namespace qmhub::server
