#pragma once

// A minimal HTTP/2 client for tests and benchmarks that must speak to the
// gRPC port below any gRPC library: the connection preface, SETTINGS (and
// their acknowledgement), HEADERS with a tiny HPACK encoding (literal fields
// with literal names, never indexed), DATA, RST_STREAM and PING answers,
// over plain TCP (h2c) or TLS 1.3 with ALPN "h2" (OpenSSL).
//
// One thread writes (the caller), one reads (started by Connect): the
// reader answers the server's SETTINGS and PINGs, records the server's first
// SETTINGS, and notes a GOAWAY or the end of the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qmhub::grpcserver::testing {

namespace h2 {

inline constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                         kPing = 0x6, kGoAway = 0x7, kWindowUpdate = 0x8;
inline constexpr uint8_t kFlagEndStream = 0x1, kFlagAck = 0x1, kFlagEndHeaders = 0x4;
inline constexpr uint16_t kSettingsMaxConcurrentStreams = 0x3;
inline constexpr uint32_t kCancel = 0x8;

inline void put24(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>((v >> 16) & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
  b.push_back(static_cast<char>(v & 0xff));
}
inline void put32(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>((v >> 24) & 0xff));
  put24(b, v & 0xffffff);
}

// Appends one frame to b.
inline void Frame(std::string& b, uint8_t type, uint8_t flags, uint32_t stream,
                  std::string_view payload) {
  put24(b, static_cast<uint32_t>(payload.size()));
  b.push_back(static_cast<char>(type));
  b.push_back(static_cast<char>(flags));
  put32(b, stream & 0x7fffffff);
  b.append(payload);
}

// An HPACK integer with an n-bit prefix (the prefix's other bits in first).
inline void hpackInt(std::string& b, uint8_t first, int n, size_t v) {
  const size_t max = (size_t{1} << n) - 1;
  if (v < max) {
    b.push_back(static_cast<char>(first | v));
    return;
  }
  b.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    b.push_back(static_cast<char>((v % 128) + 128));
    v /= 128;
  }
  b.push_back(static_cast<char>(v));
}

// A header block of literal fields without indexing, new names, no Huffman.
inline std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b.push_back(0x00);
    hpackInt(b, 0x00, 7, k.size());
    b += k;
    hpackInt(b, 0x00, 7, v.size());
    b += v;
  }
  return b;
}

