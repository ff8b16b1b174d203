/*
 * Plays the server side of the Guacamole handshake, in a mode that selects a normal session or a
 * special case such as an error or a burst. Start binds the socket and launches the accept loop;
 * each connection gets a thread running serve, which reads select, offers its argument list, logs
 * size and connect, then sends a first screen and logs what the client sends. A mutex guards the
 * log, the open sockets and the stop flag, and its condition variable cuts sleeps short. The
 * destructor shuts the sockets to unblock the threads, then joins them.
 */
#include "testing/guacd/fake_guacd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/net.h"
#include "base/unicode.h"

namespace wendrel::testing {

// The order is part of the exchange: connect sends its values by position, so the name at index i
// pairs with element i + 2 of that instruction, after the opcode and version.
const std::vector<std::string> kFakeGuacdArgs = {
    "hostname",
    "port",
    "domain",
    "username",
    "password",
    "width",
    "height",
    "dpi",
    "security",
    "ignore-cert",
    "console",
    "server-layout",
    "enable-drive",
    "resize-method",
    "preconnection-blob",
    "disable-bitmap-caching",
    "disable-offscreen-caching",
    "disable-glyph-caching",
};

namespace {

constexpr std::string_view kVersion = "VERSION_1_5_0";

// Counts characters rather than bytes, because the protocol's length prefixes do: a two-byte é
// counts as 1.
size_t runes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(w));
    ++n;
  }
  return n;
}

// Each element becomes its length, a dot and its text: "size", "0", "800" gives 4.size,1.0,3.800;
// with the semicolon ending the instruction.
std::string encode(const std::vector<std::string>& elems) {
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(runes(elems[i])) + "." + elems[i];
  }
  out.push_back(';');
  return out;
}

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 32 random hex digits with four hyphens, 36 characters in all. The generator is shared by the
// connection threads, hence the lock.
std::string uuid() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(kHex[rng() & 15]);
  }
  return out;
}

