/*
 * Tests the WebSocket upgrade and framing, and DialTCP, mostly against a real Server on a loopback
 * port. Running starts the server on its own thread and stops it on destruction; EchoServer adds a
 * handler that upgrades, echoes messages and keeps the last errors for the test to read. WsClient
 * covers ordinary client behaviour, while RawClient builds frames by hand to send broken or oddly
 * split ones. The refusal cases use an in-memory request and Recorder instead, to see whether the
 * connection was taken over.
 */
#include "centre/http/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/http/httptest.h"
#include "centre/http/server.h"
#include "centre/http/tcp.h"
#include "testing/wsprobe/ws_client.h"

namespace wendrel::http {
namespace {

using ::testing::HasSubstr;
using wendrel::testing::WsClient;
using wendrel::testing::WsDialOptions;
using wendrel::testing::WsEvent;
using wendrel::testing::WsUpgradeReply;

// A server on a free loopback port running handler on each request.
struct Running {
  explicit Running(Handler h) : server(std::make_unique<Server>(std::move(h))) {
    // Listening comes before the thread starts, so Port() and url() can be used as soon as the
    // constructor returns.
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Running() {
    // Close makes Serve return; joining first would wait forever.
    server->Close();
    thread.join();
  }
  std::string url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(server->Port()) + std::string(path);
  }
  std::unique_ptr<Server> server;
  std::thread thread;
};

const WebSocketOptions kGuacamole{.subprotocols = {"guacamole"}};

// Upgrades and echoes every message with "echo:" in front until the peer
// leaves; the last Read error is kept.
struct EchoServer {
  // Guards both strings, which the handler writes on a server thread while the test reads them on
  // its own.
  std::mutex mu;
  std::string readError;
  std::string upgradeError;
  // Declared last so that it is destroyed first: the server stops before the mutex and strings its
  // handler uses are gone.
  Running srv{[this](ResponseWriter& w, Request& r) {
    auto ws = UpgradeWebSocket(r, w, kGuacamole);
    if (!ws) {
      std::lock_guard lock(mu);
      upgradeError = ws.error().message();
      return;
    }
    while (true) {
      auto m = (*ws)->Read();
      if (!m) {
        std::lock_guard lock(mu);
        readError = m.error().message();
        return;
      }
      if (!(*ws)->WriteText("echo:" + m->data)) return;
    }
  }};
};

TEST(WebSocketUpgrade, EchoesAndAgreesOnTheSubprotocolOnlyWhenOffered) {
  EchoServer echo;
  WsUpgradeReply reply;
  auto c = WsClient::Dial(echo.srv.url("/ws"), {.protocol = "guacamole"}, &reply);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(reply.status, 101);
  EXPECT_EQ(reply.protocol, "guacamole");
  ASSERT_TRUE((*c)->Send("4.sync,1.1;"));
  WsEvent ev = (*c)->Next();
  EXPECT_EQ(ev.kind, WsEvent::Kind::Text);
  EXPECT_EQ(ev.data, "echo:4.sync,1.1;");
  // A large message crosses many reads and frames of the 16 KiB buffers.
  std::string big(200000, 'x');
  ASSERT_TRUE((*c)->Send(big));
  // The echo is 200005 bytes, more than a two-byte length can say, so the server's eight-byte
  // length form is covered too.
  EXPECT_EQ((*c)->Next().data, "echo:" + big);

  // Offering nothing, or just an unknown protocol, still upgrades; the reply then names none.
  auto plain = WsClient::Dial(echo.srv.url("/ws"), {}, &reply);
  ASSERT_TRUE(plain);
  EXPECT_EQ(reply.protocol, "");
  auto other = WsClient::Dial(echo.srv.url("/ws"), {.protocol = "chat"}, &reply);
  ASSERT_TRUE(other);
  EXPECT_EQ(reply.protocol, "");
}

TEST(WebSocketUpgrade, OriginMustNameTheHostOrBeAbsent) {
  EchoServer echo;
  // The port is included because the Host header has it and the origin is compared with the whole
  // of host[:port].
  const std::string self = "127.0.0.1:" + std::to_string(echo.srv.server->Port());
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"", 101},
      {"http://" + self, 101},
      {"https://" + self + "/some/page", 101},
      {"HTTP://" + self, 101},
      {"http://127.0.0.2:" + std::to_string(echo.srv.server->Port()), 403},
      {"http://127.0.0.1", 403},  // the port is part of it
      {"http://evil.example", 403},
      {"null", 403},
  };
  for (const auto& c : cases) {
    WsUpgradeReply reply;
    auto client = WsClient::Dial(echo.srv.url("/ws"), {.origin = c.origin}, &reply);
    EXPECT_EQ(reply.status, c.status) << c.origin;
    // Refused dials must give no client, and accepted ones must give one.
    EXPECT_EQ(client.has_value(), c.status == 101) << c.origin;
    if (c.status == 403) {
      EXPECT_THAT(reply.body, HasSubstr("origin not allowed")) << c.origin;
    }
  }
  // Letter case of the host does not matter.
  Request r = *httptest::NewRequest("GET", "/ws", "",
                                    {{"Host", "Centre.Example:8080"},
                                     {"Origin", "https://centre.example:8080"}});
  // Asked directly, since the Host header can then be spelled freely.
  EXPECT_TRUE(WebSocketSameOrigin(r));
}

