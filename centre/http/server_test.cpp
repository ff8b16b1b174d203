#include "centre/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- a raw client: plain or TLS, blocking, with a generous receive limit
// so a server that never answers fails the test instead of hanging it ----

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  bool connected() const { return connected_; }

  // Runs a TLS handshake over the connection; alpn in wire form.
  bool startTLS(std::string_view alpn = {}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!alpn.empty()) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
    }
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  SSL* ssl() const { return ssl_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Receives more bytes into the buffer; false at end of stream or error.
  bool fill() {
    char buf[65536];
    ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Reads (and keeps) whatever comes until the server ends the connection;
  // false when it is still open when the receive limit runs out.
  bool waitClosed() {
    while (true) {
      char buf[4096];
      errno = 0;
      ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& received() const { return in_; }

  // Everything until the server closes.
  std::string readAll() {
    while (fill()) {
    }
    return std::exchange(in_, {});
  }

  // Reads exactly n bytes (fewer when the stream ends).
  std::string readExact(size_t n) {
    while (in_.size() < n && fill()) {
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, out.size());
    return out;
  }

  struct Response {
    int status = 0;
    std::string head;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool chunked = false;
  };

  // Reads one response; headRequest: a reply to HEAD carries no body.
  std::optional<Response> read(bool headRequest = false) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Response r;
    r.head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    if (r.head.size() < 12) return std::nullopt;
    r.status = std::stoi(r.head.substr(9, 3));
    size_t pos = r.head.find("\r\n") + 2;
    while (pos < r.head.size() - 2) {
      size_t eol = r.head.find("\r\n", pos);
      std::string line = r.head.substr(pos, eol - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = eol + 2;
    }
    if (headRequest || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.headers.count("transfer-encoding")) {
      r.chunked = true;
      while (true) {
        while ((end = in_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t size = std::stoul(in_.substr(0, end), nullptr, 16);
        in_.erase(0, end + 2);
        std::string chunk = readExact(size + 2);
        if (chunk.size() != size + 2) return std::nullopt;
        if (size == 0) break;
        r.body += chunk.substr(0, size);
      }
    } else if (r.headers.count("content-length")) {
      size_t n = std::stoul(r.headers["content-length"]);
      r.body = readExact(n);
      if (r.body.size() != n) return std::nullopt;
    } else {
      r.body = readAll();
    }
    return r;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
};

// ---- a running server ----

struct Running {
  explicit Running(Handler h, ServerOptions opts = {}) {
    opts.errorLog = [this](std::string_view line) {
      std::lock_guard lock(mu);
      errors.emplace_back(line);
    };
    server = std::make_unique<Server>(std::move(h), std::move(opts));
    listened = server->Listen("127.0.0.1:0");
    if (listened) thread = std::thread([this] { served = server->Serve(); });
  }
  ~Running() { stop(); }
  void stop() {
    if (!server) return;
    server->Close();
    if (thread.joinable()) thread.join();
    server.reset();
  }
  uint16_t port() const { return server->Port(); }
  std::vector<std::string> errorLines() {
    std::lock_guard lock(mu);
    return errors;
  }

  std::unique_ptr<Server> server;
  Status listened;
  Status served;
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> errors;
};

// The handler most tests use:
//   /echo   reads the body within 1 MiB and answers it back, or 400;
//   /ignore answers 204 without reading the body;
//   /hello  answers "hello";
//   /big    answers n bytes ("n" query), in pieces;
//   /who    answers the peer's address and the TLS flag.
void testHandler(ResponseWriter& w, Request& r) {
  const std::string& p = r.path();
  if (p == "/echo") {
    auto body = r.readBody(1 << 20);
    if (!body) {
      TextError(w, "invalid body: " + body.error().message(), 400);
      return;
    }
    w.header().set("Content-Type", "application/octet-stream");
    (void)w.write(*body);
  } else if (p == "/ignore") {
    w.writeHeader(204);
  } else if (p == "/hello") {
    (void)w.write("hello");
  } else if (p == "/big") {
    size_t n = std::stoul(r.query("n"));
    std::string piece(1000, 'b');
    for (size_t done = 0; done < n; done += piece.size()) {
      (void)w.write(std::string_view(piece).substr(0, std::min(piece.size(), n - done)));
    }
  } else if (p == "/who") {
    (void)w.write(r.remoteAddr() + (r.tls() ? " tls" : " plain"));
  } else {
    TextError(w, "404 page not found", 404);
  }
}

std::string get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(HttpServer, KeepAliveServesRequestsInTurn) {
  Running srv(testHandler);
  ASSERT_TRUE(srv.listened) << srv.listened.error().message();
  Client c(srv.port());
  ASSERT_TRUE(c.connected());

  // Two requests in one write (pipelined), then a third after a pause.
  ASSERT_TRUE(c.send(get("/who") + get("/hello")));
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_THAT(r1->body, HasSubstr("127.0.0.1:"));
  EXPECT_THAT(r1->body, HasSubstr(" plain"));
  EXPECT_FALSE(r1->headers.count("connection"));
  EXPECT_TRUE(r1->headers.count("date"));
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "hello");
  EXPECT_EQ(r2->headers["content-length"], "5");

  ASSERT_TRUE(c.send(get("/who")));
  auto r3 = c.read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, r1->body);  // the same connection, the same peer port

  // Connection: close is honoured.
  ASSERT_TRUE(c.send(get("/hello", "Connection: close\r\n")));
  auto r4 = c.read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->headers["connection"], "close");
  EXPECT_EQ(c.readAll(), "");
}

TEST(HttpServer, HeadHasNoBody) {
  Running srv(testHandler);
  Client c(srv.port());
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello")));
  auto head = c.read(/*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "5");
  // The next reply starts right after the head: no body bytes in between.
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "hello");
}

TEST(HttpServer, LargeRepliesAreChunkedOrCloseDelimited) {
  Running srv(testHandler);
  {
    Client c(srv.port());
    ASSERT_TRUE(c.send(get("/big?n=100000") + get("/hello")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->body, std::string(100000, 'b'));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
  }
  {
    // HTTP/1.0 has no chunking: the close ends the body.
    Client c(srv.port());
    ASSERT_TRUE(c.send("GET /big?n=100000 HTTP/1.0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->chunked);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_EQ(r->body, std::string(100000, 'b'));
  }
  {
    // A declared length is kept, however the body is written.
    Running fixed([](ResponseWriter& w, Request&) {
      w.header().set("Content-Length", "70000");
      for (int i = 0; i < 7; ++i) (void)w.write(std::string(10000, 'f'));
    });
    Client c(fixed.port());
    ASSERT_TRUE(c.send(get("/")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->chunked);
    EXPECT_EQ(r->headers["content-length"], "70000");
    EXPECT_EQ(r->body.size(), 70000u);
  }
}

TEST(HttpServer, BodyOverLimitIsRefusedAndTheReplyArrives) {
  Running srv(testHandler);
  const std::string body(2 << 20, 'z');
  struct Case {
    const char* name;
    std::string head;
    std::string wire;
  } cases[] = {
      {"declared", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n", body},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
       "200000\r\n" + body + "\r\n0\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv.port());
    // The client sends its whole body before it reads: the server must take
    // (and drop) the rest, or the client gets a reset instead of the reply.
    EXPECT_TRUE(cl.send(c.head + c.wire));
    auto r = cl.read();
    ASSERT_TRUE(r) << "no reply: the connection was reset";
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "invalid body: http: request body too large\n");
    EXPECT_EQ(r->headers["connection"], "close");
  }
  // A body within the limit is read whole.
  Client ok(srv.port());
  std::string small(300000, 's');
  ASSERT_TRUE(ok.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" + small));
  auto r = ok.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, small);
}

TEST(HttpServer, ExpectContinue) {
  Running srv(testHandler);
  {
    // The handler reads: 100 Continue comes first, then the body is sent.
    Client c(srv.port());
    ASSERT_TRUE(c.send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto cont = c.read();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    ASSERT_TRUE(c.send("abcde"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "abcde");
    // Still usable afterwards.
    ASSERT_TRUE(c.send(get("/hello")));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
  }
  {
    // The handler does not read: no 100, and the connection closes after
    // the reply since the body may still come.
    Client c(srv.port());
    ASSERT_TRUE(c.send(
        "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->headers["connection"], "close");
  }
  {
    // A body refused by its declared size is never invited.
    Client c(srv.port());
    ASSERT_TRUE(
        c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n"
               "Expect: 100-continue\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  {
    Client c(srv.port());
    ASSERT_TRUE(c.send(get("/hello", "Expect: something-else\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 417);
  }
}

TEST(HttpServer, UnreadBodyIsDrainedOrTheConnectionCloses) {
  Running srv(testHandler);
  {
    Client c(srv.port());
    ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" +
                       get("/hello")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_FALSE(r->headers.count("connection"));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
  }
  {
    Client c(srv.port());
    std::string big(1 << 20, 'q');
    EXPECT_TRUE(
        c.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" + big));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->headers["connection"], "close");
  }
}

TEST(HttpServer, HeaderDeadlineDropsSlowHeadsNotSlowBodies) {
  ServerOptions opts;
  opts.headerTimeout = std::chrono::milliseconds(300);
  Running srv(testHandler, opts);

  // A body trickling in for longer than the header limit is still read.
  Client slowBody(srv.port());
  ASSERT_TRUE(slowBody.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n"));
  std::thread trickle([&] {
    for (char ch : std::string("trickled")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      slowBody.send(std::string(1, ch));
    }
  });

  // Meanwhile a head that never completes is dropped without a reply.
  Client slowHead(srv.port());
  ASSERT_TRUE(slowHead.send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_EQ(slowHead.readAll(), "");

  // A client that connects and says nothing is dropped too.
  Client silent(srv.port());
  EXPECT_EQ(silent.readAll(), "");

  trickle.join();
  auto r = slowBody.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "trickled");

  // The next head on the kept-alive connection is limited again.
  ASSERT_TRUE(slowBody.send("GET /hello HTTP/1.1\r\n"));
  EXPECT_TRUE(slowBody.waitClosed());
  EXPECT_EQ(slowBody.received(), "");
}

TEST(HttpServer, MalformedRequestsGetAnErrorAndClose) {
  ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  Running srv(testHandler, opts);
  struct Case {
    const char* name;
    std::string wire;
    int status;
  } cases[] = {
      {"bad escape", get("/a%zz"), 400},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"smuggling",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"head too large", get("/hello", "X-Big: " + std::string(8000, 'x') + "\r\n"), 431},
      {"version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"star", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv.port());
    ASSERT_TRUE(cl.send(c.wire));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_EQ(cl.readAll(), "");
  }
  Client options(srv.port());
  ASSERT_TRUE(options.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = options.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-length"], "0");
}

TEST(HttpServer, HeaderValuesCannotSplitTheReply) {
  Running srv([](ResponseWriter& w, Request&) {
    w.header().set("X-Echo", "a\r\nX-Injected: 1");
    w.header().set("Bad Name", "x");
    (void)w.write("ok");
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["x-echo"], "a  X-Injected: 1");
  EXPECT_FALSE(r->headers.count("x-injected"));
  EXPECT_THAT(r->head, Not(HasSubstr("Bad Name")));
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpServer, TakeoverHandsOverTheStreamWithBufferedBytes) {
  std::atomic<bool> handlerDone = false;
  Running srv([&](ResponseWriter& w, Request& r) {
    if (r.path() != "/takeover") {
      (void)w.write("plain");
      return;
    }
    w.writeHeader(101);
    auto s = w.takeover();
    if (!s) return;
    EXPECT_FALSE(w.takeover());
    EXPECT_FALSE(w.write("late"));
    (void)(*s)->write("hello\n");
    std::string got;
    char buf[64];
    while (got.size() < 8) {
      auto n = (*s)->read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    (void)(*s)->write("echo:" + got);
    (*s)->close();
    handlerDone = true;
  });
  Client c(srv.port());
  // The first bytes of the new protocol arrive with the head.
  ASSERT_TRUE(c.send(get("/takeover", "Upgrade: x\r\n") + "PING"));
  auto r = c.read(/*headRequest=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_EQ(c.readExact(6), "hello\n");
  ASSERT_TRUE(c.send("PONG"));
  EXPECT_EQ(c.readAll(), "echo:PINGPONG");
  srv.stop();
  EXPECT_TRUE(handlerDone);
}

TEST(HttpServer, TakenOverConnectionOutlivesTheServer) {
  std::unique_ptr<Stream> kept;
  std::mutex mu;
  Running srv([&](ResponseWriter& w, Request&) {
    auto s = w.takeover();
    if (!s) return;
    std::lock_guard lock(mu);
    kept = std::move(*s);
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/")));
  // The handler has returned once the server can close with the stream kept.
  while (true) {
    {
      std::lock_guard lock(mu);
      if (kept) break;
    }
    std::this_thread::yield();
  }
  srv.stop();  // the server forgot the connection: it stays open
  ASSERT_TRUE(kept->write("after"));
  EXPECT_EQ(c.readExact(5), "after");
  kept.reset();
  EXPECT_EQ(c.readAll(), "");
}

TEST(HttpServer, ThrowingHandlerClosesOnlyItsConnection) {
  Running srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/throw") throw std::runtime_error("boom");
    (void)w.write("fine");
  });
  Client bad(srv.port());
  ASSERT_TRUE(bad.send(get("/throw")));
  EXPECT_EQ(bad.readAll(), "");
  Client good(srv.port());
  ASSERT_TRUE(good.send(get("/")));
  auto r = good.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  EXPECT_THAT(srv.errorLines(), ::testing::Contains(HasSubstr("boom")));
}

TEST(HttpServer, CloseEndsServeAndIdleConnections) {
  Running srv(testHandler);
  Client idle(srv.port());
  ASSERT_TRUE(idle.send(get("/hello")));
  ASSERT_TRUE(idle.read());
  srv.server->Close();
  srv.thread.join();
  EXPECT_FALSE(srv.served);
  EXPECT_TRUE(srv.served.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(idle.readAll(), "");
}

TEST(HttpServer, ListenErrors) {
  Running first(testHandler);
  ASSERT_TRUE(first.listened);
  Server second(testHandler);
  auto s = second.Listen("127.0.0.1:" + std::to_string(first.port()));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("bind"));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "[::1", "a:b:c"}) {
    Server srv(testHandler);
    EXPECT_FALSE(srv.Listen(bad)) << bad;
  }
  Server v6(testHandler);
  if (v6.Listen("[::1]:0")) {
    EXPECT_THAT(v6.Addr(), HasSubstr("[::1]:"));
  }
  Server unserved(testHandler);
  EXPECT_FALSE(unserved.Serve());
}

// ---- TLS ----

struct Cert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// A self-signed P-256 certificate for cn.
Cert makeCert(const std::string& cn) {
  Cert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, out.key.get());
  X509_sign(x, out.key.get(), EVP_sha256());
  return out;
}

std::string peerCN(SSL* ssl) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return {};
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
  X509_free(peer);
  return buf;
}

TEST(HttpServer, TLSPresentsTheCertificateOfEachHandshake) {
  Cert first = makeCert("first.test");
  Cert second = makeCert("second.test");
  std::mutex mu;
  Cert current = first;
  bool fail = false;
  int calls = 0;
  ServerOptions opts;
  opts.tls = TLSConfig{};
  opts.tls->getCertificate = [&]() -> Result<KeyPair> {
    std::lock_guard lock(mu);
    ++calls;
    if (fail) return Fail("no serving certificate issued");
    return KeyPair{current.cert, current.key, {}};
  };
  Running srv(testHandler, opts);
  ASSERT_TRUE(srv.listened) << srv.listened.error().message();

  {
    Client c(srv.port());
    ASSERT_TRUE(c.startTLS(std::string("\x02h2\x08http/1.1", 12)));
    EXPECT_EQ(peerCN(c.ssl()), "first.test");
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(c.ssl(), &proto, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "http/1.1");
    EXPECT_GE(SSL_version(c.ssl()), TLS1_2_VERSION);
    ASSERT_TRUE(c.send(get("/who") + get("/echo", "Content-Length: 3\r\n") + "abc"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_THAT(r->body, HasSubstr(" tls"));
    auto echo = c.read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, "abc");
  }
  {
    // A renewed certificate is served from the next handshake on.
    std::lock_guard lock(mu);
    current = second;
  }
  {
    Client c(srv.port());
    ASSERT_TRUE(c.startTLS());
    EXPECT_EQ(peerCN(c.ssl()), "second.test");
    ASSERT_TRUE(c.send(get("/hello", "Connection: close\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  {
    // A failing provider fails that handshake only.
    std::lock_guard lock(mu);
    fail = true;
  }
  {
    Client c(srv.port());
    EXPECT_FALSE(c.startTLS());
  }
  EXPECT_THAT(srv.errorLines(), ::testing::Contains(HasSubstr("no serving certificate issued")));
  {
    std::lock_guard lock(mu);
    fail = false;
  }
  std::lock_guard lock(mu);
  EXPECT_GE(calls, 3);
}

TEST(HttpServer, TakenOverTLSStreamWritesWhileAReadWaits) {
  // A console relays both ways over one TLS session: one task waits in a
  // read while another writes, which must neither block the writer nor
  // mix up the session.
  Cert cert = makeCert("stream.test");
  ServerOptions opts;
  opts.tls = TLSConfig{};
  opts.tls->getCertificate = [&]() -> Result<KeyPair> { return KeyPair{cert.cert, cert.key, {}}; };
  std::atomic<bool> readerWaiting = false;
  Running srv(
      [&](ResponseWriter& w, Request&) {
        w.writeHeader(101);
        auto s = w.takeover();
        if (!s) return;
        Stream& st = **s;
        std::string got;
        std::thread reader([&] {
          char buf[256];
          readerWaiting = true;
          while (got.size() < 4) {
            auto n = st.read(buf);
            if (!n || *n == 0) return;
            got.append(buf, *n);
          }
        });
        while (!readerWaiting) std::this_thread::yield();
        std::string piece(1024, 'w');
        for (int i = 0; i < 256; ++i) {
          if (!st.write(piece)) break;
        }
        reader.join();
        (void)st.write("got:" + got);
        st.close();
      },
      opts);
  ASSERT_TRUE(srv.listened);
  Client c(srv.port());
  ASSERT_TRUE(c.startTLS());
  ASSERT_TRUE(c.send(get("/stream")));
  auto r = c.read(/*headRequest=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_EQ(c.readExact(256 * 1024), std::string(256 * 1024, 'w'));
  ASSERT_TRUE(c.send("ping"));
  EXPECT_EQ(c.readAll(), "got:ping");
}

TEST(HttpServer, TLSContextCanBeConfiguredByTheCaller) {
  Cert cert = makeCert("configured.test");
  ServerOptions opts;
  opts.tls = TLSConfig{};
  opts.tls->configureContext = [&](SSL_CTX* ctx) -> Status {
    if (SSL_CTX_use_certificate(ctx, cert.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1) {
      return Fail("install certificate");
    }
    return Ok();
  };
  Running srv(testHandler, opts);
  ASSERT_TRUE(srv.listened) << srv.listened.error().message();
  Client c(srv.port());
  ASSERT_TRUE(c.startTLS());
  EXPECT_EQ(peerCN(c.ssl()), "configured.test");

  ServerOptions broken;
  broken.tls = TLSConfig{};
  broken.tls->configureContext = [](SSL_CTX*) -> Status { return Fail("nope"); };
  Server s(testHandler, broken);
  auto st = s.Listen("127.0.0.1:0");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("nope"));
}

// ---- hostile clients ----

TEST(HttpServer, IdleKeptAliveConnectionIsClosedQuietly) {
  Cert cert = makeCert("idle.test");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ServerOptions opts;
    opts.headerTimeout = std::chrono::milliseconds(300);
    if (tls) {
      opts.tls = TLSConfig{};
      opts.tls->getCertificate = [&]() -> Result<KeyPair> {
        return KeyPair{cert.cert, cert.key, {}};
      };
    }
    Running srv(testHandler, opts);
    ASSERT_TRUE(srv.listened) << srv.listened.error().message();
    Client c(srv.port());
    if (tls) {
      ASSERT_TRUE(c.startTLS());
    }
    // Two requests in turn: the first byte of the next one is waited for...
    ASSERT_TRUE(c.send(get("/hello")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    ASSERT_TRUE(c.send(get("/hello")));
    ASSERT_TRUE(c.read());
    // ...but not for ever: a silent client loses the connection, without a
    // reply and without a line in the log.
    EXPECT_TRUE(c.waitClosed()) << "the idle connection stayed open";
    EXPECT_EQ(c.received(), "");
    EXPECT_THAT(srv.errorLines(), ::testing::IsEmpty());
  }
}

TEST(HttpServer, StalledBodyIsClosedAndTricklingBodyCompletes) {
  ServerOptions opts;
  opts.bodyProgressTimeout = std::chrono::milliseconds(500);
  std::atomic<int> bodyErrors = 0;
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        auto body = r.readBody(1 << 20);
        if (!body) {
          ++bodyErrors;
          TextError(w, "invalid body: " + body.error().message(), 400);
          return;
        }
        (void)w.write(*body);
      },
      opts);

  // Eight bytes of a thousand, then nothing: the connection is closed, with
  // no reply since the client is not listening for one, and one line logged.
  Client stalled(srv.port());
  ASSERT_TRUE(stalled.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n12345678"));
  EXPECT_TRUE(stalled.waitClosed()) << "the stalled body kept its connection";
  EXPECT_EQ(stalled.received(), "");

  // A body arriving one byte at a time, each well within the time-out, is
  // read whole however long it takes in all.
  Client slow(srv.port());
  const std::string text = "a trickling body";
  ASSERT_TRUE(slow.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                        std::to_string(text.size()) + "\r\n\r\n"));
  for (char ch : text) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(slow.send(std::string(1, ch)));
  }
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, text);

  srv.stop();  // every handler has returned
  EXPECT_EQ(bodyErrors, 1);
  auto lines = srv.errorLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("stalled") != l.npos; }),
            1);
}

TEST(HttpServer, ConnectionsBeyondTheBoundGetBusyAndTheListenerGoesOn) {
  Cert cert = makeCert("bound.test");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ServerOptions opts;
    opts.maxConnections = 4;
    opts.headerTimeout = std::chrono::seconds(30);  // the four stay while the test runs
    if (tls) {
      opts.tls = TLSConfig{};
      opts.tls->getCertificate = [&]() -> Result<KeyPair> {
        return KeyPair{cert.cert, cert.key, {}};
      };
    }
    Running srv(testHandler, opts);
    ASSERT_TRUE(srv.listened) << srv.listened.error().message();
    auto connect = [&] {
      auto c = std::make_unique<Client>(srv.port());
      if (tls) {
        EXPECT_TRUE(c->startTLS());
      }
      return c;
    };

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(connect());
      ASSERT_TRUE(held.back()->send(get("/hello")));
      auto r = held.back()->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }

    // The fifth is answered at once and closed; so is a sixth.
    for (int i = 0; i < 2; ++i) {
      auto extra = connect();
      ASSERT_TRUE(extra->send(get("/hello")));
      auto busy = extra->read();
      ASSERT_TRUE(busy) << "no reply beyond the bound";
      EXPECT_EQ(busy->status, 503);
      EXPECT_EQ(busy->headers["retry-after"], "1");
      EXPECT_EQ(busy->headers["connection"], "close");
      EXPECT_EQ(busy->body, "server busy");
      EXPECT_TRUE(extra->waitClosed());
    }

    // The four are still served.
    for (auto& c : held) {
      ASSERT_TRUE(c->send(get("/hello")));
      auto r = c->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "hello");
    }

    // Once one of them leaves, a new connection is served again.
    held.pop_back();
    int status = 0;
    for (int attempt = 0; attempt < 500 && status != 200; ++attempt) {
      auto c = connect();
      ASSERT_TRUE(c->send(get("/hello")));
      auto r = c->read();
      ASSERT_TRUE(r);
      status = r->status;
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 200);
  }
}

TEST(HttpServer, SingleHeaderFieldTooLargeGets431AndCloseStaysSafe) {
  struct Case {
    const char* name;
    size_t valueBytes;
  } cases[] = {
      {"64 KiB", 64 * 1024},
      {"900 KiB", 900 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running srv(testHandler);  // the head stays under the default 1 MiB
    {
      Client cl(srv.port());
      ASSERT_TRUE(cl.send(get("/hello", "X-Big: " + std::string(c.valueBytes, 'a') + "\r\n")));
      auto r = cl.read();
      EXPECT_TRUE(r) << "no reply";
      if (r) {
        EXPECT_EQ(r->status, 431);
        EXPECT_EQ(r->headers["connection"], "close");
      }
      EXPECT_TRUE(cl.waitClosed());
    }
    // The server goes on.
    {
      Client next(srv.port());
      ASSERT_TRUE(next.send(get("/hello", "Connection: close\r\n")));
      auto r = next.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    // Closing it touches no connection that has already gone (the sanitizer
    // build catches a stale one).
    srv.stop();
    EXPECT_THAT(srv.errorLines(), ::testing::IsEmpty());
  }

  // A trailer field as large fails the body read, not the connection's thread.
  Running srv(testHandler);
  Client cl(srv.port());
  ASSERT_TRUE(
      cl.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3\r\nabc\r\n0\r\nX-Big: " +
              std::string(70 * 1024, 't') + "\r\n\r\n"));
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(r->body, HasSubstr("trailer field too large"));
  srv.stop();
  EXPECT_THAT(srv.errorLines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace wendrel::http
