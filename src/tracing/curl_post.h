#pragma once
// One HTTP POST through the shared HTTP client, bounded by a context and a
// time-out.
#include <chrono>
#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::tracing::detail {

struct PostResult {
  long status = 0;
  std::string body;  // the first few KiB of the answer
};

Result<PostResult> Post(const Context& ctx, const std::string& url, std::string_view content_type,
                        std::string_view body, std::chrono::nanoseconds timeout);

// Scheme and host present ("http://h", "https://h:1/p"); false otherwise.
bool HasSchemeAndHost(std::string_view url);

}  // namespace qmhub::tracing::detail
