// The real connection: the OpenLDAP client library, one handle per
// operation. Everything that touches libldap lives in this file.
//
// libldap reports every failed TLS handshake as "can't contact the server"
// with no reason, so a failed dial is looked at again: the name is resolved,
// a TCP connection is tried, and for TLS one handshake is made with OpenSSL
// under the same roots and name, whose verification result says what was
// wrong with the certificate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/unicode.h"
#include "centre/directory/directory.h"

namespace wendrel::directory {

namespace {

// Seconds. This bounds both the library's own connect and each step of the probe in connectTCP, so
// a server that drops packets can cost the wait twice: once in ldap_connect and once more in
// diagnose.
constexpr int kDialSeconds = 10;
constexpr int kRequestSeconds = 15;

// The code stays 0 except for Class::Result, where causeOfCode passes the server's result code
// through.
Cause causeOf(Cause::Class cls, std::string text, int code = 0) {
  return Cause{.cls = cls, .code = code, .text = std::move(text)};
}

// The handle's diagnostic message for the last operation; empty when none.
std::string diagnostic(LDAP* ld) {
  // The library allocates the message, so it is copied into a string and then released with
  // ldap_memfree, not free.
  char* msg = nullptr;
  if (ld == nullptr || ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) != LDAP_OPT_SUCCESS ||
      msg == nullptr) {
    return {};
  }
  std::string out(msg);
  ldap_memfree(msg);
  return out;
}

// What a libldap return code means for the caller.
Cause causeOfCode(LDAP* ld, int rc) {
  std::string text = ldap_err2string(rc);
  // Positive codes are answers from the server, while libldap numbers its own client-side failures
  // below zero. So 49 becomes Class::Result with the text LDAP result code 49 "Invalid
  // credentials", followed by the server's diagnostic if there is one, and LDAP_SERVER_DOWN goes
  // to the switch.
  if (rc > 0) {
    std::string out = "LDAP result code " + std::to_string(rc) + " \"" + text + "\"";
    if (std::string diag = diagnostic(ld); !diag.empty()) out += ": " + diag;
    return causeOf(Cause::Class::Result, std::move(out), rc);
  }
  switch (rc) {
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
      return causeOf(Cause::Class::ConnectionLost, std::move(text));
    case LDAP_TIMEOUT:
      return causeOf(Cause::Class::Timeout, std::move(text));
    default:
      return causeOf(Cause::Class::Other, std::move(text));
  }
}

// The URL with its scheme in lower case, which is how the library knows it.
std::string libraryURL(std::string_view url) {
  std::string out(url);
  if (auto at = out.find("://"); at != std::string::npos) {
    for (size_t i = 0; i < at; ++i) {
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char may hold.
      out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
  }
  return out;
}

struct endpoint {
  std::string host;
  int port = 0;
  bool ldaps = false;
};

// Finds where the probe should dial, from the same URL the library was given. Nothing is returned
// when the URL does not parse, and diagnose then keeps the library's own cause.
std::optional<endpoint> endpointOf(const std::string& url) {
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(url.c_str(), &lud) != LDAP_URL_SUCCESS || lud == nullptr) return std::nullopt;
  endpoint ep;
  ep.host = lud->lud_host != nullptr ? lud->lud_host : "";
  ep.ldaps = lud->lud_scheme != nullptr && std::strcmp(lud->lud_scheme, "ldaps") == 0;
  ep.port = lud->lud_port != 0 ? lud->lud_port : (ep.ldaps ? LDAPS_PORT : LDAP_PORT);
  ldap_free_urldesc(lud);
  if (ep.host.empty()) ep.host = "localhost";
  return ep;
}

// A file descriptor closed when it goes.
struct fdHolder {
  int fd = -1;
  ~fdHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects to host:port within the dial time-out; the socket then waits at
// most that long for each read or write.
std::expected<void, Cause> connectTCP(const endpoint& ep, fdHolder& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(ep.port);
  if (int g = getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &res); g != 0) {
    const std::string text = "lookup " + ep.host + ": " + gai_strerror(g);
    // These codes mean that the name gave no address. Other failures, such as running out of
    // memory, say nothing about the name and are reported as Network.
    if (g == EAI_NONAME || g == EAI_NODATA || g == EAI_FAIL || g == EAI_AGAIN) {
      return std::unexpected(causeOf(Cause::Class::Unresolved, text));
    }
    return std::unexpected(causeOf(Cause::Class::Network, text));
  }
  // The list exists only after a successful lookup, so it is taken into ownership here and not
  // before the error check.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  std::string last = "no address";
  // Addresses are tried in the resolver's order and the first that connects wins. Each has its own
  // time-out, and only the last failure is reported. A socket that failed is closed by its holder
  // on continue.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fdHolder s{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol)};
    if (s.fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int flags = fcntl(s.fd, F_GETFL, 0);
    // A blocking connect would wait as long as the kernel likes. In non-blocking mode it returns
    // EINPROGRESS and poll sets the limit.
    fcntl(s.fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(s.fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s.fd, POLLOUT, 0};
      rc = ::poll(&p, 1, kDialSeconds * 1000);
      if (rc == 0) {
        last = "i/o timeout";
        continue;
      }
      // The socket becomes writable on failure as well as on success, so SO_ERROR tells which it
      // was. The result is put back into rc and errno so that the check below serves both an
      // immediate and a delayed failure.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc != 0) {
      last = std::strerror(errno);
      continue;
    }
    // Blocking mode must be restored: the send and receive time-outs below act only on blocking
    // calls, and writeAll, readExact and SSL_connect do not retry on EAGAIN.
    fcntl(s.fd, F_SETFL, flags);
    timeval tv{kDialSeconds, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    out.fd = s.fd;
    // Ownership has passed to out. Without this reset the local holder would close the descriptor
    // that the caller is about to use.
    s.fd = -1;
    return {};
  }
  return std::unexpected(causeOf(Cause::Class::Network, "dial tcp " + ep.host + ":" + port +
                                                            ": " + last));
}

// send may take only part of the buffer, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a connection closed by the peer an error return instead of a SIGPIPE, which would end the
// process.
bool writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes, never more, so that whatever follows the message stays in the socket for
// the next reader. A peer that closes early (0) and a time-out (-1) both give false.
bool readExact(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Sends the StartTLS extended request and reads the one reply, so that the
// handshake after it meets the server's TLS.
bool requestStartTLS(int fd) {
  // LDAPMessage { messageID 1, extendedReq [APPLICATION 23] { requestName
  // [0] "1.3.6.1.4.1.1466.20037" } }
  static constexpr char kOID[] = "1.3.6.1.4.1.1466.20037";
  // The lengths are fixed by the 22 characters (0x16) of the OID: with its tag and length it takes
  // 24 bytes (0x18), and with the message ID's 3 bytes and the request's own 2-byte header 29
  // (0x1d). A change to the OID means recalculating all three.
  std::vector<unsigned char> req = {0x30, 0x1d, 0x02, 0x01, 0x01, 0x77, 0x18, 0x80, 0x16};
  // The -1 leaves out the literal's terminating zero, which is not part of the request.
  req.insert(req.end(), kOID, kOID + sizeof kOID - 1);
  if (!writeAll(fd, req.data(), req.size())) return false;
  unsigned char head[2];
  if (!readExact(fd, head, 2) || head[0] != 0x30) return false;
  size_t len = head[1];
  // In BER a length byte with the high bit set gives the number of length bytes that follow. For
  // 0x82 0x01 0x0a two bytes follow and the length is 266; a plain 0x0c is the length 12 itself.
  // The indefinite form (0x80) and more than four bytes are rejected.
  if (len & 0x80) {
    const size_t octets = len & 0x7f;
    if (octets == 0 || octets > 4) return false;
    std::array<unsigned char, 4> b{};
    if (!readExact(fd, b.data(), octets)) return false;
    len = 0;
    for (size_t i = 0; i < octets; ++i) len = (len << 8) | b[i];
  }
  // The length comes from the peer, so it is capped at 65536 before it sizes a buffer.
  if (len > 1 << 16) return false;
  std::vector<unsigned char> body(len);
  // The reply is drained and its content not looked at. This leaves the socket at the first byte
  // of TLS, where SSL_connect takes over.
  return readExact(fd, body.data(), len);
}

// Tells which kind of name check handshakeFailure sets up. The buffer is only scratch space, and
// 16 bytes hold an IPv6 address. "::1" counts as a literal, "[::1]" does not.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Groups OpenSSL's verification errors by what has to be put right: the trusted roots, the name in
// the URL, or the certificate itself. A self-signed server certificate that is not among the roots
// is UntrustedCA, an expired one InvalidCert. A code not listed here becomes CertRefused.
Cause::Class verifyClass(long v) {
  switch (v) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Cause::Class::UntrustedCA;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Cause::Class::WrongName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_NON_CA:
      return Cause::Class::InvalidCert;
    default:
      return Cause::Class::CertRefused;
  }
}

// One OpenSSL handshake over fd with the roots and name of tls; the
// certificate failure it meets, or nothing.
std::optional<Cause> handshakeFailure(int fd, const TLSConfig& tls) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  if (!ctx) return std::nullopt;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a bad certificate ends the handshake and its reason stays in the verify
  // result, which is read after SSL_connect.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!tls.rootsPEM.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(tls.rootsPEM.data(), static_cast<int>(tls.rootsPEM.size())), BIO_free);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so this one must still be freed.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  } else {
    SSL_CTX_set_default_verify_paths(ctx.get());
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return std::nullopt;
  // The SSL object does not take over the descriptor; the caller's fdHolder still closes it.
  SSL_set_fd(ssl.get(), fd);
  if (!tls.serverName.empty()) {
    if (isIPLiteral(tls.serverName)) {
      // An address is matched against the certificate's IP entries, not its DNS names. It is not
      // sent as the server name either, since SNI allows only host names.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), tls.serverName.c_str());
    } else {
      SSL_set1_host(ssl.get(), tls.serverName.c_str());
      SSL_set_tlsext_host_name(ssl.get(), tls.serverName.c_str());
    }
  }
  const int rc = SSL_connect(ssl.get());
  const long verify = SSL_get_verify_result(ssl.get());
  ERR_clear_error();
  // A handshake can fail for reasons other than the certificate, such as no common protocol
  // version. The verify result is then still X509_V_OK, and nothing is returned so that diagnose
  // falls back on the library's cause.
  if (rc == 1 || verify == X509_V_OK) return std::nullopt;
  return causeOf(verifyClass(verify), std::string("tls: failed to verify certificate: ") +
                                          X509_verify_cert_error_string(verify));
}

// Why the library could not open or upgrade the connection: the name does
// not resolve, the server cannot be reached, or its certificate was refused;
// otherwise what the library said.
Cause diagnose(const std::string& url, const TLSConfig& tls, bool startTLS, Cause fromLibrary) {
  auto ep = endpointOf(url);
  if (!ep) return fromLibrary;
  fdHolder fd;
  if (auto connected = connectTCP(*ep, fd); !connected) return std::move(connected).error();
  // On plain LDAP without StartTLS there is no certificate to look at, and the server has just
  // been reached, so the library's cause stands.
  if (!ep->ldaps && !startTLS) return fromLibrary;
  // The probe's socket is new and still speaks plain LDAP, so it has to ask for TLS itself before
  // the handshake.
  if (startTLS && !requestStartTLS(fd.fd)) return fromLibrary;
  if (auto cert = handshakeFailure(fd.fd, tls)) return *cert;
  return fromLibrary;
}

// A private file holding the trusted roots for as long as the library
// reads it.
class rootsFile {
 public:
  explicit rootsFile(const std::string& pem) {
    // mkstemp replaces the X characters in place, so tmpl holds the real file name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "wendrel-ldap-ca-XXXXXX").string();
    int fd = mkstemp(tmpl.data());  // mode 0600
    if (fd < 0) return;
    fdHolder h{fd};
    const char* p = pem.data();
    size_t left = pem.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) {
        ::unlink(tmpl.c_str());
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Set only once the whole text is written. An empty path therefore means failure, which
    // applyTLS checks, and the destructor has nothing to remove.
    path_ = tmpl;
  }
  ~rootsFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  rootsFile(const rootsFile&) = delete;
  rootsFile& operator=(const rootsFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Owns the handle from construction until Close. A null ld_ means closed, and each operation
// checks for it first, because the library must not be given a freed handle.
class ldapConn final : public Conn {
 public:
  ldapConn(LDAP* ld, std::string url) : ld_(ld), url_(std::move(url)) {}
  ~ldapConn() override { Close(); }

  std::expected<void, Cause> Bind(const std::string& dn, const std::string& password) override {
    if (ld_ == nullptr) return std::unexpected(closed());
    // The password is passed with its length and without a copy. The const_cast is there because
    // berval has no const pointer.
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return std::unexpected(causeOfCode(ld_, rc));
    return {};
  }

  std::expected<std::vector<Entry>, Cause> Search(const SearchRequest& req) override {
    if (ld_ == nullptr) return std::unexpected(closed());
    int deref = req.derefNever ? LDAP_DEREF_NEVER : LDAP_DEREF_ALWAYS;
    // The option stays on the handle, so every search sets it again instead of inheriting the
    // previous one's choice.
    ldap_set_option(ld_, LDAP_OPT_DEREF, &deref);
    std::vector<char*> attrs;
    // The array holds pointers into req and must end in a null pointer. If req names no
    // attributes, only the terminator is left, which asks for all user attributes.
    for (const auto& a : req.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    attrs.push_back(nullptr);
    timeval limit{req.timeLimit, 0};
    LDAPMessage* res = nullptr;
    const int scope =
        req.scope == SearchRequest::Scope::BaseObject ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;
    // A time limit of zero is passed as null, which leaves the wait to the handle's
    // LDAP_OPT_TIMEOUT.
    int rc = ldap_search_ext_s(ld_, req.baseDN.c_str(), scope, req.filter.c_str(), attrs.data(),
                               req.typesOnly ? 1 : 0, nullptr, nullptr,
                               req.timeLimit > 0 ? &limit : nullptr, req.sizeLimit, &res);
    // The library may hand back a message along with an error code, so it is held before rc is
    // checked. When the size limit is exceeded rc is not LDAP_SUCCESS, and the entries received so
    // far are dropped.
    std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> hold(res, ldap_msgfree);
    if (rc != LDAP_SUCCESS) return std::unexpected(causeOfCode(ld_, rc));
    std::vector<Entry> out;
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
      Entry entry;
      if (char* dn = ldap_get_dn(ld_, e)) {
        entry.DN = dn;
        ldap_memfree(dn);
      }
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld_, e, &ber); a != nullptr;
           a = ldap_next_attribute(ld_, e, ber)) {
        // The attribute is entered before its values are read, so with typesOnly it still appears,
        // with an empty list.
        auto& values = entry.attributes[a];
        if (berval** vals = ldap_get_values_len(ld_, e, a)) {
          // The length is taken from the berval because values may be binary and contain zero
          // bytes.
          for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
          ldap_value_free_len(vals);
        }
        ldap_memfree(a);
      }
      // The 0 keeps the buffer, which belongs to the message that hold frees.
      if (ber != nullptr) ber_free(ber, 0);
      out.push_back(std::move(entry));
    }
    return out;
  }

