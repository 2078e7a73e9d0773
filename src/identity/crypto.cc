/*
 * Wraps OpenSSL keys and X.509 certificates in value types and builds signed certificates from a
 * template. Keys and certificates enter through the parsers, Generate or Adopt, and copies share
 * one reference-counted OpenSSL object; an empty value answers getters with empty results.
 * Certificate keeps the parsed object beside its DER bytes and decodes extensions when asked.
 * CreateCertificate fills in the fields, adds the extensions, signs last and returns DER, which
 * FromDER can turn back into a Certificate. Failures are turned into text through OpenSSL's
 * per-thread error queue, so code that drops an error without reporting it clears that queue.
 */
#include "identity/crypto.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cctype>
#include <ctime>

#include "identity/openssl_util.h"
#include "kit/text.h"

namespace qmhub::identity {

namespace detail {

// Drains the calling thread's error queue, oldest entry first, and joins the entries with "; ".
// The fallback is used when OpenSSL queued nothing. Since the queue is emptied, a second call for
// the same failure gives just the fallback.
std::string OpenSSLError(std::string_view fallback) {
  std::string out;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// The BIO reads the caller's memory without copying it, so the data must outlive the BIO.
BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied before
// the BIO is freed.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace detail

using namespace detail;

namespace {

// Takes over the caller's one reference; it is released when the last copy of the wrapper goes.
std::shared_ptr<evp_pkey_st> sharePkey(EVP_PKEY* key) {
  return std::shared_ptr<evp_pkey_st>(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

std::string algorithmName(const EVP_PKEY* key) {
  if (key == nullptr) return {};
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
      return "EC";
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_RSA_PSS:
      return "RSA-PSS";
    case EVP_PKEY_ED25519:
      return "ED25519";
    case EVP_PKEY_ED448:
      return "ED448";
    case EVP_PKEY_X25519:
      return "X25519";
    case EVP_PKEY_X448:
      return "X448";
    case EVP_PKEY_DSA:
      return "DSA";
    default:
      break;
  }
  // Key types outside the list get the name OpenSSL itself uses for them.
  const char* name = EVP_PKEY_get0_type_name(key);
  return name ? std::string(name) : std::string("unknown");
}

// The digest a key signs certificates with (none for the Edwards curves,
// which hash internally).
const EVP_MD* signingDigest(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return nullptr;
    case EVP_PKEY_EC: {
      int bits = EVP_PKEY_get_bits(key);
      // The digest follows the curve size: P-256 has 256 bits and takes SHA-256, P-384 takes
      // SHA-384, and P-521 with 521 bits takes SHA-512.
      if (bits > 384) return EVP_sha512();
      if (bits > 256) return EVP_sha384();
      return EVP_sha256();
    }
    default:
      // RSA keys use SHA-256 whatever their size.
      return EVP_sha256();
  }
}

Time asn1ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  // struct tm counts years from 1900 and months from 0, so 131 and 2 mean March 2031. A missing or
  // unreadable time gives the default Time.
  return Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  // The search starts before the first entry (-1), so with several common names the first one
  // wins. A name without one gives an empty string.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // The stored string type may vary, for example UTF8String or BMPString; this converts it to
  // UTF-8 in a buffer that OpenSSL allocates and the code must free.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string asn1String(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  // Copies by length, not up to a NUL: a name with an embedded NUL keeps its full bytes and cannot
  // pass for its shorter prefix.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Used in both directions: CreateCertificate maps a purpose to its OpenSSL number, and ExtKeyUsage
// searches for the purpose whose number matches. A new purpose must be added here and to the list
// in ExtKeyUsage.
int ekuNid(ExtendedKeyUsage u) {
  switch (u) {
    case ExtendedKeyUsage::kAny:
      return NID_anyExtendedKeyUsage;
    case ExtendedKeyUsage::kServerAuth:
      return NID_server_auth;
    case ExtendedKeyUsage::kClientAuth:
      return NID_client_auth;
    case ExtendedKeyUsage::kCodeSigning:
      return NID_code_sign;
    case ExtendedKeyUsage::kEmailProtection:
      return NID_email_protect;
    case ExtendedKeyUsage::kTimeStamping:
      return NID_time_stamp;
    case ExtendedKeyUsage::kOCSPSigning:
      return NID_OCSP_sign;
  }
  return NID_undef;
}

// Frees an OpenSSL extension value when the block is left, also by an early error return. The
// types are deduced from the braces. A guard must not be copied, since both copies would free the
// same pointer.
template <class T, class F>
struct ExtGuard {
  T* p;
  F free_fn;
  ~ExtGuard() {
    if (p) free_fn(p);
  }
};

}  // namespace

// ---- key types ----

bool IsKnownKeyType(std::string_view key_type) {
  // The same four names that PrivateKey::Generate accepts; a new type has to be added in both
  // places. An empty name is not known here, so defaults must be filled in earlier.
  return key_type == kKeyTypeECDSAP256 || key_type == kKeyTypeECDSAP384 ||
         key_type == kKeyTypeRSA2048 || key_type == kKeyTypeRSA4096;
}

// ---- PublicKey ----

PublicKey PublicKey::Adopt(evp_pkey_st* key) {
  PublicKey out;
  // Ownership of the key passes to the result; null gives an empty PublicKey rather than an error.
  if (key) out.key_ = sharePkey(key);
  return out;
}

Result<PublicKey> PublicKey::FromDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Expects a SubjectPublicKeyInfo, the form DER() writes. d2i moves the pointer it is given,
  // hence the local p.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return Unexpected(Error(OpenSSLError("invalid public key")));
  return Adopt(key);
}

Result<PublicKey> PublicKey::FromPEM(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Unexpected(Error(OpenSSLError("invalid public key PEM")));
  return Adopt(key);
}

std::string PublicKey::Algorithm() const { return algorithmName(key_.get()); }

std::string PublicKey::DER() const {
  if (!key_) return {};
  unsigned char* buf = nullptr;
  // With a null buffer OpenSSL allocates one of the right size and leaves buf at its start.
  int n = i2d_PUBKEY(key_.get(), &buf);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string PublicKey::PEM() const {
  if (!key_) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  return BioContents(bio.get());
}

bool PublicKey::Equal(const PublicKey& other) const {
  // Two empty keys are equal, and an empty one differs from any real one.
  if (!key_ || !other.key_) return !key_ && !other.key_;
  // EVP_PKEY_eq returns negative values for keys of different or unsupported types, so the result
  // is compared with 1 and not used as a truth value.
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

// ---- PrivateKey ----

Result<PrivateKey> PrivateKey::Generate(std::string_view key_type) {
  EVP_PKEY* key = nullptr;
  if (key_type == kKeyTypeECDSAP256) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (key_type == kKeyTypeECDSAP384) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else if (key_type == kKeyTypeRSA2048) {
    // The bit count travels through a variadic call that reads a size_t. A plain 2048 would be
    // passed as an int, which is undefined behaviour, so the type must stay.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else if (key_type == kKeyTypeRSA4096) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096});
  } else {
    return Unexpected(Errorf("unknown key type {}", Quote(key_type)));
  }
  if (key == nullptr) {
    return Unexpected(
        Errorf("generate {} key: {}", key_type, OpenSSLError("key generation failed")));
  }
  return Adopt(key);
}

PrivateKey PrivateKey::Adopt(evp_pkey_st* key) {
  PrivateKey out;
  if (key) out.key_ = sharePkey(key);
  return out;
}

Result<PrivateKey> PrivateKey::ParsePKCS8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Two steps with separate errors: first the PKCS#8 wrapper is decoded, then the key inside it,
  // which fails when OpenSSL does not support its algorithm.
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return Unexpected(Error(OpenSSLError("invalid PKCS#8 private key")));
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) return Unexpected(Error(OpenSSLError("unsupported PKCS#8 private key")));
  return Adopt(key);
}

std::string PrivateKey::Algorithm() const { return algorithmName(key_.get()); }

// Encodes the public part and parses it back into a separate key object. Sharing key_ would be
// cheaper, but every PublicKey made that way would keep the private key alive. No key, or a
// failure, gives an empty PublicKey.
PublicKey PrivateKey::Public() const {
  if (!key_) return {};
  // The public half, without the private material.
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key_.get(), &buf);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  auto pub =
      PublicKey::FromDER(std::string_view(reinterpret_cast<char*>(buf), static_cast<size_t>(n)));
  // The view given to FromDER points into this buffer, so it is freed after parsing.
  OPENSSL_free(buf);
  return pub ? *pub : PublicKey();
}

bool PrivateKey::CanSign() const {
  if (!key_) return false;
  switch (EVP_PKEY_get_base_id(key_.get())) {
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
    case EVP_PKEY_DSA:
      return true;
    // X25519 and X448 land here: they do key agreement and cannot sign. parseCAKeyPEM relies on
    // this answer to refuse such a CA key.
    default:
      return false;
  }
}

Result<std::string> PrivateKey::MarshalPKCS8() const {
  if (!key_) return Unexpected(Error("no key"));
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return Unexpected(Error(OpenSSLError("cannot encode key as PKCS#8")));
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf);
  if (n <= 0) return Unexpected(Error(OpenSSLError("cannot encode key as PKCS#8")));
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  // The buffer holds the private key in the clear, so it is wiped as it is freed. The returned
  // string is the caller's to wipe.
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

Result<std::string> PrivateKey::MarshalPKCS8PEM() const {
  if (!key_) return Unexpected(Error("no key"));
  // Prefers a BIO on OpenSSL's secure memory for the intermediate text and falls back to an
  // ordinary one. The result is copied into a normal string, which savePair wipes after sealing.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio) bio.reset(BIO_new(BIO_s_mem()));
  // The null cipher means the PEM text is not encrypted.
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return Unexpected(Error(OpenSSLError("cannot encode key as PKCS#8")));
  }
  return BioContents(bio.get());
}

