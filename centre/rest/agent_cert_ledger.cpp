// The ledger of issued agent certificates, kept in one setting.
#include "centre/rest/agent_cert_ledger.h"

#include <mutex>
#include <optional>

#include "base/unicode.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

Result<agentCertMap> decodeAgentCerts(std::string_view text) {
  agentCertMap out;
  if (TrimSpace(text).empty()) return out;
  if (auto dec = json::Decode(text, out); !dec) {
    return Fail(dec.error().Wrap("decode agent cert records"));
  }
  return out;
}

std::string encodeAgentCerts(const agentCertMap& certs) {
  // Set even when empty, so that a ledger emptied by a forget reads "{}".
  return json::Encode(std::optional<agentCertMap>(certs));
}

Result<agentCertMap> Server::loadAgentCerts(const Context& ctx) {
  WASSIGN(std::string text, store->GetSetting(ctx, std::string(kAgentCertsSetting)));
  return decodeAgentCerts(text);
}

// Both writers hold agentCertsMu from the load to the write, so that two
// issues at once cannot each write the ledger without the other's record.
Status Server::recordAgentCert(const Context& ctx, const std::string& host,
                               const std::string& serial, Time issuedAt, Time notAfter) {
  std::lock_guard lock(agentCertsMu);
  WASSIGN(agentCertMap certs, loadAgentCerts(ctx));
  certs[host] = agentCertRecord{host, serial, issuedAt, notAfter};
  return store->PutSetting(ctx, std::string(kAgentCertsSetting), encodeAgentCerts(certs));
}

Status Server::forgetAgentCert(const Context& ctx, const std::string& host) {
  std::lock_guard lock(agentCertsMu);
  WASSIGN(agentCertMap certs, loadAgentCerts(ctx));
  if (certs.erase(host) == 0) return Ok();
  return store->PutSetting(ctx, std::string(kAgentCertsSetting), encodeAgentCerts(certs));
}

}  // namespace wendrel::rest
