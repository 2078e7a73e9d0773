/*
 * Keeps one X.509 certificate and its private key on disk in line with a declaration, or removes
 * both. Check and Apply parse and validate the declaration first; for a wanted certificate they
 * then ask checkState, which reads the files and stops at the first mismatch, saying whether the
 * key, the certificate or both must be made anew. Apply passes that verdict to regenerate, which
 * writes the key before it builds and signs the certificate, because the certificate is made from
 * the key read back from disk. OpenSSL's per-thread error queue is shared by the helpers: sslError
 * drains it into a message, and calls whose failure is an ordinary answer clear it, so that old
 * reasons do not turn up in a later error.
 */
#include "statemgmt/modules/pki/x509.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "kit/files.h"
#include "kit/text.h"
#include "statemgmt/modules/keepfile/keepfile.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::x509 {

namespace {

// ---- owning pointers and the library's error text ----

template <auto Fn>
struct Free {
  // The free function is part of the deleter's type, so the smart pointers need no deleter at
  // construction; unique_ptr calls it only for a non-null pointer.
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;

// The queued reasons of the library, joined (and the queue cleared).
std::string sslError(std::string_view fallback) {
  std::string out;
  unsigned long e;
  // Each call takes the oldest entry off the queue, so the joined text starts with the first
  // reason recorded and the queue is empty afterwards.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    const char* reason = ERR_reason_error_string(e);
    // Not each code has a registered reason text; the generic form in buf stands in for those.
    out += reason != nullptr ? reason : buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// Allocated once and never freed, so the set has no destructor to run at exit and stays usable
// while other statics are torn down. parseParams uses it both to refuse unknown keys and to set up
// the reader.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys = new skel::KeySet{
      "key_path", "common_name", "subject_alt_names", "organization", "days", "renew_days",
      "key_type", "rsa_bits",    "ecdsa_curve",       "is_ca",        "ca_cert", "ca_key"};
  return *keys;
}

// Changes ASCII letters only and ignores the locale, so "RSA" becomes "rsa" and the bytes of
// multi-byte UTF-8 characters stay as they are.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A lone string counts as a list of one. Blank entries are refused, but accepted ones are kept
// untrimmed, and an empty list is valid and means no names. Errors give the zero-based position of
// the bad element.
Result<std::vector<std::string>> parseSANs(const Dynamic& v) {
  if (const auto* s = v.IfString()) {
    if (TrimSpace(*s).empty()) return Unexpected(Error("empty SAN"));
    return std::vector<std::string>{*s};
  }
  if (const auto* l = v.IfList()) {
    std::vector<std::string> out;
    for (size_t i = 0; i < l->size(); ++i) {
      const auto* s = (*l)[i].IfString();
      if (s == nullptr) {
        return Unexpected(Errorf("element {}: expected string, got {}", i, (*l)[i].TypeName()));
      }
      if (TrimSpace(*s).empty()) return Unexpected(Errorf("element {}: empty", i));
      out.push_back(*s);
    }
    return out;
  }
  return Unexpected(Errorf("expected a string or a list of strings, got {}", v.TypeName()));
}

// ---- addresses ----

// The address bytes of a textual IPv4 or IPv6 address.
std::optional<std::string> ipBytes(const std::string& s) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 12, kMapped)) return std::string(reinterpret_cast<char*>(buf + 12), 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

// Turns address bytes into one fixed spelling, so that addresses can be compared as text:
// "2001:DB8:0:0::1", once through ipBytes, comes out as "2001:db8::1".
std::string ipText(std::string_view bytes) {
  char out[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) {
    ::inet_ntop(AF_INET, bytes.data(), out, sizeof out);
  } else if (bytes.size() == 16) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The pattern is viewed as char to match the string's element type. Where char is signed, a
    // 0xff in the string reads as -1 and would never equal the unsigned 255.
    if (std::equal(bytes.begin(), bytes.begin() + 12, reinterpret_cast<const char*>(kMapped))) {
      ::inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
    } else {
      ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    }
  } else {
    // An address entry of a wrong length gets a text that no real address has, so it cannot match
    // a declared one and the comparison in sanSetEqual fails.
    return "?" + std::string(bytes);
  }
  return out;
}

// Names and addresses stay in separate lists, so a DNS entry whose text looks like an address is
// not taken for that address.
struct SplitNames {
  std::vector<std::string> Names, IPs;
};

// Entries that parse as an address are stored in ipText's spelling; the rest are kept exactly as
// declared, including their case.
SplitNames splitSANs(const std::vector<std::string>& entries) {
  SplitNames s;
  for (const auto& e : entries) {
    if (auto b = ipBytes(e)) {
      s.IPs.push_back(ipText(*b));
    } else {
      s.Names.push_back(e);
    }
  }
  return s;
}

