// The server side of WebSocket (RFC 6455) over a taken-over connection,
// plain or TLS. No extension is negotiated (so no per-message compression),
// and a message may be of any size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "centre/http/http.h"

namespace wendrel::http {

enum class WebSocketFrame { Text, Binary };

struct WebSocketMessage {
  WebSocketFrame type = WebSocketFrame::Text;
  std::string data;
};

struct WebSocketOptions {
  // The subprotocols this server speaks. The first the client offers that
  // is among them is echoed in the upgrade reply; none is echoed when the
  // client offers none of them.
  std::vector<std::string> subprotocols;
  // Bytes read from the connection at a time, and the size a frame is
  // composed in before it is written.
  size_t readBufferSize = 16384;
  size_t writeBufferSize = 16384;
};

// Close codes the centre sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kClosePolicyViolation = 1008;
// The longest close reason a control frame carries (125 bytes less the code).
inline constexpr size_t kMaxCloseReason = 123;

// One upgraded connection.
//
// One task reads (Read) while others write: WriteText calls are serialised
// among themselves, and CloseWith and Close may be called from any thread at
// any time. Pings are answered and pongs ignored inside Read.
class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Blocks until one whole data message has arrived and returns it. Fails
  // when the connection ends, the peer sends a close frame (answered, then
  // "websocket: close 1000 (reason)"), the peer breaks the protocol (the
  // centre closes with 1002, or 1007 for a text message that is not UTF-8),
  // or after Close or CloseWith.
  Result<WebSocketMessage> Read();

  // Sends one text message. Fails once a close frame was sent or started,
  // or when the connection is gone.
  Status WriteText(std::string_view bytes);

  // Sends a close frame with code and reason, waiting for a data write in
  // progress at most until deadline, then closes the connection whether or
  // not the frame went out. A reason over kMaxCloseReason bytes is not
  // sent; the connection still closes. Later writes fail and a blocked Read
  // returns.
  void CloseWith(uint16_t code, std::string_view reason,
                 std::chrono::steady_clock::time_point deadline);

  // Closes the connection without a close frame; a blocked Read returns.
  void Close();

  // The subprotocol agreed in the upgrade; empty when none.
  const std::string& Subprotocol() const;

 private:
  friend Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(Request&, ResponseWriter&,
                                                             const WebSocketOptions&);
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks that r asks for a WebSocket and answers it 101, handing the
// connection over. Refusals are answered here as plain text: 403 when the
// request carries an Origin header whose host[:port] differs from the Host
// header (ignoring case), 400 for any other request that is not a valid
// version-13 upgrade. The error says why. Once the request passed, 101 goes
// out with the connection handed over; a writer that cannot hand it over
// fails the call with nothing more to answer.
Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(Request& r, ResponseWriter& w,
                                                    const WebSocketOptions& opts);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

// Whether the Origin header of r is acceptable: absent, or naming the same
// host[:port] as the Host header, ignoring case.
bool WebSocketSameOrigin(const Request& r);

}  // namespace wendrel::http
