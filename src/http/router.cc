// Request values, the route table and its matching rules.
#include <algorithm>
#include <cctype>
#include <set>

#include "http/http.h"

namespace qmhub::http {

namespace {

// Turns patterns such as "GET /a/{id}" into segment lists, picks the best route for a request's
// path and method, and implements the header, parameter and body accessors that handlers use.
// Handle and HandleLiteral check a pattern and append it to the routes; Serve runs the middleware
// chain, whose innermost step is dispatch. There, splitPath cuts the path, matchPath tests and
// scores each route, and the winner's wildcard values go into the request before its handler runs.
// The route table has no lock, so registration must not overlap with serving.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so bytes above 127 must go through unsigned char
    // first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first entry of that name wins. The pointer aims into params and lasts as long as that list
// is unchanged.
const std::string* findParam(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // The rest is pushed even when empty, so the result has at least one piece and "/a/" stays
    // distinct from "/a".
    if (slash == std::string_view::npos) {
      out.push_back(path);
      break;
    }
    out.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (equalFold(k, name)) return v;
  }
  // An absent field and one with an empty value look the same here; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return equalFold(e.first, name); });
}

// Every field of that name goes, whatever its case, and the new one lands at the end. Since Del
// runs first, name and value must not be views into this object's own entries.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalFold(e.first, name); });
}

// ---- Request / Response ----

std::string Request::Query(std::string_view name) const {
  const std::string* v = findParam(query, name);
  return v ? *v : std::string();
}

bool Request::HasQuery(std::string_view name) const { return findParam(query, name) != nullptr; }

std::string Request::PathValue(std::string_view name) const {
  const std::string* v = findParam(path_values, name);
  return v ? *v : std::string();
}

void Response::SetBody(std::string content, std::string_view content_type) {
  body = std::move(content);
  headers.Set("Content-Type", content_type);
}

// Other headers stay, which lets dispatch set Allow before calling this.
void Response::Error(int code, std::string_view text) {
  status = code;
  std::string b(text);
  b.push_back('\n');
  SetBody(std::move(b), "text/plain; charset=utf-8");
  headers.Set("X-Content-Type-Options", "nosniff");
}

void Response::Stream(std::string_view content_type, StreamFunc fn) {
  headers.Set("Content-Type", content_type);
  stream = std::move(fn);
}

// Wraps from the last middleware to the first, so the first is outermost: {A, B} around h gives
// A(B(h)), and A sees the request before B.
Handler Chain(Handler h, const std::vector<Middleware>& middlewares) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    h = (*it)(std::move(h));
  }
  return h;
}

// ---- Router ----

namespace {

// The numbers are the match score: a larger one is more specific. For "/a/b", the pattern "/a/b"
// scores {3, 3} and "/a/{x}" scores {3, 2}, so the literal wins.
enum class SegKind : uint8_t { kTail = 1, kParam = 2, kLiteral = 3 };

struct Segment {
  SegKind kind;
  std::string text;  // literal text or the value's name
};

struct Route {
  std::string pattern;
  std::string method;  // empty: any method
  std::vector<Segment> segs;
  Handler handler;
};

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Checks the pattern and splits it; the caller still has to set the handler. "GET /a/{id}" gives
// method GET, literal "a" and parameter "id".
Result<Route> parsePattern(std::string_view pattern) {
  auto bad = [&](std::string_view why) {
    return Unexpected(Errorf("http: invalid pattern \"{}\": {}", pattern, why));
  };
  Route r;
  r.pattern = std::string(pattern);
  std::string_view rest = pattern;
  // The first space ends the method, so a pattern without a method cannot have a space in its
  // path: "/a b" is refused because "/a" is not upper case.
  size_t sp = rest.find(' ');
  if (sp != std::string_view::npos) {
    std::string_view m = rest.substr(0, sp);
    if (m.empty()) return bad("empty method");
    for (char c : m) {
      if (!std::isupper(static_cast<unsigned char>(c))) return bad("method must be upper case");
    }
    r.method = std::string(m);
    rest.remove_prefix(sp + 1);
  }
  if (rest.empty() || rest.front() != '/') return bad("path must begin with \"/\"");
  std::vector<std::string_view> parts = splitPath(rest);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.find('{') == std::string_view::npos && p.find('}') == std::string_view::npos) {
      // An empty piece is accepted at the end, where it stands for a trailing slash: "/a/" passes,
      // "/a//b" does not.
      if (p.empty() && i + 1 != parts.size()) return bad("empty segment");
      r.segs.push_back(Segment{SegKind::kLiteral, std::string(p)});
      continue;
    }
    if (p.size() < 2 || p.front() != '{' || p.back() != '}') {
      return bad("a wildcard must be a whole segment");
    }
    std::string_view name = p.substr(1, p.size() - 2);
    SegKind kind = SegKind::kParam;
    if (name.ends_with("...")) {
      if (i + 1 != parts.size()) return bad("\"...\" wildcard must be the last segment");
      name.remove_suffix(3);
      kind = SegKind::kTail;
    }
    // Also refuses "{}" and "{...}", whose names are empty by now.
    if (!validName(name)) return bad("bad wildcard name");
    for (const auto& s : r.segs) {
      if (s.kind != SegKind::kLiteral && s.text == name) return bad("duplicate wildcard name");
    }
    r.segs.push_back(Segment{kind, std::string(name)});
  }
  return r;
}

