// Crypto: digests, HMACs, X.509 certificates and requests, private keys.
//
// Certificates come out as objects under the reference's field names
// ("Subject", "NotAfter", "DNSNames", ...), numbers where the reference has
// numbers (its enumerations of key usages and algorithms), byte strings in
// standard base64.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>

#include "kit/encoding.h"
#include "kit/text.h"
#include "kit/time.h"
#include "rego/builtins.h"
#include "rego/builtins_crypto_ssl.h"

namespace qmhub::rego::internal {

namespace ssl {

namespace {

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

// The BIO reads straight from the caller's bytes without copying them, so data must outlive it.
// OpenSSL takes the length as an int and treats a negative one as a request to measure a C string,
// hence the size check before the cast.
BioPtr memBio(std::string_view data) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Never asks for a pass phrase: encrypted keys fail to read.
int noPassphrase(char*, int, int, void*) { return 0; }

// Reads one binary member of a JWK. The unpadded URL alphabet is tried first and the padded form
// second, so both spellings are accepted. A member that is missing, not a string, undecodable or
// empty gives the same nullopt, which callers read as "not present".
std::optional<std::string> b64urlField(const Value& jwk, std::string_view name) {
  const Value* v = Member(jwk, name);
  if (!v || !v->IsString()) return std::nullopt;
  auto d = Base64Decode(v->AsString(), Base64Variant::kRawURL);
  if (!d) d = Base64Decode(v->AsString(), Base64Variant::kURL);
  if (!d || d->empty()) return std::nullopt;
  return std::move(*d);
}

// Reads the bytes as an unsigned big-endian number, the layout JWK integers use; 01 00 01 becomes
// 65537. The result is null if OpenSSL cannot allocate it.
BnPtr bnFrom(const std::string& bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr));
}

// Last step shared by the RSA and EC readers: turns the collected parameters into a key. The
// builder only holds pointers to the numbers and strings pushed into it, so those must still be
// alive when this is called. priv selects whether OpenSSL imports a key pair or just the public
// half.
PkeyPtr fromParams(const char* type, OSSL_PARAM_BLD* bld, bool priv) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) <= 0) {
    // A rejected key is an ordinary outcome here, so its entries are taken off the thread's
    // OpenSSL error queue. CertificatesFromPEM decides by looking at that queue, and leftovers
    // could mislead it.
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(key);
}

// Builds an RSA key from n and e, plus d when there is one. The presence of d alone decides
// between a private and a public key; the CRT members only supplement it.
PkeyPtr rsaFromJWK(const Value& jwk) {
  auto n = b64urlField(jwk, "n");
  auto e = b64urlField(jwk, "e");
  if (!n || !e || n->size() > 2048) return nullptr;  // up to 16384-bit moduli
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // Owns every number pushed into the builder until fromParams has run. Growth of the vector moves
  // the owning pointers but not the BIGNUMs they point to, so the addresses held by the builder
  // stay valid.
  std::vector<BnPtr> keep;
  auto push = [&](const char* name, const std::string& bytes) {
    keep.push_back(bnFrom(bytes));
    return keep.back() && OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) == 1;
  };
  if (!bld || !push(OSSL_PKEY_PARAM_RSA_N, *n) || !push(OSSL_PKEY_PARAM_RSA_E, *e)) return nullptr;
  auto d = b64urlField(jwk, "d");
  if (d) {
    if (!push(OSSL_PKEY_PARAM_RSA_D, *d)) return nullptr;
    auto p = b64urlField(jwk, "p");
    auto q = b64urlField(jwk, "q");
    auto dp = b64urlField(jwk, "dp");
    auto dq = b64urlField(jwk, "dq");
    auto qi = b64urlField(jwk, "qi");
    // The CRT values go in as a complete set of five or not at all. With one of them missing, the
    // key is built from n, e and d alone.
    if (p && q && dp && dq && qi) {
      if (!push(OSSL_PKEY_PARAM_RSA_FACTOR1, *p) || !push(OSSL_PKEY_PARAM_RSA_FACTOR2, *q) ||
          !push(OSSL_PKEY_PARAM_RSA_EXPONENT1, *dp) || !push(OSSL_PKEY_PARAM_RSA_EXPONENT2, *dq) ||
          !push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, *qi)) {
        return nullptr;
      }
    }
  }
  return fromParams("RSA", bld.get(), d.has_value());
}

// One supported EC curve: its JWK "crv" name, the OpenSSL group name, and the byte length of one
// coordinate. For P-521 that is 66, since 521 bits need 65 full bytes and one more bit.
struct Curve {
  std::string_view jwk;
  const char* group;
  size_t size;
};
// Searched by JWK name in ecFromJWK and by group name in JWKFromKey, so a curve added here becomes
// readable and writable together. The group string has to match what OpenSSL reports for a key, or
// the way back fails.
constexpr std::array<Curve, 3> kCurves = {{
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
}};

// Builds an EC key from crv, x and y, and from d when there is one. The public point is required
// even for a private key, because it is passed on as given and not computed from d.
PkeyPtr ecFromJWK(const Value& jwk) {
  const Value* crv = Member(jwk, "crv");
  if (!crv || !crv->IsString()) return nullptr;
  const Curve* curve = nullptr;
  for (const auto& c : kCurves) {
    if (c.jwk == crv->AsString()) curve = &c;
  }
  auto x = b64urlField(jwk, "x");
  auto y = b64urlField(jwk, "y");
  // Coordinates must have the full width of the curve, leading zero bytes included. A P-256 x of
  // 31 bytes is refused and not padded.
  if (!curve || !x || !y || x->size() != curve->size || y->size() != curve->size) return nullptr;
  // Uncompressed point encoding: the byte 04, then x, then y. For P-256 this gives 1 + 32 + 32 =
  // 65 bytes. The string must stay in scope until fromParams returns, as the builder keeps a
  // pointer to it.
  std::string point = "\x04" + *x + *y;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return nullptr;
  }
  auto d = b64urlField(jwk, "d");
  // Declared outside the if block so that the number survives until fromParams reads it through
  // the builder.
  BnPtr priv;
  if (d) {
    priv = bnFrom(*d);
    if (!priv || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
      return nullptr;
    }
  }
  return fromParams("EC", bld.get(), d.has_value());
}

