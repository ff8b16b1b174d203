// After a VM moved between hosts, every host involved re-reads its desired
// state at once instead of at its next change of generation.
#include <set>
#include <string>

#include "api/types/objects.h"
#include "base/unicode.h"
#include "centre/grpc/settle.h"
#include "centre/store/store.h"

namespace wendrel::agent {

void nudgeAfterMove(const Context& ctx, store::Store& store, const Logger& log,
                    const types::Job& job) {
  // Keyed by the lower-cased name: one nudge per host, however each source
  // spells it. Pending jobs are handed out ignoring letter case.
  std::set<std::string> hosts;
  auto add = [&](std::string_view name) {
    name = TrimSpace(name);
    if (!name.empty()) hosts.insert(ToLower(name));
  };
  add(jobParam(job, "node"));
  add(jobParam(job, "destHost"));
  add(job.hostName);

  const std::string vmName = jobParam(job, "vm");
  if (auto vm = store.GetVM(ctx, vmName); vm && *vm) {
    // A clustered VM's new owner may be any member; the first one reads the
    // cluster's state for the others.
    if (const std::string& cluster = (*vm)->spec.placement.clusterName; !cluster.empty()) {
      if (auto c = store.GetCluster(ctx, cluster);
          c && *c && (*c)->spec.members && !(*c)->spec.members->empty()) {
        add((*c)->spec.members->front());
      }
    }
  }

  for (const std::string& host : hosts) {
    types::Job resync;
    resync.hostName = host;
    resync.kind = "Resync";
    resync.params = {{"reason", "re-read after " + vmName + " moved"}};
    resync.createdBy = "centre";
    if (auto queued = store.EnqueueJob(ctx, resync); !queued) {
      log.Warn("could not nudge a host to re-read after a move",
               {{"host", host}, {"vm", vmName}, {"err", queued.error()}});
    }
  }
}

}  // namespace wendrel::agent
