/*
 * Plain TCP client connections over blocking sockets. DialTCP resolves the address and tries its
 * results in turn, calling connectWithin to hold each connect to one shared deadline; the first
 * socket that connects is handed to a TcpConn, which owns it from then on. Read and Write are
 * loops around recv and send. Close ends the traffic but leaves the descriptor open, so the
 * destructor, which closes it, must not run while another thread is still inside Read or Write.
 */
#include "centre/http/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/net.h"

namespace wendrel::http {

struct TcpConn::State {
  int fd = -1;
  // Atomic because Close sets it on one thread while Read and Write look at it on others.
  std::atomic<bool> closed = false;
};

TcpConn::TcpConn(int fd, std::string remote)
    : st_(std::make_unique<State>()), remote_(std::move(remote)) {
  st_->fd = fd;
}

TcpConn::~TcpConn() {
  Close();
  ::close(st_->fd);
}

Result<size_t> TcpConn::Read(std::span<char> buf) {
  // recv is skipped for an empty buffer, so a 0 from that call says nothing about the peer.
  if (buf.empty()) return 0;
  while (true) {
    ssize_t n = ::recv(st_->fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // An error after our own Close is reported as a normal end, not as a failure.
    if (st_->closed) return 0;
    return Fail(std::string("read tcp ") + remote_ + ": " + std::strerror(errno));
  }
}

Status TcpConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, sending on a connection that has ended would raise SIGPIPE, which by
    // default kills the process.
    ssize_t n = ::send(st_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (st_->closed) return Fail("write tcp " + remote_ + ": use of closed network connection");
      return Fail(std::string("write tcp ") + remote_ + ": " + std::strerror(errno));
    }
    // send may take part of the data: with 10 bytes given and 4 accepted, the next turn sends the
    // other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void TcpConn::Close() {
  // shutdown, not close: the descriptor stays ours until the destructor, so
  // a Read blocked on another thread wakes on this socket and never on one
  // the number was reused for.
  if (!st_->closed.exchange(true)) ::shutdown(st_->fd, SHUT_RDWR);
}

namespace {

// Connects fd to one address within the time left; errno-style cause text
// on failure.
Status connectWithin(int fd, const sockaddr* sa, socklen_t len,
                     std::chrono::steady_clock::time_point deadline) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(std::string("socket: ") + std::strerror(errno));
  }
  if (::connect(fd, sa, len) != 0) {
    if (errno != EINPROGRESS) return Fail(std::string("connect: ") + std::strerror(errno));
    while (true) {
      // The cast drops fractions, so under 1 ms left becomes 0 and counts as a time-out; poll is
      // thus not given a negative wait, which would mean forever.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(std::string("poll: ") + std::strerror(errno));
      if (rc == 0) return Fail("i/o timeout");
      break;
    }
    // Writable means the connect has finished, not that it worked; SO_ERROR holds the outcome.
    int soErr = 0;
    socklen_t n = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &n) != 0) soErr = errno;
    if (soErr != 0) return Fail(std::string("connect: ") + std::strerror(soErr));
  }
  // Back to the flags found at the start, since Read and Write rely on blocking calls.
  if (::fcntl(fd, F_SETFL, flags) < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view addr, std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + std::string(addr) + ": ";
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(prefix + hp.error().message());
  // Taken before the lookup, which cannot be cut short but does use up time. All addresses share
  // it: of 5 s, a first address that takes 3 leaves 2 for the rest.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string host = hp->host.empty() ? "localhost" : hp->host;
  int rc = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Fail(prefix + "lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::string lastError = "no address";
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) {
      lastError = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    if (auto s = connectWithin(fd, p->ai_addr, p->ai_addrlen, deadline); !s) {
      ::close(fd);
      lastError = s.error().message();
      // The deadline is shared, so any further address would time out as well.
      if (lastError == "i/o timeout") break;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    return std::unique_ptr<TcpConn>(new TcpConn(fd, std::string(addr)));
  }
  ::freeaddrinfo(res);
  return Fail(prefix + lastError);
}

}  // namespace wendrel::http
