// The cluster fan-out's pure parts: how a cluster's declarations become
// members of one host's desired spec, how they are taken back out when the
// host leaves, and how a member name finds the host record it stands for.
//
// The store-facing loop is Server::applyClusterToHosts; everything here
// but memberHosts is pure and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/objects.h"
#include "base/context.h"
#include "base/error.h"

namespace wendrel::store {
class Store;
struct HostView;
}  // namespace wendrel::store

namespace wendrel::rest {

// What the fan-out writes where the cluster leaves a switch's teaming open.
inline constexpr std::string_view kDefaultTeamingMode = "SwitchIndependent";
inline constexpr std::string_view kDefaultLoadBalancing = "Dynamic";

// A member's desired host before the cluster has written anything into it:
// name and fqdn both name, the Hyper-V role on, reboots "IfNeeded".
types::Host baselineHost(const std::string& name);

// The host switch a cluster switch becomes on a member teaming nics.
types::VirtualSwitchSpec hostSwitchFor(const types::ClusterSwitchSpec& sw,
                                       const std::vector<std::string>& nics);

// The host vNIC a cluster vNIC of sw becomes on member: pinned to the
// member's "hostAdapters" entry, and addressed (with the member's gateway
// and DNS entries, empty or not) only when its "hostIPs" entry is not
// empty; otherwise on DHCP.
types::ManagementVNICSpec hostVNICFor(const types::ClusterSwitchSpec& sw,
                                      const types::ClusterMgmtVNIC& vnic,
                                      const std::string& member);

// The replica server every member of a cluster with broker runs.
types::ReplicaServerSpec replicaServerFor(const types::ReplicaBrokerSpec& broker);

// Puts sw into switches: an entry of exactly the same name is replaced whole
// unless its JSON is already the same; with none, sw is appended. True
// when the list changed.
bool upsertHostSwitch(std::vector<types::VirtualSwitchSpec>& switches,
                      const types::VirtualSwitchSpec& sw);
// The same for a vNIC, matched by exact name.
bool upsertHostVNIC(std::vector<types::ManagementVNICSpec>& vnics,
                    const types::ManagementVNICSpec& vnic);

// Removes the vNICs on switchName (ignoring letter case) whose names,
// ignoring letter case, the cluster switch no longer lists in keep; the
// rest keep their order. True when anything was removed.
bool pruneHostVNICsOnSwitch(std::vector<types::ManagementVNICSpec>& vnics,
                            std::string_view switchName,
                            const std::vector<types::ClusterMgmtVNIC>& keep);

// One member's share of the fan-out, applied to host in place: the
// membership, the withdrawn switches, the cluster switches that have
// adapters for member, the default paths, live migration and the replica
// server. member is the name as "members" writes it, the key of every
// per-host map. True when host changed.
bool applyClusterToHost(types::Host& host, const std::vector<std::string>& withdrawn,
                        const types::Cluster& cluster, const std::string& member);

// Takes out of host what leaving cluster takes back: the membership always,
// and the default paths, live migration and replica server only while they
// still hold the cluster's values. Switches and vNICs stay. True when host
// changed; the caller writes it.
bool unwindClusterFanOut(types::Host& host, const types::Cluster& cluster);

// The cluster-derived settings host still carries, as unwindClusterFanOut
// would judge them, in this order: "default VM and VHD path <path>", "live
// migration settings", "replica server storage <path>". Empty when none.
std::vector<std::string> clusterRemnants(const types::Host& host, const types::Cluster& cluster);

// Finds the host record a member name stands for. A member written "HOST1"
// and a host stored as "host1" are one machine, and the PostgreSQL store
// writes a desired host into a record differing only in letter case, so
// reads must land on that record too, or the fan-out would start a baseline
// over an existing spec. The record of exactly the member's name wins when
// it has a desired spec; then one equal ignoring case with a desired spec;
// then any record of either kind. The host names are listed at most once
// per resolver, and only when an exact read misses. Not safe for
// concurrent use; one per request.
class memberHosts {
 public:
  explicit memberHosts(store::Store& st) : st_(st) {}

  struct desiredRecord {
    std::string name;                 // the record to read and write
    std::optional<types::Host> host;  // its desired host; none starts a baseline
  };
  // The desired host of member, under the stored name it is kept at; with
  // no desired record anywhere, the name of an existing record, else member.
  Result<desiredRecord> desired(const Context& ctx, const std::string& member);
  // The view of the record member stands for; none when no record exists.
  Result<std::optional<store::HostView>> view(const Context& ctx, const std::string& member);

 private:
  // The stored names equal to member ignoring letter case but not exactly,
  // in ListHosts order, and whether member itself is stored.
  Result<std::vector<std::string>> variants(const Context& ctx, const std::string& member,
                                            bool* exactStored);

  store::Store& st_;
  std::optional<std::vector<std::string>> names_;
};

}  // namespace wendrel::rest
