// The consequences the agent service draws from finished jobs that are not
// the template library's (those are in centre/templates): a failover flip,
// the end of a cluster decommission, and the nudges after a VM move.
//
// Like every settle step, these log what they did or why they could not and
// return nothing: the job's outcome is already stored when they run. Each
// read-then-write of a desired record is two store operations; a write made
// in between is overwritten by the later one.
#pragma once

#include <string>
#include <string_view>

#include "api/types/cluster.h"
#include "api/types/library.h"
#include "api/types/objects.h"
#include "base/context.h"
#include "base/log.h"

namespace wendrel::store {
class Store;
}

namespace wendrel::agent {

// A job parameter as queued; a key that is absent reads as empty text.
inline std::string jobParam(const types::Job& job, std::string_view key) {
  auto it = job.params.find(std::string(key));
  return it == job.params.end() ? std::string() : it->second;
}

// Turns a VM round after a succeeded failover, from the flip its job
// carries: "full" sets placement, replication and (with "network") every
// adapter's switch; "enable" only switches an existing, disabled
// replication on. A VM already in the flipped shape is not written.
void applyFailoverTopology(const Context& ctx, store::Store& store, const Logger& log,
                           const types::Job& job);

// Makes the host a replica server (Kerberos, the given storage path) unless
// its desired spec already has one enabled. A host without a desired
// record is left alone.
void ensureHostReplicaServer(const Context& ctx, store::Store& store, const Logger& log,
                             std::string_view host, std::string_view replicaPath);

// After a succeeded cluster destroy: drops the desired records of the
// cluster's VMs and of the cluster, then queues the clean-ups the job asked
// for on the former members.
void completeDecommission(const Context& ctx, store::Store& store, const Logger& log,
                          const types::Job& job);

// Queues the clean-ups ("cleanupIscsi", "cleanupStorage", "cleanupSwitches",
// each only when exactly "true") on every member of the cluster as read
// before its deletion, and withdraws its switches from the members'
// desired hosts.
void fanOutDecommissionCleanup(const Context& ctx, store::Store& store, const Logger& log,
                               std::string_view clusterName, const types::Cluster& cluster,
                               const types::Job& job);

// After a succeeded VM move: queues a "Resync" on every host the move
// touched, once per host whatever its letter case.
void nudgeAfterMove(const Context& ctx, store::Store& store, const Logger& log,
                    const types::Job& job);

}  // namespace wendrel::agent
