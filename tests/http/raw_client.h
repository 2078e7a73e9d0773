#pragma once

// A bare TCP client for talking HTTP/1.1 byte by byte: what a slow, idle or
// pipelining client sends, and the answers read back one at a time. Every
// read waits at most a generous 30 s, so only a hang fails a test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmhub::http::testing {

struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(k[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return v;
    }
    return {};
  }
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port; Ok() tells whether it worked.
  explicit RawClient(int port, int read_timeout_s = 30) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{read_timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  RawClient(const RawClient&) = delete;

  bool Ok() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next answer (Content-Length or chunked body; none for an answer to
  // HEAD), or nothing when the connection closed or the read timed out first.
  std::optional<RawAnswer> Read(bool to_head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawAnswer a;
    std::string_view head(buf_.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (line.size() < 12) return std::nullopt;
    a.status = std::atoi(std::string(line.substr(9, 3)).c_str());
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view f = head.substr(0, eol);
      size_t colon = f.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = f.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      a.headers.emplace_back(std::string(f.substr(0, colon)), std::string(v));
    }
    buf_.erase(0, end + 4);
    if (to_head) return a;
    if (a.Header("Transfer-Encoding") == "chunked") {
      while (true) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t n = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
        while (buf_.size() < le + 2 + n + 2) {
          if (!fill()) return std::nullopt;
        }
        a.body.append(buf_, le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
      return a;
    }
    size_t len = std::strtoul(a.Header("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return a;
  }

  // True when the server closed the connection (end of stream or reset)
  // before sending anything more; false on data or a read time-out.
  bool Closed() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return n < 0;
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace qmhub::http::testing
