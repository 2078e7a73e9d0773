#pragma once
// The HTTP serving layer every listener of the server uses (REST API, health,
// metrics, profiling, webhook receivers, test fakes).
//
// Three pieces, usable on their own:
//
//   - Request / Response: plain values a handler reads and fills in.
//   - Router: method-and-path patterns, 404 and 405 answers, middleware.
//   - Server: listens on host:port and serves one Handler (usually a
//     Router's) until Shutdown.
//
//   http::Router r;
//   r.Handle("GET /api/v1/events/{id}", [](http::Request& req, http::Response& res) {
//     res.SetBody("{\"id\":\"" + req.PathValue("id") + "\"}", "application/json");
//   });
//   r.Handle("/files/{path...}", serveFile);   // any method, tail wildcard
//   r.Use(logRequests);                        // wraps every answer, 404/405 too
//
//   http::ServerOptions opts;
//   opts.host = "127.0.0.1";
//   opts.port = 0;                             // 0: the kernel picks a free port
//   auto srv = http::Server::New(r.AsHandler(), opts);
//   if (!srv) return srv.error();
//   if (auto st = (*srv)->Start(); !st) return st.error();
//   std::string addr = (*srv)->Addr();         // "127.0.0.1:41234"
//   ...
//   (*srv)->Shutdown(ctxWithDeadline);
//
// Patterns
//   "[METHOD ]/seg/seg/..." — without a method the route answers any method.
//   A segment is a literal, "{name}" (exactly one non-empty segment), or, as
//   the last segment only, "{name...}" (the rest of the path, possibly empty
//   and possibly holding "/"). A pattern ending in "/" matches only paths that
//   end in "/" (no implicit subtree). "GET" routes also answer "HEAD".
//   When several routes match a path the most specific wins, compared segment
//   by segment: a literal beats "{name}", which beats "{name...}"; an explicit
//   method beats "any method". Registering the same method and pattern twice,
//   or a malformed pattern, is an error.
//   A path that matches a route for other methods only is answered 405 with an
//   "Allow" header (the methods, sorted, comma-separated); a path no route
//   matches is answered 404. Both answers have the body "404 page not found\n"
//   or "405 method not allowed\n" (text/plain) and pass through the
//   middleware like any other answer.
//
// Connections: HTTP/1.1 with keep-alive; pipelined requests on one connection
// are answered one after another in their order. A request with neither
// Content-Length nor Transfer-Encoding has an empty body. Of transfer
// codings only chunked is implemented: a request whose last coding is not
// chunked (its body's length cannot be known), that applies chunked twice or
// that is HTTP/1.0 is answered 400, and one with another coding before
// chunked ("gzip, chunked") 501, both without reaching the handler and with
// the connection closed, so that a body is never read as a request. An answer goes out
// in one write (head and body together) on a socket without Nagle's delay.
//
// Threads: the server calls the handler on its worker threads, many at once
// (and on its reading thread for the requests ServerOptions::immediate
// takes); handlers must be safe for concurrent use. A Router must not be changed
// after serving has started.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::http {

inline const Sentinel kErrServerStarted{"http: server already started"};
inline const Sentinel kErrServerClosed{"http: server closed"};
// Shutdown's deadline passed while handlers were still running; they are left
// to finish on their own (see Server::Shutdown).
inline const Sentinel kErrRequestsStillRunning{"http: requests still running after shutdown"};

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of name, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// Name/value pairs, decoded. Query parameters come sorted by name (values of
// one name in their order of appearance); path values in pattern order.
using Params = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::string target;  // the request target as sent ("/a%20b?x=1")
  Params query;
  Headers headers;
  std::string body;
  std::string remote_addr;  // peer IP address as text
  int remote_port = 0;
  // Values of the matched route's "{name}" segments (set by the Router).
  Params path_values;
  // Cancelled when the server's shutdown deadline passes, so long-running
  // handlers can give up. Middleware may replace it with a child carrying
  // request values (correlation id, principal).
  Context context;

  // The first value of a query parameter, or the empty text.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The value of a path segment "{name}" / "{name...}" of the matched route.
  std::string PathValue(std::string_view name) const;
};