// Reads an Ed25519 key; any other curve name gives null. When d is present, OpenSSL derives the
// public half from that 32-byte seed and x is not consulted. Without d, x must be exactly 32
// bytes.
PkeyPtr okpFromJWK(const Value& jwk) {
  const Value* crv = Member(jwk, "crv");
  if (!crv || !crv->IsString() || crv->AsString() != "Ed25519") return nullptr;
  auto d = b64urlField(jwk, "d");
  if (d) {
    if (d->size() != 32) return nullptr;
    return PkeyPtr(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(d->data()), d->size()));
  }
  auto x = b64urlField(jwk, "x");
  if (!x || x->size() != 32) return nullptr;
  return PkeyPtr(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size()));
}

// Reads a number out of a key as big-endian bytes, left-padded with zeros to at least pad bytes.
// With pad 0 the shortest form comes out, as RSA members need. With pad 32, a P-256 coordinate
// whose top byte is zero still gives 32 bytes and not 31. A parameter the key does not have gives
// nullopt.
std::optional<std::string> bnParam(EVP_PKEY* key, const char* name, size_t pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // OpenSSL allocated the number for the caller, so it is owned from here on and freed on each
  // return path.
  BnPtr owned(bn);
  size_t len = std::max(pad, static_cast<size_t>(BN_num_bytes(bn)));
  std::string out(len, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(len)) < 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Gives null for a value that is not an object, so callers can look up a member without checking
// the type first.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.IsObject()) return nullptr;
  return obj.Get(Value::String(std::string(key)));
}

// Accepts either a certificate, from which the public key is taken, or a bare public key block.
// The certificate marker anywhere in the text selects the first way, and then only the first
// certificate is read. Failure is a null key.
PkeyPtr PublicKeyFromPEM(std::string_view pem) {
  BioPtr bio = memBio(pem);
  if (!bio) return nullptr;
  PkeyPtr key;
  if (pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    // X509_get_pubkey returns a reference of its own, so the key remains valid after cert is freed
    // at the end of this block.
    if (cert) key.reset(X509_get_pubkey(cert.get()));
  } else {
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr));
  }
  ERR_clear_error();
  return key;
}

// Reads keys in the order of the text. Text with no block at all gives an empty list and not
// nullopt; callers that need a key have to check the size.
std::optional<std::vector<PkeyPtr>> PrivateKeysFromPEM(std::string_view pem) {
  std::vector<PkeyPtr> out;
  BioPtr bio = memBio(pem);
  if (!bio) return std::nullopt;
  // One key for each block that is left; a block that is not a readable
  // key (damaged, encrypted, or of another kind) fails the whole text.
  while (true) {
    char* rest = nullptr;
    // Looks at the bytes the BIO has not consumed yet. Testing for another block before reading
    // separates a normal end of text, including trailing blank lines or remarks, from a block that
    // fails to parse.
    long left = BIO_get_mem_data(bio.get(), &rest);
    if (left <= 0 || std::string_view(rest, static_cast<size_t>(left)).find("-----BEGIN") ==
                         std::string_view::npos) {
      break;
    }
    if (out.size() >= kMaxItems) return std::nullopt;
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
    if (!k) {
      ERR_clear_error();
      return std::nullopt;
    }
    out.emplace_back(k);
  }
  ERR_clear_error();
  return out;
}

// Reads certificates until OpenSSL finds no further one. Text without certificates gives an empty
// list, which readCertificates turns into a failure.
std::optional<std::vector<X509Ptr>> CertificatesFromPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = memBio(pem);
  if (!bio) return std::nullopt;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
    out.emplace_back(c);
    if (out.size() > kMaxItems) return std::nullopt;
  }
  // The loop always ends with a failed read, so the error code tells why. "No start line" is how
  // OpenSSL reports that the text is used up; another reason means a damaged block, and the whole
  // text is refused. The code must be fetched before the queue is cleared.
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) return std::nullopt;
  return out;
}

// The comparison of "kty" is exact and case-sensitive. Other key types, such as the symmetric
// "oct", give null, just like a malformed key.
PkeyPtr KeyFromJWK(const Value& jwk) {
  const Value* kty = Member(jwk, "kty");
  if (!kty || !kty->IsString()) return nullptr;
  if (kty->AsString() == "RSA") return rsaFromJWK(jwk);
  if (kty->AsString() == "EC") return ecFromJWK(jwk);
  if (kty->AsString() == "OKP") return okpFromJWK(jwk);
  return nullptr;
}

