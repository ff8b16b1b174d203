// ServerTLSConfig: what it accepts, what it refuses, and what it hands gRPC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "centre/grpc/agent_test_support.h"

namespace wendrel::agent {
namespace {

using namespace testsupport;
using ::testing::StartsWith;

// The key re-encoded as unencrypted PKCS#8 ("PRIVATE KEY").
std::string asPKCS8(const std::string& keyPEM) {
  BIO* in = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!key) return "";
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

TEST(ServerTLSConfig, BuildsMutualTLSFromTheCentresPair) {
  const Pki& p = pki();
  auto cfg = ServerTLSConfig(p.caPEM, p.server.certPEM, p.server.keyPEM);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->client_certificate_request,
            GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ASSERT_EQ(cfg->pem_key_cert_pairs.size(), 1u);
  EXPECT_EQ(cfg->pem_key_cert_pairs[0].cert_chain, p.server.certPEM);
  EXPECT_EQ(cfg->pem_key_cert_pairs[0].private_key, p.server.keyPEM);
  EXPECT_EQ(ca::Fingerprint(cfg->pem_root_certs), ca::Fingerprint(p.caPEM));
}

TEST(ServerTLSConfig, AcceptsOtherKeyFormsAndSkipsOtherBlocks) {
  const Pki& p = pki();
  std::string pkcs8 = asPKCS8(p.server.keyPEM);
  ASSERT_THAT(pkcs8, StartsWith("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(ServerTLSConfig(p.caPEM, p.server.certPEM, pkcs8));

  // A combined file: the key after the certificate, both in each input.
  std::string combined = p.server.certPEM + p.server.keyPEM;
  EXPECT_TRUE(ServerTLSConfig(p.caPEM, combined, combined));

  // Of a CA text with a key block and a broken certificate first, only the
  // good certificate reaches gRPC.
  std::string noisyCA =
      p.server.keyPEM + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + p.caPEM;
  auto cfg = ServerTLSConfig(noisyCA, p.server.certPEM, p.server.keyPEM);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_THAT(cfg->pem_root_certs, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(ca::Fingerprint(cfg->pem_root_certs), ca::Fingerprint(p.caPEM));
  // Both roots kept when there are two.
  cfg = ServerTLSConfig(p.caPEM + p.foreignCAPEM, p.server.certPEM, p.server.keyPEM);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->pem_root_certs.find("-----BEGIN CERTIFICATE-----", 1) == std::string::npos, false);
}

TEST(ServerTLSConfig, Refusals) {
  const Pki& p = pki();
  const std::string brokenCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string brokenKey =
      "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  struct Case {
    std::string name;
    std::string ca, cert, key;
    std::string want;  // the whole message, or its start when wantPrefix
    bool wantPrefix = false;
  };
  const Case cases[] = {
      {"garbage key", p.caPEM, p.server.certPEM, "not a key at all", "server keypair: ", true},
      {"empty key", p.caPEM, p.server.certPEM, "", "server keypair: ", true},
      {"key block that does not parse", p.caPEM, p.server.certPEM, brokenKey,
       "server keypair: parse private key", true},
      {"key of another certificate", p.caPEM, p.server.certPEM, p.clients.at("hv7").keyPEM,
       "server keypair: private key does not match public key"},
      {"certificate of another key", p.caPEM, p.clients.at("hv7").certPEM, p.server.keyPEM,
       "server keypair: private key does not match public key"},
      {"garbage certificate", p.caPEM, "not a certificate", p.server.keyPEM,
       "server keypair: ", true},
      {"certificate block that does not parse", p.caPEM, brokenCert, p.server.keyPEM,
       "server keypair: parse certificate", true},
      {"certificate and key swapped", p.caPEM, p.server.keyPEM, p.server.certPEM,
       "server keypair: ", true},
      // The key pair is checked first.
      {"bad key and empty CA", "", p.server.certPEM, "x", "server keypair: ", true},
      {"empty CA", "", p.server.certPEM, p.server.keyPEM, "append CA cert to client pool"},
      {"CA text without PEM", "hello", p.server.certPEM, p.server.keyPEM,
       "append CA cert to client pool"},
      {"CA text holding only a key", p.server.keyPEM, p.server.certPEM, p.server.keyPEM,
       "append CA cert to client pool"},
      {"CA certificate that does not parse", brokenCert, p.server.certPEM, p.server.keyPEM,
       "append CA cert to client pool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ServerTLSConfig(c.ca, c.cert, c.key);
    ASSERT_FALSE(cfg);
    if (c.wantPrefix) {
      EXPECT_THAT(cfg.error().message(), StartsWith(c.want));
      EXPECT_GT(cfg.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(cfg.error().message(), c.want);
    }
    EXPECT_TRUE(cfg.error().Is(ErrorKind::Invalid));
  }
}

}  // namespace
}  // namespace wendrel::agent
