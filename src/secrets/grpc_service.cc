/*
 * Translates protobuf requests into calls on the broker, the lease manager or the transit backend,
 * and their results back into protobuf responses. NewSecretsServiceTable registers one handler per
 * RPC; a handler runs through withinBudget, which may put a deadline on the context, and then
 * enters the method of the same name on one shared Service. Such a method first tests that its
 * dependency is there, then checks the request, then makes the call. Broker and transit errors
 * become status codes in secretsErrToStatus, while GetLease and ListLeases choose the codes for
 * lease manager errors themselves.
 */
#include "secrets/grpc_service.h"

#include <charconv>

#include "api/timestamp.h"
#include "kit/text.h"
#include "quillmar/hub/v1/secrets.pb.h"
#include "state/store.h"

namespace qmhub::secrets {
namespace {

namespace v1 = quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;

constexpr char kNoBroker[] = "secrets broker not configured";
constexpr char kNoLeases[] = "lease manager not configured";
constexpr char kNoTransit[] = "transit backend not configured";

// Returns a bare std::unexpected, which converts to the RpcResult of whichever response type the
// calling method has.
std::unexpected<grpcserver::RpcStatus> fail(const Error& e) {
  return std::unexpected(secretsErrToStatus(e));
}

// The version travels as decimal text, the form GetSecret parses, so a client can send back what
// it received here.
void toMetadata(const Secret& s, v1::SecretMetadata* m) {
  m->set_path(s.Path);
  m->set_version(std::to_string(s.Version));
  // The field is reached through a callback because calling mutable_created_at() already marks it
  // as present; a time that is not set must leave it absent.
  api::SetTimestampUnlessZero(s.CreatedAt, [&] { return m->mutable_created_at(); });
  api::SetTimestampUnlessZero(s.UpdatedAt, [&] { return m->mutable_updated_at(); });
  if (s.Metadata) {
    for (const auto& [k, v] : *s.Metadata) (*m->mutable_labels())[k] = v;
  }
}

// holder is null when the caller has only a LeaseInfo, as RenewLease does, and the response field
// then stays unset.
void toLease(const LeaseInfo& l, const std::string* holder, v1::Lease* out) {
  out->set_id(l.ID);
  out->set_secret_path(l.SecretPath);
  if (holder != nullptr) out->set_holder(*holder);
  api::SetTimestampUnlessZero(l.IssuedAt, [&] { return out->mutable_issued_at(); });
  api::SetTimestampUnlessZero(l.ExpiresAt, [&] { return out->mutable_expires_at(); });
  out->set_renewable(l.Renewable);
}

// Encrypt, Decrypt and Sign come here once the first result is missing or carries an error. The
// text is the first non-empty Err, or "empty response" when there are no results at all.
template <class R>
std::string firstError(const std::vector<R>& results) {
  for (const auto& r : results) {
    if (!r.Err.empty()) return r.Err;
  }
  return "empty response";
}

// The methods are const and keep nothing between calls, so one instance serves concurrent calls;
// locking is left to the dependencies it holds.
class Service {
 public:
  explicit Service(SecretsGRPCServer s) : s_(std::move(s)) {}

  RpcResult<v1::GetSecretResponse> GetSecret(const Context& ctx, const v1::GetSecretRequest& r) const {
    if (!s_.Broker) return RpcError(Code::kUnavailable, kNoBroker);
    if (r.path().empty()) return RpcError(Code::kInvalidArgument, "path is required");
    GetSecretRequest gr{.Path = r.path()};
    // An empty version leaves gr.Version at its default. Otherwise the text has to be a decimal
    // number within 64 bits: "7" asks for version 7, "7a" is refused before the broker is called.
    if (!r.version().empty()) {
      auto n = ParseUint(r.version(), 10, 64);
      if (!n) {
        return RpcError(Code::kInvalidArgument,
                        fmt::format("version {} is not a valid uint", QuoteInput(r.version())));
      }
      gr.Version = *n;
    }
    auto s = s_.Broker->GetSecret(ctx, gr);
    if (!s) return fail(s.error());
    v1::GetSecretResponse out;
    toMetadata(*s, out.mutable_metadata());
    // The response map takes strings, so a string value goes out unchanged and other kinds go
    // through FormatValue. Absent data and an empty map look the same to the client.
    if (s->Data) {
      for (const auto& [k, v] : *s->Data) (*out.mutable_data())[k] = v.IsString() ? v.AsString() : FormatValue(v);
    }
    return out;
  }

