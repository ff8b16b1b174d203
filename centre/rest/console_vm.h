// The VM console: which host runs a VM right now, the address and the
// credential guacd connects with, and the decisions behind them as pure
// functions of what the store holds.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "base/error.h"
#include "base/time.h"
#include "centre/rest/console_guac.h"

namespace wendrel::http {
class Request;
}
namespace wendrel::store {
struct HostView;
}

namespace wendrel::rest {

// Where a VM console goes and how it logs on.
struct consoleTarget {
  std::string address;   // the serving host's RDP address
  std::string hostName;  // the serving host as stored
  std::string vmID;      // sent as the RDP preconnection blob
  std::string username;  // without a domain prefix
  std::string password;
  std::string domain;
  bool hostOffline = false;  // the serving host is not checking in
  Time lastContact;          // its last contact; zero when it never reported

  // The text the operator reads when the handshake failed with err; an
  // offline host is named as the likely cause, its last contact in the
  // centre's local time.
  std::string handshakeFailure(const Error& err) const;
};

// The query value of name when it is a decimal integer (a sign and zero
// included, within 64 bits), else def.
std::string queryDefault(const http::Request& r, std::string_view name, std::string_view def);

// Whether a host is in a domain: its reported domain, trimmed, is empty
// (unknown counts as joined) or anything but "WORKGROUP" in any case.
bool hostDomainJoined(const store::HostView& host);

// The VM's observation time: powerObservedAt, else lastReportedAt.
Time vmObservedAt(const types::VM& vm);
// The later of the cluster's and the VM's observation.
Time newestObservationOf(Time clusterObservedAt, const types::VM& vm);
// Whether the VM's reporter still speaks for it against the cluster's
// owner: no owner or the same host; else not when the reporter is
// offline; else when either observation is missing or the cluster's is not
// later.
bool reporterStillSpeaksForVM(std::string_view owner, Time clusterObservedAt, bool reporterOnline,
                              const types::VM& vm);
// The reporter when it still speaks for the VM, else the owner, else the
// reporter, else the placement host (possibly empty).
std::string consoleHostFor(std::string_view owner, Time clusterObservedAt, bool reporterOnline,
                           const types::VM& vm);
// A move job's destination: its trimmed "node", else its trimmed "destHost".
std::string moveDestination(const types::Job& job);
// The destination and completion time of the newest succeeded
// "ClusterMoveVM" or "MigrateVM" of vm (its "vm" parameter compared
// ignoring case) that names a destination; empty and zero when none.
std::pair<std::string, Time> latestMove(const std::vector<types::Job>& jobs, std::string_view vm);
// The move's destination replaces host when it is a different host (ignoring
// case), its time is known, and it finished after since (or since is zero).
std::string preferCompletedMove(const std::string& host, Time since, const std::string& dest,
                                Time movedAt);
// The best host observing a VM of this name (ignoring case): 1 point for
// being seen, 1 more when "Running", 2 more when the host is online; the
// first of equals wins. idRequired passes over observations without an id.
// Empty when no host sees it.
std::pair<std::string, std::string> pickObservedVM(const std::vector<store::HostView>& hosts,
                                                   std::string_view vm, bool idRequired);

// The 15 connection arguments of a VM console.
guacParams vmConsoleParams(const consoleTarget& t, const std::string& width,
                           const std::string& height, const std::string& dpi);

}  // namespace wendrel::rest
