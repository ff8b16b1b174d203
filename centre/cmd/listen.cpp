/*
 * Checks that an address can be bound before the real server needs it, and rewrites that address
 * for gRPC. Both functions split it with SplitHostPort; ProbeListen turns a bad one into an error,
 * while GrpcListenAddress hands it back unchanged.
 */
#include "centre/cmd/listen.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/net.h"

namespace wendrel::cmd {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Status ProbeListen(const std::string& addr) {
  const std::string prefix = "listen tcp " + addr + ": ";
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(prefix + hp.error().message());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  // An empty port is looked up as "0", which lets the system choose a free port for the probe.
  if (int rc = getaddrinfo(host, hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res); rc != 0) {
    return Fail(prefix + "lookup " + hp->host + ": " + LowerFirst(gai_strerror(rc)));
  }
  // For "every address" prefer the IPv6 wildcard, which also takes IPv4.
  addrinfo* pick = res;
  if (host == nullptr) {
    for (addrinfo* a = res; a; a = a->ai_next)
      if (a->ai_family == AF_INET6) pick = a;
  }
  int fd = socket(pick->ai_family, pick->ai_socktype, pick->ai_protocol);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    return Fail(prefix + "socket: " + LowerFirst(std::strerror(e)));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = bind(fd, pick->ai_addr, pick->ai_addrlen);
  // errno is kept here because close and freeaddrinfo below may overwrite it.
  int e = errno;
  if (rc == 0 && listen(fd, 1) != 0) {
    rc = -1;
    e = errno;
  }
  close(fd);
  freeaddrinfo(res);
  if (rc != 0) {
    return Fail(prefix + (rc == 0 ? "listen: " : "bind: ") + LowerFirst(std::strerror(e)));
  }
  return {};
}

// An empty host becomes the IPv6 wildcard, so ":9443" gives "[::]:9443".
std::string GrpcListenAddress(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return addr;
  if (hp->host.empty()) return "[::]:" + hp->port;
  return JoinHostPort(hp->host, hp->port);
}

}  // namespace wendrel::cmd
