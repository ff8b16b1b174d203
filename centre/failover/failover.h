// Placement lookups: which host runs a VM now, which host holds its replica,
// how hosts and replica brokers are named in DNS, and the parameters a
// failover job carries to turn a VM's placement and replication round.
//
// Every operation is a plain function of a context and the store: no state,
// no lock, no cache, safe on any thread. None returns an error. A failed
// store read counts as "nothing found" and the operation falls back as its
// comment says, so callers only ever see an answer, possibly empty text.
// Several reads in one call are not atomic together.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/types/objects.h"
#include "base/context.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::failover {

// The parameter keys of a failover job. They are the whole contract between
// the writers (PlanFlip and the failover callers) and the settling of the
// job's result, which reads every one of them back.
namespace FlipKey {
// "full" (from PlanFlip) or "enable" (a reverse replication, set by the caller).
inline constexpr std::string_view flip = "flip";
// The VM's placement after the failover: the replication's target cluster, or
// else its target host (written even when empty).
inline constexpr std::string_view placeCluster = "placeCluster";
inline constexpr std::string_view placeHost = "placeHost";
// The new replication target: the VM's current placement cluster or host.
inline constexpr std::string_view replTargetCluster = "replTargetCluster";
inline constexpr std::string_view replTargetHost = "replTargetHost";
// The FQDN of the new replica server (broker or host).
inline constexpr std::string_view replicaServer = "replicaServer";
// The current placement host whose replica server must be enabled, and the
// storage path it keeps replicas under (may be empty).
inline constexpr std::string_view ensureReplicaHost = "ensureReplicaHost";
inline constexpr std::string_view ensureReplicaPath = "ensureReplicaPath";
// "true" or "false": whether replication is switched on after the flip.
inline constexpr std::string_view replEnabled = "replEnabled";
// The replication's frequency in seconds and its port, decimal; its
// authentication type as written.
inline constexpr std::string_view freq = "freq";
inline constexpr std::string_view auth = "auth";
inline constexpr std::string_view port = "port";
// Set by the callers: the VM's name; the switch every adapter moves to; the
// distributed port of every adapter and, with it, the VLAN ID in decimal.
inline constexpr std::string_view vm = "vm";
inline constexpr std::string_view network = "network";
inline constexpr std::string_view dvport = "dvport";
inline constexpr std::string_view vlan = "vlan";
}  // namespace FlipKey

// Values of FlipKey::flip.
namespace FlipMode {
inline constexpr std::string_view Full = "full";      // placement, replication and networking
inline constexpr std::string_view Enable = "enable";  // only switch existing replication on
}  // namespace FlipMode

// The name under which the host called name is stored: the first host, in
// the store's list order, whose name equals it ignoring letter case. The
// name comes back unchanged when no host matches or the list fails; "" gives "".
std::string ResolveRegisteredHost(const Context& ctx, store::Store& store, std::string_view name);

// The host that runs the VM now: for a VM on a cluster, the owner node the
// cluster reports for it; else its placement host; else "". Either way the
// host's stored spelling.
std::string ExecHost(const Context& ctx, store::Store& store, const types::VM& vm);

// The host that holds the VM's replica: the replication's target host, or
// else the owner (or, failing that, the first member) of its target
// cluster; "" without replication. Never falls back to the VM's placement.
std::string ReplicaExecHost(const Context& ctx, store::Store& store, const types::VM& vm);

// Adds the flip of a failover to params, overwriting keys already there:
// flip, placeCluster or placeHost, the new replication target with its
// replica server (and, for a host, the replica host and path to ensure),
// replEnabled from enable, freq, auth and port. A VM without replication
// leaves params untouched. The current placement is written as stored.
void PlanFlip(const Context& ctx, store::Store& store, std::map<std::string, std::string>& params,
              bool enable, const types::VM& vm);

// The DNS suffix the fleet shares: everything after the first dot of the
// first listed host whose FQDN (registration, else desired) has a dot after
// at least one character; "" when none has or the list fails.
std::string FleetDomain(const Context& ctx, store::Store& store);

// The host's FQDN: its registration FQDN, else its desired spec's, else the
// name followed by "." and the domain (just the name for an empty domain).
std::string HostFQDN(const Context& ctx, store::Store& store, std::string_view host,
                     std::string_view domain);

// The FQDN of the cluster's replica broker, the domain appended as for
// HostFQDN; "" when the cluster or its broker name is missing.
std::string ClusterBrokerFQDN(const Context& ctx, store::Store& store, std::string_view cluster,
                              std::string_view domain);

// Where the host keeps replicas: its first reported volume with a path,
// trailing backslashes removed, followed by "\Replica"; "" without one.
std::string FirstReplicaPath(const Context& ctx, store::Store& store, std::string_view host);

}  // namespace wendrel::failover
