#include "centre/grpc/tls.h"

#include <grpc/grpc_security_constants.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace wendrel::agent {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// One PEM block: its type ("CERTIFICATE", "EC PRIVATE KEY", ...) and bytes.
struct Block {
  std::string type;
  std::string der;
};

// Every PEM block of text in order, up to the first that does not decode.
std::vector<Block> pemBlocks(std::string_view text) {
  std::vector<Block> blocks;
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return blocks;
}

// OpenSSL's newest queued error as text, the queue emptied either way.
std::string opensslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

X509Ptr parseCert(const Block& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
  // Trailing bytes after the certificate mean it is not one DER value.
  if (x && p != reinterpret_cast<const unsigned char*>(b.der.data()) + b.der.size()) {
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

bool isKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// The key pair as the TLS stack will load it: the first certificate of
// certPEM (any others are its chain) and the first private key of keyPEM,
// which must belong to that certificate.
Status checkKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  const Block* leafBlock = nullptr;
  std::vector<Block> certBlocks = pemBlocks(certPEM);
  for (const Block& b : certBlocks) {
    if (b.type == "CERTIFICATE") {
      leafBlock = &b;
      break;
    }
  }
  ERR_clear_error();
  if (!leafBlock) return Fail("no certificate found in the certificate PEM", ErrorKind::Invalid);
  X509Ptr leaf = parseCert(*leafBlock);
  if (!leaf) return Fail(opensslReason("parse certificate"), ErrorKind::Invalid);

  const Block* keyBlock = nullptr;
  std::vector<Block> keyBlocks = pemBlocks(keyPEM);
  for (const Block& b : keyBlocks) {
    if (isKeyType(b.type)) {
      keyBlock = &b;
      break;
    }
  }
  ERR_clear_error();
  if (!keyBlock) return Fail("no private key found in the key PEM", ErrorKind::Invalid);
  // PKCS#1, SEC 1 or unencrypted PKCS#8; an encrypted key cannot be used
  // unattended and fails here.
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())));
  if (!key) return Fail(opensslReason("parse private key"), ErrorKind::Invalid);

  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key", ErrorKind::Invalid);
  }
  return Ok();
}

// The CA PEM's certificates that parse, written out again as PEM; blocks
// of other types and certificates that do not parse are left out, so that
// gRPC later loads exactly what was checked here.
Result<std::string> clientPool(std::string_view caPEM) {
  BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out) return Fail("append CA cert to client pool", ErrorKind::Invalid);
  int added = 0;
  for (const Block& b : pemBlocks(caPEM)) {
    if (b.type != "CERTIFICATE") continue;
    X509Ptr cert = parseCert(b);
    if (!cert) continue;
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return Fail("append CA cert to client pool", ErrorKind::Invalid);
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<::grpc::SslServerCredentialsOptions> ServerTLSConfig(std::string_view caPEM,
                                                            std::string_view certPEM,
                                                            std::string_view keyPEM) {
  WTRY_WRAP(checkKeyPair(certPEM, keyPEM), "server keypair");
  WASSIGN(std::string roots, clientPool(caPEM));
  ::grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = std::move(roots);
  options.pem_key_cert_pairs.push_back({std::string(keyPEM), std::string(certPEM)});
  return options;
}

std::optional<std::string> clientCertCN(const ::grpc::ServerContext& context) {
  std::shared_ptr<const ::grpc::AuthContext> auth = context.auth_context();
  if (!auth) return std::nullopt;
  std::vector<::grpc::string_ref> type =
      auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
  if (type.empty() || type.front() != GRPC_SSL_TRANSPORT_SECURITY_TYPE) return std::nullopt;
  // The handshake verified the certificate against the CA, so the one the
  // peer presented is the verified one.
  if (auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME).empty()) return std::nullopt;
  std::vector<::grpc::string_ref> cn = auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
  if (cn.empty()) return std::string();
  return std::string(cn.front().data(), cn.front().size());
}

}  // namespace wendrel::agent