// ---- Certificate ----

struct Certificate::Impl {
  // The parsed object and its DER encoding are set together, before the Impl is shared, and copies
  // of a Certificate point to the same Impl.
  X509Ptr x;
  std::string der;
};

Result<Certificate> Certificate::Adopt(x509_st* cert) {
  // The pointer is wrapped first, so the certificate is taken over, and freed, even when this call
  // returns an error.
  X509Ptr x(cert);
  if (!x) return Unexpected(Error("no certificate"));
  unsigned char* buf = nullptr;
  int n = i2d_X509(x.get(), &buf);
  if (n <= 0) return Unexpected(Error(OpenSSLError("cannot encode certificate")));
  auto impl = std::make_shared<Impl>();
  impl->der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  impl->x = std::move(x);
  Certificate out;
  out.impl_ = std::move(impl);
  return out;
}

Result<Certificate> Certificate::FromDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Unexpected(Error(OpenSSLError("malformed certificate")));
  // d2i_X509 moves p to the end of what it parsed. With an 800-byte certificate in an 802-byte
  // input, p - start is 800 and the two extra bytes are refused; otherwise the kept DER would hold
  // more than the certificate.
  if (static_cast<size_t>(p - start) != der.size()) {
    return Unexpected(Error("trailing data after certificate"));
  }
  auto impl = std::make_shared<Impl>();
  impl->der.assign(der);
  impl->x = std::move(x);
  Certificate out;
  out.impl_ = std::move(impl);
  return out;
}

