// The HTTP/1.1 server: plain or TLS, one thread per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "centre/http/http.h"

namespace wendrel::http {

// A certificate with its private key, and any intermediates to send after it.
struct KeyPair {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
  std::vector<std::shared_ptr<X509>> chain;
};

// Gives the pair for one TLS handshake. Called on the connection's thread,
// possibly from many at once; an error fails that one handshake.
using GetCertificateFunc = std::function<Result<KeyPair>()>;

struct TLSConfig {
  // When set, every handshake presents the pair this returns, so a renewed
  // certificate is served from the next connection on.
  GetCertificateFunc getCertificate;
  // When set, called once with the server's TLS context after its own set-up
  // (TLS 1.2 at least, "http/1.1" as the only ALPN protocol), for a caller
  // that installs its own certificate callback.
  std::function<Status(SSL_CTX*)> configureContext;
};

struct ServerOptions {
  // How long one request's head may take to arrive: counted from accept for
  // the first request (a TLS handshake included), from the first byte of
  // each later request on a kept-alive connection. It also bounds the idle
  // wait for that first byte after a reply: a kept-alive connection that
  // stays silent longer is closed without a word. Replies and taken-over
  // connections have no time-out.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
  // How long a request body may go without a single byte arriving; then
  // the connection is closed without a reply (the client stopped sending)
  // and one line goes to errorLog. A slow body that keeps arriving is never
  // cut, however long it takes.
  std::chrono::milliseconds bodyProgressTimeout = std::chrono::seconds(60);
  // Open connections served at once. Beyond it the listener keeps
  // accepting, answers each further connection 503 "server busy" with
  // Retry-After: 1 and closes it, holding no thread for it on plain TCP
  // (over TLS a short-lived one runs the handshake, a few at a time).
  size_t maxConnections = 10000;
  // The largest request head; a larger one gets 431, and so does a single
  // header field too large to keep, whatever the head's size.
  size_t maxHeaderBytes = 1 << 20;
  // HTTPS when set.
  std::optional<TLSConfig> tls;
  // Where connection-level failures go (failed TLS handshakes, a handler
  // that threw past every layer), called from the connections' threads,
  // possibly at once. Nothing is reported when unset.
  std::function<void(std::string_view)> errorLog;
};

// Serves HTTP/1.1 on one listening address, each connection on its own
// thread, running handler for every request.
//
// Bodies are read only when the handler asks (Request::readBody or
// readSome); "100 Continue" goes out at that first read when the client
// waits for it. A body the handler left unread is drained (up to 256 KiB)
// before the next request, or the connection is closed after the reply;
// after refusing a body the server half-closes and lingers briefly, so the
// client reads the reply instead of a reset.
//
// Listen, then Serve on a task; Close from any thread. The destructor
// closes and waits, as Close does.
class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on addr, "host:port", "[v6]:port" or ":port" (every
  // address); port 0 picks a free one. Separate from Serve so the caller
  // knows the address is bound before it starts serving.
  Status Listen(std::string_view addr);
  // The bound address, "127.0.0.1:8080" or "[::1]:8080"; empty before Listen.
  std::string Addr() const;
  uint16_t Port() const;

  // Accepts and serves connections until Close. Returns an error of kind
  // Cancelled ("http: Server closed") after Close, any other error when
  // accepting failed for good.
  Status Serve();

  // Stops accepting, ends every connection the server still owns, and waits
  // for the handlers running on them to return, so it must not be called
  // from a handler. Taken-over connections are not touched. Calling it
  // again only waits again.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::http
