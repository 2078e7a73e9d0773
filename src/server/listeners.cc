/*
 * Turns a configured host and port into bound, listening sockets. Listen checks the port, lets
 * ClassifyHost choose the kind of binding and the address text, and passes these to bindIPv4,
 * bindIPv6 or bindName. Those three meet in bindOne, which makes the socket calls and returns a
 * Listener that owns the descriptor. Causes are built bare at the bottom and gain the network and
 * address in Listen. Ownership moves with the Listener, and a descriptor of -1 marks one that
 * holds nothing.
 */
#include "server/listeners.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "http/http.h"

namespace qmhub::server {
namespace {

// The errno text the way the rest of the system prints it: lower case.
Error sysError(std::string_view call, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::string(call) + ": " + text);
}

std::string sockAddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return http::JoinHostPort(buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
  return http::JoinHostPort(buf, ntohs(in6->sin6_port));
}

// Binds and listens on one address; the error is the bare cause.
Result<Listener> bindOne(const sockaddr* sa, socklen_t len, std::string network) {
  // Close-on-exec is set as the socket is created, so that a program started from another thread
  // cannot inherit it.
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(sysError("socket", errno));
  int yes = 1;
  // Lets a restarted process bind its port while connections of the previous one are still in
  // TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0) {
    // errno is saved first because close may overwrite it; the later failure branches do the same.
    int err = errno;
    ::close(fd);
    return Unexpected(sysError("setsockopt", err));
  }
  // Every IPv6 listener is IPv6 only, so that it can share its port with
  // the IPv4 listener of a dual-stack pair.
  if (sa->sa_family == AF_INET6 &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes)) != 0) {
    int err = errno;
    ::close(fd);
    return Unexpected(sysError("setsockopt", err));
  }
  if (::bind(fd, sa, len) != 0) {
    int err = errno;
    ::close(fd);
    return Unexpected(sysError("bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Unexpected(sysError("listen", err));
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  // Reads back the address actually bound, so that a request for port 0 reports the port the
  // kernel chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    int err = errno;
    ::close(fd);
    return Unexpected(sysError("getsockname", err));
  }
  return Listener(fd, std::move(network), sockAddrText(reinterpret_cast<sockaddr*>(&local)));
}

// ip must already be an IPv4 literal, since the conversion result is not examined. Listen passes
// either the wildcard or text that ClassifyHost has parsed.
Result<Listener> bindIPv4(std::string_view ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, std::string(ip).c_str(), &sa.sin_addr);
  return bindOne(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), "tcp4");
}

Result<Listener> bindIPv6(std::string_view ip, int port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET6, std::string(ip).c_str(), &sa.sin6_addr);
  return bindOne(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), "tcp6");
}

// Binds one address of a resolved name. The network is plain "tcp" because the family depends on
// the resolver's answer.
Result<Listener> bindName(const std::string& name, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno; the other codes have their own text from
    // gai_strerror.
    std::string why = rc == EAI_SYSTEM ? sysError("lookup " + name, errno).message()
                                       : "lookup " + name + ": " + ::gai_strerror(rc);
    return Unexpected(Error(why));
  }
  // An IPv4 address when the name has one, else the first.
  const addrinfo* pick = list;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // Binding comes before the list is freed, because pick points into it.
  Result<Listener> l = pick != nullptr ? bindOne(pick->ai_addr, pick->ai_addrlen, "tcp")
                                       : Result<Listener>(Unexpected(Error("no address")));
  ::freeaddrinfo(list);
  return l;
}

Error listenError(std::string_view network, std::string_view host, int port, Error cause) {
  return Errorf("listen {} {}: {}", network, http::JoinHostPort(host, port), std::move(cause));
}

}  // namespace