Result<Certificate> Certificate::FromPEM(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads the first PEM block, skipping text before it. From a chain this takes the first
  // certificate and ignores the rest.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Unexpected(Error("no PEM block"));
  }
  std::string type(name);
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (type != "CERTIFICATE") return Unexpected(Error("PEM block not CERTIFICATE"));
  return FromDER(der);
}

const std::string& Certificate::DER() const {
  // The static string gives an empty Certificate something to return by reference. Otherwise the
  // reference lasts as long as some copy of the certificate does.
  static const std::string kEmpty;
  return impl_ ? impl_->der : kEmpty;
}

std::string Certificate::PEM() const {
  if (!impl_) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), impl_->x.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  return BioContents(bio.get());
}

// A borrowed pointer: the Certificate stays the owner, and the caller must not free it.
x509_st* Certificate::native() const { return impl_ ? impl_->x.get() : nullptr; }

PublicKey Certificate::PublicKey() const {
  if (!impl_) return {};
  // X509_get_pubkey returns a new reference, which Adopt takes over. The get0 variant would not
  // add one and the key would be freed once too often.
  EVP_PKEY* key = X509_get_pubkey(impl_->x.get());
  if (key == nullptr) {
    ERR_clear_error();
    return {};
  }
  // Inside the class the bare name PublicKey means this method, so the type needs its namespace.
  return identity::PublicKey::Adopt(key);
}