// The reverse of KeyFromJWK for the same three key types; another type or an unlisted curve gives
// nullopt. Asking for private members of a key that holds none is no error: they are left out and
// the result is a public JWK.
std::optional<Value> JWKFromKey(EVP_PKEY* key, bool include_private) {
  auto s = [](std::string_view t) { return Value::String(std::string(t)); };
  // JWK members use the unpadded URL alphabet, not the standard base64 of the certificate objects.
  // The public exponent 65537 is the bytes 01 00 01 and comes out as "AQAB".
  auto b64 = [](const std::string& bytes) {
    return Value::String(Base64Encode(bytes, Base64Variant::kRawURL));
  };
  Object o;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
      auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
      if (!n || !e) return std::nullopt;
      o.emplace_back(s("kty"), s("RSA"));
      o.emplace_back(s("n"), b64(*n));
      o.emplace_back(s("e"), b64(*e));
      if (include_private) {
        static constexpr std::array<std::pair<std::string_view, const char*>, 6> kPriv = {{
            {"d", OSSL_PKEY_PARAM_RSA_D},
            {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
            {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
            {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
            {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
            {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
        }};
        for (const auto& [name, param] : kPriv) {
          // Each private member is added only if the key has it, so a key without CRT values still
          // gives its d.
          if (auto v = bnParam(key, param)) o.emplace_back(s(name), b64(*v));
        }
      }
      break;
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &len) != 1) {
        ERR_clear_error();
        return std::nullopt;
      }
      const Curve* curve = nullptr;
      for (const auto& c : kCurves) {
        if (std::string_view(group) == c.group) curve = &c;
      }
      if (!curve) return std::nullopt;
      // Passing the curve's size keeps leading zeros, which ecFromJWK insists on; without the
      // padding, some keys written here could not be read back.
      auto x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, curve->size);
      auto y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, curve->size);
      if (!x || !y) return std::nullopt;
      o.emplace_back(s("kty"), s("EC"));
      o.emplace_back(s("crv"), s(curve->jwk));
      o.emplace_back(s("x"), b64(*x));
      o.emplace_back(s("y"), b64(*y));
      if (include_private) {
        if (auto d = bnParam(key, OSSL_PKEY_PARAM_PRIV_KEY, curve->size)) {
          o.emplace_back(s("d"), b64(*d));
        }
      }
      break;
    }
    case EVP_PKEY_ED25519: {
      std::string x(32, '\0');
      size_t len = x.size();
      if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(x.data()), &len) != 1) {
        ERR_clear_error();
        return std::nullopt;
      }
      o.emplace_back(s("kty"), s("OKP"));
      o.emplace_back(s("crv"), s("Ed25519"));
      o.emplace_back(s("x"), b64(x));
      if (include_private) {
        std::string d(32, '\0');
        len = d.size();
        if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(d.data()), &len) ==
            1) {
          o.emplace_back(s("d"), b64(d));
        }
        ERR_clear_error();
      }
      break;
    }
    default:
      return std::nullopt;
  }
  return Value::FromObject(std::move(o));
}

// Returns the raw digest bytes, not hex: 32 of them for SHA-256. The buffer has room for the
// largest digest OpenSSL supports, and len tells how much was filled.
std::optional<std::string> Digest(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(buf), len);
}

std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // HMAC reads a null key pointer as "keep the previous key", and an empty view may well hold a
  // null pointer. Pointing at a dummy byte with length 0 makes an empty key a real, empty key.
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), buf, &len) == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(buf), len);
}

// The time taken depends on the length but not on the position of the first differing byte, which
// is why an ordinary string comparison must not replace it. Different lengths are answered at
// once, and two empty texts are equal without handing possibly null pointers to OpenSSL.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ssl

namespace {

using Args = std::span<const Value>;
using Out = std::optional<Value>;
using ssl::PkeyPtr;
using ssl::X509Ptr;

// Ties an OpenSSL object to its free function, for the types that are only needed in this part of
// the code.
template <class T, auto Fn>
using Owned = std::unique_ptr<T, ssl::Deleter<Fn>>;

Value str(std::string_view s) { return Value::String(std::string(s)); }
// Encodes with the decoder's and encoder's default variant, in contrast to the local b64 in
// JWKFromKey, which selects the URL alphabet.
Value b64(std::string_view bytes) { return Value::String(Base64Encode(bytes)); }

// ---- digests and HMACs ----

template <const EVP_MD* (*Md)()>
Out bDigest(BuiltinHost&, Args a) {
  // Shared by the digest builtins, with the hash chosen by the template argument. The result is
  // text in hex, so SHA-256 gives 64 characters. As in the other builtins, nullopt means the call
  // failed, which differs from a null Value.
  if (!a[0].IsString()) return std::nullopt;
  auto d = ssl::Digest(Md(), a[0].AsString());
  if (!d) return std::nullopt;
  return Value::String(HexEncode(*d));
}

// The policy passes the message first and the key second, while ssl::Hmac takes the key first. The
// swap in the call is therefore intended; undoing it would change every result.
template <const EVP_MD* (*Md)()>
Out bHmac(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsString()) return std::nullopt;
  auto d = ssl::Hmac(Md(), a[1].AsString(), a[0].AsString());
  if (!d) return std::nullopt;
  return Value::String(HexEncode(*d));
}

Out bHmacEqual(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsString()) return std::nullopt;
  return Value::Bool(ssl::ConstantTimeEqual(a[0].AsString(), a[1].AsString()));
}

// ---- reading certificates and keys ----

// PEM text, base64 of PEM text, or base64 of DER.
std::optional<std::string> pemOrDER(std::string_view in, bool& is_pem) {
  // The marker test comes first because PEM text as a whole is not valid base64. After decoding,
  // the same test runs again to tell wrapped PEM from DER. is_pem is meaningful only when a value
  // is returned.
  if (in.find("-----BEGIN") != std::string_view::npos) {
    is_pem = true;
    return std::string(in);
  }
  auto d = Base64Decode(TrimSpace(in));
  if (!d) return std::nullopt;
  is_pem = d->find("-----BEGIN") != std::string::npos;
  return std::move(*d);
}

// A result always holds at least one certificate, in input order. bParseKeypair relies on that
// when it takes the first one without checking.
std::optional<std::vector<X509Ptr>> readCertificates(std::string_view in) {
  bool pem = false;
  auto data = pemOrDER(in, pem);
  if (!data) return std::nullopt;
  if (pem) {
    auto certs = ssl::CertificatesFromPEM(*data);
    if (!certs || certs->empty()) return std::nullopt;
    return certs;
  }
  std::vector<X509Ptr> out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data->data());
  const unsigned char* end = p + data->size();
  // DER input may be several certificates placed one after another. d2i_X509 moves p past each one
  // it reads: with two of 800 and 700 bytes, p goes from offset 0 to 800 to 1500, the end.
  // Trailing bytes that are not a certificate fail the whole input.
  while (p < end) {
    if (out.size() >= ssl::kMaxItems) return std::nullopt;
    X509* c = d2i_X509(nullptr, &p, end - p);
    if (!c) {
      ERR_clear_error();
      return std::nullopt;
    }
    out.emplace_back(c);
  }
  if (out.empty() || p != end) return std::nullopt;
  return out;
}

// ---- certificate objects ----

