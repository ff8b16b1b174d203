// Loopback TLS for the test peers: throwaway self-signed certificates and a
// listener that serves each accepted connection on its own thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace wendrel::testing::vcsim {

// A fresh P-256 key with a self-signed CA certificate for example.com,
// 127.0.0.1 and ::1, its subject the given organisation (O=...).
struct Certificate {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;  // the certificate alone, PEM
};
Result<Certificate> MakeCertificate(const std::string& organisation);

// The same with other names or validity, for peers whose certificate a
// client must refuse.
struct CertificateOptions {
  std::string organisation;
  std::string subjectAltName = "DNS:example.com,IP:127.0.0.1,IP:::1";
  long notBeforeSeconds = -3600;             // from now
  long notAfterSeconds = 10L * 365 * 86400;  // from now
};
Result<Certificate> MakeCertificate(const CertificateOptions& opts);

// Accepts on a loopback address and hands every connection whose handshake
// succeeded to serve, on a thread of its own. pick chooses the certificate
// shown to the index-th connection (0 first), so a test can change it between
// connections. Stop (or destruction) closes the listener and every open
// connection and waits for their threads.
class TlsListener {
 public:
  using Pick = std::function<const Certificate&(int index)>;
  using Serve = std::function<void(SSL* ssl, int index)>;

  // listen is "host:port"; port 0 picks a free one.
  static Result<std::unique_ptr<TlsListener>> Start(std::string_view listen, Pick pick, Serve serve);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  int port() const { return port_; }
  // Connections accepted so far, handshake or not.
  int accepted() const { return accepted_.load(); }
  void Stop();

 private:
  TlsListener() = default;
  void acceptLoop();

  Pick pick_;
  Serve serve_;
  std::shared_ptr<SSL_CTX> ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;  // connection sockets, for Stop
  std::vector<std::thread> workers_;
};

}  // namespace wendrel::testing::vcsim
