// The one file of the test kit that instantiates Beast's WebSocket client.
#include "testing/wsprobe/ws_client.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace wendrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Beast's blocking calls take no time-out, so a watchdog thread enforces one: when the deadline
// passes it shuts the socket down, and the blocked handshake or read returns with an error. A
// deadline that fires therefore ends the connection, not just the call.
struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  // The raw descriptor lets the watchdog and Shutdown end the connection without touching the
  // stream object, which another thread may be using. It is -1 until connected.
  int fd = -1;
  beast::flat_buffer buf;

  // Shuts the socket down when the current deadline passes.
  std::mutex mu;
  std::condition_variable cv;
  // time_point::max() stands for no deadline; the watchdog then waits without a time limit.
  Clock::time_point deadline = Clock::time_point::max();
  bool stop = false;
  std::atomic<bool> timedOut = false;
  std::atomic<bool> shut = false;
  std::thread watchdog;

  void startWatchdog() {
    watchdog = std::thread([this] {
      std::unique_lock lock(mu);
      while (!stop) {
        if (deadline == Clock::time_point::max()) {
          cv.wait(lock);
          continue;
        }
        // The deadline may have been moved while the wait was returning, so the clock is compared
        // with the current value before anything is shut down.
        if (cv.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
          timedOut = true;
          shutdownSocket();
          // Cleared after firing, or the loop would spin on a deadline already past.
          deadline = Clock::time_point::max();
        }
      }
    });
  }
  void setDeadline(Clock::time_point at) {
    std::lock_guard lock(mu);
    deadline = at;
    cv.notify_all();
  }
  void shutdownSocket() {
    // exchange lets only the first caller through, whether that is the watchdog or Shutdown.
    if (fd >= 0 && !shut.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }
  ~Impl() {
    {
      // stop is set under the lock so the watchdog cannot miss the wake-up between testing it and
      // waiting. The join must come before the members the thread uses are destroyed.
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
    if (watchdog.joinable()) watchdog.join();
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::Dial(const std::string& url, const WsDialOptions& opts,
                                                 WsUpgradeReply* reply) {
  WsUpgradeReply scratch;
  WsUpgradeReply& out = reply != nullptr ? *reply : scratch;
  out = {};
  constexpr std::string_view kScheme = "ws://";
  if (!std::string_view(url).starts_with(kScheme)) return Fail("ws: only ws:// URLs: " + url);
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostPort;
  std::string port = "80";
  // Splits at the last colon unless a ']' follows it: "[::1]:81" gives host "[::1]" and port "81",
  // while a bare "[::1]" keeps port 80.
  if (size_t colon = hostPort.rfind(':');
      colon != std::string::npos && hostPort.find(']', colon) == std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  // The resolver wants an IPv6 address without brackets, so "[::1]" becomes "::1"; hostPort keeps
  // them for the Host header.
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);

  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec) return Fail("ws: resolve " + hostPort + ": " + ec.message());
  asio::connect(impl->ws.next_layer(), results, ec);
  if (ec) return Fail("ws: connect " + hostPort + ": " + ec.message());
  impl->fd = impl->ws.next_layer().native_handle();
  // Zero lifts Beast's default limit on the size of a message.
  impl->ws.read_message_max(0);
  impl->ws.set_option(websocket::stream_base::decorator([opts](websocket::request_type& req) {
    if (!opts.origin.empty()) req.set(beast::http::field::origin, opts.origin);
    if (!opts.protocol.empty()) req.set(beast::http::field::sec_websocket_protocol, opts.protocol);
    for (const auto& [k, v] : opts.headers) req.set(k, v);
  }));
  // Started only once fd is set, since shutdownSocket does nothing while it is -1.
  impl->startWatchdog();
  impl->setDeadline(Clock::now() + std::chrono::seconds(20));
  websocket::response_type res;
  impl->ws.handshake(res, hostPort, target, ec);
  impl->setDeadline(Clock::time_point::max());
  // Copied before ec is tested, so a refused upgrade, such as a 403, still reaches the caller with
  // its status and body.
  out.status = static_cast<int>(res.result_int());
  out.protocol = std::string(res[beast::http::field::sec_websocket_protocol]);
  out.body = res.body();
  if (ec) return Fail("ws: upgrade: " + ec.message());
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

Status WsClient::Send(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  if (ec) return Fail("ws: write: " + ec.message());
  return Ok();
}

WsEvent WsClient::Next(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  WsEvent ev;
  // read appends to the buffer, so the previous message must go first.
  s.buf.clear();
  s.setDeadline(Clock::now() + timeout);
  beast::error_code ec;
  s.ws.read(s.buf, ec);
  s.setDeadline(Clock::time_point::max());
  // A close frame counts even when the server ends the connection before
  // Beast's answer to it could go out.
  if (ec == websocket::error::closed ||
      (ec && s.ws.reason().code != websocket::close_code::none)) {
    ev.kind = WsEvent::Kind::Close;
    ev.code = static_cast<int>(s.ws.reason().code);
    ev.reason = std::string(s.ws.reason().reason.c_str());
    return ev;
  }
  if (ec) {
    ev.kind = WsEvent::Kind::End;
    // timedOut tells the watchdog's shutdown apart from an end caused by the peer or by Shutdown.
    ev.data = s.timedOut ? "timeout" : ec.message();
    return ev;
  }
  ev.kind = s.ws.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
  ev.data = beast::buffers_to_string(s.buf.data());
  return ev;
}

void WsClient::Shutdown() { impl_->shutdownSocket(); }

}  // namespace wendrel::testing
