// A WebSocket client for tests and for ws-probe, on Beast's client. One
// thread drives it (Send and Next in turn); Shutdown may come from any
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wendrel::testing {

struct WsDialOptions {
  std::string origin;    // sent as Origin when not empty
  std::string protocol;  // offered as Sec-WebSocket-Protocol when not empty
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the server answered to the upgrade request.
struct WsUpgradeReply {
  int status = 0;  // 0 when no HTTP reply came
  std::string protocol;
  std::string body;
};

struct WsEvent {
  enum class Kind { Text, Binary, Close, End };
  Kind kind = Kind::End;
  std::string data;  // the message; for End, why the connection ended
  int code = 0;      // for Close
  std::string reason;
};

class WsClient {
 public:
  // Connects to url ("ws://host:port/path?query") and upgrades. reply, when
  // given, is filled whatever happens; the call fails unless it was 101.
  static Result<std::unique_ptr<WsClient>> Dial(const std::string& url, const WsDialOptions& opts,
                                                WsUpgradeReply* reply = nullptr);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  Status Send(std::string_view text);
  // The next message or close frame; End when the connection ends, the
  // time-out passes (data "timeout") or Shutdown was called.
  WsEvent Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the connection at once, from any thread.
  void Shutdown();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::testing
