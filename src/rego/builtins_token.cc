// Tokens: JSON Web Tokens in JWS compact form ("header.payload.signature",
// each part base64url), decoded, verified and signed with HMAC-SHA2,
// RSASSA-PKCS1-v1_5, RSASSA-PSS, ECDSA (P-256, P-384, P-521) and Ed25519.
//
// Verification keys are PEM certificates, PEM public keys, JSON Web Keys or
// JSON Web Key sets (any key of the set may verify); HMAC secrets are plain
// texts and are compared in constant time.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <array>
#include <cmath>

#include "kit/encoding.h"
#include "kit/text.h"
#include "rego/builtins.h"
#include "rego/builtins_codec_json.h"
#include "rego/builtins_crypto_ssl.h"

namespace qmhub::rego::internal {

namespace {

using Args = std::span<const Value>;
using Out = std::optional<Value>;
using ssl::PkeyPtr;

// Ties an OpenSSL object to its free function at compile time, so early returns cannot leak it.
template <class T, auto Fn>
using Owned = std::unique_ptr<T, ssl::Deleter<Fn>>;

// The family decides which key type keyFits accepts, whether PSS padding is set, and whether a
// signature must be converted between r || s and DER.
enum class Family { kHS, kRS, kPS, kES, kEdDSA };

// One row per supported algorithm. Verification and signing both take their digest, key check and
// signature size from here.
struct Alg {
  std::string_view name;
  Family family;
  // A function rather than a digest pointer, so the table can be constexpr and the digest is
  // fetched at each use.
  const EVP_MD* (*md)();
  // The curve's field size rounded up to whole bytes: P-521 needs (521 + 7) / 8 = 66, not 64.
  size_t ec_size;        // ES: bytes of r and of s
  // Compared as text with the group name OpenSSL reports for the key, so the spelling must match
  // exactly.
  const char* ec_group;  // ES: the curve
};

const EVP_MD* noDigest() { return nullptr; }

// The order matters: kTable names rows by index through bVerify<I>, for example 9 for ES256 and 12
// for EdDSA. Inserting or moving a row shifts those indices, so both tables must change together.
constexpr std::array<Alg, 13> kAlgs = {{
    {"HS256", Family::kHS, EVP_sha256, 0, nullptr},
    {"HS384", Family::kHS, EVP_sha384, 0, nullptr},
    {"HS512", Family::kHS, EVP_sha512, 0, nullptr},
    {"RS256", Family::kRS, EVP_sha256, 0, nullptr},
    {"RS384", Family::kRS, EVP_sha384, 0, nullptr},
    {"RS512", Family::kRS, EVP_sha512, 0, nullptr},
    {"PS256", Family::kPS, EVP_sha256, 0, nullptr},
    {"PS384", Family::kPS, EVP_sha384, 0, nullptr},
    {"PS512", Family::kPS, EVP_sha512, 0, nullptr},
    {"ES256", Family::kES, EVP_sha256, 32, "prime256v1"},
    {"ES384", Family::kES, EVP_sha384, 48, "secp384r1"},
    {"ES512", Family::kES, EVP_sha512, 66, "secp521r1"},
    {"EdDSA", Family::kEdDSA, noDigest, 0, nullptr},
}};

// Exact, case-sensitive match; "none" or "hs256" gives null. The result points into the static
// table and stays valid.
const Alg* findAlg(std::string_view name) {
  for (const auto& a : kAlgs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Whether the key is of the kind (and curve) the algorithm needs.
bool keyFits(const Alg& alg, EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  switch (alg.family) {
    // HMAC secrets are plain bytes handled by hmacOf, so no EVP_PKEY ever fits this family.
    case Family::kHS:
      return false;
    case Family::kRS:
    case Family::kPS:
      return id == EVP_PKEY_RSA;
    case Family::kEdDSA:
      return id == EVP_PKEY_ED25519;
    // The curve is checked as well as the key type: ES256 with a P-384 key is refused, since its r
    // and s may not fit in the 32 bytes the row allows.
    case Family::kES: {
      if (id != EVP_PKEY_EC) return false;
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &len) != 1) {
        // Empties the thread's OpenSSL error queue so that a stale entry is not mistaken for the
        // failure of a later call.
        ERR_clear_error();
        return false;
      }
      return std::string_view(group) == alg.ec_group;
    }
  }
  return false;
}

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, ssl::Deleter<EVP_MD_CTX_free>>;

// Has to run after the digest init that creates pctx and before the data is processed. Other
// families keep OpenSSL's defaults, which for RSA means PKCS #1 v1.5 padding. Signing uses a salt
// as long as the digest (32 bytes for PS256), while verifying reads the salt length from the
// signature and so accepts other lengths.
bool setPSS(const Alg& alg, EVP_PKEY_CTX* pctx, bool sign) {
  if (alg.family != Family::kPS) return true;
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx,
                                          sign ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) > 0;
}

// r || s as the DER signature the library checks.
std::optional<std::string> ecdsaDER(const Alg& alg, std::string_view sig) {
  // The length must be exact: 64 bytes for ES256, 132 for ES512. The split between r and s depends
  // on it, as nothing in the bytes marks the boundary.
  if (sig.size() != 2 * alg.ec_size) return std::nullopt;
  Owned<ECDSA_SIG, ECDSA_SIG_free> es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()),
                        static_cast<int>(alg.ec_size), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + alg.ec_size,
                        static_cast<int>(alg.ec_size), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed by hand on
  // this path and by es afterwards. BN_free accepts null, which covers a partial failure.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // A null pointer asks i2d_ECDSA_SIG to allocate the buffer, which must then be released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(es.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verifyWithKey(const Alg& alg, EVP_PKEY* key, std::string_view input, std::string_view sig) {
  if (!keyFits(alg, key)) return false;
  // Declared outside the branch because sig is redirected to view this string and is read later by
  // EVP_DigestVerify.
  std::string der_sig;
  if (alg.family == Family::kES) {
    auto d = ecdsaDER(alg, sig);
    if (!d) return false;
    der_sig = std::move(*d);
    sig = der_sig;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The order is init, padding, then the one-shot verify; Ed25519 has no incremental form. Only 1
  // counts as success, since 0 means a mismatch and negative values mean an error.
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md(), nullptr, key) == 1 &&
      setPSS(alg, pctx, false) &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  // A plain mismatch can also leave entries in the error queue, so it is cleared whatever the
  // result.
  ERR_clear_error();
  return ok;
}