std::string Certificate::SubjectCommonName() const {
  return impl_ ? commonName(X509_get_subject_name(impl_->x.get())) : std::string();
}

std::string Certificate::IssuerCommonName() const {
  return impl_ ? commonName(X509_get_issuer_name(impl_->x.get())) : std::string();
}

std::string Certificate::SerialHex() const {
  if (!impl_) return {};
  BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(impl_->x.get()), nullptr));
  if (!bn) return {};
  // BN_bn2hex writes whole bytes in upper case and leaves out leading zero bytes: the serial bytes
  // 00 0A 1B become "0A1B", and the loop turns that into "0a1b".
  char* hex = BN_bn2hex(bn.get());
  std::string out(hex);
  OPENSSL_free(hex);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Time Certificate::NotBefore() const {
  return impl_ ? asn1ToTime(X509_get0_notBefore(impl_->x.get())) : Time();
}

Time Certificate::NotAfter() const {
  return impl_ ? asn1ToTime(X509_get0_notAfter(impl_->x.get())) : Time();
}

bool Certificate::HasBasicConstraints() const {
  if (!impl_) return false;
  // The lookup gives null when the extension is missing, occurs twice or cannot be decoded, so
  // those cases look the same here and in the getters below. A non-null value belongs to the
  // caller and must be freed.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(impl_->x.get(), NID_basic_constraints, nullptr, nullptr));
  if (bc == nullptr) return false;
  BASIC_CONSTRAINTS_free(bc);
  return true;
}

// False both for a certificate without the extension and for one that states it is not a CA;
// HasBasicConstraints tells them apart.
bool Certificate::IsCA() const {
  if (!impl_) return false;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(impl_->x.get(), NID_basic_constraints, nullptr, nullptr));
  if (bc == nullptr) return false;
  bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

int Certificate::MaxPathLen() const {
  if (!impl_) return -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(impl_->x.get(), NID_basic_constraints, nullptr, nullptr));
  if (bc == nullptr) return -1;
  // -1 means no limit is stated. 0 is a real limit: such a CA may issue leaves but no further CA,
  // so the two must not be mixed up.
  int out = bc->pathlen ? static_cast<int>(ASN1_INTEGER_get(bc->pathlen)) : -1;
  BASIC_CONSTRAINTS_free(bc);
  return out;
}

uint32_t Certificate::KeyUsage() const {
  if (!impl_) return 0;
  auto* ku = static_cast<ASN1_BIT_STRING*>(
      X509_get_ext_d2i(impl_->x.get(), NID_key_usage, nullptr, nullptr));
  if (ku == nullptr) return 0;
  uint32_t out = 0;
  // Bit i of the ASN.1 string becomes 1 << i, for the nine bits X.509 defines. Certificate signing
  // (5) and CRL signing (6) give 32 + 64 = 96. CreateCertificate uses the same mapping to write
  // them.
  for (int i = 0; i < 9; ++i) {
    if (ASN1_BIT_STRING_get_bit(ku, i)) out |= 1u << i;
  }
  ASN1_BIT_STRING_free(ku);
  return out;
}

