/*
 * Accepts HTTP connections on a loopback port that the kernel picks and keeps each request read in
 * full, so that a test can inspect what its client sent. One thread accepts and starts a thread
 * per connection, which parses requests, appends them to requests_ and answers according to the
 * mode. mu_ covers the state these threads share, and cv_ wakes both waitFor() and stalled
 * connections. Shutdown sets the flag, shuts the sockets down and only then joins.
 */
#include "testing/webhook_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <strings.h>

namespace wendrel::testing {
namespace {

// The value of a header in a block of header lines, matched ignoring case.
std::string header(const std::string& head, const std::string& name) {
  // The search starts at the first CRLF, so the request line is never taken for a header.
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at > name.size() && strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      size_t v = at + name.size() + 1;
      while (v < head.size() && head[v] == ' ') ++v;
      return head.substr(v, head.find("\r\n", v) - v);
    }
  }
  return "";
}

}  // namespace

WebhookReceiver::WebhookReceiver(Mode mode) : mode_(mode) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) throw std::runtime_error("webhook receiver: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("webhook receiver: bind");
  }
  // The bind asked for port 0, so the real port is known only from getsockname().
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WebhookReceiver::~WebhookReceiver() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shut down but not closed: this makes a blocked recv() return, and serve() still closes its
    // own descriptor.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The acceptor is joined first because it adds to threads_, which must not change during the
  // loop below.
  acceptor_.join();
  ::close(listenFd_);
  for (auto& t : threads_) t.join();
}

std::string WebhookReceiver::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/hook";
}

std::vector<WebhookReceiver::Request> WebhookReceiver::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool WebhookReceiver::waitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void WebhookReceiver::acceptLoop() {
  while (true) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    // Taken before stopping_ is tested, so a new connection is either refused here or already in
    // conns_ when the destructor goes through it.
    std::lock_guard lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void WebhookReceiver::serve(int fd) {
  std::string buf;
  char chunk[4096];
  auto fill = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (true) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    {
      // Keeps the last header's CRLF, which header() needs to find where that value ends.
      const std::string head = buf.substr(0, end + 2);
      const size_t length = std::strtoul(header(head, "Content-Length").c_str(), nullptr, 10);
      while (buf.size() < end + 4 + length) {
        if (!fill()) goto done;
      }
      Request r;
      const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      r.method = head.substr(0, sp1);
      r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      r.contentType = header(head, "Content-Type");
      r.body = buf.substr(end + 4, length);
      // Bytes past this body belong to the next request on the connection and stay in buf.
      buf.erase(0, end + 4 + length);
      {
        std::unique_lock lock(mu_);
        requests_.push_back(std::move(r));
        cv_.notify_all();
        if (mode_ == Mode::Stall) {
          // The wait releases mu_, so other connections and requests() go on meanwhile.
          cv_.wait(lock, [&] { return stopping_; });
          break;
        }
      }
      const std::string reply = mode_ == Mode::Fail500
                                    ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom"
                                    : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
done:
  // Closing and erasing under one lock keeps the destructor from shutting down a descriptor number
  // that has been reused.
  std::lock_guard lock(mu_);
  ::close(fd);
  std::erase(conns_, fd);
}

}  // namespace wendrel::testing
