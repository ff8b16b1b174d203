/*
 * Makes self-signed certificates and runs a TLS server with one thread per connection. Start binds
 * the socket and launches acceptLoop, which numbers each connection and hands it to a worker; the
 * worker asks pick_ for a certificate, does the handshake and calls serve_. The mutex guards the
 * open sockets and worker threads, which Stop uses to wake and join them.
 */
#include "testing/vcsim/tls_listener.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "base/net.h"

namespace wendrel::testing::vcsim {

namespace {

// Reports the oldest error in this thread's OpenSSL queue and clears the rest, so they cannot show
// up in a later message.
std::string sslError(std::string_view what) {
  char buf[256];
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject, as it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<Certificate> MakeCertificate(const std::string& organisation) {
  return MakeCertificate(CertificateOptions{.organisation = organisation});
}

Result<Certificate> MakeCertificate(const CertificateOptions& opts) {
  const std::string& organisation = opts.organisation;
  Certificate c;
  c.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!c.key) return Fail(sslError("generate key"));
  c.cert.reset(X509_new(), X509_free);
  X509* x = c.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 bytes as a positive number: a first byte of 0xff
  // becomes 0x7f and needs no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Both limits are offsets in seconds from now, so a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(x), opts.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x), opts.notAfterSeconds);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(organisation.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (!addExt(x, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(x, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExt(x, NID_ext_key_usage, "serverAuth") ||
      !addExt(x, NID_subject_alt_name, opts.subjectAltName.c_str()))
    return Fail(sslError("certificate extension"));
  // The signature covers the fields set above, so any change to them belongs before this call.
  if (X509_sign(x, c.key.get(), EVP_sha256()) <= 0) return Fail(sslError("sign certificate"));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // data points into the BIO's own buffer and has to be copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  c.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return c;
}

Result<std::unique_ptr<TlsListener>> TlsListener::Start(std::string_view listen, Pick pick,
                                                        Serve serve) {
  auto hp = SplitHostPort(listen);
  if (!hp) return Fail(hp.error());
  // OpenSSL writes with write(2): a client that hangs up early would end the
  // whole process with SIGPIPE, where an error return is what we want.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TlsListener> l(new TlsListener());
  l->pick_ = std::move(pick);
  l->serve_ = std::move(serve);
  l->ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!l->ctx_) return Fail(sslError("tls context"));

  // Only an IPv6 address has a colon in its host part.
  bool v6 = hp->host.find(':') != std::string::npos;
  l->fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return Fail("socket failed");
  int one = 1;
  setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int port = hp->port.empty() ? 0 : std::stoi(hp->port);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, hp->host.c_str(), &a->sin6_addr) != 1) return Fail("bad address " + hp->host);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, hp->host.empty() ? "127.0.0.1" : hp->host.c_str(), &a->sin_addr) != 1)
      return Fail("bad address " + hp->host);
    len = sizeof *a;
  }
  if (bind(l->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l->fd_, 64) != 0)
    return Fail("listen on " + std::string(listen) + " failed");
  // With port 0 the kernel has picked one; this reads back the real number.
  getsockname(l->fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  l->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, because the loop uses fd_, ctx_ and both callbacks. The raw pointer stays valid
  // since the destructor joins the thread.
  l->acceptor_ = std::thread([raw = l.get()] { raw->acceptLoop(); });
  return l;
}

void TlsListener::acceptLoop() {
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A connection may slip in while Stop is running; it is closed without a worker.
    if (stopping_) {
      close(c);
      return;
    }
    // A peer that stalls must not hold its thread for ever.
    timeval tv{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The first connection gets index 0, and both callbacks receive the same number.
    int index = accepted_.fetch_add(1);
    std::lock_guard lock(mu_);
    open_.push_back(c);
    workers_.emplace_back([this, c, index] {
      SSL* ssl = SSL_new(ctx_.get());
      const Certificate& cert = pick_(index);
      SSL_use_certificate(ssl, cert.cert.get());
      SSL_use_PrivateKey(ssl, cert.key.get());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        serve_(ssl, index);
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      // The descriptor leaves open_ and is closed under one lock, so Stop cannot shut down a
      // number the system has already given to another socket.
      std::lock_guard lock(mu_);
      open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
      close(c);
    });
  }
}

void TlsListener::Stop() {
  // Only the first call does the work, so an explicit Stop followed by the destructor is fine.
  if (stopping_.exchange(true)) return;
  // Wakes the acceptor from accept4. The descriptor is closed only after the join, so the loop
  // never accepts on a reused number.
  shutdown(fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // shutdown ends a worker's blocked read but leaves the close to that worker. No socket can be
    // added now, as the acceptor has ended.
    for (int c : open_) shutdown(c, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each worker needs mu_ to
    // finish and would otherwise deadlock with this call.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

TlsListener::~TlsListener() { Stop(); }

}  // namespace wendrel::testing::vcsim
