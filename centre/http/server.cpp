// The one file that instantiates Beast and Asio: the listener, TLS, request
// parsing and reply framing. Everything above it sees http.h only.
#include "centre/http/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace wendrel::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

// A body the handler left unread is read and dropped up to this much so the
// connection can carry the next request; beyond it the connection closes.
constexpr size_t kMaxDrain = 256 * 1024;
// Replies up to this size go out with a Content-Length; larger ones are
// chunked as they are written.
constexpr size_t kReplyBuffer = 32 * 1024;
// How long a connection closing after a refused or unread body keeps
// taking (and dropping) what the client still sends, so the client reads
// the reply instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(1000);
// How long a closing TLS connection waits for the peer's close_notify.
constexpr auto kCloseNotifyWait = std::chrono::milliseconds(250);

// ---- watchdog ----

// Drops whatever the peer has sent and not been read, without blocking, so
// that closing the descriptor sends a FIN rather than a reset.
void dropPending(int fd) {
  char scratch[4096];
  for (int i = 0; i < 64; ++i) {
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) return;
  }
}

// Closes sockets whose deadline has passed. Asio's blocking reads ignore
// SO_RCVTIMEO, so the header deadline is enforced from outside: shutting a
// socket down wakes the thread blocked on it, which then sees an error and
// closes the socket itself (closing the descriptor here could race with its
// reuse). Descriptors handed over with closeAt belong to the watchdog alone,
// and it closes them itself.
class Watchdog {
 public:
  struct Entry {
    int fd = -1;
    bool armed = false;
    bool fired = false;
    bool owned = false;  // handed over by closeAt: closed and freed here
    Clock::time_point at;
  };

  Watchdog() : thread_([this](std::stop_token st) { run(st); }) {}
  ~Watchdog() {
    thread_.request_stop();
    thread_.join();
    for (auto& [at, e] : set_) {
      if (!e->owned) continue;
      ::close(e->fd);
      delete e;
    }
  }

  void arm(Entry& e, Clock::time_point at) {
    std::lock_guard lock(mu_);
    if (e.armed) set_.erase({e.at, &e});
    e.at = at;
    e.armed = true;
    e.fired = false;
    set_.insert({at, &e});
    // The thread sleeps until the earliest deadline; only a new earliest
    // one needs to wake it.
    if (set_.begin()->second == &e) cv_.notify_all();
  }

  // Stops watching e; true when its deadline had already passed and its
  // socket was shut down.
  bool disarm(Entry& e) {
    std::lock_guard lock(mu_);
    if (e.armed) set_.erase({e.at, &e});
    e.armed = false;
    return e.fired;
  }

