// Push onboarding and agent certificates: the scripts the centre sends to a
// host over WinRM, and the pure steps around them. The handlers and the
// onboarding task are methods of Server (onboard.cpp, onboard_drain.cpp,
// certs.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types/library.h"
#include "base/json.h"
#include "centre/rest/server.h"

namespace wendrel::rest {

// The body of POST /api/v1/hosts/onboard and /api/v1/hosts/{name}/onboard,
// decoded strictly.
struct onboardBody {
  std::string address;
  std::string username;
  std::string password;
  std::string credentialSecret;
  std::string name;
  std::string site;
};
WENDREL_JSON(onboardBody, F("address", &R::address), F("username", &R::username),
             F("password", &R::password), F("credentialSecret", &R::credentialSecret),
             F("name", &R::name), F("site", &R::site))

// The 202 reply of an onboarding.
struct onboardReply {
  std::string status;
  std::string host;
  std::string fqdn;
  std::string jobId;
};
WENDREL_JSON(onboardReply, F("status", &R::status), F("host", &R::host), F("fqdn", &R::fqdn),
             F("jobId", &R::jobId))

// The job that carries an onboarding's progress; the centre runs it itself.
inline constexpr std::string_view kOnboardJobKind = "OnboardAgent";
// The record of a renewal; no agent ever runs it.
inline constexpr std::string_view kRenewJobKind = "RenewCertificate";

// The 503 text when the agent file the centre serves is not there.
std::string agentMissingText(std::string_view path);

// The bootstrap script: the embedded template with its nine values put in
// as single-quoted literals, in this order: the download URL, the agent
// channel's address, the host name, the service account and its password,
// the CA PEM, the agent certificate and key PEMs (each possibly empty), and
// the SHA-256 of the agent file in lower-case hex, which the script checks
// the download against before installing anything.
std::string buildBootstrapScript(const OnboardConfig& cfg, const std::string& host,
                                 const std::string& user, const std::string& password,
                                 const std::string& caPEM, const std::string& certPEM,
                                 const std::string& keyPEM, const std::string& agentSHA256);

// The headline for a failed bootstrap's output, from the first matching
// rule; empty when none matches.
std::string classifyBootstrapError(std::string_view output);

// The kinds of jobs in list order, joined by ", ".
std::string describeJobs(const std::vector<types::Job>& jobs);

// The script that writes a renewed certificate to C:\wendrel, trusts the CA
// and restarts the agent when it is installed; prints "certs written".
std::string buildCertPushScript(std::string_view caPEM, std::string_view certPEM,
                                std::string_view keyPEM);

// The script that asks a host its computer name, and how its one JSON line
// reads.
std::string hostNameScript();
struct hostNames {
  std::string name;
  std::string fqdn;
};
WENDREL_JSON(hostNames, F("name", &R::name), F("fqdn", &R::fqdn))

// The last line of text that is not blank once trimmed, trimmed; empty
// when there is none.
std::string lastNonEmptyLine(std::string_view text);

}  // namespace wendrel::rest