// Wildcard names do not count: "/a/{id}" and "/a/{name}" match the same paths and so conflict.
// "GET /a" and "/a" may coexist, as dispatch ranks them by method.
bool samePattern(const Route& a, const Route& b) {
  if (a.method != b.method || a.segs.size() != b.segs.size()) return false;
  for (size_t i = 0; i < a.segs.size(); ++i) {
    if (a.segs[i].kind != b.segs[i].kind) return false;
    if (a.segs[i].kind == SegKind::kLiteral && a.segs[i].text != b.segs[i].text) return false;
  }
  return true;
}

// Matches the path against the route; on success fills values and the
// specificity score.
bool matchPath(const Route& r, const std::vector<std::string_view>& parts, Params* values,
               std::vector<uint8_t>* score) {
  // The caller reuses both buffers from route to route. After a failed match they may hold partial
  // results.
  values->clear();
  score->clear();
  size_t i = 0;
  for (; i < r.segs.size(); ++i) {
    const Segment& s = r.segs[i];
    score->push_back(static_cast<uint8_t>(s.kind));
    if (s.kind == SegKind::kTail) {
      // A tail needs a piece, though it may be empty: "/files/{p...}" takes "/files/" with p empty
      // and "/files/a/b" with p "a/b", but not "/files".
      if (i >= parts.size()) return false;
      std::string tail;
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) tail.push_back('/');
        tail.append(parts[j]);
      }
      values->emplace_back(s.text, std::move(tail));
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == SegKind::kLiteral) {
      if (parts[i] != s.text) return false;
    } else {
      // A parameter never matches an empty piece, so "/things/" does not reach "/things/{id}".
      if (parts[i].empty()) return false;
      values->emplace_back(s.text, std::string(parts[i]));
    }
  }
  // Pieces left over mean the path is longer than the pattern.
  return i == parts.size();
}

// A GET route also serves HEAD; the server drops the body when it builds the answer.
bool methodMatches(const Route& r, std::string_view method) {
  return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
}

}  // namespace

struct Router::Impl {
  std::vector<Route> routes;
  std::vector<Middleware> middlewares;
  Handler not_found;
  Handler chained;  // dispatch wrapped in the middlewares

  // Starts again from the bare dispatch, so no middleware is wrapped twice. The lambda keeps this,
  // so an Impl must stay at its address; Router holds it by pointer, which makes moving a Router
  // harmless to it.
  void rebuild() {
    chained = Chain([this](Request& req, Response& res) { dispatch(req, res); }, middlewares);
  }