  // Takes fd over: at `at` whatever the peer sent meanwhile is dropped and
  // the descriptor closed. For a reply already written and half-closed, this
  // gives the peer time to read it before the close, with no thread waiting.
  void closeAt(int fd, Clock::time_point at) {
    auto* e = new Entry{.fd = fd, .owned = true};
    arm(*e, at);
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (set_.empty()) {
        cv_.wait(lock, st, [&] { return !set_.empty(); });
        continue;
      }
      auto first = set_.begin()->first;
      if (Clock::now() < first) {
        cv_.wait_until(lock, st, first,
                       [&] { return set_.empty() || set_.begin()->first != first; });
        continue;
      }
      auto now = Clock::now();
      while (!set_.empty() && set_.begin()->first <= now) {
        Entry* e = set_.begin()->second;
        set_.erase(set_.begin());
        e->armed = false;
        e->fired = true;
        if (e->owned) {
          dropPending(e->fd);
          ::close(e->fd);
          delete e;
        } else {
          ::shutdown(e->fd, SHUT_RDWR);
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::pair<Clock::time_point, Entry*>> set_;
  std::jthread thread_;  // last: stops before the members it uses go
};

// ---- transports ----

// The byte stream of one connection, plain or TLS, behind one interface so
// Beast's parser is instantiated once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual size_t readSome(asio::mutable_buffer b, error_code& ec) = 0;
  virtual void writeAll(const std::vector<asio::const_buffer>& bufs, error_code& ec) = 0;
  virtual tcp::socket& socket() = 0;
  virtual bool tls() const = 0;
  // Sends TLS close_notify (and waits for the peer's); nothing on plain TCP.
  virtual void closeNotify(error_code&) {}
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) {}
  size_t readSome(asio::mutable_buffer b, error_code& ec) override { return s_.read_some(b, ec); }
  void writeAll(const std::vector<asio::const_buffer>& bufs, error_code& ec) override {
    asio::write(s_, bufs, ec);
  }
  tcp::socket& socket() override { return s_; }
  bool tls() const override { return false; }

 private:
  tcp::socket s_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  size_t readSome(asio::mutable_buffer b, error_code& ec) override { return s_.read_some(b, ec); }
  void writeAll(const std::vector<asio::const_buffer>& bufs, error_code& ec) override {
    asio::write(s_, bufs, ec);
  }
  tcp::socket& socket() override { return s_.next_layer(); }
  bool tls() const override { return true; }
  void handshake(error_code& ec) { s_.handshake(asio::ssl::stream_base::server, ec); }
  void closeNotify(error_code& ec) override { s_.shutdown(ec); }

 private:
  asio::ssl::stream<tcp::socket> s_;
};

// The SyncReadStream Beast's parser reads through.
struct SyncStream {
  Transport* t;

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return t->readSome(b, ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

bool isEOF(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header fields as they go on the wire: names that are not tokens are
// dropped and line breaks in values become blanks, so no handler can split
// a reply.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return;
  out.append(name);
  out.append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  out.append("\r\n");
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out.append("status code ");
    out.append(std::to_string(status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

// A whole reply to a request the server ends itself, closing afterwards;
// extraHead holds complete header lines.
std::string closingReply(int status, std::string_view body, std::string_view extraHead = {}) {
  std::string out;
  appendStatusLine(out, status);
  appendField(out, "Content-Type", "text/plain; charset=utf-8");
  appendField(out, "Content-Length", std::to_string(body.size()));
  appendField(out, "Connection", "close");
  out.append(extraHead);
  out.append("\r\n");
  out.append(body);
  return out;
}

// The reply to a connection beyond the bound.
constexpr std::string_view kBusyBody = "server busy";
constexpr std::string_view kBusyHead = "Retry-After: 1\r\n";
// TLS connections beyond the bound need a thread for their handshake; at
// most this many run at once, and any further one is closed unanswered.
constexpr size_t kMaxRefusing = 64;

std::optional<int64_t> parseLength(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// Shared with taken-over streams, which may outlive the server.
struct Shared {
  asio::io_context ioc;
  std::optional<asio::ssl::context> ssl;
  GetCertificateFunc getCertificate;
  std::function<void(std::string_view)> errorLog;

  void logError(std::string_view msg) const {
    if (errorLog) errorLog(msg);
  }
};

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

int certCallback(SSL* ssl, void* arg) {
  auto* shared = static_cast<Shared*>(arg);
  Result<KeyPair> pair = Fail("no certificate");
  try {
    pair = shared->getCertificate();
  } catch (const std::exception& e) {
    pair = Fail(e.what());
  } catch (...) {
    pair = Fail("unknown exception");
  }
  if (!pair) {
    shared->logError("http: TLS certificate: " + pair.error().message());
    return 0;
  }
  if (!pair->certificate || !pair->key) {
    shared->logError("http: TLS certificate: empty key pair");
    return 0;
  }
  if (SSL_use_certificate(ssl, pair->certificate.get()) != 1 ||
      SSL_use_PrivateKey(ssl, pair->key.get()) != 1) {
    shared->logError("http: TLS certificate: " + sslErrors());
    return 0;
  }
  if (!pair->chain.empty()) {
    STACK_OF(X509)* sk = sk_X509_new_null();
    if (!sk) return 0;
    for (const auto& c : pair->chain) sk_X509_push(sk, c.get());
    int ok = SSL_set1_chain(ssl, sk);
    sk_X509_free(sk);
    if (ok != 1) return 0;
  }
  return 1;
}

// Only HTTP/1.1 is spoken over TLS; a client offering something else gets
// no ALPN answer and falls back to it.
int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kProtos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A connection handed over to a handler.
class TakenStream final : public Stream {
 public:
  TakenStream(std::shared_ptr<Shared> shared, std::unique_ptr<Transport> tr, std::string pending)
      : shared_(std::move(shared)),
        tr_(std::move(tr)),
        fd_(tr_->socket().native_handle()),
        pending_(std::move(pending)) {}
  ~TakenStream() override {
    close();
    tr_.reset();  // before shared_, whose io_context the socket belongs to
  }

  Result<size_t> read(std::span<char> buf) override {
    if (pos_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pos_);
      std::memcpy(buf.data(), pending_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (buf.empty()) return 0;
    error_code ec;
    size_t n = tr_->tls() ? readTLS(buf, ec) : tr_->readSome(asio::buffer(buf.data(), buf.size()), ec);
    if (isEOF(ec)) return 0;
    if (ec) {
      if (closed_) return 0;
      return Fail("read: " + ec.message());
    }
    return n;
  }

  Status write(std::string_view bytes) override {
    error_code ec;
    if (tr_->tls()) {
      std::lock_guard lock(tlsMu_);
      tr_->writeAll({asio::buffer(bytes.data(), bytes.size())}, ec);
    } else {
      tr_->writeAll({asio::buffer(bytes.data(), bytes.size())}, ec);
    }
    if (ec) return Fail("write: " + ec.message());
    return Ok();
  }

  void close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  bool tls() const override { return tr_->tls(); }

 private:
  // One TLS session cannot run a read and a write at once, and a blocking
  // read would hold it for as long as the peer stays silent. So a read
  // tries without blocking under the session's lock and, when nothing has
  // arrived, waits for the socket outside it, leaving the session to
  // writers meanwhile. The try comes first: the session may already hold
  // bytes the socket will not signal again.
  size_t readTLS(std::span<char> buf, error_code& ec) {
    auto& sock = tr_->socket();
    while (true) {
      size_t n = 0;
      {
        std::lock_guard lock(tlsMu_);
        error_code ignored;
        sock.non_blocking(true, ignored);
        n = tr_->readSome(asio::buffer(buf.data(), buf.size()), ec);
        sock.non_blocking(false, ignored);
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (closed_) {
        ec = asio::error::eof;
        return 0;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
    }
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Transport> tr_;
  int fd_;
  std::string pending_;
  size_t pos_ = 0;
  std::atomic<bool> closed_ = false;
  std::mutex tlsMu_;  // the TLS session, between a reader and a writer
};

// ---- server state ----

class Conn;

// Everything the server and its connections share; the server's Impl.
struct ServerCore {
  Handler handler;
  ServerOptions opts;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  tcp::acceptor acceptor{shared->ioc};
  Watchdog dog;

  mutable std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;    // connection threads alive
  size_t refusing = 0;  // of those, the ones only refusing a TLS connection
  bool closed = false;
  bool serving = false;
  std::set<Conn*> conns;  // connections the server owns, for Close
  std::string addr;
  uint16_t port = 0;

  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {
    shared->errorLog = opts.errorLog;
  }

  Status setUpTLS();
  void serveConn(tcp::socket s, Clock::time_point acceptedAt, bool refuse);
  // Answers a plain connection beyond the bound from the accepting thread.
  void refusePlain(tcp::socket s);
  bool registerConn(Conn* c);
  void unregisterConn(Conn* c);
};

// One connection, served on its own thread.
class Conn {
 public:
  Conn(ServerCore& srv, std::unique_ptr<Transport> tr, std::string remote)
      : srv_(srv), tr_(std::move(tr)), remote_(std::move(remote)) {
    dog_.fd = tr_->socket().native_handle();
  }
  // Whichever way the connection ended (an exception included), the server
  // must not hold it once it is gone: Close would touch freed memory.
  ~Conn() {
    srv_.dog.disarm(dog_);
    srv_.unregisterConn(this);
  }

  int fd() const { return dog_.fd; }
  // Serves requests until the connection ends; refuse: the connection is
  // beyond the bound, and only gets the busy reply (after the handshake).
  void run(Clock::time_point acceptedAt, bool refuse);

  // Used by the request's body source and the reply writer.
  Result<size_t> readBody(std::span<char> buf);
  Status send(const std::vector<asio::const_buffer>& bufs);
  Result<std::unique_ptr<Stream>> takeover(std::string_view head);
  // Decides what happens to a body the handler left unread, before the
  // reply's head goes out: drop a small rest, else close after the reply.
  void settleBody();

  struct Exchange {
    bhttp::request_parser<bhttp::buffer_body>* parser = nullptr;
    Request* request = nullptr;
    unsigned version = 11;
    bool head = false;
    bool keepAlive = true;
    bool expectContinue = false;
    bool continueSent = false;
    bool headSent = false;  // the reply's head is on the wire
    bool bodyBroken = false;
    bool closeAfter = false;
    bool linger = false;  // unread input may follow: half-close and drain
  };
  Exchange ex;
  bool takenOver = false;

 private:
  bool serveOne();
  void replyAndClose(int status, std::string_view body, std::string_view extraHead = {});
  void closeDown();

  ServerCore& srv_;
  std::unique_ptr<Transport> tr_;
  std::string remote_;
  beast::flat_buffer buf_;
  Watchdog::Entry dog_;
  bool peerClosed_ = false;
};

class ConnBody final : public BodySource {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}
  Result<size_t> read(std::span<char> buf) override { return c_.readBody(buf); }

 private:
  Conn& c_;
};

class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(Conn& c) : c_(c) {}

  Headers& header() override { return live_; }

  void writeHeader(int status) override {
    if (status < 100 || status > 999) {
      throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    }
    if (status_ != 0 || c_.takenOver) return;
    if (status >= 100 && status <= 199 && status != 101) {
      // Informational: goes out at once and leaves the final status open.
      if (c_.ex.headSent) return;
      std::string head;
      appendStatusLine(head, status);
      for (const auto& [k, v] : live_.fields()) appendField(head, k, v);
      head.append("\r\n");
      if (!c_.send({asio::buffer(head)})) c_.ex.closeAfter = true;
      return;
    }
    status_ = status;
    sent_ = live_;
    if (auto v = sent_.find("Content-Length")) {
      if (auto n = parseLength(*v)) declared_ = *n;
    }
  }

  Status write(std::string_view bytes) override {
    if (c_.takenOver) return Fail("http: connection has been taken over");
    if (failed_) return Fail("http: connection lost");
    if (status_ == 0) writeHeader(200);
    if (!StatusAllowsBody(status_)) {
      return Fail("http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + bytes.size() > static_cast<uint64_t>(declared_)) {
      return Fail("http: wrote more than the declared Content-Length");
    }
    written_ += bytes.size();
    if (c_.ex.head) return Ok();
    buf_.append(bytes);
    if (buf_.size() >= kReplyBuffer) {
      flush(false);
      if (failed_) return Fail("http: connection lost");
    }
    return Ok();
  }

  bool statusWritten() const override { return status_ != 0; }

  Result<std::unique_ptr<Stream>> takeover() override {
    if (c_.takenOver) return Fail("http: connection already taken over");
    if (c_.ex.headSent) return Fail("http: takeover after part of the reply was sent");
    std::string head;
    if (status_ != 0) {
      appendStatusLine(head, status_);
      for (const auto& [k, v] : sent_.fields()) appendField(head, k, v);
      head.append("\r\n");
      head.append(buf_);
      buf_.clear();
    }
    return c_.takeover(head);
  }

  // Completes the reply once the handler has returned.
  void finish() {
    if (c_.takenOver) return;
    if (status_ == 0) writeHeader(200);
    flush(true);
    if (failed_) return;
    if (chunked_) {
      if (!c_.send({asio::buffer("0\r\n\r\n", 5)})) failed_ = true;
    }
    // A body shorter than it declared leaves the client waiting for the
    // rest: only closing tells it the reply ended.
    if (declared_ >= 0 && !c_.ex.head && StatusAllowsBody(status_) &&
        written_ < static_cast<uint64_t>(declared_)) {
      c_.ex.closeAfter = true;
    }
    if (failed_) c_.ex.closeAfter = true;
  }

 private:
  void flush(bool final) {
    if (failed_) return;
    std::string head;
    if (!c_.ex.headSent) {
      head = composeHead(final);
      c_.ex.headSent = true;
    }
    std::vector<asio::const_buffer> out;
    if (!head.empty()) out.push_back(asio::buffer(head));
    std::string chunkHead;
    if (!buf_.empty()) {
      if (chunked_) {
        char hex[32];
        auto [p, ec] = std::to_chars(hex, hex + sizeof hex, buf_.size(), 16);
        (void)ec;
        chunkHead.assign(hex, p);
        chunkHead.append("\r\n");
        out.push_back(asio::buffer(chunkHead));
        out.push_back(asio::buffer(buf_));
        out.push_back(asio::buffer("\r\n", 2));
      } else {
        out.push_back(asio::buffer(buf_));
      }
    }
    if (!out.empty() && !c_.send(out)) {
      failed_ = true;
      c_.ex.closeAfter = true;
    }
    buf_.clear();
  }

  std::string composeHead(bool final) {
    c_.settleBody();
    Conn::Exchange& ex = c_.ex;
    bool bodyAllowed = StatusAllowsBody(status_);
    std::optional<int64_t> length;
    if (bodyAllowed) {
      if (declared_ >= 0) {
        length = declared_;
      } else if (final) {
        if (!ex.head) {
          length = static_cast<int64_t>(buf_.size());
        } else if (written_ > 0) {
          length = static_cast<int64_t>(written_);
        }
      } else if (ex.version >= 11) {
        chunked_ = true;
      } else {
        ex.closeAfter = true;  // HTTP/1.0: the close ends the body
      }
    }
    if (auto v = sent_.find("Connection"); v && EqualFold(*v, "close")) ex.closeAfter = true;
    if (!ex.keepAlive) ex.closeAfter = true;

    std::string head;
    head.reserve(256);
    appendStatusLine(head, status_);
    for (const auto& [k, v] : sent_.fields()) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          EqualFold(k, "Connection")) {
        continue;
      }
      appendField(head, k, v);
    }
    if (!sent_.has("Date")) appendField(head, "Date", httpDate());
    if (length) appendField(head, "Content-Length", std::to_string(*length));
    if (chunked_) appendField(head, "Transfer-Encoding", "chunked");
    if (ex.closeAfter) {
      appendField(head, "Connection", "close");
    } else if (ex.version < 11) {
      appendField(head, "Connection", "keep-alive");
    }
    head.append("\r\n");
    return head;
  }

  Conn& c_;
  Headers live_;
  Headers sent_;
  int status_ = 0;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  std::string buf_;
  bool chunked_ = false;
  bool failed_ = false;
};

void Conn::run(Clock::time_point acceptedAt, bool refuse) {
  if (!srv_.registerConn(this)) return;
  srv_.dog.arm(dog_, acceptedAt + srv_.opts.headerTimeout);
  if (auto* tls = dynamic_cast<TlsTransport*>(tr_.get())) {
    error_code ec;
    tls->handshake(ec);
    bool late = srv_.dog.disarm(dog_);
    if (ec || late) {
      if (ec && !isEOF(ec)) {
        srv_.shared->logError("http: TLS handshake error from " + remote_ + ": " + ec.message());
      }
      peerClosed_ = true;
      closeDown();
      return;
    }
    srv_.dog.arm(dog_, acceptedAt + srv_.opts.headerTimeout);
  }
  if (refuse) {
    srv_.dog.disarm(dog_);
    replyAndClose(503, kBusyBody, kBusyHead);
    closeDown();
    return;
  }
  bool first = true;
  while (true) {
    if (!first) {
      if (buf_.size() == 0) {
        // Idle between requests: the next one must start within the header
        // time-out too, or a silent client would hold its thread for good.
        srv_.dog.arm(dog_, Clock::now() + srv_.opts.headerTimeout);
        error_code ec;
        size_t n = tr_->readSome(buf_.prepare(4096), ec);
        bool late = srv_.dog.disarm(dog_);
        if (ec || n == 0 || late) {
          peerClosed_ = true;
          break;
        }
        buf_.commit(n);
      }
      srv_.dog.arm(dog_, Clock::now() + srv_.opts.headerTimeout);
    }
    first = false;
    bool keep = serveOne();
    if (takenOver) return;
    if (!keep) break;
  }
  closeDown();
}

bool Conn::serveOne() {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(srv_.opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(boost::none);

  error_code ec;
  SyncStream ss{tr_.get()};
  bool fieldTooLarge = false;
  try {
    bhttp::read_header(ss, buf_, parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps no single field of 64 KiB or more, whatever the head's
    // limit; such a head is refused like an oversized one.
    fieldTooLarge = true;
  }
  if (srv_.dog.disarm(dog_)) {
    peerClosed_ = true;  // the deadline passed: drop the connection silently
    return false;
  }
  ex = Exchange{};
  // The parser and the request live in this frame only.
  struct Forget {
    Exchange& ex;
    ~Forget() {
      ex.parser = nullptr;
      ex.request = nullptr;
    }
  } forget{ex};
  if (ec || fieldTooLarge) {
    static const auto& httpCategory = bhttp::make_error_code(bhttp::error::bad_target).category();
    if (fieldTooLarge || ec == bhttp::error::header_limit) {
      replyAndClose(431, "431 Request Header Fields Too Large");
    } else if (ec.category() == httpCategory && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message) {
      replyAndClose(400, "400 Bad Request");
    } else {
      peerClosed_ = true;
    }
    return false;
  }

  auto& head = parser.get();
  ex.parser = &parser;
  ex.version = head.version();
  if (ex.version < 10 || ex.version > 19) {
    replyAndClose(505, "505 HTTP Version Not Supported");
    return false;
  }
  ex.keepAlive = parser.keep_alive();
  ex.head = head.method_string() == "HEAD";

  Headers headers;
  for (const auto& f : head) headers.add(std::string(f.name_string()), std::string(f.value()));
  int64_t length = 0;
  if (parser.chunked()) {
    length = -1;
  } else if (auto cl = parser.content_length()) {
    length =
        static_cast<int64_t>(std::min<std::uint64_t>(*cl, static_cast<std::uint64_t>(INT64_MAX)));
  }

  if (auto expect = headers.find("Expect")) {
    if (!EqualFold(*expect, "100-continue")) {
      replyAndClose(417, "417 Expectation Failed");
      return false;
    }
    ex.expectContinue = ex.version >= 11 && !parser.is_done();
  }

  std::string target(head.target());
  std::string method(head.method_string());
  if (target == "*") {
    if (method == "OPTIONS") {
      ConnWriter w(*this);
      w.header().set("Content-Length", "0");
      w.finish();
      return !ex.closeAfter;
    }
    replyAndClose(400, "400 Bad Request");
    return false;
  }

  auto req = Request::Make(std::move(method), std::move(target), std::move(headers), length,
                           std::make_unique<ConnBody>(*this));
  if (!req) {
    replyAndClose(400, "400 Bad Request");
    return false;
  }
  req->setRemoteAddr(remote_);
  req->setTLS(tr_->tls());
  ex.request = &*req;

  ConnWriter w(*this);
  bool threw = false;
  try {
    srv_.handler(w, *req);
  } catch (const std::exception& e) {
    threw = true;
    srv_.shared->logError("http: panic serving " + remote_ + ": " + e.what());
  } catch (...) {
    threw = true;
    srv_.shared->logError("http: panic serving " + remote_ + ": unknown exception");
  }
  if (takenOver) return false;
  if (threw) {
    // Whatever went out may be half a reply; only closing ends it.
    ex.linger = !parser.is_done();
    return false;
  }
  w.finish();
  return !ex.closeAfter;
}

Result<size_t> Conn::readBody(std::span<char> out) {
  if (takenOver) return Fail("http: connection has been taken over");
  if (!ex.parser || ex.parser->is_done()) return 0;
  if (ex.bodyBroken) return Fail("http: read request body: connection lost");
  if (ex.expectContinue && !ex.continueSent) {
    ex.continueSent = true;
    if (!ex.headSent && !send({asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25)})) {
      ex.bodyBroken = true;
      ex.closeAfter = true;
      return Fail("http: read request body: connection lost");
    }
  }
  if (out.empty()) return 0;
  SyncStream ss{tr_.get()};
  while (true) {
    auto& body = ex.parser->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    error_code ec;
    bool fieldTooLarge = false;
    // Each read may wait for the body's next byte at most this long; one
    // that arrives starts the wait afresh, so a slow upload is never cut.
    srv_.dog.arm(dog_, Clock::now() + srv_.opts.bodyProgressTimeout);
    try {
      bhttp::read_some(ss, buf_, *ex.parser, ec);
    } catch (const std::length_error&) {
      fieldTooLarge = true;  // a trailer field Beast cannot keep
    }
    bool stalled = srv_.dog.disarm(dog_);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = out.size() - ex.parser->get().body().size;
    ex.parser->get().body().data = nullptr;
    if (stalled) {
      // The socket is shut down: no reply can reach a client that stopped
      // sending, and the handler's answer goes nowhere.
      ex.bodyBroken = true;
      ex.closeAfter = true;
      peerClosed_ = true;
      srv_.shared->logError("http: request body from " + remote_ + " stalled for " +
                            std::to_string(srv_.opts.bodyProgressTimeout.count()) +
                            "ms; connection closed");
      return Fail("http: read request body: no data within the time-out");
    }
    if (fieldTooLarge) {
      ex.bodyBroken = true;
      ex.closeAfter = true;
      ex.linger = true;
      return Fail("http: read request body: trailer field too large");
    }
    if (ec) {
      ex.bodyBroken = true;
      ex.closeAfter = true;
      if (ec == bhttp::error::partial_message || isEOF(ec)) {
        return Fail("http: read request body: unexpected EOF");
      }
      return Fail("http: read request body: " + ec.message());
    }
    if (n > 0 || ex.parser->is_done()) return n;
  }
}

void Conn::settleBody() {
  if (!ex.parser || ex.parser->is_done()) return;
  if (ex.bodyBroken) {
    ex.closeAfter = true;
    return;
  }
  if ((ex.request && ex.request->bodyTooLarge()) || (ex.expectContinue && !ex.continueSent)) {
    // Refused, or never asked for: the rest is not read, and whatever the
    // client still sends is dropped while the connection closes.
    ex.closeAfter = true;
    ex.linger = true;
    return;
  }
  ex.continueSent = true;  // reading on must not invite the body now
  char scratch[16 * 1024];
  size_t total = 0;
  while (total <= kMaxDrain) {
    auto n = readBody(std::span<char>(scratch, sizeof scratch));
    if (!n) return;  // broken: closeAfter is set
    if (*n == 0) return;
    total += *n;
  }
  ex.closeAfter = true;
  ex.linger = true;
}

Status Conn::send(const std::vector<asio::const_buffer>& bufs) {
  error_code ec;
  tr_->writeAll(bufs, ec);
  if (ec) return Fail("http: write: " + ec.message());
  return Ok();
}

Result<std::unique_ptr<Stream>> Conn::takeover(std::string_view head) {
  if (!head.empty()) {
    if (auto s = send({asio::buffer(head.data(), head.size())}); !s) return Fail(s.error());
  }
  srv_.dog.disarm(dog_);
  srv_.unregisterConn(this);
  takenOver = true;
  auto data = buf_.data();
  std::string pending(static_cast<const char*>(data.data()), data.size());
  buf_.consume(buf_.size());
  return std::unique_ptr<Stream>(
      std::make_unique<TakenStream>(srv_.shared, std::move(tr_), std::move(pending)));
}

void Conn::replyAndClose(int status, std::string_view body, std::string_view extraHead) {
  std::string out = closingReply(status, body, extraHead);
  (void)send({asio::buffer(out)});
  ex.linger = true;
}

void Conn::closeDown() {
  if (!tr_) return;
  srv_.dog.disarm(dog_);
  error_code ec;
  if (!peerClosed_ && (ex.linger || tr_->tls())) {
    if (tr_->tls() && !ex.linger) {
      // A clean TLS end; with a body still arriving the peer would answer
      // late or never, and the FIN below ends a framed reply just as well.
      srv_.dog.arm(dog_, Clock::now() + kCloseNotifyWait);
      tr_->closeNotify(ec);
    }
    srv_.dog.arm(dog_, Clock::now() + kLinger);
    tr_->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ex.linger) {
      char scratch[16 * 1024];
      while (true) {
        tr_->socket().read_some(asio::buffer(scratch), ec);
        if (ec) break;
      }
    }
    srv_.dog.disarm(dog_);
  }
  srv_.unregisterConn(this);
  tr_.reset();
}

// ---- ServerCore ----

bool ServerCore::registerConn(Conn* c) {
  std::lock_guard lock(mu);
  if (closed) return false;
  conns.insert(c);
  return true;
}

void ServerCore::unregisterConn(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
}

void ServerCore::refusePlain(tcp::socket s) {
  // Nothing here may block the accepting thread: the request (if it came
  // already) is dropped unread, the reply fits any fresh socket's buffer,
  // and the close waits on the watchdog, so that the client reads the reply
  // instead of a reset.
  int fd = s.release();
  dropPending(fd);
  static const std::string reply = closingReply(503, kBusyBody, kBusyHead);
  (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  dog.closeAt(fd, Clock::now() + kLinger);
}

void ServerCore::serveConn(tcp::socket s, Clock::time_point acceptedAt, bool refuse) {
  error_code ec;
  auto peer = s.remote_endpoint(ec);
  std::string remote = ec ? std::string() : formatEndpoint(peer);
  std::unique_ptr<Transport> tr;
  if (shared->ssl) {
    tr = std::make_unique<TlsTransport>(std::move(s), *shared->ssl);
  } else {
    tr = std::make_unique<PlainTransport>(std::move(s));
  }
  auto c = std::make_unique<Conn>(*this, std::move(tr), std::move(remote));
  c->run(acceptedAt, refuse);
}

Status ServerCore::setUpTLS() {
  if (!opts.tls) return Ok();
  try {
    shared->ssl.emplace(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Fail(std::string("http: TLS context: ") + e.what());
  }
  SSL_CTX* ctx = shared->ssl->native_handle();
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Fail("http: TLS context: " + sslErrors());
  }
  SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, nullptr);
  if (opts.tls->getCertificate) {
    shared->getCertificate = opts.tls->getCertificate;
    SSL_CTX_set_cert_cb(ctx, certCallback, shared.get());
  }
  if (opts.tls->configureContext) {
    if (auto s = opts.tls->configureContext(ctx); !s) {
      return Fail(s.error().Wrap("http: TLS context"));
    }
  }
  return Ok();
}

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

// ---- Server ----

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  error_code ec;
  impl_->acceptor.close(ec);
}

Status Server::Listen(std::string_view addr) {
  auto fail = [&](std::string_view op, const std::string& why) {
    return Fail("listen tcp " + std::string(addr) + ": " + std::string(op) + ": " + why);
  };
  std::string_view host;
  std::string_view portText;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail("address", "missing port or bracket");
    }
    host = addr.substr(1, close - 1);
    portText = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("address", "missing port in address");
    host = addr.substr(0, colon);
    portText = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("address", "too many colons");
  }
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || p != portText.data() + portText.size() || port > 65535) {
    return fail("address", "invalid port");
  }

  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return Fail("http: Server closed", ErrorKind::Cancelled);
  if (impl_->acceptor.is_open()) return Fail("http: already listening");
  if (auto s = impl_->setUpTLS(); !s) return s;

  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(impl_->shared->ioc);
      auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
      if (ec) return fail("lookup", ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  std::string lastError = "no address";
  for (const auto& ep : candidates) {
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = "socket: " + ec.message();
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      lastError = "bind: " + ec.message();
      acc.close();
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastError = "listen: " + ec.message();
      acc.close();
      continue;
    }
    auto local = acc.local_endpoint(ec);
    impl_->port = local.port();
    impl_->addr = formatEndpoint(local);
    return Ok();
  }
  return Fail("listen tcp " + std::string(addr) + ": " + lastError);
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status Server::Serve() {
  Impl& s = *impl_;
  auto closedError = [] { return Fail("http: Server closed", ErrorKind::Cancelled); };
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return closedError();
    if (!s.acceptor.is_open()) return Fail("http: Serve called before Listen");
    if (s.serving) return Fail("http: already serving");
    s.serving = true;
  }
  struct Done {
    Impl& s;
    ~Done() {
      std::lock_guard lock(s.mu);
      s.serving = false;
      s.cv.notify_all();
    }
  } done{s};

  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    tcp::socket sock(s.shared->ioc);
    error_code ec;
    s.acceptor.accept(sock, ec);
    auto acceptedAt = Clock::now();
    if (ec) {
      {
        std::lock_guard lock(s.mu);
        if (s.closed) return closedError();
      }
      // Running out of descriptors or memory passes; wait and try again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted || ec.value() == ENFILE) {
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Fail("http: accept: " + ec.message());
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    // Beyond the bound the listener keeps accepting: a connection it left
    // in the backlog would wait unanswered, and a full backlog takes the
    // port down for everyone, health checks included.
    bool refuse = false;
    bool plain = !s.shared->ssl;
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return closedError();
      refuse = s.active - s.refusing >= std::max<size_t>(1, s.opts.maxConnections);
      if (refuse && !plain && s.refusing >= kMaxRefusing) continue;  // the socket closes here
      if (!refuse || !plain) {
        ++s.active;
        if (refuse) ++s.refusing;
      }
    }
    if (refuse && plain) {
      s.refusePlain(std::move(sock));
      continue;
    }
    try {
      auto owned = std::make_unique<tcp::socket>(std::move(sock));
      std::thread([&s, owned = std::move(owned), acceptedAt, refuse]() mutable {
        try {
          // The socket must be gone before the count drops: once it does,
          // Close may return and the io_context go with the server.
          tcp::socket conn(std::move(*owned));
          owned.reset();
          s.serveConn(std::move(conn), acceptedAt, refuse);
        } catch (const std::exception& e) {
          s.shared->logError(std::string("http: connection: ") + e.what());
        } catch (...) {
          s.shared->logError("http: connection: unknown exception");
        }
        std::lock_guard lock(s.mu);
        --s.active;
        if (refuse) --s.refusing;
        s.cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      s.shared->logError(std::string("http: start connection thread: ") + e.what());
      std::lock_guard lock(s.mu);
      --s.active;
      if (refuse) --s.refusing;
    }
  }
}

void Server::Close() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.closed) {
    s.closed = true;
    if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    for (Conn* c : s.conns) ::shutdown(c->fd(), SHUT_RDWR);
    s.cv.notify_all();
  }
  s.cv.wait(lock, [&] { return s.active == 0 && !s.serving; });
}

}  // namespace wendrel::http