// Compares the certificate's alternative names with the declared ones, ignoring order but not
// repetition: [a, b] equals [b, a], while [a, a] differs from [a]. That fits buildTemplate, which
// writes one entry for each declared one, duplicates included.
bool sanSetEqual(X509* cert, const std::vector<std::string>& declared) {
  SplitNames want = splitSANs(declared);
  SplitNames have;
  NamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // The pointer is null when the certificate has no such extension; the empty lists then match a
  // declaration without names.
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
      // Only DNS and IP entries are collected. Other kinds, such as e-mail or URI, are passed over
      // and cause no difference.
      if (g->type == GEN_DNS) {
        have.Names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
      } else if (g->type == GEN_IPADD) {
        have.IPs.push_back(ipText(std::string_view(
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
            static_cast<size_t>(ASN1_STRING_length(g->d.iPAddress)))));
      }
    }
  }
  for (auto* l : {&want.Names, &want.IPs, &have.Names, &have.IPs}) std::sort(l->begin(), l->end());
  return want.Names == have.Names && want.IPs == have.IPs;
}

// ---- loading ----

struct PemBlock {
  std::string Type;
  // The decoded binary content (DER), not the base64 text.
  std::string Data;
};

// The PEM blocks of a text, in order.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  // The BIO reads straight from the caller's memory without copying it, so text must stay alive
  // until the loop is done.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text outside the blocks is skipped. The loop ends at the first failed read, whether that is
    // the end of the input or a malformed block, so blocks after a malformed one are not returned.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Even a normal end of input queues a "no start line" error, which would otherwise show up in
  // the next sslError message.
  ERR_clear_error();
  return out;
}

// Accepts the same three families that generateKey can make. The type name must fit, so an RSA-PSS
// key, which has a type of its own, is refused.
bool signingKey(EVP_PKEY* k) {
  return EVP_PKEY_is_a(k, "RSA") || EVP_PKEY_is_a(k, "EC") || EVP_PKEY_is_a(k, "ED25519");
}

// The key of the file's first PEM block: PKCS#8 whatever the block's type,
// else SEC 1 or PKCS#1 by the type. A file that cannot be read gives the
// read error itself, so that "missing" stays recognisable.
Result<PkeyPtr> loadPrivateKey(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Unexpected(text.error());
  auto blocks = pemBlocks(*text);
  if (blocks.empty()) return Unexpected(Errorf("{}: no PEM block found", path));
  // Later blocks are not tried: a file that opens with an "EC PARAMETERS" block ends in the
  // "unrecognised" error below, even if a key follows.
  const PemBlock& b = blocks.front();
  const auto* p = reinterpret_cast<const unsigned char*>(b.Data.data());
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(b.Data.size())));
  // Once the bytes parse as PKCS#8 the answer is final; a failure in this branch does not fall
  // back to the older formats.
  if (p8) {
    PkeyPtr k(EVP_PKCS82PKEY(p8.get()));
    if (!k) return Unexpected(Error(sslError("malformed PKCS#8 private key")));
    if (!signingKey(k.get())) {
      return Unexpected(Errorf("{}: unsupported private key type {}", path,
                               EVP_PKEY_get0_type_name(k.get())));
    }
    return k;
  }
  // Failing to parse as PKCS#8 is expected for the older formats, so its errors must not leak into
  // the messages below.
  ERR_clear_error();
  int type = 0;
  if (b.Type == "EC PRIVATE KEY") {
    type = EVP_PKEY_EC;
  } else if (b.Type == "RSA PRIVATE KEY") {
    type = EVP_PKEY_RSA;
  } else {
    // Pass-phrase-protected keys also end here, since their outer structure is not a plain PKCS#8
    // key and their label is neither of the two above.
    return Unexpected(Errorf("{}: unrecognised private key format", path));
  }
  // The d2i functions take the pointer by address and may move it, so it goes back to the start of
  // the data for the second attempt.
  p = reinterpret_cast<const unsigned char*>(b.Data.data());
  PkeyPtr k(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(b.Data.size())));
  if (!k) {
    return Unexpected(Error(sslError(type == EVP_PKEY_EC ? "malformed SEC 1 EC private key"
                                                         : "malformed PKCS#1 RSA private key")));
  }
  return k;
}

// Uses the first CERTIFICATE block and skips blocks of other types before it, so a chain file
// stands for its first certificate. If that one is malformed the result is an error, not the next
// block. A read error is returned unchanged, because checkState asks IsNotExist about it.
Result<CertPtr> loadCertificate(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Unexpected(text.error());
  for (const auto& b : pemBlocks(*text)) {
    if (b.Type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(b.Data.data());
    CertPtr c(d2i_X509(nullptr, &p, static_cast<long>(b.Data.size())));
    if (!c) return Unexpected(Error(sslError("malformed certificate")));
    return c;
  }
  return Unexpected(Errorf("{}: no CERTIFICATE PEM block found", path));
}

// ---- reading a certificate ----

std::string commonName(X509* cert) {
  X509_NAME* n = X509_get_subject_name(cert);
  // Starting at -1 searches from the first entry, and each hit continues behind the previous one.
  // With several common names the last is used; with none the result is empty.
  int idx = -1, last = -1;
  while ((idx = X509_NAME_get_index_by_NID(n, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return {};
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, last)));
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Certificate times are in UTC, hence timegm and not mktime, which would apply the local zone. A
// time that cannot be parsed gives nullopt, which checkState treats as not valid.
std::optional<int64_t> unixOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

// The library keeps ownership of the bytes it points to, so they are copied out. A failure gives
// an empty string.
std::string nameDER(const X509_NAME* n) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(n), &der, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(der), len);
}

