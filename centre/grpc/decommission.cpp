// The end of a cluster decommission: once the destroy job succeeded, the
// cluster's desired state goes and the clean-ups the operator asked for are
// queued on its former members.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types/enums.h"
#include "api/types/host_spec.h"
#include "api/types/objects.h"
#include "api/types/scrub.h"
#include "centre/failover/failover.h"
#include "centre/grpc/settle.h"
#include "centre/store/store.h"

namespace wendrel::agent {
namespace {

// A list as the log shows one: "[hv1 hv2]".
std::string listText(const std::vector<std::string>& items) {
  // An empty list comes out as "[]", so a summary for a cluster without members still shows a
  // value.
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace

// Works in a fixed order: read the cluster record, delete its VMs, delete the record, then hand
// the copy to fanOutDecommissionCleanup. Nothing is returned to the caller; each failure shows
// only in the log.
void completeDecommission(const Context& ctx, store::Store& store, const Logger& log,
                          const types::Job& job) {
  const std::string name = jobParam(job, "cluster");
  // A missing parameter and an empty one both end here, before anything in the store is touched.
  if (name.empty()) {
    log.Warn("cluster destroy succeeded but carried no cluster name; desired state left in place",
             {{"job", job.id}, {"host", job.hostName}});
    return;
  }

  // Read before the delete below, because members and switches are taken from this record. It
  // stays empty when the read fails and also when the store has no such cluster; either way the
  // clean-ups are skipped.
  std::optional<types::Cluster> cluster;
  if (auto got = store.GetCluster(ctx, name); !got) {
    // Without the record nobody knows the members: the desired state still
    // goes, the clean-ups do not.
    log.Error("decommission: get cluster failed", {{"cluster", name}, {"err", got.error()}});
  } else {
    cluster = std::move(*got);
  }

  // After a failed listing this stays empty, so no VM is deleted but the cluster still goes.
  std::vector<types::VM> vms;
  if (auto listed = store.ListVMs(ctx); !listed) {
    log.Error("decommission: list vms failed", {{"cluster", name}, {"err", listed.error()}});
  } else {
    vms = std::move(*listed);
  }
  for (const auto& vm : vms) {
    // Exact, case-sensitive match: decommissioning "c1" leaves a VM placed on "C1" alone.
    if (vm.spec.placement.clusterName != name) continue;
    if (auto del = store.DeleteVM(ctx, vm.meta.name); !del) {
      log.Warn("decommission: delete vm failed",
               {{"vm", vm.meta.name}, {"cluster", name}, {"err", del.error()}});
    }
  }

  // A failure here ends the run with the VMs already handled, the record still stored and no
  // clean-up queued.
  if (auto del = store.DeleteCluster(ctx, name); !del) {
    log.Error("decommission: delete cluster desired failed",
              {{"cluster", name}, {"err", del.error()}});
    return;
  }
  log.Info("cluster decommissioned; desired state dropped",
           {{"cluster", name}, {"former", job.hostName}, {"job", job.id}});
  if (cluster) fanOutDecommissionCleanup(ctx, store, log, name, *cluster, job);
}

// Each clean-up runs only if its parameter is exactly "true"; "True" or "1" counts as no. The
// cluster is passed in because its record has already left the store.
void fanOutDecommissionCleanup(const Context& ctx, store::Store& store, const Logger& log,
                               std::string_view clusterName, const types::Cluster& cluster,
                               const types::Job& job) {
  // Members that were never set count as an empty list: the loops do nothing, yet the summaries
  // are still logged.
  const std::vector<std::string> members = cluster.spec.members.value_or(std::vector<std::string>{});
  const std::string memberList = listText(members);

  // The new job takes its creator from the destroy job. A failed enqueue is logged and the
  // remaining hosts and kinds are still tried.
  auto enqueue = [&](const std::string& host, std::string_view kind, types::JobParams params) {
    types::Job j;
    j.hostName = host;
    j.kind = std::string(kind);
    j.params = std::move(params);
    j.createdBy = job.createdBy;
    if (auto queued = store.EnqueueJob(ctx, j); !queued) {
      log.Warn("decommission cleanup: enqueue failed", {{"cluster", clusterName},
                                                         {"host", host},
                                                         {"kind", kind},
                                                         {"err", queued.error()}});
    }
  };

  if (jobParam(job, "cleanupIscsi") == "true") {
    for (const auto& m : members) enqueue(m, "ResetISCSIInitiator", {});
    log.Info("decommission cleanup: iSCSI reset requested on every member",
             {{"cluster", clusterName}, {"members", memberList}});
  }
  if (jobParam(job, "cleanupStorage") == "true") {
    for (const auto& m : members) enqueue(m, "ReleasePoolDisks", {});
    log.Info("decommission cleanup: pool disk release requested on every member",
             {{"cluster", clusterName}, {"members", memberList}});
  }
  if (jobParam(job, "cleanupSwitches") != "true") return;

  const auto& switches = cluster.spec.switches;
  for (const auto& sw : switches) {
    // One job for each pair of switch and member: two switches on two members make four. They are
    // queued before the desired state is edited, so a failed edit does not hold them back.
    for (const auto& m : members) enqueue(m, "RemoveSwitch", {{"switch", sw.name}});
  }
  // Members are written in the cluster's desired state as operators typed them; a host's
  // desired record lives under the name it was stored with.
  std::vector<std::string> stored;
  // stored[i] belongs to members[i]. Names are resolved once here rather than again for each
  // switch; jobs and log lines keep the declared spelling.
  stored.reserve(members.size());
  for (const auto& m : members) stored.push_back(failover::ResolveRegisteredHost(ctx, store, m));

  for (const auto& sw : switches) {
    for (size_t i = 0; i < members.size(); ++i) {
      // Read anew for each switch, so that withdrawing the second starts from the record already
      // written without the first. Reusing an older copy would put the first switch back.
      auto got = store.GetDesiredHost(ctx, stored[i]);
      // Covers a failed read and a host with no desired record; in the second case err is logged
      // empty.
      if (!got || !*got) {
        log.Warn("decommission cleanup: could not read member desired state to withdraw switch",
                 {{"cluster", clusterName},
                  {"host", members[i]},
                  {"switch", sw.name},
                  {"err", got ? std::string() : got.error().message()}});
        continue;
      }
      types::Host host = std::move(**got);
      // Two separate statements, so the vNICs are removed even when the switch was found; joining
      // the calls with || would skip the second.
      const bool switchGone = types::RemoveHostSwitch(host.spec.networking, sw.name);
      const bool vnicsGone = types::RemoveHostVNICsOnSwitch(host.spec.networking, sw.name);
      // An unchanged host is not written, which keeps its generation as it was.
      if (!switchGone && !vnicsGone) continue;
      if (auto put = store.PutDesiredHost(ctx, host); !put) {
        log.Warn("decommission cleanup: could not withdraw switch from member desired state",
                 {{"cluster", clusterName},
                  {"host", members[i]},
                  {"switch", sw.name},
                  {"err", put.error()}});
      }
    }
  }
  log.Info("decommission cleanup: switch removal requested on every member",
           {{"cluster", clusterName}, {"members", memberList}, {"switches", switches.size()}});
}

}  // namespace wendrel::agent
