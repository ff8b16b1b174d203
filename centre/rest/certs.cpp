// Agent certificates: issuing and recording them, the overview the
// Settings page shows, renewal with a push over WinRM, and the CA download.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "centre/ca/serving.h"
#include "centre/remote/remote.h"
#include "centre/rest/agent_cert_ledger.h"
#include "centre/rest/onboard.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// A renewal's issue, push and record, the client's wait included.
constexpr auto kRenewLimit = std::chrono::seconds(120);

// One row of the overview.
struct certStatus {
  std::string host;
  bool hasCert = false;
  std::string serial;
  std::string issuedAt;
  std::string notAfter;
  int64_t daysLeft = 0;
  bool expired = false;
  bool secureChannel = false;
  std::string channelSeen;
};
WENDREL_JSON(certStatus, F("host", &R::host), F("hasCert", &R::hasCert),
             F("serial", &R::serial, OmitEmpty), F("issuedAt", &R::issuedAt, OmitEmpty),
             F("notAfter", &R::notAfter, OmitEmpty), F("daysLeft", &R::daysLeft),
             F("expired", &R::expired), F("secureChannel", &R::secureChannel),
             F("channelSeen", &R::channelSeen, OmitEmpty))

struct caSummary {
  std::string subject;
  std::string notBefore;
  std::string notAfter;
  std::string fingerprint;
};
WENDREL_JSON(caSummary, F("subject", &R::subject), F("notBefore", &R::notBefore),
             F("notAfter", &R::notAfter), F("fingerprint", &R::fingerprint))

struct certsOverview {
  bool tlsEnabled = false;
  bool restTLS = false;
  // Both null without a serving certificate; the extra names [] when none.
  std::optional<std::vector<std::string>> serverCertNames;
  std::optional<std::vector<std::string>> serverCertBaseNames;
  caSummary ca;
  std::optional<std::vector<certStatus>> agents;  // always set: [] when empty
};
WENDREL_JSON(certsOverview, F("tlsEnabled", &R::tlsEnabled), F("restTLS", &R::restTLS),
             F("serverCertNames", &R::serverCertNames),
             F("serverCertBaseNames", &R::serverCertBaseNames), F("ca", &R::ca),
             F("agents", &R::agents))

struct renewBody {
  std::string address;
  std::string username;
  std::string password;
  std::string credentialSecret;
};
WENDREL_JSON(renewBody, F("address", &R::address), F("username", &R::username),
             F("password", &R::password), F("credentialSecret", &R::credentialSecret))

struct renewReply {
  std::string status;
  std::string host;
};
WENDREL_JSON(renewReply, F("status", &R::status), F("host", &R::host))

// RFC 3339 in UTC, whole seconds.
std::string wholeSecondsUTC(Time t) { return Time::FromUnix(t.Unix()).Format(); }

certStatus certRow(const std::string& host, const agentCertMap& ledger,
                   const observe::ChannelObserver* channel, Time now) {
  certStatus row{.host = host};
  if (auto it = ledger.find(host); it != ledger.end()) {
    const agentCertRecord& rec = it->second;
    row.hasCert = true;
    row.serial = rec.serial;
    row.issuedAt = wholeSecondsUTC(rec.issuedAt);
    row.notAfter = wholeSecondsUTC(rec.notAfter);
    // Whole hours first, then days, each cut toward zero: 36 h is 1 and
    // -36 h is -1.
    row.daysLeft =
        std::chrono::duration_cast<std::chrono::hours>(rec.notAfter.Sub(now)).count() / 24;
    row.expired = now.After(rec.notAfter);
  }
  if (auto seen = observe::Get(channel, host)) {
    row.secureChannel = seen->Secure;
    row.channelSeen = wholeSecondsUTC(seen->LastSeen);
  }
  return row;
}

}  // namespace

std::string buildCertPushScript(std::string_view caPEM, std::string_view certPEM,
                                std::string_view keyPEM) {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  s += "$ca = " + remote::PSQuote(caPEM) + "\n";
  s += "$crt = " + remote::PSQuote(certPEM) + "\n";
  s += "$key = " + remote::PSQuote(keyPEM) + "\n";
  s += R"ps(if (-not (Test-Path -LiteralPath 'C:\wendrel')) { New-Item -ItemType Directory -Path 'C:\wendrel' -Force | Out-Null }
Set-Content -LiteralPath 'C:\wendrel\ca.pem' -Value $ca -Encoding ascii
Set-Content -LiteralPath 'C:\wendrel\agent-cert.pem' -Value $crt -Encoding ascii
Set-Content -LiteralPath 'C:\wendrel\agent-key.pem' -Value $key -Encoding ascii
# The agent checks the gRPC channel against ca.pem, but its downloads over
# the REST listener (the agent program, ISO images) trust only the machine's
# root store, as the onboarding bootstrap arranges. -f replaces a root of
# the same subject, so the push can run again.
certutil -f -addstore Root 'C:\wendrel\ca.pem' | Out-Null
if (Get-Service -Name WendrelAgent -ErrorAction SilentlyContinue) {
  Restart-Service -Name WendrelAgent -Force
}
Write-Output 'certs written'
)ps";
  return s;
}