// Needs both a signature that verifies with the issuer's public key and an issuer name equal, byte
// for byte, to the issuer's subject. Passing the same certificate twice tests for self-signing.
// The issuer's own validity dates and CA flag are not looked at.
bool signedBy(X509* cert, X509* issuer) {
  EVP_PKEY* pub = X509_get0_pubkey(issuer);
  const bool sig = pub != nullptr && X509_verify(cert, pub) == 1;
  ERR_clear_error();
  return sig && nameDER(X509_get_issuer_name(cert)) == nameDER(X509_get_subject_name(issuer));
}

// ---- making keys and certificates ----

// Stops a long generation once the request has ended.
int generationProgress(EVP_PKEY_CTX* c) {
  const auto* ctx = static_cast<const Context*>(EVP_PKEY_CTX_get_app_data(c));
  // Returning 0 makes OpenSSL abandon the generation, and generateKey then finds the reason in the
  // context. Without an attached context the generation just runs on.
  return ctx != nullptr && ctx->Done() ? 0 : 1;
}

Result<PkeyPtr> generateKey(const Context& ctx, const params& p) {
  // An unknown type would fall through to ED25519 here; the test right below turns it away before
  // alg is used.
  const char* alg = p.KeyType == "rsa" ? "RSA" : p.KeyType == "ecdsa" ? "EC" : "ED25519";
  if (p.KeyType != "rsa" && p.KeyType != "ecdsa" && p.KeyType != "ed25519") {
    return Unexpected(Errorf("unknown key type {}", Quote(p.KeyType)));
  }
  PkeyCtxPtr kc(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
  if (!kc || EVP_PKEY_keygen_init(kc.get()) != 1) {
    return Unexpected(Error(sslError("key generation unavailable")));
  }
  if (p.KeyType == "rsa") {
    // The shift binds tighter than the comparison, so the limit is 1073741824 bits. It keeps the
    // narrowing to int below from changing the value; the lower limit is enforced in validate.
    if (p.RSABits > 1 << 30 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(kc.get(), static_cast<int>(p.RSABits)) != 1) {
      return Unexpected(Error(sslError("bad RSA key size")));
    }
  } else if (p.KeyType == "ecdsa") {
    const char* group = p.ECDSACurve == "p256"   ? "P-256"
                        : p.ECDSACurve == "p384" ? "P-384"
                        : p.ECDSACurve == "p521" ? "P-521"
                                                 : nullptr;
    if (group == nullptr) return Unexpected(Errorf("unknown ecdsa curve {}", Quote(p.ECDSACurve)));
    if (EVP_PKEY_CTX_set_group_name(kc.get(), group) != 1) {
      return Unexpected(Error(sslError("bad curve")));
    }
  }
  // The callback gets at the context through this pointer, and it casts it back to const. The
  // context outlives kc, as both are used only within this call.
  EVP_PKEY_CTX_set_app_data(kc.get(), const_cast<Context*>(&ctx));
  EVP_PKEY_CTX_set_cb(kc.get(), generationProgress);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(kc.get(), &raw) != 1) {
    // If the context has ended, its own error is returned, so callers see a cancellation and not a
    // generic library failure.
    if (Error e = ctx.Err(); !e.empty()) {
      ERR_clear_error();
      return Unexpected(e);
    }
    return Unexpected(Error(sslError("key generation failed")));
  }
  return PkeyPtr(raw);
}

// Writes unencrypted PKCS#8 for all key types, the form loadPrivateKey tries first.
Result<std::string> marshalKeyPEM(EVP_PKEY* k) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Unexpected(Error(sslError("cannot encode the key")));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and goes away with it on return, so the result has to be a copy.
  return std::string(data, static_cast<size_t>(n));
}

// The digest a key signs with by default: none for Ed25519, the curve's
// size for ECDSA, SHA-256 for RSA.
const EVP_MD* defaultDigest(EVP_PKEY* k) {
  // Ed25519 hashes internally, and X509_sign fails if it is given a digest for such a key.
  if (EVP_PKEY_is_a(k, "ED25519")) return nullptr;
  if (EVP_PKEY_is_a(k, "EC")) {
    char group[64] = {};
    size_t len = 0;
    EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len);
    std::string g(group, len);
    // The group can be reported under its SECG or its NIST name, so both are tested. P-256, and a
    // group whose name cannot be read, end up with SHA-256.
    if (g == "secp384r1" || g == "P-384") return EVP_sha384();
    if (g == "secp521r1" || g == "P-521") return EVP_sha512();
  }
  return EVP_sha256();
}

