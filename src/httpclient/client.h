#pragma once

// One HTTP request and its answer over libcurl, the server's only HTTP
// client. Every request:
//   - speaks http or https only, also when it follows a redirect (libcurl
//     would otherwise read file://, ftp:// and more);
//   - sends its headers in the order given, and nothing is added but what
//     HTTP itself needs (Host, Content-Length, Accept);
//   - keeps at most max_body_bytes of the answer's body;
//   - ends at the context's deadline or time-out, and soon after the
//     context is cancelled.
//
//   httpclient::Request req;
//   req.url = "https://hooks.example.net/in";
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = payload;
//   auto resp = httpclient::Do(ctx, req);  // resp->status, resp->body

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::httpclient {

// The request could not be made from what was given (bad URL, a scheme
// other than http and https, a header that HTTP cannot carry). Nothing was
// sent.
inline const Sentinel kErrBadRequest{"httpclient: invalid request"};

// How an https request checks and presents certificates. All empty: the
// system's CA store, no client certificate, the URL's host name checked.
struct TLSOptions {
  std::string ca_file;           // PEM file of CA certificates
  std::string ca_pem;            // PEM bytes of CA certificates
  std::string client_cert_file;  // PEM client certificate
  std::string client_key_file;   // its PEM private key
  // The name the server certificate must carry instead of the URL's host.
  // It is set as the expected host on the TLS context (OpenSSL checks it
  // during the handshake); the SNI name stays the URL's host.
  std::string server_name;
  bool insecure = false;  // no verification of the server certificate
};

struct Request {
  // "GET", "POST", "PUT", "DELETE", ...
  std::string method = "POST";
  std::string url;
  // Sent in this order; names and values as given (see ValidHeader).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  // Allowed for the whole exchange; zero or negative: only the context
  // limits it.
  Duration timeout{0};
  // The answer's body is kept up to this many bytes. Past the cap a 2xx
  // answer is still read to its end (and the rest dropped); any other
  // answer's transfer ends there.
  std::size_t max_body_bytes = 4096;
  // Past the cap, end the transfer whatever the status, 2xx included: for
  // callers that keep the body and must not wait for the end of a long one.
  bool stop_at_cap = false;
  // Redirects are followed (http and https only), at most this many; 0
  // takes the first answer as it is.
  int max_redirects = 10;
  TLSOptions tls;
  // The connection stays open after the answer, in a cache the process
  // shares, for the next request to the same server (the same scheme, host,
  // port and TLS settings); false: it is closed after the answer.
  bool keep_alive = false;
};

struct Response {
  long status = 0;
  std::string body;
  // More body arrived than was kept.
  bool body_truncated = false;
};

// The scheme (lower case) of a URL with a host, when it is http or https.
// Errors wrap kErrBadRequest: `unsupported protocol scheme "file"`,
// `parse "x": missing host`.
Result<std::string> CheckURL(std::string_view url);

// Whether a header can be sent: a name of token characters, a value
// without CR, LF or NUL. Errors wrap kErrBadRequest:
// `invalid header field name "a b"`, `invalid header field value for "X-A"`.
Status ValidHeader(std::string_view name, std::string_view value);

// "Content-Type" for "content-type": the first letter and every letter
// after a hyphen upper case, the rest lower case. A name holding a
// character that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Sends the request and reads the answer. Any answer that arrived is a
// Response, whatever its status. Errors: the checks above (kErrBadRequest,
// nothing sent), or the transport's failure as
// `<Method> "<url>": <cause>` (`Post "http://127.0.0.1:9/": Couldn't
// connect to server`), whose cause is the context's error (kErrCanceled,
// kErrDeadlineExceeded) when the context ended the exchange.
Result<Response> Do(const Context& ctx, const Request& req);

}  // namespace qmhub::httpclient
