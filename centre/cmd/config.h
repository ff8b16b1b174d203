// The centre's command line and the demo host it seeds.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "api/types/objects.h"
#include "base/flags.h"

namespace wendrel::cmd {

// The fifteen flags, with their defaults.
struct Config {
  std::string listen = "127.0.0.1:9443";
  std::string restListen = "127.0.0.1:8080";
  std::string db;
  std::string seedHost = "host01";
  std::string seedTeam = "NIC1,NIC2";
  std::string seedVNICIP = "10.0.0.21/24";
  std::string seedVNICGateway = "10.0.0.1";
  std::string agentBinary;
  std::string advertise;
  std::string isoDir;
  std::string guacd;
  std::string consoleSecret;
  bool auth = true;
  bool tls = true;
  bool restTLS = false;
};

// Parses the command line (without the program name) into cfg. On Help or
// Error the caller prints usage and ends the process (see ParseCommandLine).
FlagParseResult ParseArgs(std::span<const std::string> args, Config& cfg, std::string* usage);

// Parses argv; a bad flag prints the complaint and the usage on standard
// error and exits 2, -h/-help prints the usage and exits 0.
Config ParseCommandLine(int argc, const char* const* argv);

// Splits at every comma, trims each part and drops empty parts.
std::vector<std::string> splitTeam(const std::string& text);

// The demo desired host written at every start when -seed-host is set.
types::Host demoHost(const std::string& seedHost, const std::string& seedTeam,
                     const std::string& vnicIP, const std::string& vnicGateway);

// The fixed domain of the demo host's FQDN.
inline constexpr const char* kDemoDomain = "wendrel.lab";

}  // namespace wendrel::cmd