// Signs in two calls: the first, with a null buffer, only reports the largest possible size, and
// the second writes the signature. A key of the wrong type or curve gives nullopt before any
// signing.
std::optional<std::string> signWithKey(const Alg& alg, EVP_PKEY* key, std::string_view input) {
  if (!keyFits(alg, key)) return std::nullopt;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, alg.md(), nullptr, key) != 1 ||
      !setPSS(alg, pctx, true) || EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The first call gave an upper bound. DER encodings of ECDSA signatures vary in length, so the
  // unused tail is cut before parsing or returning.
  sig.resize(len);
  if (alg.family != Family::kES) return sig;
  // DER as r || s, each padded to the curve size.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  Owned<ECDSA_SIG, ECDSA_SIG_free> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!es) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(2 * alg.ec_size, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Left-pads with zeros, so a 31-byte r for ES256 still fills 32 bytes and s starts at offset 32.
  // A number too large for its half returns a negative value and fails the signing.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), o, static_cast<int>(alg.ec_size)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), o + alg.ec_size, static_cast<int>(alg.ec_size)) <
          0) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> hmacOf(const Alg& alg, std::string_view secret, std::string_view input) {
  return ssl::Hmac(alg.md(), secret, input);
}

// ---- tokens ----

std::optional<std::string> b64url(std::string_view s) {
  // Unpadded text is the JWS form and is tried first; text with "=" padding is accepted as a
  // fallback.
  auto d = Base64Decode(s, Base64Variant::kRawURL);
  if (!d) d = Base64Decode(s, Base64Variant::kURL);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// signing_input borrows from the text given to parseToken, so that text must outlive the Token.
// The other members own their data.
struct Token {
  std::string_view signing_input;  // "header.payload"
  Value header;
  Value payload;
  std::string signature;
};

// Requires exactly two dots. For "aa.bb.cc", d1 is 2 and d2 is 5, giving the signing input
// "aa.bb", the payload "bb" and the signature "cc". Nothing is verified here.
std::optional<Token> parseToken(std::string_view token) {
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  Token t;
  // Kept as received: the signature covers the encoded text, and encoding the decoded JSON again
  // could give different bytes.
  t.signing_input = token.substr(0, d2);
  auto header = b64url(token.substr(0, d1));
  auto payload = b64url(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = b64url(token.substr(d2 + 1));
  if (!header || !payload || !sig) return std::nullopt;
  auto h = DecodeJSON(*header);
  auto p = DecodeJSON(*payload);
  if (!h || !h->IsObject() || !p || !p->IsObject()) return std::nullopt;
  t.header = std::move(*h);
  t.payload = std::move(*p);
  t.signature = std::move(*sig);
  return t;
}

// The keys of a verification text: PEM, a JSON Web Key or a set of them.
std::vector<PkeyPtr> verificationKeys(std::string_view text) {
  std::vector<PkeyPtr> out;
  // The PEM marker picks the format. A text with the marker that cannot be read as PEM yields no
  // keys and is not retried as JSON.
  if (text.find("-----BEGIN") != std::string_view::npos) {
    if (auto k = ssl::PublicKeyFromPEM(text)) out.push_back(std::move(k));
    return out;
  }
  auto jwk = DecodeJSON(text);
  if (!jwk || !jwk->IsObject()) return out;
  if (const Value* keys = ssl::Member(*jwk, "keys"); keys && keys->IsArray()) {
    for (const auto& k : keys->AsArray()) {
      // A set with further entries after kMaxItems readable keys is refused whole rather than cut
      // short, so the result never depends on which keys came first.
      if (out.size() >= ssl::kMaxItems) return {};
      // Entries that cannot be read are skipped, so one unsupported key does not spoil the rest of
      // the set.
      if (auto key = ssl::KeyFromJWK(k)) out.push_back(std::move(key));
    }
    return out;
  }
  if (auto key = ssl::KeyFromJWK(*jwk)) out.push_back(std::move(key));
  return out;
}

bool verifyToken(const Alg& alg, const Token& t, std::string_view key_text) {
  // For HMAC the key text itself is the secret, byte for byte; it is not base64url decoded or
  // parsed as a JSON Web Key.
  if (alg.family == Family::kHS) {
    auto mac = hmacOf(alg, key_text, t.signing_input);
    return mac && ssl::ConstantTimeEqual(*mac, t.signature);
  }
  // A set may mix key types, because verifyWithKey returns false for a key that does not fit and
  // the loop moves on.
  for (const auto& k : verificationKeys(key_text)) {
    if (verifyWithKey(alg, k.get(), t.signing_input, t.signature)) return true;
  }
  return false;
}

// Returns header, payload and the signature in hex without checking the signature.
Out bDecode(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto t = parseToken(a[0].AsString());
  if (!t) return std::nullopt;
  return Value::FromArray({t->header, t->payload, Value::String(HexEncode(t->signature))});
}

// io.jwt.verify_<alg>(token, key): false for a signature that does not
// verify; undefined for a token that is not one or a key that cannot be read.
template <size_t I>
Out bVerify(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsString()) return std::nullopt;
  // The algorithm comes from the builtin's name; the header's alg is not consulted.
  const Alg& alg = kAlgs[I];
  auto t = parseToken(a[0].AsString());
  if (!t) return std::nullopt;
  // Checked separately because verifyToken returns false both for no keys and for no match, while
  // callers need undefined for the first.
  if (alg.family != Family::kHS && verificationKeys(a[1].AsString()).empty()) return std::nullopt;
  return Value::Bool(verifyToken(alg, *t, a[1].AsString()));
}

// The answer for a token that fails a check: [false, {}, {}], so no unverified contents are
// returned. Unusable constraints give undefined instead.
Value invalid() {
  return Value::FromArray({Value::Bool(false), Value::FromObject({}), Value::FromObject({})});
}

// Constraints: exactly one of "cert" (PEM or JSON Web Key text) and
// "secret" (an HMAC secret); optional "alg" (the header's alg must be
// this), "iss", "aud" (a token with an audience needs it) and "time" (the
// instant in nanoseconds for exp and nbf; the evaluation's clock when
// absent). Any other member, or one of the wrong type, makes the call
// undefined.
Out bDecodeVerify(BuiltinHost& h, Args a) {
  if (!a[0].IsString() || !a[1].IsObject()) return std::nullopt;
  std::optional<std::string> cert, secret, want_alg, iss, aud;
  std::optional<double> time_ns;
  for (const auto& [k, v] : a[1].AsObject()) {
    if (!k.IsString()) return std::nullopt;
    const std::string& name = k.AsString();
    // Handled before the string check below, as it is the one constraint that is a number.
    if (name == "time") {
      if (!v.IsNumber()) return std::nullopt;
      time_ns = v.AsDouble();
      continue;
    }
    if (!v.IsString()) return std::nullopt;
    if (name == "cert") {
      cert = v.AsString();
    } else if (name == "secret") {
      secret = v.AsString();
    } else if (name == "alg") {
      want_alg = v.AsString();
    } else if (name == "iss") {
      iss = v.AsString();
    } else if (name == "aud") {
      aud = v.AsString();
    } else {
      return std::nullopt;
    }
  }
  // Equal means both or neither were given.
  if (cert.has_value() == secret.has_value()) return std::nullopt;
  // Key trouble is settled before the token is parsed, so an unreadable cert is undefined even
  // with a malformed token. From here on, each failure returns invalid().
  if (cert && verificationKeys(*cert).empty()) return std::nullopt;

  auto t = parseToken(a[0].AsString());
  if (!t) return invalid();
  const Value* alg_name = ssl::Member(t->header, "alg");
  if (!alg_name || !alg_name->IsString()) return invalid();
  if (want_alg && *want_alg != alg_name->AsString()) return invalid();
  const Alg* alg = findAlg(alg_name->AsString());
  // The token names its own algorithm, so the kind of key supplied must agree with it. Without
  // this, an HS256 token checked against "cert" would use the public PEM text as its HMAC secret.
  // An ES256 token with only "secret" is refused too, which also keeps the *cert below from being
  // read when empty.
  if (!alg || (alg->family == Family::kHS) != secret.has_value()) return invalid();
  if (!verifyToken(*alg, *t, secret ? *secret : *cert)) return invalid();

  // exp and nbf are in seconds while the clock and "time" are in nanoseconds: 5e9 becomes 5.
  double now = (time_ns ? *time_ns : static_cast<double>(h.NowNs())) / 1e9;
  if (const Value* exp = ssl::Member(t->payload, "exp")) {
    // The token is already expired at exp itself: with exp 100, 99.9 passes and 100 fails. A token
    // without exp has no end.
    if (!exp->IsNumber() || !(now < exp->AsDouble())) return invalid();
  }
  if (const Value* nbf = ssl::Member(t->payload, "nbf")) {
    // nbf is inclusive: with nbf 100, a time of 100 passes.
    if (!nbf->IsNumber() || now < nbf->AsDouble()) return invalid();
  }
  if (iss) {
    const Value* got = ssl::Member(t->payload, "iss");
    if (!got || !got->IsString() || got->AsString() != *iss) return invalid();
  }
  const Value* token_aud = ssl::Member(t->payload, "aud");
  // Audience must be present on both sides or on neither. A token that names an audience fails
  // when the caller gives none, and a caller's audience fails against a token without one.
  if (token_aud || aud) {
    if (!token_aud || !aud) return invalid();
    bool found = false;
    if (token_aud->IsString()) {
      found = token_aud->AsString() == *aud;
    } else if (token_aud->IsArray()) {
      // One matching element is enough, and elements that are not strings are ignored. An aud that
      // is neither string nor array leaves found false.
      for (const auto& e : token_aud->AsArray())
        found = found || (e.IsString() && e.AsString() == *aud);
    }
    if (!found) return invalid();
  }
  return Value::FromArray({Value::Bool(true), t->header, t->payload});
}

// The compact token of two JSON texts signed with a JSON Web Key ("oct"
// keys sign HMACs with the base64url secret "k").
Out signCompact(const std::string& header_json, const std::string& payload_json, const Value& jwk) {
  // The header is parsed only to find alg. The token carries both texts exactly as passed in, with
  // their spacing and member order.
  auto header = DecodeJSON(header_json);
  if (!header || !header->IsObject()) return std::nullopt;
  const Value* alg_name = ssl::Member(*header, "alg");
  if (!alg_name || !alg_name->IsString()) return std::nullopt;
  const Alg* alg = findAlg(alg_name->AsString());
  if (!alg || !jwk.IsObject()) return std::nullopt;
  std::string input = Base64Encode(header_json, Base64Variant::kRawURL) + "." +
                      Base64Encode(payload_json, Base64Variant::kRawURL);
  std::optional<std::string> sig;
  if (alg->family == Family::kHS) {
    const Value* kty = ssl::Member(jwk, "kty");
    const Value* k = ssl::Member(jwk, "k");
    if (!kty || !kty->IsString() || kty->AsString() != "oct" || !k || !k->IsString()) {
      return std::nullopt;
    }
    // The secret is decoded here but taken raw by verifyToken, so a token signed with an "oct" key
    // verifies only against the decoded bytes of "k", not against "k" itself.
    auto secret = b64url(k->AsString());
    if (!secret) return std::nullopt;
    sig = hmacOf(*alg, *secret, input);
  } else {
    // "d" is the private part of a JSON Web Key; a key without it can verify but not sign.
    if (!ssl::Member(jwk, "d")) return std::nullopt;
    PkeyPtr key = ssl::KeyFromJWK(jwk);
    if (!key) return std::nullopt;
    // A key that does not fit the header's alg gives no signature, which makes the call undefined.
    sig = signWithKey(*alg, key.get(), input);
  }
  if (!sig) return std::nullopt;
  return Value::String(input + "." + Base64Encode(*sig, Base64Variant::kRawURL));
}

// Encodes the objects to JSON first, so the signed bytes are those of EncodeJSON. Callers who need
// exact bytes use the raw form.
Out bEncodeSign(BuiltinHost&, Args a) {
  if (!a[0].IsObject() || !a[1].IsObject() || !a[2].IsObject()) return std::nullopt;
  auto header = EncodeJSON(a[0]);
  auto payload = EncodeJSON(a[1]);
  if (!header || !payload) return std::nullopt;
  return signCompact(*header, *payload, a[2]);
}

Out bEncodeSignRaw(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsString() || !a[2].IsString()) return std::nullopt;
  auto jwk = DecodeJSON(a[2].AsString());
  if (!jwk) return std::nullopt;
  // signCompact checks that the key is an object, so only its JSON syntax is checked here.
  return signCompact(a[0].AsString(), a[1].AsString(), *jwk);
}

