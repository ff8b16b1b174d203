/*
 * Filters PEM text down to its usable certificates by decoding each block and writing the good
 * ones to a memory buffer, so the result holds freshly encoded certificates and none of the text
 * around them.
 */
#include "centre/directory/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace wendrel::directory {

std::string CertificatesPEM(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return {};
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len); cert != nullptr) {
        // d2i_X509 moves p past what it parsed, so a block with bytes left over after the
        // certificate is skipped.
        if (p == data + len) PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of the text leaves a "no start line" error behind.
  ERR_clear_error();
  char* mem = nullptr;
  // mem points into the buffer owned by out, so it is copied before out is freed.
  long n = BIO_get_mem_data(out.get(), &mem);
  return n > 0 ? std::string(mem, static_cast<size_t>(n)) : std::string();
}

}  // namespace wendrel::directory
