// The host, cluster and VM statements that run on every agent report and
// pull, named here so that tests and benchmarks can check the plans the
// server picks for exactly these texts.
#pragma once

#include "centre/store/postgres/pg.h"

namespace wendrel::store::pg {

// $1 TEXT[] of host names, any letter case: the hosts named. Served by
// hosts_lower_name.
extern const Statement kFindHostIdentities;
// $1 host name: the declared clusters that may list it. Served by
// clusters_member_keys.
extern const Statement kClustersOfMember;
// $1 cluster name: the names of the VMs placed on it. Served by
// vms_placement_cluster.
extern const Statement kListVMNamesByCluster;

}  // namespace wendrel::store::pg
