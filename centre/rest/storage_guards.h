// The two guards a desired host or cluster passes before it is stored, and
// the quiet reasons of the host reads. Private to the REST package.
//
// The iSCSI claim guard keeps two independent owners from logging in to the
// same array storage: a failover cluster arbitrates its own disks, but not
// against another cluster or a standalone host, and two owners of one LUN
// destroy its volume at their first metadata writes. The storage-network
// guard refuses host networking that cannot be applied as declared. Both
// pass over what the stored record already had: only what an edit brings
// in is refused. Everything here is pure; the store reads are the Server
// methods otherISCSIClaims, checkISCSIClaim and withQuietReasons.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/host_spec.h"
#include "api/types/library.h"
#include "api/types/validate.h"
#include "base/time.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

// What one object declares about the array storage it logs in to.
struct Server::iscsiClaim {
  std::string kind;  // "host" or "cluster"
  std::string name;  // as the caller gave it
  std::vector<std::string> portals;  // normalised: no port, lower case
  std::vector<std::string> targets;  // trimmed, lower case
  bool all = false;  // no target named: every target the portals advertise

  // "Host h1", "Cluster c1".
  std::string label() const;
  // Why this claim and other would both own one LUN; empty when they would
  // not. The first matching reason wins.
  std::string conflictsWith(const iscsiClaim& other) const;

  friend bool operator==(const iscsiClaim&, const iscsiClaim&) = default;
};
using iscsiClaim = Server::iscsiClaim;

// The claim of an object's iSCSI settings: nullopt when they are absent or
// name no usable portal.
std::optional<iscsiClaim> claimFromSpec(std::string_view kind, std::string_view name,
                                        const std::optional<types::ISCSIStorageSpec>& spec);

// One portal as claims compare it: trimmed, a trailing ":port" cut off (the
// last ':' not the first character, no '.' after it), lower-cased. Empty
// for a blank portal.
std::string normalisePortal(std::string_view portal);

// The distinct texts present in both lists, in ascending byte order.
std::vector<std::string> intersect(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b);

// The refusal of next against the other claims, in their order: the first
// conflict that stored (the object's claim before this edit) did not have
// with the same object in exactly the same words. Empty accepts.
std::string iscsiClaimRefusal(const iscsiClaim& next, const std::optional<iscsiClaim>& stored,
                              const std::vector<iscsiClaim>& others);

// The fatal storage-network and MTU problems of n, storage checks first.
std::vector<types::StorageNetworkProblem> fatalNetworkProblems(const types::HostNetworkingSpec& n);

// The texts of the fatal problems next has and stored has not, in order. A
// problem is the same only when its vNIC and its sentence both are, so an
// MTU changed to another bad value is new.
std::vector<std::string> newFatalStorageNetworkProblems(const types::HostNetworkingSpec& stored,
                                                        const types::HostNetworkingSpec& next);

// The refusal of a host's networking, empty to accept.
std::string storageNetworkRefusal(const types::HostNetworkingSpec& stored,
                                  const types::HostNetworkingSpec& next);

// How long after its job a reboot counts as overdue.
inline constexpr Duration kRebootOverdueAfter = std::chrono::minutes(15);

// views with the quiet reason of every offline host that jobs (newest
// updated first) explain, judged at now; online hosts carry none.
std::vector<store::HostView> markHostsQuiet(std::vector<store::HostView> views,
                                            const std::vector<types::Job>& jobs, Time now);

}  // namespace wendrel::rest
