// SOAP requests over HTTPS with libcurl: one handle per session, so that the
// connection (and with it the handshake's checks) is reused between calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "centre/vmware/failure.h"

namespace wendrel::vmware {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// How a handshake checks the server. With verify the system's trust store
// (and SSL_CERT_FILE / SSL_CERT_DIR) decides and the name must match the
// certificate. Without it nothing is checked, except a pin: then the leaf
// certificate's SHA-256 must equal it, or the handshake is abandoned before
// any request is written.
struct TlsCheck {
  bool verify = true;
  std::string pin;  // certFingerprint form; compared ignoring letter case
};

// What the last handshake showed (filled when not verifying).
struct SeenCertificate {
  std::string subject;      // RFC 2253
  std::string fingerprint;  // SHA-256 of the DER, "AB:CD:..." (95 characters)
  bool pinMismatch = false;
};

class Transport {
 public:
  // url: scheme, host part and path; never user information.
  Transport(std::string url, TlsCheck check);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // POSTs one envelope and returns the HTTP status with the body, whatever
  // the status (faults come with 500). Ends at the deadline or when ctx ends.
  // The session cookie the server sets is kept and sent with later calls.
  struct Reply {
    int status = 0;
    std::string body;
  };
  Outcome<Reply> Post(const Context& ctx, Deadline deadline, std::string_view envelope);

  const SeenCertificate& seen() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The certificate peek: a TLS handshake with the host part (":443" added
// when it holds no colon), nothing verified and nothing sent, taking the
// leaf's subject and fingerprint. Empty fields when it fails.
SeenCertificate Peek(const Context& ctx, std::string_view hostPart, Deadline deadline);

}  // namespace wendrel::vmware
