/*
 * Renders an X.509 certificate's digest and subject as text, and completes the address used to
 * fetch one.
 */
#include "centre/vmware/peek.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

namespace wendrel::vmware {

std::string CertFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (unsigned int i = 0; i < n; ++i) {
    // The separator goes before each pair but the first, so 32 digest bytes give 95 characters.
    if (i > 0) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string CertSubject(X509* cert) {
  if (cert == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before BIO_free releases them.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PeekAddress(std::string_view hostPart) {
  std::string out(hostPart);
  if (out.find(':') == std::string::npos) out += ":443";
  return out;
}

}  // namespace wendrel::vmware