TEST(WebSocketUpgrade, RequestsThatAreNotUpgradesGet400AndKeepTheirConnection) {
  // A complete, valid upgrade. The cases below spoil one header each, so a 400 can be put down to
  // that header.
  const Headers good{{"Connection", "keep-alive, Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string drop;  // the header left out, or replaced
    // Empty means the header is left out altogether. The last case is valid Base64, but eight
    // characters with one pad decode to 5 bytes, not 16.
    std::string value;
  };
  const Case cases[] = {{"Connection", ""},
                        {"Upgrade", ""},
                        {"Sec-WebSocket-Version", "8"},
                        {"Sec-WebSocket-Key", ""},
                        {"Sec-WebSocket-Key", "c2hvcnQ="}};
  for (const auto& c : cases) {
    Headers h = good;
    h.del(c.drop);
    if (!c.value.empty()) h.set(c.drop, c.value);
    auto r = httptest::NewRequest("GET", "/ws", "", h);
    ASSERT_TRUE(r);
    httptest::Recorder w;
    // The recorder would allow a takeover, so takenOver() being false shows that the refusal came
    // before any attempt.
    w.allowTakeover();
    auto ws = UpgradeWebSocket(*r, w, kGuacamole);
    EXPECT_FALSE(ws) << c.drop;
    EXPECT_EQ(w.code(), 400) << c.drop;
    EXPECT_FALSE(w.takenOver()) << c.drop;
  }
  // The accepted one answers the RFC's sample key.
  auto r = httptest::NewRequest("GET", "/ws", "", good);
  httptest::Recorder w;
  w.allowTakeover();
  auto ws = UpgradeWebSocket(*r, w, kGuacamole);
  ASSERT_TRUE(ws);
  EXPECT_THAT(w.streamOutput(), HasSubstr("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(w.streamOutput(), HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
}

TEST(WebSocketUpgrade, CloseWithFromAnotherThreadDuringAFloodDeliversCodeAndReason) {
  // Counts completed writes; atomic because the flood thread adds to it while the handler waits
  // for it to reach 50.
  std::atomic<int> sent = 0;
  std::atomic<bool> floodEnded = false;
  Running srv([&](ResponseWriter& w, Request& r) {
    auto ws = UpgradeWebSocket(r, w, kGuacamole);
    if (!ws) return;
    WebSocket& sock = **ws;
    // Ends by itself: once closing has begun, WriteText fails and the loop stops.
    std::thread flood([&] {
      std::string chunk(16384, 'f');
      while (sock.WriteText(chunk)) ++sent;
      floodEnded = true;
    });
    while (sent < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Competes with the flood for the write lock, with 2 s to get its close frame out.
    std::thread closer([&] {
      sock.CloseWith(kClosePolicyViolation, "taken over by B",
                     std::chrono::steady_clock::now() + std::chrono::seconds(2));
    });
    // Both threads use sock by reference, so they must finish before ws is destroyed at the end of
    // the handler.
    closer.join();
    flood.join();
  });
  auto c = WsClient::Dial(srv.url("/ws"), {});
  ASSERT_TRUE(c);
  int messages = 0;
  WsEvent ev;
  while (true) {
    ev = (*c)->Next();
    if (ev.kind != WsEvent::Kind::Text) break;
    // Whole chunks up to the end show that the close frame did not cut into a data frame.
    EXPECT_EQ(ev.data.size(), 16384u);
    ++messages;
  }
  EXPECT_EQ(ev.kind, WsEvent::Kind::Close) << ev.data;
  EXPECT_EQ(ev.code, 1008);
  EXPECT_EQ(ev.reason, "taken over by B");
  // At least 50 writes had completed before the close began, and TCP keeps their order, so they
  // all arrive ahead of the close frame.
  EXPECT_GE(messages, 50);
  EXPECT_TRUE(floodEnded);
}

// ---- raw frames, for what a library client never sends ----

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Receives give up after 10 s, so a silent server fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawClient() { ::close(fd_); }

  // Sends the upgrade and reads the 101 head; extra goes right after it, in
  // the same write.
  void upgrade(std::string_view extra = {}) {
    // Carries no Origin header, so the origin check lets it through.
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    req += extra;
    send(req);
    while (in_.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(fill());
    ASSERT_THAT(in_, HasSubstr("101"));
    // Removes just the head; bytes of a first server frame that came with it stay for next().
    in_.erase(0, in_.find("\r\n\r\n") + 4);
  }
  void send(std::string_view b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), ssize_t(b.size())); }
  // A frame with a mask, as clients must send them (masked=false to break
  // that rule).
  static std::string frame(uint8_t first, std::string_view payload, bool masked = true) {
    // first is the whole first byte: 0x81 is a complete text frame, 0x01 one with more to follow.
    std::string f;
    f.push_back(static_cast<char>(first));
    // The length has just these seven bits, so payloads must stay under 126 bytes.
    f.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
    // Any four bytes would do as a mask; fixed ones keep the frames the same from run to run.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) {
      f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
    }
    return f;
  }
  // The next server frame: opcode and payload; opcode -1 at the end.
  std::pair<int, std::string> next() {
    while (in_.size() < 2) {
      if (!fill()) return {-1, ""};
    }
    // Server frames are unmasked, so the payload follows the length directly. The 126 form is read
    // as well, so frames of up to 65535 bytes can be taken in.
    size_t len = static_cast<unsigned char>(in_[1]) & 0x7F;
    size_t head = 2;
    if (len == 126) {
      while (in_.size() < 4) {
        if (!fill()) return {-1, ""};
      }
      len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
      head = 4;
    }
    while (in_.size() < head + len) {
      if (!fill()) return {-1, ""};
    }
    int op = static_cast<unsigned char>(in_[0]) & 0x0F;
    std::string payload = in_.substr(head, len);
    // What is left may be the start of the next frame, as one recv can return several.
    in_.erase(0, head + len);
    return {op, payload};
  }

 private:
  bool fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // The peer's close and the receive time-out both end up here, so an opcode of -1 from next()
    // can mean either.
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string in_;
};

TEST(WebSocketUpgrade, FramingAnswersPingsJoinsFragmentsAndEndsOnFaults) {
  EchoServer echo;
  const uint16_t port = echo.srv.server->Port();
  {
    RawClient c(port);
    // A first frame sent with the request head is read past the head.
    c.upgrade(RawClient::frame(0x81, "early"));
    EXPECT_EQ(c.next(), std::make_pair(1, std::string("echo:early")));
    // A ping between two fragments is answered, and the fragments join.
    c.send(RawClient::frame(0x01, "frag") + RawClient::frame(0x89, "p!") +
           RawClient::frame(0x80, "ment"));
    // The pong (0xA) comes first because Read answers the ping as it meets it, while the message
    // is complete only with the last fragment.
    EXPECT_EQ(c.next(), std::make_pair(0xA, std::string("p!")));
    EXPECT_EQ(c.next(), std::make_pair(1, std::string("echo:fragment")));
    // The client's close is answered with its code, and Read ends.
    c.send(RawClient::frame(0x88, std::string("\x03\xe8" "bye", 5)));
    // 0x03 0xE8 is 1000. The reason "bye" is not sent back.
    EXPECT_EQ(c.next(), std::make_pair(8, std::string("\x03\xe8", 2)));
    EXPECT_EQ(c.next().first, -1);
  }
  // The client can see the connection end before the handler has stored its Read error; the pause
  // gives it time to.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(echo.mu);
    EXPECT_EQ(echo.readError, "websocket: close 1000: bye");
  }
  struct Fault {
    std::string frame;
    // The expected close payload, high byte first: 0x03 0xEA is 3 * 256 + 234 = 1002.
    std::string code;
  };
  const Fault faults[] = {
      {RawClient::frame(0x81, "plain", /*masked=*/false), "\x03\xea"},  // 1002
      {RawClient::frame(0x80, "orphan"), "\x03\xea"},                   // continuation first
      {RawClient::frame(0x83, "x"), "\x03\xea"},                        // unknown opcode
      {RawClient::frame(0x81, "\xff\xfe"), "\x03\xef"},                 // 1007: not UTF-8
  };
  for (const auto& f : faults) {
    // A fault ends the connection, so each case needs a new one.
    RawClient c(port);
    c.upgrade();
    c.send(f.frame);
    auto [op, payload] = c.next();
    EXPECT_EQ(op, 8);
    // Equal to the two code bytes alone, because fault sends no reason text.
    EXPECT_EQ(payload, f.code);
    EXPECT_EQ(c.next().first, -1);
  }
}

