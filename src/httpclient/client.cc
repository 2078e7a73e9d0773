/*
 * Sends one HTTP request through libcurl and collects the answer, with a capped body and errors
 * that name the method and URL. Do checks the URL and headers before it touches a curl handle,
 * then sets the handle's options and runs the transfer on the calling thread. Meanwhile libcurl
 * calls back into onData, which fills the Response, and onProgress, which watches the context;
 * both reach Do's locals through a Transfer. Requests that keep their connection share one
 * connection cache across threads and reuse one handle per thread.
 */
#include "httpclient/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "kit/text.h"

namespace qmhub::httpclient {

namespace {

// CheckURL and Do both come through here, since libcurl must be initialised before its other calls
// and the first callers may race.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Open connections kept for later requests, at most.
constexpr long kKeptConnections = 64;

std::mutex share_locks[CURL_LOCK_DATA_LAST];

// There is one mutex for each kind of shared data. The access kind is ignored, so readers exclude
// each other too.
void lockShared(CURL*, curl_lock_data data, curl_lock_access, void*) {
  share_locks[data].lock();
}
void unlockShared(CURL*, curl_lock_data data, void*) { share_locks[data].unlock(); }

// The connection cache of the requests that keep their connection: one for
// the process, never freed.
CURLSH* connectionCache() {
  // The static initialiser runs once even when threads race to it. A failed curl_share_init is
  // remembered as well: null is then the lasting answer, and Do leaves the handle with its own
  // cache.
  static CURLSH* share = [] {
    CURLSH* s = curl_share_init();
    if (s == nullptr) return s;
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return s;
  }();
  return share;
}

bool tokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

Error badRequest(std::string text) { return Error(std::move(text), {Error(kErrBadRequest)}); }

// "Post" for "POST", as transport errors name the method.
std::string methodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// What the callbacks need of the running Do call. The pointers are borrowed from Do's locals and
// are valid only while that call runs.
struct Transfer {
  CURL* handle = nullptr;
  const Context* ctx = nullptr;
  std::size_t cap = 0;
  Response* out = nullptr;
  // The body passed the cap of an answer that is not read to its end.
  bool stopped_at_cap = false;
  // Request::stop_at_cap.
  bool stop_always = false;
};

// libcurl takes a return other than the piece's length as an error. With a cap of 4096, 4000 bytes
// kept and a piece of 200, room is 96: those 96 are appended and the answer is marked truncated.
// With status 200 the whole piece is then reported as taken, so the transfer goes on and later
// pieces are dropped; with status 500, or with stop_always, it ends.
size_t onData(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string& body = t->out->body;
  size_t room = t->cap > body.size() ? t->cap - body.size() : 0;
  body.append(ptr, std::min(len, room));
  if (len <= room) return len;
  t->out->body_truncated = true;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299 && !t->stop_always) return len;
  // Tells Do that the write error about to come is deliberate, so it returns the answer and not a
  // failure.
  t->stopped_at_cap = true;
  return 0;  // ends the transfer with CURLE_WRITE_ERROR
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which Do turns into the
// context's error.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Transfer*>(user)->ctx->Done() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Called by libcurl with the OpenSSL context of a new TLS connection.
CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  const auto* name = static_cast<const std::string*>(user);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(sslctx));
  // libcurl's own name check is off when this runs, so a name that cannot be set has to fail the
  // connection; going on would leave the host unchecked.
  if (param == nullptr || X509_VERIFY_PARAM_set1_host(param, name->c_str(), name->size()) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

void applyTLS(CURL* e, const TLSOptions& tls) {
  if (!tls.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, tls.ca_file.c_str());
  if (!tls.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!tls.client_cert_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, tls.client_cert_file.c_str());
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.client_key_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEY, tls.client_key_file.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (tls.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!tls.server_name.empty()) {
    // The chain is still verified by libcurl; the name check moves to
    // OpenSSL with the configured name.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    // libcurl stores just the pointer, so the TLSOptions must stay alive until the transfer is
    // over.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&tls.server_name));
  }
}

}  // namespace

Result<std::string> CheckURL(std::string_view url) {
  initOnce();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Unexpected(Error("httpclient: out of memory"));
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Unexpected(badRequest(fmt::format("parse {}: {}", Quote(url), curl_url_strerror(rc))));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return Unexpected(badRequest(fmt::format("parse {}: missing protocol scheme", Quote(url))));
  }
  std::string s(scheme);
  curl_free(scheme);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s != "http" && s != "https") {
    return Unexpected(badRequest(fmt::format("unsupported protocol scheme {}", Quote(s))));
  }
  // libcurl reads "http:///x" as host "x"; an empty authority has no host.
  size_t sep = url.find("://");
  std::string_view authority =
      sep == std::string_view::npos ? std::string_view() : url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.front() == ':' || authority.back() == '@') {
    return Unexpected(badRequest(fmt::format("parse {}: missing host", Quote(url))));
  }
  char* host = nullptr;
  bool has_host = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
                  host[0] != '\0';
  if (host != nullptr) curl_free(host);
  if (!has_host) return Unexpected(badRequest(fmt::format("parse {}: missing host", Quote(url))));
  return s;
}

