/*
 * Answers the identity RPCs by translating protobuf requests into calls on one shared
 * EmbeddedProvider and its results back into protobuf. NewIdentityServiceTable builds a single
 * server object and registers a handler per method, all holding that object. Except for GetStatus,
 * a method first passes checkRunning, then asks the provider, its manager or its token store.
 * Errors of the token and rotation calls on the provider go through MapIdentityErrorToStatus,
 * while other failures get their code on the spot. The signing CA's certificate is obtained
 * indirectly, by issuing a probe leaf and reading its chain.
 */
#include "identity/grpc_service.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <limits>
#include <string>
#include <utility>

#include "api/timestamp.h"
#include "identity/errors.h"
#include "identity/spiffe_id.h"
#include "quillmar/hub/v1/identity.pb.h"

namespace qmhub::identity {
namespace {

namespace v1 = ::quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;
using grpcserver::RpcStatus;

// Lifetime requested for the probe leaf. It can be short because probeSigningCA reads the signer's
// certificate from the chain and discards the leaf itself.
constexpr Duration kProbeTTL = 60 * kSecond;

// Whole seconds, truncated.
int64_t wholeSeconds(Duration d) {
  // The cast rounds toward zero: 1.9 s gives 1, and anything under a second gives 0.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Copies every field, including the token text, so a caller that must not reveal it has to clear
// Token first, as ListJoinTokens does.
v1::JoinToken joinTokenToProto(const JoinToken& t) {
  v1::JoinToken out;
  out.set_id(t.ID);
  out.set_token(t.Token);
  out.set_hash(t.Hash);
  out.set_salt(t.Salt);
  out.set_prefix(t.Prefix);
  out.set_agent_id(t.AgentID);
  out.set_ttl_seconds(wholeSeconds(t.TTL));
  // A zero time leaves the field unset, so clients can tell "no time" by the field's absence
  // instead of receiving a made-up instant.
  if (!t.CreatedAt.IsZero()) api::SetTimestamp(out.mutable_created_at(), t.CreatedAt);
  if (!t.ExpiresAt.IsZero()) api::SetTimestamp(out.mutable_expires_at(), t.ExpiresAt);
  if (t.UsedAt) api::SetTimestamp(out.mutable_used_at(), *t.UsedAt);
  out.set_max_uses(static_cast<int32_t>(t.MaxUses));
  out.set_used_count(static_cast<int32_t>(t.UsedCount));
  for (const auto& [k, v] : t.Metadata) (*out.mutable_metadata())[k] = v;
  return out;
}

// "ECDSA-P-256", "RSA-2048", or the key's own type name.
std::string keyTypeString(const PublicKey& key) {
  // The pointer is borrowed from the handle and must not be freed here; a "none" key yields an
  // empty string.
  EVP_PKEY* pkey = key.native();
  if (pkey == nullptr) return {};
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_EC: {
      char group[80] = {0};
      size_t len = 0;
      std::string curve;
      // On success len excludes the terminating NUL. On failure curve stays empty and the result
      // is just "ECDSA-".
      if (EVP_PKEY_get_group_name(pkey, group, sizeof(group), &len) == 1) {
        curve.assign(group, len);
        // The library names the curve by its short name, which is turned into the NIST name
        // through its numeric ID: "prime256v1" becomes "P-256". A curve without a NIST name keeps
        // its own, so secp256k1 gives "ECDSA-secp256k1".
        int nid = OBJ_sn2nid(curve.c_str());
        if (const char* nist = nid == NID_undef ? nullptr : EC_curve_nid2nist(nid)) curve = nist;
      }
      return "ECDSA-" + curve;
    }
    case EVP_PKEY_RSA:
      return "RSA-" + std::to_string(EVP_PKEY_get_bits(pkey));
    default:
      return key.Algorithm();
  }
}

// Lower-case hexadecimal without leading zeros; "<nil>" without a serial.
std::string serialString(const Certificate& cert) {
  // A get0 call returns a pointer into the certificate, so it is not freed, unlike the BIGNUM and
  // the hex string made from it below.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.native());
  if (serial == nullptr) return "<nil>";
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return "<nil>";
  // The library writes upper-case digits in whole bytes, for example "0A3F", hence the trimming
  // and lower-casing that follow. The string is copied before it is released with the library's
  // own OPENSSL_free, which accepts null.
  char* hex = BN_bn2hex(bn);
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  // The sign is taken off first, because a leading '-' would stop the zero search at position 0.
  // "-0A" becomes "0A", then "a", and ends as "-a".
  bool negative = !out.empty() && out.front() == '-';
  if (negative) out.erase(0, 1);
  // If there is nothing but zeros, no digit is found and a single "0" is kept, so the result is
  // never empty.
  size_t first = out.find_first_not_of('0');
  out = first == std::string::npos ? "0" : out.substr(first);
  // std::tolower is undefined for negative values, which a plain char can hold, so each character
  // passes through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return negative ? "-" + out : out;
}

// The subject's distinguished name in the one-line form of RFC 2253.
std::string subjectString(const Certificate& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // This form lists the name's parts in reverse of their encoded order: O=Example followed by
  // CN=root prints as "CN=root,O=Example".
  X509_NAME_print_ex(bio, X509_get_subject_name(cert.native()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // data points into the BIO's own buffer and is not NUL-terminated, so the text is copied by
  // length before BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string out = n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
  BIO_free(bio);
  return out;
}

Result<v1::CACertInfo> certInfoFromX509(const Certificate& cert) {
  // Must come first: the helpers below hand cert.native() straight to the library.
  if (!cert) return Unexpected(Error("nil cert"));
  v1::CACertInfo info;
  info.set_subject(subjectString(cert));
  info.set_serial(serialString(cert));
  api::SetTimestamp(info.mutable_not_before(), cert.NotBefore());
  api::SetTimestamp(info.mutable_not_after(), cert.NotAfter());
  info.set_key_type(keyTypeString(cert.PublicKey()));
  return info;
}

// The key ID of the bundle's one JWT authority; empty without one.
std::string jwtKeyID(const TrustBundle& bundle) {
  // Takes the first entry's key. GetCAInfo and RotateSigningCA both report the key ID through
  // here, so the two replies agree on how it is chosen.
  auto keys = bundle.JWTAuthorities();
  return keys.empty() ? std::string() : keys.begin()->first;
}

class IdentityGRPCServer {
 public:
  IdentityGRPCServer(std::shared_ptr<EmbeddedProvider> provider, IdentityServiceOptions options)
      : provider_(std::move(provider)), options_(std::move(options)) {
    // Filling in the default here lets probeSigningCA call ProbeKey without testing it. A caller
    // can supply its own function to replace the P-256 generator.
    if (!options_.ProbeKey) {
      options_.ProbeKey = [] { return PrivateKey::Generate(kKeyTypeECDSAP256); };
    }
  }

  RpcResult<v1::CreateJoinTokenResponse> CreateJoinToken(const Context& ctx,
                                                         const v1::CreateJoinTokenRequest& req) {
    if (auto st = checkRunning(); !st.ok()) return std::unexpected(st);
    if (req.agent_id().empty()) {
      return RpcError(Code::kInvalidArgument,
                      "agent_id is required (any-agent mode is v0.x ROADMAP)");
    }
    identity::CreateJoinTokenRequest in;
    // Seconds beyond what a duration holds are refused as above the maximum;
    // zero and below take the provider's default.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    // kMaxSeconds is 9223372036: that many seconds times a billion still fits in 64 bits, one more
    // does not. So 9223372037 becomes Duration::max() without a conversion that would overflow,
    // 3600 becomes one hour, and -5 becomes zero.
    const int64_t ttl = req.ttl_seconds();
    in.TTL = ttl > kMaxSeconds ? Duration::max()
             : ttl <= 0        ? Duration::zero()
                               : Duration(std::chrono::seconds(ttl));
    in.AgentID = req.agent_id();
    // Passed on unchanged. GetStatus counts a token whose MaxUses is 0 as having uses left
    // whatever its used count.
    in.MaxUses = req.max_uses();
    for (const auto& [k, v] : req.metadata()) in.Metadata[k] = v;
    auto token = provider_->CreateJoinToken(ctx, in);
    if (!token) return std::unexpected(MapIdentityErrorToStatus("CreateJoinToken", token.error()));
    // The token text is left in place here, whereas ListJoinTokens blanks it, so this reply is
    // where the client can pick it up.
    v1::CreateJoinTokenResponse resp;
    *resp.mutable_token() = joinTokenToProto(*token);
    return resp;
  }

  RpcResult<v1::ListJoinTokensResponse> ListJoinTokens(const Context& ctx,
                                                       const v1::ListJoinTokensRequest& req) {
    if (auto st = checkRunning(); !st.ok()) return std::unexpected(st);
    ListJoinTokensFilter filter;
    filter.AgentID = req.agent_id();
    filter.Unused = req.unused();
    // The filter's time is set only if the client sent one; an absent timestamp would otherwise
    // read as a real instant.
    if (req.has_unexpired_at()) filter.UnexpiredAt = api::TimeFromTimestamp(req.unexpired_at());
    auto list = provider_->ListJoinTokens(ctx, filter);
    if (!list) return std::unexpected(MapIdentityErrorToStatus("ListJoinTokens", list.error()));
    v1::ListJoinTokensResponse resp;
    for (auto t : *list) {
      // t is a copy, so clearing it leaves the list alone. It has to happen before the conversion,
      // which copies the token text into the reply.
      t.Token.clear();
      *resp.add_tokens() = joinTokenToProto(t);
    }
    return resp;
  }

  RpcResult<v1::DeleteJoinTokenResponse> DeleteJoinToken(const Context& ctx,
                                                         const v1::DeleteJoinTokenRequest& req) {
    if (auto st = checkRunning(); !st.ok()) return std::unexpected(st);
    if (req.id().empty()) return RpcError(Code::kInvalidArgument, "id is required");
    // An unknown ID that the provider reports as kErrJoinTokenNotFound reaches the client as
    // kNotFound through the mapping.
    if (auto st = provider_->DeleteJoinToken(ctx, req.id()); !st) {
      return std::unexpected(MapIdentityErrorToStatus("DeleteJoinToken", st.error()));
    }
    return v1::DeleteJoinTokenResponse();
  }

  RpcResult<v1::CleanupJoinTokensResponse> CleanupJoinTokens(const Context& ctx,
                                                             const v1::CleanupJoinTokensRequest&) {
    if (auto st = checkRunning(); !st.ok()) return std::unexpected(st);
    // Works on the store directly rather than through a provider method, so the missing store is
    // checked here and any cleanup failure is reported as kInternal without consulting the
    // sentinel rules.
    auto store = provider_->JoinTokens();
    if (!store) {
      return RpcError(Code::kFailedPrecondition, "provider has no JoinTokenStore configured");
    }
    auto removed = store->Cleanup(ctx, Time::Now());
    if (!removed) return RpcError(Code::kInternal, "cleanup: " + removed.error().message());
    v1::CleanupJoinTokensResponse resp;
    resp.set_removed(static_cast<int32_t>(*removed));
    return resp;
  }

  RpcResult<v1::GetCAInfoResponse> GetCAInfo(const Context& ctx, const v1::GetCAInfoRequest&) {
    if (auto st = checkRunning(); !st.ok()) return std::unexpected(st);
    auto manager = provider_->Manager();
    if (!manager) return RpcError(Code::kFailedPrecondition, "provider not running");
    // The first certificate of the chain is treated as the root, here as well as in ExportCA and
    // GetStatus. The empty check guards front(), which is undefined on an empty vector.
    auto chain = manager->GetTrustChain();
    if (chain.empty()) return RpcError(Code::kFailedPrecondition, "CA not initialized");
    auto bundle = provider_->GetTrustBundle(ctx);
    if (!bundle) return RpcError(Code::kInternal, "GetTrustBundle: " + bundle.error().message());
    auto root = certInfoFromX509(chain.front());
    if (!root) return RpcError(Code::kInternal, "root cert info: " + root.error().message());
    v1::GetCAInfoResponse resp;
    resp.set_trust_domain(provider_->TrustDomain());
    *resp.mutable_root() = std::move(*root);
    resp.set_jwt_kid(jwtKeyID(*bundle));
    return resp;
  }

  RpcResult<v1::RotateSigningCAResponse> RotateSigningCA(const Context& ctx,
                                                         const v1::RotateSigningCARequest&) {
    if (auto st = checkRunning(); !st.ok()) return std::unexpected(st);
    if (auto st = provider_->RotateSigningCA(ctx); !st) {
      return std::unexpected(MapIdentityErrorToStatus("RotateSigningCA", st.error()));
    }
    // Read after the rotation so that the reply carries the key ID now in force. If this read
    // fails, the client gets kInternal although the rotation has already succeeded.
    auto bundle = provider_->GetTrustBundle(ctx);
    if (!bundle) {
      return RpcError(Code::kInternal, "GetTrustBundle post-rotate: " + bundle.error().message());
    }
    v1::RotateSigningCAResponse resp;
    resp.set_new_jwt_kid(jwtKeyID(*bundle));
    return resp;
  }

  RpcResult<v1::ExportCAResponse> ExportCA(const Context& ctx, const v1::ExportCARequest& req) {
    if (auto st = checkRunning(); !st.ok()) return std::unexpected(st);
    v1::ExportCAResponse resp;
    switch (req.what()) {
      case v1::ExportCARequest::WHAT_ROOT: {
        auto manager = provider_->Manager();
        // A null manager is folded into an empty chain, so both cases end in the same "root CA not
        // initialized" reply.
        auto chain = manager ? manager->GetTrustChain() : std::vector<Certificate>();
        if (chain.empty()) return RpcError(Code::kFailedPrecondition, "root CA not initialized");
        resp.set_pem(chain.front().PEM());
        return resp;
      }
      case v1::ExportCARequest::WHAT_SIGNING: {
        // Each such export issues a probe certificate; the probe's status is returned unchanged,
        // since it already carries a code and message.
        auto signing = probeSigningCA("ca-export-probe");
        if (!signing) return std::unexpected(signing.error());
        resp.set_pem(signing->PEM());
        return resp;
      }
      case v1::ExportCARequest::WHAT_BUNDLE: {
        auto bundle = provider_->GetTrustBundle(ctx);
        if (!bundle) {
          return RpcError(Code::kInternal, "GetTrustBundle: " + bundle.error().message());
        }
        auto doc = bundle->Marshal();
        if (!doc) return RpcError(Code::kInternal, "marshal bundle: " + doc.error().message());
        // For a bundle the pem field carries the marshalled document as it is, not a single
        // certificate.
        resp.set_pem(*doc);
        return resp;
      }
      default: {
        // Protobuf can deliver enum numbers that the schema does not define. A defined value is
        // reported by name, an undefined one such as 42 as "unknown ExportCA.what: 42".
        const int what = static_cast<int>(req.what());
        std::string name = v1::ExportCARequest::What_IsValid(what)
                               ? v1::ExportCARequest::What_Name(req.what())
                               : std::to_string(what);
        return RpcError(Code::kInvalidArgument, "unknown ExportCA.what: " + name);
      }
    }
  }

  RpcResult<v1::GetStatusResponse> GetStatus(const Context& ctx, const v1::GetStatusRequest&) {
    // Does not use checkRunning, because a stopped provider should still be answered, with started
    // false and the basic fields set. Only a null provider is an error.
    if (!provider_) return RpcError(Code::kFailedPrecondition, "identity provider not wired");
    v1::GetStatusResponse resp;
    const bool running = provider_->Running();
    resp.set_started(running);
    resp.set_trust_domain(provider_->TrustDomain());
    resp.set_watcher_count(provider_->WatcherCount());
    if (Time started = provider_->StartedAt(); !started.IsZero()) {
      api::SetTimestamp(resp.mutable_started_at(), started);
    }
    // Everything below needs a running provider. From here on each part is best effort: if it
    // fails, its fields stay unset and the call still succeeds.
    if (!running) return resp;

    if (auto manager = provider_->Manager()) {
      if (auto chain = manager->GetTrustChain(); !chain.empty()) {
        api::SetTimestamp(resp.mutable_root_expires_at(), chain.front().NotAfter());
      }
    }
    if (auto signing = probeSigningCA("status-probe")) {
      api::SetTimestamp(resp.mutable_signing_expires_at(), signing->NotAfter());
    }
    if (auto store = provider_->JoinTokens()) {
      if (auto list = store->List(ctx, ListJoinTokensFilter{})) {
        // Taken once, so all tokens are judged against the same instant.
        const Time now = Time::Now();
        int32_t total = 0, unused = 0, expired = 0;
        for (const auto& t : *list) {
          ++total;
          // "Unused" here means uses remain: 3 of 5 counts, 5 of 5 does not. It is independent of
          // expiry, so one token can add to both counters.
          if (t.MaxUses == 0 || t.UsedCount < t.MaxUses) ++unused;
          // A token expiring exactly now already counts as expired.
          if (!t.ExpiresAt.After(now)) ++expired;
        }
        resp.set_token_total(total);
        resp.set_token_unused(unused);
        resp.set_token_expired(expired);
      }
    }
    return resp;
  }

 private:
  RpcStatus checkRunning() const {
    // Tested before Running(), which would dereference the null pointer. Callers return the status
    // as it is when it is not ok.
    if (!provider_) return RpcStatus(Code::kFailedPrecondition, "identity provider not wired");
    if (!provider_->Running()) {
      return RpcStatus(Code::kFailedPrecondition, std::string("identity provider not running: ") +
                                                      kErrProviderNotRunning.text());
    }
    return RpcStatus();
  }

  // Issues a throw-away leaf for spiffe://<td>/server/<name> and answers the
  // certificate that signed it: the signing CA. The leaf and its key are
  // dropped.
  RpcResult<Certificate> probeSigningCA(std::string_view name) const {
    auto id = ServerID(provider_->TrustDomain(), name);
    if (!id) return RpcError(Code::kInternal, "build probe id: " + id.error().message());
    // A new key is requested for every probe, and only its public half goes into the issue
    // request.
    auto key = options_.ProbeKey();
    if (!key) return RpcError(Code::kInternal, "probe key: " + key.error().message());
    auto manager = provider_->Manager();
    if (!manager) {
      return RpcError(Code::kInternal,
                      std::string("issue probe: ") + kErrProviderNotRunning.text());
    }
    IssueRequest ir;
    ir.ID = *id;
    ir.PublicKey = key->Public();
    ir.TTL = kProbeTTL;
    auto issued = manager->IssueCertificate(ir);
    if (!issued) return RpcError(Code::kInternal, "issue probe: " + issued.error().message());
    // The chain is ordered leaf first, then its signer, so index 1 exists only with at least two
    // entries.
    if (issued->Chain.size() < 2) {
      return RpcError(Code::kInternal, "issued chain shorter than expected");
    }
    return issued->Chain[1];
  }

  // May be null, in which case every method answers kFailedPrecondition. The shared pointer keeps
  // the provider alive as long as the server.
  const std::shared_ptr<EmbeddedProvider> provider_;
  IdentityServiceOptions options_;
};

}  // namespace

grpcserver::RpcStatus MapIdentityErrorToStatus(std::string_view operation, const Error& err) {
  struct Rule {
    const Sentinel* sentinel;
    Code code;
  };
  // Searched in order, and the first match decides, so the order matters for an error that matches
  // more than one sentinel. A sentinel not listed here falls through to kInternal.
  static const Rule kRules[] = {
      {&kErrProviderNotRunning, Code::kFailedPrecondition},
      {&kErrJoinTokenNotFound, Code::kNotFound},
      {&kErrInvalidJoinToken, Code::kInvalidArgument},
      {&kErrJoinTokenExists, Code::kAlreadyExists},
      {&kErrJoinTokenExhausted, Code::kResourceExhausted},
      {&kErrNoJoinTokenStore, Code::kFailedPrecondition},
      {&kErrInvalidProvider, Code::kInvalidArgument},
  };
  Code code = Code::kInternal;
  for (const auto& r : kRules) {
    if (Is(err, *r.sentinel)) {
      code = r.code;
      break;
    }
  }
  // The full message is kept whatever the code, for example "DeleteJoinToken: identity: join token
  // not found".
  return RpcStatus(code, std::string(operation) + ": " + err.message());
}

grpcserver::ServiceTable NewIdentityServiceTable(std::shared_ptr<EmbeddedProvider> provider,
                                                 IdentityServiceOptions options) {
  // Every handler below captures this pointer by value, so the server outlives this function and
  // is destroyed with the last handler that holds it.
  auto srv = std::make_shared<IdentityGRPCServer>(std::move(provider), std::move(options));
  grpcserver::ServiceTable table{std::string(grpcserver::kIdentityService)};
  table.Unary<v1::CreateJoinTokenRequest, v1::CreateJoinTokenResponse>(
      "CreateJoinToken", [srv](const Context& ctx, const v1::CreateJoinTokenRequest& req) {
        return srv->CreateJoinToken(ctx, req);
      });
  table.Unary<v1::ListJoinTokensRequest, v1::ListJoinTokensResponse>(
      "ListJoinTokens", [srv](const Context& ctx, const v1::ListJoinTokensRequest& req) {
        return srv->ListJoinTokens(ctx, req);
      });
  table.Unary<v1::DeleteJoinTokenRequest, v1::DeleteJoinTokenResponse>(
      "DeleteJoinToken", [srv](const Context& ctx, const v1::DeleteJoinTokenRequest& req) {
        return srv->DeleteJoinToken(ctx, req);
      });
  table.Unary<v1::CleanupJoinTokensRequest, v1::CleanupJoinTokensResponse>(
      "CleanupJoinTokens", [srv](const Context& ctx, const v1::CleanupJoinTokensRequest& req) {
        return srv->CleanupJoinTokens(ctx, req);
      });
  table.Unary<v1::GetCAInfoRequest, v1::GetCAInfoResponse>(
      "GetCAInfo", [srv](const Context& ctx, const v1::GetCAInfoRequest& req) {
        return srv->GetCAInfo(ctx, req);
      });
  table.Unary<v1::RotateSigningCARequest, v1::RotateSigningCAResponse>(
      "RotateSigningCA", [srv](const Context& ctx, const v1::RotateSigningCARequest& req) {
        return srv->RotateSigningCA(ctx, req);
      });
  table.Unary<v1::ExportCARequest, v1::ExportCAResponse>(
      "ExportCA", [srv](const Context& ctx, const v1::ExportCARequest& req) {
        return srv->ExportCA(ctx, req);
      });
  table.Unary<v1::GetStatusRequest, v1::GetStatusResponse>(
      "GetStatus", [srv](const Context& ctx, const v1::GetStatusRequest& req) {
        return srv->GetStatus(ctx, req);
      });
  return table;
}

}  // namespace qmhub::identity