std::string der(X509* c) {
  // A null buffer pointer makes OpenSSL allocate the output itself, so it has to be released with
  // OPENSSL_free after copying. Failure to encode gives an empty string.
  unsigned char* buf = nullptr;
  int len = i2d_X509(c, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// The same encoding steps as der, for other types: the caller supplies the matching i2d function.
// Naming the type and its encoder together lets the compiler reject a mismatched pair.
template <class T>
std::string derOf(const T* obj, int (*enc)(const T*, unsigned char**)) {
  unsigned char* buf = nullptr;
  int len = enc(obj, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// Returns the content bytes only, without the ASN.1 tag and length. The explicit length matters,
// since the content may include zero bytes. A null pointer gives an empty string.
std::string asn1Bytes(const ASN1_STRING* s) {
  if (!s) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

Value oid(const ASN1_OBJECT* obj) {
  char buf[256];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  Array parts;
  // OBJ_obj2txt returns the length the full text needs, which can exceed the buffer. A cut-off
  // identifier would be misleading, so an empty array is returned in that case.
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return Value::FromArray({});
  std::string_view t(buf, static_cast<size_t>(n));
  while (!t.empty()) {
    size_t dot = t.find('.');
    // On the last component find returns npos, and substr then takes the rest of the text; the
    // line below empties t to end the loop.
    auto v = ParseInt(t.substr(0, dot), 10, 64);
    parts.push_back(Value::Int(v ? *v : 0));
    t = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  }
  return Value::FromArray(std::move(parts));
}

// Goes through decimal text because moduli and serial numbers do not fit into 64 bits. The sign is
// split off for BigInt, and the text is freed only after the Value has been built from it.
Value bigNumber(const BIGNUM* bn) {
  char* dec = BN_bn2dec(bn);
  if (!dec) return Value::Int(0);
  std::string_view d(dec);
  bool neg = d.starts_with("-");
  Value v = Value::BigInt(neg, neg ? d.substr(1) : d);
  OPENSSL_free(dec);
  return v;
}

// Turns a distinguished name into an object in two ways at once: known attributes are sorted into
// fixed members, and "Names" lists each attribute in its original order, including those without a
// member of their own.
Value nameObject(const X509_NAME* name) {
  struct Field {
    int nid;
    std::string_view key;
    // True if repeated attributes are collected into an array. For the others a later attribute
    // replaces an earlier one, so with two common names the last is reported.
    bool list;
  };
  static constexpr std::array<Field, 9> kFields = {{
      {NID_countryName, "Country", true},
      {NID_organizationName, "Organization", true},
      {NID_organizationalUnitName, "OrganizationalUnit", true},
      {NID_localityName, "Locality", true},
      {NID_stateOrProvinceName, "Province", true},
      {NID_streetAddress, "StreetAddress", true},
      {NID_postalCode, "PostalCode", true},
      {NID_serialNumber, "SerialNumber", false},
      {NID_commonName, "CommonName", false},
  }};
  std::array<Array, kFields.size()> lists;
  std::array<std::string, kFields.size()> single;
  Array names;
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    unsigned char* utf8 = nullptr;
    // Names may be stored in several ASN.1 string types, and this converts them all to UTF-8. A
    // failed conversion leaves text empty but keeps the entry, so "Names" still shows that the
    // attribute is there.
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    std::string text;
    if (len >= 0 && utf8) text.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    int nid = OBJ_obj2nid(obj);
    for (size_t f = 0; f < kFields.size(); ++f) {
      if (kFields[f].nid != nid) continue;
      if (kFields[f].list) {
        lists[f].push_back(Value::String(text));
      } else {
        single[f] = text;
      }
    }
    names.push_back(
        Value::FromObject({{str("Type"), oid(obj)}, {str("Value"), Value::String(text)}}));
  }
  Object o;
  for (size_t f = 0; f < kFields.size(); ++f) {
    if (kFields[f].list) {
      // An attribute that does not occur gives null for a list member and an empty string for a
      // single one. The member itself is always present.
      o.emplace_back(str(kFields[f].key),
                     lists[f].empty() ? Value() : Value::FromArray(std::move(lists[f])));
    } else {
      o.emplace_back(str(kFields[f].key), Value::String(single[f]));
    }
  }
  o.emplace_back(str("Names"), Value::FromArray(std::move(names)));
  o.emplace_back(str("ExtraNames"), Value());
  return Value::FromObject(std::move(o));
}

// tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1. A missing or
// unreadable time gives null and does not fail the certificate.
Value timeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Value();
  return Value::String(FormatRFC3339Nano(
      Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)));
}

// The reference's numbering of signature and public key algorithms.
int64_t signatureAlgorithm(int nid) {
  // The pairs carry their numbers explicitly, so their order has no effect on the result. An
  // algorithm that is not listed gives 0, the same as an undefined one.
  static constexpr std::array<std::pair<int, int>, 15> kAlgs = {{
      {NID_md5WithRSAEncryption, 2},
      {NID_sha1WithRSAEncryption, 3},
      {NID_sha256WithRSAEncryption, 4},
      {NID_sha384WithRSAEncryption, 5},
      {NID_sha512WithRSAEncryption, 6},
      {NID_dsaWithSHA1, 7},
      {NID_dsa_with_SHA256, 8},
      {NID_ecdsa_with_SHA1, 9},
      {NID_ecdsa_with_SHA256, 10},
      {NID_ecdsa_with_SHA384, 11},
      {NID_ecdsa_with_SHA512, 12},
      {NID_rsassaPss, 13},
      {NID_ED25519, 16},
      {NID_md2WithRSAEncryption, 1},
      {NID_undef, 0},
  }};
  for (const auto& [n, v] : kAlgs) {
    if (n == nid) return v;
  }
  return 0;
}

int64_t publicKeyAlgorithm(EVP_PKEY* key) {
  if (!key) return 0;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return 1;
    case EVP_PKEY_DSA:
      return 2;
    case EVP_PKEY_EC:
      return 3;
    case EVP_PKEY_ED25519:
      return 4;
    default:
      return 0;
  }
}

// Shows the public key as plain numbers for RSA and EC, unlike JWKFromKey with its base64url text;
// Ed25519 gives the 32 raw bytes in base64. Other types give null, so a DSA key has an algorithm
// number but no key object.
Value publicKeyObject(EVP_PKEY* key) {
  if (!key) return Value();
  auto bn = [&](const char* name) -> Value {
    BIGNUM* b = nullptr;
    // OpenSSL allocates the number here, so it is freed by hand once bigNumber has made a Value
    // from it.
    if (EVP_PKEY_get_bn_param(key, name, &b) != 1) {
      ERR_clear_error();
      return Value();
    }
    Value v = bigNumber(b);
    BN_free(b);
    return v;
  };
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return Value::FromObject(
          {{str("N"), bn(OSSL_PKEY_PARAM_RSA_N)}, {str("E"), bn(OSSL_PKEY_PARAM_RSA_E)}});
    case EVP_PKEY_EC:
      return Value::FromObject(
          {{str("X"), bn(OSSL_PKEY_PARAM_EC_PUB_X)}, {str("Y"), bn(OSSL_PKEY_PARAM_EC_PUB_Y)}});
    case EVP_PKEY_ED25519: {
      std::string x(32, '\0');
      size_t len = x.size();
      if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(x.data()), &len) != 1) {
        ERR_clear_error();
        return Value();
      }
      return b64(x);
    }
    default:
      return Value();
  }
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
  std::string b = asn1Bytes(ip);
  if (b.size() == 4) {
    return fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(b[0]),
                       static_cast<unsigned char>(b[1]), static_cast<unsigned char>(b[2]),
                       static_cast<unsigned char>(b[3]));
  }
  if (b.size() == 16) {
    std::string out;
    for (size_t i = 0; i < 16; i += 2) {
      if (i) out += ':';
      // Joins two bytes into one 16-bit group, high byte first, and drops leading zeros: 0d and b8
      // give "db8".
      out += fmt::format(
          "{:x}", (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]));
    }
    return out;
  }
  // A length that fits neither address family is shown as hex, so the entry is not lost.
  return HexEncode(b);
}

