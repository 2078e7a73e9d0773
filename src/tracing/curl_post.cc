/*
 * Sends one HTTP POST through the shared client and returns the status and body without judging
 * the status, and checks that a URL has a scheme and a host.
 */
#include "tracing/curl_post.h"

#include <cctype>

#include "httpclient/client.h"

namespace qmhub::tracing::detail {

namespace {

constexpr size_t kKeepBody = 4096;

}  // namespace

bool HasSchemeAndHost(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos || p == 0) return false;
  for (char c : url.substr(0, p)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  std::string_view rest = url.substr(p + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  return !host.empty() && host.front() != ':';
}

Result<PostResult> Post(const Context& ctx, const std::string& url, std::string_view content_type,
                        std::string_view body, std::chrono::nanoseconds timeout) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", std::string(content_type)}};
  req.body = body;
  req.timeout = timeout;
  // Caps how much of the reply is kept; the redirect limit of zero keeps the body from being sent
  // on elsewhere.
  req.max_body_bytes = kKeepBody;
  req.max_redirects = 0;
  auto res = httpclient::Do(ctx, req);
  if (!res) return Unexpected(res.error());
  return PostResult{res->status, std::move(res->body)};
}

}  // namespace qmhub::tracing::detail