// Tries the forms in a fixed order: wildcard, IPv4, IPv6, then name. Text that parses as no
// address counts as a name, so a mistyped address fails later, at lookup. literal must not be
// null, as each path writes it.
HostClass ClassifyHost(std::string_view host, std::string* literal) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string h(host);
  if (h.empty() || h == "0.0.0.0") {
    *literal = "0.0.0.0";
    return HostClass::kDualStack;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    *literal = h;
    return HostClass::kIPv4;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof(buf));
      *literal = buf;
      return HostClass::kIPv4;
    }
    *literal = h;
    return HostClass::kIPv6;
  }
  *literal = h;
  return HostClass::kName;
}

// The move constructor also comes through here, with fd_ still -1, so Close then has nothing to
// do. Taking the descriptor out of o keeps its destructor from closing the socket now held here.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    (void)Close();  // the replaced handle's close has nobody to tell
    fd_ = std::exchange(o.fd_, -1);
    network_ = std::move(o.network_);
    addr_ = std::move(o.addr_);
  }
  return *this;
}

int Listener::Port() const {
  // The last colon is the one before the port, as IPv6 addresses contain colons themselves:
  // "[::]:8080" gives 8080. A listener without an address gives 0.
  size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(addr_.c_str() + colon + 1);
}

// The caller must close the returned descriptor; a later Close or the destructor does nothing.
int Listener::Release() { return std::exchange(fd_, -1); }

Status Listener::Close() {
  if (fd_ < 0) return Ok();
  // Cleared before closing, even if close fails. A second close of the same number could hit a
  // descriptor opened elsewhere in the meantime.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Unexpected(Errorf("close {}: {}", addr_, sysError("close", errno)));
  return Ok();
}

Result<std::vector<Listener>> Listen(std::string_view host, int port) {
  if (port < 0 || port > 65535) return Unexpected(Errorf("listen: port {} out of range", port));
  std::string literal;
  std::vector<Listener> out;
  switch (ClassifyHost(host, &literal)) {
    case HostClass::kDualStack: {
      Result<Listener> v4 = bindIPv4("0.0.0.0", port);
      if (!v4) return Unexpected(listenError("tcp4", "0.0.0.0", port, std::move(v4.error())));
      // With port 0, if the IPv4 socket was given 41234, the IPv6 one asks for 41234 too. Should
      // that port be taken on IPv6, the whole call fails; no other port is tried.
      int shared_port = port != 0 ? port : v4->Port();
      Result<Listener> v6 = bindIPv6("::", shared_port);
      if (!v6) {
        (void)v4->Close();  // the failure being returned is the one to report
        return Unexpected(listenError("tcp6", "::", port, std::move(v6.error())));
      }
      out.push_back(std::move(*v4));
      out.push_back(std::move(*v6));
      return out;
    }
    case HostClass::kIPv4: {
      Result<Listener> l = bindIPv4(literal, port);
      if (!l) return Unexpected(listenError("tcp4", literal, port, std::move(l.error())));
      out.push_back(std::move(*l));
      return out;
    }
    case HostClass::kIPv6: {
      Result<Listener> l = bindIPv6(literal, port);
      if (!l) return Unexpected(listenError("tcp6", literal, port, std::move(l.error())));
      out.push_back(std::move(*l));
      return out;
    }
    case HostClass::kName: {
      Result<Listener> l = bindName(literal, port);
      if (!l) return Unexpected(listenError("tcp", literal, port, std::move(l.error())));
      out.push_back(std::move(*l));
      return out;
    }
  }
  return out;
}

std::vector<std::string> Addrs(const std::vector<Listener>& listeners) {
  std::vector<std::string> out;
  out.reserve(listeners.size());
  for (const auto& l : listeners) out.push_back(l.Addr());
  return out;
}

Status CloseAll(std::vector<Listener>& listeners) {
  Status first = Ok();
  for (auto& l : listeners) {
    Status st = l.Close();
    // A failure does not stop the loop, so the remaining sockets are still closed. The entries
    // stay in the vector, without a descriptor.
    if (!st && first) first = std::move(st);
  }
  return first;
}

}  // namespace qmhub::server
