#pragma once

// The API host's listening sockets. One configured host text gives one or two
// listeners per port:
//
//   empty or "0.0.0.0"    two: IPv4 on 0.0.0.0 and IPv6-only on ::, same port
//   "::" (or "[::]")      one, IPv6 only, on ::
//   an IPv4 address       one, IPv4 only (also when written IPv6-mapped)
//   another IP address    one, IPv6 only, on that address
//   anything else         one, on an address the resolver gives for the name
//
// Brackets at either end of the text are ignored. The sockets are bound and
// listening when Listen returns; serving them is the HTTP and gRPC layers'.

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qmhub::server {

enum class HostClass { kDualStack, kIPv4, kIPv6, kName };

// How host is bound; *literal receives the address text to bind ("0.0.0.0",
// "::", the address itself, the mapped IPv4 address in dotted form, or the
// name).
HostClass ClassifyHost(std::string_view host, std::string* literal);

// One bound, listening TCP socket; move-only, closed on destruction.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string network, std::string addr)
      : fd_(fd), network_(std::move(network)), addr_(std::move(addr)) {}
  ~Listener() { (void)Close(); }  // a destructor has nobody to tell
  Listener(Listener&& o) noexcept { *this = std::move(o); }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // "tcp4", "tcp6" or "tcp".
  const std::string& Network() const { return network_; }
  // The bound local address: "0.0.0.0:8080", "[::]:8080".
  const std::string& Addr() const { return addr_; }
  int Port() const;
  // Hands the socket over (to a serving layer that closes it); the listener
  // is empty afterwards.
  int Release();
  Status Close();

 private:
  int fd_ = -1;
  std::string network_;
  std::string addr_;
};

// The listeners of one port (see the table above). Failures read "listen
// <network> <address>: <cause>" ("listen tcp4 127.0.0.1:8080: bind: address
// already in use"); for the dual-stack pair "listen tcp4 0.0.0.0:<port>: ..."
// or, after the IPv4 listener has been closed again, "listen tcp6
// [::]:<port>: ...". With port 0 the IPv6 listener of the pair takes the
// port the kernel gave the IPv4 one.
Result<std::vector<Listener>> Listen(std::string_view host, int port);

// The local addresses in order; the first is the one reported for the port.
std::vector<std::string> Addrs(const std::vector<Listener>& listeners);

// Closes every listener; the first failure.
Status CloseAll(std::vector<Listener>& listeners);

}  // namespace qmhub::server
