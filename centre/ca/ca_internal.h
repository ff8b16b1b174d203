// Inside centre/ca: OpenSSL ownership helpers and the steps the CA is built
// from, shared by ca.cpp, serving.cpp and the package's tests.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace wendrel::ca::internal {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Clears this thread's OpenSSL error queue when built and when it ends, so
// that one operation's leftovers never show up in another's message.
class ErrorScope {
 public:
  ErrorScope();
  ~ErrorScope();
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

// The reason of the oldest error on this thread's OpenSSL queue (the root
// cause), or fallback when the queue is empty; the queue is cleared.
std::string takeError(std::string_view fallback);

// One PEM block: its type ("CERTIFICATE", ...) and decoded bytes.
struct PemBlock {
  std::string type;
  std::string bytes;
};
// The first PEM block of text, whatever its type; false when none decodes.
bool firstPemBlock(std::string_view text, PemBlock& out);

// A uniform random integer in [0, 2^128). Error: "serial: ...".
Result<BNPtr> randSerial();

// The key as one "EC PRIVATE KEY" PEM block (SEC 1 DER). Error:
// "marshal key: ...".
Result<std::string> marshalKey(EVP_PKEY* key);

// A new P-256 key; error text is the bare cause.
Result<PKeyPtr> newKey();

// The certificate as one "CERTIFICATE" PEM block.
Result<std::string> certToPEM(X509* cert);

// A DER certificate; the whole input must be one certificate.
Result<X509Ptr> parseCertDER(std::string_view der);

// A SEC 1 DER EC private key; PKCS#8 and other forms are refused.
Result<PKeyPtr> parseECKeyDER(std::string_view der);

// BN_bn2hex's text (upper case, maybe padded with a zero, "-" for a
// negative) as lower-case hex without leading zeros: "0ABC" -> "abc",
// "00" -> "0".
std::string serialText(std::string_view bnHex);

// The certificate's serial in serialText's form.
Result<std::string> certSerial(const X509* cert);

// An ASN.1 time as an instant in UTC.
Result<Time> asn1Time(const ASN1_TIME* t);

}  // namespace wendrel::ca::internal
