// Conversions between the centre's records (wendrel::types) and the agent
// protocol's messages (wendrel::v1).
//
// Outward conversions turn what the centre hands to agents into messages;
// inward ones turn what agents report into records. All of them are pure:
// they read only their argument, log nothing, keep no state and never fail.
// Whatever cannot be carried is dropped, defaulted or reshaped instead:
//  - an enumeration text outside its table goes out as 0 (a witness type as
//    WITNESS_TYPE_NONE) and an unknown number comes in as "";
//  - the zero time goes out as an absent Timestamp; an absent one comes in
//    as the zero time, a present one as that instant in UTC, unless it lies
//    outside the years 1 to 9999, which comes in as the zero time too;
//  - a 64-bit member in a 32-bit field keeps its low 32 bits outward and is
//    sign-extended inward;
//  - a JSON element that does not decode is dropped from its list.
// The centre's own members (annotations, licence target editions, the
// observed/contact stamps, the cluster's member counters and shut-down
// marks, a VM's reporter stamps, an adapter's distributed port) never go
// out, and come in at their zero values for the caller to fill.
//
// Any number of threads may call these at once.
//
// The messages are only declared here: callers that build or read them
// include "wendrel.pb.h" themselves.
#pragma once

#include "api/types/objects.h"

namespace wendrel::v1 {
class Host;
class HostInventory;
class HostStatus;
class Cluster;
class ClusterStatus;
class VM;
class VMStatus;
}  // namespace wendrel::v1

namespace wendrel::proto {

// Inward conversions take the message as the request's getter returns it:
// an absent message reads as its default instance, which gives the empty
// record.

// The desired host, as a pull reply carries it. meta, spec and status are
// always present, and so are the status's inventory, metrics and resources:
// a desired host, whose status is empty, goes out with those three empty.
v1::Host HostToProto(const types::Host& host);

// A host's hardware inventory, from a registration or a status report.
types::HostInventory InventoryFromProto(const v1::HostInventory& m);
v1::HostInventory InventoryToProto(const types::HostInventory& inv);

// A host's reported status. Inward, observedAt is left at the zero time.
types::HostStatus StatusFromProto(const v1::HostStatus& m);
v1::HostStatus StatusToProto(const types::HostStatus& status);

// A cluster with its recorded status, for a member's cluster assignment.
// The desired spec goes out as recorded: its storage is not derived from enableS2D.
v1::Cluster ClusterToProto(const types::Cluster& cluster);

// A cluster's status as a member reports it. Inward, the centre's own
// members (observedAt, member counters and contact, shut-down marks) are
// left at their zero values.
types::ClusterStatus ClusterStatusFromProto(const v1::ClusterStatus& m);
v1::ClusterStatus ClusterStatusToProto(const types::ClusterStatus& status);

// A VM with its recorded status, for the host that realises it.
v1::VM VMToProto(const types::VM& vm);

// A VM's status as its host reports it. Inward, powerObservedAt,
// reportedBy and lastReportedAt are left at their zero values.
types::VMStatus VMStatusFromProto(const v1::VMStatus& m);
v1::VMStatus VMStatusToProto(const types::VMStatus& status);

}  // namespace wendrel::proto