  RpcResult<v1::WriteSecretResponse> WriteSecret(const Context& ctx,
                                                 const v1::WriteSecretRequest& r) const {
    if (!s_.Broker) return RpcError(Code::kUnavailable, kNoBroker);
    if (r.path().empty()) return RpcError(Code::kInvalidArgument, "path is required");
    DataMap data;
    for (const auto& [k, v] : r.data()) data[k] = v;
    // The map is passed on even when the request has no labels, so the broker gets empty metadata
    // rather than absent metadata.
    StringMap md(r.labels().begin(), r.labels().end());
    // The lifetime travels as an ordinary metadata entry, 3600 as "3600". It is set after the
    // labels were copied, so a positive ttl_seconds replaces a label of that name, while zero
    // leaves such a label as the caller sent it.
    if (r.ttl_seconds() > 0) md["ttl_seconds"] = std::to_string(r.ttl_seconds());
    auto s = s_.Broker->WriteSecret(ctx, {.Path = r.path(), .Data = std::move(data), .Metadata = std::move(md)});
    if (!s) return fail(s.error());
    v1::WriteSecretResponse out;
    toMetadata(*s, out.mutable_metadata());
    return out;
  }

  RpcResult<v1::ListSecretsResponse> ListSecrets(const Context& ctx,
                                                 const v1::ListSecretsRequest& r) const {
    if (!s_.Broker) return RpcError(Code::kUnavailable, kNoBroker);
    // Page size and token are handed on as they came; the cursor's format belongs to the broker,
    // unlike the token of ListLeases, which is parsed here.
    auto list = s_.Broker->ListSecrets(
        ctx, {.Prefix = r.path_prefix(), .Limit = r.page_size(), .Cursor = r.page_token()});
    if (!list) return fail(list.error());
    v1::ListSecretsResponse out;
    // Filled by hand instead of through toMetadata, which takes a whole Secret; created_at is not
    // set for list entries.
    for (const auto& e : list->Entries) {
      auto* m = out.add_secrets();
      m->set_path(e.Path);
      m->set_version(std::to_string(e.Version));
      if (e.Metadata) {
        for (const auto& [k, v] : *e.Metadata) (*m->mutable_labels())[k] = v;
      }
      api::SetTimestampUnlessZero(e.UpdatedAt, [&] { return m->mutable_updated_at(); });
    }
    out.set_next_page_token(list->NextCursor);
    return out;
  }

  RpcResult<v1::DeleteSecretResponse> DeleteSecret(const Context& ctx,
                                                   const v1::DeleteSecretRequest& r) const {
    if (!s_.Broker) return RpcError(Code::kUnavailable, kNoBroker);
    if (r.path().empty()) return RpcError(Code::kInvalidArgument, "path is required");
    if (auto st = s_.Broker->DeleteSecret(ctx, {.Path = r.path()}); !st) return fail(st.error());
    return v1::DeleteSecretResponse();
  }

  RpcResult<v1::GetLeaseResponse> GetLease(const Context& ctx, const v1::GetLeaseRequest& r) const {
    if (!s_.Leases) return RpcError(Code::kUnavailable, kNoLeases);
    if (r.lease_id().empty()) return RpcError(Code::kInvalidArgument, "lease_id is required");
    auto l = s_.Leases->GetLease(ctx, r.lease_id());
    if (!l) {
      // The lease manager reports a missing lease with the state store's sentinel.
      // secretsErrToStatus does not test for that one and would answer Internal, so the case is
      // picked out here.
      if (Is(l.error(), state::kErrNotFound)) {
        return RpcError(Code::kNotFound,
                        fmt::format("lease {}: {}", QuoteInput(r.lease_id()), l.error().message()));
      }
      return RpcError(Code::kInternal, "GetLease: " + l.error().message());
    }
    v1::GetLeaseResponse out;
    toLease(l->Info, &l->IssuedFor, out.mutable_lease());
    return out;
  }