std::vector<ExtendedKeyUsage> Certificate::ExtKeyUsage() const {
  std::vector<ExtendedKeyUsage> out;
  if (!impl_) return out;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(impl_->x.get(), NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return out;
  static constexpr ExtendedKeyUsage kAll[] = {ExtendedKeyUsage::kAny,
                                              ExtendedKeyUsage::kServerAuth,
                                              ExtendedKeyUsage::kClientAuth,
                                              ExtendedKeyUsage::kCodeSigning,
                                              ExtendedKeyUsage::kEmailProtection,
                                              ExtendedKeyUsage::kTimeStamping,
                                              ExtendedKeyUsage::kOCSPSigning};
  // Keeps the certificate's order and drops purposes outside kAll. An empty result can therefore
  // also mean an extension that lists just unknown purposes.
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
    for (ExtendedKeyUsage u : kAll) {
      if (ekuNid(u) == nid) out.push_back(u);
    }
  }
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

namespace {

std::vector<std::string> altNames(X509* x, int type) {
  std::vector<std::string> out;
  auto* gens =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type != type) continue;
    switch (type) {
      case GEN_URI:
        out.push_back(asn1String(g->d.uniformResourceIdentifier));
        break;
      case GEN_DNS:
        out.push_back(asn1String(g->d.dNSName));
        break;
      case GEN_IPADD: {
        std::string raw = asn1String(g->d.iPAddress);
        char buf[INET6_ADDRSTRLEN] = {};
        int family = raw.size() == 4 ? AF_INET : raw.size() == 16 ? AF_INET6 : -1;
        if (family > 0 && inet_ntop(family, raw.data(), buf, sizeof buf) != nullptr) {
          out.emplace_back(buf);
        }
        break;
      }
      default:
        break;
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

}  // namespace

std::vector<std::string> Certificate::URIs() const {
  return impl_ ? altNames(impl_->x.get(), GEN_URI) : std::vector<std::string>{};
}
std::vector<std::string> Certificate::DNSNames() const {
  return impl_ ? altNames(impl_->x.get(), GEN_DNS) : std::vector<std::string>{};
}
std::vector<std::string> Certificate::IPAddresses() const {
  return impl_ ? altNames(impl_->x.get(), GEN_IPADD) : std::vector<std::string>{};
}

// ---- creating certificates ----

namespace {

Error sslFail(std::string_view what) { return Errorf("{}: {}", what, OpenSSLError("failed")); }

Status setTime(ASN1_TIME* field, const Time& t) {
  // X.509 times have whole seconds. ASN1_TIME_set picks the two-digit-year form or, from 2050 on,
  // the four-digit one.
  if (ASN1_TIME_set(field, static_cast<time_t>(t.Unix())) == nullptr) {
    return Unexpected(sslFail("validity"));
  }
  return Ok();
}

Status addExt(X509* x, int nid, void* value, bool critical) {
  // Encodes the value into the certificate and leaves it with the caller, so the ExtGuard still
  // has to free it. X509V3_ADD_DEFAULT fails if the extension is already there.
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return Unexpected(sslFail(OBJ_nid2sn(nid)));
  }
  return Ok();
}

Status addConfExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return Unexpected(sslFail(OBJ_nid2sn(nid)));
  // X509_add_ext stores a copy at the end of the list (-1), so ext is freed whether or not adding
  // worked.
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Unexpected(sslFail(OBJ_nid2sn(nid)));
  return Ok();
}

Status addString(GENERAL_NAMES* gens, int type, const std::string& value) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (s == nullptr || g == nullptr ||
      ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    // Until they are joined, the string and the name are separate and both need freeing; freeing a
    // null is harmless.
    ASN1_IA5STRING_free(s);
    GENERAL_NAME_free(g);
    return Unexpected(sslFail("subjectAltName"));
  }
  // From here g owns s, so freeing g is enough and freeing s too would be a double free. After a
  // successful push the list owns g.
  GENERAL_NAME_set0_value(g, type, s);
  if (sk_GENERAL_NAME_push(gens, g) <= 0) {
    GENERAL_NAME_free(g);
    return Unexpected(sslFail("subjectAltName"));
  }
  return Ok();
}

}  // namespace