  void dispatch(Request& req, Response& res) const {
    std::vector<std::string_view> parts = splitPath(req.path);
    const Route* best = nullptr;
    Params best_values;
    std::vector<uint8_t> best_score;
    // A set, so the Allow list comes out sorted and without repeats.
    std::set<std::string> allowed;
    Params values;
    std::vector<uint8_t> score;
    for (const Route& r : routes) {
      if (!matchPath(r, parts, &values, &score)) continue;
      if (!methodMatches(r, req.method)) {
        allowed.insert(r.method);
        if (r.method == "GET") allowed.insert("HEAD");
        continue;
      }
      // The method goes last and so decides only between equal path shapes: "/a/b" with {3, 3, 0}
      // beats "GET /a/{x}" with {3, 2, 1}.
      score.push_back(r.method.empty() ? 0 : 1);
      // Strictly greater, so on a tie the route registered earlier stays.
      if (best == nullptr || score > best_score) {
        best = &r;
        best_values = values;
        best_score = score;
      }
    }
    if (best != nullptr) {
      // Set this late, the values are not yet there for a middleware that looks before calling the
      // next handler.
      req.path_values = std::move(best_values);
      best->handler(req, res);
      return;
    }
    // The path matched some route but the method did not: this 405 comes before the custom
    // not-found handler.
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      res.headers.Set("Allow", allow);
      res.Error(405, "405 method not allowed");
      return;
    }
    if (not_found) {
      not_found(req, res);
      return;
    }
    res.Error(404, "404 page not found");
  }
};

// Builds the chain at once, so Serve works even when Use is never called.
Router::Router() : impl_(std::make_unique<Impl>()) { impl_->rebuild(); }
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// All checks come before the push, so a refused pattern leaves the table as it was.
Status Router::Handle(std::string_view pattern, Handler handler) {
  if (!handler) return Unexpected(Errorf("http: nil handler for pattern \"{}\"", pattern));
  Result<Route> r = parsePattern(pattern);
  if (!r) return Unexpected(r.error());
  for (const Route& other : impl_->routes) {
    if (samePattern(other, *r)) {
      return Unexpected(
          Errorf("http: pattern \"{}\" conflicts with \"{}\"", pattern, other.pattern));
    }
  }
  r->handler = std::move(handler);
  impl_->routes.push_back(std::move(*r));
  return Ok();
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(impl_->routes.size());
  for (const Route& r : impl_->routes) out.push_back(r.pattern);
  return out;
}

// Registers a path whose braces are plain text: "/a/{id}" here matches just that spelling, and it
// outranks a wildcard route "/a/{id}" for it.
Status Router::HandleLiteral(std::string_view method, std::string_view path, Handler handler) {
  std::string pattern =
      method.empty() ? std::string(path) : std::string(method) + " " + std::string(path);
  if (!handler) return Unexpected(Errorf("http: nil handler for pattern \"{}\"", pattern));
  // Parsed with the braces blanked out, so only the shape is checked; the
  // segments are then the path's own, all literal.
  std::string shape = pattern;
  for (char& c : shape) {
    if (c == '{' || c == '}') c = '_';
  }
  Result<Route> r = parsePattern(shape);
  if (!r) return Unexpected(r.error());
  // The method from the parse is kept; the pattern and segments are replaced because the parsed
  // ones have "_" for braces.
  r->pattern = pattern;
  r->segs.clear();
  for (std::string_view p : splitPath(path)) {
    r->segs.push_back(Segment{SegKind::kLiteral, std::string(p)});
  }
  for (const Route& other : impl_->routes) {
    if (samePattern(other, *r)) {
      return Unexpected(
          Errorf("http: pattern \"{}\" conflicts with \"{}\"", pattern, other.pattern));
    }
  }
  r->handler = std::move(handler);
  impl_->routes.push_back(std::move(*r));
  return Ok();
}

// Middlewares wrap dispatch as a whole, so they also cover routes added earlier or later and the
// 404 and 405 answers.
void Router::Use(Middleware m) {
  impl_->middlewares.push_back(std::move(m));
  impl_->rebuild();
}

void Router::NotFound(Handler h) { impl_->not_found = std::move(h); }

void Router::Serve(Request& req, Response& res) const { impl_->chained(req, res); }

// The handler holds a bare pointer to the Impl: it survives a move of the Router but not its
// destruction. It reads chained on each call, so a later Use takes effect.
Handler Router::AsHandler() const {
  const Impl* impl = impl_.get();
  return [impl](Request& req, Response& res) { impl->chained(req, res); };
}

// A colon marks an IPv6 address, which needs brackets to set off the port: "::1" and 8080 give
// "[::1]:8080". The host must come without brackets of its own.
std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

}  // namespace qmhub::http
