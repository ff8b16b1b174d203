// The three reconciled objects, each keyed by meta.name: the operator's
// desired spec and the status the agents report, kept apart by the store
// (which clears the status inside the stored desired copy). All three
// members are always written, so an object read back with no status still
// carries an empty one.
#pragma once

#include "api/types/cluster.h"
#include "api/types/host_spec.h"
#include "api/types/host_status.h"
#include "api/types/meta.h"
#include "api/types/vm.h"
#include "base/json.h"

namespace wendrel::types {

// A managed Hyper-V host.
struct Host {
  ObjectMeta meta;
  HostSpec spec;
  HostStatus status;
};
WENDREL_JSON(Host, F("meta", &R::meta), F("spec", &R::spec), F("status", &R::status))

// A failover cluster under management.
struct Cluster {
  ObjectMeta meta;
  ClusterSpec spec;
  ClusterStatus status;
};
WENDREL_JSON(Cluster, F("meta", &R::meta), F("spec", &R::spec), F("status", &R::status))

// A virtual machine under management.
struct VM {
  ObjectMeta meta;
  VMSpec spec;
  VMStatus status;
};
WENDREL_JSON(VM, F("meta", &R::meta), F("spec", &R::spec), F("status", &R::status))

}  // namespace wendrel::types
