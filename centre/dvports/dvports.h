// Binding a VM's network adapters to distributed ports.
//
// A distributed port is a named switch-and-VLAN pair that belongs to exactly
// one cluster or one standalone host, so a VM's adapters look their ports up
// only where the VM runs: its placement cluster, else its placement host. A
// port of the same name elsewhere is a different port on a different switch.
// The functions keep no state and are safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "base/context.h"
#include "base/error.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::dvports {

// Why a port with neither cluster nor host cannot be bound. The distributed
// port API shows the same text as such a port's problem.
inline constexpr std::string_view kUnscopedProblem =
    "this port has no cluster or host, so Wendrel cannot tell which switch it means. It was "
    "created before ports were scoped and its scope could not be worked out from the switch "
    "name. Set its cluster or host and it will resolve again; VMs already using it are "
    "unaffected, because a VM's adapter carries the switch and VLAN it was given at the time.";

// The scope the VM's ports are looked up in: clusterName set to its
// placement cluster when there is one, else hostName to its placement host;
// every other member empty.
types::Dvport ScopeOf(const types::VM& vm);

// "cluster <name>", "host <name>" (the cluster winning when both are set) or
// "no cluster or host".
std::string ScopeLabel(const types::Dvport& scope);

// Sets switchName and vlanID of every adapter in vm.spec.networkAdapters that
// names a dvportName, from the port of that name (ignoring letter case) in
// the VM's scope. dvportName itself is kept, and adapters without one are not
// touched. The walk stops at the first error, leaving the adapters before
// it already bound: the store's error wrapped as "resolve dvport: ...", or an
// Invalid error when the port is missing from the scope or has no scope.
Status Resolve(const Context& ctx, store::Store& store, types::VM& vm);

}  // namespace wendrel::dvports
