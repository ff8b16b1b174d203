// The centre's own certificate authority.
//
// One root (an ECDSA P-256 key and its self-signed certificate) signs the
// agent channel's server certificate, every agent's client certificate and
// the REST serving certificate. The root lives in the store as the reserved
// secret kRootSecretName; LoadOrCreate makes it on first need and never
// replaces it afterwards.
//
// A CA is an immutable value: cheap to copy (copies share the parsed root),
// and safe to issue from any number of threads at once, since every issue
// makes its own key and certificate.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "centre/ca/vault.h"

namespace wendrel::ca {

// The secret holding the root (of type "CARoot") and its two data keys
// (PEM texts).
inline constexpr std::string_view kRootSecretName = "__tzdncka_xh";
inline constexpr std::string_view kRootCertKey = "certPem";
inline constexpr std::string_view kRootKeyKey = "keyPem";

// The common names of the root and of the centre's server certificates.
inline constexpr std::string_view kRootCommonName = "Wendrel Root CA";
inline constexpr std::string_view kServerCommonName = "wendrel-centre";
inline constexpr std::string_view kOrganisation = "Wendrel";

// What a leaf is valid for when the caller passes a validity of zero or less.
inline constexpr Duration kDefaultLeafValidity = std::chrono::hours(24 * 730);
inline constexpr Duration kRootValidity = std::chrono::hours(24 * 3650);

// A server leaf: PEM texts and the end of its validity.
struct ServerCert {
  std::string certPEM;  // one "CERTIFICATE" block
  std::string keyPEM;   // one "EC PRIVATE KEY" block (SEC 1)
  Time notAfter;        // as written in the certificate (whole seconds, UTC)
};

// What the certificate overview shows of the root.
struct RootInfo {
  std::string subject;  // the common name
  Time notBefore;       // whole seconds, UTC
  Time notAfter;
};

// A client leaf, with its serial as lower-case hex without leading zeros
// (the form the ledger of agent certificates keeps).
struct ClientCert {
  std::string certPEM;
  std::string keyPEM;
  std::string serial;
  Time notAfter;
};

class CA {
 public:
  // A server leaf (CN "wendrel-centre", serverAuth) naming the given hosts
  // and addresses: each name is trimmed, blank ones skipped; one that parses
  // as an IPv4 or IPv6 address becomes an IP entry, any other a DNS entry,
  // in the order given and without de-duplication. No names: no SAN at all.
  // validity <= 0 means 730 days.
  Result<ServerCert> IssueServer(const std::vector<std::string>& names,
                                 Duration validity) const;

  // A client leaf (CN commonName, clientAuth, no SAN).
  Result<ClientCert> IssueClient(std::string_view commonName, Duration validity) const;

  // The root certificate's PEM text exactly as loaded or generated.
  const std::string& CACertPEM() const { return certPEM_; }
  // The root's common name and validity; an unreadable field is left
  // empty (zero for a time).
  RootInfo Describe() const;

  // The parsed root certificate, owned by this CA and every copy of it.
  // Callers only read it (OpenSSL's getters take non-const pointers in
  // places); take a reference with X509_up_ref to keep it longer.
  X509* Cert() const { return cert_.get(); }

 private:
  friend Result<CA> Load(std::string_view certPEM, std::string_view keyPEM);
  CA(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key, std::string certPEM)
      : cert_(std::move(cert)), key_(std::move(key)), certPEM_(std::move(certPEM)) {}

  // The leaf maker behind IssueServer and IssueClient; serverAuth when
  // server is true, else clientAuth.
  Result<ServerCert> issue(std::string_view commonName, const std::vector<std::string>& names,
                           bool server, Duration validity) const;

  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string certPEM_;
};

// A freshly generated root and its two PEM texts, ready to be stored.
struct Generated {
  CA ca;
  std::string certPEM;
  std::string keyPEM;
};

// A new root: a P-256 key and a self-signed certificate valid from five
// minutes ago for 3650 days. Errors: "generate ca key: ...",
// "serial: ...", "create ca cert: ...", "marshal key: ...".
Result<Generated> Generate();

// Builds a CA from stored PEM texts. The first PEM block of each text is
// used whatever its type; the certificate must be X.509 DER and the key
// SEC 1 ("EC PRIVATE KEY"), never PKCS#8. Nothing checks that the key
// belongs to the certificate, or that the certificate is a CA or still
// valid. Errors: "ca: invalid cert PEM", "ca: parse cert: ...",
// "ca: invalid key PEM", "ca: parse key: ...".
Result<CA> Load(std::string_view certPEM, std::string_view keyPEM);

// The stored root, or std::nullopt when the vault holds none. Never
// generates or writes. Errors: "load ca: ..." when the vault cannot be read,
// else Load's errors unchanged (a missing data key reads as "").
Result<std::optional<CA>> LoadStored(const Context& ctx, Vault& vault);

// The stored root, or a new one generated and stored when there is none.
// A damaged stored root is an error, never replaced. Errors: "load ca: ...",
// Load's and Generate's errors unchanged, "persist ca: ...".
Result<CA> LoadOrCreate(const Context& ctx, Vault& vault);

// SHA-256 of the first PEM block's bytes as 64 lower-case hex characters;
// "" when the text holds no PEM block.
std::string Fingerprint(std::string_view pem);

// What IssueClientFiles wrote.
struct ClientFiles {
  std::string serial;  // lower-case hex without leading zeros
  Time notAfter;
};

// Issues a client certificate for host (validity 730 days) and writes
// outDir/ca.crt (the root), outDir/<host>.crt and outDir/<host>.key (mode
// 0600), creating outDir when missing. The host must be usable as a file
// name: not empty, not "." or "..", without "/" or NUL.
Result<ClientFiles> IssueClientFiles(const CA& ca, std::string_view host,
                                     const std::filesystem::path& outDir);

}  // namespace wendrel::ca