constexpr std::string_view kVerifySig = "(string, string) -> boolean";

// The count in each row must match what its function reads, because the functions index their
// arguments without checking how many there are. The bVerify numbers are positions in kAlgs.
constexpr std::array kTable = {
    BuiltinInfo{"io.jwt.decode", 1, bDecode,
                "(string) -> [object[any: any], object[any: any], string]"},
    BuiltinInfo{"io.jwt.decode_verify", 2, bDecodeVerify,
                "(string, object[string: any]) -> [boolean, object[any: any], object[any: any]]"},
    BuiltinInfo{"io.jwt.encode_sign", 3, bEncodeSign,
                "(object[string: any], object[string: any], object[string: any]) -> string"},
    BuiltinInfo{"io.jwt.encode_sign_raw", 3, bEncodeSignRaw, "(string, string, string) -> string"},
    BuiltinInfo{"io.jwt.verify_eddsa", 2, bVerify<12>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_es256", 2, bVerify<9>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_es384", 2, bVerify<10>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_es512", 2, bVerify<11>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_hs256", 2, bVerify<0>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_hs384", 2, bVerify<1>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_hs512", 2, bVerify<2>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_ps256", 2, bVerify<6>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_ps384", 2, bVerify<7>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_ps512", 2, bVerify<8>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_rs256", 2, bVerify<3>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_rs384", 2, bVerify<4>, kVerifySig},
    BuiltinInfo{"io.jwt.verify_rs512", 2, bVerify<5>, kVerifySig},
};

}  // namespace

// The span views a static table, so it stays valid for the life of the program.
std::span<const BuiltinInfo> TokenBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