// DNSNames, EmailAddresses, IPAddresses and URIs of a subject alternative
// name extension (null members when empty).
void addAltNames(Object& o, GENERAL_NAMES* names) {
  Array dns, email, ips, uris;
  // A null names pointer, meaning no such extension, skips the loop and leaves the four lists
  // empty. Kinds of names other than these four are passed over.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    switch (g->type) {
      case GEN_DNS:
        dns.push_back(Value::String(asn1Bytes(g->d.dNSName)));
        break;
      case GEN_EMAIL:
        email.push_back(Value::String(asn1Bytes(g->d.rfc822Name)));
        break;
      case GEN_IPADD:
        ips.push_back(Value::String(ipText(g->d.iPAddress)));
        break;
      case GEN_URI:
        uris.push_back(Value::String(asn1Bytes(g->d.uniformResourceIdentifier)));
        break;
      default:
        break;
    }
  }
  auto list = [](Array& a) { return a.empty() ? Value() : Value::FromArray(std::move(a)); };
  o.emplace_back(str("DNSNames"), list(dns));
  o.emplace_back(str("EmailAddresses"), list(email));
  o.emplace_back(str("IPAddresses"), list(ips));
  o.emplace_back(str("URIs"), list(uris));
}

// "Value" holds the content of the extension's octet string, still DER-encoded. No extension is
// interpreted here, so unknown ones can be shown as well.
Value extensionObject(X509_EXTENSION* ext) {
  return Value::FromObject({
      {str("Id"), oid(X509_EXTENSION_get_object(ext))},
      {str("Critical"), Value::Bool(X509_EXTENSION_get_critical(ext) != 0)},
      {str("Value"), b64(asn1Bytes(X509_EXTENSION_get_data(ext)))},
  });
}

