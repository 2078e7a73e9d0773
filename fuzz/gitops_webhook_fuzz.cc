// The GitOps webhook receiver on one request: the provider told by its
// header, the signature or token checked, the provider's payload read and
// turned into a bus event.
//
// The first byte holds switches: bit 0 puts the right signature or token of
// every provider on the request (so that the payload readers are reached),
// bit 1 the provider's delivery id. Then, up to a NUL byte, header lines
// "Name: value"; the rest is the body. Each provider has its own secret and
// method: Argo CD and GitHub an HMAC of the body, Flux a bearer token with
// its scheme, GitLab a bare token.

#include <string>

#include "events/event.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_log.h"
#include "gitops/webhook.h"
#include "kit/encoding.h"
#include "security/command.h"

namespace {

using namespace qmhub;

constexpr std::string_view kArgoSecret = "argo-fuzz-secret";
constexpr std::string_view kGitHubSecret = "github-fuzz-secret";
constexpr std::string_view kFluxToken = "flux-fuzz-token";
constexpr std::string_view kGitLabToken = "gitlab-fuzz-token";

// Every event that reaches it must be a valid event of the bus.
class CheckingEmitter final : public gitops::EventEmitter {
 public:
  Status Publish(const Context&, const events::Event& event) override {
    if (!event.Validate()) __builtin_trap();
    if (!events::MarshalJSON(event)) __builtin_trap();
    return Ok();
  }
};

std::string hmacHex(std::string_view key, std::string_view body) {
  security::HmacSha256 mac(key);
  auto sum = mac.Sum(body);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

const gitops::Receiver& receiver() {
  static const std::unique_ptr<gitops::Receiver> rx = [] {
    auto spec = [](std::string_view method, std::string_view secret, std::string header,
                   bool scheme) {
      return gitops::AuthSpec{.Method = std::string(method),
                              .Secret = std::string(secret),
                              .SignatureHeader = std::move(header),
                              .HeaderPrefix = "",
                              .RequireScheme = scheme};
    };
    // Empty headers and prefixes take the provider's defaults.
    auto auths = gitops::BuildAuthenticators({
        {gitops::kProviderArgoCD, spec(gitops::kAuthHMAC, kArgoSecret, "", false)},
        {gitops::kProviderGitHub, spec(gitops::kAuthHMAC, kGitHubSecret, "", false)},
        {gitops::kProviderFlux, spec(gitops::kAuthBearer, kFluxToken, "Authorization", true)},
        {gitops::kProviderGitLab, spec(gitops::kAuthBearer, kGitLabToken, "", false)},
    });
    if (!auths) __builtin_trap();
    gitops::ReceiverConfig cfg{.Addr = "127.0.0.1:0",
                               .Path = "",
                               .MaxBodyBytes = 0,
                               .Authenticators = *auths,
                               .Emitter = std::make_shared<CheckingEmitter>(),
                               .EventSource = ""};
    auto r = gitops::Receiver::New(std::move(cfg), gitops::NewDefaultRegistry(),
                                   fuzz::FormattingLogger());
    if (!r) __builtin_trap();
    return std::move(*r);
  }();
  return *rx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  auto fields = fuzz::Fields(fuzz::Text(data + 1, std::min(size - 1, fuzz::kMaxInput)), 2);

  http::Request req;
  req.method = "POST";
  req.path = std::string(gitops::kDefaultPath);
  req.target = req.path;
  req.context = Context::Background();
  std::string_view lines = fields[0];
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.Add(line.substr(0, colon), value);
  }
  req.body = std::string(fields[1]);
  if (flags & 1) {
    req.headers.Set("X-Signature", "sha256=" + hmacHex(kArgoSecret, req.body));
    req.headers.Set("X-Hub-Signature-256", "sha256=" + hmacHex(kGitHubSecret, req.body));
    req.headers.Set("Authorization", "Bearer " + std::string(kFluxToken));
    req.headers.Set("X-Gitlab-Token", kGitLabToken);
  }
  if (flags & 2) {
    req.headers.Set("X-GitHub-Delivery", "0f4c2d9e-delivery");
    req.headers.Set("X-Gitlab-Event-UUID", "7a1b-delivery");
  }

  http::Response res;
  receiver().Handle(req, res);
  // The emitter accepts every valid event: a request that was read and
  // authenticated is never left unpublished.
  if (res.status == 503) __builtin_trap();
  if (res.status != 202 && res.status != 400 && res.status != 401 && res.status != 413 &&
      res.status != 422) {
    __builtin_trap();
  }
  return 0;
}
