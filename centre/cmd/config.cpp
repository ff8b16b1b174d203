#include "centre/cmd/config.h"

#include "base/unicode.h"

namespace wendrel::cmd {

namespace {

// The flags, bound to a FlagSet's own storage and copied out after parsing.
struct Bound {
  std::string *listen, *restListen, *db, *seedHost, *seedTeam, *seedVNICIP, *seedVNICGateway,
      *agentBinary, *advertise, *isoDir, *guacd, *consoleSecret;
  bool *auth, *tls, *restTLS;

  explicit Bound(FlagSet& fs) {
    const Config d;
    listen = &fs.String("listen", d.listen, "gRPC listen address (agents)");
    restListen = &fs.String("rest-listen", d.restListen,
                            "REST/JSON listen address (UI/automation); empty to disable");
    db = &fs.String("db", d.db,
                    "PostgreSQL DSN (e.g. postgres://wendrel:CHANGE-ME@db.example:5432/wendrel); "
                    "empty uses the in-memory store");
    seedHost = &fs.String("seed-host", d.seedHost,
                          "host name to seed demo desired state for; empty to seed nothing");
    seedTeam = &fs.String("seed-team", d.seedTeam,
                          "comma-separated physical adapter names for the seeded SET switch");
    seedVNICIP = &fs.String("seed-vnic-ip", d.seedVNICIP,
                            "management vNIC static IPv4 (CIDR); empty for DHCP");
    seedVNICGateway = &fs.String("seed-vnic-gateway", d.seedVNICGateway,
                                 "management vNIC default gateway; empty for none");
    agentBinary = &fs.String(
        "agent-binary", d.agentBinary,
        "path to the Windows agent .exe to serve for push onboarding; empty disables onboarding");
    advertise = &fs.String("advertise", d.advertise,
                           "address hosts use to reach the centre (e.g. 192.168.1.50); required "
                           "for push onboarding");
    isoDir = &fs.String("iso-dir", d.isoDir,
                        "directory for the centre's ISO library (uploaded boot media); empty "
                        "disables it");
    guacd = &fs.String("guacd", d.guacd,
                       "guacd TCP address for the interactive VM console (e.g. 127.0.0.1:4822); "
                       "empty disables the console");
    consoleSecret = &fs.String("console-secret", d.consoleSecret,
                               "name of a stored credential (username/password) with admin access "
                               "on the Hyper-V hosts, used by the console");
    auth = &fs.Bool("auth", d.auth,
                    "require operator login for the REST/UI surface (first visit sets the admin "
                    "password); -auth=false leaves it open");
    tls = &fs.Bool(
        "tls", d.tls,
        "require mutual TLS on the agent gRPC channel (default on; the centre is its own CA and "
        "provisions each agent a client cert at onboard). Pass -tls=false only for first "
        "bring-up or development \u2014 the channel then carries desired state and secrets in "
        "clear");
    restTLS = &fs.Bool(
        "rest-tls", d.restTLS,
        "serve the REST/UI listener over HTTPS with a certificate from the centre's CA. "
        "Onboarding installs the CA root into each host's trusted store so agent download and "
        "ISO fetch keep working; browsers trust it after importing /ca.crt. Off by default: "
        "switching flips the console URL to https://, a staged cutover like -tls was");
  }

  Config Get() const {
    return Config{*listen,     *restListen, *db,    *seedHost,     *seedTeam,
                  *seedVNICIP, *seedVNICGateway,    *agentBinary,  *advertise,
                  *isoDir,     *guacd,      *consoleSecret,        *auth,
                  *tls,        *restTLS};
  }
};

}  // namespace

FlagParseResult ParseArgs(std::span<const std::string> args, Config& cfg, std::string* usage) {
  FlagSet fs("wendrel-centre");
  Bound b(fs);
  auto r = fs.Parse(args);
  cfg = b.Get();
  if (usage) *usage = fs.Usage();
  return r;
}

Config ParseCommandLine(int argc, const char* const* argv) {
  FlagSet fs(argc > 0 ? argv[0] : "wendrel-centre");
  Bound b(fs);
  fs.ParseOrExit(argc, argv);
  return b.Get();
}

std::vector<std::string> splitTeam(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    auto part = TrimSpace(std::string_view(text).substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

types::Host demoHost(const std::string& seedHost, const std::string& seedTeam,
                     const std::string& vnicIP, const std::string& vnicGateway) {
  types::Host h;
  h.meta.name = seedHost;
  h.meta.labels = std::map<std::string, std::string>{{"role", "compute"}};
  h.spec.fqdn = seedHost + "." + kDemoDomain;
  h.spec.enableHyperVRole = true;
  h.spec.rebootPolicy = "Never";

  types::VirtualSwitchSpec sw;
  sw.name = "ConvergedSwitch";
  sw.teamMembers = splitTeam(seedTeam);
  sw.teamingMode = "SwitchIndependent";
  sw.loadBalancing = "Dynamic";
  sw.allowManagementOS = true;
  h.spec.networking.switches.push_back(std::move(sw));

  types::ManagementVNICSpec vnic;
  vnic.name = "Management";
  vnic.switchName = "ConvergedSwitch";
  vnic.vlanID = 0;
  vnic.minBandwidthWeight = 10;
  if (!vnicIP.empty()) {
    types::IPConfig ip;
    ip.address = vnicIP;
    ip.gateway = vnicGateway;
    if (!vnicGateway.empty()) ip.dnsServers = {vnicGateway};
    vnic.ipConfig = std::move(ip);
  }
  h.spec.networking.managementVNICs.push_back(std::move(vnic));
  return h;
}

}  // namespace wendrel::cmd