  RpcResult<v1::ListLeasesResponse> ListLeases(const Context& ctx,
                                               const v1::ListLeasesRequest& r) const {
    if (!s_.Leases) return RpcError(Code::kUnavailable, kNoLeases);
    state::LeaseFilter f;
    f.PathPrefix = r.secret_path();
    f.Limit = r.page_size();
    // The token is a plain decimal offset, and an empty one leaves f.Offset at its default.
    if (!r.page_token().empty()) {
      const std::string& t = r.page_token();
      int64_t n = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // from_chars stops at the first character it cannot use, so the end pointer must be compared
      // too: "20" gives 20, "20x" stops early and is refused, "-1" parses but fails the sign test,
      // and a number beyond int64 sets ec.
      if (ec != std::errc() || end != t.data() + t.size() || n < 0) {
        return RpcError(Code::kInvalidArgument, fmt::format("page_token {} is not a valid offset", QuoteInput(t)));
      }
      f.Offset = n;
    }
    auto list = s_.Leases->List(ctx, f);
    if (!list) return RpcError(Code::kInternal, "ListLeases: " + list.error().message());
    v1::ListLeasesResponse out;
    for (const auto& l : *list) toLease(l.Info, &l.IssuedFor, out.add_leases());
    return out;
  }

  RpcResult<v1::RenewLeaseResponse> RenewLease(const Context& ctx,
                                               const v1::RenewLeaseRequest& r) const {
    if (!s_.Broker) return RpcError(Code::kUnavailable, kNoBroker);
    if (r.lease_id().empty()) return RpcError(Code::kInvalidArgument, "lease_id is required");
    // With the lease manager the new term is recorded, as an automatic
    // renewal records it.
    auto l = s_.Broker->RenewLease(ctx, {.LeaseID = r.lease_id()});
    // Runs only when the broker has granted the renewal. The answer of RecordRenewal, lease or
    // error, replaces l, so the client sees the lease as recorded; without a lease manager the
    // broker's answer goes out directly.
    if (l && s_.Leases) l = s_.Leases->RecordRenewal(ctx, r.lease_id(), *l);
    if (!l) return fail(l.error());
    v1::RenewLeaseResponse out;
    toLease(*l, nullptr, out.mutable_lease());
    return out;
  }

  RpcResult<v1::RevokeLeaseResponse> RevokeLease(const Context& ctx,
                                                 const v1::RevokeLeaseRequest& r) const {
    if (!s_.Broker) return RpcError(Code::kUnavailable, kNoBroker);
    if (r.lease_id().empty()) return RpcError(Code::kInvalidArgument, "lease_id is required");
    if (auto st = s_.Broker->RevokeLease(ctx, {.LeaseID = r.lease_id()}); !st) return fail(st.error());
    return v1::RevokeLeaseResponse();
  }

  RpcResult<v1::EncryptResponse> Encrypt(const Context& ctx, const v1::EncryptRequest& r) const {
    if (!s_.Transit) return RpcError(Code::kUnavailable, kNoTransit);
    if (r.key_name().empty()) return RpcError(Code::kInvalidArgument, "key_name is required");
    // The transit call takes a list of items. This RPC carries one, so the answer is read from
    // Results[0].
    auto res = s_.Transit->Encrypt(
        ctx, {.Key = r.key_name(), .Items = {{.Plaintext = r.plaintext(), .Context = r.context()}}});
    if (!res) return fail(res.error());
    // Failure has two levels: an error of the whole call is mapped by fail above, while an item's
    // Err is plain text with no sentinel to map and so becomes Internal. The emptiness test must
    // stand first, as it guards the index.
    if (res->Results.empty() || !res->Results[0].Err.empty()) {
      return RpcError(Code::kInternal, "encrypt: " + firstError(res->Results));
    }
    v1::EncryptResponse out;
    out.set_ciphertext(res->Results[0].Ciphertext);
    out.set_key_version(std::to_string(res->Results[0].KeyVersion));
    return out;
  }