// The value is encoded into the certificate, so the caller still owns it and must free it. An
// extension of the same kind that is already there is replaced, not duplicated.
Status addExt(X509* cert, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE) != 1) {
    return Unexpected(Error(sslError("cannot add an extension")));
  }
  return Ok();
}

// The unsigned certificate of the declaration.
Result<CertPtr> buildTemplate(const params& p, Time now) {
  CertPtr cert(X509_new());
  // The version field counts from zero: 2 means version 3, which is needed for extensions.
  X509_set_version(cert.get(), 2);

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    return Unexpected(Errorf("serial number: {}", sslError("no random bytes")));
  }
  // The 16 random bytes are read as an unsigned number, so the serial is never negative. If the
  // first byte is 0x80 or more, DER puts a zero byte in front, giving 17 bytes, still within the
  // 20 that RFC 5280 allows.
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Unexpected(Errorf("serial number: {}", sslError("cannot encode the serial")));
  }

  const time_t nowSec = static_cast<time_t>(now.Unix());
  struct tm end {};
  ::gmtime_r(&nowSec, &end);
  // The day may run past the end of the month, because timegm normalises it: 20 January plus 30
  // days is day 50 of January, which becomes 19 February at the same UTC time of day.
  end.tm_mday += static_cast<int>(p.Days);
  const time_t notAfter = ::timegm(&end);
  // The start lies one minute back, so a peer whose clock is slightly behind already finds the
  // certificate valid. The end is not shifted, which makes the whole span Days plus 60 seconds.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), nowSec - 60) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) == nullptr) {
    return Unexpected(Error(sslError("validity out of range")));
  }

  // This is the certificate's own name object, not a copy, so entries added to it land in the
  // certificate directly.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The -1 and 0 append each entry as a separate part of the name, so the organization comes
  // before the common name. The library checks length and encoding, so an overlong value fails
  // here.
  auto addName = [&](int nid, const std::string& v) {
    return X509_NAME_add_entry_by_NID(subject, nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!p.Organization.empty() && !addName(NID_organizationName, p.Organization)) {
    return Unexpected(Error(sslError("bad organization")));
  }
  if (!p.CommonName.empty() && !addName(NID_commonName, p.CommonName)) {
    return Unexpected(Error(sslError("bad common name")));
  }

  // Without names no extension is written at all, which sanSetEqual reads as an empty list.
  if (!p.SANs.empty()) {
    NamesPtr names(GENERAL_NAMES_new());
    for (const auto& e : p.SANs) {
      // Ownership moves inwards: the set0 call gives the string to g, the push gives g to the
      // stack, and names frees them all at the end of the block.
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_STRING* s = nullptr;
      if (auto ip = ipBytes(e)) {
        s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(ip->data()),
                              static_cast<int>(ip->size()));
        GENERAL_NAME_set0_value(g, GEN_IPADD, s);
      } else {
        s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, e.data(), static_cast<int>(e.size()));
        GENERAL_NAME_set0_value(g, GEN_DNS, s);
      }
      sk_GENERAL_NAME_push(names.get(), g);
    }
    // An empty subject leaves the names as the only identity: critical.
    const bool emptySubject = p.CommonName.empty() && p.Organization.empty();
    if (auto st = addExt(cert.get(), NID_subject_alt_name, names.get(), emptySubject); !st) {
      return Unexpected(st.error());
    }
  }

  std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS_free>> bc(BASIC_CONSTRAINTS_new());
  // 0xFF is how DER encodes true. The extension is written for a leaf as well, where the false
  // default is simply left out of the encoding.
  bc->ca = p.IsCA ? 0xFF : 0;
  if (auto st = addExt(cert.get(), NID_basic_constraints, bc.get(), true); !st) {
    return Unexpected(st.error());
  }

  // Bits are numbered from the most significant one: a CA sets 0, 5 and 6, giving the byte 0x86,
  // and a leaf sets 0 and 2, giving 0xA0.
  std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>> ku(ASN1_BIT_STRING_new());
  ASN1_BIT_STRING_set_bit(ku.get(), 0, 1);  // digital signature
  if (p.IsCA) {
    ASN1_BIT_STRING_set_bit(ku.get(), 5, 1);  // certificate signing
    ASN1_BIT_STRING_set_bit(ku.get(), 6, 1);  // CRL signing
  } else {
    ASN1_BIT_STRING_set_bit(ku.get(), 2, 1);  // key encipherment
  }
  if (auto st = addExt(cert.get(), NID_key_usage, ku.get(), true); !st) {
    return Unexpected(st.error());
  }
  if (!p.IsCA) {
    std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>> eku(
        sk_ASN1_OBJECT_new_null());
    // These objects come from the library's static table; freeing the stack leaves them intact.
    sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth));
    sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth));
    if (auto st = addExt(cert.get(), NID_ext_key_usage, eku.get(), false); !st) {
      return Unexpected(st.error());
    }
  }
  return cert;
}

