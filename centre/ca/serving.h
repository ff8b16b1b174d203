// The REST server's serving certificate and the names it carries.
//
// A ServingCert holds the current leaf (issued by the centre's CA for the
// built-in base names plus the operator's extra names) and re-issues it when
// the extra names change. Every TLS handshake reads the current pair, so a
// change takes effect from the next handshake on.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "centre/ca/ca.h"

namespace wendrel::ca {

// A parsed certificate and its private key, immutable once built and
// shared between handshakes.
class KeyPair {
 public:
  // Parses the first "CERTIFICATE" block of certPEM and the first private
  // key of keyPEM, and checks that they belong together.
  static Result<std::shared_ptr<const KeyPair>> FromPEM(std::string_view certPEM,
                                                        std::string_view keyPEM);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // Owned by the pair; readers that keep them longer take a reference.
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::string& certPEM() const { return certPEM_; }

 private:
  KeyPair(X509* cert, EVP_PKEY* key, std::string certPEM)
      : cert_(cert), key_(key), certPEM_(std::move(certPEM)) {}
  X509* cert_;
  EVP_PKEY* key_;
  std::string certPEM_;
};

// Safe for concurrent use. One reader/writer lock guards the names and the
// pair: readers only copy; SetExtra holds it for writing for the whole
// issue, so handshakes arriving meanwhile wait for the new pair, and two
// SetExtra calls run one after the other (the later one's names win).
class ServingCert {
 public:
  ServingCert(const ServingCert&) = delete;
  ServingCert& operator=(const ServingCert&) = delete;

  // The names of the current certificate: base then extra, normalised.
  std::vector<std::string> Names() const;
  // Copies of the base names (normalised at construction) and of the extra
  // names as last accepted.
  std::vector<std::string> BaseNames() const;
  std::vector<std::string> ExtraNames() const;

  // Validates names (ValidateNames; its error is returned unchanged before
  // any lock is taken), then issues a certificate for base and extra names
  // and makes it current. Errors: "issue server certificate for <names
  // joined by ", ">: ...", "server keypair: ...". On any failure the
  // previous certificate and extra names stay.
  Status SetExtra(const std::vector<std::string>& names);

  // The current pair, whatever name the client asked for. Error: "no
  // serving certificate issued" before the first successful issue.
  Result<std::shared_ptr<const KeyPair>> GetCertificate() const;

 private:
  friend Result<std::shared_ptr<ServingCert>> NewServingCert(CA ca,
                                                             const std::vector<std::string>& base,
                                                             const std::vector<std::string>& extra);
  ServingCert(CA ca, std::vector<std::string> base) : ca_(std::move(ca)), base_(std::move(base)) {}

  mutable std::shared_mutex mu_;
  const CA ca_;
  const std::vector<std::string> base_;
  std::vector<std::string> extra_;           // guarded by mu_
  std::shared_ptr<const KeyPair> pair_;      // guarded by mu_
};

// A holder for base (normalised, not validated) and extra names, with its
// first certificate issued. SetExtra's error is returned unchanged.
Result<std::shared_ptr<ServingCert>> NewServingCert(CA ca, const std::vector<std::string>& base,
                                                    const std::vector<std::string>& extra);

// Checks the extra names an operator asks for and gives them back stripped
// and normalised. Blank names are skipped; the first bad name ends the check
// with an Invalid error quoting it as given. URLs, ports, blanks, slashes,
// backslashes and commas are refused; IPv4 and IPv6 addresses pass; a host
// name may start with one "*." label and otherwise holds only ASCII
// letters, digits, "-" and ".", not at either end.
Result<std::vector<std::string>> ValidateNames(const std::vector<std::string>& names);

// Trims each name, drops blank ones and later duplicates (ignoring letter
// case), keeping the first spelling and order.
std::vector<std::string> normaliseNames(const std::vector<std::string>& names);

// Makes every handshake on ctx present serving's current pair, read when the
// handshake starts (SSL_CTX_set_cert_cb). A handshake fails when no pair has
// been issued. The context keeps serving alive until the context is freed.
// Install before the context serves: installing again replaces the holder
// and must not race with handshakes on it.
Status InstallServingCert(SSL_CTX* ctx, std::shared_ptr<ServingCert> serving);

}  // namespace wendrel::ca