  // The handshake uses the settings that applyTLS put on the handle at dial time. The tls argument
  // serves only to repeat it in diagnose.
  std::expected<void, Cause> StartTLS(const TLSConfig& tls) override {
    if (ld_ == nullptr) return std::unexpected(closed());
    int rc = ldap_start_tls_s(ld_, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) return {};
    Cause cause = causeOfCode(ld_, rc);
    // A positive code is the server's own refusal and already gives the reason, so there is no
    // need to dial again.
    if (rc > 0) return std::unexpected(std::move(cause));
    return std::unexpected(diagnose(url_, tls, /*startTLS=*/true, std::move(cause)));
  }

  // Can be called more than once: unbinding frees the handle, and the null left behind makes the
  // destructor's call do nothing.
  void Close() override {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }

 private:
  static Cause closed() { return causeOf(Cause::Class::ConnectionLost, "connection closed"); }

  LDAP* ld_;
  std::string url_;
};

// Sets one option on the handle; false when the library refuses it.
template <class T>
bool setOption(LDAP* ld, int option, const T* value) {
  return ldap_set_option(ld, option, value) == LDAP_OPT_SUCCESS;
}

// The handle's own TLS settings (never the library's global ones, as calls
// run at the same time): a certificate demanded, TLS 1.2 at least, and the
// given roots alone or the system's.
std::expected<void, Cause> applyTLS(LDAP* ld, const TLSConfig& tls) {
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const int minVersion = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  // The null CA directory clears any inherited from the library's defaults, so that it cannot add
  // roots to those set below. The type is spelled out because none can be deduced from nullptr.
  bool ok = setOption(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) &&
            setOption(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minVersion) &&
            setOption<char>(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr);
  std::optional<rootsFile> roots;
  if (ok && !tls.rootsPEM.empty()) {
    roots.emplace(tls.rootsPEM);
    ok = !roots->path().empty() && setOption(ld, LDAP_OPT_X_TLS_CACERTFILE, roots->path().c_str());
  } else if (ok) {
    const char* system = X509_get_default_cert_file();
    if (system != nullptr && std::filesystem::exists(system)) {
      ok = setOption(ld, LDAP_OPT_X_TLS_CACERTFILE, system);
    }
  }
  const int client = 0;
  // This must come last: it builds the handle's TLS context from the options set so far, and later
  // changes would not reach it. The roots file is read here, so it can be removed when this
  // function returns. The 0 asks for a client context.
  if (!ok || !setOption(ld, LDAP_OPT_X_TLS_NEWCTX, &client)) {
    return std::unexpected(causeOf(Cause::Class::Other, "TLS settings refused by the LDAP library"));
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Conn>, Cause> DialLDAP(const Config& cfg, const TLSConfig& tls) {
  const std::string url = libraryURL(cfg.url);
  LDAP* ld = nullptr;
  // No connection is made yet, so a failure here points to the URL and not to the server.
  if (int rc = ldap_initialize(&ld, url.c_str()); rc != LDAP_SUCCESS || ld == nullptr) {
    return std::unexpected(
        causeOf(Cause::Class::Other, std::string("invalid URL: ") + ldap_err2string(rc)));
  }
  // From here on conn owns the handle, and every early return below releases it.
  auto conn = std::make_unique<ldapConn>(ld, url);
  const int version = LDAP_VERSION3;
  const timeval dialTimeout{kDialSeconds, 0};
  const timeval requestTimeout{kRequestSeconds, 0};
  if (!setOption(ld, LDAP_OPT_PROTOCOL_VERSION, &version) ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      !setOption(ld, LDAP_OPT_NETWORK_TIMEOUT, &dialTimeout) ||
      !setOption(ld, LDAP_OPT_TIMEOUT, &requestTimeout)) {
    return std::unexpected(causeOf(Cause::Class::Other, "options refused by the LDAP library"));
  }
  // Done for plain URLs too, since a later StartTLS uses this context.
  if (auto applied = applyTLS(ld, tls); !applied) return std::unexpected(std::move(applied).error());
  // Connects now instead of at the first request, so that a dial failure shows up here and can be
  // diagnosed. The cause is taken before Close, because causeOfCode may read the handle.
  if (int rc = ldap_connect(ld); rc != LDAP_SUCCESS) {
    Cause cause = causeOfCode(ld, rc);
    conn->Close();
    return std::unexpected(diagnose(url, tls, /*startTLS=*/false, std::move(cause)));
  }
  return conn;
}

}  // namespace wendrel::directory
