/*
 * Lists the store's VMs once, takes the first whose name is empty, logs its identity and deletes
 * it by that empty name. The warning goes out before the delete, so the record's details are in
 * the log even when the delete then fails.
 */
#include "centre/store/sweep.h"

#include <algorithm>
#include <string>

namespace wendrel::store {

namespace {

// A VM with both cluster c1 and host h1 reads "cluster c1", because the cluster is tested first.
std::string describePlacement(const types::VMPlacementSpec& p) {
  if (!p.clusterName.empty()) return "cluster " + p.clusterName;
  if (!p.hostName.empty()) return "host " + p.hostName;
  return "unplaced";
}

}  // namespace

int SweepUnreachable(const Context& ctx, Store& store, const Logger& log) {
  auto vms = store.ListVMs(ctx);
  if (!vms) {
    log.Warn("startup sweep: could not list VMs", {{"err", vms.error()}});
    return 0;
  }
  auto it = std::find_if(vms->begin(), vms->end(),
                         [](const types::VM& vm) { return vm.meta.name.empty(); });
  if (it == vms->end()) return 0;

  // Refers into the list held by vms, which must stay alive and unchanged until the warning is
  // written.
  const types::VM& vm = *it;
  log.Warn(
      "startup sweep: removing a VM record with no name — it can never be reconciled by an "
      "agent and no console action can address it",
      {{"uid", vm.meta.uid},
       {"placement", describePlacement(vm.spec.placement)},
       {"generation", vm.meta.generation},
       {"observedGeneration", vm.status.observedGeneration},
       {"vmId", vm.status.vmId}});
  if (auto st = store.DeleteVM(ctx, ""); !st) {
    log.Error("startup sweep: could not remove the nameless VM record", {{"err", st.error()}});
    return 0;
  }
  return 1;
}

}  // namespace wendrel::store