TEST(DialTCP, ConnectsReadsWritesAndCloseUnblocksARead) {
  Running srv([](ResponseWriter& w, Request&) { (void)w.write("hi"); });
  auto conn = DialTCP("127.0.0.1:" + std::to_string(srv.server->Port()), std::chrono::seconds(2));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Write("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string got;
  char buf[512];
  // The reply may come in several pieces, so they are gathered until the body appears.
  while (got.find("hi") == std::string::npos) {
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n);
    // A 0 would mean the connection ended before the body came, and the loop would then spin.
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  std::thread reader([&] {
    auto n = (*conn)->Read(buf);  // the server keeps the connection open
    EXPECT_TRUE(n && *n == 0);
  });
  // Gives the reader time to block inside recv, which is the case to be tested. If Close came
  // first, the Read would give 0 all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*conn)->Close();
  reader.join();
  // After the shutdown, send fails, and Write turns that into an error rather than a signal.
  EXPECT_FALSE((*conn)->Write("more"));

  // Nothing listens on a fresh port: refused at once, not after the time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname tells which. Closing the socket
  // then leaves a port nobody listens on.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  ::close(fd);
  auto refused = DialTCP("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  // "connect:" in the text shows a refusal; a time-out would read "i/o timeout" there.
  EXPECT_THAT(refused.error().message(),
              HasSubstr("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect:"));
  // Without a port the address cannot be split, so the call fails before any lookup.
  EXPECT_FALSE(DialTCP("no-port", std::chrono::seconds(1)));
}

}  // namespace
}  // namespace wendrel::http
