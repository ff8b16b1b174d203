// Powering a host on through its management controller: the one thing no
// agent can do, because the machine is off. The exchange runs inside the
// request; no job is queued.
#include <chrono>
#include <string>

#include "base/json.h"
#include "centre/redfish/redfish.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

struct powerOnReply {
  std::string host;
  std::string result;
};
WENDREL_JSON(powerOnReply, F("host", &R::host), F("result", &R::result))

// How long the audit record of a done power-on may take to write.
constexpr auto kAuditLimit = std::chrono::seconds(10);

}  // namespace

void Server::handleHostPowerOn(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  auto view = store->GetHost(r.context(), name);
  if (!view) {
    serverError(w, "get host", view.error());
    return;
  }
  if (!*view) {
    writeError(w, 404, "no host called " + name);
    return;
  }
  const auto& bmc = (*view)->desired.spec.bmc;
  if (!(*view)->hasDesired || !bmc || bmc->address.empty()) {
    writeError(w, 400,
               name +
                   " has no management controller configured. Add its iLO/iDRAC address and a "
                   "credential in the host's settings — powering a machine on is the one thing no "
                   "agent can do for it, because the machine is off.");
    return;
  }
  auto creds = resolveSecretCreds(r, bmc->credentialSecret);
  if (!creds) {
    writeError(w, 400,
               "the credential for " + name + "'s management controller could not be read: " +
                   creds.error().message());
    return;
  }
  auto client = redfish::Client::New(bmc->address, creds->username, creds->password, bmc->insecureTls);
  if (!client) {
    writeError(w, 400, client.error().message());
    return;
  }
  client->requestLimit = powerOnLimits.request;
  // A power-on under way finishes even when the operator's client goes
  // away: the controller may already be acting on it.
  const Context ctx = Context().WithActor(r.context().actor()).WithTimeout(powerOnLimits.whole);
  auto result = client->PowerOn(ctx);
  if (!result) {
    writeError(w, 502, result.error().message());
    return;
  }
  // The record of a power-on that happened is written even when the
  // client has gone meanwhile.
  r.setContext(Context().WithActor(r.context().actor()).WithTimeout(kAuditLimit));
  audit(r, name, "HostPowerOn", "powered on " + name + " through its management controller",
        {{"host", name}, {"bmc", bmc->address}, {"result", *result}});
  writeJSON(w, 200, powerOnReply{name, *result});
}

}  // namespace wendrel::rest
