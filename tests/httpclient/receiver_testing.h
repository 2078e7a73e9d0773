/*
 * Runs a small HTTP server on a thread inside the test process. serve() accepts a connection,
 * handle() reads one request from it and sends one answer, and the connection is closed. The test
 * and the serving thread share two containers under mu_: Push adds to answers_, handle() takes
 * from its front and appends to requests_, and Requests() reads those. On destruction stop_ ends
 * the polling loops, so a silent client cannot hold the thread up.
 */
#pragma once

// A loopback HTTP/1.1 endpoint for client tests: it records every request as
// it came (the header lines in their order) and answers each with what it is
// told, one connection at a time.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmhub::testing {

class Receiver {
 public:
  struct Answer {
    int status = 200;
    std::string body{};
    std::vector<std::string> headers{};  // extra "Name: value" lines
    bool never = false;                  // read the request, answer nothing
  };
  // headers holds whole lines as they were sent, so a test can check spelling and spacing, such as
  // "X-Empty:" with nothing after the colon.
  struct Request {
    std::string line;
    std::vector<std::string> headers;
    std::string body;
  };

  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // The port was left at 0 for bind, so the one the system chose is read back here for URL().
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Comes last, because the thread uses fd_ from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    // Set before the join, or the thread would go on polling and the join would never return. The
    // socket is closed after the join because the thread polls it until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string URL(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Push(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  // Returns a copy, so the caller can go through it while the thread records more.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The request's header lines without the ones the transport adds.
  static std::vector<std::string> OwnHeaders(const Request& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) {
      std::string name = h.substr(0, h.find(':'));
      // The names are compared with their case, so a "host" line would stay in the result.
      if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
      out.push_back(h);
    }
    return out;
  }

 private:
  // Waits until fd has data, was closed by the peer or has an error, and looks at stop_ about
  // every 20 ms. False means that the receiver is stopping.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n > 0) return true;
    }
    return false;
  }
  void serve() {
    while (readable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string data;
    char buf[8192];
    size_t head_end;
    // One read may end inside the headers or run on into the body. Bytes are gathered until the
    // blank line, and those after it become the start of req.body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!readable(c)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Request req;
    std::string head = data.substr(0, head_end);
    size_t pos = 0;
    size_t content_length = 0;
    // The last line has no line break after it, so e falls back to head.size() and pos ends up
    // beyond it, which stops the loop. For "GET / HTTP/1.1\r\nA: b", 20 bytes, pos goes 0, 16, 22.
    for (bool first = true; pos <= head.size(); first = false) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      if (first) {
        req.line = line;
        continue;
      }
      // 16 is the length of "Content-Length: ", so the digits start there.
      if (line.rfind("Content-Length: ", 0) == 0) content_length = std::stoul(line.substr(16));
      req.headers.push_back(line);
    }
    req.body = data.substr(head_end + 4);
    while (req.body.size() < content_length) {
      if (!readable(c)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }
    Answer a;
    {
      std::lock_guard lock(mu_);
      // Recorded before an answer is sent, so a test finds the request as soon as its client
      // returns, and also while a never answer keeps the client waiting.
      requests_.push_back(req);
      // With nothing queued, a stays at its default, a 200 without a body.
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
    }
    if (a.never) {
      // Until the client gives up (or the receiver stops).
      while (readable(c) && ::read(c, buf, sizeof buf) > 0) {
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    for (const auto& h : a.headers) out += h + "\r\n";
    // A 204 answer has no body and must not carry a length.
    if (a.status != 204) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "\r\n" + a.body;
    for (size_t off = 0; off < out.size();) {
      // send may take just part of the data, hence the loop. MSG_NOSIGNAL makes a client that has
      // gone away an error here instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  // Guards answers_ and requests_, which both threads use.
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace qmhub::testing