// Builds the full object for one certificate. Extensions appear twice: raw under "Extensions" and,
// for the well-known ones, decoded into members of their own. Parts that are absent become null, 0
// or false, so the set of members is the same for each certificate.
Value certificateObject(X509* c) {
  Object o;
  o.emplace_back(str("Raw"), b64(der(c)));
  o.emplace_back(str("RawSubject"), b64(derOf<X509_NAME>(X509_get_subject_name(c), i2d_X509_NAME)));
  o.emplace_back(str("RawIssuer"), b64(derOf<X509_NAME>(X509_get_issuer_name(c), i2d_X509_NAME)));
  // The get0 functions lend a pointer that belongs to the certificate, so pub must not be freed.
  // It is null if OpenSSL cannot decode the key, and the helpers below accept that.
  EVP_PKEY* pub = X509_get0_pubkey(c);
  o.emplace_back(str("RawSubjectPublicKeyInfo"),
                 pub ? b64(derOf<EVP_PKEY>(pub, i2d_PUBKEY)) : Value());
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, c);
  o.emplace_back(str("Signature"), b64(asn1Bytes(sig)));
  o.emplace_back(str("SignatureAlgorithm"),
                 Value::Int(signatureAlgorithm(X509_get_signature_nid(c))));
  o.emplace_back(str("PublicKeyAlgorithm"), Value::Int(publicKeyAlgorithm(pub)));
  o.emplace_back(str("PublicKey"), publicKeyObject(pub));
  // The encoding counts versions from 0, so a v3 certificate stores 2 and is reported as 3.
  o.emplace_back(str("Version"), Value::Int(X509_get_version(c) + 1));
  Owned<BIGNUM, BN_free> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr));
  o.emplace_back(str("SerialNumber"), serial ? bigNumber(serial.get()) : Value());
  o.emplace_back(str("Issuer"), nameObject(X509_get_issuer_name(c)));
  o.emplace_back(str("Subject"), nameObject(X509_get_subject_name(c)));
  o.emplace_back(str("NotBefore"), timeText(X509_get0_notBefore(c)));
  o.emplace_back(str("NotAfter"), timeText(X509_get0_notAfter(c)));

  // Key usage in the reference's bit order (digital signature is 1).
  uint32_t ku = X509_get_key_usage(c);
  int64_t usage = 0;
  // OpenSSL returns UINT32_MAX when the extension is absent. Without this test, all nine bits
  // would be set; with it, the usage is 0.
  if (ku != UINT32_MAX) {
    static constexpr std::array<uint32_t, 9> kBits = {
        KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
        KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,   KU_KEY_CERT_SIGN,
        KU_CRL_SIGN,          KU_ENCIPHER_ONLY,   KU_DECIPHER_ONLY};
    // OpenSSL's masks follow the ASN.1 byte layout, so each one is mapped to the bit of its
    // position in kBits. Certificate signing is at index 5 and CRL signing at 6, and a certificate
    // with both gives 32 + 64 = 96.
    for (size_t i = 0; i < kBits.size(); ++i) {
      if (ku & kBits[i]) usage |= int64_t{1} << i;
    }
  }
  o.emplace_back(str("KeyUsage"), Value::Int(usage));

  Array exts;
  for (int i = 0; i < X509_get_ext_count(c); ++i) {
    exts.push_back(extensionObject(X509_get_ext(c, i)));
  }
  o.emplace_back(str("Extensions"), exts.empty() ? Value() : Value::FromArray(std::move(exts)));

  Array eku, unknown_eku;
  if (auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
          X509_get_ext_d2i(c, NID_ext_key_usage, nullptr, nullptr))) {
    static constexpr std::array<int, 10> kEKU = {
        NID_anyExtendedKeyUsage, NID_server_auth,    NID_client_auth, NID_code_sign,
        NID_email_protect,       NID_ipsecEndSystem, NID_ipsecTunnel, NID_ipsecUser,
        NID_time_stamp,          NID_OCSP_sign};
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
      const ASN1_OBJECT* u = sk_ASN1_OBJECT_value(usages, i);
      int nid = OBJ_obj2nid(u);
      auto it = std::find(kEKU.begin(), kEKU.end(), nid);
      if (nid != NID_undef && it != kEKU.end()) {
        // The reported number is the position in kEKU, which makes the order of that table part of
        // the output: server authentication is 1, client authentication 2. A usage outside the
        // table goes to the unknown list as an identifier.
        eku.push_back(Value::Int(it - kEKU.begin()));
      } else {
        unknown_eku.push_back(oid(u));
      }
    }
    // The decoded list is a separate copy made for the caller, so both the stack and its elements
    // are freed.
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
  }
  o.emplace_back(str("ExtKeyUsage"), eku.empty() ? Value() : Value::FromArray(std::move(eku)));
  o.emplace_back(str("UnknownExtKeyUsage"),
                 unknown_eku.empty() ? Value() : Value::FromArray(std::move(unknown_eku)));

  int crit = 0;
  auto* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c, NID_basic_constraints, &crit, nullptr));
  bool bc_valid = bc != nullptr;
  bool is_ca = bc && bc->ca;
  // Three cases: without the extension the length stays 0, with the extension but no limit it is
  // -1, and with a limit it is that number. "MaxPathLenZero" then tells a real limit of 0 from a
  // missing extension.
  int64_t max_path = 0;
  if (bc) {
    max_path = -1;
    if (bc->pathlen) {
      long n = ASN1_INTEGER_get(bc->pathlen);
      max_path = n < 0 ? -1 : n;
    }
    BASIC_CONSTRAINTS_free(bc);
  }
  o.emplace_back(str("BasicConstraintsValid"), Value::Bool(bc_valid));
  o.emplace_back(str("IsCA"), Value::Bool(is_ca));
  o.emplace_back(str("MaxPathLen"), Value::Int(max_path));
  o.emplace_back(str("MaxPathLenZero"), Value::Bool(bc_valid && max_path == 0));

  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(c);
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(c);
  o.emplace_back(str("SubjectKeyId"), ski ? b64(asn1Bytes(ski)) : Value());
  o.emplace_back(str("AuthorityKeyId"), aki ? b64(asn1Bytes(aki)) : Value());

  auto* san =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  addAltNames(o, san);
  // The decoded names belong to this function. They can be freed because addAltNames has already
  // copied the text out; a null pointer is accepted.
  GENERAL_NAMES_free(san);
  // Looking for extensions and parameters can leave errors queued even though the object is
  // complete, so they are dropped here.
  ERR_clear_error();
  return Value::FromObject(std::move(o));
}

// All or nothing: a single unreadable certificate fails the call, and no partial list is returned.
Out bParseCertificates(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto certs = readCertificates(a[0].AsString());
  if (!certs) return std::nullopt;
  Array out;
  for (auto& c : *certs) out.push_back(certificateObject(c.get()));
  return Value::FromArray(std::move(out));
}

// ---- chain verification ----

struct VerifyOptions {
  // Host name to match against the leaf; when unset, no name is checked.
  std::optional<std::string> dns_name;
  // Moment of verification in nanoseconds since the epoch; when unset, the host's clock is used.
  std::optional<int64_t> time_ns;
  std::vector<int> eku_nids;  // empty: any usage
};

// The names of the reference's extended key usages.
std::optional<int> ekuNid(std::string_view name) {
  // Covers the same ten usages as kEKU in certificateObject, here by name. An unknown name gives
  // nullopt, which makes the options call fail.
  static constexpr std::array<std::pair<std::string_view, int>, 10> kNames = {{
      {"KeyUsageAny", NID_anyExtendedKeyUsage},
      {"KeyUsageServerAuth", NID_server_auth},
      {"KeyUsageClientAuth", NID_client_auth},
      {"KeyUsageCodeSigning", NID_code_sign},
      {"KeyUsageEmailProtection", NID_email_protect},
      {"KeyUsageIPSECEndSystem", NID_ipsecEndSystem},
      {"KeyUsageIPSECTunnel", NID_ipsecTunnel},
      {"KeyUsageIPSECUser", NID_ipsecUser},
      {"KeyUsageTimeStamping", NID_time_stamp},
      {"KeyUsageOCSPSigning", NID_OCSP_sign},
  }};
  for (const auto& [n, nid] : kNames) {
    if (n == name) return nid;
  }
  return std::nullopt;
}