// An empty name fails. In values, control characters other than tab are refused, since a CR or LF
// would end the header line and start another; bytes from 0x80 up pass.
Status ValidHeader(std::string_view name, std::string_view value) {
  bool name_ok = !name.empty();
  for (char c : name) name_ok = name_ok && tokenChar(static_cast<unsigned char>(c));
  if (!name_ok)
    return Unexpected(badRequest(fmt::format("invalid header field name {}", Quote(name))));
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Unexpected(badRequest(fmt::format("invalid header field value for {}", Quote(name))));
    }
  }
  return Ok();
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!tokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

Result<Response> Do(const Context& ctx, const Request& req) {
  initOnce();
  if (auto scheme = CheckURL(req.url); !scheme) return Unexpected(scheme.error());
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (auto st = ValidHeader(name, value); !st) return Unexpected(st.error());
    has_content_type = has_content_type || CanonicalHeaderKey(name) == "Content-Type";
  }
  const std::string op = methodWord(req.method) + " " + Quote(req.url);

  Context bounded = ctx;
  CancelFunc cancel;
  if (req.timeout > Duration::zero()) std::tie(bounded, cancel) = WithTimeout(ctx, req.timeout);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{cancel};
  if (bounded.Done()) return Unexpected(Errorf("{}: {}", op, bounded.Err()));

  // A request that keeps its connection also keeps its thread's handle for
  // the thread's next one (reset to the defaults before each use), sparing
  // the set-up of a new handle per request.
  thread_local std::unique_ptr<CURL, EasyDeleter> kept;
  std::unique_ptr<CURL, EasyDeleter> h;
  if (req.keep_alive && kept) {
    h = std::move(kept);
    // The handle still holds pointers to the locals and request of an earlier Do call. The reset
    // drops them along with the options set then, but leaves open connections alone.
    curl_easy_reset(h.get());
  } else {
    h.reset(curl_easy_init());
  }
  if (!h) return Unexpected(Error("httpclient: cannot create a curl handle"));
  // Declared after h, so its destructor runs first and can move the handle out before h would
  // clean it up. Failed transfers keep their handle too.
  struct KeepOnExit {
    bool keep;
    std::unique_ptr<CURL, EasyDeleter>& handle;
    ~KeepOnExit() {
      if (keep && !kept) kept = std::move(handle);
    }
  } keep_on_exit{req.keep_alive, h};

  curl_slist* raw = nullptr;
  auto append = [&raw](const std::string& line) {
    if (curl_slist* next = curl_slist_append(raw, line.c_str())) raw = next;
  };
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's form of a header with an empty value ("Name:"
    // would remove it).
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) append("Content-Type:");  // no form-encoding default
  // Stops libcurl from adding "Expect: 100-continue" to larger bodies and waiting for the server's
  // go-ahead.
  append("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  Response out;
  Transfer t{h.get(), &bounded, req.max_body_bytes, &out, false, req.stop_at_cap};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  }
  // The POST option lets libcurl switch to GET after a 303 redirect, whereas a method set through
  // CURLOPT_CUSTOMREQUEST is repeated on each redirect. HEAD needs CURLOPT_NOBODY, or libcurl
  // would wait for a body that does not come.
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.method != "GET" && req.method != "HEAD") {
    // libcurl does not copy these bytes, so req.body must outlive the transfer. The size is given
    // because a view need not end in NUL.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* cache = req.keep_alive ? connectionCache() : nullptr) {
    curl_easy_setopt(e, CURLOPT_SHARE, cache);
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kKeptConnections);
  }
  applyTLS(e, req.tls);
  if (auto rem = bounded.Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count();
    // To libcurl 0 means no limit, so a remainder of 400 microseconds, cut to 0 ms, is raised to
    // 1.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms)));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line onProgress would not run and a cancelled
  // context would go unnoticed.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_at_cap)) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && bounded.Done())) {
    // The limit given to libcurl was cut to whole milliseconds, so it can fire just before the
    // context reaches its deadline; the deadline error is then supplied here.
    Error cause = bounded.Done() ? bounded.Err() : Error(kErrDeadlineExceeded);
    return Unexpected(Errorf("{}: {}", op, cause));
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // A redirect to a scheme other than http and https.
    return Unexpected(Errorf("{}: {}", op, badRequest(curl_easy_strerror(rc))));
  }
  return Unexpected(Errorf("{}: {}", op, curl_easy_strerror(rc)));
}

}  // namespace qmhub::httpclient
