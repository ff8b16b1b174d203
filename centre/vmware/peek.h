// What identifies a server's certificate to an operator.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace wendrel::vmware {

// SHA-256 of the certificate's DER as 32 upper-case hex pairs joined by ":",
// as `openssl x509 -fingerprint -sha256` prints it after its "=".
std::string CertFingerprint(X509* cert);
// The subject in RFC 2253 form ("O=Acme Co").
std::string CertSubject(X509* cert);

// The address the peek dials: the host part with ":443" added when it holds
// no colon.
std::string PeekAddress(std::string_view hostPart);

}  // namespace wendrel::vmware