// Whether a certificate permits one of the usages: one without the
// extension permits every usage.
bool permitsUsage(X509* c, const std::vector<int>& nids) {
  auto* usages =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(c, NID_ext_key_usage, nullptr, nullptr));
  if (!usages) {
    ERR_clear_error();
    return true;
  }
  bool ok = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !ok; ++i) {
    int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i));
    // One match is enough, and a certificate that lists "any" matches whatever was asked for.
    ok = nid == NID_anyExtendedKeyUsage || std::find(nids.begin(), nids.end(), nid) != nids.end();
  }
  sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
  return ok;
}

// The first certificate is the trusted root, the last the leaf, those in
// between intermediates.
bool verifyChain(BuiltinHost& h, std::vector<X509Ptr>& certs, const VerifyOptions& opts) {
  // With a single certificate there would be no separate root and leaf, so at least two are
  // needed.
  if (certs.size() < 2) return false;
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  // Frees just the stack and not its certificates, which still belong to the caller's vector.
  // Freeing them here as well would release them twice.
  struct FreeStack {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), FreeStack> untrusted(sk_X509_new_null());
  // Declared after the store and the stack so that it is destroyed before them; the context keeps
  // pointers to both.
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return false;
  if (X509_STORE_add_cert(store.get(), certs.front().get()) != 1) return false;
  // Takes all but the first and last: of four certificates, numbers 1 and 2 are added. With two
  // certificates the stack stays empty.
  for (size_t i = 1; i + 1 < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certs.back().get(), untrusted.get()) != 1) {
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  int64_t now = opts.time_ns ? *opts.time_ns : h.NowNs();
  // OpenSSL works in whole seconds, so the nanoseconds are divided and the fraction is dropped.
  // Setting the time explicitly keeps the check on the host's clock and not on the system's.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now / 1'000'000'000));
  if (opts.dns_name &&
      X509_VERIFY_PARAM_set1_host(param, opts.dns_name->c_str(), opts.dns_name->size()) != 1) {
    return false;
  }
  bool ok = X509_verify_cert(ctx.get()) == 1;
  if (ok && !opts.eku_nids.empty()) {
    // The chain is the one OpenSSL actually built, not the input list. It is lent by the context
    // and must not be freed. Each certificate in it is tested, the root included.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; i < sk_X509_num(chain) && ok; ++i) {
      ok = permitsUsage(sk_X509_value(chain, i), opts.eku_nids);
    }
  }
  ERR_clear_error();
  return ok;
}

// Unreadable certificates and a failed verification are both an answer, [false, []], and not a
// failed call. On success all the certificates are returned in input order. The caller must
// already have checked that in is a string.
Out verifyResult(BuiltinHost& h, const Value& in, const VerifyOptions& opts) {
  auto certs = readCertificates(in.AsString());
  if (!certs || !verifyChain(h, *certs, opts)) {
    return Value::FromArray({Value::Bool(false), Value::FromArray({})});
  }
  Array out;
  for (auto& c : *certs) out.push_back(certificateObject(c.get()));
  return Value::FromArray({Value::Bool(true), Value::FromArray(std::move(out))});
}

Out bParseAndVerify(BuiltinHost& h, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return verifyResult(h, a[0], {});
}

// Options: DNSName (a text), CurrentTime (nanoseconds), KeyUsages (names
// such as "KeyUsageServerAuth"), MaxConstraintComparisons (accepted; the
// library bounds its own work).
Out bParseAndVerifyWithOptions(BuiltinHost& h, Args a) {
  if (!a[0].IsString() || !a[1].IsObject()) return std::nullopt;
  VerifyOptions opts;
  for (const auto& [k, v] : a[1].AsObject()) {
    // Options are strict: a key that is not a string, an unknown name or a value of the wrong type
    // fails the call, so a misspelled option is not silently ignored.
    if (!k.IsString()) return std::nullopt;
    const std::string& name = k.AsString();
    if (name == "DNSName" && v.IsString()) {
      opts.dns_name = v.AsString();
    } else if (name == "CurrentTime" && v.IsNumber() && v.ToInt()) {
      opts.time_ns = *v.ToInt();
    } else if (name == "KeyUsages" && (v.IsArray() || v.IsSet())) {
      for (const auto& u : v.IsArray() ? v.AsArray() : v.AsSet()) {
        auto nid = u.IsString() ? ekuNid(u.AsString()) : std::nullopt;
        if (!nid) return std::nullopt;
        // "Any" cancels the restriction, since an empty list means that no usage is checked. The
        // break keeps later names from filling the list again.
        if (*nid == NID_anyExtendedKeyUsage) {
          opts.eku_nids.clear();
          break;
        }
        opts.eku_nids.push_back(*nid);
      }
    } else if (name == "MaxConstraintComparisons" && v.IsNumber()) {
      // Nothing to set.
    } else {
      return std::nullopt;
    }
  }
  return verifyResult(h, a[0], opts);
}

// ---- certificate requests ----

Out bParseCertificateRequest(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  bool pem = false;
  auto data = pemOrDER(a[0].AsString(), pem);
  if (!data) return std::nullopt;
  Owned<X509_REQ, X509_REQ_free> req;
  if (pem) {
    auto bio =
        Owned<BIO, BIO_free_all>(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
    if (bio) req.reset(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data->data());
    req.reset(d2i_X509_REQ(nullptr, &p, static_cast<long>(data->size())));
  }
  ERR_clear_error();
  if (!req) return std::nullopt;
  // Lent by the request, so it is used only while req is alive and is not freed.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  // A request whose signature does not verify with its own key is refused.
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Object o;
  o.emplace_back(str("Raw"), b64(derOf<X509_REQ>(req.get(), i2d_X509_REQ)));
  // The stored number is reported as it is, without the 1 that certificateObject adds for
  // certificates.
  o.emplace_back(str("Version"), Value::Int(X509_REQ_get_version(req.get())));
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req.get(), &sig, &alg);
  o.emplace_back(str("Signature"), b64(asn1Bytes(sig)));
  o.emplace_back(str("SignatureAlgorithm"),
                 Value::Int(signatureAlgorithm(X509_REQ_get_signature_nid(req.get()))));
  o.emplace_back(str("PublicKeyAlgorithm"), Value::Int(publicKeyAlgorithm(pub)));
  o.emplace_back(str("PublicKey"), publicKeyObject(pub));
  o.emplace_back(str("Subject"), nameObject(X509_REQ_get_subject_name(req.get())));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  Array ext_values;
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
    ext_values.push_back(extensionObject(sk_X509_EXTENSION_value(exts, i)));
  }
  o.emplace_back(str("Extensions"),
                 ext_values.empty() ? Value() : Value::FromArray(std::move(ext_values)));
  // The alternative names are decoded into a structure of their own, which is why san and exts are
  // freed separately below.
  auto* san = exts ? static_cast<GENERAL_NAMES*>(
                         X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr))
                   : nullptr;
  addAltNames(o, san);
  GENERAL_NAMES_free(san);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  ERR_clear_error();
  return Value::FromObject(std::move(o));
}