Result<Server::issuedCert> Server::issueAgentCert(const Context& ctx, const std::string& host) {
  if (!ca) return Fail("certificate authority unavailable (no secret key)");
  WASSIGN(ca::ClientCert cert, ca->IssueClient(host, Duration::zero()));
  WTRY(recordAgentCert(ctx, host, cert.serial, Time::Now().UTC(), cert.notAfter));
  return issuedCert{std::move(cert.certPEM), std::move(cert.keyPEM)};
}

void Server::handleListCerts(http::ResponseWriter& w, http::Request& r) {
  if (!ca) {
    writeError(w, 503, "certificate authority unavailable (start the centre with WENDREL_SECRET_KEY)");
    return;
  }
  const Context& ctx = r.context();
  auto ledger = loadAgentCerts(ctx);
  if (!ledger) {
    serverError(w, "load agent certs", ledger.error());
    return;
  }
  auto hosts = store->ListHosts(ctx);
  if (!hosts) {
    serverError(w, "list hosts", hosts.error());
    return;
  }

  certsOverview out{.tlsEnabled = tlsEnabled, .restTLS = restTLS};
  if (servingCert) {
    out.serverCertNames = servingCert->ExtraNames();
    out.serverCertBaseNames = servingCert->BaseNames();
  }
  const ca::RootInfo root = ca->Describe();
  out.ca = caSummary{root.subject, wholeSecondsUTC(root.notBefore), wholeSecondsUTC(root.notAfter),
                     ca::Fingerprint(ca->CACertPEM())};

  const Time now = Time::Now();
  std::vector<certStatus> rows;
  std::set<std::string, std::less<>> seen;
  for (const auto& h : *hosts) {
    if (h.name.empty() || !seen.insert(h.name).second) continue;
    rows.push_back(certRow(h.name, *ledger, channel.get(), now));
  }
  // A ledger record of a host that is gone still shows.
  for (const auto& [name, rec] : *ledger) {
    if (name.empty() || !seen.insert(name).second) continue;
    rows.push_back(certRow(name, *ledger, channel.get(), now));
  }
  out.agents = std::move(rows);
  writeJSON(w, 200, out);
}

void Server::handleRenewCert(http::ResponseWriter& w, http::Request& r) {
  if (!ca) {
    writeError(w, 503, "certificate authority unavailable");
    return;
  }
  if (!tlsEnabled) {
    writeError(w, 400,
               "mutual TLS is not enabled (start the centre with -tls); renewing a certificate "
               "would only restart the agent with no effect. To put a host on mTLS, enable -tls "
               "and re-onboard it.");
    return;
  }
  // Untrimmed and not looked up: the name becomes the certificate's common
  // name, the ledger key and the record's host exactly as sent.
  const std::string host = r.pathValue("host");
  renewBody body;
  if (!decodeStrictBody(w, r, "invalid renew body", body)) return;
  auto creds = remoteCredential(w, r, body.credentialSecret, body.username, body.password,
                                body.address, "address is required to reach the host");
  if (!creds) return;
  const Context ctx = r.context().WithTimeout(kRenewLimit);

  // From here the ledger names the new certificate, whether or not the
  // push succeeds.
  auto issued = issueAgentCert(ctx, host);
  if (!issued) {
    serverError(w, "issue agent cert", issued.error());
    return;
  }
  const std::string script = buildCertPushScript(ca->CACertPEM(), issued->certPEM, issued->keyPEM);
  remoteOutput run = runRemote(ctx, body.address, creds->username, creds->password, script);
  if (!run.ok()) {
    log.Error("cert push failed", {{"host", host}, {"err", run.errorText()}});
    writeError(w, 502, "cert push failed: " + run.errorText() + "\n" + run.output);
    return;
  }

  // Written already finished, as an audit record is, so that no agent is
  // ever handed it; its failure costs only the record.
  audit(r, host, kRenewJobKind, "agent certificate renewed and pushed",
        {{"address", body.address}});
  log.Info("renewed agent certificate", {{"host", host}});
  writeJSON(w, 200, renewReply{"renewed", host});
}

void Server::handleCACert(http::ResponseWriter& w, http::Request&) {
  if (!ca) {
    writeError(w, 404, "no certificate authority (set WENDREL_SECRET_KEY)");
    return;
  }
  w.header().set("Content-Type", "application/x-pem-file");
  w.header().set("Content-Disposition", "attachment; filename=\"wendrel-ca.crt\"");
  w.writeHeader(200);
  (void)w.write(ca->CACertPEM());
}

}  // namespace wendrel::rest
