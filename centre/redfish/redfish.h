// Powers a server on through its management controller over Redfish: the
// controller's single computer system is found, its power state read and,
// unless it is already on, a reset to "On" asked for. At most three HTTP
// exchanges, each with Basic authentication and a time limit of its own.
//
// A Client is made per operation and keeps no state between calls; it may
// be used from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrel::redfish {

// How long one exchange may take, connection and body included.
inline constexpr Duration kRequestLimit = std::chrono::seconds(15);
// The most read of a successful reply, and of an error reply.
inline constexpr size_t kBodyLimit = 1 << 20;
inline constexpr size_t kErrorBodyLimit = 64 << 10;

// One request as it will be sent: the whole URL and its header lines.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
};

// One reply: the status code, the status line after the protocol ("401
// Unauthorized"), and the body up to its limit.
struct Reply {
  int code = 0;
  std::string status;
  std::string body;
};

// Why no reply came: the certificate was refused, the time ran out, or
// anything else, with the transport's own text.
struct TransportError {
  enum Kind { Certificate, Timeout, Other } kind = Other;
  std::string text;
};

class Client {
 public:
  // A client for the controller at address: a host name or IP address
  // (reached over HTTPS), or a base URL with a scheme. The address is
  // trimmed, and one trailing "/" removed. Only an empty address fails:
  // "no management controller address". Certificates are verified unless
  // insecureTls.
  static Result<Client> New(std::string_view address, std::string user, std::string password,
                            bool insecureTls);

  // "powering on", or "it was already on" when the state reads "On" in any
  // letter case (then no reset is sent). Errors carry the operator's text.
  Result<std::string> PowerOn(const Context& ctx) const;

  // The path of the controller's only computer system, one trailing "/"
  // removed. No system, several, or a path that would leave this
  // controller (another host, port or scheme) is an error, and nothing is
  // sent to such a path.
  Result<std::string> systemPath(const Context& ctx) const;
  // The "PowerState" of the system at path; empty when it has none.
  Result<std::string> powerState(const Context& ctx, const std::string& path) const;
  // GETs path and gives the body of a reply under 300; any other outcome
  // is the operator's error text (rejected credential, other status,
  // unreachable controller).
  Result<std::string> get(const Context& ctx, const std::string& path) const;
  // The request for path: Basic authentication (also for empty values),
  // Accept "application/json", and Content-Type "application/json" with a
  // body.
  Request request(std::string_view method, std::string_view path,
                  std::optional<std::string> body = std::nullopt) const;
  // Sends req within min(requestLimit, what is left of ctx) and reads the
  // body up to its limit. No proxy, HTTP/1.1, redirects not followed.
  std::expected<Reply, TransportError> send(const Context& ctx, const Request& req) const;

  const std::string& base() const { return base_; }
  // The limit of each exchange; tests shorten it.
  Duration requestLimit = kRequestLimit;

 private:
  Client() = default;
  std::string base_;
  std::string user_;
  std::string password_;
  bool insecure_ = false;
};

// The operator's error for a request that got no reply.
Error reach(const TransportError& err);

// ": " and the cause an error body gives (its extended messages, each with
// its resolution, else its message), cut at 300 bytes; empty when the body
// gives none or is not a Redfish error.
std::string detail(std::string_view body);

// Whether path, as a controller named its computer system, is a path on
// the controller at base: one leading "/", no control character, blank or
// "\", and base + path has base's scheme, host and port.
bool pathOnController(std::string_view base, std::string_view path);

}  // namespace wendrel::redfish