  RpcResult<v1::DecryptResponse> Decrypt(const Context& ctx, const v1::DecryptRequest& r) const {
    if (!s_.Transit) return RpcError(Code::kUnavailable, kNoTransit);
    if (r.key_name().empty()) return RpcError(Code::kInvalidArgument, "key_name is required");
    auto res = s_.Transit->Decrypt(
        ctx, {.Key = r.key_name(), .Items = {{.Ciphertext = r.ciphertext(), .Context = r.context()}}});
    if (!res) return fail(res.error());
    // The same two levels of failure as in Encrypt; plaintext is copied out only when the single
    // item has no error.
    if (res->Results.empty() || !res->Results[0].Err.empty()) {
      return RpcError(Code::kInternal, "decrypt: " + firstError(res->Results));
    }
    v1::DecryptResponse out;
    out.set_plaintext(res->Results[0].Plaintext);
    return out;
  }

  RpcResult<v1::SignResponse> Sign(const Context& ctx, const v1::SignRequest& r) const {
    if (!s_.Transit) return RpcError(Code::kUnavailable, kNoTransit);
    if (r.key_name().empty()) return RpcError(Code::kInvalidArgument, "key_name is required");
    // The API has one algorithm name where the backend takes two. Verify splits it through the
    // same function, so a name used for signing selects the same pair there.
    auto [hash, sig] = transitAlgorithms(r.algorithm());
    auto res = s_.Transit->Sign(ctx, {.Key = r.key_name(),
                                      .HashAlgorithm = hash,
                                      .SignatureAlgorithm = sig,
                                      .Items = {{.Input = r.message()}}});
    if (!res) return fail(res.error());
    if (res->Results.empty() || !res->Results[0].Err.empty()) {
      return RpcError(Code::kInternal, "sign: " + firstError(res->Results));
    }
    v1::SignResponse out;
    out.set_signature(res->Results[0].Signature);
    out.set_key_version(std::to_string(res->Results[0].KeyVersion));
    return out;
  }

  RpcResult<v1::VerifyResponse> Verify(const Context& ctx, const v1::VerifyRequest& r) const {
    if (!s_.Transit) return RpcError(Code::kUnavailable, kNoTransit);
    if (r.key_name().empty()) return RpcError(Code::kInvalidArgument, "key_name is required");
    auto [hash, sig] = transitAlgorithms(r.algorithm());
    auto res = s_.Transit->Verify(ctx, {.Key = r.key_name(),
                                        .HashAlgorithm = hash,
                                        .SignatureAlgorithm = sig,
                                        .Items = {{.Input = r.message(), .Signature = r.signature()}}});
    if (!res) return fail(res.error());
    // Only a missing result is an error here. The item's Err is not consulted, unlike in Sign; the
    // answer is its Valid flag.
    if (res->Results.empty()) return RpcError(Code::kInternal, "verify: empty response");
    v1::VerifyResponse out;
    out.set_valid(res->Results[0].Valid);
    return out;
  }