// ---- private keys ----

std::optional<std::vector<PkeyPtr>> readPrivateKeys(std::string_view in) {
  bool pem = false;
  auto data = pemOrDER(in, pem);
  if (!data) return std::nullopt;
  if (pem) return ssl::PrivateKeysFromPEM(*data);
  // Binary input holds one key, with its type detected by OpenSSL. PEM input can give several, so
  // callers that need exactly one check the size.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data->data());
  PkeyPtr k(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data->size())));
  ERR_clear_error();
  if (!k) return std::nullopt;
  std::vector<PkeyPtr> out;
  out.push_back(std::move(k));
  return out;
}

Out bParsePrivateKeys(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  // Blank text counts as "no keys" and gives an empty array. Without this line it would go on to
  // the key reader and fail.
  if (TrimSpace(a[0].AsString()).empty()) return Value::FromArray({});
  auto keys = readPrivateKeys(a[0].AsString());
  if (!keys) return std::nullopt;
  Array out;
  for (auto& k : *keys) {
    // Private members are included. A key of a type that JWKFromKey does not support fails the
    // whole call, so keys are never dropped without notice.
    auto jwk = ssl::JWKFromKey(k.get(), true);
    if (!jwk) return std::nullopt;
    out.push_back(std::move(*jwk));
  }
  return Value::FromArray(std::move(out));
}

Out bParseRSAPrivateKey(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto keys = readPrivateKeys(a[0].AsString());
  // Requires exactly one key, and it must be RSA; two keys, or one EC key, fail. The size is
  // tested before front() is used.
  if (!keys || keys->size() != 1 || EVP_PKEY_get_base_id(keys->front().get()) != EVP_PKEY_RSA) {
    return std::nullopt;
  }
  return ssl::JWKFromKey(keys->front().get(), true);
}

// A certificate chain and its leaf's private key, both PEM (or base64 of
// PEM): {"Certificate": [DER in base64...], "PrivateKey": JWK, "Leaf": the
// leaf's object}. A key that does not belong to the leaf fails.
Out bParseKeypair(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsString()) return std::nullopt;
  auto certs = readCertificates(a[0].AsString());
  auto keys = readPrivateKeys(a[1].AsString());
  if (!certs || !keys || keys->size() != 1) return std::nullopt;
  // Compares the public half of the key with that of the first certificate. The leaf comes first
  // here, whereas verifyChain expects it last, so the same text does not suit both builtins.
  if (X509_check_private_key(certs->front().get(), keys->front().get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto jwk = ssl::JWKFromKey(keys->front().get(), true);
  if (!jwk) return std::nullopt;
  Array ders;
  for (auto& c : *certs) ders.push_back(b64(der(c.get())));
  return Value::FromObject({
      {str("Certificate"), Value::FromArray(std::move(ders))},
      {str("Leaf"), certificateObject(certs->front().get())},
      {str("PrivateKey"), std::move(*jwk)},
  });
}

// Connects the names policies use with the functions above. The functions index their arguments
// without checking how many there are, so the count in each entry must agree with the function and
// with the signature text beside it.
constexpr std::array kTable = {
    BuiltinInfo{"crypto.hmac.equal", 2, bHmacEqual, "(string, string) -> boolean"},
    BuiltinInfo{"crypto.hmac.md5", 2, bHmac<EVP_md5>, "(string, string) -> string"},
    BuiltinInfo{"crypto.hmac.sha1", 2, bHmac<EVP_sha1>, "(string, string) -> string"},
    BuiltinInfo{"crypto.hmac.sha256", 2, bHmac<EVP_sha256>, "(string, string) -> string"},
    BuiltinInfo{"crypto.hmac.sha512", 2, bHmac<EVP_sha512>, "(string, string) -> string"},
    BuiltinInfo{"crypto.md5", 1, bDigest<EVP_md5>, "(string) -> string"},
    BuiltinInfo{"crypto.parse_private_keys", 1, bParsePrivateKeys,
                "(string) -> array[object[string: any]]"},
    BuiltinInfo{"crypto.sha1", 1, bDigest<EVP_sha1>, "(string) -> string"},
    BuiltinInfo{"crypto.sha256", 1, bDigest<EVP_sha256>, "(string) -> string"},
    BuiltinInfo{"crypto.x509.parse_and_verify_certificates", 1, bParseAndVerify,
                "(string) -> [boolean, array[object[string: any]]]"},
    BuiltinInfo{"crypto.x509.parse_and_verify_certificates_with_options", 2,
                bParseAndVerifyWithOptions,
                "(string, object[string: any]) -> [boolean, array[object[string: any]]]"},
    BuiltinInfo{"crypto.x509.parse_certificate_request", 1, bParseCertificateRequest,
                "(string) -> object[string: any]"},
    BuiltinInfo{"crypto.x509.parse_certificates", 1, bParseCertificates,
                "(string) -> array[object[string: any]]"},
    BuiltinInfo{"crypto.x509.parse_keypair", 2, bParseKeypair,
                "(string, string) -> object[string: any]"},
    BuiltinInfo{"crypto.x509.parse_rsa_private_key", 1, bParseRSAPrivateKey,
                "(string) -> object[string: any]"},
};

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the life of the
// program.
std::span<const BuiltinInfo> CryptoBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
