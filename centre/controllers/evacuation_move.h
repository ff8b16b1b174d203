// The job that moves one VM of an evacuation, and what the centre writes
// once a move has succeeded: the VM's desired record follows it to its new
// host or cluster and onto its new switches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types/library.h"
#include "api/types/operations.h"
#include "api/types/vm.h"
#include "base/context.h"
#include "base/error.h"
#include "centre/store/store.h"

namespace wendrel::controllers {

struct EvacMove {
  std::string destination;  // the host the VM is sent to
  types::Job job;           // as queued
};

// Queues the "MigrateVM" (or, for the strategy "copy", "CopyVM") job for
// vm on the host it is placed on, else on runHost, sending it to the spec's
// target host, else to targetNode. Either host missing is an error, and so
// is a failed queue.
Result<EvacMove> enqueueEvacMove(const Context& ctx, store::Store& st, const std::string& runHost,
                                 const std::string& targetNode, const types::Evacuation& evac,
                                 const types::VM& vm);

// The switch map that applies to the VM: the fleet entries (no VM named),
// each source switch's last one winning, overridden by the VM's own
// entries; entries without a source switch are ignored. Sorted by source
// switch in byte order, without the vm member.
std::vector<types::EvacuationNIC> networkMapFor(const std::vector<types::EvacuationNIC>& map,
                                                std::string_view vm);

// Rewrites the moved VM's desired record: its placement names only the
// target (cluster, else host) and every adapter on a mapped source switch
// moves to the target switch, leaving its distributed port. A missing VM
// or an evacuation without a target changes nothing, and a record that
// already matches is not written again.
Status settleEvacPlacement(const Context& ctx, store::Store& st, const types::Evacuation& evac,
                           const types::EvacuationVM& entry);

}  // namespace wendrel::controllers
