// The ledger of agent client certificates the centre has issued: one record
// per host in the setting "ca.agentCerts", a JSON object keyed by the host
// name exactly as recorded (letter case counts). No private key ever enters
// it. The Server's loadAgentCerts, recordAgentCert and forgetAgentCert are
// its only writers; the alarm engine reads the setting on its own.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::rest {

// The setting holding the ledger.
inline constexpr std::string_view kAgentCertsSetting = "ca.agentCerts";

// One issued certificate.
struct agentCertRecord {
  std::string host;    // the same as its key
  std::string serial;  // lower-case hexadecimal, as the CA gives it
  Time issuedAt;       // UTC
  Time notAfter;
};
WENDREL_JSON(agentCertRecord, F("host", &R::host), F("serial", &R::serial),
             F("issuedAt", &R::issuedAt), F("notAfter", &R::notAfter))

using agentCertMap = std::map<std::string, agentCertRecord>;

// The ledger in text: blank text (after trimming) is an empty ledger, and
// so is "null"; otherwise a JSON object of records, unknown members
// ignored. Anything else fails with "decode agent cert records: <cause>".
Result<agentCertMap> decodeAgentCerts(std::string_view text);

// The ledger as stored: compact, keys in byte order, no trailing newline;
// an empty ledger is "{}".
std::string encodeAgentCerts(const agentCertMap& certs);

}  // namespace wendrel::rest