 private:
  SecretsGRPCServer s_;
};

}  // namespace

// Is looks through the whole chain of wrapped errors, so the order decides when several sentinels
// are present: an error wrapping both kErrSecretNotFound and kErrInvalidBackend answers NotFound.
// A new sentinel needs a branch here, or it falls to Internal.
grpcserver::RpcStatus secretsErrToStatus(const Error& err) {
  Code c = Code::kInternal;
  if (Is(err, kErrSecretNotFound) || Is(err, kErrLeaseNotFound)) {
    c = Code::kNotFound;
  } else if (Is(err, kErrLeaseExpired) || Is(err, kErrLeaseNotRenewable)) {
    c = Code::kFailedPrecondition;
  } else if (Is(err, kErrBackendNotStarted) || Is(err, kErrBackendUnavailable)) {
    c = Code::kUnavailable;
  } else if (Is(err, kErrInvalidBackend)) {
    c = Code::kInvalidArgument;
  }
  return grpcserver::RpcStatus(c, err.message());
}

std::pair<std::string, std::string> transitAlgorithms(std::string_view a) {
  // Two empty strings leave the choice of both algorithms to the backend.
  if (a.empty() || a == "ed25519") return {"", ""};
  static const struct {
    std::string_view name, hash, sig;
  } table[] = {
      {"rsa-pss-sha256", "sha2-256", "pss"},           {"rsa-pss-sha384", "sha2-384", "pss"},
      {"rsa-pss-sha512", "sha2-512", "pss"},           {"rsa-pkcs1v15-sha256", "sha2-256", "pkcs1v15"},
      {"rsa-pkcs1v15-sha384", "sha2-384", "pkcs1v15"}, {"rsa-pkcs1v15-sha512", "sha2-512", "pkcs1v15"},
  };
  // The name must match exactly, case included: "rsa-pss-sha384" gives ("sha2-384", "pss").
  for (const auto& row : table) {
    if (row.name == a) return {std::string(row.hash), std::string(row.sig)};
  }
  // A name outside the table is not refused here. It goes on as the hash algorithm with no
  // signature algorithm, so "sha2-256" becomes ("sha2-256", ""), and the backend decides whether
  // to take it.
  return {std::string(a), ""};
}

namespace {

// Runs one call under the backend budget (when set); a failure once it has
// run out is the budget's.
template <class Call>
auto withinBudget(const Context& ctx, qmhub::Duration budget, Call&& call) -> decltype(call(ctx)) {
  // Zero or a negative budget means no deadline of its own: the call gets the caller's context
  // unchanged.
  if (budget <= qmhub::Duration::zero()) return call(ctx);
  auto [bounded, release] = WithTimeout(ctx, budget);
  auto out = call(bounded);
  // Taken before release(), so that it tells how the call left the context and not what release
  // does to it.
  const bool ran_out = bounded.Done() && Is(bounded.Err(), kErrDeadlineExceeded);
  release();
  // A result that arrives after the deadline is still returned; only a failure is replaced by the
  // budget's message.
  if (ran_out && !out) {
    return RpcError(Code::kUnavailable,
                    "secrets: backend did not answer within " + FormatDuration(budget));
  }
  return out;
}

}  // namespace

grpcserver::ServiceTable NewSecretsServiceTable(SecretsGRPCServer server) {
  // Read before the next statement moves server away.
  const qmhub::Duration budget = server.BackendBudget;
  // Each handler captures this pointer, so the Service and the dependencies it holds live as long
  // as a handler does.
  auto svc = std::make_shared<const Service>(std::move(server));
  grpcserver::ServiceTable t{std::string(grpcserver::kSecretsService)};
// One name yields the request and response types, the registered method name and the member
// called: Sign gives v1::SignRequest, v1::SignResponse, "Sign" and svc->Sign. The spelling must
// therefore agree in all of them. The method gets bc, not c, since only bc carries the deadline.
#define QMHUB_SECRETS_RPC(name)                                                              \
  t.Unary<v1::name##Request, v1::name##Response>(                                            \
      #name, [svc, budget](const Context& c, const v1::name##Request& r) {                   \
        return withinBudget(c, budget, [&](const Context& bc) { return svc->name(bc, r); }); \
      })
  // A Service method is reachable only through a line in this list.
  QMHUB_SECRETS_RPC(GetSecret);
  QMHUB_SECRETS_RPC(ListSecrets);
  QMHUB_SECRETS_RPC(WriteSecret);
  QMHUB_SECRETS_RPC(DeleteSecret);
  QMHUB_SECRETS_RPC(GetLease);
  QMHUB_SECRETS_RPC(ListLeases);
  QMHUB_SECRETS_RPC(RenewLease);
  QMHUB_SECRETS_RPC(RevokeLease);
  QMHUB_SECRETS_RPC(Encrypt);
  QMHUB_SECRETS_RPC(Decrypt);
  QMHUB_SECRETS_RPC(Sign);
  QMHUB_SECRETS_RPC(Verify);
#undef QMHUB_SECRETS_RPC
  return t;
}

}  // namespace qmhub::secrets