// Completes the template in place and returns it as PEM. The public key and issuer name must be
// set before X509_sign, because the signature covers them. A null ca means self-signed, with caKey
// then unused.
Result<std::string> signCert(X509* cert, EVP_PKEY* key, X509* ca, EVP_PKEY* caKey) {
  auto fail = [](std::string why) { return Unexpected(Errorf("create certificate: {}", why)); };
  if (X509_set_pubkey(cert, key) != 1) return fail(sslError("cannot set the public key"));
  EVP_PKEY* signer = key;
  if (ca != nullptr) {
    // Signing with a key that does not belong to the CA would give a certificate that fails
    // signedBy, so checkState would ask for a new one on each run.
    if (X509_check_private_key(ca, caKey) != 1) {
      ERR_clear_error();
      return fail("the CA key does not belong to the CA certificate");
    }
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    signer = caKey;
  } else {
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
  }
  // X509_sign returns the signature's size on success, so zero or less means failure. The digest
  // follows the signing key, not the certificate's own: an RSA leaf under a P-384 CA is signed
  // with SHA-384.
  if (X509_sign(cert, signer, defaultDigest(signer)) <= 0) return fail(sslError("signing failed"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return fail(sslError("cannot encode"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Check, Apply and Validate all come through here, so they accept and refuse the same
// declarations.
Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

// One of the two files is enough to count as present. An error other than "not found", such as a
// denied directory, is reported and not taken for absence.
Result<bool> certOrKeyPresent(const params& p) {
  for (const std::string* path : {&p.CertPath, &p.KeyPath}) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) return true;
    if (errno != ENOENT) return Unexpected(Errorf("stat {}: {}", *path, ErrnoText(errno)));
  }
  return false;
}

// A file that is already gone is not an error, so a removal that failed halfway can be repeated.
// If the key cannot be removed after the certificate was, the error is returned and the
// certificate stays removed.
Result<bool> removeCertAndKey(const params& p) {
  bool removed = false;
  for (const std::string* path : {&p.CertPath, &p.KeyPath}) {
    if (::unlink(path->c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return Unexpected(Errorf("remove {}: {}", *path, ErrnoText(errno)));
    }
  }
  return removed;
}

}  // namespace

Result<params> parseParams(const Declaration* decl) {
  if (decl == nullptr) return Unexpected(Error("nil declaration"));
  params p;
  for (const auto& [k, _] : decl->Params) {
    if (!allowedKeys().Has(k)) return Unexpected(Errorf("unknown param {}", Quote(k)));
    // Records which keys were given, since a default in params cannot be told apart from a
    // declared value later; validate relies on this for absent.
    p.seen.insert(k);
  }
  skel::ParamReader in(decl, allowedKeys());
  p.CertPath = decl->Name;
  p.State = decl->State;
  // Read into locals so that a missing or empty value leaves the initial value in params alone,
  // and so that "ECDSA" or "P256" can be lowercased before validate compares them.
  std::string keyType, curve;
  in.String("key_path", &p.KeyPath)
      .String("common_name", &p.CommonName)
      .String("organization", &p.Organization)
      .String("ca_cert", &p.CACertPath)
      .String("ca_key", &p.CAKeyPath)
      .String("key_type", &keyType)
      .String("ecdsa_curve", &curve);
  if (!in.ok()) return Unexpected(in.error());
  if (!keyType.empty()) p.KeyType = lower(keyType);
  if (!curve.empty()) p.ECDSACurve = lower(curve);
  if (const Dynamic* v = in.Find("subject_alt_names")) {
    auto s = parseSANs(*v);
    if (!s) return Unexpected(Wrap(s.error(), "subject_alt_names"));
    p.SANs = std::move(*s);
  }
  // The three numbers share one conversion; an error carries the key's name, and a missing key
  // leaves its field at the initial value.
  for (auto [key, out] : {std::pair{"days", &p.Days}, std::pair{"renew_days", &p.RenewDays},
                          std::pair{"rsa_bits", &p.RSABits}}) {
    if (const Dynamic* v = in.Find(key)) {
      auto n = skel::ToInt(*v);
      if (!n) return Unexpected(Wrap(n.error(), key));
      *out = *n;
    }
  }
  in.Bool("is_ca", &p.IsCA);
  if (!in.ok()) return Unexpected(in.error());
  return p;
}

Status validate(const params& p) {
  if (TrimSpace(p.CertPath).empty()) {
    return Unexpected(Error("certificate path (the declaration name) is required"));
  }
  // Also required for absent, because removal deletes the key file too.
  if (TrimSpace(p.KeyPath).empty()) return Unexpected(Error("key_path is required"));
  // regenerate writes the key and then the certificate; with one path for both, the second write
  // would replace the first.
  if (p.KeyPath == p.CertPath) {
    return Unexpected(Error(
        "key_path must differ from the certificate path (combined cert+key PEM is not supported "
        "in v1.0)"));
  }
  if (p.State == "absent") {
    std::vector<std::string> extra;
    for (const auto& k : p.seen) {
      if (k != "key_path" && k != "severity") extra.push_back(k);
    }
    if (!extra.empty()) {
      return Unexpected(Errorf("state=absent cannot carry certificate params: {}",
                               Dynamic::Strings(extra).Plain()));
    }
    return Ok();
  }
  if (p.State == "present") {
    // At least one of the two must identify the certificate; an organization alone is not enough.
    if (p.CommonName.empty() && p.SANs.empty()) {
      return Unexpected(Error("state=present requires common_name or subject_alt_names"));
    }
    // Applies to RSA only: rsa_bits of 1024 beside key_type ecdsa passes, as generateKey does not
    // read it there.
    if (p.KeyType == "rsa" && p.RSABits < 2048) {
      return Unexpected(Errorf("rsa_bits: must be >= {}, got {}", 2048, p.RSABits));
    }
    if (p.KeyType == "ecdsa" && p.ECDSACurve != "p256" && p.ECDSACurve != "p384" &&
        p.ECDSACurve != "p521") {
      return Unexpected(Errorf("ecdsa_curve: must be p256, p384 or p521, got {}",
                               Quote(p.ECDSACurve)));
    }
    if (p.KeyType != "rsa" && p.KeyType != "ecdsa" && p.KeyType != "ed25519") {
      return Unexpected(
          Errorf("key_type: must be rsa, ecdsa or ed25519, got {}", Quote(p.KeyType)));
    }
    if (p.Days < 1) return Unexpected(Errorf("days: must be >= 1, got {}", p.Days));
    if (p.RenewDays < 0) return Unexpected(Errorf("renew_days: must be >= 0, got {}", p.RenewDays));
    // Comparing the two flags catches exactly one path being set. checkState and regenerate can
    // therefore test CACertPath alone to know whether a CA is in use.
    if (p.CACertPath.empty() != p.CAKeyPath.empty()) {
      return Unexpected(Error(
          "ca_cert and ca_key must be set together (or both omitted for a self-signed "
          "certificate)"));
    }
    return Ok();
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

// Reads the files without changing them and returns at the first mismatch, so Reason names one
// cause even if there are several. The organization, days, key_type, rsa_bits and ecdsa_curve are
// not compared: they take effect when a key or certificate is next generated.
Result<Verdict> checkState(const params& p, Time now) {
  Verdict v;
  // Leaves NeedKey unset, so the key on disk is kept and only the certificate is replaced.
  auto regenCert = [&](std::string reason) {
    v.NeedCert = true;
    v.Reason = std::move(reason);
    return v;
  };
  auto key = loadPrivateKey(p.KeyPath);
  if (!key) {
    // A new key always calls for a new certificate, since the old one holds the old public key.
    // Missing and invalid keys are treated alike; only the wording differs.
    v.NeedKey = v.NeedCert = true;
    v.Reason = IsNotExist(key.error())
                   ? "private key missing → generate key + certificate"
                   : fmt::format("private key invalid ({}) → regenerate key + certificate",
                                 key.error());
    return v;
  }
  auto cert = loadCertificate(p.CertPath);
  if (!cert) {
    return regenCert(IsNotExist(cert.error())
                         ? "certificate missing → generate certificate"
                         : fmt::format("certificate invalid ({}) → regenerate certificate",
                                       cert.error()));
  }
  X509* c = cert->get();
  EVP_PKEY* pub = X509_get0_pubkey(c);
  const bool same = pub != nullptr && EVP_PKEY_eq(key->get(), pub) == 1;
  // Comparing keys of different types can queue errors, though a mismatch is an ordinary answer
  // here.
  ERR_clear_error();
  if (!same) return regenCert("certificate does not match the private key → regenerate certificate");
  // Checked only when declared: without a common_name in the declaration, one found in the
  // certificate is accepted.
  if (!p.CommonName.empty()) {
    const std::string cn = commonName(c);
    if (cn != p.CommonName) {
      return regenCert(fmt::format("certificate CN {} → {} → regenerate certificate", Quote(cn),
                                   Quote(p.CommonName)));
    }
  }
  if (!sanSetEqual(c, p.SANs)) {
    return regenCert("certificate subject-alt-names differ from the declaration → regenerate certificate");
  }
  const bool isCA = (X509_get_extension_flags(c) & EXFLAG_CA) != 0;
  if (isCA != p.IsCA) {
    return regenCert(
        fmt::format("certificate IsCA={}, want {} → regenerate certificate", isCA, p.IsCA));
  }
  auto nb = unixOf(X509_get0_notBefore(c));
  auto na = unixOf(X509_get0_notAfter(c));
  const int64_t nowSec = now.Unix();
  // Both limits are inclusive, and a date that cannot be read counts as invalid. Passing this test
  // also means that the time left below is not negative.
  if (!nb || !na || nowSec < *nb || nowSec > *na) {
    return regenCert("certificate is not currently valid (NotBefore/NotAfter) → regenerate certificate");
  }
  const Duration left = Time::FromUnix(*na) - now;
  // With renew_days 30 the limit is 720 hours: exactly 720 hours left is still fine, while 719
  // triggers a renewal reported as 29d, because the division rounds down. Zero turns the test off.
  if (p.RenewDays > 0 && left < Duration(std::chrono::hours(24 * p.RenewDays))) {
    const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(left).count();
    return regenCert(fmt::format("certificate expires in {}d (< renew_days={}) → regenerate certificate",
                                 hours / 24, p.RenewDays));
  }
  if (!p.CACertPath.empty()) {
    auto ca = loadCertificate(p.CACertPath);
    // An unreadable CA is an error, not a reason to regenerate, because signing a replacement
    // would need that same file.
    if (!ca) return Unexpected(Errorf("read ca_cert {}: {}", p.CACertPath, ca.error()));
    if (!signedBy(c, ca->get())) {
      return regenCert("certificate is not signed by the declared ca_cert → regenerate certificate");
    }
  } else if (!signedBy(c, c)) {
    return regenCert("certificate is not self-signed (a CA was used) → regenerate certificate");
  }
  v.Matches = true;
  return v;
}

Status regenerate(const Context& ctx, const params& p, bool needKey, bool needCert, Time now) {
  // The key is written first. If a later step fails, the new key remains beside the old
  // certificate; the next checkState sees that they do not match and asks for the certificate
  // alone.
  if (needKey) {
    auto k = generateKey(ctx, p);
    if (!k) return Unexpected(Wrap(k.error(), "generate private key"));
    auto pem = marshalKeyPEM(k->get());
    if (!pem) return Unexpected(Wrap(pem.error(), "marshal private key"));
    if (auto st = keepfile::ReplacePrivate(p.KeyPath, *pem, 0600); !st) {
      return Unexpected(Errorf("write key {}: {}", p.KeyPath, st.error()));
    }
  }
  if (!needCert) return Ok();
  // Read from disk even when it was just generated, so new and reused keys take the same path and
  // the certificate belongs to the key actually stored.
  auto key = loadPrivateKey(p.KeyPath);
  if (!key) return Unexpected(Errorf("load private key {}: {}", p.KeyPath, key.error()));
  auto tmpl = buildTemplate(p, now);
  if (!tmpl) return Unexpected(tmpl.error());
  // Both stay null without a declared CA, which signCert takes as the request to self-sign.
  CertPtr ca;
  PkeyPtr caKey;
  if (!p.CACertPath.empty()) {
    auto c = loadCertificate(p.CACertPath);
    if (!c) return Unexpected(Errorf("load ca_cert {}: {}", p.CACertPath, c.error()));
    auto k = loadPrivateKey(p.CAKeyPath);
    if (!k) return Unexpected(Errorf("load ca_key {}: {}", p.CAKeyPath, k.error()));
    ca = std::move(*c);
    caKey = std::move(*k);
  }
  auto pem = signCert(tmpl->get(), key->get(), ca.get(), caKey.get());
  if (!pem) return Unexpected(pem.error());
  return keepfile::Replace(p.CertPath, *pem, 0644);
}

// Changes nothing on disk. A mismatch is a normal result with Diff filled in; an error means that
// the state could not be determined.
Result<std::optional<ModuleCheckResult>> X509Module::Check(const Context&,
                                                           const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  ModuleCheckResult r;
  if (p->State == "absent") {
    auto present = certOrKeyPresent(*p);
    if (!present) return Unexpected(present.error());
    r.Matches = !*present;
    if (*present) r.Diff = "certificate and/or key present; want absent";
    return std::optional<ModuleCheckResult>(std::move(r));
  }
  auto v = checkState(*p, host_->Now());
  if (!v) return Unexpected(v.error());
  r.Matches = v->Matches;
  if (!v->Matches) r.Diff = v->Reason;
  return std::optional<ModuleCheckResult>(std::move(r));
}

// Errors met before a change is attempted, in parsing or in checkState, return no result. Once
// removal or regeneration has begun, a failure comes with a result carrying the duration.
ApplyReply X509Module::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsed(decl);
  if (!p) return {std::nullopt, p.error()};
  StateResult r;
  auto done = [&](bool changed, std::string diff) -> ApplyReply {
    r.Success = true;
    r.Changed = changed;
    r.Diff = std::move(diff);
    r.Comment = std::string(changed ? skel::kApplied : skel::kConverged);
    r.Duration = Time::Now() - started;
    return {r, {}};
  };
  auto failed = [&](Error e) -> ApplyReply {
    r.Duration = Time::Now() - started;
    return {r, std::move(e)};
  };
  if (p->State == "absent") {
    auto removed = removeCertAndKey(*p);
    // Changed is reported only if at least one file was actually deleted, so a second run reports
    // no change.
    if (!removed) return failed(removed.error());
    return *removed ? done(true, "removed certificate and key") : done(false, "");
  }
  // One reading of the host's clock serves both the verdict and the new validity dates. The
  // duration is measured separately with Time::Now.
  const Time now = host_->Now();
  auto v = checkState(*p, now);
  if (!v) return {std::nullopt, v.error()};
  if (v->Matches) return done(false, "");
  if (auto st = regenerate(ctx, *p, v->NeedKey, v->NeedCert, now); !st) {
    return failed(st.error());
  }
  // The verdict's reason becomes the diff, so Apply reports the same text that Check gives for the
  // same state.
  return done(true, v->Reason);
}

Result<bool> X509Module::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

Status X509Module::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(decl));
}

// The check result is ignored, so the severity does not depend on which mismatch was found.
statemgmt::DriftSeverity X509Module::DriftSeverity(const Declaration& decl,
                                                   const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

ModuleDoc X509Module::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a TLS certificate and its private key on disk (the declaration name is the "
      "certificate path) using OpenSSL 3 (libcrypto, in-process) — no shelling out. Idempotent: "
      "a key and certificate that already match the declaration (right subject, validity, and "
      "signer) report no change; anything stale or expiring is regenerated.";
  d.Category = std::string(skel::kCategoryCertificates);
  d.States = {
      {"present",
       "A private key and a matching certificate exist; the certificate is currently valid with "
       "at least `renew_days` left, and it is self-signed or signed by the declared `ca_cert`. "
       "Stale or expiring material is regenerated."},
      {"absent", "The certificate file and the key file are removed."},
  };
  // The defaults here are plain text, not read from params, so a changed initial value there has
  // to be repeated in this table.
  d.Params = {
      {"key_path", "string", true, "", "Private-key path; must differ from the certificate path."},
      {"common_name", "string", false, "",
       "Subject CN; with `present`, this or `subject_alt_names` must be given."},
      {"subject_alt_names", "list", false, "",
       "DNS names and IP addresses (a string or a list); IP or DNS is detected per entry."},
      {"organization", "string", false, "", "Subject O."},
      {"days", "int", false, "365", "Validity of a newly generated certificate, in days."},
      {"renew_days", "int", false, "30",
       "Regenerate when fewer than this many days remain; 0 switches renewal off."},
      {"key_type", "string", false, "rsa", "`rsa`, `ecdsa` or `ed25519`."},
      {"rsa_bits", "int", false, "2048", "RSA modulus size; at least 2048."},
      {"ecdsa_curve", "string", false, "p256", "`p256`, `p384` or `p521`."},
      {"is_ca", "bool", false, "false", "Sets the basic-constraints CA flag."},
      {"ca_cert", "string", false, "", "Signing CA certificate; set together with `ca_key`."},
      {"ca_key", "string", false, "", "Signing CA private key; set together with `ca_cert`."},
  };
  // The CA example needs its require line: checkState returns an error while the ca_cert file
  // cannot be read.
  d.Examples = {
      {"Self-signed leaf certificate", "A key and a self-signed certificate for one service.",
       "x509:\n  /etc/app/tls/leaf.pem:\n    state: present\n    key_path: /etc/app/tls/leaf.key\n"
       "    common_name: svc.local\n    subject_alt_names: [svc.local, 10.0.0.5]\n"},
      {"A CA, then a leaf signed by it",
       "The `require` requisite orders the leaf after its signing CA.",
       "x509:\n  /etc/app/tls/ca.pem:\n    state: present\n    key_path: /etc/app/tls/ca.key\n"
       "    common_name: App CA\n    is_ca: true\n    days: 3650\n"
       "  /etc/app/tls/leaf.pem:\n    state: present\n    key_path: /etc/app/tls/leaf.key\n"
       "    common_name: svc.local\n    ca_cert: /etc/app/tls/ca.pem\n"
       "    ca_key: /etc/app/tls/ca.key\n    require: [{x509: /etc/app/tls/ca.pem}]\n"},
      {"Remove a certificate and its key", "Both files go.",
       "x509:\n  /etc/app/tls/old.pem:\n    state: absent\n    key_path: /etc/app/tls/old.key\n"},
  };
  d.Notes = {
      "Key and certificate material is generated in-process; no external TLS tool is needed.",
      "`ca_cert` and `ca_key` go together; both are omitted for a self-signed certificate.",
      "`days` only affects newly generated certificates; on regeneration a still-valid key is "
      "reused.",
      "New keys are written 0600 and new certificates 0644; rewrites keep the existing mode, "
      "owner and group, except that a key written over a file readable by its group or others "
      "loses those bits (0644 becomes 0600).",
      "Out of scope: combined certificate-and-key files, pass-phrase-protected keys, prefixed "
      "SAN notations and e-mail or URI SANs, further subject fields, explicit mode and owner "
      "parameters, CRL, OCSP, PKCS#12 and ACME.",
  };
  return d;
}

// The given host supplies the clock for validity and renewal, so a host with a set time makes
// those decisions repeatable.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<X509Module>(std::move(h));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::x509
