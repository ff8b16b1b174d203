// Subnet discovery: which addresses of an IPv4 block answer on WinRM's
// port, and what each of those hosts says of itself when asked with the
// operator's credential. Nothing is stored.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wendrel::rest {

// What one host tells of itself; addr is the address the centre asked.
struct scanFacts {
  std::string name;
  std::string domain;
  bool partOfDomain = false;
  std::string os;
  bool hyperV = false;
  bool agent = false;
  std::string addr;
};
WENDREL_JSON(scanFacts, F("name", &R::name), F("domain", &R::domain),
             F("partOfDomain", &R::partOfDomain), F("os", &R::os), F("hyperv", &R::hyperV),
             F("agent", &R::agent), F("addr", &R::addr))

// One answering address in a scan's reply.
struct scanCandidate {
  std::string address;
  bool reachable = false;
  bool winrm = false;
  std::string computerName;
  std::string domain;
  bool domainJoined = false;
  std::string os;
  bool hyperVCapable = false;
  bool agentInstalled = false;
  bool alreadyManaged = false;
  std::string note;
};
WENDREL_JSON(scanCandidate, F("address", &R::address), F("reachable", &R::reachable),
             F("winrm", &R::winrm), F("computerName", &R::computerName, OmitEmpty),
             F("domain", &R::domain, OmitEmpty), F("domainJoined", &R::domainJoined),
             F("os", &R::os, OmitEmpty), F("hyperVCapable", &R::hyperVCapable),
             F("agentInstalled", &R::agentInstalled), F("alreadyManaged", &R::alreadyManaged),
             F("note", &R::note, OmitEmpty))

// The most addresses a block may hold: 1024 hosts with the network and
// broadcast addresses.
inline constexpr size_t kMaxScanHosts = 1024;

// The addresses text names, trimmed first: one IPv4 or IPv6 address, kept
// as written, or every address of an IPv4 block in dotted form, without
// the network and broadcast addresses when the block holds more than two.
// Errors: "not a valid IP or CIDR: %q", "invalid CIDR %q: ...", "only IPv4
// subnets are supported", "subnet too large (>1024 hosts) — scan a smaller
// range" (decided before any address is listed).
Result<std::vector<std::string>> expandCIDR(std::string_view text);

// The last non-empty line of text, trimmed; empty when there is none.
std::string lastJSONLine(std::string_view text);

// How many probes run at once, and how long each may take to connect.
inline constexpr size_t kProbeGate = 64;
inline constexpr std::chrono::milliseconds kProbeLimit{1200};

// The addresses whose WinRM port accepted a TCP connection, in the order
// the connections succeeded. Each connection is closed at once; nothing is
// logged.
std::vector<std::string> probeWinRM(const std::vector<std::string>& addrs);

// One candidate per answering address, in that order: with its facts when
// it has some, else marked as open but not queryable. known holds the
// lower-cased names of the hosts the centre has.
std::vector<scanCandidate> buildCandidates(const std::vector<std::string>& answered,
                                           const std::map<std::string, scanFacts>& facts,
                                           const std::set<std::string>& known);

// The PowerShell asked of every answering host. It prints one compressed
// JSON line of facts and carries nothing from the request.
std::string_view scanFactsScript();

}  // namespace wendrel::rest