// The request headers of a gRPC call of path ("/pkg.Service/Method").
inline std::string GRPCRequestHeaders(const std::string& path, const std::string& authority,
                                      bool tls, const std::string& bearer = "") {
  std::vector<std::pair<std::string, std::string>> f = {
      {":method", "POST"},
      {":scheme", tls ? "https" : "http"},
      {":path", path},
      {":authority", authority},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  if (!bearer.empty()) f.emplace_back("authorization", "Bearer " + bearer);
  return HeaderBlock(f);
}

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace h2

class H2Client {
 public:
  H2Client() = default;
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;
  ~H2Client() { Close(); }

  // Connects to 127.0.0.1:port, sends the preface and an empty SETTINGS.
  bool Connect(int port, bool tls) {
    tls_ = tls;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) {
      // OpenSSL writes with write(2): a write to a connection the server
      // closed must fail, not end the process.
      ::signal(SIGPIPE, SIG_IGN);
      ctx_ = SSL_CTX_new(TLS_client_method());
      if (ctx_ == nullptr) return false;
      SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
      static const unsigned char alpn[] = {2, 'h', '2'};
      SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) return false;
    }
    std::string b = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    h2::Frame(b, h2::kSettings, 0, 0, "");
    // A large connection window, so that answers never stall on it.
    std::string wu;
    h2::put32(wu, (1u << 30));
    h2::Frame(b, h2::kWindowUpdate, 0, 0, wu);
    if (!Write(b)) return false;
    reader_ = std::thread([this] { readLoop(); });
    return true;
  }

  // Writes bytes (whole frames); false once the connection is gone, or,
  // with a send timeout set, when the server has read nothing for that long
  // (TimedOut() tells; the rest of the bytes is dropped, so the connection
  // is of no further use for frames).
  bool Write(std::string_view b) {
    std::lock_guard lock(write_mu_);
    while (!b.empty()) {
      int n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
        if (n <= 0) {
          timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
          return false;
        }
      } else {
        ssize_t w = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          timed_out_ = true;
          return false;
        }
        if (w <= 0) return false;
        n = static_cast<int>(w);
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // A write waits at most this long for the server to take bytes.
  void SetSendTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  bool TimedOut() const { return timed_out_; }

  // The next odd stream id.
  uint32_t NextStream() {
    uint32_t id = next_stream_;
    next_stream_ += 2;
    return id;
  }

  // The value of a setting in the server's first SETTINGS frame, once it
  // arrived and was acknowledged (so that the server applies it to the
  // frames written after this returns); -1 when the server left it out or
  // sent none within the limit.
  int64_t ServerSetting(uint16_t id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return acked_ || closed_; });
    auto it = settings_.find(id);
    return it == settings_.end() ? -1 : static_cast<int64_t>(it->second);
  }

  // Waits until the server has ended the connection (EOF, reset, or a
  // GOAWAY); true when it did within the limit.
  bool WaitClosedByServer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_ || goaway_; });
  }
  bool ClosedByServer() {
    std::lock_guard lock(mu_);
    return closed_ || goaway_;
  }
  bool GotGoAway() {
    std::lock_guard lock(mu_);
    return goaway_;
  }
  // HEADERS frames received (answers' headers and trailers).
  uint64_t HeadersReceived() const { return headers_.load(); }
  uint64_t ResetsReceived() const { return resets_.load(); }

  void Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Reads exactly n bytes; false at the end of the connection.
  bool readFull(uint8_t* p, size_t n) {
    while (n > 0) {
      int r = 0;
      if (ssl_ != nullptr) {
        r = SSL_read(ssl_, p, static_cast<int>(n));
        if (r <= 0) return false;
      } else {
        ssize_t got = ::recv(fd_, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        r = static_cast<int>(got);
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void readLoop() {
    std::vector<uint8_t> payload;
    for (;;) {
      uint8_t hdr[9];
      if (!readFull(hdr, 9)) break;
      const uint32_t len = (uint32_t{hdr[0]} << 16) | (uint32_t{hdr[1]} << 8) | hdr[2];
      const uint8_t type = hdr[3], flags = hdr[4];
      payload.resize(len);
      if (len > 0 && !readFull(payload.data(), len)) break;
      switch (type) {
        case h2::kSettings:
          if ((flags & h2::kFlagAck) == 0) {
            {
              std::lock_guard lock(mu_);
              if (!got_settings_) {
                for (size_t i = 0; i + 6 <= len; i += 6) {
                  uint16_t id = static_cast<uint16_t>((payload[i] << 8) | payload[i + 1]);
                  settings_[id] = h2::be32(&payload[i + 2]);
                }
                got_settings_ = true;
              }
              cv_.notify_all();
            }
            std::string ack;
            h2::Frame(ack, h2::kSettings, h2::kFlagAck, 0, "");
            (void)Write(ack);
            std::lock_guard lock(mu_);
            acked_ = true;
            cv_.notify_all();
          }
          break;
        case h2::kPing:
          if ((flags & h2::kFlagAck) == 0) {
            std::string pong;
            h2::Frame(pong, h2::kPing, h2::kFlagAck, 0,
                      std::string_view(reinterpret_cast<const char*>(payload.data()), len));
            (void)Write(pong);
          }
          break;
        case h2::kGoAway: {
          std::lock_guard lock(mu_);
          goaway_ = true;
          cv_.notify_all();
          break;
        }
        case h2::kHeaders:
          headers_.fetch_add(1);
          break;
        case h2::kRstStream:
          resets_.fetch_add(1);
          break;
        default:
          break;
      }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool tls_ = false;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex write_mu_;
  bool timed_out_ = false;
  uint32_t next_stream_ = 1;
  std::thread reader_;
  std::atomic<uint64_t> headers_{0}, resets_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool got_settings_ = false;
  bool acked_ = false;
  std::map<uint16_t, uint32_t> settings_;
  bool goaway_ = false;
  bool closed_ = false;
};

// A batch of streams, each opened with HEADERS and at once cancelled with
// RST_STREAM (CANCEL), of the gRPC method path.
inline std::string RapidResetBatch(H2Client& c, const std::string& header_block, int streams) {
  std::string b;
  for (int i = 0; i < streams; ++i) {
    const uint32_t id = c.NextStream();
    h2::Frame(b, h2::kHeaders, h2::kFlagEndHeaders, id, header_block);
    std::string code;
    h2::put32(code, h2::kCancel);
    h2::Frame(b, h2::kRstStream, 0, id, code);
  }
  return b;
}

}  // namespace qmhub::grpcserver::testing
