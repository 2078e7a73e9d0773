/*
 * Makes one TLS connection to a peer and sorts the result into an outcome with a reason.
 * ProbePeerTLS splits the address, connects through connectWithin, loads this server's identity
 * with useIdentity, completes the handshake, runs the peer's chain through the caller's check and
 * then reads one byte to learn the peer's verdict. The first step that fails decides the outcome,
 * so the order of steps sets what is reported. sslError takes its text from OpenSSL's per-thread
 * error queue and empties it, so an old error cannot explain a later failure.
 */
#include "app/peer_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace qmhub::app {

namespace {

// This and the deleters below let unique_ptr release OpenSSL objects on every early return.
struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Owns one descriptor, with -1 meaning none. OpenSSL does not close a descriptor given through
// SSL_set_fd, so this destructor does.
class Socket {
 public:
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd_ = -1;
};

// The first queued OpenSSL error as text, the queue emptied.
std::string sslError(std::string_view fallback) {
  // The fallback survives only when the queue is empty; a queued error replaces it.
  unsigned long e = ERR_get_error();
  std::string out = fallback.empty() ? "" : std::string(fallback);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

// Connects within timeout; the socket is left blocking with the timeout as
// its send and receive limit.
bool connectWithin(const std::string& host, const std::string& port, Duration timeout,
                   Socket& s) {
  addrinfo hints{};
  // The family stays unspecified, so both IPv4 and IPv6 addresses may be tried, in the resolver's
  // order.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only means the attempt has ended; SO_ERROR tells whether it succeeded. A poll
      // that times out returns 0 and leaves ok false.
      ok = ::poll(&p, 1, ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    if (!ok) {
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, flags);
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    s.fd_ = fd;
    return true;
  }
  return false;
}

// Loads this server's certificate chain (leaf first) and key into ctx.
bool useIdentity(SSL_CTX* ctx, const grpcserver::ClientTLSSource::Identity& id) {
  // The memory BIO reads the identity's own buffer without copying, so id must outlive it.
  std::unique_ptr<BIO, BIOFree> chain(
      BIO_new_mem_buf(id.cert_chain_pem.data(), static_cast<int>(id.cert_chain_pem.size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
  // The context takes its own reference to the leaf, so the unique_ptr still frees this one.
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return false;
  for (;;) {
    X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // On success the context owns the certificate; only a failed add leaves it to be freed here.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return false;
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  std::unique_ptr<BIO, BIOFree> kb(
      BIO_new_mem_buf(id.private_key_pem.data(), static_cast<int>(id.private_key_pem.size())));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  // The certificate is already loaded, so OpenSSL also refuses a key that does not belong to it.
  return key && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
}

}  // namespace

PeerProbeResult ProbePeerTLS(const std::string& addr, const grpcserver::ClientTLSSource& tls,
                             Duration timeout) {
  // The last colon separates the port, since IPv6 hosts contain colons: "[::1]:7443" gives port
  // "7443" and host "[::1]", stripped below to "::1".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {PeerProbeOutcome::kUnreachable, "missing port"};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  Socket sock;
  if (!connectWithin(host, addr.substr(colon + 1), timeout, sock)) {
    return {PeerProbeOutcome::kUnreachable, "no answer"};
  }

  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {PeerProbeOutcome::kHandshake, sslError("no TLS context")};
  // The final read relies on TLS 1.3 ordering; a peer that offers only older versions ends as
  // kHandshake.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // The peer is checked below by this server's own peer check, as the
  // coordination client checks it.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (!useIdentity(ctx.get(), tls.Current())) {
    return {PeerProbeOutcome::kHandshake, sslError("this server has no usable certificate")};
  }
  // ALPN entries carry a length prefix: 2 is the byte count of "h2".
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN);
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.fd_) != 1) {
    return {PeerProbeOutcome::kHandshake, sslError("no TLS session")};
  }
  // The socket is blocking with receive and send limits, so a silent peer makes this fail instead
  // of hanging.
  if (SSL_connect(ssl.get()) != 1) {
    return {PeerProbeOutcome::kHandshake, sslError("handshake did not complete")};
  }

  // The peer's certificates, leaf first, through this server's check.
  std::string pem;
  // On the client side this chain includes the leaf. It belongs to the session and must not be
  // freed here.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    std::unique_ptr<BIO, BIOFree> out(BIO_new(BIO_s_mem()));
    for (int i = 0; i < sk_X509_num(chain); ++i) PEM_write_bio_X509(out.get(), sk_X509_value(chain, i));
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    // The data pointer refers to memory inside the BIO, so it is copied before the BIO goes.
    pem.assign(data, static_cast<size_t>(n));
  }
  if (pem.empty()) return {PeerProbeOutcome::kPeerRejected, "the peer presented no certificate"};
  if (auto st = tls.VerifyPeer(pem); !st) {
    return {PeerProbeOutcome::kPeerRejected, st.error().message()};
  }

  // With TLS 1.3 the peer judges this server's certificate after the
  // handshake: a refusal arrives as an alert on the first read, an
  // acceptance as the peer's first HTTP/2 frames.
  char byte;
  // Only a TLS protocol error counts as a refusal. A byte received, or a read that times out,
  // falls through to the default result, kVerified with no reason.
  if (int r = SSL_read(ssl.get(), &byte, 1); r <= 0) {
    int err = SSL_get_error(ssl.get(), r);
    if (err == SSL_ERROR_SSL) {
      return {PeerProbeOutcome::kSelfRejected, sslError("the peer closed the connection")};
    }
    ERR_clear_error();
  }
  return {};
}

}  // namespace qmhub::app