// Writes one piece of a streamed body; false when the client is gone (stop
// producing then).
using StreamWriter = std::function<bool(std::string_view chunk)>;
// Produces a whole streamed body through the writer; return false to abort
// the response.
using StreamFunc = std::function<bool(const StreamWriter& write)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this function (chunked transfer) and
  // `body` is ignored.
  StreamFunc stream;

  // Sets the body and its Content-Type.
  void SetBody(std::string content, std::string_view content_type);
  // An error answer in the plain form: status, the text and a newline,
  // text/plain.
  void Error(int code, std::string_view text);
  void Stream(std::string_view content_type, StreamFunc fn);
};

using Handler = std::function<void(Request&, Response&)>;
// A middleware builds a handler around the next one.
using Middleware = std::function<Handler(Handler next)>;

// Wraps h in the middlewares; the first one given is the outermost.
Handler Chain(Handler h, const std::vector<Middleware>& middlewares);

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route (see the pattern rules at the top of this file).
  Status Handle(std::string_view pattern, Handler handler);
  // Adds a route whose path is taken literally: "{" and "}" are plain
  // characters there. method may be empty (any method).
  Status HandleLiteral(std::string_view method, std::string_view path, Handler handler);
  // Middleware around every answer of this router, 404 and 405 included;
  // the first added is the outermost.
  void Use(Middleware m);
  // Replaces the 404 answer.
  void NotFound(Handler h);
  // The patterns added so far, in the order they were added.
  std::vector<std::string> Patterns() const;

  // Answers one request (no network involved; handy in tests).
  void Serve(Request& req, Response& res) const;
  // A handler that serves through this router; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: pick a free port; Addr() reports it
  // Requests are read without holding a worker: a connection waiting for, or
  // slowly sending, a request costs a socket and its buffer only. Handlers
  // run on the worker pool once a request is complete, and answers are
  // written back without a worker too. Three deadlines bound the reading:
  //
  // How long a connection may wait for the first byte of a request (a new
  // one, or a keep-alive one between requests) before it is closed without
  // an answer. A new connection waits at most read_header_timeout too.
  // Zero or negative: no limit of practical size (24 hours).
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(10)};
  // How long the whole request head (request line and header fields) may
  // take from its first byte; later it is answered 408. Zero or negative:
  // no practical limit.
  std::chrono::nanoseconds read_header_timeout{std::chrono::seconds(10)};
  // How long the whole body may take once the head is read; later it is
  // answered 408. Zero or negative: no practical limit.
  std::chrono::nanoseconds body_timeout{std::chrono::seconds(60)};
  // How long writing one answer to the client may take before the
  // connection is closed. Zero or negative: no practical limit.
  std::chrono::nanoseconds write_timeout{std::chrono::seconds(0)};
  // Largest request body accepted; larger ones are answered 413. 0: 32 MiB.
  size_t max_body_bytes = 0;
  // Worker threads (handlers running at once). 0: 8.
  int threads = 0;
  // Requests that a lane's match takes (the first lane that does) run on
  // that lane's own threads instead of the workers, so that handlers that
  // wait long (on the network, on a child process) cannot hold every worker,
  // and cheap answers (health probes, metrics) are given while the workers
  // are busy. A lane's requests wait in line for its threads; they hold a
  // connection, never a worker. match runs on the reading thread: keep it
  // short.
  struct Lane {
    std::function<bool(const Request&)> match;
    int threads = 1;  // at least 1
    // Shutdown cancels the contexts of this lane's requests as it begins,
    // not only once its deadline passed: for handlers that may give up.
    // Requests still waiting for a thread then are answered 503
    // {"error": "server shutting down"} without reaching the handler.
    bool cancel_at_shutdown = false;
  };
  std::vector<Lane> lanes;
  // Requests this matches (checked before the lanes) are answered on the
  // reading thread itself as soon as they are read: no worker, no lane, no
  // line, so they are never kept waiting by other requests, however many.
  // For handlers that answer from what is at hand and never wait (a
  // liveness probe, a readiness answer from kept results); a slow one here
  // stalls every connection of the server. A streamed answer is written
  // from a worker. match runs on the reading thread: keep it short.
  std::function<bool(const Request&)> immediate;
  // A share of the workers per resource, so that one slow resource cannot
  // hold them all. resource_of names the resource of a request bound for the
  // workers (lane requests are not counted; empty: not counted either), and
  // no resource may have more than max_per_resource requests running or
  // waiting for a worker. A slot is given back as soon as the handler has
  // returned, before its answer is written, so a client that waits for each
  // answer before its next request never finds its own slot still taken.
  // A request past the share waits in its resource's line, first come first
  // served, for at most resource_wait (holding its connection, never a
  // worker); the line holds at most resource_queue requests. One that finds
  // the line full, or whose wait ends without a slot, is answered 503 with
  // {"error": "server busy: <n> requests to <resource> in flight"} and
  // "Retry-After: 1", without reaching the handler; on_refusal is called
  // with it, and the connection stays open. Shutdown answers the requests
  // still in a line 503 {"error": "server shutting down"}.
  // resource_of runs on the reading thread: keep it short. max_per_resource
  // 0 or less: no cap. resource_wait 0 or less, or resource_queue 0 or
  // less: no line (a request past the share is refused at once).
  std::function<std::string(const Request&)> resource_of;
  int max_per_resource = 0;
  std::chrono::nanoseconds resource_wait{0};
  int resource_queue = 0;
  // The layer's own refusals of requests it could not read (400 malformed,
  // 408 too slow, 413 body too large, 414 target too long, 431 head too
  // large, 501 transfer coding not implemented) answer {"error": text} as
  // JSON, close the connection and never reach the handler. When set, this
  // is called with each refusal just before it is written, with what was
  // read of the request (method, target and header fields when the head was
  // complete; remote address always), so a caller can add what every answer
  // of its own carries (a correlation id). It runs on the reading thread:
  // keep it short.
  std::function<void(const Request&, Response&)> on_refusal;
  // Called (on the serving thread) when serving ends for any reason other
  // than Shutdown.
  std::function<void(const Error&)> on_serve_error;
  // An already bound and listening TCP socket to serve instead of binding
  // host:port (which are then ignored; Addr() reports the socket's own
  // address). A server that New returned owns it and closes it on Shutdown or
  // destruction, also when it was never started. -1: bind host:port.
  int listener_fd = -1;
};