Result<std::string> CreateCertificate(const CertificateTemplate& tmpl, const PublicKey& subject_key,
                                      const Certificate& issuer, const PrivateKey& signer) {
  // An empty issuer means self-signed. The signer must be the issuer's private key, or the one
  // belonging to subject_key when self-signed, or the signature will not verify.
  if (!subject_key) return Unexpected(Error("no subject public key"));
  if (!signer) return Unexpected(Error("no signing key"));
  // Old entries in the error queue would otherwise show up in the messages built by sslFail.
  ERR_clear_error();
  X509Ptr x(X509_new());
  // Extensions exist only in version 3 certificates.
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) {
    return Unexpected(sslFail("new certificate"));
  }

  // The bytes are read as an unsigned big-endian number, so leading zero bytes do not survive.
  BnPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(tmpl.Serial.data()),
                         static_cast<int>(tmpl.Serial.size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return Unexpected(sslFail("serial"));
  }

  X509_NAME* subject = X509_get_subject_name(x.get());
  if (!tmpl.CommonName.empty() &&
      X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(tmpl.CommonName.data()),
                                 static_cast<int>(tmpl.CommonName.size()), -1, 0) != 1) {
    return Unexpected(sslFail("subject"));
  }
  // A self-signed certificate takes its issuer name from its own subject, so the subject must
  // already be filled in at this point.
  X509* issuer_x = issuer ? issuer.native() : x.get();
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(issuer_x)) != 1) {
    return Unexpected(sslFail("issuer"));
  }
  if (auto st = setTime(X509_getm_notBefore(x.get()), tmpl.NotBefore); !st)
    return Unexpected(st.error());
  if (auto st = setTime(X509_getm_notAfter(x.get()), tmpl.NotAfter); !st)
    return Unexpected(st.error());
  if (X509_set_pubkey(x.get(), subject_key.native()) != 1) {
    return Unexpected(sslFail("public key"));
  }

  if (tmpl.BasicConstraintsValid) {
    ExtGuard bc{BASIC_CONSTRAINTS_new(), BASIC_CONSTRAINTS_free};
    if (bc.p == nullptr) return Unexpected(sslFail("basicConstraints"));
    // DER encodes true as 0xFF.
    bc.p->ca = tmpl.IsCA ? 0xFF : 0;
    // The path length is written for a CA with a limit of 0 or more; a negative MaxPathLen leaves
    // the field out, which MaxPathLen() reads back as -1.
    if (tmpl.IsCA && tmpl.MaxPathLen >= 0) {
      bc.p->pathlen = ASN1_INTEGER_new();
      if (bc.p->pathlen == nullptr || ASN1_INTEGER_set(bc.p->pathlen, tmpl.MaxPathLen) != 1) {
        return Unexpected(sslFail("basicConstraints"));
      }
    }
    if (auto st = addExt(x.get(), NID_basic_constraints, bc.p, true); !st)
      return Unexpected(st.error());
  }

  if (tmpl.KeyUsage != 0) {
    ExtGuard ku{ASN1_BIT_STRING_new(), ASN1_BIT_STRING_free};
    if (ku.p == nullptr) return Unexpected(sslFail("keyUsage"));
    for (int i = 0; i < 9; ++i) {
      // A KeyUsage of 5 is binary 101 and sets bits 0 and 2, digital signature and key
      // encipherment.
      if ((tmpl.KeyUsage & (1u << i)) && ASN1_BIT_STRING_set_bit(ku.p, i, 1) != 1) {
        return Unexpected(sslFail("keyUsage"));
      }
    }
    if (auto st = addExt(x.get(), NID_key_usage, ku.p, true); !st) return Unexpected(st.error());
  }

  if (!tmpl.ExtKeyUsage.empty()) {
    ExtGuard eku{sk_ASN1_OBJECT_new_null(), EXTENDED_KEY_USAGE_free};
    if (eku.p == nullptr) return Unexpected(sslFail("extendedKeyUsage"));
    for (ExtendedKeyUsage u : tmpl.ExtKeyUsage) {
      // For built-in purposes this is a static object of OpenSSL, so freeing the list later does
      // not release it.
      ASN1_OBJECT* obj = OBJ_nid2obj(ekuNid(u));
      if (obj == nullptr || sk_ASN1_OBJECT_push(eku.p, obj) <= 0) {
        return Unexpected(sslFail("extendedKeyUsage"));
      }
    }
    if (auto st = addExt(x.get(), NID_ext_key_usage, eku.p, false); !st)
      return Unexpected(st.error());
  }

  if (!tmpl.URIs.empty() || !tmpl.DNSNames.empty() || !tmpl.IPAddresses.empty()) {
    ExtGuard gens{sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free};
    if (gens.p == nullptr) return Unexpected(sslFail("subjectAltName"));
    for (const auto& uri : tmpl.URIs) {
      if (auto st = addString(gens.p, GEN_URI, uri); !st) return Unexpected(st.error());
    }
    for (const auto& dns : tmpl.DNSNames) {
      if (auto st = addString(gens.p, GEN_DNS, dns); !st) return Unexpected(st.error());
    }
    for (const auto& ip : tmpl.IPAddresses) {
      // Turns the text into 4 or 16 raw bytes, or null when it is not an address. The message
      // quotes the input, so OpenSSL's own entries are dropped.
      ASN1_OCTET_STRING* os = a2i_IPADDRESS(ip.c_str());
      if (os == nullptr) {
        ERR_clear_error();
        return Unexpected(Errorf("invalid IP address {}", Quote(ip)));
      }
      GENERAL_NAME* g = GENERAL_NAME_new();
      if (g == nullptr) {
        ASN1_OCTET_STRING_free(os);
        return Unexpected(sslFail("subjectAltName"));
      }
      // The name now owns the octet string; as in addString, freeing g covers both.
      GENERAL_NAME_set0_value(g, GEN_IPADD, os);
      if (sk_GENERAL_NAME_push(gens.p, g) <= 0) {
        GENERAL_NAME_free(g);
        return Unexpected(sslFail("subjectAltName"));
      }
    }
    // Critical only when the subject is empty (RFC 5280 4.2.1.6).
    if (auto st = addExt(x.get(), NID_subject_alt_name, gens.p, tmpl.CommonName.empty()); !st) {
      return Unexpected(st.error());
    }
  }

  X509V3_CTX ctx;
  // The context tells the two key identifier extensions which certificate is the issuer and which
  // the subject.
  X509V3_set_ctx(&ctx, issuer_x, x.get(), nullptr, nullptr, 0);
  // The subject key identifier must come first. The authority key identifier is taken from the
  // issuer's, and a self-signed certificate is its own issuer. "always" makes a missing identifier
  // an error instead of leaving the extension out.
  if (auto st = addConfExt(x.get(), &ctx, NID_subject_key_identifier, "hash"); !st) {
    return Unexpected(st.error());
  }
  if (auto st = addConfExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always"); !st) {
    return Unexpected(st.error());
  }

  // The signature covers the fields and extensions above, so it has to come after them; a later
  // change would make it invalid.
  if (X509_sign(x.get(), signer.native(), signingDigest(signer.native())) <= 0) {
    return Unexpected(sslFail("sign"));
  }
  unsigned char* buf = nullptr;
  int n = i2d_X509(x.get(), &buf);
  if (n <= 0) return Unexpected(sslFail("encode"));
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

Result<std::string> RandomSerial() {
  // 16 random bytes, 128 bits, make a repeated serial very unlikely. If the top bit is set, DER
  // adds a zero byte to keep the number positive, and 17 bytes still fit the 20 that X.509 allows.
  std::string out(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), 16) != 1) {
    return Unexpected(Error(OpenSSLError("random source failed")));
  }
  return out;
}

}  // namespace qmhub::identity
