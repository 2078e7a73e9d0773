#include "tracing/curl_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace qmhub::tracing::detail {

namespace {

constexpr size_t kKeepBody = 4096;

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t onData(char* ptr, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t len = size * n;
  if (out->size() < kKeepBody) out->append(ptr, std::min(len, kKeepBody - out->size()));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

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
  initOnce();
  if (ctx.Done()) return Unexpected(ctx.Err());
  if (auto rem = ctx.Remaining(); rem && *rem < timeout) timeout = *rem;
  long timeout_ms = static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));

  CURL* h = curl_easy_init();
  if (h == nullptr) return Unexpected(Error("curl: cannot create a handle"));
  std::string header = "Content-Type: " + std::string(content_type);
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  headers = curl_slist_append(headers, "Expect:");
  PostResult out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    return Unexpected(Errorf("post {}: {}", url, ctx.Err()));
  }
  if (rc != CURLE_OK) {
    return Unexpected(Errorf("post {}: {}", url, curl_easy_strerror(rc)));
  }
  return out;
}

}  // namespace qmhub::tracing::detail