// "host:port"; a host holding ":" (IPv6) is put in brackets.
std::string JoinHostPort(std::string_view host, int port);

// A ServerOptions::resource_of that names a request by the first path
// segment under prefix ("/api/v1": "/api/v1/cluster/status" is
// "/api/v1/cluster"); paths outside prefix, or without a segment under it,
// have no resource.
std::function<std::string(const Request&)> ResourceUnder(std::string prefix);

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(Handler handler, ServerOptions options);
  // Shuts down (without a deadline) if still serving. After a Shutdown whose
  // deadline passed it waits a moment for the handlers still running and
  // then returns whatever they do: the state they use is left to the process
  // exit.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Fails with "listen <addr>: <reason>", the
  // reason reachable as the error's cause.
  // Called by Start when not done before; calling it first lets a caller
  // learn the bound address, or report a busy port, before serving.
  Status Listen();
  // Serves on a background thread. Effective once; a second call fails with
  // kErrServerStarted, a call after Shutdown with kErrServerClosed.
  Status Start();
  // The bound address "host:port" (empty before Listen).
  std::string Addr() const;
  int Port() const;

  // Stops accepting, closes the listener and waits for running requests to
  // finish (those of a cancel_at_shutdown lane are cancelled at once). When
  // ctx ends first, the request contexts are cancelled and an error is
  // returned at once that names the requests still running ("http: shutdown
  // deadline passed with 1 request still running: POST /a (running 30s)"),
  // wrapping kErrRequestsStillRunning and ctx's error; those requests finish
  // on their own, and the destructor does not wait for them for long.
  // Effective once; later calls return Ok. A server that was never started
  // just closes its listener.
  Status Shutdown(const Context& ctx);
  // The requests in handlers now, as "METHOD /path (running 1.5s)", the
  // longest-running first.
  std::vector<std::string> Running() const;

 private:
  Server();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmhub::http
