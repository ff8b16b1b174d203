/*
 * Covers the two ends of a single VM's move: queueing the job that carries it out, and afterwards
 * rewriting the VM's stored record to match its new home. Both resolve the evacuation's network
 * map through the same helper, so the job and the record agree on the switches. Neither changes
 * the evacuation itself; the chosen node and the queued job go back to the caller.
 */
#include "centre/controllers/evacuation_move.h"

#include <functional>
#include <map>
#include <utility>

#include "base/json.h"
#include "base/quote.h"
#include "centre/controllers/job_kinds.h"

namespace wendrel::controllers {

// Entries without a VM are kept first and those naming this VM second, so the specific one
// replaces the general one for the same switch. Given A to B for everyone and A to C for vm1, vm1
// gets A to C and the others A to B.
std::vector<types::EvacuationNIC> networkMapFor(const std::vector<types::EvacuationNIC>& map,
                                                std::string_view vm) {
  // std::map orders the source switches by their bytes.
  std::map<std::string, types::EvacuationNIC> bySwitch;
  auto keep = [&](const types::EvacuationNIC& n) {
    bySwitch[n.sourceSwitch] = types::EvacuationNIC{
        .sourceSwitch = n.sourceSwitch, .targetSwitch = n.targetSwitch, .vlanId = n.vlanId};
  };
  for (const auto& n : map) {
    if (n.vm.empty() && !n.sourceSwitch.empty()) keep(n);
  }
  for (const auto& n : map) {
    if (!n.vm.empty() && n.vm == vm && !n.sourceSwitch.empty()) keep(n);
  }
  std::vector<types::EvacuationNIC> out;
  out.reserve(bySwitch.size());
  for (auto& [_, n] : bySwitch) out.push_back(std::move(n));
  return out;
}

Result<EvacMove> enqueueEvacMove(const Context& ctx, store::Store& st, const std::string& runHost,
                                 const std::string& targetNode, const types::Evacuation& evac,
                                 const types::VM& vm) {
  const auto& placement = vm.spec.placement;
  // The host in the record wins, and runHost is the fallback for a VM placed on a cluster alone.
  const std::string& exec = placement.hostName.empty() ? runHost : placement.hostName;
  if (exec.empty()) {
    return Fail("no host to run the move on: " + vm.meta.name + " is placed on " +
                GoQuote(placement.hostName) + "/" + GoQuote(placement.clusterName));
  }
  const types::EvacuationSpec& spec = evac.spec;
  // A named target host takes precedence over the node picked from the target cluster.
  const std::string& dest = spec.targetHost.empty() ? targetNode : spec.targetHost;
  if (dest.empty()) return Fail("no destination node resolved for " + spec.targetCluster);

  types::Job job;
  job.hostName = exec;
  job.kind = std::string(types::EvacuationStrategy(spec) == types::EvacuationStrategyName::Copy
                             ? JobKind::CopyVM
                             : JobKind::MigrateVM);
  job.createdBy = "evacuation/" + evac.meta.name;
  job.params["vm"] = vm.meta.name;
  job.params["destHost"] = dest;
  job.params["destPath"] = spec.destinationPath;
  if (!spec.sourceCluster.empty()) job.params["sourceCluster"] = spec.sourceCluster;
  if (!spec.targetCluster.empty()) job.params["targetCluster"] = spec.targetCluster;
  if (auto nics = networkMapFor(spec.networkMap, vm.meta.name); !nics.empty()) {
    job.params["networkMap"] = json::Encode(nics);
  }
  auto queued = st.EnqueueJob(ctx, job);
  if (!queued) return std::unexpected<Error>(std::move(queued).error());
  return EvacMove{dest, std::move(*queued)};
}

Status settleEvacPlacement(const Context& ctx, store::Store& st, const types::Evacuation& evac,
                           const types::EvacuationVM& entry) {
  auto got = st.GetVM(ctx, entry.name);
  if (!got) return std::unexpected<Error>(std::move(got).error());
  // A VM without a record has nothing to rewrite, which counts as success.
  if (!*got) return {};
  types::VM vm = std::move(**got);

  // Built from scratch, so moving to a cluster also clears the old host name, and the other way
  // round.
  types::VMPlacementSpec placement;
  if (!evac.spec.targetCluster.empty()) {
    placement.clusterName = evac.spec.targetCluster;
  } else if (!evac.spec.targetHost.empty()) {
    placement.hostName = evac.spec.targetHost;
  } else {
    return {};
  }

  // Only entries naming a target rewrite anything. Each adapter is matched
  // once, by the switch it was on, so that A to B and B to C never chain.
  std::map<std::string, types::EvacuationNIC, std::less<>> moves;
  for (auto& n : networkMapFor(evac.spec.networkMap, entry.name)) {
    if (!n.targetSwitch.empty()) moves.emplace(n.sourceSwitch, std::move(n));
  }
  std::vector<types::VMNetworkAdapterSpec> adapters = vm.spec.networkAdapters;
  for (auto& a : adapters) {
    auto it = moves.find(a.switchName);
    if (it == moves.end()) continue;
    a.switchName = it->second.targetSwitch;
    a.dvportName.clear();
    // A VLAN of 0 or less in the map leaves the adapter's own in place.
    if (it->second.vlanId > 0) a.vlanID = it->second.vlanId;
  }
  // Makes repeated calls harmless: once the record matches, nothing is written and its generation
  // stays put.
  if (vm.spec.placement.hostName == placement.hostName &&
      vm.spec.placement.clusterName == placement.clusterName &&
      types::SameAdapters(vm.spec.networkAdapters, adapters)) {
    return {};
  }
  vm.spec.placement = std::move(placement);
  vm.spec.networkAdapters = std::move(adapters);
  auto put = st.PutVM(ctx, vm);
  if (!put) return std::unexpected<Error>(std::move(put).error());
  return {};
}

}  // namespace wendrel::controllers