// One connection's socket: instructions in, bytes out under a lock (the
// sync ticker writes too).
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // The next instruction; nullopt at the end or on malformed input.
  std::optional<std::vector<std::string>> next() {
    std::vector<std::string> elems;
    while (true) {
      // Length digits up to ".".
      std::string digits;
      while (true) {
        auto c = byte();
        if (!c) return std::nullopt;
        if (*c == '.') break;
        if (*c < '0' || *c > '9') return std::nullopt;
        digits.push_back(*c);
      }
      // At most nine digits keeps stoul in range; a missing length is malformed, while 0 is
      // allowed and gives an empty element.
      if (digits.empty() || digits.size() > 9) return std::nullopt;
      size_t want = std::stoul(digits);
      std::string value;
      while (want > 0) {
        // A whole character, whatever its byte count: the length counts
        // characters.
        auto c = byte();
        if (!c) return std::nullopt;
        value.push_back(*c);
        const auto lead = static_cast<unsigned char>(*c);
        // The lead byte tells how many bytes follow: 0xC3 takes 1 more, 0xE2 takes 2, 0xF0 takes
        // 3. ASCII takes none.
        size_t extra = (lead >= 0xF0 && lead < 0xF8)   ? 3
                       : (lead >= 0xE0 && lead < 0xF0) ? 2
                       : (lead >= 0xC0 && lead < 0xE0) ? 1
                                                       : 0;
        for (size_t i = 0; i < extra; ++i) {
          auto more = byte();
          if (!more) return std::nullopt;
          value.push_back(*more);
        }
        --want;
      }
      elems.push_back(std::move(value));
      auto sep = byte();
      if (!sep) return std::nullopt;
      if (*sep == ';') return elems;
      if (*sep != ',') return std::nullopt;
    }
  }

  // send may take part of the data, so this loops. The lock covers the whole text, so instructions
  // from the two writers do not mix. MSG_NOSIGNAL turns a vanished peer into a false return
  // instead of a SIGPIPE that ends the process.
  bool write(std::string_view bytes) {
    std::lock_guard lock(writeMu_);
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads and drops until the peer goes.
  void drain() {
    while (byte()) {
    }
  }

 private:
  // Refills the buffer once it is used up; a closed connection and a read error both give nullopt.
  // It takes no lock, so one thread alone may read.
  std::optional<char> byte() {
    if (pos_ == buf_.size()) {
      char tmp[4096];
      ssize_t n;
      do {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return std::nullopt;
      buf_.assign(tmp, static_cast<size_t>(n));
      pos_ = 0;
    }
    return buf_[pos_++];
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  std::mutex writeMu_;
};

}  // namespace

struct FakeGuacd::Impl {
  FakeGuacdOptions opts;
  int listenFd = -1;
  std::string addr;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<int> conns;
  std::vector<std::thread> threads;
  std::vector<std::string> log;
  std::FILE* logFile = nullptr;
  int accepted = 0;

  // One lock spans the file and the memory log, so both hold the lines in the same order.
  void logLine(std::string line) {
    std::lock_guard lock(mu);
    if (logFile != nullptr) {
      std::fputs(line.c_str(), logFile);
      std::fputc('\n', logFile);
      std::fflush(logFile);
    }
    log.push_back(std::move(line));
  }

  // Sleeps d unless the fake stops (or done is set) first; false then.
  bool sleep(std::chrono::milliseconds d, const std::atomic<bool>* done = nullptr) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, true when woken to stop, so the negation means the
    // full time passed.
    return !cv.wait_for(lock, d, [&] { return stopping || (done != nullptr && *done); });
  }

  void acceptLoop() {
    while (true) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      // The destructor has already gone through conns by now, so a socket added here would not be
      // shut down and its thread could block the join.
      if (stopping) {
        ::close(fd);
        return;
      }
      ++accepted;
      conns.insert(fd);
      threads.emplace_back([this, fd] {
        serve(fd);
        // Erasing and closing happen under one lock, so the destructor cannot shut down a
        // descriptor number that has been reused.
        std::lock_guard lock(mu);
        conns.erase(fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    Peer peer(fd);
    auto select = peer.next();
    if (!select || select->size() < 2 || (*select)[0] != "select") return;
    const std::string& mode = opts.mode;
    if (mode == "hang") {
      peer.drain();
      return;
    }
    if (mode == "noargs") {
      peer.write("4.args;");
      peer.drain();
      return;
    }
    std::vector<std::string> args{"args", std::string(kVersion)};
    args.insert(args.end(), kFakeGuacdArgs.begin(), kFakeGuacdArgs.end());
    if (!peer.write(encode(args))) return;

    // size, audio, video, image, then connect.
    std::map<std::string, std::string> params;
    while (true) {
      auto ins = peer.next();
      if (!ins) return;
      const std::string& op = (*ins)[0];
      if (op == "size") {
        std::string line = R"({"event":"size","args":[)";
        for (size_t i = 1; i < ins->size(); ++i) {
          if (i > 1) line.push_back(',');
          json::AppendQuoted(line, (*ins)[i]);
        }
        line += "]}";
        logLine(std::move(line));
        continue;
      }
      if (op != "connect") continue;
      // Opcode, version and 18 values make 20 elements; the check also keeps the i + 2 index below
      // in range.
      if (ins->size() != args.size() || (*ins)[1] != kVersion) return;
      std::string line = R"({"event":"connect","version":)";
      json::AppendQuoted(line, (*ins)[1]);
      line += R"(,"params":{)";
      for (size_t i = 0; i < kFakeGuacdArgs.size(); ++i) {
        params[kFakeGuacdArgs[i]] = (*ins)[i + 2];
        if (i > 0) line.push_back(',');
        json::AppendQuoted(line, kFakeGuacdArgs[i]);
        line.push_back(':');
        json::AppendQuoted(line, (*ins)[i + 2]);
      }
      line += "}}";
      logLine(std::move(line));
      break;
    }

    if (mode == "error") {
      peer.write("5.error,7.Aborted,3.519;");
      return;
    }

    std::string width = params["width"];
    std::string height = params["height"];
    auto numeric = [](const std::string& s) {
      return !s.empty() && s.size() < 6 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    // Both fall back together: 800 with an empty height becomes 1024 by 768. numeric accepts one
    // to five digits.
    if (!numeric(width) || !numeric(height)) {
      width = "1024";
      height = "768";
    }
    if (!peer.write("3.nop;")) return;
    std::string hello = encode({"ready", "$" + uuid()});
    hello += encode({"size", "0", width, height});
    hello += encode({"rect", "0", "0", "0", width, height});
    hello += encode({"cfill", "14", "0", "255", "0", "0", "255"});
    hello += encode({"sync", std::to_string(nowMillis())});
    if (!peer.write(hello)) return;

    if (mode == "burst") {
      // 175 blobs of 6000 characters are 1,050,000 characters of payload, with a sync after every
      // 25th, so 7 in the loop.
      std::string blob(6000, 'A');
      std::string out = encode({"img", "1", "14", "0", "image/png", "0", "0"});
      for (int i = 0; i < 175; ++i) {
        out += encode({"blob", "1", blob});
        if (i % 25 == 24) out += encode({"sync", std::to_string(nowMillis())});
      }
      out += encode({"end", "1"});
      out += encode({"sync", std::to_string(nowMillis())});
      for (size_t at = 0; at < out.size(); at += 16384) {
        if (!peer.write(std::string_view(out).substr(at, 16384))) return;
      }
      return;
    }
    if (mode == "split") {
      // é is the bytes C3 A9; the pause puts them in separate sends, so a reader may get half a
      // character.
      if (!peer.write("4.name,1.\xC3")) return;
      if (!sleep(std::chrono::milliseconds(200))) return;
      if (!peer.write("\xA9;")) return;
    }

    // The ticker keeps the browser's tunnel alive while the reader logs.
    std::atomic<bool> done = false;
    std::thread ticker([&] {
      // sleep gives true after a full second, so a sync goes out about once a second until done is
      // set, the fake stops or a write fails.
      while (!done && sleep(std::chrono::seconds(1), &done)) {
        if (done || !peer.write(encode({"sync", std::to_string(nowMillis())}))) return;
      }
    });
    while (true) {
      auto ins = peer.next();
      if (!ins) break;
      std::string line = R"({"event":"in","opcode":)";
      json::AppendQuoted(line, (*ins)[0]);
      line += R"(,"args":[)";
      for (size_t i = 1; i < ins->size(); ++i) {
        if (i > 1) line.push_back(',');
        json::AppendQuoted(line, (*ins)[i]);
      }
      line += "]}";
      logLine(std::move(line));
      if ((*ins)[0] == "disconnect") break;
    }
    done = true;
    {
      // done is set without mu; taking it before notifying means the ticker is either already
      // waiting or has yet to check done.
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    ::shutdown(fd, SHUT_RDWR);
    // The ticker uses peer and done from this stack frame, so it must end before serve returns.
    // The shutdown above frees it if it is blocked in a send.
    ticker.join();
  }
};

FakeGuacd::FakeGuacd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FakeGuacd>> FakeGuacd::Start(std::string_view addr, FakeGuacdOptions opts) {
  static const std::set<std::string> kModes{"ready", "error", "noargs", "hang", "burst", "split"};
  if (!kModes.contains(opts.mode)) return Fail("fake-guacd: unknown mode " + opts.mode);
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric host and port only, so no name lookup takes place; localhost as a name is refused.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  if (int rc = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return Fail("fake-guacd: address " + std::string(addr) + ": " + ::gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    std::string why = std::strerror(errno);
    ::freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    return Fail("fake-guacd: listen " + std::string(addr) + ": " + why);
  }
  ::freeaddrinfo(res);
  // Asks the kernel for the bound address, since port 0 in the request means it picked one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, ip, sizeof ip);
    port = ntohs(s6->sin6_port);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, ip, sizeof ip);
    port = ntohs(s4->sin_port);
  }

  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->listenFd = fd;
  impl->addr = JoinHostPort(ip, std::to_string(port));
  if (!impl->opts.logPath.empty()) {
    impl->logFile = std::fopen(impl->opts.logPath.c_str(), "a");
    if (impl->logFile == nullptr) {
      ::close(fd);
      return Fail("fake-guacd: open log " + impl->opts.logPath + ": " + std::strerror(errno));
    }
  }
  // The loop keeps a plain pointer to Impl, which stays put on the heap when the unique_ptr moves
  // into the FakeGuacd.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<FakeGuacd>(new FakeGuacd(std::move(impl)));
}

FakeGuacd::~FakeGuacd() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    s.cv.notify_all();
    for (int fd : s.conns) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(s.listenFd, SHUT_RDWR);
  // Joined before the threads are collected, so none can be added afterwards. The listener is
  // closed after that, so accept4 cannot run on a reused number.
  s.acceptor.join();
  ::close(s.listenFd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    threads.swap(s.threads);
  }
  // Joined without mu, because each connection thread needs it to finish. The log file closes
  // last, when no thread can write to it.
  for (auto& t : threads) t.join();
  if (s.logFile != nullptr) std::fclose(s.logFile);
}

std::string FakeGuacd::Addr() const { return impl_->addr; }

std::vector<std::string> FakeGuacd::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

int FakeGuacd::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int FakeGuacd::Open() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

}  // namespace wendrel::testing
