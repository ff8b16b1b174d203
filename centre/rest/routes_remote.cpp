// Routes of remote access and host onboarding: RDP, power-on, console
// locks and sockets, certificates, discovery, onboarding and downloads.
#include "centre/rest/routes.h"

namespace wendrel::rest::routes {

namespace {

// clang-format off
const Row kRows[] = {
    {"GET", "/api/v1/hosts/{name}/rdp", "handleHostRDP", method<&Server::handleHostRDP>},
    {"POST", "/api/v1/hosts/{name}/power-on", "handleHostPowerOn", method<&Server::handleHostPowerOn>},
    {"GET", "/api/v1/console/lock", "handleConsoleLock", method<&Server::handleConsoleLock>},
    {"POST", "/api/v1/console/lock/request", "handleConsoleRequest", method<&Server::handleConsoleRequest>},
    {"POST", "/api/v1/console/lock/respond", "handleConsoleRespond", method<&Server::handleConsoleRespond>},
    {"POST", "/api/v1/console/lock/takeover", "handleConsoleTakeover", method<&Server::handleConsoleTakeover>},
    {"GET", "/api/v1/vms/{name}/console/ws", "handleVMConsole", method<&Server::handleVMConsole>},
    {"GET", "/api/v1/hosts/{name}/console/ws", "handleHostConsole", method<&Server::handleHostConsole>},
    {"POST", "/api/v1/hosts/{name}/console/credential", "handleHostConsoleCredential", method<&Server::handleHostConsoleCredential>},
    {"GET", "/api/v1/certs", "handleListCerts", method<&Server::handleListCerts>},
    {"GET", "/ca.crt", "handleCACert", method<&Server::handleCACert>},
    {"POST", "/api/v1/certs/{host}/renew", "handleRenewCert", method<&Server::handleRenewCert>},
    {"POST", "/api/v1/discover/scan", "handleDiscoverScan", method<&Server::handleDiscoverScan>},
    {"POST", "/api/v1/hosts/{name}/onboard", "handleOnboard", method<&Server::handleOnboard>},
    {"POST", "/api/v1/hosts/onboard", "handleOnboard", method<&Server::handleOnboard>},
    {"GET", "/agent/wendrel-agent.exe", "handleServeAgent", method<&Server::handleServeAgent>},
    {"POST", "/api/v1/hosts/{name}/uninstall-agent", "handleUninstallAgent", method<&Server::handleUninstallAgent>},
    {"GET", "/downloads/provision-wendrel-agent-account.ps1", "handleServeProvisionScript",
     method<&Server::handleServeProvisionScript>},
};
// clang-format on

}  // namespace

// handleOnboard is bound twice, to "/hosts/{name}/onboard" and to "/hosts/onboard", so it must
// cope with requests that carry no {name}. The second path also has the shape of fleetRows()'
// "/hosts/{name}", but that pattern is listed there for GET, PUT and DELETE and not for POST. The
// console "ws" rows are GET because a WebSocket handshake over HTTP/1.1 is a GET request. The CA
// certificate, agent and provisioning script rows sit outside "/api/v1", so a rule keyed on that
// prefix would not cover them. The certificate renewal pattern names its placeholder {host}, not
// {name}.
std::span<const Row> remoteRows() { return kRows; }

}  // namespace wendrel::rest::routes
